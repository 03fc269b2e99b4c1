// Measures the push: 10,000 waiting outbox rows (patients and visits with sealed columns, as
// the synced writes queue them) sent to the stand-in cloud on loopback, which answers APPLIED,
// in the client's batches of 500, with a note callback set as the application sets one. The
// baseline is the stand-in alone receiving the same 20 request bodies, one after another,
// from a bare Qt network client. Each round has a fresh database and a fresh stand-in, made
// outside the timing.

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

QJsonObject sealed(QRandomGenerator& random, int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(random.bounded(256));
    return QJsonObject{{QStringLiteral("$b64"), QString::fromLatin1(bytes.toBase64())}};
}

// Two patients for every visit; the sealed values are the sizes a sealed name, mobile,
// address or clinical text has (nonce, text, tag).
QList<OutgoingChange> waitingChanges() {
    QRandomGenerator random(17);
    QList<OutgoingChange> changes;
    changes.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        const qint64 at = kStart + i;
        OutgoingChange change;
        change.updatedAt = at;
        if (i % 3 != 2) {
            change.entity = QStringLiteral("patient");
            change.entityId = QStringLiteral("patient-%1").arg(i, 6, 10, QLatin1Char('0'));
            change.row = QJsonObject{{"sequence", i + 1},
                                     {"patientCode", QStringLiteral("QV-%1").arg(i + 1, 6, 10, QLatin1Char('0'))},
                                     {"mobile", sealed(random, 38)},
                                     {"mobileBi", QString::fromLatin1(QByteArray(32, 'b').toHex())},
                                     {"name", sealed(random, 28 + i % 24)},
                                     {"gender", i % 2 ? "F" : "M"},
                                     {"ageYears", 20 + i % 60},
                                     {"ageMonths", QJsonValue::Null},
                                     {"dob", i % 2 ? QJsonValue(sealed(random, 38)) : QJsonValue()},
                                     {"address", i % 2 ? QJsonValue(sealed(random, 80)) : QJsonValue()},
                                     {"bloodGroup", QJsonValue::Null},
                                     {"source", "RECEPTION"},
                                     {"createdByUserId", "user-1"},
                                     {"createdAt", at}};
        } else {
            change.entity = QStringLiteral("visit");
            change.entityId = QStringLiteral("visit-%1").arg(i, 6, 10, QLatin1Char('0'));
            change.row = QJsonObject{{"tokenId", QJsonValue::Null},
                                     {"patientId", QStringLiteral("patient-%1").arg(i - 1, 6, 10, QLatin1Char('0'))},
                                     {"doctorUserId", "user-2"},
                                     {"chiefComplaint", sealed(random, 60)},
                                     {"vitals", sealed(random, 70)},
                                     {"diagnosis", sealed(random, 90)},
                                     {"status", "SIGNED"},
                                     {"createdAt", at}};
        }
        // The columns every synced row has.
        change.row.insert("tenantId", "tenant-1");
        change.row.insert("updatedAt", at);
        change.row.insert("syncSeq", 0);
        change.row.insert("id", change.entityId);
        changes << change;
    }
    return changes;
}

QCoro::Task<void> queueAll(ClinicDatabase& db, const QList<OutgoingChange>& changes) {
    const OutboxTable* outbox = &db.outbox();
    return db.transaction([outbox, changes](Transaction& tx) {
        for (const OutgoingChange& change : changes)
            insertOutboxRow(tx, *outbox, change, kStart);
    });
}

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
    QList<OutgoingChange> changes = waitingChanges();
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
        QCoro::waitFor(queueAll(db, changes));
        SyncClient client(credentials(cloud), db, [] { return kStart; });
        client.setNoteCallback(&ignoreNote);
        const HeaderList headers = credentials(cloud).headers();

        const double taken = bench::secondsOf([&] { QCoro::waitFor(pushUntilEmpty(client, headers)); });

        if (QCoro::waitFor(client.pendingToSend()) != 0 || cloud.storedChanges().size() != kRows)
            fail("the push left rows behind");
        if (bodies.isEmpty()) {
            for (const qv::test::RecordedRequest& request : cloud.requestsTo("POST", "/sync"))
                bodies << request.body;
        }
        QCoro::waitFor(db.close());
        return taken;
    }

    double bare() {
        qv::test::FakeCloud cloud;
        QNetworkAccessManager network;
        const HeaderList headers = credentials(cloud).headers();
        const QString url = cloud.baseUrl() + QStringLiteral("/sync");
        const double taken = bench::secondsOf([&] { QCoro::waitFor(postAll(network, url, headers, bodies)); });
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
