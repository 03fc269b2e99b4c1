#pragma once

// Keeps the audit log from growing without bound: the routine diagnostic rows that the sync
// loop, the start-up and the tablets add many times a day go once they are 30 days old. The
// clinical and administrative entries stay for good.

#include <QCoroTask>
#include <QStringList>

#include <functional>
#include <memory>

namespace qv::db {
class ClinicDatabase;
}

namespace qv::app {

// The actions whose rows are pruned; every other action is kept.
QStringList diagnosticAuditActions();

// Deletes diagnostic audit rows older than 30 days, 2000 a statement with a turn of the event
// loop between statements, at most once a day (a stored time later than `now` counts as
// stale). Answers how many went. A failing statement propagates and leaves the time of the
// last pruning unwritten, so the next call tries again. The pruning keeps the handle alive
// while it runs; `goOn`, when given, is asked before every statement after the first read,
// and once it answers false the pruning ends where it is, writing nothing more and leaving
// the time unwritten (its owner is gone or the clinic was wiped).
QCoro::Task<int> pruneDiagnosticAudit(std::shared_ptr<db::ClinicDatabase> db, qint64 now,
                                      std::function<bool()> goOn = {});

} // namespace qv::app
