#pragma once

// The body of the workspace's Settings tab: the clinic's name and code, the billing switch,
// the account's own password, the cloud sync panel, the audit log, WhatsApp and clinic
// deletion for a super administrator, the about block and the pharmacy devices paired with
// the clinic, with an internet pairing code. It holds no service but the settings service;
// every other action is a callback of the shell.

#include "async/scheduler.h"
#include "screens/delete_clinic_dialog.h"
#include "screens/pair_pharmacy_screen.h"
#include "screens/whatsapp_settings.h"
#include "services/audit_context.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qv::db {
struct User;
}
namespace qv::domain {
struct ClinicSettings;
}
namespace qv::services {
class SettingsService;
}
namespace qv::ui {
class QvNotice;
}

namespace qv::screens {

class ToggleSwitch;
class CloudSyncPanel;
class PairingCodeDisplay;

// Where sync stands. cursor, head and pending travel along but are not shown.
struct SyncStatus {
    std::optional<qint64> at; // the last sync, ms since the epoch
    qint64 cursor = 0;
    std::optional<QString> error;
    qint64 head = 0;
    int held = 0;
    int pending = 0;
    int unsent = 0; // changes of this computer the cloud refused, or too large to send
};

// A tablet paired over the clinic network.
struct LanDevice {
    std::optional<QString> address;
    QString id;
    std::optional<qint64> lastSeenAt;
    QString name;
    qint64 pairedAt = 0;
    std::optional<QString> platform;
    bool revoked = false;
};

// A counter paired through the cloud.
struct InternetDevice {
    QString id;
    QString name;
    qint64 pairedAt = 0;
};

// One line of the device list: a LAN device and the internet pairing of the same device.
struct MergedDevice {
    QString id;
    QString name;
    std::optional<QString> platform;
    std::optional<QString> address;
    bool lan = false;
    bool internet = false;
    std::optional<qint64> lastSeenAt;
    qint64 pairedAt = 0;
    bool revoked = false;
    std::optional<QString> revokeId; // present only for a LAN pairing that is not revoked
    bool operator==(const MergedDevice&) const = default;
};

// What the signed-in account may do here, from its effective permissions: manage the
// clinic's settings (the billing switch, the internet code, removing a tablet), and, as a
// super administrator who still holds that right, administer WhatsApp and deletion.
struct SettingsRights {
    bool manageSettings = false;
    bool administer = false;
    bool operator==(const SettingsRights&) const = default;
};
// Grants that cannot be decoded give no rights.
SettingsRights settingsRightsFor(const db::User& user);

// The page's texts of times, kinds and device lines; pure, so they are shown as tested.
namespace settings_page {
// The age of the last sync: "just now", "<m> minute(s) ago", "at HH:mm" from an hour.
QString when(qint64 at, qint64 now);
// The age of a device's pairing or contact: "just now", "<m> min ago", hours, days.
QString ago(qint64 t, qint64 now);
// The device kind shown for a platform text, none for none or blank.
std::optional<QString> kind(const std::optional<QString>& platform);
// A countdown: whole seconds rounded up, as minutes ":" two-digit seconds.
QString mmss(qint64 ms);
// The device lines: every LAN device, each internet device joined to the LAN line with its
// id (the earlier pairing time kept) or a line of its own; latest pairing first.
QList<MergedDevice> merged(const QList<LanDevice>& lan, const QList<InternetDevice>& internet);
// The status line under a device.
QString status(const MergedDevice& device, qint64 now);
} // namespace settings_page

class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    using CloudCode = std::function<QCoro::Task<PairingCode>(bool forceNew)>;
    using LanAddresses = std::function<QCoro::Task<std::optional<QStringList>>()>;
    using LanDevices = std::function<QCoro::Task<std::optional<QList<LanDevice>>>()>;
    using InternetDevices = std::function<QCoro::Task<std::optional<QList<InternetDevice>>>()>;
    using RevokeDevice = std::function<QCoro::Task<void>(QString deviceId)>;
    using SyncNow = std::function<QCoro::Task<void>()>;

    struct Inputs {
        std::function<void()> onChangeMyPassword; // empty: no "Your account" card
        std::function<void()> onOpenAuditLog;
        std::optional<DeleteClinicActions> deleteClinic;
        std::optional<WhatsAppActions> whatsapp;
        services::SettingsService* settings = nullptr;
        services::AuditContext context; // the signed-in account's: who moves the billing switch
        SettingsRights rights;
        QString clinicName;
        QString clinicCode;
        CloudCode cloudCode;
        LanAddresses lanAddresses;
        LanDevices lanDevices;
        InternetDevices internetDevices;
        RevokeDevice revokeDevice;
        SyncStatus syncStatus;
        SyncNow syncNow;
    };

    // Reads the settings and loads the device lists when first shown; the code's countdown
    // runs on the scheduler.
    SettingsScreen(async::Scheduler& scheduler, Inputs inputs, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    // A new sync status: only the sync panel changes; the rest of the page keeps its state.
    void setSyncStatus(const SyncStatus& status);

    std::optional<QString> problem() const { return m_problem; }
    bool saved() const { return m_saved; }
    bool loaded() const { return m_loaded; }
    std::optional<QString> code() const { return m_code; }
    QList<MergedDevice> devices() const;

private:
    static async::OwnedTask<void> read(ui::Shown<SettingsScreen> self, services::SettingsService* settings);
    static async::OwnedTask<void> saveBilling(ui::Shown<SettingsScreen> self, services::SettingsService* settings,
                                              services::AuditContext context, bool value);
    static async::OwnedTask<void> loadDevices(ui::Shown<SettingsScreen> self, Inputs inputs);
    static async::OwnedTask<void> askCode(ui::Shown<SettingsScreen> self, CloudCode cloudCode, bool forceNew);
    static async::OwnedTask<void> revoke(ui::Shown<SettingsScreen> self, RevokeDevice revokeDevice, QString deviceId);
    void buildPage(const domain::ClinicSettings& settings);
    void setProblem(std::optional<QString> problem);
    void setSaved(bool saved);
    void renderDevices();
    void failed(std::exception_ptr error, const QString& doing);
    // What became of a removal: its reason at the head of the page, or the device's row.
    void showRemoval(const QString& deviceId);

    async::Scheduler& m_scheduler;
    Inputs m_inputs;
    std::optional<QString> m_problem;
    bool m_saved = false;
    bool m_savingBilling = false;
    bool m_billingValue = false;

    QStringList m_addresses;
    QList<LanDevice> m_lanDevices;
    QList<InternetDevice> m_internetDevices;
    bool m_loaded = false;
    std::optional<QString> m_code;
    qint64 m_expiresAt = 0;
    bool m_asking = false;
    std::optional<QString> m_removing; // the device whose removal is under way

    QVBoxLayout* m_outer = nullptr;
    QWidget* m_progress = nullptr;
    QWidget* m_page = nullptr;
    QLabel* m_savedLabel = nullptr;
    ui::QvNotice* m_notice = nullptr;
    ToggleSwitch* m_billing = nullptr;
    CloudSyncPanel* m_sync = nullptr;
    QWidget* m_devicesBox = nullptr;
    QPointer<QWidget> m_devicesContent;
    QPointer<QWidget> m_codeDisplay;
    QPointer<QPushButton> m_askButton;
    QScrollArea* m_scroll = nullptr;
};

} // namespace qv::screens
