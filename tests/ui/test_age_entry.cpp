// Age entry: the controller's texts and rules against a fixed clock, and the group's
// widgets, the calendar dialog included.

#include "support/test_support.h"
#include "ui/age_entry.h"
#include "ui/navigator.h"

#include <QAbstractButton>
#include <QCalendarWidget>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace qv::ui;

namespace {

// Noon on 15 June 2024, local time.
qint64 fixedNow() {
    // Worked out on each call and not stored once, because the result depends on the local time
    // zone, which initTestCase() sets after static objects have been built.
    return QDateTime(QDate(2024, 6, 15), QTime(12, 0)).toMSecsSinceEpoch();
}

// Gives the controller the same instant on each call, so ages in the tests do not change with the
// day they are run on.
qv::domain::Clock fixedClock() {
    return [] { return fixedNow(); };
}

using OptInt = std::optional<qint64>;

} // namespace

// Test columns pass through QVariant, and this registers the type for it. The macro has to stand
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(OptInt)

class TestAgeEntry : public QObject {
    Q_OBJECT

private slots:
    // This zone is 14 hours ahead of UTC, so noon on 15 June is still 22:00 on 14 June in UTC.
    // Code that took today's date from UTC would be a day behind, and a birth date of 15/06/1985
    // would give 38 years and 11 months instead of 39 and 0.
    void initTestCase() { qv::test::pinTimeZone("Pacific/Kiritimati"); }

    void startingValues_data() {
        QTest::addColumn<QString>("dob"); // empty: none
        QTest::addColumn<OptInt>("years");
        QTest::addColumn<OptInt>("months");
        QTest::addColumn<QString>("yearsText");
        QTest::addColumn<QString>("monthsText");
        QTest::addColumn<QString>("dobText");
        QTest::addColumn<bool>("filled");
        const OptInt none;
        QTest::newRow("nothing") << "" << none << none << ""
                                 << ""
                                 << "" << false;
        // Zero months are shown here because the years are zero too. The next case, two years and
        // zero months, leaves the months blank, and the one after shows the 0 again because there
        // are no years at all.
        QTest::newRow("no years, no months") << "" << OptInt(0) << OptInt(0) << "0"
                                             << "0"
                                             << "" << false;
        QTest::newRow("two years, no months") << "" << OptInt(2) << OptInt(0) << "2"
                                              << ""
                                              << "" << false;
        QTest::newRow("months 0 alone") << "" << none << OptInt(0) << ""
                                        << "0"
                                        << "" << false;
        QTest::newRow("three years four months") << "" << OptInt(3) << OptInt(4) << "3"
                                                 << "4"
                                                 << "" << false;
        // The birthday is one day after the fixed today, so 39 years are not complete: 38 years
        // and 11 months. The stored 5 and 1 are ignored.
        QTest::newRow("a valid date wins") << "1985-06-16" << OptInt(5) << OptInt(1) << "38"
                                           << "11"
                                           << "16/06/1985" << true;
        // Eight digits are enough to show the date for correction, even though 30 February does
        // not exist. It fills no age, so the stored 4 years stay.
        QTest::newRow("a day that does not exist") << "2020-02-30" << OptInt(4) << none << "4"
                                                   << ""
                                                   << "30/02/2020" << false;
        // Four digits cannot be laid out as DD/MM/YYYY, so the date field starts empty and the
        // stored years are used.
        QTest::newRow("a date that is not eight digits") << "85-6-1" << OptInt(4) << none << "4"
                                                         << ""
                                                         << "" << false;
    }
    void startingValues() {
        QFETCH(QString, dob);
        QFETCH(OptInt, years);
        QFETCH(OptInt, months);
        // The constructor takes months before years, the other way round from the columns above.
        // Both have the same type, so the compiler would not notice a swap.
        QvAgeController controller(fixedClock(), dob.isEmpty() ? std::nullopt : std::optional<QString>(dob), months,
                                   years);
        QTEST(controller.yearsText(), "yearsText");
        QTEST(controller.monthsText(), "monthsText");
        QTEST(controller.dobText(), "dobText");
        QTEST(controller.filledFromDob(), "filled");
    }

    void aValidDateFillsAndABrokenOneEmpties() {
        QvAgeController controller(fixedClock());
        QSignalSpy changed(&controller, &QvAgeController::changed);
        controller.setDobText("15/06/1985");
        // One edit changes the date, the years and the months, yet listeners hear of it once.
        QCOMPARE(changed.count(), 1);
        QVERIFY(controller.fromDob());
        QCOMPARE(controller.dob(), std::optional<QString>("1985-06-15"));
        // Today is the birthday itself, so the 39th year counts as complete. The months show 0
        // here, although starting values of 2 years and 0 months leave them blank.
        QCOMPARE(controller.yearsText(), QString("39"));
        QCOMPARE(controller.monthsText(), QString("0"));
        QCOMPARE(controller.ageYears(), OptInt(39));
        QCOMPARE(controller.ageMonths(), OptInt(0));
        QCOMPARE(controller.problem(), std::optional<QString>());
        // Removing one digit makes the date unfinished. The age came from that date, so it is
        // emptied instead of being left behind as if someone had typed it.
        controller.setDobText("15/06/198");
        QVERIFY(!controller.fromDob());
        QVERIFY(!controller.filledFromDob());
        QCOMPARE(controller.yearsText(), QString());
        QCOMPARE(controller.monthsText(), QString());
        QCOMPARE(controller.problem(), std::optional<QString>("Finish the date of birth as DD/MM/YYYY, or clear it."));
        // The same text again is no change.
        const int before = changed.count();
        // Both calls set what is already there, the partial date and the years that were just
        // emptied, so neither may emit changed.
        controller.setDobText("15/06/198");
        controller.setYearsText("");
        QCOMPARE(changed.count(), before);
    }

    // The counterpart of the test above: this age was typed by hand and no date ever filled it, so
    // partial dates and a cleared field must leave it alone.
    void handTypedAgeSurvivesAPartialDate() {
        QvAgeController controller(fixedClock());
        controller.setYearsText("42");
        controller.setMonthsText("3");
        controller.setDobText("1");
        controller.setDobText("12/0");
        controller.setDobText("");
        QCOMPARE(controller.yearsText(), QString("42"));
        QCOMPARE(controller.monthsText(), QString("3"));
        QCOMPARE(controller.ageYears(), OptInt(42));
        QCOMPARE(controller.problem(), std::optional<QString>());
    }

    // A day too high for a real month gets a sentence naming that month. Month 13, month 00 and
    // day 00 get the general sentence, since there is no month to name or no such day in any
    // month.
    void dateSentences_data() {
        QTest::addColumn<QString>("dob");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("30 February") << "2020-02-30"
                                     << "February has no day 30 \u2014 check the date.";
        QTest::newRow("31 April") << "2001-04-31"
                                  << "April has no day 31 \u2014 check the date.";
        QTest::newRow("29 February of a common year") << "2023-02-29"
                                                      << "February has no day 29 \u2014 check the date.";
        // One day after the fixed today, the nearest date that must be refused.
        QTest::newRow("in the future") << "2024-06-16"
                                       << "The date of birth cannot be in the future.";
        QTest::newRow("over 130 years ago") << "1890-01-01"
                                            << "That date of birth is more than 130 years ago \u2014 please check it.";
        QTest::newRow("stored month 13") << "2001-13-05"
                                         << "Enter the date of birth as a real date.";
        QTest::newRow("stored month 00") << "2001-00-31"
                                         << "Enter the date of birth as a real date.";
        QTest::newRow("stored day 00") << "2001-04-00"
                                       << "Enter the date of birth as a real date.";
    }
    // The 7 is the stored age in years. It must survive next to a date that cannot be used, so
    // correcting the date does not cost the user the age.
    void dateSentences() {
        QFETCH(QString, dob);
        QFETCH(QString, sentence);
        QvAgeController controller(fixedClock(), dob, std::nullopt, 7);
        QCOMPARE(controller.dobTypingProblem(), std::optional<QString>(sentence));
        QCOMPARE(controller.problem(), std::optional<QString>(sentence));
        QVERIFY(!controller.fromDob());
        QCOMPARE(controller.ageYears(), OptInt(7));
    }

    // The group's sentence, first match wins, and the field it speaks of: the date for the
    // date's sentences and for an empty group, else the field the sentence names.
    void groupProblems_data() {
        QTest::addColumn<QString>("dobText");
        QTest::addColumn<QString>("years");
        QTest::addColumn<QString>("months");
        QTest::addColumn<QString>("sentence"); // empty: acceptable
        QTest::addColumn<QString>("field");    // empty: none
        // The years are wrong too, but the date is judged first, so its sentence is the one shown.
        QTest::newRow("partial date first") << "12/0"
                                            << "abc"
                                            << ""
                                            << "Finish the date of birth as DD/MM/YYYY, or clear it."
                                            << "dob";
        QTest::newRow("a day that does not exist") << "31/04/2001"
                                                   << ""
                                                   << ""
                                                   << "April has no day 31 \u2014 check the date."
                                                   << "dob";
        // A valid date settles the question, and the empty age fields are not complained about.
        QTest::newRow("valid date skips the age") << "01/01/2000"
                                                  << ""
                                                  << ""
                                                  << ""
                                                  << "";
        // The spaces count as empty, so this is the sentence for a blank group and not the one
        // about whole numbers.
        QTest::newRow("nothing at all") << ""
                                        << " "
                                        << "  "
                                        << "Enter the date of birth, or the age in years and months."
                                        << "dob";
        // Both fields are wrong here. Years are judged before months, so the months have their
        // turn in the next case, where the years are good.
        QTest::newRow("years not whole") << ""
                                         << "4.5"
                                         << "x"
                                         << "Years must be a whole number."
                                         << "years";
        QTest::newRow("months not whole") << ""
                                          << "4"
                                          << "x"
                                          << "Months must be a whole number."
                                          << "months";
        // Months of 12 are out of range as well, but the years again come first. The case with 130
        // and 12 shows that 130 itself passes and the months are then refused.
        QTest::newRow("years 131") << ""
                                   << "131"
                                   << "12"
                                   << "Age must be between 0 and 130 years."
                                   << "years";
        QTest::newRow("years below 0") << ""
                                       << "-1"
                                       << ""
                                       << "Age must be between 0 and 130 years."
                                       << "years";
        QTest::newRow("months 12") << ""
                                   << "130"
                                   << "12"
                                   << "Months must be between 0 and 11."
                                   << "months";
        QTest::newRow("months 38 alone") << ""
                                         << ""
                                         << "38"
                                         << "Months must be between 0 and 11."
                                         << "months";
        // Months without years are a full answer for a baby, so an empty years field is no problem
        // here.
        QTest::newRow("months alone") << ""
                                      << ""
                                      << "7"
                                      << ""
                                      << "";
        // Both upper limits are allowed, and spaces around a number are ignored.
        QTest::newRow("years 130 months 11") << ""
                                             << " 130 "
                                             << "11"
                                             << ""
                                             << "";
    }
    void groupProblems() {
        QFETCH(QString, dobText);
        QFETCH(QString, years);
        QFETCH(QString, months);
        QFETCH(QString, sentence);
        QFETCH(QString, field);
        QvAgeController controller(fixedClock());
        controller.setYearsText(years);
        controller.setMonthsText(months);
        controller.setDobText(dobText);
        // No problem is turned into an empty string, which is how the data rows write
        // "acceptable".
        QCOMPARE(controller.problem().value_or(QString()), sentence);
        const std::optional<QvAgeField> named = controller.problemField();
        const QString fieldName = !named                        ? QString()
                                  : *named == QvAgeField::dob   ? QStringLiteral("dob")
                                  : *named == QvAgeField::years ? QStringLiteral("years")
                                                                : QStringLiteral("months");
        QCOMPARE(fieldName, field);
        // The group hands a refusal the edit of that field.
        QvAgeInput group(&controller);
        // With nothing wrong the group still names an edit, the date's, so the caller gets a
        // widget in each case tested here.
        QCOMPARE(group.fieldAtFault()->objectName(), QStringLiteral("age-") + (field.isEmpty() ? "dob" : field));
    }

    void monthsAloneMeansNoYears() {
        QvAgeController controller(fixedClock());
        controller.setMonthsText("7");
        // The years field is blank, yet the age reads as 0 years and not as missing, so that 7
        // months is a complete age.
        QCOMPARE(controller.ageYears(), OptInt(0));
        QCOMPARE(controller.ageMonths(), OptInt(7));
    }

    // When the typed text cannot be used, the calendar opens one year before today, on 15 June
    // 2023. The cases at the edges are one day after the last allowed day, one day before the
    // first, and the first day itself.
    void calendarPlan_data() {
        QTest::addColumn<QString>("dobText");
        QTest::addColumn<QDate>("initial");
        QTest::newRow("nothing typed") << "" << QDate(2023, 6, 15);
        QTest::newRow("a typed day") << "03/04/1990" << QDate(1990, 4, 3);
        // The day is carried over instead of refused: February 2020 has 29 days, so day 30 is 1
        // March.
        QTest::newRow("30 February rolls on") << "30/02/2020" << QDate(2020, 3, 1);
        QTest::newRow("month 13 falls back") << "05/13/2001" << QDate(2023, 6, 15);
        QTest::newRow("a partial date falls back") << "05/04/19" << QDate(2023, 6, 15);
        QTest::newRow("after today falls back") << "16/06/2024" << QDate(2023, 6, 15);
        QTest::newRow("before the first day falls back") << "31/12/1893" << QDate(2023, 6, 15);
        QTest::newRow("the first day") << "01/01/1894" << QDate(1894, 1, 1);
    }
    void calendarPlan() {
        QFETCH(QString, dobText);
        QFETCH(QDate, initial);
        const QvDobCalendarPlan plan = qvDobCalendarPlan(dobText, fixedNow());
        // The range starts on 1 January of the year 130 years back, 2024 - 130 = 1894, and ends
        // today.
        QCOMPARE(plan.first, QDate(1894, 1, 1));
        QCOMPARE(plan.last, QDate(2024, 6, 15));
        QCOMPARE(plan.initial, initial);
    }

    void theGroupFollowsTheDate() {
        // Declared before the navigator, which takes it by reference, so that it is destroyed
        // after it.
        qv::async::FakeScheduler scheduler;
        QvNavigator nav(scheduler);
        QvAgeController controller(fixedClock());
        auto* group = new QvAgeInput(&controller);
        nav.setRoot(group);
        nav.resize(500, 500);
        nav.show();
        // Without an active window there is no focus widget, and the focus check further down
        // could not hold.
        QApplication::setActiveWindow(&nav);
        auto* dob = nav.findChild<QLineEdit*>("age-dob");
        auto* years = nav.findChild<QLineEdit*>("age-years");
        auto* months = nav.findChild<QLineEdit*>("age-months");
        QVERIFY(nav.findChild<QLabel*>("age-heading"));
        dob->setFocus();
        // Just the digits are typed; the field puts in the slashes itself.
        QTest::keyClicks(dob, "15061985");
        QCOMPARE(dob->text(), QString("15/06/1985"));
        QCOMPARE(years->text(), QString("39"));
        // While the date supplies the age, the two age fields show it but cannot be edited.
        QVERIFY(!years->isEnabled());
        QVERIFY(!months->isEnabled());
        QCOMPARE(nav.findChild<QLabel*>("age-caption")->text(), QString("Age, from the date of birth"));
        // One key undoes the whole effect: the date is unfinished, so the age is emptied and its
        // fields open again.
        QTest::keyClick(dob, Qt::Key_Backspace);
        QCOMPARE(dob->text(), QString("15/06/198"));
        QCOMPARE(years->text(), QString());
        QVERIFY(years->isEnabled());
        // The caret stayed where the user was typing.
        QCOMPARE(dob->cursorPosition(), 9);
        // Enabling the age fields must not pull the focus away from the date in the middle of
        // typing.
        QCOMPARE(QApplication::focusWidget(), dob);
        // Years take digits only, three at most.
        dob->clear();
        years->setFocus();
        // The letter is dropped and 1, 2 and 3 fill the three places, so 4 and 5 have no effect.
        QTest::keyClicks(years, "1a2345");
        QCOMPARE(years->text(), QString("123"));
        QCOMPARE(controller.yearsText(), QString("123"));
        // An impossible day shows its sentence under the field.
        dob->setFocus();
        QTest::keyClicks(dob, "30022020");
        QVERIFY(nav.findChildren<QLabel*>().size() > 0);
        // The date's sentence is looked for in all visible labels by its text, as this test has no
        // object name for the label that shows it.
        bool shown = false;
        for (QLabel* label : nav.findChildren<QLabel*>())
            shown = shown || (label->isVisible() && label->text() == "February has no day 30 \u2014 check the date.");
        QVERIFY(shown);
        // The form's own verdict shows only when it is not the date's.
        group->setErrorText(QString("February has no day 30 \u2014 check the date."));
        // The date field already shows this sentence, so the group's own error label stays hidden
        // instead of saying it twice. The different text set next must appear.
        QVERIFY(!nav.findChild<QLabel*>("age-error")->isVisible());
        group->setErrorText(QString("Something else."));
        QVERIFY(nav.findChild<QLabel*>("age-error")->isVisible());
    }

    void disabledGroupStillShowsTheAge() {
        qv::async::FakeScheduler scheduler;
        QvNavigator nav(scheduler);
        QvAgeController controller(fixedClock(), QString("1990-01-01"));
        // The last argument disables the group. The age must still be worked out: from 1 January
        // 1990 to 15 June 2024 is 34 years and 5 months.
        nav.setRoot(new QvAgeInput(&controller, std::nullopt, false));
        nav.show();
        for (const char* key : {"age-dob", "age-years", "age-months"})
            QVERIFY2(!nav.findChild<QLineEdit*>(key)->isEnabled(), key);
        QVERIFY(!nav.findChild<QAbstractButton*>("age-calendar")->isEnabled());
        QCOMPARE(nav.findChild<QLineEdit*>("age-years")->text(), QString("34"));
        QCOMPARE(nav.findChild<QLineEdit*>("age-months")->text(), QString("5"));
    }

    void theCalendarDialogSetsTheDate() {
        qv::async::FakeScheduler scheduler;
        QvNavigator nav(scheduler);
        QvAgeController controller(fixedClock());
        // An age typed by hand, so that the cancelled dialog has something it could wrongly clear.
        controller.setYearsText("5");
        nav.setRoot(new QvAgeInput(&controller));
        nav.resize(700, 700);
        nav.show();
        // Dismissed: nothing changes.
        QTest::mouseClick(nav.findChild<QAbstractButton*>("age-calendar"), Qt::LeftButton);
        // The dialog is a level on the navigator: the depth is 1 while it is open and back to 0
        // once it closes, by either button.
        QCOMPARE(nav.depth(), 1);
        auto* picker = nav.findChild<QCalendarWidget*>("age-calendar-picker");
        QVERIFY(picker);
        QCOMPARE(picker->selectedDate(), QDate(2023, 6, 15));
        QCOMPARE(picker->maximumDate(), QDate(2024, 6, 15));
        QTest::mouseClick(nav.findChild<QAbstractButton*>("age-calendar-cancel"), Qt::LeftButton);
        QCOMPARE(nav.depth(), 0);
        QCOMPARE(controller.dobText(), QString());
        QCOMPARE(controller.yearsText(), QString("5"));
        // Chosen: the date fills and the age follows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::mouseClick(nav.findChild<QAbstractButton*>("age-calendar"), Qt::LeftButton);
        // Looked up again because this is a new dialog. The deferred deletes were run before it
        // was opened, so the search cannot return a leftover picker of the same name.
        picker = nav.findChild<QCalendarWidget*>("age-calendar-picker");
        picker->setSelectedDate(QDate(2020, 2, 29));
        QTest::mouseClick(nav.findChild<QAbstractButton*>("age-calendar-ok"), Qt::LeftButton);
        QCOMPARE(nav.depth(), 0);
        QCOMPARE(controller.dobText(), QString("29/02/2020"));
        QCOMPARE(nav.findChild<QLineEdit*>("age-dob")->text(), QString("29/02/2020"));
        // The date replaces the typed 5. From 29 February 2020 four years are complete on 29
        // February 2024 and three more months on 29 May; 29 June is still ahead.
        QCOMPARE(controller.yearsText(), QString("4"));
        QCOMPARE(controller.monthsText(), QString("3"));
    }
};

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TestAgeEntry)
#include "test_age_entry.moc"
