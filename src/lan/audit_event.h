#pragma once

// Who is acting and from which device, carried explicitly with each LAN request into the
// audit rows it causes, and the event handed to the audit writer.

#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace qv::lan {

// The acting staff member and the device label of one request; never kept globally.
struct AuditContext {
    std::optional<QString> actorUserId;
    std::optional<QString> device;
};

// One audit event as a LAN handler records it. Absent actor and device are taken from the
// request's audit context by the writer.
struct AuditEvent {
    QString action;
    std::optional<QString> actorUserId;
    std::optional<qint64> at;
    std::optional<QString> device;
    std::optional<QString> entity;
    std::optional<QString> entityId;
    std::optional<QString> note;
};

// Writes one audit row; may fail (the caller swallows failures).
using AuditWriter = std::function<QCoro::Task<void>(AuditContext, AuditEvent)>;

} // namespace qv::lan
