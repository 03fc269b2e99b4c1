#pragma once

// BillingQueue: the pharmacy's billing queue (every visit that awaits billing), kept between
// reads while nothing it shows has changed.

#include "services/reception/reception_context.h"

#include <memory>

namespace qv::services {

// The billing queue kept between reads (billing_queue.cpp).
class BillingQueueKeeper;

class BillingQueue {
public:
    explicit BillingQueue(ReceptionContext& context);

    // The context's: an operation still waiting when the reception goes is ended without
    // resuming.
    const async::Lifetime& lifetime() const { return m_context.lifetime(); }

    // Every visit that awaits billing, oldest signed first; no value that cannot be opened
    // fails the list. Unfiltered: the LAN server leaves out visits claimed elsewhere itself.
    async::OwnedTask<QList<AwaitingBill>> awaitingBilling();
    // awaitingBilling as last made, shared: it is made again only once a table it shows
    // (visits, bills, prescription items, tokens, patients, their flags, users) has changed
    // or another connection has committed to the file, so that counters polling an unchanged
    // clinic cost one look at the file's version each. Made off the UI loop: rows in one
    // worker job, values opened on the pool; callers asking while it is made share that run.
    async::OwnedTask<std::shared_ptr<const QList<AwaitingBill>>> keptAwaitingBilling();

private:
    ReceptionContext& m_context;
    std::shared_ptr<BillingQueueKeeper> m_billingQueue; // made on first use
};

} // namespace qv::services
