#pragma once

// What belongs to this one computer and never syncs: which clinic it serves, the LAN
// server's port and the random secrets the LAN server signs with. A thin layer over the
// database's device-state operations; onboarding and the services share one store.

#include "db/database.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace qv::db {

// The clinic this computer belongs to.
struct ClinicIdentity {
    QString tenantId; // the clinic's id in the cloud
    QString code;     // the clinic code (patient-code and bill-number prefix)
    QString name;     // the clinic's name as shown

    bool operator==(const ClinicIdentity&) const = default;
};

class DeviceStateStore {
public:
    // The LAN port when none (or an unreadable one) is stored.
    static constexpr int kDefaultLanPort = 8443;
    // The length of every secret in bytes.
    static constexpr int kSecretBytes = 32;

    // clock: milliseconds since the epoch, stamped on every write.
    DeviceStateStore(ClinicDatabase& db, std::function<qint64()> clock);

    // The stored identity; none unless all three keys are stored (an empty text counts).
    QCoro::Task<std::optional<ClinicIdentity>> identity();
    // Writes tenant id, code and name, in that order, each a write of its own.
    QCoro::Task<void> saveIdentity(ClinicIdentity identity);
    // Deletes the three identity keys; the port, the secrets and every other key stay.
    QCoro::Task<void> forgetIdentity();

    // The stored port when it is ASCII digits naming 0 to 65535; else 8443. 0 asks the LAN
    // server to pick a free port.
    QCoro::Task<int> lanPort();
    QCoro::Task<void> saveLanPort(int port);

    // The 32-byte secret stored under key. A stored value is used only when it is exactly
    // the padded standard base64 of 32 bytes; anything else (none, damaged, short) is
    // replaced by 32 fresh bytes from the system's secure source, stored and returned.
    QCoro::Task<QByteArray> secret(QString key);

    ClinicDatabase& database() const { return m_db; }
    qint64 now() const { return m_clock(); }

private:
    ClinicDatabase& m_db;
    std::function<qint64()> m_clock;
};

// The port named by text (ASCII digits only, 0 to 65535), or none.
std::optional<int> parseLanPort(const QString& text);

// The 32 bytes of a stored secret's text, or none when the text is not exactly the padded
// standard base64 of 32 bytes.
std::optional<QByteArray> parseSecret(const QString& text);

} // namespace qv::db
