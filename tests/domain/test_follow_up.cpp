/*
 * Checks the follow-up date functions, which take and return days as text, and the words of the
 * mark and state enumerations. The _data slots fill tables whose rows Qt Test feeds to the slot of
 * the same name. Absent results pass through shown, so an expected kNothing means that the input
 * was refused. Day arithmetic and formatting are repeated under each zone in kZones with the same
 * expected text, because a calendar day must not shift with the clock. Finding today is the
 * exception: there the answer depends on the zone, and the rows pair the two.
 */
#include "domain/errors.h"
#include "domain/follow_up.h"

#include "domain/local_day_cases.h"
#include "domain/shown.h"
#include "domain/wire_word_cases.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QSet>
#include <QTest>

#include <limits>

using namespace qv::domain;
using qv::test::kNothing;
using qv::test::shown;

namespace {

// A fixed day in place of the real clock keeps the expected counts stable. It is also the second
// Sunday of March, when the New York zone in kZones goes over to summer time, so counts starting
// here cross a 23-hour day.
const QString kToday = QStringLiteral("2024-03-10"); // a Sunday

// Day arithmetic must not depend on the zone: India, far west of UTC, far east of it, and
// two zones whose clocks move to summer time between 10 and 31 March 2024.
const QByteArray kZones[] = {"IST-5:30", "<-11>+11", "<+14>-14", "EST5EDT,M3.2.0,M11.1.0",
                             "CET-1CEST,M3.5.0,M10.5.0/3"};

} // namespace

class TestFollowUp : public QObject {
    Q_OBJECT

private slots:
    void parseFollowUpDate_data();
    void parseFollowUpDate();

    void followUpToday_data();
    void followUpToday();
    void followUpTodayOfAnInvalidMoment();

    void followUpAfter_data();
    void followUpAfter();
    void followUpAfterOutOfRange();

    void daysAndState_data();
    void daysAndState();

    void formatFollowUp_data();
    void formatFollowUp();
    void formatFollowUpDate_data();
    void formatFollowUpDate();

    void markFromWire_data();
    void markFromWire();
    void enumerationWords();
};

void TestFollowUp::parseFollowUpDate_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("blanks around") << "  2024-03-05 "
                                   << "2024-03-05";
    QTest::newRow("one-digit month and day") << "2024-3-5" << kNothing;
    QTest::newRow("30 February") << "2024-02-30" << kNothing;
    QTest::newRow("31 June") << "2024-06-31" << kNothing;
    QTest::newRow("leap day") << "2024-02-29"
                              << "2024-02-29";
    // The result is canonical text without padding, while the input needs a four-digit year. So
    // 0999-01-01 gives 999-01-01, and the next row shows that this output is refused when passed
    // in again.
    QTest::newRow("year below 1000 loses its zero") << "0999-01-01"
                                                    << "999-01-01";
    QTest::newRow("which then no longer reads") << "999-01-01" << kNothing;
    QTest::newRow("a word") << "soon" << kNothing;
}

void TestFollowUp::parseFollowUpDate() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The namespace is spelled out because the slot has the same name: inside the class an
    // unqualified call would find the member, which takes no arguments.
    QCOMPARE(shown(qv::domain::parseFollowUpDate(text)), expected);
    QCOMPARE(shown(qv::domain::parseFollowUpDate(std::nullopt)), kNothing);
}

void TestFollowUp::followUpToday_data() {
    qv::test::addLocalDayRows();
}

void TestFollowUp::followUpToday() {
    QFETCH(QByteArray, tz);
    QFETCH(QString, utc);
    QFETCH(QString, expected);
    qv::test::TimeZoneScope zone(tz);
    const QDateTime moment = QDateTime::fromString(utc, Qt::ISODate);
    QVERIFY(moment.isValid());
    QCOMPARE(qv::domain::followUpToday(moment), expected);
    // The same instant expressed in local time must give the same day, so the result may not
    // depend on how the moment is stored.
    QCOMPARE(qv::domain::followUpToday(moment.toLocalTime()), expected);
    // Half past midnight is built in the zone under test, so the answer is 10 March whatever the
    // row. Taking the UTC date instead would give 9 March in India, where this moment is 19:00 UTC
    // the day before. The time exists in New York too, as the clocks there change later that
    // night.
    QCOMPARE(qv::domain::followUpToday(QDateTime(QDate(2024, 3, 10), QTime(0, 30), Qt::LocalTime)),
             QStringLiteral("2024-03-10"));
    // Without a moment: the current local day, in the one canonical form.
    const QString now = qv::domain::followUpToday();
    // The real day is unknown to the test, so only its form is checked: the text must be readable
    // and already canonical. An unreadable result turns into an empty string and fails the
    // comparison.
    QCOMPARE(qv::domain::parseFollowUpDate(now).value_or(QString()), now);
}

// An invalid moment must throw and not fall back to the current day, which is what leaving out the
// argument means.
void TestFollowUp::followUpTodayOfAnInvalidMoment() {
    QVERIFY_THROWS_EXCEPTION(RangeError, qv::domain::followUpToday(QDateTime()));
}

void TestFollowUp::followUpAfter_data() {
    QTest::addColumn<QString>("day");
    QTest::addColumn<qint64>("days");
    QTest::addColumn<QString>("expected");

    QTest::newRow("into a leap day") << "2024-02-28" << qint64(1) << "2024-02-29";
    QTest::newRow("into a new year") << "2024-12-31" << qint64(1) << "2025-01-01";
    QTest::newRow("back into a leap day") << "2024-03-01" << qint64(-1) << "2024-02-29";
    // Even a move of nought days goes through reading and printing: the leading blank is gone from
    // the result.
    QTest::newRow("nought days, canonical form") << " 2024-03-10" << qint64(0) << "2024-03-10";
    QTest::newRow("over the European change to summer time") << "2024-03-30" << qint64(2) << "2024-04-01";
    QTest::newRow("over the American change to summer time") << "2024-03-09" << qint64(1) << "2024-03-10";
    // Central European clocks go back on 27 October 2024, making that day 25 hours long. Adding 7
    // times 24 hours to local midnight on 26 October would end at 23:00 on 1 November, a day short
    // of the expected 2 November.
    QTest::newRow("over the change back") << "2024-10-26" << qint64(7) << "2024-11-02";
    QTest::newRow("a week on") << kToday << qint64(7) << "2024-03-17";
    // Text that is not a day gives no result, whereas an offset out of range throws, as
    // followUpAfterOutOfRange checks.
    QTest::newRow("not a day") << "2024-02-30" << qint64(1) << kNothing;
}

void TestFollowUp::followUpAfter() {
    QFETCH(QString, day);
    QFETCH(qint64, days);
    QFETCH(QString, expected);
    for (const QByteArray& tz : kZones) {
        // Built anew on each pass and destroyed at its end, so one zone's scope is closed before
        // the next one opens.
        qv::test::TimeZoneScope zone(tz);
        QCOMPARE(shown(qv::domain::followUpAfter(day, days)), expected);
    }
}

void TestFollowUp::followUpAfterOutOfRange() {
    // The day itself is valid, so the exception can come only from the offset.
    QVERIFY_THROWS_EXCEPTION(RangeError, qv::domain::followUpAfter(kToday, std::numeric_limits<qint64>::max()));
    QVERIFY_THROWS_EXCEPTION(RangeError, qv::domain::followUpAfter(kToday, std::numeric_limits<qint64>::min()));
}

// One table drives three functions, so the expectations for a pair of dates stay together. Days
// and states are held as text so that kNothing can stand in the same column.
void TestFollowUp::daysAndState_data() {
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("today");
    QTest::addColumn<QString>("days");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("attendedState");
    QTest::addColumn<bool>("dayBefore");

    const QString overdue = QStringLiteral("FollowUpState.overdue");
    const QString due = QStringLiteral("FollowUpState.today");
    const QString upcoming = QStringLiteral("FollowUpState.upcoming");
    const QString attended = QStringLiteral("FollowUpState.attended");

    QTest::newRow("yesterday") << "2024-03-09" << kToday << "-1" << overdue << attended << false;
    QTest::newRow("today") << kToday << kToday << "0" << due << attended << false;
    // The only distance that counts as the day before is exactly 1; 0 and 2 both give false.
    QTest::newRow("tomorrow") << "2024-03-11" << kToday << "1" << upcoming << attended << true;
    QTest::newRow("the day after tomorrow") << "2024-03-12" << kToday << "2" << upcoming << attended << false;
    QTest::newRow("across summer time") << "2024-03-31" << kToday << "21" << upcoming << attended << false;
    // The span contains 29 February 2024, so a year back is 366 days and not 365.
    QTest::newRow("a year back, over a leap day") << "2023-03-10" << kToday << "-366" << overdue << attended << false;
    QTest::newRow("tomorrow, today with blanks") << "2024-03-11"
                                                 << " 2024-03-10 "
                                                 << "1" << upcoming << attended << true;
    // With a date that cannot be read there is no state even for an attended visit. The yes-or-no
    // question has no third answer and gives false.
    QTest::newRow("a word") << "soon" << kToday << kNothing << kNothing << kNothing << false;
    QTest::newRow("not a day") << "2024-02-30" << kToday << kNothing << kNothing << kNothing << false;
    // Today is read as strictly as the date: a one-digit month is enough to leave everything
    // without a result.
    QTest::newRow("today not a day") << "2024-03-11"
                                     << "2024-3-10" << kNothing << kNothing << kNothing << false;
}

// The count of days, the state with and without attendance, and the reminder day agree,
// in every zone.
void TestFollowUp::daysAndState() {
    QFETCH(QString, date);
    QFETCH(QString, today);
    QFETCH(QString, days);
    QFETCH(QString, state);
    QFETCH(QString, attendedState);
    QFETCH(bool, dayBefore);
    for (const QByteArray& tz : kZones) {
        qv::test::TimeZoneScope zone(tz);
        // The shown overload for qint64 prints the plain number, while the states below go through
        // the template and print their toString, such as FollowUpState.overdue.
        QCOMPARE(shown(daysUntilFollowUp(date, today)), days);
        QCOMPARE(shown(followUpState(date, today, false)), state);
        // Attendance outranks the day count: past, present and future dates all become attended,
        // provided that both texts can be read.
        QCOMPARE(shown(followUpState(date, today, true)), attendedState);
        QCOMPARE(isDayBeforeFollowUp(date, today), dayBefore);
    }
}

void TestFollowUp::formatFollowUp_data() {
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("today");
    QTest::addColumn<QString>("expected");

    QTest::newRow("today") << kToday << kToday << "Today";
    QTest::newRow("tomorrow") << "2024-03-11" << kToday << "Tomorrow";
    QTest::newRow("in 2 days") << "2024-03-12" << kToday << QString::fromUtf8("Tue 12 Mar · in 2 days");
    // The day before has no word of its own, unlike Tomorrow, and one day is written in the
    // singular.
    QTest::newRow("1 day overdue") << "2024-03-09" << kToday << QString::fromUtf8("Sat 9 Mar · 1 day overdue");
    QTest::newRow("2 days overdue") << "2024-03-08" << kToday << QString::fromUtf8("Fri 8 Mar · 2 days overdue");
    // The year appears when it differs from today's year. The count is 31 days of January, 29 of
    // February and 10 of March, which makes 70.
    QTest::newRow("last year") << "2023-12-31" << kToday << QString::fromUtf8("Sun 31 Dec 2023 · 70 days overdue");
    QTest::newRow("next year") << "2025-01-06" << kToday << QString::fromUtf8("Mon 6 Jan 2025 · in 302 days");
    QTest::newRow("across summer time") << "2024-03-31" << kToday << QString::fromUtf8("Sun 31 Mar · in 21 days");
    // Tomorrow follows from the distance in days, so the fall from day 31 to day 1 must not
    // matter.
    QTest::newRow("tomorrow across a month end") << "2024-04-01"
                                                 << "2024-03-31"
                                                 << "Tomorrow";
    QTest::newRow("yesterday across a year end")
        << "2023-12-31"
        << "2024-01-01" << QString::fromUtf8("Sun 31 Dec 2023 · 1 day overdue");
    QTest::newRow("not a day") << "2024-02-30" << kToday << kNothing;
    QTest::newRow("today not a day") << kToday << "10/03/2024" << kNothing;
}

void TestFollowUp::formatFollowUp() {
    QFETCH(QString, date);
    QFETCH(QString, today);
    QFETCH(QString, expected);
    for (const QByteArray& tz : kZones) {
        qv::test::TimeZoneScope zone(tz);
        QCOMPARE(shown(qv::domain::formatFollowUp(date, today)), expected);
    }
}

// Without a today to compare with, the year is printed in every row. Together the rows name all
// seven weekdays and all twelve months, so a wrong or shifted entry in either set of names shows
// up.
void TestFollowUp::formatFollowUpDate_data() {
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("expected");

    QTest::newRow("Tuesday") << "2024-03-12"
                             << "Tue 12 Mar 2024";
    QTest::newRow("Monday") << "2024-01-01"
                            << "Mon 1 Jan 2024";
    QTest::newRow("Wednesday") << "2024-02-14"
                               << "Wed 14 Feb 2024";
    QTest::newRow("Thursday") << "2024-04-04"
                              << "Thu 4 Apr 2024";
    QTest::newRow("Friday") << "2024-06-07"
                            << "Fri 7 Jun 2024";
    QTest::newRow("Saturday") << "2024-07-20"
                              << "Sat 20 Jul 2024";
    QTest::newRow("Sunday") << "2024-08-25"
                            << "Sun 25 Aug 2024";
    QTest::newRow("September") << "2024-09-30"
                               << "Mon 30 Sep 2024";
    QTest::newRow("October") << "2024-10-31"
                             << "Thu 31 Oct 2024";
    QTest::newRow("November") << "2024-11-01"
                              << "Fri 1 Nov 2024";
    QTest::newRow("December") << "2024-12-25"
                              << "Wed 25 Dec 2024";
    // Besides the blanks, this row is the one that covers May; removing it would leave that
    // month's name unchecked.
    QTest::newRow("trimmed") << " 2024-05-01 "
                             << "Wed 1 May 2024";
    QTest::newRow("not a day") << "2024-13-01" << kNothing;
}

void TestFollowUp::formatFollowUpDate() {
    QFETCH(QString, date);
    QFETCH(QString, expected);
    for (const QByteArray& tz : kZones) {
        qv::test::TimeZoneScope zone(tz);
        QCOMPARE(shown(qv::domain::formatFollowUpDate(date)), expected);
    }
}

// The refused texts are derived from the wire names, so a mark added later is covered without new
// rows here.
void TestFollowUp::markFromWire_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("DONE") << "DONE"
                          << "FollowUpMark.done";
    QTest::newRow("NOT_DONE") << "NOT_DONE"
                              << "FollowUpMark.notDone";
    for (const auto& miss : qv::test::nearMisses(qv::test::wireNamesOf<FollowUpMark>()))
        QTest::newRow(miss.name.constData()) << miss.text << kNothing;
}

void TestFollowUp::markFromWire() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(shown(FollowUpMark::fromWire(text)), expected);
    // Absent text does not depend on the row; it is simply checked again with each one.
    QCOMPARE(shown(FollowUpMark::fromWire(std::nullopt)), kNothing);
}

void TestFollowUp::enumerationWords() {
    // The wire word, the label and the toString text used in the table above are three separate
    // texts for one mark.
    QCOMPARE(FollowUpMark(FollowUpMark::done).wire(), QStringLiteral("DONE"));
    QCOMPARE(FollowUpMark(FollowUpMark::done).label(), QStringLiteral("Done"));
    QCOMPARE(FollowUpMark(FollowUpMark::notDone).wire(), QStringLiteral("NOT_DONE"));
    QCOMPARE(FollowUpMark(FollowUpMark::notDone).label(), QStringLiteral("Not done"));
    // Covers whatever values() lists, so a mark whose wire word cannot be read back fails here
    // even if it has no line above.
    for (FollowUpMark mark : FollowUpMark::values())
        QVERIFY(FollowUpMark::fromWire(mark.wire()) == mark);

    // Both lists follow the order of values(), so reordering the states fails as well as rewording
    // them. The label for TODAY is Due today, not a mere change of case.
    const QStringList wires{"OVERDUE", "TODAY", "UPCOMING", "ATTENDED"};
    const QStringList labels{"Overdue", "Due today", "Upcoming", "Attended"};
    QStringList gotWires;
    QStringList gotLabels;
    for (FollowUpState state : FollowUpState::values()) {
        gotWires << state.wire();
        gotLabels << state.label();
    }
    QCOMPARE(gotWires, wires);
    QCOMPARE(gotLabels, labels);

    // One state is given twice, so the set ends up with two entries only if equal states also have
    // equal hashes.
    const QSet<FollowUpState> states{FollowUpState::today, FollowUpState::today, FollowUpState::overdue};
    QCOMPARE(states.size(), 2);
}

QTEST_GUILESS_MAIN(TestFollowUp)
#include "test_follow_up.moc"
