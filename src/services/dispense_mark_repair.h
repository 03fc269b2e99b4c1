#pragma once

// One-off upkeep at start: when a bill's lines were replaced, a live line may lack the
// dispense mark that the pharmacy set on the line it replaced. The repair copies the mark
// from the most recently tombstoned line of the same bill for the same medicine, queues each
// repaired line for the cloud, and records in device state that it has run.

#include "security/field_crypto.h"
#include "sync/synced_write.h"

#include <QCoroTask>

namespace qv::services {

// Restores the missing marks and gives how many lines were restored; 0 without reading a
// bill line once the repair has completed on this database. Each line is restored in a
// synced transaction of its own, stamped now (or its stored time plus one millisecond when
// that is later), so an interrupted run keeps what it did; the completion marker is written
// only at the end, so the next run finishes the rest. The lines are read in bounded steps,
// one job each (the bills with a tombstoned line first, then a few such bills' lines at a
// time), so other jobs run between them and memory stays small. Failures reach the caller.
QCoro::Task<int> restoreDispenseMarks(db::ClinicDatabase& db, sync::SyncedWrite writes, security::TenantKeys keys,
                                      qint64 now);

} // namespace qv::services
