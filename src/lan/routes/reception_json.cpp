/*
 * Turns the reception's values into the JSON objects and arrays that the routes send. Each
 * overload copies the fields of one value under fixed member names, and the list overloads keep
 * the order they are given. Absent values go out as null through orNull, except in a follow-up,
 * where the member is left out.
 */
#include "lan/routes/reception_json.h"
#include "lan/routes/json_values.h"

#include <QJsonValue>

namespace qv::lan {

namespace {

// The element types live in another namespace, so argument lookup does not reach the overloads
// here: toJson is found among those declared before this template. A new element type therefore
// needs its overload declared in the header.
template <typename T> QJsonArray arrayOf(const QList<T>& values) {
    QJsonArray array;
    for (const T& value : values)
        array.append(toJson(value));
    return array;
}

} // namespace

QJsonObject toJson(const services::IssuedToken& token) {
    return QJsonObject{{QStringLiteral("number"), token.number}, {QStringLiteral("tokenId"), token.id}};
}

// The waiting and consulted counts are taken from the view, not counted from the entries, so the
// two agree only as far as the view does.
QJsonObject toJson(const services::QueueView& view) {
    QJsonArray entries;
    for (const services::QueueViewEntry& entry : view.entries) {
        entries.append(QJsonObject{{QStringLiteral("tokenId"), entry.tokenId},
                                   {QStringLiteral("number"), entry.number},
                                   {QStringLiteral("status"), entry.status},
                                   {QStringLiteral("patientName"), entry.patientName},
                                   {QStringLiteral("consultedAt"), orNull(entry.consultedAt)},
                                   {QStringLiteral("diagnosis"), orNull(entry.diagnosis)}});
    }
    return QJsonObject{{QStringLiteral("entries"), entries},
                       {QStringLiteral("waiting"), view.waiting},
                       {QStringLiteral("consulted"), view.consulted},
                       {QStringLiteral("nowServing"), orNull(view.nowServing)}};
}

// Builds its objects in place because there is no toJson for a single doctor, which arrayOf would
// need. No doctors gives an empty array, not null.
QJsonArray toJson(const QList<services::DoctorEntry>& doctors) {
    QJsonArray array;
    for (const services::DoctorEntry& doctor : doctors) {
        array.append(QJsonObject{{QStringLiteral("id"), doctor.id},
                                 {QStringLiteral("name"), doctor.name},
                                 {QStringLiteral("department"), orNull(doctor.department)}});
    }
    return array;
}

QJsonObject toJson(const services::ClinicNames& clinic) {
    return QJsonObject{{QStringLiteral("code"), clinic.code}, {QStringLiteral("name"), clinic.name}};
}

// The member names are the same for each patient: one with ageYears 4 and no months or birth date
// is sent with ageYears 4, ageMonths null and dob null.
QJsonObject toJson(const services::RegisteredPatient& patient) {
    return QJsonObject{{QStringLiteral("id"), patient.id},
                       {QStringLiteral("patientCode"), patient.patientCode},
                       {QStringLiteral("name"), patient.name},
                       {QStringLiteral("mobile"), patient.mobile},
                       {QStringLiteral("gender"), orNull(patient.gender)},
                       {QStringLiteral("ageYears"), orNull(patient.ageYears)},
                       {QStringLiteral("ageMonths"), orNull(patient.ageMonths)},
                       {QStringLiteral("dob"), orNull(patient.dob)},
                       {QStringLiteral("address"), orNull(patient.address)},
                       {QStringLiteral("removable"), patient.removable}};
}

QJsonArray toJson(const QList<services::RegisteredPatient>& patients) {
    return arrayOf(patients);
}

// Seven members are always present and up to four follow when set: a follow-up with a doctorName
// but no age, mark or markedAt has eight.
QJsonObject toJson(const services::CounterFollowUp& due) {
    QJsonObject json{{QStringLiteral("visitId"), due.visitId},
                     {QStringLiteral("patientId"), due.patientId},
                     {QStringLiteral("patientCode"), due.patientCode},
                     {QStringLiteral("patientName"), due.patientName},
                     {QStringLiteral("patientMobile"), due.patientMobile},
                     {QStringLiteral("doctorUserId"), due.doctorUserId},
                     {QStringLiteral("followUpDate"), due.followUpDate}};
    // Tested before it is read, because dereferencing an empty optional is undefined. A reader
    // must look for the member itself, not for null.
    if (due.patientAge)
        json.insert(QStringLiteral("patientAge"), *due.patientAge);
    if (due.doctorName)
        json.insert(QStringLiteral("doctorName"), *due.doctorName);
    if (due.mark)
        json.insert(QStringLiteral("mark"), due.mark->wire());
    // Tested apart from the mark, so either can be sent without the other.
    if (due.markedAt)
        json.insert(QStringLiteral("markedAt"), QJsonValue(*due.markedAt));
    return json;
}

QJsonArray toJson(const QList<services::CounterFollowUp>& list) {
    return arrayOf(list);
}

} // namespace qv::lan
