#pragma once

// The composition root of the clinic computer: it owns every long-lived service, composed
// over the one database handle in one of three outcomes (not activated, no clinical keys,
// ready), and the status values that screens watch. It is built once at start and anew on
// the same handle whenever the clinic is reopened; the handle outlives it.

#include "app/password_resets.h"
#include "db/device_state_store.h"
#include "db/tables.h"
#include "domain/errors.h"
#include "domain/permissions.h"
#include "keystore/clinical_keys.h"
#include "screens/pair_pharmacy_screen.h"
#include "security/field_crypto.h"
#include "services/latest_patient_index.h"
#include "sync/api_client.h"
#include "sync/sync_client.h"
#include "sync/synced_write.h"
#include "async/scheduler.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace qv::lan {
class CloudClaimBridge;
class SignInThrottle;
class LanServer;
class MdnsResponder;
class PairingService;
} // namespace qv::lan

namespace qv::services {
class ClinicDeletion;
class CounterService;
class ReceiptService;
class ConsultationService;
class LocalAuth;
class PatientFlagsService;
class SettingsService;
class StaffService;
} // namespace qv::services

namespace qv::sync {
class ApiClient;
class SetupService;
} // namespace qv::sync

namespace qv::app {

// What the services take from the computer they run on. The program uses
// systemEnvironment(); tests replace any part of it.
struct DoctorEnvironment {
    // Its clock is the one clock of every service; every timer is armed on it. Outlives the
    // services.
    async::Scheduler* scheduler = nullptr;
    std::shared_ptr<keystore::ClinicalKeyStore> keyStore;
    // The base address of every cloud user (cloud client, sync, claim relay, update check,
    // network probe), without a trailing "/".
    QString cloudUrl;
    // Shared by every cloud user; outlives the services.
    QNetworkAccessManager* network = nullptr;
    // Part of the device label; the empty text leaves that part out.
    QString hostName;
    // Where the receipt service keeps its files.
    QString receiptsFolder;
    // Where the LAN server listens, and whether the clinic is announced by mDNS.
    QHostAddress lanAddress{QHostAddress::AnyIPv4};
    bool mdns = true;
    // Counts the passwords typed at this computer (sign-in and the guarded erase) with the
    // tablets' policy. Handed on when the clinic is reopened, so a reopen does not forget
    // the refusals; open() makes one when none is given.
    std::shared_ptr<lan::SignInThrottle> signInThrottle;
};

// The shipped program's environment: the operating system's credential store, the build's
// cloud address (qv::kCloudUrl), this computer's host name, receiptArchive(), every IPv4
// address, mDNS on.
DoctorEnvironment systemEnvironment(async::Scheduler& scheduler, QNetworkAccessManager& network);

// The system temporary folder followed by "/quorvanta-receipts".
QString receiptArchive();

// The pairing code the desktop shows, and the device lists the pairing and settings screens
// take, in the screens' own types.
using ShowCloudCode = screens::PairingCode;
using PairedPharmacy = screens::PairedPharmacy;
using AnnouncedPharmacy = screens::AnnouncedPharmacy;

// A counter paired through the internet, as the cloud lists it.
struct InternetDevice {
    QString id;
    QString name;
    qint64 pairedAt = 0; // ms since the epoch; 0 when the cloud gave none
    bool operator==(const InternetDevice&) const = default;
};

// A pairing code handed to a tablet, with the clinic it pairs with.
struct TabletPairingCode {
    QString code;
    QString tenantId;
};

// What a WhatsApp settings call answered: the settings as the cloud holds them, or the
// sentence why there are none.
struct WhatsappAnswer {
    std::optional<QString> reason;
    std::optional<QJsonObject> view;
};

// A desktop action the signed-in account may not take; message() is the sentence shown.
class NotAllowedError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Forbidden> {
public:
    explicit NotAllowedError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// What the wipe does about changes made here that have not reached Vostrel.
enum class UnsentChanges {
    refuse,  // keep the clinic when there are any (UnsentChangesError)
    discard, // the person erasing typed the clinic code, or the clinic is gone from the cloud
};

// The wipe found changes that have not reached Vostrel and was not told to discard them;
// nothing was emptied.
class UnsentChangesError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Rule> {
public:
    explicit UnsentChangesError(qint64 count);
    qint64 count() const { return m_count; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    qint64 m_count;
};

// Why the clinic cannot open yet.
enum class NotReady {
    notActivated,   // this computer holds no clinic identity
    noClinicalKeys, // it holds one, but the key store gives no usable keys for it
};
// "NotReady." followed by the value's name.
QString notReadyText(NotReady value);

// Offers every change the cloud refused to the cloud once more, exactly once per version of
// the program: clears last_error on the refused outbox rows (attempts stay) and stores the
// running version under "outbox.retriedRefusedFor" at now. Nothing happens when that key
// already holds the running version.
QCoro::Task<void> retryRefusedAfterUpgrade(db::ClinicDatabase& db, qint64 now);

// One note of the sync client as an audit row at `at`: no actor, the process-wide default
// device, the note's entity, entity id and text. Failures reach the caller (the sync client
// drops them).
QCoro::Task<void> recordSyncNote(sync::SyncedWrite writes, QString tenantId, qint64 at, sync::SyncNote note);

class DoctorServices : public QObject {
    Q_OBJECT

public:
    // Composes the services over db in one of the three outcomes. A missing identity or
    // missing, damaged or unreadable keys are outcomes; only a failure of the database or of
    // the device state fails the call. May run again on the same handle.
    static QCoro::Task<std::unique_ptr<DoctorServices>> open(db::ClinicDatabase& db, DoctorEnvironment environment);
    // Timers and the LAN server end first, then the services in reverse build order; the
    // database handle stays.
    ~DoctorServices() override;

    // ---- present in every outcome
    // The handle of the file, given to open; the next open takes it again.
    db::ClinicDatabase& db() const { return m_file; }
    // The handle everything this object built works through, stamped when it was composed:
    // once the computer is wiped its jobs are refused (db::StaleGenerationError).
    db::ClinicDatabase& composedDb() const { return m_db; }
    const DoctorEnvironment& environment() const { return m_environment; }
    async::Scheduler& scheduler() const { return *m_environment.scheduler; }
    const domain::Clock& clock() const { return m_clock; }
    // This computer's device label, also the process-wide default device of audit rows.
    const QString& deviceLabel() const { return m_deviceLabel; }
    db::DeviceStateStore& device() const { return *m_device; }
    keystore::ClinicalKeyStore& keyStore() const { return *m_environment.keyStore; }
    sync::SetupService& setup() const { return *m_setup; }
    services::LocalAuth& auth() const { return *m_auth; }
    // Shared by every password typed at this computer; outlives a reopen.
    lan::SignInThrottle& signInThrottle() const { return *m_environment.signInThrottle; }

    // ---- the outcome
    // Empty when the clinic is ready.
    std::optional<NotReady> notReady() const { return m_notReady; }
    const std::optional<db::ClinicIdentity>& identity() const { return m_identity; }
    // Why the key store gave no keys although it holds entries for the clinic (the error's
    // own sentence), for the key-recovery page; empty when the keys were simply missing.
    const std::optional<QString>& keyProblem() const { return m_keyProblem; }
    // The first-run pharmacy-pairing prompt is still due.
    bool pairingPending() const { return m_pairingPending; }
    void clearPairingPending() { m_pairingPending = false; }

    // ---- present when the clinic is ready (empty or null otherwise)
    const std::optional<security::TenantKeys>& keys() const { return m_keys; }
    sync::SyncClient* sync() const { return m_sync.get(); }
    const std::optional<sync::SyncedWrite>& writes() const { return m_writes; }
    services::CounterService* counter() const { return m_counter.get(); }
    // The clinic's patient index, kept current on demand; none until the clinic is ready.
    services::LatestPatientIndex* patientIndex() const { return m_patientIndex.get(); }
    services::SettingsService* settings() const { return m_settings.get(); }
    lan::PairingService* pairing() const { return m_pairing.get(); }
    services::ReceiptService* receipts() const { return m_receipts.get(); }
    services::StaffService* staff() const { return m_staff.get(); }
    services::ConsultationService* consultation() const { return m_consultation.get(); }
    services::PatientFlagsService* patientFlags() const { return m_patientFlags.get(); }

    // ---- status values; each setter notifies only when the value really changes
    const std::optional<sync::SyncReport>& lastReport() const { return m_lastReport; }
    void setLastReport(std::optional<sync::SyncReport> report);
    // When the sync cursor was last stored (ms).
    std::optional<qint64> lastPulledAt() const { return m_lastPulledAt; }
    void setLastPulledAt(std::optional<qint64> at);
    // Outbox rows waiting to be sent.
    qint64 pendingCount() const { return m_pendingCount; }
    void setPendingCount(qint64 count);
    // When the last sync pass completed (ms).
    std::optional<qint64> lastSyncAt() const { return m_lastSyncAt; }
    void setLastSyncAt(std::optional<qint64> at);
    // Pulled changes that could not be stored.
    qint64 heldRows() const { return m_heldRows; }
    void setHeldRows(qint64 count);

    // ---- the start order after open
    // Starts the LAN server and announces the clinic; nothing unless the clinic is ready.
    QCoro::Task<void> serveCounter();
    // Starts the periodic sync pass; nothing without a sync client.
    void startSyncing();

    // ---- LAN serving and pharmacy pairing (lan_serving.cpp)
    // Without a bound port the LAN features are absent: no addresses, no tablets.
    lan::LanServer* lan() const { return m_lan.get(); }
    lan::MdnsResponder* mdns() const { return m_mdns.get(); }
    // The port the LAN server listens on; none while it does not run.
    std::optional<int> lanPort() const;
    static constexpr qint64 kCodeLifetimeMs = 600'000;
    // The internet pairing code: the cached one while it is fresh and not handed to a
    // tablet, else a new one from the cloud. Never fails: no code comes with a reason.
    QCoro::Task<ShowCloudCode> cloudCode(bool forceNew = false);
    // cloudCode, marked as handed out so that the next request fetches another.
    QCoro::Task<std::optional<TabletPairingCode>> cloudCodeForPairedTablet();
    // Every paired-device row, revoked ones included; empty without a pairing service.
    QCoro::Task<QList<db::PairedDevice>> pairedDevices();
    // The counters paired through the internet; empty on any failure.
    QCoro::Task<QList<InternetDevice>> internetDevices();
    // The unrevoked LAN devices, then the internet-paired counters.
    QCoro::Task<QList<PairedPharmacy>> pharmaciesPaired();
    // Tablets asking to be paired in the last 15 minutes, newest first.
    QList<AnnouncedPharmacy> announcedPharmacies();
    // Ends the first-run pairing prompt, also for later starts.
    QCoro::Task<void> clearPairingPrompt();
    // "address:port" for each address the clinic is announced on; empty without a LAN server.
    QCoro::Task<QStringList> lanAddresses();
    // Revokes a paired device for the acting user, whose live, active row must hold
    // manage-clinic-settings when this runs (NotAllowedError otherwise); recorded as
    // "device.revoked". Pairing failures reach the caller.
    QCoro::Task<void> revokeDevice(QString deviceId, QString actorUserId);
    // Whether the account's live, active row holds the permission now.
    QCoro::Task<bool> mayNow(QString userId, domain::Permission permission);

    // ---- cloud administration (cloud_admin.cpp); none of these throws
    // Reads the clinic's WhatsApp settings, or saves `change` and answers the new ones.
    QCoro::Task<WhatsappAnswer> whatsappSettings(QString actorUserId, std::optional<QJsonObject> change = std::nullopt);
    // Sends a test message; the reason when it did not go.
    QCoro::Task<std::optional<QString>> testWhatsapp(QString actorUserId, QString mobile);
    // The clinic deletion for this clinic; none unless activated. Its wipe is this object's,
    // and does nothing once this object is gone.
    QCoro::Task<std::unique_ptr<services::ClinicDeletion>> clinicDeletion();
    // The folder a deleted clinic's archive is saved in: "Quorvanta backups" inside the
    // user's Documents folder (not created here).
    static QCoro::Task<QString> clinicArchiveFolder();

    // ---- the computer wipe (computer_wipe.cpp)
    // Empties this computer for another clinic: timers, LAN server and mDNS stop, a running
    // pass is waited for (at most kWipeWaitMs), every table is emptied in one transaction, the
    // clinic's keys and identity are forgotten and the receipt files the clinic wrote are
    // removed. The outbox is counted again inside the job that empties the tables: with
    // `refuse` and any change unsent, UnsentChangesError and nothing is emptied. A database
    // failure reaches the caller with the file unchanged. Once it began (wiped()), the caller
    // reopens the clinic, whether it succeeded or not.
    static constexpr qint64 kWipeWaitMs = 5'000;
    QCoro::Task<void> wipeForNewClinic(UnsentChanges unsent = UnsentChanges::discard);
    // The wipe began: no pass, timer, server or heartbeat starts any more.
    bool wiped() const { return m_wiped; }

    // ---- the sync schedule (sync_schedule.cpp)
    static constexpr qint64 kSlowCadenceMs = 120'000;
    static constexpr qint64 kFastCadenceMs = 12'000;
    static constexpr qint64 kAccountsWaitMs = 25'000;
    static constexpr int kRestorePasses = 10;
    // 12 s while someone works in the clinic's live screens, 120 s otherwise.
    void syncCadence(bool fast);
    qint64 cadence() const { return m_cadence; }
    // One pass now: no heartbeat, no pruning, no retry. None without a sync client or when
    // the pass threw. Never fails.
    QCoro::Task<std::optional<sync::SyncReport>> syncNow();
    QCoro::Task<void> refreshHeld();
    // After a reopen: one pass, at most 25 s, when the clinic has no accounts yet.
    QCoro::Task<void> waitForAccounts();
    QCoro::Task<std::optional<sync::CloudHoldings>> cloudHoldings();
    // Brings the clinic down from the cloud in at most ten passes; `progress` gets the running
    // total of changes stored (as both numbers). A failing pass reaches the caller.
    QCoro::Task<void> restoreFromCloud(std::function<void(qint64, qint64)> progress);
    QCoro::Task<void> startAtPresent(qint64 head);
    // Failed timed passes in a row (at most 3).
    int failures() const { return m_failures; }
    bool timedPassRunning() const { return m_timedPassRunning; }

    // ---- heartbeat and password resets (password_resets.h)
    PasswordResets& resets() const { return *m_resets; }
    QCoro::Task<void> heartbeat();
    // Records "app.launched" without waiting for it; nothing unless the clinic is ready.
    void recordLaunch();

signals:
    void lastReportChanged();
    void lastPulledAtChanged();
    void pendingCountChanged();
    void lastSyncAtChanged();
    void heldRowsChanged();

private:
    DoctorServices(db::ClinicDatabase& db, DoctorEnvironment environment);

    // The steps of open, in order.
    QCoro::Task<void> compose();
    void adoptDeviceLabel();
    QCoro::Task<void> readKeys(QString tenantId);
    QCoro::Task<void> buildSync(db::ClinicIdentity identity);
    QCoro::Task<void> repairDispenseMarks();
    QCoro::Task<void> buildClinicServices(db::ClinicIdentity identity);
    QCoro::Task<void> readStatusAtOpen();

    void stopTimers();
    void buildResets();
    // The cloud device of a cloud action: none without an identity or a stored, non-empty
    // device token.
    QCoro::Task<std::optional<sync::CloudDevice>> cloudDevice();
    QCoro::Task<void> stopServing();
    // The sync schedule's steps.
    void armSync();
    void startTimedPass();
    QCoro::Task<void> timedPass();
    void retrySoon();

    // ---- what every outcome holds, in build order
    db::ClinicDatabase& m_file;
    // Shared with the sync client and with every timed pass, pruning, heartbeat and reset
    // call under way, each of which may outlive this object while it ends.
    std::shared_ptr<db::ClinicDatabase> m_handle;
    db::ClinicDatabase& m_db;
    DoctorEnvironment m_environment;
    domain::Clock m_clock;
    std::unique_ptr<db::DeviceStateStore> m_device;
    QString m_deviceLabel;
    std::unique_ptr<sync::ApiClient> m_cloud;
    std::unique_ptr<sync::SetupService> m_setup;

    // ---- the outcome
    std::optional<NotReady> m_notReady;
    std::optional<db::ClinicIdentity> m_identity;
    std::optional<QString> m_keyProblem;
    bool m_pairingPending = false;

    // ---- the ready clinic, in build order (destroyed in reverse)
    std::optional<security::TenantKeys> m_keys;
    // Shared: a pass under way keeps its client alive after this object is gone.
    std::shared_ptr<sync::SyncClient> m_sync;
    std::optional<sync::SyncedWrite> m_writes;
    // The patient index the workspace and the counter's searches share.
    std::unique_ptr<services::LatestPatientIndex> m_patientIndex;
    std::unique_ptr<services::CounterService> m_counter;
    std::unique_ptr<services::SettingsService> m_settings;
    // Built in every outcome: over the database alone.
    std::unique_ptr<services::LocalAuth> m_auth;
    std::unique_ptr<lan::PairingService> m_pairing;
    std::unique_ptr<services::ReceiptService> m_receipts;
    // Shared: a password reset under way keeps it alive.
    std::shared_ptr<services::StaffService> m_staff;
    std::unique_ptr<services::ConsultationService> m_consultation;
    std::unique_ptr<services::PatientFlagsService> m_patientFlags;

    // ---- status values
    std::optional<sync::SyncReport> m_lastReport;
    std::optional<qint64> m_lastPulledAt;
    qint64 m_pendingCount = 0;
    std::optional<qint64> m_lastSyncAt;
    qint64 m_heldRows = 0;

    // ---- the sync schedule: its timers end before any service
    async::TimerHandle m_syncTimer;
    async::TimerHandle m_retryTimer;
    qint64 m_cadence = kSlowCadenceMs;
    bool m_syncing = false; // startSyncing ran: timed passes may start
    bool m_timedPassRunning = false;
    int m_failures = 0;
    std::unique_ptr<PasswordResets> m_resets;

    // The last internet pairing code fetched.
    struct CachedCode {
        QString code;
        qint64 expiresAt = 0;
        bool used = false; // handed to a tablet
    };
    std::optional<CachedCode> m_cachedCode;
    bool m_wiped = false;

    // ---- the LAN side, last, so it stops before the services it calls: the server's
    // routes use the claim bridge, so the bridge goes after the server.
    std::unique_ptr<lan::CloudClaimBridge> m_bridge;
    std::unique_ptr<lan::LanServer> m_lan;
    std::unique_ptr<lan::MdnsResponder> m_mdns;
};

} // namespace qv::app
