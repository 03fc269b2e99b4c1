#pragma once

// The audit-log viewer's reads: one page of entries matching its filters, newest first,
// and how many entries the computer holds since when.

#include "db/database.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace qv::services {

// The viewer's filter. Blank texts (after trimming) filter nothing.
struct AuditQuery {
    // Ending in ".": every action beginning with it ("sync." is every sync action, letters
    // in any case); otherwise exactly that action.
    QString action;
    // Entries whose device label contains it (letters in any case).
    QString device;
    // Exactly that entity id.
    QString entityId;
    // Only entries older than this (ms since the epoch): `at` < before. With beforeId (the id
    // of the last entry shown) as well, also entries at that very time whose id is smaller,
    // so that a page boundary inside one millisecond skips and repeats nothing.
    std::optional<qint64> before;
    std::optional<QString> beforeId;
    // The most entries returned; the viewer asks for pages of 200.
    qint64 limit = 200;
};

// One entry as the viewer shows it.
struct AuditEntry {
    QString id;
    QString action;
    QString label; // auditLabel(action)
    qint64 at = 0;
    std::optional<QString> entity;
    std::optional<QString> entityId;
    std::optional<QString> note;
    std::optional<QString> device;
    std::optional<QString> actorUserId;
    // The actor's user name (also of an account tombstoned since); nothing when there is no
    // actor or no such account.
    std::optional<QString> actorName;

    // The rows the viewer highlights (sync refusals, holds and failures, failed requests).
    bool isProblem() const;
    bool operator==(const AuditEntry&) const = default;
};

struct AuditHoldings {
    qint64 count = 0;
    std::optional<qint64> oldest; // ms since the epoch; nothing when the log is empty
    bool operator==(const AuditHoldings&) const = default;
};

// The live entries that pass every filter, ordered by `at` and then id, both descending.
// Database errors reach the caller.
QCoro::Task<QList<AuditEntry>> readAudit(db::ClinicDatabase& db, AuditQuery query);

// The count and the oldest time of the live entries.
QCoro::Task<AuditHoldings> auditHoldings(db::ClinicDatabase& db);

} // namespace qv::services
