#pragma once

// PairingService: recognises the device tokens of paired tablets (a tablet is paired by
// signing in over the LAN; pairing codes are always refused).

#include "async/owned_task.h"
#include "db/database.h"
#include "domain/errors.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

class QTimer;

namespace qv::lan {

namespace pairing {
// The SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits: the stored
// form of a device token.
QString sha256Hex(const QString& text);
} // namespace pairing

// A refused pairing: a stable code and a sentence. Answered 403.
class PairingError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Forbidden> {
public:
    PairingError(QString error, QString message)
        : std::runtime_error(message.toStdString())
        , m_error(std::move(error))
        , m_message(std::move(message)) {}
    const QString& error() const { return m_error; }
    const QString& message() const { return m_message; }

private:
    QString m_error;
    QString m_message;
};

// A tablet waiting to be paired, as it announced itself (kept in memory only).
struct PharmacyAnnouncement {
    QString fingerprint; // trimmed, never empty
    QString name;        // "Pharmacy tablet" when none was given
    std::optional<QString> platform;
    qint64 at = 0;
};

inline constexpr qint64 kDeviceTokenLifetimeMs = 315'360'000'000LL; // 3,650 days
inline constexpr qint64 kAnnouncementLifetimeMs = 900'000;          // 15 minutes
inline constexpr int kMaxAnnouncements = 32;
inline constexpr int kMaxAnnouncedText = 200; // UTF-16 code units of a name or platform
// Last-seen writes of one device at most this often: each is a whole write transaction, and
// a busy tablet would otherwise hold the database thread with one per request.
inline constexpr std::chrono::milliseconds kTouchSpacing{1000};

class PairingService {
public:
    // deviceKey: the 32-byte key that signs device tokens. touchSpacing: how long after one
    // device's last-seen write its next one waits (touches meanwhile merge into it).
    PairingService(db::ClinicDatabase& db, QByteArray deviceKey,
                   std::chrono::milliseconds touchSpacing = kTouchSpacing);
    // A touch still waiting out its spacing is dropped: it would only have moved the
    // last-seen time by less than the spacing.
    ~PairingService();
    PairingService(const PairingService&) = delete;
    PairingService& operator=(const PairingService&) = delete;

    // The paired, unrevoked device whose token this is, when the token verifies at now.
    async::OwnedTask<std::optional<db::PairedDevice>> verify(std::optional<QString> token, qint64 now);
    // verify in two halves, for callers that read more in the same job: the digest of a
    // token that verifies at now (nothing for an absent, forged or expired one), then, inside
    // a running job, the paired, unrevoked device whose row holds that digest.
    std::optional<QString> verifiedDigest(const std::optional<QString>& token, qint64 now) const;
    static std::optional<db::PairedDevice> deviceByDigest(db::Transaction& tx, const db::PairedDevicesTable& table,
                                                          const QString& digest);
    // Whether a revoked device's row holds this token's digest (signature and expiry unchecked).
    async::OwnedTask<bool> wasRevoked(std::optional<QString> token);
    // Pairing by code is not offered: always fails with PairingError "PAIRING_REFUSED".
    QCoro::Task<void> pair(QString code);

    // Marks the device as seen now (and from that address, when given). Touches of one
    // device that are still queued merge into the newest, so a busy tablet costs at most one
    // waiting write; a device written less than the spacing ago waits out the rest of it, so
    // a busy tablet costs at most one write per spacing. Failures are dropped: a touch never
    // fails a request.
    async::OwnedTask<void> touch(QString deviceId, qint64 now, std::optional<QString> address);

    // Admits a tablet at sign-in and gives its new device token. A tablet whose trimmed
    // fingerprint matches an unrevoked row is re-admitted on that row (new token, the old one
    // stops matching); otherwise a new row "dev-<local time>-<random hex>" is made. A blank
    // fingerprint is stored as empty text and never matches; none sent is stored as NULL.
    async::OwnedTask<QString> admit(QString name, qint64 now, std::optional<QString> fingerprint,
                                    std::optional<QString> platform);

    // Remembers a tablet that asks to be paired (blank fingerprint: nothing). The newest
    // kMaxAnnouncements are kept; name and platform are cut to kMaxAnnouncedText.
    void announce(const QString& fingerprint, const QString& name, qint64 now, const std::optional<QString>& platform);
    // The announcements younger than 15 minutes at now, newest first (older ones are dropped).
    QList<PharmacyAnnouncement> pendingPharmacies(qint64 now);

    // Every paired_devices row, revoked ones included, in the table's order.
    async::OwnedTask<QList<db::PairedDevice>> devices();
    // Marks the device revoked at now; its token is refused from then on.
    async::OwnedTask<void> revoke(QString deviceId, qint64 now);

    // Owns the service's operations: none resumes once the service is gone.
    const async::Lifetime& lifetime() const { return m_life; }

private:
    async::Lifetime m_life;
    struct PendingTouch;
    struct AdmitValues {
        QString newId;
        QString name;
        std::optional<QString> fingerprint;     // trimmed
        std::optional<QString> platform;        // as sent
        std::optional<QString> trimmedPlatform; // trimmed, none when blank
        qint64 now = 0;
    };
    // The database jobs, built outside any coroutine frame.
    static QCoro::Task<int> touchJob(db::ClinicDatabase& db, std::shared_ptr<PendingTouch> pending, QString deviceId);
    static QCoro::Task<QString> admitJob(db::ClinicDatabase& db, QByteArray key, AdmitValues values);
    static QCoro::Task<std::optional<db::PairedDevice>> deviceJob(db::ClinicDatabase& db, QString digest);
    async::OwnedTask<std::optional<db::PairedDevice>> rowForToken(QString token);
    async::OwnedTask<void> writeTouch(QString deviceId, std::shared_ptr<PendingTouch> pending);
    void writeDueTouches();
    void forgetAnnouncement(const QString& fingerprint);

    db::ClinicDatabase& m_db;
    QByteArray m_deviceKey;
    QList<PharmacyAnnouncement> m_announcements; // oldest first
    std::chrono::milliseconds m_touchSpacing;
    QHash<QString, std::shared_ptr<PendingTouch>> m_touches;
    QHash<QString, std::chrono::steady_clock::time_point> m_lastTouchWrites; // when each device's last write began
    std::unique_ptr<QTimer> m_touchTimer;                                    // writes the touches that waited
};

} // namespace qv::lan
