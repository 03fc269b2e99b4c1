/*
 * Converts a stored prescribed line into editable fields and back, and a whole prescription into
 * text and back. The constructor parses the timing into a mode and that mode's fields. From then
 * on schedule() rebuilds the dose from the current mode alone, and the stored timing, the meal
 * text, the doses per day, the problem sentence and the rendering all derive from it.
 * applyPrescription relies on renderLine giving the same text for an unchanged line, since that is
 * how it recognises lines whose fields it must keep.
 */
#include "screens/prescription_line.h"

#include <QRegularExpression>
#include <QStringList>

#include <variant>

namespace qv::screens {

using domain::DoseSchedule;
using domain::HourSchedule;
using domain::IntervalSchedule;
using domain::IntervalUnit;
using domain::MealPlan;
using domain::Timing;

namespace {

// Blank text becomes no value, so a field holding only spaces is stored and rendered as absent.
std::optional<QString> nonBlank(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// A stored meal text applies to every hour of a schedule whose hours carry none of their own.
HourSchedule::HourMeals hourMealsFrom(const HourSchedule& schedule, const std::optional<QString>& meal) {
    // One hour with its own relation is enough to keep the stored meal out. With 8 set and 20
    // unset, 20 stays unset; only when both are unset does the meal fill them.
    HourSchedule::HourMeals copy = schedule.hourMeals();
    for (const auto& [hour, relation] : copy)
        if (relation)
            return copy;
    if (!meal)
        return copy;
    // A meal text that does not parse to a relation leaves the hours as they were.
    if (const auto relation = domain::parseMealRelation(*meal))
        for (auto& [hour, slot] : copy)
            slot = relation;
    return copy;
}

} // namespace

// Fills only the fields of the mode the timing parses to. The raw timing is kept in timingField
// whatever the mode, because schedule() hands it back for free text.
PrescriptionLine::PrescriptionLine(const QString& name, bool bareLine, const Details& details)
    : nameField(name)
    , timingField(details.timing)
    , instructionsField(details.instructions)
    , durationField(details.durationDays ? QString::number(*details.durationDays) : QString())
    , durationDays(details.durationDays)
    , quantity(details.quantity)
    , bare(bareLine) {
    // A blank timing is not parsed but taken as a default slot schedule, so such a line opens in
    // the day slots mode.
    const DoseSchedule parsed = details.timing.trimmed().isEmpty() ? DoseSchedule(domain::SlotSchedule())
                                                                   : domain::parseDoseSchedule(details.timing);
    if (const auto* slotSchedule = std::get_if<domain::SlotSchedule>(&parsed)) {
        mode = DoseMode::daySlots;
        slotTiming = slotSchedule->timing();
    } else if (const auto* hours = std::get_if<HourSchedule>(&parsed)) {
        mode = DoseMode::hours;
        hourMeals = hourMealsFrom(*hours, details.meal);
    } else if (const auto* interval = std::get_if<IntervalSchedule>(&parsed)) {
        mode = DoseMode::interval;
        intervalFrom = interval->fromHour();
        intervalTo = interval->toHour();
        intervalUnit = interval->unit();
        // The count is held as text for editing; intervalCount() checks it each time it is needed.
        intervalEveryField = QString::number(interval->every());
    } else if (std::holds_alternative<domain::AsNeededSchedule>(parsed)) {
        mode = DoseMode::asNeeded;
    } else {
        mode = DoseMode::freeText;
    }
    // No meal text is no relation: reading one in would change the line when it is stored
    // again without the doctor having touched it.
    meals = bare || !details.meal ? MealPlan() : domain::parseMealPlan(details.meal);
}

PrescriptionLine PrescriptionLine::from(const services::PrescribedLine& line) {
    const QString timing = line.timing.value_or(QString());
    const QString instructions = line.instructions.value_or(QString());
    // Quantity and meal do not count here: a line with only a name and a quantity is bare, and
    // problem() then asks nothing of it.
    const bool bareLine = timing.trimmed().isEmpty() && !line.durationDays && instructions.trimmed().isEmpty();
    return PrescriptionLine(line.medicine, bareLine,
                            Details{.timing = timing,
                                    .durationDays = line.durationDays,
                                    .quantity = line.quantity,
                                    .instructions = instructions,
                                    .meal = line.meal});
}

// Accepts a whole number from 1 to 24 for hours and from 1 to 999 for other units. So 36 is
// refused in hours but accepted in another unit, and an empty text, 0 or 2.5 gives nothing.
std::optional<qint64> PrescriptionLine::intervalCount() const {
    bool ok = false;
    const qint64 count = intervalEveryField.trimmed().toLongLong(&ok);
    if (!ok || count < 1)
        return std::nullopt;
    if (count > (intervalUnit == IntervalUnit::hours ? 24 : 999))
        return std::nullopt;
    return count;
}

// Reads only the current mode's fields, so values left from another mode have no effect. Nothing
// comes back for the hours mode without an hour or for an interval whose count is refused; day
// slots give a schedule even when no slot is set.
std::optional<DoseSchedule> PrescriptionLine::schedule() const {
    switch (mode) {
    case DoseMode::daySlots:
        return DoseSchedule(domain::SlotSchedule(slotTiming));
    case DoseMode::hours:
        if (hourMeals.empty())
            return std::nullopt;
        return DoseSchedule(HourSchedule(hourMeals));
    case DoseMode::interval:
        if (const auto count = intervalCount())
            return DoseSchedule(IntervalSchedule(*count, intervalUnit, intervalFrom, intervalTo));
        return std::nullopt;
    case DoseMode::asNeeded:
        return DoseSchedule(domain::AsNeededSchedule());
    case DoseMode::freeText:
        return DoseSchedule(domain::FreeTextSchedule(timingField));
    }
    return std::nullopt;
}

std::optional<QString> PrescriptionLine::timingWire() const {
    const auto current = schedule();
    if (!current)
        return std::nullopt;
    return domain::formatDoseSchedule(*current);
}

// In the hours mode the relations belong to the hours and meals is not read. The other modes
// format meals, with the slot timing where there is one and a default Timing otherwise, including
// when schedule() gives nothing.
std::optional<QString> PrescriptionLine::mealWire() const {
    const auto current = schedule();
    if (current)
        if (const auto* hours = std::get_if<HourSchedule>(&*current))
            return domain::formatHourMeal(*hours);
    const Timing timing = current && std::holds_alternative<domain::SlotSchedule>(*current)
                              ? std::get<domain::SlotSchedule>(*current).timing()
                              : Timing();
    return domain::formatMealPlan(meals, timing);
}

// No schedule counts as 0 doses, which also keeps problem() from asking for a duration.
qint64 PrescriptionLine::perDay() const {
    const auto current = schedule();
    return current ? domain::dosesPerDayOf(*current) : 0;
}

// Reports one problem at a time, dosage before duration. A nameless or bare line has none.
std::optional<QString> PrescriptionLine::problem() const {
    const QString name = nameField.trimmed();
    if (name.isEmpty() || bare)
        return std::nullopt;
    if (!timingWire())
        return name + QStringLiteral(" has no dosage set. Tap + on a time of day, or choose Interval or By hour.");
    if (perDay() > 0 && !durationDays)
        return name + QStringLiteral(" has no duration. Enter how many days it is for.");
    return std::nullopt;
}

// durationField is not read here: an edit of that text reaches the record only once durationDays
// is set to match. The timing and meal are worked out afresh from the current mode.
services::PrescribedLine PrescriptionLine::toRecord() const {
    return services::PrescribedLine{.medicine = nameField.trimmed(),
                                    .quantity = quantity,
                                    .timing = timingWire(),
                                    .durationDays = durationDays,
                                    .instructions = nonBlank(instructionsField),
                                    .meal = mealWire()};
}

QString renderLine(const PrescriptionLine& line) {
    const QString name = line.nameField.trimmed();
    if (name.isEmpty())
        return QString();
    // Quantity is not part of the rendering, so two lines differing only in quantity read the
    // same.
    const auto detail = domain::formatPrescriptionDetail(line.durationDays, nonBlank(line.instructionsField),
                                                         line.mealWire(), line.timingWire());
    QString rendering = !detail || detail->isEmpty() ? name : name + QStringLiteral(" — ") + *detail;
    // One stored line is one line of the text: a line break inside it (instructions written
    // over two lines) would split it into two bare lines at the next edit of any other.
    static const QRegularExpression breaks(QStringLiteral("\\s*(?:\r\n|\r|\n|\u2028|\u2029)+\\s*"));
    // The spaces around a break go with it, and breaks in a row count as one: "with water", two
    // breaks and "at night" become "with water / at night".
    rendering.replace(breaks, QStringLiteral(" / "));
    return rendering;
}

// Nameless lines render empty and are left out, so applying this text again drops them from the
// list.
QString renderPrescription(const QList<PrescriptionLine>& lines) {
    QStringList shown;
    for (const PrescriptionLine& line : lines)
        if (QString text = renderLine(line); !text.isEmpty())
            shown << text;
    return shown.join(u'\n');
}

// Rebuilds the list in the order of the text. With lines A and B, the text "B", "C" keeps B with
// all its fields, adds C as a new line and drops A.
void applyPrescription(QList<PrescriptionLine>& lines, const QString& text) {
    QList<QString> renderings;
    renderings.reserve(lines.size());
    for (const PrescriptionLine& line : std::as_const(lines))
        renderings << renderLine(line);
    // Each old line can be claimed once. If the text repeats a line that the list holds once, the
    // first copy keeps the fields and the second starts anew; old lines with equal renderings are
    // claimed in list order.
    QList<bool> used(lines.size(), false);
    QList<PrescriptionLine> rebuilt;
    // These are the same breaks renderLine replaces, so a rendered line is never split here. Keep
    // the two patterns in step.
    const QStringList textLines = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n|\u2028|\u2029")));
    for (const QString& raw : textLines) {
        const QString trimmed = raw.trimmed();
        if (trimmed.isEmpty())
            continue;
        qsizetype kept = -1;
        for (qsizetype i = 0; i < renderings.size(); ++i) {
            if (!used[i] && renderings[i] == trimmed) {
                kept = i;
                break;
            }
        }
        if (kept >= 0) {
            used[kept] = true;
            rebuilt << lines[kept];
        } else {
            // The whole text of the line becomes the name; no dose or duration is read out of it.
            rebuilt << PrescriptionLine(trimmed);
        }
    }
    // Replaced only at the end, because the loop still copies kept lines out of the old list by
    // index.
    lines = std::move(rebuilt);
}

} // namespace qv::screens
