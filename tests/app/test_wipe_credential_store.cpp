// With the operating system's credential store: the wipe leaves no key of the old clinic
// there.

#include "app_fixture.h"

#include "keystore/clinical_keys.h"

#include <QUuid>
#include <QtTest>

using namespace qv;

class WipeCredentialStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::useTestPaths(); }

    void theOldClinicsKeysAreGone() {
        // The system's store outlives the test run, so a random id keeps this clinic apart from
        // earlier runs and from real entries.
        const db::ClinicIdentity clinic{QStringLiteral("wiped-") + QUuid::createUuid().toString(QUuid::WithoutBraces),
                                        QStringLiteral("SUN"), QStringLiteral("Sunrise Family Clinic")};
        auto store = std::make_shared<keystore::SecureClinicalKeyStore>();
        try {
            // This also finds out whether the store works here at all. If it reports an error, the
            // test is skipped, not failed.
            test::waitFor(store->write(clinic.tenantId, test::clinicKeys()), 30000);
        } catch (const keystore::CredentialStoreError& e) {
            QSKIP(qPrintable(QStringLiteral("the credential store does not answer here: ") + e.what()));
        }
        test::AppFixture f;
        f.saveIdentity(clinic);
        app::DoctorEnvironment environment = f.environment();
        // Replaces the fixture's key store with the real one, so the wipe acts on the entry
        // written above.
        environment.keyStore = store;
        std::unique_ptr<app::DoctorServices> services =
            test::waitFor(app::DoctorServices::open(f.db, environment), 30000);
        // The clinic must open first, or the missing keys below would prove nothing.
        QVERIFY(!services->notReady());

        test::waitFor(services->computerWipe().wipeForNewClinic(), 30000);
        QVERIFY(!test::waitFor(store->read(clinic.tenantId), 30000));
        // The old services let go of the database before it is opened again.
        services.reset();
        services = test::waitFor(app::DoctorServices::open(f.db, environment), 30000);
        QCOMPARE(services->notReady(), app::NotReady::notActivated);
    }
};

QTEST_GUILESS_MAIN(WipeCredentialStoreTest)
#include "test_wipe_credential_store.moc"
