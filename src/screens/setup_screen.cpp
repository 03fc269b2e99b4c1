/*
 * Builds both steps of clinic registration at once and switches between them by visibility, so
 * typed text survives a change of step. Pressing a step's button validates that step's fields,
 * copies their text into an action and hands it to run(), which holds m_busy while the callback is
 * awaited and then shows its failure, if there is one. State such as m_codeSent, m_codeAccepted,
 * m_busy and m_message reaches the widgets through refresh(), so a change to it has to be followed
 * by that call. Success does not move the screen on by itself: the step changes when the host
 * calls setStage().
 */
#include "screens/setup_screen.h"

#include "async/start.h"
#include "domain/person_name.h"
#include "screens/onboarding_page.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/email_sentence.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv::screens {

namespace {

// Shared by the mask and the code field's check. The sentences shown to the user spell the number
// out as "six-digit", so they have to change along with it.
constexpr int kCodeLength = 6;
// As the first account is made: a username trimmed to fewer characters is refused.
constexpr int kMinUsernameLength = 3;

QPushButton* textButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setProperty("variant", QStringLiteral("text"));
    return button;
}

// A reveal toggle inside the right end of a password field.
ui::QvRevealPassword* addReveal(QLineEdit* edit, std::function<void(bool)> onToggle) {
    auto* reveal = new ui::QvRevealPassword(false, std::move(onToggle), edit);
    // Without focus of its own, the toggle is skipped by Tab and a click on it leaves the cursor
    // in the password field.
    reveal->setFocusPolicy(Qt::NoFocus);
    auto* row = new QHBoxLayout(edit);
    row->setContentsMargins(0, 0, 4, 0);
    row->addStretch(1);
    row->addWidget(reveal);
    // Reserves room at the right end so that long text does not run underneath the toggle, which
    // is laid over the edit itself.
    edit->setTextMargins(0, 0, 28, 0);
    return reveal;
}

// The edit is made without a parent; addField() then passes it to the QvField that goes into the
// form.
QLineEdit* lineEdit(const QString& objectName, Qt::InputMethodHints hints) {
    auto* edit = new QLineEdit;
    edit->setObjectName(objectName);
    edit->setInputMethodHints(hints);
    return edit;
}

} // namespace

// With "12" in the field, pasting to get "12 345-6789" yields nine digits and keeps "123456". With
// "123456" in the field, typing a 7 gives seven digits and the old text is returned. The same
// happens when a full field is overwritten by a longer number: the previous code stays.
QString setupCodeMask(const QString& previous, const QString& next) {
    QString digits;
    // The explicit range is narrower than QChar::isDigit(), which also accepts the decimal digits
    // of other scripts.
    for (QChar c : next)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    // Tested before the previous text is looked at, so deleting from a full field, clearing it or
    // replacing it with another six digits goes through.
    if (digits.size() <= kCodeLength)
        return digits;
    return previous.size() >= kCodeLength ? previous : digits.left(kCodeLength);
}

// One input with its check. m_fields owns these objects, while m_clinicFields and m_codeFields
// point to the ones of their own step, in the order they stand on the page.
struct SetupScreen::Field {
    // Identifies the field to m_refusals; the key "code" also makes addField() leave out the text
    // cleaning.
    QString key;
    ui::QvField* field = nullptr;
    QLineEdit* edit = nullptr;
    // Returns the message to show, or nothing when the text is acceptable.
    std::function<std::optional<QString>(const QString&)> check;
    bool recheckOnEdit = false; // set once the field has shown a message
};

SetupScreen::SetupScreen(std::function<void()> onBack, bool codeSent, Register registerClinic, Activate activate,
                         StartAgain onStartAgain, std::optional<QString> pendingClinicName,
                         std::optional<QString> pendingEmail, QWidget* parent)
    : QWidget(parent)
    , m_onBack(std::move(onBack))
    , m_codeSent(codeSent)
    , m_register(std::move(registerClinic))
    , m_activate(std::move(activate))
    , m_onStartAgain(std::move(onStartAgain))
    , m_pendingEmail(std::move(pendingEmail)) {
    // C++ does not fix which of the two build calls runs first, so neither may use widgets the
    // other creates. The order within m_fields can therefore vary, which is harmless because that
    // list serves for ownership; the per-step lists keep their own order.
    const OnboardingColumn steps = onboardingColumn(buildClinicStep(), buildCodeStep());
    QVBoxLayout* layout = steps.layout;
    m_clinicStep = steps.firstCard;
    m_codeStep = steps.secondCard;
    m_notice = new ui::QvNotice(QString());
    m_notice->setObjectName(QStringLiteral("setup-message"));
    layout->addWidget(m_notice);
    QLabel* note = plainText(QStringLiteral("This is the only part that needs the internet. Once it is done the clinic "
                                            "works without a connection — including signing in."));
    note->setFont(ui::qvFont(ui::TextStyle::BodySmall));
    layout->addWidget(note);

    // Setting the text fires textChanged, but recheck() ignores it because no field has been
    // validated yet, so a prefilled or empty field opens without an error.
    m_clinicName->setText(pendingClinicName.value_or(QString()));
    m_email->setText(m_pendingEmail.value_or(QString()));

    m_band = new ui::QvBrandHeader(ui::qvScreenTitle(QStringLiteral("Set Up Clinic")),
                                   QStringLiteral("A couple of minutes, and the internet once."));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(onboardingPage(m_band, steps.column, 480));
    // Needs the widgets of both steps and the notice to exist already. It also shows the right
    // step and gives the two main buttons their text before the focus is set below.
    refresh();
    (m_codeSent ? m_code : m_clinicName)->setFocus();
}

// Defined here because Field is incomplete in the header, and destroying the unique_ptrs in
// m_fields needs the full type.
SetupScreen::~SetupScreen() = default;

// Wraps an edit in a labelled field, appends it to the form and registers its check. The form must
// already have a layout, which is why both build methods call onboardingStep() first. The caller
// adds the returned reference to its step's list; without that, validate() would not see the
// field.
SetupScreen::Field& SetupScreen::addField(QWidget* form, const QString& key, const QString& label, QLineEdit* edit,
                                          const QString& help,
                                          std::function<std::optional<QString>(const QString&)> check) {
    auto field = std::make_unique<Field>();
    field->key = key;
    field->edit = edit;
    field->check = std::move(check);
    field->field = new ui::QvField(label, edit, QString(), help, form);
    ui::qvRequiredField(edit);
    // Pasted tabs, line breaks and invisible marks are cleaned as they arrive; the field's
    // own check says what else is wrong.
    if (!(edit->inputMethodHints() & Qt::ImhHiddenText) && key != QLatin1String("code"))
        new ui::QvTextBound(edit, std::nullopt);
    form->layout()->addWidget(field->field);
    // The object lives on the heap, so this pointer stays good for the connection and the step
    // lists even when m_fields grows and moves its unique_ptrs.
    Field* raw = field.get();
    connect(edit, &QLineEdit::textChanged, this, [this, raw] { recheck(*raw); });
    m_fields.push_back(std::move(field));
    return *raw;
}

QWidget* SetupScreen::buildClinicStep() {
    auto* form = new QWidget;
    QVBoxLayout* layout = onboardingStep(form, QStringLiteral("The clinic"));

    m_clinicName = lineEdit(QStringLiteral("setup-clinic-name"), Qt::ImhNone);
    m_clinicFields.push_back(
        &addField(form, QStringLiteral("clinicName"), QStringLiteral("Clinic name *"), m_clinicName,
                  QStringLiteral(
                      "Your clinic’s short code — the prefix on every patient number and bill — is created from this."),
                  [](const QString& text) { return domain::personNameProblem(text, QStringLiteral("clinic name")); }));

    m_email = lineEdit(QStringLiteral("setup-email"),
                       Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_clinicFields.push_back(&addField(form, QStringLiteral("email"), QStringLiteral("Clinic email *"), m_email,
                                       QStringLiteral("Vostrel sends the setup code here."),
                                       [](const QString& text) { return ui::QvValidate::email(text); }));

    m_sendCode = new QPushButton(form);
    m_sendCode->setObjectName(QStringLiteral("setup-send-code"));
    connect(m_sendCode, &QPushButton::clicked, this, &SetupScreen::registerClinic);
    layout->addWidget(m_sendCode);
    ui::qvSetDefaultButton(form, m_sendCode);

    // Reads m_onBack at the moment of the click, so a callback replaced by setStage() takes effect
    // without reconnecting the button.
    m_back = onboardingBackButton(QStringLiteral("setup-back"), form, [this] {
        if (m_onBack && !m_busy)
            m_onBack();
    });
    layout->addWidget(m_back, 0, Qt::AlignLeft);
    return form;
}

QWidget* SetupScreen::buildCodeStep() {
    auto* form = new QWidget;
    QVBoxLayout* layout = onboardingStep(form, QStringLiteral("The code, and your login"));
    m_codeIntro = new ui::QvEmailSentence(form);
    m_codeIntro->setObjectName(QStringLiteral("setup-code-intro"));
    layout->addWidget(m_codeIntro);

    m_code = lineEdit(QStringLiteral("setup-code"), Qt::ImhDigitsOnly);
    new ui::QvInputMask(m_code, setupCodeMask);
    // Has to be the first entry of m_codeFields: activate() drops the first entry and refresh()
    // hides the front one once the code has been accepted. The check can test the length alone
    // because the mask lets nothing but digits through.
    m_codeFields.push_back(&addField(form, QStringLiteral("code"), QStringLiteral("Code from the email *"), m_code,
                                     QString(), [](const QString& text) -> std::optional<QString> {
                                         if (text.trimmed().size() == kCodeLength)
                                             return std::nullopt;
                                         return QStringLiteral("Enter the six-digit code from the email.");
                                     }));

    layout->addWidget(new ui::QvSectionHead(QStringLiteral("Your account")));
    layout->addWidget(plainText(
        QStringLiteral("This account can see every patient record and manage everybody else’s access. Its password "
                       "is stored only on this computer — Vostrel never receives it and cannot reset it for you."),
        form));

    // The length test further down uses trimmed text, so " ab " counts as two characters and is
    // refused although four were typed.
    m_username = lineEdit(QStringLiteral("setup-username"), Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_codeFields.push_back(&addField(form, QStringLiteral("username"), QStringLiteral("Username *"), m_username,
                                     QString(), [](const QString& text) -> std::optional<QString> {
                                         if (auto empty = ui::QvValidate::notEmpty(text, QStringLiteral("username")))
                                             return empty;
                                         // The first account's own bound, refused on the page so that
                                         // the field, not a sentence under the card, says it.
                                         if (text.trimmed().size() < kMinUsernameLength)
                                             return QStringLiteral("Choose a username of at least three characters.");
                                         return std::nullopt;
                                     }));

    // Qt::ImhHiddenText is also what addField() tests before attaching QvTextBound, so leaving it
    // out would put the password through the text cleaning.
    m_password = lineEdit(QStringLiteral("setup-password"), Qt::ImhHiddenText | Qt::ImhNoPredictiveText);
    m_password->setEchoMode(QLineEdit::Password);
    // The callback reaches the toggle through the member, which is assigned only when addReveal()
    // returns. It therefore must not be run while the toggle is being constructed.
    m_revealPassword = addReveal(m_password, [this](bool revealed) {
        m_password->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
        m_revealPassword->setRevealed(revealed);
    });
    m_codeFields.push_back(&addField(form, QStringLiteral("password"), QStringLiteral("Password *"), m_password,
                                     QStringLiteral("At least five characters."),
                                     [](const QString& text) { return ui::QvValidate::password(text); }));

    m_confirm = lineEdit(QStringLiteral("setup-confirm"), Qt::ImhHiddenText | Qt::ImhNoPredictiveText);
    m_confirm->setEchoMode(QLineEdit::Password);
    m_revealConfirm = addReveal(m_confirm, [this](bool revealed) {
        m_confirm->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
        m_revealConfirm->setRevealed(revealed);
    });
    // Compares with the password as it stands when the check runs, which is why the lambda
    // captures the screen and not a copy of the text.
    m_codeFields.push_back(
        &addField(form, QStringLiteral("confirm"), QStringLiteral("Password again *"), m_confirm, QString(),
                  [this](const QString& text) { return ui::QvValidate::matches(text, m_password->text()); }));
    // Enter here validates even while busy (the button is disabled then).
    connect(m_confirm, &QLineEdit::returnPressed, this, &SetupScreen::activate);
    ui::qvOwnEnter(m_confirm);

    m_finish = new QPushButton(form);
    m_finish->setObjectName(QStringLiteral("setup-finish"));
    connect(m_finish, &QPushButton::clicked, this, &SetupScreen::activate);
    layout->addWidget(m_finish);
    ui::qvSetDefaultButton(form, m_finish);

    m_startAgain = textButton(QStringLiteral("Start again with different details"), form);
    m_startAgain->setObjectName(QStringLiteral("setup-start-again"));
    connect(m_startAgain, &QPushButton::clicked, this, &SetupScreen::startAgain);
    layout->addWidget(m_startAgain, 0, Qt::AlignLeft);
    return form;
}

void SetupScreen::setStage(std::function<void()> onBack, bool codeSent, std::optional<QString> pendingClinicName,
                           std::optional<QString> pendingEmail) {
    Q_UNUSED(pendingClinicName); // fills the field only when the screen is made
    // Compared before m_codeSent is overwritten. When the host reports the same step again, the
    // message, the typed code and the focus are left alone, and just the Back callback and the
    // e-mail sentence are renewed.
    const bool stepChanged = codeSent != m_codeSent;
    m_onBack = std::move(onBack);
    m_codeSent = codeSent;
    m_pendingEmail = std::move(pendingEmail);
    // A message belongs to the step that showed it; a code belongs to the clinic it was sent
    // for, so going back to the first step forgets it (a spent code is never sent again).
    if (stepChanged)
        m_message.reset();
    if (stepChanged && !m_codeSent)
        m_code->clear();
    refresh();
    if (stepChanged)
        (m_codeSent ? m_code : m_clinicName)->setFocus();
}

// Goes through the whole list without stopping at the first problem, so that one press marks each
// wrong field.
bool SetupScreen::validate(const std::vector<Field*>& fields) {
    bool valid = true;
    for (Field* field : fields) {
        // The check is copied into a wrapper that treats a missing value as empty text, and
        // m_refusals decides by the field's key what is reported for the current text. recheck()
        // builds the same wrapper, so both give their verdict the same way.
        const std::optional<QString> problem =
            m_refusals.untilCorrected(field->key, [check = field->check](const std::optional<QString>& value) {
                return check(value.value_or(QString()));
            })(field->edit->text());
        field->field->setError(problem);
        // Set for fields that passed as well: from the first press on, an edit that makes a good
        // field wrong shows its message at once.
        field->recheckOnEdit = true;
        valid = valid && !problem;
    }
    return valid;
}

// Relies on the errors validate() has just set, so it must run after it. All refused edits are
// passed along, but the first in list order is the one brought to the user; with no errors nothing
// happens.
void SetupScreen::showFirstRefusal(const std::vector<Field*>& fields) {
    QList<QWidget*> refused;
    ui::QvField* first = nullptr;
    for (Field* field : fields) {
        if (!field->field->error())
            continue;
        refused << field->edit;
        first = first ? first : field->field;
    }
    if (first)
        ui::qvShowRefusal(first, refused);
}

// Stays silent until the step has been validated once, so that a half-typed e-mail is not marked
// wrong during first entry.
void SetupScreen::recheck(Field& field) {
    if (!field.recheckOnEdit)
        return;
    field.field->setError(
        m_refusals.untilCorrected(field.key, [check = field.check](const std::optional<QString>& value) {
            return check(value.value_or(QString()));
        })(field.edit->text()));
}

void SetupScreen::registerClinic() {
    m_refusals.beforeRevalidating();
    if (!validate(m_clinicFields)) {
        showFirstRefusal(m_clinicFields);
        return;
    }
    // The callback and the texts are copied into the action, so edits made while the request is
    // under way do not change what is sent. The texts go out as the fields hold them, with no
    // trimming here.
    const Register call = m_register;
    const QString clinicName = m_clinicName->text();
    const QString email = m_email->text();
    async::start(run(
        this, [call, clinicName, email] { return call(clinicName, email); }, QStringLiteral("send the code"),
        m_sendCode));
}

// Refreshing at once hides the code field and changes the introduction; the next activate() then
// leaves the code out of its validation.
void SetupScreen::setCodeAccepted(bool accepted) {
    m_codeAccepted = accepted;
    refresh();
}

// Reached from the finish button and from Enter in the last field. Enter still works while a
// request runs, in which case the fields are validated but run() returns without sending anything.
void SetupScreen::activate() {
    m_refusals.beforeRevalidating();
    // Works on a copy, because erasing from m_codeFields itself would make refresh() hide the
    // username field in place of the code.
    std::vector<Field*> fields = m_codeFields;
    if (m_codeAccepted)
        fields.erase(fields.begin()); // the code field
    if (!validate(fields)) {
        showFirstRefusal(fields);
        return;
    }
    const Activate call = m_activate;
    // Passed on even when the code was already accepted and its field hidden; it may then be
    // empty.
    const QString code = m_code->text();
    const QString username = m_username->text();
    const QString password = m_password->text();
    async::start(run(
        this, [call, code, username, password] { return call(code, username, password); },
        QStringLiteral("finish setting up"), m_finish));
}

void SetupScreen::startAgain() {
    if (m_busy || !m_onStartAgain)
        return;
    async::start(runStartAgain(this));
}

// Carries out one request for either step. There is no suspension between testing m_busy and
// setting it, so a second press finds the flag set and returns. The old message is cleared before
// waiting, so a stale failure is not shown next to the "Contacting" or "Setting up" text.
async::OwnedTask<void> SetupScreen::run(ui::Shown<SetupScreen> owner, Action action, QString doing,
                                        QPushButton* pressed) {
    Q_UNUSED(owner);
    if (m_busy)
        co_return;
    m_busy = true;
    m_message.reset();
    refresh();
    QCoro::Task<std::optional<StepFailure>> answering = onboardingAnswer(std::move(action), std::move(doing));
    const std::optional<StepFailure> failure = co_await std::move(answering);
    // Cleared before the refresh so that the buttons are enabled again. The refresh in turn comes
    // before showStepFailure(), because the notice has to be visible and hold its sentence by
    // then.
    m_busy = false;
    m_message = failure ? std::optional<QString>(failure->sentence) : std::nullopt;
    refresh();
    // The last argument is the field the failure relates to: the e-mail after "Send me a code",
    // the code after "Finish setup". Once the code has been accepted its field is hidden, so no
    // field is given.
    if (failure)
        showStepFailure(*failure, m_notice, pressed,
                        pressed == m_sendCode ? m_email
                        : m_codeAccepted      ? nullptr
                                              : m_code);
}

// This callback has no result to return, so a failure shows itself as an exception. On success the
// coroutine ends without touching the screen; what follows is up to the host.
async::OwnedTask<void> SetupScreen::runStartAgain(ui::Shown<SetupScreen> owner) {
    Q_UNUSED(owner);
    std::optional<QString> failure;
    try {
        co_await m_onStartAgain();
    } catch (...) {
        // Turned into a sentence inside the handler, since std::current_exception() is null once
        // the handler has been left.
        failure = ui::humanError(std::current_exception(), QStringLiteral("start again"));
    }
    if (!failure)
        co_return;
    m_message = failure;
    refresh();
    ui::qvShowRefusal(m_notice);
}

// Derives visibility, texts and enabled states from the members alone, so it can be called
// repeatedly and in any state once the widgets exist.
void SetupScreen::refresh() {
    m_clinicStep->setVisible(!m_codeSent);
    m_codeStep->setVisible(m_codeSent);
    m_sendCode->setText(m_busy ? QStringLiteral("Contacting Vostrel…") : QStringLiteral("Send me a code"));
    m_sendCode->setEnabled(!m_busy);
    m_back->setVisible(static_cast<bool>(m_onBack));
    m_back->setEnabled(!m_busy);
    // An accepted code takes precedence over a known e-mail address: asking for the mailed code
    // would contradict the hidden field. The last sentence covers a code step opened without a
    // pending address.
    if (m_codeAccepted)
        m_codeIntro->setSentence(QStringLiteral("Vostrel already accepted the code for this clinic; setting up "
                                                "stopped before it finished. Choose the clinic’s first login to finish "
                                                "it, no new code needed."),
                                 QString(), QString());
    else if (m_pendingEmail)
        m_codeIntro->setSentence(QStringLiteral("We emailed a six-digit code to "), *m_pendingEmail,
                                 QStringLiteral("."));
    else
        m_codeIntro->setSentence(QStringLiteral("Enter the six-digit code we emailed you."), QString(), QString());
    // The front entry is the code field, by the order in which buildCodeStep() adds them.
    m_codeFields.front()->field->setVisible(!m_codeAccepted);
    m_finish->setText(m_busy ? QStringLiteral("Setting up…") : QStringLiteral("Finish setup"));
    m_finish->setEnabled(!m_busy);
    m_startAgain->setEnabled(!m_busy);
    m_notice->setVisible(m_message.has_value());
    m_notice->setMessage(m_message.value_or(QString()));
}

} // namespace qv::screens
