// The consultation page's prescription lines: what a stored line becomes, what stops it from
// being signed, how it reads as text, that it is stored again unchanged, and how text edits
// rebuild the lines.

#include "screens/prescription_line.h"

#include <QTest>

using namespace qv;
using namespace qv::screens;
using domain::HourSchedule;
using domain::IntervalSchedule;
using domain::IntervalUnit;
using domain::MealPlan;
using domain::MealRelation;
using domain::Timing;
using services::PrescribedLine;

namespace {

// Tails of the messages that problem() gives. fromAStoredLine puts the trimmed medicine name in
// front, which is why both start with a space: "Amoxicillin 500" and the second tail make
// "Amoxicillin 500 has no duration. Enter how many days it is for."
const QString kNoDosage = QStringLiteral(" has no dosage set. Tap + on a time of day, or choose Interval or By hour.");
const QString kNoDuration = QStringLiteral(" has no duration. Enter how many days it is for.");

// A null timing and a blank one are different inputs: QString() is null and becomes nullopt, while
// a string of two spaces goes into the line as a timing that is present but blank. The rows below
// need both.
PrescribedLine stored(const QString& timing, std::optional<qint64> days = std::nullopt,
                      std::optional<QString> meal = std::nullopt, std::optional<QString> instructions = std::nullopt) {
    // Designators have to follow the order in which the struct declares its fields. The quantity
    // is not set here, so it keeps its default.
    return PrescribedLine{.medicine = QStringLiteral("Amoxicillin 500"),
                          .timing = timing.isNull() ? std::nullopt : std::optional<QString>(timing),
                          .durationDays = days,
                          .instructions = std::move(instructions),
                          .meal = std::move(meal)};
}

} // namespace

// Lets the data tables hold these types as columns. The macro has to stand outside any namespace,
// and before the columns that use the types.
Q_DECLARE_METATYPE(services::PrescribedLine)
Q_DECLARE_METATYPE(screens::DoseMode)

class TestPrescriptionLine : public QObject {
    Q_OBJECT

private slots:
    // A line is bare when nothing but the medicine says something: no timing, or a blank one. A
    // duration or instructions alone already make it a structured line, and a structured line has
    // to answer for its dosage.
    void fromAStoredLine_data() {
        QTest::addColumn<PrescribedLine>("line");
        QTest::addColumn<bool>("bare");
        QTest::addColumn<DoseMode>("mode");
        // Doses in a day, worked out from the schedule: 1-0-1 gives 1 + 0 + 1 = 2, "8am, 8pm"
        // gives 2, and every 6 hours gives 24 / 6 = 4. Where there is nothing to count, as with
        // "as needed" or free text, it is 0, and that alone is not a problem.
        QTest::addColumn<qint64>("perDay");
        QTest::addColumn<QString>("problem"); // after the medicine; empty for none
        QTest::addColumn<QString>("rendering");
        const QString name = QStringLiteral("Amoxicillin 500");
        // The spaces around the name are in the stored record, yet the rendering is expected
        // without them.
        QTest::newRow("only a medicine") << PrescribedLine{.medicine = QStringLiteral("  Amoxicillin 500 ")} << true
                                         << DoseMode::daySlots << qint64(0) << QString() << name;
        QTest::newRow("blank timing is still bare")
            << stored(QStringLiteral("  ")) << true << DoseMode::daySlots << qint64(0) << QString() << name;
        // Slots need a number of days before the line can be signed. The next row differs from
        // this one in its 5 days alone, and there the problem is gone.
        QTest::newRow("slots without duration") << stored(QStringLiteral("1-0-1")) << false << DoseMode::daySlots
                                                << qint64(2) << kNoDuration << name + QStringLiteral(" — 1-0-1");
        QTest::newRow("slots with duration") << stored(QStringLiteral("1-0-1"), 5) << false << DoseMode::daySlots
                                             << qint64(2) << QString() << name + QStringLiteral(" — 1-0-1, 5 days");
        // Both the dosage and the duration are missing here, and the dosage is the one reported,
        // so it is checked first. The mode falls back to daySlots with no dose set.
        QTest::newRow("instructions without timing")
            << stored(QString(), std::nullopt, std::nullopt, QStringLiteral("with warm water")) << false
            << DoseMode::daySlots << qint64(0) << kNoDosage << name + QStringLiteral(" — with warm water");
        QTest::newRow("duration only") << stored(QString(), 3) << false << DoseMode::daySlots << qint64(0) << kNoDosage
                                       << name + QStringLiteral(" — 3 days");
        // "as needed" is complete without a number of days, unlike slots and intervals, so no
        // problem is expected although the duration is missing.
        QTest::newRow("as needed without duration")
            << stored(QStringLiteral("as needed")) << false << DoseMode::asNeeded << qint64(0) << QString()
            << name + QStringLiteral(" — as needed");
        // Fixes the order of the text: timing, then the meal words directly after it, then a comma
        // and the duration. The stored BEFORE_FOOD is read out as "before food".
        QTest::newRow("hours before food")
            << stored(QStringLiteral("8am, 8pm"), 7, QStringLiteral("BEFORE_FOOD")) << false << DoseMode::hours
            << qint64(2) << QString() << name + QStringLiteral(" — 8am, 8pm before food, 7 days");
        QTest::newRow("interval without duration")
            << stored(QStringLiteral("every 6 hours")) << false << DoseMode::interval << qint64(4) << kNoDuration
            << name + QStringLiteral(" — every 6 hours");
        // A timing that fits none of the other modes is kept word for word as free text. It counts
        // as a dosage even though perDay() is 0.
        QTest::newRow("free text") << stored(QStringLiteral("twice a week"), 14) << false << DoseMode::freeText
                                   << qint64(0) << QString() << name + QStringLiteral(" — twice a week, 14 days");
    }
    void fromAStoredLine() {
        QFETCH(PrescribedLine, line);
        QFETCH(bool, bare);
        QFETCH(DoseMode, mode);
        QFETCH(qint64, perDay);
        QFETCH(QString, problem);
        QFETCH(QString, rendering);
        const PrescriptionLine made = PrescriptionLine::from(line);
        QCOMPARE(made.bare, bare);
        QCOMPARE(made.mode, mode);
        QCOMPARE(made.perDay(), perDay);
        // An empty cell stands for no problem at all, so it has to become nullopt and not an empty
        // message. Otherwise the whole sentence is compared, with the medicine name trimmed as the
        // line itself trims it.
        QCOMPARE(made.problem(),
                 problem.isEmpty() ? std::nullopt : std::optional<QString>(line.medicine.trimmed() + problem));
        QCOMPARE(renderLine(made), rendering);
    }

    void hourMealsTakeTheStoredMealText() {
        const PrescriptionLine line =
            PrescriptionLine::from(stored(QStringLiteral("8am, 8pm"), 5, QStringLiteral("BEFORE_FOOD")));
        // The keys are hours on the 24-hour clock, so 8pm is 20. The one stored meal text is
        // spread over both hours.
        const HourSchedule::HourMeals expected{{8, MealRelation::beforeFood}, {20, MealRelation::beforeFood}};
        QCOMPARE(line.hourMeals, expected);
        // When the hours share one relation, mealWire() folds them back into the single text they
        // came from.
        QCOMPARE(line.mealWire(), std::optional<QString>(QStringLiteral("BEFORE_FOOD")));
        // Hours that carry their own relations keep them over the meal text.
        const PrescriptionLine own =
            PrescriptionLine::from(stored(QStringLiteral("8am bf, 2pm af"), 5, QStringLiteral("BEFORE_FOOD")));
        const HourSchedule::HourMeals mixed{{8, MealRelation::beforeFood}, {14, MealRelation::afterFood}};
        QCOMPARE(own.hourMeals, mixed);
        // With 8 before food and 14 after food no single text fits, so mealWire() gives nothing.
        // The relations then live in the timing itself ("8am bf, 2pm af"), and the stored
        // BEFORE_FOOD is not carried on.
        QCOMPARE(own.mealWire(), std::nullopt);
    }

    // The rows stand on both sides of each upper limit: 24 hours passes and 25 does not, 999
    // minutes passes and 1000 does not. The limit goes with the unit, so a count of 25 is refused
    // for hours but lies within the range for minutes. Zero and words give no count.
    void intervalCountLimits_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<IntervalUnit>("unit");
        QTest::addColumn<std::optional<qint64>>("count");
        QTest::newRow("1 hour") << QStringLiteral("1") << IntervalUnit::hours << std::optional<qint64>(1);
        QTest::newRow("24 hours") << QStringLiteral(" 24 ") << IntervalUnit::hours << std::optional<qint64>(24);
        QTest::newRow("25 hours") << QStringLiteral("25") << IntervalUnit::hours << std::optional<qint64>();
        QTest::newRow("999 minutes") << QStringLiteral("999") << IntervalUnit::minutes << std::optional<qint64>(999);
        QTest::newRow("1000 minutes") << QStringLiteral("1000") << IntervalUnit::minutes << std::optional<qint64>();
        QTest::newRow("zero") << QStringLiteral("0") << IntervalUnit::hours << std::optional<qint64>();
        QTest::newRow("not a number") << QStringLiteral("six") << IntervalUnit::hours << std::optional<qint64>();
    }
    void intervalCountLimits() {
        QFETCH(QString, typed);
        QFETCH(IntervalUnit, unit);
        QFETCH(std::optional<qint64>, count);
        // The 3 days are needed for the last check: without them the line would report a missing
        // duration even with a good count, and problem() would no longer follow the count.
        PrescriptionLine line = PrescriptionLine::from(stored(QStringLiteral("every 6 hours"), 3));
        line.intervalUnit = unit;
        // The typed text goes straight into the field, as an edit on the page would leave it. The
        // line stays in the interval mode that from() chose, and intervalCount() reads the text
        // and the unit together.
        line.intervalEveryField = typed;
        QCOMPARE(line.intervalCount(), count);
        // Without a count there is no schedule, hence nothing to store and a dosage problem.
        QCOMPARE(line.schedule().has_value(), count.has_value());
        QCOMPARE(line.problem().has_value(), !count.has_value());
    }

    // Every line this program stores comes back unchanged: each kind of schedule, with and
    // without a meal text and a duration.
    void storedAgainUnchanged_data() {
        QTest::addColumn<PrescribedLine>("line");
        // One kind of schedule with the meal text that is stored beside it. The meal is nullopt
        // where the hours carry their own relations.
        struct Kind {
            const char* name;
            domain::DoseSchedule schedule;
            std::optional<QString> meal;
        };
        // The second and fourth counts are 0, so the meal plan made for this timing below leaves
        // those two places empty as well.
        const Timing twice(1, 0, 1, 0);
        const QList<Kind> kinds{
            {"slots", domain::SlotSchedule(twice),
             domain::formatMealPlan(
                 MealPlan(MealRelation::afterFood, std::nullopt, MealRelation::afterFood, std::nullopt), twice)},
            {"slots mixed meals", domain::SlotSchedule(Timing(1, 1, 1, 1)),
             domain::formatMealPlan(MealPlan(MealRelation::beforeFood, MealRelation::afterFood,
                                             MealRelation::beforeFood, MealRelation::afterFood),
                                    Timing(1, 1, 1, 1))},
            {"hours", HourSchedule({{8, std::nullopt}, {20, std::nullopt}}), QStringLiteral("BEFORE_FOOD")},
            {"hours mixed meals", HourSchedule({{8, MealRelation::beforeFood}, {14, MealRelation::afterFood}}),
             std::nullopt},
            {"interval", IntervalSchedule(8, IntervalUnit::hours, 8, 20), QStringLiteral("AFTER_FOOD")},
            {"interval minutes", IntervalSchedule(30, IntervalUnit::minutes), QStringLiteral("BEFORE_FOOD")},
            {"as needed", domain::AsNeededSchedule(), QStringLiteral("AFTER_FOOD")},
            {"free text", domain::FreeTextSchedule(QStringLiteral("alternate days")), QStringLiteral("AFTER_FOOD")},
        };
        for (const Kind& kind : kinds) {
            // The timing is written by the program's own formatter, so the rows hold the spelling
            // it really stores. Text typed by hand could be valid and still come back spelled
            // differently.
            const std::optional<QString> timing = domain::formatDoseSchedule(kind.schedule);
            QVERIFY(timing.has_value());
            // Eight kinds, with and without a meal and with and without days, make 8 × 2 × 2 = 32
            // rows. For the hours with mixed meals the "with meal" rows equal the "no meal" rows,
            // since that kind has no meal text.
            for (bool withMeal : {true, false}) {
                for (bool withDays : {true, false}) {
                    // withDays also switches the quantity and the instructions, so these three
                    // fields are either all set or all absent in a row.
                    const PrescribedLine line{.medicine = QStringLiteral("Metformin 500"),
                                              .quantity = withDays ? std::optional<qint64>(10) : std::nullopt,
                                              .timing = timing,
                                              .durationDays = withDays ? std::optional<qint64>(5) : std::nullopt,
                                              .instructions = withDays ? std::optional<QString>(QStringLiteral("crush"))
                                                                       : std::nullopt,
                                              .meal = withMeal && kind.meal ? kind.meal : std::nullopt};
                    QTest::addRow("%s, %s meal, %s duration", kind.name, withMeal ? "with" : "no",
                                  withDays ? "with" : "no")
                        << line;
                }
            }
        }
        QTest::newRow("medicine only") << PrescribedLine{.medicine = QStringLiteral("ORS")};
        QTest::newRow("medicine and quantity") << PrescribedLine{.medicine = QStringLiteral("ORS"), .quantity = 4};
    }
    void storedAgainUnchanged() {
        QFETCH(PrescribedLine, line);
        // Compares whole records, so a field that from() or toRecord() drops, fills in or respells
        // fails the row.
        QCOMPARE(PrescriptionLine::from(line).toRecord(), line);
    }

    void toRecordTrimsAndDropsBlanks() {
        // Built directly as a structured line (bare is false) with untidy fields. The name loses
        // its outer spaces, and instructions made of spaces alone are stored as absent, not as an
        // empty text.
        PrescriptionLine line(QStringLiteral("  Dolo 650 "), false,
                              PrescriptionLine::Details{.timing = QStringLiteral("1-1-1"),
                                                        .durationDays = 3,
                                                        .instructions = QStringLiteral("   ")});
        const PrescribedLine expected{
            .medicine = QStringLiteral("Dolo 650"), .timing = QStringLiteral("1-1-1"), .durationDays = 3};
        QCOMPARE(line.toRecord(), expected);
        // A bare line made from text stores only its medicine.
        QCOMPARE(PrescriptionLine(QStringLiteral("Dolo 650 — 1-1-1")).toRecord(),
                 PrescribedLine{.medicine = QStringLiteral("Dolo 650 — 1-1-1")});
    }

    void applyingTextKeepsTheLinesItStillShows() {
        // Three lines whose renderings differ, because a line is recognised by its rendered text.
        // The first has a meal, which shows in the text as "after food" and not as the stored
        // word.
        const QList<PrescriptionLine> old{
            PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("Amlodipine 5"),
                                                  .timing = QStringLiteral("1-0-0"),
                                                  .durationDays = 30,
                                                  .meal = QStringLiteral("AFTER_FOOD")}),
            PrescriptionLine::from(PrescribedLine{
                .medicine = QStringLiteral("Pantoprazole 40"), .timing = QStringLiteral("1-0-0"), .durationDays = 14}),
            PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("Paracetamol"),
                                                  .timing = QStringLiteral("as needed"),
                                                  .instructions = QStringLiteral("for fever")})};
        const QString text = renderPrescription(old);
        QCOMPARE(text, QStringLiteral("Amlodipine 5 — 1-0-0 after food, 30 days\nPantoprazole 40 — 1-0-0, 14 days\n"
                                      "Paracetamol — as needed, for fever"));

        // One character changed in the middle line: the other two keep their structure.
        QList<PrescriptionLine> lines = old;
        // "14 days" occurs once in the text, so the replacement touches the middle line alone. The
        // replacement works on a copy because text is const and is used again below.
        applyPrescription(lines, QString(text).replace(QStringLiteral("14 days"), QStringLiteral("15 days")));
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], old[0]);
        QCOMPARE(lines[2], old[2]);
        // The edited text is not taken apart again: the whole line becomes the name of a bare
        // line, and its former timing and duration are no longer separate fields.
        QVERIFY(lines[1].bare);
        QCOMPARE(lines[1].nameField, QStringLiteral("Pantoprazole 40 — 1-0-0, 15 days"));
        QCOMPARE(lines[1].toRecord(), PrescribedLine{.medicine = QStringLiteral("Pantoprazole 40 — 1-0-0, 15 days")});

        // Reordered, indented and with blank lines between: still the same three lines.
        lines = old;
        applyPrescription(lines, QStringLiteral("  Paracetamol — as needed, for fever\n\n \nAmlodipine 5 — 1-0-0 after "
                                                "food, 30 days  \r\nPantoprazole 40 — 1-0-0, 14 days"));
        // The extra parentheses keep the commas inside the braces from being read as further
        // arguments of the macro.
        QCOMPARE(lines, (QList<PrescriptionLine>{old[2], old[0], old[1]}));

        // A line written twice keeps the structure once; the copy is bare.
        lines = old;
        // The text now has four lines for three old ones. An old line is used up once it is
        // matched, so the first "Pantoprazole 40" takes the structure and the fourth finds none
        // left.
        applyPrescription(lines, text + QStringLiteral("\nPantoprazole 40 — 1-0-0, 14 days"));
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[1], old[1]);
        QVERIFY(lines[3].bare);
    }

    // Instructions written over several lines stay one line of the text, so that an edit of
    // another line leaves them, line breaks and all.
    void aLineBreakInsideALineSurvivesAnEditOfAnother_data() {
        // The rows differ in how the instructions break, yet they share one rendering: each break,
        // with the blank line and indentation around it, shows as " / ".
        QTest::addColumn<QString>("instructions");
        QTest::newRow("newline") << QStringLiteral("after food\nwith warm water");
        QTest::newRow("carriage return and newline") << QStringLiteral("after food\r\nwith warm water");
        QTest::newRow("blank line between") << QStringLiteral("after food\n\n  with warm water");
        QTest::newRow("line separator") << QStringLiteral("after food\u2028with warm water");
    }
    void aLineBreakInsideALineSurvivesAnEditOfAnother() {
        QFETCH(QString, instructions);
        const PrescribedLine stored{.medicine = QStringLiteral("Azithromycin 500"),
                                    .timing = QStringLiteral("1-0-0"),
                                    .durationDays = 3,
                                    .instructions = instructions,
                                    .meal = QStringLiteral("AFTER_FOOD")};
        const QList<PrescriptionLine> old{PrescriptionLine::from(stored), PrescriptionLine(QStringLiteral("ORS"))};
        const QString text = renderPrescription(old);
        // Two lines need one newline between them. A second one would mean that a break from the
        // instructions got into the text, where applying it would split the line.
        QCOMPARE(text.count(u'\n'), 1);
        QVERIFY(text.startsWith(
            QStringLiteral("Azithromycin 500 — 1-0-0 after food, 3 days, after food / with warm water\n")));
        QList<PrescriptionLine> lines = old;
        // Adds to the end of the text, so "ORS" turns into "ORS sachet" while the first line is
        // still shown exactly as rendered.
        applyPrescription(lines, text + QStringLiteral(" sachet"));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0].toRecord(), PrescriptionLine::from(stored).toRecord());
        // The " / " belongs to the rendering alone: the record still has the original breaks, with
        // nothing but the outer ends trimmed.
        QCOMPARE(lines[0].toRecord().instructions, std::optional<QString>(instructions.trimmed()));
        QCOMPARE(lines[1].nameField, QStringLiteral("ORS sachet"));
    }

    void applyingText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("empty") << QString() << QStringList();
        QTest::newRow("three lines, one blank") << QStringLiteral("Cetirizine\n   \nORS ")
                                                << QStringList{QStringLiteral("Cetirizine"), QStringLiteral("ORS")};
        // A carriage return ends a line both with a newline after it and on its own, and "\r\n"
        // counts as one break, not two.
        QTest::newRow("carriage returns") << QStringLiteral("A\r\nB\rC")
                                          << QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
    }
    void applyingText() {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        // Starts from a structured line that none of the texts show, so it has to disappear, and
        // the lines that come back have to be bare. With the empty text the list ends up empty.
        QList<PrescriptionLine> lines{PrescriptionLine::from(stored(QStringLiteral("1-0-1"), 5))};
        applyPrescription(lines, text);
        QStringList got;
        for (const PrescriptionLine& line : lines) {
            QVERIFY(line.bare);
            QVERIFY(!line.problem());
            got << line.nameField;
        }
        QCOMPARE(got, names);
    }
};

QTEST_MAIN(TestPrescriptionLine)
#include "test_prescription_line.moc"
