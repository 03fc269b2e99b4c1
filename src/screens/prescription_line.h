#pragma once

// One line of a prescription as the consultation page holds it: the medicine and the texts
// of its dose, with the structured schedule a stored line carried, so that a line the doctor
// leaves untouched is stored again exactly as it was. Plain values, copied freely.

#include "domain/prescription.h"
#include "services/prescribed_line.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace qv::screens {

// The kind of dose schedule a line holds. ("daySlots": Qt reserves "slots" as a macro.)
enum class DoseMode { daySlots, hours, interval, asNeeded, freeText };

class PrescriptionLine {
public:
    // What a line may carry besides its medicine.
    struct Details {
        QString timing; // the schedule as text; empty for none
        std::optional<qint64> durationDays = std::nullopt;
        std::optional<qint64> quantity = std::nullopt;
        QString instructions;
        std::optional<QString> meal = std::nullopt; // the stored meal text
    };

    // bare: the line is only a medicine, with nothing to check before signing.
    PrescriptionLine(const QString& name, bool bare, const Details& details);
    explicit PrescriptionLine(const QString& name, bool bare = true)
        : PrescriptionLine(name, bare, Details()) {}

    // A stored line; bare when it has no timing, duration or instructions.
    static PrescriptionLine from(const services::PrescribedLine& line);

    // The line's schedule, or nothing when its parts do not make one.
    std::optional<domain::DoseSchedule> schedule() const;
    std::optional<QString> timingWire() const;
    std::optional<QString> mealWire() const;
    // The interval count typed, when it is a whole number the unit allows (1 to 24 hours,
    // 1 to 999 minutes).
    std::optional<qint64> intervalCount() const;
    qint64 perDay() const;
    // The sentence that keeps a draft from being signed, or nothing.
    std::optional<QString> problem() const;
    services::PrescribedLine toRecord() const;

    QString nameField;
    QString timingField;
    QString instructionsField;
    QString durationField;
    DoseMode mode = DoseMode::daySlots;
    domain::Timing slotTiming;
    domain::HourSchedule::HourMeals hourMeals;
    domain::IntervalUnit intervalUnit = domain::IntervalUnit::hours;
    std::optional<int> intervalFrom;
    std::optional<int> intervalTo;
    QString intervalEveryField;
    domain::MealPlan meals;
    std::optional<qint64> durationDays;
    std::optional<qint64> quantity;
    bool bare = true;

    friend bool operator==(const PrescriptionLine&, const PrescriptionLine&) = default;
};

// The line as one line of the prescription text: the medicine, then " — " and how it is
// taken when there is anything to say; empty when the medicine is blank.
QString renderLine(const PrescriptionLine& line);

// The renderings that are not empty, one a line.
QString renderPrescription(const QList<PrescriptionLine>& lines);

// Rebuilds the lines from the prescription text, one per line that is not blank, in text
// order. A text line equal (trimmed) to the rendering of an old line keeps that old line and
// its structure, each old line used at most once; any other text line becomes a bare line
// named by the trimmed text.
void applyPrescription(QList<PrescriptionLine>& lines, const QString& text);

} // namespace qv::screens
