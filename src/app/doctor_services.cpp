/*
 * Builds the clinic computer's services in one pass and hands the result out through open. compose
 * first makes what the outcomes share (clock, device state, cloud client, setup), then stops early
 * if the identity or the clinical keys are missing, or goes on to the sync client, the clinic
 * services and the opening status. All three paths end in buildResets and buildParts, which pass
 * on null or empty inputs for whatever was not built. Background work holds the database handle by
 * shared or weak pointer and copies of what it needs, because it can outlast the composition.
 * recordLaunch and startUpkeep are called after open and start tasks that nobody awaits.
 */
#include "app/doctor_services.h"

#include "async/start.h"
#include "db/state_keys.h"
#include "lan/pairing.h"
#include "qv/build_info.h"
#include "services/audit.h"
#include "services/audit_context.h"
#include "services/consultation_service.h"
#include "services/dispense_mark_repair.h"
#include "services/local_auth.h"
#include "services/patient_flags.h"
#include "services/queue_reader.h"
#include "services/reception/counter.h"
#include "services/reception/receipt_service.h"
#include "services/settings_service.h"
#include "services/sign_in_throttle.h"
#include "services/staff_service.h"
#include "services/token_moves.h"
#include "sync/api_client.h"
#include "sync/appliers.h"
#include "sync/ids.h"
#include "sync/setup_service.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSysInfo>

#include <utility>

namespace qv::app {

namespace {

Q_LOGGING_CATEGORY(lcServices, "qv.app.services")

// The consultation service's edit window: the clinic's settings as they are now.
QCoro::Task<std::optional<double>> editWindowOf(services::SettingsService* settings) {
    // Read anew on each call, so a changed edit window counts from the next call without
    // rebuilding the consultation service.
    const domain::ClinicSettings current = co_await settings->read();
    co_return std::optional<double>(current.editWindowMinutes);
}

// "app.launched" runs on while the start goes on; the counter drops its own failures, and
// anything else that escapes is only logged.
QCoro::Task<void> recordLaunchEvent(services::ReceptionContext* reception) {
    try {
        services::AuditEvent event;
        event.action = QStringLiteral("app.launched");
        QCoro::Task<void> recording = reception->recordEvent(services::AuditContext(), std::move(event));
        co_await std::move(recording);
    } catch (const std::exception& e) {
        qCWarning(lcServices) << "could not record the launch:" << e.what();
    } catch (...) {
        qCWarning(lcServices) << "could not record the launch";
    }
}

// The dispense-mark repair in the background. It keeps the handle it works through (and the
// flag it clears) for as long as it runs: a reopen may drop the composition meanwhile, and a
// wipe makes its later jobs fail as stale. A failure only leaves the repair to the next start.
QCoro::Task<void> runUpkeep(std::shared_ptr<db::ClinicDatabase> handle, sync::SyncedWrite writes,
                            security::TenantKeys keys, qint64 now, std::shared_ptr<bool> running) {
    // Both handlers swallow the failure so that control reaches the last line: if an exception
    // left the coroutine, the shared flag would stay true and upkeepRunning() would report a
    // repair that had already ended.
    try {
        QCoro::Task<int> repairing = services::restoreDispenseMarks(*handle, std::move(writes), std::move(keys), now);
        const int restored = co_await std::move(repairing);
        if (restored > 0)
            qCInfo(lcServices) << "the dispense-mark repair gave back" << restored << "marks";
    } catch (const std::exception& e) {
        qCWarning(lcServices) << "the dispense-mark repair failed:" << e.what();
    } catch (...) {
        qCWarning(lcServices) << "the dispense-mark repair failed";
    }
    *running = false;
}

} // namespace

// The scheduler and the network manager are only borrowed here, as plain pointers, while the key
// store and the throttle are shared, so that copies of the environment go on using the same two
// objects.
DoctorEnvironment systemEnvironment(async::Scheduler& scheduler, QNetworkAccessManager& network) {
    DoctorEnvironment environment;
    environment.scheduler = &scheduler;
    environment.keyStore = std::make_shared<keystore::SecureClinicalKeyStore>();
    environment.cloudUrl = QString::fromUtf8(kCloudUrl);
    environment.network = &network;
    environment.hostName = QSysInfo::machineHostName();
    environment.receiptsFolder = receiptArchive();
    environment.lanAddress = QHostAddress(QHostAddress::AnyIPv4);
    environment.mdns = true;
    environment.signInThrottle = std::make_shared<services::SignInThrottle>();
    return environment;
}

// Only puts the path together; nothing is created on disk here.
QString receiptArchive() {
    return QDir::tempPath() + QStringLiteral("/quorvanta-receipts");
}

QString notReadyText(NotReady value) {
    // There is no default case, so a compiler can warn when an enumerator is added without a text.
    // The bare "NotReady" after the switch is reached only by a value outside the enumeration.
    switch (value) {
    case NotReady::notActivated:
        return QStringLiteral("NotReady.notActivated");
    case NotReady::noClinicalKeys:
        return QStringLiteral("NotReady.noClinicalKeys");
    }
    return QStringLiteral("NotReady");
}

QCoro::Task<void> retryRefusedAfterUpgrade(db::ClinicDatabase& db, qint64 now) {
    const QString key(db::stateKeys::kOutboxRetriedRefusedFor);
    const QString version = QString::fromLatin1(kAppVersion);
    const std::optional<QString> doneFor = co_await db.readState(key);
    // An absent entry compares unequal to a version, so a computer that never stored one goes
    // through the clearing too. With "1.4" stored and "1.5" running, the errors are cleared and
    // "1.5" is stored; the next start finds them equal and returns. Going back to "1.4" counts as
    // another change, since the test is for equality, not for newer.
    if (doneFor == version)
        co_return;
    db::OutboxCompanion cleared;
    // An explicit empty value sets the column to null; the companion's other fields stay unset,
    // and the update leaves their columns alone.
    cleared.lastError = std::optional<QString>();
    QCoro::Task<int> clearing = db.update(db.outbox(), cleared, db.outbox().lastError.isNotNull());
    co_await std::move(clearing);
    // Stored only after the rows are cleared: if the clearing fails, the old version stays in
    // place and the next start tries again. The other order could mark the version as done with
    // the refusals still standing.
    co_await db.writeState(key, version, now);
}

// Keeps the desk's runs of wrong passwords; a write that fails only costs a lock its restart.
QCoro::Task<void> keepDeskRefusals(std::weak_ptr<db::ClinicDatabase> handle, QString saved, qint64 now) {
    // The lock keeps the handle alive across the write below. If its last owner is already gone,
    // the change is dropped without a log line.
    const std::shared_ptr<db::ClinicDatabase> db = handle.lock();
    if (!db)
        co_return;
    try {
        co_await db->writeState(QString(db::stateKeys::kAuthDeskRefusals), std::move(saved), now);
    } catch (const std::exception& e) {
        qCWarning(lcServices) << "could not keep the sign-in refusals:" << e.what();
    }
}

// Takes its arguments by value because the coroutine may still be suspended after the callback
// that made them has returned.
QCoro::Task<void> recordSyncNote(sync::SyncedWrite writes, QString tenantId, qint64 at, sync::SyncNote note) {
    QCoro::Task<void> recording = services::recordAudit(std::move(writes), services::AuditContext(), note.action, at,
                                                        note.entity, tenantId, std::nullopt, note.entityId, note.text);
    co_await std::move(recording);
}

// ---- composition

DoctorServices::DoctorServices(db::ClinicDatabase& db, DoctorEnvironment environment)
    : m_file(db.file())
    , m_handle(m_file.stamped())
    , m_db(*m_handle)
    , m_environment(std::move(environment)) {
    // Guarantees a throttle before anything dereferences it: adoptDeskRefusals and
    // signInThrottle() both do so without a check.
    if (!m_environment.signInThrottle)
        m_environment.signInThrottle = std::make_shared<services::SignInThrottle>();
}

DoctorServices::~DoctorServices() {
    // The schedule is null when compose failed before buildParts, since open then destroys a
    // half-built object.
    if (m_schedule)
        m_schedule->stopTimers();
}

QCoro::Task<std::unique_ptr<DoctorServices>> DoctorServices::open(db::ClinicDatabase& db,
                                                                  DoctorEnvironment environment) {
    // The constructor is private, so std::make_unique could not call it. Owning the object before
    // the first await means a failure inside compose destroys it on the way out.
    std::unique_ptr<DoctorServices> services(new DoctorServices(db, std::move(environment)));
    co_await services->compose();
    co_return services;
}

QCoro::Task<void> DoctorServices::compose() {
    async::Scheduler* scheduler = m_environment.scheduler;
    // Captures the scheduler pointer rather than this: copies of the clock go to tasks and
    // callbacks that can outlive the composition.
    m_clock = [scheduler] { return scheduler->now(); };
    m_device = std::make_unique<db::DeviceStateStore>(m_db, m_clock);
    // Comes before any service is built, because buildSync puts the label into the sync
    // credentials and audit rows take it as their default device.
    adoptDeviceLabel();
    m_identity = co_await m_device->identity();
    co_await adoptDeskRefusals();
    // Runs before the sync client exists, so that client's first pass already finds the refused
    // rows cleared.
    co_await retryRefusedAfterUpgrade(m_db, m_clock());
    m_cloud = std::make_unique<sync::ApiClient>(m_environment.cloudUrl, m_environment.network);
    m_setup = std::make_unique<sync::SetupService>(m_db, *m_cloud, *m_device, *m_environment.keyStore, m_clock);

    // Without an identity there is no tenant to bind to: LocalAuth gets the database alone, and
    // the sync client, the writes and the clinic services stay empty.
    if (!m_identity) {
        m_auth = std::make_unique<services::LocalAuth>(m_db);
        m_notReady = NotReady::notActivated;
        buildResets();
        buildParts();
        co_return;
    }
    const db::ClinicIdentity identity = *m_identity;
    co_await readKeys(identity.tenantId);
    // Empty both when the store had no keys and when reading them failed; m_keyProblem is set only
    // in the second case.
    if (!m_keys) {
        m_auth = std::make_unique<services::LocalAuth>(m_db, identity.tenantId);
        m_notReady = NotReady::noClinicalKeys;
        buildResets();
        buildParts();
        co_return;
    }
    // The order is fixed: buildClinicServices takes the enqueue function and m_writes from
    // buildSync, the resets take the staff service and the writes, and readStatusAtOpen needs both
    // the sync client and the schedule that buildParts makes.
    co_await buildSync(identity);
    co_await buildClinicServices(identity);
    buildResets();
    buildParts();
    co_await readStatusAtOpen();
}

QCoro::Task<void> DoctorServices::adoptDeskRefusals() {
    services::SignInThrottle& throttle = *m_environment.signInThrottle;
    const std::optional<QString> saved = co_await m_db.readState(QString(db::stateKeys::kAuthDeskRefusals));
    // Restored before the callback below is set, so the restored text is not sent straight back
    // through it to the database.
    if (saved)
        throttle.restoreNames(*saved, m_clock());
    // Written through this composition's handle: once the computer is wiped, or the clinic
    // reopened, the next composition keeps them.
    std::weak_ptr<db::ClinicDatabase> handle = m_handle;
    domain::Clock clock = m_clock;
    // The throttle can outlive this object, so the callback holds no this. A shared handle here
    // would keep the database handle alive for as long as the throttle kept the callback.
    throttle.setOnNamesChanged(
        [handle, clock](const QString& names) { async::start(keepDeskRefusals(handle, names, clock())); });
}

// Must follow buildClinicServices when the clinic is ready, since the staff service and the writes
// are copied as they stand now; in the other two outcomes both are empty.
void DoctorServices::buildResets() {
    PasswordResets::Inputs inputs;
    inputs.db = m_handle;
    inputs.baseUrl = m_environment.cloudUrl;
    inputs.network = m_environment.network;
    inputs.clock = m_clock;
    inputs.staff = m_staff;
    inputs.writes = m_writes;
    m_resets = std::make_unique<PasswordResets>(std::move(inputs));
}

// Each part takes plain pointers to parts made before it: the schedule to the resets, LAN serving
// to the schedule, the wipe to both the schedule and LAN serving, cloud administration to the
// wipe. Reordering the blocks would hand on null pointers.
void DoctorServices::buildParts() {
    SyncSchedule::Inputs schedule;
    schedule.scheduler = m_environment.scheduler;
    schedule.clock = m_clock;
    // The schedule gets the shared handle, not a plain pointer as LAN serving does, because its
    // passes may still be ending when this object is gone.
    schedule.handle = m_handle;
    schedule.sync = m_sync;
    schedule.resets = m_resets.get();
    m_schedule = std::make_unique<SyncSchedule>(std::move(schedule));

    LanServing::Inputs lan;
    lan.db = &m_db;
    lan.device = m_device.get();
    lan.cloud = m_cloud.get();
    lan.clock = m_clock;
    lan.cloudUrl = m_environment.cloudUrl;
    lan.lanAddress = m_environment.lanAddress;
    lan.mdns = m_environment.mdns;
    lan.identity = m_identity;
    lan.keys = m_keys;
    lan.reception = m_reception.get();
    lan.pairing = m_pairing.get();
    lan.auth = m_auth.get();
    lan.staff = m_staff.get();
    lan.receipts = m_receipts.get();
    lan.settings = m_settings.get();
    lan.schedule = m_schedule.get();
    m_lanServing = std::make_unique<LanServing>(std::move(lan));

    // Set whenever an identity exists, so the wipe and cloud administration know the clinic even
    // while its keys are missing.
    const std::optional<QString> tenantId =
        m_identity ? std::optional<QString>(m_identity->tenantId) : std::optional<QString>();
    ComputerWipe::Inputs wipe;
    // The wipe works on the file's own handle, not the stamped one, whose jobs are refused once
    // the computer is wiped.
    wipe.file = &m_file;
    wipe.scheduler = m_environment.scheduler;
    wipe.clock = m_clock;
    wipe.keyStore = m_environment.keyStore;
    wipe.receiptsFolder = m_environment.receiptsFolder;
    wipe.tenantId = tenantId;
    wipe.schedule = m_schedule.get();
    wipe.lan = m_lanServing.get();
    m_computerWipe = std::make_unique<ComputerWipe>(std::move(wipe));

    CloudAdmin::Inputs admin;
    admin.db = &m_db;
    admin.cloud = m_cloud.get();
    admin.tenantId = tenantId;
    admin.clinicCode = m_identity ? std::optional<QString>(m_identity->code) : std::optional<QString>();
    admin.cloudUrl = m_environment.cloudUrl;
    admin.network = m_environment.network;
    admin.wipe = m_computerWipe.get();
    m_cloudAdmin = std::make_unique<CloudAdmin>(std::move(admin));
}

void DoctorServices::adoptDeviceLabel() {
    m_deviceLabel = services::auditDeviceLabel(m_environment.hostName);
    services::AuditContext::setDefaultDevice(m_deviceLabel);
}

QCoro::Task<void> DoctorServices::readKeys(QString tenantId) {
    // Damaged entries and a credential store that cannot answer leave the clinic waiting for
    // its keys, as missing entries do: the key-recovery page can mend both, a failed start
    // could not.
    try {
        // If the read throws, m_keys stays empty and compose takes the missing-keys path.
        // Exceptions other than the two caught here pass through and make open fail.
        m_keys = co_await m_environment.keyStore->read(tenantId);
    } catch (const security::ClinicalCryptoError& e) {
        m_keyProblem = e.message();
    } catch (const keystore::CredentialStoreError& e) {
        m_keyProblem = e.message();
    }
}

QCoro::Task<void> DoctorServices::buildSync(db::ClinicIdentity identity) {
    QCoro::Task<std::optional<QString>> reading = m_db.readState(QString(db::stateKeys::kDeviceToken));
    const std::optional<QString> token = co_await std::move(reading);
    // A missing device token does not stop the build; the client is then given an empty one.
    sync::SyncCredentials credentials{m_deviceLabel, m_environment.cloudUrl, identity.tenantId,
                                      token.value_or(QString())};
    // The client keeps the handle it works through for as long as it lives.
    std::shared_ptr<db::ClinicDatabase> handle = m_handle;
    // The deleter frees the client first and the handle after it, because the client refers to the
    // database behind that handle. The explicit reset matters when weak pointers remain: they keep
    // the deleter itself alive, and with it a captured handle that was not released.
    m_sync = std::shared_ptr<sync::SyncClient>(
        new sync::SyncClient(std::move(credentials), m_db, m_clock, sync::SyncTimeouts{}, m_environment.network),
        [handle](sync::SyncClient* client) mutable {
            delete client;
            handle.reset();
        });
    // Registered before the client reaches the schedule, so no pass can start without the
    // appliers.
    sync::appliers::registerAppliers(*m_sync, m_db);
    m_writes.emplace(m_db, m_sync->enqueue(), m_clock);

    const sync::SyncedWrite writes = *m_writes;
    const QString tenantId = identity.tenantId;
    const domain::Clock clock = m_clock;
    // Captures copies instead of this, since a pass under way can keep the client, and so this
    // callback, alive after the composition.
    m_sync->setNoteCallback([writes, tenantId, clock](sync::SyncNote note) {
        return recordSyncNote(writes, tenantId, clock(), std::move(note));
    });
}

QCoro::Task<void> DoctorServices::buildClinicServices(db::ClinicIdentity identity) {
    // Called only after compose has found the keys and buildSync has made the client and the
    // writes; the dereferences here and below rely on that.
    const security::TenantKeys keys = *m_keys;
    const sync::Enqueue enqueue = m_sync->enqueue();

    // Built before the reception services, which take a plain pointer to it, and declared before
    // them too, so it is destroyed after them.
    m_patientIndex = std::make_unique<services::LatestPatientIndex>(m_db, keys);
    services::ReceptionInputs receptionInputs{&m_db,         keys,    identity.tenantId, identity.code,
                                              identity.name, enqueue, m_clock,           m_patientIndex.get()};
    m_reception = std::make_unique<services::ReceptionServices>(std::move(receptionInputs));

    m_settings = std::make_unique<services::SettingsService>(m_db, identity.tenantId, *m_writes, m_clock);
    m_auth = std::make_unique<services::LocalAuth>(m_db, identity.tenantId);
    QCoro::Task<QByteArray> reading = m_device->secret(QString(db::stateKeys::kDeviceSecret));
    const QByteArray deviceKey = co_await std::move(reading);
    m_pairing = std::make_unique<lan::PairingService>(m_db, deviceKey);
    // Takes the context and the bills from inside the reception services, which therefore have to
    // be built first.
    m_receipts = std::make_unique<services::ReceiptService>(m_db, m_reception->context, m_reception->bills,
                                                            m_environment.receiptsFolder, m_clock, *m_writes);
    m_staff = std::make_shared<services::StaffService>(m_db, keys, identity.tenantId, m_clock, *m_writes);
    // The lambda below keeps this plain pointer. It stays valid because m_settings is declared
    // before m_consultation and so outlives it.
    services::SettingsService* settings = m_settings.get();
    m_consultation = std::make_unique<services::ConsultationService>(
        m_db, keys, identity.tenantId, enqueue, m_clock, [settings] { return editWindowOf(settings); }, 60);
    m_tokenMoves = std::make_unique<services::TokenMoves>(m_db, identity.tenantId, *m_writes, m_clock);
    m_awaitingList = std::make_unique<services::AwaitingListKeeper>(m_db, keys);
    m_patientFlags = std::make_unique<services::PatientFlagsService>(m_db, keys, identity.tenantId, *m_writes, m_clock,
                                                                     [] { return sync::randomId(); });
}

QCoro::Task<void> DoctorServices::readStatusAtOpen() {
    const std::optional<qint64> pulledAt = co_await m_db.readStateAt();
    m_schedule->setLastPulledAt(pulledAt);
    const qint64 pending = co_await m_sync->pendingToSend();
    m_schedule->setPendingCount(pending);
    QCoro::Task<std::optional<QString>> readingPairing =
        m_db.readState(QString(db::stateKeys::kOnboardingPairingPending));
    const std::optional<QString> pairing = co_await std::move(readingPairing);
    // Only the exact text "yes" leaves the prompt due; a missing entry counts as not pending, as
    // does the "no" that clearPairingPrompt writes.
    m_pairingPending = pairing == QStringLiteral("yes");
}

// ---- the reception services the desktop calls

services::ReceptionContext* DoctorServices::reception() const {
    // Points into m_reception, so the result is valid only while this object lives. The three
    // getters below follow the same rule and also give null until the clinic is ready.
    return m_reception ? &m_reception->context : nullptr;
}

services::CounterTokens* DoctorServices::counterTokens() const {
    return m_reception ? &m_reception->tokens : nullptr;
}

services::ReceptionPatients* DoctorServices::receptionPatients() const {
    return m_reception ? &m_reception->patients : nullptr;
}

services::FollowUpMarks* DoctorServices::followUpMarks() const {
    return m_reception ? &m_reception->followUps : nullptr;
}

// ---- the start order after open

void DoctorServices::recordLaunch() {
    if (m_reception)
        async::start(recordLaunchEvent(&m_reception->context));
}

void DoctorServices::startUpkeep() {
    // Tests the pointer, not the flag it points to. The pointer stays set after the repair ends,
    // which is what stops a second run in this composition.
    if (m_upkeep || !m_writes || !m_keys)
        return;
    // Set to true before the start, because the coroutine can run up to its end inside
    // async::start; setting it afterwards could overwrite the false that marks the end.
    m_upkeep = std::make_shared<bool>(true);
    async::start(runUpkeep(m_handle, *m_writes, *m_keys, m_clock(), m_upkeep));
}

QCoro::Task<void> DoctorServices::clearPairingPrompt() {
    // Cleared in memory first, so the prompt goes away at once. If the write then fails, the
    // caller gets the error and the stored "yes" brings the prompt back at the next start.
    m_pairingPending = false;
    QCoro::Task<void> writing =
        m_db.writeState(QString(db::stateKeys::kOnboardingPairingPending), QStringLiteral("no"), m_clock());
    co_await std::move(writing);
}

} // namespace qv::app
