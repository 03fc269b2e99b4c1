#include "security/password.h"

#include "domain/errors.h"
#include "security/codecs.h"
#include "security/constant_time.h"
#include "security/openssl_support.h"
#include "security/work_pool.h"

#include <QPromise>
#include <QStringList>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <optional>

namespace qv::security {

namespace {

constexpr qint64 kCost = 32768;
constexpr qint64 kBlockSize = 8;
constexpr qint64 kParallelism = 1;
constexpr int kSaltLength = 16;
constexpr int kKeyLength = 32;
constexpr int kMinimumPasswordLength = 5;

// The largest limits scrypt itself places on its parameters.
constexpr qint64 kScryptLimit = 16777215;

// What a stored hash may make this computer spend. Stored hashes arrive through sync, so
// their parameters are not ours to trust; ours need 32 MiB.
constexpr qint64 kMaxMemory = 256LL * 1024 * 1024;
constexpr qint64 kMaxParallelism = 16;
constexpr qint64 kMaxKeyLength = 64;

// OpenSSL also counts the p blocks and two spare rows; this bounds that total, so a
// stored hash with a huge r and a tiny N cannot reach gigabytes either.
constexpr quint64 kOpenSslMaxMemory = 512ULL * 1024 * 1024;

// A decimal integer with an optional sign and nothing else, or nothing when the text is
// not one. An integer too large for 64 bits is still an integer: it saturates, so the cost
// checks refuse it by raising like any other cost beyond the limits.
std::optional<qint64> parseDecimal(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        i = 1;
    }
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    bool saturated = false;
    for (; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u < u'0' || u > u'9')
            return std::nullopt;
        const int digit = u - u'0';
        if (!saturated && (__builtin_mul_overflow(value, 10, &value) ||
                           __builtin_add_overflow(value, negative ? -digit : digit, &value)))
            saturated = true;
    }
    if (saturated)
        return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    return value;
}

void checkParameters(qint64 n, qint64 r, qint64 p, qsizetype keyLength) {
    using domain::RangeError;
    if (n < 2 || (n & (n - 1)) != 0)
        throw RangeError(QStringLiteral("scrypt cost N must be a power of two of at least 2, got ") +
                         QString::number(n));
    if (r < 1)
        throw RangeError(QStringLiteral("scrypt block size r must be at least 1, got ") + QString::number(r));
    if (p < 1)
        throw RangeError(QStringLiteral("scrypt parallelism p must be at least 1, got ") + QString::number(p));
    if (n > kScryptLimit / r)
        throw RangeError(QStringLiteral("scrypt cost N is too large for block size ") + QString::number(r) +
                         QStringLiteral(", got ") + QString::number(n));
    if (r > kScryptLimit / p)
        throw RangeError(QStringLiteral("scrypt block size r is too large for parallelism ") + QString::number(p) +
                         QStringLiteral(", got ") + QString::number(r));
    // Both factors are at most kScryptLimit here, so the product fits in 64 bits.
    if (128 * r * n > kMaxMemory)
        throw RangeError(QStringLiteral("scrypt parameters ask for more than 256 MiB of memory, got ") +
                         QString::number(128 * r * n));
    if (p > kMaxParallelism)
        throw RangeError(QStringLiteral("scrypt parallelism p must be at most 16, got ") + QString::number(p));
    if (keyLength > kMaxKeyLength)
        throw RangeError(QStringLiteral("scrypt key length must be at most 64 bytes, got ") +
                         QString::number(keyLength));
}

QByteArray derive(const QByteArray& password, const QByteArray& salt, qint64 n, qint64 r, qint64 p,
                  qsizetype keyLength) {
    checkParameters(n, r, p, keyLength);
    QByteArray key(keyLength, Qt::Uninitialized);
    if (EVP_PBE_scrypt(password.constData(), static_cast<size_t>(password.size()),
                       reinterpret_cast<const unsigned char*>(salt.constData()), static_cast<size_t>(salt.size()),
                       static_cast<uint64_t>(n), static_cast<uint64_t>(r), static_cast<uint64_t>(p), kOpenSslMaxMemory,
                       reinterpret_cast<unsigned char*>(key.data()), static_cast<size_t>(keyLength)) != 1) {
        clearOpenSslErrors();
        throw domain::RangeError(QStringLiteral("scrypt refused the parameters N, r and p, got ") + QString::number(n) +
                                 u' ' + QString::number(r) + u' ' + QString::number(p));
    }
    return key;
}

} // namespace

QString hashPassword(const QString& password) {
    if (password.size() < kMinimumPasswordLength)
        throw domain::RangeError(QStringLiteral("password must be at least 5 characters"));
    QByteArray salt(kSaltLength, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltLength) != 1)
        throwOpenSslError("the secure random source failed");
    const QByteArray key = derive(encodeUtf8(password), salt, kCost, kBlockSize, kParallelism, kKeyLength);
    return QStringLiteral("scrypt$%1$%2$%3$").arg(kCost).arg(kBlockSize).arg(kParallelism) + base64Encode(salt) + u'$' +
           base64Encode(key);
}

bool verifyPassword(const QString& password, const QString& stored) {
    const QStringList fields = stored.split(u'$');
    if (fields.size() != 6 || fields[0] != QLatin1String("scrypt"))
        return false;
    const auto n = parseDecimal(fields[1]);
    const auto r = parseDecimal(fields[2]);
    const auto p = parseDecimal(fields[3]);
    if (!n || !r || !p)
        return false;
    QByteArray salt;
    QByteArray expected;
    try {
        salt = base64Decode(fields[4]);
        expected = base64Decode(fields[5]);
    } catch (const DecodingError&) {
        return false;
    }
    if (expected.isEmpty())
        return false;
    const QByteArray derived = derive(encodeUtf8(password), salt, *n, *r, *p, expected.size());
    return constantTimeEquals(derived, expected);
}

// On the shared pool: two derivations at a time at most. Exceptions reach the caller as
// themselves (a short password stays a RangeError).
QFuture<QString> hashPasswordAsync(const QString& password) {
    return WorkPool::shared().run([password] { return hashPassword(password); });
}

QFuture<bool> verifyPasswordAsync(const QString& password, const QString& stored) {
    return WorkPool::shared().run([password, stored] { return verifyPassword(password, stored); });
}

} // namespace qv::security
