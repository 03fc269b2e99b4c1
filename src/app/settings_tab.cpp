/*
 * Builds the signed-in workspace's Settings page by binding its plain callbacks to the services of
 * the composition. The page's inputs are filled with small closures, and the asynchronous ones
 * mostly run a coroutine that awaits a service and reshapes its answer into the screen's own type.
 * Clinic deletion asks for its service again on every action, so an unactivated computer is
 * answered with a sentence rather than a call on nothing. The tab widget takes the finished
 * inputs, adds the first sync status and then replaces that status whenever the sync schedule
 * signals a change. Pages pushed over the tab are tracked through guarded pointers, because a
 * reply can arrive after the page or navigator has gone.
 */
#include "app/settings_tab.h"

#include "app/doctor_services.h"
#include "app/erase_guard.h"
#include "app/workspace.h"
#include "async/start.h"
#include "db/tables.h"
#include "screens/audit_log_screen.h"
#include "screens/change_password_screen.h"
#include "services/clinic_deletion.h"
#include "services/settings_service.h"
#include "services/staff_service.h"
#include "sync/sync_client.h"
#include "ui/navigator.h"

#include <QVBoxLayout>

namespace qv::app {

namespace {

const QString kNotActivatedCode =
    QStringLiteral("This computer is not activated with Vostrel, so there is no clinic there to delete.");
const QString kNotActivated = QStringLiteral("This computer is not activated.");

// Arguments are taken by value because the coroutine frame must own them across its suspensions.
// The local shared pointer likewise keeps the deletion service alive until the emailing has
// finished. An empty pointer from the source means the computer is not activated and becomes a
// refusal sentence.
QCoro::Task<services::DeletionCodeResult> sendCodeVia(DeletionSource source, QString actorUserId) {
    const std::shared_ptr<services::ClinicDeletion> deletion = co_await source();
    if (!deletion)
        co_return services::DeletionCodeResult{kNotActivatedCode, std::nullopt};
    QCoro::Task<services::DeletionCodeResult> emailing =
        deletion->emailCode(services::AuditContext{.actorUserId = std::move(actorUserId), .device = std::nullopt});
    services::DeletionCodeResult result = co_await std::move(emailing);
    co_return result;
}

// Follows the same steps as sending the code: ask the source, refuse if it gives nothing, and hold
// the service until the deletion completes. The code and the typed text are passed on unchecked
// here, so their verdict comes from the service's result.
QCoro::Task<services::DeletionResult> deleteVia(DeletionSource source, QString actorUserId, QString code, QString typed,
                                                bool keepBackup) {
    const std::shared_ptr<services::ClinicDeletion> deletion = co_await source();
    if (!deletion)
        co_return services::DeletionResult{false, kNotActivated, std::nullopt};
    QCoro::Task<services::DeletionResult> deleting =
        deletion->deleteClinic(services::AuditContext{.actorUserId = std::move(actorUserId), .device = std::nullopt},
                               std::move(code), std::move(typed), keepBackup);
    services::DeletionResult result = co_await std::move(deleting);
    co_return result;
}

// An unactivated computer answers false, so no backup is offered where there is no clinic to back
// up.
QCoro::Task<bool> backupOfferedVia(DeletionSource source) {
    const std::shared_ptr<services::ClinicDeletion> deletion = co_await source();
    if (!deletion)
        co_return false;
    const bool offered = co_await deletion->backupOffered();
    co_return offered;
}

// The page arrives as a shared holder around a guarded pointer, because this callback is handed to
// the screen's constructor before the screen's address is known. The holder is filled in
// afterwards and reads null once the screen is destroyed.
QCoro::Task<std::optional<QString>> changeVia(DeskAccount account, QString current, QString replacement,
                                              QPointer<ui::QvNavigator> navigator,
                                              std::shared_ptr<QPointer<QWidget>> page) {
    // The change is the signed-in user's own, and recorded as theirs.
    services::AuditContext context;
    context.actorUserId = account.userId;
    QCoro::Task<std::optional<QString>> changing =
        changeOwnPasswordAtThisComputer(*account.staff, *account.throttle, account.clock, std::move(context),
                                        account.username, std::move(current), std::move(replacement));
    // A value here is the sentence to show and leaves the page open; an empty optional means the
    // password was changed.
    const std::optional<QString> refusal = co_await std::move(changing);
    if (refusal)
        co_return refusal;
    // Checked by hand, not owned: the password is changed, and the screen is told so, whatever
    // became of the navigator.
    if (navigator) {
        // Pops only while the password page is on top. If it was closed, or another page covers
        // it, an unconditional pop would close the wrong page.
        if (*page && navigator->isCurrent(*page))
            navigator->pop();
        // Shown even when the page was no longer on top, since the change did take effect.
        navigator->showSnackBar(QStringLiteral("Your password is changed."), 4000);
    }
    co_return std::nullopt;
}

// Discards the page's result so that a push can be started as a task without a value. Taking the
// task by value keeps it owned by this frame until the page closes.
QCoro::Task<void> untilClosed(QCoro::Task<ui::PageResult> page) {
    co_await std::move(page);
}

constexpr int kAuditPageSize = 200;

// Turns the unique pointer into the shared one a deletion source returns. A null result stays
// null, which the callers above read as not activated.
QCoro::Task<std::shared_ptr<services::ClinicDeletion>> sharedDeletion(DoctorServices* services) {
    std::unique_ptr<services::ClinicDeletion> deletion = co_await services->cloudAdmin().clinicDeletion();
    co_return std::shared_ptr<services::ClinicDeletion>(std::move(deletion));
}

// The result is always engaged here, so a computer without addresses yields an empty list and not
// a missing one.
QCoro::Task<std::optional<QStringList>> lanAddressesVia(DoctorServices* services) {
    QStringList addresses = co_await services->lanServing().lanAddresses();
    co_return addresses;
}

// Revoked devices stay in the list, marked by their flag, since no row is filtered out.
QCoro::Task<std::optional<QList<screens::LanDevice>>> lanDevicesVia(DoctorServices* services) {
    const QList<db::PairedDevice> rows = co_await services->lanServing().pairedDevices();
    QList<screens::LanDevice> devices;
    for (const db::PairedDevice& row : rows)
        devices.append(lanDeviceOf(row));
    co_return devices;
}

QCoro::Task<std::optional<QList<screens::InternetDevice>>> internetDevicesVia(DoctorServices* services) {
    const QList<InternetDevice> counters = co_await services->lanServing().internetDevices();
    QList<screens::InternetDevice> devices;
    for (const InternetDevice& counter : counters)
        devices.append({counter.id, counter.name, counter.pairedAt});
    co_return devices;
}

// One service call serves both directions: without a change it loads the settings, with one it
// saves them. Either way the answer's reason and view are copied into the screen's type.
QCoro::Task<screens::WhatsAppAnswer> whatsappVia(DoctorServices* services, QString userId,
                                                 std::optional<QJsonObject> change) {
    QCoro::Task<WhatsappAnswer> asking = services->cloudAdmin().whatsappSettings(std::move(userId), std::move(change));
    const WhatsappAnswer answer = co_await std::move(asking);
    co_return screens::WhatsAppAnswer{answer.reason, answer.view};
}

QCoro::Task<void> syncNowVia(DoctorServices* services) {
    co_await services->schedule().syncNow();
}

} // namespace

// Example: with no report, no last sync, a last pull at 5000 and 3 rows pending, the status has
// time 5000, pending 3, and cursor, head and unsent 0. Once a report exists with pending 1, that 1
// is shown even if the passed count is still 3.
screens::SyncStatus syncStatusOf(const std::optional<sync::SyncReport>& report, std::optional<qint64> lastPulledAt,
                                 std::optional<qint64> lastSyncAt, qint64 pendingCount, qint64 heldRows) {
    screens::SyncStatus status;
    status.at = lastSyncAt ? lastSyncAt : lastPulledAt;
    status.cursor = report ? report->cursor : 0;
    status.error = report ? report->error : std::nullopt;
    status.head = report ? report->head : 0;
    // Held rows come from the schedule and not from the report, so they show even before the first
    // pass. The page counts in int, hence the narrowing.
    status.held = static_cast<int>(heldRows);
    status.pending = static_cast<int>(report ? report->pending : pendingCount);
    status.unsent = static_cast<int>(report ? report->unsent : 0);
    return status;
}

screens::SyncStatus syncStatusOf(const DoctorServices& services) {
    const SyncSchedule& schedule = services.schedule();
    return syncStatusOf(schedule.lastReport(), schedule.lastPulledAt(), schedule.lastSyncAt(), schedule.pendingCount(),
                        schedule.heldRows());
}

// Only whether a revocation time exists is carried over, not the time itself. The designated
// initialisers must keep the order in which the struct declares its fields.
screens::LanDevice lanDeviceOf(const db::PairedDevice& row) {
    return {.address = row.lastAddress,
            .id = row.id,
            .lastSeenAt = row.lastSeenAt,
            .name = row.name,
            .pairedAt = row.pairedAt,
            .platform = row.platform,
            .revoked = row.revokedAt.has_value()};
}

QCoro::Task<void> storeWhatsappSwitch(services::SettingsService* settings, services::AuditContext context,
                                      bool enabled) {
    if (settings == nullptr)
        co_return;
    // Only the WhatsApp switch is filled in; the others stay as a default-constructed change has
    // them.
    domain::ClinicSettings::Switches change;
    change.whatsappEnabled = enabled;
    QCoro::Task<domain::ClinicSettings> storing = settings->writeSwitches(std::move(context), change);
    co_await std::move(storing);
}

// Each closure keeps its own copy of the source and the user id, so the bundle does not depend on
// the caller's variables.
screens::DeleteClinicActions deleteClinicActions(DeletionSource source, QString actorUserId,
                                                 std::function<void()> onDeleted) {
    screens::DeleteClinicActions actions;
    actions.sendCode = [source, actorUserId] { return sendCodeVia(source, actorUserId); };
    actions.deleteClinic = [source, actorUserId](QString code, QString typed, bool keepBackup) {
        return deleteVia(source, actorUserId, std::move(code), std::move(typed), keepBackup);
    };
    actions.backupOffered = [source] { return backupOfferedVia(source); };
    // The argument is ignored, and an empty callback is accepted, in which case nothing follows
    // the deletion.
    actions.onDeleted = [onDeleted](std::optional<QString>) {
        if (onDeleted)
            onDeleted();
    };
    return actions;
}

// Does nothing without a navigator, staff service or throttle; the checks come first because the
// change later dereferences the last two.
void openChangeMyPassword(ui::QvNavigator* navigator, DeskAccount account, std::optional<QString> clinicName) {
    if (navigator == nullptr || account.staff == nullptr || account.throttle == nullptr)
        return;
    // Both closures below share this holder. It is still null while the screen is being built and
    // is set before the push, so by the time the user can act they see the real page.
    auto page = std::make_shared<QPointer<QWidget>>();
    QPointer<ui::QvNavigator> guard(navigator);
    screens::ChangePassword change = [account, guard, page](QString current, QString replacement) {
        return changeVia(account, std::move(current), std::move(replacement), guard, page);
    };
    auto* screen = screens::ChangePasswordScreen::chosenForm(std::move(change), std::move(clinicName), [guard, page] {
        if (guard && *page && guard->isCurrent(*page))
            guard->pop();
    });
    *page = screen;
    async::start(untilClosed(navigator->push(screen)));
}

SettingsTab::SettingsTab(DoctorServices& services, screens::SettingsScreen::Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_services(services) {
    setObjectName(QStringLiteral("settings-tab"));
    // Must be set before the inputs are moved into the screen, so the page opens with the current
    // status instead of an empty one.
    inputs.syncStatus = syncStatusOf(services);
    m_screen = new screens::SettingsScreen(services.scheduler(), std::move(inputs), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_screen);
    // Reads the whole status afresh whichever signal fired, so the panel never mixes old and new
    // values. Using the tab as the connection's context ends the updates when the tab is
    // destroyed.
    const auto follow = [this] { m_screen->setSyncStatus(syncStatusOf(m_services)); };
    SyncSchedule* schedule = &services.schedule();
    connect(schedule, &SyncSchedule::lastReportChanged, this, follow);
    connect(schedule, &SyncSchedule::lastSyncAtChanged, this, follow);
    connect(schedule, &SyncSchedule::heldRowsChanged, this, follow);
}

QWidget* Workspace::settingsTabBody() {
    // Without a settings service the tab is a blank widget under the same object name, so lookups
    // by that name still find it.
    if (m_services.settings() == nullptr) {
        auto* empty = new QWidget;
        empty->setObjectName(QStringLiteral("settings-tab"));
        return empty;
    }
    // The closures below hold this raw pointer unguarded, so the services must outlive the page
    // and its running tasks. The workspace itself is reached only through the guarded pointer.
    DoctorServices* services = &m_services;
    // Copied so that the closures take the user id from a local and not from the workspace's
    // context.
    const db::User user = m_context.user;
    const std::optional<db::ClinicIdentity>& identity = m_services.identity();
    QPointer<Workspace> self(this);

    screens::SettingsScreen::Inputs in;
    // Without a staff service the password callback stays unset.
    if (services::StaffService* staff = m_services.staff()) {
        const std::optional<QString> clinicName = identity ? std::optional<QString>(identity->name) : std::nullopt;
        const DeskAccount account{staff, &m_services.signInThrottle(), m_services.clock(), user.id, user.username};
        in.onChangeMyPassword = [self, account, clinicName] {
            if (self)
                openChangeMyPassword(ui::QvNavigator::of(self), account, clinicName);
        };
    }
    // The navigator is looked up at the click, not when the page is built, when this widget may
    // not yet sit inside one.
    in.onOpenAuditLog = [self, services] {
        if (!self)
            return;
        if (ui::QvNavigator* navigator = ui::QvNavigator::of(self))
            async::start(untilClosed(navigator->push(
                new screens::AuditLogScreen(services->composedDb(), kAuditPageSize, services->scheduler()))));
    };
    in.settings = m_services.settings();
    in.context = m_context.auditContext();
    in.rights = screens::settingsRightsFor(user);
    // WhatsApp and clinic deletion are wired only for users who may administer; for others these
    // inputs keep their defaults.
    if (in.rights.administer) {
        screens::WhatsAppActions whatsapp;
        whatsapp.load = [services, userId = user.id] { return whatsappVia(services, userId, std::nullopt); };
        whatsapp.save = [services, userId = user.id](QJsonObject change) {
            return whatsappVia(services, userId, std::move(change));
        };
        whatsapp.test = [services, userId = user.id](QString mobile) {
            return services->cloudAdmin().testWhatsapp(userId, std::move(mobile));
        };
        whatsapp.onEnabledChanged = [services, context = in.context](bool enabled) {
            return storeWhatsappSwitch(services->settings(), context, enabled);
        };
        in.whatsapp = whatsapp;
        // The deleted clinic's workspace closes every page, then the root screen starts over.
        in.deleteClinic = deleteClinicActions([services] { return sharedDeletion(services); }, user.id,
                                              [self] {
                                                  if (!self)
                                                      return;
                                                  if (ui::QvNavigator* navigator = ui::QvNavigator::of(self))
                                                      navigator->popToRoot();
                                                  // Called through a local copy because reopening can
                                                  // lead to this workspace being destroyed, and its
                                                  // member function object with it, while the call is
                                                  // still running.
                                                  std::function<void()> reopen = self->m_onReopen;
                                                  if (reopen)
                                                      reopen();
                                              });
    }
    in.clinicName = identity ? identity->name : QString();
    in.clinicCode = identity ? identity->code : QString();
    in.cloudCode = [services](bool forceNew) { return services->lanServing().cloudCode(forceNew); };
    in.lanAddresses = [services] { return lanAddressesVia(services); };
    in.lanDevices = [services] { return lanDevicesVia(services); };
    in.internetDevices = [services] { return internetDevicesVia(services); };
    // The signed-in user's id goes along with the device id, so the service knows who revoked it.
    in.revokeDevice = [services, userId = user.id](QString deviceId) {
        return services->lanServing().revokeDevice(std::move(deviceId), userId);
    };
    in.syncNow = [services] { return syncNowVia(services); };
    return new SettingsTab(m_services, std::move(in));
}

} // namespace qv::app
