#pragma once

// The workspace's Settings tab: the settings page fed from the composition root, its sync
// panel following the root's status values, the WhatsApp switch stored as the clinic
// setting, the clinic deletion bundle and the voluntary password change.

#include "domain/clock.h"
#include "screens/settings_screen.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace qv::db {
struct PairedDevice;
}
namespace qv::sync {
struct SyncReport;
}
namespace qv::services {
class ClinicDeletion;
class SettingsService;
class SignInThrottle;
class StaffService;
} // namespace qv::services
namespace qv::ui {
class QvNavigator;
}

namespace qv::app {

class DoctorServices;

// The sync status the page shows: the last pass's time (the last stored pull before the
// first pass), its report's cursor, head, error and pending count (the outbox count without
// a report) and the held rows.
screens::SyncStatus syncStatusOf(const std::optional<sync::SyncReport>& report, std::optional<qint64> lastPulledAt,
                                 std::optional<qint64> lastSyncAt, qint64 pendingCount, qint64 heldRows);
screens::SyncStatus syncStatusOf(const DoctorServices& services);

screens::LanDevice lanDeviceOf(const db::PairedDevice& row);

// Stores whether WhatsApp messaging is on as the clinic setting, in the name of the context's
// actor; nothing is written when it already holds that value. Without a settings service, nothing.
QCoro::Task<void> storeWhatsappSwitch(services::SettingsService* settings, services::AuditContext context,
                                      bool enabled);

// The deletion service for this computer, none when it is not activated.
using DeletionSource = std::function<QCoro::Task<std::shared_ptr<services::ClinicDeletion>>()>;
// The dialog's bundle: each action asks the source for a deletion service first; after the
// dialog closed on a deletion, onDeleted runs (the shell closes every page and opens the
// clinic again).
screens::DeleteClinicActions deleteClinicActions(DeletionSource source, QString actorUserId,
                                                 std::function<void()> onDeleted);

// The signed-in account whose password is changed at this computer, with what checks it.
struct DeskAccount {
    services::StaffService* staff = nullptr;
    // Counts the current passwords typed, as the sign-in's; outlives the page.
    services::SignInThrottle* throttle = nullptr;
    domain::Clock clock;
    QString userId;
    QString username;
};

// Pushes the voluntary password change over the navigator. A wrong current password counts
// in the throttle as a wrong sign-in would, and while the account is locked every attempt is
// answered "Too many attempts. Try again in 30 seconds." (the time left) whatever the password. A
// refusal stays on the page with its sentence; success closes the page and shows "Your
// password is changed." at the foot of the window for 4 s.
void openChangeMyPassword(ui::QvNavigator* navigator, DeskAccount account, std::optional<QString> clinicName);

// The tab: the settings page, handed each new sync status as the root's status values
// change (the last report, the last sync time, the held count), so the page keeps its state.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    SettingsTab(DoctorServices& services, screens::SettingsScreen::Inputs inputs, QWidget* parent = nullptr);
    screens::SettingsScreen* screen() const { return m_screen; }

private:
    DoctorServices& m_services;
    screens::SettingsScreen* m_screen;
};

} // namespace qv::app
