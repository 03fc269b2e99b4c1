/*
 * Leads a computer through setting up a new clinic or rejoining an existing one, and calls
 * m_onDone when that ends. read copies the stored stage into members, wanted turns those and the
 * user's choices into a page, and refresh builds that page or updates the one standing. The
 * screens call back into the host, where each action runs one step and then refreshes or finishes.
 * Their callbacks hold a QPointer and test it first, since the window may go in the meantime.
 */
#include "app/onboarding_host.h"

#include "app/doctor_services.h"
#include "app/erase_guard.h"
#include "app/start_pages.h"
#include "async/start.h"
#include "db/database.h"
#include "screens/rejoin_screen.h"
#include "screens/restore_choice_screen.h"
#include "screens/setup_screen.h"
#include "screens/welcome_screen.h"
#include "sync/api_client.h"
#include "sync/setup_service.h"
#include "ui/human_error.h"
#include "ui/navigator.h"

#include <QVBoxLayout>

namespace qv::app {

namespace {

using StepFailure = screens::StepFailure;

// A status the cloud answers when it could not judge the request at all: its server failed, or
// the request timed out on its way.
bool wayFailed(int status) {
    return status >= 500 || status == 408;
}

} // namespace

// Rethrows the stored exception to sort it by type; the first matching clause wins, so their order
// matters wherever one type derives from another. The kind separates a failed way to the cloud
// from a refused entry.
StepFailure onboardingFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sync::ActivationWayError& failure) {
        return {failure.message(), StepFailure::Kind::way};
    } catch (const sync::ActivationError& refusal) {
        return {refusal.message(), StepFailure::Kind::entry};
    } catch (const sync::ApiException& refusal) {
        // The status decides here: a 503 or 408 counts as the way, a 409 as the entry.
        return {refusal.message(), wayFailed(refusal.status()) ? StepFailure::Kind::way : StepFailure::Kind::entry};
    } catch (const sync::OfflineException& offline) {
        return {offline.message(), StepFailure::Kind::way};
    } catch (...) {
        return {ui::humanError(std::current_exception(), QStringLiteral("finish setting up")), StepFailure::Kind::way};
    }
}

namespace {

// Runs a step: none on success, else its failure.
QCoro::Task<std::optional<StepFailure>> attempt(QCoro::Task<void> step) {
    std::exception_ptr failure;
    try {
        // An exception from the step is rethrown at this await, and so becomes a value that the
        // callers can test and the screens can show.
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return onboardingFailure(failure);
    co_return std::nullopt;
}

// Drops the text that rejoin answers, giving the step the Task<void> type that attempt takes.
QCoro::Task<void> rejoinStep(sync::SetupService* setup, QString email) {
    QCoro::Task<QString> rejoining = setup->rejoin(std::move(email));
    co_await std::move(rejoining);
}

} // namespace

OnboardingHost::OnboardingHost(DoctorServices& services, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent)
    , m_services(services)
    , m_onDone(std::move(onDone)) {
    setObjectName(QStringLiteral("onboarding-host"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Shows the loading page, as nothing has been read yet; the reading starts with the first show
    // event.
    refresh();
}

OnboardingHost::~OnboardingHost() = default;

void OnboardingHost::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget can be shown many times, for instance after being hidden, but the first reading is
    // started only once.
    if (m_started)
        return;
    m_started = true;
    async::start(resume(QPointer<OnboardingHost>(this)));
}

async::OwnedTask<std::optional<QString>> OnboardingHost::read(ui::Shown<OnboardingHost> self) {
    // The window may go, and the services with it, while any of these is read: the operation
    // then ends where it waited.
    sync::SetupService* setup = &self->m_services.setup();
    try {
        // All four answers are awaited into locals before a member is written, so a failure
        // half-way leaves the earlier state whole.
        const sync::SetupStage stage = co_await setup->stage();
        const std::optional<sync::PendingClinic> pending = co_await setup->pending();
        const bool rejoin = co_await setup->isRejoin();
        const bool accepted = co_await setup->codeAccepted();
        self->m_awaitingCode = stage == sync::SetupStage::awaitingCode;
        // An accepted code counts only while the stage still awaits one.
        self->m_codeAccepted = self->m_awaitingCode && accepted;
        self->m_pendingCode = pending ? std::optional<QString>(pending->code) : std::nullopt;
        self->m_pendingEmail = pending ? std::optional<QString>(pending->email) : std::nullopt;
        self->m_pendingName = pending ? std::optional<QString>(pending->name) : std::nullopt;
        self->m_loaded = true;
        self->m_failure.reset();
        // While a code is awaited, the stored record decides between rejoining and a new clinic.
        // Otherwise m_rejoin keeps the choice made on the welcome page, or stays unset.
        if (self->m_awaitingCode)
            self->m_rejoin = rejoin;
        co_return std::nullopt;
    } catch (...) {
        co_return ui::humanError(std::current_exception(), QStringLiteral("finish setting up"));
    }
}

async::OwnedTask<void> OnboardingHost::resume(ui::Shown<OnboardingHost> self) {
    async::OwnedTask<std::optional<QString>> reading = read(self);
    const std::optional<QString> failure = co_await std::move(reading);
    // A failed read gets its own page only before the first success; after that the state already
    // loaded stays on screen.
    if (failure && !self->m_loaded)
        self->m_failure = failure;
    self->refresh();
}

// The tests stand in order of precedence: nothing loaded, no path chosen, records found in the
// cloud, and only then the chosen path.
OnboardingHost::Page OnboardingHost::wanted() const {
    if (!m_loaded)
        return m_failure ? Page::failed : Page::loading;
    if (!m_rejoin)
        return Page::welcome;
    // Set by join when the cloud holds records, so the restore choice takes over from the rejoin
    // screen while m_rejoin is still true.
    if (m_holdings)
        return Page::restoreChoice;
    return *m_rejoin ? Page::rejoin : Page::newClinic;
}

// Gives the screens a null function while a code is awaited. Going back would not last then,
// because the next read sets m_rejoin again from the stored record.
std::function<void()> OnboardingHost::backToWelcome() {
    if (m_awaitingCode)
        return nullptr;
    QPointer<OnboardingHost> self(this);
    return [self] {
        if (!self)
            return;
        self->m_rejoin.reset();
        self->refresh();
    };
}

void OnboardingHost::refresh() {
    const Page page = wanted();
    // A new page is built only when its kind changes or no current widget is left. The setup and
    // rejoin screens are updated in place, and the other pages stay as they were built.
    if (m_built && page == m_page && m_current) {
        // The same screen: it takes the new stage in place, keeping what was typed.
        if (auto* setup = qobject_cast<screens::SetupScreen*>(m_current.data())) {
            setup->setStage(backToWelcome(), m_awaitingCode, m_pendingName, m_pendingEmail);
            setup->setCodeAccepted(m_codeAccepted);
        } else if (auto* rejoin = qobject_cast<screens::RejoinScreen*>(m_current.data())) {
            rejoin->setStage(m_awaitingCode, m_pendingName, m_pendingEmail, backToWelcome());
            rejoin->setCodeAccepted(m_codeAccepted);
            rejoin->setOnStartAgain(startAgainAction());
        }
        return;
    }
    m_page = page;
    m_built = true;
    showInPlace(this, m_current, build(page));
}

// The counterpart of backToWelcome: the rejoin screen can go back before a code is awaited and
// start again once it is, but is not offered both.
std::function<void()> OnboardingHost::startAgainAction() {
    if (!m_awaitingCode)
        return nullptr;
    QPointer<OnboardingHost> self(this);
    return [self] { async::start(startAgain(self)); };
}

QWidget* OnboardingHost::build(Page page) {
    QPointer<OnboardingHost> self(this);
    switch (page) {
    case Page::loading:
        return progressPage(QString());
    case Page::failed:
        return failurePage(m_failure.value_or(QString()), [self] {
            if (!self)
                return;
            // Clearing the failure makes wanted answer loading, so the page changes at once. If
            // the retry fails too, the page changes again and the failure page is built with the
            // new message.
            self->m_failure.reset();
            self->refresh();
            async::start(resume(self));
        });
    case Page::welcome:
        return new screens::WelcomeScreen(
            [self] {
                if (self) {
                    // Either value takes wanted off the welcome page; false leads to the
                    // new-clinic screen and true to the rejoin screen.
                    self->m_rejoin = false;
                    self->refresh();
                }
            },
            [self] {
                if (self) {
                    self->m_rejoin = true;
                    self->refresh();
                }
            });
    case Page::restoreChoice: {
        // The joined composition is asked first, because the host's own services were opened
        // before the join stored an identity.
        const QString clinic = m_joined && m_joined->identity() ? m_joined->identity()->name
                               : m_services.identity()          ? m_services.identity()->name
                                                                : QStringLiteral("your clinic");
        // wanted answers restoreChoice only while m_holdings is set, which the dereference relies
        // on.
        return new screens::RestoreChoiceScreen(
            clinic, *m_holdings,
            [self](screens::RestoreChoiceScreen::Progress progress) { return restore(self, std::move(progress)); },
            [self] { return startEmpty(self); });
    }
    case Page::rejoin: {
        auto* screen = new screens::RejoinScreen(
            m_awaitingCode, m_pendingName, m_pendingEmail, backToWelcome(),
            [self](QString email) { return find(self, std::move(email)); },
            [self](QString code) { return join(self, std::move(code)); });
        screen->setCodeAccepted(m_codeAccepted);
        screen->setOnStartAgain(startAgainAction());
        return screen;
    }
    case Page::newClinic: {
        auto* screen = new screens::SetupScreen(
            backToWelcome(), m_awaitingCode,
            [self](QString clinicName, QString email) {
                return registerClinic(self, std::move(clinicName), std::move(email));
            },
            [self](QString code, QString username, QString password) {
                return activate(self, std::move(code), std::move(username), std::move(password));
            },
            [self] { return startAgain(self); }, m_pendingName, m_pendingEmail);
        screen->setCodeAccepted(m_codeAccepted);
        return screen;
    }
    }
    return progressPage(QString());
}

async::OwnedTask<std::optional<StepFailure>> OnboardingHost::find(ui::Shown<OnboardingHost> self, QString email) {
    // With the host gone there is no screen left to show a failure, so none is reported; the other
    // steps do the same.
    if (!self)
        co_return std::nullopt;
    QCoro::Task<std::optional<StepFailure>> finding = attempt(rejoinStep(&self->m_services.setup(), std::move(email)));
    async::OwnedTask<std::optional<StepFailure>> showing = stepThenRead(self, std::move(finding));
    const std::optional<StepFailure> reason = co_await std::move(showing);
    co_return reason;
}

// Shared by find and registerClinic, the steps after which onboarding goes on. A failed step
// returns before the read and the refresh, so the screen keeps what was typed. After a successful
// one the state is read anew and refresh brings the screen to the new stage.
async::OwnedTask<std::optional<StepFailure>>
OnboardingHost::stepThenRead(ui::Shown<OnboardingHost> self, QCoro::Task<std::optional<StepFailure>> step) {
    const std::optional<StepFailure> reason = co_await std::move(step);
    if (reason)
        co_return reason;
    async::OwnedTask<std::optional<QString>> reading = read(self);
    const std::optional<QString> failure = co_await std::move(reading);
    // Runs after a failed read as well, in which case the members still hold the earlier state.
    self->refresh();
    // The step went through; only reading this computer's own record of it failed.
    if (failure)
        co_return StepFailure{*failure, StepFailure::Kind::way};
    co_return std::nullopt;
}

async::OwnedTask<std::optional<StepFailure>> OnboardingHost::registerClinic(ui::Shown<OnboardingHost> self,
                                                                            QString clinicName, QString email) {
    if (!self)
        co_return std::nullopt;
    QCoro::Task<std::optional<StepFailure>> registering =
        attempt(self->m_services.setup().registerClinic(std::move(clinicName), std::move(email)));
    async::OwnedTask<std::optional<StepFailure>> showing = stepThenRead(self, std::move(registering));
    const std::optional<StepFailure> reason = co_await std::move(showing);
    co_return reason;
}

async::OwnedTask<std::optional<StepFailure>> OnboardingHost::activate(ui::Shown<OnboardingHost> self, QString code,
                                                                      QString username, QString password) {
    if (!self)
        co_return std::nullopt;
    QCoro::Task<std::optional<StepFailure>> activating =
        attempt(self->m_services.setup().verifyAndActivate(std::move(password), std::move(username), std::move(code)));
    const std::optional<StepFailure> reason = co_await std::move(activating);
    if (reason)
        co_return reason;
    // Nothing is read again here, because a successful activation ends onboarding.
    self->done();
    co_return std::nullopt;
}

async::OwnedTask<std::optional<StepFailure>> OnboardingHost::join(ui::Shown<OnboardingHost> self, QString code) {
    if (!self)
        co_return std::nullopt;
    QCoro::Task<std::optional<StepFailure>> joining = attempt(self->m_services.setup().completeRejoin(std::move(code)));
    const std::optional<StepFailure> reason = co_await std::move(joining);
    if (reason)
        co_return reason;
    // The services this host was given have no identity and so no sync client: what the cloud
    // holds is read by a composition made now, with the identity and device token the join
    // stored. It neither serves tablets nor syncs on a timer.
    std::optional<sync::CloudHoldings> holdings;
    // Stays local until the holdings are known, and is moved into the host only if the user has a
    // choice to make.
    std::unique_ptr<DoctorServices> joined;
    try {
        DoctorServices& services = self->m_services;
        QCoro::Task<std::unique_ptr<DoctorServices>> opening =
            DoctorServices::open(services.db(), services.environment());
        joined = co_await std::move(opening);
        holdings = co_await joined->schedule().cloudHoldings();
    } catch (...) {
        // Without holdings the reopened clinic brings its records down by its own sync passes.
        holdings.reset();
    }
    // Only a known, non-zero total brings up the restore choice: 0 records, or a failed look at
    // the cloud, finishes at once. The composition is kept because restore and startEmpty run on
    // its schedule.
    if (holdings && holdings->total != 0) {
        self->m_joined = std::move(joined);
        self->m_holdings = holdings;
        self->refresh();
    } else {
        self->done();
    }
    // The join itself went through, so no failure is reported even when the holdings could not be
    // read.
    co_return std::nullopt;
}

// Takes one of two ways: with nothing written yet it abandons the pending setup without asking,
// otherwise it asks before wiping. The wipe goes through askToErase, which also receives the
// pending code.
async::OwnedTask<void> OnboardingHost::startAgain(ui::Shown<OnboardingHost> self) {
    if (!self)
        co_return;
    db::ClinicDatabase& db = self->m_services.db();
    QCoro::Task<qint64> countingAccounts = db.count(db.users());
    const qint64 accounts = co_await std::move(countingAccounts);
    QCoro::Task<qint64> countingUnsent = db.count(db.outbox());
    const qint64 unsent = co_await std::move(countingUnsent);
    // Both counts must be 0 to skip the question; one account with no unsent change is enough to
    // ask.
    if (accounts == 0 && unsent == 0) {
        co_await self->m_services.setup().abandon();
        // Reads the stage again and refreshes. m_rejoin is not cleared here, so a stage that no
        // longer awaits a code leaves the user on the path chosen before.
        co_await resume(self);
        co_return;
    }
    const QString clinic = self->m_pendingName.value_or(QStringLiteral("this clinic"));
    EraseQuestion question{
        QStringLiteral("Start over?"),
        QStringLiteral("Setting up ") + clinic +
            QStringLiteral(" stopped part-way, after it had begun to write on this computer. Starting over removes "
                           "what it wrote here, so that this computer can be set up again from the beginning."),
        QStringLiteral("Keep it"), QStringLiteral("Start over"), true};
    DoctorServices* services = &self->m_services;
    // The parameter is the choice handed over when the erasing is run, and it hides the count of
    // the same name above.
    EraseAction erase = [services](UnsentChanges unsent) { return services->computerWipe().wipeForNewClinic(unsent); };
    async::OwnedTask<bool> asking =
        askToErase(self.data(), question, services, &services->signInThrottle(), std::move(erase), self->m_pendingCode);
    const bool erased = co_await std::move(asking);
    // The services this host runs on are of the file's old generation once the wipe began
    // (it stopped their serving and syncing, whether it finished or not): the clinic opens anew.
    if (!erased && !self->m_services.computerWipe().began())
        co_return;
    self->done();
}

async::OwnedTask<void> OnboardingHost::restore(ui::Shown<OnboardingHost> self,
                                               std::function<void(qint64, qint64)> progress) {
    // Only join sets m_joined, and only with records to offer, so without it there is nothing to
    // restore from.
    if (!self || !self->m_joined)
        co_return;
    // An exception from the restore goes on to the caller and skips done, so onboarding does not
    // end on a failed restore.
    QCoro::Task<void> restoring = self->m_joined->schedule().restoreFromCloud(std::move(progress));
    co_await std::move(restoring);
    self->done();
}

async::OwnedTask<void> OnboardingHost::startEmpty(ui::Shown<OnboardingHost> self) {
    if (!self || !self->m_joined || !self->m_holdings)
        co_return;
    // Uses the head that join read along with the holdings, and does not ask the cloud again.
    co_await self->m_joined->schedule().startAtPresent(self->m_holdings->head);
    self->done();
}

// The callers make this their last use of the host, and changes should keep it so, since m_onDone
// may replace the window. An empty callback is allowed.
void OnboardingHost::done() {
    if (m_onDone)
        m_onDone();
}

} // namespace qv::app
