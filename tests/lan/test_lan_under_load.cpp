// The LAN server while someone on the clinic's network works against it: connections that
// trickle their bytes, polls held past the limits, and the server and its services torn
// down while requests wait on the database and on password checks.

#include "lan/lan_server.h"
#include "lan/pairing.h"
#include "security/work_pool.h"
#include "services/local_auth.h"
#include "services/reception/counter.h"

#include "lan/served_lan.h"
#include "support/gates.h"
#include "support/lan_client.h"

#include <QElapsedTimer>
#include <QtConcurrent>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace qv;
using namespace qv::lan;
using namespace qv::services;
using qv::test::RawReply;
using qv::test::ServedLan;

namespace {

// A connection to 127.0.0.1:port from the loopback address `source` (any of 127/8), so one
// test can stand for many machines; -1 on failure.
int connectFrom(const QByteArray& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.constData(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<quint16>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

RawReply exchangeFrom(const QByteArray& source, int port, const QByteArray& bytes, int timeoutMs = 20000) {
    const int fd = connectFrom(source, port);
    if (fd < 0)
        return {};
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    return qv::test::readAndClose(fd, timeoutMs);
}

// Whether the server has closed the connection (an answer before the end is read away).
bool closedByServer(int fd) {
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

} // namespace

class TestLanUnderLoad : public QObject {
    Q_OBJECT

    std::unique_ptr<ServedLan> lan;

    // GET /health from 127.0.0.1: its status and how long it took.
    std::pair<int, qint64> health() {
        QElapsedTimer took;
        took.start();
        const RawReply reply =
            qv::test::exchangeAsync(lan->server->port(), qv::test::requestBytes("GET", "/health"), 5000);
        return {reply.status, took.elapsed()};
    }

    void verifyHealthAnswersQuickly() {
        const auto [status, ms] = health();
        QCOMPARE(status, 200);
        QVERIFY2(ms < 1000, qPrintable(QStringLiteral("GET /health took %1 ms").arg(ms)));
    }

private slots:
    void init() { lan = std::make_unique<ServedLan>(); }
    void cleanup() { lan.reset(); }

    // 300 connections from ten machines, each sending a byte of its head a second: those
    // past the connection limits are refused at once, the rest are closed when the head's
    // deadline passes, and /health answers within a second all along.
    void tricklingConnections() {
        lan->serve(
            [](LanServerInputs& inputs) { inputs.limits.requestReadDeadline = std::chrono::milliseconds(1500); });
        const int port = lan->server->port();
        const TransportLimits limits;
        constexpr int kConnections = 300;
        constexpr int kMachines = 10;
        const int refusedAtOnce =
            kConnections - (limits.maxConnections - limits.knownReserve - limits.reservedConnections);
        std::atomic<int> openWhenSettled{-1};
        std::atomic<int> stillOpen{kConnections};
        std::atomic<bool> settled{false};
        std::atomic<bool> done{false};
        std::thread attacker([&] {
            const QByteArray head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
            std::vector<int> sockets;
            for (int i = 0; i < kConnections; ++i) {
                const QByteArray source = "127.0.0." + QByteArray::number(2 + i % kMachines);
                sockets.push_back(connectFrom(source, port));
                if (sockets.back() >= 0)
                    (void)::send(sockets.back(), head.constData(), 1, MSG_NOSIGNAL);
            }
            std::vector<bool> open(sockets.size(), true);
            const auto count = [&] {
                int alive = 0;
                for (size_t i = 0; i < sockets.size(); ++i) {
                    open[i] = open[i] && sockets[i] >= 0 && !closedByServer(sockets[i]);
                    alive += open[i];
                }
                return alive;
            };
            // Every connection has been taken up by the server once those past the limits
            // have been refused.
            QElapsedTimer waited;
            waited.start();
            int alive = count();
            while (kConnections - alive < refusedAtOnce && waited.elapsed() < 60000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                alive = count();
            }
            openWhenSettled = alive;
            settled = true;
            // A byte a second: each receive comes well within any per-receive time-out.
            for (int second = 1; second <= 8; ++second) {
                for (size_t i = 0; i < sockets.size(); ++i) {
                    if (open[i])
                        (void)::send(sockets[i], head.constData() + second, 1, MSG_NOSIGNAL);
                }
                std::this_thread::sleep_for(std::chrono::seconds(1));
                stillOpen = count();
            }
            for (const int fd : sockets) {
                if (fd >= 0)
                    ::close(fd);
            }
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(settled.load(), 70000);
        while (!done) {
            verifyHealthAnswersQuickly();
            QTest::qWait(300);
        }
        attacker.join();
        // Some were held, not all refused at once; the deadline closed every one of them.
        QVERIFY2(openWhenSettled > kMachines, qPrintable(QString::number(openWhenSettled)));
        QCOMPARE(stillOpen.load(), 0);
        verifyHealthAnswersQuickly();
    }

    // Connections from 199 other machines (127.0.0.2 to 127.0.0.200, two each, every one
    // holding a started head) take every slot they may; the slots kept for paired tablets
    // stay free, so a paired tablet's /health still answers while one more stranger is
    // refused: whether this server saw the tablet's request, or the server started afresh
    // (a restart) and knows the tablet only by the address stored when it was last seen.
    void pairedTabletsKeepTheirSlots_data() {
        QTest::addColumn<bool>("restarted");
        QTest::newRow("seen by this server") << false;
        QTest::newRow("right after a restart") << true;
    }
    void pairedTabletsKeepTheirSlots() {
        QFETCH(bool, restarted);
        const auto adjust = [](LanServerInputs& inputs) {
            inputs.limits.requestReadDeadline = std::chrono::milliseconds(30000);
        };
        lan->serve(adjust);
        lan->addUser(QStringLiteral("u1"));
        const QString token = lan->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"));
        // A guarded request makes the tablet's address known, and stores it.
        QCOMPARE(lan->call("GET", "/auth/me", lan->headers(token, QStringLiteral("u1"))).status, 200);
        if (restarted) {
            const auto storedAddress = [this] {
                const QList<db::PairedDevice> rows = qv::test::waitFor(lan->db.select(lan->db.pairedDevices()));
                return rows.size() == 1 ? rows[0].lastAddress : std::nullopt;
            };
            QTRY_COMPARE(storedAddress(), std::optional<QString>(QStringLiteral("127.0.0.1")));
            lan->server->stop();
            lan->server.reset();
            lan->serve(adjust);
            qv::test::waitFor(lan->server->knowPairedTablets());
        }
        const int port = lan->server->port();
        const TransportLimits limits;

        std::vector<int> sockets;
        for (int host = 2; host <= 200; ++host) {
            for (int i = 0; i < 2; ++i) {
                const int fd = connectFrom("127.0.0." + QByteArray::number(host), port);
                if (fd >= 0) {
                    (void)::send(fd, "G", 1, MSG_NOSIGNAL);
                    sockets.push_back(fd);
                }
            }
        }
        QCOMPARE(int(sockets.size()), 2 * 199);
        std::vector<bool> open(sockets.size(), true);
        const auto held = [&] {
            int alive = 0;
            for (size_t i = 0; i < sockets.size(); ++i) {
                open[i] = open[i] && !closedByServer(sockets[i]);
                alive += open[i];
            }
            return alive;
        };
        const int strangersMost = limits.maxConnections - limits.knownReserve;
        QTRY_COMPARE_WITH_TIMEOUT(held(), strangersMost, 20000);

        for (int i = 0; i < 5; ++i)
            QCOMPARE(lan->call("GET", "/health", {}).status, 200);
        const RawReply stranger = qv::test::waitFor(QtConcurrent::run(
            [port] { return exchangeFrom("127.0.0.201", port, qv::test::requestBytes("GET", "/health"), 5000); }));
        QCOMPARE(stranger.status, 503);
        QCOMPARE(held(), strangersMost);
        for (const int fd : sockets)
            ::close(fd);
    }

    // Held polls past the limit for one tablet, then past the limit for all, are answered 429
    // at once; the held ones still get the next change, and /health is not kept waiting.
    void heldPollsPastTheLimits() {
        lan->serve([](LanServerInputs& inputs) {
            inputs.maxHeldChangesPerDevice = 2;
            inputs.maxHeldChanges = 3;
            inputs.changesHoldMs = 60'000;
        });
        lan->addUser(QStringLiteral("u1"));
        const QString first = lan->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"));
        const QString second = lan->pairTablet(QStringLiteral("dev-2"), QStringLiteral("Back"));
        const QByteArray poll = "/changes?since=" + QByteArray::number(lan->server->revision());
        const int port = lan->server->port();
        const auto hold = [&](const QString& device) {
            return qv::test::openAndSend(port, qv::test::requestBytes("GET", poll, lan->headers(device, "u1")));
        };
        std::vector<int> held{hold(first), hold(first)};
        QTRY_COMPARE(lan->server->waiterCount(), 2);
        const RawReply third = lan->call("GET", poll, lan->headers(first, "u1"));
        QCOMPARE(third.status, 429);
        QCOMPARE(QJsonDocument::fromJson(third.body).object().value("error").toString(), QStringLiteral("BUSY"));
        QVERIFY(third.header("x-frame-options").has_value());
        verifyHealthAnswersQuickly();

        held.push_back(hold(second));
        QTRY_COMPARE(lan->server->waiterCount(), 3);
        QCOMPARE(lan->call("GET", poll, lan->headers(second, "u1")).status, 429);
        verifyHealthAnswersQuickly();

        lan->server->bumpRevision();
        for (const int fd : held) {
            const RawReply answer =
                qv::test::waitFor(QtConcurrent::run([fd] { return qv::test::readAndClose(fd, 10000); }), 15000);
            QCOMPARE(answer.status, 200);
        }
        QCOMPARE(lan->server->waiterCount(), 0);
        // The places are free again.
        const QByteArray next = "/changes?since=" + QByteArray::number(lan->server->revision());
        const int again = qv::test::openAndSend(port, qv::test::requestBytes("GET", next, lan->headers(first, "u1")));
        QTRY_COMPARE(lan->server->waiterCount(), 1);
        lan->server->bumpRevision();
        QCOMPARE(qv::test::waitFor(QtConcurrent::run([again] { return qv::test::readAndClose(again, 10000); }), 15000)
                     .status,
                 200);
    }

    // The server, its counter and its pairing service are destroyed while 50 requests wait:
    // half on a database job, half on a password check, and a few counter calls on their
    // own. The waits end afterwards; nothing resumes into the destroyed objects (ASan
    // watches), no handler's answer goes out and nothing is written.
    void teardownWithRequestsWaiting() {
        ServedLan& f = *lan;
        f.addUser(QStringLiteral("u1"));
        const QString device = f.pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"));
        auto gate = std::make_shared<std::atomic<bool>>(false);
        auto checking = std::make_shared<std::atomic<int>>(0);
        services::LocalAuth auth(f.db);
        const sync::Clock now = [] { return ServedLan::kNow; };
        auto counter =
            std::make_unique<ReceptionServices>(ReceptionInputs{.db = &f.db,
                                                                .keys = qv::test::clinicKeys(),
                                                                .tenantId = qv::test::kTenant,
                                                                .clinicCode = QStringLiteral("SUN"),
                                                                .clinicName = QStringLiteral("Sunrise Clinic"),
                                                                .enqueue = sync::Enqueue(f.db, now),
                                                                .clock = now});
        auto pairing = std::make_unique<PairingService>(f.db, f.deviceKey);
        LanServerInputs inputs;
        inputs.db = &f.db;
        inputs.useReception(*counter);
        inputs.pairing = pairing.get();
        inputs.auth = &auth;
        inputs.sessionKey = f.sessionKey;
        inputs.now = [] { return ServedLan::kNow; };
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        // A password check that waits for the gate on the password pool.
        inputs.signIn = [gate, checking, a = &auth](QString username, QString password) {
            return [](auto gate, auto checking, services::LocalAuth* a, QString username,
                      QString password) -> QCoro::Task<services::SignInResult> {
                ++*checking;
                co_await security::WorkPool::shared().run([gate] {
                    while (!*gate)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                });
                co_return co_await a->signIn(std::move(username), std::move(password));
            }(gate, checking, a, std::move(username), std::move(password));
        };
        auto server = std::make_unique<LanServer>(std::move(inputs));
        server->start(0);
        const int port = server->port();

        // The database's one worker waits for the gate.
        auto blocker = f.db.run([gate](db::Transaction&) {
            while (!*gate)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        constexpr int kEach = 25;
        std::vector<RawReply> replies(2 * kEach);
        std::atomic<int> finished{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kEach; ++i) {
            const QByteArray me = qv::test::requestBytes("GET", "/auth/me", f.headers(device, QStringLiteral("u1")));
            // Each sign-in from a machine of its own, so the throttle lets all of them through.
            const QByteArray login = qv::test::requestBytes(
                "POST", "/auth/login", {"content-type: application/json"},
                QJsonDocument(QJsonObject{{"username", QStringLiteral("name-%1").arg(i)}, {"password", "x"}}).toJson());
            const QByteArray source = "127.0.0." + QByteArray::number(2 + i);
            clients.emplace_back([&, i, me, login, source] {
                replies[size_t(2 * i)] = qv::test::exchange(port, me, 20000);
                ++finished;
            });
            clients.emplace_back([&, i, login, source] {
                replies[size_t(2 * i + 1)] = exchangeFrom(source, port, login);
                ++finished;
            });
        }
        // Counter calls waiting on the database on their own.
        auto outcomes = std::make_shared<std::pair<std::atomic<int>, std::atomic<int>>>(); // finished, cut
        std::vector<QCoro::Task<void>> calls;
        for (int i = 0; i < 5; ++i) {
            calls.push_back([](QCoro::Task<QList<services::DoctorEntry>> call, auto outcomes) -> QCoro::Task<void> {
                try {
                    co_await std::move(call);
                    ++outcomes->first;
                } catch (const async::RequestCut&) {
                    ++outcomes->second;
                }
            }(counter->tokens.doctors(), outcomes));
        }
        QTRY_COMPARE_WITH_TIMEOUT(checking->load(), kEach, 20000);
        QTest::qWait(300); // the others reach the database and wait there

        server.reset();
        pairing.reset();
        counter.reset();
        *gate = true;
        qv::test::waitFor(std::move(blocker));
        qv::test::waitFor(f.db.count(f.db.users()));
        QTRY_COMPARE(outcomes->second.load(), 5);
        QCOMPARE(outcomes->first.load(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(finished.load(), 2 * kEach, 30000);
        for (std::thread& client : clients)
            client.join();
        for (const RawReply& got : replies) {
            // Cut as a stop cuts (503), or closed: never a handler's answer.
            if (got.answered)
                QCOMPARE(got.status, 503);
        }
        // Whatever a resumed handler would have written has been asked of the worker by then.
        QVERIFY(qv::test::waitForQuiet(f.db));
        QTest::qWait(200);
        QCOMPARE(qv::test::waitFor(f.db.count(f.db.clinicalAuditLogs())), 0);
    }
};

QTEST_GUILESS_MAIN(TestLanUnderLoad)
#include "test_lan_under_load.moc"
