// The strict decoders: whatever Qt's lenient decoders would let through (stray characters,
// misplaced padding, malformed UTF-8) must be refused here.

#include "security/codecs.h"

#include <QTest>

using namespace qv::security;

// Checks base64, unpadded URL-safe base64 and UTF-8 conversion against tables of exact inputs and
// outputs. Qt Test finds the private slots through the meta-object and runs a test once per row
// added by the slot of the same name ending in _data, so the two names must stay paired. QFETCH
// looks a column up by name and type, which must match its addColumn call. Accepting tests compare
// results, while refusing tests demand a DecodingError. Rows share no state, so their order is
// free.
class CodecsTest : public QObject {
    Q_OBJECT

private slots:
    void base64AcceptsPaddedText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QString() << QByteArray();
        // 0xff splits into 111111 and 11 padded to 110000, values 63 and 48, which gives "/w".
        // This row and the next bring in the two letters that differ in the URL-safe alphabet.
        QTest::newRow("one byte") << QStringLiteral("/w==") << QByteArray("\xff", 1);
        QTest::newRow("two bytes") << QStringLiteral("+/8=") << QByteArray("\xfb\xff", 2);
        // The explicit length is needed because QByteArray would otherwise stop at the first NUL
        // and hold nothing.
        QTest::newRow("three bytes") << QStringLiteral("AAEC") << QByteArray("\x00\x01\x02", 3);
        QTest::newRow("four bytes") << QStringLiteral("AAECAw==") << QByteArray("\x00\x01\x02\x03", 4);
        QTest::newRow("five bytes") << QStringLiteral("AAECAwQ=") << QByteArray("\x00\x01\x02\x03\x04", 5);
        QTest::newRow("32-byte key") << QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")
                                     << QByteArray::fromHex(
                                            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    }

    void base64AcceptsPaddedText() {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(base64Decode(text), bytes);
        // Encoding must give back the very same text, so rows here need full padding and zero bits
        // after the last byte.
        QCOMPARE(base64Encode(bytes), text);
    }

    void base64RefusesWhatQtWouldSkip_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("missing padding") << QStringLiteral("AAE");
        // A fifth character brings only 6 bits, too few for another byte.
        QTest::newRow("length remainder 1") << QStringLiteral("AAECA");
        // With the standard letters this is "+/8=", which the accepting test decodes to fb ff.
        QTest::newRow("url-safe letters") << QStringLiteral("-_8=");
        QTest::newRow("space inside") << QStringLiteral("AA EC");
        QTest::newRow("trailing newline") << QStringLiteral("AAEC\n");
        QTest::newRow("padding in the middle") << QStringLiteral("AA==AAEC");
        QTest::newRow("padding before data") << QStringLiteral("A=EC");
        QTest::newRow("three padding") << QStringLiteral("A===");
        QTest::newRow("only padding") << QStringLiteral("====");
        QTest::newRow("non-ASCII letter") << QStringLiteral("AAÉC");
        // The star rows have lengths divisible by four, so a length check alone can't refuse them;
        // each position has to be checked, with and without padding after it.
        QTest::newRow("star") << QStringLiteral("AA*C");
        QTest::newRow("star before two padding") << QStringLiteral("AAECA*==");
        QTest::newRow("star before one padding") << QStringLiteral("AAECAA*=");
        // The bad letter sits in the second of three groups, so checking just the first or last
        // group would miss it.
        QTest::newRow("star in a later group") << QStringLiteral("AAECAA*CAAEC");
    }

    void base64RefusesWhatQtWouldSkip() {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(DecodingError, base64Decode(text));
    }

    void base64UrlRoundTripsWithoutPadding_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << QString(QLatin1String(""));
        QTest::newRow("one byte") << QByteArray("\xfb", 1) << QStringLiteral("-w");
        QTest::newRow("two bytes") << QByteArray("\xff\xff", 2) << QStringLiteral("__8");
        // fb ef be regroups into four times 111110, value 62, so every letter is the URL-safe "-".
        QTest::newRow("three bytes") << QByteArray("\xfb\xef\xbe", 3) << QStringLiteral("----");
    }

    void base64UrlRoundTripsWithoutPadding() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(base64UrlNoPad(bytes), text);
        QCOMPARE(base64UrlDecode(text), bytes);
    }

    void base64UrlDecodeRefusesOtherText_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("length remainder 1") << QStringLiteral("abcde");
        QTest::newRow("dot") << QStringLiteral("ab.c");
        QTest::newRow("space") << QStringLiteral("ab c");
        QTest::newRow("padding inside") << QStringLiteral("a=bc");
    }

    void base64UrlDecodeRefusesOtherText() {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(DecodingError, base64UrlDecode(text));
    }

    void utf8AcceptsWellFormedText_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("NUL is a character") << QByteArray("a\0b", 3) << QStringView(u"a\0b", 3).toString();
        // QString::fromUtf8 drops a leading byte order mark, so a plain call to it would return
        // "x" and fail this row.
        QTest::newRow("leading byte order mark is kept") << QByteArray("\xef\xbb\xbfx") << QStringLiteral("\uFEFFx");
        // U+D7FF and U+E000 in the next row border the surrogate range, guarding against a refusal
        // that reaches one too far.
        QTest::newRow("last before surrogates") << QByteArray("\xed\x9f\xbf") << QStringLiteral("\uD7FF");
        QTest::newRow("first after surrogates") << QByteArray("\xee\x80\x80") << QStringLiteral("\uE000");
        QTest::newRow("four bytes") << QByteArray("\xf0\x9f\x99\x82") << QStringLiteral("\U0001F642");
        QTest::newRow("highest code point") << QByteArray("\xf4\x8f\xbf\xbf") << QStringLiteral("\U0010FFFF");
        QTest::newRow("Devanagari") << QByteArray("\xe0\xa4\xb0\xe0\xa4\xb5\xe0\xa4\xbf") << QStringLiteral("रवि");
    }

    void utf8AcceptsWellFormedText() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QVERIFY(isValidUtf8(bytes));
        QCOMPARE(decodeUtf8Strict(bytes), text);
    }

    void utf8RefusesMalformedBytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("lone continuation") << QByteArray("a\x80");
        QTest::newRow("truncated two-byte") << QByteArray("\xc3");
        QTest::newRow("truncated three-byte") << QByteArray("\xe2\x82");
        // c0 af carries the bits of 0x2f, a slash, which must be written as one byte.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf");
        QTest::newRow("overlong C1") << QByteArray("\xc1\xbf");
        QTest::newRow("overlong three-byte") << QByteArray("\xe0\x80\xaf");
        // This spells U+FFFF, which fits in three bytes.
        QTest::newRow("overlong four-byte") << QByteArray("\xf0\x8f\xbf\xbf");
        // The bytes work out to U+D800, the first surrogate.
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80");
        // One past the highest code point: the bits give 0x110000.
        QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80");
        QTest::newRow("F5 lead") << QByteArray("\xf5\x80\x80\x80");
        QTest::newRow("FF") << QByteArray("\xff");
        QTest::newRow("ASCII in continuation") << QByteArray("\xe2\x41\x41");
    }

    void utf8RefusesMalformedBytes() {
        QFETCH(QByteArray, bytes);
        // The check and the decoder must agree on each row, so a change to one needs the other to
        // follow.
        QVERIFY(!isValidUtf8(bytes));
        QVERIFY_THROWS_EXCEPTION(DecodingError, decodeUtf8Strict(bytes));
    }

    void encodingWritesALoneSurrogateAsTheReplacementCharacter_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("utf8");
        const QChar high(0xD83D);
        const QChar low(0xDE00);
        // D83D and DE00 combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
        QTest::newRow("a pair") << QString(high) + low << QByteArray("\xf0\x9f\x98\x80");
        QTest::newRow("a lone high one") << QString(QChar('a')) + high << QByteArray("a\xef\xbf\xbd");
        // The expected literal is split because "b" is a hex digit and would otherwise be read as
        // part of the \xbd escape.
        QTest::newRow("a lone low one") << QString(low) + QChar('b')
                                        << QByteArray("\xef\xbf\xbd"
                                                      "b");
        // Low before high forms no pair, so each half becomes its own ef bf bd.
        QTest::newRow("in reverse order") << QString(low) + high << QByteArray("\xef\xbf\xbd\xef\xbf\xbd");
        QTest::newRow("plain text") << QStringLiteral("Ravi") << QByteArray("Ravi");
    }
    void encodingWritesALoneSurrogateAsTheReplacementCharacter() {
        QFETCH(QString, text);
        QFETCH(QByteArray, utf8);
        // Compared in one direction only, since a replaced surrogate can't be recovered by
        // decoding.
        QCOMPARE(encodeUtf8(text), utf8);
    }
};

// Runs under a QCoreApplication, so no display is needed. The moc include after it supplies the
// meta-object code for a Q_OBJECT class defined in a .cpp file.
QTEST_GUILESS_MAIN(CodecsTest)
#include "test_codecs.moc"
