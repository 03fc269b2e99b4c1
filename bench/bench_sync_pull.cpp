// Measures the pull: 10,000 patient changes with sealed columns fetched from the stand-in cloud
// on loopback in pages of 500 and stored through the appliers, one transaction per page.
// The baseline is bare sqlite3 on one thread storing the same rows, already in their stored
// form, with the same upsert, page by page, one transaction each. The stand-in answers pages
// rendered before the timing, so its own JSON work is not counted. Each round stores into a
// fresh clinic file, made outside the timing.

#include "bench_finish.h"
#include "bench_rounds.h"
#include "db/database.h"
#include "support/fake_cloud.h"
#include "sync/appliers.h"
#include "sync/sync_client.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace qv::db;
using namespace qv::sync;
namespace bench = qv::bench;

namespace {

// The bare side steps through the rows by these same constants that cut the pages, so both sides
// commit 10,000 / 500 = 20 times. The printed label spells these figures out and has to be changed
// with them.
constexpr int kChanges = 10000;
constexpr int kPage = 500;
constexpr qint64 kStart = 1765700000000LL;

// Ends the process with status 1 and does not return, so code after a failed check can rely on
// what was checked.
void fail(const char* what) {
    std::fprintf(stderr, "bench_sync_pull: %s\n", what);
    std::exit(1);
}

// One patient row in its stored form, for the bare side.
struct StoredPatient {
    qint64 updatedAt = 0;
    qint64 seq = 0;
    QByteArray id;
    qint64 sequence = 0;
    QByteArray code;
    QByteArray mobile;
    QByteArray mobileBi;
    QByteArray name;
    QByteArray gender;
    qint64 ageYears = 0;
    QByteArray dob;     // empty: null
    QByteArray address; // empty: null
    qint64 createdAt = 0;
};

// The order here is the binding order in BareUpserter::upsert: the first column is parameter 1 and
// created_at is parameter 16. The list is also split at its commas to build the update clause, so
// no name may contain one.
const char* const kColumns = "\"tenant_id\", \"updated_at\", \"sync_seq\", \"id\", \"sequence\", \"patient_code\", "
                             "\"mobile\", \"mobile_bi\", \"name\", \"gender\", \"age_years\", \"dob\", \"address\", "
                             "\"source\", \"created_by_user_id\", \"created_at\"";

QByteArray randomBytes(QRandomGenerator& random, int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(random.bounded(256));
    return bytes;
}

// An empty value becomes JSON null, matching BareUpserter::blob, which binds the same empty value
// as SQL NULL. Other bytes travel as base64 text in an object whose one key is "$b64".
QJsonValue b64(const QByteArray& bytes) {
    if (bytes.isEmpty())
        return QJsonValue::Null;
    return QJsonObject{{QStringLiteral("$b64"), QString::fromLatin1(bytes.toBase64())}};
}

struct History {
    QList<StoredPatient> rows;
    QList<QJsonObject> changes;
};

// Builds each patient twice from the same values, as a stored row and as a JSON change, so both
// sides write equal data. The fixed seed repeats the same bytes in every run, as long as the order
// and sizes of the random draws stay as they are.
History makeHistory() {
    QRandomGenerator random(23);
    History history;
    for (int i = 0; i < kChanges; ++i) {
        StoredPatient p;
        p.updatedAt = kStart + i;
        // Sequence numbers start at 1 while i starts at 0, so the seq of a page's last change
        // equals the count of changes up to it. renderPages relies on this for its cursors.
        p.seq = i + 1;
        p.id = QStringLiteral("patient-%1").arg(i, 6, 10, QLatin1Char('0')).toUtf8();
        p.sequence = i + 1;
        p.code = QStringLiteral("QV-%1").arg(i + 1, 6, 10, QLatin1Char('0')).toUtf8();
        p.mobile = randomBytes(random, 38);
        p.mobileBi = randomBytes(random, 32).toHex();
        // Name lengths cycle from 28 bytes to 51: i = 23 gives 28 + 23 = 51, and i = 24 starts
        // again at 28.
        p.name = randomBytes(random, 28 + i % 24);
        p.gender = i % 2 ? "F" : "M";
        p.ageYears = 20 + i % 60;
        // Odd rows carry a dob and an address, while even rows leave them empty and so store null.
        // Half of the rows therefore take the null path on both sides.
        if (i % 2) {
            p.dob = randomBytes(random, 38);
            p.address = randomBytes(random, 80);
        }
        p.createdAt = p.updatedAt;
        const QJsonObject row{{"tenantId", "tenant-1"},
                              {"sequence", p.sequence},
                              {"patientCode", QString::fromUtf8(p.code)},
                              {"mobile", b64(p.mobile)},
                              {"mobileBi", QString::fromUtf8(p.mobileBi)},
                              {"name", b64(p.name)},
                              {"gender", QString::fromUtf8(p.gender)},
                              {"ageYears", p.ageYears},
                              {"dob", b64(p.dob)},
                              {"address", b64(p.address)},
                              {"source", "RECEPTION"},
                              {"createdByUserId", "user-1"},
                              {"createdAt", p.createdAt}};
        history.changes << QJsonObject{{"entity", "patient"},
                                       {"id", QString::fromUtf8(p.id)},
                                       {"updatedAt", p.updatedAt},
                                       {"seq", p.seq},
                                       {"row", row}};
        history.rows << p;
    }
    return history;
}

// The page bodies the stand-in answers, by the position they start after.
QHash<qint64, QByteArray> renderPages(const QList<QJsonObject>& changes) {
    // Keys are the positions 0, 500, up to 9500, plus 10000 for the end. A request from 500 gets
    // seqs 501 to 1000 with cursor 1000, which is the key of the next page. The page at 9500 has
    // cursor 10000 and hasMore false.
    QHash<qint64, QByteArray> pages;
    for (qint64 since = 0; since < changes.size(); since += kPage) {
        QJsonArray list;
        for (qint64 i = since; i < std::min<qint64>(since + kPage, changes.size()); ++i)
            list.append(changes[i]);
        const qint64 cursor = since + list.size();
        const QJsonObject page{
            {"changes", list}, {"head", changes.size()}, {"cursor", cursor}, {"hasMore", cursor < changes.size()}};
        pages.insert(since, QJsonDocument(page).toJson(QJsonDocument::Compact));
    }
    // A request from the very end still gets a well-formed page with no changes, where a missing
    // key would give an empty body.
    const QJsonObject last{
        {"changes", QJsonArray()}, {"head", changes.size()}, {"cursor", changes.size()}, {"hasMore", false}};
    pages.insert(changes.size(), QJsonDocument(last).toJson(QJsonDocument::Compact));
    return pages;
}

// Bare sqlite3: the same upsert the appliers write for these rows.
struct BareUpserter {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;

    explicit BareUpserter(const QString& path) {
        sqlite3_open(path.toUtf8().constData(), &db);
        // SQLite keeps this setting per connection, so it has to be given again here whatever the
        // connection that made the file used.
        sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
        QByteArray sql = QByteArray("INSERT INTO \"patients\" (") + kColumns +
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(\"id\") DO UPDATE SET ";
        QList<QByteArray> updates;
        // Each column but the conflict key gets an assignment from the incoming row, such as
        // "name" = excluded."name". Building them from kColumns keeps the insert and update lists
        // in step.
        for (const QByteArray& column : QByteArray(kColumns).split(',')) {
            const QByteArray name = column.trimmed();
            if (name != "\"id\"")
                updates << name + " = excluded." + name;
        }
        // A row older than the stored one changes nothing, and one of equal time overwrites it.
        // The ids are distinct and the file is fresh, so these rounds only insert.
        sql += updates.join(", ") + " WHERE excluded.updated_at >= \"patients\".updated_at";
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) != SQLITE_OK)
            fail(sqlite3_errmsg(db));
    }
    ~BareUpserter() {
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has an unfinalized statement.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    void text(int at, const QByteArray& value) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so the bytes must stay
        // alive and unchanged until the step is done. The rows live in Bench's history and the
        // fixed texts are static, which satisfies this.
        sqlite3_bind_text(stmt, at, value.constData(), int(value.size()), SQLITE_STATIC);
    }
    void blob(int at, const QByteArray& value) {
        if (value.isEmpty())
            sqlite3_bind_null(stmt, at);
        else
            sqlite3_bind_blob(stmt, at, value.constData(), int(value.size()), SQLITE_STATIC);
    }
    void upsert(const StoredPatient& p) {
        static const QByteArray tenant("tenant-1");
        static const QByteArray source("RECEPTION");
        static const QByteArray creator("user-1");
        text(1, tenant);
        sqlite3_bind_int64(stmt, 2, p.updatedAt);
        sqlite3_bind_int64(stmt, 3, p.seq);
        text(4, p.id);
        sqlite3_bind_int64(stmt, 5, p.sequence);
        text(6, p.code);
        blob(7, p.mobile);
        text(8, p.mobileBi);
        blob(9, p.name);
        text(10, p.gender);
        sqlite3_bind_int64(stmt, 11, p.ageYears);
        blob(12, p.dob);
        blob(13, p.address);
        text(14, source);
        text(15, creator);
        sqlite3_bind_int64(stmt, 16, p.createdAt);
        if (sqlite3_step(stmt) != SQLITE_DONE)
            fail(sqlite3_errmsg(db));
        // A stepped statement must be reset before new values can be bound. The old bindings
        // survive the reset, but the next call replaces all 16 before stepping.
        sqlite3_reset(stmt);
    }
};

struct Bench {
    History history = makeHistory();
    qv::test::FakeCloud cloud;
    QTemporaryDir folder;
    int round = 0;

    Bench() {
        const QHash<qint64, QByteArray> pages = renderPages(history.changes);
        // The handler holds its own copy of the hash, since the local one ends with the
        // constructor while requests arrive later. QHash shares its data, so the page bodies are
        // not duplicated.
        cloud.handle("GET", "/sync", [pages](const qv::test::RecordedRequest& request) {
            // With its charset, as the cloud sends it (the stand-in's server would compress a
            // bare "application/json" answer, and its slow compression would be timed).
            return qv::test::CloudAnswer{200, pages.value(request.queryValue("since").toLongLong()),
                                         "application/json; charset=utf-8"};
        });
    }

    // A fresh clinic file with the whole schema, made and closed outside the timing.
    QString freshFile() {
        // The counter moves on with each call from either side, so no two measurements share a
        // file.
        const QString path = folder.filePath(QStringLiteral("pull-%1.sqlite").arg(round++));
        ClinicDatabase db(path);
        qv::bench::finish(db.rawSelect(QStringLiteral("SELECT 1")));
        qv::bench::finish(db.close());
        return path;
    }

    // Opens the file anew after the measured connection is gone, so the count shows what was
    // committed to the file.
    qint64 storedPatients(const QString& path) {
        ClinicDatabase db(path);
        const qint64 n = qv::bench::finish(db.count(db.patients()));
        qv::bench::finish(db.close());
        return n;
    }

    double ours() {
        const QString path = freshFile();
        double taken = 0;
        {
            ClinicDatabase db(path);
            // Waiting for a first query here keeps the work of opening the database out of the
            // measured pull.
            qv::bench::finish(db.rawSelect(QStringLiteral("SELECT 1")));
            SyncCredentials credentials{QStringLiteral("Front desk"), cloud.baseUrl(), QStringLiteral("tenant-1"),
                                        QStringLiteral("device-token")};
            SyncClient client(credentials, db, [] { return kStart; });
            appliers::registerAppliers(client, db);
            const HeaderList headers = credentials.headers();
            PullResult result;
            // One call starting from position 0 has to walk all the pages. The result is declared
            // outside the lambda so that it can be checked after the clock stops.
            taken = bench::secondsOf([&] { result = qv::bench::finish(client.pull(0, headers)); });
            if (result.applied != kChanges || result.skipped != 0 || result.cursor != kChanges)
                fail("the pull did not store every change");
            qv::bench::finish(db.close());
        }
        if (storedPatients(path) != kChanges)
            fail("the pull's rows are missing");
        return taken;
    }

    double bare() {
        const QString path = freshFile();
        double taken = 0;
        {
            // Opening and preparing happen before the clock starts. The enclosing block closes
            // this connection before the rows are counted.
            BareUpserter bare(path);
            taken = bench::secondsOf([&] {
                for (int start = 0; start < kChanges; start += kPage) {
                    // Takes the write lock at the start of the page instead of at its first
                    // insert.
                    sqlite3_exec(bare.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                    for (int i = start; i < std::min(start + kPage, kChanges); ++i)
                        bare.upsert(history.rows[i]);
                    sqlite3_exec(bare.db, "COMMIT", nullptr, nullptr, nullptr);
                }
            });
        }
        if (storedPatients(path) != kChanges)
            fail("the bare rows are missing");
        return taken;
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The work starts from inside the running event loop, because a quit asked for before exec()
    // has no effect and the program would then never end. Bench lives in the lambda, so its
    // members are destroyed while the application object still exists.
    QTimer::singleShot(0, [&] {
        Bench b;
        const auto [ours, bare] = bench::compareMeasuredRounds([&] { return b.ours(); }, [&] { return b.bare(); });
        std::printf("%d rounds:\n", bench::kRounds);
        bench::printComparison("10,000 changes pulled in 20 pages of 500", ours, bare, 3.0);
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    return app.exec();
}
