/*
 * Brings up the server the clinic's tablets connect to, and answers the pairing screens from the
 * local pairing service, the cloud and one cached code. serveCounter assembles a host in a local
 * variable and stores it in m_host only once it listens, so the accessors for port, server and
 * addresses report nothing before that. stop and handOver set m_stopped, which serveCounter tests
 * on entry and again after its awaits, because either can run while it is suspended. Failed cloud
 * requests become a reason or an empty list, while failures in revokeDevice reach its caller.
 */
#include "app/lan_serving.h"

#include "app/cloud_device.h"
#include "app/sync_schedule.h"
#include "async/start.h"
#include "db/database.h"
#include "db/device_state_store.h"
#include "db/state_keys.h"
#include "domain/permissions.h"
#include "lan/lan_host.h"
#include "lan/lan_server.h"
#include "lan/pairing.h"
#include "services/reception/counter.h"
#include "services/settings_service.h"
#include "sync/api_client.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QPointer>

namespace qv::app {

namespace {

Q_LOGGING_CATEGORY(lcLan, "qv.app.lan")

const QString kNotActivatedForCode =
    QStringLiteral("This computer is not activated with Vostrel yet, so it cannot create a pairing code.");
const QString kNoCodeSent = QStringLiteral("Vostrel did not send a code. Try again in a moment.");
const QString kNotRecognised =
    QStringLiteral("Vostrel does not recognise this computer any more. It needs to be activated again.");
const QString kCodeUnreachable =
    QStringLiteral("Could not reach Vostrel to create a code. Check this computer’s internet connection.");
const QString kRevokeNotAllowed =
    QStringLiteral("Only someone who may change the clinic’s settings can revoke a tablet.");
const QString kDefaultCounterName = QStringLiteral("Pharmacy counter");

qint64 systemNow() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Fills in the reason alone; cloudCodeForPairedTablet tells a failure from a success by the code
// being unset.
ShowCloudCode noCode(const QString& reason) {
    ShowCloudCode answer;
    answer.reason = reason;
    return answer;
}

// The tablets' WhatsApp switch: off whenever the settings cannot be read.
QCoro::Task<bool> whatsappSwitch(services::SettingsService* settings) {
    if (!settings)
        co_return false;
    try {
        const domain::ClinicSettings current = co_await settings->read();
        co_return current.whatsappEnabled;
    } catch (...) {
        co_return false;
    }
}

// The device token as stored now; the claim bridge reads it afresh for each call, so a token
// renewed by the heartbeat is used at once.
QCoro::Task<std::optional<QString>> storedDeviceToken(db::ClinicDatabase* db) {
    QCoro::Task<std::optional<QString>> reading = db->readState(QString(db::stateKeys::kDeviceToken));
    std::optional<QString> token = co_await std::move(reading);
    co_return token;
}

// A sync pass asked for by a tablet's write; the tablet is answered without waiting for it.
QCoro::Task<void> syncAfterWrite(QPointer<SyncSchedule> schedule) {
    // The QPointer reads as null once the schedule is destroyed, so a write that comes as the
    // schedule goes simply asks for no pass.
    if (!schedule)
        co_return;
    co_await schedule->syncNow();
}

// The counters of GET /pairing/devices; throws on a member of the wrong type.
QList<InternetDevice> internetDevicesIn(const QJsonObject& reply) {
    QList<InternetDevice> devices;
    const QJsonValue list = reply.value(QStringLiteral("devices"));
    // A reply without the array counts as no devices, and elements without a text id are skipped
    // one by one. A bad name or time ends the whole listing instead.
    if (!list.isArray())
        return devices;
    for (const QJsonValue element : list.toArray()) {
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        const QJsonValue id = object.value(QStringLiteral("id"));
        if (!id.isString())
            continue;
        InternetDevice device;
        device.id = id.toString();
        const QJsonValue name = object.value(QStringLiteral("name"));
        // An absent or null name gets the default label. Any other type but text throws, and
        // internetDevices then answers with an empty list.
        if (name.isUndefined() || name.isNull())
            device.name = kDefaultCounterName;
        else if (name.isString())
            device.name = name.toString();
        else
            throw std::runtime_error("a paired counter's name is not a text");
        const QJsonValue pairedAt = object.value(QStringLiteral("pairedAt"));
        // Absent or null keeps the field's default of 0; a value jsonInteger cannot read throws
        // and is not taken as 0.
        if (!pairedAt.isUndefined() && !pairedAt.isNull()) {
            const std::optional<qint64> at = sync::jsonInteger(pairedAt);
            if (!at)
                throw std::runtime_error("a paired counter's time is not a number");
            device.pairedAt = *at;
        }
        devices.append(device);
    }
    return devices;
}

} // namespace

LanServing::LanServing(Inputs inputs, QObject* parent)
    : QObject(parent)
    , m(std::move(inputs)) {}

LanServing::~LanServing() = default;

std::optional<QString> LanServing::tenantId() const {
    if (!m.identity)
        return std::nullopt;
    return m.identity->tenantId;
}

// Null before serving and after stop. After handOver the host is kept, so this still answers the
// server that is finishing its requests.
lan::LanServer* LanServing::lan() const {
    return m_host ? m_host->server() : nullptr;
}

lan::MdnsResponder* LanServing::mdns() const {
    return m_host ? m_host->mdns() : nullptr;
}

std::optional<int> LanServing::lanPort() const {
    // A port of 0 counts as not listening, so a host without a bound port reads the same as no
    // host.
    if (!m_host || m_host->port() == 0)
        return std::nullopt;
    return m_host->port();
}

// Reads the session secret and stored port, fills in the host's inputs, listens, then records the
// port and announces the clinic. A call while m_host is set, or after stop or handOver, does
// nothing. A failed listen leaves m_host null, so a later call may try again.
async::OwnedTask<void> LanServing::serveCounter() {
    if (m_stopped || m_host || !m.identity || !m.reception || !m.pairing || !m.receipts)
        co_return;
    // A copy, because the announcement at the end, several awaits later, takes its code and name
    // from here.
    const db::ClinicIdentity identity = *m.identity;

    lan::LanHostInputs inputs;
    inputs.bridge.base = m.cloudUrl;
    inputs.bridge.tenantId = identity.tenantId;
    db::ClinicDatabase* database = m.db;
    // The callbacks given to the host capture the service pointers they need and not this object;
    // Inputs requires those services to outlive it.
    inputs.bridge.deviceToken = [database] { return storedDeviceToken(database); };
    inputs.bridge.now = systemNow;

    QCoro::Task<QByteArray> readingKey = m.device->secret(QString(db::stateKeys::kSessionSecret));
    const QByteArray sessionKey = co_await std::move(readingKey);
    const int storedPort = co_await m.device->lanPort();
    // stop or handOver may have run while the secret and the port were read, and going on would
    // start a server after serving was ended.
    if (m_stopped)
        co_return;

    lan::LanServerInputs& server = inputs.server;
    server.db = m.db;
    server.useReception(*m.reception);
    server.pairing = m.pairing;
    server.auth = m.auth;
    server.staff = m.staff;
    server.receipts = m.receipts;
    services::SettingsService* settings = m.settings;
    server.whatsappEnabled = [settings] { return whatsappSwitch(settings); };
    server.keys = m.keys;
    const QPointer<SyncSchedule> schedule(m.schedule);
    // Starts the pass as a coroutine of its own and returns; syncAfterWrite tests the captured
    // QPointer when it runs.
    server.afterWrite = [schedule] { async::start(syncAfterWrite(schedule)); };
    server.sessionKey = sessionKey;
    server.now = systemNow;
    server.bindAddress = m.lanAddress.toString();
    // The inputs are moved away here, and the server reference points into them, so every field
    // must be set before this line.
    auto host = std::make_unique<lan::LanHost>(std::move(inputs));
    // listen answers a reason on failure and nothing on success. On failure the local host is
    // destroyed at the return and m_host stays null.
    if (const std::optional<QString> failure = host->listen(storedPort)) {
        // The clinic works on without tablets; the stored port stays for the next start.
        qCWarning(lcLan) << "the LAN server could not listen on port" << storedPort << "-" << qUtf8Printable(*failure);
        co_return;
    }
    // Stored before the next await, so that a stop arriving while the tablets' addresses are read
    // finds the host and can cut it.
    m_host = std::move(host);
    try {
        co_await m_host->server()->knowPairedTablets();
    } catch (const std::exception& e) {
        // The tablets are let into the kept slots again at their next request.
        qCWarning(lcLan) << "the paired tablets' addresses could not be read:" << e.what();
    }
    // stop may have cleared m_host during the await above.
    if (!m_host)
        co_return;
    // Taken from the host and not from storedPort, so the next start asks for the port that was
    // really in use.
    const int port = m_host->port();
    co_await m.device->saveLanPort(port);
    // handOver keeps m_host, so m_stopped has to be tested too: announcing now would take back the
    // name handOver has just freed. m_host needs no second test, because only stop clears it and
    // stop sets m_stopped first.
    if (m_stopped || !m.mdns)
        co_return;

    if (const std::optional<QString> reason = m_host->announce(identity.code, identity.name))
        qCDebug(lcLan) << "the clinic is not announced by mDNS:" << *reason;
}

// Sets m_stopped before anything else, so that a serveCounter still waiting gives up when it
// resumes.
async::OwnedTask<void> LanServing::stop() {
    m_stopped = true;
    // Done even when no server runs, since cloudCode fills the cache without one.
    m_cachedCode.reset();
    if (!m_host)
        co_return;
    // The host is reset last because the awaited unannounce still runs on it.
    m_host->cut();
    co_await m_host->unannounce();
    m_host.reset();
}

// Calls close where stop calls cut, and keeps m_host so that requests already begun have a server
// to finish on. The cached pairing code is left alone.
async::OwnedTask<void> LanServing::handOver() {
    m_stopped = true;
    if (!m_host)
        co_return;
    m_host->close();
    co_await m_host->unannounce();
}

async::OwnedTask<ShowCloudCode> LanServing::cloudCode(bool forceNew) {
    const qint64 now = m.clock();
    // The expiry must lie strictly after now: a code with expiresAt 1,600,000 is reused at
    // 1,599,999 and replaced at 1,600,000.
    if (!forceNew && m_cachedCode && !m_cachedCode->used && m_cachedCode->expiresAt > now) {
        ShowCloudCode cached;
        cached.code = m_cachedCode->code;
        cached.expiresAt = m_cachedCode->expiresAt;
        co_return cached;
    }
    try {
        const std::optional<sync::CloudDevice> device = co_await cloudDeviceOf(*m.db, tenantId());
        if (!device)
            co_return noCode(kNotActivatedForCode);
        const QJsonObject reply = co_await m.cloud->showPairingCode(*device);
        const QJsonValue code = reply.value(QStringLiteral("code"));
        if (!code.isString())
            co_return noCode(kNoCodeSent);
        const std::optional<qint64> expiry = sync::jsonInteger(reply.value(QStringLiteral("expiresAt")));
        // The clock is read again after the request, so a lifetime counted here starts when the
        // code arrived and not when it was asked for.
        const qint64 fetchedAt = m.clock();
        // Without a readable expiry the code is taken to last kCodeLifetimeMs: fetched at
        // 1,000,000, it expires at 1,600,000, ten minutes later.
        CachedCode fresh{code.toString(), expiry.value_or(fetchedAt + kCodeLifetimeMs), false};
        // Reached only with a good reply, so a failed fetch, even a forced one, leaves the earlier
        // cached code in place.
        m_cachedCode = fresh;
        ShowCloudCode answer;
        answer.code = fresh.code;
        answer.expiresAt = fresh.expiresAt;
        co_return answer;
    } catch (const sync::ApiException& e) {
        // The cloud answered but refused this device, which another try does not mend; other API
        // errors pass on their own message.
        if (e.status() == 401 || e.status() == 403)
            co_return noCode(kNotRecognised);
        co_return noCode(e.message());
    } catch (...) {
        co_return noCode(kCodeUnreachable);
    }
}

async::OwnedTask<std::optional<TabletPairingCode>> LanServing::cloudCodeForPairedTablet() {
    if (!m.identity)
        co_return std::nullopt;
    const ShowCloudCode answer = co_await cloudCode();
    if (!answer.code || !m.identity)
        co_return std::nullopt;
    // Compared by code because the cache may have been replaced or cleared during the await.
    // Marking the code used makes cloudCode pass over it next time.
    if (m_cachedCode && m_cachedCode->code == *answer.code)
        m_cachedCode->used = true;
    co_return TabletPairingCode{*answer.code, m.identity->tenantId};
}

QCoro::Task<QList<db::PairedDevice>> LanServing::pairedDevices() {
    if (!m.pairing)
        co_return QList<db::PairedDevice>();
    QList<db::PairedDevice> devices = co_await m.pairing->devices();
    co_return devices;
}

async::OwnedTask<QList<InternetDevice>> LanServing::internetDevices() {
    try {
        const std::optional<sync::CloudDevice> device = co_await cloudDeviceOf(*m.db, tenantId());
        if (!device)
            co_return QList<InternetDevice>();
        const QJsonObject reply = co_await m.cloud->pairedCounters(*device);
        co_return internetDevicesIn(reply);
    } catch (...) {
        co_return QList<InternetDevice>();
    }
}

// A failure in pairedDevices ends the whole call, but internetDevices turns its own into an empty
// list, so the LAN tablets are still listed without a connection.
async::OwnedTask<QList<PairedPharmacy>> LanServing::pharmaciesPaired() {
    const QList<db::PairedDevice> lan = co_await pairedDevices();
    const QList<InternetDevice> internet = co_await internetDevices();
    QList<PairedPharmacy> pharmacies;
    for (const db::PairedDevice& device : lan) {
        if (!device.revokedAt)
            pharmacies.append(PairedPharmacy{device.id, device.name});
    }
    // The two lists are joined as they stand, without matching ids between them.
    for (const InternetDevice& device : internet)
        pharmacies.append(PairedPharmacy{device.id, device.name});
    co_return pharmacies;
}

QList<AnnouncedPharmacy> LanServing::announcedPharmacies() {
    QList<AnnouncedPharmacy> announced;
    if (!m.pairing)
        return announced;
    for (const lan::PharmacyAnnouncement& tablet : m.pairing->pendingPharmacies(m.clock()))
        announced.append(AnnouncedPharmacy{tablet.fingerprint, tablet.name, tablet.platform});
    return announced;
}

QCoro::Task<QStringList> LanServing::lanAddresses() {
    QStringList addresses;
    // A port also proves that m_host is set, and it is dereferenced below without another test.
    if (!lanPort())
        co_return addresses;
    try {
        addresses = m_host->addresses();
    } catch (const std::exception& e) {
        qCDebug(lcLan) << "the network interfaces could not be listed:" << e.what();
    }
    co_return addresses;
}

QCoro::Task<bool> LanServing::mayNow(QString userId, domain::Permission permission) {
    db::ClinicDatabase* database = m.db;
    db::UsersTable* users = &database->users();
    // The query leaves out deleted rows and the test below inactive ones, so an unknown, deleted
    // or deactivated account is refused alike.
    const db::Query query(users->id.eq(userId) && users->deletedAt.isNull());
    const std::optional<db::User> row = co_await database->selectOptional(*users, query);
    if (!row || !row->active)
        co_return false;
    try {
        co_return lan::LanServer::permissionsFor(*row).contains(permission);
    } catch (...) {
        co_return false; // grants this computer cannot read allow nothing
    }
}

async::OwnedTask<void> LanServing::revokeDevice(QString deviceId, QString actorUserId) {
    // The account as it stands now, not as it was at sign-in: a right taken away meanwhile
    // is gone.
    const bool allowed = co_await mayNow(actorUserId, domain::Permission::manageClinicSettings);
    if (!allowed)
        throw NotAllowedError(kRevokeNotAllowed);
    // The revocation comes before the audit event, so a pairing failure that throws leaves no
    // entry claiming the device was revoked.
    if (m.pairing)
        co_await m.pairing->revoke(deviceId, m.clock());
    if (m.reception) {
        services::AuditContext context;
        context.actorUserId = actorUserId;
        services::AuditEvent event;
        event.action = QStringLiteral("device.revoked");
        event.entity = QStringLiteral("device");
        event.entityId = deviceId;
        QCoro::Task<void> recording = m.reception->context.recordEvent(std::move(context), std::move(event));
        co_await std::move(recording);
    }
}

} // namespace qv::app
