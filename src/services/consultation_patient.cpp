/*
 * Derives a patient's age label from its two age fields on demand.
 */
#include "services/consultation_patient.h"

#include "domain/patient_age.h"

namespace qv::services {

std::optional<QString> ConsultationPatient::ageLabel() const {
    return domain::shortAgeLabel(ageText, ageYears);
}

} // namespace qv::services
