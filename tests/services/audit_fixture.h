#pragma once

// A clinic file with the synced-write component over it, a clock the test sets, and reads
// of what the audit writer and the services stored and queued.

#include "db/database.h"
#include "support/test_support.h"
#include "sync/outbox.h"
#include "sync/synced_write.h"

namespace qv::test {

struct AuditFixture {
    TempFolder folder;
    db::ClinicDatabase db{folder.file("clinic.sqlite")};
    qint64 now = 1'700'000'000'000;
    sync::Clock clock = [this] { return now; };
    sync::SyncedWrite writes{db, sync::Enqueue(db, clock), clock};

    // Ordered by time, then action.
    QList<db::ClinicalAuditLog> auditRows() {
        const auto& logs = db.clinicalAuditLogs();
        return qv::test::waitFor(
            db.select(logs, db::Query({}, QList<db::OrderTerm>{logs.at.asc(), logs.action.asc()})));
    }
    // In queue order.
    QList<db::OutboxData> outboxRows() {
        return qv::test::waitFor(db.select(db.outbox(), db::Query({}, QList<db::OrderTerm>{db.outbox().id.asc()})));
    }
    QStringList outboxEntities() {
        QStringList entities;
        for (const db::OutboxData& row : outboxRows())
            entities << row.entity;
        return entities;
    }
    // From now on every audit insert fails.
    void refuseAuditRows() {
        qv::test::waitFor(db.rawStatement("CREATE TRIGGER refuse_audit BEFORE INSERT ON clinical_audit_logs "
                                          "BEGIN SELECT RAISE(ABORT, 'audit refused'); END"));
    }
};

} // namespace qv::test
