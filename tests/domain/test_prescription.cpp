// Dose schedules: reading typed and stored schedule texts, printing them back, meal plans,
// the one-line prescription detail and the doses-per-day count.

#include "domain/errors.h"
#include "domain/prescription.h"

#include <QMetaType>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <limits>
#include <optional>

using namespace qv::domain;

// Each of these types is a column in some table below. QTest::addColumn and QFETCH handle cells
// through their metatypes, so a new column type may need a line here.
Q_DECLARE_METATYPE(qv::domain::DoseSchedule)
Q_DECLARE_METATYPE(qv::domain::Timing)
Q_DECLARE_METATYPE(std::optional<qv::domain::Timing>)
Q_DECLARE_METATYPE(qv::domain::HourSchedule)
Q_DECLARE_METATYPE(qv::domain::MealPlan)
Q_DECLARE_METATYPE(std::optional<qv::domain::MealRelation>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)

// Readable QCOMPARE failures (found through argument-dependent lookup).
namespace qv::domain {
// Qt Test frees the returned text with delete[], so each of these functions hands over a fresh
// copy made by qstrdup. qPrintable points into a temporary that lives until the end of the full
// expression, which is just long enough for that copy.
char* toString(const DoseSchedule& schedule) {
    return qstrdup(qPrintable(debugText(schedule)));
}
char* toString(const Timing& timing) {
    return qstrdup(qPrintable(timing.toString()));
}
// An optional's template argument counts in argument-dependent lookup, so this overload is found
// in Timing's namespace although std::optional itself belongs to std.
char* toString(const std::optional<Timing>& timing) {
    return qstrdup(timing ? qPrintable(timing->toString()) : "nothing");
}
char* toString(const MealPlan& plan) {
    return qstrdup(qPrintable(plan.toString()));
}
char* toString(const std::optional<MealRelation>& relation) {
    return qstrdup(relation ? qPrintable(debugText(*relation)) : "nothing");
}
} // namespace qv::domain

// This one stands outside qv::domain because its argument names only std::optional and QString,
// and lookup would not search qv::domain for them. The quotes make blanks at the ends visible and
// set an empty text apart from nothing.
char* toString(const std::optional<QString>& text) {
    return qstrdup(text ? qPrintable(u'"' + *text + u'"') : "nothing");
}

namespace {

constexpr MealRelation bf = MealRelation::beforeFood;
constexpr MealRelation af = MealRelation::afterFood;
// Typed constants, because the type of a cell must match its column exactly. A bare std::nullopt,
// or a bare MealRelation in an optional column, would not match; this is also why rows write
// std::optional(bf).
constexpr std::optional<MealRelation> none = std::nullopt;
constexpr IntervalUnit kMinutes = IntervalUnit::minutes;
constexpr IntervalUnit kHours = IntervalUnit::hours;
const std::optional<QString> nothing = std::nullopt;

// Returns the variant and not SlotSchedule, so that a row's cell has the column type DoseSchedule.
// The helpers below do the same for the other kinds. Bedtime may be left out and is then 0.
DoseSchedule slot(qint64 morning, qint64 noon, qint64 night, qint64 bedtime = 0) {
    return SlotSchedule(Timing(morning, noon, night, bedtime));
}
DoseSchedule hours(HourSchedule::HourMeals hourMeals) {
    return HourSchedule(std::move(hourMeals));
}
// Builds the interval directly, without the parser, so tests can make ranges the parser refuses,
// such as 20 to 8, or half a range.
DoseSchedule every(qint64 count, IntervalUnit unit, std::optional<int> from = std::nullopt,
                   std::optional<int> to = std::nullopt) {
    return IntervalSchedule(count, unit, from, to);
}
DoseSchedule asNeeded() {
    return AsNeededSchedule();
}
DoseSchedule freeText(const QString& text) {
    return FreeTextSchedule(text);
}

// How a stored line reads back into a schedule: an hour schedule whose hours all share one
// relation carries that relation in the meal text, and it goes back onto every hour when no
// hour carries a relation of its own.
DoseSchedule readBack(const std::optional<QString>& scheduleText, const std::optional<QString>& mealText) {
    // An absent text is read as an empty one, which parses to the empty slot schedule. That is
    // what makes the round trip work for that schedule, since it prints as nothing.
    DoseSchedule schedule = parseDoseSchedule(scheduleText.value_or(QString()));
    const auto* hourSchedule = std::get_if<HourSchedule>(&schedule);
    const std::optional<MealRelation> shared = parseMealRelation(mealText.value_or(QString()));
    // The meal text is only put back onto an hour schedule, and only if it names one relation.
    // Other kinds are returned as parsed.
    if (!hourSchedule || !shared)
        return schedule;
    HourSchedule::HourMeals meals = hourSchedule->hourMeals();
    // One hour with a relation of its own means the schedule text already tells the whole story.
    // For example "8am bf, 2pm" must keep 2pm without a relation, whatever the meal text says.
    for (const auto& [hour, relation] : meals) {
        if (relation)
            return schedule;
    }
    // No hour has a relation here, so the shared one goes onto each: "8am, 2pm" with BEFORE_FOOD
    // becomes 8 and 14, both before food.
    for (auto& [hour, relation] : meals)
        relation = shared;
    return HourSchedule(meals);
}

// The texts a prescription line stores for a schedule.
std::optional<QString> mealTextFor(const DoseSchedule& schedule) {
    // Only hour schedules can put a relation into the meal text here; the other kinds carry none,
    // so nothing is stored for them.
    if (const auto* hourSchedule = std::get_if<HourSchedule>(&schedule))
        return formatHourMeal(*hourSchedule);
    return std::nullopt;
}

} // namespace

// Tests the dose schedule functions from single parsers up to a full round trip. Most slots are
// pairs: Qt Test calls the _data slot to fill the rows and then runs its partner once per row, so
// a row's cells must follow the order and types of the addColumn calls. The slots share no state
// and can run in any order.
class PrescriptionTest : public QObject {
    Q_OBJECT

private slots:
    // Reading schedule texts
    void parsesScheduleTexts_data();
    void parsesScheduleTexts();
    void readsTimings_data();
    void readsTimings();
    void readsHoursOfDay_data();
    void readsHoursOfDay();
    void subParsersReadOnlyTheirOwnKind();

    // Values
    void hourScheduleDerivedValues_data();
    void hourScheduleDerivedValues();
    void equalValuesAndHashes_data();
    void equalValuesAndHashes();
    void mealPlansAndSuggestionsCompareByAllFields();
    void intervalBelowOneCannotBeMade_data();
    void intervalBelowOneCannotBeMade();
    void enumerationWordsAndUnitWord();

    // Printing schedule texts
    void printsSchedules_data();
    void printsSchedules();
    void printsHoursOfDay_data();
    void printsHoursOfDay();
    void refusesHoursOutsideTheDay_data();
    void refusesHoursOutsideTheDay();

    // Meal plans
    void observedSlotsAndUniformRelation_data();
    void observedSlotsAndUniformRelation();
    void parsesMealPlans_data();
    void parsesMealPlans();
    void formatsMealPlans_data();
    void formatsMealPlans();
    void formatsHourMeal();
    void describesMealPlans_data();
    void describesMealPlans();

    // The prescription line and quantities
    void formatsPrescriptionDetail_data();
    void formatsPrescriptionDetail();
    void countsDosesPerDay_data();
    void countsDosesPerDay();

    // Round trip
    void printedSchedulesReadBackAsThemselves();
};

// ---- Reading schedule texts -------------------------------------------------------------

void PrescriptionTest::parsesScheduleTexts_data() {
    // The groups follow the order in which the kinds are expected to be tried, ending with free
    // text. A text that almost fits one kind falls through to free text with its wording kept,
    // rather than being read in part.
    QTest::addColumn<QString>("text");
    QTest::addColumn<DoseSchedule>("expected");

    // Blank texts are the empty slot schedule.
    QTest::newRow("empty") << "" << slot(0, 0, 0, 0);
    QTest::newRow("unicode blanks only") << QStringLiteral(" \t\u00A0\u3000\u2003\n") << slot(0, 0, 0, 0);
    QTest::newRow("0-0-0 is the empty schedule") << "0-0-0" << slot(0, 0, 0, 0);

    // Slot schedules come first.
    QTest::newRow("hyphens") << "1-0-1" << slot(1, 0, 1);
    QTest::newRow("en dashes") << QStringLiteral("1–0–1") << slot(1, 0, 1);
    QTest::newRow("blanks") << "1 0 1" << slot(1, 0, 1);
    QTest::newRow("no-break spaces") << QStringLiteral("1\u00A00\u00A01") << slot(1, 0, 1);
    QTest::newRow("spaced en dashes, padded") << QStringLiteral("\u2003 1 – 0 – 1 \t") << slot(1, 0, 1);
    // A bedtime of 0 carries no information, so the fourth count vanishes and the value equals the
    // one read from three counts.
    QTest::newRow("bedtime 0 equals three counts") << "1-0-1-0" << slot(1, 0, 1);
    QTest::newRow("four counts") << "1-1-1-1" << slot(1, 1, 1, 1);
    QTest::newRow("only bedtime") << "0-0-0-1" << slot(0, 0, 0, 1);
    // The limit is on the value, not on the number of digits: 09 is 9 and is accepted, while 10 in
    // the next row turns the whole text into free text.
    QTest::newRow("leading zero") << "09-0-1" << slot(9, 0, 1);
    QTest::newRow("ten is too many") << "10-0-0" << freeText("10-0-0");
    QTest::newRow("two counts") << "1-0" << freeText("1-0");
    QTest::newRow("five counts") << "1-0-1-0-1" << freeText("1-0-1-0-1");
    // Only ASCII digits count. Unicode-aware digit matching would accept this row and the next
    // one, and change what was written into numbers.
    QTest::newRow("devanagari digits") << QStringLiteral("१-०-१") << freeText(QStringLiteral("१-०-१"));
    QTest::newRow("full-width digits") << QStringLiteral("１-０-１") << freeText(QStringLiteral("１-０-１"));
    QTest::newRow("em dash is no separator") << QStringLiteral("1—0—1") << freeText(QStringLiteral("1—0—1"));

    // Then "as needed", in any case and spacing, but not hyphenated or extended.
    QTest::newRow("as needed") << "as needed" << asNeeded();
    QTest::newRow("As needed, padded") << "  As needed  " << asNeeded();
    QTest::newRow("AS NEEDED, wide gap") << QStringLiteral("AS \u00A0\t NEEDED") << asNeeded();
    QTest::newRow("as-needed") << "as-needed" << freeText("as-needed");
    QTest::newRow("as needed after food") << "as needed after food" << freeText("as needed after food");

    // Then intervals.
    QTest::newRow("every 1 hours") << "every 1 hours" << every(1, kHours);
    QTest::newRow("Every 30 mins") << "Every 30 mins" << every(30, kMinutes);
    QTest::newRow("every 1 min") << "every 1 min" << every(1, kMinutes);
    QTest::newRow("every 999 minutes") << "every 999 minutes" << every(999, kMinutes);
    QTest::newRow("every 24 hr") << "every 24 hr" << every(24, kHours);
    // Clock hours are stored on the 24-hour clock: 8am is 8 and 8pm is 20. Unit words such as hrs,
    // hr and mins are accepted on reading, although printing uses the full word.
    QTest::newRow("every 8 hrs from 8am to 8pm") << "every 8 hrs from 8am to 8pm" << every(8, kHours, 8, 20);
    QTest::newRow("range in capitals") << "EVERY 6 HOURS FROM 12AM TO 11PM" << every(6, kHours, 0, 23);
    QTest::newRow("no-break spaces in interval") << QStringLiteral("every\u00A06\u00A0hours") << every(6, kHours);
    QTest::newRow("every 0 hours") << "every 0 hours" << freeText("every 0 hours");
    // The limits depend on the unit: 24 hours and 999 minutes are accepted above, 25 hours and
    // 1000 minutes are not.
    QTest::newRow("every 25 hours") << "every 25 hours" << freeText("every 25 hours");
    QTest::newRow("every 1000 minutes") << "every 1000 minutes" << freeText("every 1000 minutes");
    // The count does not fit 64 bits. It must be refused like any other count out of range, not
    // wrapped round or cut short.
    QTest::newRow("count too long for any number")
        << "every 99999999999999999999 hours" << freeText("every 99999999999999999999 hours");
    // Many digits alone do not make a count too large; with the zeros dropped this is 6. A check
    // on text length would refuse it wrongly.
    QTest::newRow("count with many leading zeros") << "every 000000000000000000000006 hours" << every(6, kHours);
    QTest::newRow("devanagari count") << QStringLiteral("every ६ hours") << freeText(QStringLiteral("every ६ hours"));
    QTest::newRow("unknown unit") << "every 6 days" << freeText("every 6 days");
    // The end has to be later than the start. A bad range is not dropped to leave "every 2 hours";
    // the whole text stays free text, so nothing the writer meant is lost.
    QTest::newRow("range goes nowhere") << "every 2 hours from 9am to 9am" << freeText("every 2 hours from 9am to 9am");
    QTest::newRow("range goes backwards")
        << "every 6 hours from 8pm to 8am" << freeText("every 6 hours from 8pm to 8am");
    QTest::newRow("blank inside a range hour")
        << "every 6 hours from 8 am to 8pm" << freeText("every 6 hours from 8 am to 8pm");
    QTest::newRow("only from") << "every 6 hours from 8am" << freeText("every 6 hours from 8am");

    // Then clock hours.
    QTest::newRow("hours out of order") << "2pm, 8am" << hours({{8, none}, {14, none}});
    QTest::newRow("hours with relations") << "8AM BF, 2pm af" << hours({{8, bf}, {14, af}});
    QTest::newRow("shared relation") << "8am bf, 2pm bf" << hours({{8, bf}, {14, bf}});
    // The two twelves are the odd cases of the 12-hour clock: 12am is 0 and 12pm is 12. Simply
    // adding 12 for pm would give 24.
    QTest::newRow("twelves") << "12pm, 12am" << hours({{0, none}, {12, none}});
    QTest::newRow("one hour") << "9pm" << hours({{21, none}});
    QTest::newRow("loose spacing") << QStringLiteral(" 8am\u00A0\u00A0bf ,2pm ") << hours({{8, bf}, {14, none}});
    // An hour may appear once. Keeping either entry would silently drop the other, along with its
    // relation, so the whole text becomes free text.
    QTest::newRow("same hour twice") << "8am, 8am bf" << freeText("8am, 8am bf");
    QTest::newRow("same hour written twice") << "12am, 12AM" << freeText("12am, 12AM");
    QTest::newRow("trailing comma") << "8am, 2pm," << freeText("8am, 2pm,");
    QTest::newRow("two commas") << "8am,, 2pm" << freeText("8am,, 2pm");
    QTest::newRow("semicolon") << "8am; 2pm" << freeText("8am; 2pm");
    QTest::newRow("blank before am") << "8 am" << freeText("8 am");
    QTest::newRow("zero o'clock") << "0am" << freeText("0am");
    QTest::newRow("thirteen pm") << "13pm" << freeText("13pm");
    QTest::newRow("unknown suffix") << "8am bx" << freeText("8am bx");
    QTest::newRow("suffix without blank") << "8ambf" << freeText("8ambf");

    // Whatever else was written survives, trimmed and otherwise untouched.
    QTest::newRow("free text") << "  Once a week  " << freeText("Once a week");
}

void PrescriptionTest::parsesScheduleTexts() {
    QFETCH(QString, text);
    QFETCH(DoseSchedule, expected);
    QCOMPARE(parseDoseSchedule(text), expected);
}

void PrescriptionTest::readsTimings_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<Timing>>("expected");

    QTest::newRow("three counts") << "1-0-1" << std::optional(Timing(1, 0, 1, 0));
    QTest::newRow("four counts") << "2-1-0-1" << std::optional(Timing(2, 1, 0, 1));
    // A run of mixed separators and blanks counts as one separator, so it does not add empty
    // counts between the numbers.
    QTest::newRow("runs of separators") << QStringLiteral(" 1 --– 0\t\t1 ") << std::optional(Timing(1, 0, 1, 0));
    // The hyphen in front is a separator too. Reading it as a sign would give a morning count of
    // -1.
    QTest::newRow("leading separator is no sign") << "-1-0-1" << std::optional(Timing(1, 0, 1, 0));
    // The leading zeros are ignored before the range check, leaving 9, the highest count accepted.
    // The next row has about as many digits but a value far beyond it.
    QTest::newRow("zeros before a nine") << "0000000000000000000000009-0-0" << std::optional(Timing(9, 0, 0, 0));
    QTest::newRow("count too long for any number") << "99999999999999999999-0-0" << std::optional<Timing>();
    QTest::newRow("ten") << "1-10-1" << std::optional<Timing>();
    QTest::newRow("letter") << "1-x-1" << std::optional<Timing>();
    // Only digits and separators may appear. A number reader that takes a sign would let the plus
    // through.
    QTest::newRow("plus sign") << "+1-0-1" << std::optional<Timing>();
    QTest::newRow("blank") << "  " << std::optional<Timing>();
}

void PrescriptionTest::readsTimings() {
    QFETCH(QString, text);
    QFETCH(std::optional<Timing>, expected);
    QCOMPARE(parseTiming(text), expected);
}

void PrescriptionTest::readsHoursOfDay_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // -1: not an hour of day

    QTest::newRow("12am") << "12am" << 0;
    QTest::newRow("1am") << "1am" << 1;
    QTest::newRow("11am") << "11am" << 11;
    QTest::newRow("12pm") << "12pm" << 12;
    QTest::newRow("1pm") << "1pm" << 13;
    QTest::newRow("11pm") << "11pm" << 23;
    QTest::newRow("8PM padded") << "  8PM  " << 20;
    // One leading zero is accepted, but "008am" below is not: an hour has at most two digits,
    // unlike the counts of a timing.
    QTest::newRow("08am") << "08am" << 8;
    QTest::newRow("0am") << "0am" << -1;
    QTest::newRow("13pm") << "13pm" << -1;
    QTest::newRow("8 am") << "8 am" << -1;
    QTest::newRow("008am") << "008am" << -1;
    // This parser reads a bare hour. The relation after it has to be taken off first by whoever
    // reads a list of hours.
    QTest::newRow("with suffix") << "8am bf" << -1;
    QTest::newRow("full-width digit") << QStringLiteral("８pm") << -1;
    QTest::newRow("empty") << "" << -1;
}

void PrescriptionTest::readsHoursOfDay() {
    QFETCH(QString, text);
    QFETCH(int, expected);
    // Nothing is mapped to -1 so that the column can be a plain int; no hour of the day is
    // negative, so the two cannot be confused.
    QCOMPARE(parseHourOfDay(text).value_or(-1), expected);
}

// Each parser must give nothing for the other kinds' texts, since parseDoseSchedule can only fall
// through to the next kind if the earlier one declines.
void PrescriptionTest::subParsersReadOnlyTheirOwnKind() {
    QVERIFY(!parseInterval("8am, 2pm"));
    QVERIFY(!parseInterval("1-0-1"));
    QVERIFY(!parseHours("every 6 hours"));
    // An empty list of hours is not an hour schedule. Blank text gets its meaning in
    // parseDoseSchedule, where it is the empty slot schedule.
    QVERIFY(!parseHours(""));
    QVERIFY(!parseTiming("8am"));
    QCOMPARE(parseInterval(" every 6 hours "), std::optional(IntervalSchedule(6, kHours)));
    QCOMPARE(parseHours("2pm bf, 8am"), std::optional(HourSchedule({{8, none}, {14, bf}})));
}

// ---- Values -----------------------------------------------------------------------------

void PrescriptionTest::hourScheduleDerivedValues_data() {
    // uniform() is the relation shared by all hours. isMixed() holds when some hour has a relation
    // but no single one covers them all. With no relation anywhere both are negative, so "not
    // uniform" must not be taken to mean "mixed".
    QTest::addColumn<HourSchedule>("schedule");
    QTest::addColumn<QList<int>>("expectedHours");
    QTest::addColumn<std::optional<MealRelation>>("uniform");
    QTest::addColumn<bool>("mixed");

    QTest::newRow("all before food") << HourSchedule({{14, bf}, {8, bf}}) << QList<int>{8, 14} << std::optional(bf)
                                     << false;
    QTest::newRow("one without") << HourSchedule({{8, bf}, {14, none}}) << QList<int>{8, 14} << none << true;
    // Paired with the row above so that the bare hour stands once last and once first. Code that
    // compares the others only with the first hour's relation could miss one of the two.
    QTest::newRow("first without") << HourSchedule({{8, none}, {14, af}}) << QList<int>{8, 14} << none << true;
    QTest::newRow("disagreeing") << HourSchedule({{8, bf}, {14, af}}) << QList<int>{8, 14} << none << true;
    QTest::newRow("none at all") << HourSchedule({{20, none}, {8, none}, {14, none}}) << QList<int>{8, 14, 20} << none
                                 << false;
    QTest::newRow("single hour") << HourSchedule({{21, af}}) << QList<int>{21} << std::optional(af) << false;
    // With no hours there is nothing to share, so the result is no relation and not mixed, and
    // reading a first hour must be avoided.
    QTest::newRow("no hours") << HourSchedule() << QList<int>{} << none << false;
}

void PrescriptionTest::hourScheduleDerivedValues() {
    QFETCH(HourSchedule, schedule);
    QFETCH(QList<int>, expectedHours);
    QFETCH(std::optional<MealRelation>, uniform);
    QFETCH(bool, mixed);
    QCOMPARE(schedule.hours(), expectedHours);
    QCOMPARE(schedule.uniform(), uniform);
    QCOMPARE(schedule.isMixed(), mixed);
}

void PrescriptionTest::equalValuesAndHashes_data() {
    QTest::addColumn<DoseSchedule>("a");
    QTest::addColumn<DoseSchedule>("b");
    QTest::addColumn<bool>("equal");

    // One side is built directly and the other is parsed from a loose spelling, so equality must
    // depend on the values and not on how they came about.
    QTest::newRow("same timing") << slot(1, 0, 1) << parseDoseSchedule("1 – 0 – 1 – 0") << true;
    QTest::newRow("other bedtime") << slot(1, 0, 1, 0) << slot(1, 0, 1, 1) << false;
    QTest::newRow("hours in any order") << parseDoseSchedule("2pm, 8am") << parseDoseSchedule("8am, 2pm") << true;
    QTest::newRow("absent relation differs") << hours({{8, none}}) << hours({{8, bf}}) << false;
    QTest::newRow("other relation") << hours({{8, af}}) << hours({{8, bf}}) << false;
    QTest::newRow("same interval") << every(8, kHours, 8, 20) << parseDoseSchedule("every 8 hrs from 8am to 8pm")
                                   << true;
    QTest::newRow("range present or not") << every(8, kHours, 8, 20) << every(8, kHours) << false;
    // The value keeps a backwards range as given, even though printing leaves it out. Two
    // schedules that print alike can therefore still be unequal.
    QTest::newRow("backwards range still kept") << every(6, kHours, 20, 8) << every(6, kHours) << false;
    QTest::newRow("other unit") << every(1, kHours) << every(1, kMinutes) << false;
    QTest::newRow("as needed") << asNeeded() << parseDoseSchedule("AS NEEDED") << true;
    QTest::newRow("free text is case-sensitive") << freeText("Once") << freeText("once") << false;
    QTest::newRow("free text") << freeText("once") << freeText("once") << true;
    // The kind is part of the value. An empty slot schedule and an empty free text both say
    // nothing about doses, yet must not be merged in a set.
    QTest::newRow("kinds never meet: empty slot and empty text") << slot(0, 0, 0) << freeText("") << false;
    QTest::newRow("kinds never meet: as needed and its text") << asNeeded() << freeText("as needed") << false;
    QTest::newRow("kinds never meet: no hours and empty slot") << hours({}) << slot(0, 0, 0) << false;
}

void PrescriptionTest::equalValuesAndHashes() {
    QFETCH(DoseSchedule, a);
    QFETCH(DoseSchedule, b);
    QFETCH(bool, equal);
    QCOMPARE(a == b, equal);
    QCOMPARE(b == a, equal);
    // Only equal values must share a hash. Unequal ones are allowed to collide, so nothing is
    // asserted for them. The second comparison uses another seed because hash containers pass a
    // seed of their own.
    if (equal) {
        QCOMPARE(qHash(a), qHash(b));
        QCOMPARE(qHash(a, 42), qHash(b, 42));
    }
    // A hash set holds equal values once.
    const QSet<DoseSchedule> set{a, b};
    QCOMPARE(set.size(), equal ? 1 : 2);
}

void PrescriptionTest::mealPlansAndSuggestionsCompareByAllFields() {
    const MealPlan plan(bf, none, af, none);
    // The three codes stand for morning, noon and night: b is before food, 0 is no relation, a is
    // after food. Bedtime is not written and so has none.
    QCOMPARE(plan, parseMealPlan(QStringLiteral("b-0-a")));
    QCOMPARE(qHash(plan), qHash(parseMealPlan(QStringLiteral("B 0 A 0"))));
    QVERIFY(plan != MealPlan(bf, none, af, af));
    QVERIFY(MealPlan() == MealPlan(none, none, none, none));

    const MedicineSuggestion paracetamol{QStringLiteral("Paracetamol 500"), 12, 1700000000000};
    const MedicineSuggestion same{QStringLiteral("Paracetamol 500"), 12, 1700000000000};
    QCOMPARE(qHash(paracetamol), qHash(same));
    QVERIFY(paracetamol == same);
    // Each of these three differs from the first suggestion in one field: the count by 1, the last
    // number by 1, the text by the case of its first letter. Ignoring any one field would fail its
    // line.
    QVERIFY(paracetamol != (MedicineSuggestion{QStringLiteral("Paracetamol 500"), 13, 1700000000000}));
    QVERIFY(paracetamol != (MedicineSuggestion{QStringLiteral("Paracetamol 500"), 12, 1700000000001}));
    QVERIFY(paracetamol != (MedicineSuggestion{QStringLiteral("paracetamol 500"), 12, 1700000000000}));
    QCOMPARE(paracetamol.toString(), QStringLiteral("MedicineSuggestion(Paracetamol 500 ×12)"));
    // A placeholder inside the medicine text is text, not a slot for the use count.
    QCOMPARE((MedicineSuggestion{QStringLiteral("Lotion %1 w/w"), 3, 0}).toString(),
             QStringLiteral("MedicineSuggestion(Lotion %1 w/w ×3)"));
}

void PrescriptionTest::intervalBelowOneCannotBeMade_data() {
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("message");
    QTest::newRow("zero") << qint64(0) << "interval count must be at least 1, got 0";
    QTest::newRow("negative") << qint64(-6) << "interval count must be at least 1, got -6";
    // The lowest qint64 has no positive counterpart, so the message must be made from the number
    // itself and not from a negated one.
    QTest::newRow("lowest") << std::numeric_limits<qint64>::min()
                            << "interval count must be at least 1, got -9223372036854775808";
}

void PrescriptionTest::intervalBelowOneCannotBeMade() {
    QFETCH(qint64, count);
    QFETCH(QString, message);
    // Both units are tried because the lower limit does not depend on the unit, unlike the upper
    // limits, which belong to the parser.
    for (IntervalUnit unit : {kMinutes, kHours}) {
        try {
            IntervalSchedule schedule(count, unit);
            // Reached only if the constructor did not throw. QFAIL records the failure and leaves
            // the method, showing the schedule that should not exist.
            QFAIL(qPrintable(QStringLiteral("made ") + schedule.toString()));
        } catch (const RangeError& error) {
            QCOMPARE(error.message(), message);
        }
    }
}

void PrescriptionTest::enumerationWordsAndUnitWord() {
    QCOMPARE(wire(bf), QStringLiteral("BEFORE_FOOD"));
    QCOMPARE(wire(af), QStringLiteral("AFTER_FOOD"));
    QCOMPARE(words(bf), QStringLiteral("before food"));
    QCOMPARE(words(af), QStringLiteral("after food"));
    QCOMPARE(code(bf), QStringLiteral("B"));
    QCOMPARE(code(af), QStringLiteral("A"));
    QCOMPARE(wire(kMinutes), QStringLiteral("MINUTES"));
    QCOMPARE(wire(kHours), QStringLiteral("HOURS"));
    QCOMPARE(minutesPerUnit(kMinutes), qint64(1));
    QCOMPARE(minutesPerUnit(kHours), qint64(60));
    // The diagnostic form is never the wire word.
    QCOMPARE(debugText(kHours), QStringLiteral("IntervalUnit.hours"));
    QCOMPARE(debugText(bf), QStringLiteral("MealRelation.beforeFood"));

    // Only exactly 1 takes the singular. Zero is plural, and so is -1, so the test must not be on
    // the absolute value.
    const QList<std::pair<qint64, QString>> hourWords = {
        {1, "hour"}, {0, "hours"}, {2, "hours"}, {24, "hours"}, {-1, "hours"}};
    for (const auto& [count, expected] : hourWords)
        QCOMPARE(word(kHours, count), expected);
    QCOMPARE(word(kMinutes, 1), QStringLiteral("minute"));
    QCOMPARE(word(kMinutes, 30), QStringLiteral("minutes"));
}

// ---- Printing schedule texts ------------------------------------------------------------

void PrescriptionTest::printsSchedules_data() {
    QTest::addColumn<DoseSchedule>("schedule");
    QTest::addColumn<std::optional<QString>>("expected");

    // A schedule with no counts prints as nothing rather than "0-0-0", so an absent text and an
    // empty schedule mean the same when read back.
    QTest::newRow("empty schedule") << slot(0, 0, 0, 0) << nothing;
    QTest::newRow("three counts") << slot(1, 0, 1) << std::optional<QString>("1-0-1");
    QTest::newRow("bedtime 0 left out") << slot(1, 0, 1, 0) << std::optional<QString>("1-0-1");
    QTest::newRow("four counts") << slot(1, 1, 1, 1) << std::optional<QString>("1-1-1-1");
    QTest::newRow("only bedtime") << slot(0, 0, 0, 1) << std::optional<QString>("0-0-0-1");
    // Bedtime is printed only when it is above zero. A test for "not zero" would add a fourth
    // count of -1 here.
    QTest::newRow("negative bedtime left out") << slot(1, 0, 1, -1) << std::optional<QString>("1-0-1");
    // Printing does not apply the parser's limit of 9. This text would read back as free text, so
    // the round trip holds for schedules that came from the parser, not for any that can be built.
    QTest::newRow("counts beyond the parser's") << slot(12, 0, 0) << std::optional<QString>("12-0-0");
    QTest::newRow("no hours") << hours({}) << nothing;
    // A relation shared by all hours is left out here because formatHourMeal gives it separately.
    // As soon as the hours differ, as in the next two rows, the relations stay beside their hours.
    QTest::newRow("hours, shared relation") << hours({{8, bf}, {14, bf}}) << std::optional<QString>("8am, 2pm");
    QTest::newRow("hours, one relation") << hours({{8, bf}, {14, none}}) << std::optional<QString>("8am bf, 2pm");
    QTest::newRow("hours, two relations") << hours({{8, bf}, {14, af}}) << std::optional<QString>("8am bf, 2pm af");
    QTest::newRow("hours, none") << hours({{0, none}, {12, none}, {23, none}})
                                 << std::optional<QString>("12am, 12pm, 11pm");
    // The parser also takes "every 1 hours", but printing uses the unit word that fits the count.
    QTest::newRow("every 1 hour") << every(1, kHours) << std::optional<QString>("every 1 hour");
    QTest::newRow("every 30 minutes") << every(30, kMinutes) << std::optional<QString>("every 30 minutes");
    QTest::newRow("every 1 minute") << every(1, kMinutes) << std::optional<QString>("every 1 minute");
    QTest::newRow("with range") << every(8, kHours, 8, 20) << std::optional<QString>("every 8 hours from 8am to 8pm");
    // A range is printed only with both ends and the end after the start. Printed backwards, the
    // text would read back as free text and the interval would be lost.
    QTest::newRow("backwards range left out") << every(6, kHours, 20, 8) << std::optional<QString>("every 6 hours");
    QTest::newRow("empty range left out") << every(6, kHours, 9, 9) << std::optional<QString>("every 6 hours");
    QTest::newRow("half a range left out") << every(6, kHours, 8) << std::optional<QString>("every 6 hours");
    QTest::newRow("as needed") << asNeeded() << std::optional<QString>("as needed");
    QTest::newRow("free text") << freeText("Once a week") << std::optional<QString>("Once a week");
    // Free text is trimmed on printing as well, including no-break spaces, because a schedule
    // built directly has not been through the parser's trimming.
    QTest::newRow("free text trimmed") << freeText(QStringLiteral("\u00A0weekly ")) << std::optional<QString>("weekly");
    QTest::newRow("blank free text") << freeText(QStringLiteral(" \u3000 ")) << nothing;
}

void PrescriptionTest::printsSchedules() {
    QFETCH(DoseSchedule, schedule);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(formatDoseSchedule(schedule), expected);
}

void PrescriptionTest::printsHoursOfDay_data() {
    QTest::addColumn<int>("hour");
    QTest::addColumn<QString>("expected");
    QTest::newRow("0") << 0 << "12am";
    QTest::newRow("1") << 1 << "1am";
    QTest::newRow("9") << 9 << "9am";
    QTest::newRow("11") << 11 << "11am";
    QTest::newRow("12") << 12 << "12pm";
    QTest::newRow("13") << 13 << "1pm";
    QTest::newRow("23") << 23 << "11pm";
}

void PrescriptionTest::printsHoursOfDay() {
    QFETCH(int, hour);
    QFETCH(QString, expected);
    QCOMPARE(formatHourOfDay(hour), expected);
    // The same rows run in the other direction, so the printed form of an hour must read back as
    // that hour, including 0 as 12am and 12 as 12pm.
    QCOMPARE(parseHourOfDay(expected), std::optional(hour));
}

void PrescriptionTest::refusesHoursOutsideTheDay_data() {
    QTest::addColumn<qint64>("hour");
    QTest::addColumn<QString>("message");
    QTest::newRow("24") << qint64(24) << "hour must be 0..23, got 24";
    QTest::newRow("-1") << qint64(-1) << "hour must be 0..23, got -1";
    // 2 to the power of 40 does not fit an int. Narrowed to 32 bits it would become 0 and print as
    // 12am, so the range check must see the full number.
    QTest::newRow("huge") << (qint64(1) << 40) << "hour must be 0..23, got 1099511627776";
}

void PrescriptionTest::refusesHoursOutsideTheDay() {
    QFETCH(qint64, hour);
    QFETCH(QString, message);
    try {
        formatHourOfDay(hour);
        // A missing exception would otherwise pass unnoticed, since the call's result is not used.
        QFAIL("printed an hour outside the day");
    } catch (const RangeError& error) {
        QCOMPARE(error.message(), message);
    }
    // The printers that print hours guard the same way.
    if (hour >= std::numeric_limits<int>::min() && hour <= std::numeric_limits<int>::max()) {
        const int h = static_cast<int>(hour);
        QVERIFY_THROWS_EXCEPTION(RangeError, formatHours(HourSchedule({{h, none}})));
        // The end, 99, is outside the day, and the start is at most 0, so the range runs forwards.
        // That matters because a backwards range would be left out and its hours never printed.
        // For 24 the range is 0 to 99, for -1 it is -1 to 99.
        QVERIFY_THROWS_EXCEPTION(RangeError, formatInterval(IntervalSchedule(1, kHours, std::min(h, 0), 99)));
    }
}

// ---- Meal plans -------------------------------------------------------------------------

void PrescriptionTest::observedSlotsAndUniformRelation_data() {
    QTest::addColumn<MealPlan>("plan");
    QTest::addColumn<Timing>("timing");
    QTest::addColumn<std::optional<MealRelation>>("uniform");

    QTest::newRow("all after, 1-0-1") << MealPlan(af, af, af, af) << Timing(1, 0, 1, 0) << std::optional(af);
    // Noon says after food but has no dose, so it has no say. The observed slots, morning and
    // night, agree on before food.
    QTest::newRow("unobserved slots ignored") << MealPlan(bf, af, bf, none) << Timing(1, 0, 1, 0) << std::optional(bf);
    // Night is observed and has no relation, which is enough to prevent a shared one; bare slots
    // are not skipped.
    QTest::newRow("observed slot without relation") << MealPlan(bf, none, none, none) << Timing(1, 0, 1, 0) << none;
    QTest::newRow("observed slots disagree") << MealPlan(bf, af, bf, none) << Timing(1, 1, 1, 0) << none;
    // With no counts all four slots are observed, so the bare bedtime breaks the agreement that
    // the other three have.
    QTest::newRow("no counts: all four observed") << MealPlan(bf, bf, bf, none) << Timing(0, 0, 0, 0) << none;
    QTest::newRow("no counts, all four agree") << MealPlan(bf, bf, bf, bf) << Timing(0, 0, 0, 0) << std::optional(bf);
    QTest::newRow("only bedtime observed") << MealPlan(none, none, none, af) << Timing(0, 0, 0, 1) << std::optional(af);
    QTest::newRow("empty plan") << MealPlan() << Timing(1, 1, 1, 1) << none;
}

void PrescriptionTest::observedSlotsAndUniformRelation() {
    QFETCH(MealPlan, plan);
    QFETCH(Timing, timing);
    QFETCH(std::optional<MealRelation>, uniform);
    QCOMPARE(plan.uniformFor(timing), uniform);

    // observedSlots hands back the counts themselves, so 1-0-1-0 gives 1, 0, 1, 0. A timing
    // without counts gives 1 in all four places, which lets a meal plan be read even when no
    // timing is known.
    const auto observed = observedSlots(timing);
    const bool noCounts = timing == Timing();
    for (size_t i = 0; i < 4; ++i)
        QCOMPARE(observed[i], noCounts ? 1 : timing.counts()[i]);
}

void PrescriptionTest::parsesMealPlans_data() {
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<MealPlan>("expected");

    QTest::newRow("absent") << nothing << MealPlan();
    QTest::newRow("blank") << std::optional<QString>(QStringLiteral(" \u00A0 ")) << MealPlan();
    // A single word or code covers all four slots, bedtime included, whatever the timing turns out
    // to be.
    QTest::newRow("wire word") << std::optional<QString>("AFTER_FOOD") << MealPlan(af, af, af, af);
    QTest::newRow("before") << std::optional<QString>(" before ") << MealPlan(bf, bf, bf, bf);
    QTest::newRow("single code") << std::optional<QString>("b") << MealPlan(bf, bf, bf, bf);
    QTest::newRow("b-0-a") << std::optional<QString>("b-0-a") << MealPlan(bf, none, af, none);
    QTest::newRow("four codes") << std::optional<QString>("B-A-B-A") << MealPlan(bf, af, bf, af);
    QTest::newRow("words and en dashes") << std::optional<QString>(QStringLiteral("before – 0 – after_food"))
                                         << MealPlan(bf, none, af, none);
    // One code that cannot be read empties the whole plan. Keeping the readable ones would present
    // half an instruction as if it were complete.
    QTest::newRow("B-X-A") << std::optional<QString>("B-X-A") << MealPlan();
    QTest::newRow("B-A") << std::optional<QString>("B-A") << MealPlan();
    QTest::newRow("five codes") << std::optional<QString>("B-A-B-A-B") << MealPlan();
    // These are the words shown to a reader, not a stored form. The parser takes BEFORE_FOOD or
    // the bare "before", so display text must not be stored as the meal text.
    QTest::newRow("before food") << std::optional<QString>("before food") << MealPlan();
    QTest::newRow("00 is not 0") << std::optional<QString>("B-00-A") << MealPlan();
}

void PrescriptionTest::parsesMealPlans() {
    QFETCH(std::optional<QString>, text);
    QFETCH(MealPlan, expected);
    const MealPlan plan = parseMealPlan(text);
    QCOMPARE(plan, expected);
    // isEmpty() is checked against equality with a default plan, so the two ways of asking cannot
    // drift apart.
    QCOMPARE(plan.isEmpty(), expected == MealPlan());
}

void PrescriptionTest::formatsMealPlans_data() {
    QTest::addColumn<MealPlan>("plan");
    QTest::addColumn<Timing>("timing");
    QTest::addColumn<std::optional<QString>>("expected");

    // One relation across the observed slots is stored as the wire word, and only a plan without
    // such a relation is written as codes.
    QTest::newRow("uniform gives the wire word")
        << MealPlan(af, af, af, af) << Timing(1, 0, 1, 0) << std::optional<QString>("AFTER_FOOD");
    QTest::newRow("mixed codes") << MealPlan(bf, af, bf, none) << Timing(1, 1, 1, 0) << std::optional<QString>("B-A-B");
    // Noon has a relation but no dose, so it is written as 0; night has a dose but no relation and
    // is 0 as well. The text therefore does not keep relations of unobserved slots.
    QTest::newRow("unobserved noon and bare night")
        << MealPlan(bf, af, none, none) << Timing(1, 0, 1, 0) << std::optional<QString>("B-0-0");
    QTest::newRow("bedtime printed when dosed")
        << MealPlan(bf, none, af, af) << Timing(1, 0, 1, 1) << std::optional<QString>("B-0-A-A");
    // With no counts all four slots are observed, but the fourth code is printed only if bedtime
    // has a dose. The bedtime relation of this plan does not reach the text.
    QTest::newRow("bedtime not dosed") << MealPlan(bf, af, bf, af) << Timing(0, 0, 0, 0)
                                       << std::optional<QString>("B-A-B");
    QTest::newRow("empty plan") << MealPlan() << Timing(1, 0, 1, 0) << nothing;
}

void PrescriptionTest::formatsMealPlans() {
    QFETCH(MealPlan, plan);
    QFETCH(Timing, timing);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(formatMealPlan(plan, timing), expected);
}

void PrescriptionTest::formatsHourMeal() {
    // A shared relation leaves the schedule text and goes into the meal text.
    const HourSchedule shared({{8, bf}, {14, bf}});
    // The two texts have to be stored together: this one alone no longer says that the doses are
    // before food.
    QCOMPARE(formatDoseSchedule(shared), std::optional<QString>("8am, 2pm"));
    QCOMPARE(formatHourMeal(shared), std::optional<QString>("BEFORE_FOOD"));

    // One bare hour means there is no shared relation, so the relation stays with its hour and the
    // meal text is absent. Each relation thus appears in one text or the other, not in both.
    const HourSchedule partial({{8, bf}, {14, none}});
    QCOMPARE(formatDoseSchedule(partial), std::optional<QString>("8am bf, 2pm"));
    QCOMPARE(formatHourMeal(partial), nothing);

    QCOMPARE(formatHourMeal(HourSchedule({{8, none}})), nothing);
    QCOMPARE(formatHourMeal(HourSchedule()), nothing);
}

void PrescriptionTest::describesMealPlans_data() {
    QTest::addColumn<MealPlan>("plan");
    QTest::addColumn<Timing>("timing");
    QTest::addColumn<std::optional<QString>>("expected");

    // When the observed slots agree, no slot is named, so the phrase can directly follow a timing.
    QTest::newRow("uniform") << MealPlan(bf, bf, bf, bf) << Timing(0, 1, 0, 0) << std::optional<QString>("before food");
    // Slots are grouped by relation. Morning and night share one and are joined by "and"; the
    // groups are separated by a comma.
    QTest::newRow("two groups") << MealPlan(bf, af, bf, none) << Timing(1, 1, 1, 0)
                                << std::optional<QString>("morning and night before food, noon after food");
    QTest::newRow("two pairs") << MealPlan(bf, af, bf, af) << Timing(1, 1, 1, 1)
                               << std::optional<QString>("morning and night before food, noon and bedtime after food");
    QTest::newRow("three and one") << MealPlan(af, af, af, bf) << Timing(1, 1, 1, 1)
                                   << std::optional<QString>("morning, noon and night after food, bedtime before food");
    // The groups are not in a fixed order: noon comes first here, so "after food" leads, while in
    // the rows above the morning slot decides.
    QTest::newRow("group order follows first slot") << MealPlan(none, af, bf, none) << Timing(1, 1, 1, 0)
                                                    << std::optional<QString>("noon after food, night before food");
    // Night has a dose but no relation. It is left unmentioned, and morning must be named, because
    // a bare "before food" would wrongly cover night too.
    QTest::newRow("bare observed slot") << MealPlan(bf, none, none, none) << Timing(1, 0, 1, 0)
                                        << std::optional<QString>("morning before food");
    QTest::newRow("relations only on unobserved slots")
        << MealPlan(none, af, none, af) << Timing(1, 0, 1, 0) << nothing;
    QTest::newRow("empty plan") << MealPlan() << Timing(1, 0, 1, 0) << nothing;
}

void PrescriptionTest::describesMealPlans() {
    QFETCH(MealPlan, plan);
    QFETCH(Timing, timing);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(describeMealPlan(plan, timing), expected);
}

// ---- The prescription line and quantities -----------------------------------------------

void PrescriptionTest::formatsPrescriptionDetail_data() {
    // The columns follow the parameters of formatPrescriptionDetail, which is not the order of the
    // printed line: there the schedule comes first, then the meal, the days and the instructions.
    QTest::addColumn<std::optional<qint64>>("days");
    QTest::addColumn<std::optional<QString>>("instructions");
    QTest::addColumn<std::optional<QString>>("meal");
    QTest::addColumn<std::optional<QString>>("schedule");
    QTest::addColumn<std::optional<QString>>("expected");

    using Text = std::optional<QString>;
    using Days = std::optional<qint64>;

    // Traced: 1-0-1 observes morning and night, AFTER_FOOD covers both, so "after food" joins the
    // timing with a space. Then come "5 days" and the trimmed instructions, each after a comma.
    QTest::newRow("uniform meal joins the timing") << Days(5) << Text("  with water ") << Text("AFTER_FOOD")
                                                   << Text("1-0-1") << Text("1-0-1 after food, 5 days, with water");
    // A description that names slots has commas of its own, so it follows the timing as a separate
    // part instead of being joined with a space.
    QTest::newRow("mixed meal is its own part") << Days() << Text() << Text("B-A-B") << Text("1-1-1")
                                                << Text("1-1-1, morning and night before food, noon after food");
    // A schedule without slots can still take a single relation. The singular "1 day" follows the
    // count.
    QTest::newRow("interval with meal") << Days(1) << Text() << Text("BEFORE_FOOD") << Text("every 6 hours")
                                        << Text("every 6 hours before food, 1 day");
    QTest::newRow("hours with shared meal")
        << Days() << Text() << Text("BEFORE_FOOD") << Text("8am, 2pm") << Text("8am, 2pm before food");
    // The stored text is parsed and printed again, so a loosely written timing comes out in its
    // usual form.
    QTest::newRow("timing written loosely")
        << Days() << Text() << Text() << Text(QStringLiteral(" 1 – 0 – 1 ")) << Text("1-0-1");
    QTest::newRow("free text kept as written")
        << Days() << Text() << Text() << Text("  Once a WEEK ") << Text("Once a WEEK");
    // Free text has no timing, so no slot is ruled out and the codes are described against all of
    // them. Noon has code 0 and is not mentioned.
    QTest::newRow("free text, codes against every slot")
        << Days() << Text() << Text("B-0-A") << Text("weekly") << Text("weekly, morning before food, night after food");
    // A relation to food says nothing without a dose to apply it to, so it is dropped while the
    // days remain.
    QTest::newRow("meal without schedule adds nothing")
        << Days(3) << Text() << Text("AFTER_FOOD") << Text() << Text("3 days");
    QTest::newRow("meal with blank schedule adds nothing")
        << Days() << Text() << Text("AFTER_FOOD") << Text(QStringLiteral("\u00A0")) << Text();
    QTest::newRow("unreadable meal adds nothing")
        << Days(2) << Text() << Text("with food") << Text("1-0-1") << Text("1-0-1, 2 days");
    QTest::newRow("meal on unobserved slots adds nothing")
        << Days() << Text() << Text("0-A-0") << Text("1-0-1") << Text("1-0-1");
    // Only a positive number of days is printed; zero and negative numbers are left out in silence
    // and do not raise an error.
    QTest::newRow("zero days") << Days(0) << Text() << Text() << Text("1-0-1") << Text("1-0-1");
    QTest::newRow("negative days") << Days(-2) << Text() << Text() << Text("1-0-1") << Text("1-0-1");
    QTest::newRow("blank instructions") << Days() << Text("   ") << Text() << Text("1-0-1") << Text("1-0-1");
    QTest::newRow("only instructions") << Days() << Text(" after lunch ") << Text() << Text() << Text("after lunch");
    // With no part to print the result is absent, not an empty text, so a caller can tell that
    // there is no line to show.
    QTest::newRow("nothing") << Days() << Text() << Text() << Text() << Text();
}

void PrescriptionTest::formatsPrescriptionDetail() {
    QFETCH(std::optional<qint64>, days);
    QFETCH(std::optional<QString>, instructions);
    QFETCH(std::optional<QString>, meal);
    QFETCH(std::optional<QString>, schedule);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(formatPrescriptionDetail(days, instructions, meal, schedule), expected);
}

void PrescriptionTest::countsDosesPerDay_data() {
    // The largest qint64, used below to make the sum of counts and the conversion to minutes
    // overflow.
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    QTest::addColumn<DoseSchedule>("schedule");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("1-0-1") << slot(1, 0, 1) << qint64(2);
    QTest::newRow("2-1-2-1") << slot(2, 1, 2, 1) << qint64(6);
    QTest::newRow("empty") << slot(0, 0, 0, 0) << qint64(0);
    // The sum stops at the largest value. Plain addition would overflow, which is undefined for
    // signed numbers in C++.
    QTest::newRow("counts too large to add") << slot(kMax, kMax, 0, 0) << kMax;
    QTest::newRow("three hours") << parseDoseSchedule("8am, 2pm bf, 8pm") << qint64(3);
    QTest::newRow("every 6 hours") << every(6, kHours) << qint64(4);
    // Only whole intervals count: 24 divided by 7 is 3 with a remainder, and the remainder adds no
    // dose.
    QTest::newRow("every 7 hours") << every(7, kHours) << qint64(3);
    // The range is 12 hours long and holds one whole interval of 8. The next row has 12 divided by
    // 2, which is 6; no extra dose is added for the starting hour.
    QTest::newRow("every 8 hours from 8am to 8pm") << every(8, kHours, 8, 20) << qint64(1);
    QTest::newRow("every 2 hours from 8am to 8pm") << every(2, kHours, 8, 20) << qint64(6);
    // A range that runs backwards is ignored, as it is in printing: the count is 24 divided by 6
    // and not a share of the 12 hours across midnight.
    QTest::newRow("across midnight counts the whole day") << every(6, kHours, 20, 8) << qint64(4);
    QTest::newRow("every 30 minutes") << every(30, kMinutes) << qint64(48);
    QTest::newRow("every minute") << every(1, kMinutes) << qint64(1440);
    // A day has 1440 minutes, so 999 fits once, while 2000 minutes two rows down does not fit at
    // all and gives 0.
    QTest::newRow("every 999 minutes") << every(999, kMinutes) << qint64(1);
    QTest::newRow("every 24 hours") << every(24, kHours) << qint64(1);
    QTest::newRow("longer apart than a day") << every(2000, kMinutes) << qint64(0);
    // Converting this count to minutes by multiplying with 60 would overflow. The interval is far
    // longer than a day, so the answer must be 0.
    QTest::newRow("interval too long to multiply") << every(kMax, kHours) << qint64(0);
    QTest::newRow("as needed") << asNeeded() << qint64(0);
    // The number in the text is not interpreted. A result of 0 can therefore mean that the doses
    // cannot be counted, not that none are taken.
    QTest::newRow("free text") << freeText("3 times a day") << qint64(0);
}

void PrescriptionTest::countsDosesPerDay() {
    QFETCH(DoseSchedule, schedule);
    QFETCH(qint64, expected);
    QCOMPARE(dosesPerDayOf(schedule), expected);
}

// ---- Round trip -------------------------------------------------------------------------

// Every schedule the parser yields, printed and stored, reads back as the same schedule, and
// printing that again gives the same texts. The corpus is hand-picked texts plus generated
// ones around every kind; the generator is seeded so a failure repeats.
void PrescriptionTest::printedSchedulesReadBackAsThemselves() {
    // The fixed texts hold at least one of each kind, the loose spellings that print differently,
    // and near misses that must survive as free text.
    QStringList corpus = {"",
                          "0-0-0",
                          "1-0-1",
                          "1-0-1-0",
                          "0-0-0-1",
                          QStringLiteral("1 – 0 – 1"),
                          "as needed",
                          "As Needed",
                          "every 1 hours",
                          "every 30 mins",
                          "every 8 hrs from 8am to 8pm",
                          "every 2 hours from 9am to 9am",
                          "every 99999999999999999999 hours",
                          "2pm, 8am",
                          "8am bf, 2pm bf",
                          "8am bf, 2pm",
                          "8AM BF, 2pm af",
                          "12am, 12pm",
                          "10-0-0",
                          "8am, 8am bf",
                          QStringLiteral("१-०-१"),
                          "  Once a week  "};

    QRandomGenerator random(20240611);
    // bounded(n) gives 0 to n - 1, so the list must not be empty. The generator is captured by
    // reference; a copy would repeat the same choice on each call.
    auto pick = [&random](const QStringList& options) { return options[random.bounded(options.size())]; };
    const QStringList gaps = {" ", "  ", QStringLiteral("\u00A0"), "\t", QStringLiteral("\u3000")};
    const QStringList timingSeparators = {"-", QStringLiteral("–"), " ", " - ", QStringLiteral("\u00A0"), "--"};
    // The lists mix valid pieces with ones just outside the rules, such as 10 and x here, so the
    // generated texts fall on both sides of each parser's border.
    const QStringList counts = {"0", "1", "2", "3", "9", "01", "10", "x"};
    const QStringList hourTexts = {"12am", "1am", "8am", "08AM", "11am", "12pm", "2pm", "8PM", "11pm", "0am", "13pm"};
    // The empty suffix stands twice to make bare hours more frequent: 2 chances in 7.
    const QStringList suffixes = {"", "", " bf", " af", " BF", QStringLiteral("\u00A0af"), " xx"};
    const QStringList intervalCounts = {"0", "1", "6", "8", "24", "25", "30", "999", "1000", "007"};
    const QStringList units = {"minute", "minutes", "min", "mins", "hour", "hours", "hr", "hrs", "Hours", "days"};
    const QStringList soup = {"every",
                              "as",
                              "needed",
                              "from",
                              "to",
                              "8am",
                              "2pm",
                              "bf",
                              ",",
                              "1",
                              "-",
                              "0",
                              "hours",
                              QStringLiteral("–"),
                              QStringLiteral("\u00A0"),
                              "x",
                              QStringLiteral("६")};

    for (int i = 0; i < 4000; ++i) {
        QString text;
        // The remainder of i picks the family, so the 4000 texts divide evenly, 1000 for each of
        // the four shapes.
        switch (i % 4) {
        case 0: { // timings
            // Gives 2 to 5 counts: the valid lengths 3 and 4 plus one on either side. The
            // separator is put before each count but the first.
            const int pieces = 2 + random.bounded(4);
            for (int p = 0; p < pieces; ++p)
                text += (p ? pick(timingSeparators) : QString()) + pick(counts);
            break;
        }
        case 1: { // intervals
            text = pick({"every", "Every", "EVERY"}) + pick(gaps) + pick(intervalCounts) + pick(gaps) + pick(units);
            // About half of the intervals get a range. Its two hours are drawn independently, so
            // backwards, empty and unreadable ranges turn up too.
            if (random.bounded(2))
                text += " from " + pick(hourTexts) + " to " + pick(hourTexts);
            break;
        }
        case 2: { // clock hours
            const int items = 1 + random.bounded(4);
            // Few hours drawn from a short list make repeats likely, which exercises the rule that
            // a repeated hour turns the text into free text.
            for (int p = 0; p < items; ++p)
                text += (p ? pick({",", ", ", " , "}) : QString()) + pick(hourTexts) + pick(suffixes);
            break;
        }
        default: { // anything
            // Joins 1 to 6 pieces of the other kinds' texts, sometimes without a blank, to find
            // texts that are nearly a schedule.
            const int tokens = 1 + random.bounded(6);
            for (int p = 0; p < tokens; ++p)
                text += pick(soup) + pick({"", " "});
            break;
        }
        }
        // Blanks are put around each generated text, so trimming is tested along with the content.
        corpus.append(pick(gaps) + text + pick({"", " ", "\t"}));
    }

    // Records which alternatives of the variant were reached. Without the check at the end, a
    // parser that turned everything into free text would still pass the loop, because free text
    // reads back as itself.
    QSet<int> kindsSeen;
    for (const QString& text : corpus) {
        const DoseSchedule schedule = parseDoseSchedule(text);
        kindsSeen.insert(int(schedule.index()));

        const std::optional<QString> scheduleText = formatDoseSchedule(schedule);
        const std::optional<QString> mealText = mealTextFor(schedule);
        // For "8am bf, 2pm bf" the schedule text is "8am, 2pm" and the meal text BEFORE_FOOD;
        // readBack has to join the two to get the original value.
        const DoseSchedule back = readBack(scheduleText, mealText);
        // The message shows each stage of the trip. Passing all four values to one arg() call
        // fills the places in a single pass, so a percent sign within a text is not taken for a
        // placeholder.
        if (back != schedule)
            QFAIL(qPrintable(QStringLiteral("\"%1\" → %2 printed as \"%3\" reads back as %4")
                                 .arg(text, debugText(schedule), scheduleText.value_or(QString()), debugText(back))));
        // Printing must settle after one pass: the schedule read back gives the same two texts, so
        // saving a line again does not change it.
        QCOMPARE(formatDoseSchedule(back), scheduleText);
        QCOMPARE(mealTextFor(back), mealText);
        // Implied by equality above, but it shows that the count depends on the value alone and
        // not on the text it was read from.
        QCOMPARE(dosesPerDayOf(back), dosesPerDayOf(schedule));
    }
    // The corpus reaches every kind of schedule.
    QCOMPARE(kindsSeen.size(), int(std::variant_size_v<DoseSchedule>));
}

// Needs no display, since it sets up a QCoreApplication. The moc include must follow the class,
// whose declaration the generated code relies on.
QTEST_GUILESS_MAIN(PrescriptionTest)
#include "test_prescription.moc"
