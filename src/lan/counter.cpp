#include "lan/counter.h"

namespace qv::lan {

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
