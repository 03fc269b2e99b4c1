// The LAN transport over loopback: held requests, clients that leave, stop and restart,
// a port already in use, and the thread pool under 200 held requests.

#include "lan/http/http_transport.h"
#include "lan/http/router.h"

#include "support/lan_client.h"
#include "support/test_support.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QTimer>
#include <QtConcurrent>
#include <QtTest>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace qv::lan;
using namespace qv::services;
using qv::test::RawReply;

// Holds every request to /hold until release() is emitted; answers others at once.
class Gate : public QObject {
    Q_OBJECT
public:
    int held = 0;
    int answered = 0;

    Handler handler() {
        return [this](LanRequest request) { return serve(std::move(request)); };
    }

signals:
    void release();

private:
    QCoro::Task<LanResponse> serve(LanRequest request) {
        if (request.path == QLatin1String("/hold")) {
            ++held;
            co_await qCoro(this, &Gate::release);
            ++answered;
            co_return textResponse(QStringLiteral("released"));
        }
        co_return jsonResponse(QJsonObject{{QStringLiteral("path"), request.path}});
    }
};

class TestHttpTransport : public QObject {
    Q_OBJECT

    // Reads the held sockets' answers off the event loop, which serves them.
    static qsizetype answeredCount(const QList<int>& sockets) {
        const QList<int> statuses = qv::test::waitFor(QtConcurrent::run([sockets] {
            QList<int> out;
            for (const int fd : sockets)
                out.append(qv::test::readAndClose(fd).status);
            return out;
        }));
        return statuses.count(200);
    }

private slots:
    void answersWhileTwoHundredRequestsAreHeld() {
        Gate gate;
        // All from 127.0.0.1: the limits per address are lifted, the threads' are not.
        TransportLimits limits;
        limits.maxConnectionsPerAddress = limits.maxConnections;
        limits.reservedConnections = 0;
        limits.knownReserve = 0;
        HttpTransport transport(&gate, limits);
        const int port = transport.start(QStringLiteral("127.0.0.1"), 0, gate.handler());
        QList<int> sockets;
        for (int i = 0; i < 200; ++i)
            sockets.append(qv::test::openAndSend(port, qv::test::requestBytes("GET", "/hold")));
        QTRY_COMPARE_WITH_TIMEOUT(gate.held, 200, 20000);

        const RawReply other = qv::test::exchangeAsync(port, qv::test::requestBytes("GET", "/health"));
        QCOMPARE(other.status, 200);

        emit gate.release();
        const QList<int> statuses = qv::test::waitFor(QtConcurrent::run([sockets] {
                                                          QList<int> out;
                                                          for (const int fd : sockets)
                                                              out.append(qv::test::readAndClose(fd).status);
                                                          return out;
                                                      }),
                                                      60000);
        QCOMPARE(statuses.count(200), 200);
    }

    // Connections arriving together while a few threads are idle: each gets a thread of its
    // own at once, none waits for another connection to end.
    void aBurstBesideIdleThreadsIsServedAtOnce() {
        Gate gate;
        TransportLimits limits;
        limits.minThreads = 1;
        HttpTransport transport(&gate, limits);
        const int port = transport.start(QStringLiteral("127.0.0.1"), 0, gate.handler());
        for (int round = 0; round < 5; ++round) {
            // Leaves a few idle threads behind.
            QList<int> warm;
            for (int i = 0; i < 4; ++i)
                warm.append(qv::test::openAndSend(port, qv::test::requestBytes("GET", "/hold")));
            QTRY_COMPARE(gate.held, round * 20 + 4);
            emit gate.release();
            QCOMPARE(answeredCount(warm), 4);

            const QList<int> burst = qv::test::waitFor(QtConcurrent::run([port] {
                QList<QFuture<int>> sends;
                for (int i = 0; i < 16; ++i)
                    sends.append(QtConcurrent::run(
                        [port] { return qv::test::openAndSend(port, qv::test::requestBytes("GET", "/hold")); }));
                QList<int> sockets;
                for (QFuture<int>& send : sends)
                    sockets.append(send.result());
                return sockets;
            }));
            QTRY_COMPARE_WITH_TIMEOUT(gate.held, round * 20 + 20, 3000);
            emit gate.release();
            QCOMPARE(answeredCount(burst), 16);
        }
    }

    void aClientThatLeavesWhileHeldDoesNoHarm() {
        Gate gate;
        HttpTransport transport(&gate);
        const int port = transport.start(QStringLiteral("127.0.0.1"), 0, gate.handler());
        const int fd = qv::test::openAndSend(port, qv::test::requestBytes("GET", "/hold"));
        QTRY_COMPARE(gate.held, 1);
        ::close(fd);
        emit gate.release();
        QTRY_COMPARE(gate.answered, 1);
        QCOMPARE(qv::test::exchangeAsync(port, qv::test::requestBytes("GET", "/after")).status, 200);
    }

    // A stop lets a request whose handler has begun answer when it ends: its write may be done.
    void stopLetsABegunRequestAnswer() {
        Gate gate;
        HttpTransport transport(&gate);
        const int port = transport.start(QStringLiteral("127.0.0.1"), 0, gate.handler());
        const int fd = qv::test::openAndSend(port, qv::test::requestBytes("GET", "/hold"));
        QTRY_COMPARE(gate.held, 1);
        auto reading = QtConcurrent::run([fd] { return qv::test::readAndClose(fd, 10000); });
        transport.stop();
        QCOMPARE(transport.port(), 0);
        emit gate.release();
        const RawReply answered = qv::test::waitFor(reading, 12000);
        QCOMPARE(answered.status, 200);
        QCOMPARE(answered.header("connection").value_or(QByteArray()).toLower(), QByteArray("close"));
    }

    void cutAllCutsHeldRequestsAtOnceAndForgetsThePort() {
        Gate gate;
        HttpTransport transport(&gate);
        const int port = transport.start(QStringLiteral("127.0.0.1"), 0, gate.handler());
        const int fd = qv::test::openAndSend(port, qv::test::requestBytes("GET", "/hold"));
        QTRY_COMPARE(gate.held, 1);
        auto reading = QtConcurrent::run([fd] { return qv::test::readAndClose(fd, 10000); });

        QElapsedTimer clock;
        clock.start();
        transport.cutAll();
        QVERIFY2(clock.elapsed() < 1000, "stop waited for a transport thread");
        QCOMPARE(transport.port(), 0);

        const RawReply cut = qv::test::waitFor(reading, 12000);
        QVERIFY2(clock.elapsed() < 3000, "the held request was not cut at once");
        if (cut.answered) {
            QCOMPARE(cut.status, 503);
            QCOMPARE(cut.header("connection").value_or(QByteArray()).toLower(), QByteArray("close"));
        }
        // The handler that is still waiting is no longer listened to.
        emit gate.release();
        QTRY_COMPARE(gate.answered, 1);
    }

    // Requests that keep coming are served in long runs, but the loop's other events are
    // never kept waiting for the whole stream.
    void aSteadyStreamOfRequestsLeavesRoomForOtherEvents() {
        QObject context;
        // Each request takes 3 ms of the loop, so with eight clients one is always queued.
        Handler slow = [](LanRequest) {
            QElapsedTimer busy;
            busy.start();
            while (busy.nsecsElapsed() < 3'000'000) {
            }
            return readyResponse(textResponse(QStringLiteral("done")));
        };
        HttpTransport transport(&context);
        const int port = transport.start(QStringLiteral("127.0.0.1"), 0, slow);
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(10);
        const int answered = qv::test::waitFor(
            QtConcurrent::run([port] {
                // Threads of their own: the shared pool may have only two.
                std::atomic<int> ok{0};
                std::vector<std::thread> clients;
                for (int c = 0; c < 8; ++c)
                    clients.emplace_back([port, &ok] {
                        for (int i = 0; i < 40; ++i)
                            ok += qv::test::exchange(port, qv::test::requestBytes("GET", "/work")).status == 200;
                    });
                for (std::thread& client : clients)
                    client.join();
                return ok.load();
            }),
            60000);
        QCOMPARE(answered, 320);
        // About a second of requests: a loop kept to them alone would not tick at all.
        QVERIFY2(ticks >= 10, qPrintable(QStringLiteral("the timer ticked %1 times").arg(ticks)));
    }

    void restartsAfterStop() {
        Gate gate;
        HttpTransport transport(&gate);
        transport.start(QStringLiteral("127.0.0.1"), 0, gate.handler());
        transport.stop();
        const int port = transport.start(QStringLiteral("127.0.0.1"), 0, gate.handler());
        QVERIFY(port > 0);
        QCOMPARE(transport.port(), port);
        QCOMPARE(qv::test::exchangeAsync(port, qv::test::requestBytes("GET", "/again")).status, 200);
    }

    void aPortInUseFailsWithItsReason() {
        Gate gate;
        HttpTransport first(&gate);
        const int port = first.start(QStringLiteral("127.0.0.1"), 0, gate.handler());
        HttpTransport second(&gate);
        try {
            second.start(QStringLiteral("127.0.0.1"), port, gate.handler());
            QFAIL("a second listener bound a port in use");
        } catch (const TransportError& e) {
            QVERIFY2(e.message().contains(QStringLiteral("in use")), qPrintable(e.message()));
        }
        QCOMPARE(second.port(), 0);
        QCOMPARE(qv::test::exchangeAsync(port, qv::test::requestBytes("GET", "/first")).status, 200);
    }
};

QTEST_GUILESS_MAIN(TestHttpTransport)
#include "test_http_transport.moc"
