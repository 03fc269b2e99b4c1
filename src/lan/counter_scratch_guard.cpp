/*
 * Looks a bill up by id and throws a CounterError when no row is found (404) or its status is
 * other than PAID (409); otherwise it completes without writing anything.
 */
#include "lan/counter.h"
namespace qv::lan {
QCoro::Task<void> CounterService::assertBillClosed(QString billId) {
    const auto& bills = m_inputs.db->bills();
    const auto bill = co_await m_inputs.db->selectOptional(bills, db::Query(bills.id.eq(billId), {}, 1));
    if (!bill)
        throw CounterError(404, QStringLiteral("UNKNOWN_BILL"), QStringLiteral("That bill is not on this computer."));
    if (bill->status != QLatin1String("PAID"))
        throw CounterError(409, QStringLiteral("BILL_NOT_CLOSED"),
                           QStringLiteral("This bill has not been paid yet, so no receipt can be issued."));
}
} // namespace qv::lan
