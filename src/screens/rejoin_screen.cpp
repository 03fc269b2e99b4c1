/*
 * Shows two steps, the clinic's e-mail and then the e-mailed code, building both at once and
 * letting refresh() pick the visible one from m_codeSent. Buttons and the Enter key lead to find()
 * and join(), which check the input and pass a request to run(). There the screen turns busy,
 * awaits the answer and keeps the failure's sentence, or none on success. A good answer does not
 * change the step by itself: that happens when the host calls setStage(). Changes to the state are
 * followed by refresh(), which derives texts, visibility and enabled states from the fields.
 */
#include "screens/rejoin_screen.h"

#include "async/start.h"
#include "screens/onboarding_page.h"
#include "ui/brand.h"
#include "ui/email_sentence.h"
#include "ui/form_inputs.h"
#include "ui/navigator.h"
#include "ui/refusal_parts.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv::screens {

namespace {

// Counted after trimming, by both join() and refresh(); the sentences in refresh() that say
// "six-digit" have to change along with it.
constexpr int kCodeLength = 6;

// Without a name the header reads "to your clinic". The constructor and setStage() share this, so
// both word the subtitle alike.
QString bandSubtitle(const std::optional<QString>& clinicName) {
    return QStringLiteral("to ") + clinicName.value_or(QStringLiteral("your clinic"));
}

} // namespace

RejoinScreen::RejoinScreen(bool codeSent, std::optional<QString> pendingClinicName, std::optional<QString> pendingEmail,
                           std::function<void()> onBack, Find find, Join join, QWidget* parent)
    : QWidget(parent)
    , m_codeSent(codeSent)
    , m_pendingClinicName(std::move(pendingClinicName))
    , m_pendingEmail(std::move(pendingEmail))
    , m_onBack(std::move(onBack))
    , m_find(std::move(find))
    , m_join(std::move(join)) {
    // C++ leaves the order of these two calls open, so neither builder may use a widget that the
    // other one creates.
    const OnboardingColumn steps = onboardingColumn(buildEmailStep(), buildCodeStep());
    QVBoxLayout* layout = steps.layout;
    m_emailStep = steps.firstCard;
    m_codeStep = steps.secondCard;
    m_messageLabel = new ui::QvSentenceLine;
    m_messageLabel->setObjectName(QStringLiteral("rejoin-message"));
    QPalette red = m_messageLabel->palette();
    red.setColor(QPalette::WindowText, ui::qvColour(ui::Colour::Red));
    m_messageLabel->setPalette(red);
    layout->addWidget(m_messageLabel);
    QLabel* note = plainText(QStringLiteral("Your patients, visits and prescriptions come back from your clinic’s own "
                                            "encrypted backup. Nothing is created twice."));
    note->setAlignment(Qt::AlignHCenter);
    note->setFont(ui::qvFont(ui::TextStyle::BodySmall));
    layout->addWidget(note);

    // A non-empty text emits textChanged and so runs refresh() at once. Both steps and
    // m_messageLabel must exist by now, because refresh() uses them unchecked.
    m_email->setText(m_pendingEmail.value_or(QString()));
    m_band =
        new ui::QvBrandHeader(ui::qvScreenTitle(QStringLiteral("Add Computer")), bandSubtitle(m_pendingClinicName));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(onboardingPage(m_band, steps.column, 460));
    // Needed even after setText() above: with no pending e-mail the text does not change, no
    // signal is sent, and nothing has yet chosen the visible step.
    refresh();
    (m_codeSent ? m_code : m_email)->setFocus();
}

QWidget* RejoinScreen::buildEmailStep() {
    auto* step = new QWidget;
    QVBoxLayout* layout = onboardingStep(step, QStringLiteral("Your clinic"));
    m_email = new QLineEdit(step);
    m_email->setObjectName(QStringLiteral("rejoin-email"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    layout->addWidget(new ui::QvField(QStringLiteral("Clinic email"), m_email, QString(),
                                      QStringLiteral("The address the clinic was registered with.")));
    connect(m_email, &QLineEdit::textChanged, this, &RejoinScreen::refresh);
    // Enter works in the field even while the button is disabled, which is why find() repeats the
    // button's conditions.
    connect(m_email, &QLineEdit::returnPressed, this, &RejoinScreen::find);

    m_sendCode = new QPushButton(step);
    m_sendCode->setObjectName(QStringLiteral("rejoin-send-code"));
    connect(m_sendCode, &QPushButton::clicked, this, &RejoinScreen::find);
    layout->addWidget(m_sendCode);

    // The callback is looked up at the click, so one replaced later through setStage() takes
    // effect without connecting again.
    m_back = onboardingBackButton(QStringLiteral("rejoin-back"), step, [this] {
        if (m_onBack && !m_busy)
            m_onBack();
    });
    layout->addWidget(m_back, 0, Qt::AlignLeft);
    return step;
}

QWidget* RejoinScreen::buildCodeStep() {
    auto* step = new QWidget;
    QVBoxLayout* layout = onboardingStep(step, QStringLiteral("The code"));
    m_codeIntro = new ui::QvEmailSentence(step);
    m_codeIntro->setObjectName(QStringLiteral("rejoin-code-intro"));
    layout->addWidget(m_codeIntro);
    m_code = new QLineEdit(step);
    m_code->setObjectName(QStringLiteral("rejoin-code"));
    // The hint steers on-screen keyboards and filters nothing that is typed; join() looks at the
    // length.
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    m_codeField = new ui::QvField(QStringLiteral("Code from the email"), m_code);
    layout->addWidget(m_codeField);
    connect(m_code, &QLineEdit::textChanged, this, &RejoinScreen::refresh);
    connect(m_code, &QLineEdit::returnPressed, this, &RejoinScreen::join);

    m_add = new QPushButton(step);
    m_add->setObjectName(QStringLiteral("rejoin-add"));
    connect(m_add, &QPushButton::clicked, this, &RejoinScreen::join);
    layout->addWidget(m_add);
    m_startAgain = new QPushButton(QStringLiteral("Start again"), step);
    m_startAgain->setObjectName(QStringLiteral("rejoin-start-again"));
    m_startAgain->setProperty("variant", QStringLiteral("text"));
    // Stays hidden until refresh() finds a callback given through setOnStartAgain().
    m_startAgain->hide();
    connect(m_startAgain, &QPushButton::clicked, this, [this] {
        if (m_onStartAgain && !m_busy)
            m_onStartAgain();
    });
    layout->addWidget(m_startAgain, 0, Qt::AlignLeft);
    QLabel* note = plainText(QStringLiteral("You will sign in with your usual username and password once your "
                                            "clinic’s records have arrived."),
                             step);
    note->setFont(ui::qvFont(ui::TextStyle::BodySmall));
    layout->addWidget(note);
    return step;
}

void RejoinScreen::setStage(bool codeSent, std::optional<QString> pendingClinicName,
                            std::optional<QString> pendingEmail, std::function<void()> onBack) {
    // Compared before m_codeSent is overwritten; afterwards the old step would be lost and the
    // message, code and focus could not be handled by change of step.
    const bool stepChanged = codeSent != m_codeSent;
    m_codeSent = codeSent;
    m_pendingClinicName = std::move(pendingClinicName);
    m_pendingEmail = std::move(pendingEmail);
    m_onBack = std::move(onBack);
    m_band->setSubtitle(bandSubtitle(m_pendingClinicName));
    // A message belongs to the step that showed it; a code belongs to the clinic it was sent
    // for, so going back to the first step forgets it (a spent code is never sent again).
    if (stepChanged)
        m_message.reset();
    if (stepChanged && !m_codeSent)
        m_code->clear();
    refresh();
    // Comes after refresh() so that the field's step is already showing. When the host only
    // repeats the same step, the keyboard stays where the person put it.
    if (stepChanged)
        (m_codeSent ? m_code : m_email)->setFocus();
}

// While this is set, join() ignores the code field and sends an empty code.
void RejoinScreen::setCodeAccepted(bool accepted) {
    m_codeAccepted = accepted;
    refresh();
}

void RejoinScreen::setOnStartAgain(std::function<void()> onStartAgain) {
    m_onStartAgain = std::move(onStartAgain);
    refresh();
}

void RejoinScreen::find() {
    if (m_busy || !m_email->text().contains(QLatin1Char('@')))
        return;
    // The request holds its own copies of the callback and the address, so it does not read the
    // screen's members while it runs.
    const Find call = m_find;
    const QString email = m_email->text().trimmed();
    async::start(run(
        this, [call, email] { return call(email); }, QStringLiteral("find your clinic"), m_sendCode));
}

// With an accepted code the length check is skipped. Otherwise " 123456 " trims to six characters
// and is sent, while "12345" returns without a message.
void RejoinScreen::join() {
    const QString code = m_codeAccepted ? QString() : m_code->text().trimmed();
    if (m_busy || (!m_codeAccepted && code.size() != kCodeLength))
        return;
    const Join call = m_join;
    async::start(run(
        this, [call, code] { return call(code); }, QStringLiteral("add this computer"), m_add));
}

async::OwnedTask<void> RejoinScreen::run(ui::Shown<RejoinScreen> owner, OnboardingRequest action, QString doing,
                                         QPushButton* pressed) {
    Q_UNUSED(owner);
    // Set before the first wait, so a second click or Enter meets the guard in find() or join()
    // and no two requests run together.
    m_busy = true;
    m_message.reset();
    refresh();
    QCoro::Task<std::optional<StepFailure>> answering = onboardingAnswer(std::move(action), std::move(doing));
    const std::optional<StepFailure> failure = co_await std::move(answering);
    m_busy = false;
    m_message = failure ? std::optional<QString>(failure->sentence) : std::nullopt;
    // Must precede showStepFailure(): it makes the message visible and enables the button again,
    // and both are handed over there.
    refresh();
    // The field passed along is the one the failed step was typed into. With an accepted code that
    // field is hidden, so none is passed.
    if (failure && isVisible())
        showStepFailure(*failure, m_messageLabel, pressed,
                        pressed == m_sendCode ? m_email
                        : m_codeAccepted      ? nullptr
                                              : m_code);
}

void RejoinScreen::refresh() {
    m_emailStep->setVisible(!m_codeSent);
    m_codeStep->setVisible(m_codeSent);
    m_sendCode->setText(m_busy ? QStringLiteral("Looking for your clinic…") : QStringLiteral("Send me a code"));
    m_sendCode->setEnabled(!m_busy && m_email->text().contains(QLatin1Char('@')));
    m_back->setVisible(static_cast<bool>(m_onBack));
    m_back->setEnabled(!m_busy);
    // An accepted code takes precedence over a pending e-mail, since no code has to be typed any
    // more.
    if (m_codeAccepted)
        m_codeIntro->setSentence(QStringLiteral("Vostrel already accepted the code for this computer; adding it "
                                                "stopped before it finished. Finish it now, no new code needed."),
                                 QString(), QString());
    else if (m_pendingEmail)
        m_codeIntro->setSentence(QStringLiteral("We emailed a six-digit code to "), *m_pendingEmail,
                                 QStringLiteral("."));
    else
        m_codeIntro->setSentence(QStringLiteral("We emailed a six-digit code to your clinic."), QString(), QString());
    m_codeField->setVisible(!m_codeAccepted);
    m_add->setText(m_busy           ? QStringLiteral("Adding this computer…")
                   : m_codeAccepted ? QStringLiteral("Finish adding this computer")
                                    : QStringLiteral("Add this computer"));
    // The same condition as the guard in join(); change both together, or the button and Enter
    // will disagree.
    m_add->setEnabled(!m_busy && (m_codeAccepted || m_code->text().trimmed().size() == kCodeLength));
    m_startAgain->setVisible(static_cast<bool>(m_onStartAgain));
    m_startAgain->setEnabled(!m_busy);
    m_messageLabel->setVisible(m_message.has_value());
    m_messageLabel->setSentence(m_message.value_or(QString()));
}

} // namespace qv::screens
