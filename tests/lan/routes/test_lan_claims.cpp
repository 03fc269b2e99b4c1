// Bill claims between counters (POST /billing/claim and /billing/release, the billing
// queue's filter) and their relay to the stand-in cloud, over loopback.

#include "lan/cloud_claim_bridge.h"

#include "lan/served_lan.h"
#include "support/fake_cloud.h"

#include <QtTest>

#include <condition_variable>
#include <mutex>

using namespace qv;
using namespace qv::lan;
using namespace qv::services;
using qv::test::CloudAnswer;
using qv::test::CloudFault;
using qv::test::FakeCloud;
using qv::test::RawReply;
using qv::test::ServedLan;

namespace {

// The device text expected in the audit rows of claims sent from tabletA and tabletB. The middle
// part is the name passed to pairTablet in init(), so the two must change together.
const QString kFront = QStringLiteral("Pharmacy · Front · via LAN");
const QString kBack = QStringLiteral("Pharmacy · Back · via LAN");

// The pointer is taken by value, so the coroutine's own frame keeps the token alive. Reading
// happens at call time, so a test that writes *cloudToken changes what later calls see.
QCoro::Task<std::optional<QString>> readToken(std::shared_ptr<std::optional<QString>> token) {
    const std::optional<QString> value = *token; // co_return would move from *token
    co_return value;
}

// The id doubles as the patient name, since the tests only look at ids. Order is kept, so
// comparisons through idsOf() are order-sensitive.
QList<qv::services::AwaitingBill> queueOf(const QStringList& visitIds) {
    QList<qv::services::AwaitingBill> visits;
    for (const QString& id : visitIds)
        visits.append(qv::services::AwaitingBill{.visitId = id, .patientName = id});
    return visits;
}

QStringList idsOf(const QList<qv::services::AwaitingBill>& visits) {
    QStringList ids;
    for (const qv::services::AwaitingBill& visit : visits)
        ids.append(visit.visitId);
    return ids;
}

// Holds the first call that reaches it until opened (or 10 s pass).
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    // The wait checks this flag as its predicate, so a let() that comes before the wait, or a
    // spurious wake-up, does no harm.
    bool open = false;
    // Only the call that raises this to 1 waits; later ones pass straight through.
    int calls = 0;

    void let() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

} // namespace

// Qt Test runs init() before and cleanup() after each test and each data row, so nothing carries
// over between them. The server does not run until the test calls serve(), which leaves room to
// change the token or choose to go without a bridge first.
class TestLanClaims : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeCloud> cloud;
    std::unique_ptr<ServedLan> fx;
    // Stays null after serve(false). The server gets only a raw pointer to it, so ownership
    // remains here.
    std::unique_ptr<CloudClaimBridge> bridge;
    std::shared_ptr<std::optional<QString>> cloudToken;
    QString tabletA;
    QString tabletB;

    // The server, with a bridge to the stand-in cloud unless told otherwise.
    void serve(bool withBridge = true, std::chrono::milliseconds deadline = std::chrono::milliseconds(3000)) {
        // Without a bridge the server decides on its own claims alone, which lets the lease tests
        // run without the cloud.
        if (withBridge) {
            CloudClaimBridgeInputs inputs;
            inputs.base = cloud->baseUrl();
            inputs.tenantId = test::kTenant;
            // Copies the shared pointer, not the token, so the bridge and the test look at the
            // same value.
            inputs.deviceToken = [t = cloudToken] { return readToken(t); };
            // Bridge and server read one clock, so advancing *fx->clock ages the leases and the
            // fetched list together. The deadline below runs in real time instead.
            inputs.now = [c = fx->clock] { return *c; };
            inputs.deadline = deadline;
            bridge = std::make_unique<CloudClaimBridge>(std::move(inputs));
        }
        CloudClaimBridge* relay = bridge.get();
        fx->serve([relay](LanServerInputs& inputs) { inputs.bridge = relay; });
    }

    // Waits for the whole reply, relay included. A test that needs two claims in flight uses
    // callLater instead.
    RawReply claim(const QString& tablet, const QString& user, const QString& visitId) {
        return fx->call("POST", "/billing/claim", fx->headers(tablet, user), {{QStringLiteral("visitId"), visitId}});
    }
    RawReply release(const QString& tablet, const QString& user, const QString& visitId) {
        return fx->call("POST", "/billing/release", fx->headers(tablet, user), {{QStringLiteral("visitId"), visitId}});
    }
    // Asks the server object directly rather than over HTTP. With a bridge this may send a GET to
    // the cloud, so some tests call it just for that effect and ignore the result.
    QStringList queueFor(const QString& deviceId, const QString& user,
                         const QStringList& visits = {QStringLiteral("v-1"), QStringLiteral("v-2")}) {
        return idsOf(qv::test::waitFor(fx->server->visibleToDevice(queueOf(visits), deviceId, user)));
    }
    qsizetype claimFetches() const { return cloud->requestsTo("GET", "/billing/claims").size(); }

private slots:
    void init() {
        cloud = std::make_unique<FakeCloud>();
        fx = std::make_unique<ServedLan>();
        cloudToken = std::make_shared<std::optional<QString>>(QStringLiteral("cloud-device-token"));
        fx->addUser(QStringLiteral("ua"));
        fx->addUser(QStringLiteral("ub"));
        // The one user given an explicit role list; guarded() relies on this role being refused.
        fx->addUser(QStringLiteral("desk"), QStringLiteral("[\"RECEPTION\"]"));
        // Two names for one tablet: the returned value goes into request headers, while "dev-a" is
        // what claimOwner() and the queue filter use.
        tabletA = fx->pairTablet(QStringLiteral("dev-a"), QStringLiteral("Front"));
        tabletB = fx->pairTablet(QStringLiteral("dev-b"), QStringLiteral("Back"));
    }
    void cleanup() {
        // The order matters. The server stops first so that it starts no new relay calls, then the
        // bridge's calls run out. The server goes before the bridge it points to, and the cloud
        // goes last because the bridge calls it.
        if (fx && fx->server)
            fx->server->stop();
        if (bridge)
            QTRY_COMPARE(bridge->callsUnderWay(), 0);
        fx.reset();
        bridge.reset();
        cloud.reset();
    }

    // Two counters over one visit, step by step on the server's clock.
    void leaseBetweenTwoCounters() {
        serve(false);
        struct Step {
            // Counted from kNow, not from the step before.
            qint64 atSeconds;
            char tablet; // 'A' or 'B'
            bool claiming;
            int status;
            // How far revision() must move in this step: 1 for a new claim or a real release, 0
            // for a renewal, a refusal or a release that changes nothing.
            int rise;
            const char* recorded; // the audit row the step adds, or nullptr
            const char* holder;   // the visit's live holder afterwards, or nullptr
        };
        // The lease is 90 s and its end is exclusive. A claim made at 0 s alone would lapse at 90
        // s, so the refusals at 140 s and 149 s show that the renewal at 60 s moved the end to 150
        // s, when B gets through.
        const Step steps[] = {
            {0, 'A', true, 200, 1, "bill.claimed", "dev-a"},   {10, 'B', true, 409, 0, nullptr, "dev-a"},
            {60, 'A', true, 200, 0, nullptr, "dev-a"},         // renewal: the lease now runs from 60 s
            {140, 'B', true, 409, 0, nullptr, "dev-a"},        // 80 s after the renewal
            {149, 'B', true, 409, 0, nullptr, "dev-a"},        // 89 s after it
            {150, 'B', true, 200, 1, "bill.claimed", "dev-b"}, // 90 s after it: a new claim
            {160, 'A', false, 200, 0, nullptr, "dev-b"},       // A lets go of B's claim: nothing changes
            {170, 'B', true, 200, 0, nullptr, "dev-b"},        {180, 'B', false, 200, 1, "bill.released", nullptr},
            {190, 'B', false, 200, 0, nullptr, nullptr}, // nothing left to let go of
        };
        // Keeps only the bill actions, so audit rows of other kinds cannot disturb the count.
        const auto claimRows = [this] {
            QList<QJsonObject> rows = fx->auditRows();
            rows.removeIf([](const QJsonObject& row) { return !row.value("action").toString().startsWith("bill."); });
            return rows;
        };
        // Running total of expected rows. It is compared again after the loop, which catches a row
        // written by a step that should have written none.
        int rows = 0;
        for (const Step& step : steps) {
            const QString label = QStringLiteral("at %1 s, %2").arg(step.atSeconds).arg(QLatin1Char(step.tablet));
            *fx->clock = ServedLan::kNow + step.atSeconds * 1000;
            const bool a = step.tablet == 'A';
            const qint64 before = fx->server->revision();
            const RawReply reply = step.claiming ? claim(a ? tabletA : tabletB, a ? "ua" : "ub", "v-1")
                                                 : release(a ? tabletA : tabletB, a ? "ua" : "ub", "v-1");
            QVERIFY2(reply.status == step.status, qPrintable(label));
            if (step.status == 409)
                QCOMPARE(ServedLan::jsonOf(reply),
                         QJsonObject({{"error", "CLAIMED"},
                                      {"message", "Another counter is already dispensing for this patient."}}));
            else
                QCOMPARE(ServedLan::jsonOf(reply), QJsonObject({{"ok", true}}));
            QVERIFY2(fx->server->revision() - before == step.rise, qPrintable(label));
            if (step.recorded) {
                ++rows;
                // Polled because the row may appear after the reply. Only once the count fits is
                // last() sure to be this step's row.
                QTRY_COMPARE(claimRows().size(), rows);
                const QJsonObject row = claimRows().last();
                QCOMPARE(row.value("action").toString(), QLatin1String(step.recorded));
                QCOMPARE(row.value("actor").toString(), QLatin1String(a ? "ua" : "ub"));
                QCOMPARE(row.value("device").toString(), a ? kFront : kBack);
                QCOMPARE(row.value("entity").toString(), QStringLiteral("visit"));
                QCOMPARE(row.value("entityId").toString(), QStringLiteral("v-1"));
            }
            // Gives the device id, not the user, and nothing once the lease has lapsed or been
            // released.
            const std::optional<QString> holder = fx->server->claimOwner(QStringLiteral("v-1"));
            QVERIFY2(holder == (step.holder ? std::optional<QString>(QLatin1String(step.holder)) : std::nullopt),
                     qPrintable(label));
            // Each queue shows the visit unless the other counter holds it.
            QCOMPARE(queueFor("dev-a", "ua").contains("v-1"), !holder || *holder == "dev-a");
            // At 0 s dev-a holds the visit, so dev-b must not see it; from 180 s nobody holds it
            // and both must.
            QCOMPARE(queueFor("dev-b", "ub").contains("v-1"), !holder || *holder == "dev-b");
        }
        // Refused claims and renewals wrote nothing more.
        QCOMPARE(claimRows().size(), rows);
    }

    void blankVisitId_data() {
        QTest::addColumn<QString>("visitId");
        QTest::newRow("empty") << "";
        QTest::newRow("blank") << "   ";
    }
    // Spaces count as blank. The claim is refused, but the release still answers 200, as any
    // release with nothing to let go of does, and neither moves the revision.
    void blankVisitId() {
        QFETCH(QString, visitId);
        serve(false);
        const RawReply refused = claim(tabletA, "ua", visitId);
        QCOMPARE(refused.status, 400);
        QCOMPARE(ServedLan::jsonOf(refused),
                 QJsonObject({{"error", "BAD_REQUEST"}, {"message", "That request could not be read."}}));
        const RawReply released = release(tabletA, "ua", visitId);
        QCOMPARE(released.status, 200);
        QCOMPARE(fx->server->revision(), 0);
        QVERIFY(fx->server->claims().isEmpty());
    }

    void guarded() {
        serve(false);
        // Three different gaps: a user whose role may not claim, a request without a tablet, and
        // one without a user. Only the last is 401; the first two are 403.
        QCOMPARE(claim(tabletA, "desk", "v-1").status, 403);
        QCOMPARE(claim({}, "ua", "v-1").status, 403);
        QCOMPARE(release(tabletA, {}, "v-1").status, 401);
        QVERIFY(fx->server->claims().isEmpty());
    }

    // At 120 s the 90 s lease is over and nobody counts as holder, yet the claim is still on
    // record until another counter takes it. Its release therefore counts as real: revision goes
    // to 2 (claim, then release) and an audit row is written.
    void lapsedClaimMayStillBeReleased() {
        serve(false);
        QCOMPARE(claim(tabletA, "ua", "v-1").status, 200);
        *fx->clock += 120'000;
        QVERIFY(!fx->server->claimOwner("v-1"));
        QCOMPARE(release(tabletA, "ua", "v-1").status, 200);
        QCOMPARE(fx->server->revision(), 2);
        QTRY_COMPARE(fx->auditRows("bill.released").size(), 1);
    }

    // ---- the relay

    void raceIsDecidedAfterTheRelay() {
        // A's claim is stuck at the cloud while B's runs from start to end. The server must look
        // at its own claims again after the relay answers, or A would overwrite B.
        serve();
        auto gate = std::make_shared<Gate>();
        cloud->handle("POST", "/billing/claim", [gate](const test::RecordedRequest&) {
            std::unique_lock lock(gate->mutex);
            // wait_for gives up the mutex while it waits, so B's call can enter the handler and
            // let() can set the flag. The 10 s limit keeps a failed test from hanging.
            if (++gate->calls == 1)
                gate->opened.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
            return CloudAnswer::json(QJsonObject{{"ok", true}});
        });
        QFuture<RawReply> first =
            fx->callLater("POST", "/billing/claim", fx->headers(tabletA, "ua"), {{QStringLiteral("visitId"), "v-1"}});
        // A's call must have reached the cloud before B's is sent; otherwise B's could be the
        // first and be the one held.
        QTRY_COMPARE(cloud->requestsTo("POST", "/billing/claim").size(), 1);
        const RawReply second = claim(tabletB, "ub", "v-1");
        gate->let();
        // The 20 s limit is longer than the gate's own 10 s, so the reply comes even if the gate
        // only opens by timeout.
        const RawReply firstReply = qv::test::waitFor(first, 20000);
        QCOMPARE(second.status, 200);
        // The cloud said ok to both, so this refusal comes from the server's own claims.
        QCOMPARE(firstReply.status, 409);
        QCOMPARE(ServedLan::jsonOf(firstReply).value("error").toString(), QStringLiteral("CLAIMED"));
        QCOMPARE(fx->server->claimOwner("v-1"), std::optional<QString>("dev-b"));
        QCOMPARE(fx->server->revision(), 1);
        QTRY_COMPARE(fx->auditRows("bill.claimed").size(), 1);
        QCOMPARE(fx->auditRows("bill.claimed")[0].value("actor").toString(), QStringLiteral("ub"));
        // The loser relayed nothing more.
        QCOMPARE(cloud->requestsTo("POST", "/billing/release").size(), 0);
    }

    // The refusal itself is enough to hide v-1 from the queue: the read that follows sends no GET.
    // Nothing is recorded locally, so the revision stays at 0.
    void cloudRefusalHidesTheVisitAtOnce() {
        serve();
        cloud->holdVisit("v-1");
        const RawReply reply = claim(tabletA, "ua", "v-1");
        QCOMPARE(reply.status, 409);
        QCOMPARE(ServedLan::jsonOf(reply).value("error").toString(), QStringLiteral("CLAIMED"));
        QVERIFY(fx->server->claims().isEmpty());
        QCOMPARE(fx->server->revision(), 0);
        QCOMPARE(queueFor("dev-a", "ua"), QStringList({"v-2"}));
        QCOMPARE(claimFetches(), 0);
    }

    void cloudUnreachable_data() {
        QTest::addColumn<int>("fault");
        QTest::newRow("dropped") << int(CloudFault::Kind::Drop);
        QTest::newRow("never answering") << int(CloudFault::Kind::Held);
        // None here only selects the 503 branch below. Its body names v-2 in a well-formed list,
        // which must be ignored because of the status.
        QTest::newRow("refusing otherwise") << int(CloudFault::Kind::None);
    }
    void cloudUnreachable() {
        QFETCH(int, fault);
        // A short real-time deadline, so that the never-answering row ends quickly.
        serve(true, std::chrono::milliseconds(300));
        for (const QByteArray& method : {QByteArray("POST"), QByteArray("GET")}) {
            const QByteArray path = method == "POST" ? "/billing/claim" : "/billing/claims";
            if (fault == int(CloudFault::Kind::Drop))
                cloud->fault(method, path, CloudFault::dropped());
            else if (fault == int(CloudFault::Kind::Held))
                cloud->fault(method, path, CloudFault::held());
            else
                cloud->answer(method, path, CloudAnswer::json(QJsonObject{{"held", QJsonArray{"v-2"}}}, 503));
        }
        QElapsedTimer timer;
        timer.start();
        // A cloud that cannot answer does not block dispensing: the claim stands on the server's
        // own record.
        QCOMPARE(claim(tabletA, "ua", "v-1").status, 200);
        // An answer that never comes is not waited for (the bridge gives up after 300 ms).
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(fx->server->claimOwner("v-1"), std::optional<QString>("dev-a"));
        // A queue read every second for 12 s fetches at 0, 5 and 10 s.
        for (int second = 0; second < 12; ++second) {
            // v-1 is missing because dev-a holds it locally, for 90 s and so through all 12 s of
            // the loop. v-2 stays because no failed fetch may hide it.
            QCOMPARE(queueFor("dev-b", "ub"), QStringList({"v-2"}));
            *fx->clock += 1000;
        }
        // A failed fetch also starts the 5 s wait. If only good answers did, each of the 12 reads
        // would go to the cloud.
        QCOMPARE(claimFetches(), 3);
    }

    void parallelReadsShareOneFetch() {
        serve();
        cloud->answer("GET", "/billing/claims", CloudAnswer::json(QJsonObject{{"held", QJsonArray{"v-2"}}}));
        // The delay keeps the first fetch out long enough for the other reads to find it under
        // way.
        cloud->fault("GET", "/billing/claims", CloudFault::delayed(std::chrono::milliseconds(200)));
        const QList<qv::services::AwaitingBill> visits = queueOf({"v-1", "v-2"});
        // Started together: each read runs until it waits for the cloud.
        std::vector<QCoro::Task<QList<qv::services::AwaitingBill>>> reads;
        for (const char* device : {"dev-a", "dev-b", "dev-a"})
            reads.push_back(fx->server->visibleToDevice(visits, device, "ua"));
        for (QCoro::Task<QList<qv::services::AwaitingBill>>& read : reads)
            QCOMPARE(idsOf(qv::test::waitFor(std::move(read))), QStringList({"v-1"}));
        QCOMPARE(claimFetches(), 1);
        // Within 5 s the list is reused; at 5 s it is fetched again.
        *fx->clock += 4999;
        // Called for its possible fetch only. At 4999 ms there must be none; one more millisecond
        // brings the second.
        queueFor("dev-a", "ua");
        QCOMPARE(claimFetches(), 1);
        *fx->clock += 1;
        queueFor("dev-a", "ua");
        QCOMPARE(claimFetches(), 2);
    }

    // The server's owner may drop the bridge with relay calls and a shared fetch out: each
    // call ends as a cut request when its wait ends, touching nothing of the bridge.
    void theBridgeMayGoWithCallsUnderWay() {
        serve();
        cloud->fault("POST", "/billing/claim", CloudFault::held());
        cloud->fault("GET", "/billing/claims", CloudFault::held());
        std::vector<QCoro::Task<QSet<QString>>> reads;
        reads.push_back(bridge->heldElsewhere("ua"));
        reads.push_back(bridge->heldElsewhere("ub")); // waits for the first one's fetch
        QCoro::Task<bool> claiming = bridge->claim("v-1", "ua");
        // Three tasks but two calls, since the second read has joined the first one's fetch.
        QTRY_COMPARE(bridge->callsUnderWay(), 2);
        // The server still has the raw pointer, so nothing after this may ask it for a claim or a
        // queue. cleanup() sees the null bridge and skips its wait.
        bridge.reset();

        // Each task is awaited in its own try, so one cut does not hide the others. All 3 must end
        // this way, including the read that only shared a fetch.
        int cut = 0;
        try {
            qv::test::waitFor(std::move(claiming));
        } catch (const async::RequestCut&) {
            ++cut;
        }
        for (QCoro::Task<QSet<QString>>& read : reads) {
            try {
                qv::test::waitFor(std::move(read));
            } catch (const async::RequestCut&) {
                ++cut;
            }
        }
        QCOMPARE(cut, 3);
    }

    void heldAnswers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("held");
        QTest::newRow("list") << 200 << QByteArray(R"({"held":["v-1","v-3"]})") << QStringList{"v-1", "v-3"};
        // Only strings directly in the list count. The v-2 inside the object and the nested list
        // is not picked up, so v-2 stays visible.
        QTest::newRow("non-texts skipped")
            << 200 << QByteArray(R"({"held":["v-1",5,null,{"v":"v-2"},["v-2"]]})") << QStringList{"v-1"};
        QTest::newRow("held not a list") << 200 << QByteArray(R"({"held":"v-1"})") << QStringList{};
        QTest::newRow("held missing") << 200 << QByteArray(R"({})") << QStringList{};
        QTest::newRow("array body") << 200 << QByteArray(R"(["v-1"])") << QStringList{};
        QTest::newRow("not JSON") << 200 << QByteArray("v-1") << QStringList{};
        // The body is well formed, so only the status can be the reason for ignoring it.
        QTest::newRow("error status") << 500 << QByteArray(R"({"held":["v-1"]})") << QStringList{};
    }
    void heldAnswers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, held);
        serve();
        // Built from raw bytes rather than CloudAnswer::json, so that broken bodies can be sent as
        // they are.
        cloud->answer("GET", "/billing/claims", CloudAnswer{status, body, "application/json"});
        const QStringList shown = queueFor("dev-a", "ua", {"v-1", "v-2", "v-3"});
        QStringList expected{"v-1", "v-2", "v-3"};
        for (const QString& id : held)
            expected.removeAll(id);
        QCOMPARE(shown, expected);
        // Checks the bridge's own list as well, since the queue alone would not show a stray id
        // that is not among the three visits.
        QCOMPARE(bridge->held(), QSet<QString>(held.begin(), held.end()));
    }

    // The cloud's list has v-1 too, but the server's own record wins for dev-a. For dev-b v-1 is
    // held by another counter and v-2 by the cloud, so its queue is empty.
    void ownClaimStaysVisibleWhenHeldInTheCloud() {
        serve();
        cloud->answer("GET", "/billing/claims", CloudAnswer::json(QJsonObject{{"held", QJsonArray{"v-1", "v-2"}}}));
        QCOMPARE(claim(tabletA, "ua", "v-1").status, 200);
        QCOMPARE(queueFor("dev-a", "ua"), QStringList({"v-1"}));
        QCOMPARE(queueFor("dev-b", "ub"), QStringList());
    }

    void noCloudTokenSendsNothing_data() {
        QTest::addColumn<bool>("empty");
        QTest::newRow("none") << false;
        QTest::newRow("empty") << true;
    }
    void noCloudTokenSendsNothing() {
        QFETCH(bool, empty);
        *cloudToken = empty ? std::optional<QString>(QString()) : std::nullopt;
        serve();
        // Makes the cloud refuse v-1, so the 200 below shows that the claim was never relayed.
        cloud->holdVisit("v-1");
        QCOMPARE(claim(tabletA, "ua", "v-1").status, 200);
        // With no token there is no list to fetch, so v-2 stays and v-1 is the tablet's own.
        QCOMPARE(queueFor("dev-a", "ua"), QStringList({"v-1", "v-2"}));
        QCOMPARE(release(tabletA, "ua", "v-1").status, 200);
        QTRY_COMPARE(fx->auditRows("bill.released").size(), 1);
        QCOMPARE(bridge->callsUnderWay(), 0);
        QCOMPARE(cloud->requests().size(), 0);
    }

    void relayCallsCarryHeadersAndBody() {
        serve();
        QCOMPARE(claim(tabletA, "ua", "v-1").status, 200);
        queueFor("dev-a", "ua");
        QCOMPARE(release(tabletA, "ua", "v-1").status, 200);
        // The release may be answered before its relay reaches the cloud, hence the polling here
        // and the wait for the call to finish.
        QTRY_COMPARE(cloud->requestsTo("POST", "/billing/release").size(), 1);
        QTRY_COMPARE(bridge->callsUnderWay(), 0);
        const QList<test::RecordedRequest> calls = cloud->requests();
        QCOMPARE(calls.size(), 3);
        // The order is fixed because the claim and the queue read each wait for the cloud before
        // the next step starts.
        const QList<QByteArray> paths{"/billing/claim", "/billing/claims", "/billing/release"};
        for (int i = 0; i < calls.size(); ++i) {
            const test::RecordedRequest& call = calls[i];
            QCOMPARE(call.path, paths[i]);
            QCOMPARE(call.method, QByteArray(i == 1 ? "GET" : "POST"));
            QCOMPARE(call.header("content-type"), QByteArray("application/json"));
            QCOMPARE(call.header("x-tenant-id"), test::kTenant.toUtf8());
            QCOMPARE(call.header("x-device-token"), QByteArray("cloud-device-token"));
            QCOMPARE(call.header("x-actor-user-id"), QByteArray("ua"));
            // The GET in the middle is checked for headers only; the two POSTs must also carry the
            // visit and the relay mark.
            if (i != 1)
                QCOMPARE(call.json(), QJsonObject({{"visitId", "v-1"}, {"relay", true}}));
        }
    }
};

// The Q_OBJECT class is defined in a .cpp, so the moc output has to be included after it for the
// test to link.
QTEST_MAIN(TestLanClaims)
#include "test_lan_claims.moc"
