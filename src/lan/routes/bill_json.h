#pragma once

// The tablets' JSON of the counter's bills: the bill map every bill route answers with, the
// list of closed bills, the patient flags they show, and the lines a tablet sends.

#include "services/reception/bill_values.h"

#include <QJsonArray>
#include <QJsonObject>

namespace qv::lan {

// [{id, kind, label, severity}, ...] in the given order.
QJsonArray flagsJson(const QList<services::PatientFlagView>& flags);

// The bill map. A line linked to a live prescription item also carries that item's
// prescribed, timing, mealRelation, durationDays, instructions and detail; prescribedNow
// is null unless the prescription changed.
QJsonObject billJson(const services::BillView& bill);

// The lines of a "lines" list: description (trimmed later), quantity (default 1),
// unitPricePaise (default 0), linkedPrescriptionItemId and dispenseStatus (present even as
// null counts as given). A line that is not an object, a member of the wrong type or a
// number beyond 64 bits throws MemberTypeError; the amounts are checked by the counter.
QList<services::BillLineInput> billLinesFrom(const QJsonArray& lines);

// The closed bills, each {id, billNumber, patientId, patientName, patientCode, doctorName,
// tokenNumber, totalPaise, paymentMode, paidAt, createdAt, pharmacistName, medicines,
// medicineStatuses, pharmacistRemarks}.
QJsonArray closedBillsJson(const QList<services::ClosedBill>& bills);

} // namespace qv::lan
