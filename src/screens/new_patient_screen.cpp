#include "screens/new_patient_screen.h"

#include "async/start.h"
#include "domain/person_name.h"
#include "domain/text_bounds.h"
#include "ui/age_entry.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/rail.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QAction>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv::screens {

using namespace qv::ui;

namespace {

const QString kConsentMissing =
    QStringLiteral("Tell the patient how their information is kept (above), and tick to confirm they agree.");

int decimalDigits(const QString& text) {
    int count = 0;
    for (QChar c : text)
        count += c >= u'0' && c <= u'9' ? 1 : 0;
    return count;
}

// The line a field's text bound writes under it once the text is past the bound of its kind;
// nothing within it. A check that judges the field on a save says the same, so that the save
// neither hides the count nor puts a second sentence in its place.
std::optional<QString> pastItsBound(const QString& text, domain::TextKind kind) {
    if (domain::textFault(text, kind) != domain::TextFault::tooLong)
        return std::nullopt;
    return QvTextBound::countText(domain::charCount(domain::storedForm(text, kind)), domain::mostCharsOf(kind));
}

// "Female" from "FEMALE"; nothing for a blank gender.
std::optional<QString> shownGender(const std::optional<QString>& gender) {
    const QString g = gender.value_or(QString()).trimmed();
    if (g.isEmpty())
        return std::nullopt;
    return g.left(1).toUpper() + g.mid(1).toLower();
}

} // namespace

NewPatientScreen::NewPatientScreen(std::optional<QString> initialMobile, OthersOnNumber othersOnNumber,
                                   SaveNewPatient onSave, domain::Clock clock, QWidget* parent)
    : QWidget(parent)
    , m_initialMobile(initialMobile.value_or(QString()))
    , m_othersOnNumber(std::move(othersOnNumber))
    , m_onSave(std::move(onSave))
    , m_clock(clock ? std::move(clock) : domain::Clock([] { return QDateTime::currentMSecsSinceEpoch(); })) {
    setObjectName(QStringLiteral("new-patient-screen"));

    auto* body = new QWidget;
    auto* page = new QVBoxLayout(body);
    page->setContentsMargins(16, 16, 16, 16);
    page->setSpacing(0);

    auto* cardBody = new QWidget;
    auto* column = new QVBoxLayout(cardBody);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    m_mobile = new QLineEdit(m_initialMobile, cardBody);
    m_mobile->setObjectName(QStringLiteral("patient-mobile"));
    m_mobile->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    new QvInputMask(m_mobile, qvMobileInput());
    qvRequiredField(m_mobile);
    m_clear = m_mobile->addAction(qvIcon(IconName::Close, qvColour(Colour::Grey), 20), QLineEdit::TrailingPosition);
    m_clear->setObjectName(QStringLiteral("mobile-clear"));
    m_clear->setToolTip(QStringLiteral("Clear the number"));
    connect(m_clear, &QAction::triggered, this, [this] { m_mobile->clear(); });
    auto* mobileField = new QvField(QStringLiteral("Mobile number *"), m_mobile,
                                    QStringLiteral("Register by mobile number"), QString(), cardBody);
    column->addWidget(mobileField);

    auto* familyBody = new QWidget;
    m_familyLines = new QVBoxLayout(familyBody);
    m_familyLines->setContentsMargins(0, 0, 0, 0);
    m_familyLines->setSpacing(4);
    m_family = new QvCard(familyBody, QMargins(16, 16, 16, 16), std::nullopt, cardBody);
    m_family->setObjectName(QStringLiteral("family-panel"));
    m_family->hide();
    column->addWidget(m_family);

    m_name = new QLineEdit(cardBody);
    m_name->setObjectName(QStringLiteral("patient-name"));
    qvRequiredField(m_name);
    auto* nameField = new QvField(QStringLiteral("Full name *"), m_name, QString(), QString(), cardBody);
    new QvTextBound(m_name, domain::TextKind::name, nameField);
    column->addWidget(nameField);

    m_gender = new GenderChoice(
        std::nullopt,
        [this](const std::optional<QString>& value) {
            if (value)
                setFormError(std::nullopt);
        },
        cardBody);
    // A field like the others: its label over it, and a line under it that repeats the form's
    // sentence when that sentence lies out of sight at the foot of the page.
    column->addWidget(new QvField(QStringLiteral("Gender *"), m_gender, QString(), QString(), cardBody));
    column->addSpacing(0);
    m_age = new QvAgeController(m_clock, std::nullopt, std::nullopt, std::nullopt, this);
    m_ageInput = new QvAgeInput(m_age, std::nullopt, true, cardBody);
    column->addWidget(m_ageInput);
    connect(m_age, &QvAgeController::changed, this, [this] {
        if (m_ageError && !m_age->problem()) {
            m_ageError.reset();
            m_ageInput->setErrorText(std::nullopt);
        }
    });

    m_address = new QLineEdit(cardBody);
    m_address->setObjectName(QStringLiteral("patient-address"));
    m_addressField = new QvField(QStringLiteral("Address"), m_address, QString(), QString(), cardBody);
    new QvTextBound(m_address, domain::TextKind::text, m_addressField);
    column->addWidget(m_addressField);

    page->addWidget(new QvCard(cardBody, QMargins(16, 16, 16, 16), std::nullopt, body));
    page->addSpacing(12);
    m_consent = new QvConsentNotice(
        false,
        [this](bool ticked) {
            m_consentTicked = ticked;
            if (ticked)
                m_consent->setErrorText(std::nullopt);
        },
        QStringLiteral("The patient has been told the above and agrees to it"), std::nullopt, body);
    page->addWidget(m_consent);
    m_formErrorLine = new ErrorLine(body);
    m_formErrorLine->setObjectName(QStringLiteral("form-error"));
    page->addSpacing(12);
    page->addWidget(m_formErrorLine);
    page->addSpacing(16);
    m_addAndConsult = new QPushButton(QStringLiteral("Add patient and consult now"), body);
    m_addAndConsult->setObjectName(QStringLiteral("add-and-consult"));
    page->addWidget(m_addAndConsult);
    page->addSpacing(8);
    m_add = new QPushButton(QStringLiteral("Add patient"), body);
    m_add->setObjectName(QStringLiteral("add-patient"));
    m_add->setProperty("variant", QStringLiteral("outlined"));
    page->addWidget(m_add);
    page->addStretch(1);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(body);

    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    contentLayout->addWidget(
        new QvPageHead(qvScreenTitle(QStringLiteral("Add Patient")), std::nullopt, nullptr, {}, [this] {
            if (QvNavigator* nav = QvNavigator::of(this))
                nav->requestBack();
        }));
    contentLayout->addWidget(scroll, 1);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new QvDesk(new QvWindow(content)));

    m_form.add(mobileField, m_mobile, nullptr);
    m_form.add(nameField, m_name, nullptr);
    giveChecks();

    connect(m_mobile, &QLineEdit::textChanged, this, &NewPatientScreen::redraw);
    connect(m_name, &QLineEdit::textChanged, this, &NewPatientScreen::redraw);
    connect(m_mobile, &QLineEdit::returnPressed, this, [this] {
        if (m_name->isEnabled())
            m_name->setFocus(Qt::TabFocusReason);
        else
            refuseShortMobile();
    });
    connect(m_name, &QLineEdit::returnPressed, this, [this] { focusNextChild(); });
    connect(m_address, &QLineEdit::returnPressed, this, [this] { save(NewPatientOutcome::added); });
    for (QLineEdit* own : {m_mobile, m_name, m_address})
        qvOwnEnter(own);
    // Enter in the age fields saves as "Add patient" does.
    qvSetDefaultButton(this, m_add);
    connect(m_addAndConsult, &QPushButton::clicked, this, [this] { save(NewPatientOutcome::addedAndConsult); });
    connect(m_add, &QPushButton::clicked, this, [this] { save(NewPatientOutcome::added); });
    redraw();
}

void NewPatientScreen::giveChecks() {
    m_form.setCheck(m_mobile, m_refusals.untilCorrected(QStringLiteral("mobile"), [](const std::optional<QString>& v) {
        return QvValidate::mobile(v.value_or(QString()));
    }));
    FieldCheck named = m_refusals.untilCorrected(QStringLiteral("name"), [](const std::optional<QString>& v) {
        return domain::personNameProblem(v, QStringLiteral("full name"));
    });
    // A name past its bound is refused where the name is judged, with its bound's own line.
    m_form.setCheck(m_name, [named](const std::optional<QString>& v) {
        if (std::optional<QString> over = pastItsBound(v.value_or(QString()), domain::TextKind::name))
            return over;
        return named(v);
    });
}

bool NewPatientScreen::addressPastItsBound() const {
    return pastItsBound(m_address->text(), domain::TextKind::text).has_value();
}

bool NewPatientScreen::mobileReady() const {
    return decimalDigits(m_mobile->text()) > 9;
}

void NewPatientScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        m_mobile->setFocus(Qt::OtherFocusReason);
    }
}

void NewPatientScreen::redraw() {
    const bool ready = mobileReady();
    m_clear->setVisible(!m_mobile->text().isEmpty() && m_mobile->text() == m_initialMobile);
    m_name->setEnabled(ready);
    m_gender->setChoiceEnabled(ready);
    m_ageInput->setInputEnabled(ready);
    m_address->setEnabled(ready);
    refreshFamily();
}

void NewPatientScreen::refreshFamily() {
    QList<services::PatientSummary> family;
    if (mobileReady() && m_othersOnNumber)
        family = m_othersOnNumber(m_mobile->text());
    if (family == m_familyShown) {
        m_family->setVisible(!family.isEmpty());
        return;
    }
    m_familyShown = family;
    QWidget* holder = m_familyLines->parentWidget();
    while (QLayoutItem* item = m_familyLines->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_familyLines->addWidget(new QvSectionHead(
        QStringLiteral("Also on this number (") + QString::number(family.size()) + u')', nullptr, holder));
    m_familyLines->addSpacing(8);
    const qint64 now = m_clock();
    for (const services::PatientSummary& other : family) {
        QStringList parts{other.name};
        if (const auto age = other.ageLabel(now))
            parts << *age;
        if (const auto gender = shownGender(other.gender))
            parts << *gender;
        auto* line = ui::qvPlainLabel(parts.join(QStringLiteral(" · ")), holder);
        line->setFont(qvFont(TextStyle::BodySmall));
        m_familyLines->addWidget(line);
    }
    m_family->setVisible(!family.isEmpty());
}

void NewPatientScreen::save(NewPatientOutcome outcome) {
    if (m_busy)
        return;
    m_refusals.beforeRevalidating();
    // Every part of the form is judged on each press, down the page, so that the first one
    // refused is the one the keyboard goes to: a number that is not whole yet is refused
    // before the gender that cannot be chosen until it is. A field past its bound is refused
    // here too, before anything reaches the save: its bound already says so under it.
    const bool fieldsValid = m_form.validate();
    if (!m_gender->value())
        setFormError(kChooseGender);
    m_ageError = m_age->problem();
    m_ageInput->setErrorText(m_ageError);
    m_consent->setErrorText(m_consentTicked ? std::nullopt : std::optional<QString>(kConsentMissing));
    if (!fieldsValid || !m_gender->value() || m_ageError || addressPastItsBound() || !m_consentTicked) {
        showFirstRefusal();
        return;
    }
    setBusy(true);
    setFormError(std::nullopt);
    const QString address = m_address->text();
    PatientDetails details{.name = m_name->text(),
                           .mobile = m_mobile->text(),
                           .gender = m_gender->value(),
                           .ageYears = m_age->ageYears(),
                           .ageMonths = m_age->ageMonths(),
                           .dob = m_age->dob(),
                           .address = address.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(address)};
    async::start(saveAndClose(QPointer<NewPatientScreen>(this), std::move(details), outcome, m_onSave));
}

async::OwnedTask<void> NewPatientScreen::saveAndClose(ui::Shown<NewPatientScreen> self, PatientDetails details,
                                                      NewPatientOutcome outcome, SaveNewPatient onSave) {
    std::optional<QString> answer;
    try {
        QCoro::Task<std::optional<QString>> saving = onSave(std::move(details));
        answer = co_await std::move(saving);
    } catch (...) {
        answer = humanError(std::current_exception(), QStringLiteral("save the patient"));
    }
    if (answer) {
        self->setBusy(false);
        self->setFormError(answer);
        qvShowRefusal(self->m_formErrorLine);
        co_return;
    }
    if (QvNavigator* nav = QvNavigator::of(self); nav != nullptr && nav->isCurrent(self))
        nav->pop(QVariant::fromValue(outcome));
}

// The first refusal down the page is the one the user meets: its field takes the keyboard,
// with the sentence that speaks of it beside it.
void NewPatientScreen::showFirstRefusal() {
    // The number and the name lead the page.
    if (QLineEdit* refused = m_form.firstRefused()) {
        qvShowRefusal(refused->parentWidget(), refused);
        return;
    }
    if (!m_gender->value()) {
        qvShowRefusal(m_formErrorLine, m_gender);
        return;
    }
    if (m_ageError) {
        // The field the sentence speaks of ("Months must be…" focuses Months), not the group's first.
        qvShowRefusal(m_ageInput->notice(), m_ageInput->fieldAtFault());
        return;
    }
    // The address closes the card: its own line counts what is over.
    if (addressPastItsBound()) {
        qvShowRefusal(m_addressField, m_address);
        return;
    }
    if (!m_consentTicked)
        m_consent->showRefusal();
}

// Enter in a number that is not whole yet: nothing opens below it, so the number is judged
// as a save would judge it, and its message shows under it.
void NewPatientScreen::refuseShortMobile() {
    m_refusals.beforeRevalidating();
    if (m_form.validateField(m_mobile))
        qvShowRefusal(m_mobile->parentWidget(), m_mobile);
}

void NewPatientScreen::setBusy(bool busy) {
    m_busy = busy;
    m_addAndConsult->setText(busy ? QStringLiteral("Adding…") : QStringLiteral("Add patient and consult now"));
    m_addAndConsult->setEnabled(!busy);
    m_add->setEnabled(!busy);
}

void NewPatientScreen::setFormError(std::optional<QString> error) {
    m_formError = std::move(error);
    m_formErrorLine->setMessage(m_formError);
}

} // namespace qv::screens
