/*
 * Decides which single page the doctor's window shows and swaps it as the clinic's readiness, the
 * signed-in user and a few flags change. wanted() derives the page from that state, rebuild()
 * replaces the page when the answer differs, and build() makes it with callbacks that lead back
 * here. Those callbacks change the state first and then call rebuild(), since nothing else here
 * notices a change. Sign-in, password change, pairing and erasing run as coroutines that end the
 * same way, in rebuild() or reopen(), or leave the page as it is when they are refused.
 */
#include "app/root_screen.h"

#include "app/doctor_services.h"
#include "app/erase_guard.h"
#include "app/onboarding_host.h"
#include "app/start_pages.h"
#include "async/start.h"
#include "screens/change_password_screen.h"
#include "screens/sign_in_screen.h"
#include "services/local_auth.h"
#include "services/reception/reception_context.h"
#include "services/sign_in_throttle.h"
#include "services/staff_service.h"
#include "ui/human_error.h"
#include "ui/navigator.h"

#include <QVBoxLayout>

#include <algorithm>

namespace qv::app {

namespace {

QString roleLabel(domain::Role role) {
    switch (role) {
    case domain::Role::superAdmin:
        return QStringLiteral("Super admin");
    case domain::Role::doctor:
        return QStringLiteral("Doctor");
    case domain::Role::pharmacist:
        return QStringLiteral("Pharmacist");
    case domain::Role::accountant:
        return QStringLiteral("Accountant");
    case domain::Role::reception:
        return QStringLiteral("Reception");
    }
    // Reached only by a value that matches none of the cases; the label is then empty.
    return QString();
}

// The clinic has no identity until one is stored, so each caller supplies the words to show in its
// place.
QString clinicName(const DoctorServices& services, const QString& fallback) {
    return services.identity() ? services.identity()->name : fallback;
}

services::AuditContext actingAs(const QString& userId) {
    return services::AuditContext{userId, std::nullopt};
}

// Carries the service's answer over into the screen's own type. The task keeps a bare pointer, so
// resets must outlive it; the username is taken by value and lives in the coroutine itself.
QCoro::Task<screens::ResetCodeSent> emailCodeVia(PasswordResets* resets, QString username) {
    QCoro::Task<ResetAnswer> emailing = resets->emailPasswordResetCode(std::move(username));
    const ResetAnswer answer = co_await std::move(emailing);
    co_return screens::ResetCodeSent{answer.reason, answer.value};
}

QCoro::Task<screens::ResetCodeClaim> claimCodeVia(PasswordResets* resets, QString code) {
    QCoro::Task<ResetAnswer> claiming = resets->claimPasswordResetCode(std::move(code));
    const ResetAnswer answer = co_await std::move(claiming);
    co_return screens::ResetCodeClaim{answer.reason, answer.value};
}

// A computer without any account has nobody to sign in: say so, and what is left to do,
// rather than sending the staff to look for a connection that may be there already.
QString signInRefusal(services::SignInFailure failure) {
    if (failure == services::SignInFailure::notOnThisDevice)
        return QStringLiteral("No account has reached this computer yet, so nobody can sign in here. Accounts come "
                              "down with the clinic’s records from Vostrel; if this clinic never finished setting up, "
                              "choose “Set up a new clinic” to start over.");
    return services::signInRefusalSentence(failure);
}

} // namespace

RootScreen::RootScreen(DoctorServices& services, RootOptions options, Reopened reopened, QWidget* parent)
    : QWidget(parent)
    , m_services(services)
    , m_options(std::move(options))
    , m_reopened(std::move(reopened)) {
    setObjectName(QStringLiteral("root-screen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    rebuild();
    // Runs beside the first page. passwordHelpPage() hands over m_authorisers as it stands when
    // that page is built, so a help page opened before this finishes does not gain the names
    // later.
    async::start(loadAuthorisers(QPointer<RootScreen>(this)));
}

RootScreen::~RootScreen() {
    // Pages hold callbacks into this root: they go while it is still whole.
    delete m_current.data();
}

// The order is the rule: each test assumes the ones above it have passed. A clinic that is not
// ready never reaches sign-in, and a forced password change comes before pairing. For example,
// with pairing pending, a user who must change the password gets passwordChange first, then
// pairing if they may manage clinic settings, otherwise signedIn.
RootScreen::Page RootScreen::wanted() const {
    if (m_reopening)
        return Page::reopening;
    if (const std::optional<NotReady> notReady = m_services.notReady())
        return *notReady == NotReady::notActivated ? Page::onboarding : Page::keyRecovery;
    if (!m_user)
        return m_passwordHelp ? Page::passwordHelp : Page::signIn;
    if (m_mustChangePassword)
        return Page::passwordChange;
    if (m_services.pairingPending() && mayPairPharmacy())
        return Page::pairing;
    return Page::signedIn;
}

void RootScreen::rebuild() {
    const Page page = wanted();
    // The same page is left alone, so that what was typed into it survives a rebuild that changes
    // nothing. m_built covers the first call, when m_page does not yet describe a page on show,
    // and a null m_current means the page has gone and must be made again.
    if (m_built && page == m_page && m_current)
        return;
    m_page = page;
    m_built = true;
    showInPlace(this, m_current, build(page));
    // The pairing code and skipping the step are the administrator's; anyone else is told so
    // once, on the way in.
    if (page == Page::signedIn && m_services.pairingPending() && !mayPairPharmacy())
        if (ui::QvNavigator* navigator = ui::QvNavigator::of(this))
            navigator->showSnackBar(pairedByAdministratorSentence(), kPairedByAdministratorMs);
}

QString RootScreen::pairedByAdministratorSentence() {
    return QStringLiteral("Your clinic’s administrator pairs the pharmacy, in Settings. You can start working now.");
}

QWidget* RootScreen::build(Page page) {
    // Callbacks and the coroutines they start can outlast this root, so they hold a guarded
    // pointer, which turns null when the root is destroyed, instead of a bare this.
    QPointer<RootScreen> self(this);
    switch (page) {
    case Page::reopening:
        return new ReopeningPage(m_services, m_reopened);
    case Page::onboarding:
        return new OnboardingHost(m_services, [self] {
            if (self)
                self->reopen();
        });
    case Page::keyRecovery: {
        DoctorServices* services = &m_services;
        // The wipe is copied out of the options, so the erase callback needs the services but not
        // this root.
        const auto wipe = m_options.actions.wipeForNewClinic;
        return new KeyRecoveryPage(
            m_services, m_services.signInThrottle(),
            [services, wipe](UnsentChanges unsent) { return wipe(*services, unsent); },
            [self] {
                if (self)
                    self->reopen();
            });
    }
    case Page::passwordHelp:
        return passwordHelpPage();
    case Page::signIn:
        return signInPage();
    case Page::passwordChange:
        return screens::ChangePasswordScreen::forcedForm(
            [self](QString current, QString replacement) {
                return changePassword(self, std::move(current), std::move(replacement));
            },
            clinicName(m_services, QString()),
            [self] {
                // Back to sign-in without an audit row: this sign-in never reached the clinic.
                if (!self)
                    return;
                // Both are cleared before rebuild(): without a user wanted() falls back to signIn,
                // and the next sign-in sets the flag afresh.
                self->m_user.reset();
                self->m_mustChangePassword = false;
                self->rebuild();
            });
    case Page::pairing:
        return pairingPage();
    case Page::signedIn:
        return m_options.signedInPage(
            m_services, *m_user,
            [self] {
                if (self)
                    self->signOut();
            },
            [self] {
                if (self)
                    self->reopen();
            });
    }
    // Every value wanted() can give has returned above; this only keeps the function from ending
    // without a page.
    return progressPage(QString());
}

QWidget* RootScreen::signInPage() {
    QPointer<RootScreen> self(this);
    return new screens::SignInScreen(
        [self](QString username, QString password) { return signIn(self, std::move(username), std::move(password)); },
        m_services.identity() ? std::optional<QString>(m_services.identity()->name) : std::nullopt,
        m_services.schedule().lastPulledAt(),
        [self](QString username) {
            if (!self)
                return;
            // The name has to be stored before rebuild(), which builds the help page from it
            // straight away.
            self->m_helpUsername = username;
            self->m_passwordHelp = true;
            self->rebuild();
        },
        [self] { async::start(setUpDifferentClinic(self)); }, m_services.clock());
}

QWidget* RootScreen::passwordHelpPage() {
    QPointer<RootScreen> self(this);
    PasswordResets* resets = &m_services.resets();
    screens::EmailResetCode email;
    // Without a clinic identity the callback stays empty, so the screen gets no way to email a
    // code; claiming a code is offered either way.
    if (m_services.identity())
        email = [resets](QString username) { return emailCodeVia(resets, std::move(username)); };
    screens::ClaimResetCode claim = [resets](QString code) { return claimCodeVia(resets, std::move(code)); };
    return new screens::PasswordHelpScreen(
        m_helpUsername, std::move(email), std::move(claim),
        [resets](QString password) { return resets->completePasswordReset(std::move(password)); },
        [resets] { return resets->pendingPasswordReset(); }, [resets] { return resets->abandonPasswordReset(); },
        clinicName(m_services, QStringLiteral("your clinic")),
        m_services.identity() ? m_services.identity()->code : QString(), m_authorisers,
        [self] {
            if (!self)
                return;
            self->m_passwordHelp = false;
            self->rebuild();
        });
}

QWidget* RootScreen::pairingPage() {
    QPointer<RootScreen> self(this);
    DoctorServices* services = &m_services;
    const ClinicActions actions = m_options.actions;
    services::StaffService* staff = m_services.staff();
    screens::PairPharmacyScreen::CreatePharmacist create;
    // Only someone who manages users may make the pharmacist's login; the staff service
    // checks again.
    if (managesUsers())
        create = [self](QString name, QString username) {
            return createPharmacist(self, std::move(name), std::move(username));
        };
    // Passed for two of the screen's callbacks, so either one clears the pairing prompt through
    // the same flow.
    auto finish = [self] { async::start(finishPairing(self)); };
    return new screens::PairPharmacyScreen(
        m_services.scheduler(), clinicName(m_services, QStringLiteral("your clinic")),
        [services, actions] { return actions.pharmaciesPaired(*services); },
        [services, actions]() -> QCoro::Task<QList<screens::AnnouncedPharmacy>> {
            // The list is passed to the inner coroutine as a parameter, which is kept in the
            // coroutine's own frame. Were the outer lambda itself the coroutine, its captures
            // would belong to the lambda object and could be gone by the time the body ran.
            return [](QList<screens::AnnouncedPharmacy> announced) -> QCoro::Task<QList<screens::AnnouncedPharmacy>> {
                co_return announced;
            }(actions.announcedPharmacies(*services));
        },
        [staff]() -> QCoro::Task<bool> {
            // With no staff service the answer is simply that there is no pharmacist yet.
            if (staff == nullptr)
                return []() -> QCoro::Task<bool> { co_return false; }();
            return staff->hasPharmacist();
        },
        std::move(create), [services, actions](bool forceNew) { return actions.cloudCode(*services, forceNew); },
        finish, finish, m_options.pairingPollMs);
}

// Collects the people the help page can name: staff who may manage users, the most recently seen
// first, each with the label of their first role if they have one.
async::OwnedTask<void> RootScreen::loadAuthorisers(QPointer<RootScreen> self) {
    services::StaffService* staff = self->m_services.staff();
    if (staff == nullptr)
        co_return;
    QList<services::StaffMember> members;
    try {
        members = co_await staff->list();
    } catch (...) {
        co_return; // nobody to name: the help screen says so
    }
    QList<services::StaffMember> managers;
    for (const services::StaffMember& member : members)
        if (member.permissions().contains(domain::Permission::manageUsers))
            managers.append(member);
    // Someone never seen counts as 0 and goes last, so last-seen values of 500, none and 900 come
    // out as 900, 500, none. The sort is stable: equal values keep the order of the staff list.
    std::stable_sort(managers.begin(), managers.end(),
                     [](const auto& a, const auto& b) { return a.lastSeenAt.value_or(0) > b.lastSeenAt.value_or(0); });
    QList<screens::ResetAuthoriser> authorisers;
    for (const services::StaffMember& member : managers)
        authorisers.append({member.name, member.roles.isEmpty()
                                             ? std::nullopt
                                             : std::optional<QString>(roleLabel(member.roles.first()))});
    self->m_authorisers = authorisers;
}

// The returned text is the sentence for the sign-in page to show. Nothing is returned when sign-in
// succeeded, because the page has been replaced, or when there is no root to sign in to.
async::OwnedTask<std::optional<QString>> RootScreen::signIn(ui::Shown<RootScreen> self, QString username,
                                                            QString password) {
    if (!self)
        co_return std::nullopt;
    DoctorServices& clinic = self->m_services;
    QCoro::Task<std::optional<services::SignInResult>> checking =
        checkAtThisComputer(clinic.auth(), clinic.signInThrottle(), clinic.clock(), username, std::move(password),
                            domain::Permission::viewClinicalRecords);
    const std::optional<services::SignInResult> result = co_await std::move(checking);
    // Locked: the same answer whatever the password, so a right one is not given away.
    if (!result)
        co_return deskLockSentence(clinic.signInThrottle(), clinic.clock()(), username);
    if (const auto* refused = std::get_if<services::SignInRefused>(&*result))
        co_return signInRefusal(refused->failure);
    const services::SignedIn& signedIn = std::get<services::SignedIn>(*result);
    // User and flag are both set before rebuild(), because wanted() reads them together.
    // Rebuilding with the user alone would let someone who must change their password through to
    // the signed-in page.
    self->m_user = signedIn.user;
    self->m_mustChangePassword = signedIn.mustChangePassword;
    self->recordAuthEvent(QStringLiteral("auth.signed_in"), signedIn.user.id);
    self->rebuild();
    co_return std::nullopt;
}

async::OwnedTask<std::optional<QString>> RootScreen::changePassword(ui::Shown<RootScreen> self, QString current,
                                                                    QString replacement) {
    if (!self || !self->m_user)
        co_return std::nullopt;
    services::StaffService* staff = self->m_services.staff();
    if (staff == nullptr)
        co_return QStringLiteral("Cannot change the password right now.");
    const QString userId = self->m_user->id;
    DoctorServices& clinic = self->m_services;
    QCoro::Task<std::optional<QString>> changing =
        changeOwnPasswordAtThisComputer(*staff, clinic.signInThrottle(), clinic.clock(), actingAs(userId),
                                        self->m_user->username, std::move(current), std::move(replacement));
    const std::optional<QString> refusal = co_await std::move(changing);
    // On a refusal the flag stays set and nothing is rebuilt, so the form remains with the
    // sentence and the user cannot get past it.
    if (refusal)
        co_return refusal;
    self->m_mustChangePassword = false;
    self->rebuild();
    co_return std::nullopt;
}

// The result carries either a refusal to show or the new login's passcode, never both.
QCoro::Task<screens::PharmacistLogin> RootScreen::createPharmacist(QPointer<RootScreen> self, QString name,
                                                                   QString username) {
    services::StaffService* staff = self ? self->m_services.staff() : nullptr;
    if (staff == nullptr || !self->m_user)
        co_return screens::PharmacistLogin{QStringLiteral("Cannot create a login right now."), std::nullopt};
    const QString userId = self->m_user->id;
    try {
        QCoro::Task<QString> creating =
            staff->create(actingAs(userId), std::move(name), QList<domain::Role>{domain::Role::pharmacist},
                          std::move(username), std::nullopt);
        const QString passcode = co_await std::move(creating);
        co_return screens::PharmacistLogin{std::nullopt, passcode};
    } catch (const services::StaffError& refusal) {
        // Only the staff service's own refusals become a sentence; any other exception passes on
        // to whoever awaits the task.
        co_return screens::PharmacistLogin{refusal.message(), std::nullopt};
    }
}

// Asks before erasing and hands the erase itself to the question as an action, so the wipe runs
// from there. If the user keeps the clinic before any wipe has begun, nothing changes and the
// sign-in page stays.
async::OwnedTask<void> RootScreen::setUpDifferentClinic(ui::Shown<RootScreen> self) {
    if (!self)
        co_return;
    const QString clinic = clinicName(self->m_services, QStringLiteral("this clinic"));
    EraseQuestion question{
        QStringLiteral("Set up a new clinic?"),
        QStringLiteral("This removes ") + clinic +
            QStringLiteral(" from this computer — every patient, visit, prescription and bill, and everyone’s login. "
                           "It cannot be undone, and there is no online backup to restore it from.\n\nDo this only if "
                           "this computer is being handed to a different clinic, or you are starting this one over."),
        QStringLiteral("Keep this clinic"), QStringLiteral("Erase and set up new"), true};
    DoctorServices* services = &self->m_services;
    const auto wipe = self->m_options.actions.wipeForNewClinic;
    EraseAction erase = [services, wipe](UnsentChanges unsent) { return wipe(*services, unsent); };
    async::OwnedTask<bool> asking =
        askToErase(self.data(), question, services, &services->signInThrottle(), std::move(erase));
    const bool erased = co_await std::move(asking);
    // A wipe that began and was then kept (it failed, or the code was not given after all)
    // has stopped the clinic's serving and syncing: opening it again starts them afresh.
    if (erased || self->m_services.computerWipe().began())
        self->reopen();
}

async::OwnedTask<void> RootScreen::finishPairing(ui::Shown<RootScreen> self) {
    // The permission is checked again here, because this runs from a callback and the user may
    // have changed since the page was built.
    if (!self || !self->mayPairPharmacy())
        co_return;
    std::optional<QString> failure;
    try {
        co_await self->m_options.actions.clearPairingPrompt(self->m_services);
    } catch (...) {
        // The exception is current only inside the handler, so its sentence is made here and shown
        // afterwards.
        failure = ui::humanError(std::current_exception(), QStringLiteral("finish pairing"));
    }
    if (failure) {
        if (ui::QvNavigator* navigator = ui::QvNavigator::of(self))
            navigator->showSnackBar(*failure);
        // No rebuild after a failure: the pairing page stays open and the step can be tried again.
        co_return;
    }
    // Moves on only because pairingPending() is expected to be false by now; while it is still
    // true, wanted() gives the pairing page again and rebuild() keeps it.
    self->rebuild();
}

void RootScreen::reopen() {
    // This flag outranks everything else in wanted(), and no method here sets it back, so from now
    // on this root shows only the reopening page.
    m_reopening = true;
    m_user.reset();
    m_passwordHelp = false;
    m_mustChangePassword = false;
    rebuild();
}

void RootScreen::signOut() {
    // The event needs the user's id, so it is recorded before m_user is cleared.
    // m_mustChangePassword may keep its value: it is read only while there is a user, and signIn()
    // overwrites it.
    if (m_user)
        recordAuthEvent(QStringLiteral("auth.signed_out"), m_user->id);
    m_user.reset();
    rebuild();
}

void RootScreen::recordAuthEvent(const QString& action, const QString& userId) {
    services::ReceptionContext* reception = m_services.reception();
    // Without a reception context there is nowhere to write the row, and signing in or out goes
    // ahead without it.
    if (reception == nullptr)
        return;
    services::AuditEvent event;
    event.action = action;
    event.entity = QStringLiteral("user");
    event.entityId = userId;
    // Nobody waits for it, and a failure only loses the row.
    async::start(reception->recordEvent(actingAs(userId), std::move(event)), [](std::exception_ptr) {});
}

// Answers no when nobody is signed in, and also when the user's grants cannot be worked out, so an
// error withholds a permission and never gives one.
bool RootScreen::holds(domain::Permission permission) const {
    if (!m_user)
        return false;
    try {
        return domain::effectivePermissions(services::LocalAuth::grantsFor(*m_user)).contains(permission);
    } catch (...) {
        return false;
    }
}

bool RootScreen::managesUsers() const {
    return holds(domain::Permission::manageUsers);
}

// Decides three things that must agree: whether wanted() offers the pairing page, whether
// rebuild() tells the user that an administrator does the pairing, and whether finishPairing() may
// clear the prompt.
bool RootScreen::mayPairPharmacy() const {
    return holds(domain::Permission::manageClinicSettings);
}

} // namespace qv::app
