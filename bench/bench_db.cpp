// Measures the database handle against bare SQLite on the same kind of file:
//  (a) 10,000 single-row inserts into users, each its own awaited job, against the same
//      inserts through bare sqlite3 on one thread;
//  (b) 100,000 inserts in one transaction job against bare sqlite3 in one transaction;
//  (c) the round trip of an empty job: median and 99th percentile.
// Each comparison runs in rounds (see bench_rounds.h), on the disk and in memory.

#include "bench_rounds.h"
#include "db/database.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace qv::db;
namespace bench = qv::bench;

namespace {

constexpr int kSingleInserts = 10000;
constexpr int kBatchInserts = 100000;
constexpr int kEmptyJobs = 20000;
// Rounds per comparison: at least bench::kRounds; more where the disk's flush times vary.
int gRounds = bench::kRounds;

UsersCompanion userRow(int i) {
    return UsersCompanion::insert({.tenantId = "tenant",
                                   .updatedAt = 1700000000000 + i,
                                   .id = QStringLiteral("user-%1").arg(i),
                                   .name = QByteArray(40, char('a' + i % 26)),
                                   .username = QStringLiteral("login%1").arg(i),
                                   .passwordHash = "scrypt$16384$8$1$c2FsdA==$aGFzaA==",
                                   .createdAt = 1700000000000 + i});
}

// The same insert through bare sqlite3, with one prepared statement.
struct BareInserter {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;

    explicit BareInserter(const QString& path, const QString& createUsers) {
        sqlite3_open(path.toUtf8().constData(), &db);
        sqlite3_exec(db, createUsers.toUtf8().constData(), nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO \"users\" (\"tenant_id\", \"updated_at\", \"id\", \"name\", \"username\", "
                           "\"password_hash\", \"created_at\") VALUES (?, ?, ?, ?, ?, ?, ?)",
                           -1, &stmt, nullptr);
    }
    ~BareInserter() {
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    void insert(int i) {
        const UsersCompanion row = userRow(i);
        const QByteArray tenant = row.tenantId.value().toUtf8();
        const QByteArray id = row.id.value().toUtf8();
        const QByteArray username = row.username.value().toUtf8();
        const QByteArray hash = row.passwordHash.value().toUtf8();
        sqlite3_bind_text(stmt, 1, tenant.constData(), int(tenant.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, row.updatedAt.value());
        sqlite3_bind_text(stmt, 3, id.constData(), int(id.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 4, row.name.value().constData(), int(row.name.value().size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 5, username.constData(), int(username.size()), SQLITE_STATIC);
        sqlite3_bind_text(stmt, 6, hash.constData(), int(hash.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 7, row.createdAt.value());
        if (sqlite3_step(stmt) != SQLITE_DONE)
            std::fprintf(stderr, "bare insert failed: %s\n", sqlite3_errmsg(db));
        sqlite3_reset(stmt);
    }
};

double seconds(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e9;
}

// Each measured round works on files of its own, made and opened outside the timing.
QString roundFile(const QString& folder, const char* what) {
    static int next = 0;
    return QStringLiteral("%1/%2-%3.sqlite").arg(folder, QString::fromLatin1(what)).arg(next++);
}

void removeFile(const QString& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        QFile::remove(path + QString::fromLatin1(suffix));
}

QCoro::Task<double> oursSingle(QString path) {
    double taken = 0;
    {
        ClinicDatabase db(path);
        co_await db.rawSelect("SELECT 1"); // open and create the file outside the timing
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < kSingleInserts; ++i)
            co_await db.insert(db.users(), userRow(i));
        taken = seconds(timer);
        co_await db.close();
    }
    removeFile(path);
    co_return taken;
}

double bareSingle(const QString& path) {
    double taken = 0;
    {
        BareInserter bare(path, UsersCompanion::tableInfo().createStatement());
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < kSingleInserts; ++i)
            bare.insert(i);
        taken = seconds(timer);
    }
    removeFile(path);
    return taken;
}

// The job is made in a plain function: a capturing lambda written inside a co_await
// expression loses its captures with g++ 12.
QCoro::Task<void> insertBatch(ClinicDatabase& db) {
    UsersTable* users = &db.users();
    return db.transaction([users](Transaction& tx) {
        for (int i = 0; i < kBatchInserts; ++i)
            tx.insert(*users, userRow(i));
    });
}

QCoro::Task<double> oursBatch(QString path) {
    double taken = 0;
    {
        ClinicDatabase db(path);
        co_await db.rawSelect("SELECT 1");
        QElapsedTimer timer;
        timer.start();
        co_await insertBatch(db);
        taken = seconds(timer);
        co_await db.close();
    }
    removeFile(path);
    co_return taken;
}

double bareBatch(const QString& path) {
    double taken = 0;
    {
        BareInserter bare(path, UsersCompanion::tableInfo().createStatement());
        QElapsedTimer timer;
        timer.start();
        sqlite3_exec(bare.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (int i = 0; i < kBatchInserts; ++i)
            bare.insert(i);
        sqlite3_exec(bare.db, "COMMIT", nullptr, nullptr, nullptr);
        taken = seconds(timer);
    }
    removeFile(path);
    return taken;
}

// One warm-up of each side, then rounds that alternate which side goes first.
QCoro::Task<std::pair<bench::Timings, bench::Timings>> compare(QString folder, bool batch) {
    const char* what = batch ? "batch" : "single";
    auto ours = [&](const QString& path) { return batch ? oursBatch(path) : oursSingle(path); };
    auto bare = [&](const QString& path) { return batch ? bareBatch(path) : bareSingle(path); };
    co_await ours(roundFile(folder, what));
    bare(roundFile(folder, what));
    bench::Timings o;
    bench::Timings b;
    for (int round = 0; round < gRounds; ++round) {
        if (round % 2 == 0) {
            o.seconds.push_back(co_await ours(roundFile(folder, what)));
            b.seconds.push_back(bare(roundFile(folder, what)));
        } else {
            b.seconds.push_back(bare(roundFile(folder, what)));
            o.seconds.push_back(co_await ours(roundFile(folder, what)));
        }
    }
    co_return std::pair{o, b};
}

QCoro::Task<void> emptyJobs(QString folder) {
    const QString path = roundFile(folder, "empty");
    {
        ClinicDatabase db(path);
        co_await db.rawSelect("SELECT 1");
        for (int i = 0; i < 1000; ++i) // warm-up
            co_await db.run([](Transaction&) {});
        std::vector<double> medians;
        std::vector<double> p99s;
        for (int round = 0; round < gRounds; ++round) {
            std::vector<qint64> nanos;
            nanos.reserve(kEmptyJobs);
            QElapsedTimer timer;
            for (int i = 0; i < kEmptyJobs; ++i) {
                timer.restart();
                co_await db.run([](Transaction&) {});
                nanos.push_back(timer.nsecsElapsed());
            }
            std::sort(nanos.begin(), nanos.end());
            medians.push_back(nanos[nanos.size() / 2] / 1000.0);
            p99s.push_back(nanos[nanos.size() * 99 / 100] / 1000.0);
        }
        std::sort(medians.begin(), medians.end());
        std::sort(p99s.begin(), p99s.end());
        const double median = medians[medians.size() / 2];
        std::printf("%-44s median %.1f us (rounds %.1f-%.1f), p99 %.1f us   (target: median < 20 us%s)\n",
                    "(c) empty job round trip", median, medians.front(), medians.back(), p99s[p99s.size() / 2],
                    median < 20 ? "" : ", MISSED");
        co_await db.close();
    }
    removeFile(path);
}

QCoro::Task<void> run(QStringList places, QString parts) {
    for (const QString& folder : places) {
        std::printf("on %s, %d rounds each:\n", qPrintable(folder), gRounds);
        if (parts.contains('a')) {
            const auto [ours, bare] = co_await compare(folder, false);
            bench::printComparison("(a) 10,000 inserts, one awaited job each", ours, bare, 1.3);
        }
        if (parts.contains('b')) {
            const auto [ours, bare] = co_await compare(folder, true);
            bench::printComparison("(b) 100,000 inserts in one transaction", ours, bare, 1.3);
        }
        if (parts.contains('c'))
            co_await emptyJobs(folder);
        std::fflush(stdout);
    }
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // On the disk (a folder beside the working directory) and, where the system has one, on a
    // memory-backed folder, where the cost of the job round trip shows most.
    QTemporaryDir onDisk(QDir::currentPath() + QStringLiteral("/bench-db-XXXXXX"));
    std::optional<QTemporaryDir> inMemory;
    QStringList places{onDisk.path()};
    if (QFileInfo(QStringLiteral("/dev/shm")).isDir()) {
        inMemory.emplace(QStringLiteral("/dev/shm/bench-db-XXXXXX"));
        if (inMemory->isValid())
            places.append(inMemory->path());
    }
    // The parts to run, "abc" by default: "bench_db b" runs only the transaction batch;
    // "bench_db abc memory" (or "disk") runs in one place only.
    const QString parts = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("abc");
    const QString place = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    // A third argument asks for more rounds ("bench_db a disk 11").
    if (argc > 3)
        gRounds = std::max(bench::kRounds, QString::fromLocal8Bit(argv[3]).toInt());
    if (place == QLatin1String("memory") && places.size() > 1)
        places.removeFirst();
    else if (place == QLatin1String("disk"))
        places = places.mid(0, 1);
    QTimer::singleShot(0, [&] { run(places, parts); });
    return app.exec();
}
