/*
 * Reads audit rows back for display and sums up what is held. readAudit builds a filter and a page
 * query, runs one database job for the rows and their actors' usernames, and shapes the entries
 * after the await. auditHoldings counts the rows and finds their earliest time. Both leave out
 * rows that have deletedAt set.
 */
#include "services/audit_reader.h"

#include "services/audit_labels.h"

#include <QHash>
#include <QSet>

namespace qv::services {

namespace {

constexpr QChar kLikeEscape = QLatin1Char('\\');

// The text as a LIKE pattern that matches it literally: "\", "%" and "_" each escaped.
QString escape(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == kLikeEscape || c == QLatin1Char('%') || c == QLatin1Char('_'))
            out += kLikeEscape;
        out += c;
    }
    return out;
}

db::Expr auditFilter(const db::ClinicalAuditLogsTable& logs, const AuditQuery& query) {
    db::Expr where = logs.deletedAt.isNull();
    if (query.before) {
        // The page continues after the last row shown, in the order readPage sorts by. With before
        // 500 and beforeId "m" it takes rows earlier than 500, and rows at exactly 500 whose id is
        // below "m"; without beforeId the rows at 500 are left out. beforeId alone has no effect.
        db::Expr bound = logs.at.lt(*query.before);
        if (query.beforeId)
            bound = bound || (logs.at.eq(*query.before) && logs.id.lt(*query.beforeId));
        where = where && bound;
    }
    const QString action = query.action.trimmed();
    // A trailing dot asks for a family of actions: "bill." becomes the pattern "bill.%", while
    // "bill.paid" has to match whole.
    if (!action.isEmpty()) {
        where = where &&
                (action.endsWith(QLatin1Char('.')) ? logs.action.like(escape(action) + QLatin1Char('%'), kLikeEscape)
                                                   : logs.action.eq(action));
    }
    const QString device = query.device.trimmed();
    if (!device.isEmpty())
        where = where && logs.device.like(QLatin1Char('%') + escape(device) + QLatin1Char('%'), kLikeEscape);
    const QString entityId = query.entityId.trimmed();
    if (!entityId.isEmpty())
        where = where && logs.entityId.eq(entityId);
    return where;
}

struct AuditPage {
    QList<db::ClinicalAuditLog> rows;
    QHash<QString, QString> usernames; // by user id, tombstoned accounts included
};

// The page and the names of its actors, read in one job. A plain function rather than part
// of the coroutine: g++ 12 destroys the captures of a lambda made inside a co_await
// expression twice.
QCoro::Task<AuditPage> readPage(db::ClinicDatabase& db, const AuditQuery& query) {
    const db::ClinicalAuditLogsTable* logs = &db.clinicalAuditLogs();
    const db::UsersTable* users = &db.users();
    // The filter becomes a value here, so the job does not need the query reference. The id breaks
    // ties between equal times, which the paging bound relies on, and a negative limit becomes 0.
    const db::Query select(auditFilter(*logs, query), {logs->at.desc(), logs->id.desc()},
                           std::max<qint64>(query.limit, 0));
    return db.run([logs, users, select](db::Transaction& tx) {
        AuditPage read;
        read.rows = tx.select(*logs, select);
        // A set, so an actor with many rows on the page is looked up once.
        QSet<QString> actors;
        for (const db::ClinicalAuditLog& row : read.rows) {
            if (row.actorUserId)
                actors.insert(*row.actorUserId);
        }
        if (!actors.isEmpty()) {
            for (const db::User& user : tx.select(*users, db::Query(users->id.in(actors.values()))))
                read.usernames.insert(user.id, user.username);
        }
        return read;
    });
}

} // namespace

bool AuditEntry::isProblem() const {
    return isProblemAction(action);
}

QCoro::Task<QList<AuditEntry>> readAudit(db::ClinicDatabase& db, AuditQuery query) {
    const AuditPage page = co_await readPage(db, query);
    QList<AuditEntry> entries;
    entries.reserve(page.rows.size());
    for (const db::ClinicalAuditLog& row : page.rows) {
        AuditEntry entry{row.id,   row.action, auditLabel(row.action), row.at,      row.entity, row.entityId,
                         row.note, row.device, row.actorUserId,        std::nullopt};
        // An actor without a user row keeps its id in the entry but gets no name.
        if (row.actorUserId && page.usernames.contains(*row.actorUserId))
            entry.actorName = page.usernames.value(*row.actorUserId);
        entries << std::move(entry);
    }
    co_return entries;
}

QCoro::Task<AuditHoldings> auditHoldings(db::ClinicDatabase& db) {
    const db::ClinicalAuditLogsTable* logs = &db.clinicalAuditLogs();
    return db.run([logs](db::Transaction& tx) {
        // One condition serves both reads, so the count and the earliest time describe the same
        // rows.
        const db::Expr live = logs->deletedAt.isNull();
        return AuditHoldings{tx.count(*logs, live), tx.minOf(*logs, logs->at, live)};
    });
}

} // namespace qv::services
