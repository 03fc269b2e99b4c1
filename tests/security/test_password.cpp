// Password hashes: the string made here, verification of strings made elsewhere, and a
// stored string (which may arrive through sync) never choosing an unbounded cost.

#include "security/password.h"

#include "domain/errors.h"
#include "support/test_support.h"

#include <QStringList>
#include <QTest>

using namespace qv::security;
using qv::domain::RangeError;

namespace {

// RFC 7914 section 12, first and second vectors, as stored strings.
const QString kRfcEmpty = QStringLiteral(
    "scrypt$16$1$1$$d9ZXYjhleyA7GcpCwYoEl/FrSETjB0ro39/6P+3iFEL80Aad7QlI+DJqdToPyB8X6NPg+y4NNijPNeIMONGJBg==");
// The fields between the dollar signs are the tag, N, r, p, the salt and the derived key, the last
// two in base64. Here N is 1024, r is 8 and p is 16, the highest p that is accepted.
const QString kRfcNaCl = QStringLiteral("scrypt$1024$8$16$TmFDbA==$/bq+HJ00cgB4VucZDQHp/"
                                        "nxq18vII3gw53N2Y0s3MWIurzDZLiKjiG/xCSedmDDaxyevuUqD7m2DYMvfoswGQA==");

// Computed by an independent scrypt for "Clinic@2024 सु" with this system's parameters.
const QString kClinicHash =
    QStringLiteral("scrypt$32768$8$1$X4wdLjpLbH2On6CxwtPk9Q==$m0ZTpG+XQZf+2hxsyYkpgtBMcNGsm8UUdBBti24zrSs=");
// The non-ASCII ending makes the result depend on how the text is turned into bytes. The
// malformed-text tests reuse this password, so that damage to the stored string is the sole reason
// for a mismatch.
const QString kClinicPassword = QStringLiteral("Clinic@2024 सु");

// Returns the message of a RangeError, or a null string when hashing succeeds. An accepted
// password goes through a full hash, so each accepted row costs real time.
QString failureOf(const QString& password) {
    try {
        hashPassword(password);
    } catch (const RangeError& e) {
        return e.message();
    }
    return QString();
}

} // namespace

// The tests separate three outcomes of verifyPassword: true for a match, false for a wrong
// password or malformed stored text, and a RangeError when the text is well formed but asks for a
// cost that is refused.
class PasswordTest : public QObject {
    Q_OBJECT

private slots:
    // The limit is five QString units. An emoji outside the basic plane takes two, so two of them
    // count as four and adding a letter makes five. Spaces count like any other character and are
    // not trimmed.
    void lengthIsCountedInUtf16Units_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("four ASCII") << QStringLiteral("abcd") << false;
        QTest::newRow("five ASCII") << QStringLiteral("abcde") << true;
        QTest::newRow("four accented, eight UTF-8 bytes") << QStringLiteral("éééé") << false;
        QTest::newRow("two emoji are four units") << QStringLiteral("\U0001F642\U0001F642") << false;
        QTest::newRow("two emoji and a letter are five") << QStringLiteral("\U0001F642\U0001F642a") << true;
        QTest::newRow("five spaces") << QStringLiteral("     ") << true;
    }

    void lengthIsCountedInUtf16Units() {
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        QCOMPARE(failureOf(password), accepted ? QString() : QStringLiteral("password must be at least 5 characters"));
    }

    void hashesInTheStoredFormAndVerifies() {
        const QString password = QStringLiteral("Reception#1");
        const QString first = hashPassword(password);
        const QString second = hashPassword(password);

        for (const QString& hash : {first, second}) {
            const QStringList fields = hash.split(u'$');
            // Splitting is unambiguous because the base64 alphabet has no dollar sign.
            QCOMPARE(fields.size(), 6);
            QCOMPARE(fields.mid(0, 4), (QStringList{"scrypt", "32768", "8", "1"}));
            // The lengths follow from base64: a 16-byte salt gives 24 characters ending in "==",
            // and a 32-byte key gives 44 ending in "=". With 13 characters for the tag and costs
            // and 5 separators, the total is 86.
            QCOMPARE(fields[4].size(), 24);
            QVERIFY(fields[4].endsWith(QLatin1String("==")));
            QCOMPARE(fields[5].size(), 44);
            QVERIFY(fields[5].endsWith(u'='));
            QCOMPARE(hash.size(), 86);
        }
        QVERIFY(first.section(u'$', 4, 4) != second.section(u'$', 4, 4)); // fresh salt
        QVERIFY(first != second);

        QVERIFY(verifyPassword(password, first));
        QVERIFY(verifyPassword(password, second));
        // Passwords are compared exactly: a change of case or a trailing space must fail.
        QVERIFY(!verifyPassword(QStringLiteral("reception#1"), first));
        QVERIFY(!verifyPassword(QStringLiteral("Reception#1 "), first));
        QVERIFY(!verifyPassword(QString(), first));
    }

    void verifiesHashesMadeElsewhere_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("matches");
        QTest::newRow("this system's parameters") << kClinicPassword << kClinicHash << true;
        QTest::newRow("wrong password") << QStringLiteral("Clinic@2024") << kClinicHash << false;
        // N and the key length both differ from what hashPassword produces, so verification has to
        // take them from the stored string and not from its own defaults.
        QTest::newRow("16-byte key, other cost")
            << QStringLiteral("reception1")
            << QStringLiteral("scrypt$16384$8$1$X4wdLjpLbH2On6CxwtPk9Q==$jEMCkUf4noHNNYkT2K4Dkw==") << true;
        // The minimum length applies when a hash is made, not when one is verified, and an empty
        // salt is valid.
        QTest::newRow("empty password, empty salt") << QString() << kRfcEmpty << true;
        QTest::newRow("RFC vector, p at its cap") << QStringLiteral("password") << kRfcNaCl << true;
        // 128 * r * N is exactly 256 MiB: the most a stored hash may ask for still verifies.
        QTest::newRow("memory at its cap")
            << QStringLiteral("at the cap")
            << QStringLiteral("scrypt$262144$8$1$Y2FwLXNhbHQtMTZieXRlcw==$JU5iiw+nyERm5jc3ynSQrw==") << true;
        QTest::newRow("RFC vector, wrong password") << QStringLiteral("Password") << kRfcNaCl << false;
    }

    void verifiesHashesMadeElsewhere() {
        QFETCH(QString, password);
        QFETCH(QString, stored);
        QFETCH(bool, matches);
        QCOMPARE(verifyPassword(password, stored), matches);
    }

    void malformedStoredTextIsNoMatch_data() {
        QTest::addColumn<QString>("stored");
        // Salt and key come from a hash that does verify, so in the rows built from them the named
        // field is what is wrong.
        const QString salt = kClinicHash.section(u'$', 4, 4);
        const QString key = kClinicHash.section(u'$', 5, 5);
        QTest::newRow("empty") << QString();
        QTest::newRow("five fields") << QStringLiteral("scrypt$32768$8$1$") + salt;
        QTest::newRow("seven fields") << kClinicHash + u'$';
        QTest::newRow("upper-case tag")
            << QString(kClinicHash).replace(QStringLiteral("scrypt"), QStringLiteral("SCRYPT"));
        QTest::newRow("other algorithm")
            << QString(kClinicHash).replace(QStringLiteral("scrypt"), QStringLiteral("bcrypt"));
        QTest::newRow("letter in N") << QStringLiteral("scrypt$3276a$8$1$%1$%2").arg(salt, key);
        QTest::newRow("letter in r") << QStringLiteral("scrypt$32768$x$1$%1$%2").arg(salt, key);
        QTest::newRow("letter in p") << QStringLiteral("scrypt$32768$8$p$%1$%2").arg(salt, key);
        QTest::newRow("empty N") << QStringLiteral("scrypt$$8$1$%1$%2").arg(salt, key);
        QTest::newRow("space in r") << QStringLiteral("scrypt$32768$ 8$1$%1$%2").arg(salt, key);
        QTest::newRow("fractional p") << QStringLiteral("scrypt$32768$8$1.0$%1$%2").arg(salt, key);
        QTest::newRow("hexadecimal N") << QStringLiteral("scrypt$0x8000$8$1$%1$%2").arg(salt, key);
        QTest::newRow("salt not base64") << QStringLiteral("scrypt$32768$8$1$not*base64$%1").arg(key);
        // The 16-byte salt ends in "==", so cutting two characters removes just the padding.
        QTest::newRow("salt without padding") << QStringLiteral("scrypt$32768$8$1$%1$%2").arg(salt.chopped(2), key);
        QTest::newRow("key not base64") << QStringLiteral("scrypt$32768$8$1$%1$%2").arg(salt, key.chopped(1));
        QTest::newRow("key with url letters")
            << QStringLiteral("scrypt$32768$8$1$%1$%2").arg(salt, QString(key).replace(u'+', u'-'));
        // An empty salt is accepted, but an empty key leaves nothing to compare and must not count
        // as a match.
        QTest::newRow("empty key") << QStringLiteral("scrypt$32768$8$1$%1$").arg(salt);
        // Malformed fields are refused before the cost is looked at.
        QTest::newRow("refused cost, empty key") << QStringLiteral("scrypt$1000$8$1$%1$").arg(salt);
    }

    void malformedStoredTextIsNoMatch() {
        QFETCH(QString, stored);
        // Starts as true so that the final check passes only if verifyPassword really returned
        // false. An exception also fails the test, because malformed text must give a plain
        // refusal.
        bool result = true;
        try {
            result = verifyPassword(kClinicPassword, stored);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        QVERIFY(!result);
    }

    // The values are well-formed integers, so they raise an error instead of counting as
    // malformed, even when negative or too large for 64 bits. Memory is 128 * r * N bytes and may
    // not exceed 256 MiB.
    void costsScryptRefusesOrTooHighRaise_data() {
        QTest::addColumn<QString>("parameters");
        QTest::addColumn<int>("keyLength");
        QTest::newRow("N not a power of two") << QStringLiteral("1000$8$1") << 32;
        QTest::newRow("N of 1") << QStringLiteral("1$8$1") << 32;
        QTest::newRow("N of 0") << QStringLiteral("0$8$1") << 32;
        QTest::newRow("negative N") << QStringLiteral("-16$8$1") << 32;
        // Still integers, only too large to hold: a cost beyond every limit, not a malformed field.
        QTest::newRow("N beyond 64 bits") << QStringLiteral("99999999999999999999$8$1") << 32;
        QTest::newRow("r beyond 64 bits") << QStringLiteral("16$184467440737095516160$1") << 32;
        QTest::newRow("p below -2^63") << QStringLiteral("16$8$-99999999999999999999") << 32;
        QTest::newRow("r of 0") << QStringLiteral("16$0$1") << 32;
        QTest::newRow("p of 0") << QStringLiteral("16$8$0") << 32;
        QTest::newRow("N above 16777215 / r") << QStringLiteral("16777216$1$1") << 32;
        QTest::newRow("r above 16777215 / p") << QStringLiteral("2$8388608$2") << 32;
        // 128 * 8 * 524288 is 512 MiB, twice the cap.
        QTest::newRow("memory over 256 MiB") << QStringLiteral("524288$8$1") << 32;
        // 128 * 1048577 * 2 is 256 bytes over the cap, which shows that a tiny N does not excuse a
        // huge r.
        QTest::newRow("huge r, small N") << QStringLiteral("2$1048577$1") << 32;
        // 128 * r * N is exactly 256 MiB here and would pass by itself. The p blocks take 128 *
        // 1048576 * 8 bytes, or 1 GiB, so they need a check of their own.
        QTest::newRow("p blocks beyond the memory bound") << QStringLiteral("2$1048576$8") << 32;
        // With N at 16 and r at 1 the memory is tiny, so this row can be refused only by the limit
        // on p.
        QTest::newRow("p over 16") << QStringLiteral("16$1$17") << 32;
        QTest::newRow("key over 64 bytes") << QStringLiteral("16$1$1") << 65;
    }

    void costsScryptRefusesOrTooHighRaise() {
        QFETCH(QString, parameters);
        QFETCH(int, keyLength);
        // The salt and key are valid base64 and the key is not empty, so the string passes the
        // format checks and the refusal must come from the cost or the key length.
        const QString stored = QStringLiteral("scrypt$") + parameters + QStringLiteral("$c2FsdA==$") +
                               QString::fromLatin1(QByteArray(keyLength, 'k').toBase64());
        QVERIFY_THROWS_EXCEPTION(RangeError, verifyPassword(QStringLiteral("password"), stored));
    }

    // The asynchronous calls must give the same results as the direct ones, including the refusal
    // of a password that differs in case.
    void runsOffTheCallingThread() {
        const QString hash = qv::test::waitFor(hashPasswordAsync(QStringLiteral("Pharmacy-7")), 60000);
        QVERIFY(qv::test::waitFor(verifyPasswordAsync(QStringLiteral("Pharmacy-7"), hash), 60000));
        QVERIFY(!qv::test::waitFor(verifyPasswordAsync(QStringLiteral("pharmacy-7"), hash), 60000));

        // Errors arrive as their own types, not wrapped.
        QVERIFY_THROWS_EXCEPTION(RangeError, qv::test::waitFor(hashPasswordAsync(QStringLiteral("abc"))));
        // The key field is filled in on purpose: with an empty one the string would count as
        // malformed and give false, and the bad N of 1000 would not raise.
        QVERIFY_THROWS_EXCEPTION(RangeError, qv::test::waitFor(verifyPasswordAsync(
                                                 QStringLiteral("abc"), QStringLiteral("scrypt$1000$8$1$$a2V5"))));
    }
};

// Supplies a main with a QCoreApplication and no GUI, so the tests run without a display. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(PasswordTest)
#include "test_password.moc"
