/*
 * Checks the words for roles and permissions, which role grants what, and how one account's
 * permissions are worked out. The word tests go through allRoles() and allPermissions() in index
 * order and feed near misses of each word to both readers. The effective-permission table gives
 * roles, explicit grants and revocations, and expects an ordered list: the roles' grants in the
 * order of the roles, then the explicit grants, without repeats and without what was revoked.
 * Lists are compared with their order, so a change of order fails a row just as a missing
 * permission does.
 */
#include "domain/permissions.h"

#include "domain/wire_word_cases.h"

#include <QTest>

using namespace qv::domain;
using P = Permission;
using R = Role;

// QTest::addColumn and QFETCH handle each cell through its metatype, so the list types used as
// columns are declared here.
Q_DECLARE_METATYPE(QList<qv::domain::Role>)
Q_DECLARE_METATYPE(QList<qv::domain::Permission>)

namespace QTest {
// Makes a failed QCOMPARE show the lists as words, such as [CREATE_BILLS, MANAGE_USERS]. Qt Test
// frees the returned text with delete[], and the byte array dies at the end of the statement,
// hence the copy made by qstrdup.
template <> char* toString(const QList<qv::domain::Permission>& permissions) {
    QStringList words;
    for (Permission permission : permissions)
        words.append(wireWord(permission));
    return qstrdup(('[' + words.join(", ") + ']').toUtf8().constData());
}
} // namespace QTest

class TestPermissions : public QObject {
    Q_OBJECT

private slots:
    void wireWordsMapBackExactly();
    void unknownWordsMapToNothing_data();
    void unknownWordsMapToNothing();
    void grantTable();
    void effectivePermissions_data();
    void effectivePermissions();
    void userGrantsValue();
};

void TestPermissions::wireWordsMapBackExactly() {
    // The order of this table matters: row i is compared with allRoles()[i]. A new role needs a
    // row here at the same index.
    const QList<std::pair<R, QString>> roles = {
        {R::superAdmin, "SUPER_ADMIN"}, {R::doctor, "DOCTOR"},       {R::pharmacist, "PHARMACIST"},
        {R::accountant, "ACCOUNTANT"},  {R::reception, "RECEPTION"},
    };
    // The sizes are compared before the loop because QCOMPARE leaves the method on failure, so a
    // shorter allRoles() is not indexed past its end.
    QCOMPARE(allRoles().size(), roles.size());
    for (qsizetype i = 0; i < roles.size(); ++i) {
        QCOMPARE(allRoles()[i], roles[i].first);
        QCOMPARE(wireWord(roles[i].first), roles[i].second);
        // The reader returns an optional; an empty one compares unequal to any role, so this also
        // fails when the word is not recognised.
        QVERIFY(roleFromWire(roles[i].second) == roles[i].first);
    }

    // Laid out as the role table is: allPermissions() must hold the same permissions at the same
    // indexes.
    const QList<std::pair<P, QString>> permissions = {
        {P::onboardPatients, "ONBOARD_PATIENTS"},
        {P::manageQueue, "MANAGE_QUEUE"},
        {P::viewClinicalRecords, "VIEW_CLINICAL_RECORDS"},
        {P::writePrescriptions, "WRITE_PRESCRIPTIONS"},
        {P::amendVisits, "AMEND_VISITS"},
        {P::createBills, "CREATE_BILLS"},
        {P::overrideAmounts, "OVERRIDE_AMOUNTS"},
        {P::viewFinancialReports, "VIEW_FINANCIAL_REPORTS"},
        {P::manageUsers, "MANAGE_USERS"},
        {P::manageClinicSettings, "MANAGE_CLINIC_SETTINGS"},
    };
    QCOMPARE(allPermissions().size(), permissions.size());
    for (qsizetype i = 0; i < permissions.size(); ++i) {
        QCOMPARE(allPermissions()[i], permissions[i].first);
        QCOMPARE(wireWord(permissions[i].first), permissions[i].second);
        QVERIFY(permissionFromWire(permissions[i].second) == permissions[i].first);
    }

    QCOMPARE(debugText(R::superAdmin), QStringLiteral("Role.superAdmin"));
    QCOMPARE(debugText(P::manageClinicSettings), QStringLiteral("Permission.manageClinicSettings"));
}

void TestPermissions::unknownWordsMapToNothing_data() {
    QTest::addColumn<QString>("word");
    // Role and permission words share one list, so a near miss of a role word is also tried as a
    // permission, and the other way round.
    QList<qv::test::WireNames> names;
    for (Role role : allRoles())
        names.append({wireWord(role), debugText(role), {}});
    for (Permission permission : allPermissions())
        names.append({wireWord(permission), debugText(permission), {}});
    for (const auto& miss : qv::test::nearMisses(names))
        QTest::newRow(miss.name.constData()) << miss.text;
    QTest::newRow("unknown word") << "NURSE";
}

void TestPermissions::unknownWordsMapToNothing() {
    QFETCH(QString, word);
    QCOMPARE(roleFromWire(word), std::nullopt);
    QCOMPARE(permissionFromWire(word), std::nullopt);
}

// The separations of duty that the rest of the system relies on.
void TestPermissions::grantTable() {
    // For each role the expected answer is computed from the role itself. For the accountant,
    // admin is false, so user management and clinical permissions must be absent while financial
    // reports must be present.
    for (Role role : allRoles()) {
        const QList<Permission> grants = roleGrants(role);
        const bool admin = role == R::superAdmin;
        QCOMPARE(grants.contains(P::manageUsers), admin);
        QCOMPARE(grants.contains(P::manageClinicSettings), admin);
        QCOMPARE(grants.contains(P::viewFinancialReports), admin || role == R::accountant);
        for (Permission clinical : {P::viewClinicalRecords, P::writePrescriptions, P::amendVisits})
            QCOMPARE(grants.contains(clinical), admin || role == R::doctor);
    }
    // The super admin's grants must match the full list in order too, not merely contain the same
    // permissions.
    QCOMPARE(roleGrants(R::superAdmin), allPermissions());
}

void TestPermissions::effectivePermissions_data() {
    QTest::addColumn<QList<Role>>("roles");
    QTest::addColumn<QList<Permission>>("granted");
    QTest::addColumn<QList<Permission>>("revoked");
    QTest::addColumn<QList<Permission>>("expected");
    using Ps = QList<Permission>;
    using Rs = QList<Role>;
    // The doctor's own grants in the order roleGrants is expected to give them; the row "doctor
    // then pharmacist" relies on that order.
    const Ps doctor = {P::onboardPatients, P::manageQueue, P::viewClinicalRecords, P::writePrescriptions,
                       P::amendVisits,     P::createBills, P::overrideAmounts};

    QTest::newRow("nothing") << Rs{} << Ps{} << Ps{} << Ps{};
    QTest::newRow("super admin alone, index order") << Rs{R::superAdmin} << Ps{} << Ps{} << allPermissions();
    QTest::newRow("reception without the queue")
        << Rs{R::reception} << Ps{} << Ps{P::manageQueue} << Ps{P::onboardPatients};
    // The result is not sorted into index order: the accountant's reports come before bills, and
    // the explicit grant is added at the end.
    QTest::newRow("grant follows the role's own") << Rs{R::accountant} << Ps{P::manageUsers} << Ps{}
                                                  << Ps{P::viewFinancialReports, P::createBills, P::manageUsers};
    QTest::newRow("revocation beats an explicit grant")
        << Rs{R::doctor} << Ps{P::viewClinicalRecords} << Ps{P::viewClinicalRecords}
        << Ps{P::onboardPatients, P::manageQueue, P::writePrescriptions,
              P::amendVisits,     P::createBills, P::overrideAmounts};
    // The pharmacist supplies the first four. The doctor holds those as well, so they keep their
    // places and only the three clinical permissions are added.
    QTest::newRow("pharmacist then doctor: first role sets the order")
        << Rs{R::pharmacist, R::doctor} << Ps{} << Ps{}
        << Ps{P::onboardPatients,     P::manageQueue,        P::createBills, P::overrideAmounts,
              P::viewClinicalRecords, P::writePrescriptions, P::amendVisits};
    QTest::newRow("doctor then pharmacist adds nothing") << Rs{R::doctor, R::pharmacist} << Ps{} << Ps{} << doctor;
    QTest::newRow("duplicate roles and grants") << Rs{R::reception, R::reception} << Ps{P::createBills, P::createBills}
                                                << Ps{} << Ps{P::onboardPatients, P::manageQueue, P::createBills};
    QTest::newRow("grant already held keeps its earlier place")
        << Rs{R::reception} << Ps{P::manageUsers, P::onboardPatients} << Ps{}
        << Ps{P::onboardPatients, P::manageQueue, P::manageUsers};
    QTest::newRow("revoking what is not held changes nothing")
        << Rs{R::accountant} << Ps{} << Ps{P::manageUsers, P::amendVisits}
        << Ps{P::viewFinancialReports, P::createBills};
    // Before revocation the list is reports, bills, onboarding, queue, amend visits. Taking out
    // bills and queue leaves the other three in their order.
    QTest::newRow("revocation from a mixed account keeps the others in place")
        << Rs{R::accountant, R::reception} << Ps{P::amendVisits} << Ps{P::createBills, P::manageQueue}
        << Ps{P::viewFinancialReports, P::onboardPatients, P::amendVisits};
    QTest::newRow("grants without roles")
        << Rs{} << Ps{P::manageClinicSettings, P::manageQueue} << Ps{} << Ps{P::manageClinicSettings, P::manageQueue};
}

void TestPermissions::effectivePermissions() {
    QFETCH(QList<Role>, roles);
    QFETCH(QList<Permission>, granted);
    QFETCH(QList<Permission>, revoked);
    QFETCH(QList<Permission>, expected);
    // Qualified because the unqualified name would find this test slot instead of the function
    // under test.
    QCOMPARE(qv::domain::effectivePermissions(UserGrants(roles, granted, revoked)), expected);
}

void TestPermissions::userGrantsValue() {
    const UserGrants grants({R::doctor}, {P::manageUsers}, {});
    QCOMPARE(grants.toString(), QStringLiteral("UserGrants([Role.doctor], [Permission.manageUsers], [])"));
    QVERIFY(grants == UserGrants({R::doctor}, {P::manageUsers}, {}));
    QCOMPARE(qHash(grants), qHash(UserGrants({R::doctor}, {P::manageUsers}, {})));
    // The same permission granted or revoked is a different account.
    QVERIFY(grants != UserGrants({R::doctor}, {}, {P::manageUsers}));
    // Unequal values may in general share a hash. These two are expected not to, which shows that
    // the hash tells a granted permission from a revoked one.
    QVERIFY(qHash(grants) != qHash(UserGrants({R::doctor}, {}, {P::manageUsers})));
}

QTEST_GUILESS_MAIN(TestPermissions)
#include "test_permissions.moc"
