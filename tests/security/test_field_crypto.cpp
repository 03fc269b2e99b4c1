// The field cipher, the blind index and the check of issued keys. Sealed values are
// checked against a small AES-256-GCM written here from the published algorithm, so the
// byte layout is tested against something that is not OpenSSL.

#include "security/field_crypto.h"

#include <QJsonObject>
#include <QTest>

#include <array>
#include <cstdint>

using namespace qv::security;

namespace {

// Tests the field cipher in both directions against ReferenceGcm, a small AES-256-GCM defined
// below. Values from sealField are cut up and opened by the reference, and values laid out by
// sealWithReference are given to openField. openFailure and parseFailure turn a thrown
// ClinicalCryptoError into text, so tables of bad input can be compared with exact messages. The
// reference is itself checked against published vectors, since the cross-checks lean on it. The
// remaining tests pin down index normalisation, the blind index digests and the order in which
// issued keys are refused.
const QString kTampered =
    QStringLiteral("this value could not be decrypted — it was tampered with, or the key is wrong");

// The fixed hex and digest literals further down depend on these two keys, so changing a byte here
// breaks them. The bytes 00 to 1f are also the key of the FIPS 197 vector, which lets that test
// use kDataKey directly.
const QByteArray kDataKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QByteArray kIndexKey = QByteArray::fromHex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");

// Builds the keys through parseIssuedKeys, in the base64 form that activation delivers. Both
// arguments must therefore be 32 bytes long and differ from each other, or the helper throws.
TenantKeys keysOf(const QByteArray& data, const QByteArray& index) {
    return parseIssuedKeys(QVariantMap{{QStringLiteral("data"), QString::fromLatin1(data.toBase64())},
                                       {QStringLiteral("index"), QString::fromLatin1(index.toBase64())}});
}

TenantKeys clinicKeys() {
    return keysOf(kDataKey, kIndexKey);
}

// AES-256 (FIPS 197) and GCM (NIST SP 800-38D) for 96-bit nonces, straight from their
// definitions: slow and simple, used only as an independent oracle.
class ReferenceGcm {
public:
    // The order matters: expandKey reads m_sbox, and encryptBlock needs both the S-box and the
    // round keys before it can encrypt the zero block into m_h. The key must hold 32 bytes,
    // because expandKey copies exactly that many.
    explicit ReferenceGcm(const QByteArray& key) {
        buildSbox();
        expandKey(reinterpret_cast<const uint8_t*>(key.constData()));
        Block zero{};
        m_h = encryptBlock(zero);
    }

    using Block = std::array<uint8_t, 16>;

    // Works on its own copy of the block. The 16 bytes form a 4 by 4 state stored column by
    // column, so row r of column c is s[r + 4 * c].
    Block encryptBlock(Block s) const {
        addRoundKey(s, 0);
        for (int round = 1; round <= 14; ++round) {
            for (auto& b : s)
                b = m_sbox[b];
            Block shifted;
            // Rotates row r left by r columns. For r = 1 and c = 3 the source column is (3 + 1) %
            // 4 = 0, so byte 13 comes from byte 1. A second block is needed because writing in
            // place would destroy bytes that are still to be read.
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    shifted[r + 4 * c] = s[r + 4 * ((c + r) % 4)];
            s = shifted;
            // AES leaves column mixing out of the last round, so round 14 goes straight from the
            // row shift to the round key.
            if (round != 14) {
                for (int c = 0; c < 4; ++c) {
                    // The four old bytes are copied first, since each new byte depends on all of
                    // them and the assignments overwrite the column.
                    const uint8_t a0 = s[4 * c], a1 = s[4 * c + 1], a2 = s[4 * c + 2], a3 = s[4 * c + 3];
                    s[4 * c] = mul(a0, 2) ^ mul(a1, 3) ^ a2 ^ a3;
                    s[4 * c + 1] = a0 ^ mul(a1, 2) ^ mul(a2, 3) ^ a3;
                    s[4 * c + 2] = a0 ^ a1 ^ mul(a2, 2) ^ mul(a3, 3);
                    s[4 * c + 3] = mul(a0, 3) ^ a1 ^ a2 ^ mul(a3, 2);
                }
            }
            addRoundKey(s, round);
        }
        return s;
    }

    // Returns ciphertext and tag for empty additional data.
    std::pair<QByteArray, QByteArray> seal(const QByteArray& nonce, const QByteArray& plain) const {
        // The tag covers the ciphertext, not the plaintext, so encryption has to come first.
        const QByteArray cipher = ctr(nonce, plain);
        return {cipher, tag(nonce, cipher)};
    }

    // The plaintext when the tag verifies, or nothing.
    std::optional<QByteArray> open(const QByteArray& nonce, const QByteArray& cipher,
                                   const QByteArray& givenTag) const {
        // The tag is compared before anything is decrypted, so a mismatch yields no plaintext at
        // all. Decryption can reuse ctr because applying the same XOR stream twice restores the
        // input.
        if (tag(nonce, cipher) != givenTag)
            return std::nullopt;
        return ctr(nonce, cipher);
    }

private:
    // Multiplies in GF(2^8) by shift and XOR: a is doubled each turn and added to r when the
    // current bit of b is set. When doubling pushes out the top bit, 0x1b reduces the result. For
    // mul(0x80, 2), the first turn adds nothing and turns a into 0x1b, and the second adds it,
    // giving 0x1b.
    static uint8_t mul(uint8_t a, uint8_t b) {
        uint8_t r = 0;
        while (b) {
            if (b & 1)
                r ^= a;
            a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
            b >>= 1;
        }
        return r;
    }

    void buildSbox() {
        for (int x = 0; x < 256; ++x) {
            // Finds the multiplicative inverse by trying every candidate, which is slow but
            // follows the definition. Zero has no inverse and keeps 0, so its S-box entry becomes
            // 0x63.
            uint8_t inverse = 0;
            for (int y = 1; y < 256 && x != 0; ++y) {
                if (mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
                    inverse = static_cast<uint8_t>(y);
                    break;
                }
            }
            uint8_t s = inverse;
            // XORs the inverse with its own left rotations by 1 to 4 bits. The cast drops bits
            // shifted past the byte, and the right shift brings them back at the bottom. For x = 1
            // the inverse is 1, the XOR gives 0x1f, and 0x63 turns that into 0x7c.
            for (int k = 1; k <= 4; ++k)
                s ^= static_cast<uint8_t>((inverse << k) | (inverse >> (8 - k)));
            m_sbox[x] = s ^ 0x63;
        }
    }

    void expandKey(const uint8_t* key) {
        // The first eight 4-byte words are the key itself. The loop derives the other 52, making
        // 60 words, or 240 bytes: one 16-byte key for the start and one for each of the 14 rounds.
        std::copy(key, key + 32, m_roundKeys.begin());
        uint8_t rcon = 1;
        for (int i = 8; i < 60; ++i) {
            std::array<uint8_t, 4> t;
            std::copy(m_roundKeys.begin() + 4 * (i - 1), m_roundKeys.begin() + 4 * i, t.begin());
            // Every eighth word is rotated by one byte, substituted, and has the round constant
            // mixed into its first byte. The braced list is built in full before it is assigned,
            // so it reads the old t. The constant doubles from 1 at word 8 to 64 at word 56.
            if (i % 8 == 0) {
                t = {static_cast<uint8_t>(m_sbox[t[1]] ^ rcon), m_sbox[t[2]], m_sbox[t[3]], m_sbox[t[0]]};
                rcon = mul(rcon, 2);
            } else if (i % 8 == 4) {
                // 256-bit keys need this extra substitution halfway through each group of eight
                // words, at words 12, 20 and so on, without rotation or constant.
                for (auto& b : t)
                    b = m_sbox[b];
            }
            for (int k = 0; k < 4; ++k)
                m_roundKeys[4 * i + k] = m_roundKeys[4 * (i - 8) + k] ^ t[k];
        }
    }

    // Each round uses its own 16-byte slice of the schedule; round 14 takes bytes 224 to 239, the
    // last ones.
    void addRoundKey(Block& s, int round) const {
        for (int i = 0; i < 16; ++i)
            s[i] ^= m_roundKeys[16 * round + i];
    }

    static Block counterBlock(const QByteArray& nonce, uint32_t counter) {
        // The nonce must be 12 bytes, which leaves bytes 12 to 15 for the counter, most
        // significant byte first. Counter 2 gives 00 00 00 02 there.
        Block b{};
        std::copy(nonce.begin(), nonce.end(), b.begin());
        for (int k = 0; k < 4; ++k)
            b[12 + k] = static_cast<uint8_t>(counter >> (24 - 8 * k));
        return b;
    }

    QByteArray ctr(const QByteArray& nonce, const QByteArray& in) const {
        QByteArray out = in;
        for (qsizetype i = 0; i < in.size(); i += 16) {
            // Data blocks count from 2 because tag uses counter 1 for its mask. The block at
            // offset 16 therefore gets counter 3.
            const Block stream = encryptBlock(counterBlock(nonce, static_cast<uint32_t>(2 + i / 16)));
            // The upper bound cuts the stream off at the end of a short last block, so the output
            // has exactly the input's length and needs no padding.
            for (qsizetype k = i; k < std::min(in.size(), i + 16); ++k)
                out[k] = static_cast<char>(static_cast<uint8_t>(in[k]) ^ stream[k - i]);
        }
        return out;
    }

    // Multiplication in GF(2^128) as NIST SP 800-38D writes it (bit 0 is the most
    // significant bit of byte 0).
    Block gfMul(const Block& x, const Block& y) const {
        Block z{};
        Block v = y;
        for (int i = 0; i < 128; ++i) {
            // Picks bit i counted from the top of byte 0: i = 9 looks at byte 1 shifted right by
            // 6. At that point v holds y multiplied by x to the power i, so XORing it in adds that
            // term of the product.
            if ((x[i / 8] >> (7 - i % 8)) & 1)
                for (int k = 0; k < 16; ++k)
                    z[k] ^= v[k];
            const bool lsb = v[15] & 1;
            // Shifts the whole block right by one bit, carrying the lowest bit of each byte into
            // the next. It runs from the last byte down so that v[k - 1] still has its old value
            // when its bit is carried. The bit leaving byte 15 was saved beforehand, because it
            // decides whether 0xe1 must reduce the result.
            for (int k = 15; k > 0; --k)
                v[k] = static_cast<uint8_t>((v[k] >> 1) | (v[k - 1] << 7));
            v[0] >>= 1;
            if (lsb)
                v[0] ^= 0xe1;
        }
        return z;
    }

    QByteArray tag(const QByteArray& nonce, const QByteArray& cipher) const {
        Block y{};
        // One step of the GCM hash: add the block to the running value, then multiply by m_h. The
        // blocks must arrive in order, ciphertext first and lengths last.
        auto absorb = [&](const Block& b) {
            for (int k = 0; k < 16; ++k)
                y[k] ^= b[k];
            y = gfMul(y, m_h);
        };
        for (qsizetype i = 0; i < cipher.size(); i += 16) {
            // Starting from zeros pads a short last block as GCM requires.
            Block b{};
            for (qsizetype k = i; k < std::min(cipher.size(), i + 16); ++k)
                b[k - i] = static_cast<uint8_t>(cipher[k]);
            absorb(b);
        }
        // Bytes 0 to 7 hold the length of the additional data and stay zero, as there is none.
        // Bytes 8 to 15 hold the ciphertext length in bits, most significant first, so 16 bytes of
        // ciphertext put 0x80 in byte 15. This makes the tag depend on the true length despite the
        // zero padding.
        Block lengths{};
        const uint64_t bits = static_cast<uint64_t>(cipher.size()) * 8;
        for (int k = 0; k < 8; ++k)
            lengths[15 - k] = static_cast<uint8_t>(bits >> (8 * k));
        absorb(lengths);
        // Hides the hash under the encrypted counter block 1. With empty ciphertext the hash is
        // zero, so the tag equals this mask and still depends on the key and nonce.
        const Block mask = encryptBlock(counterBlock(nonce, 1));
        QByteArray t(16, Qt::Uninitialized);
        for (int k = 0; k < 16; ++k)
            t[k] = static_cast<char>(y[k] ^ mask[k]);
        return t;
    }

    std::array<uint8_t, 256> m_sbox{};
    std::array<uint8_t, 240> m_roundKeys{};
    // The hash key: the encryption of an all-zero block, computed once in the constructor and used
    // by each tag.
    Block m_h{};
};

// Lays out a value the way the column stores it: nonce, tag, ciphertext.
QByteArray sealWithReference(const QByteArray& nonce, const QByteArray& plain) {
    // The key is fixed to kDataKey, so the result opens under clinicKeys, and the nonce must be 12
    // bytes. The tag ends up at offset 12 and the ciphertext at offset 28.
    const auto [cipher, tag] = ReferenceGcm(kDataKey).seal(nonce, plain);
    return nonce + tag + cipher;
}

// Returns the error message, or a marker text when the value opens, so an unexpected success shows
// up as a failed comparison. Exceptions of another type are not caught and fail the test.
QString openFailure(const TenantKeys& keys, const QByteArray& sealed) {
    try {
        openField(keys, sealed);
    } catch (const ClinicalCryptoError& e) {
        return e.message();
    }
    return QStringLiteral("(opened)");
}

// Uses toString where openFailure uses message, so the expected texts in the table carry the
// "ClinicalCryptoError: " prefix.
QString parseFailure(const QVariantMap& issued) {
    try {
        parseIssuedKeys(issued);
    } catch (const ClinicalCryptoError& e) {
        return e.toString();
    }
    return QStringLiteral("(accepted)");
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data is not a test itself
// but fills the rows that the slot of the same name fetches one by one.
class FieldCryptoTest : public QObject {
    Q_OBJECT

private slots:
    // Checks the oracle itself: first a single AES block, then a full seal. If this test fails,
    // failures in the tests that use ReferenceGcm say little about the field cipher.
    void referenceCipherMatchesPublishedVectors() {
        // FIPS 197 appendix C.3.
        ReferenceGcm::Block plain;
        const QByteArray p = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        std::copy(p.begin(), p.end(), plain.begin());
        const auto out = ReferenceGcm(kDataKey).encryptBlock(plain);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(out.data()), 16).toHex(),
                 QByteArray("8ea2b7ca516745bfeafc49904b496089"));

        // SP 800-38D test case 14: zero key, zero nonce, one zero block.
        const auto [cipher, tag] = ReferenceGcm(QByteArray(32, 0)).seal(QByteArray(12, 0), QByteArray(16, 0));
        QCOMPARE(cipher.toHex(), QByteArray("cea7403d4d606b6e074ec5d3baf39d18"));
        QCOMPARE(tag.toHex(), QByteArray("d0d1c8a799996bf0265b98b5d48ab919"));
    }

    void sealedValueOfAnotherImplementationOpens() {
        // Made by a separate AES-GCM library: nonce a0..ab, tag, then ciphertext.
        const QByteArray sealed = QByteArray::fromHex(
            "a0a1a2a3a4a5a6a7a8a9aaabb63013d718710fae0413407d6652726cb4790a44658077d20317a73187eee03ed41cb9b42757e6d3"
            "bcfeb91ffd");
        const QString text = QStringLiteral("Ravi Kumar — रवि \U0001F642");
        QCOMPARE(openField(clinicKeys(), sealed), text);
        // Sealing again with the nonce taken from the literal must give the same bytes, because
        // GCM is deterministic for a given key, nonce and plaintext. This ties the reference and
        // the stored layout to a third implementation.
        QCOMPARE(sealWithReference(sealed.left(12), text.toUtf8()), sealed);
    }

    // The sizes cover different paths in the reference. Empty text leaves just the tag, "one
    // block" is 15 bytes and so a partial block, and "several blocks" is 53 bytes: three full
    // blocks and one of 5.
    void sealedValueOpensWithAnotherImplementation_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString(QLatin1String(""));
        QTest::newRow("one block") << QStringLiteral("Anita Sharma 12");
        QTest::newRow("several blocks") << QStringLiteral("Paracetamol 650 mg after food, twice a day for 5 days");
        QTest::newRow("non-ASCII") << QStringLiteral("मधुमेह — शुगर \U0001F489");
    }

    void sealedValueOpensWithAnotherImplementation() {
        QFETCH(QString, text);
        const QByteArray sealed = *sealField(clinicKeys(), text);
        // The arguments follow open's order of nonce, ciphertext and tag, while the column stores
        // the tag before the ciphertext; hence offset 28 comes before offset 12.
        const auto plain = ReferenceGcm(kDataKey).open(sealed.left(12), sealed.mid(28), sealed.mid(12, 16));
        QVERIFY(plain.has_value());
        QCOMPARE(*plain, text.toUtf8());
    }

    void roundTripsAndLength_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString(QLatin1String(""));
        QTest::newRow("null text is the empty text") << QString();
        QTest::newRow("ASCII") << QStringLiteral("9876543210");
        QTest::newRow("Devanagari and emoji") << QStringLiteral("सुनीता देवी \U0001F642");
        // The explicit length of 3 keeps the NUL and the letter after it in the text.
        QTest::newRow("NUL inside") << QStringView(u"a\0b", 3).toString();
        QTest::newRow("leading byte order mark") << QStringLiteral("\uFEFFnote");
        // Each é takes two bytes in UTF-8, so 5000 characters seal to 10028 bytes.
        QTest::newRow("long") << QString(5000, QChar(u'é'));
    }

    void roundTripsAndLength() {
        QFETCH(QString, text);
        const TenantKeys keys = clinicKeys();
        const auto first = sealField(keys, text);
        const auto second = sealField(keys, text);
        QVERIFY(first && second);
        // The overhead is fixed at 12 bytes of nonce and 16 of tag, and the text counts in UTF-8
        // bytes, not characters. The ten-digit row gives 38.
        QCOMPARE(first->size(), 28 + text.toUtf8().size());
        QCOMPARE(openField(keys, first), text);
        QCOMPARE(openField(keys, second), text);
        // A fresh nonce each time, so equal texts never give equal columns.
        QVERIFY(first->left(12) != second->left(12));
        // From offset 12 on come tag and ciphertext. Even the empty text passes this check, as its
        // tag changes with the nonce.
        QVERIFY(first->mid(12) != second->mid(12));
    }

    // An absent value stays absent in both directions. It is distinct from empty text, which seals
    // to 28 bytes.
    void absencePassesThrough() {
        QCOMPARE(sealField(clinicKeys(), std::nullopt), std::optional<QByteArray>());
        QCOMPARE(openField(clinicKeys(), std::nullopt), std::optional<QString>());
    }

    void openFieldOrGivesTheFallbackOnlyForUnreadableValues() {
        const TenantKeys keys = clinicKeys();
        const std::optional<QString> fallback = QStringLiteral("unreadable");
        QCOMPARE(openFieldOr(keys, sealField(keys, QStringLiteral("Asthma")), fallback), QStringLiteral("Asthma"));
        // Absence is not a failure, so it comes back as absence and not as the fallback.
        QCOMPARE(openFieldOr(keys, std::nullopt, fallback), std::optional<QString>());
        // The two bad values fail for different reasons: 5 bytes cannot hold a nonce and tag,
        // while 40 bytes can but do not authenticate. Both lead to the fallback, which may itself
        // be absent, as the last check shows.
        QCOMPARE(openFieldOr(keys, QByteArray(5, 'x'), fallback), fallback);
        QCOMPARE(openFieldOr(keys, QByteArray(40, 'x'), fallback), fallback);
        QCOMPARE(openFieldOr(keys, QByteArray(40, 'x'), std::nullopt), std::optional<QString>());
    }

    // The boundary is 28 bytes, the size of nonce plus tag. Anything shorter is reported as
    // truncated; from 28 bytes on the value is complete in form, and a wrong tag gives the
    // tampering message instead.
    void truncatedValuesAreRefused_data() {
        QTest::addColumn<QByteArray>("sealed");
        QTest::addColumn<QString>("message");
        QTest::newRow("no bytes") << QByteArray("") << QStringLiteral("encrypted field is truncated");
        QTest::newRow("nonce only") << QByteArray(12, 'x') << QStringLiteral("encrypted field is truncated");
        QTest::newRow("27 bytes") << QByteArray(27, 0) << QStringLiteral("encrypted field is truncated");
        QTest::newRow("28 zero bytes") << QByteArray(28, 0) << kTampered;
        // "abc" seals to 31 bytes, so 30 remain after the cut. That is long enough to pass the
        // length check, and the loss is noticed by the tag.
        QTest::newRow("sealed value cut by one byte")
            << sealField(clinicKeys(), QStringLiteral("abc"))->chopped(1) << kTampered;
        QTest::newRow("sealed empty cut to 27") << sealField(clinicKeys(), QString(QLatin1String("")))->chopped(1)
                                                << QStringLiteral("encrypted field is truncated");
    }

    void truncatedValuesAreRefused() {
        QFETCH(QByteArray, sealed);
        QFETCH(QString, message);
        QCOMPARE(openFailure(clinicKeys(), sealed), message);
    }

    void everyFlippedBitIsDetected() {
        const TenantKeys keys = clinicKeys();
        const QByteArray sealed = *sealField(keys, QStringLiteral("BP 140/90"));
        for (qsizetype i = 0; i < sealed.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                // Starts from the intact value each time, so exactly one bit differs. The 9-byte
                // text seals to 37 bytes, which makes 296 variants across nonce, tag and
                // ciphertext.
                QByteArray altered = sealed;
                altered[i] = static_cast<char>(altered[i] ^ (1 << bit));
                const QString region = i < 12   ? QStringLiteral("nonce")
                                       : i < 28 ? QStringLiteral("tag")
                                                : QStringLiteral("ciphertext");
                if (openFailure(keys, altered) != kTampered)
                    QFAIL(qPrintable(QStringLiteral("byte %1 (%2) bit %3 went unnoticed").arg(i).arg(region).arg(bit)));
            }
        }
    }

    void anotherClinicsKeyCannotOpen() {
        const QByteArray sealed = *sealField(clinicKeys(), QStringLiteral("Asthma"));
        QByteArray otherData = kDataKey;
        // Changes a single bit of the key. The result still has 32 bytes and differs from the
        // index key, so parseIssuedKeys accepts it and the refusal comes from opening the value.
        otherData[31] = static_cast<char>(otherData[31] ^ 1);
        QCOMPARE(openFailure(keysOf(otherData, kIndexKey), sealed), kTampered);
        // The index key plays no part in sealing.
        QCOMPARE(openField(keysOf(kDataKey, QByteArray(32, 'i')), sealed), QStringLiteral("Asthma"));
    }

    // Each row holds bytes that are not valid UTF-8, such as 0x80 without a lead byte, or a
    // three-byte sequence that stops after two.
    void authenticMalformedUtf8IsRefusedAsTampering_data() {
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("lone continuation") << QByteArray("ab\x80");
        QTest::newRow("overlong") << QByteArray("\xc0\xaf");
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80");
        QTest::newRow("truncated") << QByteArray("name\xe0\xa4");
        QTest::newRow("FF") << QByteArray("\xff");
    }

    void authenticMalformedUtf8IsRefusedAsTampering() {
        QFETCH(QByteArray, plain);
        // sealField takes text, so malformed bytes have to be sealed by the reference. The tag is
        // correct here, which means the refusal must come from checking the decrypted bytes, yet
        // the caller sees the same message as for a bad tag.
        const QByteArray sealed = sealWithReference(QByteArray::fromHex("0102030405060708090a0b0c"), plain);
        QCOMPARE(openFailure(clinicKeys(), sealed), kTampered);
    }

    // The phone rows hold ten, eleven or twelve ASCII digits mixed with spaces, hyphens, plus
    // signs or parentheses, and they reduce to the last ten digits: "+91 98765 43210" drops its
    // leading 91. The other rows are treated as text, which is trimmed and lower-cased.
    void normalisesForIndex_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("normalised");
        QTest::newRow("bare ten digits") << QStringLiteral("9876543210") << QStringLiteral("9876543210");
        QTest::newRow("country code and spaces") << QStringLiteral("+91 98765 43210") << QStringLiteral("9876543210");
        QTest::newRow("leading zero and hyphen") << QStringLiteral("098765-43210") << QStringLiteral("9876543210");
        QTest::newRow("parentheses") << QStringLiteral("(98765) 43210") << QStringLiteral("9876543210");
        QTest::newRow("Unicode spaces inside and around")
            << QStringLiteral("\u3000+91\u00A098765\u202F43210\u2029") << QStringLiteral("9876543210");
        // Nine digits do not make a phone number, so the value is treated as text: the outer
        // spaces go and the inner ones stay.
        QTest::newRow("nine digits in groups") << QStringLiteral(" 987 654 321 ") << QStringLiteral("987 654 321");
        QTest::newRow("nine bare digits") << QStringLiteral("987654321") << QStringLiteral("987654321");
        QTest::newRow("letter among digits") << QStringLiteral("98765x43210") << QStringLiteral("98765x43210");
        QTest::newRow("dot is not a phone character") << QStringLiteral("98765.43210") << QStringLiteral("98765.43210");
        QTest::newRow("non-ASCII digits are not digits")
            << QStringLiteral("٩٨٧٦٥٤٣٢١٠") << QStringLiteral("٩٨٧٦٥٤٣٢١٠");
        QTest::newRow("text is lower-cased") << QStringLiteral("  ABC  ") << QStringLiteral("abc");
        QTest::newRow("non-ASCII lower-casing") << QStringLiteral("ÉCOLE Ω") << QStringLiteral("école ω");
        QTest::newRow("white space only") << QStringLiteral(" \t\u00A0 ") << QString(QLatin1String(""));
        QTest::newRow("only punctuation") << QStringLiteral("+-()") << QStringLiteral("+-()");
    }

    void normalisesForIndex() {
        QFETCH(QString, value);
        QFETCH(QString, normalised);
        QCOMPARE(normaliseForIndex(value), normalised);
    }

    // The digest is taken over the normalised value, so four spellings of one number give the same
    // 64 hexadecimal digits. These literals fix both the normalisation and kIndexKey; changing
    // either would stop new digests from matching ones already stored.
    void blindIndexMatchesSpellingsOfOneNumber() {
        const TenantKeys keys = clinicKeys();
        // HMAC-SHA-256 of "9876543210" under the index key, computed independently.
        const QString expected = QStringLiteral("ff8b944d826bd07ea9de7cd128297f23f324fb108d4a0217ca5618e384817e80");
        for (const QString& spelling : {QStringLiteral("9876543210"), QStringLiteral("+91 98765 43210"),
                                        QStringLiteral("098765-43210"), QStringLiteral("(98765) 43210")})
            QCOMPARE(blindIndex(keys, spelling), expected);

        QCOMPARE(blindIndex(keys, QStringLiteral("ABC")),
                 QStringLiteral("3e03ceb816ef30e07bd35997162111fcbff457ed8013fa282d736fb2417c9672"));
        QCOMPARE(blindIndex(keys, QStringLiteral("abc")), blindIndex(keys, QStringLiteral("ABC")));
        // Grouping still matters below ten digits, because the inner spaces survive normalisation
        // and reach the digest.
        QVERIFY(blindIndex(keys, QStringLiteral("987 654 321")) != blindIndex(keys, QStringLiteral("987654321")));
        // A value that normalises to nothing gets no index at all instead of the digest of an
        // empty text.
        QCOMPARE(blindIndex(keys, QStringLiteral(" \u2003\n")), std::optional<QString>());
        QCOMPARE(blindIndex(keys, QString()), std::optional<QString>());
        // Keyed: another clinic's index of the same number differs.
        QVERIFY(blindIndex(keysOf(kDataKey, QByteArray(32, 'k')), QStringLiteral("9876543210")) != expected);
    }

    void acceptsIssuedKeys() {
        // The two literals are the base64 forms of kDataKey and kIndexKey, written out so that the
        // test does not rely on Qt's encoder. The unknown "extra" entry is ignored.
        const TenantKeys keys = parseIssuedKeys(
            QJsonObject{{QStringLiteral("data"), QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")},
                        {QStringLiteral("index"), QStringLiteral("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=")},
                        {QStringLiteral("extra"), 1}});
        QCOMPARE(keys.dataKey(), kDataKey);
        QCOMPARE(keys.indexKey(), kIndexKey);
        QVERIFY(keys == clinicKeys());
    }

    // Each row breaks one rule and expects the exact message. The checks cover presence and text
    // type, then strict base64, then the length of 32 bytes, and finally that the two keys differ.
    void refusesIssuedKeys_data() {
        const QString data = QStringLiteral("data");
        const QString index = QStringLiteral("index");
        const QString good = QString::fromLatin1(kDataKey.toBase64());
        const QString goodIndex = QString::fromLatin1(kIndexKey.toBase64());
        const QString short16 = QString::fromLatin1(QByteArray(16, 'a').toBase64());
        const QString long33 = QString::fromLatin1(QByteArray(33, 'a').toBase64());
        const QString prefix = QStringLiteral("ClinicalCryptoError: ");

        QTest::addColumn<QVariantMap>("issued");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty map") << QVariantMap{}
                                   << prefix + "activation did not include the data key for this clinic";
        QTest::newRow("data missing") << QVariantMap{{index, goodIndex}}
                                      << prefix + "activation did not include the data key for this clinic";
        QTest::newRow("data not a text") << QVariantMap{{data, 42}, {index, goodIndex}}
                                         << prefix + "activation did not include the data key for this clinic";
        // The bytes are the correct base64, but they arrive as a QByteArray and not as a QString,
        // so the key counts as missing.
        QTest::newRow("data as bytes") << QVariantMap{{data, kDataKey.toBase64()}, {index, goodIndex}}
                                       << prefix + "activation did not include the data key for this clinic";
        QTest::newRow("data empty") << QVariantMap{{data, QString(QLatin1String(""))}, {index, goodIndex}}
                                    << prefix + "activation did not include the data key for this clinic";
        QTest::newRow("index missing") << QVariantMap{{data, good}}
                                       << prefix + "activation did not include the index key for this clinic";
        QTest::newRow("data not base64") << QVariantMap{{data, QStringLiteral("not base64!")}, {index, goodIndex}}
                                         << prefix + "the data key was not valid base64";
        // The base64 of 32 bytes is 44 characters ending in one "=". Dropping that character
        // leaves the key bits intact, so this row shows that padding is required.
        QTest::newRow("data without padding")
            << QVariantMap{{data, good.chopped(1)}, {index, goodIndex}} << prefix + "the data key was not valid base64";
        // Bytes of 0xff encode to underscores in the URL alphabet, where standard base64 has
        // slashes, so the row does contain letters that must be refused.
        QTest::newRow("index with url letters")
            << QVariantMap{{data, good},
                           {index, QString::fromLatin1(QByteArray(32, '\xff').toBase64(QByteArray::Base64UrlEncoding))}}
            << prefix + "the index key was not valid base64";
        QTest::newRow("index of 16 bytes")
            << QVariantMap{{data, good}, {index, short16}} << prefix + "the index key must be 32 bytes, got 16";
        QTest::newRow("data of 33 bytes")
            << QVariantMap{{data, long33}, {index, goodIndex}} << prefix + "the data key must be 32 bytes, got 33";
        // The index here is not even base64, yet the error is about the data key's length: the
        // data key is checked in full before the index is examined.
        QTest::newRow("both bad reports data") << QVariantMap{{data, short16}, {index, QStringLiteral("???")}}
                                               << prefix + "the data key must be 32 bytes, got 16";
        QTest::newRow("same key twice") << QVariantMap{{data, good}, {index, good}}
                                        << prefix + "the server issued the same key twice; refusing to store it";
    }

    void refusesIssuedKeys() {
        QFETCH(QVariantMap, issued);
        QFETCH(QString, error);
        QCOMPARE(parseFailure(issued), error);
    }
};

QTEST_GUILESS_MAIN(FieldCryptoTest)
#include "test_field_crypto.moc"
