/*
 * Writes a reception value as one line of text when a test comparison fails. The `toString` made
 * for a type calls its `shown`, which passes alternating names and values to `members`; that calls
 * `shown` again on each value, so lists, optionals and nested values are written out in full. The
 * finished text is then copied into the buffer QTest expects. Members are listed by hand, so a
 * field left out of its `shown` can make two values differ while they print alike.
 */
#pragma once

// How a failed QCOMPARE of the reception's values prints them: each value's members in a
// line, so a mismatch shows which member differs.

#include "services/reception/bill_values.h"
#include "services/reception/reception_values.h"

#include <QStringList>
#include <QTest>

#include <optional>

// The printers live beside the values, where QTest's toString and the list printer find them
// by argument-dependent lookup.
namespace qv::services {

// The quotes make empty text and outer blanks visible, and tell the text "null" from an absent
// value.
inline QString shown(const QString& text) {
    return QLatin1Char('"') + text + QLatin1Char('"');
}
// Numbers have to arrive as qint64. A plain int converts equally well to this overload and to the
// bool one, so such a call would be ambiguous.
inline QString shown(qint64 number) {
    return QString::number(number);
}
// A bare string literal would land here and print "true", because a pointer turns into bool before
// it turns into a QString. Text must be passed as a QString.
inline QString shown(bool yes) {
    return yes ? QStringLiteral("true") : QStringLiteral("false");
}
// The overloads for text, numbers and bool have to stand above this template, since
// argument-dependent lookup does not search this namespace for Qt or built-in types. Those for the
// reception's own values may follow later, as they are found when the template is used.
template <typename T> QString shown(const std::optional<T>& value) {
    return value ? shown(*value) : QStringLiteral("null");
}
template <typename T> QString shown(const QList<T>& list) {
    QStringList parts;
    for (const T& item : list)
        parts << shown(item);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// "{name: value, ...}" of alternating names and values.
inline QString members(QStringList parts) {
    // Ends the recursion of the overload below, once no name and value are left.
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}
// Takes one name and value off the front, adds them to `parts` and calls itself with the rest. For
// "mode", UPI, "paise", 5 the parts become `mode: "UPI"` and then `paise: 5`, and the result is
// `{mode: "UPI", paise: 5}`. A name without its value does not compile.
template <typename T, typename... Rest>
QString members(QStringList parts, const char* name, const T& value, const Rest&... rest) {
    parts << QLatin1String(name) + QStringLiteral(": ") + shown(value);
    return members(std::move(parts), rest...);
}

// QTest::toString allocates the copy it returns, and the caller has to release it with delete[],
// as QTest does after printing. The UTF-8 bytes need to live just for this call.
inline char* printed(const QString& text) {
    return QTest::toString(text.toUtf8().constData());
}

inline QString shown(const PatientFlagView& f) {
    return members({}, "id", f.id, "kind", f.kind, "label", f.label, "severity", f.severity);
}
inline QString shown(const PharmacistTakings& p) {
    return members({}, "userId", p.userId, "name", p.name, "bills", p.bills, "cashPaise", p.cashPaise, "digitalPaise",
                   p.digitalPaise, "totalPaise", p.totalPaise);
}
inline QString shown(const DoctorTakings& d) {
    return members({}, "userId", d.userId, "name", d.name, "consulted", d.consulted, "billed", d.billed,
                   "medicinesPaise", d.medicinesPaise, "totalPaise", d.totalPaise);
}
inline QString shown(const ModeTakings& m) {
    return members({}, "mode", m.mode, "paise", m.paise);
}
inline QString shown(const DoctorEntry& d) {
    return members({}, "id", d.id, "name", d.name, "department", d.department);
}
inline QString shown(const QueueViewEntry& e) {
    return members({}, "tokenId", e.tokenId, "number", e.number, "status", e.status, "patientName", e.patientName,
                   "consultedAt", e.consultedAt, "diagnosis", e.diagnosis);
}
inline QString shown(const RegisteredPatient& p) {
    return members({}, "id", p.id, "patientCode", p.patientCode, "name", p.name, "mobile", p.mobile, "gender", p.gender,
                   "ageYears", p.ageYears, "ageMonths", p.ageMonths, "dob", p.dob, "address", p.address, "removable",
                   p.removable);
}

// The three lists hold values of this namespace, so each entry is printed by its own overload
// inside the brackets.
inline QString shown(const DayReport& r) {
    return members({}, "bills", r.bills, "paidBills", r.paidBills, "collectedPaise", r.collectedPaise, "unpaidPaise",
                   r.unpaidPaise, "byMode", r.byMode, "pharmacists", r.pharmacists, "doctors", r.doctors);
}

inline QString shown(const AwaitingBill& a) {
    return members({}, "visitId", a.visitId, "patientId", a.patientId, "patientName", a.patientName, "patientCode",
                   a.patientCode, "patientKnown", a.patientKnown, "tokenNumber", a.tokenNumber, "doctorUserId",
                   a.doctorUserId, "flags", a.flags, "doctorName", a.doctorName, "diagnosis", a.diagnosis, "notes",
                   a.notes, "followUpDate", a.followUpDate, "suggestedAmountPaise", a.suggestedAmountPaise, "signedAt",
                   a.signedAt, "medicineCount", a.medicineCount);
}

// `medicines` is handed over as a QList<QString>, so the list template prints it item by item.
inline QString shown(const ClosedBill& b) {
    return members({}, "id", b.id, "billNumber", b.billNumber, "patientId", b.patientId, "patientName", b.patientName,
                   "patientCode", b.patientCode, "doctorName", b.doctorName, "tokenNumber", b.tokenNumber, "totalPaise",
                   b.totalPaise, "paymentMode", b.paymentMode, "paidAt", b.paidAt, "createdAt", b.createdAt,
                   "pharmacistName", b.pharmacistName, "medicines", QList<QString>(b.medicines), "medicineStatuses",
                   b.medicineStatuses, "pharmacistRemarks", b.pharmacistRemarks);
}

// Defines a non-template `toString` for one type. The type's `shown` has to be declared above the
// line that uses the macro, and the macro is undefined afterwards so that it does not reach the
// files that include this one.
#define QV_PRINTED(Type)                                                                                               \
    inline char* toString(const Type& value) {                                                                         \
        return printed(shown(value));                                                                                  \
    }
QV_PRINTED(PatientFlagView)
QV_PRINTED(PharmacistTakings)
QV_PRINTED(DoctorTakings)
QV_PRINTED(ModeTakings)
QV_PRINTED(DayReport)
QV_PRINTED(AwaitingBill)
QV_PRINTED(ClosedBill)
QV_PRINTED(DoctorEntry)
QV_PRINTED(QueueViewEntry)
QV_PRINTED(RegisteredPatient)
#undef QV_PRINTED

} // namespace qv::services
