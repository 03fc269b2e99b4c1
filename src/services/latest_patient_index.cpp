#include "services/latest_patient_index.h"

#include "services/patient_reader.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent>

#include <atomic>
#include <stdexcept>

namespace qv::services {

namespace {

// The connection's trail of the patients whose live signed visits changed: a row per patient
// per change, written by temporary triggers inside the writing statement, so every form of
// write is in it (the program's own, the pull's upsert, tombstones, raw SQL, a row replaced
// on its key). Every index on the connection reads it from its own last row; nothing of it is
// stored in the clinic file.
constexpr auto kTrail = "qv_index_visit_trail";
// Where each index on the connection has read the trail to: the rows every one of them has
// taken are removed. An index that falls more than kTrailLimit rows behind (one that is gone
// without saying so, or one nobody asks) is struck off, and builds whole when next asked, so
// the trail never holds more than that many rows beyond what the indexes ask for.
constexpr auto kTrailReaders = "qv_index_visit_trail_readers";
constexpr qint64 kTrailLimit = 4096;

// Where the trail stands after a job: the data version and its last row.
struct TrailPosition {
    qint64 dataVersion = 0;
    qint64 lastRow = 0;
};

// What a refresh read: the new last visit of every patient in the trail since the kept
// index, or not whole (another connection wrote the file; the trail is gone) when only a
// build will do.
struct TrailRead {
    bool whole = false;
    TrailPosition at;
    QHash<QString, std::optional<qint64>> lastVisits;
};

// Patients read one by one through the visits' patient index; beyond this many a refresh
// walks the signed visits once instead.
constexpr qsizetype kPatientsReadOneByOne = 512;

// Notes that the reader has taken the trail up to `lastRow`, and removes the rows every reader
// has taken. The row at the lowest reader's place stays, so that the trail's row numbers never
// start again below a place a reader holds.
void takenUpTo(db::Transaction& tx, qint64 reader, qint64 lastRow) {
    const QString trail = QStringLiteral("temp.") + QLatin1String(kTrail);
    const QString readers = QStringLiteral("temp.") + QLatin1String(kTrailReaders);
    tx.rawStatement(QStringLiteral("INSERT OR REPLACE INTO %1 (reader, last_row) VALUES (?, ?)").arg(readers),
                    {reader, lastRow});
    const qint64 newest = tx.rawNumber(QStringLiteral("SELECT max(rowid) FROM %1").arg(trail)).value_or(0);
    tx.rawStatement(QStringLiteral("DELETE FROM %1 WHERE last_row < ?").arg(readers), {newest - kTrailLimit});
    tx.rawStatement(
        QStringLiteral("DELETE FROM %1 WHERE rowid < coalesce((SELECT min(last_row) FROM %2), ?)").arg(trail, readers),
        {newest});
}

// Makes the trail and its triggers on the connection when missing; gives where it stands,
// noted as the reader's place.
TrailPosition startTrail(db::Transaction& tx, const db::ClinicDatabase& d, qint64 reader) {
    const auto& visits = d.visits();
    const QString table = db::quoteName(visits.entityName());
    const QString patientId = db::quoteName(visits.patientId.name());
    const QString signedAt = db::quoteName(visits.signedAt.name());
    const QString deletedAt = db::quoteName(visits.deletedAt.name());
    const auto live = [&](const QString& row) {
        return QStringLiteral("%1.%2 IS NOT NULL AND %1.%3 IS NULL").arg(row, signedAt, deletedAt);
    };
    const auto note = [&](const QString& rows) {
        // A trigger's statements name no schema; the trail's name is no table's of the file.
        return QStringLiteral("INSERT INTO %1 (patient_id) VALUES %2;").arg(QLatin1String(kTrail), rows);
    };
    struct Trigger {
        QString name, event, when, body;
    };
    const QList<Trigger> triggers{
        {QStringLiteral("insert"), QStringLiteral("INSERT"), live(QStringLiteral("NEW")),
         note(QStringLiteral("(NEW.%1)").arg(patientId))},
        {QStringLiteral("update"), QStringLiteral("UPDATE"),
         QStringLiteral("(%1 OR %2) AND (OLD.%3 IS NOT NEW.%3 OR OLD.%4 IS NOT NEW.%4 OR OLD.%5 IS NOT NEW.%5)")
             .arg(live(QStringLiteral("OLD")), live(QStringLiteral("NEW")), patientId, signedAt, deletedAt),
         note(QStringLiteral("(OLD.%1), (NEW.%1)").arg(patientId))},
        {QStringLiteral("delete"), QStringLiteral("DELETE"), live(QStringLiteral("OLD")),
         note(QStringLiteral("(OLD.%1)").arg(patientId))},
    };
    // A row replaced on a clash of its key (INSERT OR REPLACE) is deleted without firing the
    // delete trigger unless this is on; the replaced visit may have been another patient's.
    tx.rawStatement(QStringLiteral("PRAGMA recursive_triggers = ON"));
    // No constraint: the trail's insert can never fail the write that fires it.
    tx.rawStatement(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS %1 (patient_id TEXT)").arg(QLatin1String(kTrail)));
    tx.rawStatement(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS %1 (reader INTEGER PRIMARY KEY, last_row INTEGER)")
                        .arg(QLatin1String(kTrailReaders)));
    for (const Trigger& t : triggers)
        tx.rawStatement(
            QStringLiteral("CREATE TEMP TRIGGER IF NOT EXISTS %1_%2 AFTER %3 ON main.%4 WHEN %5 BEGIN %6 END")
                .arg(QLatin1String(kTrail), t.name, t.event, table, t.when, t.body));
    const TrailPosition at{
        tx.rawNumber(QStringLiteral("PRAGMA main.data_version")).value_or(0),
        tx.rawNumber(QStringLiteral("SELECT max(rowid) FROM temp.%1").arg(QLatin1String(kTrail))).value_or(0)};
    takenUpTo(tx, reader, at.lastRow);
    return at;
}

// The trail after `from`, and the last visit now of each patient it names; the reader's place
// moved past what it read.
TrailRead readTrail(db::Transaction& tx, const db::ClinicDatabase& d, TrailPosition from, qint64 reader) {
    TrailRead read;
    read.at.dataVersion = tx.rawNumber(QStringLiteral("PRAGMA main.data_version")).value_or(0);
    const bool made = tx.rawNumber(QStringLiteral("SELECT count(*) FROM sqlite_temp_master WHERE name = ?"),
                                   {QString::fromLatin1(kTrailReaders)})
                          .value_or(0) > 0;
    if (!made || read.at.dataVersion != from.dataVersion)
        return read;
    // A reader struck off for falling behind may have lost rows it had not read.
    const std::optional<qint64> place = tx.rawNumber(
        QStringLiteral("SELECT last_row FROM temp.%1 WHERE reader = ?").arg(QLatin1String(kTrailReaders)), {reader});
    if (place != from.lastRow)
        return read;
    read.whole = true;
    read.at.lastRow = from.lastRow;
    tx.rawSelectEach(QStringLiteral("SELECT rowid, patient_id FROM temp.%1 WHERE rowid > ?").arg(QLatin1String(kTrail)),
                     {from.lastRow}, [&read](const db::RowCursor& row) {
                         qint64 at = 0;
                         row.read(0, at);
                         read.at.lastRow = std::max(read.at.lastRow, at);
                         std::optional<QString> patientId;
                         row.read(1, patientId);
                         if (patientId)
                             read.lastVisits.insert(*patientId, std::nullopt);
                     });
    takenUpTo(tx, reader, read.at.lastRow);
    if (read.lastVisits.isEmpty())
        return read;
    const auto& visits = d.visits();
    const QString signedVisits =
        QStringLiteral("FROM %1 WHERE %2 IS NULL AND %3 IS NOT NULL")
            .arg(db::quoteName(visits.entityName()), visits.deletedAt.qualified(), visits.signedAt.qualified());
    if (read.lastVisits.size() <= kPatientsReadOneByOne) {
        const QString sql = QStringLiteral("SELECT max(%1) %2 AND %3 = ?")
                                .arg(visits.signedAt.qualified(), signedVisits, visits.patientId.qualified());
        for (auto it = read.lastVisits.begin(); it != read.lastVisits.end(); ++it)
            it.value() = tx.rawNumber(sql, {it.key()});
        return read;
    }
    tx.rawSelectEach(QStringLiteral("SELECT %1, %2 ").arg(visits.patientId.qualified(), visits.signedAt.qualified()) +
                         signedVisits,
                     {}, [&read](const db::RowCursor& row) {
                         QString patientId;
                         row.read(0, patientId);
                         const auto found = read.lastVisits.find(patientId);
                         if (found == read.lastVisits.end())
                             return;
                         qint64 at = 0;
                         row.read(1, at);
                         if (!*found || **found < at)
                             *found = at;
                     });
    return read;
}

// The jobs, made outside the coroutine (a capturing lambda inside a co_await expression is
// destroyed twice).
QCoro::Task<TrailPosition> startTrailJob(db::ClinicDatabase& db, qint64 reader) {
    const db::ClinicDatabase* d = &db;
    return db.run([d, reader](db::Transaction& tx) { return startTrail(tx, *d, reader); });
}

QCoro::Task<TrailRead> readTrailJob(db::ClinicDatabase& db, TrailPosition from, qint64 reader) {
    const db::ClinicDatabase* d = &db;
    return db.run([d, from, reader](db::Transaction& tx) { return readTrail(tx, *d, from, reader); });
}

// Each index's own name among the trail's readers: never used twice in the program's run.
qint64 newTrailReader() {
    static std::atomic<qint64> last{0};
    return ++last;
}

} // namespace

LatestPatientIndex::LatestPatientIndex(db::ClinicDatabase& db, security::TenantKeys keys, Build build, QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_keys(std::move(keys))
    , m_build(build ? std::move(build) : Build(&PatientIndex::build))
    , m_trailReader(newTrailReader()) {
    // A write's notice reaches the loop before the writer resumes, so whoever searches after
    // a write finds the kept index out of date.
    connect(&db, &db::ClinicDatabase::tablesChanged, this,
            [this, whole = QSet<QString>{db.patients().entityName(), db.patientFlags().entityName()},
             visits = db.visits().entityName()](const QSet<QString>& changed) {
                if (changed.intersects(whole))
                    ++m_notices;
                if (changed.contains(visits))
                    ++m_visitNotices;
            });
}

LatestPatientIndex::~LatestPatientIndex() {
    m_closing = true;
    emit buildEnded();
}

QCoro::Task<PatientIndex> LatestPatientIndex::current() {
    return currentOf(QPointer<LatestPatientIndex>(this));
}

QCoro::Task<PatientIndex> LatestPatientIndex::currentOf(QPointer<LatestPatientIndex> self) {
    for (;;) {
        if (!self || self->m_closing)
            throw std::runtime_error("The patient index has closed.");
        const bool wholeKept = self->m_kept && self->m_keptAsOf == self->m_notices;
        if (wholeKept && self->m_keptVisitsAsOf == self->m_visitNotices) {
            PatientIndex index = *self->m_kept;
            co_return index;
        }
        if (self->m_building) {
            co_await qCoro(self.data(), &LatestPatientIndex::buildEnded);
            continue;
        }
        // Counted before the first job is posted: a write queued before it is read by it,
        // and its notice, arriving later, only makes the next ask read again.
        const quint64 asOf = self->m_notices;
        const quint64 visitsAsOf = self->m_visitNotices;
        self->m_building = true;
        std::optional<PatientIndex> made;
        TrailPosition trail;
        std::exception_ptr failure;
        try {
            if (wholeKept) {
                // Only visits were written: the kept index takes the new last visits.
                QCoro::Task<TrailRead> reading = readTrailJob(
                    self->m_db, TrailPosition{self->m_trailVersion, self->m_trailRow}, self->m_trailReader);
                TrailRead read = co_await std::move(reading);
                if (self && !self->m_closing && read.whole) {
                    trail = read.at;
                    // Off the UI loop: the walk copies every entry of a large clinic's index.
                    QFuture<PatientIndex> patching = QtConcurrent::run(
                        QThreadPool::globalInstance(),
                        [](const PatientIndex& kept, const QHash<QString, std::optional<qint64>>& lastVisits) {
                            return kept.withLastVisits(lastVisits);
                        },
                        *self->m_kept, std::move(read.lastVisits));
                    co_await qCoro(patching).waitForFinished();
                    made.emplace(patching.takeResult());
                }
            }
            if (!made && self && !self->m_closing) {
                ++self->m_builds;
                // The trail's job is posted before the build's reads (jobs run in order), so
                // a write the build does not see is in the trail, which the next refresh
                // reads. Both are awaited whatever either gives.
                QCoro::Task<TrailPosition> starting = startTrailJob(self->m_db, self->m_trailReader);
                QCoro::Task<PatientIndex> building = self->m_build(self->m_db, self->m_keys);
                std::exception_ptr trailFailure;
                try {
                    trail = co_await std::move(starting);
                } catch (...) {
                    trailFailure = std::current_exception();
                }
                made.emplace(co_await std::move(building));
                if (trailFailure) {
                    made.reset();
                    std::rethrow_exception(trailFailure);
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || self->m_closing) {
            if (failure)
                std::rethrow_exception(failure);
            if (!made)
                throw std::runtime_error("The patient index has closed.");
            PatientIndex index = std::move(*made);
            co_return index;
        }
        self->m_building = false;
        if (made) {
            // An older index never replaces a newer one (only one is made at a time, in order).
            self->m_kept = *made;
            self->m_keptAsOf = asOf;
            self->m_keptVisitsAsOf = visitsAsOf;
            self->m_trailVersion = trail.dataVersion;
            self->m_trailRow = trail.lastRow;
        }
        emit self->buildEnded();
        if (failure)
            std::rethrow_exception(failure);
        if (self->m_keptAsOf == self->m_notices && self->m_keptVisitsAsOf == self->m_visitNotices) {
            PatientIndex index = *self->m_kept;
            co_return index;
        }
        // Written to meanwhile: the askers share the next one.
    }
}

} // namespace qv::services
