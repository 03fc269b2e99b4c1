// The heartbeat and the password resets over the stand-in cloud: what the heartbeat sends and
// takes back (a rotated token, delivered resets applied once to live accounts only), the
// reset operations' sentences, the lapse of a claim, one heartbeat in flight at a time, and
// calls that outlive the object.

#include "app/password_resets.h"
#include "db/device_state_store.h"
#include "db/state_keys.h"
#include "services/staff_service.h"
#include "support/fake_cloud.h"

#include "../services/staff_fixture.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QtTest>

using namespace qv;
using app::PasswordResets;
using app::ResetAnswer;
using test::CloudAnswer;
using test::CloudFault;

namespace {

// The token activate() stores. Tests compare against it to show that the heartbeat sends the
// stored token, and that a failed heartbeat leaves it in place.
const QString kToken = QStringLiteral("dt-stored");

} // namespace

// QTest::addColumn and QFETCH carry these two types through QVariant, which needs the metatype
// declared at global scope before the first use.
Q_DECLARE_METATYPE(qv::test::CloudAnswer)
Q_DECLARE_METATYPE(qv::test::CloudFault)

class TestPasswordResets : public QObject {
    Q_OBJECT

    std::unique_ptr<test::StaffFixture> f;
    std::unique_ptr<test::FakeCloud> m_cloud;
    std::shared_ptr<services::StaffService> m_staff;
    // PasswordResets takes a raw pointer to this. It is a plain member, so it lives across all
    // tests, while the smart pointers around it are rebuilt by init() for each one.
    QNetworkAccessManager m_network;
    std::unique_ptr<PasswordResets> m_resets;

    // Writes the identity, token and fingerprint straight into the device state, with no cloud
    // call. A test that leaves this out runs as a computer that was never activated.
    void activate() {
        db::DeviceStateStore store(f->db, f->clock);
        test::waitFor(store.saveIdentity({test::kTenant, "QV1001", "Asha Clinic"}));
        state(db::stateKeys::kDeviceToken, kToken);
        state(db::stateKeys::kDeviceFingerprint, "fp-1");
    }
    // Stamps the row with f->now, so a test that moves the clock first can tell a fresh write from
    // an old one by updated_at.
    void state(QLatin1StringView key, const QString& value) { test::waitFor(f->db.writeState(key, value, f->now)); }
    // Gives nullopt when the key has no row, which differs from a row holding an empty string. The
    // tests rely on that: a refused claim leaves no row, a lapsed one leaves an empty one.
    std::optional<QString> state(QLatin1StringView key) { return test::waitFor(f->db.readState(key)); }
    PasswordResets& resets() { return *m_resets; }
    QList<test::RecordedRequest> heartbeats() { return m_cloud->requestsTo("POST", "/heartbeat"); }

private slots:
    // Qt Test runs this before each test function and again for each data row, so no row sees
    // state left by another.
    void init() {
        f = std::make_unique<test::StaffFixture>();
        // A fixed start in milliseconds. Tests pass time by changing f->now instead of waiting,
        // which lets them hit a limit to the millisecond.
        f->now = 1'800'000'000'000;
        m_cloud = std::make_unique<test::FakeCloud>();
        m_staff = std::make_shared<services::StaffService>(f->db, f->keys, test::kTenant, f->clock, f->writes);
        // The fixture owns the handle and outlives every call.
        const std::shared_ptr<db::ClinicDatabase> handle(std::shared_ptr<void>(), &f->db);
        // The handle above uses the aliasing constructor over an empty shared_ptr: it points at
        // f->db but has no control block, so dropping the last copy deletes nothing. An owning
        // pointer here would try to free a member of the fixture.
        m_resets = std::make_unique<PasswordResets>(
            PasswordResets::Inputs{handle, m_cloud->baseUrl(), &m_network, f->clock, m_staff, f->writes});
    }
    // Users go before what they use: m_resets refers to the cloud's address, the staff service and
    // the fixture's database, and the staff service is built over the fixture's db, keys and
    // writes. So the fixture goes last.
    void cleanup() {
        m_resets.reset();
        m_cloud.reset();
        m_staff.reset();
        f.reset();
    }

    void theHeartbeatSendsItsFieldsAndKeepsANewToken() {
        activate();
        m_cloud->answer("POST", "/heartbeat", CloudAnswer::json(QJsonObject{{"deviceToken", "dt-rotated"}}));
        test::waitFor(resets().heartbeat());
        QCOMPARE(heartbeats().size(), 1);
        const test::RecordedRequest sent = heartbeats().first();
        // The whole object is compared, so an extra field would fail as well. With no resets
        // collected yet, collectedResetIds is absent, not sent as an empty list.
        QCOMPARE(sent.json(),
                 (QJsonObject{{"tenantId", test::kTenant}, {"deviceFingerprint", "fp-1"}, {"deviceToken", kToken}}));
        QVERIFY(!sent.hasHeader("x-tenant-id") && !sent.hasHeader("x-device-token") &&
                !sent.hasHeader("x-actor-user-id"));
        QCOMPARE(state(db::stateKeys::kDeviceToken), QString("dt-rotated"));

        // An empty or unchanged token is not written: the stored row keeps its time.
        const qint64 written = f->now;
        // One empty token and one equal to the token already stored. The clock moves 1000 ms
        // before each heartbeat, so a needless write would show as written + 1000 or written +
        // 2000.
        for (const char* token : {"", "dt-rotated"}) {
            f->now += 1000;
            m_cloud->answer("POST", "/heartbeat", CloudAnswer::json(QJsonObject{{"deviceToken", token}}));
            test::waitFor(resets().heartbeat());
            QCOMPARE(state(db::stateKeys::kDeviceToken), QString("dt-rotated"));
            // Read with raw SQL because state() returns only the value, and the value alone cannot
            // show whether the same token was written again.
            const auto stamped =
                test::waitFor(f->db.rawSelect("SELECT updated_at FROM device_state WHERE key = 'device.token'"));
            QCOMPARE(std::get<qint64>(stamped.first().values().first()), written);
        }
    }

    void deliveredResetsApplyOnceToLiveAccounts() {
        activate();
        const db::User asha = f->account({.id = "u1", .username = "asha"});
        f->account({.id = "u2", .username = "Asha", .deletedAt = 5}); // deleted: never touched
        f->account({.id = "u3", .username = "ravi"});
        // "  ASHA " is trimmed and matched without regard to case, so it reaches u1. The second r1
        // would flag ravi if ids were not checked within one delivery. The two malformed entries
        // are dropped without stopping the others.
        const QJsonArray delivered{
            QJsonObject{{"id", "r1"}, {"username", "  ASHA "}},
            QJsonObject{{"id", "r1"}, {"username", "ravi"}}, // the same id again: skipped
            QJsonObject{{"id", "r2"}, {"username", "nobody"}},
            QJsonObject{{"id", 3}, {"username", "ravi"}}, // malformed
            QJsonValue("not an object"),
        };
        m_cloud->answer("POST", "/heartbeat", CloudAnswer::json(QJsonObject{{"passwordResets", delivered}}));
        // Moves time past the creation of the accounts, so updatedAt equal to f->now can only come
        // from the reset.
        f->now += 10;
        test::waitFor(resets().heartbeat());
        QVERIFY(f->storedUser("u1")->mustChangePassword);
        QCOMPARE(f->storedUser("u1")->updatedAt, f->now);
        QVERIFY(!f->storedUser("u2")->mustChangePassword);
        QVERIFY(!f->storedUser("u3")->mustChangePassword);
        // One outbox row for five entries: only the reset that changed an account is queued.
        QCOMPARE(f->outboxRows().size(), 1);
        QCOMPARE(f->outboxRows().first().entityId, QString("u1"));
        // r2 matched no account but is still recorded as collected, so its id is reported back
        // like that of r1.
        QCOMPARE(state(db::stateKeys::kAuthCollectedResets), QString(R"(["r1","r2"])"));

        // Sent with the next heartbeat; the same delivery again changes nothing.
        test::waitFor(f->db.update(
            f->db.users(),
            [] {
                // Clears the flag directly in the table, as if the password had been changed. If
                // r1 were applied a second time, the flag would come back and a second outbox row
                // would appear.
                db::UsersCompanion c;
                c.mustChangePassword = false;
                return c;
            }(),
            f->db.users().id.eq(QString("u1"))));
        test::waitFor(resets().heartbeat());
        QCOMPARE(heartbeats().last().json().value("collectedResetIds"), QJsonValue(QJsonArray{"r1", "r2"}));
        QVERIFY(!f->storedUser("u1")->mustChangePassword);
        QCOMPARE(f->outboxRows().size(), 1);
    }

    void aFailedHeartbeatChangesNothing_data() {
        QTest::addColumn<CloudAnswer>("answer");
        QTest::addColumn<CloudFault>("fault");
        // Carries both a new token and a reset for an existing account, so taking either one from
        // a failed answer would show.
        const QJsonObject rotating{{"deviceToken", "dt-new"},
                                   {"passwordResets", QJsonArray{QJsonObject{{"id", "r9"}, {"username", "asha"}}}}};
        // The body is well formed and only the status is wrong, so this row proves that the status
        // is checked before the body is used.
        QTest::newRow("error status") << CloudAnswer::json(rotating, 500) << CloudFault{};
        QTest::newRow("dropped") << CloudAnswer::json(rotating) << CloudFault::dropped();
        QTest::newRow("malformed") << CloudAnswer{200, "[1,2", "application/json"} << CloudFault{};
    }

    void aFailedHeartbeatChangesNothing() {
        QFETCH(CloudAnswer, answer);
        QFETCH(CloudFault, fault);
        activate();
        f->account({.id = "u1", .username = "asha"});
        m_cloud->answer("POST", "/heartbeat", answer);
        m_cloud->fault("POST", "/heartbeat", fault);
        test::waitFor(resets().heartbeat());
        QCOMPARE(state(db::stateKeys::kDeviceToken), kToken);
        QVERIFY(!f->storedUser("u1")->mustChangePassword);
        // nullopt, not an empty list: a failed heartbeat does not even create the row.
        QCOMPARE(state(db::stateKeys::kAuthCollectedResets), std::nullopt);
    }

    void notActivatedSendsNothing() {
        test::waitFor(resets().heartbeat());
        QVERIFY(heartbeats().isEmpty());
    }

    void resetSentences_data() {
        QTest::addColumn<bool>("activated");
        QTest::addColumn<QString>("path");
        QTest::addColumn<CloudAnswer>("answer");
        QTest::addColumn<CloudFault>("fault");
        QTest::addColumn<QString>("reason");
        // The cloud's own message is expected back word for word, for both operations.
        const CloudAnswer refused = CloudAnswer::json(QJsonObject{{"message", "No such user at this clinic."}}, 404);
        const QString email = "/password/reset/email";
        const QString claim = "/password/reset/claim";
        QTest::newRow("email, not activated")
            << false << email << CloudAnswer{} << CloudFault{}
            << "This computer is not activated with Vostrel yet, so it cannot ask for a code.";
        QTest::newRow("email, no sentTo") << true << email << CloudAnswer::json(QJsonObject{}) << CloudFault{}
                                          << "Vostrel did not send a code. Try again.";
        QTest::newRow("email, error status")
            << true << email << refused << CloudFault{} << "No such user at this clinic.";
        QTest::newRow("email, offline")
            << true << email << CloudAnswer{} << CloudFault::dropped()
            << "This computer could not reach Vostrel. A reset by email needs the internet, on this machine, once.";
        // The two operations word this refusal differently, so each needs its own row.
        QTest::newRow("claim, not activated")
            << false << claim << CloudAnswer{} << CloudFault{} << "This computer is not activated.";
        QTest::newRow("claim, no username")
            << true << claim << CloudAnswer::json(QJsonObject{}) << CloudFault{} << "That code did not work.";
        QTest::newRow("claim, error status")
            << true << claim << refused << CloudFault{} << "No such user at this clinic.";
        QTest::newRow("claim, offline") << true << claim << CloudAnswer{} << CloudFault::dropped()
                                        << "This computer could not reach Vostrel. Try again.";
    }

    void resetSentences() {
        QFETCH(bool, activated);
        QFETCH(QString, path);
        QFETCH(CloudAnswer, answer);
        QFETCH(CloudFault, fault);
        QFETCH(QString, reason);
        if (activated)
            activate();
        m_cloud->answer("POST", path.toUtf8(), answer);
        m_cloud->fault("POST", path.toUtf8(), fault);
        // The path chooses the operation, so the same checks below serve both.
        const ResetAnswer got = path.endsWith("email") ? test::waitFor(resets().emailPasswordResetCode("asha"))
                                                       : test::waitFor(resets().claimPasswordResetCode("123456"));
        QCOMPARE(got.reason, std::optional(reason));
        QCOMPARE(got.value, std::nullopt);
        // No failure may leave a claim open, whichever operation failed. The next check goes
        // further: the row was never written.
        QCOMPARE(test::waitFor(resets().pendingPasswordReset()), std::nullopt);
        QCOMPARE(state(db::stateKeys::kAuthResetGranted), std::nullopt);
    }

    void aClaimLapsesAfterFifteenMinutes() {
        activate();
        f->account({.id = "u1", .username = "asha"});
        m_cloud->answer("POST", "/password/reset/claim", CloudAnswer::json(QJsonObject{{"username", " asha "}}));
        const ResetAnswer claimed = test::waitFor(resets().claimPasswordResetCode("123456"));
        // The answer keeps the username as the cloud sent it, spaces included, while the pending
        // claim checked below holds it trimmed.
        QCOMPARE(claimed.value, QString(" asha "));
        // The test calls no heartbeat itself; this one was sent by the claim.
        QCOMPARE(heartbeats().size(), 1);
        QCOMPARE(test::waitFor(resets().pendingPasswordReset()), QString("asha"));
        // The limit is exclusive. One millisecond before kClaimLifetimeMs the claim still stands,
        // and at exactly that age it is gone.
        f->now += PasswordResets::kClaimLifetimeMs - 1;
        QCOMPARE(test::waitFor(resets().pendingPasswordReset()), QString("asha"));
        f->now += 1;
        QCOMPARE(test::waitFor(resets().pendingPasswordReset()), std::nullopt);
        QCOMPARE(test::waitFor(resets().completePasswordReset("new-password")),
                 QString("This computer is not holding a reset open. Ask for a new code."));
        // The lapsed claim's row is blanked, not removed, so it reads as an empty string and not
        // as nullopt.
        QCOMPARE(state(db::stateKeys::kAuthResetGranted), QString());
    }

    void aClaimWithoutATimeOrFromTheFutureIsNoClaim() {
        activate();
        state(db::stateKeys::kAuthResetGranted, "asha");
        QCOMPARE(test::waitFor(resets().pendingPasswordReset()), std::nullopt);
        // Written again so the second case does not depend on what the first read left in the row.
        state(db::stateKeys::kAuthResetGranted, "asha");
        // One minute ahead of the clock. Its age would be negative and so below any lifetime,
        // which is why a test on age alone would accept it.
        state(db::stateKeys::kAuthResetGrantedAt, QString::number(f->now + 60000));
        QCOMPARE(test::waitFor(resets().pendingPasswordReset()), std::nullopt);
    }

    void backClearsAndATooShortPasswordKeepsTheClaim() {
        activate();
        f->account({.id = "u1", .username = "asha", .mustChangePassword = true});
        m_cloud->answer("POST", "/password/reset/claim", CloudAnswer::json(QJsonObject{{"username", "asha"}}));
        test::waitFor(resets().claimPasswordResetCode("123456"));
        // completePasswordReset answers with a sentence when it refuses and nullopt when it
        // succeeds. A refused password keeps the claim, so the user can try again without a new
        // code.
        const std::optional<QString> tooShort =
            test::waitFor(resets().completePasswordReset("abc"), test::kPasswordWaitMs);
        QVERIFY(tooShort && !tooShort->isEmpty());
        QCOMPARE(test::waitFor(resets().pendingPasswordReset()), QString("asha"));
        QCOMPARE(test::waitFor(resets().completePasswordReset("long-enough"), test::kPasswordWaitMs), std::nullopt);
        // Success uses the claim up, so one code cannot set two passwords.
        QCOMPARE(test::waitFor(resets().pendingPasswordReset()), std::nullopt);

        test::waitFor(resets().claimPasswordResetCode("123456"));
        test::waitFor(resets().abandonPasswordReset());
        QCOMPARE(test::waitFor(resets().pendingPasswordReset()), std::nullopt);
    }

    void resetsGoneWhileTheirCallsWaitAreLeftAlone() {
        activate();
        // Stored directly, so a valid claim exists before the calls below start and no cloud
        // answer is needed to open one.
        state(db::stateKeys::kAuthResetGranted, "asha");
        state(db::stateKeys::kAuthResetGrantedAt, QString::number(f->now));
        // Each call is waiting on the database when the object goes; none may touch it after.
        auto email = resets().emailPasswordResetCode("asha");
        auto claim = resets().claimPasswordResetCode("123456");
        auto pending = resets().pendingPasswordReset();
        auto back = resets().abandonPasswordReset();
        // Destroys the object with four calls outstanding. Each must still finish, since a call
        // that never did would fail its wait below.
        m_resets.reset();
        test::waitFor(std::move(email));
        QCOMPARE(test::waitFor(std::move(claim)).reason, QString("That code did not work."));
        // nullopt although a valid claim is stored: once the object is gone, the call gives its
        // empty answer instead of reading on.
        QCOMPARE(test::waitFor(std::move(pending)), std::nullopt);
        test::waitFor(std::move(back));
    }

    void oneHeartbeatInFlightAndAClaimSendsItsOwn() {
        activate();
        // A held request reaches the fake cloud and is recorded, but gets no answer until
        // releaseHeld(). That keeps the first heartbeat in flight for as long as the test needs.
        m_cloud->fault("POST", "/heartbeat", CloudFault::held());
        m_cloud->answer("POST", "/password/reset/claim", CloudAnswer::json(QJsonObject{{"username", "asha"}}));
        auto first = resets().heartbeat();
        auto joined = resets().heartbeat();
        // Polls the event loop until the request arrives. Two calls were made, but the second
        // joins the first, so the count is one.
        QTRY_COMPARE(heartbeats().size(), 1);
        // The claim comes while the first heartbeat is still unanswered.
        auto claim = resets().claimPasswordResetCode("123456");
        m_cloud->releaseHeld();
        test::waitFor(std::move(first));
        test::waitFor(std::move(joined));
        QCOMPARE(test::waitFor(std::move(claim)).value, QString("asha"));
        // The running one, then the claim's own after it: never two at once.
        QCOMPARE(heartbeats().size(), 2);
    }
};

// Runs on QCoreApplication, so the tests need no display but still have the event loop that the
// network calls depend on.
QTEST_GUILESS_MAIN(TestPasswordResets)
#include "test_password_resets.moc"
