#include "screens/edit_patient_dialog.h"

#include "async/start.h"
#include "domain/person_name.h"
#include "domain/text_bounds.h"
#include "ui/age_entry.h"
#include "ui/focus_mark.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv::screens {

using namespace qv::ui;

namespace {

constexpr int kContentWidth = 460;

// The fields' column: 460 wide where the window has the room, narrower where it has not.
class FieldsColumn : public QWidget {
public:
    QSize sizeHint() const override { return QSize(kContentWidth, QWidget::sizeHint().height()); }
};

// The address: one to three lines. The field grows with its lines and scrolls beyond three;
// Enter types a line break, Tab moves on.
class AddressEdit : public QPlainTextEdit {
public:
    AddressEdit(const QString& text, QWidget* parent)
        : QPlainTextEdit(parent) {
        setTabChangesFocus(true);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setPlainText(text);
        connect(document(), &QTextDocument::contentsChanged, this, [this] { fit(); });
    }
    QSize sizeHint() const override { return QSize(240, heightFor(shownLines())); }
    QSize minimumSizeHint() const override { return QSize(120, heightFor(1)); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        // What the frame and the style's padding take is known once the viewport is placed.
        m_chrome = height() - viewport()->height();
        fit();
    }

private:
    int shownLines() const {
        // The plain-text layout measures the document in lines.
        const int lines = int(std::ceil(document()->documentLayout()->documentSize().height()));
        return std::clamp(lines, 1, 3);
    }
    int heightFor(int lines) const {
        const QFontMetricsF metrics(font());
        const double line = std::ceil(std::max(metrics.lineSpacing(), metrics.height()));
        return int(std::ceil(line * lines + 2 * document()->documentMargin())) + 1 + m_chrome;
    }
    void fit() {
        const int wanted = heightFor(shownLines());
        if (wanted != height())
            setFixedHeight(wanted);
    }
    int m_chrome = 4;
};

QLineEdit* lineEdit(const QString& key, const QString& text, QWidget* parent) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(key);
    return edit;
}

} // namespace

EditPatientDialog::EditPatientDialog(services::PatientSummary patient, SavePatientEdit onSave, domain::Clock clock,
                                     QWidget* parent)
    : QWidget(parent)
    , m_patient(std::move(patient))
    , m_onSave(std::move(onSave)) {
    setObjectName(QStringLiteral("edit-patient-dialog"));
    auto* outer = new QVBoxLayout(this);
    // The fields keep room on their right for the focus ring beside the scroll bar, taken from
    // the dialog's own margin so that they line up as before.
    constexpr int ringRoom = ui::kFocusMarkReach + 2;
    outer->setContentsMargins(24, 20, 24 - ringRoom, 12);
    outer->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("Edit ") + m_patient.patientCode, this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(qvFont(TextStyle::HeadlineSmall));
    outer->addWidget(title);

    auto* content = new FieldsColumn;
    content->setMaximumWidth(kContentWidth + ringRoom);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, ringRoom, 0);
    column->setSpacing(12);
    m_name = lineEdit(QStringLiteral("edit-name"), m_patient.name, content);
    m_nameField = new QvField(QStringLiteral("Full name *"), m_name, QString(), QString(), content);
    new QvTextBound(m_name, domain::TextKind::name, m_nameField);
    column->addWidget(m_nameField);
    m_mobile = lineEdit(QStringLiteral("edit-mobile"), m_patient.mobile, content);
    m_mobile->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    new QvInputMask(m_mobile, qvMobileInput());
    column->addWidget(new QvField(QStringLiteral("Mobile *"), m_mobile, QString(), QString(), content));
    m_gender = new GenderChoice(m_patient.gender, nullptr, content);
    column->addWidget(m_gender);
    if (!clock)
        clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    m_age = new QvAgeController(clock, m_patient.dob, m_patient.ageMonths, m_patient.ageYears, this);
    m_ageInput = new QvAgeInput(m_age, std::nullopt, true, content);
    column->addWidget(m_ageInput);
    connect(m_age, &QvAgeController::changed, this, [this] {
        if (m_ageError && !m_age->problem()) {
            m_ageError.reset();
            m_ageInput->setErrorText(std::nullopt);
        }
    });
    m_address = new AddressEdit(m_patient.address.value_or(QString()), content);
    m_address->setObjectName(QStringLiteral("edit-address"));
    m_addressField = new QvField(QStringLiteral("Address"), m_address, QString(), QString(), content);
    new QvTextBound(m_address, domain::TextKind::text, m_addressField);
    column->addWidget(m_addressField);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    // The dialog opens as tall as the fields' hint allows; the scroll area gives up height
    // to the error line when one appears later.
    scroll->setMinimumHeight(160);
    outer->addWidget(scroll, 1);
    // Under the fields rather than among them, so that it shows even when they scroll.
    m_errorLine = new ErrorLine(this);
    m_errorLine->setObjectName(QStringLiteral("edit-error"));
    outer->addWidget(m_errorLine);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("edit-cancel"));
    m_cancel->setProperty("variant", QStringLiteral("text"));
    m_save = new QPushButton(QStringLiteral("Save"), this);
    m_save->setObjectName(QStringLiteral("edit-save"));
    actions->addWidget(m_cancel);
    actions->addWidget(m_save);
    outer->addLayout(actions);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (QvNavigator* nav = QvNavigator::of(this); nav != nullptr && !m_busy)
            nav->closeDialog(this, QVariant(false));
    });
    connect(m_save, &QPushButton::clicked, this, &EditPatientDialog::save);
    // Escape and clicks beside the dialog wait for the save to answer.
    QvNavigator::setBackHook(this, [this] { return !m_busy; });
    // The name takes the focus; Enter in a field saves.
    setFocusProxy(m_name);
    qvSetDefaultButton(this, m_save);
}

void EditPatientDialog::save() {
    if (m_busy)
        return;
    const std::optional<QString> nameProblem = domain::personNameProblem(m_name->text(), QStringLiteral("full name"));
    const std::optional<QString> mobileProblem = QvValidate::mobile(m_mobile->text());
    m_ageError = m_age->problem();
    m_ageInput->setErrorText(m_ageError);
    // Each refusal takes the focus to the field it is about, the first one down the form. A
    // field past its bound is refused in its place, before anything reaches the save.
    if (refusePastItsBound(m_nameField, m_name->text(), domain::TextKind::name))
        return;
    if (nameProblem || mobileProblem || m_ageError) {
        setError(nameProblem ? nameProblem : mobileProblem);
        if (nameProblem || mobileProblem)
            qvShowRefusal(m_errorLine, nameProblem ? m_name : m_mobile);
        else
            qvShowRefusal(m_ageInput->notice(), m_ageInput->fieldAtFault());
        return;
    }
    if (!m_gender->value()) {
        setError(kChooseGender);
        qvShowRefusal(m_errorLine, m_gender);
        return;
    }
    if (refusePastItsBound(m_addressField, m_address->toPlainText(), domain::TextKind::text))
        return;
    setBusy(true);
    setError(std::nullopt);
    PatientDetails details{.name = m_name->text().trimmed(),
                           .mobile = m_mobile->text().trimmed(),
                           .gender = m_gender->value(),
                           .ageYears = m_age->ageYears(),
                           .ageMonths = m_age->ageMonths(),
                           .dob = m_age->dob(),
                           .address = m_address->toPlainText().trimmed()};
    async::start(saveAndClose(QPointer<EditPatientDialog>(this), m_patient.id, std::move(details), m_onSave));
}

bool EditPatientDialog::refusePastItsBound(QvField* field, const QString& text, domain::TextKind kind) {
    if (domain::textFault(text, kind) != domain::TextFault::tooLong)
        return false;
    // Its bound says under it by how much it is too long; a sentence left from an earlier
    // press would speak of something else.
    setError(std::nullopt);
    qvShowRefusal(field, field->edit());
    return true;
}

async::OwnedTask<void> EditPatientDialog::saveAndClose(ui::Shown<EditPatientDialog> self, QString id,
                                                       PatientDetails details, SavePatientEdit onSave) {
    std::optional<QString> answer;
    try {
        QCoro::Task<std::optional<QString>> saving = onSave(std::move(id), std::move(details));
        answer = co_await std::move(saving);
    } catch (...) {
        answer = humanError(std::current_exception(), QStringLiteral("save the patient"));
    }
    self->setBusy(false);
    if (answer) {
        // The service's sentence names no field: it holds the keyboard, read where it stands.
        self->setError(answer);
        qvShowRefusal(self->m_errorLine);
        co_return;
    }
    if (QvNavigator* nav = QvNavigator::of(self))
        nav->closeDialog(self, QVariant(true));
}

void EditPatientDialog::setBusy(bool busy) {
    m_busy = busy;
    m_save->setText(busy ? QStringLiteral("Saving…") : QStringLiteral("Save"));
    m_save->setEnabled(!busy);
    m_cancel->setEnabled(!busy);
}

void EditPatientDialog::setError(std::optional<QString> error) {
    m_error = std::move(error);
    m_errorLine->setMessage(m_error);
}

QCoro::Task<bool> showEditPatientDialog(QWidget* context, SavePatientEdit onSave, services::PatientSummary patient,
                                        domain::Clock clock) {
    QvNavigator* nav = QvNavigator::of(context);
    if (nav == nullptr || !patient.readable)
        co_return false;
    auto* dialog = new EditPatientDialog(std::move(patient), std::move(onSave), std::move(clock));
    const PageResult result = co_await nav->showDialog(dialog);
    co_return result && result->toBool();
}

} // namespace qv::screens
