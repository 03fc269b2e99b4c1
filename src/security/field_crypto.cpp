/*
 * Encrypts single text values for storage under a clinic's data key and derives searchable digests
 * from them under its index key. parseIssuedKeys builds the key pair the other functions take.
 * sealField writes nonce, tag and ciphertext into one buffer; openField cuts the same layout
 * apart, has decryptInto verify it and only then decodes the text. Because a fresh nonce makes
 * equal texts seal differently, lookups rely on blindIndex, which hashes the form given by
 * normaliseForIndex. The cipher fetched by aes256Gcm is kept and shared by later calls.
 */
#include "security/field_crypto.h"

#include "security/codecs.h"
#include "security/constant_time.h"
#include "security/openssl_support.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace qv::security {

namespace {

// Nonce and tag lengths must add up to kSealedOverhead (12 + 16 = 28): buffers are sized by that
// constant, while pointers into them are placed by these two.
constexpr int kNonceLength = 12;
constexpr int kTagLength = 16;
constexpr int kKeyLength = 32;

const QString kTamperedMessage =
    QStringLiteral("this value could not be decrypted — it was tampered with, or the key is wrong");

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Fetched once: an implicit fetch on every initialisation costs a provider look-up per
// sealed value, and readers open every confidential column of every row they show.
const EVP_CIPHER* aes256Gcm() {
    // A throw from the initialiser leaves the static unset, so the next call tries the fetch
    // again. Once fetched, the cipher is held for the life of the process.
    static const EVP_CIPHER* cipher = [] {
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (fetched == nullptr)
            throwOpenSslError("AES-256-GCM is not available");
        return fetched;
    }();
    return cipher;
}

CipherContext newContext() {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throwOpenSslError("could not allocate a cipher context");
    return ctx;
}

auto* bytes(QByteArray& array) {
    return reinterpret_cast<unsigned char*>(array.data());
}

const auto* bytes(const QByteArray& array) {
    return reinterpret_cast<const unsigned char*>(array.constData());
}

// EVP takes lengths as int; longer values go through in pieces so no length is ever cut.
constexpr qsizetype kMaxPiece = qsizetype(1) << 30;

// The cap of 2^30 fits an int, so the cast is lossless: 2^30 + 5 bytes go through as one piece of
// 2^30 and one of 5.
int pieceLength(qsizetype remaining) {
    return static_cast<int>(std::min(remaining, kMaxPiece));
}

// Decrypts and verifies into plain (already sized to the ciphertext). Every failure of the
// library counts as a value that cannot be opened: callers are told one thing only.
bool decryptInto(const QByteArray& key, const unsigned char* nonce, const unsigned char* tag,
                 const unsigned char* cipherText, QByteArray& plain) {
    const EVP_CIPHER* cipher = nullptr;
    try {
        cipher = aes256Gcm();
    } catch (const CryptoLibraryError&) {
        return false;
    }
    // Built here and not through newContext, which would throw where this function must return
    // false.
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, bytes(key), nonce, nullptr) != 1)
        return false;
    // An empty ciphertext skips the loop, yet its tag is still checked below.
    for (qsizetype done = 0; done < plain.size();) {
        const int piece = pieceLength(plain.size() - done);
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), bytes(plain) + done, &written, cipherText + done, piece) != 1 ||
            written != piece)
            return false;
        done += piece;
    }
    // OpenSSL takes the expected tag through a non-const pointer but only reads it.
    int finalWritten = 0;
    // The expected tag has to be set before the final call, which does the comparison. Until that
    // succeeds, plain holds unverified bytes that must not be used. GCM produces no further output
    // here, so nothing is written through the pointer at the end of plain.
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, const_cast<unsigned char*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + plain.size(), &finalWritten) == 1;
}

// Whether the character counts as white space in an index normalisation: Unicode's
// White_Space property, the same set QString::trimmed removes.
bool isWhiteSpace(QChar c) {
    return c.isSpace();
}

// ASCII only, unlike QChar::isDigit: a digit of another script makes a text not phone-like in
// normaliseForIndex.
bool isAsciiDigit(QChar c) {
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

// Decodes one issued key by the steps every key shares; label names it in the messages.
QByteArray decodeIssuedKey(const QVariantMap& issued, const QString& label) {
    const QVariant value = issued.value(label);
    if (value.typeId() != QMetaType::QString || value.toString().isEmpty())
        throw ClinicalCryptoError(QStringLiteral("activation did not include the ") + label +
                                  QStringLiteral(" key for this clinic"));
    QByteArray key;
    try {
        key = base64Decode(value.toString());
    } catch (const DecodingError&) {
        throw ClinicalCryptoError(QStringLiteral("the ") + label + QStringLiteral(" key was not valid base64"));
    }
    // The cipher set-up reads the key through a bare pointer with no length, so a shorter key
    // would be read past its end.
    if (key.size() != kKeyLength)
        throw ClinicalCryptoError(QStringLiteral("the ") + label + QStringLiteral(" key must be 32 bytes, got ") +
                                  QString::number(key.size()));
    return key;
}

} // namespace

std::optional<QByteArray> sealField(const TenantKeys& keys, const std::optional<QString>& value) {
    if (!value)
        return std::nullopt;
    const QByteArray plain = encodeUtf8(*value);

    // The text "abc" gives 31 bytes: nonce at 0 to 11, tag at 12 to 27, ciphertext at 28 to 30.
    QByteArray sealed(kSealedOverhead + plain.size(), Qt::Uninitialized);
    unsigned char* nonce = bytes(sealed);
    unsigned char* tag = nonce + kNonceLength;
    unsigned char* cipherText = tag + kTagLength;

    // Drawn anew for each call, because repeating a nonce under one key breaks GCM's secrecy and
    // its authentication.
    if (RAND_bytes(nonce, kNonceLength) != 1)
        throwOpenSslError("the secure random source failed");

    CipherContext ctx = newContext();
    if (EVP_EncryptInit_ex2(ctx.get(), aes256Gcm(), bytes(keys.dataKey()), nonce, nullptr) != 1)
        throwOpenSslError("could not start AES-256-GCM encryption");
    for (qsizetype done = 0; done < plain.size();) {
        const int piece = pieceLength(plain.size() - done);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), cipherText + done, &written, bytes(plain) + done, piece) != 1 ||
            written != piece)
            throwOpenSslError("AES-256-GCM encryption failed");
        done += piece;
    }
    int finalWritten = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), cipherText + plain.size(), &finalWritten) != 1)
        throwOpenSslError("AES-256-GCM encryption failed");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag) != 1)
        throwOpenSslError("could not read the AES-256-GCM tag");
    return sealed;
}

std::optional<QString> openField(const TenantKeys& keys, const std::optional<QByteArray>& sealed) {
    if (!sealed)
        return std::nullopt;
    // Keeps the pointers below in range and the plaintext size from going negative. Exactly 28
    // bytes is allowed: that is a sealed empty text.
    if (sealed->size() < kSealedOverhead)
        throw ClinicalCryptoError(QStringLiteral("encrypted field is truncated"));

    const unsigned char* nonce = bytes(*sealed);
    const unsigned char* tag = nonce + kNonceLength;
    const unsigned char* cipherText = tag + kTagLength;

    QByteArray plain(sealed->size() - kSealedOverhead, Qt::Uninitialized);
    if (!decryptInto(keys.dataKey(), nonce, tag, cipherText, plain)) {
        clearOpenSslErrors();
        throw ClinicalCryptoError(kTamperedMessage);
    }
    try {
        return decodeUtf8Strict(plain);
    } catch (const DecodingError&) {
        throw ClinicalCryptoError(kTamperedMessage);
    }
}

std::optional<QString> openFieldOr(const TenantKeys& keys, const std::optional<QByteArray>& sealed,
                                   const std::optional<QString>& fallback) {
    try {
        return openField(keys, sealed);
    } catch (const ClinicalCryptoError&) {
        return fallback;
    }
}

QString normaliseForIndex(const QString& value) {
    const QString trimmed = value.trimmed();
    QString digits;
    bool phoneLike = !trimmed.isEmpty();
    for (QChar c : trimmed) {
        if (isAsciiDigit(c))
            digits.append(c);
        else if (c != u'+' && c != u'(' && c != u')' && c != u'-' && !isWhiteSpace(c))
            phoneLike = false;
    }
    // With "+91 98765-43210" the digits are 919876543210 and the result is 9876543210, so forms
    // with and without the country code match. "12345" has too few digits and falls through to the
    // lower-case form.
    if (phoneLike && digits.size() >= 10)
        return digits.right(10);
    return trimmed.toLower();
}

std::optional<QString> blindIndex(const TenantKeys& keys, const QString& value) {
    const QString normalised = normaliseForIndex(value);
    // Blank values get no index, otherwise they would all share one digest and match each other.
    if (normalised.isEmpty())
        return std::nullopt;
    const QByteArray message = encodeUtf8(normalised);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (HMAC(EVP_sha256(), keys.indexKey().constData(), static_cast<int>(keys.indexKey().size()), bytes(message),
             static_cast<size_t>(message.size()), digest, &digestLength) == nullptr)
        throwOpenSslError("HMAC-SHA-256 failed");
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(digestLength)).toHex());
}

TenantKeys parseIssuedKeys(const QVariantMap& issued) {
    QByteArray dataKey = decodeIssuedKey(issued, QStringLiteral("data"));
    QByteArray indexKey = decodeIssuedKey(issued, QStringLiteral("index"));
    if (constantTimeEquals(dataKey, indexKey))
        throw ClinicalCryptoError(QStringLiteral("the server issued the same key twice; refusing to store it"));
    return TenantKeys(std::move(dataKey), std::move(indexKey));
}

// A JSON number or null becomes a non-string variant, so decodeIssuedKey refuses it like a missing
// key.
TenantKeys parseIssuedKeys(const QJsonObject& issued) {
    return parseIssuedKeys(issued.toVariantMap());
}

} // namespace qv::security
