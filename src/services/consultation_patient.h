#pragma once

// The patient of an opened consultation, with the sealed values opened.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace qv::services {

struct ConsultationPatient {
    QString patientId;
    QString name;
    QString patientCode;
    QString mobile;
    std::optional<qint64> ageYears; // as stored, not recomputed
    std::optional<QString> ageText; // from the date of birth, else the stored years and months
    std::optional<QString> gender;  // as stored
    std::optional<QString> said;    // the counter's complaint, trimmed; nothing when blank

    // The age text; else the stored years followed by "y"; else nothing.
    std::optional<QString> ageLabel() const;

    friend bool operator==(const ConsultationPatient&, const ConsultationPatient&) = default;
};

} // namespace qv::services
