// This computer's identity, LAN port and signing secrets over the device-state keys.

#include "db/device_state_store.h"
#include "db/state_keys.h"
#include "support/test_support.h"

#include <QTest>

using namespace qv::db;

namespace {

// Member order matters: the database needs the folder's path, and the store needs the database and
// the clock. Destruction runs the other way round, so the store goes first. The clock lambda holds
// this fixture's address, so a fixture must stay where it was built and not be copied or moved.
struct StoreFixture {
    qv::test::TempFolder folder;
    ClinicDatabase db{folder.file("clinic.sqlite")};
    qint64 now = 1'700'000'000'000;
    // The lambda reads the field at each call, so a test can move the clock by assigning to now.
    DeviceStateStore store{db, [this] { return now; }};

    std::optional<QString> state(QLatin1StringView key) { return qv::test::waitFor(db.readState(key)); }
    // Writes past the store, straight to the database, so tests can plant values that the store
    // would not write itself.
    void setState(QLatin1StringView key, const QString& value) { qv::test::waitFor(db.writeState(key, value, 1)); }
};

} // namespace

class DeviceStateStoreTest : public QObject {
    Q_OBJECT

private slots:
    void init() { qv::test::useTestPaths(); }

    void identityNeedsAllThreeKeys_data() {
        QTest::addColumn<bool>("withTenant");
        QTest::addColumn<bool>("withCode");
        QTest::addColumn<bool>("withName");
        QTest::newRow("no tenant id") << false << true << true;
        QTest::newRow("no code") << true << false << true;
        QTest::newRow("no name") << true << true << false;
    }
    // Each row leaves out one of the three keys. Two present keys must give no identity at all,
    // not one with a blank part.
    void identityNeedsAllThreeKeys() {
        QFETCH(bool, withTenant);
        QFETCH(bool, withCode);
        QFETCH(bool, withName);
        StoreFixture f;
        if (withTenant)
            f.setState(stateKeys::kClinicTenantId, "t1");
        if (withCode)
            f.setState(stateKeys::kClinicCode, "ABC");
        if (withName)
            f.setState(stateKeys::kClinicName, "Sunrise");
        QCOMPARE(qv::test::waitFor(f.store.identity()), std::optional<ClinicIdentity>());
    }

    void anEmptyTextIsAPresentValue() {
        StoreFixture f;
        f.setState(stateKeys::kClinicTenantId, "t1");
        f.setState(stateKeys::kClinicCode, "");
        f.setState(stateKeys::kClinicName, "Sunrise");
        // The empty code comes back as part of a full identity: what counts is whether the row
        // exists, not whether its text has length.
        QCOMPARE(qv::test::waitFor(f.store.identity()), std::optional(ClinicIdentity{"t1", "", "Sunrise"}));
    }

    void savedIdentityRoundTripsAndForgettingKeepsTheRest() {
        StoreFixture f;
        const ClinicIdentity identity{"tenant-9", "SUN", QString::fromUtf8("Sunrise क्लिनिक")};
        qv::test::waitFor(f.store.saveIdentity(identity));
        QCOMPARE(qv::test::waitFor(f.store.identity()), std::optional(identity));
        QCOMPARE(qv::test::waitFor(f.db.readStateAt()), std::optional<qint64>()); // no cursor touched

        qv::test::waitFor(f.store.saveLanPort(9000));
        // This first call creates the secret. The comparison after forgetIdentity() therefore
        // proves that the row survived, since a deleted secret would be replaced by new bytes and
        // not reported as missing.
        const QByteArray device = qv::test::waitFor(f.store.secret(stateKeys::kDeviceSecret));
        const QByteArray session = qv::test::waitFor(f.store.secret(stateKeys::kSessionSecret));
        f.setState(stateKeys::kDeviceToken, "tok");

        qv::test::waitFor(f.store.forgetIdentity());
        QCOMPARE(qv::test::waitFor(f.store.identity()), std::optional<ClinicIdentity>());
        QCOMPARE(f.state(stateKeys::kClinicTenantId), std::optional<QString>());
        QCOMPARE(f.state(stateKeys::kClinicCode), std::optional<QString>());
        QCOMPARE(f.state(stateKeys::kClinicName), std::optional<QString>());
        QCOMPARE(qv::test::waitFor(f.store.lanPort()), 9000);
        QCOMPARE(qv::test::waitFor(f.store.secret(stateKeys::kDeviceSecret)), device);
        QCOMPARE(qv::test::waitFor(f.store.secret(stateKeys::kSessionSecret)), session);
        QCOMPARE(f.state(stateKeys::kDeviceToken), std::optional<QString>("tok"));
    }

    void lanPortReadsOnlyPlainDecimalPorts_data() {
        // Optional, so that "no row" and "a row with empty text" are separate cases; both end at
        // the default port, 8443.
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<int>("port");
        QTest::newRow("absent") << std::optional<QString>() << 8443;
        QTest::newRow("letters") << std::optional<QString>("abc") << 8443;
        QTest::newRow("empty") << std::optional<QString>("") << 8443;
        QTest::newRow("9000") << std::optional<QString>("9000") << 9000;
        QTest::newRow("0 lets the server pick") << std::optional<QString>("0") << 0;
        QTest::newRow("65535") << std::optional<QString>("65535") << 65535;
        // Leading zeros do not mean octal: "08080" is read as decimal 8080.
        QTest::newRow("leading zeros") << std::optional<QString>("08080") << 8080;
        QTest::newRow("negative") << std::optional<QString>("-1") << 8443;
        // One past the largest 16-bit value. Cut down to 16 bits it would become 0, which is
        // itself an accepted port.
        QTest::newRow("above 65535") << std::optional<QString>("65536") << 8443;
        QTest::newRow("far above") << std::optional<QString>("99999999999") << 8443;
        // QString::toInt() alone would take this, as it ignores surrounding blanks and accepts a
        // plus sign; the rows from here on need a stricter check of the characters.
        QTest::newRow("with a blank") << std::optional<QString>(" 9000") << 8443;
        QTest::newRow("trailing blank") << std::optional<QString>("9000 ") << 8443;
        QTest::newRow("plus sign") << std::optional<QString>("+9000") << 8443;
        // QChar::isDigit() is true for these digits as well, so only a test for '0' to '9' turns
        // them away.
        QTest::newRow("non-ASCII digits") << std::optional<QString>(QString::fromUtf8("९०००")) << 8443;
    }
    void lanPortReadsOnlyPlainDecimalPorts() {
        QFETCH(std::optional<QString>, stored);
        QFETCH(int, port);
        StoreFixture f;
        if (stored)
            f.setState(stateKeys::kLanPort, *stored);
        QCOMPARE(qv::test::waitFor(f.store.lanPort()), port);
    }

    void savedPortIsStoredAsDecimalText() {
        StoreFixture f;
        f.now = 42;
        qv::test::waitFor(f.store.saveLanPort(51234));
        // Checks the raw row too, because a round trip alone would pass with any format that
        // lanPort() can undo.
        QCOMPARE(f.state(stateKeys::kLanPort), std::optional<QString>("51234"));
        QCOMPARE(qv::test::waitFor(f.store.lanPort()), 51234);
    }

    void aSecretIsMadeOnceAndKept() {
        StoreFixture f;
        const QByteArray first = qv::test::waitFor(f.store.secret(stateKeys::kSessionSecret));
        QCOMPARE(first.size(), 32);
        const std::optional<QString> stored = f.state(stateKeys::kSessionSecret);
        QVERIFY(stored);
        // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups,
        // so 44 characters, the last one '='.
        QCOMPARE(stored->size(), 44);
        QCOMPARE(QByteArray::fromBase64(stored->toLatin1()), first);
        QCOMPARE(qv::test::waitFor(f.store.secret(stateKeys::kSessionSecret)), first);

        const QByteArray device = qv::test::waitFor(f.store.secret(stateKeys::kDeviceSecret));
        QCOMPARE(device.size(), 32);
        QVERIFY(device != first);
    }

    void anUnusableStoredSecretIsReplaced_data() {
        QTest::addColumn<QString>("stored");
        QTest::newRow("empty") << "";
        // Has the right length, 44, so counting characters does not rule it out.
        QTest::newRow("not base64") << QString(44, '!');
        QTest::newRow("16 bytes") << QString::fromLatin1(QByteArray(16, 'k').toBase64());
        // 33 bytes are 11 full groups and also give 44 characters; only the decoded size differs
        // from a valid secret.
        QTest::newRow("33 bytes") << QString::fromLatin1(QByteArray(33, 'k').toBase64());
        // QByteArray::fromBase64() accepts missing padding and still yields 32 bytes, so checking
        // the decoded size is not enough.
        QTest::newRow("unpadded 32 bytes") << QString::fromLatin1(QByteArray(32, 'k').toBase64()).chopped(1);
        QTest::newRow("base64url") << QString::fromLatin1(
            QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding)); // '-' and '_' in place of '+' and '/'
        // The true text ends in "s=". With "x=" it still decodes to 32 bytes, but x carries two
        // spare bits that decoding drops, and encoding again gives "w=". Only comparing the
        // re-encoded text with the stored one shows the difference.
        QTest::newRow("non-canonical last character")
            << QString::fromLatin1(QByteArray(32, 'k').toBase64()).chopped(2) + "x=";
    }
    void anUnusableStoredSecretIsReplaced() {
        QFETCH(QString, stored);
        StoreFixture f;
        f.setState(stateKeys::kDeviceSecret, stored);
        const QByteArray secret = qv::test::waitFor(f.store.secret(stateKeys::kDeviceSecret));
        QCOMPARE(secret.size(), 32);
        const std::optional<QString> now = f.state(stateKeys::kDeviceSecret);
        QVERIFY(now && *now != stored);
        QCOMPARE(*now, QString::fromLatin1(secret.toBase64()));
        // The replacement was stored, so a second call returns the same bytes and does not make
        // another secret.
        QCOMPARE(qv::test::waitFor(f.store.secret(stateKeys::kDeviceSecret)), secret);
    }

    // The counterpart to the rows above: a check that is too strict would replace a good secret,
    // and the planted bytes would not come back.
    void aValidStoredSecretIsUsedAsItIs() {
        StoreFixture f;
        const QByteArray bytes(32, '\x07');
        f.setState(stateKeys::kDeviceSecret, QString::fromLatin1(bytes.toBase64()));
        QCOMPARE(qv::test::waitFor(f.store.secret(stateKeys::kDeviceSecret)), bytes);
    }
};

QTEST_GUILESS_MAIN(DeviceStateStoreTest)
#include "test_device_state_store.moc"
