// The LAN routes of the follow-up list, its marks and the pharmacy's billing queue, on
// loopback with a paired tablet and a signed-in session.

#include "lan/lan_fixture.h"
#include "services/visit_rows.h"

#include "lan/lan_server.h"
#include "lan/routes/billing_queue_json.h"
#include "services/queue_reader.h"
#include "support/lan_client.h"

#include <QJsonDocument>
#include <QTest>

using namespace qv;
using qv::test::store;

namespace {

const QString kSigned = QStringLiteral("SIGNED");
const QString kNotOnList = QStringLiteral("That patient is no longer on the follow-up list.");

// The two proofs a request carries: the device token from pairing and the session of the signed-in
// user. They are kept as bytes because call() joins them straight into header lines.
struct Tablet {
    QByteArray device;
    QByteArray session;
};

} // namespace

// Each test starts from what init() stores: one patient, one signed visit that has a follow-up
// date and no bill, a pharmacist and a receptionist. Requests travel through call() to a real
// server on loopback, while expectations are read from the reply or straight from the fixture's
// database and counter services. The same visit v1 therefore serves both the follow-up list and
// the billing queue.
class TestFollowUpRoutes : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::test::LanFixture> fx;
    // Declared after fx because it holds pointers into the fixture's database and pairing; members
    // are destroyed in reverse order, so the server goes first.
    std::unique_ptr<lan::LanServer> server;

    // Writes the user row directly. The roles are the text of a JSON array, such as
    // ["PHARMACIST"], and the password hash plays no part here, since sessions come from the
    // fixture and not from a sign-in.
    void addUser(const QString& id, const QString& roles) {
        auto row = db::UsersCompanion::insert(
            {.tenantId = qv::test::kTenant,
             .updatedAt = 1,
             .id = id,
             .name = *security::sealField(qv::test::clinicKeys(), QStringLiteral("Name of ") + id),
             .username = id,
             .passwordHash = QStringLiteral("x"),
             .createdAt = 1});
        row.roles = roles;
        qv::test::waitFor(fx->db.insert(fx->db.users(), row));
    }

    // Pairs a device named after the user and opens a session for that user. The label given here,
    // "Counter u-rec" for the receptionist, is what markRoute() later finds inside the audit row's
    // device text.
    Tablet signedIn(const QString& userId) {
        return Tablet{fx->pairTablet(QStringLiteral("dev-") + userId, QStringLiteral("Counter ") + userId).toUtf8(),
                      fx->sessionFor(userId).toUtf8()};
    }

    qv::test::RawReply call(const Tablet& tablet, const QByteArray& method, const QByteArray& path,
                            const QJsonObject& body = {}) {
        // An empty object means no body bytes at all, so this helper cannot send a literal {}. The
        // content-type header goes out either way.
        const QByteArray bytes = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
        return qv::test::exchangeAsync(
            server->port(),
            qv::test::requestBytes(method, path,
                                   {"x-device-token: " + tablet.device, "authorization: Bearer " + tablet.session,
                                    "content-type: application/json"},
                                   bytes));
    }

    static QJsonDocument jsonOf(const qv::test::RawReply& reply) { return QJsonDocument::fromJson(reply.body); }

private slots:
    void init() {
        qv::test::useTestPaths();
        // Built before the inputs, which take addresses of its members; the fixture must outlive
        // the server made from them.
        fx = std::make_unique<qv::test::LanFixture>();
        lan::LanServerInputs inputs;
        inputs.db = &fx->db;
        inputs.useReception(fx->counter);
        inputs.pairing = &fx->pairing;
        inputs.keys = qv::test::clinicKeys();
        inputs.sessionKey = fx->sessionKey;
        // The clock stands still at kNow, so nothing in the replies depends on the day the tests
        // are run.
        inputs.now = [] { return qv::test::LanFixture::kNow; };
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        server = std::make_unique<lan::LanServer>(std::move(inputs));
        // Port 0 lets the system choose a free port; call() asks the server which one it got.
        server->start(0);

        const security::TenantKeys keys = qv::test::clinicKeys();
        auto patient = qv::test::syncedRow<db::Patient>(QStringLiteral("p1"), std::nullopt);
        patient.sequence = 1;
        patient.patientCode = QStringLiteral("SUN-000001");
        patient.mobile = *security::sealField(keys, QStringLiteral("9876543210"));
        // No test in this class looks a patient up by mobile number, so the index does not have to
        // match the sealed number above.
        patient.mobileBi = QStringLiteral("bi");
        patient.name = *security::sealField(keys, QStringLiteral("Asha Rao"));
        patient.source = QStringLiteral("DESKTOP");
        patient.createdAt = 1;
        store(fx->db, fx->db.patients(), patient);
        // Signed and without a bill, which is what puts v1 on the billing queue; the date set
        // below puts it on the follow-up list as well.
        db::Visit visit = qv::test::visitRow(QStringLiteral("v1"), QStringLiteral("p1"), kSigned, 100, 200);
        visit.followUpDate = QStringLiteral("2026-03-10");
        store(fx->db, fx->db.visits(), visit);
        addUser(QStringLiteral("u-pharm"), QStringLiteral("[\"PHARMACIST\"]"));
        addUser(QStringLiteral("u-rec"), QStringLiteral("[\"RECEPTION\"]"));
    }
    // The order matters: the server is stopped and destroyed while the database it points into is
    // still alive.
    void cleanup() {
        server->stop();
        server.reset();
        fx.reset();
    }

    void markRoute() {
        const Tablet reception = signedIn(QStringLiteral("u-rec"));
        // The mark is matched by case: "done" is refused although "DONE" is accepted further down.
        // The visit exists and the user may mark it, so the word alone causes the refusal.
        const qv::test::RawReply wrongWord =
            call(reception, "POST", "/follow-ups/v1/mark", QJsonObject{{"mark", "done"}});
        QCOMPARE(wrongWord.status, 400);
        QCOMPARE(jsonOf(wrongWord).object().value("error").toString(), QStringLiteral("INVALID_MARK"));
        QCOMPARE(jsonOf(wrongWord).object().value("message").toString(), QStringLiteral("Mark it Done or Not done."));

        // The word is right this time, which leaves the unknown visit as the reason for the 404.
        const qv::test::RawReply unknown =
            call(reception, "POST", "/follow-ups/v-none/mark", QJsonObject{{"mark", "DONE"}});
        QCOMPARE(unknown.status, 404);
        QCOMPARE(jsonOf(unknown).object().value("message").toString(), kNotOnList);

        const qv::test::RawReply marked = call(reception, "POST", "/follow-ups/v1/mark", QJsonObject{{"mark", "DONE"}});
        QCOMPARE(marked.status, 200);
        QCOMPARE(jsonOf(marked).object().value("ok").toBool(), true);
        const auto& marks = fx->db.followUpMarks();
        // A mark's row has the visit's own id as its key, so it is looked up by "v1".
        const db::FollowUpMarkRow row = qv::test::waitFor(fx->db.selectOne(marks, db::Query(marks.id.eq("v1"))));
        QCOMPARE(row.markedByUserId, QStringLiteral("u-rec"));
        const auto& logs = fx->db.clinicalAuditLogs();
        const db::ClinicalAuditLog audit = qv::test::waitFor(
            fx->db.selectOne(logs, db::Query(logs.action.eq(QStringLiteral("visit.follow_up_marked")))));
        QCOMPARE(audit.actorUserId, QStringLiteral("u-rec"));
        // The label from pairing stands in the middle of this text, so the audit row shows which
        // tablet was used as well as who used it.
        QCOMPARE(audit.device, QStringLiteral("Pharmacy · Counter u-rec · via LAN"));
    }

    void followUpsRoute() {
        const Tablet reception = signedIn(QStringLiteral("u-rec"));
        // "yesterday" is not a date, yet the reply is 200 and still lists the visit: an unreadable
        // lower bound does not fail the request. The upper bound equals the visit's follow-up
        // date, which shows that the last day is included.
        const qv::test::RawReply open = call(reception, "GET", "/follow-ups?from=yesterday&to=2026-03-10");
        QCOMPARE(open.status, 200);
        QCOMPARE(jsonOf(open).array().size(), 1);
        QCOMPARE(jsonOf(open).array()[0].toObject().value("followUpDate").toString(), QStringLiteral("2026-03-10"));
        // One day past the follow-up date is enough to leave the visit out; with no "to" given,
        // the request is still answered.
        const qv::test::RawReply later = call(reception, "GET", "/follow-ups?from=2026-03-11");
        QCOMPARE(later.status, 200);
        QCOMPARE(jsonOf(later).array().size(), 0);
    }

    void billingQueueRoute() {
        // The receptionist's pairing and session are valid, as the other tests show, so the
        // refusal comes from the role.
        const qv::test::RawReply refused = call(signedIn(QStringLiteral("u-rec")), "GET", "/billing/queue");
        QCOMPARE(refused.status, 403);
        QCOMPARE(jsonOf(refused).object().value("error").toString(), QStringLiteral("NOT_ALLOWED"));

        const qv::test::RawReply listed = call(signedIn(QStringLiteral("u-pharm")), "GET", "/billing/queue");
        QCOMPARE(listed.status, 200);
        QCOMPARE(jsonOf(listed).array().size(), 1);
        QCOMPARE(jsonOf(listed).array()[0].toObject().value("visitId").toString(), QStringLiteral("v1"));
    }

    // A queue long enough to be written out on the pool: each reply is the counter's list
    // written whole, less what another counter claims; a poll after a bill is paid, and one
    // after a patient's name changes, show the change; the claiming counter still sees its visit.
    void billingQueueRepliesAsTheCountersListWrittenWhole() {
        const security::TenantKeys keys = qv::test::clinicKeys();
        // Storing order and time order differ on purpose. The last number runs over 1000 to 1049
        // in steps of 7, so i = 7 gives 1049 and i = 8 gives 1006, and i and i + 50 share a value.
        // The replies must therefore agree with the counter on the order of ties too.
        for (int i = 0; i < 90; ++i) {
            db::Visit visit = qv::test::visitRow(QStringLiteral("v-%1").arg(i, 3, 10, QLatin1Char('0')),
                                                 QStringLiteral("p1"), kSigned, 100, 1000 + (i * 7) % 50);
            // The quotation marks lie outside ASCII, so the byte comparisons below also cover how
            // such text is encoded.
            visit.diagnosis = *security::sealField(keys, QStringLiteral("Fever «%1»").arg(i));
            visit.suggestedAmountPaise = 100 * i;
            store(fx->db, fx->db.visits(), visit);
        }
        const Tablet front = signedIn(QStringLiteral("u-pharm"));
        addUser(QStringLiteral("u-pharm-2"), QStringLiteral("[\"PHARMACIST\"]"));
        const Tablet back = signedIn(QStringLiteral("u-pharm-2"));
        // Claimed through the route by the second pharmacist, so the server knows which session
        // holds v-042.
        QCOMPARE(call(back, "POST", "/billing/claim", QJsonObject{{"visitId", "v-042"}}).status, 200);

        // What the route must send to the front counter: the counter's list without v-042.
        const auto expected = [this](const QString& claimed) {
            // Read afresh at every call, so expected() has to be called after the change it is
            // meant to reflect. The counter's own list still holds the claimed visit, which is why
            // it is taken out by hand.
            QList<services::AwaitingBill> list = qv::test::waitFor(fx->counter.billingQueue.awaitingBilling());
            list.removeIf([&claimed](const services::AwaitingBill& visit) { return visit.visitId == claimed; });
            return QJsonDocument(lan::billingQueueJson(list)).toJson(QJsonDocument::Compact);
        };
        const auto listed = [](const qv::test::RawReply& reply) {
            QStringList ids;
            for (const QJsonValue& entry : QJsonDocument::fromJson(reply.body).array())
                ids << entry.toObject().value("visitId").toString();
            return ids;
        };

        const qv::test::RawReply first = call(front, "GET", "/billing/queue");
        QCOMPARE(first.status, 200);
        QCOMPARE(listed(first).size(), 90); // v1 and 89 of the 90, v-042 held by the back counter
        QVERIFY(!listed(first).contains("v-042"));
        // Whole bodies are compared, so a difference in order, fields or formatting fails even
        // where the same visits are listed.
        QCOMPARE(first.body, expected(QStringLiteral("v-042")));
        // Nothing has changed between these two polls, so the second must repeat the first byte
        // for byte.
        QCOMPARE(call(front, "GET", "/billing/queue").body, first.body);
        QVERIFY(listed(call(back, "GET", "/billing/queue")).contains("v-042"));

        // The bill goes straight into the database and not through a billing route, so the next
        // poll has to notice the change from the data itself.
        store(fx->db, fx->db.bills(), qv::test::billRow(QStringLiteral("b-7"), QStringLiteral("v-007"), "PAID"));
        const qv::test::RawReply afterPaying = call(front, "GET", "/billing/queue");
        QVERIFY(!listed(afterPaying).contains("v-007"));
        QCOMPARE(afterPaying.body, expected(QStringLiteral("v-042")));

        // No visit row changes here, but every visit in the queue belongs to p1, so this one write
        // alters every entry of the reply.
        qv::test::waitFor(fx->db.rawWrite(QStringLiteral("UPDATE patients SET name = ? WHERE id = 'p1'"),
                                          {*security::sealField(keys, QStringLiteral("Asha R. Rao"))},
                                          {&fx->db.patients()}));
        const qv::test::RawReply afterRenaming = call(front, "GET", "/billing/queue");
        QCOMPARE(afterRenaming.body, expected(QStringLiteral("v-042")));
        QCOMPARE(QJsonDocument::fromJson(afterRenaming.body).array()[0].toObject().value("patientName").toString(),
                 QStringLiteral("Asha R. Rao"));

        // A run of visits that come together in the middle of the queue, then a run that goes,
        // each longer than the few places a poll looks ahead for the visits it wrote before.
        for (int i = 0; i < 12; ++i) {
            // All twelve share the value 1020, inside the 1000 to 1049 of the visits stored
            // earlier, so they arrive side by side and not at an end of the queue.
            db::Visit visit = qv::test::visitRow(QStringLiteral("v-new-%1").arg(i, 2, 10, QLatin1Char('0')),
                                                 QStringLiteral("p1"), kSigned, 100, 1020);
            visit.diagnosis = *security::sealField(keys, QStringLiteral("Cough %1").arg(i));
            store(fx->db, fx->db.visits(), visit);
        }
        const qv::test::RawReply afterComing = call(front, "GET", "/billing/queue");
        // The front counter saw 90 visits, lost v-007 to its payment and gained these 12: 90 - 1 +
        // 12 = 101.
        QCOMPARE(listed(afterComing).size(), 101);
        QCOMPARE(afterComing.body, expected(QStringLiteral("v-042")));
        int paid = 0;
        for (int i = 0; i < 90; ++i) {
            // Picks the visits whose last number was 1000 to 1005: i = 0, 15, 22, 29, 36, 43, 50,
            // 65, 72, 79 and 86, eleven in all. Neither v-007 (49) nor v-042 (44) is among them,
            // so no visit is billed twice and the claimed one stays out of the count.
            if ((i * 7) % 50 < 6) {
                const QString visitId = QStringLiteral("v-%1").arg(i, 3, 10, QLatin1Char('0'));
                store(fx->db, fx->db.bills(), qv::test::billRow("b-" + visitId, visitId, "PAID"));
                ++paid;
            }
        }
        // Guards the test's own data: if the numbers above are changed and the run becomes too
        // short, this fails before the comparison below loses its point.
        QVERIFY(paid > 8);
        const qv::test::RawReply afterGoing = call(front, "GET", "/billing/queue");
        QCOMPARE(listed(afterGoing).size(), 101 - paid);
        QCOMPARE(afterGoing.body, expected(QStringLiteral("v-042")));
    }

    // A poll after a payment never lists the paid visit, although a making of the queue that
    // started before the payment (asked for by another poll) is still under way; and its
    // length is the awaiting count. Several rounds, each after another connection's commit, so
    // that the earlier making reads and opens the whole long queue again.
    void aPollAfterAPaymentNeverListsThePaidVisit() {
        // Long enough that making the queue takes noticeable time; with a handful of visits the
        // earlier making could be over before the payment is stored.
        constexpr int kVisits = 3000;
        const security::TenantKeys keys = qv::test::clinicKeys();
        QList<db::Visit> visits;
        for (int i = 0; i < kVisits; ++i) {
            db::Visit visit = qv::test::visitRow(QStringLiteral("v-%1").arg(i, 4, 10, QLatin1Char('0')),
                                                 QStringLiteral("p1"), kSigned, 100 + i, 1000 + i);
            visit.diagnosis = *security::sealField(keys, QStringLiteral("Fever %1").arg(i));
            visits << visit;
        }
        qv::test::storeAtOnce(fx->db, {}, visits);
        const auto listed = [](const qv::test::RawReply& reply) {
            QStringList ids;
            for (const QJsonValue& entry : QJsonDocument::fromJson(reply.body).array())
                ids << entry.toObject().value("visitId").toString();
            return ids;
        };
        const Tablet front = signedIn(QStringLiteral("u-pharm"));
        // The extra one is v1 from init(). This poll also means a queue has been made once before
        // the rounds begin.
        QCOMPARE(listed(call(front, "GET", "/billing/queue")).size(), kVisits + 1);

        for (int round = 0; round < 4; ++round) {
            // A different visit for each round: v-0000, v-0211, v-0422 and v-0633. A repeated id
            // would already have been paid and would prove nothing.
            const QString paid = QStringLiteral("v-%1").arg(round * 211, 4, 10, QLatin1Char('0'));
            {
                // A second connection to the same database file, closed again at the end of this
                // block. The update touches the patients and no visit, so the length of the queue
                // stays the same.
                db::ClinicDatabase other(fx->db.path());
                qv::test::waitFor(other.rawWrite(QStringLiteral("UPDATE patients SET sync_seq = sync_seq + 1"), {},
                                                 {&other.patients()}));
            }
            QCoro::Task<std::shared_ptr<const QList<services::AwaitingBill>>> earlier =
                fx->counter.billingQueue.keptAwaitingBilling();
            // The earlier making's read is queued once the worker has run what came before it.
            qv::test::waitFor(fx->db.run([](db::Transaction&) { return 0; }));
            // Stored while the earlier making has not been awaited, so its read may lie on the far
            // side of this payment; the poll that follows must not be answered from it.
            store(fx->db, fx->db.bills(), qv::test::billRow("b-" + paid, paid, "PAID"));
            const qv::test::RawReply after = call(front, "GET", "/billing/queue");
            QCOMPARE(after.status, 200);
            const QStringList ids = listed(after);
            QVERIFY2(!ids.contains(paid), qPrintable(QStringLiteral("round %1").arg(round)));
            // No visit is claimed in this test, so the tablet's list and the counted total must
            // have equal length; a claim by another counter would make the list shorter.
            QCOMPARE(ids.size(), qv::test::waitFor(services::readAwaitingBilling(fx->db)));
            // Awaited before the next round, and so before cleanup() destroys the database it
            // reads from. The task can be moved but not copied, hence the std::move.
            qv::test::waitFor(std::move(earlier));
        }
    }
};

QTEST_GUILESS_MAIN(TestFollowUpRoutes)
#include "test_lan_follow_ups.moc"
