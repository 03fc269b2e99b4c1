/*
 * Works out how a follow-up day stands against today and builds the texts shown for it. Days
 * arrive as text, and CalendarDay::read is the gate: a text it refuses makes the
 * optional-returning functions give nothing. State and reminder both rest on the signed day count
 * from daysUntilFollowUp, while today is passed in by the caller, so one value can serve a whole
 * list. The mark and state types look their words up in the two tables.
 */
#include "domain/follow_up.h"

#include "domain/calendar_day.h"
#include "domain/errors.h"
#include "domain/wire_words.h"

#include <QHashFunctions>

namespace qv::domain {

namespace {

QString weekdayName(const CalendarDay& day) {
    static const char* const kNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // ISO weekdays run from 1 for Monday to 7 for Sunday, hence the shift to a zero-based index.
    return QLatin1String(kNames[day.isoWeekday() - 1]);
}

QString monthName(const CalendarDay& day) {
    static const char* const kNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QLatin1String(kNames[day.month() - 1]);
}

// "Tue 12 Mar"
QString shortDate(const CalendarDay& day) {
    return weekdayName(day) + QLatin1Char(' ') + QString::number(day.day()) + QLatin1Char(' ') + monthName(day);
}

const QString kSeparator = QStringLiteral(" \u00B7 ");

// Index order; the wire words are a stored format and must never change.
constexpr WireRow<FollowUpMark> kMarkRows[] = {
    {FollowUpMark::done, "DONE", "done", "Done"},
    {FollowUpMark::notDone, "NOT_DONE", "notDone", "Not done"},
};
// The lookups for words, labels and debug text all go through this table, so a new mark needs its
// row here as well as its enumerator.
constexpr auto kMarks = wireTable("FollowUpMark", kMarkRows);

constexpr WireRow<FollowUpState> kStateRows[] = {
    {FollowUpState::overdue, "OVERDUE", "overdue", "Overdue"},
    {FollowUpState::today, "TODAY", "today", "Due today"},
    {FollowUpState::upcoming, "UPCOMING", "upcoming", "Upcoming"},
    {FollowUpState::attended, "ATTENDED", "attended", "Attended"},
};
constexpr auto kStates = wireTable("FollowUpState", kStateRows);

} // namespace

QString FollowUpMark::wire() const {
    return kMarks.wire(*this);
}

QString FollowUpMark::label() const {
    return kMarks.label(*this);
}

QString FollowUpMark::toString() const {
    return kMarks.debugText(*this);
}

std::optional<FollowUpMark> FollowUpMark::fromWire(const std::optional<QString>& text) {
    return kMarks.fromWire(text);
}

QString FollowUpState::wire() const {
    return kStates.wire(*this);
}

QString FollowUpState::label() const {
    return kStates.label(*this);
}

QString FollowUpState::toString() const {
    return kStates.debugText(*this);
}

size_t qHash(FollowUpMark mark, size_t seed) noexcept {
    // The leading :: reaches Qt's overload for int, which the qHash functions of this namespace
    // would otherwise hide.
    return ::qHash(int(mark.value()), seed);
}

size_t qHash(FollowUpState state, size_t seed) noexcept {
    return ::qHash(int(state.value()), seed);
}

std::optional<QString> parseFollowUpDate(const std::optional<QString>& text) {
    const auto day = CalendarDay::read(text);
    if (!day)
        return std::nullopt;
    // Returns the day's own text rather than the input, so differently typed forms of one day are
    // stored alike.
    return day->canonicalText();
}

QString followUpToday(const std::optional<QDateTime>& moment) {
    // Checked before the conversion, because an invalid QDateTime has no meaningful millisecond
    // value to work from.
    if (moment && !moment->isValid())
        throw RangeError(QStringLiteral("follow-up moment is not a valid date and time: ") + moment->toString());
    const qint64 ms = moment ? moment->toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    const auto day = CalendarDay::localDayOf(ms);
    if (!day)
        throw RangeError(QStringLiteral("moment out of the local calendar's range: ") + QString::number(ms));
    return day->canonicalText();
}

std::optional<QString> followUpAfter(const QString& day, qint64 days) {
    const auto start = CalendarDay::read(day);
    if (!start)
        return std::nullopt;
    return start->plusDays(days).canonicalText();
}

std::optional<qint64> daysUntilFollowUp(const QString& date, const QString& today) {
    const auto due = CalendarDay::read(date);
    const auto now = CalendarDay::read(today);
    if (!due || !now)
        return std::nullopt;
    // Counted from today to the due day, so with today on 10 March a date of 12 March gives 2 and
    // one of 9 March gives -1.
    return now->daysUntil(*due);
}

std::optional<FollowUpState> followUpState(const QString& date, const QString& today, bool attended) {
    const auto days = daysUntilFollowUp(date, today);
    if (!days)
        return std::nullopt;
    // Attended wins over the day count, but only after both dates have been read: an unreadable
    // date gives nothing even for an attended visit.
    if (attended)
        return FollowUpState::attended;
    if (*days < 0)
        return FollowUpState::overdue;
    if (*days > 0)
        return FollowUpState::upcoming;
    return FollowUpState::today;
}

bool isDayBeforeFollowUp(const QString& date, const QString& today) {
    // Compares an optional with a number: an empty one never equals 1, so unreadable dates give
    // false.
    return daysUntilFollowUp(date, today) == 1;
}

std::optional<QString> formatFollowUp(const QString& date, const QString& today) {
    const auto due = CalendarDay::read(date);
    const auto now = CalendarDay::read(today);
    if (!due || !now)
        return std::nullopt;
    const qint64 days = now->daysUntil(*due);
    if (days == 0)
        return QStringLiteral("Today");
    if (days == 1)
        return QStringLiteral("Tomorrow");
    QString text = shortDate(*due);
    // On 30 December 2024, a date of 2 January 2025 reads "Thu 2 Jan 2025" before the separator,
    // as the years differ.
    if (due->year() != now->year())
        text += QLatin1Char(' ') + QString::number(due->year());
    // Days 0 and 1 have returned already, so the count here is at least 2 and "days" is always
    // plural.
    if (days > 1)
        return text + kSeparator + QStringLiteral("in ") + QString::number(days) + QStringLiteral(" days");
    // Only negative counts are left, so the negation gives 1 or more, and 1 needs the singular.
    const qint64 overdue = -days;
    return text + kSeparator + QString::number(overdue) +
           (overdue == 1 ? QStringLiteral(" day overdue") : QStringLiteral(" days overdue"));
}

std::optional<QString> formatFollowUpDate(const QString& date) {
    const auto day = CalendarDay::read(date);
    if (!day)
        return std::nullopt;
    return shortDate(*day) + QLatin1Char(' ') + QString::number(day->year());
}

} // namespace qv::domain
