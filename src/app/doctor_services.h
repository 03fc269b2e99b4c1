#pragma once

// The composition root of the clinic computer: it owns every long-lived service, composed
// over the one database handle in one of three outcomes (not activated, no clinical keys,
// ready), and the parts built over them, each handed what it uses: the sync schedule (with
// the status values that screens watch), LAN serving, cloud administration and the computer
// wipe. It is built once at start and anew on the same handle whenever the clinic is
// reopened; the handle outlives it.

#include "app/cloud_admin.h"
#include "app/computer_wipe.h"
#include "app/lan_serving.h"
#include "app/password_resets.h"
#include "app/sync_schedule.h"
#include "async/scheduler.h"
#include "db/device_state_store.h"
#include "db/tables.h"
#include "domain/errors.h"
#include "domain/permissions.h"
#include "keystore/clinical_keys.h"
#include "security/field_crypto.h"
#include "services/latest_patient_index.h"
#include "sync/api_client.h"
#include "sync/sync_client.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace qv::lan {
class PairingService;
} // namespace qv::lan

namespace qv::services {
class ClinicDeletion;
class CounterTokens;
class FollowUpMarks;
class ReceptionContext;
class ReceptionPatients;
struct ReceptionServices;
class ReceiptService;
class ConsultationService;
class LocalAuth;
class PatientFlagsService;
class SettingsService;
class SignInThrottle;
class StaffService;
class TokenMoves;
class AwaitingListKeeper;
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
    // Counts the passwords typed at this computer (sign-in, the guarded erase and a password
    // change) with the tablets' policy, by account only. Handed on when the clinic is
    // reopened; its runs of refusals are also kept in the device state, so a restart does not
    // forget them either; open() makes one when none is given.
    std::shared_ptr<services::SignInThrottle> signInThrottle;
};

// The shipped program's environment: the operating system's credential store, the build's
// cloud address (qv::kCloudUrl), this computer's host name, receiptArchive(), every IPv4
// address, mDNS on.
DoctorEnvironment systemEnvironment(async::Scheduler& scheduler, QNetworkAccessManager& network);

// The system temporary folder followed by "/quorvanta-receipts".
QString receiptArchive();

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
    services::SignInThrottle& signInThrottle() const { return *m_environment.signInThrottle; }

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
    // The reception's audit writer, and the reception services the desktop calls.
    services::ReceptionContext* reception() const;
    services::CounterTokens* counterTokens() const;
    services::ReceptionPatients* receptionPatients() const;
    services::FollowUpMarks* followUpMarks() const;
    // The clinic's patient index, kept current on demand; none until the clinic is ready.
    services::LatestPatientIndex* patientIndex() const { return m_patientIndex.get(); }
    services::SettingsService* settings() const { return m_settings.get(); }
    lan::PairingService* pairing() const { return m_pairing.get(); }
    services::ReceiptService* receipts() const { return m_receipts.get(); }
    services::StaffService* staff() const { return m_staff.get(); }
    services::ConsultationService* consultation() const { return m_consultation.get(); }
    // The token's queue moves the doctor's desk makes.
    services::TokenMoves* tokenMoves() const { return m_tokenMoves.get(); }
    // The doctor's list of visits awaiting billing, kept between openings.
    services::AwaitingListKeeper* awaitingList() const { return m_awaitingList.get(); }
    services::PatientFlagsService* patientFlags() const { return m_patientFlags.get(); }

    // ---- the parts the composition owns; present in every outcome
    // Timed and immediate sync passes, the heartbeat, and the sync status values.
    SyncSchedule& schedule() const { return *m_schedule; }
    // The LAN server, its announcement, and pharmacy pairing.
    LanServing& lanServing() const { return *m_lanServing; }
    // The clinic's matters that live only in the cloud.
    CloudAdmin& cloudAdmin() const { return *m_cloudAdmin; }
    // Emptying this computer for another clinic.
    ComputerWipe& computerWipe() const { return *m_computerWipe; }
    // The password resets the heartbeat carries.
    PasswordResets& resets() const { return *m_resets; }

    // Ends the first-run pairing prompt, also for later starts.
    QCoro::Task<void> clearPairingPrompt();
    // Records "app.launched" without waiting for it; nothing unless the clinic is ready.
    void recordLaunch();
    // Starts the one-off upkeep that open leaves to after the first paint: the dispense-mark
    // repair, in the background, in bounded steps. Nothing unless the clinic is ready, and
    // only once per composition; its failures are logged and dropped (the next start runs it
    // again). upkeepRunning() is true until it ends.
    void startUpkeep();
    bool upkeepRunning() const { return m_upkeep && *m_upkeep; }
    bool upkeepEnded() const { return m_upkeep && !*m_upkeep; }

private:
    DoctorServices(db::ClinicDatabase& db, DoctorEnvironment environment);

    // The steps of open, in order.
    QCoro::Task<void> compose();
    void adoptDeviceLabel();
    // Takes back the desk's runs of wrong passwords from the device state, and keeps them
    // there after every change from now on.
    QCoro::Task<void> adoptDeskRefusals();
    QCoro::Task<void> readKeys(QString tenantId);
    QCoro::Task<void> buildSync(db::ClinicIdentity identity);
    QCoro::Task<void> buildClinicServices(db::ClinicIdentity identity);
    QCoro::Task<void> readStatusAtOpen();

    void buildResets();
    void buildParts();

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
    // Set while the upkeep runs; shared with its coroutine, which may outlive this object.
    std::shared_ptr<bool> m_upkeep;

    // ---- the ready clinic, in build order (destroyed in reverse)
    std::optional<security::TenantKeys> m_keys;
    // Shared: a pass under way keeps its client alive after this object is gone.
    std::shared_ptr<sync::SyncClient> m_sync;
    std::optional<sync::SyncedWrite> m_writes;
    // The patient index the workspace and the counter's searches share.
    std::unique_ptr<services::LatestPatientIndex> m_patientIndex;
    std::unique_ptr<services::ReceptionServices> m_reception;
    std::unique_ptr<services::SettingsService> m_settings;
    // Built in every outcome: over the database alone.
    std::unique_ptr<services::LocalAuth> m_auth;
    std::unique_ptr<lan::PairingService> m_pairing;
    std::unique_ptr<services::ReceiptService> m_receipts;
    // Shared: a password reset under way keeps it alive.
    std::shared_ptr<services::StaffService> m_staff;
    std::unique_ptr<services::ConsultationService> m_consultation;
    std::unique_ptr<services::TokenMoves> m_tokenMoves;
    std::unique_ptr<services::AwaitingListKeeper> m_awaitingList;
    std::unique_ptr<services::PatientFlagsService> m_patientFlags;

    // ---- the parts, last: each calls the services above. The LAN side ends first, so it
    // stops before the services its routes use; the schedule's timers end before any part.
    std::unique_ptr<PasswordResets> m_resets;
    std::unique_ptr<SyncSchedule> m_schedule;
    std::unique_ptr<ComputerWipe> m_computerWipe;
    std::unique_ptr<CloudAdmin> m_cloudAdmin;
    std::unique_ptr<LanServing> m_lanServing;
};

} // namespace qv::app
