// Session and device tokens: the exact text issued, the order in which verification
// refuses, and the constant-time text comparison underneath.

#include "security/tokens.h"

#include <QMessageAuthenticationCode>
#include <QTest>

#include <limits>

using namespace qv::security;

namespace {

// Exercises issueToken, verifyToken and constantTimeEqualsString. A token is two unpadded
// base64url parts joined by a dot: the payload JSON, then an HMAC-SHA256 over the text of the
// first part. Tests take one from issueToken or build one by hand, then mostly pass it through
// outcome, which folds acceptance and refusal into one string that a data row can name. The
// current time is an argument, so nothing here depends on the wall clock. Together the rows fix
// the order of checks: the parts around the dot, the signature, the payload's encoding and JSON,
// the expiry, and last the subject.
const QByteArray kKey("lan-session-key");
constexpr qint64 kNow = 1700000000000;
constexpr qint64 kFourteenHours = 14LL * 60 * 60 * 1000;

// The wording itself is under test: whole messages are compared, so rewording a refusal in the
// verifier means changing it here too.
const QString kMalformed = QStringLiteral("malformed token");
const QString kBadSignature = QStringLiteral("token signature does not verify");
const QString kExpired = QStringLiteral("this session has expired");

// A token over any payload text, signed here with Qt's HMAC rather than the code under
// test, so that payloads the issuer would never write can be checked.
QString signedToken(const QByteArray& payloadJson, const QByteArray& key = kKey) {
    const QByteArray payloadPart = payloadJson.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // The HMAC covers the encoded text, not the JSON bytes, so a verifier can check it before
    // decoding anything.
    const QByteArray signature = QMessageAuthenticationCode::hash(payloadPart, key, QCryptographicHash::Sha256);
    return QString::fromLatin1(payloadPart + '.' +
                               signature.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The subject, or the refusal as its text form.
QString outcome(const QString& token, qint64 now, const QByteArray& key = kKey) {
    // Only TokenInvalidError becomes text. An exception of another type passes through and cannot
    // be mistaken for an expected refusal.
    try {
        return verifyToken(key, token, now);
    } catch (const TokenInvalidError& e) {
        return e.toString();
    }
}

QString refused(const QString& message) {
    return QStringLiteral("TokenInvalidError: ") + message;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills a table first,
// and the slot of the same name without that ending then runs once per row, reading its columns by
// name with QFETCH.
class TokensTest : public QObject {
    Q_OBJECT

private slots:
    // Fourteen hours are 50400000 ms, so the payload encoded here is
    // {"sub":"user-1","exp":1700050400000}. A change in member order, spacing or padding changes
    // this text.
    void issuesTheExactText() {
        // Written out from an independent JSON, base64url and HMAC implementation.
        QCOMPARE(issueToken(kKey, QStringLiteral("user-1"), kNow, kFourteenHours),
                 QStringLiteral("eyJzdWIiOiJ1c2VyLTEiLCJleHAiOjE3MDAwNTA0MDAwMDB9."
                                "5RBa9nlmCyLhflNOEt4-WvZ08hA_OA_WcGsJtVM3vj0"));
    }

    void writesThePayloadCompactlyInMemberOrder_data() {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("plain") << QStringLiteral("device-7")
                               << QByteArray("{\"sub\":\"device-7\",\"exp\":1700000001000}");
        QTest::newRow("quote and backslash")
            << QStringLiteral("a\"b\\c") << QByteArray("{\"sub\":\"a\\\"b\\\\c\",\"exp\":1700000001000}");
        QTest::newRow("control characters")
            << QStringLiteral("t\tn\nx\x01") << QByteArray("{\"sub\":\"t\\tn\\nx\\u0001\",\"exp\":1700000001000}");
        QTest::newRow("non-ASCII stays UTF-8") << QStringLiteral("डॉ. \U0001F642")
                                               << QByteArray("{\"sub\":\"\xe0\xa4\xa1\xe0\xa5\x89. "
                                                             "\xf0\x9f\x99\x82\",\"exp\":1700000001000}");
        QTest::newRow("slash is not escaped")
            << QStringLiteral("a/b") << QByteArray("{\"sub\":\"a/b\",\"exp\":1700000001000}");
    }

    void writesThePayloadCompactlyInMemberOrder() {
        QFETCH(QString, subject);
        QFETCH(QByteArray, json);
        const QString token = issueToken(kKey, subject, kNow, 1000);
        QCOMPARE(token, signedToken(json));
        // A SHA-256 HMAC has 32 bytes, which base64 writes as 44 characters including one '=';
        // without the padding 43 remain.
        QCOMPARE(token.section(u'.', 1).size(), 43);
        QCOMPARE(verifyToken(kKey, token, kNow), subject);
    }

    void expiresExactlyAtTheEndOfItsLifetime_data() {
        QTest::addColumn<qint64>("lifetime");
        QTest::newRow("staff session") << kFourteenHours;
        // This is 315360000000 ms, far beyond 32 bits; the LL on the first factor makes the whole
        // product 64-bit.
        QTest::newRow("device token") << 10LL * 365 * 24 * 60 * 60 * 1000;
        QTest::newRow("one millisecond") << qint64(1);
    }

    void expiresExactlyAtTheEndOfItsLifetime() {
        QFETCH(qint64, lifetime);
        const QString token = issueToken(kKey, QStringLiteral("user-9"), kNow, lifetime);
        QCOMPARE(outcome(token, kNow), QStringLiteral("user-9"));
        QCOMPARE(outcome(token, kNow + lifetime - 1), QStringLiteral("user-9"));
        // The expiry instant itself is already refused: a token is good while now is less than
        // exp.
        QCOMPARE(outcome(token, kNow + lifetime), refused(kExpired));
        QCOMPARE(outcome(token, kNow + lifetime + 1), refused(kExpired));
    }

    void comparesExpiriesExactlyBeyondWhatARealHolds_data() {
        QTest::addColumn<qint64>("now");
        // The expiry becomes 2^53 + 1, which a double cannot hold and rounds to 2^53. Compared as
        // doubles, the token would look expired at the moment it was issued.
        QTest::newRow("2^53") << (qint64(1) << 53);
        // The margin of 10 keeps now + 1 within qint64, so neither the issuer's sum nor the test's
        // own overflows.
        QTest::newRow("near the end of time") << std::numeric_limits<qint64>::max() - 10;
    }
    void comparesExpiriesExactlyBeyondWhatARealHolds() {
        QFETCH(qint64, now);
        const QString token = issueToken(kKey, QStringLiteral("user-9"), now, 1);
        QCOMPARE(outcome(token, now), QStringLiteral("user-9")); // as reals both would round to one value
        QCOMPARE(outcome(token, now + 1), refused(kExpired));
    }

    // Without a dot, or with nothing on one side of it, the token is malformed. Once both sides
    // hold some text, the signature decides, whatever that text is.
    void refusesMalformedForms_data() {
        const QString valid = issueToken(kKey, QStringLiteral("user-1"), kNow, kFourteenHours);
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << QString() << refused(kMalformed);
        QTest::newRow("no dot") << valid.section(u'.', 0, 0) << refused(kMalformed);
        QTest::newRow("only a dot") << QStringLiteral(".") << refused(kMalformed);
        QTest::newRow("begins with dot") << u'.' + valid.section(u'.', 1) << refused(kMalformed);
        QTest::newRow("ends with dot") << valid.section(u'.', 0, 0) + u'.' << refused(kMalformed);
        QTest::newRow("second dot in signature") << valid + QStringLiteral(".x") << refused(kBadSignature);
        QTest::newRow("signature cut") << valid.chopped(1) << refused(kBadSignature);
        // The padded form stands for the same 32 bytes but is still refused; only the exact
        // unpadded text passes.
        QTest::newRow("signature padded") << valid + u'=' << refused(kBadSignature);
        // A single "a" is not decodable base64url, yet the answer is a bad signature, which shows
        // that the signature is checked before the payload is decoded.
        QTest::newRow("garbage around a dot") << QStringLiteral("a.b") << refused(kBadSignature);
    }

    void refusesMalformedForms() {
        QFETCH(QString, token);
        QFETCH(QString, error);
        QCOMPARE(outcome(token, kNow), error);
    }

    void anyAlteredPayloadCharacterBreaksTheSignature() {
        const QString token = issueToken(kKey, QStringLiteral("user-1"), kNow, kFourteenHours);
        const qsizetype dot = token.indexOf(u'.');
        for (qsizetype i = 0; i < dot; ++i) {
            // 'A' and '_' belong to the base64url alphabet and '!' does not. All three must give
            // the same refusal, so that an altered payload is never reported as malformed.
            for (QChar replacement : {QChar(u'A'), QChar(u'_'), QChar(u'!')}) {
                // Putting back the same character would leave the token valid, and the comparison
                // below would fail.
                if (token[i] == replacement)
                    continue;
                QString altered = token;
                altered[i] = replacement;
                QCOMPARE(outcome(altered, kNow), refused(kBadSignature));
            }
        }
        QCOMPARE(outcome(token, kNow, QByteArray("another-key")), refused(kBadSignature));
        QCOMPARE(outcome(token, kNow, QByteArray()), refused(kBadSignature));
    }

    // These payloads carry a correct signature, so they reach the later checks. Rows with two
    // faults show which check comes first: an empty sub with a past exp is expired, while the same
    // sub with a future exp is malformed.
    void checksWellSignedPayloadsInOrder_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("result");
        const QByteArray future = QByteArray::number(kNow + 1000);
        QTest::newRow("array") << QByteArray("[\"user-1\",1800000000000]") << refused(kMalformed);
        QTest::newRow("not JSON") << QByteArray("sub=user-1") << refused(kMalformed);
        QTest::newRow("trailing garbage") << "{\"sub\":\"u\",\"exp\":" + future + "} x" << refused(kMalformed);
        // The bytes C0 AF are an overlong encoding that UTF-8 forbids. They sit inside an
        // otherwise valid JSON string, so only a strict decoder refuses the payload.
        QTest::newRow("malformed UTF-8") << "{\"sub\":\"u" + QByteArray("\xc0\xaf") + "\",\"exp\":" + future + "}"
                                         << refused(kMalformed);
        // An exp that is not a number counts as expired, not malformed, even when its digits name
        // a future time. The same holds for a missing or null exp.
        QTest::newRow("exp as text") << "{\"sub\":\"user-1\",\"exp\":\"" + future + "\"}" << refused(kExpired);
        QTest::newRow("exp missing") << QByteArray("{\"sub\":\"user-1\"}") << refused(kExpired);
        QTest::newRow("exp null") << QByteArray("{\"sub\":\"user-1\",\"exp\":null}") << refused(kExpired);
        QTest::newRow("exp equal to now")
            << "{\"sub\":\"user-1\",\"exp\":" + QByteArray::number(kNow) + "}" << refused(kExpired);
        // An exp of 1700000000000.5 is still ahead of 1700000000000. Cutting it to a whole number
        // would make the two equal and refuse the token.
        QTest::newRow("fractional exp just ahead")
            << "{\"sub\":\"user-1\",\"exp\":" + QByteArray::number(kNow) + ".5}" << QStringLiteral("user-1");
        QTest::newRow("members in other order")
            << "{\"exp\":" + future + ",\"sub\":\"user-1\"}" << QStringLiteral("user-1");
        QTest::newRow("empty sub, future exp") << "{\"sub\":\"\",\"exp\":" + future + "}" << refused(kMalformed);
        QTest::newRow("numeric sub") << "{\"sub\":7,\"exp\":" + future + "}" << refused(kMalformed);
        QTest::newRow("sub missing") << "{\"exp\":" + future + "}" << refused(kMalformed);
        QTest::newRow("empty sub, past exp") << QByteArray("{\"sub\":\"\",\"exp\":1}") << refused(kExpired);
        QTest::newRow("neither member") << QByteArray("{}") << refused(kExpired);
    }

    void checksWellSignedPayloadsInOrder() {
        QFETCH(QByteArray, json);
        QFETCH(QString, result);
        QCOMPARE(outcome(signedToken(json), kNow), result);
    }

    void refusesWellSignedPayloadPartsThatAreNotBase64url_data() {
        QTest::addColumn<QString>("payloadPart");
        // Seventeen characters leave a remainder of 1 after groups of four, and one character
        // carries only 6 bits, too few for a byte.
        QTest::newRow("length remainder 1") << QStringLiteral("eyJzdWIiOiJ1In0xx");
        // '+' and '/' belong to standard base64; the URL form uses '-' and '_' in their place.
        QTest::newRow("standard alphabet") << QStringLiteral("ab+/");
        QTest::newRow("non-ASCII") << QStringLiteral("eyJé");
    }

    void refusesWellSignedPayloadPartsThatAreNotBase64url() {
        QFETCH(QString, payloadPart);
        // signedToken would encode its input into valid base64url, so the raw part is signed here.
        // Signing its UTF-8 bytes gets the non-ASCII row past the signature check and on to the
        // decoding.
        const QByteArray signature =
            QMessageAuthenticationCode::hash(payloadPart.toUtf8(), kKey, QCryptographicHash::Sha256);
        const QString token =
            payloadPart + u'.' +
            QString::fromLatin1(signature.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        QCOMPARE(outcome(token, kNow), refused(kMalformed));
    }

    void comparesTextsInConstantTime_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        // One side is a null QString and the other an empty one that is not null; they must count
        // as equal.
        QTest::newRow("both empty") << QString() << QString(QLatin1String("")) << true;
        QTest::newRow("same") << QStringLiteral("abc") << QStringLiteral("abc") << true;
        QTest::newRow("last differs") << QStringLiteral("abc") << QStringLiteral("abd") << false;
        QTest::newRow("first differs") << QStringLiteral("xbc") << QStringLiteral("abc") << false;
        QTest::newRow("prefix") << QStringLiteral("abc") << QStringLiteral("abcd") << false;
        // Both look the same on screen, but one is a single code unit and the other two. The
        // comparison does not normalize.
        QTest::newRow("composed and decomposed") << QStringLiteral("é") << QStringLiteral("e\u0301") << false;
        QTest::newRow("same non-ASCII") << QStringLiteral("रवि") << QStringLiteral("रवि") << true;
    }

    void comparesTextsInConstantTime() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        QCOMPARE(constantTimeEqualsString(a, b), equal);
        // Swapping the arguments puts the shorter text on each side in turn, so a comparison that
        // stops at the end of its first argument would fail the prefix row.
        QCOMPARE(constantTimeEqualsString(b, a), equal);
    }
};

// Runs without a GUI application. The class is declared with Q_OBJECT in a .cpp file, so the moc
// output has to be included here for its slots to be found.
QTEST_GUILESS_MAIN(TokensTest)
#include "test_tokens.moc"
