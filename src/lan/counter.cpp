#include "lan/counter.h"

#include "services/audit.h"

namespace qv::lan {

namespace {

QCoro::Task<void> writeQuietly(sync::SyncedWrite writes, QString tenantId, AuditContext context, AuditEvent event) {
    const qint64 at = event.at ? *event.at : writes.clock()();
    co_await services::recordAuditQuietly(std::move(writes), std::move(context), std::move(event.action), at,
                                          std::move(event.entity), std::move(tenantId), std::move(event.actorUserId),
                                          std::move(event.device), std::move(event.entityId), std::move(event.note));
}

} // namespace

AuditWriter clinicAuditWriter(sync::SyncedWrite writes, QString tenantId) {
    return [writes = std::move(writes), tenantId = std::move(tenantId)](AuditContext context, AuditEvent event) {
        return writeQuietly(writes, tenantId, std::move(context), std::move(event));
    };
}

CounterService::CounterService(CounterInputs inputs)
    : m_inputs(std::move(inputs)) {}

QJsonObject CounterService::clinic() const {
    return QJsonObject{{QStringLiteral("code"), m_inputs.clinicCode}, {QStringLiteral("name"), m_inputs.clinicName}};
}

QCoro::Task<void> CounterService::recordEvent(AuditContext context, AuditEvent event) const {
    if (!m_inputs.audit)
        co_return;
    try {
        co_await m_inputs.audit(std::move(context), std::move(event));
    } catch (...) {
        // An audit row that cannot be written never fails what it records.
    }
}

} // namespace qv::lan
