#include "services/patient_summary.h"

#include "domain/ids.h"
#include "domain/patient_age.h"
#include "domain/person_name.h"

#include <QDateTime>

namespace qv::services {

QString PatientSummary::initials() const {
    return domain::nameInitials(name);
}

std::optional<QString> PatientSummary::ageLabel(std::optional<qint64> nowMs) const {
    return domain::displayAge(dob, domain::AgeYears(ageYears), domain::AgeMonths(ageMonths),
                              nowMs ? *nowMs : QDateTime::currentMSecsSinceEpoch());
}

QString PatientSummary::maskedMobile() const {
    return domain::maskMobile(mobile);
}

PatientFlagSummary flagSummaryOf(const db::PatientFlag& flag, const security::TenantKeys& keys) {
    return PatientFlagSummary{flag.id, flag.kind,
                              security::openFieldOr(keys, flag.label, kCannotBeReadHere).value_or(QString()),
                              flag.severity};
}

PatientSummary patientSummaryOf(const db::Patient& patient, QList<PatientFlagSummary> flags,
                                std::optional<qint64> lastVisitAt, const security::TenantKeys& keys) {
    PatientSummary s;
    s.id = patient.id;
    s.patientCode = patient.patientCode;
    s.name = security::openFieldOr(keys, patient.name, kCannotBeReadHere).value_or(QString());
    s.mobile = security::openFieldOr(keys, patient.mobile, QString()).value_or(QString());
    s.ageYears = patient.ageYears;
    s.ageMonths = patient.ageMonths;
    s.dob = security::openFieldOr(keys, patient.dob, std::nullopt);
    s.address = security::openFieldOr(keys, patient.address, std::nullopt);
    s.gender = patient.gender;
    s.lastVisitAt = lastVisitAt;
    s.flags = std::move(flags);
    return s;
}

} // namespace qv::services
