// Issuing queue tokens through the LAN server against writing the same rows straight through
// the database handle. One doctor, 1,000 patients, 1,000 tokens on a fresh temporary file
// each round: ours from 8 concurrent cpp-httplib clients on loopback (POST /tokens, with a
// paired tablet and a session), the bare side as the same transactions and audit rows
// awaited one after another. Prints both times and their ratio.

#include "bench_finish.h"
#include "bench_rounds.h"

#include "db/database.h"
#include "domain/queue.h"
#include "lan/lan_server.h"
#include "lan/pairing.h"
#include "security/tokens.h"
#include "services/audit.h"
#include "services/reception/counter.h"
#include "sync/ids.h"
#include "sync/payload.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QVariantMap>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serves as both the patient count and the token count, so one token is issued per patient. The
// final check also relies on it, expecting the numbers 1 to kTokens.
constexpr int kTokens = 1000;
// Also the stride by which the clients divide the patients: 1,000 over 8 gives 125 requests per
// client.
constexpr int kClients = 8;

const QString kTenant = QStringLiteral("tenant-bench");
const QString kDoctor = QStringLiteral("doc-1");
const QString kActor = QStringLiteral("u1");
// The device token sent by the clients is made with this key, and PairingService is built with the
// same one. The two uses have to agree.
const QByteArray kDeviceKey(32, 'd');
const QByteArray kSessionKey(32, 's');

qint64 wallClock() {
    return QDateTime::currentMSecsSinceEpoch();
}

// The key bytes go in as Base64 text because they pass through the same parser as issued keys.
// They are fixed, so seeding and the reception services work with equal keys.
qv::security::TenantKeys benchKeys() {
    const QVariantMap issued{{QStringLiteral("data"), QString::fromLatin1(QByteArray(32, 'k').toBase64())},
                             {QStringLiteral("index"), QString::fromLatin1(QByteArray(32, 'x').toBase64())}};
    return qv::security::parseIssuedKeys(issued);
}

// Pads to four digits, so 7 becomes "p-0007". Seeding and both sides of the benchmark build ids
// here, which is what makes a requested patient match a stored row.
QString patientId(int i) {
    return QStringLiteral("p-%1").arg(i, 4, 10, QLatin1Char('0'));
}

// A fresh clinic file with the doctor, the reception user and the patients.
void seed(qv::db::ClinicDatabase& db, const qv::security::TenantKeys& keys) {
    const qint64 at = wallClock();
    // Both accounts use their id as username and as the sealed name. The roles are JSON array
    // text, set on the companion after its required columns.
    for (const auto& [id, roles] :
         {std::pair{kDoctor, QStringLiteral("[\"DOCTOR\"]")}, std::pair{kActor, QStringLiteral("[\"RECEPTION\"]")}}) {
        auto user = qv::db::UsersCompanion::insert({.tenantId = kTenant,
                                                    .updatedAt = at,
                                                    .id = id,
                                                    .name = *qv::security::sealField(keys, id),
                                                    .username = id,
                                                    .passwordHash = QStringLiteral("-"),
                                                    .createdAt = at});
        user.roles = roles;
        qv::bench::finish(db.insert(db.users(), user));
    }
    // Sealed once and shared by all the patients, so seeding doesn't repeat the encryption 1,000
    // times.
    const QByteArray name = *qv::security::sealField(keys, QStringLiteral("Patient"));
    const QByteArray mobile = *qv::security::sealField(keys, QStringLiteral("9876543210"));
    QList<qv::db::PatientsCompanion> patients;
    for (int i = 0; i < kTokens; ++i) {
        // The sequence and code count from 1, so index 0 becomes SUN-1. The mobile is the same for
        // all rows, but mobileBi takes the patient id and so differs from row to row.
        patients << qv::db::PatientsCompanion::insert({.tenantId = kTenant,
                                                       .updatedAt = at,
                                                       .id = patientId(i),
                                                       .sequence = i + 1,
                                                       .patientCode = QStringLiteral("SUN-%1").arg(i + 1),
                                                       .mobile = mobile,
                                                       .mobileBi = patientId(i),
                                                       .name = name,
                                                       .source = QStringLiteral("DESKTOP"),
                                                       .createdAt = at});
    }
    const qv::db::ClinicDatabase* handle = &db;
    // One transaction holds all the patient rows, so they are committed together rather than one
    // at a time.
    qv::bench::finish(db.transaction([handle, patients](qv::db::Transaction& tx) {
        for (const auto& row : patients)
            tx.insert(handle->patients(), row);
    }));
}

// ---- Ours: POST /tokens through the LAN server.

double throughTheServer(int round) {
    // Declared before the database so that it is destroyed after it: the handle is gone before the
    // folder and the file in it are removed.
    QTemporaryDir folder;
    qv::db::ClinicDatabase db(folder.filePath(QStringLiteral("clinic.sqlite")));
    const qv::security::TenantKeys keys = benchKeys();
    seed(db, keys);
    const qint64 at = wallClock();
    const QString deviceToken = qv::security::issueToken(kDeviceKey, QStringLiteral("dev-1"), at, 86'400'000);
    const QString session = qv::security::issueToken(kSessionKey, kActor, at, 86'400'000);
    // The row holds the SHA-256 of the device token, while the clients send the token itself. The
    // id "dev-1" is the one the token was issued for.
    qv::bench::finish(db.insert(db.pairedDevices(), qv::db::PairedDevicesCompanion::insert(
                                                        {.id = QStringLiteral("dev-1"),
                                                         .name = QStringLiteral("Bench"),
                                                         .tokenSha256 = qv::lan::pairing::sha256Hex(deviceToken),
                                                         .pairedAt = at})));

    qv::lan::PairingService pairing(db, kDeviceKey);
    qv::services::ReceptionServices counter(
        qv::services::ReceptionInputs{.db = &db,
                                      .keys = keys,
                                      .tenantId = kTenant,
                                      .clinicCode = QStringLiteral("SUN"),
                                      .clinicName = QStringLiteral("Sunrise Clinic"),
                                      .enqueue = qv::sync::Enqueue(db, wallClock),
                                      .clock = wallClock});
    // The inputs point at the database and the pairing service, which are declared earlier and
    // therefore outlive the server.
    qv::lan::LanServerInputs inputs;
    inputs.db = &db;
    inputs.useReception(counter);
    inputs.pairing = &pairing;
    inputs.sessionKey = kSessionKey;
    inputs.now = wallClock;
    inputs.bindAddress = QStringLiteral("127.0.0.1");
    qv::lan::LanServer server(std::move(inputs));
    // Port 0 lets the system pick a free port, so the actual port has to be read after the start.
    server.start(0);
    const int port = server.port();

    // Each client writes to its own indexes and the main thread reads after the joins, so no lock
    // is needed. A slot left at 0 marks a token that got no number.
    std::vector<qint64> numbers(kTokens, 0);
    std::atomic<int> failures{0};
    std::atomic<int> finished{0};
    QEventLoop loop;
    QElapsedTimer timer;
    // Starts once seeding and server start are done, so neither is counted. Creating the threads
    // and opening the connections is counted.
    timer.start();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The client number is captured by value because the loop changes it while threads are
        // starting. The rest is by reference, which holds because the threads are joined before
        // these locals go.
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            const httplib::Headers headers{{"x-device-token", deviceToken.toStdString()},
                                           {"authorization", "Bearer " + session.toStdString()}};
            // Client 3, for example, takes patients 3, 11, 19 and so on up to 995, so no two
            // clients ask for the same patient.
            for (int i = c; i < kTokens; i += kClients) {
                const std::string body =
                    R"({"patientId":")" + patientId(i).toStdString() + R"(","doctorUserId":"doc-1"})";
                const auto reply = client.Post("/tokens", headers, body, "application/json");
                // No reply and any status but 200 both count as failures. The client moves on to
                // its next patient, so the finish count is still reached.
                if (!reply || reply->status != 200) {
                    ++failures;
                    continue;
                }
                // The searched text is 9 characters long, so adding 9 lands on the value, and
                // stoll stops at the first character after the digits: "number":42, gives 42. A
                // reply without the key gives 0, which the check below rejects.
                const auto at = reply->body.find("\"number\":");
                numbers[size_t(i)] = at == std::string::npos ? 0 : std::stoll(reply->body.substr(at + 9));
            }
            // The atomic increment lets exactly one thread see the full count. Quit is queued, so
            // it still takes effect if the clients finish before the main thread enters the loop;
            // a direct call made that early would be lost.
            if (++finished == kClients)
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
    }
    loop.exec();
    // Read before the joins and the server stop, which keeps shutdown out of the measured time.
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    for (auto& client : clients)
        client.join();
    server.stop();

    // A set of 1,000 different whole numbers whose smallest is 1 and largest is 1,000 must be
    // exactly 1 to 1,000. A repeated number shrinks the set, and a gap pushes the largest past
    // 1,000.
    const std::set<qint64> distinct(numbers.begin(), numbers.end());
    const bool wholeRun =
        failures == 0 && distinct.size() == size_t(kTokens) && *distinct.begin() == 1 && *distinct.rbegin() == kTokens;
    if (!wholeRun)
        std::printf("round %d: %d failed requests, %zu distinct numbers: NUMBERS WRONG\n", round, int(failures),
                    distinct.size());
    return seconds;
}

// ---- Bare: the same transactions and audit rows straight through the handle.

struct DirectIssue {
    QString sessionId;
    QString tokenId;
    QString patientId;
    // Taken once per request, so the session change, the token and their queued changes carry the
    // same time.
    qint64 now = 0;
};

// Queues the change inside the caller's transaction. The row's id must be set, since it is read
// here to identify the change.
template <typename Companion>
void queueRow(qv::db::Transaction& tx, const qv::sync::Enqueue& enqueue, const QString& entity, const Companion& row,
              qint64 now) {
    enqueue(tx, qv::sync::OutgoingChange{entity, row.id.value(), qv::sync::handBuiltPayload(row), {}, {}}, now);
}

qint64 issueIn(qv::db::Transaction& tx, const qv::db::ClinicDatabase& d, const qv::sync::Enqueue& enqueue,
               const DirectIssue& r) {
    const auto& sessions = d.queueSessions();
    const auto& tokens = d.tokens();
    // Missing only for the first token of a run; later calls find the session that call created.
    auto session = tx.selectOptional(sessions, qv::db::Query(sessions.id.eq(r.sessionId)));
    if (!session) {
        auto created = qv::db::QueueSessionsCompanion::insert({.tenantId = kTenant,
                                                               .updatedAt = r.now,
                                                               .id = r.sessionId,
                                                               .doctorUserId = kDoctor,
                                                               .sessionDate = qv::domain::sessionDateFor(r.now),
                                                               .status = QStringLiteral("OPEN")});
        created.lastTokenNumber = qint64(0);
        created.openedAt = r.now;
        tx.insert(sessions, created);
        queueRow(tx, enqueue, QStringLiteral("queue_session"), created, r.now);
        // Read back as a full row so that the code below treats a new session and an existing one
        // alike.
        session = tx.selectOne(sessions, qv::db::Query(sessions.id.eq(r.sessionId)));
    }
    // The next number is one above the larger of the session's counter and the highest stored
    // token. With a counter of 5 and a highest token of 7 it is 8; with no tokens and a counter of
    // 0 it is 1.
    const qint64 highest = tx.maxOf(tokens, tokens.number, tokens.sessionId.eq(r.sessionId)).value_or(0);
    const qint64 number = std::max(session->lastTokenNumber, highest) + 1;
    qv::db::QueueSessionsCompanion numbered;
    numbered.lastTokenNumber = number;
    numbered.updatedAt = r.now;
    tx.update(sessions, numbered, sessions.id.eq(r.sessionId));
    // The update needed just the two changed columns. The remaining fields are filled in
    // afterwards for the queued change, which is built from this same companion and needs its id.
    numbered.id = r.sessionId;
    numbered.tenantId = kTenant;
    numbered.doctorUserId = session->doctorUserId;
    numbered.sessionDate = session->sessionDate;
    numbered.status = session->status;
    auto token = qv::db::TokensCompanion::insert({.tenantId = kTenant,
                                                  .updatedAt = r.now,
                                                  .id = r.tokenId,
                                                  .sessionId = r.sessionId,
                                                  .number = number,
                                                  .patientId = r.patientId,
                                                  .status = QStringLiteral("WAITING"),
                                                  .source = QStringLiteral("RECEPTION"),
                                                  .createdAt = r.now});
    token.issuedByUserId = std::optional<QString>(kActor);
    tx.insert(tokens, token);
    queueRow(tx, enqueue, QStringLiteral("queue_session"), numbered, r.now);
    queueRow(tx, enqueue, QStringLiteral("token"), token, r.now);
    return number;
}

// Not a coroutine: the job's lambda is made here and the caller awaits the task.
QCoro::Task<qint64> issueJob(qv::db::ClinicDatabase& d, qv::sync::Enqueue enqueue, DirectIssue request) {
    // The lambda holds a pointer to the database and copies of the rest, so the database must
    // outlive the returned task.
    const qv::db::ClinicDatabase* handle = &d;
    return d.transaction(
        [handle, enqueue, request](qv::db::Transaction& tx) { return issueIn(tx, *handle, enqueue, request); });
}

QCoro::Task<void> issueAll(qv::db::ClinicDatabase& db) {
    const qv::sync::Enqueue enqueue(db, wallClock);
    const qv::sync::SyncedWrite writes(db, enqueue, wallClock);
    // Worked out once, so all the tokens fall into one session and are numbered on from 1.
    const QString sessionId = qv::services::sessionIdFor(kTenant, kDoctor, qv::domain::sessionDateFor(wallClock()));
    for (int i = 0; i < kTokens; ++i) {
        DirectIssue request{sessionId, qv::sync::randomId(), patientId(i), wallClock()};
        // Awaited before the audit entry is written, because that entry quotes the number, as in
        // "#1". The next token starts after both are done, so writes never overlap here.
        const qint64 number = co_await issueJob(db, enqueue, std::move(request));
        co_await qv::services::recordAudit(writes,
                                           qv::services::AuditContext{.actorUserId = kActor, .device = std::nullopt},
                                           QStringLiteral("token.issued"), wallClock(), QStringLiteral("token"),
                                           kTenant, std::nullopt, QStringLiteral("#") + QString::number(number));
    }
}

double straightThroughTheHandle() {
    QTemporaryDir folder;
    qv::db::ClinicDatabase db(folder.filePath(QStringLiteral("clinic.sqlite")));
    // Seeded the same way as the server side and before the timer starts, so both sides begin from
    // the same kind of file.
    seed(db, benchKeys());
    QElapsedTimer timer;
    timer.start();
    qv::bench::finish(issueAll(db));
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Warm-up, then rounds that alternate which side goes first.
    std::printf("warm-up: ours %.2f s, direct %.2f s\n", throughTheServer(-1), straightThroughTheHandle());
    // Shows progress at once even when the output goes to a pipe or file, where it would otherwise
    // be buffered.
    std::fflush(stdout);
    qv::bench::Timings ours;
    qv::bench::Timings bare;
    for (int round = 0; round < qv::bench::kRounds; ++round) {
        // Even rounds start with the server and odd rounds with the direct writes, so neither side
        // always runs first. Both lists gain one entry per round and stay matched by index.
        if (round % 2 == 0) {
            ours.seconds.push_back(throughTheServer(round));
            bare.seconds.push_back(straightThroughTheHandle());
        } else {
            bare.seconds.push_back(straightThroughTheHandle());
            ours.seconds.push_back(throughTheServer(round));
        }
        std::printf("round %d: ours %.2f s, direct %.2f s\n", round, ours.seconds.back(), bare.seconds.back());
        std::fflush(stdout);
    }
    std::printf("%d tokens for one doctor, %d clients over loopback vs one write after another\n", kTokens, kClients);
    qv::bench::printComparison("POST /tokens vs direct writes", ours, bare, 3.0);
    return 0;
}
