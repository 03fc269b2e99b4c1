// With the operating system's credential store: a clinic whose data-key entry is damaged
// (or a store that cannot answer at all) opens waiting for its keys, never as a failed
// start.

#include "app_fixture.h"

#include "keystore/clinical_keys.h"

#include <QUuid>
#include <QtTest>

using namespace qv;
using namespace qv::app;

class DamagedKeysTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qv::test::useTestPaths(); }

    void aDamagedDataEntryLeavesTheClinicWithoutKeys() {
        // These entries go into the computer's real credential store, so the clinic has a new
        // random id each run and cannot meet another clinic's entries.
        const db::ClinicIdentity clinic{QStringLiteral("damaged-") + QUuid::createUuid().toString(QUuid::WithoutBraces),
                                        QStringLiteral("SUN"), QStringLiteral("Sunrise Family Clinic")};
        const QString dataEntry = keystore::clinicalEntryName(clinic.tenantId, QStringLiteral("data"));
        const QString indexEntry = keystore::clinicalEntryName(clinic.tenantId, QStringLiteral("index"));
        keystore::KeychainEntries entries;
        bool stored = true;
        try {
            qv::test::waitFor(entries.writeEntry(dataEntry, QStringLiteral("not a key")), 30000);
            // The index entry is well formed, 32 bytes in Base64, so the data entry is the only
            // damaged one.
            qv::test::waitFor(entries.writeEntry(indexEntry, QString::fromLatin1(QByteArray(32, 'i').toBase64())),
                              30000);
        } catch (const keystore::CredentialStoreError& e) {
            // Without a running store the read below fails as well: the other case of the rule.
            qInfo("the credential store does not answer here (%s); testing that case", e.what());
            stored = false;
        }

        qv::test::AppFixture f;
        f.saveIdentity(clinic);
        DoctorEnvironment environment = f.environment();
        // The fixture's own key store is swapped for the one over the system's store, where the
        // entries above were written.
        environment.keyStore = std::make_shared<keystore::SecureClinicalKeyStore>();
        std::unique_ptr<DoctorServices> services;
        QString failure;
        // A failed open is kept as text and not checked yet: a failing check leaves the test at
        // once, and the entries would stay in the store.
        try {
            services = qv::test::waitFor(DoctorServices::open(f.db, environment), 30000);
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (stored) {
            try {
                qv::test::waitFor(entries.deleteEntry(dataEntry), 30000);
                qv::test::waitFor(entries.deleteEntry(indexEntry), 30000);
            } catch (const std::exception&) {
            }
        }
        QVERIFY2(services, qPrintable(failure));
        // The same is expected in both cases: the clinic is still known by its identity and the
        // key problem is reported, but nothing that needs the keys has been started.
        QCOMPARE(services->notReady(), NotReady::noClinicalKeys);
        QCOMPARE(services->identity(), clinic);
        QVERIFY(services->keyProblem());
        QVERIFY(!services->sync());
        QVERIFY(!services->reception());
    }
};

// Opening the services needs an event loop but no window, so the test runs without a graphical
// application.
QTEST_GUILESS_MAIN(DamagedKeysTest)
#include "test_damaged_keys.moc"
