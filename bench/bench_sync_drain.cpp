// Measures how fast a backlog drains: 20,000 waiting outbox rows (patients and visits with
// sealed columns) in a ready clinic, from the first timed pass until the outbox is empty, the
// passes following each other at the slow cadence as the schedule runs them (heartbeat,
// pruning, push, pull, status values). The uploads' notes queue audit rows, which drain too.
// The baseline is the same composition's sync client pushing the same rows with back-to-back
// push calls until nothing waits, notes and all. The stand-in cloud on loopback takes every
// change without keeping it, so the pulls bring nothing back and both sides send the same
// rows. Each round has a fresh clinic file and a fresh stand-in, made outside the timing.

#include "app/doctor_services.h"
#include "async/scheduler.h"
#include "bench_finish.h"
#include "bench_outbox_rows.h"
#include "bench_rounds.h"
#include "db/database.h"
#include "db/device_state_store.h"
#include "db/state_keys.h"
#include "keystore/memory_clinical_keys.h"
#include "security/field_crypto.h"
#include "support/fake_cloud.h"
#include "sync/sync_client.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace qv;
namespace bench = qv::bench;

namespace {

constexpr int kRows = 20000;
constexpr qint64 kStart = 1765700000000LL;
const QString kTenant = QStringLiteral("tenant-1");

void fail(const char* what) {
    std::fprintf(stderr, "bench_sync_drain: %s\n", what);
    std::exit(1);
}

// Every change of the push answered APPLIED, none kept.
test::CloudAnswer takeEveryChange(const test::RecordedRequest& request) {
    QJsonArray outcomes;
    for (const QJsonValue& change : request.json().value(QStringLiteral("changes")).toArray()) {
        const QJsonObject c = change.toObject();
        outcomes.append(QJsonObject{{QStringLiteral("entity"), c.value(QStringLiteral("entity"))},
                                    {QStringLiteral("id"), c.value(QStringLiteral("id"))},
                                    {QStringLiteral("result"), QStringLiteral("APPLIED")}});
    }
    return test::CloudAnswer::json(QJsonObject{{QStringLiteral("outcomes"), outcomes}});
}

QCoro::Task<void> makeReady(db::ClinicDatabase& database, keystore::ClinicalKeyStore& keys) {
    db::DeviceStateStore store(database, [] { return kStart; });
    co_await store.saveIdentity(db::ClinicIdentity{kTenant, QStringLiteral("SUN"), QStringLiteral("Sunrise Clinic")});
    const security::TenantKeys issued = security::parseIssuedKeys(
        QVariantMap{{QStringLiteral("data"), QString::fromLatin1(QByteArray(32, 'd').toBase64())},
                    {QStringLiteral("index"), QString::fromLatin1(QByteArray(32, 'i').toBase64())}});
    co_await keys.write(kTenant, issued);
    co_await database.writeState(QString(db::stateKeys::kDeviceToken), QStringLiteral("device-token"), kStart);
    co_await database.writeState(QString(db::stateKeys::kDeviceFingerprint), QStringLiteral("fp-1"), kStart);
}

QCoro::Task<void> pushUntilEmpty(sync::SyncClient& client, sync::HeaderList headers, int* pushes) {
    for (;;) {
        const qint64 waiting = co_await client.pendingToSend();
        if (waiting == 0)
            co_return;
        co_await client.push(headers);
        ++*pushes;
    }
}

// One clinic with the backlog queued and its composition open, the schedule not started.
struct Clinic {
    test::FakeCloud cloud;
    async::RealScheduler scheduler;
    QNetworkAccessManager network;
    std::unique_ptr<db::ClinicDatabase> database;
    std::unique_ptr<app::DoctorServices> services;

    Clinic(const QString& file, const QList<sync::OutgoingChange>& changes) {
        cloud.handle("POST", "/sync", &takeEveryChange);
        database = std::make_unique<db::ClinicDatabase>(file);
        app::DoctorEnvironment environment;
        environment.scheduler = &scheduler;
        environment.keyStore = std::make_shared<keystore::MemoryClinicalKeyStore>();
        environment.cloudUrl = cloud.baseUrl();
        environment.network = &network;
        environment.hostName = QStringLiteral("Reception PC");
        environment.lanAddress = QHostAddress(QHostAddress::LocalHost);
        environment.mdns = false;
        qv::bench::finish(makeReady(*database, *environment.keyStore));
        qv::bench::finish(bench::queueAll(*database, changes, kStart));
        services = qv::bench::finish(app::DoctorServices::open(*database, environment));
        if (services->notReady() || !services->sync())
            fail("the clinic did not open ready");
        if (services->schedule().pendingCount() != kRows)
            fail("the backlog was not queued");
    }
    ~Clinic() {
        services.reset();
        qv::bench::finish(database->close());
    }
    qint64 waiting() { return qv::bench::finish(services->sync()->pendingToSend()); }
};

struct Bench {
    QList<sync::OutgoingChange> changes = bench::waitingChanges(kRows, kStart);
    QTemporaryDir folder;
    int round = 0;
    int passes = 0; // of the last drain
    int pushes = 0; // of the last baseline

    QString file() { return folder.filePath(QStringLiteral("drain-%1.sqlite").arg(round++)); }

    double ours() {
        Clinic clinic(file(), changes);
        app::DoctorServices& services = *clinic.services;
        const double taken = bench::secondsOf([&] {
            services.schedule().startSyncing();
            while (services.schedule().pendingCount() > 0 || services.schedule().timedPassRunning())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        });
        passes = int(clinic.cloud.requestsTo("POST", "/sync").size());
        std::fprintf(stderr, "drain %.2f s\n", taken);
        if (clinic.waiting() != 0 || services.schedule().lastReport()->error)
            fail("the drain left rows behind");
        if (clinic.cloud.requestsTo("POST", "/heartbeat").size() != 1)
            fail("the drain took more than one timed pass");
        return taken;
    }

    double bare() {
        Clinic clinic(file(), changes);
        const sync::SyncCredentials credentials{clinic.services->deviceLabel(), clinic.cloud.baseUrl(), kTenant,
                                                QStringLiteral("device-token")};
        pushes = 0;
        const double taken = bench::secondsOf(
            [&] { qv::bench::finish(pushUntilEmpty(*clinic.services->sync(), credentials.headers(), &pushes)); });
        if (clinic.waiting() != 0)
            fail("the pushes left rows behind");
        std::fprintf(stderr, "pushes %.2f s\n", taken);
        return taken;
    }
};

} // namespace

// Optional argument: the number of measured rounds (5 when absent); each side of a round
// takes the better part of a minute.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::kRounds;
    int status = 0;
    QTimer::singleShot(0, [&] {
        Bench b;
        const auto [ours, bare] =
            bench::compareMeasuredRounds([&] { return b.ours(); }, [&] { return b.bare(); }, rounds);
        std::printf("%d rounds (%d passes to drain, %d back-to-back pushes):\n", rounds, b.passes, b.pushes);
        bench::printComparison("20,000 outbox rows drained from the first pass", ours, bare, 1.5);
        std::fflush(stdout);
        QCoreApplication::exit(status);
    });
    return app.exec();
}
