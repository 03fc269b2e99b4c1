/*
 * Checks how CalendarDay reads date text, numbers its days, moves by an offset and finds the local
 * day of an instant. A slot ending in _data fills a table, and Qt Test runs the slot of the same
 * name once per row, so column names and types must match the QFETCH lines. Results that may be
 * absent become text first, which lets one comparison cover both a value and a refusal. A long
 * sweep measures the arithmetic against QDate, and the tables add year 0, offsets beyond
 * four-digit years and refused offsets.
 */
#include "domain/calendar_day.h"
#include "domain/errors.h"

#include "domain/local_day_cases.h"
#include "domain/shown.h"
#include "support/test_support.h"

#include <QDate>
#include <QDateTime>
#include <QTest>

#include <limits>

using namespace qv::domain;
using qv::test::kNothing;

namespace {

// Prints canonicalText, the form the expected columns are written in, where the shared template in
// qv::test would print toString. This file brings in only kNothing from that namespace, so the
// unqualified calls below resolve to this overload.
QString shown(const std::optional<CalendarDay>& day) {
    return day ? day->canonicalText() : kNothing;
}

} // namespace

class TestCalendarDay : public QObject {
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void absentTextIsNoDay();

    void agreesWithQDateOverFourDigitYears();
    void yearZeroAndEarlierYears_data();
    void yearZeroAndEarlierYears();

    void plusDays_data();
    void plusDays();
    void plusDaysOutOfRange_data();
    void plusDaysOutOfRange();

    void localDayOf_data();
    void localDayOf();
};

// Blanks, tabs and line breaks around the date are tolerated, but the date itself must be four,
// two and two ASCII digits joined by hyphens. Anything left over after it, even a valid time of
// day, refuses the whole text.
void TestCalendarDay::read_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << "2024-03-05"
                           << "2024-03-05";
    QTest::newRow("blanks around") << "  2024-02-03 "
                                   << "2024-02-03";
    QTest::newRow("tab and line break around") << "\t2024-02-03\n"
                                               << "2024-02-03";
    QTest::newRow("leap day") << "2024-02-29"
                              << "2024-02-29";
    QTest::newRow("leap day of a 400th year") << "2000-02-29"
                                              << "2000-02-29";
    QTest::newRow("leap day of a plain century") << "1900-02-29" << kNothing;
    QTest::newRow("leap day of a common year") << "2023-02-29" << kNothing;
    QTest::newRow("30 February") << "2024-02-30" << kNothing;
    QTest::newRow("31 April") << "2024-04-31" << kNothing;
    QTest::newRow("31 June") << "2024-06-31" << kNothing;
    QTest::newRow("31 December") << "2024-12-31"
                                 << "2024-12-31";
    QTest::newRow("month 0") << "2024-00-10" << kNothing;
    QTest::newRow("month 13") << "2024-13-01" << kNothing;
    QTest::newRow("day 0") << "2024-01-00" << kNothing;
    QTest::newRow("one-digit month and day") << "2024-2-3" << kNothing;
    QTest::newRow("two-digit year") << "24-02-03" << kNothing;
    QTest::newRow("slashes") << "2024/02/03" << kNothing;
    QTest::newRow("time of day after it") << "2024-02-03T10:00" << kNothing;
    QTest::newRow("text after it") << "2024-02-03 x" << kNothing;
    QTest::newRow("signed year") << "+024-02-03" << kNothing;
    // These digits count as digits to Unicode-aware checks such as QChar::isDigit, so reading has
    // to test for ASCII 0 to 9 itself.
    QTest::newRow("Devanagari digits") << QString::fromUtf8("२०२४-०२-०३") << kNothing;
    QTest::newRow("full-width digits") << QString::fromUtf8("２０２４-０２-０３") << kNothing;
    QTest::newRow("empty") << "" << kNothing;
    // Reading demands four digits while canonicalText does not pad the year, so the printed form
    // can differ from the text that was read.
    QTest::newRow("four-digit year below 1000, printed without its zero") << "0999-01-01"
                                                                          << "999-01-01";
}

void TestCalendarDay::read() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(shown(CalendarDay::read(text)), expected);
}

void TestCalendarDay::absentTextIsNoDay() {
    QVERIFY(!CalendarDay::read(std::nullopt));
}

// Every day of the years 1 to 9999 against Qt's own calendar: the day count, the numbers
// read back from it, the weekday and the text round trip.
void TestCalendarDay::agreesWithQDateOverFourDigitYears() {
    const QDate epoch(1970, 1, 1);
    // Negative, since 1 January of year 1 lies before 1970: the value is -719162. The loop
    // therefore runs through zero, and both signs of the day count are exercised.
    const qint64 first = epoch.daysTo(QDate(1, 1, 1));
    const qint64 last = epoch.daysTo(QDate(9999, 12, 31));
    const auto start = CalendarDay::fromCivil(1, 1, 1);
    QVERIFY(start);
    QCOMPARE(start->daysSinceEpoch(), first);
    for (qint64 n = first; n <= last; ++n) {
        const QDate date = epoch.addDays(n);
        // The offset is taken from year 1 and not from the previous day, so it grows from 0 to
        // 3652058 and an error in one step cannot carry over into the next.
        const CalendarDay day = start->plusDays(n - first);
        // One combined test per day; QFAIL leaves the function, so the first day that disagrees is
        // reported and the sweep stops there.
        if (day.daysSinceEpoch() != n || day.year() != date.year() || day.month() != date.month() ||
            day.day() != date.day() || day.isoWeekday() != date.dayOfWeek())
            QFAIL(qPrintable(QStringLiteral("day %1: got %2, Qt has %3").arg(n).arg(day.toString(), date.toString())));
        // The text round trip is sampled on every 997th day count, about 3660 dates in all. A
        // negative multiple also leaves remainder 0, so days before 1970 are sampled too. ISO text
        // from QDate pads the year to four digits, as reading requires.
        if (n % 997 == 0) {
            const auto back = CalendarDay::read(date.toString(Qt::ISODate));
            QVERIFY(back);
            QCOMPARE(back->daysSinceEpoch(), n);
        }
    }
}

void TestCalendarDay::yearZeroAndEarlierYears_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("daysSinceEpoch");
    QTest::addColumn<int>("weekday");

    // Year 0 is a leap year of the proleptic calendar; QDate has no such year.
    QTest::newRow("0000-02-29") << "0000-02-29" << qint64(-719469) << 2;
    // One day after the leap day. From 1 January of year 0, day -719528, the 31 days of January
    // and 28 more lead to 29 February at -719469, and the next day is this one.
    QTest::newRow("0000-03-01") << "0000-03-01" << qint64(-719468) << 3;
    QTest::newRow("0000-01-01") << "0000-01-01" << qint64(-719528) << 6;
    QTest::newRow("1969-12-31") << "1969-12-31" << qint64(-1) << 3;
    // Day 0 is a Thursday, weekday 4 when Monday is 1 and Sunday 7. Day -1 must then give 3, which
    // a plain remainder of a negative count would not yield without adjustment.
    QTest::newRow("1970-01-01") << "1970-01-01" << qint64(0) << 4;
    QTest::newRow("2024-03-10, a Sunday") << "2024-03-10" << qint64(19792) << 7;
}

void TestCalendarDay::yearZeroAndEarlierYears() {
    QFETCH(QString, text);
    QFETCH(qint64, daysSinceEpoch);
    QFETCH(int, weekday);
    const auto day = CalendarDay::read(text);
    QVERIFY(day);
    QCOMPARE(day->daysSinceEpoch(), daysSinceEpoch);
    QCOMPARE(day->isoWeekday(), weekday);
    QCOMPARE(day->plusDays(0), *day);
}

void TestCalendarDay::plusDays_data() {
    QTest::addColumn<QString>("day");
    QTest::addColumn<qint64>("days");
    QTest::addColumn<QString>("expected");

    QTest::newRow("into a leap day") << "2024-02-28" << qint64(1) << "2024-02-29";
    QTest::newRow("into a new year") << "2024-12-31" << qint64(1) << "2025-01-01";
    QTest::newRow("back into a leap day") << "2024-03-01" << qint64(-1) << "2024-02-29";
    QTest::newRow("a leap year's length") << "2024-01-01" << qint64(366) << "2025-01-01";
    // Years below zero print with a minus sign and without padding.
    QTest::newRow("back before year 0") << "0000-01-01" << qint64(-1) << "-1-12-31";
    QTest::newRow("past year 9999") << "9999-12-31" << qint64(1) << "10000-01-01";
    // Every 400 years hold exactly 146097 days.
    QTest::newRow("four million years on") << "2024-01-01" << qint64(146097) * 10000 << "4002024-01-01";
    // One hundred cycles of 400 years go back 40000 years: 2024 - 40000 = -37976, with month and
    // day unchanged.
    QTest::newRow("forty thousand years back") << "2024-01-01" << qint64(-146097) * 100 << "-37976-01-01";
}

void TestCalendarDay::plusDays() {
    QFETCH(QString, day);
    QFETCH(qint64, days);
    QFETCH(QString, expected);
    const auto start = CalendarDay::read(day);
    QVERIFY(start);
    const CalendarDay moved = start->plusDays(days);
    QCOMPARE(moved.canonicalText(), expected);
    // The distance and the opposite move must both undo the step, so the result is checked as a
    // day count as well as by its text.
    QCOMPARE(start->daysUntil(moved), days);
    QCOMPARE(moved.plusDays(-days), *start);
}

// The start used with these rows is day 19792. Added to it, only the largest value overflows 64
// bits; the other two sums would fit, so the rows also require a limit on the day range narrower
// than the integer type.
void TestCalendarDay::plusDaysOutOfRange_data() {
    QTest::addColumn<qint64>("days");
    QTest::newRow("largest 64-bit") << std::numeric_limits<qint64>::max();
    QTest::newRow("smallest 64-bit") << std::numeric_limits<qint64>::min();
    QTest::newRow("2^62") << (qint64(1) << 62);
}

// An offset that would overflow the day count is refused rather than wrapping round.
void TestCalendarDay::plusDaysOutOfRange() {
    QFETCH(qint64, days);
    const auto start = CalendarDay::read(QStringLiteral("2024-03-10"));
    QVERIFY(start);
    // Caught by hand because the message matters too: it must end with the refused offset exactly
    // as passed, sign included. Reaching QFAIL means that the move was accepted.
    try {
        const CalendarDay moved = start->plusDays(days);
        QFAIL(qPrintable(QStringLiteral("moved to ") + moved.toString()));
    } catch (const RangeError& error) {
        QVERIFY2(error.message().endsWith(QString::number(days)), qPrintable(error.message()));
    }
}

void TestCalendarDay::localDayOf_data() {
    qv::test::addLocalDayRows();
}

void TestCalendarDay::localDayOf() {
    QFETCH(QByteArray, tz);
    QFETCH(QString, utc);
    QFETCH(QString, expected);
    // Must exist before localDayOf runs and stay alive until it returns. In these TZ values the
    // sign is the reverse of the usual one: IST-5:30 lies east of UTC, so 19:00 UTC on 9 March is
    // 00:30 on 10 March.
    qv::test::TimeZoneScope zone(tz);
    // The trailing Z fixes the text to UTC, so the milliseconds do not depend on the zone set
    // above. In the row before 1970 they are negative, four hours short of the epoch, yet the
    // local day is already 1 January 1970.
    const QDateTime instant = QDateTime::fromString(utc, Qt::ISODate);
    QVERIFY(instant.isValid());
    QCOMPARE(shown(CalendarDay::localDayOf(instant.toMSecsSinceEpoch())), expected);
}

QTEST_GUILESS_MAIN(TestCalendarDay)
#include "test_calendar_day.moc"
