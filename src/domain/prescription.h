#pragma once

// When a prescribed medicine is taken (the dose schedule), how that is written into a
// prescription line's schedule and meal texts, and how a line reads back as one sentence.
// Everything here is a pure value or a pure function; the parsers never throw.

#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>
#include <map>
#include <optional>
#include <variant>

namespace qv::domain {

// ---- Enumerations ---------------------------------------------------------------------

// How a dose relates to food. Stored by its wire word.
enum class MealRelation { beforeFood, afterFood };

QString wire(MealRelation relation);      // "BEFORE_FOOD", "AFTER_FOOD"
QString words(MealRelation relation);     // "before food", "after food"
QString code(MealRelation relation);      // the slot code of a meal text: "B", "A"
QString debugText(MealRelation relation); // "MealRelation.beforeFood"; never stored or sent

enum class IntervalUnit { minutes, hours };

QString wire(IntervalUnit unit);     // "MINUTES", "HOURS"
QString singular(IntervalUnit unit); // "minute", "hour"
qint64 minutesPerUnit(IntervalUnit unit);
// The unit's word for a count: singular only for exactly 1 ("1 hour", "0 hours").
QString word(IntervalUnit unit, qint64 count);
QString debugText(IntervalUnit unit); // "IntervalUnit.hours"; never stored or sent

// ---- Values ---------------------------------------------------------------------------

// Dose counts per time of day. 0-0-0-0 means no dose is set.
class Timing {
public:
    constexpr Timing() = default;
    constexpr Timing(qint64 morning, qint64 noon, qint64 night, qint64 bedtime)
        : m_morning(morning)
        , m_noon(noon)
        , m_night(night)
        , m_bedtime(bedtime) {}

    constexpr qint64 morning() const { return m_morning; }
    constexpr qint64 noon() const { return m_noon; }
    constexpr qint64 night() const { return m_night; }
    constexpr qint64 bedtime() const { return m_bedtime; }
    // The four counts in slot order: morning, noon, night, bedtime.
    constexpr std::array<qint64, 4> counts() const { return {m_morning, m_noon, m_night, m_bedtime}; }

    // "Timing(1, 0, 1, 0)", for diagnostics only.
    QString toString() const;
    friend constexpr bool operator==(const Timing&, const Timing&) = default;

private:
    qint64 m_morning = 0;
    qint64 m_noon = 0;
    qint64 m_night = 0;
    qint64 m_bedtime = 0;
};

// Doses per time of day; with 0-0-0-0 it is the empty schedule.
class SlotSchedule {
public:
    SlotSchedule() = default;
    explicit SlotSchedule(Timing timing)
        : m_timing(timing) {}
    Timing timing() const { return m_timing; }
    QString toString() const;
    friend bool operator==(const SlotSchedule&, const SlotSchedule&) = default;

private:
    Timing m_timing;
};

// Doses at named clock hours, each hour with its own meal relation or none. Hours are
// always held in ascending order, however the caller listed them. Hours are 0 to 23; the
// printers refuse any other with a RangeError.
class HourSchedule {
public:
    using HourMeals = std::map<int, std::optional<MealRelation>>;

    HourSchedule() = default;
    explicit HourSchedule(HourMeals hourMeals)
        : m_hourMeals(std::move(hourMeals)) {}

    const HourMeals& hourMeals() const { return m_hourMeals; }
    QList<int> hours() const;
    // The relation every hour carries, when there is at least one hour and they all agree.
    std::optional<MealRelation> uniform() const;
    // Some hour carries a relation, yet they do not all carry the same one.
    bool isMixed() const;

    QString toString() const;
    friend bool operator==(const HourSchedule&, const HourSchedule&) = default;

private:
    HourMeals m_hourMeals;
};

// A dose every so many minutes or hours, optionally only between two hours of the day.
// The range counts only when both hours are there and it runs forward (fromHour < toHour).
class IntervalSchedule {
public:
    // Throws RangeError when every is below 1: no interval may divide the day by zero.
    IntervalSchedule(qint64 every, IntervalUnit unit, std::optional<int> fromHour = std::nullopt,
                     std::optional<int> toHour = std::nullopt);

    qint64 every() const { return m_every; }
    IntervalUnit unit() const { return m_unit; }
    std::optional<int> fromHour() const { return m_fromHour; }
    std::optional<int> toHour() const { return m_toHour; }
    bool hasActiveRange() const { return m_fromHour && m_toHour && *m_fromHour < *m_toHour; }
    // Minutes of the day in which doses fall: the range, or the whole day (1440).
    qint64 activeMinutes() const;

    QString toString() const;
    friend bool operator==(const IntervalSchedule&, const IntervalSchedule&) = default;

private:
    qint64 m_every;
    IntervalUnit m_unit;
    std::optional<int> m_fromHour;
    std::optional<int> m_toHour;
};

// "as needed": all values of this kind are the same value.
struct AsNeededSchedule {
    QString toString() const { return QStringLiteral("AsNeededSchedule()"); }
    friend bool operator==(const AsNeededSchedule&, const AsNeededSchedule&) { return true; }
};

// Whatever the doctor wrote when no other kind reads it, kept so that nothing is lost.
class FreeTextSchedule {
public:
    explicit FreeTextSchedule(QString text)
        : m_text(std::move(text)) {}
    const QString& text() const { return m_text; }
    QString toString() const;
    friend bool operator==(const FreeTextSchedule&, const FreeTextSchedule&) = default;

private:
    QString m_text;
};

// The closed family of dose timings. A value is never equal to a value of another kind; a
// default-constructed one is the empty schedule (slot counts 0-0-0-0).
using DoseSchedule = std::variant<SlotSchedule, HourSchedule, IntervalSchedule, AsNeededSchedule, FreeTextSchedule>;

// Which time-of-day slots are taken before or after food; all four absent is the empty plan.
class MealPlan {
public:
    using Slots = std::array<std::optional<MealRelation>, 4>;

    MealPlan() = default;
    MealPlan(std::optional<MealRelation> morning, std::optional<MealRelation> noon, std::optional<MealRelation> night,
             std::optional<MealRelation> bedtime)
        : m_slots{morning, noon, night, bedtime} {}

    // The four slots in slot order: morning, noon, night, bedtime. (Not named "slots":
    // Qt reserves that word as a macro.)
    const Slots& allSlots() const { return m_slots; }
    std::optional<MealRelation> morning() const { return m_slots[0]; }
    std::optional<MealRelation> noon() const { return m_slots[1]; }
    std::optional<MealRelation> night() const { return m_slots[2]; }
    std::optional<MealRelation> bedtime() const { return m_slots[3]; }
    bool isEmpty() const;
    // The one relation shared by every slot the timing observes; nothing when an observed
    // slot has none or two observed slots disagree.
    std::optional<MealRelation> uniformFor(const Timing& timing) const;

    QString toString() const;
    friend bool operator==(const MealPlan&, const MealPlan&) = default;

private:
    Slots m_slots;
};

// A medicine text the clinic has prescribed before (the consultation offers the most used).
// Not to be confused with the database row of the same name.
struct MedicineSuggestion {
    QString text;
    qint64 useCount = 0;
    qint64 lastUsedAt = 0; // ms since the epoch

    QString toString() const;
    friend bool operator==(const MedicineSuggestion&, const MedicineSuggestion&) = default;
};

// ---- Hashes: equal values hash equal ---------------------------------------------------

size_t qHash(const Timing& timing, size_t seed = 0) noexcept;
size_t qHash(const SlotSchedule& schedule, size_t seed = 0) noexcept;
size_t qHash(const HourSchedule& schedule, size_t seed = 0) noexcept;
size_t qHash(const IntervalSchedule& schedule, size_t seed = 0) noexcept;
size_t qHash(const AsNeededSchedule& schedule, size_t seed = 0) noexcept;
size_t qHash(const FreeTextSchedule& schedule, size_t seed = 0) noexcept;
size_t qHash(const DoseSchedule& schedule, size_t seed = 0) noexcept;
size_t qHash(const MealPlan& plan, size_t seed = 0) noexcept;
size_t qHash(const MedicineSuggestion& suggestion, size_t seed = 0) noexcept;

// Diagnostic form of any schedule, e.g. "SlotSchedule(Timing(1, 0, 1, 0))"; never stored or sent.
QString debugText(const DoseSchedule& schedule);

// ---- Reading schedule texts -------------------------------------------------------------

// Reads a typed or stored schedule text as the first kind that reads it: slot, "as needed",
// interval, hours; otherwise free text (trimmed). A blank text is the empty slot schedule.
DoseSchedule parseDoseSchedule(const QString& text);

// "1-0-1", "1 – 0 – 1", "1-1-1-1": three or four counts of 0 to 9; a missing bedtime is 0.
std::optional<Timing> parseTiming(const QString& text);

// "every 30 mins", "every 8 hrs from 8am to 8pm".
std::optional<IntervalSchedule> parseInterval(const QString& text);

// "8am bf, 2pm": comma-separated clock hours, each with an optional meal suffix.
std::optional<HourSchedule> parseHours(const QString& text);

// "8pm" → 20, "12am" → 0, "12pm" → 12.
std::optional<int> parseHourOfDay(const QString& text);

// ---- Printing schedule texts ------------------------------------------------------------

// The stored schedule text; nothing when the schedule says nothing (empty slots, blank text).
std::optional<QString> formatDoseSchedule(const DoseSchedule& schedule);

QString formatTiming(const Timing& timing);

// Hours in ascending order; meal suffixes only when the hours disagree, because a shared
// relation travels in the meal text (formatHourMeal).
QString formatHours(const HourSchedule& schedule);

// Throws RangeError outside 0 to 23.
QString formatHourOfDay(qint64 hour);

QString formatInterval(const IntervalSchedule& schedule);

// ---- Meal plans and the prescription line -----------------------------------------------

// The four counts of a timing in slot order, or 1-1-1-1 when all are 0 (then every slot counts).
std::array<qint64, 4> observedSlots(const Timing& timing);

// "B", "BEFORE", "BEFORE_FOOD", "A", "AFTER", "AFTER_FOOD", in any case.
std::optional<MealRelation> parseMealRelation(const QString& text);

// A wire word or slot codes such as "B-0-A"; anything unreadable is the empty plan.
MealPlan parseMealPlan(const std::optional<QString>& text);

// The stored meal text for a plan against the line's timing; nothing for the empty plan.
std::optional<QString> formatMealPlan(const MealPlan& plan, const Timing& timing);

// The wire word of an hour schedule's shared relation, or nothing.
std::optional<QString> formatHourMeal(const HourSchedule& schedule);

// "after food", "morning and night before food, noon after food".
std::optional<QString> describeMealPlan(const MealPlan& plan, const Timing& timing);

// One line saying how a medicine is taken, e.g. "1-0-1 after food, 5 days, with water";
// nothing when no part is present.
std::optional<QString> formatPrescriptionDetail(std::optional<qint64> durationDays,
                                                const std::optional<QString>& instructions,
                                                const std::optional<QString>& meal,
                                                const std::optional<QString>& timing);

// How many doses a day the schedule gives, for suggesting a quantity; 0 when it cannot tell.
qint64 dosesPerDayOf(const DoseSchedule& schedule);

} // namespace qv::domain
