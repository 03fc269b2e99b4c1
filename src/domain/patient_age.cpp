/*
 * Turns a date of birth and a day into years and months, and falls back to stored numbers when the
 * date gives no age. The overload taking a time first finds the local day and then hands over to
 * the one that does the calendar arithmetic. Display, storage fallback and the check of a typed
 * date all go through that same arithmetic, so they agree on when a birthday has passed.
 */
#include "domain/patient_age.h"

#include "domain/calendar_day.h"

#include <QHashFunctions>

namespace qv::domain {

namespace {

// Compared with completed years, so 131 is the first age refused.
constexpr qint64 kOldestAgeYears = 130;

} // namespace

QString PatientAge::toString() const {
    return QStringLiteral("PatientAge(") + QString::number(m_years) + QStringLiteral(", ") + QString::number(m_months) +
           QLatin1Char(')');
}

size_t qHash(const PatientAge& age, size_t seed) noexcept {
    return qHashMulti(seed, age.years(), age.months());
}

std::optional<PatientAge> ageFromDob(const std::optional<QString>& dob, qint64 nowMs) {
    if (!dob)
        return std::nullopt;
    const auto today = CalendarDay::localDayOf(nowMs);
    if (!today)
        return std::nullopt;
    return ageFromDob(dob, *today);
}

std::optional<PatientAge> ageFromDob(const std::optional<QString>& dob, const CalendarDay& today) {
    const auto birth = CalendarDay::read(dob);
    if (!birth)
        return std::nullopt;
    // A month counts only once its day of the month has come; so does a year.
    qint64 months = today.month() - birth->month();
    // Born 20 March 2020, on 5 May 2024: 5 - 3 is 2, less one because the 20th has not come, so 4
    // years and 1 month.
    if (today.day() < birth->day())
        months -= 1;
    qint64 years = today.year() - birth->year();
    // Must run while months can still be negative, as that is the sign that this year's birthday
    // lies ahead. Born 10 November 2020, on 15 February 2024: months is -9, so years drops from 4
    // to 3 and months becomes 3.
    if (months < 0)
        years -= 1;
    // A later day in the current year also ends here: its months went negative and took years to
    // -1.
    if (years < 0)
        return std::nullopt;
    if (months < 0)
        months += 12;
    return PatientAge(years, months);
}

std::optional<PatientAge> storedAge(const std::optional<QString>& dob, AgeYears years, AgeMonths months, qint64 nowMs) {
    if (auto age = ageFromDob(dob, nowMs))
        return age;
    if (!years.value && !months.value)
        return std::nullopt;
    return PatientAge(years.value.value_or(0), months.value.value_or(0));
}

std::optional<QString> formatAge(AgeYears years, AgeMonths months) {
    if (!years.value && !months.value)
        return std::nullopt;
    const qint64 y = years.value.value_or(0);
    // Zero years prints like missing years, so 0 and 5 give "5m" and not "0y 5m".
    if (y != 0) {
        QString text = QString::number(y) + QLatin1Char('y');
        if (months.value && *months.value != 0)
            text += QLatin1Char(' ') + QString::number(*months.value) + QLatin1Char('m');
        return text;
    }
    return QString::number(months.value.value_or(0)) + QLatin1Char('m');
}

std::optional<QString> formatAge(const PatientAge& age) {
    return formatAge(AgeYears(age.years()), AgeMonths(age.months()));
}

std::optional<QString> displayAge(const std::optional<QString>& dob, AgeYears years, AgeMonths months, qint64 nowMs) {
    if (const auto age = ageFromDob(dob, nowMs))
        return formatAge(*age);
    return formatAge(years, months);
}

std::optional<QString> dobProblem(const std::optional<QString>& dob, qint64 nowMs) {
    // Blank input has to leave before the read below, which would report it as an unreal date.
    if (!dob || dob->trimmed().isEmpty())
        return std::nullopt;
    if (!CalendarDay::read(dob))
        return QStringLiteral("Enter the date of birth as a real date.");
    const auto age = ageFromDob(dob, nowMs);
    if (!age)
        return QStringLiteral("The date of birth cannot be in the future.");
    if (age->years() > kOldestAgeYears)
        return QStringLiteral("That date of birth is more than 130 years ago \u2014 please check it.");
    return std::nullopt;
}

std::optional<QString> shortAgeLabel(const std::optional<QString>& ageText, std::optional<qint64> ageYears) {
    if (ageText)
        return ageText;
    if (ageYears)
        return QString::number(*ageYears) + QLatin1Char('y');
    return std::nullopt;
}

} // namespace qv::domain
