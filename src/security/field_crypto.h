#pragma once

// The field cipher that seals every confidential column, the blind index that lets a
// sealed mobile number be found again, and the check of the keys the cloud issues.

#include "domain/errors.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <stdexcept>

namespace qv::security {

// A value could not be opened, or issued keys were refused. The message is the sentence
// the caller reports.
class ClinicalCryptoError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Cipher> {
public:
    explicit ClinicalCryptoError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
    QString toString() const { return QStringLiteral("ClinicalCryptoError: ") + message(); }
};

// The key pair of one clinic: the AES-256 data key and the HMAC-SHA-256 index key, both
// 32 bytes and never equal. Only parseIssuedKeys makes one, so every pair in the program
// has passed its checks.
class TenantKeys {
public:
    const QByteArray& dataKey() const { return m_dataKey; }
    const QByteArray& indexKey() const { return m_indexKey; }

    friend bool operator==(const TenantKeys& a, const TenantKeys& b) {
        return a.m_dataKey == b.m_dataKey && a.m_indexKey == b.m_indexKey;
    }

private:
    TenantKeys(QByteArray dataKey, QByteArray indexKey)
        : m_dataKey(std::move(dataKey))
        , m_indexKey(std::move(indexKey)) {}
    friend TenantKeys parseIssuedKeys(const QVariantMap& issued);

    QByteArray m_dataKey;
    QByteArray m_indexKey;
};

// Length of the fixed head of a sealed value: 12-byte nonce, then the 16-byte tag.
inline constexpr int kSealedOverhead = 28;

// Seals the UTF-8 bytes of a text with AES-256-GCM under the data key and a fresh nonce,
// laid out as nonce, tag, ciphertext. Absent stays absent (never a sealed empty text).
std::optional<QByteArray> sealField(const TenantKeys& keys, const std::optional<QString>& value);

// Opens a sealed value. Throws ClinicalCryptoError "encrypted field is truncated" below
// 28 bytes, and the tamper message when the tag does not verify or the plaintext is not
// well-formed UTF-8. Absent stays absent.
std::optional<QString> openField(const TenantKeys& keys, const std::optional<QByteArray>& sealed);

// openField for readers that show what they can: a value that cannot be opened
// (ClinicalCryptoError) gives `fallback` instead. Absent still gives absent.
std::optional<QString> openFieldOr(const TenantKeys& keys, const std::optional<QByteArray>& sealed,
                                   const std::optional<QString>& fallback);

// The form a mobile number (or any searched text) is indexed by: the last ten digits of a
// phone-like text with at least ten digits, otherwise the trimmed text in lower case.
QString normaliseForIndex(const QString& value);

// 64 lower-case hexadecimal characters of HMAC-SHA-256 under the index key over the
// normalised text; absent when the normalised text is empty.
std::optional<QString> blindIndex(const TenantKeys& keys, const QString& value);

// Checks the keys of an activation answer ("data" and "index", standard base64 of 32
// bytes each, different from each other). Throws ClinicalCryptoError.
TenantKeys parseIssuedKeys(const QVariantMap& issued);
TenantKeys parseIssuedKeys(const QJsonObject& issued);

} // namespace qv::security
