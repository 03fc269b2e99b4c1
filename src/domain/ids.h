#pragma once

// The human-readable identifiers the counter assigns (patient codes, bill numbers) and the
// masked form in which a mobile number is shown.

#include <QString>
#include <QtGlobal>

namespace qv::domain {

// Whether the text is a clinic code: two to six upper-case ASCII letters and nothing else.
bool isClinicCode(const QString& code);

// "ABC-000042": clinic code, "-", the sequence zero-padded to at least six digits.
// RangeError for a sequence below 1 (checked first), then for a bad clinic code.
QString formatPatientCode(qint64 sequence, const QString& clinicCode);

// "ABC-2025-0007": clinic code, "-", year, "-", the sequence zero-padded to at least four
// digits. RangeError for a bad clinic code; year and sequence are taken as given.
QString formatBillNumber(const QString& clinicCode, qint64 year, qint64 sequence);

// "98••••• 210": the first two digits, a bullet for each hidden digit, a space and the last
// three digits; only bullets when fewer than four digits. Characters other than ASCII
// digits are dropped first.
QString maskMobile(const QString& mobile);

} // namespace qv::domain
