/*
 * Takes somebody who cannot sign in through a password reset by email, and names two other routes:
 * a colleague, or quoting the clinic ID. The email card has four pages: username, code, new
 * password, done. A press goes to send, claim or choose, which checks the input, sets m_busy and
 * starts a coroutine; the answer clears m_busy, stores the sentence and moves m_step. The widgets
 * are redrawn from these members by refresh, so state is changed first and shown second. Outside
 * work goes through the callbacks handed to the constructor.
 */
#include "screens/password_help_screen.h"

#include "screens/logging.h"

#include "async/start.h"
#include "screens/centred_column.h"
#include "screens/password_field.h"
#include "ui/basic_components.h"
#include "ui/email_sentence.h"
#include "ui/flow_layout.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/in_view.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/plain_label.h"
#include "ui/refusal_parts.h"
#include "ui/theme.h"

#include <QDebug>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

namespace qv::screens {

using namespace qv::ui;

namespace {

// Alpha comes first: FF is opaque, then red C0, green 27 and blue 18.
const QColor kErrorRed = QColor::fromRgba(0xFFC02718);

QLabel* wrapped(const QString& text, QWidget* parent) {
    return ui::qvPlainLabel(text, parent, true);
}

QPushButton* button(const QString& text, const QString& name, const QString& variant, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    // An empty variant leaves the property unset, so a style rule that selects on it does not
    // match this button.
    if (!variant.isEmpty())
        b->setProperty("variant", variant);
    return b;
}

// One page of the email card. The layout comes back through the pointer for the caller to fill;
// the page itself goes into m_pages.
QWidget* stepPage(QWidget* parent, QVBoxLayout** layout) {
    auto* page = new QWidget(parent);
    *layout = new QVBoxLayout(page);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(12);
    return page;
}

// A titled card. The layout handed back belongs to the body inside the card, so whatever the
// caller adds lands under the heading. The result is really a QvCard, which buildEmailCard relies
// on when it casts.
QWidget* sectionCard(const QString& head, QWidget* parent, QVBoxLayout** layout) {
    auto* body = new QWidget;
    *layout = new QVBoxLayout(body);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(12);
    (*layout)->addWidget(new QvSectionHead(head, nullptr, body));
    return new QvCard(body, QMargins(16, 16, 16, 16), std::nullopt, parent);
}

} // namespace

// Builds the sections from top to bottom, then shows the first step. The callbacks are moved into
// members because the later steps need them long after construction.
PasswordHelpScreen::PasswordHelpScreen(std::optional<QString> initialUsername, EmailResetCode emailResetCode,
                                       ClaimResetCode claimResetCode, CompleteReset completeReset,
                                       PendingReset pendingReset, AbandonReset abandonReset, QString clinicName,
                                       QString clinicCode, QList<ResetAuthoriser> authorisers,
                                       std::function<void()> onBack, QWidget* parent)
    : QWidget(parent)
    , m_emailResetCode(std::move(emailResetCode))
    , m_claimResetCode(std::move(claimResetCode))
    , m_completeReset(std::move(completeReset))
    , m_pendingReset(std::move(pendingReset))
    , m_abandonReset(std::move(abandonReset))
    , m_onBack(std::move(onBack)) {
    setObjectName(QStringLiteral("password-help-screen"));
    auto* page = new CentredColumn(480, 16, 24);
    QVBoxLayout* column = page->column();

    auto* title = wrapped(QStringLiteral("Doctor - Password Help"), page);
    title->setFont(qvFont(TextStyle::HeadlineSmall));
    column->addWidget(title);
    auto* clinic = wrapped(clinicName, page);
    clinic->setObjectName(QStringLiteral("help-clinic"));
    column->addSpacing(4);
    column->addWidget(clinic);
    column->addSpacing(16);

    // Without this callback the email card is left out, and with it the pages, the fields and the
    // message line. The code that touches those widgets is reached from the card's own signals or
    // from resume, which is started under the same condition; refresh guards itself.
    if (m_emailResetCode) {
        // Made here because the initial username is not kept in a member; buildEmailCard gives the
        // edit its parent and its place, so it has to exist before that call.
        m_username = new QLineEdit(initialUsername.value_or(QString()));
        column->addWidget(buildEmailCard());
        column->addSpacing(16);
    }

    QVBoxLayout* ask = nullptr;
    QWidget* askCard = sectionCard(QStringLiteral("Or ask a colleague"), page, &ask);
    askCard->setObjectName(QStringLiteral("help-colleague"));
    ask->addWidget(wrapped(QStringLiteral("Anybody here who manages users can set you a new one in a moment, which "
                                          "is quicker than waiting for an email — and it is the right route for "
                                          "everybody except the person who manages the users."),
                           askCard));
    // With no names to offer, a sentence takes the place of the chips, so the section never
    // introduces an empty list.
    if (authorisers.isEmpty()) {
        auto* nobody = wrapped(QStringLiteral("This computer does not know who manages users here yet. Ask at the "
                                              "clinic, or call Vostrel."),
                               askCard);
        nobody->setObjectName(QStringLiteral("help-no-authorisers"));
        ask->addWidget(nobody);
    } else {
        ask->addWidget(wrapped(QStringLiteral("Anyone here can set you a new one on the Users tab:"), askCard));
        auto* chips = new QWidget(askCard);
        chips->setObjectName(QStringLiteral("help-authorisers"));
        auto* flow = new QvFlowLayout(8, 8, chips);
        for (const ResetAuthoriser& person : authorisers)
            flow->addWidget(new QvPersonChip(person.name, person.roleLabel, nullptr, chips));
        ask->addWidget(chips);
    }
    ask->addWidget(
        wrapped(QStringLiteral("You will be asked to choose your own the first time you sign in with it."), askCard));
    column->addWidget(askCard);
    column->addSpacing(16);

    QVBoxLayout* nobody = nullptr;
    QWidget* vostrel = sectionCard(QStringLiteral("If nobody here can"), page, &nobody);
    // Shown whatever the callbacks and the authorisers are, so there is a way on even when the
    // other two sections have nothing to offer.
    auto* quote = wrapped(QStringLiteral("If the code never arrives — an address that has changed hands, a mailbox "
                                         "nobody can open — Vostrel can authorise a reset for a named user. Quote "
                                         "clinic ID ") +
                              clinicCode + QStringLiteral("."),
                          vostrel);
    quote->setObjectName(QStringLiteral("help-clinic-id"));
    nobody->addWidget(quote);
    column->addWidget(vostrel);
    column->addSpacing(8);
    auto* backButton =
        button(QStringLiteral("Back to sign in"), QStringLiteral("help-back"), QStringLiteral("text"), page);
    column->addWidget(backButton, 0, Qt::AlignLeft);
    connect(backButton, &QPushButton::clicked, this, &PasswordHelpScreen::back);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page->framed());

    // Escape goes back from every step, a focused field and a request under way included.
    new QvKeyShortcuts({QvKeyBinding{QKeyCombination(Qt::Key_Escape), [this] { back(); }}}, this);

    // Until this call the pages all stand in the card together; it hides all but the one for the
    // current step. It comes before resume is started, which may move straight on to choosing.
    refresh();
    // A reset granted earlier (before the program was closed, say) goes on with choosing.
    if (m_emailResetCode && m_pendingReset)
        async::start(resume(QPointer<PasswordHelpScreen>(this), m_pendingReset));
}

// Builds the four pages in the order of the steps. That order is a contract: refresh picks a page
// by its index (0 username, 1 code, 2 new password, 3 done) and the default button below is set on
// m_pages[2]. A page added in between shifts both.
QWidget* PasswordHelpScreen::buildEmailCard() {
    QVBoxLayout* card = nullptr;
    QWidget* emailCard = sectionCard(QStringLiteral("Reset it by email"), nullptr, &card);
    emailCard->setObjectName(QStringLiteral("help-email"));
    // The cast holds because sectionCard returns a QvCard. The pages and the message line are
    // parented to the body inside it, whose layout they join further down.
    QWidget* body = static_cast<QvCard*>(emailCard)->child();

    QVBoxLayout* entry = nullptr;
    m_pages.append(stepPage(body, &entry));
    entry->addWidget(wrapped(QStringLiteral("Vostrel sends a code to the address this clinic registered with. It is "
                                            "typed in here, on this computer — the code cannot be used from the "
                                            "email itself, and the new password is chosen here and never leaves "
                                            "this machine."),
                             body));
    m_username->setParent(body);
    m_username->setObjectName(QStringLiteral("help-username"));
    m_username->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    entry->addWidget(new QvField(QStringLiteral("Username *"), m_username, QString(),
                                 QStringLiteral("The one you sign in with."), body));
    m_send = button(QStringLiteral("Email me a code"), QStringLiteral("help-send"), QString(), body);
    entry->addWidget(m_send);

    QVBoxLayout* code = nullptr;
    m_pages.append(stepPage(body, &code));
    m_sentLine = new QvEmailSentence(body);
    m_sentLine->setObjectName(QStringLiteral("help-sent-to"));
    code->addWidget(m_sentLine);
    m_code = new QLineEdit(body);
    m_code->setObjectName(QStringLiteral("help-code"));
    // Six characters at most, so a longer paste is cut short. The digits hint on the next line
    // only steers an on-screen keyboard; letters from a real one still get in and go to the
    // callback as typed.
    m_code->setMaxLength(6);
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    m_code->setFont(qvSizedFont(TextStyle::HeadlineSmall, 24, 700, 6.0));
    code->addWidget(new QvField(QStringLiteral("The six digits"), m_code, QString(), QString(), body));
    m_continue = button(QStringLiteral("Continue"), QStringLiteral("help-claim"), QString(), body);
    code->addWidget(m_continue);
    m_sendAgain =
        button(QStringLiteral("Send another code"), QStringLiteral("help-send-again"), QStringLiteral("text"), body);
    code->addWidget(m_sendAgain, 0, Qt::AlignLeft);

    QVBoxLayout* choosing = nullptr;
    m_pages.append(stepPage(body, &choosing));
    // Left empty, as is the line on the done page: the name in them is known only once a reset is
    // granted, and refresh writes it in.
    m_chooseLine = wrapped(QString(), body);
    m_chooseLine->setObjectName(QStringLiteral("help-choose-for"));
    choosing->addWidget(m_chooseLine);
    auto* newEdit = new PasswordEdit(QStringLiteral("help-new-password"), body);
    auto* againEdit = new PasswordEdit(QStringLiteral("help-repeat-password"), body);
    m_new = newEdit->edit();
    m_again = againEdit->edit();
    choosing->addWidget(new QvField(QStringLiteral("New password"), newEdit, QString(),
                                    QStringLiteral("At least five characters."), body));
    choosing->addWidget(new QvField(QStringLiteral("And again"), againEdit, QString(), QString(), body));
    m_set = button(QStringLiteral("Set my password"), QStringLiteral("help-set-password"), QString(), body);
    choosing->addWidget(m_set);

    QVBoxLayout* done = nullptr;
    m_pages.append(stepPage(body, &done));
    m_doneLine = wrapped(QString(), body);
    m_doneLine->setObjectName(QStringLiteral("help-done"));
    // Changes the weight on a copy of the label's own font, so family and size stay as they were.
    QFont bold = m_doneLine->font();
    bold.setWeight(QFont::Bold);
    m_doneLine->setFont(bold);
    done->addWidget(m_doneLine);
    auto* doneBack = button(QStringLiteral("Back to sign in"), QStringLiteral("help-done-back"), QString(), body);
    m_doneBack = doneBack;
    done->addWidget(doneBack);

    // All pages share one column instead of a stack. A layout gives hidden widgets no room, so the
    // card is only as tall as the page on show.
    for (QWidget* stepWidget : m_pages)
        card->addWidget(stepWidget);
    // Stands below the pages rather than in one of them, so every step shows its refusals in the
    // same line.
    m_messageLine = new ui::QvSentenceLine(body);
    m_messageLine->setObjectName(QStringLiteral("help-message"));
    // Written with its alpha, as "#ffc02718", a form Qt style sheets read as alpha, red, green,
    // blue.
    m_messageLine->setStyleSheet(QStringLiteral("color: %1;").arg(kErrorRed.name(QColor::HexArgb)));
    card->addWidget(m_messageLine);

    connect(m_send, &QPushButton::clicked, this, &PasswordHelpScreen::send);
    connect(m_username, &QLineEdit::returnPressed, this, [this] {
        if (!m_busy)
            send();
    });
    connect(m_continue, &QPushButton::clicked, this, &PasswordHelpScreen::claim);
    connect(m_code, &QLineEdit::returnPressed, this, [this] {
        if (!m_busy)
            claim();
    });
    // The same slot as the first send: it reads the username again from the hidden first page, and
    // m_step tells the two cases apart.
    connect(m_sendAgain, &QPushButton::clicked, this, &PasswordHelpScreen::send);
    connect(m_set, &QPushButton::clicked, this, &PasswordHelpScreen::choose);
    connect(m_again, &QLineEdit::returnPressed, this, [this] {
        if (!m_busy)
            choose();
    });
    // Enter in the first password field sets it as the button does.
    qvSetDefaultButton(m_pages[2], m_set);
    // These three answer Enter through returnPressed above. The first password field is not among
    // them, since its Enter goes to the default button.
    for (QLineEdit* own : {m_username, m_code, m_again})
        qvOwnEnter(own);
    connect(doneBack, &QPushButton::clicked, this, &PasswordHelpScreen::back);
    return emailCard;
}

// Redraws the whole card from m_step, m_busy, m_message, m_sentTo and m_granted. It keeps no state
// of its own, so it may be called at any time and as often as needed.
void PasswordHelpScreen::refresh() {
    // No pages means the email card was never built, and none of the widgets below exist.
    if (m_pages.isEmpty())
        return;
    // Sending shares page 0 with idle, so the username stays in sight, greyed out, while the
    // request runs. Anything not named here is the last page.
    const int shown = m_step == PasswordHelpStep::idle || m_step == PasswordHelpStep::sending ? 0
                      : m_step == PasswordHelpStep::code                                      ? 1
                      : m_step == PasswordHelpStep::choosing                                  ? 2
                                                                                              : 3;
    for (int i = 0; i < m_pages.size(); ++i)
        m_pages[i]->setVisible(i == shown);
    m_username->setEnabled(!m_busy);
    m_send->setEnabled(!m_busy);
    m_send->setText(m_busy ? QStringLiteral("Sending…") : QStringLiteral("Email me a code"));
    // Also written while the address is still unknown; the empty text is not seen, because page 1
    // is hidden until sentTo has arrived.
    m_sentLine->setSentence(QStringLiteral("A code is on its way to "), m_sentTo.value_or(QString()),
                            QStringLiteral(". It expires in ten minutes."));
    m_code->setEnabled(!m_busy);
    m_continue->setEnabled(!m_busy);
    m_continue->setText(m_busy ? QStringLiteral("Checking…") : QStringLiteral("Continue"));
    m_sendAgain->setEnabled(!m_busy);
    const QString granted = m_granted.value_or(QString());
    // With "anna" granted this reads "Choose a new password for anna. Nobody…". The name is the
    // one the reset was granted for, not what stands in the username field.
    m_chooseLine->setText(QStringLiteral("Choose a new password for ") + granted +
                          QStringLiteral(". Nobody at Vostrel sees it — it is set on this computer."));
    m_new->setEnabled(!m_busy);
    m_again->setEnabled(!m_busy);
    m_set->setEnabled(!m_busy);
    m_set->setText(m_busy ? QStringLiteral("Setting…") : QStringLiteral("Set my password"));
    m_doneLine->setText(QStringLiteral("Done. Sign in as ") + granted +
                        QStringLiteral(" with the password you just chose."));
    m_messageLine->setSentence(m_message.value_or(QString()));
    // Hidden when there is no message, so that an empty line takes no room under the page.
    m_messageLine->setVisible(m_message.has_value());
}

// Redraws even when the step stays the same, which callers use to show a new m_busy or m_message.
// Focus is moved only on a real change and only after refresh, since Qt ignores setFocus on a
// disabled widget; callers therefore clear m_busy before they come here.
void PasswordHelpScreen::setStep(PasswordHelpStep step) {
    const PasswordHelpStep before = m_step;
    m_step = step;
    refresh();
    if (step == before)
        return;
    // Each step opens on what it asks for; the step left, gone for good, takes the keyboard with
    // it ("Set my password" once it is set). A reset that lapsed while the password was being
    // chosen goes back to the username as a refusal, where its sentence is shown.
    if (step == PasswordHelpStep::code)
        m_code->setFocus(Qt::OtherFocusReason);
    else if (step == PasswordHelpStep::choosing)
        m_new->setFocus(Qt::OtherFocusReason);
    else if (step == PasswordHelpStep::done)
        m_doneBack->setFocus(Qt::OtherFocusReason);
}

void PasswordHelpScreen::setMessage(std::optional<QString> message) {
    m_message = std::move(message);
    refresh();
}

void PasswordHelpScreen::send() {
    if (m_busy || !m_emailResetCode)
        return;
    // Spaces around the name are dropped, so a field holding only spaces counts as empty.
    const QString username = m_username->text().trimmed();
    if (username.isEmpty()) {
        // The sentence is set first, so the line is filled and visible when the refusal points to
        // it. m_busy is still false, and the user can try again at once.
        setMessage(QStringLiteral("Type the username you sign in with."));
        qvShowRefusal(m_messageLine, m_username);
        return;
    }
    m_busy = true;
    m_message.reset();
    // From the username page the step becomes sending; from the code page it stays at code, so
    // asking for another code does not throw the user back. runSend reads this difference later.
    setStep(m_step == PasswordHelpStep::idle ? PasswordHelpStep::sending : m_step);
    // The callback is passed by value and so lives in the coroutine's frame: what it captured
    // lasts as long as the request, even if the screen and its member go first.
    async::start(runSend(QPointer<PasswordHelpScreen>(this), m_emailResetCode, username));
}

// An empty or short code is not refused here; it goes to the callback, whose answer supplies the
// sentence.
void PasswordHelpScreen::claim() {
    if (m_busy || !m_claimResetCode)
        return;
    m_busy = true;
    m_message.reset();
    refresh();
    async::start(runClaim(QPointer<PasswordHelpScreen>(this), m_claimResetCode, m_code->text().trimmed()));
}

void PasswordHelpScreen::choose() {
    if (m_busy || !m_completeReset)
        return;
    // Only the match is tested here. Length is not measured, so a refusal on that ground has to
    // come as the callback's answer.
    if (m_new->text() != m_again->text()) {
        setMessage(QStringLiteral("Those two do not match."));
        // The repetition is what is typed again, selected.
        qvShowRefusal(m_messageLine, m_again);
        return;
    }
    m_busy = true;
    m_message.reset();
    refresh();
    async::start(runChoose(QPointer<PasswordHelpScreen>(this), m_completeReset, m_pendingReset, m_new->text()));
}

// Reached from every step, idle and done included, so the abandon callback is also called when no
// reset is held and has to cope with that.
void PasswordHelpScreen::back() {
    // Leaving lets go of a reset held open, so that it cannot be finished later by whoever
    // sits down at this computer next; the way back does not wait for it.
    if (m_abandonReset)
        async::start(runAbandon(m_abandonReset));
    // A copy: going back may delete this screen, and with it the member.
    if (std::function<void()> onBack = m_onBack)
        onBack();
}

// Asks once, at the start, whether a reset is already granted. The answer is the username it was
// granted for; none or an empty one leaves the first page as it is.
async::OwnedTask<void> PasswordHelpScreen::resume(ui::Shown<PasswordHelpScreen> self, PendingReset pendingReset) {
    std::optional<QString> pending;
    std::optional<QString> failure;
    try {
        pending = co_await pendingReset();
    } catch (...) {
        failure = humanError(std::current_exception(), QStringLiteral("look for a reset under way"));
    }
    if (failure) {
        self->setMessage(failure);
        co_return;
    }
    // The user may have been quicker than the answer. Once a code has been asked for, the step is
    // no longer idle or m_busy is set, and the late answer is dropped instead of pulling the page
    // away.
    if (pending && !pending->isEmpty() && self->m_step == PasswordHelpStep::idle && !self->m_busy) {
        self->m_granted = pending;
        self->setStep(PasswordHelpStep::choosing);
    }
}

async::OwnedTask<void> PasswordHelpScreen::runSend(ui::Shown<PasswordHelpScreen> self, EmailResetCode emailResetCode,
                                                   QString username) {
    ResetCodeSent answer;
    // The call itself is inside the try as well as the wait, so a callback that throws before it
    // returns a task also ends in a sentence, and m_busy is cleared below either way.
    try {
        QCoro::Task<ResetCodeSent> sending = emailResetCode(std::move(username));
        answer = co_await std::move(sending);
    } catch (...) {
        answer = ResetCodeSent{humanError(std::current_exception(), QStringLiteral("email you a code")), std::nullopt};
    }
    self->m_busy = false;
    self->m_message = answer.reason;
    // An address means the code went out, and this decides the step. A reason that comes with it
    // is still shown, since m_message is already set when setStep redraws.
    if (answer.sentTo) {
        self->m_sentTo = answer.sentTo;
        self->setStep(PasswordHelpStep::code);
        co_return;
    }
    // Read before setStep overwrites it. Sending means the request came from the username page,
    // which goes back to idle; otherwise the step is code and stays so.
    const bool fromEntry = self->m_step == PasswordHelpStep::sending;
    self->setStep(fromEntry ? PasswordHelpStep::idle : self->m_step);
    // Refused from the username, the username mends it; a new code that did not go leaves the
    // keyboard on "Send another code", to try again.
    if (answer.reason)
        qvShowRefusal(self->m_messageLine,
                      fromEntry ? static_cast<QWidget*>(self->m_username) : static_cast<QWidget*>(self->m_sendAgain));
}

async::OwnedTask<void> PasswordHelpScreen::runClaim(ui::Shown<PasswordHelpScreen> self, ClaimResetCode claimResetCode,
                                                    QString code) {
    ResetCodeClaim answer;
    try {
        QCoro::Task<ResetCodeClaim> claiming = claimResetCode(std::move(code));
        answer = co_await std::move(claiming);
    } catch (...) {
        answer = ResetCodeClaim{humanError(std::current_exception(), QStringLiteral("check the code")), std::nullopt};
    }
    self->m_busy = false;
    self->m_message = answer.reason;
    // The username in the answer is what grants the reset; it is kept for the lines on the last
    // two pages.
    if (answer.username) {
        self->m_granted = answer.username;
        self->setStep(PasswordHelpStep::choosing);
        co_return;
    }
    // The step does not change, but the redraw must come before the refusal: it enables the code
    // field again, and a disabled field cannot take the keyboard.
    self->refresh();
    if (answer.reason) {
        qvShowRefusal(self->m_messageLine, self->m_code);
        // The code that did not work is typed anew: the first digit replaces it.
        self->m_code->selectAll();
    }
}

async::OwnedTask<void> PasswordHelpScreen::runChoose(ui::Shown<PasswordHelpScreen> self, CompleteReset completeReset,
                                                     PendingReset pendingReset, QString password) {
    std::optional<QString> refusal;
    try {
        QCoro::Task<std::optional<QString>> completing = completeReset(std::move(password));
        refusal = co_await std::move(completing);
    } catch (...) {
        refusal = humanError(std::current_exception(), QStringLiteral("set your password"));
    }
    // No sentence means the password was set. The check for a held reset is skipped, as it matters
    // only after a refusal.
    if (!refusal) {
        self->m_busy = false;
        self->m_message.reset();
        self->setStep(PasswordHelpStep::done);
        co_return;
    }
    // The refusal may be that the claim lapsed meanwhile: with no reset held open any more,
    // the only way on is a new code, from the username step.
    bool stillHeld = true;
    // m_busy stays set during this second wait, so the buttons remain disabled until it is known
    // which page comes next. Without the callback the reset counts as held.
    if (pendingReset) {
        try {
            std::optional<QString> pending = co_await pendingReset();
            stillHeld = pending && !pending->isEmpty();
        } catch (...) {
            // A failed lookup says nothing about the reset, so the user stays on the password page
            // with the refusal instead of being sent back for a new code.
            stillHeld = true;
        }
    }
    self->m_busy = false;
    self->m_message = refusal;
    // A password refused while "anna" is still pending gives stillHeld true: the step stays at
    // choosing and is only redrawn. With nothing pending it becomes idle, and page 0 returns with
    // the same sentence below it.
    self->setStep(stillHeld ? PasswordHelpStep::choosing : PasswordHelpStep::idle);
    // The new password refused is chosen again; a lapsed reset starts again from the username.
    qvShowRefusal(self->m_messageLine, stillHeld ? self->m_new : self->m_username);
}

// Uses nothing of the screen, which may be gone before the answer comes. For the same reason a
// failure is logged rather than shown, and it is caught here because no caller waits for it.
QCoro::Task<void> PasswordHelpScreen::runAbandon(AbandonReset abandonReset) {
    try {
        co_await abandonReset();
    } catch (const std::exception& error) {
        qCWarning(lcScreens) << "could not let go of the password reset:" << error.what();
    } catch (...) {
        qCWarning(lcScreens) << "could not let go of the password reset";
    }
}

} // namespace qv::screens
