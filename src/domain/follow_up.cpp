#include "domain/follow_up.h"

#include "domain/calendar_day.h"
#include "domain/errors.h"

#include <QHashFunctions>

namespace qv::domain {

namespace {

QString weekdayName(const CalendarDay& day) {
    static const char* const kNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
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

} // namespace

QString FollowUpMark::wire() const {
    switch (m_value) {
    case done:
        return QStringLiteral("DONE");
    case notDone:
        return QStringLiteral("NOT_DONE");
    }
    Q_UNREACHABLE();
}

QString FollowUpMark::label() const {
    switch (m_value) {
    case done:
        return QStringLiteral("Done");
    case notDone:
        return QStringLiteral("Not done");
    }
    Q_UNREACHABLE();
}

QString FollowUpMark::toString() const {
    switch (m_value) {
    case done:
        return QStringLiteral("FollowUpMark.done");
    case notDone:
        return QStringLiteral("FollowUpMark.notDone");
    }
    Q_UNREACHABLE();
}

std::optional<FollowUpMark> FollowUpMark::fromWire(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    for (FollowUpMark mark : values()) {
        if (mark.wire() == *text)
            return mark;
    }
    return std::nullopt;
}

QString FollowUpState::wire() const {
    switch (m_value) {
    case overdue:
        return QStringLiteral("OVERDUE");
    case today:
        return QStringLiteral("TODAY");
    case upcoming:
        return QStringLiteral("UPCOMING");
    case attended:
        return QStringLiteral("ATTENDED");
    }
    Q_UNREACHABLE();
}

QString FollowUpState::label() const {
    switch (m_value) {
    case overdue:
        return QStringLiteral("Overdue");
    case today:
        return QStringLiteral("Due today");
    case upcoming:
        return QStringLiteral("Upcoming");
    case attended:
        return QStringLiteral("Attended");
    }
    Q_UNREACHABLE();
}

QString FollowUpState::toString() const {
    switch (m_value) {
    case overdue:
        return QStringLiteral("FollowUpState.overdue");
    case today:
        return QStringLiteral("FollowUpState.today");
    case upcoming:
        return QStringLiteral("FollowUpState.upcoming");
    case attended:
        return QStringLiteral("FollowUpState.attended");
    }
    Q_UNREACHABLE();
}

size_t qHash(FollowUpMark mark, size_t seed) noexcept {
    return ::qHash(int(mark.value()), seed);
}

size_t qHash(FollowUpState state, size_t seed) noexcept {
    return ::qHash(int(state.value()), seed);
}

std::optional<QString> parseFollowUpDate(const std::optional<QString>& text) {
    const auto day = CalendarDay::read(text);
    if (!day)
        return std::nullopt;
    return day->canonicalText();
}

QString followUpToday(const std::optional<QDateTime>& moment) {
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
    return now->daysUntil(*due);
}

std::optional<FollowUpState> followUpState(const QString& date, const QString& today, bool attended) {
    const auto days = daysUntilFollowUp(date, today);
    if (!days)
        return std::nullopt;
    if (attended)
        return FollowUpState::attended;
    if (*days < 0)
        return FollowUpState::overdue;
    if (*days > 0)
        return FollowUpState::upcoming;
    return FollowUpState::today;
}

bool isDayBeforeFollowUp(const QString& date, const QString& today) {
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
    if (due->year() != now->year())
        text += QLatin1Char(' ') + QString::number(due->year());
    if (days > 1)
        return text + kSeparator + QStringLiteral("in ") + QString::number(days) + QStringLiteral(" days");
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
