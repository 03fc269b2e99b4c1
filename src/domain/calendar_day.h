#pragma once

// Calendar days without a time of day: read strictly from year-month-day text and
// reckoned as midnights in UTC, so counts and additions are exact whatever the local
// time zone and its daylight-saving changes. Only "today" looks at the local zone.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace qv::domain {

// One day of the proleptic Gregorian calendar, held as its distance in days from
// 1970-01-01. Years are astronomical (year 0 exists and is a leap year), which QDate
// cannot represent, hence this type.
class CalendarDay {
public:
    // Reads a day written as four ASCII digits, "-", two, "-", two, after trimming; the
    // numbers must name a day that exists. Anything else gives nothing.
    static std::optional<CalendarDay> read(const std::optional<QString>& text);

    // The day with these numbers, or nothing when that day does not exist.
    static std::optional<CalendarDay> fromCivil(int year, int month, int day);

    // The local calendar day of an instant (milliseconds since the epoch), or nothing
    // when the instant lies beyond what the platform's local-time conversion handles.
    static std::optional<CalendarDay> localDayOf(qint64 msSinceEpoch);

    qint64 year() const { return m_year; }
    int month() const { return m_month; }
    int day() const { return m_day; }

    // Days since 1970-01-01 (negative before it).
    qint64 daysSinceEpoch() const { return m_daysSinceEpoch; }

    // 1 for Monday to 7 for Sunday.
    int isoWeekday() const;

    // The day this many days later (earlier when negative). Throws RangeError when the
    // result cannot be represented.
    CalendarDay plusDays(qint64 days) const;

    // Whole days from this day to the other, positive when the other is later.
    qint64 daysUntil(const CalendarDay& other) const { return other.m_daysSinceEpoch - m_daysSinceEpoch; }

    // The year in decimal without leading zeros, then "-MM-DD".
    QString canonicalText() const;

    friend bool operator==(const CalendarDay& a, const CalendarDay& b) {
        return a.m_daysSinceEpoch == b.m_daysSinceEpoch;
    }

    QString toString() const { return QStringLiteral("CalendarDay(") + canonicalText() + QLatin1Char(')'); }

private:
    CalendarDay(qint64 daysSinceEpoch, qint64 year, int month, int day)
        : m_daysSinceEpoch(daysSinceEpoch)
        , m_year(year)
        , m_month(month)
        , m_day(day) {}
    static CalendarDay fromDaysSinceEpoch(qint64 days);

    qint64 m_daysSinceEpoch;
    qint64 m_year;
    int m_month;
    int m_day;
};

size_t qHash(const CalendarDay& day, size_t seed = 0) noexcept;

bool isLeapYear(qint64 year);
int daysInMonth(qint64 year, int month);

} // namespace qv::domain
