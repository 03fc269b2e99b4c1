/*
 * Reads typed dose schedules and meal relations into values, prints them back in one normal form,
 * and composes the prescription line and the doses per day from them. A text is offered to strict
 * readers, each of which takes it whole or refuses it, and what they all refuse is kept as free
 * text. Slot counts and meal relations share one index order, and a helper says which slots matter
 * for a given timing, so the printers and the uniformity check judge the same slots. Much of the
 * scanning works on views, so the string behind them has to stay alive while they are used.
 */
#include "domain/prescription.h"

#include "domain/errors.h"
#include "domain/wire_words.h"

#include <QHashFunctions>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <limits>

namespace qv::domain {

namespace {

// ---- Scanning helpers -------------------------------------------------------------------
//
// Schedule texts are typed by people on every kind of keyboard: white space is any
// Unicode white space (a no-break space between counts still separates them), while
// numbers are ASCII digits only (Devanagari or full-width digits stay free text). Qt's
// own trimming and QRegularExpression's \s and \d draw these lines elsewhere, so the
// scanning is done by hand.

// The white-space class of ECMAScript regular expressions: WhiteSpace and LineTerminator.
bool isWhiteSpace(QChar c) {
    const char16_t u = c.unicode();
    switch (u) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        // U+2000 to U+200A are the fixed-width spaces; the zero-width space U+200B after them is
        // not in the class.
        return u >= 0x2000 && u <= 0x200A;
    }
}

bool isAsciiDigit(QChar c) {
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

// White space and dashes may mix within one run, so "1 - 0 - 1", "1 0 1" and "1–0–1" with en
// dashes all split into the same three counts.
bool isTimingSeparator(QChar c) {
    return c == u'-' || c == u'\u2013' || isWhiteSpace(c);
}

// The result points into the caller's characters and copies nothing, so it must not outlive them.
QStringView trimmed(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isWhiteSpace(text[begin]))
        ++begin;
    while (end > begin && isWhiteSpace(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

// The non-empty pieces of text between runs of characters that `isSeparator` accepts.
template <typename Predicate> QList<QStringView> splitOnRuns(QStringView text, Predicate isSeparator) {
    QList<QStringView> pieces;
    qsizetype i = 0;
    // Separators at either end leave no empty piece, and a run counts once: "1--0-1-" gives three
    // pieces. The pieces are views into text.
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i]))
            ++i;
        const qsizetype start = i;
        while (i < text.size() && !isSeparator(text[i]))
            ++i;
        if (i > start)
            pieces.append(text.sliced(start, i - start));
    }
    return pieces;
}

QList<QStringView> splitOnWhiteSpace(QStringView text) {
    return splitOnRuns(text, isWhiteSpace);
}

QList<QStringView> splitOnTimingSeparator(QStringView text) {
    return splitOnRuns(text, isTimingSeparator);
}

// A whole run of ASCII digits as a number; nothing when the text is empty, holds anything
// else, or is too large for 64 bits (leading zeros never count against that).
std::optional<qint64> readDigits(QStringView text) {
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (QChar c : text) {
        if (!isAsciiDigit(c))
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580 the digit 7 still fits, giving exactly the 64-bit maximum, while 8
        // lowers the limit to 922337203685477579 and is refused.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Reads "<1 or 2 digits>am|pm" at the start of text; on success gives the hour of day and
// how many characters it took.
struct ClockHour {
    int hour;
    qsizetype length;
};

std::optional<ClockHour> readClockHour(QStringView text) {
    qsizetype digits = 0;
    // Counts as far as a third digit, which is enough to refuse a longer run such as "008am".
    while (digits < text.size() && digits < 3 && isAsciiDigit(text[digits]))
        ++digits;
    if (digits < 1 || digits > 2)
        return std::nullopt;
    // The marker must follow the digits directly, so "8 am" is refused. left(2) copes with a text
    // that ends early. Only lower case matches, so callers lower the text first.
    const QStringView marker = text.sliced(digits).left(2);
    const bool am = marker == u"am";
    const bool pm = marker == u"pm";
    if (!am && !pm)
        return std::nullopt;
    // Reading cannot fail here, as the run is one or two ASCII digits.
    const int number = static_cast<int>(*readDigits(text.left(digits)));
    // Only hours on a twelve-hour dial pass: "0am" and "13pm" are refused.
    if (number < 1 || number > 12)
        return std::nullopt;
    // The remainder turns 12 into 0 before the afternoon is added: 12am is 0, 12pm is 12, 7pm is
    // 19. The length includes the two letters of the marker.
    return ClockHour{number % 12 + (pm ? 12 : 0), digits + 2};
}

std::optional<MealRelation> hourSuffix(QStringView text) {
    if (text == u"bf")
        return MealRelation::beforeFood;
    if (text == u"af")
        return MealRelation::afterFood;
    return std::nullopt;
}

QString hourSuffixOf(MealRelation relation) {
    return relation == MealRelation::beforeFood ? QStringLiteral("bf") : QStringLiteral("af");
}

// Indexed like the slots of a meal plan and the counts of a timing; a change of order here would
// put the wrong name on a relation.
const std::array<QString, 4> kSlotNames = {QStringLiteral("morning"), QStringLiteral("noon"), QStringLiteral("night"),
                                           QStringLiteral("bedtime")};

QString optionalText(const std::optional<int>& value) {
    return value ? QString::number(*value) : QStringLiteral("none");
}

QString optionalText(const std::optional<MealRelation>& value) {
    return value ? debugText(*value) : QStringLiteral("none");
}

// None takes 0, and the shift by one keeps a relation whose number is 0 from hashing like it.
size_t relationHashValue(const std::optional<MealRelation>& relation) {
    return relation ? static_cast<size_t>(*relation) + 1 : 0;
}

// A sum overflows only when both numbers have the same sign, so the sign of b tells which end to
// stop at. Totals of counts use this so that a huge one cannot wrap round to zero and look like no
// dose.
qint64 saturatingAdd(qint64 a, qint64 b) {
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

} // namespace

// ---- Enumerations ---------------------------------------------------------------------

namespace {

// Index order; the wire words must never change. A relation's label is how a sentence
// says it ("after food"); a unit's label is its singular word.
constexpr WireRow<MealRelation> kRelationRows[] = {
    {MealRelation::beforeFood, "BEFORE_FOOD", "beforeFood", "before food"},
    {MealRelation::afterFood, "AFTER_FOOD", "afterFood", "after food"},
};
constexpr auto kRelations = wireTable("MealRelation", kRelationRows);

constexpr WireRow<IntervalUnit> kUnitRows[] = {
    {IntervalUnit::minutes, "MINUTES", "minutes", "minute"},
    {IntervalUnit::hours, "HOURS", "hours", "hour"},
};
constexpr auto kUnits = wireTable("IntervalUnit", kUnitRows);

} // namespace

QString wire(MealRelation relation) {
    return kRelations.wire(relation);
}

QString words(MealRelation relation) {
    return kRelations.label(relation);
}

// The letters that formatMealPlan joins; parseMealRelation reads them back.
QString code(MealRelation relation) {
    return relation == MealRelation::beforeFood ? QStringLiteral("B") : QStringLiteral("A");
}

QString debugText(MealRelation relation) {
    return kRelations.debugText(relation);
}

QString wire(IntervalUnit unit) {
    return kUnits.wire(unit);
}

QString singular(IntervalUnit unit) {
    return kUnits.label(unit);
}

qint64 minutesPerUnit(IntervalUnit unit) {
    return unit == IntervalUnit::minutes ? 1 : 60;
}

QString word(IntervalUnit unit, qint64 count) {
    return count == 1 ? singular(unit) : singular(unit) + u's';
}

QString debugText(IntervalUnit unit) {
    return kUnits.debugText(unit);
}

// ---- Values ---------------------------------------------------------------------------

QList<int> HourSchedule::hours() const {
    QList<int> result;
    result.reserve(static_cast<qsizetype>(m_hourMeals.size()));
    for (const auto& [hour, relation] : m_hourMeals)
        result.append(hour);
    return result;
}

std::optional<MealRelation> HourSchedule::uniform() const {
    if (m_hourMeals.empty())
        return std::nullopt;
    // The first hour sets the relation that every other hour must match. One hour without a
    // relation is enough to make the schedule not uniform.
    const std::optional<MealRelation> first = m_hourMeals.begin()->second;
    if (!first)
        return std::nullopt;
    for (const auto& [hour, relation] : m_hourMeals) {
        if (relation != first)
            return std::nullopt;
    }
    return first;
}

// True when some relation is given but not one shared by all hours: 8am before food with a bare
// 8pm is mixed. A schedule without any relation is not mixed, and neither is an empty one.
bool HourSchedule::isMixed() const {
    bool anyRelation = false;
    for (const auto& [hour, relation] : m_hourMeals)
        anyRelation = anyRelation || relation.has_value();
    return anyRelation && !uniform();
}

IntervalSchedule::IntervalSchedule(qint64 every, IntervalUnit unit, std::optional<int> fromHour,
                                   std::optional<int> toHour)
    : m_every(every)
    , m_unit(unit)
    , m_fromHour(fromHour)
    , m_toHour(toHour) {
    // A count of at least 1 is what dosesPerDayOf relies on when it divides by the interval.
    if (every < 1)
        throw RangeError(QStringLiteral("interval count must be at least 1, got %1").arg(every));
}

// From 8 to 20 gives 12 x 60 = 720 minutes; without a range the whole day of 1440 minutes counts.
qint64 IntervalSchedule::activeMinutes() const {
    // 64-bit arithmetic: hours outside the day must not overflow an int.
    return hasActiveRange() ? (qint64(*m_toHour) - qint64(*m_fromHour)) * 60 : 1440;
}

bool MealPlan::isEmpty() const {
    for (const auto& slot : m_slots) {
        if (slot)
            return false;
    }
    return true;
}

std::optional<MealRelation> MealPlan::uniformFor(const Timing& timing) const {
    const auto observed = observedSlots(timing);
    std::optional<MealRelation> shared;
    for (size_t i = 0; i < m_slots.size(); ++i) {
        // A slot with no dose has no say: for 1-0-1 the noon relation may be missing or different
        // and the plan is still uniform.
        if (observed[i] == 0)
            continue;
        // A slot that is dosed but has no relation breaks uniformity, so a caller never extends a
        // relation to a dose it was not given for.
        if (!m_slots[i])
            return std::nullopt;
        if (shared && *shared != *m_slots[i])
            return std::nullopt;
        shared = m_slots[i];
    }
    return shared;
}

// ---- Hashes -----------------------------------------------------------------------------

size_t qHash(const Timing& timing, size_t seed) noexcept {
    return qHashMulti(seed, timing.morning(), timing.noon(), timing.night(), timing.bedtime());
}

size_t qHash(const SlotSchedule& schedule, size_t seed) noexcept {
    return qHash(schedule.timing(), seed);
}

size_t qHash(const HourSchedule& schedule, size_t seed) noexcept {
    // Folds hour and relation in one after the other, in the order of the map. An empty schedule
    // returns the seed unchanged.
    QtPrivate::QHashCombine combine;
    for (const auto& [hour, relation] : schedule.hourMeals()) {
        seed = combine(seed, hour);
        seed = combine(seed, relationHashValue(relation));
    }
    return seed;
}

size_t qHash(const IntervalSchedule& schedule, size_t seed) noexcept {
    const auto from = schedule.fromHour();
    const auto to = schedule.toHour();
    // Presence is hashed beside the hour, since value_or(0) alone would make a missing hour look
    // like midnight.
    return qHashMulti(seed, schedule.every(), static_cast<int>(schedule.unit()), from.has_value(), from.value_or(0),
                      to.has_value(), to.value_or(0));
}

size_t qHash(const AsNeededSchedule&, size_t seed) noexcept {
    // The value has nothing to feed into the hash, so the result depends on the seed alone.
    return seed ^ 1117;
}

size_t qHash(const FreeTextSchedule& schedule, size_t seed) noexcept {
    return qHash(schedule.text(), seed);
}

size_t qHash(const DoseSchedule& schedule, size_t seed) noexcept {
    // The lambda resolves to the overload of the kind held, so a kind added to DoseSchedule needs
    // its own qHash before this compiles.
    return std::visit([seed](const auto& kind) { return qHash(kind, seed); }, schedule);
}

size_t qHash(const MealPlan& plan, size_t seed) noexcept {
    const auto& s = plan.allSlots();
    return qHashMulti(seed, relationHashValue(s[0]), relationHashValue(s[1]), relationHashValue(s[2]),
                      relationHashValue(s[3]));
}

size_t qHash(const MedicineSuggestion& suggestion, size_t seed) noexcept {
    return qHashMulti(seed, suggestion.text, suggestion.useCount, suggestion.lastUsedAt);
}

// ---- Diagnostic text --------------------------------------------------------------------

QString Timing::toString() const {
    return QStringLiteral("Timing(%1, %2, %3, %4)").arg(m_morning).arg(m_noon).arg(m_night).arg(m_bedtime);
}

QString SlotSchedule::toString() const {
    return QStringLiteral("SlotSchedule(%1)").arg(m_timing.toString());
}

QString HourSchedule::toString() const {
    QStringList items;
    for (const auto& [hour, relation] : m_hourMeals)
        items.append(QStringLiteral("%1: %2").arg(hour).arg(optionalText(relation)));
    return QStringLiteral("HourSchedule(") + items.join(QStringLiteral(", ")) + u')';
}

QString IntervalSchedule::toString() const {
    return QStringLiteral("IntervalSchedule(%1, %2, %3, %4)")
        .arg(m_every)
        .arg(debugText(m_unit), optionalText(m_fromHour), optionalText(m_toHour));
}

QString FreeTextSchedule::toString() const {
    return QStringLiteral("FreeTextSchedule(") + m_text + u')';
}

QString debugText(const DoseSchedule& schedule) {
    return std::visit([](const auto& kind) { return kind.toString(); }, schedule);
}

QString MealPlan::toString() const {
    QStringList items;
    for (const auto& slot : m_slots)
        items.append(optionalText(slot));
    return QStringLiteral("MealPlan(") + items.join(QStringLiteral(", ")) + u')';
}

QString MedicineSuggestion::toString() const {
    // One pass over the placeholders: a medicine text may itself hold "%1".
    return QStringLiteral("MedicineSuggestion(%1 ×%2)").arg(text, QString::number(useCount));
}

// ---- Reading schedule texts -------------------------------------------------------------

DoseSchedule parseDoseSchedule(const QString& text) {
    // From here the readers are tried in turn and the first to accept wins. Free text stands last
    // because it refuses nothing, so every input yields a schedule. Blank input gives a default
    // slot schedule and not an empty free text.
    const QStringView trimmedText = trimmed(text);
    if (trimmedText.isEmpty())
        return SlotSchedule();
    const QString input = trimmedText.toString();

    if (auto timing = parseTiming(input))
        return SlotSchedule(*timing);

    // Kept in a named variable because the words below are views into it. Free text is built from
    // input instead, so it keeps the capitals as typed.
    const QString lower = input.toLower();
    const QList<QStringView> words = splitOnWhiteSpace(lower);
    if (words.size() == 2 && words[0] == u"as" && words[1] == u"needed")
        return AsNeededSchedule();

    if (auto interval = parseInterval(input))
        return *interval;
    if (auto hours = parseHours(input))
        return *hours;
    return FreeTextSchedule(input);
}

std::optional<Timing> parseTiming(const QString& text) {
    const QList<QStringView> pieces = splitOnTimingSeparator(trimmed(text));
    // Three counts are morning, noon and night; a fourth is bedtime, which otherwise stays at the
    // 0 it starts with.
    if (pieces.size() != 3 && pieces.size() != 4)
        return std::nullopt;
    std::array<qint64, 4> counts = {0, 0, 0, 0};
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const std::optional<qint64> count = readDigits(pieces[i]);
        // Limits each count to one digit's worth, which also keeps dates out: "2024-05-01" has
        // three pieces but fails on 2024.
        if (!count || *count > 9)
            return std::nullopt;
        counts[static_cast<size_t>(i)] = *count;
    }
    return Timing(counts[0], counts[1], counts[2], counts[3]);
}

std::optional<int> parseHourOfDay(const QString& text) {
    const QString lower = trimmed(text).toString().toLower();
    const std::optional<ClockHour> clock = readClockHour(lower);
    // The clock hour must be the whole text. "8am bf" starts well but is refused here, while
    // parseHours goes on to read the suffix itself.
    if (!clock || clock->length != lower.size())
        return std::nullopt;
    return clock->hour;
}

std::optional<IntervalSchedule> parseInterval(const QString& text) {
    const QString lower = trimmed(text).toString().toLower();
    const QList<QStringView> words = splitOnWhiteSpace(lower);
    if (words.isEmpty() || words[0] != u"every")
        return std::nullopt;

    std::optional<int> fromHour;
    std::optional<int> toHour;
    // The two accepted shapes are "every 6 hours" and "every 2 hours from 8am to 8pm". The word
    // count is settled first, so the fixed indexes below stay inside the list.
    if (words.size() == 7) {
        if (words[3] != u"from" || words[5] != u"to")
            return std::nullopt;
        fromHour = parseHourOfDay(words[4].toString());
        toHour = parseHourOfDay(words[6].toString());
        // The range has to begin and end within one day. "from 10pm to 6am" is 22 to 6 and is
        // refused, so parseDoseSchedule keeps such a text as free text.
        if (!fromHour || !toHour || *fromHour >= *toHour)
            return std::nullopt;
    } else if (words.size() != 3) {
        return std::nullopt;
    }

    const std::optional<qint64> count = readDigits(words[1]);
    if (!count)
        return std::nullopt;
    const QStringView unitWord = words[2];
    if (unitWord == u"minute" || unitWord == u"minutes" || unitWord == u"min" || unitWord == u"mins") {
        // The lower bound here and for hours keeps 0 away from the IntervalSchedule constructor,
        // which would throw; reading a text reports failure by returning nothing.
        if (*count >= 1 && *count <= 999)
            return IntervalSchedule(*count, IntervalUnit::minutes, fromHour, toHour);
    } else if (unitWord == u"hour" || unitWord == u"hours" || unitWord == u"hr" || unitWord == u"hrs") {
        if (*count >= 1 && *count <= 24)
            return IntervalSchedule(*count, IntervalUnit::hours, fromHour, toHour);
    }
    // Reached for an unknown unit and for a count out of bounds alike.
    return std::nullopt;
}

std::optional<HourSchedule> parseHours(const QString& text) {
    // Owns the characters that the items below are views of.
    const QString lower = trimmed(text).toString().toLower();
    HourSchedule::HourMeals hourMeals;
    for (QStringView rawItem : QStringView(lower).split(u',')) {
        // An item is "<hour>am|pm", optionally followed by white space and a meal suffix.
        const QStringView item = trimmed(rawItem);
        // Splitting keeps empty pieces, so "8am,,8pm", a comma at the end and a blank text are all
        // refused here.
        if (item.isEmpty())
            return std::nullopt;
        const std::optional<ClockHour> clock = readClockHour(item);
        if (!clock)
            return std::nullopt;
        std::optional<MealRelation> relation;
        const QStringView rest = item.sliced(clock->length);
        if (!rest.isEmpty()) {
            const QStringView suffix = trimmed(rest);
            // White space must part the hour from its suffix: "8am bf" leaves " bf" and passes,
            // "8ambf" does not.
            if (!isWhiteSpace(rest.front()) || suffix.size() == rest.size())
                return std::nullopt;
            relation = hourSuffix(suffix);
            // One unknown suffix refuses the whole list, so a typed remark is kept as free text
            // and not lost.
            if (!relation)
                return std::nullopt;
        }
        // Hours are compared after reading, so "8am, 08am" counts as a repeat too.
        if (!hourMeals.emplace(clock->hour, relation).second)
            return std::nullopt; // the same hour twice is a typing slip, not a schedule
    }
    return HourSchedule(std::move(hourMeals));
}

// ---- Printing schedule texts ------------------------------------------------------------

std::optional<QString> formatDoseSchedule(const DoseSchedule& schedule) {
    // One overload for each kind of schedule; std::visit calls the one that fits, and a new kind
    // without an overload does not compile.
    struct Printer {
        std::optional<QString> operator()(const SlotSchedule& s) const {
            qint64 total = 0;
            for (qint64 count : s.timing().counts())
                total = saturatingAdd(total, count);
            // All-zero counts mean that nothing was prescribed, where formatTiming would print
            // "0-0-0".
            if (total == 0)
                return std::nullopt;
            return formatTiming(s.timing());
        }
        std::optional<QString> operator()(const HourSchedule& s) const {
            if (s.hourMeals().empty())
                return std::nullopt;
            return formatHours(s);
        }
        std::optional<QString> operator()(const IntervalSchedule& s) const { return formatInterval(s); }
        std::optional<QString> operator()(const AsNeededSchedule&) const { return QStringLiteral("as needed"); }
        std::optional<QString> operator()(const FreeTextSchedule& s) const {
            // Trimmed again here, so that a blank text prints as nothing and not as an empty
            // string.
            const QStringView text = trimmed(s.text());
            if (text.isEmpty())
                return std::nullopt;
            return text.toString();
        }
    };
    return std::visit(Printer{}, schedule);
}

QString formatTiming(const Timing& timing) {
    QString text = QStringLiteral("%1-%2-%3").arg(timing.morning()).arg(timing.noon()).arg(timing.night());
    // Bedtime appears only when it has a dose: 1, 0, 1, 0 prints "1-0-1" and 1, 0, 1, 2 prints
    // "1-0-1-2". parseTiming reads both back to the same counts.
    if (timing.bedtime() >= 1)
        text += u'-' + QString::number(timing.bedtime());
    return text;
}

QString formatHourOfDay(qint64 hour) {
    if (hour < 0 || hour > 23)
        throw RangeError(QStringLiteral("hour must be 0..23, got %1").arg(hour));
    // The reverse of readClockHour: 0 and 12 both show as 12 on the dial, and the half of the day
    // tells them apart, so 0 is "12am", 12 is "12pm" and 13 is "1pm".
    const qint64 onDial = hour % 12 == 0 ? 12 : hour % 12;
    return QString::number(onDial) + (hour < 12 ? QStringLiteral("am") : QStringLiteral("pm"));
}

QString formatHours(const HourSchedule& schedule) {
    const bool mixed = schedule.isMixed();
    QStringList items;
    for (const auto& [hour, relation] : schedule.hourMeals()) {
        QString item = formatHourOfDay(hour);
        // Suffixes are printed only for mixed schedules, as in "8am bf, 8pm". A relation shared by
        // all hours is left out here and comes from formatHourMeal instead.
        if (mixed && relation)
            item += u' ' + hourSuffixOf(*relation);
        items.append(item);
    }
    return items.join(QStringLiteral(", "));
}

QString formatInterval(const IntervalSchedule& schedule) {
    // The unit agrees with the count ("every 1 hour", "every 6 hours"), and parseInterval accepts
    // both forms.
    QString text = QStringLiteral("every %1 %2").arg(schedule.every()).arg(word(schedule.unit(), schedule.every()));
    if (schedule.hasActiveRange())
        text += QStringLiteral(" from ") + formatHourOfDay(*schedule.fromHour()) + QStringLiteral(" to ") +
                formatHourOfDay(*schedule.toHour());
    return text;
}

// ---- Meal plans and the prescription line -----------------------------------------------

std::array<qint64, 4> observedSlots(const Timing& timing) {
    // Callers ask only whether an entry is zero. For 1-0-1 noon and bedtime are ignored; when all
    // counts are zero there is nothing to go by, so every slot is made to matter.
    const auto counts = timing.counts();
    for (qint64 count : counts) {
        if (count != 0)
            return counts;
    }
    return {1, 1, 1, 1};
}

// Takes the one-letter code, the short word and the stored wire word, in any case.
std::optional<MealRelation> parseMealRelation(const QString& text) {
    const QString upper = trimmed(text).toString().toUpper();
    if (upper == u"B" || upper == u"BEFORE" || upper == u"BEFORE_FOOD")
        return MealRelation::beforeFood;
    if (upper == u"A" || upper == u"AFTER" || upper == u"AFTER_FOOD")
        return MealRelation::afterFood;
    return std::nullopt;
}

MealPlan parseMealPlan(const std::optional<QString>& text) {
    if (!text)
        return MealPlan();
    const QStringView trimmedText = trimmed(*text);
    if (trimmedText.isEmpty())
        return MealPlan();
    // A single relation covers all four slots, bedtime included. It has to be tried before
    // splitting, since one piece alone would be refused below.
    if (auto relation = parseMealRelation(trimmedText.toString()))
        return MealPlan(relation, relation, relation, relation);

    const QList<QStringView> pieces = splitOnTimingSeparator(trimmedText);
    if (pieces.size() != 3 && pieces.size() != 4)
        return MealPlan();
    MealPlan::Slots relations;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        // "B-0-A" sets morning and night and leaves noon and bedtime without a relation.
        if (pieces[i] == u"0")
            continue;
        const std::optional<MealRelation> relation = parseMealRelation(pieces[i].toString());
        // One unreadable piece gives up the whole plan, so a half-understood text does not pass as
        // a meal instruction.
        if (!relation)
            return MealPlan();
        relations[static_cast<size_t>(i)] = relation;
    }
    return MealPlan(relations[0], relations[1], relations[2], relations[3]);
}

std::optional<QString> formatMealPlan(const MealPlan& plan, const Timing& timing) {
    if (plan.isEmpty())
        return std::nullopt;
    // A shared relation is written as its wire word and not slot by slot, so the text does not
    // depend on the number of slots.
    if (auto relation = plan.uniformFor(timing))
        return wire(*relation);

    const auto observed = observedSlots(timing);
    QStringList codes;
    // Follows the same bedtime rule as formatTiming, so the meal codes and the counts line up
    // piece by piece.
    const size_t used = timing.bedtime() >= 1 ? 4 : 3;
    for (size_t i = 0; i < used; ++i) {
        const auto& slot = plan.allSlots()[i];
        // "0" stands both for a slot without a dose and for one without a relation. For 1-0-1 with
        // before food in the morning and after food at night this gives "B-0-A".
        codes.append(observed[i] != 0 && slot ? code(*slot) : QStringLiteral("0"));
    }
    return codes.join(u'-');
}

// Nothing for an empty or mixed schedule; in a mixed one formatHours carries the relations as
// suffixes.
std::optional<QString> formatHourMeal(const HourSchedule& schedule) {
    if (auto relation = schedule.uniform())
        return wire(*relation);
    return std::nullopt;
}

std::optional<QString> describeMealPlan(const MealPlan& plan, const Timing& timing) {
    if (auto relation = plan.uniformFor(timing))
        return words(*relation);

    // Groups in the order their relation first appears; slot names in slot order.
    struct Group {
        MealRelation relation;
        QStringList slotNames;
    };
    QList<Group> groups;
    const auto observed = observedSlots(timing);
    for (size_t i = 0; i < plan.allSlots().size(); ++i) {
        const auto& slot = plan.allSlots()[i];
        if (observed[i] == 0 || !slot)
            continue;
        // Joins slots that share a relation even when they are not neighbours: before, after,
        // before on 1-1-1 gives "morning and night before food, noon after food".
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.relation == *slot; });
        if (group == groups.end())
            groups.append(Group{*slot, {kSlotNames[i]}});
        else
            group->slotNames.append(kSlotNames[i]);
    }
    if (groups.isEmpty())
        return std::nullopt;

    QStringList parts;
    for (const Group& group : groups) {
        // The last name is set apart so that "and" comes before it: three names read "morning,
        // noon and night".
        QString names = group.slotNames.last();
        if (group.slotNames.size() > 1)
            names = group.slotNames.first(group.slotNames.size() - 1).join(QStringLiteral(", ")) +
                    QStringLiteral(" and ") + names;
        parts.append(names + u' ' + words(group.relation));
    }
    return parts.join(QStringLiteral(", "));
}

// The parts follow a fixed order: schedule with its meal relation, duration, then instructions. A
// timing of "1 0 1" with meal "A", 5 days and "with water" gives "1-0-1 after food, 5 days, with
// water".
std::optional<QString> formatPrescriptionDetail(std::optional<qint64> durationDays,
                                                const std::optional<QString>& instructions,
                                                const std::optional<QString>& meal,
                                                const std::optional<QString>& timing) {
    QStringList parts;

    const QString schedule = timing ? trimmed(*timing).toString() : QString();
    std::optional<Timing> readTiming;
    if (!schedule.isEmpty()) {
        readTiming = parseTiming(schedule);
        // A slot timing is printed in its normal form; any other schedule text goes in as it was
        // typed, apart from the trimming.
        parts.append(readTiming ? formatTiming(*readTiming) : schedule);
    }

    // A meal text without a schedule says nothing a reader could act on.
    const MealPlan plan = schedule.isEmpty() ? MealPlan() : parseMealPlan(meal);
    // For a schedule that is not a slot timing, a default Timing stands in as the reference for
    // the meal plan.
    const Timing reference = readTiming.value_or(Timing());
    if (auto description = describeMealPlan(plan, reference)) {
        // A shared relation joins the schedule itself, a mixed one becomes a part of its own. The
        // last part exists here, because a plan is read only when a schedule has already been
        // added.
        if (plan.uniformFor(reference))
            parts.last() += u' ' + *description;
        else
            parts.append(*description);
    }

    // A missing, zero or negative duration is left out of the line.
    if (durationDays && *durationDays > 0)
        parts.append(QString::number(*durationDays) +
                     (*durationDays == 1 ? QStringLiteral(" day") : QStringLiteral(" days")));

    if (instructions) {
        const QStringView text = trimmed(*instructions);
        if (!text.isEmpty())
            parts.append(text.toString());
    }

    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QStringLiteral(", "));
}

qint64 dosesPerDayOf(const DoseSchedule& schedule) {
    struct Counter {
        qint64 operator()(const SlotSchedule& s) const {
            // The total stops at the 64-bit limits and does not wrap.
            qint64 total = 0;
            for (qint64 count : s.timing().counts())
                total = saturatingAdd(total, count);
            return total;
        }
        qint64 operator()(const HourSchedule& s) const { return static_cast<qint64>(s.hourMeals().size()); }
        qint64 operator()(const IntervalSchedule& s) const {
            qint64 minutesBetweenDoses = 0;
            // The count has no upper bound in its constructor, so turning a huge number of hours
            // into minutes can overflow.
            if (__builtin_mul_overflow(s.every(), minutesPerUnit(s.unit()), &minutesBetweenDoses))
                return 0; // longer apart than any day
            // Whole doses only: every 6 hours gives 1440 / 360 = 4, every 5 hours 1440 / 300 = 4
            // as well, and every 3 hours from 8am to 8pm 720 / 180 = 4.
            return s.activeMinutes() / minutesBetweenDoses;
        }
        // Neither this kind nor free text states a daily number, so 0 here means unknown and not
        // that no dose is taken.
        qint64 operator()(const AsNeededSchedule&) const { return 0; }
        qint64 operator()(const FreeTextSchedule&) const { return 0; }
    };
    return std::visit(Counter{}, schedule);
}

} // namespace qv::domain
