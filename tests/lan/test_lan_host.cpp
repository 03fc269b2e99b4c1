// What the clinic computer runs to serve its tablets, on 127.0.0.1: a port that cannot be
// bound is a reason, not a failure; closing frees the port at once and still answers the
// request whose handler is under way, in full, while cutting drops the server and tells that
// request the computer stopped.

#include "lan/lan_host.h"

#include "served_lan.h"

#include <QCoroFuture>
#include <QPromise>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using namespace qv;

namespace {

// Holds a handler at its wait for the WhatsApp switch until the test lets it go.
struct Gate {
    QPromise<bool> promise;
    bool entered = false;
};

QCoro::Task<bool> heldSwitch(std::shared_ptr<Gate> gate) {
    gate->entered = true;
    const bool on = co_await gate->promise.future();
    co_return on;
}

lan::LanHostInputs hostInputs(test::ServedLan& served, const std::shared_ptr<Gate>& gate) {
    lan::LanHostInputs inputs;
    inputs.server = served.serverInputs();
    inputs.server.whatsappEnabled = [gate] { return heldSwitch(gate); };
    // Nothing listens there; no route of these tests claims a bill.
    inputs.bridge.base = QStringLiteral("http://127.0.0.1:9");
    inputs.bridge.tenantId = test::kTenant;
    inputs.bridge.now = [] { return test::LanFixture::kNow; };
    return inputs;
}

} // namespace

class LanHostTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::useTestPaths(); }

    void aPortHeldElsewhereIsAReason() {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        test::ServedLan served;
        auto gate = std::make_shared<Gate>();
        lan::LanHost host(hostInputs(served, gate));
        const std::optional<QString> reason = host.listen(holder.serverPort());
        QVERIFY(reason.has_value());
        QVERIFY(!reason->isEmpty());
        QCOMPARE(host.port(), 0);
        QVERIFY(!host.mdns());
    }

    // A request whose handler waits when the host stops: closed, the host answers it once the
    // handler ends; cut, the server goes and the request is told 503. Either way the answer
    // arrives whole, and the port is free at once, for the host that follows, while that
    // request is still under way.
    void stoppingFreesThePortAtOnce_data() {
        QTest::addColumn<bool>("cut");
        QTest::newRow("closed") << false;
        QTest::newRow("cut") << true;
    }
    void stoppingFreesThePortAtOnce() {
        QFETCH(bool, cut);
        test::ServedLan served;
        served.addUser(QStringLiteral("u-1"));
        const QString token = served.pairTablet(QStringLiteral("d-1"), QStringLiteral("Counter 1"));
        auto gate = std::make_shared<Gate>();
        gate->promise.start();
        auto host = std::make_unique<lan::LanHost>(hostInputs(served, gate));
        QCOMPARE(host->listen(0), std::nullopt);
        const int port = host->port();
        QVERIFY(port > 0);

        const QByteArray request = test::requestBytes("GET", "/clinic", served.headers(token, QStringLiteral("u-1")));
        QFuture<test::RawReply> answer =
            QtConcurrent::run([port, request] { return test::exchange(port, request, 15000); });
        QTRY_VERIFY_WITH_TIMEOUT(gate->entered, 10000);

        if (cut)
            host->cut();
        else
            host->close();
        QCOMPARE(host->port(), 0);
        QCOMPARE(host->server() != nullptr, !cut);
        auto otherGate = std::make_shared<Gate>();
        lan::LanHost next(hostInputs(served, otherGate));
        QCOMPARE(next.listen(port), std::nullopt);
        QCOMPARE(next.port(), port);

        gate->promise.addResult(true);
        gate->promise.finish();
        const test::RawReply reply = test::waitFor(answer, 20000);
        QVERIFY(reply.answered);
        const QByteArray length = reply.header("content-length").value_or(QByteArray());
        QCOMPARE(reply.body.size(), length.toLongLong()); // whole
        QCOMPARE(reply.status, cut ? 503 : 200);
        QCOMPARE(test::ServedLan::jsonOf(reply).contains("whatsappEnabled"), !cut);
        host.reset();
        QTest::qWait(20);
    }
};

QTEST_MAIN(LanHostTest)
#include "test_lan_host.moc"
