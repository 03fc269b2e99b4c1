#pragma once

// The reception: the business logic behind the clinic's LAN API and the reception actions of
// the desktop, as one service per concern over one ReceptionContext: the queue
// (CounterTokens), the patients (ReceptionPatients), bills and their lines (CounterBills),
// payment, dispensing, remarks and closed bills (CounterPayments), the follow-up list and
// its marks (FollowUpMarks), the pharmacy's billing queue (BillingQueue) and the day report
// (DayReportService). They keep no cache but the patient-name cache and the billing queue
// while nothing it shows has changed: every operation reads and writes the clinic database
// and queues its synced changes in the outbox. An operation records its audit event either
// after its own writes have committed (ReceptionContext::audit) or, where the change and its
// row must be stored together (payment, settlement, handing over, dispense marks, remarks),
// inside the transaction that writes (ReceptionContext::auditIn).
//
// ReceptionServices builds them all; each user takes only the service it calls.

#include "services/reception/billing_queue.h"
#include "services/reception/counter_bills.h"
#include "services/reception/counter_error.h"
#include "services/reception/counter_payments.h"
#include "services/reception/counter_tokens.h"
#include "services/reception/day_report.h"
#include "services/reception/follow_up_marks.h"
#include "services/reception/reception_context.h"
#include "services/reception/reception_patients.h"

namespace qv::services {

// The reception's context and services, built together by the composition root (anew
// whenever the clinic is reopened). The context is made first and goes last.
struct ReceptionServices {
    explicit ReceptionServices(ReceptionInputs inputs)
        : context(std::move(inputs))
        , tokens(context)
        , patients(context)
        , bills(context)
        , payments(context, bills)
        , followUps(context)
        , billingQueue(context)
        , dayReport(context) {}
    ReceptionServices(const ReceptionServices&) = delete;
    ReceptionServices& operator=(const ReceptionServices&) = delete;

    ReceptionContext context;
    CounterTokens tokens;
    ReceptionPatients patients;
    CounterBills bills;
    CounterPayments payments;
    FollowUpMarks followUps;
    BillingQueue billingQueue;
    DayReportService dayReport;
};

} // namespace qv::services
