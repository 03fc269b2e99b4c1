#pragma once

// A patient's age: worked out from a date of birth against today's local day, or taken
// from the years and months stored when no date of birth is known; its short printed form;
// and the check of a typed date of birth.

#include "domain/calendar_day.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace qv::domain {

// Years and months of an age. One worked out from a date of birth has years >= 0 and
// months 0..11; one built from stored values carries them as stored.
class PatientAge {
public:
    PatientAge(qint64 years, qint64 months)
        : m_years(years)
        , m_months(months) {}

    qint64 years() const { return m_years; }
    qint64 months() const { return m_months; }

    friend bool operator==(const PatientAge&, const PatientAge&) = default;

    QString toString() const;

private:
    qint64 m_years;
    qint64 m_months;
};

size_t qHash(const PatientAge& age, size_t seed = 0) noexcept;

// The years and the months of an age travel as two distinct types, so a call that hands
// them over in the wrong order does not compile: storedAge(dob, AgeYears(4), AgeMonths(2), now).
struct AgeYears {
    explicit AgeYears(std::optional<qint64> years)
        : value(years) {}
    std::optional<qint64> value;
};

struct AgeMonths {
    explicit AgeMonths(std::optional<qint64> months)
        : value(months) {}
    std::optional<qint64> value;
};

// Whole years, then the months after them, from the date of birth (year-month-day text)
// to the local calendar day of now (milliseconds since the epoch). Nothing when the text
// is not a real day or the day is after today.
std::optional<PatientAge> ageFromDob(const std::optional<QString>& dob, qint64 nowMs);
// The same on a given local day (for many ages read at one time).
std::optional<PatientAge> ageFromDob(const std::optional<QString>& dob, const CalendarDay& today);

// The age from the date of birth when there is one, else the stored values (a missing one
// as 0), else nothing when neither value is stored.
std::optional<PatientAge> storedAge(const std::optional<QString>& dob, AgeYears years, AgeMonths months, qint64 nowMs);

// "3y 4m", "3y", "5m", "0m"; nothing when both are absent.
std::optional<QString> formatAge(AgeYears years, AgeMonths months);
std::optional<QString> formatAge(const PatientAge& age);

// The printed age, preferring the date of birth over the stored values.
std::optional<QString> displayAge(const std::optional<QString>& dob, AgeYears years, AgeMonths months, qint64 nowMs);

// The short age of a list row: its age text, else the stored whole years as "12y", else
// nothing.
std::optional<QString> shortAgeLabel(const std::optional<QString>& ageText, std::optional<qint64> ageYears);

// The sentence to show for a typed date of birth, or nothing; an empty entry is fine.
std::optional<QString> dobProblem(const std::optional<QString>& dob, qint64 nowMs);

} // namespace qv::domain
