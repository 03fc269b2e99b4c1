// The read models the desktop keeps on its connection (the follow-ups list with its change
// log, the awaiting-billing set) against every form of write of the tables they watch: the
// program's synced writes, pulled changes, tombstones, rows replaced on their key, rolled
// back transactions, every conflict clause a statement can carry and another connection's
// commit. No write is refused because of them, and afterwards each equals what a fresh
// connection reads whole; so do the counter's billing queue, kept between its polls, and the
// shared patient index with its patients' last visits.

#include "services/live_collector.h"
#include "services/visit_rows.h"

#include "db/sqlite_file.h"
#include "db/state_keys.h"
#include "services/follow_ups.h"
#include "services/latest_patient_index.h"
#include "services/queue_reader.h"
#include "services/reception/counter.h"
#include "support/fake_cloud.h"
#include "support/gates.h"
#include "sync/appliers.h"
#include "sync/outbox.h"
#include "sync/payload.h"
#include "sync/sync_client.h"
#include "sync/synced_write.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>

using namespace qv;
using namespace qv::services;
using qv::test::ClinicFixture;
using qv::test::Collector;
using qv::test::settle;

namespace {

const QString kSigned = QStringLiteral("SIGNED");

// What one watched table is made of: its kind, SQL name, and whole and partial rows for an
// id (the stored one, or a new one), each a little newer than what was stored.
struct WatchedTable {
    QString kind;
    QString sqlName;
    const db::TableBase* table = nullptr;
    // Puts a whole row through the synced-write layer (an upsert: updating or inserting).
    std::function<void(sync::SyncedTx&, const QString& id, qint64 at)> putWhole;
    // Puts a partial row (its key, time and one column) through the synced-write layer.
    std::function<void(sync::SyncedTx&, const QString& id, qint64 at)> putPartial;
    // The same whole row as a change pulled from the cloud.
    std::function<QJsonObject(const QString& id, qint64 at)> pulled;
    // Stores a whole row with INSERT OR REPLACE.
    std::function<void(db::ClinicDatabase&, const QString& id, qint64 at)> replace;
    QString storedId; // a row every model already holds
    QString newId;    // no row yet
};

// A pulled change of a whole row: the payload without the columns that travel beside it.
template <typename Row> QJsonObject changeOf(const QString& kind, const Row& row) {
    QMap<QString, db::DbValue> columns = row.toColumns();
    return QJsonObject{{"id", row.id},
                       {"updatedAt", row.updatedAt},
                       {"deletedAt", QJsonValue()},
                       {"row", sync::rowPayload(kind, columns)}};
}

template <typename Whole, typename Part>
WatchedTable tableOf(const QString& kind, const QString& sqlName, const db::TableBase& table, Whole whole, Part part,
                     const QString& storedId, const QString& newId) {
    WatchedTable t;
    t.kind = kind;
    t.sqlName = sqlName;
    t.table = &table;
    t.putWhole = [kind, whole](sync::SyncedTx& tx, const QString& id, qint64 at) { tx.put(kind, whole(id, at)); };
    t.putPartial = [kind, part](sync::SyncedTx& tx, const QString& id, qint64 at) { tx.put(kind, part(id, at)); };
    t.pulled = [kind, whole](const QString& id, qint64 at) { return changeOf(kind, whole(id, at)); };
    t.replace = [whole](db::ClinicDatabase& db, const QString& id, qint64 at) {
        using Row = decltype(whole(id, at));
        if constexpr (std::is_same_v<Row, db::Visit>)
            qv::test::waitFor(db.insertOrReplace(db.visits(), whole(id, at)));
        else if constexpr (std::is_same_v<Row, db::Patient>)
            qv::test::waitFor(db.insertOrReplace(db.patients(), whole(id, at)));
        else if constexpr (std::is_same_v<Row, db::FollowUpMarkRow>)
            qv::test::waitFor(db.insertOrReplace(db.followUpMarks(), whole(id, at)));
        else if constexpr (std::is_same_v<Row, db::Bill>)
            qv::test::waitFor(db.insertOrReplace(db.bills(), whole(id, at)));
        else
            qv::test::waitFor(db.insertOrReplace(db.tokens(), whole(id, at)));
    };
    t.storedId = storedId;
    t.newId = newId;
    return t;
}

// The counter over a database, as the LAN server holds it.
services::ReceptionInputs counterInputs(db::ClinicDatabase& db, const security::TenantKeys& keys,
                                        const sync::Clock& clock) {
    return services::ReceptionInputs{.db = &db,
                                     .keys = keys,
                                     .tenantId = qv::test::kTenant,
                                     .clinicCode = QStringLiteral("QV"),
                                     .clinicName = QStringLiteral("Sunrise Clinic"),
                                     .enqueue = sync::Enqueue(db, clock),
                                     .clock = clock};
}

// Unbilled visits beside the two every case writes, so that the kept entries are compared
// over a clinic with a backlog: patients of their own without follow-ups, every third visit
// with a token, some patients missing, ties and missing signing times.
constexpr int kBacklogVisits = 1000;

// The clinic every case starts from: two patients asked back, one visit paid and one
// awaiting billing, a mark, a token each, and the backlog of unbilled visits.
struct KeptClinic {
    ClinicFixture f;
    qint64 now = 1'700'000'000'000;
    sync::Clock clock = [this] { return now; };
    sync::SyncedWrite writes{f.db, sync::Enqueue(f.db, clock), clock};
    services::ReceptionServices counter{counterInputs(f.db, f.keys, clock)};
    std::shared_ptr<FollowUpKeeper> keeper = keepFollowUps();
    std::unique_ptr<LiveView<QList<UpcomingVisit>>> view;
    Collector<QList<UpcomingVisit>> seen;
    LatestPatientIndex index{f.db, f.keys};
    AwaitingListKeeper awaitingList{f.db, f.keys};

    db::Patient patientRow(const QString& id, qint64 at) const {
        auto row = qv::test::syncedRow<db::Patient>(id, std::nullopt);
        row.updatedAt = at;
        row.sequence = 1;
        row.patientCode = QStringLiteral("QV-") + id;
        row.mobile = f.seal(QStringLiteral("9876543210"));
        row.mobileBi = QStringLiteral("bi-") + id;
        row.name = f.seal(QStringLiteral("Name at %1").arg(at));
        row.source = QStringLiteral("DESKTOP");
        row.createdAt = 1;
        return row;
    }
    db::Visit visitRow(const QString& id, qint64 at) const {
        db::Visit row =
            qv::test::visitRow(id, id == QLatin1String("v-new") ? QStringLiteral("p2") : QStringLiteral("p1"), kSigned,
                               id == QLatin1String("v-new") ? 300 : 100, at);
        row.updatedAt = at;
        row.tokenId = QStringLiteral("t1");
        row.followUpDate = QStringLiteral("2026-03-%1").arg(10 + at % 10);
        row.diagnosis = f.seal(QStringLiteral("Diagnosis at %1").arg(at));
        return row;
    }
    db::FollowUpMarkRow markRow(const QString& id, qint64 at) const {
        db::FollowUpMarkRow row =
            qv::test::markRow(id, id == QLatin1String("v1") ? QStringLiteral("p1") : QStringLiteral("p2"),
                              at % 2 ? QStringLiteral("DONE") : QStringLiteral("NOT_DONE"), at);
        row.updatedAt = at;
        return row;
    }
    db::Bill billRow(const QString& id, qint64 at) const {
        db::Bill row = qv::test::billRow(id, id == QLatin1String("b1") ? QStringLiteral("v1") : QStringLiteral("v2"),
                                         at % 2 ? QStringLiteral("PAID") : QStringLiteral("DRAFT"));
        row.updatedAt = at;
        return row;
    }
    db::Token tokenRow(const QString& id, qint64 at) const {
        auto row = qv::test::syncedRow<db::Token>(id, std::nullopt);
        row.updatedAt = at;
        row.sessionId = QStringLiteral("s1");
        row.number = id == QLatin1String("t1") ? 1 : 2;
        row.patientId = id == QLatin1String("t1") ? QStringLiteral("p1") : QStringLiteral("p2");
        row.status = QStringLiteral("COMPLETED");
        row.source = QStringLiteral("COUNTER");
        row.createdAt = 1;
        return row;
    }

    QList<WatchedTable> tables() const {
        const db::ClinicDatabase& db = f.db;
        const KeptClinic* c = this;
        return {
            tableOf(
                QStringLiteral("visit"), QStringLiteral("visits"), db.visits(),
                [c](const QString& id, qint64 at) { return c->visitRow(id, at); },
                [](const QString& id, qint64 at) {
                    db::VisitsCompanion part;
                    part.id = id;
                    part.updatedAt = at;
                    part.followUpDate = QStringLiteral("2026-04-0%1").arg(1 + at % 9);
                    part.status = at % 2 ? kSigned : QStringLiteral("DRAFT");
                    return part;
                },
                "v1", "v-new"),
            tableOf(
                "patient", "patients", db.patients(),
                [c](const QString& id, qint64 at) { return c->patientRow(id, at); },
                [c](const QString& id, qint64 at) {
                    db::PatientsCompanion part;
                    part.id = id;
                    part.updatedAt = at;
                    part.name = c->f.seal(QStringLiteral("Renamed at %1").arg(at));
                    return part;
                },
                "p1", "p-new"),
            tableOf(
                "follow_up_mark", "follow_up_marks", db.followUpMarks(),
                [c](const QString& id, qint64 at) { return c->markRow(id, at); },
                [](const QString& id, qint64 at) {
                    db::FollowUpMarksCompanion part;
                    part.id = id;
                    part.updatedAt = at;
                    part.status = QStringLiteral("NOT_DONE");
                    return part;
                },
                "v1", "v2"),
            tableOf(
                "bill", "bills", db.bills(), [c](const QString& id, qint64 at) { return c->billRow(id, at); },
                [](const QString& id, qint64 at) {
                    db::BillsCompanion part;
                    part.id = id;
                    part.updatedAt = at;
                    part.status = at % 2 ? QStringLiteral("PAID") : QStringLiteral("DRAFT");
                    return part;
                },
                "b1", "b-new"),
            tableOf(
                "token", "tokens", db.tokens(), [c](const QString& id, qint64 at) { return c->tokenRow(id, at); },
                [](const QString& id, qint64 at) {
                    db::TokensCompanion part;
                    part.id = id;
                    part.updatedAt = at;
                    part.status = QStringLiteral("CANCELLED");
                    return part;
                },
                "t1", "t-new"),
        };
    }

    // Seeds the clinic, builds both models, then writes every watched row once more, so
    // that the ids a case writes are already in the models when it writes them.
    void start() {
        f.patient("p1", "QV-000001", {.name = "Asha Rao"});
        f.patient("p2", "QV-000002", {.name = "Ravi Das"});
        f.session("s1", "doc-1", "2026-03-01");
        qv::test::waitFor(f.db.insert(f.db.tokens(), tokenRow("t1", 2)));
        qv::test::waitFor(f.db.insert(f.db.visits(), visitRow("v1", 2)));
        db::Visit second = visitRow("v2", 2);
        second.patientId = QStringLiteral("p2");
        qv::test::waitFor(f.db.insert(f.db.visits(), second));
        qv::test::waitFor(f.db.insert(f.db.bills(), billRow("b1", 3))); // paid
        qv::test::waitFor(f.db.insert(f.db.followUpMarks(), markRow("v1", 3)));
        addBacklog();

        qv::test::waitFor(readFollowUpsAhead(f.db, f.keys, keeper));
        view = watchUpcoming(f.db, f.keys, keeper);
        seen.attach(*view);
        QTRY_COMPARE_WITH_TIMEOUT(seen.values.size(), 1, 60'000);
        QCOMPARE(qv::test::waitFor(readAwaitingBilling(f.db)), 1 + kBacklogVisits);

        // Every row of each table rewritten, the kept models' triggers firing for each: a
        // while on a loaded machine.
        for (const char* table : {"visits", "patients", "follow_up_marks", "bills", "tokens"})
            qv::test::waitFor(
                f.db.rawWrite(QStringLiteral("UPDATE %1 SET sync_seq = sync_seq + 1").arg(table), {},
                              {&f.db.visits(), &f.db.patients(), &f.db.followUpMarks(), &f.db.bills(), &f.db.tokens()}),
                60'000);
        settle(f);
        // The counter's billing queue kept as it is before the case's write.
        QCOMPARE(qv::test::waitFor(counter.billingQueue.awaitingBilling()).size(), 1 + kBacklogVisits);
        // The patient index and the doctor's awaiting list as they are before the case's write.
        qv::test::waitFor(index.current());
        QCOMPARE(qv::test::waitFor(awaitingList.read()).size(), 1 + kBacklogVisits);
    }

    void addBacklog() {
        QList<db::Patient> patients;
        for (int p = 0; p < 40; ++p) {
            db::Patient row = patientRow(QStringLiteral("pb%1").arg(p), 2);
            if (p == 3)
                row.name = f.seal(QStringLiteral("Sealed elsewhere"), qv::test::otherKeys());
            patients << row;
        }
        QList<db::Token> tokens;
        QList<db::Visit> visits;
        for (int v = 0; v < kBacklogVisits; ++v) {
            const QString id = QStringLiteral("vb%1").arg(v);
            db::Visit visit = qv::test::visitRow(id, QStringLiteral("pb%1").arg(v % 42), kSigned, 50,
                                                 v % 13 ? std::optional<qint64>(500 + (v * 37) % 300) : std::nullopt);
            visit.updatedAt = 2;
            visit.suggestedAmountPaise = v % 4 ? std::optional<qint64>(10 * v) : std::nullopt;
            if (v % 3 == 0) {
                db::Token token = tokenRow(QStringLiteral("tb%1").arg(v), 2);
                token.number = 100 + v;
                token.patientId = visit.patientId;
                tokens << token;
                visit.tokenId = token.id;
            }
            visits << visit;
        }
        const db::ClinicDatabase* d = &f.db;
        QCoro::Task<void> storing = f.db.transaction([d, patients, tokens, visits](db::Transaction& tx) {
            for (const db::Patient& row : patients)
                tx.insert(d->patients(), row);
            for (const db::Token& row : tokens)
                tx.insert(d->tokens(), row);
            for (const db::Visit& row : visits)
                tx.insert(d->visits(), row);
        });
        qv::test::waitFor(std::move(storing), 60'000);
    }
};

// The kept list after the notices of the last write have come through.
QList<UpcomingVisit> keptList(KeptClinic& c) {
    const qsizetype before = c.seen.values.size();
    qv::test::waitFor(c.f.db.markChanged({&c.f.db.visits()}));
    if (!QTest::qWaitFor([&] { return c.seen.values.size() > before; }, 60'000))
        QTest::qFail("the kept list was not read again", __FILE__, __LINE__);
    settle(c.f);
    return c.seen.values.value(c.seen.values.size() - 1);
}

// The patients as the patient list shows them (newest last visit first) and in the order
// read, with their last visits.
struct IndexRead {
    QList<PatientSummary> newestFirst;
    QList<PatientSummary> asRead;
    bool operator==(const IndexRead&) const = default;
};

IndexRead indexRead(const PatientIndex& index, qint64 now) {
    return IndexRead{index.search(QString(), now).rows.toList(), index.summaries().toList()};
}

char* toString(const IndexRead& read) {
    QStringList lines;
    for (const PatientSummary& s : read.newestFirst)
        lines << QStringLiteral("%1 %2").arg(s.id, s.lastVisitAt ? QString::number(*s.lastVisitAt) : "never");
    return qstrdup(qPrintable(lines.join(u'\n')));
}

// What a connection of its own reads whole: the follow-ups, the awaiting count and list, the
// counter's billing queue and a patient index built afresh.
struct WholeRead {
    QList<UpcomingVisit> followUps;
    qint64 awaiting = 0;
    QList<AwaitingConsultation> consultations;
    QList<AwaitingBill> billingQueue;
    IndexRead patients;
};

WholeRead wholeRead(const QString& path, const security::TenantKeys& keys, const sync::Clock& clock) {
    db::ClinicDatabase fresh(path);
    WholeRead read;
    {
        auto view = watchUpcoming(fresh, keys, keepFollowUps());
        Collector<QList<UpcomingVisit>> first;
        first.attach(*view);
        if (!QTest::qWaitFor([&first] { return !first.values.isEmpty() || !first.errors.isEmpty(); }, 60'000))
            QTest::qFail("the whole read gave nothing", __FILE__, __LINE__);
        read.followUps = first.values.value(0);
    }
    read.awaiting = qv::test::waitFor(readAwaitingBilling(fresh));
    read.consultations = qv::test::waitFor(readAwaitingConsultations(fresh, keys));
    services::ReceptionServices counter(counterInputs(fresh, keys, clock));
    read.billingQueue = qv::test::waitFor(counter.billingQueue.awaitingBilling());
    read.patients = indexRead(qv::test::waitFor(PatientIndex::build(fresh, keys)), clock());
    return read;
}

// A clinic with a long list of visits awaiting billing, many of them with follow-up days, so
// that making a kept list whole takes a while: long enough for a payment, a signature or a
// mark to be committed while it is made. Each visit has a token id of its own (no token row),
// which is how the doctor's list names it.
constexpr int kLongList = 3000;
constexpr int kLongListPatients = 1500;

struct LongListClinic {
    ClinicFixture f;
    qint64 now = 1'700'000'000'000;
    sync::Clock clock = [this] { return now; };
    services::ReceptionServices counter{counterInputs(f.db, f.keys, clock)};
    AwaitingListKeeper awaitingList{f.db, f.keys};

    LongListClinic() {
        QList<db::Patient> patients;
        for (int p = 0; p < kLongListPatients; ++p)
            patients << qv::test::bulkPatientRow(QStringLiteral("pl%1").arg(p), QStringLiteral("QV-L%1").arg(p),
                                                 QStringLiteral("Patient %1").arg(p), f.keys);
        QList<db::Visit> visits;
        for (int v = 0; v < kLongList; ++v)
            visits << visitRow(QStringLiteral("vl%1").arg(v), QStringLiteral("pl%1").arg(v % kLongListPatients),
                               1000 + v);
        qv::test::storeAtOnce(f.db, patients, visits);
    }

    db::Visit visitRow(const QString& id, const QString& patientId, qint64 at) const {
        db::Visit row = qv::test::visitRow(id, patientId, kSigned, at, at);
        row.tokenId = QStringLiteral("t-") + id;
        row.suggestedAmountPaise = 5000;
        row.diagnosis = f.seal(QStringLiteral("Fever"));
        row.followUpDate = QStringLiteral("2026-03-%1").arg(10 + at % 10);
        return row;
    }

    // A commit by another connection: the next making reads and opens every visit again.
    void writtenElsewhere() {
        qv::test::SqliteFile other(f.db.path());
        other.exec(QStringLiteral("UPDATE patients SET sync_seq = sync_seq + 1 WHERE id = 'pl0'"));
    }
    // Whether every job asked of the database has run and its caller has taken its result, in
    // time: with the pool held, a making asked for before then waits to open what it read.
    bool offTheDatabase() {
        return QTest::qWaitFor([this] { return f.db.jobsAwaited() == 0; }, 10'000);
    }
    void pay(const QString& visitId) {
        qv::test::waitFor(f.db.insert(f.db.bills(), qv::test::billRow("b-" + visitId, visitId, "PAID")));
    }
    void sign(const QString& visitId) {
        now += 1000;
        qv::test::waitFor(f.db.insert(f.db.visits(), visitRow(visitId, QStringLiteral("pl1"), now)));
    }
};

bool lists(const QList<AwaitingBill>& queue, const QString& visitId) {
    return std::any_of(queue.cbegin(), queue.cend(),
                       [&visitId](const AwaitingBill& entry) { return entry.visitId == visitId; });
}

bool lists(const QList<AwaitingConsultation>& list, const QString& visitId) {
    return std::any_of(list.cbegin(), list.cend(), [&visitId](const AwaitingConsultation& entry) {
        return entry.tokenId == QStringLiteral("t-") + visitId;
    });
}

} // namespace

class TestKeptModels : public QObject {
    Q_OBJECT

private slots:
    void init() { qv::test::useTestPaths(); }

    void noWriteIsRefusedAndEachModelStaysWhole_data() {
        QTest::addColumn<int>("table");
        QTest::addColumn<QString>("form");
        const QStringList forms{
            "synced whole row over the stored one",
            "synced whole row, new",
            "synced partial row over the stored one",
            "pulled row over the stored one",
            "pulled row, new",
            "pulled row, older than the stored one",
            "pulled tombstone",
            "tombstone",
            "insert or replace",
            "rolled back",
            "UPDATE OR ROLLBACK",
            "UPDATE OR ABORT",
            "UPDATE OR FAIL",
            "UPDATE OR IGNORE",
            "UPDATE OR REPLACE",
            "INSERT OR IGNORE over the stored one",
            "INSERT OR REPLACE over the stored one",
            "INSERT ON CONFLICT DO NOTHING",
            "INSERT ON CONFLICT DO UPDATE",
            "DELETE",
            "DELETE by another connection",
        };
        const QStringList tables{"visits", "patients", "follow_up_marks", "bills", "tokens"};
        for (int t = 0; t < tables.size(); ++t)
            for (const QString& form : forms)
                QTest::addRow("%s: %s", qPrintable(tables[t]), qPrintable(form)) << t << form;
    }

    void noWriteIsRefusedAndEachModelStaysWhole() {
        QFETCH(int, table);
        QFETCH(QString, form);
        KeptClinic c;
        c.start();
        if (QTest::currentTestFailed())
            return;
        const WatchedTable t = c.tables().at(table);
        db::ClinicDatabase& db = c.f.db;
        const qint64 at = 11;
        const QString id = t.storedId;
        const QList<const db::TableBase*> changed{t.table};
        const auto putWith = [&c](std::function<void(sync::SyncedTx&)> action) {
            qv::test::waitFor(c.writes.run([action](sync::SyncedTx& tx) { action(tx); }));
        };
        const auto pull = [&db](const QString& kind, const QJsonObject& change) {
            const db::ClinicDatabase* d = &db;
            qv::test::waitFor(db.transaction(
                [d, kind, change](db::Transaction& tx) { sync::appliers::applyChange(tx, *d, kind, change); }));
        };
        const auto sql = [&db, &changed](const QString& text) { qv::test::waitFor(db.rawWrite(text, {}, changed)); };
        const QString key = QStringLiteral("'%1'").arg(id);

        try {
            if (form == "synced whole row over the stored one")
                putWith([&t, id](sync::SyncedTx& tx) { t.putWhole(tx, id, at); });
            else if (form == "synced whole row, new")
                putWith([&t](sync::SyncedTx& tx) { t.putWhole(tx, t.newId, at); });
            else if (form == "synced partial row over the stored one")
                putWith([&t, id](sync::SyncedTx& tx) { t.putPartial(tx, id, at); });
            else if (form == "pulled row over the stored one")
                pull(t.kind, t.pulled(id, at));
            else if (form == "pulled row, new")
                pull(t.kind, t.pulled(t.newId, at));
            else if (form == "pulled row, older than the stored one")
                pull(t.kind, t.pulled(id, 1));
            else if (form == "pulled tombstone") {
                QJsonObject change = t.pulled(id, at);
                change.insert("deletedAt", at);
                pull(t.kind, change);
            } else if (form == "tombstone")
                putWith([&t, id](sync::SyncedTx& tx) { tx.tombstone(t.kind, id, 12); });
            else if (form == "insert or replace")
                t.replace(db, id, at);
            else if (form == "rolled back") {
                bool refused = false;
                try {
                    qv::test::waitFor(c.writes.run([&t, id](sync::SyncedTx& tx) {
                        t.putWhole(tx, id, at);
                        t.putWhole(tx, t.newId, at);
                        throw std::runtime_error("the operation stops");
                    }));
                } catch (const std::runtime_error&) {
                    refused = true;
                }
                QVERIFY(refused);
            } else if (form.startsWith("UPDATE OR "))
                sql(QStringLiteral("%1 %2 SET updated_at = updated_at + 1, sync_seq = sync_seq + 1 WHERE id = %3")
                        .arg(form, t.sqlName, key));
            else if (form == "INSERT OR IGNORE over the stored one")
                sql(QStringLiteral("INSERT OR IGNORE INTO %1 SELECT * FROM %1 WHERE id = %2").arg(t.sqlName, key));
            else if (form == "INSERT OR REPLACE over the stored one")
                sql(QStringLiteral("INSERT OR REPLACE INTO %1 SELECT * FROM %1 WHERE id = %2").arg(t.sqlName, key));
            else if (form == "INSERT ON CONFLICT DO NOTHING")
                sql(QStringLiteral("INSERT INTO %1 SELECT * FROM %1 WHERE id = %2 ON CONFLICT DO NOTHING")
                        .arg(t.sqlName, key));
            else if (form == "INSERT ON CONFLICT DO UPDATE")
                sql(QStringLiteral("INSERT INTO %1 SELECT * FROM %1 WHERE id = %2 "
                                   "ON CONFLICT (id) DO UPDATE SET updated_at = excluded.updated_at + 1")
                        .arg(t.sqlName, key));
            else if (form == "DELETE")
                sql(QStringLiteral("DELETE FROM %1 WHERE id = %2").arg(t.sqlName, key));
            else if (form == "DELETE by another connection") {
                // No notice reaches the models: the file's data version tells them.
                qv::test::SqliteFile other(db.path());
                other.exec(QStringLiteral("DELETE FROM %1 WHERE id = %2").arg(t.sqlName, key));
            } else
                QFAIL("unknown form");
        } catch (const std::exception& e) {
            QFAIL(qPrintable(QStringLiteral("the write was refused: ") + QString::fromUtf8(e.what())));
        }

        // The kept values first, before another connection opens the file.
        const QList<UpcomingVisit> keptFollowUps = keptList(c);
        QVERIFY(c.seen.errors.isEmpty());
        const qint64 keptAwaiting = qv::test::waitFor(readAwaitingBilling(db));
        const QList<AwaitingConsultation> keptConsultations = qv::test::waitFor(c.awaitingList.read());
        const QList<AwaitingBill> keptQueue = qv::test::waitFor(c.counter.billingQueue.awaitingBilling());
        const IndexRead keptPatients = indexRead(qv::test::waitFor(c.index.current()), c.now);

        const WholeRead whole = wholeRead(db.path(), c.f.keys, c.clock);
        QCOMPARE(keptFollowUps, whole.followUps);
        QVERIFY(whole.awaiting >= kBacklogVisits);
        QCOMPARE(keptAwaiting, whole.awaiting);
        QCOMPARE(keptConsultations, whole.consultations);
        QCOMPARE(keptQueue, whole.billingQueue);
        QCOMPARE(keptPatients, whole.patients);
    }

    // A poll asked after a change has been noticed answers with the change in it, although a
    // making of the queue that started before the change (and read the visits before it) is
    // still under way: the poll waits for a making of its own, which pollers asking with it
    // share. The awaiting count read with it agrees. The pool is held, so that the first
    // making has read the visits and waits to open them while the change is written and the
    // next polls ask. Several rounds, each after another connection's commit, so that every
    // first making reads and opens the whole list again.
    void aPollAfterAChangeAnswersWithTheChange_data() {
        QTest::addColumn<bool>("paying");
        QTest::newRow("a visit paid meanwhile is not listed") << true;
        QTest::newRow("a visit signed meanwhile is listed") << false;
    }
    void aPollAfterAChangeAnswersWithTheChange() {
        QFETCH(bool, paying);
        LongListClinic c;
        QCOMPARE(qv::test::waitFor(c.counter.billingQueue.keptAwaitingBilling())->size(), kLongList);
        for (int round = 0; round < 4; ++round) {
            const QString visit =
                paying ? QStringLiteral("vl%1").arg(round * 101) : QStringLiteral("v-signed-%1").arg(round);
            c.writtenElsewhere();
            qv::test::ThreadHolds holds;
            const qv::test::Gate pool = holds.holdPool();
            QCoro::Task<std::shared_ptr<const QList<AwaitingBill>>> first =
                c.counter.billingQueue.keptAwaitingBilling();
            QVERIFY(c.offTheDatabase());
            if (paying)
                c.pay(visit);
            else
                c.sign(visit);
            QCoro::Task<std::shared_ptr<const QList<AwaitingBill>>> second =
                c.counter.billingQueue.keptAwaitingBilling();
            QCoro::Task<std::shared_ptr<const QList<AwaitingBill>>> beside =
                c.counter.billingQueue.keptAwaitingBilling();
            QCoro::Task<qint64> counting = readAwaitingBilling(c.f.db);
            // The later polls have read the file's version and wait for a making.
            QVERIFY(c.offTheDatabase());
            QVERIFY(!first.isReady());
            *pool = true;
            const std::shared_ptr<const QList<AwaitingBill>> answer = qv::test::waitFor(std::move(second));
            QVERIFY2(lists(*answer, visit) != paying, qPrintable(QStringLiteral("round %1").arg(round)));
            QCOMPARE(answer->size(), qv::test::waitFor(std::move(counting)));
            // Asked together, they share one making.
            QCOMPARE(qv::test::waitFor(std::move(beside)), answer);
            // The first was asked before the change: the queue from before it.
            QVERIFY(lists(*qv::test::waitFor(std::move(first)), visit) == paying);
        }
    }

    // The doctor's awaiting list read with the awaiting count, as the desktop reads them: both
    // after a payment committed while an earlier read of the list was under way, and they agree.
    // The pool is held, so that the earlier read has read the visits and waits to open them
    // while the payment is written and the next read asks.
    void theDesktopsListAndCountReadTogetherAgree() {
        LongListClinic c;
        QCOMPARE(qv::test::waitFor(c.awaitingList.read()).size(), kLongList);
        for (int round = 0; round < 4; ++round) {
            const QString paid = QStringLiteral("vl%1").arg(round * 103 + 1);
            const QString signedNow = QStringLiteral("v-signed-%1").arg(round);
            c.writtenElsewhere();
            qv::test::ThreadHolds holds;
            const qv::test::Gate pool = holds.holdPool();
            QCoro::Task<QList<AwaitingConsultation>> first = c.awaitingList.read();
            QVERIFY(c.offTheDatabase());
            c.pay(paid);
            c.sign(signedNow);
            QCoro::Task<QList<AwaitingConsultation>> reading = c.awaitingList.read();
            QCoro::Task<qint64> counting = readAwaitingBilling(c.f.db);
            QVERIFY(c.offTheDatabase());
            QVERIFY(!first.isReady());
            *pool = true;
            const QList<AwaitingConsultation> list = qv::test::waitFor(std::move(reading));
            QCOMPARE(list.size(), qv::test::waitFor(std::move(counting)));
            QVERIFY(!lists(list, paid));
            QVERIFY(lists(list, signedNow));
            QCOMPARE(list, qv::test::waitFor(readAwaitingConsultations(c.f.db, c.f.keys)));
            // The earlier read was asked before the payment: the list from before it.
            const QList<AwaitingConsultation> before = qv::test::waitFor(std::move(first));
            QVERIFY(lists(before, paid));
            QVERIFY(!lists(before, signedNow));
        }
    }

    // A follow-ups view opened after a mark was written, while the list's read ahead (begun
    // before the mark, its rows read and being opened) is still under way, shows the mark at
    // once: it does not take the read ahead's list, which no later notice would correct. The
    // pool is held, so that the read ahead has read every row and waits to open them while
    // the mark is written and the view opens.
    void aFollowUpsViewOpenedAfterAMarkShowsIt() {
        LongListClinic c;
        for (int round = 0; round < 3; ++round) {
            const QString visit = QStringLiteral("vl%1").arg(kLongList - 1 - round * 7);
            const QString patient = QStringLiteral("pl%1").arg((kLongList - 1 - round * 7) % kLongListPatients);
            std::shared_ptr<FollowUpKeeper> keeper = keepFollowUps();
            qv::test::ThreadHolds holds;
            const qv::test::Gate pool = holds.holdPool();
            QCoro::Task<void> ahead = readFollowUpsAhead(c.f.db, c.f.keys, keeper);
            QVERIFY(c.offTheDatabase());
            qv::test::waitFor(c.f.db.insert(c.f.db.followUpMarks(),
                                            qv::test::markRow(visit, patient, QStringLiteral("DONE"), 50 + round)));
            auto view = watchUpcoming(c.f.db, c.f.keys, keeper);
            Collector<QList<UpcomingVisit>> seen;
            seen.attach(*view);
            QVERIFY(c.offTheDatabase());
            QVERIFY(!ahead.isReady());
            *pool = true;
            QTRY_VERIFY_WITH_TIMEOUT(!seen.values.isEmpty(), 60'000);
            QVERIFY(seen.errors.isEmpty());
            const QList<UpcomingVisit>& shown = seen.values.first();
            const auto entry = std::find_if(shown.cbegin(), shown.cend(),
                                            [&visit](const UpcomingVisit& e) { return e.visitId == visit; });
            QVERIFY(entry != shown.cend());
            QCOMPARE(entry->mark, domain::FollowUpMark::fromWire(QStringLiteral("DONE")));
            qv::test::waitFor(std::move(ahead));
        }
    }

    // A pulled change that an earlier build held back because its kept list refused the
    // write is stored by the next pass of this one, with the list built on the connection
    // as the workspace builds it, and the count of rows that could not be stored falls.
    void aChangeHeldByAnEarlierBuildIsStoredAtTheNextPass() {
        KeptClinic c;
        c.start();
        if (QTest::currentTestFailed())
            return;
        db::ClinicDatabase& db = c.f.db;
        const QJsonObject renamed = changeOf(QStringLiteral("patient"), c.patientRow("p1", 40));
        QJsonObject change = renamed;
        change.insert("entity", "patient");
        qv::test::waitFor(db.writeState(QString(db::stateKeys::kSyncQuarantine),
                                        QString::fromUtf8(QJsonDocument(QJsonArray{change}).toJson()), 1));
        qv::test::waitFor(db.writeState(QString(db::stateKeys::kSyncQuarantineReason),
                                        QStringLiteral("UNIQUE constraint failed: qv_follow_up_changes.patient_id"),
                                        1));

        qv::test::FakeCloud cloud;
        sync::SyncClient client(sync::SyncCredentials{"pc", cloud.baseUrl(), qv::test::kTenant, ""}, db,
                                [] { return qint64(1'700'000'000'000); });
        sync::appliers::registerAppliers(client, db);
        QCOMPARE(qv::test::waitFor(client.skippedRows()), qint64(1));
        cloud.queuePullPage(QJsonObject{{"changes", QJsonArray()}, {"head", 1}, {"cursor", 1}, {"hasMore", false}});
        const sync::SyncReport report = qv::test::waitFor(client.syncOnce());
        QVERIFY2(!report.error, qPrintable(report.error.value_or(QString())));
        QCOMPARE(report.applied, 1);
        QCOMPARE(qv::test::waitFor(client.skippedRows()), qint64(0));
        QCOMPARE(qv::test::waitFor(db.readState(QString(db::stateKeys::kSyncQuarantineReason))).value_or("<absent>"),
                 QString());
        const QList<db::Patient> stored =
            qv::test::waitFor(db.select(db.patients(), db::Query(db.patients().id.eq(QStringLiteral("p1")))));
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().updatedAt, qint64(40));

        const QList<UpcomingVisit> kept = keptList(c);
        QStringList names;
        for (const UpcomingVisit& entry : kept)
            if (entry.patientId == QLatin1String("p1"))
                names << entry.patientName;
        QCOMPARE(names, QStringList{"Name at 40"});
        cloud.stop();
    }
};

QTEST_GUILESS_MAIN(TestKeptModels)
#include "test_kept_models.moc"
