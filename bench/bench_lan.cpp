// The LAN server's throughput and latency against a bare cpp-httplib server answering the
// same JSON bytes: 16 loopback connections with keep-alive, a bounded number of requests
// each. Prints requests/s, p50, p99 and the ratios.
//
//   bench_lan                    every figure
//   bench_lan health [rounds]    GET /health against the bare server only

#include "bench_finish.h"
#include "bench_http.h"
#include "bench_rounds.h"
#include "db/database.h"
#include "domain/permissions.h"
#include "domain/queue.h"
#include "lan/lan_server.h"
#include "lan/pairing.h"
#include "security/tokens.h"
#include "services/reception/counter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Also the number of client threads, latency lists and in-process callers; the bare server's
// thread pool is sized from it.
constexpr int kConnections = 16;
// Our listener ends a keep-alive connection after 1000 requests.
constexpr int kRequestsPerConnection = 1000;
// Tablets holding a long-poll at once.
constexpr int kHeld = 200;

// The row whose insertion releases the held polls. Its number is 1, so the later updates of number
// 11 leave it alone.
qv::db::Token benchToken(qint64 at) {
    qv::db::Token row;
    row.tenantId = QStringLiteral("tenant-bench");
    row.updatedAt = at;
    row.id = QStringLiteral("t-bench");
    row.sessionId = QStringLiteral("qs-bench");
    row.number = 1;
    row.patientId = QStringLiteral("p-bench");
    row.status = QStringLiteral("WAITING");
    row.source = QStringLiteral("COUNTER");
    row.createdAt = at;
    return row;
}

// loopBusy and processors are filled only for the GET /health rounds and stay 0 in the other
// loads.
struct Figures {
    double seconds = 0;    // wall time of the whole load
    double loopBusy = 0;   // share of that time the server's event loop spent on the processor
    double processors = 0; // processors the whole program kept busy, on average
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    int failures = 0;
};

using qv::bench::connectTo;
using qv::bench::oneRequest;

// Declared early because load() ends with it, while its definition follows the in-process callers.
Figures figuresOf(const std::vector<std::vector<double>>& latencies, double seconds, int failures);

// Processor time used so far by the thread of that clock.
double threadSeconds(clockid_t clock) {
    // Given CLOCK_PROCESS_CPUTIME_ID, the same call reads the time of the whole process. Only the
    // difference between two readings is of use.
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs one blocking client thread per connection and returns when all have ended. It must not be
// called on the thread that runs the server's event loop, which would then have no chance to
// answer.
Figures load(int port, const std::string& path, const std::string& headerLines = {}) {
    // Each line in headerLines must bring its own line ending; the last one added here is the
    // blank line that closes the head.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headerLines + "\r\n";
    std::vector<std::vector<double>> latencies(kConnections);
    std::atomic<int> failures{0};
    // Started before the threads, so making them and connecting count in the throughput but not in
    // the latencies.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
        // c is copied because the loop changes it. The rest is taken by reference, which holds
        // because the threads are joined before this function returns.
        clients.emplace_back([&, c] {
            const int fd = connectTo(port);
            std::string buffer;
            for (int i = 0; i < kRequestsPerConnection && fd >= 0; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                // After a failed exchange the connection may hold half an answer, so it is given
                // up. That counts as one failure, and its remaining requests are not sent.
                if (!oneRequest(fd, request, buffer)) {
                    ++failures;
                    break;
                }
                // Each thread appends only to its own list, so no lock is needed; the outer vector
                // has its full size from the start.
                latencies[c].push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    for (auto& client : clients)
        client.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return figuresOf(latencies, seconds, failures);
}

// One in-process caller: the guard checks of GET /queue and a fresh queue read, without HTTP.
QCoro::Task<void> queueCaller(qv::lan::LanServer* server, qv::services::ReceptionServices* counter,
                              qv::lan::LanRequest request, QString day, std::vector<double>* latencies) {
    // One call is awaited before the next begins, as a keep-alive client waits for its answer.
    for (int i = 0; i < kRequestsPerConnection; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        co_await server->require(request, qv::domain::Permission::manageQueue);
        co_await counter->tokens.queueView(QStringLiteral("doc-1"), day);
        latencies->push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
}

// A QCoro task runs as soon as it is called, up to its first suspension. All callers are therefore
// started before the first is awaited, and they interleave on this one thread.
QCoro::Task<void> queueInProcess(qv::lan::LanServer* server, qv::services::ReceptionServices* counter,
                                 qv::lan::LanRequest request, QString day,
                                 std::vector<std::vector<double>>* latencies) {
    std::vector<QCoro::Task<void>> callers;
    // The callers keep pointers to the inner lists, so the outer vector must already have
    // kConnections entries and must not be resized meanwhile.
    for (int c = 0; c < kConnections; ++c)
        callers.push_back(queueCaller(server, counter, request, day, &(*latencies)[size_t(c)]));
    // The order of waiting does not matter: the loop ends when the slowest caller has ended.
    for (auto& caller : callers)
        co_await std::move(caller);
}

// Merges the lists and reads percentiles by position after sorting. With no latency at all the
// rates and percentiles stay 0, which avoids indexing an empty vector.
Figures figuresOf(const std::vector<std::vector<double>>& latencies, double seconds, int failures) {
    std::vector<double> all;
    for (const auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    Figures figures;
    figures.failures = failures;
    figures.seconds = seconds;
    if (!all.empty()) {
        // Only answered requests have a latency, so failed ones do not raise the rate: 16,000
        // answers in 2 s give 8,000 a second.
        figures.perSecond = static_cast<double>(all.size()) / seconds;
        figures.p50Ms = all[all.size() / 2];
        // With 16,000 latencies this is index 15,840, and the median above is index 8,000.
        figures.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return figures;
}

// Sends the request on a new connection and leaves it open; -1 when that fails.
int sendHeld(int port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0)
        return -1;
    // Limits each later recv to 10 s, so that readHeld gives up on a poll that is not answered
    // instead of blocking the run for ever.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one whole answer from a held connection and closes it; false when none came.
bool readHeld(int fd) {
    // Reads until head and body are complete: with the blank line at byte 100 and a Content-Length
    // of 50, that is 154 bytes. It needs a valid descriptor; the caller skips the -1 of a failed
    // send.
    std::string buffer;
    char chunk[4096];
    bool answered = false;
    for (;;) {
        const auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = buffer.find("Content-Length: ");
            // An answer without a Content-Length counts as complete at the end of its head.
            const size_t length = at == std::string::npos ? 0 : std::stoul(buffer.substr(at + 16));
            if (buffer.size() >= end + 4 + length) {
                answered = buffer.compare(0, 12, "HTTP/1.1 200") == 0;
                break;
            }
        }
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        // 0 means the server closed the connection; a negative value is an error or the 10 s
        // limit. Either leaves answered false.
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    return answered;
}

void print(const char* name, const Figures& f) {
    std::printf("%-28s %10.0f req/s   p50 %7.3f ms   p99 %7.3f ms   failures %d\n", name, f.perSecond, f.p50Ms, f.p99Ms,
                f.failures);
}

} // namespace

// This thread owns the database, the service and the LAN server, and runs the event loop that
// answers. Rows are seeded before the server starts; the runner thread then sends the load while
// app.exec() runs, and its quit lets main go on to the in-process reads and the printing.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // bench_lan [health [rounds]]: "health" measures only GET /health against the bare server.
    const QStringList args = app.arguments().mid(1);
    const bool healthOnly = !args.isEmpty() && args.first() == QLatin1String("health");
    // Text that is not a number converts to 0 and is raised to 1, so there is always a measured
    // round beside the warm-up.
    const int rounds = args.size() > 1 ? std::max(1, args.at(1).toInt()) : qv::bench::kRounds;
    // Declared before db so that it is destroyed after it: the folder is removed once the database
    // is gone.
    QTemporaryDir folder;
    qv::db::ClinicDatabase db(folder.filePath(QStringLiteral("clinic.sqlite")));
    // The pairing service and the server get these same keys below; tokens made with any others
    // would not pass their checks.
    const QByteArray deviceKey(32, 'd');
    const QByteArray sessionKey(32, 's');
    const qint64 seededAt = QDateTime::currentMSecsSinceEpoch();
    // One signed-in tablet user: a users row and a paired device.
    auto user = qv::db::UsersCompanion::insert({.tenantId = QStringLiteral("t"),
                                                .updatedAt = seededAt,
                                                .id = QStringLiteral("u1"),
                                                .name = QByteArray(),
                                                .username = QStringLiteral("u1"),
                                                .passwordHash = QStringLiteral("-"),
                                                .createdAt = seededAt});
    user.roles = QStringLiteral("[\"PHARMACIST\"]");
    // The subjects dev-1 and u1 are the ids of the device and user rows inserted below.
    const QString deviceToken = qv::security::issueToken(deviceKey, QStringLiteral("dev-1"), seededAt, 86'400'000);
    const QString session = qv::security::issueToken(sessionKey, QStringLiteral("u1"), seededAt, 86'400'000);
    qv::bench::finish(db.insert(db.users(), user));
    // The row holds only the SHA-256 of the device token, so it must be made from the very token
    // the clients send.
    qv::bench::finish(db.insert(db.pairedDevices(), qv::db::PairedDevicesCompanion::insert(
                                                        {.id = QStringLiteral("dev-1"),
                                                         .name = QStringLiteral("Bench"),
                                                         .tokenSha256 = qv::lan::pairing::sha256Hex(deviceToken),
                                                         .pairedAt = seededAt})));
    // Both lines end with a line ending, as load() and the poll request below expect.
    const std::string credentials =
        "x-device-token: " + deviceToken.toStdString() + "\r\nauthorization: Bearer " + session.toStdString() + "\r\n";
    qv::lan::PairingService pairing(db, deviceKey);
    const qv::sync::Clock clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    const QVariantMap issued{{QStringLiteral("data"), QString::fromLatin1(QByteArray(32, 'k').toBase64())},
                             {QStringLiteral("index"), QString::fromLatin1(QByteArray(32, 'x').toBase64())}};
    // The patients below are sealed with the keys of this object's context, so the queue reads can
    // open their names.
    qv::services::ReceptionServices counter(
        qv::services::ReceptionInputs{.db = &db,
                                      .keys = qv::security::parseIssuedKeys(issued),
                                      .tenantId = QStringLiteral("tenant-bench"),
                                      .clinicCode = QStringLiteral("SUN"),
                                      .clinicName = QStringLiteral("Sunrise Clinic"),
                                      .enqueue = qv::sync::Enqueue(db, clock),
                                      .clock = clock});
    // Today's queue of one doctor: 30 tokens of patients with sealed names, some seen.
    const QString today = qv::domain::sessionDateFor(seededAt);
    for (int i = 1; i <= 30; ++i) {
        const QString patient = QStringLiteral("p-%1").arg(i);
        // All 30 patients share one mobile number, so the patient's id stands in mobileBi to give
        // each row a different value.
        qv::bench::finish(db.insert(
            db.patients(),
            qv::db::PatientsCompanion::insert(
                {.tenantId = QStringLiteral("tenant-bench"),
                 .updatedAt = seededAt,
                 .id = patient,
                 .sequence = i,
                 .patientCode = QStringLiteral("SUN-%1").arg(i),
                 .mobile = *qv::security::sealField(counter.context.keys(), QStringLiteral("9876543210")),
                 .mobileBi = patient,
                 .name = *qv::security::sealField(counter.context.keys(), QStringLiteral("Patient %1").arg(i)),
                 .source = QStringLiteral("DESKTOP"),
                 .createdAt = seededAt})));
        // The patient's row is stored before the token that refers to it. Going through the
        // service issues the token as the counter does, for the same doctor and day that the queue
        // reads ask for.
        qv::bench::finish(counter.tokens.issueToken(qv::services::AuditContext{QStringLiteral("u1"), std::nullopt},
                                                    QStringLiteral("doc-1"), patient, today));
    }
    // Stops at 10, so number 11, which the timer flips later, is not among the completed ones.
    qv::bench::finish(db.rawStatement(QStringLiteral("UPDATE tokens SET status = 'COMPLETED' WHERE number <= 10")));

    qv::lan::LanServerInputs inputs;
    inputs.db = &db;
    inputs.useReception(counter);
    inputs.pairing = &pairing;
    // Has to be the key that signed session above, or the signed-in loads would be refused.
    inputs.sessionKey = sessionKey;
    inputs.now = [] { return QDateTime::currentMSecsSinceEpoch(); };
    inputs.bindAddress = QStringLiteral("127.0.0.1");
    // Held polls must outlast the /health load measured beside them.
    inputs.changesHoldMs = 60'000;
    // Every simulated tablet connects from 127.0.0.1 with one device token: the limits per
    // address and per device are raised to let kHeld of them wait as kHeld tablets would.
    inputs.maxHeldChanges = kHeld;
    inputs.maxHeldChangesPerDevice = kHeld;
    // 200 + 16 + 8 = 224 connections, because the /health load opens its 16 while all the polls
    // are still held.
    inputs.limits.maxConnections = kHeld + kConnections + 8;
    inputs.limits.maxConnectionsPerAddress = kHeld + kConnections + 8;
    inputs.limits.reservedConnections = 0;
    inputs.limits.knownReserve = 0;
    // inputs is moved from here, so each setting has to be made above this line.
    qv::lan::LanServer server(std::move(inputs));
    // Port 0 lets the system choose a free port; the clients ask server.port() for it.
    server.start(0);

    // The bare server answers the bytes ours answers, on as many threads as connections.
    const std::string body = R"({"clinic":"SUN","ok":true,"pairing":"signin","service":"quorvanta-doctor"})";
    httplib::Server bare;
    // cpp-httplib keeps a worker thread on a connection while it stays open, so fewer than 16
    // threads would leave some clients waiting. The server takes ownership of the pool.
    bare.new_task_queue = [] { return new httplib::ThreadPool(kConnections + 4); };
    // Must not be below kRequestsPerConnection, or the bare server would close connections in the
    // middle of a load.
    bare.set_keep_alive_max_count(1000);
    bare.set_tcp_nodelay(true);
    bare.Get("/health",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    // The same listen queue as ours: the library's queue of 5 drops some of 16 connections
    // made at once, and their one-second retries would count against the bare server.
    int bareListener = -1;
    // This replaces the library's own socket options, so address reuse is set by hand. The
    // callback runs during the bind and is also the way to get the descriptor for the second
    // listen call.
    bare.set_socket_options([&](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        bareListener = sock;
    });
    const int barePort = bare.bind_to_any_port("127.0.0.1");
    ::listen(bareListener, SOMAXCONN);
    // listen_after_bind blocks until bare.stop(), hence a thread of its own.
    std::thread bareThread([&] { bare.listen_after_bind(); });

    // The runner thread writes these results and main reads them only after joining it, so they
    // need no lock.
    Figures ours;  // the median round's
    Figures plain; // the same
    qv::bench::Timings healthOurs;
    qv::bench::Timings healthBare;
    Figures signedIn;
    Figures besideHeld;
    int heldAnswered = 0;
    double releaseMs = -1;
    // Reads the server's state on its own loop.
    const auto onLoop = [&](auto read) { QMetaObject::invokeMethod(&app, read, Qt::BlockingQueuedConnection); };
    Figures queue;
    Figures queueChanging;
    int changes = 0;
    // The load runs on its own thread: our server answers on this thread's event loop.
    clockid_t loopClock{};
    // Has to be called on this thread: pthread_self() names the one that runs the event loop, and
    // the runner later reads its clock from outside.
    pthread_getcpuclockid(pthread_self(), &loopClock);
    std::thread runner([&] {
        // GET /health on both servers: a warm-up each, then rounds that alternate which goes first.
        std::vector<Figures> ourRounds;
        std::vector<Figures> bareRounds;
        // 16 x 1000 = 16,000 requests in each load.
        const double requests = double(kConnections) * kRequestsPerConnection;
        // Measures one load, stores its figures and returns the seconds for all requests at the
        // rate reached. If only 8,000 were answered in 1 s, it returns 2 s, so lost requests do
        // not make a side look faster.
        const auto side = [&](int port, std::vector<Figures>* rounds) {
            const double loopBefore = threadSeconds(loopClock);
            const double allBefore = threadSeconds(CLOCK_PROCESS_CPUTIME_ID);
            Figures f = load(port, "/health");
            f.loopBusy = f.seconds > 0 ? (threadSeconds(loopClock) - loopBefore) / f.seconds : 0;
            // Can exceed 1: 6 s of processor time in a load of 2 s is 3 processors. The client
            // threads are part of this process and are counted too.
            f.processors = f.seconds > 0 ? (threadSeconds(CLOCK_PROCESS_CPUTIME_ID) - allBefore) / f.seconds : 0;
            rounds->push_back(f);
            return f.perSecond > 0 ? requests / f.perSecond : 0.0;
        };
        std::tie(healthOurs, healthBare) = qv::bench::compareMeasuredRounds(
            [&] { return side(server.port(), &ourRounds); }, [&] { return side(barePort, &bareRounds); }, rounds);
        const auto medianRound = [](std::vector<Figures> rounds) {
            // This comes before the sort, because only the running order tells which entry is the
            // warm-up.
            rounds.erase(rounds.begin()); // the warm-up
            std::sort(rounds.begin(), rounds.end(),
                      [](const Figures& a, const Figures& b) { return a.perSecond < b.perSecond; });
            // At least one round is left, as rounds is 1 or more. Of five the third is taken, of
            // four the third as well.
            return rounds[rounds.size() / 2];
        };
        ours = medianRound(ourRounds);
        plain = medianRound(bareRounds);
        if (healthOnly) {
            // Posted to the main thread, whose app.exec() then returns. The return below skips the
            // loads that need signed-in requests.
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
            return;
        }
        signedIn = load(server.port(), "/auth/me", credentials);

        // kHeld tablets wait on the change feed; then one token is written.
        qint64 revision = 0;
        // onLoop waits for the main thread, so it may be called only from this thread and only
        // while app.exec() runs; otherwise it would wait for ever.
        onLoop([&] { revision = server.revision(); });
        // The polls ask for changes after the revision just read. Each socket carries one request,
        // as readHeld closes it after one answer.
        const std::string poll = "GET /changes?since=" + std::to_string(revision) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + credentials + "\r\n";
        std::vector<int> held;
        for (int i = 0; i < kHeld; ++i)
            held.push_back(sendHeld(server.port(), poll));
        qsizetype waiting = 0;
        // Waits until the server itself counts 200 waiters, since a sent request may not have been
        // taken up yet. It gives up after 1000 tries of 10 ms, about 10 s, and goes on with those
        // that wait.
        for (int tries = 0; tries < 1000 && waiting < kHeld; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            onLoop([&] { waiting = server.waiterCount(); });
        }
        // Runs before the write below, while the polls are still held.
        besideHeld = load(server.port(), "/health");
        // Taken before the insert is posted, so the release time includes the hop to the event
        // loop and the write itself.
        const auto written = std::chrono::steady_clock::now();
        // The database is used on the main thread, so the insert is posted there. Nobody waits for
        // the task; the polls' answers show that it was done.
        QMetaObject::invokeMethod(
            &app, [&] { db.insert(db.tokens(), benchToken(seededAt)); }, Qt::QueuedConnection);
        // Reading one by one still gives the time of the last answer, because answers that came
        // earlier already lie in their sockets. Each adds 1 or 0, and a failed send counts as
        // unanswered.
        for (const int fd : held)
            heldAnswered += fd >= 0 && readHeld(fd);
        releaseMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count();
        // Nothing writes to the queue during this load, unlike the next one.
        queue = load(server.port(), "/queue?doctorUserId=doc-1", credentials);

        // The same while the queue changes every 10 ms: a token is called and sent back, so
        // the polls after each change wait for one making of the reply.
        std::unique_ptr<QTimer> changing;
        // A QTimer works in the thread that made it and must be started and stopped there, so both
        // its making and its reset go through onLoop.
        onLoop([&] {
            changing = std::make_unique<QTimer>();
            QObject::connect(changing.get(), &QTimer::timeout, [&] {
                // Odd ticks call token 11 and even ones send it back, so each tick really changes
                // the row.
                const bool call = ++changes % 2 == 1;
                // The last argument names tokens as the table written, which the SQL text alone
                // would leave unsaid.
                db.rawWrite(call ? QStringLiteral("UPDATE tokens SET status = 'CALLED' WHERE number = 11")
                                 : QStringLiteral("UPDATE tokens SET status = 'WAITING' WHERE number = 11"),
                            {}, {&db.tokens()});
            });
            changing->start(10);
        });
        queueChanging = load(server.port(), "/queue?doctorUserId=doc-1", credentials);
        // The timer goes before the loop ends. Its callback refers to locals of main, and changes
        // no longer moves once this returns.
        onLoop([&] { changing.reset(); });
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    runner.join();
    // Without the stop, listen_after_bind would not return and the join would wait for ever.
    bare.stop();
    bareThread.join();
    // Shared by the short health run and the full run, both of which print after the server has
    // stopped.
    const auto printHealth = [&] {
        std::printf("%d connections x %d keep-alive requests, GET /health, %d rounds after a warm-up (median round "
                    "shown)\n",
                    kConnections, kRequestsPerConnection, rounds);
        qv::bench::printComparison("GET /health, time for all requests", healthOurs, healthBare, 0);
        print("bare cpp-httplib", plain);
        print("LAN server", ours);
        std::printf("event loop on the processor %.0f%% of the time; processors busy: ours %.1f, bare %.1f "
                    "(median rounds, clients included)\n",
                    ours.loopBusy * 100, ours.processors, plain.processors);
        // The timings are durations, so the throughput ratio is turned round: bare 1 s against
        // ours 2 s gives 0.50.
        std::printf("throughput ratio (ours / bare, medians): %.2f   (target >= 0.50)\n",
                    healthOurs.median() > 0 ? healthBare.median() / healthOurs.median() : 0.0);
        std::printf("p99 ratio (ours / bare): %.2f\n", plain.p99Ms > 0 ? ours.p99Ms / plain.p99Ms : 0.0);
    };
    if (healthOnly) {
        server.stop();
        printHealth();
        return 0;
    }

    // The same guard checks and queue reads, called in process by as many callers at once.
    qv::lan::LanRequest request;
    // Carries the same device token and session as the HTTP clients, so the guard has the same
    // checks to make.
    request.method = QStringLiteral("GET");
    request.path = QStringLiteral("/queue");
    request.headers = {{QStringLiteral("x-device-token"), deviceToken},
                       {QStringLiteral("authorization"), QStringLiteral("Bearer ") + session}};
    // Sized in full now, because queueInProcess hands out pointers to its entries.
    std::vector<std::vector<double>> inProcessLatencies(kConnections);
    const auto inProcessStarted = std::chrono::steady_clock::now();
    // app.exec() has returned by now, so finish() runs a loop of its own on this thread. An error
    // in a caller is thrown again here, which is why 0 failures are passed below.
    qv::bench::finish(queueInProcess(&server, &counter, request, today, &inProcessLatencies));
    const Figures inProcess =
        figuresOf(inProcessLatencies,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - inProcessStarted).count(), 0);
    // Stopped only now, since the in-process callers still used server->require.
    server.stop();

    printHealth();
    print("LAN server GET /auth/me", signedIn);
    std::printf("(signed-in row: device and session checks, a device touch, a users read per request)\n");
    // A poll that failed to send, timed out or got another status than 200 is missing from the
    // answered count.
    std::printf("%d held GET /changes, one write to tokens: %d answered, last after %.1f ms   (target <= 1000 ms)\n",
                kHeld, heldAnswered, releaseMs);
    print("GET /health beside them", besideHeld);
    std::printf("(target: p99 < 10 ms while the polls are held)\n");
    print("LAN server GET /queue", queue);
    print("same checks and read in process", inProcess);
    // In process 6,000 a second against 4,000 over HTTP would print 1.50. The ratio is 0 when no
    // HTTP request was answered, which avoids a division by zero.
    std::printf("GET /queue: in-process / HTTP throughput %.2f (target <= 2.00), p99 %.3f ms (target < 10)\n",
                queue.perSecond > 0 ? inProcess.perSecond / queue.perSecond : 0.0, queue.p99Ms);
    std::printf("(queue: 30 tokens of one doctor, names opened; the checks of /auth/me, the reply kept between "
                "changes; in process: the checks and a fresh read each time)\n");
    print("GET /queue, changing", queueChanging);
    std::printf("(the queue changed every 10 ms, %d changes: the polls after each wait for one making)\n", changes);
    return 0;
}
