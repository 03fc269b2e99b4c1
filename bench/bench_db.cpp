// Measures the database handle against bare SQLite on the same kind of file:
//  (a) 10,000 single-row inserts into users, each its own awaited job, against the same
//      inserts through bare sqlite3 on one thread;
//  (b) 100,000 inserts in one transaction job against bare sqlite3 in one transaction;
//  (c) the round trip of an empty job: median and 99th percentile.

#include "db/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

using namespace qv::db;

namespace {

constexpr int kSingleInserts = 10000;
constexpr int kBatchInserts = 100000;
constexpr int kEmptyJobs = 20000;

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

void report(const char* what, double ours, double bare) {
    std::printf("%-46s ours %9.3f s   bare %9.3f s   ratio %5.2f (target <= 1.30)\n", what, ours, bare, ours / bare);
}

QCoro::Task<void> run(QString folder, QString parts) {
    // (a) single awaited inserts
    double oursSingle = 0;
    double bareSingle = 0;
    if (parts.contains('a')) {
        ClinicDatabase db(folder + "/single.sqlite");
        co_await db.rawSelect("SELECT 1"); // open and create the file outside the timing
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < kSingleInserts; ++i)
            co_await db.insert(db.users(), userRow(i));
        oursSingle = seconds(timer);

        BareInserter bare(folder + "/single-bare.sqlite", db.users().tableInfo().createStatement());
        timer.restart();
        for (int i = 0; i < kSingleInserts; ++i)
            bare.insert(i);
        bareSingle = seconds(timer);
    }
    if (parts.contains('a'))
        report("(a) 10,000 inserts, one awaited job each", oursSingle, bareSingle);

    // (b) one transaction of many inserts
    double oursBatch = 0;
    double bareBatch = 0;
    if (parts.contains('b')) {
        ClinicDatabase db(folder + "/batch.sqlite");
        co_await db.rawSelect("SELECT 1");
        UsersTable* users = &db.users();
        QElapsedTimer timer;
        timer.start();
        co_await db.transaction([users](Transaction& tx) {
            for (int i = 0; i < kBatchInserts; ++i)
                tx.insert(*users, userRow(i));
        });
        oursBatch = seconds(timer);

        BareInserter bare(folder + "/batch-bare.sqlite", db.users().tableInfo().createStatement());
        timer.restart();
        sqlite3_exec(bare.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (int i = 0; i < kBatchInserts; ++i)
            bare.insert(i);
        sqlite3_exec(bare.db, "COMMIT", nullptr, nullptr, nullptr);
        bareBatch = seconds(timer);
    }
    if (parts.contains('b'))
        report("(b) 100,000 inserts in one transaction", oursBatch, bareBatch);

    // (c) empty job round trips
    if (parts.contains('c')) {
        ClinicDatabase db(folder + "/empty.sqlite");
        co_await db.rawSelect("SELECT 1");
        std::vector<qint64> nanos;
        nanos.reserve(kEmptyJobs);
        QElapsedTimer timer;
        for (int i = 0; i < kEmptyJobs; ++i) {
            timer.restart();
            co_await db.run([](Transaction&) {});
            nanos.push_back(timer.nsecsElapsed());
        }
        std::sort(nanos.begin(), nanos.end());
        std::printf("(c) empty job round trip over %d jobs: median %.1f us, p99 %.1f us (target: median < 50 us)\n",
                    kEmptyJobs, nanos[nanos.size() / 2] / 1000.0, nanos[nanos.size() * 99 / 100] / 1000.0);
    }
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // The parts to run, "abc" by default: "bench_db b" runs only the transaction batch.
    const QString parts = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("abc");
    QTimer::singleShot(0, [&] { run(dir.path(), parts); });
    return app.exec();
}
