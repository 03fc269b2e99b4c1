#include "services/consultation_patient.h"

namespace qv::services {

std::optional<QString> ConsultationPatient::ageLabel() const {
    if (ageText)
        return ageText;
    if (ageYears)
        return QString::number(*ageYears) + QLatin1Char('y');
    return std::nullopt;
}

} // namespace qv::services
