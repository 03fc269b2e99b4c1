#include "security/tokens.h"

#include "security/codecs.h"
#include "security/openssl_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>

namespace qv::security {

namespace {

const QString kMalformed = QStringLiteral("malformed token");
const QString kBadSignature = QStringLiteral("token signature does not verify");
const QString kExpired = QStringLiteral("this session has expired");

QString signaturePart(const QByteArray& key, const QString& payloadPart) {
    const QByteArray message = encodeUtf8(payloadPart);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // HMAC takes a null key pointer as "no key"; an empty signing key must still be a key.
    static const unsigned char emptyKey = 0;
    const void* keyData = key.isEmpty() ? static_cast<const void*>(&emptyKey) : key.constData();
    if (HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size()), digest,
             &digestLength) == nullptr)
        throwOpenSslError("HMAC-SHA-256 failed");
    return base64UrlNoPad(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(digestLength)));
}

// A JSON string literal as a compact encoder writes it: quote and backslash escaped,
// control characters as short escapes or \u00XX, everything else as itself. A lone
// surrogate is written as its escape so the payload stays well-formed UTF-8.
void appendJsonString(QString& out, const QString& text) {
    static const char hex[] = "0123456789abcdef";
    auto appendEscape = [&out](char16_t u) {
        out.append(u"\\u");
        for (int shift = 12; shift >= 0; shift -= 4)
            out.append(QLatin1Char(hex[(u >> shift) & 0xF]));
    };
    out.append(u'"');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        switch (u) {
        case u'"':
            out.append(u"\\\"");
            break;
        case u'\\':
            out.append(u"\\\\");
            break;
        case u'\b':
            out.append(u"\\b");
            break;
        case u'\f':
            out.append(u"\\f");
            break;
        case u'\n':
            out.append(u"\\n");
            break;
        case u'\r':
            out.append(u"\\r");
            break;
        case u'\t':
            out.append(u"\\t");
            break;
        default:
            if (u < 0x20) {
                appendEscape(u);
            } else if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                out.append(text[i]);
                out.append(text[i + 1]);
                ++i;
            } else if (QChar::isSurrogate(u)) {
                appendEscape(u);
            } else {
                out.append(QChar(u));
            }
        }
    }
    out.append(u'"');
}

// now + lifetime without signed overflow: an expiry past the end of time saturates, so
// issuing never fails and never wraps into the past.
qint64 expiryOf(qint64 now, qint64 lifetime) {
    qint64 exp = 0;
    if (__builtin_add_overflow(now, lifetime, &exp))
        return lifetime > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return exp;
}

} // namespace

QString issueToken(const QByteArray& key, const QString& subject, qint64 now, qint64 lifetime) {
    QString json = QStringLiteral("{\"sub\":");
    appendJsonString(json, subject);
    json.append(QStringLiteral(",\"exp\":"));
    json.append(QString::number(expiryOf(now, lifetime)));
    json.append(u'}');
    const QString payloadPart = base64UrlNoPad(encodeUtf8(json));
    return payloadPart + u'.' + signaturePart(key, payloadPart);
}

QString verifyToken(const QByteArray& key, const QString& token, qint64 now) {
    const qsizetype dot = token.indexOf(u'.');
    if (dot <= 0 || dot == token.size() - 1)
        throw TokenInvalidError(kMalformed);
    const QString payloadPart = token.left(dot);
    const QString givenSignature = token.mid(dot + 1);

    QString expectedSignature;
    try {
        expectedSignature = signaturePart(key, payloadPart);
    } catch (const CryptoLibraryError&) {
        // Nothing but a refusal may leave verification.
        throw TokenInvalidError(kBadSignature);
    }
    if (!constantTimeEqualsString(expectedSignature, givenSignature))
        throw TokenInvalidError(kBadSignature);

    QJsonObject payload;
    try {
        const QByteArray json = base64UrlDecode(payloadPart);
        if (!isValidUtf8(json))
            throw TokenInvalidError(kMalformed);
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            throw TokenInvalidError(kMalformed);
        payload = document.object();
    } catch (const DecodingError&) {
        throw TokenInvalidError(kMalformed);
    }

    // Compared as integers, exact at any size; a fractional expiry (never issued here) as
    // a real.
    const QJsonValue exp = payload.value(QStringLiteral("exp"));
    if (!exp.isDouble())
        throw TokenInvalidError(kExpired);
    constexpr qint64 kNotWhole = std::numeric_limits<qint64>::min();
    const qint64 whole = exp.toInteger(kNotWhole);
    if (whole == kNotWhole ? exp.toDouble() <= static_cast<double>(now) : whole <= now)
        throw TokenInvalidError(kExpired);

    const QJsonValue sub = payload.value(QStringLiteral("sub"));
    if (!sub.isString() || sub.toString().isEmpty())
        throw TokenInvalidError(kMalformed);
    return sub.toString();
}

} // namespace qv::security
