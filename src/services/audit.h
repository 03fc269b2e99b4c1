#pragma once

// The one writer of audit rows. Every service records its events through
// recordAuditQuietly after its own change has committed, so that an audit failure never
// fails or changes the operation it records; the row travels to the cloud like clinical
// data, as an "audit_log" change.
//
// The values every form takes, in this order:
//   context     who acts and from which device (AuditContext): the row's only source of its
//               actor; a context without one stores no actor;
//   action      a dotted lower-case name such as "token.issued" (any text is accepted);
//   at          the time of the event, ms since the epoch (normally the clock's now);
//   entity      what the event is about ("user", "patient", "token", ...), or nothing;
//   tenantId    the clinic's tenant id;
//   device      the device; blank or nothing: the context's device, which is this
//               computer's label when the context has none;
//   entityId    which one (an id, a patient code, "#" and a token number, ...);
//   note        a short free text.
// Device and note are trimmed, a blank one stored as null, and cut to 200 UTF-16 code
// units (199 when the 200th would split a surrogate pair).

#include "db/tables.h"
#include "services/audit_context.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace qv::services {

// The entity kind under which audit rows are queued.
inline constexpr char kAuditLogEntity[] = "audit_log";

// The row both writers store: a new random id, the values above, updated_at = at; deleted_at,
// sync_seq and detail left to the table (null, 0, null). Reads the context here, so a row
// built before a job names the caller's actor and device.
db::ClinicalAuditLogsCompanion auditRow(const AuditContext& context, const QString& action, qint64 at,
                                        const std::optional<QString>& entity, const QString& tenantId,
                                        const std::optional<QString>& device, const std::optional<QString>& entityId,
                                        const std::optional<QString>& note);

// Writes one audit row and its outbox entry in a synced transaction of its own; completes
// once it has committed. Every failure reaches the caller and leaves neither row behind.
// The row is built (context read) before the job is posted.
QCoro::Task<void> recordAudit(sync::SyncedWrite writes, AuditContext context, QString action, qint64 at,
                              std::optional<QString> entity, QString tenantId,
                              std::optional<QString> device = std::nullopt,
                              std::optional<QString> entityId = std::nullopt,
                              std::optional<QString> note = std::nullopt);

// The same inside a synced transaction the caller holds (on the worker): the row commits or
// rolls back with it, and a failure aborts it.
void recordAuditIn(sync::SyncedTx& tx, const AuditContext& context, const QString& action, qint64 at,
                   const std::optional<QString>& entity, const QString& tenantId,
                   const std::optional<QString>& device = std::nullopt,
                   const std::optional<QString>& entityId = std::nullopt,
                   const std::optional<QString>& note = std::nullopt);

// recordAudit with every failure dropped (and logged as a warning): the guard every
// service records its events through, after its own change has committed. Never throws.
QCoro::Task<void> recordAuditQuietly(sync::SyncedWrite writes, AuditContext context, QString action, qint64 at,
                                     std::optional<QString> entity, QString tenantId,
                                     std::optional<QString> device = std::nullopt,
                                     std::optional<QString> entityId = std::nullopt,
                                     std::optional<QString> note = std::nullopt);

} // namespace qv::services
