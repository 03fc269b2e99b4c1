/*
 * Writes the visits awaiting billing as JSON, one object per visit, with the flags in the same
 * form as on a bill.
 */
#include "lan/routes/billing_queue_json.h"
#include "lan/routes/json_values.h"

#include "lan/routes/bill_json.h"

#include <QJsonObject>

namespace qv::lan {

QJsonArray billingQueueJson(const QList<services::AwaitingBill>& queue) {
    QJsonArray out;
    for (const services::AwaitingBill& visit : queue)
        out.append(billingQueueEntryJson(visit));
    return out;
}

// The result must depend on nothing but the visit: the queue route keeps the bytes written for an
// entry and sends them again while the visit compares equal. A value from elsewhere, such as the
// time, would go stale there.
QJsonObject billingQueueEntryJson(const services::AwaitingBill& visit) {
    // QJsonObject sorts its keys, so the order written here does not reach the tablet.
    return QJsonObject{{QStringLiteral("visitId"), visit.visitId},
                       {QStringLiteral("patientId"), visit.patientId},
                       {QStringLiteral("patientName"), visit.patientName},
                       {QStringLiteral("patientCode"), visit.patientCode},
                       {QStringLiteral("patientKnown"), visit.patientKnown},
                       {QStringLiteral("tokenNumber"), orNull(visit.tokenNumber)},
                       {QStringLiteral("doctorUserId"), visit.doctorUserId},
                       {QStringLiteral("flags"), flagsJson(visit.flags)},
                       {QStringLiteral("doctorName"), visit.doctorName},
                       {QStringLiteral("diagnosis"), orNull(visit.diagnosis)},
                       {QStringLiteral("notes"), orNull(visit.notes)},
                       {QStringLiteral("followUpDate"), orNull(visit.followUpDate)},
                       {QStringLiteral("suggestedAmountPaise"), orNull(visit.suggestedAmountPaise)},
                       {QStringLiteral("signedAt"), orNull(visit.signedAt)},
                       {QStringLiteral("medicineCount"), visit.medicineCount}};
}

} // namespace qv::lan
