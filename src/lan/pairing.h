#pragma once

// PairingService: recognises the device tokens of paired tablets (a tablet is paired by
// signing in over the LAN; pairing codes are always refused).

#include "db/database.h"
#include "domain/errors.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <optional>
#include <stdexcept>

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

class PairingService {
public:
    // deviceKey: the 32-byte key that signs device tokens.
    PairingService(db::ClinicDatabase& db, QByteArray deviceKey);

    // The paired, unrevoked device whose token this is, when the token verifies at now.
    QCoro::Task<std::optional<db::PairedDevice>> verify(std::optional<QString> token, qint64 now);
    // Whether a revoked device's row holds this token's digest (signature and expiry unchecked).
    QCoro::Task<bool> wasRevoked(std::optional<QString> token);
    // Pairing by code is not offered: always fails with PairingError "PAIRING_REFUSED".
    QCoro::Task<void> pair(QString code);

private:
    QCoro::Task<std::optional<db::PairedDevice>> rowForToken(QString token);

    db::ClinicDatabase& m_db;
    QByteArray m_deviceKey;
};

} // namespace qv::lan
