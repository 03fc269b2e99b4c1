/*
 * Builds a card of the other patients that a lookup returns for one mobile number. The constructor
 * lays out a fixed frame (heading, optional add button, empty line area) and ends in refresh(),
 * which asks the lookup, drops entries bearing the consulting patient's own name and compares the
 * rest with the last answer drawn. A changed answer goes to redraw(), which empties the line area
 * and fills it through patientLine(). With an empty mobile the frame is not built, so refresh()
 * must return before it reaches the lines' layout.
 */
#include "screens/family_card.h"

#include "domain/patient_flag.h"
#include "ui/basic_components.h"
#include "ui/flow_layout.h"
#include "ui/plain_label.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv::screens {

using namespace qv::ui;
using services::PatientSummary;

namespace {

// Returns the line without a parent; redraw() adds it to the lines' layout, which takes it into
// m_lines. An empty onConsult gives a line with no button.
QWidget* patientLine(const PatientSummary& patient, const PatientChosen& onConsult) {
    auto* line = new QWidget;
    line->setObjectName(QStringLiteral("family-") + patient.id);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    auto* who = new QWidget(line);
    auto* whoColumn = new QVBoxLayout(who);
    whoColumn->setContentsMargins(0, 0, 0, 0);
    whoColumn->setSpacing(0);
    auto* name = ui::qvPlainLabel(patient.name, who);
    name->setFont(qvSizedFont(TextStyle::BodyMedium, 15, 600));
    whoColumn->addWidget(name);
    auto* code = ui::qvPlainLabel(patient.patientCode, who);
    code->setFont(qvFont(TextStyle::BodySmall));
    code->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Grey)));
    whoColumn->addWidget(code);
    row->addWidget(who);
    if (!patient.flags.isEmpty()) {
        auto* chips = new QWidget(line);
        auto* flow = new QvFlowLayout(6, 6, chips);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const services::PatientFlagSummary& flag : patient.flags) {
            const bool severe = domain::parseFlagSeverity(flag.severity) == domain::FlagSeverity::critical;
            flow->addWidget(new QvFlagChip(flag.label, severe, chips));
        }
        row->addWidget(chips, 1);
    } else {
        // Stands in for the chips' stretch, so the button keeps to the right edge on a line
        // without flags.
        row->addStretch(1);
    }
    if (onConsult) {
        auto* consult = new QPushButton(QStringLiteral("Consult"), line);
        consult->setObjectName(QStringLiteral("family-consult-") + patient.id);
        consult->setProperty("variant", QStringLiteral("text"));
        consult->setAutoDefault(false);
        // Both captures are copies, so the click still has its patient after m_listed has been
        // replaced. With line as the context, the connection ends when the line is deleted.
        QObject::connect(consult, &QPushButton::clicked, line, [onConsult, patient] { onConsult(patient); });
        row->addWidget(consult, 0, Qt::AlignVCenter);
    }
    return line;
}

} // namespace

FamilyCard::FamilyCard(QString mobile, QString name, OthersOnNumber othersOnNumber, PatientChosen onConsultOther,
                       std::function<void(const QString& mobile)> onAddPatient, QWidget* parent)
    : QWidget(parent)
    , m_mobile(std::move(mobile))
    , m_name(std::move(name))
    , m_othersOnNumber(std::move(othersOnNumber))
    , m_onConsultOther(std::move(onConsultOther))
    , m_onAddPatient(std::move(onAddPatient)) {
    setObjectName(QStringLiteral("family-card"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (m_mobile.isEmpty()) {
        // Nothing to show and nobody to ask: no room taken either.
        setFixedHeight(0);
        hide();
        return;
    }
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    QPushButton* add = nullptr;
    if (m_onAddPatient) {
        add = new QPushButton(QStringLiteral("Add"));
        add->setObjectName(QStringLiteral("family-add"));
        add->setProperty("variant", QStringLiteral("text"));
        add->setAutoDefault(false);
        connect(add, &QPushButton::clicked, this, [this] {
            if (m_onAddPatient)
                m_onAddPatient(m_mobile);
        });
    }
    column->addWidget(new QvSectionHead(QStringLiteral("Also on ") + m_mobile, add));
    m_lines = new QWidget(body);
    m_linesLayout = new QVBoxLayout(m_lines);
    m_linesLayout->setContentsMargins(0, 0, 0, 0);
    m_linesLayout->setSpacing(4);
    column->addWidget(m_lines);
    outer->addWidget(new QvCard(body));
    refresh();
}

void FamilyCard::refresh() {
    // Without a lookup nothing is drawn, not even the line that says nobody else is registered.
    if (m_mobile.isEmpty() || !m_othersOnNumber)
        return;
    QList<PatientSummary> kept;
    for (const PatientSummary& other : m_othersOnNumber(m_mobile))
        if (other.name != m_name)
            kept << other;
    // m_shown is empty until the first answer, so a first answer of no patients still differs and
    // draws the "nobody else" line; a bare list would compare equal to it and leave the card
    // blank.
    if (m_shown && *m_shown == kept)
        return;
    m_shown = kept;
    m_listed = std::move(kept);
    redraw();
}

void FamilyCard::redraw() {
    // Later, not now: a line's own button may be what asked for this redraw.
    while (QLayoutItem* item = m_linesLayout->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            // takeAt() gives up the layout item but leaves the widget a visible child of m_lines,
            // so it is hidden and detached here; detached, it is no longer found by object name
            // beside its replacement.
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
        }
        delete item;
    }
    if (m_listed.isEmpty()) {
        auto* none = new QLabel(QStringLiteral("Nobody else is registered on this number yet."), m_lines);
        none->setObjectName(QStringLiteral("family-none"));
        none->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Grey)));
        m_linesLayout->addWidget(none);
        return;
    }
    for (const PatientSummary& patient : std::as_const(m_listed))
        m_linesLayout->addWidget(patientLine(patient, m_onConsultOther));
}

} // namespace qv::screens
