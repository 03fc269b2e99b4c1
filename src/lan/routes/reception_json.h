#pragma once

// The tablets' JSON of the reception service's queue, patient and follow-up values: the
// one place where those values become the bytes the counter and pharmacy tablets read.
// An absent value is sent as null unless its member says it is left out.

#include "services/reception/reception_values.h"

#include <QJsonArray>
#include <QJsonObject>

namespace qv::lan {

// {number, tokenId}: the tablets are not told whether the token was new.
QJsonObject toJson(const services::IssuedToken& token);
// {entries: [{tokenId, number, status, patientName, consultedAt, diagnosis}], waiting,
// consulted, nowServing}.
QJsonObject toJson(const services::QueueView& view);
// [{id, name, department}].
QJsonArray toJson(const QList<services::DoctorEntry>& doctors);
// {code, name}.
QJsonObject toJson(const services::ClinicNames& clinic);
// {id, patientCode, name, mobile, gender, ageYears, ageMonths, dob, address, removable}.
QJsonObject toJson(const services::RegisteredPatient& patient);
QJsonArray toJson(const QList<services::RegisteredPatient>& patients);
// {visitId, patientId, patientCode, patientName, patientMobile, doctorUserId, followUpDate};
// patientAge, doctorName, mark (its wire word) and markedAt only when known.
QJsonObject toJson(const services::CounterFollowUp& due);
QJsonArray toJson(const QList<services::CounterFollowUp>& list);

} // namespace qv::lan
