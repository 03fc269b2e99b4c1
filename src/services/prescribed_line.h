#pragma once

// One line of a prescription as the doctor wrote it: what the consultation stores and the
// patient record shows, and what the clinical screens hand back when a prescription is saved.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace qv::services {

struct PrescribedLine {
    QString medicine;
    std::optional<qint64> quantity;
    std::optional<QString> timing; // the stored schedule text
    std::optional<qint64> durationDays;
    std::optional<QString> instructions;
    std::optional<QString> meal; // the stored meal-relation text

    friend bool operator==(const PrescribedLine&, const PrescribedLine&) = default;
};

} // namespace qv::services
