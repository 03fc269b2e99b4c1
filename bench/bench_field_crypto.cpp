// Sealing and opening short confidential values, against bare OpenSSL calls doing the same
// work (fresh nonce, AES-256-GCM with a 16-byte tag, one context per value), so the cost
// of our layout, UTF-8 handling and error checks shows as a ratio; and the blind index against
// a bare HMAC-SHA-256 of the same normalised text.

#include "bench_rounds.h"
#include "security/field_crypto.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringList>
#include <QVariantMap>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <vector>

using namespace qv::security;
namespace bench = qv::bench;

namespace {

// Sealing, opening and indexing each handle this many values a round, and the result vectors in
// main are sized by it, so index i names the same text in all of them.
constexpr int kCount = 100000;

QStringList sampleTexts() {
    // 10 to 40 UTF-8 bytes: names, numbers and short notes, some outside ASCII.
    const QStringList words = {QStringLiteral("Ravi"),   QStringLiteral("Kumar"), QStringLiteral("रवि"),
                               QStringLiteral("98765"),  QStringLiteral("fever"), QStringLiteral("BP 140/90"),
                               QStringLiteral("Sharma"), QStringLiteral("शुगर"),   QStringLiteral("2 days"),
                               QStringLiteral("cough")};
    // The fixed seed gives the same texts in each run, so figures from different runs rest on
    // equal work.
    QRandomGenerator random(7);
    QStringList texts;
    texts.reserve(kCount);
    while (texts.size() < kCount) {
        QString text;
        // bounded(31) yields 0 to 30, so the target lies between 10 and 40 bytes.
        const int targetBytes = 10 + static_cast<int>(random.bounded(31));
        while (text.toUtf8().size() < targetBytes)
            text += words[static_cast<int>(random.bounded(words.size()))] + u' ';
        // The last word may overshoot the target: 39 bytes plus "BP 140/90 " makes 49. The text is
        // then cut to 40 bytes, which can split a three-byte Devanagari character. A split tail
        // decodes to the replacement character, so the bytes no longer match on the way back and
        // more are chopped.
        QByteArray bytes = text.toUtf8();
        while (bytes.size() > 40)
            bytes.chop(1);
        // Cut back to a whole character.
        while (!QString::fromUtf8(bytes).toUtf8().startsWith(bytes))
            bytes.chop(1);
        text = QString::fromUtf8(bytes);
        if (text.toUtf8().size() >= 10)
            texts.append(text);
    }
    return texts;
}

// The layout is a 12-byte nonce, the 16-byte tag, then the ciphertext, so 10 bytes of text become
// 38. It must stay the same as sealField's, because main opens each side's output with the other.
QByteArray bareSeal(const unsigned char* key, const QByteArray& plain, const EVP_CIPHER* cipher = EVP_aes_256_gcm()) {
    QByteArray out(28 + plain.size(), Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // GCM needs a new nonce for each value under one key; a repeated one would break both secrecy
    // and the tag.
    RAND_bytes(nonce, 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, nonce + 28, &len, reinterpret_cast<const unsigned char*>(plain.constData()),
                      static_cast<int>(plain.size()));
    // GCM adds no padding, so this writes no bytes, but it completes the tag. The tag can be read
    // only after it.
    EVP_EncryptFinal_ex(ctx, nonce + 28 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, nonce + 12);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Needs at least the 28 bytes of nonce and tag in sealed; what is left is the length of the text.
QByteArray bareOpen(const unsigned char* key, const QByteArray& sealed, const EVP_CIPHER* cipher = EVP_aes_256_gcm()) {
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.constData());
    QByteArray plain(sealed.size() - 28, Qt::Uninitialized);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, cipher, nullptr, key, in);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in + 28,
                      static_cast<int>(plain.size()));
    // The tag has to be set before the final call, which compares it. The cast only satisfies the
    // void pointer in OpenSSL's signature.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 12));
    // The text is already in plain here but unproven. A wrong tag makes this call fail, and the
    // caller then gets an empty array.
    const int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len);
    EVP_CIPHER_CTX_free(ctx);
    return ok == 1 ? plain : QByteArray();
}

// The bare blind index: HMAC-SHA-256 of the same normalised UTF-8 text, hex-encoded.
QString bareIndex(const QByteArray& key, const QString& value) {
    const QByteArray message = normaliseForIndex(value).toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size()), digest,
         &length);
    // The digest buffer has room for OpenSSL's longest digest, so length picks out the 32 bytes
    // written, which become 64 hex characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), length).toHex());
}

} // namespace

int main() {
    // Both keys are 32 bytes before Base64, the length AES-256 requires.
    const TenantKeys keys =
        parseIssuedKeys(QVariantMap{{QStringLiteral("data"), QString::fromLatin1(QByteArray(32, 'd').toBase64())},
                                    {QStringLiteral("index"), QString::fromLatin1(QByteArray(32, 'i').toBase64())}});
    // A raw pointer without a copy: the key bytes must outlive the last bareSeal and bareOpen
    // call.
    const auto* key = reinterpret_cast<const unsigned char*>(keys.dataKey().constData());
    const QStringList texts = sampleTexts();

    // The seal rounds overwrite these, and the last round's values feed the open rounds and the
    // final check, so sealing has to be measured first.
    std::vector<QByteArray> sealed(kCount);
    std::vector<QByteArray> bareSealed(kCount);
    // Adds up result sizes so that the compiler cannot drop the measured work; it is printed at
    // the end for the same reason.
    size_t sink = 0;
    // The fair baseline: the cipher fetched once, as the field cipher does.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);

    const auto [sealOurs, sealBare] = bench::compareRounds(
        [&] {
            for (int i = 0; i < kCount; ++i)
                sealed[i] = *sealField(keys, texts[i]);
        },
        [&] {
            // The conversion to UTF-8 is timed here too, since sealField also starts from a
            // QString.
            for (int i = 0; i < kCount; ++i)
                bareSealed[i] = bareSeal(key, texts[i].toUtf8(), cipher);
        });
    const auto [openOurs, openBare] = bench::compareRounds(
        [&] {
            for (int i = 0; i < kCount; ++i)
                sink += static_cast<size_t>(openField(keys, sealed[i])->size());
        },
        [&] {
            // Decoding to a QString keeps the two sides equal: openField returns text, not bytes.
            for (int i = 0; i < kCount; ++i)
                sink += static_cast<size_t>(QString::fromUtf8(bareOpen(key, bareSealed[i], cipher)).size());
        });
    const auto [indexOurs, indexBare] = bench::compareRounds(
        [&] {
            for (int i = 0; i < kCount; ++i)
                sink += static_cast<size_t>(blindIndex(keys, texts[i])->size());
        },
        [&] {
            for (int i = 0; i < kCount; ++i)
                sink += static_cast<size_t>(bareIndex(keys.indexKey(), texts[i]).size());
        });

    // Outside the timing, each side opens what the other sealed and the two indexes are compared.
    // A difference in layout, key or normalising ends the program with 1 before figures are
    // printed.
    for (int i = 0; i < kCount; ++i) {
        if (openField(keys, bareSealed[i]) != texts[i] || bareOpen(key, sealed[i], cipher) != texts[i].toUtf8() ||
            blindIndex(keys, texts[i]) != bareIndex(keys.indexKey(), texts[i])) {
            std::printf("MISMATCH at %d\n", i);
            return 1;
        }
    }
    // bareSeal and bareOpen borrow this cipher, so it is freed only after the check above.
    EVP_CIPHER_free(cipher);

    std::printf("field cipher, %d texts of 10-40 UTF-8 bytes, %d rounds after a warm-up\n", kCount, bench::kRounds);
    bench::printComparison("seal (bare: EVP, cipher fetched once)", sealOurs, sealBare, 0);
    bench::printComparison("open (bare: EVP, cipher fetched once)", openOurs, openBare, 0);
    bench::printComparison("blind index (bare: HMAC-SHA-256)", indexOurs, indexBare, 0);
    std::printf("(checksum %zu)\n", sink);
    return 0;
}
