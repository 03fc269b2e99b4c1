// Local sign-in: which account a username finds, the order of the refusals, the required
// permission, stored hashes that cannot be checked, the grant columns, and that password work
// stays off the UI loop.

#include "security/codecs.h"
#include "services/local_auth.h"
#include "staff_fixture.h"

#include <QTest>
#include <QTimer>

#include <vector>

using namespace qv::services;
using qv::domain::Permission;
using qv::domain::Role;
using qv::domain::UserGrants;
using qv::test::AccountShape;

namespace {

using Accounts = QList<AccountShape>;
using Requiring = std::optional<Permission>;

// Fills in only the id and username the caller left empty. admin({.id = "u-old"}) keeps u-old and
// still gets the username admin, so two calls with different ids give two accounts that share a
// username, as the rows about choosing between accounts need.
AccountShape admin(AccountShape shape = {}) {
    if (shape.id.isEmpty())
        shape.id = "u-admin";
    if (shape.username.isEmpty())
        shape.username = "admin";
    return shape;
}

// attempts is taken by value, so the coroutine owns the list across its suspensions. auth is held
// by reference and must outlive the returned task.
QCoro::Task<QStringList> signInAll(LocalAuth& auth, QList<QPair<QString, QString>> attempts) {
    // A QCoro task can be moved but not copied, which std::vector accepts and QList does not.
    std::vector<QCoro::Task<SignInResult>> running; // started at once: tasks run eagerly
    for (const auto& [username, password] : attempts)
        running.push_back(auth.signIn(username, password));
    QStringList outcomes;
    // Awaiting starts only after the loop above has started all the attempts; a co_await in that
    // loop would run them one after another. Results are read in list order, so outcome i belongs
    // to attempt i whichever finishes first.
    for (auto& task : running)
        outcomes << qv::test::signInOutcome(co_await std::move(task));
    co_return outcomes;
}

} // namespace

// Lets the type travel in a QTest data column and come back through QFETCH. Declaring AccountShape
// also covers QList<AccountShape>, the Accounts column. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(AccountShape)
Q_DECLARE_METATYPE(Requiring)
Q_DECLARE_METATYPE(SignInFailure)

class LocalAuthTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again for each data row, so the paths are
    // set before a fixture is made.
    void init() { qv::test::useTestPaths(); }

    // First, so that the attempts with unknown names are the process's first and share the
    // making of the dummy hash.
    void concurrentSignInsKeepTheUiLoopRunning() {
        qv::test::StaffFixture f;
        f.account(admin());
        LocalAuth auth(f.db);
        int ticks = 0;
        QTimer timer;
        // The lambda writes to ticks by reference. ticks is declared before the timer and so
        // outlives it. A QTimer fires only when its thread's event loop gets a turn, which makes
        // the count a measure of how free the loop stayed.
        connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(5);
        const QStringList outcomes = qv::test::waitFor(
            signInAll(auth,
                      {{"ghost", "whatever"}, {"nobody", "whatever"}, {"admin", "right-pass"}, {"admin", "wrong"}}),
            qv::test::kPasswordWaitMs);
        timer.stop();
        // An unknown name and a wrong password must give the same outcome, so the refusal does not
        // tell which usernames exist.
        QCOMPARE(outcomes, QStringList({"SignInFailure.wrongCredentials", "SignInFailure.wrongCredentials",
                                        "signed in u-admin", "SignInFailure.wrongCredentials"}));
        // Four derivations and a hash take far longer than a few 5 ms ticks; were any of them on
        // the UI loop, the timer would not get a turn while it ran.
        QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
    }

    // Rows another clinic left in the file are not this clinic's accounts: their username is
    // as unknown as any other, and a file holding only such rows has seen none of this
    // clinic's accounts yet.
    void onlyThisClinicsAccountsSignIn() {
        qv::test::StaffFixture f;
        f.account(admin());
        // The statement has no WHERE, so it moves the one account present to the other tenant. The
        // username, password and id stay as they were, and the tenant alone decides the outcomes
        // below.
        qv::test::waitFor(f.db.rawStatement(QStringLiteral("UPDATE users SET tenant_id = 'tenant-old'")));
        // Built without a tenant, the service does not narrow by clinic and still finds the moved
        // row.
        LocalAuth any(f.db);
        QCOMPARE(
            qv::test::signInOutcome(qv::test::waitFor(any.signIn("admin", "right-pass"), qv::test::kPasswordWaitMs)),
            QStringLiteral("signed in u-admin"));
        // With a tenant given, the moved row is out of sight. This clinic then has no accounts at
        // all, and the answer is notOnThisDevice rather than wrongCredentials.
        LocalAuth clinic(f.db, qv::test::kTenant);
        QCOMPARE(
            qv::test::signInOutcome(qv::test::waitFor(clinic.signIn("admin", "right-pass"), qv::test::kPasswordWaitMs)),
            QStringLiteral("SignInFailure.notOnThisDevice"));
        // One account of this clinic is enough to change the answer for admin: the clinic's
        // accounts are no longer an empty set, so the same attempt now counts as an unknown
        // username.
        f.account({.id = "u-new", .username = "meera"});
        QCOMPARE(
            qv::test::signInOutcome(qv::test::waitFor(clinic.signIn("admin", "right-pass"), qv::test::kPasswordWaitMs)),
            QStringLiteral("SignInFailure.wrongCredentials"));
        QCOMPARE(
            qv::test::signInOutcome(qv::test::waitFor(clinic.signIn("meera", "right-pass"), qv::test::kPasswordWaitMs)),
            QStringLiteral("signed in u-new"));
    }
    // Values are streamed in the order of the columns, and their types must match both addColumn
    // here and QFETCH in signIn(). String literals are stored as QString by QTest, so they fit the
    // text columns.
    void signIn_data() {
        QTest::addColumn<Accounts>("accounts");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<Requiring>("requiring");
        QTest::addColumn<QString>("expected");

        const QString right = qv::test::kRightPassword;
        // A named empty Requiring gives the column its declared type; a bare std::nullopt has a
        // type of its own and would not match.
        const Requiring none;
        const Requiring clinical = Permission::viewClinicalRecords;
        // The username is normalised before the lookup, so "  ADMIN " finds admin. A pending
        // password change does not refuse the sign-in; it is only reported with the result.
        QTest::newRow("username trimmed and lower-cased") << Accounts{admin({.mustChangePassword = true})} << "  ADMIN "
                                                          << right << none << "signed in u-admin (must change)";
        // One leading space is enough to make the right password wrong, unlike the username in the
        // row above.
        QTest::newRow("password compared untrimmed")
            << Accounts{admin()} << "admin" << (" " + right) << none << "SignInFailure.wrongCredentials";
        QTest::newRow("empty table") << Accounts{} << "admin" << right << none << "SignInFailure.notOnThisDevice";
        // Tombstoned rows cannot sign in, but they still count as accounts this device has seen.
        // That is why the answer differs from the empty table's.
        QTest::newRow("only tombstoned rows")
            << Accounts{admin({.deletedAt = 5})} << "admin" << right << none << "SignInFailure.wrongCredentials";
        QTest::newRow("unknown username")
            << Accounts{admin()} << "nobody" << right << none << "SignInFailure.wrongCredentials";
        // The deleted row shares the username. It must neither be chosen nor turn the attempt into
        // a refusal while a live account exists.
        QTest::newRow("tombstoned beside a live one")
            << Accounts{admin({.id = "u-old", .deletedAt = 5, .createdAt = 0}), admin()} << "admin" << right << none
            << "signed in u-admin";
        // The password is checked before the disabled state is told, so only someone who knows the
        // password learns that the account is disabled. The next row is the same account with the
        // right password.
        QTest::newRow("disabled, wrong password") << Accounts{admin({.active = false})} << "admin"
                                                  << "wrong-pass" << none << "SignInFailure.wrongCredentials";
        QTest::newRow("disabled, right password")
            << Accounts{admin({.active = false})} << "admin" << right << none << "SignInFailure.disabled";
        // u-1 is older but inactive, u-2 is newer and active. An active account goes before an
        // inactive one, whatever their created_at.
        QTest::newRow("first inactive: the active one is checked")
            << Accounts{admin({.id = "u-1", .active = false, .createdAt = 1}), admin({.id = "u-2", .createdAt = 2})}
            << "admin" << right << none << "signed in u-2";
        // u-z wins with created_at 1 against 2, although u-a sorts first by id.
        QTest::newRow("first by created_at before id")
            << Accounts{admin({.id = "u-a", .createdAt = 2}), admin({.id = "u-z", .createdAt = 1})} << "admin" << right
            << none << "signed in u-z";
        // With created_at equal the lower id decides. u-a is inserted second, so the order of
        // insertion cannot produce this result by chance.
        QTest::newRow("first by id on equal created_at")
            << Accounts{admin({.id = "u-z", .createdAt = 1}), admin({.id = "u-a", .createdAt = 1})} << "admin" << right
            << none << "signed in u-a";
        // The required permission is what refuses here: the same pharmacist signs in in the next
        // row, where none is required.
        QTest::newRow("pharmacist on the desktop") << Accounts{admin({.roles = "[\"PHARMACIST\"]"})} << "admin" << right
                                                   << clinical << "SignInFailure.notADoctor";
        QTest::newRow("pharmacist on a tablet")
            << Accounts{admin({.roles = "[\"PHARMACIST\"]"})} << "admin" << right << none << "signed in u-admin";
        // A wrong password outranks the missing permission, so notADoctor is told only after the
        // password has matched.
        QTest::newRow("pharmacist, wrong password, on the desktop")
            << Accounts{admin({.roles = "[\"PHARMACIST\"]"})} << "admin"
            << "wrong-pass" << clinical << "SignInFailure.wrongCredentials";
        // An explicit grant adds a permission that the role alone does not bring. The next row is
        // the reverse: a revocation takes the permission away from an account whose roles are left
        // at the shape's default.
        QTest::newRow("reception with an explicit grant")
            << Accounts{admin({.roles = "[\"RECEPTION\"]", .granted = "[\"VIEW_CLINICAL_RECORDS\"]"})} << "admin"
            << right << clinical << "signed in u-admin";
        QTest::newRow("doctor with it revoked") << Accounts{admin({.revoked = "[\"VIEW_CLINICAL_RECORDS\"]"})}
                                                << "admin" << right << clinical << "SignInFailure.notADoctor";
        // A stored hash that cannot be checked ends as an ordinary refusal and not as an
        // exception. The two rows below expect the same for costs that are refused or over the
        // cap.
        QTest::newRow("malformed stored hash") << Accounts{admin({.passwordHash = qv::test::kMalformedHash})} << "admin"
                                               << right << none << "SignInFailure.wrongCredentials";
        QTest::newRow("stored cost the verifier refuses")
            << Accounts{admin({.passwordHash = qv::test::kRefusedCostHash})} << "admin" << right << none
            << "SignInFailure.wrongCredentials";
        QTest::newRow("stored cost over the cap") << Accounts{admin({.passwordHash = qv::test::kOverCapHash})}
                                                  << "admin" << right << none << "SignInFailure.wrongCredentials";
    }
    void signIn() {
        QFETCH(Accounts, accounts);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(Requiring, requiring);
        QFETCH(QString, expected);
        qv::test::StaffFixture f;
        // Accounts are inserted in list order, which the rows about created_at and id rely on to
        // differ from the expected choice.
        for (const AccountShape& shape : accounts)
            f.account(shape);
        LocalAuth auth(f.db);
        QCOMPARE(qv::test::signInOutcome(
                     qv::test::waitFor(auth.signIn(username, password, requiring), qv::test::kPasswordWaitMs)),
                 expected);
        // A sign-in writes nothing.
        QVERIFY(f.outboxRows().isEmpty());
        // Making the accounts through the fixture leaves no audit or outbox rows either, so
        // anything found here would come from the sign-in.
        QVERIFY(f.auditRows().isEmpty());
    }

    void signedInCarriesTheStoredRow() {
        qv::test::StaffFixture f;
        // An unusual lastSeenAt makes the comparison of whole rows notice a sign-in that stamps or
        // drops that column.
        const qv::db::User stored = f.account(admin({.lastSeenAt = 77}));
        LocalAuth auth(f.db);
        const SignInResult result =
            qv::test::waitFor(auth.signIn("admin", qv::test::kRightPassword), qv::test::kPasswordWaitMs);
        // QVERIFY leaves the test when it fails, so std::get below is reached only with a SignedIn
        // inside and cannot throw for holding the wrong alternative.
        QVERIFY(std::holds_alternative<SignedIn>(result));
        QCOMPARE(std::get<SignedIn>(result).user, stored);
    }

    void grantsFor_data() {
        QTest::addColumn<QString>("roles");
        QTest::addColumn<QString>("granted");
        QTest::addColumn<QString>("revoked");
        QTest::addColumn<QString>("expected"); // UserGrants' text, or "fails"

        // Words are matched with their case: DOCTOR is kept, while doctor is skipped just like
        // JANITOR. An unknown word costs only itself, not the whole column.
        QTest::newRow("unknown words skipped") << "[\"DOCTOR\",\"JANITOR\",\"doctor\"]"
                                               << "[\"MANAGE_USERS\",\"FLY\"]"
                                               << "[]"
                                               << "UserGrants([Role.doctor], [Permission.manageUsers], [])";
        // The lists are not treated as sets: RECEPTION appears twice in the result, at the places
        // where it was stored.
        QTest::newRow("repeats kept, stored order kept")
            << "[\"RECEPTION\",\"DOCTOR\",\"RECEPTION\"]"
            << "[]"
            << "[\"CREATE_BILLS\",\"MANAGE_QUEUE\"]"
            << "UserGrants([Role.reception, Role.doctor, Role.reception], [], [Permission.createBills, "
               "Permission.manageQueue])";
        QTest::newRow("empty arrays") << "[]"
                                      << "[]"
                                      << "[]"
                                      << "UserGrants([], [], [])";
        // Valid JSON is not enough; the top level must be an array.
        QTest::newRow("roles not an array") << "{\"DOCTOR\":1}"
                                            << "[]"
                                            << "[]"
                                            << "fails";
        QTest::newRow("granted not JSON") << "[]"
                                          << "MANAGE_USERS"
                                          << "[]"
                                          << "fails";
        // Skipping applies to unknown words only. An element that is not a string fails the whole
        // decoding, even beside a valid word.
        QTest::newRow("revoked holds a number") << "[]"
                                                << "[]"
                                                << "[\"MANAGE_USERS\",3]"
                                                << "fails";
        QTest::newRow("empty text") << ""
                                    << "[]"
                                    << "[]"
                                    << "fails";
    }
    void grantsFor() {
        QFETCH(QString, roles);
        QFETCH(QString, granted);
        QFETCH(QString, revoked);
        QFETCH(QString, expected);
        // grantsFor is static and works from the row it is given, so no database or fixture is
        // needed and only the three grant columns are filled.
        qv::db::User user;
        user.roles = roles;
        user.granted = granted;
        user.revoked = revoked;
        if (expected == "fails")
            QVERIFY_THROWS_EXCEPTION(qv::security::DecodingError, LocalAuth::grantsFor(user));
        else
            QCOMPARE(LocalAuth::grantsFor(user).toString(), expected);
    }

    // A grant column that cannot be decoded fails a sign-in that must read it.
    void undecodableGrantsFailTheSignIn() {
        qv::test::StaffFixture f;
        // DOCTOR without brackets and quotes is not JSON. The right password and a required
        // permission take the attempt as far as reading the grants, and the DecodingError then
        // comes out of the awaited task instead of a SignInResult.
        f.account(admin({.roles = "DOCTOR"}));
        LocalAuth auth(f.db);
        QVERIFY_THROWS_EXCEPTION(
            qv::security::DecodingError,
            qv::test::waitFor(auth.signIn("admin", qv::test::kRightPassword, Permission::viewClinicalRecords),
                              qv::test::kPasswordWaitMs));
    }

    void refusalSentences_data() {
        QTest::addColumn<SignInFailure>("failure");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("wrongCredentials") << SignInFailure::wrongCredentials << "Username or password is incorrect.";
        QTest::newRow("disabled") << SignInFailure::disabled
                                  << "This account has been disabled. Ask your clinic administrator.";
        QTest::newRow("notOnThisDevice")
            << SignInFailure::notOnThisDevice
            << "This computer has not seen that account yet. Connect to the internet once.";
        QTest::newRow("notADoctor") << SignInFailure::notADoctor
                                    << "This account is for the pharmacy counter. Sign in on the pharmacy app, or "
                                       "ask your clinic administrator for a doctor account.";
    }
    void refusalSentences() {
        QFETCH(SignInFailure, failure);
        QFETCH(QString, sentence);
        QCOMPARE(signInRefusalSentence(failure), sentence);
        // The row's tag doubles as the expected enumerator name, so a tag in refusalSentences_data
        // cannot be reworded without failing this check.
        QCOMPARE(signInFailureText(failure), "SignInFailure." + QString::fromLatin1(QTest::currentDataTag()));
    }
};

// Runs the tests under a QCoreApplication, which supplies an event loop without a GUI. The moc
// output is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(LocalAuthTest)
#include "test_local_auth.moc"
