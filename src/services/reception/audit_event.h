#pragma once

// One audit event as the LAN server and the counter record it, beside the explicit audit
// context (who acts, from which device) that travels with each request.

#include "services/audit_context.h"

#include <QString>

#include <optional>

namespace qv::services {

// The one audit-context value of the whole program.

// The actor is always the context's. An absent device is taken from the context when the
// row is built; an absent time is the counter's clock now; an absent entity leaves the row
// without one.
struct AuditEvent {
    QString action;
    std::optional<qint64> at{};
    std::optional<QString> device{};
    std::optional<QString> entity{};
    std::optional<QString> entityId{};
    std::optional<QString> note{};
};

} // namespace qv::services
