#pragma once

// Signed, expiring bearer tokens naming one subject (a staff member or a paired tablet),
// issued and verified by this computer alone.

#include "domain/errors.h"
#include "security/codecs.h"
#include "security/constant_time.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace qv::security {

// A token was refused; the message says why ("malformed token", "token signature does
// not verify" or "this session has expired").
class TokenInvalidError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Session> {
public:
    explicit TokenInvalidError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
    QString toString() const { return QStringLiteral("TokenInvalidError: ") + message(); }
};

// payload "." signature: the payload is base64url of {"sub":subject,"exp":now+lifetime}
// written compactly in that member order, the signature base64url of HMAC-SHA-256 under
// key over the payload's text. Times are milliseconds since the epoch.
QString issueToken(const QByteArray& key, const QString& subject, qint64 now, qint64 lifetime);

// Returns the subject of a token that verifies under key and has not expired at now.
// The signature is checked before anything in the payload is read, and the expiry before
// the subject. Throws TokenInvalidError and nothing else.
QString verifyToken(const QByteArray& key, const QString& token, qint64 now);

} // namespace qv::security
