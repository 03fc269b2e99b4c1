/*
 * Builds the pages shown while a clinic is opened, reopened or reconnected. The free functions
 * return pages without a parent, and showInPlace swaps one into a host whose layout then owns it.
 * ReopeningPage and KeyRecoveryPage start their coroutine on the first show event. Those
 * coroutines hold a guarded pointer to the page and finish by calling a callback that may remove
 * it, so they touch nothing of the page afterwards. In KeyRecoveryPage, m_busy and m_retry keep
 * the recovery attempts apart: one runs at a time, and at most one more is waiting on the timer.
 */
#include "app/start_pages.h"

#include "app/doctor_services.h"
#include "app/erase_guard.h"
#include "async/start.h"
#include "db/device_state_store.h"
#include "screens/centred_column.h"
#include "sync/setup_service.h"
#include "ui/basic_components.h"
#include "ui/focus_order.h"
#include "ui/human_error.h"
#include "ui/in_view.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace qv::app {

namespace {

// Shown for failures that run() does not count as a refusal. Those are the same failures that arm
// the retry timer, so the promise to keep trying holds only while the two stay together.
const QString kReconnectSentence = QStringLiteral(
    "This computer could not reach Vostrel. It will keep trying by itself as soon as the internet is back.");

// Plain text keeps markup in a name or message literal: a clinic called "<b>A</b>" shows its angle
// brackets instead of turning bold. The key becomes the object name.
QLabel* centredText(const QString& text, ui::TextStyle style, const QString& key) {
    auto* label = new QLabel(text);
    label->setObjectName(key);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(ui::qvFont(style));
    return label;
}

// A page of the desk and window holding a centred column.
QWidget* framedColumn(screens::CentredColumn* column) {
    // The page has no parent yet. Whoever places it in a layout gives it one, as showInPlace does;
    // until then the caller owns it.
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(column->framed());
    return page;
}

} // namespace

// The host must already have a layout, and next must not be null. On return current points at
// next, and being a QPointer it clears itself if that page is destroyed elsewhere.
void showInPlace(QWidget* host, QPointer<QWidget>& current, QWidget* next) {
    if (current) {
        QWidget* old = current;
        // Focus is released before hiding, because Qt passes the focus on to another widget when
        // the one holding it is hidden.
        ui::qvReleaseFocus(old);
        old->hide();
        host->layout()->removeWidget(old);
        old->setParent(nullptr);
        // Deletion waits for the event loop, since a button inside the old page may still be
        // emitting the click that led here.
        old->deleteLater();
    }
    current = next;
    // Read while next is still outside the host, so it names the child that asked for focus during
    // construction. Adding and showing the page can change that answer.
    const QPointer<QWidget> chosenWhileBuilt = next->focusWidget();
    host->layout()->addWidget(next);
    next->show();
    ui::qvFocusFirst(next, chosenWhileBuilt);
}

QWidget* progressPage(const QString& text) {
    auto* column = new screens::CentredColumn(460, 16, 32);
    auto* row = new QHBoxLayout;
    // Equal stretches on both sides keep the spinner in the middle of the row.
    row->addStretch(1);
    row->addWidget(new ui::QvSpinner(36, 3.5));
    row->addStretch(1);
    column->column()->addLayout(row);
    // With an empty text the gap is left out as well, so the spinner stands alone in the column.
    if (!text.isEmpty()) {
        column->column()->addSpacing(16);
        column->column()->addWidget(centredText(text, ui::TextStyle::BodyLarge, QStringLiteral("progress-text")));
    }
    QWidget* page = framedColumn(column);
    page->setObjectName(QStringLiteral("progress-page"));
    return page;
}

QWidget* failurePage(const QString& sentence, std::function<void()> onRetry) {
    auto* column = new screens::CentredColumn(460, 16, 32);
    column->column()->addWidget(centredText(sentence, ui::TextStyle::BodyLarge, QStringLiteral("failure-text")));
    column->column()->addSpacing(24);
    auto* retry = new QPushButton(QStringLiteral("Try again"));
    retry->setObjectName(QStringLiteral("failure-retry"));
    // The callback stays with the button and can run once per click. It must not be empty, as
    // calling an empty std::function throws.
    QObject::connect(retry, &QPushButton::clicked, retry, [onRetry = std::move(onRetry)] { onRetry(); });
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(retry);
    row->addStretch(1);
    column->column()->addLayout(row);
    QWidget* page = framedColumn(column);
    page->setObjectName(QStringLiteral("failure-page"));
    return page;
}

// ---- ReopeningPage

ReopeningPage::ReopeningPage(DoctorServices& replaced, Composed composed, QWidget* parent)
    : QWidget(parent)
    , m_replaced(replaced)
    , m_composed(std::move(composed)) {
    setObjectName(QStringLiteral("reopening-page"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Needs the layout made above, because showInPlace adds the page to it.
    showPage(progressPage(QStringLiteral("Opening the clinic…")));
}

ReopeningPage::~ReopeningPage() = default;

void ReopeningPage::showPage(QWidget* page) {
    showInPlace(this, m_page, page);
}

// A widget can be shown many times, for instance after being hidden, so m_started lets only the
// first show begin the composition.
void ReopeningPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    async::start(compose(QPointer<ReopeningPage>(this)));
}

// Static, with the guarded pointer as a parameter, so the coroutine frame keeps its own copy. The
// replaced services must outlive the run: their database and environment are used to open the new
// ones, and their LAN serving is handed over afterwards.
async::OwnedTask<void> ReopeningPage::compose(ui::Shown<ReopeningPage> self) {
    std::unique_ptr<DoctorServices> services;
    std::exception_ptr failure;
    try {
        DoctorServices& replaced = self->m_replaced;
        QCoro::Task<std::unique_ptr<DoctorServices>> opening =
            DoctorServices::open(replaced.db(), replaced.environment());
        services = co_await std::move(opening);
        // The clinic's port and its mDNS name are still the replaced composition's: it lets
        // them go before the new one serves.
        co_await self->m_replaced.lanServing().handOver();
        co_await services->lanServing().serveCounter();
        // Returns at once when the clinic has a user stored. With none, one sync pass races a
        // limit of 25,000 ms, and a pass that fails or outlasts the limit does not fail the
        // opening.
        co_await services->schedule().waitForAccounts();
        // Comes after the wait because it starts a timed pass immediately, then repeats every 120
        // s until the cadence is changed.
        services->schedule().startSyncing();
        // The window has long been painted: the one-off upkeep may start with the services.
        services->startUpkeep();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // If the failure came after open() succeeded, the new services are still held here and are
        // destroyed when this coroutine ends. "Try again" then goes through the whole sequence
        // from the start, including handOver() on the replaced services.
        self->m_failure = ui::humanError(failure, QStringLiteral("open the clinic"));
        self->showPage(failurePage(*self->m_failure, [self] {
            if (!self)
                return;
            self->m_failure.reset();
            // This lambda belongs to the button on the failure page being replaced. It can still
            // read self on the next line only because showInPlace defers the deletion.
            self->showPage(progressPage(QStringLiteral("Opening the clinic…")));
            async::start(compose(self));
        }));
        co_return;
    }
    // The owner takes this page's root (and so this page) out of the window; nothing here is
    // touched after.
    const Composed composed = self->m_composed;
    // Called through the local copy, since the call may destroy the page and m_composed with it.
    // With no callback set, the new services end with this coroutine.
    if (composed)
        composed(std::move(services));
}

// ---- KeyRecoveryPage

KeyRecoveryPage::KeyRecoveryPage(DoctorServices& services, services::SignInThrottle& throttle,
                                 std::function<QCoro::Task<void>(UnsentChanges)> wipe, std::function<void()> onReopen,
                                 QWidget* parent)
    : QWidget(parent)
    , m_services(services)
    , m_throttle(throttle)
    , m_wipe(std::move(wipe))
    , m_onReopen(std::move(onReopen))
    // What the composition found wrong with the stored keys shows until the first attempt
    // has an outcome of its own.
    , m_error(services.keyProblem()) {
    setObjectName(QStringLiteral("key-recovery-page"));
    auto* column = new screens::CentredColumn(460 + 2 * 32, 16, 32);
    QVBoxLayout* list = column->column();
    auto* title = new QLabel(QStringLiteral("Reconnecting this computer to your clinic"));
    title->setObjectName(QStringLiteral("recovery-title"));
    title->setWordWrap(true);
    title->setFont(ui::qvFont(ui::TextStyle::HeadlineSmall));
    list->addWidget(title);
    list->addSpacing(12);
    auto* lead = new QLabel(QStringLiteral("It needs this clinic’s keys from Vostrel before it can open patient "
                                           "records. Nothing has been lost — the records are on this computer and are "
                                           "waiting for the keys that open them."));
    lead->setWordWrap(true);
    lead->setFont(ui::qvFont(ui::TextStyle::BodyLarge));
    list->addWidget(lead);
    m_errorLine = new QLabel;
    m_errorLine->setObjectName(QStringLiteral("recovery-error"));
    m_errorLine->setTextFormat(Qt::PlainText);
    m_errorLine->setWordWrap(true);
    m_errorLine->setFont(ui::qvFont(ui::TextStyle::BodyMedium));
    QPalette errorColours = m_errorLine->palette();
    errorColours.setColor(QPalette::WindowText, ui::qvColour(ui::Colour::Red));
    m_errorLine->setPalette(errorColours);
    // The gap of 12 belongs to the label itself, so it disappears with the label when refresh()
    // hides it; a spacing in the column would remain.
    m_errorLine->setContentsMargins(0, 12, 0, 0);
    list->addWidget(m_errorLine);
    list->addSpacing(24);
    // Created without a caption: refresh() sets it according to m_busy.
    m_tryAgain = new QPushButton;
    m_tryAgain->setObjectName(QStringLiteral("recovery-retry"));
    connect(m_tryAgain, &QPushButton::clicked, this, [this] { recover(true); });
    list->addWidget(m_tryAgain);
    list->addSpacing(12);
    m_startOver = new QPushButton(QStringLiteral("Set this computer up again instead"));
    m_startOver->setObjectName(QStringLiteral("recovery-start-over"));
    m_startOver->setProperty("variant", QStringLiteral("text"));
    connect(m_startOver, &QPushButton::clicked, this, [this] { startOver(); });
    list->addWidget(m_startOver);
    list->addSpacing(8);
    auto* note = new QLabel(QStringLiteral("Trying again keeps your records on this computer, and the pharmacy "
                                           "tablet stays paired."));
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignHCenter);
    note->setFont(ui::qvFont(ui::TextStyle::BodySmall));
    note->setStyleSheet(QStringLiteral("color: %1;").arg(ui::qvCssColour(ui::Colour::Grey)));
    list->addWidget(note);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(column->framed());
    // Has to come after the error line and both buttons exist, as refresh() uses all three.
    refresh();
}

KeyRecoveryPage::~KeyRecoveryPage() {
    m_retry.cancel();
}

void KeyRecoveryPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    // The first attempt keeps the message already on the page and, not having been pressed for,
    // leaves the focus alone.
    async::start(run(QPointer<KeyRecoveryPage>(this), true, false));
}

void KeyRecoveryPage::recover(bool pressed) {
    async::start(run(QPointer<KeyRecoveryPage>(this), false, pressed));
}

// Makes one attempt at the keys. A call that finds another attempt running returns without effect,
// so the timer, the button and outside callers can all come through here.
async::OwnedTask<void> KeyRecoveryPage::run(ui::Shown<KeyRecoveryPage> self, bool keepMessage, bool pressed) {
    if (!self || self->m_busy)
        co_return;
    // A press 12 s into the 20 s wait drops the remaining 8 s; if this attempt fails without a
    // refusal, a full 20 s begins again.
    self->m_retry.cancel();
    self->m_busy = true;
    if (!keepMessage)
        self->m_error.reset();
    self->refresh();
    std::exception_ptr failure;
    try {
        co_await self->m_services.setup().recoverKeys();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // m_busy stays set after success, so the buttons remain disabled and no further attempt
        // starts while the clinic reopens.
        if (self->m_onReopen)
            self->m_onReopen();
        co_return;
    }
    self->m_busy = false;
    bool refused = false;
    try {
        // Rethrown only to sort the failure by type. The two named types carry their own message
        // and count as refusals, after which only a new request tries again.
        std::rethrow_exception(failure);
    } catch (const sync::ActivationError& error) {
        self->m_error = error.message();
        refused = true;
    } catch (const keystore::CredentialStoreError& error) {
        // Trying again by itself would only wait on the same store: the staff mend it first.
        self->m_error = error.message();
        refused = true;
    } catch (...) {
        self->m_error = kReconnectSentence;
    }
    if (!refused) {
        QPointer<KeyRecoveryPage> page(self);
        self->m_retry = self->m_services.scheduler().singleShot(self, kRetryMs, [page] {
            if (page && !page->m_busy)
                page->recover();
        });
    }
    // Runs after m_busy and m_error have settled, and before the refusal is pointed out, so the
    // error line is already visible by then.
    self->refresh();
    // A retry of its own moves nothing; one asked for says why beside "Try again".
    if (pressed)
        ui::qvShowRefusal(self->m_errorLine, self->m_tryAgain);
}

// The check repeats what the disabled button enforces, because this method can also be called
// directly.
void KeyRecoveryPage::startOver() {
    if (!m_busy)
        async::start(runStartOver(QPointer<KeyRecoveryPage>(this)));
}

async::OwnedTask<void> KeyRecoveryPage::runStartOver(ui::Shown<KeyRecoveryPage> self) {
    EraseQuestion question{
        QStringLiteral("Set this computer up again?"),
        QStringLiteral("This computer will forget which clinic it belongs to, and remove that clinic’s records "
                       "from it. Joining again needs the internet and a code emailed to the clinic’s address. If it "
                       "is only offline, connect it instead — it reconnects by itself."),
        QStringLiteral("Keep waiting"), QStringLiteral("Set up again"), false};
    // The old clinic's rows and receipts go with its identity: left behind, they would be
    // signed in to and sent to Vostrel under whichever clinic this computer joins next.
    // No recovery may reopen the clinic under the dialog while it erases.
    const bool wasRetrying = self->m_retry.active();
    self->m_retry.cancel();
    // Copied out of the page so that the erase action does not depend on a member that would go
    // with the page.
    const std::function<QCoro::Task<void>(UnsentChanges)> wipe = self->m_wipe;
    EraseAction erase = [wipe](UnsentChanges unsent) { return wipe(unsent); };
    async::OwnedTask<bool> asking =
        askToErase(self.data(), question, &self->m_services, &self->m_throttle, std::move(erase));
    const bool erased = co_await std::move(asking);
    // A wipe that began and was then kept has stopped the clinic's work: reopening starts it
    // again (here: key recovery once more).
    if (erased || self->m_services.computerWipe().began()) {
        if (self->m_onReopen)
            self->m_onReopen();
        co_return;
    }
    // The question was declined before any wipe began. Only a retry that was pending is armed
    // again, with a full 20 s; after a refusal there was none, and the page goes on waiting for a
    // press.
    if (wasRetrying && !self->m_busy) {
        QPointer<KeyRecoveryPage> page(self);
        self->m_retry = self->m_services.scheduler().singleShot(self, kRetryMs, [page] {
            if (page && !page->m_busy)
                page->recover();
        });
    }
}

// Derives the error line and both buttons from m_error and m_busy alone, so it must be called
// after either of them changes.
void KeyRecoveryPage::refresh() {
    m_errorLine->setText(m_error.value_or(QString()));
    m_errorLine->setVisible(m_error.has_value());
    m_tryAgain->setText(m_busy ? QStringLiteral("Checking with Vostrel…") : QStringLiteral("Try again"));
    m_tryAgain->setEnabled(!m_busy);
    m_startOver->setEnabled(!m_busy);
}

} // namespace qv::app

namespace qv::app {

// The clinic's name and the username are read once while the page is built, so later changes to
// them do not appear on it.
QWidget* signedInPlaceholder(DoctorServices& services, const db::User& user, std::function<void()> onSignOut,
                             std::function<void()>) {
    auto* column = new screens::CentredColumn(460, 16, 32);
    // Without an identity the clinic's name is left out, and the page starts with the username.
    if (services.identity())
        column->column()->addWidget(
            centredText(services.identity()->name, ui::TextStyle::HeadlineSmall, QStringLiteral("signed-in-clinic")));
    column->column()->addSpacing(12);
    column->column()->addWidget(centredText(QStringLiteral("Signed in as ") + user.username, ui::TextStyle::BodyLarge,
                                            QStringLiteral("signed-in-user")));
    column->column()->addSpacing(24);
    auto* signOut = new QPushButton(QStringLiteral("Sign out"));
    signOut->setObjectName(QStringLiteral("signed-in-sign-out"));
    // The callback must be set, as it is called unchecked on each click.
    QObject::connect(signOut, &QPushButton::clicked, signOut, [onSignOut = std::move(onSignOut)] { onSignOut(); });
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(signOut);
    row->addStretch(1);
    column->column()->addLayout(row);
    QWidget* page = framedColumn(column);
    page->setObjectName(QStringLiteral("signed-in-page"));
    return page;
}

} // namespace qv::app
