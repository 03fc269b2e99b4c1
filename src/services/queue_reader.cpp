#include "services/queue_reader.h"

#include "async/single_flight.h"
#include "db/values.h"
#include "domain/patient_age.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

namespace qv::services {

namespace {

const QString kSigned = QStringLiteral("SIGNED");
const QString kPaid = QStringLiteral("PAID");

// What one queue read takes from the database, read in one worker job.
struct QueueData {
    QList<db::Token> tokens;
    QHash<QString, db::Patient> patients;
    QList<db::PatientFlag> flags; // of the queue's patients only
};

QueueData readQueueData(db::Transaction& tx, const db::ClinicDatabase& d, const QString& doctorUserId,
                        const QString& sessionDate) {
    QueueData data;
    const auto& sessions = d.queueSessions();
    QStringList sessionIds;
    for (const db::QueueSession& session :
         tx.select(sessions, db::Query(sessions.doctorUserId.eq(doctorUserId) && sessions.sessionDate.eq(sessionDate) &&
                                       sessions.deletedAt.isNull())))
        sessionIds << session.id;
    if (sessionIds.isEmpty())
        return data;

    const auto& tokens = d.tokens();
    data.tokens = tx.select(
        tokens, db::Query(tokens.sessionId.in(sessionIds) && tokens.deletedAt.isNull(), {tokens.number.asc()}));
    if (data.tokens.isEmpty())
        return data;

    QStringList patientIds;
    for (const db::Token& token : data.tokens) {
        if (!patientIds.contains(token.patientId))
            patientIds << token.patientId;
    }
    const auto& patients = d.patients();
    for (db::Patient& patient : tx.select(patients, db::Query(patients.id.in(patientIds))))
        data.patients.insert(patient.id, std::move(patient));
    const auto& flags = d.patientFlags();
    data.flags = tx.select(flags, db::Query(flags.patientId.in(patientIds) && flags.deletedAt.isNull()));
    return data;
}

QueueRow queueRowOf(const db::Token& token, const db::Patient& patient, const QStringList& flagLabels,
                    const security::TenantKeys& keys, qint64 nowMs) {
    const std::optional<domain::TokenStatus> status = domain::tokenStatusFromWire(token.status);
    if (!status) {
        throw db::RowReadError(QStringLiteral("Token %1 holds the status \"%2\", which this computer does not know.")
                                   .arg(token.number)
                                   .arg(token.status));
    }
    QueueRow row;
    row.tokenId = token.id;
    row.number = token.number;
    row.status = *status;
    row.name = security::openField(keys, patient.name).value_or(QString());
    row.patientCode = patient.patientCode;
    row.patientId = patient.id;
    if (const std::optional<QString> complaint = security::openField(keys, token.complaintText)) {
        const QString trimmed = complaint->trimmed();
        if (!trimmed.isEmpty())
            row.complaint = trimmed;
    }
    row.ageYears = patient.ageYears;
    const std::optional<QString> dob = security::openField(keys, patient.dob);
    if (const std::optional<domain::PatientAge> age = domain::ageFromDob(dob, nowMs))
        row.ageText = domain::formatAge(*age);
    else
        row.ageText = domain::formatAge(domain::AgeYears(patient.ageYears), domain::AgeMonths(patient.ageMonths));
    row.gender = patient.gender;
    row.flagLabels = flagLabels;
    return row;
}

} // namespace

std::optional<QString> QueueRow::ageLabel() const {
    return domain::shortAgeLabel(ageText, ageYears);
}

db::Expr awaitsBilling(const db::VisitsTable& visits, const db::BillsTable& bills) {
    const db::Expr paidBill = bills.visitId.eq(visits.id) && bills.deletedAt.isNull() && bills.status.eq(kPaid);
    QString from = db::quoteName(bills.entityName());
    if (bills.alias())
        from += QStringLiteral(" AS ") + db::quoteName(*bills.alias());
    const db::Expr noPaidBill = db::Expr::fragment(QStringLiteral("NOT EXISTS (SELECT 1 FROM ") + from +
                                                       QStringLiteral(" WHERE ") + paidBill.sql() + QLatin1Char(')'),
                                                   paidBill.args());
    return visits.deletedAt.isNull() && visits.status.eq(kSigned) && noPaidBill;
}

namespace {

// The kept awaiting visits live in the connection's temporary schema: one entry per visit
// with what the awaiting list and the pharmacy's billing queue show of it (sealed values
// still sealed) and the number of the change that last wrote it; the entries' state (the data
// version of the file when they were last known whole, their generation and the number of
// the last change); and the log of the entries that went, each with its change's number.
const QString kAwaitingSet = QStringLiteral("qv_awaiting_billing");
const QString kAwaitingSetState = QStringLiteral("qv_awaiting_billing_state");
const QString kAwaitingRemoved = QStringLiteral("qv_awaiting_billing_removed");

// Past this many logged removals the log is dropped and the entries get a new generation, so
// that every reader reads them whole once: the log never outgrows a few whole reads.
constexpr qint64 kRemovedLogLimit = 20'000;

// The entry's columns, in the order both the fill and readKeptAwaiting use, and the number
// of the change that wrote it, which only the fill and the triggers write.
const QString kEntryColumns = QStringLiteral(
    "visit_id, visit_row, signed_at, created_at, patient_id, token_id, doctor_user_id, suggested_amount_paise, "
    "diagnosis, notes, follow_up_date, medicine_count, patient_known, patient_name, patient_code, token_number");
const QString kChangeColumn = QStringLiteral("change_seq");
// The columns that place an entry in the readers' orders, as the log of removals keeps them.
const QString kKeyColumns = QStringLiteral("visit_id, visit_row, signed_at, created_at");
// The number of the change being made, as a statement of a trigger body or the fill reads it.
const QString kCurrentChange = QStringLiteral("(SELECT sequence FROM %1)").arg(kAwaitingSetState);

// The statement that inserts the entries of the visits that await billing, among those
// `within` selects when given (an SQL condition on the visits as "v"). Written out with
// literals, since a trigger binds no values; awaitsBilling is the same rule.
QString insertEntriesSql(const db::ClinicDatabase& d, const QString& within) {
    const auto& visits = d.visits();
    const auto& bills = d.bills();
    const auto& patients = d.patients();
    const auto& tokens = d.tokens();
    const auto& items = d.prescriptionItems();
    const auto col = [](const char* alias, const db::ColumnRef& column) {
        return QLatin1String(alias) + QLatin1Char('.') + db::quoteName(column.name());
    };
    const QString values = QStringList{col("v", visits.id),
                                       QStringLiteral("v.rowid"),
                                       col("v", visits.signedAt),
                                       col("v", visits.createdAt),
                                       col("v", visits.patientId),
                                       col("v", visits.tokenId),
                                       col("v", visits.doctorUserId),
                                       col("v", visits.suggestedAmountPaise),
                                       col("v", visits.diagnosis),
                                       col("v", visits.notes),
                                       col("v", visits.followUpDate),
                                       QStringLiteral("(SELECT count(*) FROM %1 AS i WHERE %2 = %3 AND %4 IS NULL)")
                                           .arg(db::quoteName(items.entityName()), col("i", items.visitId),
                                                col("v", visits.id), col("i", items.deletedAt)),
                                       col("p", patients.id) + QStringLiteral(" IS NOT NULL"),
                                       col("p", patients.name),
                                       col("p", patients.patientCode),
                                       col("t", tokens.number)}
                               .join(QStringLiteral(", "));
    const QString from = QStringLiteral("%1 AS v LEFT JOIN %2 AS p ON %3 = %4 LEFT JOIN %5 AS t ON %6 = %7")
                             .arg(db::quoteName(visits.entityName()), db::quoteName(patients.entityName()),
                                  col("p", patients.id), col("v", visits.patientId), db::quoteName(tokens.entityName()),
                                  col("t", tokens.id), col("v", visits.tokenId));
    const QString awaits =
        QStringLiteral("%1 IS NULL AND %2 = '%3' AND NOT EXISTS (SELECT 1 FROM %4 AS b WHERE %5 = %6 AND %7 IS NULL "
                       "AND %8 = '%9')")
            .arg(col("v", visits.deletedAt), col("v", visits.status), kSigned, db::quoteName(bills.entityName()),
                 col("b", bills.visitId), col("v", visits.id), col("b", bills.deletedAt), col("b", bills.status),
                 kPaid);
    return QStringLiteral("INSERT INTO %1 (%2, %3) SELECT %4, %5 FROM %6 WHERE ")
               .arg(kAwaitingSet, kEntryColumns, kChangeColumn, values, kCurrentChange, from) +
           (within.isEmpty() ? QString() : within + QStringLiteral(" AND ")) + awaits;
}

// The SQL that makes the entries right again for the visits whose ids `ids` gives (an SQL
// list over the trigger's OLD and NEW rows, or a query of visit ids), as the statements of a
// trigger body: number the change, log the entries it takes away, delete them, then insert
// those that await billing, each once. None of the tables written has a constraint that
// could conflict, so no conflict clause of the firing statement reaches them.
QString refreshVisitsSql(const db::ClinicDatabase& d, const QString& ids) {
    return QStringLiteral("UPDATE %1 SET sequence = sequence + 1; ").arg(kAwaitingSetState) +
           QStringLiteral("INSERT INTO %1 (sequence, %2) SELECT %3, %2 FROM %4 WHERE visit_id IN (%5); ")
               .arg(kAwaitingRemoved, kKeyColumns, kCurrentChange, kAwaitingSet, ids) +
           QStringLiteral("DELETE FROM %1 WHERE visit_id IN (%2); ").arg(kAwaitingSet, ids) +
           insertEntriesSql(d, QStringLiteral("v.%1 IN (%2)").arg(db::quoteName(d.visits().id.name()), ids)) +
           QStringLiteral("; ");
}

// Fills the entries with one walk and notes the data version they are whole at. The fill is a
// new generation: what a reader took of the entries before cannot be brought up to date.
void fillAwaitingSet(db::Transaction& tx, const db::ClinicDatabase& d, qint64 version) {
    // The entries' tables are the temporary schema's own: no table of the file has their names.
    tx.rawStatement(QStringLiteral("DELETE FROM temp.") + kAwaitingSet);
    tx.rawStatement(QStringLiteral("DELETE FROM temp.") + kAwaitingRemoved);
    tx.rawStatement(
        QStringLiteral("UPDATE temp.%1 SET data_version = ?, generation = generation + 1").arg(kAwaitingSetState),
        {version});
    tx.rawStatement(insertEntriesSql(d, QString()));
}

// The entries, their state and the triggers that keep them, made in one transaction. An
// entry shows its visit, the visit's patient and token rows, its live prescription items and
// its bills: a write of any of them refreshes the entries of the visits it touches.
void buildAwaitingSet(db::Transaction& tx, const db::ClinicDatabase& d, qint64 version) {
    const auto name = [](const db::TableBase& table) { return db::quoteName(table.entityName()); };
    const auto watched = [](std::initializer_list<const db::ColumnRef*> columns) {
        QStringList names;
        for (const db::ColumnRef* column : columns)
            names << db::quoteName(column->name());
        return QStringLiteral("UPDATE OF ") + names.join(QStringLiteral(", "));
    };
    const auto& visits = d.visits();
    const auto& bills = d.bills();
    const auto& patients = d.patients();
    const auto& tokens = d.tokens();
    const auto& items = d.prescriptionItems();
    const QString visitId = db::quoteName(visits.id.name());
    const QString billVisitId = db::quoteName(bills.visitId.name());
    const QString itemVisitId = db::quoteName(items.visitId.name());
    // The visits of a patient or a token, found through the visits' reading indexes.
    const auto visitsOf = [&](const db::ColumnRef& column, const QString& rows) {
        return QStringLiteral("SELECT %1 FROM %2 WHERE %3 IN (%4)")
            .arg(visitId, name(visits), db::quoteName(column.name()), rows);
    };
    const QString patientId = db::quoteName(patients.id.name());
    const QString tokenId = db::quoteName(tokens.id.name());
    struct Trigger {
        QString name, event, table, ids;
    };
    const QList<Trigger> triggers{
        {QStringLiteral("visits_insert"), QStringLiteral("INSERT"), name(visits), QStringLiteral("NEW.") + visitId},
        {QStringLiteral("visits_update"), QStringLiteral("UPDATE"), name(visits),
         QStringLiteral("OLD.%1, NEW.%1").arg(visitId)},
        {QStringLiteral("visits_delete"), QStringLiteral("DELETE"), name(visits), QStringLiteral("OLD.") + visitId},
        {QStringLiteral("bills_insert"), QStringLiteral("INSERT"), name(bills), QStringLiteral("NEW.") + billVisitId},
        {QStringLiteral("bills_update"), watched({&bills.visitId, &bills.status, &bills.deletedAt}), name(bills),
         QStringLiteral("OLD.%1, NEW.%1").arg(billVisitId)},
        {QStringLiteral("bills_delete"), QStringLiteral("DELETE"), name(bills), QStringLiteral("OLD.") + billVisitId},
        {QStringLiteral("items_insert"), QStringLiteral("INSERT"), name(items), QStringLiteral("NEW.") + itemVisitId},
        {QStringLiteral("items_update"), watched({&items.visitId, &items.deletedAt}), name(items),
         QStringLiteral("OLD.%1, NEW.%1").arg(itemVisitId)},
        {QStringLiteral("items_delete"), QStringLiteral("DELETE"), name(items), QStringLiteral("OLD.") + itemVisitId},
        {QStringLiteral("patients_insert"), QStringLiteral("INSERT"), name(patients),
         visitsOf(visits.patientId, QStringLiteral("NEW.") + patientId)},
        {QStringLiteral("patients_update"), watched({&patients.id, &patients.name, &patients.patientCode}),
         name(patients), visitsOf(visits.patientId, QStringLiteral("OLD.%1, NEW.%1").arg(patientId))},
        {QStringLiteral("patients_delete"), QStringLiteral("DELETE"), name(patients),
         visitsOf(visits.patientId, QStringLiteral("OLD.") + patientId)},
        {QStringLiteral("tokens_insert"), QStringLiteral("INSERT"), name(tokens),
         visitsOf(visits.tokenId, QStringLiteral("NEW.") + tokenId)},
        {QStringLiteral("tokens_update"), watched({&tokens.id, &tokens.number}), name(tokens),
         visitsOf(visits.tokenId, QStringLiteral("OLD.%1, NEW.%1").arg(tokenId))},
        {QStringLiteral("tokens_delete"), QStringLiteral("DELETE"), name(tokens),
         visitsOf(visits.tokenId, QStringLiteral("OLD.") + tokenId)},
    };
    // A row replaced on a clash of its key (INSERT OR REPLACE) is deleted without firing
    // the delete triggers unless this is on; the bill it held may have named another visit.
    tx.rawStatement(QStringLiteral("PRAGMA recursive_triggers = ON"));
    tx.transaction([&](db::Transaction& inner) {
        inner.rawStatement(
            QStringLiteral("CREATE TEMP TABLE %1 (%2, %3)").arg(kAwaitingSet, kEntryColumns, kChangeColumn));
        inner.rawStatement(QStringLiteral("CREATE INDEX temp.%1_visit_id ON %1 (visit_id)").arg(kAwaitingSet));
        inner.rawStatement(QStringLiteral("CREATE INDEX temp.%1_changes ON %1 (%2)").arg(kAwaitingSet, kChangeColumn));
        // The two orders readKeptAwaiting reads in, so that thousands of entries are walked
        // in order rather than sorted at each read.
        inner.rawStatement(
            QStringLiteral("CREATE INDEX temp.%1_list_order ON %1 (signed_at, visit_row)").arg(kAwaitingSet));
        inner.rawStatement(QStringLiteral("CREATE INDEX temp.%1_queue_order ON %1 (signed_at, created_at, visit_id)")
                               .arg(kAwaitingSet));
        inner.rawStatement(
            QStringLiteral("CREATE TEMP TABLE %1 (data_version INTEGER, generation INTEGER, sequence INTEGER)")
                .arg(kAwaitingSetState));
        // A generation of its own for each connection's set, so that a mark taken on a
        // connection before is not mistaken for one of this set.
        inner.rawStatement(QStringLiteral("INSERT INTO temp.%1 VALUES (NULL, abs(random() % 1000000000000000), 0)")
                               .arg(kAwaitingSetState));
        inner.rawStatement(
            QStringLiteral("CREATE TEMP TABLE %1 (sequence INTEGER, %2)").arg(kAwaitingRemoved, kKeyColumns));
        inner.rawStatement(QStringLiteral("CREATE INDEX temp.%1_sequence ON %1 (sequence)").arg(kAwaitingRemoved));
        for (const Trigger& t : triggers)
            inner.rawStatement(QStringLiteral("CREATE TEMP TRIGGER %1_%2 AFTER %3 ON main.%4 BEGIN %5END")
                                   .arg(kAwaitingSet, t.name, t.event, t.table, refreshVisitsSql(d, t.ids)));
        fillAwaitingSet(inner, d, version);
    });
}

} // namespace

void keepAwaitingSet(db::Transaction& tx, const db::ClinicDatabase& d) {
    // Changes committed by another connection to the file raise its data version.
    const qint64 version = tx.rawNumber(QStringLiteral("PRAGMA main.data_version")).value_or(0);
    const bool built =
        tx.rawNumber(QStringLiteral("SELECT count(*) FROM sqlite_temp_master WHERE name = ?"), {kAwaitingSetState})
            .value_or(0) > 0;
    if (!built) {
        buildAwaitingSet(tx, d, version);
        return;
    }
    if (tx.rawNumber(QStringLiteral("SELECT data_version FROM temp.") + kAwaitingSetState) != version) {
        tx.transaction([&](db::Transaction& inner) { fillAwaitingSet(inner, d, version); });
        return;
    }
    // The log only ever loses its oldest rows, all at once: the span of its row ids is its size.
    const qint64 logged =
        tx.rawNumber(QStringLiteral("SELECT max(rowid) - min(rowid) + 1 FROM temp.") + kAwaitingRemoved).value_or(0);
    if (logged > kRemovedLogLimit) {
        tx.transaction([](db::Transaction& inner) {
            inner.rawStatement(QStringLiteral("DELETE FROM temp.") + kAwaitingRemoved);
            inner.rawStatement(QStringLiteral("UPDATE temp.%1 SET generation = generation + 1").arg(kAwaitingSetState));
        });
    }
}

namespace {

// The kept entries that `where` selects (a condition on the entries' table, with its
// arguments; none for all of them), in the use's order, through `index` when given.
QList<KeptAwaitingVisit> readEntries(db::Transaction& tx, AwaitingUse use, const QString& index, const QString& where,
                                     const db::DbValues& args) {
    const bool list = use == AwaitingUse::awaitingList;
    const QString orderBy =
        list ? QStringLiteral("signed_at, visit_row") : QStringLiteral("signed_at, created_at, visit_id");
    // The list sorts only what it shows: the sealed diagnosis and notes stay in the table.
    const QString columns = list ? QString(kEntryColumns)
                                       .replace(QStringLiteral("diagnosis, notes, follow_up_date, medicine_count"),
                                                QStringLiteral("NULL, NULL, NULL, 0"))
                                 : kEntryColumns;
    QString sql = QStringLiteral("SELECT %1 FROM temp.%2").arg(columns, kAwaitingSet);
    if (!index.isEmpty())
        sql += QStringLiteral(" INDEXED BY ") + index;
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    sql += QStringLiteral(" ORDER BY ") + orderBy;
    QList<KeptAwaitingVisit> kept;
    tx.rawSelectEach(sql, args, [&kept](const db::RowCursor& row) {
        KeptAwaitingVisit entry;
        entry.visitId = row.required<QString>(0);
        entry.visitRow = row.required<qint64>(1);
        row.read(2, entry.signedAt);
        entry.createdAt = row.required<qint64>(3);
        entry.patientId = row.required<QString>(4);
        row.read(5, entry.tokenId);
        entry.doctorUserId = row.required<QString>(6);
        row.read(7, entry.suggestedAmountPaise);
        row.read(8, entry.diagnosis);
        row.read(9, entry.notes);
        row.read(10, entry.followUpDate);
        entry.medicineCount = row.required<qint64>(11);
        entry.patientKnown = row.required<qint64>(12) != 0;
        if (entry.patientKnown) {
            row.read(13, entry.patientName);
            entry.patientCode = row.required<QString>(14);
        }
        row.read(15, entry.tokenNumber);
        kept << std::move(entry);
    });
    return kept;
}

// QString's order is that of UTF-16 code units; SQLite orders text by its UTF-8 bytes, which
// is the order of code points. The two part only where a surrogate meets a unit of
// U+E000..U+FFFF: moving the surrogates above those units gives the order of code points.
int compareAsUtf8(const QString& a, const QString& b) {
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a.at(i).unicode();
        char16_t y = b.at(i).unicode();
        if (x == y)
            continue;
        const auto rank = [](char16_t unit) {
            if (unit >= 0xD800 && unit <= 0xDFFF)
                return int(unit) + 0x2000;
            if (unit >= 0xE000)
                return int(unit) - 0x800;
            return int(unit);
        };
        return rank(x) < rank(y) ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

} // namespace

QList<KeptAwaitingVisit> readKeptAwaiting(db::Transaction& tx, const db::ClinicDatabase& d, AwaitingUse use) {
    keepAwaitingSet(tx, d);
    return readEntries(tx, use, QString(), QString(), {});
}

KeptAwaitingChanges readKeptAwaitingSince(db::Transaction& tx, const db::ClinicDatabase& d, AwaitingUse use,
                                          std::optional<KeptAwaitingMark> since) {
    keepAwaitingSet(tx, d);
    KeptAwaitingChanges changes;
    tx.rawSelectEach(QStringLiteral("SELECT generation, sequence FROM temp.") + kAwaitingSetState, {},
                     [&changes](const db::RowCursor& row) {
                         changes.mark.generation = row.required<qint64>(0);
                         changes.mark.sequence = row.required<qint64>(1);
                     });
    // A mark of another generation was taken before the entries were filled again; one
    // ahead of the entries' last change was never theirs.
    changes.whole = !since || since->generation != changes.mark.generation || since->sequence > changes.mark.sequence;
    if (changes.whole) {
        changes.visits = readEntries(tx, use, QString(), QString(), {});
        return changes;
    }
    tx.rawSelectEach(QStringLiteral("SELECT %1 FROM temp.%2 WHERE sequence > ?").arg(kKeyColumns, kAwaitingRemoved),
                     {since->sequence}, [&changes](const db::RowCursor& row) {
                         KeptAwaitingKey key;
                         key.visitId = row.required<QString>(0);
                         key.visitRow = row.required<qint64>(1);
                         row.read(2, key.signedAt);
                         key.createdAt = row.required<qint64>(3);
                         changes.removed << std::move(key);
                     });
    // Through the changes' index: the few entries written since, not a walk of the whole set
    // in its order.
    changes.visits = readEntries(tx, use, kAwaitingSet + QStringLiteral("_changes"),
                                 kChangeColumn + QStringLiteral(" > ?"), {since->sequence});
    return changes;
}

bool keptAwaitingBefore(const KeptAwaitingKey& a, const KeptAwaitingKey& b, AwaitingUse use) {
    if (a.signedAt != b.signedAt)
        return a.signedAt < b.signedAt; // a missing time first, as SQLite puts NULL
    if (use == AwaitingUse::awaitingList)
        return a.visitRow < b.visitRow;
    if (a.createdAt != b.createdAt)
        return a.createdAt < b.createdAt;
    return compareAsUtf8(a.visitId, b.visitId) < 0;
}

QList<KeptAwaitingRun> mergeKeptAwaiting(qsizetype previousSize,
                                         const std::function<KeptAwaitingKey(qsizetype)>& previousKey,
                                         const KeptAwaitingChanges& changes, AwaitingUse use) {
    // The first place of the list read before whose visit does not come before `key`.
    const auto firstNotBefore = [&](const KeptAwaitingKey& key) {
        qsizetype low = 0;
        qsizetype high = previousSize;
        while (low < high) {
            const qsizetype middle = low + (high - low) / 2;
            if (keptAwaitingBefore(previousKey(middle), key, use))
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    };
    // The places of the visits that went: each where its key stood, when the list read before
    // holds it there (an entry written and removed again since the mark was never in it). The
    // use's order is total, so a visit of the list stands exactly where its key goes.
    QList<qsizetype> gone;
    for (const KeptAwaitingKey& key : changes.removed) {
        const qsizetype at = firstNotBefore(key);
        if (at < previousSize && previousKey(at).visitId == key.visitId)
            gone << at;
    }
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());

    QList<KeptAwaitingRun> runs;
    qsizetype from = 0;
    auto goneAt = gone.cbegin();
    // The visits read before at [from, to), less those that went.
    const auto takeBefore = [&](qsizetype to) {
        for (; goneAt != gone.cend() && *goneAt < to; ++goneAt) {
            if (from < *goneAt)
                runs.append(KeptAwaitingRun{false, from, *goneAt});
            from = *goneAt + 1;
        }
        if (from < to)
            runs.append(KeptAwaitingRun{false, from, to});
        from = std::max(from, to);
    };
    for (qsizetype c = 0; c < changes.visits.size(); ++c) {
        // The changes come in the use's order, so their places never go back.
        takeBefore(std::max(from, firstNotBefore(changes.visits.at(c).key())));
        runs.append(KeptAwaitingRun{true, c, c + 1});
    }
    takeBefore(previousSize);
    return runs;
}

QCoro::Task<QList<QueueRow>> readQueue(db::ClinicDatabase& db, security::TenantKeys keys, QString doctorUserId,
                                       QString sessionDate, std::optional<qint64> nowMs) {
    const qint64 now = nowMs ? *nowMs : QDateTime::currentMSecsSinceEpoch();
    const db::ClinicDatabase* d = &db;
    auto reading = db.run([d, doctorUserId, sessionDate](db::Transaction& tx) {
        return readQueueData(tx, *d, doctorUserId, sessionDate);
    });
    const QueueData data = co_await reading;

    QHash<QString, QStringList> labelsByPatient;
    for (const db::PatientFlag& flag : data.flags)
        labelsByPatient[flag.patientId] << security::openField(keys, flag.label).value_or(QString());

    QList<QueueRow> rows;
    rows.reserve(data.tokens.size());
    for (const db::Token& token : data.tokens) {
        const auto patient = data.patients.constFind(token.patientId);
        if (patient == data.patients.constEnd())
            continue; // the patient row has not arrived yet
        rows << queueRowOf(token, *patient, labelsByPatient.value(token.patientId), keys, now);
    }
    co_return rows;
}

std::unique_ptr<LiveView<QList<QueueRow>>> watchQueue(db::ClinicDatabase& db, security::TenantKeys keys,
                                                      QString doctorUserId, QString sessionDate) {
    const QSet<QString> tables{db.tokens().entityName(),        db.patients().entityName(),
                               db.queueSessions().entityName(), db.patientFlags().entityName(),
                               db.visits().entityName(),        db.bills().entityName(),
                               db.billItems().entityName()};
    db::ClinicDatabase* d = &db;
    return makeLiveView<QList<QueueRow>>(
        db, tables, [d, keys, doctorUserId, sessionDate] { return readQueue(*d, keys, doctorUserId, sessionDate); });
}

QCoro::Task<qint64> readAwaitingBilling(db::ClinicDatabase& db) {
    const db::ClinicDatabase* d = &db;
    return db.run([d](db::Transaction& tx) {
        keepAwaitingSet(tx, *d);
        // The set holds each awaiting visit once and nothing else: its size is the count.
        return tx.rawNumber(QStringLiteral("SELECT count(*) FROM temp.") + kAwaitingSet).value_or(0);
    });
}

namespace {

// readAwaitingBilling, asked of the worker one turn of the UI loop later.
QCoro::Task<qint64> readAwaitingBillingNextTurn(QPointer<db::ClinicDatabase> db) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!db)
        throw std::runtime_error("The clinic's file has closed.");
    co_return co_await readAwaitingBilling(*db);
}

} // namespace

std::unique_ptr<LiveView<qint64>> watchAwaitingBilling(db::ClinicDatabase& db) {
    const QSet<QString> tables{db.visits().entityName(), db.bills().entityName()};
    db::ClinicDatabase* d = &db;
    // The first count waits one turn of the loop before it is queued: on a fresh connection
    // it builds the awaiting set, a walk of every visit, and the worker runs one job at a
    // time. What the screen's owner starts reading in the same turn (the workspace's patient
    // index, when it is first shown) is queued ahead of that walk instead of behind it.
    auto first = std::make_shared<bool>(true);
    return makeLiveView<qint64>(db, tables, [d, first] {
        if (std::exchange(*first, false))
            return readAwaitingBillingNextTurn(QPointer<db::ClinicDatabase>(d));
        return readAwaitingBilling(*d);
    });
}

namespace {

// The entries of rows [begin, end), each name opened; run on the pool for a long list.
QList<AwaitingConsultation> awaitingEntriesOf(std::shared_ptr<const QList<KeptAwaitingVisit>> all,
                                              const security::TenantKeys& keys, qsizetype begin, qsizetype end) {
    QList<AwaitingConsultation> list;
    list.reserve(end - begin);
    for (qsizetype i = begin; i < end; ++i) {
        const KeptAwaitingVisit& row = all->at(i);
        AwaitingConsultation entry;
        entry.tokenId = row.tokenId;
        entry.doctorUserId = row.doctorUserId;
        if (row.patientKnown) {
            entry.patientName =
                security::openFieldOr(keys, row.patientName, kPatientCannotBeRead).value_or(kPatientCannotBeRead);
            entry.patientCode = row.patientCode;
        } else {
            entry.patientName = kPatientStillArriving;
        }
        entry.tokenNumber = row.tokenNumber;
        entry.suggestedAmountPaise = row.suggestedAmountPaise;
        list << entry;
    }
    return list;
}

// The parts, finished, as one list in their order; run on the pool.
QList<AwaitingConsultation> joinedAwaitingParts(QList<QFuture<QList<AwaitingConsultation>>> parts, qsizetype size) {
    QList<AwaitingConsultation> list;
    list.reserve(size);
    for (QFuture<QList<AwaitingConsultation>>& part : parts) {
        QList<AwaitingConsultation> taken = part.takeResult();
        std::move(taken.begin(), taken.end(), std::back_inserter(list));
    }
    return list;
}

// Lists up to this many are opened in place: a hop to the pool costs more than they do.
// Longer ones are opened on the pool in parts of this many, side by side.
constexpr qsizetype kOpenInPlace = 128;
constexpr qsizetype kOpenPart = 1024;

} // namespace

namespace {

// The entries of the rows, each name opened: in place for a short list, else on the pool.
QCoro::Task<QList<AwaitingConsultation>> openedAwaiting(std::shared_ptr<const QList<KeptAwaitingVisit>> rows,
                                                        security::TenantKeys keys) {
    if (rows->size() <= kOpenInPlace)
        co_return awaitingEntriesOf(rows, keys, 0, rows->size());
    // A clinic with years of unbilled visits lists thousands: their names are opened on the
    // pool in parts side by side, and the parts are joined there too, where the rows read are
    // let go of, so that the UI loop only takes the finished list (freeing thousands of rows
    // is itself a stall).
    QList<QFuture<QList<AwaitingConsultation>>> parts;
    for (qsizetype begin = 0; begin < rows->size(); begin += kOpenPart)
        parts << QtConcurrent::run(QThreadPool::globalInstance(), &awaitingEntriesOf, rows, keys, begin,
                                   std::min(rows->size(), begin + kOpenPart));
    for (QFuture<QList<AwaitingConsultation>>& part : parts)
        co_await qCoro(part).waitForFinished();
    QFuture<QList<AwaitingConsultation>> joining =
        QtConcurrent::run(QThreadPool::globalInstance(), &joinedAwaitingParts, std::move(parts), rows->size());
    // The rows are the parts' no longer: this was the last hold on them but the pool's.
    QThreadPool::globalInstance()->start([held = std::move(rows)]() mutable { held.reset(); });
    co_await qCoro(joining).waitForFinished();
    co_return joining.takeResult();
}

} // namespace

QCoro::Task<QList<AwaitingConsultation>> readAwaitingConsultations(db::ClinicDatabase& db, security::TenantKeys keys) {
    const db::ClinicDatabase* d = &db;
    auto reading = db.run([d](db::Transaction& tx) { return readKeptAwaiting(tx, *d, AwaitingUse::awaitingList); });
    // Moved out, so that the job's own hold on the rows goes now and they are freed where
    // the last hold goes.
    QList<KeptAwaitingVisit> read = co_await std::move(reading);
    QCoro::Task<QList<AwaitingConsultation>> opening =
        openedAwaiting(std::make_shared<const QList<KeptAwaitingVisit>>(std::move(read)), std::move(keys));
    co_return co_await std::move(opening);
}

// What the keeper read last: the list, each entry's place in the list's order, and how far
// into the kept set's changes it stands; and the one read under way.
struct AwaitingListKeeper::Kept {
    std::optional<KeptAwaitingMark> mark;
    QList<KeptAwaitingKey> order;
    QList<AwaitingConsultation> list;
    // Told of every change the list shows, so that a read asked after one never takes a read
    // that started before it.
    async::SingleFlight<QList<AwaitingConsultation>> reading;
};

AwaitingListKeeper::AwaitingListKeeper(db::ClinicDatabase& db, security::TenantKeys keys)
    : m_db(db)
    , m_keys(std::move(keys))
    , m_kept(std::make_shared<Kept>()) {
    // The tables whose rows the kept entries show (keepAwaitingSet's triggers watch the same).
    const QSet<QString> watched{db.visits().entityName(), db.bills().entityName(), db.prescriptionItems().entityName(),
                                db.patients().entityName(), db.tokens().entityName()};
    m_watching = QObject::connect(&db, &db::ClinicDatabase::tablesChanged, &db,
                                  [kept = m_kept, watched](const QSet<QString>& tables) {
                                      if (tables.intersects(watched))
                                          kept->reading.changed();
                                  });
}

AwaitingListKeeper::~AwaitingListKeeper() {
    QObject::disconnect(m_watching);
}

QCoro::Task<QList<AwaitingConsultation>> AwaitingListKeeper::read() {
    std::shared_ptr<Kept> kept = m_kept;
    db::ClinicDatabase* db = &m_db;
    const security::TenantKeys keys = m_keys;
    const std::function<QCoro::Task<QList<AwaitingConsultation>>()> make = [kept, db, keys] {
        return readInto(kept, db, keys);
    };
    QCoro::Task<QList<AwaitingConsultation>> reading = kept->reading.run(make);
    co_return co_await std::move(reading);
}

QCoro::Task<QList<AwaitingConsultation>>
AwaitingListKeeper::readInto(std::shared_ptr<Kept> kept, db::ClinicDatabase* db, security::TenantKeys keys) {
    const db::ClinicDatabase* d = db;
    const std::optional<KeptAwaitingMark> since = kept->mark;
    auto job = db->run(
        [d, since](db::Transaction& tx) { return readKeptAwaitingSince(tx, *d, AwaitingUse::awaitingList, since); });
    KeptAwaitingChanges changes = co_await std::move(job);

    if (changes.whole) {
        QList<KeptAwaitingKey> order;
        order.reserve(changes.visits.size());
        for (const KeptAwaitingVisit& visit : changes.visits)
            order << visit.key();
        QCoro::Task<QList<AwaitingConsultation>> opening =
            openedAwaiting(std::make_shared<const QList<KeptAwaitingVisit>>(std::move(changes.visits)), keys);
        QList<AwaitingConsultation> list = co_await std::move(opening);
        kept->mark = changes.mark;
        kept->order = std::move(order);
        kept->list = list;
        co_return list;
    }

    const QList<KeptAwaitingRun> runs = mergeKeptAwaiting(
        kept->order.size(), [&kept](qsizetype i) { return kept->order.at(i); }, changes, AwaitingUse::awaitingList);
    QList<KeptAwaitingVisit> changedRows;
    for (const KeptAwaitingRun& run : runs) {
        if (run.changed)
            changedRows << changes.visits.at(run.begin);
    }
    QList<KeptAwaitingKey> changedKeys;
    changedKeys.reserve(changedRows.size());
    for (const KeptAwaitingVisit& visit : changedRows)
        changedKeys << visit.key();
    QCoro::Task<QList<AwaitingConsultation>> opening =
        openedAwaiting(std::make_shared<const QList<KeptAwaitingVisit>>(std::move(changedRows)), keys);
    const QList<AwaitingConsultation> opened = co_await std::move(opening);

    QList<AwaitingConsultation> list;
    QList<KeptAwaitingKey> order;
    qsizetype size = 0;
    for (const KeptAwaitingRun& run : runs)
        size += run.changed ? 1 : run.end - run.begin;
    list.reserve(size);
    order.reserve(size);
    qsizetype next = 0;
    for (const KeptAwaitingRun& run : runs) {
        if (run.changed) {
            list << opened.at(next);
            order << changedKeys.at(next);
            ++next;
            continue;
        }
        for (qsizetype i = run.begin; i < run.end; ++i) {
            list << kept->list.at(i);
            order << kept->order.at(i);
        }
    }
    kept->mark = changes.mark;
    kept->order = std::move(order);
    kept->list = list;
    co_return list;
}

} // namespace qv::services
