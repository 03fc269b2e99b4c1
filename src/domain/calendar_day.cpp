/*
 * Converts between year, month and day numbers and a count of days from 1970-01-01. Text and
 * instants both end in fromCivil(), which checks the numbers before it computes the count;
 * plusDays() works on the count, checks its range and goes back through fromDaysSinceEpoch(),
 * which checks nothing itself. Both directions start the year on 1 March, so a leap day comes
 * last, and work in eras of 400 years, which are 146097 days each.
 */
#include "domain/calendar_day.h"

#include "domain/errors.h"

#include <QDate>
#include <QDateTime>
#include <QHashFunctions>
#include <QtNumeric>

namespace qv::domain {

namespace {

// Day numbers are kept well inside 64 bits so that the civil conversions below never
// overflow, whatever offset a caller adds.
constexpr qint64 kDayLimit = qint64(1) << 62;

bool isAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The caller must have checked that the characters are ASCII digits and few enough for an int.
int digitsValue(const QString& text, qsizetype from, qsizetype count) {
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i)
        value = value * 10 + (text.at(i).unicode() - '0');
    return value;
}

// Days from 1970-01-01 to the given proleptic Gregorian day (H. Hinnant's algorithm).
qint64 daysFromCivil(qint64 year, int month, int day) {
    const qint64 y = year - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted to round down: year -1 gives
    // era -1 and year 399 of it.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yearOfEra = y - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
    // 61 for May.
    const qint64 dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the count from 0000-03-01 to 1970-01-01, which makes the latter day 0.
    return era * 146097 + dayOfEra - 719468;
}

} // namespace

bool isLeapYear(qint64 year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(qint64 year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Guards the array index; the 0 leaves no valid day in such a month.
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

std::optional<CalendarDay> CalendarDay::read(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    // Hand-written rather than a regular expression: only ASCII digits count, and "$"
    // would also accept a trailing line break.
    const QString t = text->trimmed();
    // The length is tested first, so the fixed positions read here and below exist.
    if (t.size() != 10 || t.at(4) != QLatin1Char('-') || t.at(7) != QLatin1Char('-'))
        return std::nullopt;
    for (qsizetype i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!isAsciiDigit(t.at(i)))
            return std::nullopt;
    }
    // Well-formed text can still name no day: fromCivil() refuses 2023-02-29.
    return fromCivil(digitsValue(t, 0, 4), digitsValue(t, 5, 2), digitsValue(t, 8, 2));
}

std::optional<CalendarDay> CalendarDay::fromCivil(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        return std::nullopt;
    return CalendarDay(daysFromCivil(year, month, day), year, month, day);
}

std::optional<CalendarDay> CalendarDay::localDayOf(qint64 msSinceEpoch) {
    const QDate date = QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::LocalTime).date();
    if (!date.isValid())
        return std::nullopt;
    // QDate counts 1 BC as year -1; the astronomical year is 0.
    const int year = date.year() < 0 ? date.year() + 1 : date.year();
    return fromCivil(year, date.month(), date.day());
}

CalendarDay CalendarDay::fromDaysSinceEpoch(qint64 days) {
    const qint64 z = days + 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 dayOfEra = z - era * 146097;
    // Takes out the leap days before dividing by 365. On the era's last day, 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year too far.
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const qint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return CalendarDay(days, year, month, day);
}

int CalendarDay::isoWeekday() const {
    // 1970-01-01 was a Thursday.
    const qint64 shifted = (m_daysSinceEpoch + 3) % 7;
    // The remainder is negative before 1969-12-29: day -4, a Sunday, gives -1, then 6, then 7.
    return int(shifted < 0 ? shifted + 7 : shifted) + 1;
}

CalendarDay CalendarDay::plusDays(qint64 days) const {
    qint64 result = 0;
    // The overflow test comes first, because the sum can be compared with the limits only if it
    // did not wrap.
    if (qAddOverflow(m_daysSinceEpoch, days, &result) || result > kDayLimit || result < -kDayLimit)
        throw RangeError(QStringLiteral("day offset out of range: ") + QString::number(days));
    return fromDaysSinceEpoch(result);
}

QString CalendarDay::canonicalText() const {
    // The year is not padded, so read() takes this text back only for years 1000 to 9999.
    return QString::number(m_year) + QLatin1Char('-') + QStringLiteral("%1").arg(m_month, 2, 10, QLatin1Char('0')) +
           QLatin1Char('-') + QStringLiteral("%1").arg(m_day, 2, 10, QLatin1Char('0'));
}

// Hashes the same field that operator== compares, so equal days hash alike.
size_t qHash(const CalendarDay& day, size_t seed) noexcept {
    return ::qHash(day.daysSinceEpoch(), seed);
}

} // namespace qv::domain
