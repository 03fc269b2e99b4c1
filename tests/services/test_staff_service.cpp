// The staff service: accounts made with a temporary password that signs in, refusals that
// leave nothing behind, who may change accounts, the last administrator, the password
// operations, and the list of members with their initials.

#include "security/field_crypto.h"
#include "security/work_pool.h"
#include "services/local_auth.h"
#include "services/patient_summary.h"
#include "services/staff_service.h"
#include "staff_fixture.h"

#include <QRegularExpression>
#include <QTest>

#include <future>

using namespace qv::services;
using qv::db::User;
using qv::domain::Permission;
using qv::domain::Role;
using qv::test::AccountShape;

namespace {

using Roles = QList<Role>;
using Text = std::optional<QString>;

// Binds the service under test and the sign-in service to one database, so a password the first
// writes can be tried through the second. The base is constructed before these members, which is
// why their initialisers may use db, keys, clock and writes. Tests seed rows with account(), run
// one staff call through wait() or refusal(), then read back the account, the profile, the outbox
// and the audit rows.
struct StaffTestFixture : qv::test::StaffFixture {
    StaffService staff{db, keys, qv::test::kTenant, clock, writes};
    LocalAuth auth{db};

    // An administrator to act with, unless a test wants the table to itself.
    explicit StaffTestFixture(bool withAdmin = true) {
        // This row counts in userCount(), so a test that compares counts takes its baseline after
        // seeding its accounts. Tests that seed their own u-admin, or check the whole list of
        // members, pass false.
        if (withAdmin)
            account({.id = "u-admin", .username = "admin", .roles = "[\"SUPER_ADMIN\"]", .name = "Asha Admin"});
    }

    // Passes a wait limit of its own, because creating accounts, setting passwords and signing in
    // go through password hashing. An exception the task ends with comes out of here, and
    // refusal() depends on that.
    template <typename T> T wait(QCoro::Task<T> task) {
        return qv::test::waitFor(std::move(task), qv::test::kPasswordWaitMs);
    }

    // The refusal a task ends with, or nothing when it succeeds.
    template <typename T> std::optional<StaffError> refusal(QCoro::Task<T> task) {
        // Only a StaffError counts as a refusal. Another exception type, such as the missing-row
        // error, passes through and fails the test instead of being mistaken for a rule. The
        // task's result is dropped, so a test that needs the temporary password calls wait()
        // instead.
        try {
            wait(std::move(task));
        } catch (const StaffError& error) {
            return error;
        }
        return std::nullopt;
    }

    // Turns the outcome into text that can be compared in one step: "signed in u-rec", the same
    // with " (must change)" while a new password is demanded, or a failure such as
    // "SignInFailure.disabled".
    QString signIn(const QString& username, const QString& password) {
        return qv::test::signInOutcome(wait(auth.signIn(username, password)));
    }

    // Flattens each row to action, entity id and note, with "-" for an absent value. An update of
    // u-doc without a note reads "user.updated u-doc -", so one comparison covers the number of
    // rows, their order and their content.
    QStringList auditActions() {
        QStringList actions;
        for (const qv::db::ClinicalAuditLog& row : auditRows())
            actions << row.action + " " + row.entityId.value_or("-") + " " + row.note.value_or("-");
        return actions;
    }

    // Empty when the account has no profile row, which is different from a profile whose
    // department is empty. Several tests rely on that difference.
    std::optional<qv::db::DoctorProfile> profile(const QString& userId) {
        const auto& profiles = db.doctorProfiles();
        return qv::test::waitFor(db.selectOptional(profiles, qv::db::Query(profiles.userId.eq(userId))));
    }

    // The result is dereferenced unchecked, so call this only for an account whose name was sealed
    // under the fixture's own keys.
    QString openName(const User& user) { return *qv::security::openField(keys, user.name); }

    // Nothing written, queued or recorded since the fixture was made.
    bool untouched(qint64 users) { return userCount() == users && outboxRows().isEmpty() && auditRows().isEmpty(); }
};

// Sets the actor and leaves the other fields at their defaults. The service takes the right to act
// from this id, so it has to name a seeded account that may manage users unless a refusal is what
// the test wants.
AuditContext actedBy(const QString& userId) {
    AuditContext context;
    context.actorUserId = userId;
    return context;
}

// The password is text and not a number: "00421" is valid, and its leading zeros must survive. The
// anchors keep a longer string that merely contains five digits from passing.
bool isTemporaryPassword(const QString& password) {
    static const QRegularExpression fiveDigits(QStringLiteral("^[0-9]{5}$"));
    return fiveDigits.match(password).hasMatch();
}

} // namespace

// QTest::addColumn and QFETCH carry column values by their meta type, so the custom column types
// are declared to Qt. The macro specialises a Qt template and therefore has to stand outside the
// anonymous namespace.
Q_DECLARE_METATYPE(Roles)
Q_DECLARE_METATYPE(AccountShape)

class StaffServiceTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test, while init() runs again before each test function and each
    // data row.
    void initTestCase() { AuditContext::setDefaultDevice("Doctor · windows · staff-host · 9.9.9"); }
    void init() { qv::test::useTestPaths(); }

    // ---- create

    void createMakesAnAccountThatSignsInWithItsTemporaryPassword() {
        StaffTestFixture f;
        // Both texts carry stray spaces to show how each is stored. The name loses only its outer
        // spaces, so "Ravi  Kumar" keeps the double space inside, and "  RKU " becomes "rku".
        const QString password = f.wait(f.staff.create(actedBy("u-admin"), "  Ravi  Kumar ",
                                                       {Role::doctor, Role::superAdmin}, "  RKU ", std::nullopt));
        QVERIFY2(isTemporaryPassword(password), qPrintable(password));

        // Looks the account up by the normalised username, because create() returns only the
        // password and not the new id.
        const QList<User> users =
            qv::test::waitFor(f.db.select(f.db.users(), qv::db::Query(f.db.users().username.eq("rku"))));
        QCOMPARE(users.size(), 1);
        const User& user = users.first();
        // Signing in normalises the typed username as well, so "  Rku" finds "rku". The "(must
        // change)" part shows that a temporary password lets its owner in but still has to be
        // replaced.
        QCOMPARE(f.signIn("  Rku", password), "signed in " + user.id + " (must change)");
        QCOMPARE(f.openName(user), QString("Ravi  Kumar"));
        QCOMPARE(user.tenantId, qv::test::kTenant);
        // Roles are stored as a JSON array of role names, here in the order they were passed.
        // Grants and revocations start as empty arrays and not as missing values.
        QCOMPARE(user.roles, QString("[\"DOCTOR\",\"SUPER_ADMIN\"]"));
        QCOMPARE(user.granted, QString("[]"));
        QCOMPARE(user.revoked, QString("[]"));
        QVERIFY(user.active);
        QVERIFY(user.mustChangePassword);
        QCOMPARE(user.email, std::optional<QByteArray>());
        // Both stamps equal the fixture's clock exactly, which holds only if the service takes its
        // time from the injected clock.
        QCOMPARE(user.createdAt, f.now);
        QCOMPARE(user.updatedAt, f.now);
        // The creator is not kept on the account itself. Who acted is found in the audit row,
        // checked at the end of this test.
        QCOMPARE(user.createdByUserId, Text());
        QCOMPARE(user.lastSeenAt, std::optional<qint64>());

        const auto profile = f.profile(user.id);
        QVERIFY(profile);
        QCOMPARE(profile->department, Text()); // a doctor without a department still gets a profile
        QCOMPARE(profile->tenantId, qv::test::kTenant);
        // Outbox order is part of what is checked: the account, then the profile that refers to
        // it, then the audit row. For a new account the audit note lists the roles, here "DOCTOR,
        // SUPER_ADMIN".
        QCOMPARE(f.outboxEntities(), QStringList({"user", "doctor_profile", "audit_log"}));
        QCOMPARE(f.auditActions(), QStringList({"user.created " + user.id + " DOCTOR, SUPER_ADMIN"}));
        QCOMPARE(f.auditRows().first().entity, Text("user"));
        QCOMPARE(f.auditRows().first().actorUserId, Text("u-admin"));
    }

    // The pharmacist row passes a department too, so it shows that the role decides whether a
    // profile is written and that a department given for a non-doctor creates none.
    void createWritesAProfileOnlyForADoctor_data() {
        QTest::addColumn<Roles>("roles");
        QTest::addColumn<Text>("department");
        QTest::addColumn<bool>("hasProfile");
        QTest::newRow("doctor with a department") << Roles{Role::doctor} << Text("ENT") << true;
        QTest::newRow("pharmacist") << Roles{Role::pharmacist} << Text("ENT") << false;
    }
    void createWritesAProfileOnlyForADoctor() {
        QFETCH(Roles, roles);
        QFETCH(Text, department);
        QFETCH(bool, hasProfile);
        StaffTestFixture f;
        f.wait(f.staff.create(actedBy("u-admin"), "Mina", roles, "mina", department));
        const User user =
            qv::test::waitFor(f.db.selectOne(f.db.users(), qv::db::Query(f.db.users().username.eq("mina"))));
        const auto profile = f.profile(user.id);
        QCOMPARE(bool(profile), hasProfile);
        // Guarded because the pharmacist row has no profile to compare, though its department
        // column still says ENT.
        if (profile)
            QCOMPARE(profile->department, department);
    }

    // The first three rows break several rules at once to pin the order of the checks. A blank
    // name wins over an empty username and no roles, then a short username wins over no roles,
    // then the missing role is reported. Swapping checks in create() changes which message a
    // person sees first.
    void createRefuses_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("username");
        QTest::addColumn<Roles>("roles");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");

        const Roles doctor{Role::doctor};
        QTest::newRow("blank name before a blank username") << "   "
                                                            << "" << Roles{} << "NAME_REQUIRED"
                                                            << "Enter a name.";
        // Length is measured after trimming: "  mi  " is six characters as typed but only two as a
        // username.
        QTest::newRow("two letters with spaces") << "Mina"
                                                 << "  mi  " << Roles{} << "USERNAME_TOO_SHORT"
                                                 << "A username needs at least three characters.";
        QTest::newRow("no role") << "Mina"
                                 << "mina" << Roles{} << "ROLE_REQUIRED"
                                 << "Give this person at least one role.";
        // A disabled account still holds its username. " HELD " is compared as "held", and the
        // message quotes that normalised form and not what was typed.
        QTest::newRow("held by a disabled account, typed in capitals")
            << "Mina"
            << " HELD " << doctor << "USERNAME_TAKEN"
            << "Somebody already signs in with \u201Cheld\u201D. Choose another.";
        // The one text rule, with the LAN's codes and sentences.
        QTest::newRow("a name of 201 letters") << QString(201, QLatin1Char('m')) << "mina" << doctor << "TOO_LONG"
                                               << "The name is too long: keep it to 200 characters.";
        QTest::newRow("a name pasted with a tab") << "Mina\tRao"
                                                  << "mina" << doctor << "INVALID_CHARACTERS"
                                                  << "The name holds characters that cannot be kept. Type it again.";
        QTest::newRow("a name with a right-to-left mark")
            << QStringLiteral("Mina\u200F") << "mina" << doctor << "INVALID_CHARACTERS"
            << "The name holds characters that cannot be kept. Type it again.";
        // The two limits differ: a name may have 200 characters and a username 300, and each row
        // goes one past its own limit.
        QTest::newRow("a username of 301 letters") << "Mina" << QString(301, QLatin1Char('m')) << doctor << "TOO_LONG"
                                                   << "The username is too long: keep it to 300 characters.";
    }
    void createRefuses() {
        QFETCH(QString, name);
        QFETCH(QString, username);
        QFETCH(Roles, roles);
        QFETCH(QString, code);
        QFETCH(QString, message);
        StaffTestFixture f;
        // Seeded for each row, though only the taken-username row needs it. The baseline is then
        // two accounts, u-admin and u-held, and a refused create must leave it at two.
        f.account({.id = "u-held", .username = "held", .active = false});
        const qint64 users = f.userCount();
        const auto error = f.refusal(f.staff.create(actedBy("u-admin"), name, roles, username, std::nullopt));
        QVERIFY(error);
        QCOMPARE(error->code(), code);
        QCOMPARE(error->message(), message);
        // The kind separates a broken rule from a missing right: these refusals are Rule, while a
        // NOT_ALLOWED refusal is Forbidden.
        QCOMPARE(qv::domain::errorFamilyOf(*error)->errorKind(), qv::domain::ErrorKind::Rule);
        QVERIFY(f.untouched(users));
    }

    void aTombstonedHolderGivesUpTheUsername() {
        StaffTestFixture f;
        // Any value in deletedAt makes the row a tombstone. The old row stays in the table under
        // its username, so the count below is two: the tombstone and the new account, whose "GONE"
        // was stored as "gone". The username column alone therefore does not identify one account.
        f.account({.id = "u-gone", .username = "gone", .deletedAt = 5});
        f.wait(f.staff.create(actedBy("u-admin"), "New Gone", {Role::reception}, "GONE", std::nullopt));
        QCOMPARE(qv::test::waitFor(f.db.count(f.db.users(), f.db.users().username.eq("gone"))), 2);
    }

    // Only the leading digit is tallied, because that is where a range such as 10000 to 99999
    // would show: 0 would never come up. With about 200 expected per digit and a standard
    // deviation near 13, the floor of 100 is more than seven deviations away, so chance will
    // practically never fail this test.
    void temporaryPasswordsAreFiveUniformDigits() {
        QList<int> leading(10, 0);
        for (int i = 0; i < 2000; ++i) {
            const QString password = makeTemporaryPassword();
            QVERIFY2(isTemporaryPassword(password), qPrintable(password));
            ++leading[password[0].digitValue()];
        }
        // Every digit leads now and then, 0 included (each about 200 times in 2000).
        for (int digit = 0; digit < 10; ++digit)
            QVERIFY2(leading[digit] > 100, qPrintable(QString::number(digit)));
    }

    // ---- who may change accounts

    void onlyUsersWhoManageStaffMayChangeAccounts_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<Text>("acting");
        QTest::addColumn<bool>("allowed");
        // Crosses five operations with five actors, giving 25 rows. A new operation that changes
        // accounts needs its name here and a branch in the test body, since an unmatched name
        // falls through to setPassword there.
        for (const char* operation : {"create", "update", "setActive", "resetPassword", "setPassword"}) {
            QTest::addRow("%s by a doctor", operation) << operation << Text("u-doc") << false;
            QTest::addRow("%s by an unknown id", operation) << operation << Text("u-nobody") << false;
            QTest::addRow("%s by a tombstoned administrator", operation) << operation << Text("u-gone") << false;
            QTest::addRow("%s with no actor in the context", operation) << operation << Text() << false;
            QTest::addRow("%s by a doctor granted it", operation) << operation << Text("u-granted") << true;
        }
    }
    // The right is read from the context's actor, and the row names that same actor.
    void onlyUsersWhoManageStaffMayChangeAccounts() {
        QFETCH(QString, operation);
        QFETCH(Text, acting);
        QFETCH(bool, allowed);
        // Built directly and not with actedBy(), so that an empty acting value leaves the context
        // without an actor at all.
        const AuditContext context{acting, std::nullopt};
        StaffTestFixture f;
        f.account({.id = "u-doc", .username = "doc"});
        f.account({.id = "u-granted", .username = "granted", .granted = "[\"MANAGE_USERS\"]"});
        // Holds SUPER_ADMIN on purpose: nothing but the tombstone can explain why this actor is
        // refused.
        f.account({.id = "u-gone", .username = "gone", .roles = "[\"SUPER_ADMIN\"]", .deletedAt = 5});
        f.account({.id = "u-target", .username = "target", .roles = "[\"RECEPTION\"]"});
        const qint64 users = f.userCount();

        // The arguments below are otherwise acceptable, so a refusal can only come from the actor.
        // Because refusal() catches nothing but StaffError, an unknown actor must also end in
        // NOT_ALLOWED, unlike an unknown target, which ends in the missing-row error.
        std::optional<StaffError> error;
        if (operation == "create")
            error = f.refusal(f.staff.create(context, "Mina", {Role::reception}, "mina", std::nullopt));
        else if (operation == "update")
            error = f.refusal(f.staff.update(context, "u-target", QString("OPD"), "Tara", {Role::pharmacist}));
        else if (operation == "setActive")
            error = f.refusal(f.staff.setActive(context, "u-target", false));
        else if (operation == "resetPassword")
            error = f.refusal(f.staff.resetPassword(context, "u-target"));
        else
            error = f.refusal(f.staff.setPassword(context, "u-target", "new-pass"));

        if (allowed) {
            // The conditional keeps an empty error from being dereferenced while the failure
            // message is put together.
            QVERIFY2(!error, error ? qPrintable(error->code()) : "");
            QCOMPARE(f.auditRows().size(), 1);
            QCOMPARE(f.auditRows().first().actorUserId, acting);
            return;
        }
        QVERIFY(error);
        QCOMPARE(error->code(), QString("NOT_ALLOWED"));
        QCOMPARE(error->message(), QString("Only someone who manages staff accounts can do that."));
        QCOMPARE(qv::domain::errorFamilyOf(*error)->errorKind(), qv::domain::ErrorKind::Forbidden);
        QVERIFY(f.untouched(users));
        // untouched() does not look at doctor profiles, so the profile is checked separately. This
        // matters for the update case, which passes the department OPD.
        QVERIFY(!f.profile("u-target"));
    }

    // ---- the last administrator

    void theLastAdministratorStays_data() {
        // The column describes the second account beside u-admin. Whether that account counts as
        // someone who can still manage users decides whether u-admin may lose the access.
        QTest::addColumn<AccountShape>("other");
        QTest::addColumn<QString>("operation"); // on u-admin
        QTest::addColumn<QString>("expected");  // an error code or "done"

        const AccountShape reception{.id = "u-other", .username = "other", .roles = "[\"RECEPTION\"]"};
        // Changed step by step between the rows. Each row keeps a copy of the value as it was when
        // streamed in, so a change made for one row has to be undone before the next or it would
        // leak into it.
        AccountShape admin2{.id = "u-other", .username = "other", .roles = "[\"SUPER_ADMIN\"]"};
        QTest::newRow("disable the only administrator") << reception << "disable"
                                                        << "LAST_ADMINISTRATOR";
        QTest::newRow("demote the only administrator") << reception << "demote"
                                                       << "LAST_ADMINISTRATOR";
        // update() replaces roles but leaves grants alone, so u-admin still has MANAGE_USERS after
        // losing SUPER_ADMIN and the clinic keeps an administrator.
        QTest::newRow("demote the only administrator holding a grant") << reception << "demote granted"
                                                                       << "done";
        QTest::newRow("disable beside another administrator") << admin2 << "disable"
                                                              << "done";
        admin2.active = false;
        QTest::newRow("the other administrator is disabled") << admin2 << "disable"
                                                             << "LAST_ADMINISTRATOR";
        admin2.active = true;
        admin2.deletedAt = 5;
        QTest::newRow("the other administrator is tombstoned") << admin2 << "disable"
                                                               << "LAST_ADMINISTRATOR";
        admin2.deletedAt.reset();
        // The name is sealed under keys this fixture does not have. The account still counts,
        // because the rule looks at rights and not at whether the name can be shown here.
        admin2.sealedUnder = qv::test::otherKeys();
        QTest::newRow("the other administrator's name cannot be read") << admin2 << "disable"
                                                                       << "done";
        admin2.sealedUnder.reset();
        // A plain role with a direct grant counts as much as the administrator role. The rule is
        // about the effective permission and not about the role's name.
        admin2.roles = "[\"RECEPTION\"]";
        admin2.granted = "[\"MANAGE_USERS\"]";
        QTest::newRow("the other account holds a grant") << admin2 << "disable"
                                                         << "done";
        admin2.roles = "[\"SUPER_ADMIN\"]";
        admin2.granted = "[]";
        // The opposite case: the role would bring MANAGE_USERS, but the revocation takes it away,
        // so this account cannot stand in for u-admin.
        admin2.revoked = "[\"MANAGE_USERS\"]";
        QTest::newRow("the other administrator has it revoked") << admin2 << "disable"
                                                                << "LAST_ADMINISTRATOR";
        QTest::newRow("enable needs no check") << reception << "enable"
                                               << "done";
        QTest::newRow("demote to doctor with the grant kept") << reception << "rename"
                                                              << "done";
    }
    void theLastAdministratorStays() {
        QFETCH(AccountShape, other);
        QFETCH(QString, operation);
        QFETCH(QString, expected);
        // Starts from an empty table because u-admin is seeded here with grants that depend on the
        // row. The table then holds exactly the two accounts whose rights the rule weighs.
        StaffTestFixture f(false);
        f.account({.id = "u-admin",
                   .username = "admin",
                   .roles = "[\"SUPER_ADMIN\"]",
                   .granted = operation == "demote granted" ? "[\"MANAGE_USERS\"]" : "[]"});
        f.account(other);
        const qint64 users = f.userCount();

        std::optional<StaffError> error;
        // In each branch u-admin acts on itself. It holds the right to manage staff, so the call
        // gets past the permission check and reaches the last-administrator rule. Both demote
        // operations end in the final branch and differ only in the grant seeded above, while
        // "rename" keeps SUPER_ADMIN and changes the name.
        if (operation == "disable")
            error = f.refusal(f.staff.setActive(actedBy("u-admin"), "u-admin", false));
        else if (operation == "enable")
            error = f.refusal(f.staff.setActive(actedBy("u-admin"), "u-admin", true));
        else if (operation == "rename")
            error = f.refusal(f.staff.update(actedBy("u-admin"), "u-admin", std::nullopt, "Asha", {Role::superAdmin}));
        else
            error = f.refusal(f.staff.update(actedBy("u-admin"), "u-admin", std::nullopt, "Asha", {Role::reception}));

        if (expected == "done") {
            QVERIFY2(!error, error ? qPrintable(error->code()) : "");
            return;
        }
        QVERIFY(error);
        QCOMPARE(error->code(), expected);
        QCOMPARE(error->message(), QString("This is the only account left that can manage users. Give somebody else "
                                           "that access first, or the clinic will be locked out of its own settings."));
        QVERIFY(f.untouched(users));
        // untouched() compares only the number of accounts and the absence of outbox and audit
        // rows, so the stored active flag is read back as well.
        QVERIFY(f.storedUser("u-admin")->active);
    }

    void ofTwoQuickDisablesOfTheLastTwoAdministratorsOneIsRefused() {
        StaffTestFixture f;
        f.account({.id = "u-admin2", .username = "admin2", .roles = "[\"SUPER_ADMIN\"]"});
        // Both start before either has written: the rule is checked inside each write job.
        QCoro::Task<void> first = f.staff.setActive(actedBy("u-admin"), "u-admin2", false);
        // A QCoro task starts running when it is called, so the order of these two calls, not the
        // order of the waits below, decides which disable goes first. After the first succeeds,
        // u-admin is the only administrator left, and the second is refused with
        // LAST_ADMINISTRATOR although its own actor has been disabled by then.
        QCoro::Task<void> second = f.staff.setActive(actedBy("u-admin2"), "u-admin", false);
        const auto firstError = f.refusal(std::move(first));
        const auto secondError = f.refusal(std::move(second));
        QVERIFY(!firstError);
        QVERIFY(secondError);
        QCOMPARE(secondError->code(), QString("LAST_ADMINISTRATOR"));
        QVERIFY(f.storedUser("u-admin")->active);
        QVERIFY(!f.storedUser("u-admin2")->active);
    }

    // ---- update and setActive

    void updateRewritesNameRolesAndProfile() {
        StaffTestFixture f;
        f.account({.id = "u-doc", .username = "doc", .granted = "[\"AMEND_VISITS\"]"});
        // Seeded straight through the database, which queues nothing in the outbox. The room is
        // filled in so the test can tell an edit of the department from a rewrite of the whole
        // profile.
        qv::db::DoctorProfile stored;
        stored.userId = "u-doc";
        stored.tenantId = qv::test::kTenant;
        stored.department = "OPD";
        stored.room = "4";
        stored.updatedAt = 1;
        qv::test::waitFor(f.db.insert(f.db.doctorProfiles(), stored));
        // Moves the clock on so that a fresh updatedAt can be told from the stamps already stored.
        f.now += 1000;

        f.wait(
            f.staff.update(actedBy("u-admin"), "u-doc", QString("ENT"), "  Dev Rao ", {Role::doctor, Role::reception}));
        const User user = *f.storedUser("u-doc");
        QCOMPARE(f.openName(user), QString("Dev Rao"));
        QCOMPARE(user.roles, QString("[\"DOCTOR\",\"RECEPTION\"]"));
        // Grants are not among the arguments of update() and have to survive a change of roles.
        QCOMPARE(user.granted, QString("[\"AMEND_VISITS\"]"));
        QCOMPARE(user.updatedAt, f.now);
        QCOMPARE(user.createdAt, 1);
        const auto profile = f.profile("u-doc");
        QCOMPARE(profile->department, Text("ENT"));
        QCOMPARE(profile->room, Text("4")); // what the edit does not name is kept
        QCOMPARE(profile->updatedAt, f.now);
        QCOMPARE(f.outboxEntities(), QStringList({"user", "doctor_profile", "audit_log"}));
        QCOMPARE(f.auditActions(), QStringList({"user.updated u-doc -"}));

        // Without a department the profile is left alone.
        f.wait(f.staff.update(actedBy("u-admin"), "u-doc", std::nullopt, "Dev", {Role::doctor}));
        QCOMPARE(f.profile("u-doc")->department, Text("ENT"));
        // Still one from the first update: leaving the department out must not even queue the
        // profile again. An absent department means leave it, while a blank one means clear it, so
        // callers must not turn one into the other.
        QCOMPARE(f.outboxEntities().count("doctor_profile"), 1);

        // A blank department clears it: stored as none and listed as none.
        f.wait(f.staff.update(actedBy("u-admin"), "u-doc", QString("  "), "Dev", {Role::doctor}));
        QCOMPARE(f.profile("u-doc")->department, Text());
        const QList<qv::services::StaffMember> listed = qv::test::waitFor(f.staff.list());
        // Found by id, because the position in the list depends on names and on who is active.
        const auto doc = std::find_if(listed.begin(), listed.end(), [](const auto& m) { return m.id == "u-doc"; });
        QVERIFY(doc != listed.end());
        QCOMPARE(doc->department, Text());
    }

    void setActiveRecordsEnablingAndDisabling() {
        StaffTestFixture f;
        f.account({.id = "u-rec", .username = "rec", .roles = "[\"RECEPTION\"]"});
        f.wait(f.staff.setActive(actedBy("u-admin"), "u-rec", false));
        QVERIFY(!f.storedUser("u-rec")->active);
        // The password is right, so the failure names the disabled account and not wrong
        // credentials.
        QCOMPARE(f.signIn("rec", qv::test::kRightPassword), QString("SignInFailure.disabled"));
        f.wait(f.staff.setActive(actedBy("u-admin"), "u-rec", true));
        QVERIFY(f.storedUser("u-rec")->active);
        QCOMPARE(f.auditActions(), QStringList({"user.disabled u-rec -", "user.enabled u-rec -"}));
        // Each change queues the account and then its audit row, and the second pair follows the
        // first in order.
        QCOMPARE(f.outboxEntities(), QStringList({"user", "audit_log", "user", "audit_log"}));
    }

    void anUnknownIdFailsWithTheMissingRowError_data() {
        QTest::addColumn<QString>("operation");
        QTest::newRow("update") << "update";
        QTest::newRow("setActive") << "setActive";
        QTest::newRow("resetPassword") << "resetPassword";
        QTest::newRow("setPassword") << "setPassword";
        QTest::newRow("changeOwnPassword") << "changeOwnPassword";
    }
    // The tasks go through wait() and not refusal(), because a missing target is reported as a
    // RowReadError and not as a StaffError. In the last branch the unknown id is the actor itself:
    // changeOwnPassword() has no separate target and works on the account named by the context.
    void anUnknownIdFailsWithTheMissingRowError() {
        QFETCH(QString, operation);
        StaffTestFixture f;
        const qint64 users = f.userCount();
        const QString id = "u-nobody";
        if (operation == "update")
            QVERIFY_THROWS_EXCEPTION(qv::db::RowReadError, f.wait(f.staff.update(actedBy("u-admin"), id, QString("ENT"),
                                                                                 "X", {Role::doctor})));
        else if (operation == "setActive")
            QVERIFY_THROWS_EXCEPTION(qv::db::RowReadError, f.wait(f.staff.setActive(actedBy("u-admin"), id, false)));
        else if (operation == "resetPassword")
            QVERIFY_THROWS_EXCEPTION(qv::db::RowReadError, f.wait(f.staff.resetPassword(actedBy("u-admin"), id)));
        else if (operation == "setPassword")
            QVERIFY_THROWS_EXCEPTION(qv::db::RowReadError,
                                     f.wait(f.staff.setPassword(actedBy("u-admin"), id, "new-pass")));
        else
            QVERIFY_THROWS_EXCEPTION(qv::db::RowReadError, f.wait(f.staff.changeOwnPassword(
                                                               actedBy(id), qv::test::kRightPassword, "new-pass")));
        QVERIFY(f.untouched(users));
        // The update case passes a department and the doctor role, so this shows that no profile
        // is left behind for an account that does not exist.
        QVERIFY(!f.profile(id));
    }

    // ---- passwords

    void resetPasswordGivesANewTemporaryPassword() {
        StaffTestFixture f;
        f.account({.id = "u-rec", .username = "rec", .roles = "[\"RECEPTION\"]"});
        const QString password = f.wait(f.staff.resetPassword(actedBy("u-admin"), "u-rec"));
        QVERIFY2(isTemporaryPassword(password), qPrintable(password));
        // A reset password is temporary like the one from create(), so the owner must replace it.
        // The next line shows that the old password stops working at once.
        QCOMPARE(f.signIn("rec", password), QString("signed in u-rec (must change)"));
        QCOMPARE(f.signIn("rec", qv::test::kRightPassword), QString("SignInFailure.wrongCredentials"));
        QCOMPARE(f.auditActions(), QStringList({"user.password_reset u-rec -"}));
    }

    void setPasswordKeepsThePasswordAsTyped() {
        StaffTestFixture f;
        // Seeded with the flag set. The sign-in below reads "signed in u-rec" without "(must
        // change)", so a password set by an administrator also clears the demand for a new one.
        f.account({.id = "u-rec", .username = "rec", .roles = "[\"RECEPTION\"]", .mustChangePassword = true});
        const auto error = f.refusal(f.staff.setPassword(actedBy("u-admin"), "u-rec", "abcd"));
        QVERIFY(error);
        QCOMPARE(error->code(), QString("TOO_SHORT"));
        QCOMPARE(error->message(), QString("Use at least five characters."));
        QVERIFY(f.auditRows().isEmpty());

        // The spaces count towards the length and are stored: a space, "abc" and a space make
        // exactly five. Trimming anywhere on the way would either refuse this password or make the
        // sign-in below fail.
        f.wait(f.staff.setPassword(actedBy("u-admin"), "u-rec", " abc ")); // five characters with the spaces
        QCOMPARE(f.signIn("rec", " abc "), QString("signed in u-rec"));
        QCOMPARE(f.auditActions(), QStringList({"user.password_set u-rec -"}));
    }

    void setPasswordAfterReset_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("username");
        // The test body takes a value that starts with "u-" as success and anything else as the
        // exact message of a refusal.
        QTest::addColumn<QString>("expected"); // the error's message, or the account that got it
        QTest::newRow("typed in capitals") << "fresh-pass"
                                           << "  REC "
                                           << "u-rec";
        // Two live accounts share this username, the older one disabled. The active one has to be
        // chosen, otherwise the disabled twin would block its owner with the message of the
        // disabled row.
        QTest::newRow("the active one of two") << "fresh-pass"
                                               << "twin"
                                               << "u-twin-2";
        // The message repeats the name with its leading space, hence the two spaces after
        // "called". A tombstoned account gets the same message as one that never existed.
        QTest::newRow("unknown, repeated as typed") << "fresh-pass"
                                                    << " NoBody"
                                                    << "There is no account called  NoBody on this computer.";
        QTest::newRow("tombstoned") << "fresh-pass"
                                    << "gone"
                                    << "There is no account called gone on this computer.";
        QTest::newRow("disabled") << "fresh-pass"
                                  << "off"
                                  << "That account is disabled. An administrator has to enable it first.";
        // Both arguments are bad here. The length is reported, so it is checked before the account
        // is looked for.
        QTest::newRow("too short, before the name") << "four"
                                                    << "nobody"
                                                    << "Use at least five characters.";
    }
    void setPasswordAfterReset() {
        QFETCH(QString, password);
        QFETCH(QString, username);
        QFETCH(QString, expected);
        StaffTestFixture f;
        f.account({.id = "u-rec", .username = "rec", .mustChangePassword = true});
        f.account({.id = "u-twin-1", .username = "twin", .active = false, .createdAt = 1});
        f.account({.id = "u-twin-2", .username = "twin", .createdAt = 2});
        f.account({.id = "u-gone", .username = "gone", .deletedAt = 5});
        f.account({.id = "u-off", .username = "off", .active = false});
        const qint64 users = f.userCount();

        // The context is empty: unlike the administrators' operations, this one works without an
        // actor and finds the account by the typed username.
        const auto error = f.refusal(f.staff.setPasswordAfterReset({}, password, username));
        if (!expected.startsWith("u-")) {
            QVERIFY(error);
            QCOMPARE(error->message(), expected);
            QVERIFY(f.untouched(users));
            return;
        }
        QVERIFY2(!error, error ? qPrintable(error->code()) : "");
        // Signs in with the username exactly as typed, so both services have to normalise it alike
        // and choose the same one of the two twins. The missing "(must change)" shows that the
        // flag seeded on u-rec was cleared.
        QCOMPARE(f.signIn(username, password), "signed in " + expected);
        QCOMPARE(f.auditActions(), QStringList({"auth.password_changed " + expected + " after a reset"}));
    }

    void changeOwnPasswordRefuses_data() {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("code");
        // An unknown id shows that the first two are decided before anything is read.
        // A context that names no account changes nobody's password, however right the rest.
        QTest::newRow("no actor") << QString() << qv::test::kRightPassword << "new-pass"
                                  << "NOT_ALLOWED";
        // Reading u-nobody would end in a RowReadError, which refusal() does not catch. Getting
        // TOO_SHORT therefore proves that the length is checked first, and the next row proves the
        // same for SAME_PASSWORD.
        QTest::newRow("too short") << "u-nobody" << qv::test::kRightPassword << "four"
                                   << "TOO_SHORT";
        QTest::newRow("same as current") << "u-nobody"
                                         << "same-pass"
                                         << "same-pass"
                                         << "SAME_PASSWORD";
        QTest::newRow("wrong current") << "u-rec"
                                       << "wrong-pass"
                                       << "new-pass"
                                       << "WRONG_PASSWORD";
        // The current password is compared as typed. Trimming it would accept a string that is not
        // the password.
        QTest::newRow("current untrimmed") << "u-rec" << (qv::test::kRightPassword + " ") << "new-pass"
                                           << "WRONG_PASSWORD";
        // A stored hash that cannot be parsed, or whose cost is above the cap, counts as a
        // password that does not match. The caller gets the ordinary refusal, not some other
        // error, even though the right password was typed.
        QTest::newRow("malformed stored hash") << "u-bad" << qv::test::kRightPassword << "new-pass"
                                               << "WRONG_PASSWORD";
        QTest::newRow("stored cost over the cap") << "u-costly" << qv::test::kRightPassword << "new-pass"
                                                  << "WRONG_PASSWORD";
    }
    void changeOwnPasswordRefuses() {
        QFETCH(QString, userId);
        QFETCH(QString, current);
        QFETCH(QString, next);
        QFETCH(QString, code);
        StaffTestFixture f;
        f.account({.id = "u-rec", .username = "rec"});
        f.account({.id = "u-bad", .username = "bad", .passwordHash = qv::test::kMalformedHash});
        f.account({.id = "u-costly", .username = "costly", .passwordHash = qv::test::kOverCapHash});
        const qint64 users = f.userCount();
        const auto error =
            f.refusal(f.staff.changeOwnPassword(userId.isEmpty() ? AuditContext{} : actedBy(userId), current, next));
        QVERIFY(error);
        QCOMPARE(error->code(), code);
        QVERIFY(f.untouched(users));
    }

    void changeOwnPasswordReplacesTheHash() {
        StaffTestFixture f;
        f.account({.id = "u-rec", .username = "rec", .mustChangePassword = true});
        // No administrator is involved: the account changes its own password, so actor and target
        // are both u-rec in the audit row. The seeded must-change flag is gone afterwards, as the
        // sign-in text shows.
        f.wait(f.staff.changeOwnPassword(actedBy("u-rec"), qv::test::kRightPassword, "new-pass"));
        QCOMPARE(f.signIn("rec", "new-pass"), QString("signed in u-rec"));
        QCOMPARE(f.auditActions(), QStringList({"auth.password_changed u-rec -"}));
        QCOMPARE(f.auditRows().first().actorUserId, Text("u-rec"));
        QCOMPARE(f.outboxEntities(), QStringList({"user", "audit_log"}));
    }

    // A reset that lands between the check of the current password and the write wins: the
    // password checked is no longer the account's, so the change is refused.
    void changeOwnPasswordLosesToAResetInBetween() {
        StaffTestFixture f;
        f.account({.id = "u-rec", .username = "rec"});
        // Hold both threads of the password pool, so the check waits behind them.
        std::promise<void> release;
        // Shared, because both blockers wait on the same signal and each lambda keeps its own
        // copy.
        const std::shared_future<void> gate = release.get_future().share();
        QList<QFuture<int>> blockers;
        // The count must match the size of the shared pool. With one thread left free, the
        // password check could finish before the reset is written and the race would not be
        // staged.
        for (int i = 0; i < 2; ++i)
            blockers << qv::security::WorkPool::shared().run([gate] {
                gate.wait();
                return 0;
            });
        // The change reads the account in a job posted now, before the reset's write below.
        QCoro::Task<void> change = f.staff.changeOwnPassword(actedBy("u-rec"), qv::test::kRightPassword, "new-pass");
        // Writes a hash directly instead of calling resetPassword(), so the reset needs no
        // password work while the pool is held and leaves no audit row to confuse the last check.
        qv::db::UsersCompanion reset;
        reset.passwordHash = qv::test::kMalformedHash;
        qv::test::waitFor(f.db.update(f.db.users(), reset, f.db.users().id.eq("u-rec")));
        // Must come after the reset is stored and before the change is waited for: earlier would
        // lose the order being tested, later would wait on a check that cannot run.
        release.set_value();
        const auto error = f.refusal(std::move(change));
        // Drains the pool before the first QVERIFY, because a failed QVERIFY returns from the test
        // and would skip this, leaving the blockers to run on into the next one.
        for (const QFuture<int>& blocker : blockers)
            qv::test::waitFor(blocker);
        QVERIFY(error);
        QCOMPARE(error->code(), QString("WRONG_PASSWORD"));
        // The hash is still the one the reset wrote, so the change was dropped before its write
        // and did not merely report an error.
        QCOMPARE(f.storedUser("u-rec")->passwordHash, qv::test::kMalformedHash);
        QVERIFY(f.auditRows().isEmpty());
    }

    // ---- list and the other reads

    void listPutsActiveFirstThenNamesByCodeUnit() {
        // Works without the default administrator, who would otherwise appear in the list. The
        // active accounts come first, and by code unit "Zed" precedes "adam" because capitals sort
        // below small letters. Alice comes last for being disabled, and the tombstoned Aaron is
        // left out.
        StaffTestFixture f(false);
        f.account({.id = "u-bob", .username = "bob", .name = "bob", .lastSeenAt = 42});
        f.account({.id = "u-alice", .username = "alice", .active = false, .name = "Alice"});
        f.account({.id = "u-zed", .username = "zed", .roles = "[\"RECEPTION\"]", .name = "Zed"});
        f.account({.id = "u-adam", .username = "adam", .name = "adam"});
        f.account({.id = "u-old", .username = "old", .deletedAt = 5, .name = "Aaron"});
        // Combines a name that cannot be opened with a grant and a revocation, to show that the
        // member is still listed, with a placeholder for the name and its rights intact.
        f.account({.id = "u-x",
                   .username = "x",
                   .roles = "[\"RECEPTION\"]",
                   .granted = "[\"MANAGE_USERS\"]",
                   .revoked = "[\"MANAGE_QUEUE\"]",
                   .name = "Xu",
                   .sealedUnder = qv::test::otherKeys()});
        qv::db::DoctorProfile profile;
        profile.userId = "u-bob";
        profile.tenantId = qv::test::kTenant;
        profile.department = "ENT";
        profile.updatedAt = 1;
        qv::test::waitFor(f.db.insert(f.db.doctorProfiles(), profile));

        const QList<StaffMember> members = f.wait(f.staff.list());
        QStringList names;
        for (const StaffMember& member : members)
            names << member.name;
        QCOMPARE(names, QStringList({kCannotBeReadHere, "Zed", "adam", "bob", "Alice"}));

        const StaffMember& unreadable = members[0];
        QCOMPARE(unreadable.roles, QList<Role>({Role::reception}));
        QCOMPARE(unreadable.granted, QList<Permission>({Permission::manageUsers}));
        QCOMPARE(unreadable.revoked, QList<Permission>({Permission::manageQueue}));
        // Effective rights are the role's, less the revoked ones, plus the granted ones:
        // onboardPatients comes from reception, manageUsers from the grant, and manageQueue is
        // gone.
        QCOMPARE(unreadable.permissions(), QList<Permission>({Permission::onboardPatients, Permission::manageUsers}));
        const StaffMember& bob = members[3];
        QCOMPARE(bob.id, QString("u-bob"));
        QCOMPARE(bob.username, QString("bob"));
        QCOMPARE(bob.department, Text("ENT"));
        QCOMPARE(bob.lastSeenAt, std::optional<qint64>(42));
        // adam has no profile row, and an absent profile is listed the same way as one without a
        // department.
        QCOMPARE(members[2].department, Text());
        QVERIFY(!members[4].active);
    }

    void initials_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        QTest::newRow("blank") << "  "
                               << "?";
        QTest::newRow("empty") << ""
                               << "?";
        QTest::newRow("one word") << "ravi"
                                  << "R";
        // The first and the last word count and the middle one is skipped: ravi, kumar, singh
        // gives RS. Tabs and repeated spaces do not produce empty words.
        QTest::newRow("three words, runs of white space") << " ravi \t kumar  singh "
                                                          << "RS";
        // This emoji takes two UTF-16 units in a QString. Taking only the first unit would leave
        // half a character, so the initial has to be a whole code point.
        QTest::newRow("starting with an emoji") << "\U0001F600 smile"
                                                << "\U0001F600S";
        QTest::newRow("an accented letter") << "élan"
                                            << "É";
    }
    void initials() {
        QFETCH(QString, name);
        QFETCH(QString, initials);
        QCOMPARE(staffInitials(name), initials);
        // The member function and the free function must agree, so both are checked against the
        // same row.
        QCOMPARE(StaffMember{.name = name}.initials(), initials);
    }

    void hasPharmacist_data() {
        QTest::addColumn<AccountShape>("account");
        QTest::addColumn<bool>("expected");
        QTest::newRow("reception only") << AccountShape{.id = "u-p", .username = "p", .roles = "[\"RECEPTION\"]"}
                                        << false;
        // A disabled pharmacist still counts, a tombstoned one does not, and the role is found
        // beside another one. The fixture's administrator is in the table for each row, so the
        // first row also shows that SUPER_ADMIN does not count as a pharmacist.
        QTest::newRow("a disabled pharmacist")
            << AccountShape{.id = "u-p", .username = "p", .roles = "[\"RECEPTION\",\"PHARMACIST\"]", .active = false}
            << true;
        QTest::newRow("a tombstoned pharmacist")
            << AccountShape{.id = "u-p", .username = "p", .roles = "[\"PHARMACIST\"]", .deletedAt = 5} << false;
    }
    void hasPharmacist() {
        QFETCH(AccountShape, account);
        QFETCH(bool, expected);
        StaffTestFixture f;
        f.account(account);
        QCOMPARE(f.wait(f.staff.hasPharmacist()), expected);
    }

    // The audit row is written after the change and its failure never fails the operation.
    void aFailedAuditRowDoesNotFailTheChange() {
        StaffTestFixture f;
        f.account({.id = "u-rec", .username = "rec", .roles = "[\"RECEPTION\"]"});
        // Called after seeding and before the change, so only the audit row of the change is
        // affected. Waiting without refusal() makes any error that does come out fail the test,
        // and the empty audit list at the end proves that the row was really refused.
        f.refuseAuditRows();
        f.wait(f.staff.setActive(actedBy("u-admin"), "u-rec", false));
        QVERIFY(!f.storedUser("u-rec")->active);
        QVERIFY(f.auditRows().isEmpty());
    }
};

// Runs the tests with a core application and no GUI, which is enough for the event loop the tasks
// need. The moc include below is required because a class with Q_OBJECT is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(StaffServiceTest)
#include "test_staff_service.moc"
