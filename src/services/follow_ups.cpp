#include "services/follow_ups.h"

#include "async/single_flight.h"
#include "domain/patient_age.h"

#include <QCoroFuture>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qv::services {

namespace {

const QString kSigned = QStringLiteral("SIGNED");

// The visits whose follow-up day may lie within [from, to], found through the index of
// visits by status and day without walking it: a stored text reads as a day when, once
// trimmed, it is four digits, a dash, two digits, a dash and two digits. So a text that
// reads as a day within the bounds either starts with a space (below "1" when the space
// is ASCII, at or above U+0080 when not) or a year's leading zero (below "1"), or it is
// that day's own text, perhaps with spaces after it: from `from` up to `to` followed by
// the highest character. Values stored as other types than text sort below or above every
// text and fall in the first two ranges. Reading every candidate's day then keeps exactly
// the visits in the bounds.
db::Expr mayFallWithin(const db::VisitsTable& visits, const std::optional<QString>& from,
                       const std::optional<QString>& to) {
    const QString table = db::quoteName(visits.entityName());
    const QString day = db::quoteName(visits.followUpDate.name());
    const QString status = db::quoteName(visits.status.name());
    const QString signedWithDay =
        QStringLiteral("SELECT rowid FROM %1 WHERE %2 = ? AND %3 IS NOT NULL").arg(table, status, day);
    QString inBounds = signedWithDay;
    db::DbValues args{kSigned};
    if (from) {
        inBounds += QStringLiteral(" AND %1 >= ?").arg(day);
        args << *from;
    }
    if (to) {
        inBounds += QStringLiteral(" AND %1 <= ?").arg(day);
        args << *to + QStringLiteral("\U0010FFFF");
    }
    const QString belowDigits = signedWithDay + QStringLiteral(" AND %1 < ?").arg(day);
    const QString aboveAscii = signedWithDay + QStringLiteral(" AND %1 >= ?").arg(day);
    args << kSigned << QStringLiteral("1") << kSigned << QString(QChar(0x80));
    return db::Expr::fragment(QStringLiteral("%1.rowid IN (%2 UNION ALL %3 UNION ALL %4)")
                                  .arg(db::quoteName(visits.aliasedName()), inBounds, belowDigits, aboveAscii),
                              args);
}

// What a follow-up entry is made of, as stored: only the columns the entries show.
struct FollowUpRow {
    QString visitId;
    QString patientId;
    QString doctorUserId;
    std::optional<QString> followUpDate;
    std::optional<QByteArray> diagnosis;
    QString patientCode;
    QByteArray name;
    QByteArray mobile;
    std::optional<qint64> ageYears;
    std::optional<qint64> ageMonths;
    std::optional<QByteArray> dob;
    std::optional<QString> markStatus; // absent without a live mark
    std::optional<qint64> markedAt;
    // Where the row falls in the statement's order: the stored day (text before bytes),
    // the creation time, the row.
    bool dayIsBytes = false;
    QByteArray dayBytes;
    std::optional<qint64> createdAt;
    qint64 rowid = 0;
};

// The one follow-up statement: each live signed visit with a follow-up date that no other
// live visit of its patient is newer than, with its live patient and its live mark; only
// among the candidates when given (signed visits with a day, or any visits when not
// ordered). Each row is read in place into the few values shown and its place in the
// order; unordered, the rows come in no given order.
QList<FollowUpRow> selectFollowUpRows(db::Transaction& tx, const db::ClinicDatabase& d, const db::Expr& candidates = {},
                                      bool ordered = true) {
    const auto& visits = d.visits();
    const auto& patients = d.patients();
    const auto& marks = d.followUpMarks();
    const db::VisitsTable newer = visits.aliasCopy(QStringLiteral("newer_visit"));

    const db::Expr newerExists = db::Expr::fragment(
        QStringLiteral("EXISTS (SELECT 1 FROM ") + db::quoteName(visits.entityName()) + QStringLiteral(" AS ") +
        db::quoteName(newer.aliasedName()) + QStringLiteral(" WHERE ") + newer.patientId.qualified() +
        QStringLiteral(" = ") + visits.patientId.qualified() + QStringLiteral(" AND ") + newer.deletedAt.qualified() +
        QStringLiteral(" IS NULL AND ") + newer.createdAt.qualified() + QStringLiteral(" > ") +
        visits.createdAt.qualified() + QLatin1Char(')'));
    // Ordered candidates are signed visits with a day already; their list leads the search
    // then. Other candidates are narrowed to those, and lead the search themselves: the
    // status is compared without the index of visits by status and day (the unary plus).
    db::Expr signedWithDay = visits.status.eq(kSigned) && visits.followUpDate.isNotNull();
    if (!candidates.isEmpty() && ordered)
        signedWithDay = candidates;
    else if (!candidates.isEmpty())
        signedWithDay =
            candidates &&
            db::Expr::fragment(QStringLiteral("+") + visits.status.qualified() + QStringLiteral(" = ?"), {kSigned}) &&
            visits.followUpDate.isNotNull();
    const db::Expr keep =
        signedWithDay && visits.deletedAt.isNull() && visits.followUpDate.ne(QString()) && !newerExists;
    const db::Expr patientOn = patients.id.eq(visits.patientId) && patients.deletedAt.isNull();
    const db::Expr markOn = marks.id.eq(visits.id) && marks.deletedAt.isNull();

    const QStringList columns{
        visits.id.qualified(),           visits.patientId.qualified(),
        visits.doctorUserId.qualified(), visits.followUpDate.qualified(),
        visits.diagnosis.qualified(),    patients.patientCode.qualified(),
        patients.name.qualified(),       patients.mobile.qualified(),
        patients.ageYears.qualified(),   patients.ageMonths.qualified(),
        patients.dob.qualified(),        marks.id.qualified(),
        marks.status.qualified(),        marks.markedAt.qualified(),
        visits.createdAt.qualified(),    db::quoteName(visits.aliasedName()) + QStringLiteral(".rowid")};
    // Equal days and creation times in the order of the visits' rows, as the walk of the
    // index by day gives them.
    QString sql = QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") +
                  db::quoteName(visits.entityName()) + QStringLiteral(" JOIN ") + db::quoteName(patients.entityName()) +
                  QStringLiteral(" ON ") + patientOn.sql() + QStringLiteral(" LEFT JOIN ") +
                  db::quoteName(marks.entityName()) + QStringLiteral(" ON ") + markOn.sql() +
                  QStringLiteral(" WHERE ") + keep.sql();
    if (ordered)
        sql += QStringLiteral(" ORDER BY ") + visits.followUpDate.qualified() + QStringLiteral(", ") +
               visits.createdAt.qualified() + QStringLiteral(", ") + db::quoteName(visits.aliasedName()) +
               QStringLiteral(".rowid");
    QList<FollowUpRow> rows;
    tx.rawSelectEach(sql, patientOn.args() + markOn.args() + keep.args(), [&rows](const db::RowCursor& row) {
        FollowUpRow r;
        r.visitId = row.required<QString>(0);
        r.patientId = row.required<QString>(1);
        r.doctorUserId = row.required<QString>(2);
        if (const std::optional<QByteArrayView> text = row.textInPlace(3)) {
            r.dayBytes = text->toByteArray();
        } else if (const std::optional<QByteArrayView> bytes = row.bytesInPlace(3)) {
            r.dayIsBytes = true;
            r.dayBytes = bytes->toByteArray();
        }
        row.read(3, r.followUpDate);
        row.read(4, r.diagnosis);
        r.patientCode = row.required<QString>(5);
        r.name = row.required<QByteArray>(6);
        r.mobile = row.required<QByteArray>(7);
        row.read(8, r.ageYears);
        row.read(9, r.ageMonths);
        row.read(10, r.dob);
        if (!row.isNull(11)) {
            r.markStatus = row.required<QString>(12);
            r.markedAt = row.required<qint64>(13);
        }
        row.read(14, r.createdAt);
        r.rowid = row.required<qint64>(15);
        rows << std::move(r);
    });
    return rows;
}

QCoro::Task<QList<FollowUpRow>> followUpRows(db::ClinicDatabase& db, std::optional<QString> from,
                                             std::optional<QString> to) {
    const db::ClinicDatabase* d = &db;
    return db.run([d, from, to](db::Transaction& tx) {
        return selectFollowUpRows(tx, *d, from || to ? mayFallWithin(d->visits(), from, to) : db::Expr());
    });
}

// The entry a row makes, its values opened; nothing when its day is not a real day or
// lies outside [from, to].
std::optional<UpcomingVisit> entryOf(const FollowUpRow& row, const security::TenantKeys& keys,
                                     const std::optional<QString>& from, const std::optional<QString>& to,
                                     bool openDiagnosis) {
    const std::optional<QString> day = domain::parseFollowUpDate(row.followUpDate);
    if (!day)
        return std::nullopt;
    if ((from && *day < *from) || (to && *day > *to))
        return std::nullopt;
    UpcomingVisit entry;
    entry.visitId = row.visitId;
    entry.patientId = row.patientId;
    entry.patientCode = row.patientCode;
    entry.patientName = security::openField(keys, row.name).value_or(QString());
    entry.patientMobile = security::openField(keys, row.mobile).value_or(QString());
    entry.doctorUserId = row.doctorUserId;
    entry.followUpDate = *day;
    if (openDiagnosis)
        entry.diagnosis = security::openField(keys, row.diagnosis);
    entry.ageYears = row.ageYears;
    entry.ageMonths = row.ageMonths;
    entry.dob = security::openField(keys, row.dob);
    if (row.markStatus) {
        entry.mark = domain::FollowUpMark::fromWire(*row.markStatus);
        entry.markedAt = row.markedAt;
    }
    return entry;
}

QCoro::Task<QList<UpcomingVisit>> readBounded(db::ClinicDatabase& db, security::TenantKeys keys,
                                              std::optional<QString> from, std::optional<QString> to) {
    const QList<FollowUpRow> rows = co_await followUpRows(db, from, to);
    QList<UpcomingVisit> list;
    for (const FollowUpRow& row : rows)
        if (std::optional<UpcomingVisit> entry = entryOf(row, keys, from, to, false))
            list << std::move(*entry);
    co_return list;
}

// ---- the desktop's kept list
//
// The watched list is kept in memory and, after a change, read again only for the
// patients whose rows changed. Which patients those are is logged by triggers of the
// connection's own (in its temporary schema, never in the file), inside the writing
// transaction: every insert, update and delete of visits, patients and follow_up_marks
// logs the patient of the old and of the new row (a mark, the patient of its visit). An
// entry depends only on its visit, the other visits of its patient, the patient and the
// visit's mark, so those patients' entries, read again, are all that can have changed.
// A commit by another connection to the file (SQLite's data version), or a log made anew
// (a connection opened again), makes the next read a whole one.

// The log: one row per patient, its sequence number raised at each change of theirs.
const QString kChangeLog = QStringLiteral("qv_follow_up_changes");
const QString kChangeLogState = QStringLiteral("qv_follow_up_changes_state");

// How far a kept list has read the log.
struct LogPosition {
    QByteArray generation; // of the log
    qint64 dataVersion = 0;
    qint64 sequence = 0;
    bool operator==(const LogPosition&) const = default;
};

// The first column of the first row, or nothing when there is no row.
std::optional<db::DbValue> firstValue(db::Transaction& tx, const QString& sql, const db::DbValues& args = {}) {
    std::optional<db::DbValue> value;
    tx.rawSelectEach(sql, args, [&](const db::RowCursor& row) {
        if (!value)
            value = row.value(0);
    });
    return value;
}

qint64 numberOf(const std::optional<db::DbValue>& value) {
    const qint64* number = value ? std::get_if<qint64>(&*value) : nullptr;
    return number ? *number : 0;
}

// The log, its state and the triggers that fill it, made in one transaction.
void buildChangeLog(db::Transaction& tx, const db::ClinicDatabase& d) {
    const QString visits = db::quoteName(d.visits().entityName());
    const QString patients = db::quoteName(d.patients().entityName());
    const QString marks = db::quoteName(d.followUpMarks().entityName());
    const QString visitPatient = db::quoteName(d.visits().patientId.name());
    const QString visitId = db::quoteName(d.visits().id.name());
    const QString patientId = db::quoteName(d.patients().id.name());
    const QString markId = db::quoteName(d.followUpMarks().id.name());
    // Trigger bodies name their tables unqualified; the log is found in the temporary schema.
    // A body must never fail the write that fires it, and SQLite runs it under the outer
    // statement's conflict handling (an upsert's, an OR clause's), so an OR REPLACE of its
    // own cannot be relied on: a patient's row is deleted, then the distinct patients are
    // inserted anew, which gives them new sequence numbers and can never clash.
    const auto logValues = [](const QString& a, const QString& b) {
        return QStringLiteral("DELETE FROM %1 WHERE patient_id IN (%2, %3); "
                              "INSERT INTO %1 (patient_id) SELECT %2 WHERE %2 IS NOT NULL "
                              "UNION SELECT %3 WHERE %3 IS NOT NULL; ")
            .arg(kChangeLog, a, b);
    };
    const auto logMarkOf = [&](const QString& ids) {
        const QString patientsOf =
            QStringLiteral("SELECT %1 FROM %2 WHERE %3 IN (%4)").arg(visitPatient, visits, visitId, ids);
        return QStringLiteral(
                   "DELETE FROM %1 WHERE patient_id IN (%2); "
                   "INSERT INTO %1 (patient_id) SELECT DISTINCT %3 FROM %4 WHERE %5 IN (%6) AND %3 IS NOT NULL; ")
            .arg(kChangeLog, patientsOf, visitPatient, visits, visitId, ids);
    };
    struct Trigger {
        QString name, event, table, body;
    };
    QList<Trigger> triggers;
    for (const QString& event : {QStringLiteral("INSERT"), QStringLiteral("UPDATE"), QStringLiteral("DELETE")}) {
        const QString oldRow = event == QLatin1String("INSERT") ? QStringLiteral("NEW") : QStringLiteral("OLD");
        const QString newRow = event == QLatin1String("DELETE") ? QStringLiteral("OLD") : QStringLiteral("NEW");
        const QString suffix = event.toLower();
        triggers << Trigger{QStringLiteral("visits_") + suffix, event, visits,
                            logValues(oldRow + QLatin1Char('.') + visitPatient,
                                      newRow + QLatin1Char('.') + visitPatient)}
                 << Trigger{QStringLiteral("patients_") + suffix, event, patients,
                            logValues(oldRow + QLatin1Char('.') + patientId, newRow + QLatin1Char('.') + patientId)}
                 << Trigger{QStringLiteral("marks_") + suffix, event, marks,
                            logMarkOf(oldRow + QLatin1Char('.') + markId + QStringLiteral(", ") + newRow +
                                      QLatin1Char('.') + markId)};
    }
    // A row replaced on a clash of its key (INSERT OR REPLACE) is deleted without firing
    // the delete triggers unless this is on; it may have named another patient.
    tx.rawStatement(QStringLiteral("PRAGMA recursive_triggers = ON"));
    tx.transaction([&](db::Transaction& inner) {
        // AUTOINCREMENT: a number once given is never given again, also after its row went.
        inner.rawStatement(QStringLiteral("CREATE TEMP TABLE %1 (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                                          "patient_id TEXT UNIQUE)")
                               .arg(kChangeLog));
        inner.rawStatement(QStringLiteral("CREATE TEMP TABLE %1 (generation BLOB)").arg(kChangeLogState));
        inner.rawStatement(
            QStringLiteral("INSERT INTO temp.%1 (generation) VALUES (randomblob(16))").arg(kChangeLogState));
        for (const Trigger& t : triggers)
            inner.rawStatement(QStringLiteral("CREATE TEMP TRIGGER %1_%2 AFTER %3 ON main.%4 BEGIN %5END")
                                   .arg(kChangeLog, t.name, t.event, t.table, t.body));
    });
}

// A log naming more patients than this is emptied under a new generation, so that every list
// kept from it reads whole once: however long the program runs, the log never names more.
constexpr qint64 kChangeLogLimit = 4096;

// Where the log stands now, made first when the connection has none.
LogPosition logPosition(db::Transaction& tx, const db::ClinicDatabase& d) {
    LogPosition position;
    // Changes committed by another connection to the file raise its data version.
    position.dataVersion = numberOf(firstValue(tx, QStringLiteral("PRAGMA main.data_version")));
    const bool built = numberOf(firstValue(tx, QStringLiteral("SELECT count(*) FROM sqlite_temp_master WHERE name = ?"),
                                           {kChangeLogState})) > 0;
    if (!built) {
        buildChangeLog(tx, d);
    } else if (numberOf(firstValue(tx, QStringLiteral("SELECT count(*) FROM temp.%1").arg(kChangeLog))) >
               kChangeLogLimit) {
        tx.transaction([](db::Transaction& inner) {
            inner.rawStatement(QStringLiteral("DELETE FROM temp.%1").arg(kChangeLog));
            inner.rawStatement(QStringLiteral("UPDATE temp.%1 SET generation = randomblob(16)").arg(kChangeLogState));
        });
    }
    const std::optional<db::DbValue> generation =
        firstValue(tx, QStringLiteral("SELECT generation FROM temp.%1").arg(kChangeLogState));
    if (generation)
        if (const QByteArray* bytes = std::get_if<QByteArray>(&*generation))
            position.generation = *bytes;
    position.sequence = numberOf(firstValue(tx, QStringLiteral("SELECT max(seq) FROM temp.%1").arg(kChangeLog)));
    return position;
}

// What one read of a kept list brings from the worker.
struct KeptRows {
    LogPosition position;
    bool whole = true;
    QSet<QString> changed; // the patients read again, when not whole
    QList<FollowUpRow> rows;
    // A whole read of a large list is made in parts (see readWholeInParts): the stored days
    // that start the parts after the first, whose rows are not read yet.
    QStringList partsFrom;
};

// A whole read is made in parts of about this many follow-ups, each in a transaction of its
// own, so that a clinic of many years does not hold the worker (and every write and read
// behind it) for the seconds the whole list takes.
constexpr qsizetype kPartRows = 1500;

// The visits signed with a day, stored as text, from `from` (when given) up to `below`
// (when given): a part of a whole read, found through the index of visits by status and day.
// Days stored as other types fall in the first part (numbers) or the last (bytes).
db::Expr inPart(const db::VisitsTable& visits, const std::optional<QString>& from,
                const std::optional<QString>& below) {
    QString sql = QStringLiteral("SELECT rowid FROM %1 WHERE %2 = ? AND %3 IS NOT NULL")
                      .arg(db::quoteName(visits.entityName()), db::quoteName(visits.status.name()),
                           db::quoteName(visits.followUpDate.name()));
    db::DbValues args{kSigned};
    if (from) {
        sql += QStringLiteral(" AND %1 >= ?").arg(db::quoteName(visits.followUpDate.name()));
        args << *from;
    }
    if (below) {
        sql += QStringLiteral(" AND %1 < ?").arg(db::quoteName(visits.followUpDate.name()));
        args << *below;
    }
    return db::Expr::fragment(QStringLiteral("%1.rowid IN (%2)").arg(db::quoteName(visits.aliasedName()), sql), args);
}

// The stored days that split the signed visits with a day into parts of about kPartRows,
// in order; none when they make one part. Read from the index alone.
QStringList partStarts(db::Transaction& tx, const db::ClinicDatabase& d) {
    const auto& visits = d.visits();
    const QString day = db::quoteName(visits.followUpDate.name());
    QStringList starts;
    qsizetype inThisPart = 0;
    tx.rawSelectEach(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ? AND %1 IS NOT NULL ORDER BY %1")
                         .arg(day, db::quoteName(visits.entityName()), db::quoteName(visits.status.name())),
                     {kSigned}, [&](const db::RowCursor& row) {
                         ++inThisPart;
                         if (inThisPart < kPartRows)
                             return;
                         // A part starts at a day of its own, stored as text.
                         const std::optional<QByteArrayView> text = row.textInPlace(0);
                         if (!text)
                             return;
                         const QString start = QString::fromUtf8(*text);
                         if (!starts.isEmpty() && starts.last() == start)
                             return;
                         starts << start;
                         inThisPart = 0;
                     });
    return starts;
}

// The patients logged since a sequence number, and the rows of their follow-ups.
void readChangedSince(db::Transaction& tx, const db::ClinicDatabase& d, qint64 sequence, KeptRows& read) {
    const QString changedSql = QStringLiteral("SELECT patient_id FROM temp.%1 WHERE seq > ?").arg(kChangeLog);
    tx.rawSelectEach(changedSql, {sequence}, [&read](const db::RowCursor& row) {
        if (!row.isNull(0))
            read.changed.insert(row.required<QString>(0));
    });
    const db::Expr ofChanged = db::Expr::fragment(
        d.visits().patientId.qualified() + QStringLiteral(" IN (") + changedSql + QLatin1Char(')'), {sequence});
    read.rows = selectFollowUpRows(tx, d, ofChanged, false);
}

// Where the log stands and what changed since; a whole read, when since does not fit the log,
// is its first part only when inParts.
KeptRows readKeptRows(db::Transaction& tx, const db::ClinicDatabase& d, const std::optional<LogPosition>& since,
                      bool inParts) {
    KeptRows read;
    read.position = logPosition(tx, d);
    read.whole =
        !since || since->generation != read.position.generation || since->dataVersion != read.position.dataVersion;
    if (read.whole) {
        if (inParts)
            read.partsFrom = partStarts(tx, d);
        const std::optional<QString> below =
            read.partsFrom.isEmpty() ? std::nullopt : std::optional<QString>(read.partsFrom.first());
        read.rows = selectFollowUpRows(tx, d, below ? inPart(d.visits(), std::nullopt, below) : db::Expr(), false);
        return read;
    }
    if (since->sequence != read.position.sequence)
        readChangedSince(tx, d, since->sequence, read);
    return read;
}

// One part of a whole read after the first, and the file's data version as it was read.
struct PartRows {
    qint64 dataVersion = 0;
    QList<FollowUpRow> rows;
};

PartRows readPart(db::Transaction& tx, const db::ClinicDatabase& d, const std::optional<QString>& from,
                  const std::optional<QString>& below) {
    PartRows part;
    part.dataVersion = numberOf(firstValue(tx, QStringLiteral("PRAGMA main.data_version")));
    part.rows = selectFollowUpRows(tx, d, inPart(d.visits(), from, below), false);
    return part;
}

// Where an entry falls in the statement's order.
struct Place {
    bool dayIsBytes = false;
    QByteArray dayBytes;
    std::optional<qint64> createdAt;
    qint64 rowid = 0;
};

// SQLite's order of the stored days (text before bytes, each by its bytes), then of the
// creation times (nulls first), then of the rows.
bool placedBefore(const Place& a, const Place& b) {
    if (a.dayIsBytes != b.dayIsBytes)
        return !a.dayIsBytes;
    if (const int byDay = a.dayBytes.compare(b.dayBytes); byDay != 0)
        return byDay < 0;
    if (a.createdAt != b.createdAt)
        return a.createdAt < b.createdAt;
    return a.rowid < b.rowid;
}

// An entry read anew, with its place in the statement's order.
struct Fresh {
    Place place;
    UpcomingVisit entry;
};

// The entries rows make, their values opened, in the statement's order; throws
// ClinicalCryptoError when a value cannot be opened.
std::vector<Fresh> openRows(const QList<FollowUpRow>& rows, const security::TenantKeys& keys) {
    std::vector<Fresh> fresh;
    fresh.reserve(size_t(rows.size()));
    for (const FollowUpRow& row : rows) {
        if (std::optional<UpcomingVisit> entry = entryOf(row, keys, std::nullopt, std::nullopt, true))
            fresh.push_back(Fresh{Place{row.dayIsBytes, row.dayBytes, row.createdAt, row.rowid}, std::move(*entry)});
    }
    std::sort(fresh.begin(), fresh.end(),
              [](const Fresh& a, const Fresh& b) { return placedBefore(a.place, b.place); });
    return fresh;
}

// What opening rows on the pool gives back: the entries, or why they could not be opened.
struct Opened {
    std::vector<Fresh> fresh;
    std::exception_ptr error;
};

// Rows beyond this many are opened on the pool: a whole read of a large clinic opens four
// values for each of tens of thousands of follow-ups, too long to hold the UI loop.
constexpr qsizetype kOpenInPlace = 256;

QCoro::Task<std::vector<Fresh>> openFresh(QList<FollowUpRow> rows, security::TenantKeys keys) {
    if (rows.size() <= kOpenInPlace)
        co_return openRows(rows, keys);
    QFuture<Opened> opening = QtConcurrent::run(
        QThreadPool::globalInstance(),
        [](const QList<FollowUpRow>& stored, const security::TenantKeys& with) {
            try {
                return Opened{openRows(stored, with), nullptr};
            } catch (...) {
                return Opened{{}, std::current_exception()};
            }
        },
        std::move(rows), std::move(keys));
    co_await qCoro(opening).waitForFinished();
    Opened opened = opening.takeResult();
    if (opened.error)
        std::rethrow_exception(opened.error);
    std::vector<Fresh> fresh = std::move(opened.fresh);
    co_return fresh;
}

} // namespace

// A watched list's entries between its reads, with their places. Reads of several views
// may overlap: a read is taken in only when it starts from the list's position or reaches
// past it, else the list stays as it is (a newer read has been taken in). A read that fails
// leaves it as it was, so that the next read takes the same changes again.
class FollowUpKeeper {
public:
    FollowUpKeeper() = default;
    ~FollowUpKeeper() { QObject::disconnect(m_watching); }
    FollowUpKeeper(const FollowUpKeeper&) = delete;
    FollowUpKeeper& operator=(const FollowUpKeeper&) = delete;

    // Counts the change notices of what the list shows from now on (once: a keeper serves one
    // file), so that a view asking after a change never takes a first read that started before it.
    void watch(db::ClinicDatabase& db) {
        if (m_watching)
            return;
        m_watching = QObject::connect(
            &db, &db::ClinicDatabase::tablesChanged, &db,
            [this, watched = QSet<QString>{db.visits().entityName(), db.patients().entityName(),
                                           db.followUpMarks().entityName()}](const QSet<QString>& tables) {
                if (tables.intersects(watched))
                    m_firstRead.changed();
            });
    }

    std::optional<LogPosition> position() const { return m_position; }
    int wholeReads() const { return m_wholeReads; }
    qsizetype size() const { return m_list.size(); }
    bool forgotten() const { return m_forgotten; }

    void forget() {
        m_forgotten = true;
        m_position.reset();
        m_places.clear();
        m_places.shrink_to_fit();
        m_list = {};
    }

    // A whole read into a list that has none yet is shared by the views asking meanwhile.
    async::SingleFlight<QList<UpcomingVisit>>& firstRead() { return m_firstRead; }

    // Takes in a read that started at since, its rows opened as fresh.
    QList<UpcomingVisit> take(const KeptRows& read, std::vector<Fresh> fresh, const std::optional<LogPosition>& since) {
        if (m_forgotten)
            return {};
        if (m_position && !(since && *since == *m_position)) {
            // Another view's read was taken in meanwhile. A whole read stands on its own; a
            // read of changes covers the list only when it read the same log as far or further.
            const bool sameLog = read.position.generation == m_position->generation &&
                                 read.position.dataVersion == m_position->dataVersion;
            if (!sameLog ? !read.whole : read.position.sequence < m_position->sequence)
                return m_list;
        }
        if (!read.whole && fresh.empty() && read.changed.isEmpty()) {
            m_position = read.position;
            return m_list;
        }
        // The kept entries of the patients not read again, in order, with the fresh ones
        // merged in.
        std::vector<Place> places;
        QList<UpcomingVisit> list;
        const qsizetype kept = read.whole ? 0 : m_list.size();
        places.reserve(size_t(kept) + fresh.size());
        list.reserve(kept + qsizetype(fresh.size()));
        auto next = fresh.begin();
        for (qsizetype i = 0; i < kept; ++i) {
            if (read.changed.contains(m_list[i].patientId))
                continue;
            for (; next != fresh.end() && placedBefore(next->place, m_places[size_t(i)]); ++next) {
                places.push_back(std::move(next->place));
                list << std::move(next->entry);
            }
            places.push_back(m_places[size_t(i)]);
            list << m_list[i];
        }
        for (; next != fresh.end(); ++next) {
            places.push_back(std::move(next->place));
            list << std::move(next->entry);
        }
        m_places = std::move(places);
        m_list = list;
        m_position = read.position;
        if (read.whole)
            ++m_wholeReads;
        return list;
    }

private:
    QMetaObject::Connection m_watching;
    bool m_forgotten = false;
    int m_wholeReads = 0;
    async::SingleFlight<QList<UpcomingVisit>> m_firstRead;
    std::optional<LogPosition> m_position;
    std::vector<Place> m_places; // of m_list's entries, one each
    QList<UpcomingVisit> m_list;
};

namespace {

// The worker's jobs of a kept list's read, each made here and awaited by the reads below.

// Where the log stands and what changed since (or the first part of a whole read); when not
// inParts, a whole read is made at once.
QCoro::Task<KeptRows> keptRowsJob(db::ClinicDatabase& db, std::optional<LogPosition> since, bool inParts) {
    const db::ClinicDatabase* d = &db;
    return db.run([d, since, inParts](db::Transaction& tx) { return readKeptRows(tx, *d, since, inParts); });
}

QCoro::Task<PartRows> partJob(db::ClinicDatabase& db, std::optional<QString> from, std::optional<QString> below) {
    const db::ClinicDatabase* d = &db;
    return db.run([d, from, below](db::Transaction& tx) { return readPart(tx, *d, from, below); });
}

// Where the log stands, and the rows of the patients changed since started when it is the
// same log on the same file.
QCoro::Task<KeptRows> changedSinceJob(db::ClinicDatabase& db, LogPosition started) {
    const db::ClinicDatabase* d = &db;
    return db.run([d, started](db::Transaction& tx) {
        KeptRows since;
        since.position = logPosition(tx, *d);
        if (since.position.generation == started.generation && since.position.dataVersion == started.dataVersion &&
            since.position.sequence != started.sequence)
            readChangedSince(tx, *d, started.sequence, since);
        return since;
    });
}

// Reads the parts of a whole read after its first, then, in one more transaction, the
// patients changed meanwhile (on this connection: the log tells which), whose rows read in
// the parts are replaced. Nothing when the file was changed by another connection meanwhile
// or the log made anew: the parts may not fit together then. Nor when the list is let go of
// meanwhile (the session ended): the rest is not read.
QCoro::Task<std::optional<KeptRows>> readWholeInParts(db::ClinicDatabase& db, KeptRows read,
                                                      std::shared_ptr<const FollowUpKeeper> kept) {
    for (qsizetype i = 0; i < read.partsFrom.size(); ++i) {
        if (kept->forgotten())
            co_return std::nullopt;
        const std::optional<QString> from = read.partsFrom[i];
        const std::optional<QString> below =
            i + 1 < read.partsFrom.size() ? std::optional<QString>(read.partsFrom[i + 1]) : std::nullopt;
        PartRows part = co_await partJob(db, from, below);
        if (part.dataVersion != read.position.dataVersion)
            co_return std::nullopt;
        read.rows << std::move(part.rows);
    }
    const LogPosition started = read.position;
    KeptRows changed = co_await changedSinceJob(db, started);
    if (changed.position.generation != started.generation || changed.position.dataVersion != started.dataVersion)
        co_return std::nullopt;
    KeptRows whole;
    whole.position = changed.position;
    whole.whole = true;
    whole.rows.reserve(read.rows.size() + changed.rows.size());
    for (FollowUpRow& row : read.rows)
        if (!changed.changed.contains(row.patientId))
            whole.rows << std::move(row);
    whole.rows << std::move(changed.rows);
    co_return whole;
}

// A whole read that keeps finding the file changed by another connection between its parts
// is made in one transaction after this many tries.
constexpr int kPartedTries = 3;

QCoro::Task<QList<UpcomingVisit>> readKeptOnce(db::ClinicDatabase& db, security::TenantKeys keys,
                                               std::shared_ptr<FollowUpKeeper> kept) {
    const std::optional<LogPosition> since = kept->position();
    KeptRows read = co_await keptRowsJob(db, since, true);
    for (int tries = 1; read.whole && !read.partsFrom.isEmpty(); ++tries) {
        std::optional<KeptRows> whole = co_await readWholeInParts(db, read, kept);
        if (kept->forgotten())
            co_return {};
        if (whole) {
            read = std::move(*whole);
            break;
        }
        read = co_await keptRowsJob(db, since, tries < kPartedTries);
    }
    if (kept->forgotten())
        co_return {};
    const QList<FollowUpRow> rows = std::exchange(read.rows, {});
    std::vector<Fresh> fresh = co_await openFresh(rows, keys);
    co_return kept->take(read, std::move(fresh), since);
}

QCoro::Task<QList<UpcomingVisit>> readKept(db::ClinicDatabase& db, security::TenantKeys keys,
                                           std::shared_ptr<FollowUpKeeper> kept) {
    kept->watch(db);
    // Asked now: a first read that started before a change noticed since cannot answer.
    const quint64 asked = kept->firstRead().generation();
    if (kept->position())
        co_return co_await readKeptOnce(db, keys, kept);
    // The list's first read: views (and a read ahead) asking before it ends take its list
    // unless a change came between its start and their question, then read what changed
    // since as usual.
    db::ClinicDatabase* d = &db;
    const std::function<QCoro::Task<QList<UpcomingVisit>>()> first = [d, keys, kept] {
        return readKeptOnce(*d, keys, kept);
    };
    co_return co_await kept->firstRead().runAsOf(asked, first);
}

} // namespace

std::optional<QString> UpcomingVisit::age(qint64 nowMs) const {
    return domain::displayAge(dob, domain::AgeYears(ageYears), domain::AgeMonths(ageMonths), nowMs);
}

QCoro::Task<QList<UpcomingVisit>> readUpcoming(db::ClinicDatabase& db, security::TenantKeys keys,
                                               std::optional<QString> from, std::optional<QString> to) {
    return readBounded(db, std::move(keys), std::move(from), std::move(to));
}

std::shared_ptr<FollowUpKeeper> keepFollowUps() {
    return std::make_shared<FollowUpKeeper>();
}

int wholeReadsOf(const FollowUpKeeper& keeper) {
    return keeper.wholeReads();
}

qsizetype keptEntriesOf(const FollowUpKeeper& keeper) {
    return keeper.size();
}

void forgetFollowUps(FollowUpKeeper& keeper) {
    keeper.forget();
}

QCoro::Task<void> readFollowUpsAhead(db::ClinicDatabase& db, security::TenantKeys keys,
                                     std::shared_ptr<FollowUpKeeper> keeper) {
    if (!keeper->position())
        co_await readKept(db, keys, keeper);
}

std::unique_ptr<LiveView<QList<UpcomingVisit>>> watchUpcoming(db::ClinicDatabase& db, security::TenantKeys keys,
                                                              std::shared_ptr<FollowUpKeeper> keeper) {
    const QSet<QString> tables{db.visits().entityName(), db.patients().entityName(), db.followUpMarks().entityName()};
    db::ClinicDatabase* d = &db;
    std::shared_ptr<FollowUpKeeper> kept = keeper ? std::move(keeper) : keepFollowUps();
    return makeLiveView<QList<UpcomingVisit>>(db, tables, [d, keys, kept] { return readKept(*d, keys, kept); });
}

} // namespace qv::services
