// Measures the push: 10,000 waiting outbox rows (patients and visits with sealed columns, as
// the synced writes queue them) sent to the stand-in cloud on loopback, which answers APPLIED,
// in the client's batches of 500, with a note callback set as the application sets one. The
// baseline is the stand-in alone receiving the same 20 request bodies, one after another,
// from a bare Qt network client. Each round has a fresh database and a fresh stand-in, made
// outside the timing.

#include "bench_finish.h"
#include "bench_outbox_rows.h"
#include "bench_rounds.h"
#include "db/database.h"
#include "support/fake_cloud.h"
#include "sync/outbox.h"
#include "sync/sync_client.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace qv::db;
using namespace qv::sync;
namespace bench = qv::bench;

namespace {

constexpr int kRows = 10000;
constexpr qint64 kStart = 1765700000000LL;

QCoro::Task<void> ignoreNote(SyncNote) {
    co_return;
}

QCoro::Task<void> pushUntilEmpty(SyncClient& client, HeaderList headers) {
    for (int batch = 0; batch < kRows / 500; ++batch)
        co_await client.push(headers);
}

QCoro::Task<void> postAll(QNetworkAccessManager& network, QString url, HeaderList headers, QList<QByteArray> bodies) {
    for (const QByteArray& body : bodies) {
        QNetworkRequest request{QUrl(url)};
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        std::unique_ptr<QNetworkReply> reply(network.post(request, body));
        co_await reply.get();
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            std::fprintf(stderr, "bare post failed\n");
        reply->readAll();
    }
}

void fail(const char* what) {
    std::fprintf(stderr, "bench_sync_push: %s\n", what);
    std::exit(1);
}

struct Bench {
    QList<OutgoingChange> changes = bench::waitingChanges(kRows, kStart);
    QList<QByteArray> bodies; // what our push sent in the warm-up, for the bare side
    QTemporaryDir folder;
    int round = 0;

    SyncCredentials credentials(const qv::test::FakeCloud& cloud) const {
        return SyncCredentials{QStringLiteral("Front desk \u00b7 1"), cloud.baseUrl(), QStringLiteral("tenant-1"),
                               QStringLiteral("device-token")};
    }

    double ours() {
        qv::test::FakeCloud cloud;
        ClinicDatabase db(folder.filePath(QStringLiteral("push-%1.sqlite").arg(round++)));
        qv::bench::finish(bench::queueAll(db, changes, kStart));
        SyncClient client(credentials(cloud), db, [] { return kStart; });
        client.setNoteCallback(&ignoreNote);
        const HeaderList headers = credentials(cloud).headers();

        const double taken = bench::secondsOf([&] { qv::bench::finish(pushUntilEmpty(client, headers)); });

        if (qv::bench::finish(client.pendingToSend()) != 0 || cloud.storedChanges().size() != kRows)
            fail("the push left rows behind");
        if (bodies.isEmpty()) {
            for (const qv::test::RecordedRequest& request : cloud.requestsTo("POST", "/sync"))
                bodies << request.body;
        }
        qv::bench::finish(db.close());
        return taken;
    }

    double bare() {
        qv::test::FakeCloud cloud;
        QNetworkAccessManager network;
        const HeaderList headers = credentials(cloud).headers();
        const QString url = cloud.baseUrl() + QStringLiteral("/sync");
        const double taken = bench::secondsOf([&] { qv::bench::finish(postAll(network, url, headers, bodies)); });
        if (cloud.storedChanges().size() != kRows)
            fail("the bare client's bodies did not all arrive");
        return taken;
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int status = 0;
    QTimer::singleShot(0, [&] {
        Bench b;
        b.ours(); // the warm-up also records the bodies the bare side sends
        if (b.bodies.size() != kRows / 500)
            fail("the push did not send 20 bodies");
        const auto [ours, bare] = bench::compareMeasuredRounds([&] { return b.ours(); }, [&] { return b.bare(); });
        std::printf("%d rounds:\n", bench::kRounds);
        bench::printComparison("10,000 outbox rows pushed in 20 batches", ours, bare, 3.0);
        std::fflush(stdout);
        QCoreApplication::exit(status);
    });
    return app.exec();
}
