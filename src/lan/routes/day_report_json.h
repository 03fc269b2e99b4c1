#pragma once

// The tablets' JSON of the day report.

#include "services/reception/bill_values.h"

#include <QJsonObject>

namespace qv::lan {

// {bills, paidBills, collectedPaise, unpaidPaise, byMode: {mode: paise}, pharmacists:
// [{userId, name, bills, cashPaise, digitalPaise, totalPaise}], doctors: [{userId, name,
// consulted, billed, medicinesPaise, totalPaise}]}; amounts as integers.
QJsonObject dayReportJson(const services::DayReport& report);

} // namespace qv::lan
