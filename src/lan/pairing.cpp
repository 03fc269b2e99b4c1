/*
 * Issues and recognises the device tokens of tablets, keeping only each token's SHA-256 digest in
 * the paired-devices table. admit issues a token for a new or known row, verify checks a token's
 * signature and expiry before looking its digest up, and revoke marks the row but keeps it.
 * Last-seen times take a merging path: touch collects values in a PendingTouch, and writeTouch
 * queues the job that reads them. The announcements and touch maps live in memory and are changed
 * without a lock; only PendingTouch has a mutex, because the database worker reads it too.
 */
#include "lan/pairing.h"

#include "domain/error_log.h"
#include "lan/logging.h"

#include "security/tokens.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QTimer>

#include <mutex>

namespace qv::lan {

namespace {

// Keeps kMaxAnnouncedText UTF-16 units or one fewer: when the unit at index 199 is a high
// surrogate, its partner sits at index 200 and would be lost, so 199 units are kept.
QString clipped(const QString& text) {
    if (text.size() <= kMaxAnnouncedText)
        return text;
    // Never cut a surrogate pair in two.
    const int cut = text.at(kMaxAnnouncedText - 1).isHighSurrogate() ? kMaxAnnouncedText - 1 : kMaxAnnouncedText;
    return text.left(cut);
}

// The random part is a 32-bit number in unpadded hex (255 gives "ff"), so ids vary in length. It
// tells apart tablets admitted in the same millisecond.
QString newDeviceId(qint64 now) {
    return QStringLiteral("dev-") +
           QDateTime::fromMSecsSinceEpoch(now).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           QStringLiteral("-") + QString::number(QRandomGenerator::system()->generate(), 16);
}

} // namespace

// One device's unwritten last-seen values, shared by the UI loop, which merges touches in, and the
// database worker, which reads them. The mutex covers at, address and taken.
struct PairingService::PendingTouch {
    std::mutex mutex;
    qint64 at = 0;
    std::optional<QString> address;
    bool taken = false;   // the worker has read the values; later touches need a job of their own
    bool waiting = false; // waiting out the spacing, no job queued yet (UI loop only)
};

// The values are read when the job runs, not when it is queued, so touches merged in meanwhile are
// written too. The lambda holds its own share of pending, which keeps it alive even if m_touches
// drops or replaces the entry.
QCoro::Task<int> PairingService::touchJob(db::ClinicDatabase& db, std::shared_ptr<PendingTouch> pending,
                                          QString deviceId) {
    const db::PairedDevicesTable* table = &db.pairedDevices();
    return db.run([pending, table, deviceId](db::Transaction& tx) {
        db::PairedDevicesCompanion change;
        {
            // Taking the values and setting taken under one lock means a touch either gets in
            // before the read or sees taken and starts a new entry. The lock ends before the
            // update, so touch does not wait for the write.
            std::lock_guard lock(pending->mutex);
            pending->taken = true;
            change.lastSeenAt = std::optional<qint64>(pending->at);
            if (pending->address)
                change.lastAddress = pending->address;
        }
        return tx.update(*table, change, table->id.eq(deviceId));
    });
}

QString pairing::sha256Hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

PairingService::PairingService(db::ClinicDatabase& db, QByteArray deviceKey, std::chrono::milliseconds touchSpacing)
    : m_db(db)
    , m_deviceKey(std::move(deviceKey))
    , m_touchSpacing(touchSpacing)
    , m_touchTimer(std::make_unique<QTimer>()) {
    m_touchTimer->setSingleShot(true);
    // The timer is also the context object, so the connection ends with the timer, which the
    // service owns; the captured this cannot outlive it.
    QObject::connect(m_touchTimer.get(), &QTimer::timeout, m_touchTimer.get(), [this] { writeDueTouches(); });
}

PairingService::~PairingService() {
    // Ended before the members are destroyed, since a resumed operation would use m_db and
    // m_touches.
    m_life.end();
}

// Returns revoked rows as well, unlike deviceByDigest; wasRevoked depends on that.
async::OwnedTask<std::optional<db::PairedDevice>> PairingService::rowForToken(QString token) {
    auto& table = m_db.pairedDevices();
    const db::Query byDigest(table.tokenSha256.eq(pairing::sha256Hex(token)), {}, 1);
    QCoro::Task<std::optional<db::PairedDevice>> reading = m_db.selectOptional(table, byDigest);
    std::optional<db::PairedDevice> row = co_await reading;
    co_return row;
}

std::optional<QString> PairingService::verifiedDigest(const std::optional<QString>& token, qint64 now) const {
    if (!token || token->isEmpty())
        return std::nullopt;
    // Only an invalid token becomes "no digest"; another kind of exception passes on to the
    // caller.
    try {
        security::verifyToken(m_deviceKey, *token, now);
    } catch (const security::TokenInvalidError&) {
        return std::nullopt;
    }
    return pairing::sha256Hex(*token);
}

std::optional<db::PairedDevice> PairingService::deviceByDigest(db::Transaction& tx, const db::PairedDevicesTable& table,
                                                               const QString& digest) {
    auto row = tx.selectOptional(table, db::Query(table.tokenSha256.eq(digest), {}, 1));
    // A revoked row still holds its digest, so the query finds it and it must be turned away here.
    if (!row || row->revokedAt)
        return std::nullopt;
    return row;
}

QCoro::Task<std::optional<db::PairedDevice>> PairingService::deviceJob(db::ClinicDatabase& db, QString digest) {
    const db::PairedDevicesTable* table = &db.pairedDevices();
    return db.run([table, digest](db::Transaction& tx) { return deviceByDigest(tx, *table, digest); });
}

// The token is checked before a job is queued, so an absent, forged or expired one costs no
// database read.
async::OwnedTask<std::optional<db::PairedDevice>> PairingService::verify(std::optional<QString> token, qint64 now) {
    const std::optional<QString> digest = verifiedDigest(token, now);
    if (!digest)
        co_return std::nullopt;
    co_return co_await deviceJob(m_db, *digest);
}

// admitJob does not reuse revoked rows, so a revoked token's digest stays and is still found here.
// A token replaced by re-admission matches no row and gives false.
async::OwnedTask<bool> PairingService::wasRevoked(std::optional<QString> token) {
    if (!token || token->isEmpty())
        co_return false;
    const auto row = co_await rowForToken(*token);
    co_return row && row->revokedAt.has_value();
}

async::OwnedTask<void> PairingService::touch(QString deviceId, qint64 now, std::optional<QString> address) {
    if (const auto found = m_touches.constFind(deviceId); found != m_touches.constEnd()) {
        std::lock_guard lock((*found)->mutex);
        // Not read by the worker yet, so the entry is updated in place, whether it waits for the
        // timer or its job is queued. Once taken, a change would go unwritten, so a new entry
        // replaces it below.
        if (!(*found)->taken) {
            (*found)->at = now;
            if (address) // a touch without an address leaves the last known one
                (*found)->address = std::move(address);
            co_return;
        }
    }
    auto pending = std::make_shared<PendingTouch>();
    pending->at = now;
    pending->address = std::move(address);
    m_touches.insert(deviceId, pending);
    const auto last = m_lastTouchWrites.constFind(deviceId);
    // With a spacing of 1000 ms and a write begun at 0, a touch at 300 waits about 700 ms, and one
    // at 600 merges into it. A timer already running is left alone, as writeDueTouches starts it
    // again for whatever is not yet due.
    if (last != m_lastTouchWrites.constEnd() && std::chrono::steady_clock::now() < *last + m_touchSpacing) {
        // Written when the spacing has passed; touches until then merge into this one.
        pending->waiting = true;
        if (!m_touchTimer->isActive())
            m_touchTimer->start(std::chrono::duration_cast<std::chrono::milliseconds>(
                *last + m_touchSpacing - std::chrono::steady_clock::now()));
        co_return;
    }
    co_await writeTouch(deviceId, pending);
}

async::OwnedTask<void> PairingService::writeTouch(QString deviceId, std::shared_ptr<PendingTouch> pending) {
    // Noted before the write, so the spacing runs from its start and a failed write counts as
    // well.
    m_lastTouchWrites.insert(deviceId, std::chrono::steady_clock::now());
    try {
        co_await touchJob(m_db, pending, deviceId);
    } catch (...) {
        // A touch never fails the request it belongs to.
        qCInfo(lcLan).noquote() << "A paired device's last-seen time was not written:"
                                << domain::errorText(std::current_exception());
    }
    // While the job ran, a later touch may have put its own entry under this id; removing that one
    // would lose its values.
    if (m_touches.value(deviceId) == pending)
        m_touches.remove(deviceId);
}

void PairingService::writeDueTouches() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    // Collected first and started afterwards, because writeTouch can remove entries from
    // m_touches, which must not happen during the iteration.
    QList<std::pair<QString, std::shared_ptr<PendingTouch>>> due;
    for (auto it = m_touches.cbegin(); it != m_touches.cend(); ++it) {
        if (!it.value()->waiting)
            continue;
        const auto at = m_lastTouchWrites.value(it.key()) + m_touchSpacing;
        if (at <= now)
            due.append({it.key(), it.value()});
        else if (!next || at < *next)
            next = at;
    }
    for (auto& [deviceId, pending] : due) {
        // Cleared before the write starts, so a later timer run does not start the same entry
        // again.
        pending->waiting = false;
        writeTouch(deviceId, pending); // started, not awaited
    }
    // The cast drops fractions of a millisecond: 0.4 ms left would become 0 and fire too early,
    // while the added millisecond makes it 1.
    if (next)
        m_touchTimer->start(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now) +
                            std::chrono::milliseconds(1));
}

void PairingService::forgetAnnouncement(const QString& fingerprint) {
    m_announcements.removeIf([&](const PharmacyAnnouncement& a) { return a.fingerprint == fingerprint; });
}

async::OwnedTask<QString> PairingService::admit(QString name, qint64 now, std::optional<QString> fingerprint,
                                                std::optional<QString> platform) {
    if (fingerprint)
        fingerprint = fingerprint->trimmed();
    // Being admitted ends the tablet's wait, so it leaves the pending list.
    if (fingerprint && !fingerprint->isEmpty())
        forgetAnnouncement(*fingerprint);
    const QString trimmedName = name.trimmed();
    const QString deviceName = trimmedName.isEmpty() ? QStringLiteral("Pharmacy tablet") : trimmedName;
    std::optional<QString> trimmedPlatform;
    if (platform)
        trimmedPlatform = platform->trimmed().isEmpty() ? std::nullopt : std::optional<QString>(platform->trimmed());

    AdmitValues values{newDeviceId(now), deviceName, fingerprint, platform, trimmedPlatform, now};
    const QString token = co_await admitJob(m_db, m_deviceKey, std::move(values));
    co_return token;
}

QCoro::Task<QString> PairingService::admitJob(db::ClinicDatabase& db, QByteArray key, AdmitValues v) {
    // Finding the fingerprint's row and writing it are one transaction.
    const db::PairedDevicesTable* table = &db.pairedDevices();
    return db.transaction([table, key, v](db::Transaction& tx) {
        const auto& [newId, deviceName, fingerprint, platform, trimmedPlatform, now] = v;
        std::optional<db::PairedDevice> found;
        if (fingerprint && !fingerprint->isEmpty())
            found = tx.selectOptional(
                *table, db::Query(table->fingerprint.eq(*fingerprint) && table->revokedAt.isNull(), {}, 1));
        // The id is settled before the token is issued, because the token is made for that id; a
        // re-admitted tablet keeps its old one.
        const QString id = found ? found->id : newId;
        const QString issued = security::issueToken(key, id, now, kDeviceTokenLifetimeMs);
        if (found) {
            // Only the fields set here change, so pairedAt keeps the time of the first pairing.
            db::PairedDevicesCompanion change;
            change.name = deviceName;
            change.tokenSha256 = pairing::sha256Hex(issued);
            change.lastSeenAt = std::optional<qint64>(now);
            // When no platform was sent, the stored one stays.
            if (platform)
                change.platform = platform;
            tx.update(*table, change, table->id.eq(id));
        } else {
            auto row = db::PairedDevicesCompanion::insert(
                {.id = id, .name = deviceName, .tokenSha256 = pairing::sha256Hex(issued), .pairedAt = now});
            row.fingerprint = fingerprint;
            row.platform = trimmedPlatform;
            row.lastSeenAt = std::optional<qint64>();
            row.lastAddress = std::optional<QString>();
            // An empty revokedAt is what marks the row as paired, both in deviceByDigest and in
            // the fingerprint lookup above.
            row.revokedAt = std::optional<qint64>();
            tx.insert(*table, row);
        }
        return issued;
    });
}

void PairingService::announce(const QString& fingerprint, const QString& name, qint64 now,
                              const std::optional<QString>& platform) {
    const QString print = fingerprint.trimmed();
    if (print.isEmpty())
        return;
    // Announcing again replaces the earlier entry and moves it to the end, so a tablet appears
    // once and the list stays oldest first.
    forgetAnnouncement(print);
    const QString trimmedName = name.trimmed();
    PharmacyAnnouncement announcement;
    announcement.fingerprint = print;
    announcement.name = clipped(trimmedName.isEmpty() ? QStringLiteral("Pharmacy tablet") : trimmedName);
    if (platform && !platform->trimmed().isEmpty())
        announcement.platform = clipped(platform->trimmed());
    announcement.at = now;
    m_announcements.append(announcement);
    // A 33rd tablet pushes out the one that announced longest ago, which bounds the memory that
    // announcements can take.
    while (m_announcements.size() > kMaxAnnouncements)
        m_announcements.removeFirst();
}

QList<PharmacyAnnouncement> PairingService::pendingPharmacies(qint64 now) {
    // The limit itself counts as too old: an age of 899,999 ms stays, 900,000 ms goes.
    m_announcements.removeIf([now](const PharmacyAnnouncement& a) { return now - a.at >= kAnnouncementLifetimeMs; });
    QList<PharmacyAnnouncement> newestFirst(m_announcements.crbegin(), m_announcements.crend());
    return newestFirst;
}

async::OwnedTask<QList<db::PairedDevice>> PairingService::devices() {
    co_return co_await m_db.select(m_db.pairedDevices());
}

// The row and its digest stay, which lets wasRevoked tell a revoked tablet from an unknown one.
// Revoking again overwrites the earlier time.
async::OwnedTask<void> PairingService::revoke(QString deviceId, qint64 now) {
    auto& table = m_db.pairedDevices();
    db::PairedDevicesCompanion change;
    change.revokedAt = std::optional<qint64>(now);
    co_await m_db.update(table, change, table.id.eq(deviceId));
}

QCoro::Task<void> PairingService::pair(QString code) {
    Q_UNUSED(code);
    throw PairingError(QStringLiteral("PAIRING_REFUSED"),
                       QStringLiteral("That code did not work. Ask the clinic to show a new one."));
    // Never reached, but it makes this function a coroutine: the exception is kept in the task and
    // thrown when that is awaited, not by the call itself.
    co_return;
}

} // namespace qv::lan
