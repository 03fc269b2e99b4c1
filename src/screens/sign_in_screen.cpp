/*
 * Builds the sign-in card and runs one sign-in attempt at a time. Typing in either field leads to
 * refresh(), which enables the button by ready() and shows or hides the notice from behindFor().
 * submit() marks the screen busy and starts run(), a coroutine that awaits the SignIn callback and
 * puts its answer under the password field before busy is dropped. Because ready() includes the
 * busy flag, neither Enter nor the button can start a second attempt meanwhile. On success nothing
 * more happens here: moving on to another screen is not this code's work.
 */
#include "screens/sign_in_screen.h"

#include "async/start.h"
#include "screens/centred_column.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/icons.h"
#include "ui/in_view.h"
#include "ui/navigator.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QAction>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

namespace qv::screens {

using namespace qv::ui;

namespace {

// 24 × 60 × 60 × 1000 milliseconds: a span of elapsed time, not a calendar day.
constexpr qint64 kDayMs = 86'400'000;

QLineEdit* iconEdit(IconName icon, const QString& name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    // This overload makes the action a child of the edit, so nobody has to keep or delete it.
    edit->addAction(qvIcon(icon, qvColour(Colour::Grey), 20), QLineEdit::LeadingPosition);
    return edit;
}

} // namespace

// The clock must count milliseconds since the epoch, the unit of lastCaughtUpAt, because
// behindFor() subtracts one from the other. An empty clock is replaced by the system time, so
// m_clock can be called without a check.
SignInScreen::SignInScreen(SignIn signIn, std::optional<QString> clinicName, std::optional<qint64> lastCaughtUpAt,
                           std::function<void(QString)> onForgotPassword, std::function<void()> onSetUpNewClinic,
                           domain::Clock clock, QWidget* parent)
    : QWidget(parent)
    , m_signIn(std::move(signIn))
    , m_lastCaughtUpAt(lastCaughtUpAt)
    , m_onForgotPassword(std::move(onForgotPassword))
    , m_onSetUpNewClinic(std::move(onSetUpNewClinic))
    , m_clock(clock ? std::move(clock) : domain::Clock([] { return QDateTime::currentMSecsSinceEpoch(); })) {
    setObjectName(QStringLiteral("sign-in-screen"));
    auto* page = new CentredColumn(420, 16, 24);
    QVBoxLayout* column = page->column();

    auto* brand = new QWidget(page);
    auto* brandRow = new QHBoxLayout(brand);
    brandRow->setContentsMargins(0, 0, 0, 0);
    brandRow->setSpacing(12);
    // Equal stretches at both ends hold the mark and the name together in the middle.
    brandRow->addStretch(1);
    brandRow->addWidget(new QvMark(34, brand));
    auto* product = new QvElidedLabel(QStringLiteral("Quorvanta"), brand);
    product->setFont(qvFont(TextStyle::HeadlineSmall));
    brandRow->addWidget(product);
    brandRow->addStretch(1);
    column->addWidget(brand);
    if (clinicName) {
        auto* clinic = new QLabel(*clinicName, page);
        clinic->setObjectName(QStringLiteral("sign-in-clinic"));
        // Plain text, so that a clinic name containing something like "<b>" is shown as written
        // and not read as markup.
        clinic->setTextFormat(Qt::PlainText);
        clinic->setAlignment(Qt::AlignHCenter);
        clinic->setWordWrap(true);
        column->addSpacing(4);
        column->addWidget(clinic);
    }
    column->addSpacing(16);

    auto* cardBody = new QWidget;
    auto* card = new QVBoxLayout(cardBody);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(12);
    card->addWidget(new QvSectionHead(QStringLiteral("Doctor - Sign In"), nullptr, cardBody));
    m_username = iconEdit(IconName::Person, QStringLiteral("sign-in-username"), cardBody);
    card->addWidget(new QvField(QStringLiteral("Username"), m_username, QString(), QString(), cardBody));
    m_password = iconEdit(IconName::Lock, QStringLiteral("sign-in-password"), cardBody);
    m_password->setEchoMode(QLineEdit::Password);
    // The callback reads m_reveal only when it is called, after this assignment is done. It
    // changes the toggle and the echo mode together, so that the two agree.
    m_reveal = new QvRevealPassword(
        false,
        [this](bool revealed) {
            m_reveal->setRevealed(revealed);
            m_password->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
        },
        cardBody);
    m_reveal->setObjectName(QStringLiteral("sign-in-reveal"));
    auto* passwordRow = new QWidget(cardBody);
    auto* passwordLine = new QHBoxLayout(passwordRow);
    passwordLine->setContentsMargins(0, 0, 0, 0);
    passwordLine->setSpacing(4);
    passwordLine->addWidget(m_password, 1);
    passwordLine->addWidget(m_reveal);
    // Kept as a member because run() puts the refusal under this field, and submit() clears it.
    m_passwordField = new QvField(QStringLiteral("Password"), passwordRow, QString(), QString(), cardBody);
    m_passwordField->setObjectName(QStringLiteral("sign-in-password-field"));
    card->addWidget(m_passwordField);
    m_submit = new QPushButton(QStringLiteral("Sign in"), cardBody);
    m_submit->setObjectName(QStringLiteral("sign-in-submit"));
    card->addWidget(m_submit);
    auto* forgot = new QPushButton(QStringLiteral("Forgotten your password?"), cardBody);
    forgot->setObjectName(QStringLiteral("sign-in-forgot"));
    forgot->setProperty("variant", QStringLiteral("text"));
    card->addWidget(forgot);
    auto* divider = new QFrame(cardBody);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: %1;").arg(qvCssColour(Colour::Hairline)));
    card->addWidget(divider);
    auto* newClinic = new QPushButton(QStringLiteral("Set up a new clinic"), cardBody);
    newClinic->setObjectName(QStringLiteral("sign-in-new-clinic"));
    newClinic->setProperty("variant", QStringLiteral("outlined"));
    card->addWidget(newClinic);
    column->addWidget(new QvCard(cardBody, QMargins(16, 16, 16, 16), std::nullopt, page));

    // Starts without text: refresh() writes the sentence and decides whether it is seen.
    m_behind = new QvFlag(QString(), false, page);
    m_behind->setObjectName(QStringLiteral("sign-in-behind"));
    column->addSpacing(12);
    column->addWidget(m_behind);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page->framed());

    connect(m_username, &QLineEdit::textChanged, this, &SignInScreen::refresh);
    connect(m_password, &QLineEdit::textChanged, this, &SignInScreen::refresh);
    // Enter here moves on to the password; only Enter in the password field submits.
    connect(m_username, &QLineEdit::returnPressed, this, [this] { m_password->setFocus(Qt::TabFocusReason); });
    connect(m_password, &QLineEdit::returnPressed, this, &SignInScreen::submit);
    connect(m_submit, &QPushButton::clicked, this, &SignInScreen::submit);
    connect(forgot, &QPushButton::clicked, this, [this] {
        // From copies: what the callbacks show next may delete this screen.
        if (std::function<void(QString)> onForgot = m_onForgotPassword)
            onForgot(m_username->text().trimmed());
    });
    connect(newClinic, &QPushButton::clicked, this, [this] {
        if (std::function<void()> onSetUp = m_onSetUpNewClinic)
            onSetUp();
    });
    // Must come last: refresh() reads both fields and writes to m_submit and m_behind. It leaves
    // the button disabled while the fields are empty.
    refresh();
}

// Only the first showing moves the focus. When the screen is hidden and shown again, the focus is
// not pulled back to the username.
void SignInScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_focused) {
        m_focused = true;
        m_username->setFocus(Qt::OtherFocusReason);
    }
}

// The username is judged trimmed, the password as typed: three spaces count as a password but not
// as a username.
bool SignInScreen::ready() const {
    return !m_busy && !m_username->text().trimmed().isEmpty() && !m_password->text().isEmpty();
}

// With no recorded time there is nothing to report. Otherwise 47 hours (169,200,000 ms) divide to
// 1 and give none, while 50 hours (180,000,000 ms) give "2 days ago". Starting at 2 also means the
// plural always fits.
std::optional<QString> SignInScreen::behindFor() const {
    if (!m_lastCaughtUpAt)
        return std::nullopt;
    // Whole days, the fraction dropped toward zero: a time ahead of the clock gives none.
    const qint64 days = (m_clock() - *m_lastCaughtUpAt) / kDayMs;
    if (days < 2)
        return std::nullopt;
    return QString::number(days) + QStringLiteral(" days ago");
}

// The clock is read again on each call, so the notice can appear while somebody types on a screen
// left open for long.
void SignInScreen::refresh() {
    m_submit->setEnabled(ready());
    const std::optional<QString> behind = behindFor();
    if (behind)
        m_behind->setText(QStringLiteral("This computer last caught up with the clinic ") + *behind +
                          QStringLiteral(". Somebody added since then, or a password changed on another computer, "
                                         "may not have reached it yet."));
    m_behind->setVisible(behind.has_value());
}

// m_busy is set before refresh(), since ready() reads it. The fields stay editable while busy; the
// attempt under way works on its own copies of their texts.
void SignInScreen::setBusy(bool busy) {
    m_busy = busy;
    m_submit->setText(busy ? QStringLiteral("Signing in…") : QStringLiteral("Sign in"));
    refresh();
}

void SignInScreen::submit() {
    // Enter in the password field arrives here without passing the disabled button, so the check
    // is repeated.
    if (!ready())
        return;
    // The last answer is cleared first, so that no old refusal stands beside "Signing in…".
    m_message.reset();
    m_passwordField->setError(std::nullopt);
    setBusy(true);
    async::start(run(QPointer<SignInScreen>(this), m_signIn, m_username->text().trimmed(), m_password->text()));
}

// Static, with its arguments taken by value: they live in the coroutine's frame, so the callable
// and both texts last through the wait whatever is typed meanwhile.
async::OwnedTask<void> SignInScreen::run(ui::Shown<SignInScreen> self, SignIn signIn, QString username,
                                         QString password) {
    std::optional<QString> answer;
    try {
        // Called inside the try, so that an exception thrown by the call itself becomes a sentence
        // just as one thrown during the wait does.
        QCoro::Task<std::optional<QString>> signing = signIn(std::move(username), std::move(password));
        answer = co_await std::move(signing);
    } catch (...) {
        answer = humanError(std::current_exception(), QStringLiteral("sign in"));
    }
    // No answer means signed in, and then these lines clear the message and the error. Both are
    // set before busy is dropped, so whoever sees busy() turn false already finds the result in
    // message().
    self->m_message = answer;
    self->m_passwordField->setError(answer);
    self->setBusy(false);
    // Whatever the refusal, the password is what is typed again: selected, so that the next
    // typing replaces it, with the sentence under it.
    if (answer)
        ui::qvShowRefusal(self->m_passwordField, self->m_password);
}

} // namespace qv::screens
