#pragma once

// The tablets' JSON of the pharmacy's billing queue.

#include "services/reception/bill_values.h"

#include <QJsonArray>
#include <QJsonObject>

namespace qv::lan {

// Each visit as {visitId, patientId, patientName, patientCode, patientKnown, tokenNumber,
// doctorUserId, flags, doctorName, diagnosis, notes, followUpDate, suggestedAmountPaise,
// signedAt, medicineCount}, in the given order.
QJsonArray billingQueueJson(const QList<services::AwaitingBill>& queue);
// One visit of billingQueueJson.
QJsonObject billingQueueEntryJson(const services::AwaitingBill& visit);

} // namespace qv::lan
