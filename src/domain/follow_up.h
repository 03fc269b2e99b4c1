#pragma once

// Follow-up dates: the day a patient should come back, how it stands against today, the
// texts it is shown under, and how staff mark it.

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

namespace qv::domain {

// How staff marked a follow-up; stored and sent as its wire word.
class FollowUpMark {
public:
    enum Value { done, notDone };

    constexpr FollowUpMark(Value value) noexcept
        : m_value(value) {}

    constexpr Value value() const noexcept { return m_value; }
    QString wire() const;
    QString label() const;
    // Diagnostic only ("FollowUpMark.notDone"); never stored or sent.
    QString toString() const;

    // The value whose wire word equals the text exactly (case-sensitive, not trimmed).
    static std::optional<FollowUpMark> fromWire(const std::optional<QString>& text);
    static constexpr std::array<FollowUpMark, 2> values() { return {done, notDone}; }

    friend constexpr bool operator==(FollowUpMark, FollowUpMark) = default;

private:
    Value m_value;
};

// Where a follow-up date stands against today; the wire word is the status word the
// status badge shows.
class FollowUpState {
public:
    enum Value { overdue, today, upcoming, attended };

    constexpr FollowUpState(Value value) noexcept
        : m_value(value) {}

    constexpr Value value() const noexcept { return m_value; }
    QString wire() const;
    QString label() const;
    QString toString() const;

    static constexpr std::array<FollowUpState, 4> values() { return {overdue, today, upcoming, attended}; }

    friend constexpr bool operator==(FollowUpState, FollowUpState) = default;

private:
    Value m_value;
};

size_t qHash(FollowUpMark mark, size_t seed = 0) noexcept;
size_t qHash(FollowUpState state, size_t seed = 0) noexcept;

// The canonical text of a real day (trimmed year-month-day), or nothing.
std::optional<QString> parseFollowUpDate(const std::optional<QString>& text);

// The local calendar day of the moment (of the current time when none is given). Throws
// RangeError for an invalid moment.
QString followUpToday(const std::optional<QDateTime>& moment = std::nullopt);

// The day moved by whole calendar days, or nothing when the day is not real. Throws
// RangeError when the result cannot be represented.
std::optional<QString> followUpAfter(const QString& day, qint64 days);

// Days from today to the date, positive when the date is later; nothing when either is
// not a real day.
std::optional<qint64> daysUntilFollowUp(const QString& date, const QString& today);

std::optional<FollowUpState> followUpState(const QString& date, const QString& today, bool attended);

// True on the day before the follow-up, when the patient should be reminded.
bool isDayBeforeFollowUp(const QString& date, const QString& today);

// "Today", "Tomorrow", "Tue 12 Mar · in 2 days", "Sat 9 Mar · 1 day overdue"; the year is
// added when it is not today's.
std::optional<QString> formatFollowUp(const QString& date, const QString& today);

// "Tue 12 Mar 2024".
std::optional<QString> formatFollowUpDate(const QString& date);

} // namespace qv::domain
