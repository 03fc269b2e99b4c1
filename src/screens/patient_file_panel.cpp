/*
 * Shows one patient's record as a drawer with a column of collapsible visit tiles. setRecord
 * stores the record and refresh copies it into the widgets, reusing a tile when its visit id is
 * still present. Tiles report opening and closing through toggled, and the panel keeps the ids of
 * the open ones so that a tile built later can start open. openOver adopts a host widget, lays a
 * dimming scrim under the panel and watches the host's resizes; closeDrawer hides both but keeps
 * them for the next opening.
 */
#include "screens/patient_file_panel.h"

#include "domain/prescription.h"
#include "screens/patient_views_support.h"
#include "ui/basic_components.h"
#include "ui/icons.h"
#include "ui/plain_label.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>

namespace qv::screens {

using services::PatientRecord;
using services::VisitEntry;
using namespace qv::ui;

namespace {

const QString kDot = QStringLiteral(" \u00B7 ");

QLabel* plainLabel(const QString& text, int size, int weight, QWidget* parent = nullptr) {
    return qvPlainLabel(text, qvSizedFont(TextStyle::BodyMedium, size, weight), parent, true);
}

void setInk(QWidget* widget, const QColor& colour) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, colour);
    widget->setPalette(pal);
}

// Absent, empty and whitespace-only text all come back as absent. Text that passes is returned
// untrimmed, so callers that want it trimmed do that themselves.
std::optional<QString> nonBlank(const std::optional<QString>& text) {
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text;
}

// The dimmed layer under the drawer; a click on it closes the drawer.
class Scrim : public QWidget {
public:
    Scrim(std::function<void()> onClick, QWidget* parent)
        : QWidget(parent)
        , m_onClick(std::move(onClick)) {
        setObjectName(QStringLiteral("file-scrim"));
    }

protected:
    // The alpha 0x52 is 82 of 255, so the host shows through under about a third of black.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor::fromRgba(0x52000000)); }
    void mousePressEvent(QMouseEvent* event) override {
        // Accepting the press stops it from travelling on to the host, which is the scrim's
        // parent.
        event->accept();
        if (m_onClick)
            m_onClick();
    }

private:
    std::function<void()> m_onClick;
};

// A header that toggles its tile.
class TileHeader : public QvTapArea {
public:
    TileHeader(std::function<void()> onTap, QWidget* parent)
        : QvTapArea(std::move(onTap), 4, parent) {}

protected:
    // Both hints are taken straight from the layout, so a layout must be installed before anything
    // asks for the header's size.
    QSize sizeHint() const override { return layout()->totalSizeHint(); }
    QSize minimumSizeHint() const override { return layout()->totalMinimumSize(); }
};

} // namespace

// Parts that are missing are skipped, but the medicine count is added for each visit, so the
// result is not empty. A visit with one line and two amendments, and nothing else known, reads "1
// medicine · amended 2×".
QString visitTileSubtitle(const VisitEntry& visit, const QHash<QString, QString>& doctorNames) {
    QStringList parts;
    const QString when = qvWhen(visit.at);
    if (!when.isEmpty())
        parts << when;
    // A doctor id that is not in the map is left out rather than shown as a raw id.
    if (const auto name = doctorNames.constFind(visit.doctorUserId); name != doctorNames.constEnd())
        parts << *name;
    if (const auto vitals = nonBlank(visit.vitals))
        parts << vitals->trimmed();
    const qsizetype lines = visit.lines.size();
    parts << QString::number(lines) + (lines == 1 ? QStringLiteral(" medicine") : QStringLiteral(" medicines"));
    if (!visit.amendments.isEmpty())
        parts << QStringLiteral("amended ") + QString::number(visit.amendments.size()) + QChar(0x00D7);
    const qsizetype changed = visit.substitutions.size();
    if (changed == 1)
        parts << QStringLiteral("1 medicine changed at the counter");
    else if (changed > 1)
        parts << QString::number(changed) + QStringLiteral(" medicines changed at the counter");
    return parts.join(kDot);
}

// ---- VisitTile

VisitTile::VisitTile(const VisitEntry& visit, const QHash<QString, QString>& doctorNames, bool expanded,
                     QWidget* parent)
    : QWidget(parent)
    , m_expanded(expanded) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_header = new TileHeader([this] { setExpanded(!m_expanded); }, body);
    m_header->setObjectName(QStringLiteral("visit-header"));
    auto* headRow = new QHBoxLayout(m_header);
    headRow->setContentsMargins(16, 12, 12, 12);
    headRow->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new ClampedLabel(2);
    title->setFont(qvSizedFont(TextStyle::TitleMedium, 15, 600));
    // The labels and the chevron let the mouse through, so a press on them lands on the header and
    // toggles the tile.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_title = title;
    auto* subtitle = new ClampedLabel(2);
    subtitle->setFont(qvSizedFont(TextStyle::BodySmall, 12, 400));
    subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    setInk(subtitle, qvColour(Colour::Grey));
    m_subtitle = subtitle;
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    headRow->addLayout(texts, 1);
    m_chevron = new QLabel;
    m_chevron->setFixedSize(20, 20);
    m_chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    headRow->addWidget(m_chevron, 0, Qt::AlignVCenter);
    column->addWidget(m_header);

    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("visit-content"));
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setContentsMargins(16, 0, 16, 16);
    m_contentLayout->setSpacing(8);
    column->addWidget(m_content);

    auto* card = new QvCard(body, QMargins(0, 0, 0, 0));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);

    // The content is filled before the open state is applied. m_expanded already holds the same
    // value, so this first setExpanded sets visibility and chevron without emitting toggled.
    setVisit(visit, doctorNames);
    setExpanded(expanded);
}

void VisitTile::setVisit(const VisitEntry& visit, const QHash<QString, QString>& doctorNames) {
    m_visitId = visit.id;
    setObjectName(QStringLiteral("visit-") + visit.id);
    const auto diagnosis = nonBlank(visit.diagnosis);
    // The members are declared as QLabel, but the constructor puts ClampedLabel objects in both,
    // which is what makes these casts valid. Changing the type there means changing each cast.
    static_cast<ClampedLabel*>(m_title)->setFullText(diagnosis ? diagnosis->trimmed()
                                                               : QStringLiteral("No diagnosis recorded"));
    static_cast<ClampedLabel*>(m_subtitle)->setFullText(visitTileSubtitle(visit, doctorNames));
    // The open state is not touched here, so a tile that is reused for newer data stays as the
    // user left it.
    rebuildContent(visit);
}

void VisitTile::setExpanded(bool expanded) {
    // The comparison must come before the assignment. Setting the state a tile already has redraws
    // it but emits nothing.
    const bool changed = expanded != m_expanded;
    m_expanded = expanded;
    m_content->setVisible(expanded);
    QPixmap chevron = qvIcon(IconName::ChevronRight, qvColour(Colour::Grey), 20).pixmap(20, 20);
    // A quarter turn makes the right-pointing chevron point down while the tile is open.
    if (expanded)
        chevron = chevron.transformed(QTransform().rotate(90), Qt::SmoothTransformation);
    m_chevron->setPixmap(chevron);
    if (changed)
        emit toggled(expanded);
}

QString VisitTile::title() const {
    return static_cast<ClampedLabel*>(m_title)->fullText();
}

QString VisitTile::subtitle() const {
    return static_cast<ClampedLabel*>(m_subtitle)->fullText();
}

// A label placed directly in the layout gives its own text. A row or medicine box gives the texts
// of the labels inside it, so a labelled line yields two entries, the name with its trailing
// blanks and then the value.
QStringList VisitTile::contentTexts() const {
    QStringList texts;
    for (int i = 0; i < m_contentLayout->count(); ++i)
        if (auto* label = qobject_cast<QLabel*>(m_contentLayout->itemAt(i)->widget()))
            texts << label->text();
        else if (QWidget* box = m_contentLayout->itemAt(i)->widget())
            for (QLabel* inner : box->findChildren<QLabel*>())
                texts << inner->text();
    return texts;
}

void VisitTile::rebuildContent(const VisitEntry& visit) {
    // Deleting a layout item does not delete the widget it holds, so both are deleted. Taking
    // index 0 until nothing is left empties the layout from the front.
    while (QLayoutItem* item = m_contentLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // A labelled line: the label and two blanks in 12 semi-bold, then the value in 13. The
    // value is stored text, so the two parts are separate plain labels in one flowing line.
    auto line = [this](const QString& label, const std::optional<QString>& value) {
        // A blank value produces no row at all, so its label does not stand alone.
        if (!nonBlank(value))
            return;
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("visit-line"));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* name = plainLabel(label + QStringLiteral("  "), 12, 600);
        // The label keeps its natural width on one line, and the value, with stretch 1, takes the
        // rest and wraps there.
        name->setWordWrap(false);
        layout->addWidget(name, 0, Qt::AlignBaseline);
        layout->addWidget(plainLabel(*value, 13, 400), 1, Qt::AlignBaseline);
        m_contentLayout->addWidget(row);
    };
    line(QStringLiteral("Complaint"), visit.complaint);
    line(QStringLiteral("Test results"), visit.vitals);
    line(QStringLiteral("Notes"), visit.notes);
    for (const services::Substitution& change : visit.substitutions) {
        auto* text = plainLabel(QStringLiteral("Pharmacy gave ") + change.dispensed + QStringLiteral(" instead of ") +
                                    change.prescribed,
                                13, 600);
        setInk(text, qvColour(Colour::Primary));
        text->setContentsMargins(0, 0, 0, 4);
        m_contentLayout->addWidget(text);
    }
    // This comes after the complaint, results, notes and substitutions, so the early return skips
    // nothing but the medicine loop.
    if (visit.lines.isEmpty()) {
        m_contentLayout->addWidget(plainLabel(QStringLiteral("No medicines were prescribed."), 13, 400));
        return;
    }
    for (const services::PrescribedLine& prescribed : visit.lines) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("visit-medicine"));
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(plainLabel(prescribed.medicine, 15, 600));
        // When there is no detail to format, the box holds the medicine's name alone.
        if (const auto detail = domain::formatPrescriptionDetail(prescribed.durationDays, prescribed.instructions,
                                                                 prescribed.meal, prescribed.timing))
            column->addWidget(plainLabel(*detail, 13, 400));
        m_contentLayout->addWidget(box);
    }
}

// ---- PatientFilePanel

int PatientFilePanel::widthFor(int windowWidth) {
    // A window of 519 gives 519, and one of 520 gives 420, so the drawer becomes narrower at the
    // threshold.
    return windowWidth < kFullWidthBelow ? windowWidth : kWidth;
}

PatientFilePanel::PatientFilePanel(std::optional<PatientRecord> record, QHash<QString, QString> doctorNames,
                                   FlagCallbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , m_doctorNames(std::move(doctorNames))
    , m_callbacks(std::move(callbacks)) {
    setObjectName(QStringLiteral("patient-file"));
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_busy = busyIndicator();
    outer->addWidget(m_busy);

    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    content->setPalette(pal);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);

    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    m_name = plainLabel(QString(), 18, 700);
    m_name->setObjectName(QStringLiteral("file-name"));
    nameRow->addWidget(m_name, 1);
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("file-close"));
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setIcon(qvIcon(IconName::Close, qvColour(Colour::Ink), 20));
    close->setIconSize(QSize(20, 20));
    close->setToolTip(QStringLiteral("Close the file"));
    connect(close, &QToolButton::clicked, this, &PatientFilePanel::closeDrawer);
    nameRow->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(nameRow);
    m_code = plainLabel(QString(), 13, 400);
    m_code->setObjectName(QStringLiteral("file-code"));
    column->addWidget(m_code);
    column->addSpacing(16);
    // The brief starts without flags; refresh fills it once there is a record.
    m_brief = new PatientBrief({}, m_callbacks);
    column->addWidget(m_brief);
    column->addSpacing(20);
    m_visitsHead = new QvSectionHead(QString());
    m_visitsHead->setObjectName(QStringLiteral("file-visits-head"));
    column->addWidget(m_visitsHead);
    column->addSpacing(8);
    auto* first = plainLabel(QStringLiteral("This is their first consultation here."), 15, 400);
    m_firstVisit = new QvCard(first);
    m_firstVisit->setObjectName(QStringLiteral("file-first-visit"));
    column->addWidget(m_firstVisit);
    m_tilesLayout = new QVBoxLayout;
    m_tilesLayout->setSpacing(8);
    column->addLayout(m_tilesLayout);
    column->addStretch(1);
    m_scroll->setWidget(content);
    outer->addWidget(m_scroll);

    // This must stay last: refresh writes to the widgets created above, including the busy
    // indicator and the scroll area.
    setRecord(std::move(record));
}

// The host drops this filter by itself; the scrim is the host's child and may be gone already.
PatientFilePanel::~PatientFilePanel() {
    delete m_scrim.data();
}

void PatientFilePanel::setRecord(std::optional<PatientRecord> record) {
    m_record = std::move(record);
    refresh();
}

void PatientFilePanel::refresh() {
    // Exactly one of the two is shown. Without a record the function stops here and leaves the old
    // texts and tiles in place, out of sight.
    m_busy->setVisible(!m_record);
    m_scroll->setVisible(m_record.has_value());
    if (!m_record)
        return;
    const PatientRecord& record = *m_record;
    m_name->setText(record.summary.name);
    m_code->setText(record.summary.patientCode);
    m_brief->setFlags(record.summary.flags);

    QList<VisitEntry> signedVisits;
    // Unsigned visits are dropped before the count in the heading, the first-visit card and the
    // tiles are worked out, so the three agree.
    for (const VisitEntry& visit : record.visits)
        if (visit.isSigned())
            signedVisits << visit;
    m_visitsHead->setTitle(QStringLiteral("Previous visits (") + QString::number(signedVisits.size()) +
                           QLatin1Char(')'));
    m_firstVisit->setVisible(signedVisits.isEmpty());

    // Tiles are reused by visit, so an open tile stays open and the list does not jump.
    QHash<QString, VisitTile*> old;
    for (VisitTile* tile : std::as_const(m_tiles)) {
        // Removing a tile from the layout does not destroy it. Tiles are added back below in the
        // record's order, which also moves reused ones to their new places.
        m_tilesLayout->removeWidget(tile);
        old.insert(tile->visitId(), tile);
    }
    m_tiles.clear();
    for (const VisitEntry& visit : signedVisits) {
        // take removes the entry, so what is left in old after the loop is the tiles whose visits
        // are no longer listed.
        VisitTile* tile = old.take(visit.id);
        if (tile != nullptr) {
            tile->setVisit(visit, m_doctorNames);
        } else {
            // Ids stay in m_expanded when their tile is deleted, so a visit that disappears and
            // later returns opens again.
            tile = new VisitTile(visit, m_doctorNames, m_expanded.contains(visit.id));
            // The tile is the sender, so the connection ends with it and the captured pointer is
            // not used after its deletion.
            connect(tile, &VisitTile::toggled, this, [this, tile](bool open) {
                if (open)
                    m_expanded.insert(tile->visitId());
                else
                    m_expanded.remove(tile->visitId());
            });
        }
        m_tilesLayout->addWidget(tile);
        m_tiles << tile;
    }
    qDeleteAll(old);
}

void PatientFilePanel::openOver(QWidget* host) {
    if (host == nullptr)
        return;
    // Opening again over the same host reuses the scrim and the filter. A new host needs the
    // filter taken off the old one and a scrim of its own, since the scrim is a child of the host.
    if (m_host != host) {
        if (m_host)
            m_host->removeEventFilter(this);
        delete m_scrim.data();
        m_host = host;
        m_scrim = new Scrim([this] { closeDrawer(); }, host);
        // In Qt, setParent hides a widget, so show below is needed even if the panel was visible
        // before.
        setParent(host);
        host->installEventFilter(this);
    }
    place();
    m_scrim->show();
    // The order matters: the scrim goes above the host's other children first, then the panel goes
    // above the scrim. Reversed, the scrim would cover the panel and take its clicks.
    m_scrim->raise();
    show();
    raise();
}

void PatientFilePanel::closeDrawer() {
    // This is read before hiding, because isOpen depends on visibility.
    const bool wasOpen = isOpen();
    if (m_scrim)
        m_scrim->hide();
    if (m_host)
        hide();
    // A second close of a hosted drawer emits nothing. A panel that was not opened over a host is
    // not hidden here, but closed is still emitted so that its owner can react.
    if (wasOpen || !m_host)
        emit closed();
}

bool PatientFilePanel::isOpen() const {
    return m_host && isVisible();
}

void PatientFilePanel::place() {
    if (!m_host)
        return;
    // The width is chosen from the top-level window, while position and height come from the host.
    const int width = widthFor(m_host->window()->width());
    const QRect area = m_host->rect();
    if (m_scrim)
        m_scrim->setGeometry(area);
    // QRect::right is left + width - 1, hence the + 1. With a 1000 px wide host in a window of the
    // same width, 999 + 1 - 420 puts the panel at x = 580.
    setGeometry(area.right() + 1 - width, area.top(), width, area.height());
}

bool PatientFilePanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_host && event->type() == QEvent::Resize)
        place();
    // The resize is observed, not consumed, so the host still handles it.
    return QWidget::eventFilter(watched, event);
}

} // namespace qv::screens
