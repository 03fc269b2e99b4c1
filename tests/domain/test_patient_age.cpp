/*
 * Checks ages worked out from a date of birth or from stored years and months, the text shown for
 * them, and the messages for a doubtful date of birth. "Today" is the local day, so many tests pin
 * a time zone with TimeZoneScope and only then turn a local day into an instant with localNow;
 * that order matters. Most of them run in several zones and expect the same answer. Absent values
 * are written in the tables as negative numbers or null strings and converted by small helpers.
 * Compile-time assertions guard against swapped years and months.
 */
#include "domain/patient_age.h"

#include "domain/shown.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QSet>
#include <QTest>

#include <type_traits>

using namespace qv::domain;
using qv::test::kNothing;
using qv::test::shown;

namespace {

// A zone east of UTC and one far west of it, so a local day differs from the UTC day.
const QByteArray kZones[] = {"IST-5:30", "<-11>+11", "<+14>-14"};

// The given local day, at the given local time, in the zone pinned at the moment of the call.
qint64 localNow(const QString& day, QTime time = QTime(12, 0)) {
    // Qt::LocalTime reads the day in the zone in force now, so the zone must be pinned before this
    // is called; otherwise the instant may fall on another local day.
    const QDateTime moment(QDate::fromString(day, Qt::ISODate), time, Qt::LocalTime);
    // A mistyped day in a table stops the run here, instead of yielding a meaningless instant that
    // could still match an expected "nothing".
    if (!moment.isValid())
        qFatal("bad test day %s", qPrintable(day));
    return moment.toMSecsSinceEpoch();
}

// The int columns cannot hold an absent value, so a negative number stands for one. Zero stays a
// real value, which the formatting rows depend on.
std::optional<qint64> optionalNumber(int value) {
    return value < 0 ? std::nullopt : std::optional<qint64>(value);
}

// Only a null string means absent. An empty but non-null string is passed on as text.
std::optional<QString> optionalText(const QString& text) {
    return text.isNull() ? std::nullopt : std::optional<QString>(text);
}

// Years and months must not be interchangeable: a call with the two swapped, or with bare
// numbers, does not compile.
template <typename First, typename Second> constexpr bool formatAgeTakes = requires(First first, Second second) {
    // Never executed: the constant is true when this call compiles for the given types and false
    // when it does not.
    formatAge(first, second);
};
// The other arguments are fixed and valid, so only the types of years and months decide the
// result.
template <typename First, typename Second> constexpr bool storedAgeTakes = requires(First first, Second second) {
    storedAge(std::optional<QString>(), first, second, qint64(0));
};
// The positive case gives the negative ones their meaning. If the call failed to compile for some
// other reason, "does not take swapped types" would hold for nothing.
static_assert(formatAgeTakes<AgeYears, AgeMonths>);
static_assert(!formatAgeTakes<AgeMonths, AgeYears>);
static_assert(!formatAgeTakes<qint64, qint64>);
static_assert(storedAgeTakes<AgeYears, AgeMonths>);
static_assert(!storedAgeTakes<AgeMonths, AgeYears>);
// Concerns implicit conversion only. Writing AgeYears(...) around an optional number is still
// allowed, and the tests below do so.
static_assert(!std::is_convertible_v<std::optional<qint64>, AgeYears>);
static_assert(!std::is_convertible_v<AgeMonths, AgeYears>);

} // namespace

class TestPatientAge : public QObject {
    Q_OBJECT

private slots:
    void ageFromDob_data();
    void ageFromDob();
    void absentDobHasNoAge();
    void todayIsTheLocalDay_data();
    void todayIsTheLocalDay();

    void dobProblem_data();
    void dobProblem();

    void storedAge_data();
    void storedAge();

    void formatAge_data();
    void formatAge();

    void displayAgePrefersTheDateOfBirth();
    void valueForms();
};

void TestPatientAge::ageFromDob_data() {
    QTest::addColumn<QString>("dob");
    QTest::addColumn<QString>("today");
    QTest::addColumn<QString>("expected");

    // 24 years differ by 288 months; the 15th has not been reached, so 287 are complete: 23 x 12 +
    // 11.
    QTest::newRow("day before the birthday") << "2000-03-15"
                                             << "2024-03-14"
                                             << "PatientAge(23, 11)";
    QTest::newRow("on the birthday") << "2000-03-15"
                                     << "2024-03-15"
                                     << "PatientAge(24, 0)";
    // January to February adds one month to the 288, and day 29 being before day 31 takes it off
    // again, leaving 24 years exactly. A short month does not complete the month early.
    QTest::newRow("31st on the last day of a short month") << "2000-01-31"
                                                           << "2024-02-29"
                                                           << "PatientAge(24, 0)";
    QTest::newRow("31st, month not yet come round") << "2000-01-31"
                                                    << "2000-03-30"
                                                    << "PatientAge(0, 1)";
    // 28 is less than 29, so only 11 of the 12 months are complete. A person born on a leap day
    // turns one on 1 March, as the next row shows.
    QTest::newRow("leap-day birth, 28 Feb next year") << "2020-02-29"
                                                      << "2021-02-28"
                                                      << "PatientAge(0, 11)";
    QTest::newRow("leap-day birth, 1 Mar next year") << "2020-02-29"
                                                     << "2021-03-01"
                                                     << "PatientAge(1, 0)";
    QTest::newRow("leap-day birth, next leap day") << "2020-02-29"
                                                   << "2024-02-29"
                                                   << "PatientAge(4, 0)";
    // The year number changes although less than a month has passed, so years cannot be taken from
    // the year difference alone.
    QTest::newRow("across a year end") << "2023-12-20"
                                       << "2024-01-19"
                                       << "PatientAge(0, 0)";
    QTest::newRow("across a year end, a month on") << "2023-12-20"
                                                   << "2024-01-20"
                                                   << "PatientAge(0, 1)";
    QTest::newRow("born today") << "2024-03-10"
                                << "2024-03-10"
                                << "PatientAge(0, 0)";
    // A birth in the future gives no age at all, not zero or a negative one.
    QTest::newRow("born tomorrow") << "2024-03-11"
                                   << "2024-03-10" << kNothing;
    QTest::newRow("born next year") << "2025-01-01"
                                    << "2024-12-31" << kNothing;
    QTest::newRow("trimmed") << "  2024-02-03 "
                             << "2024-03-10"
                             << "PatientAge(0, 1)";
    QTest::newRow("no such day") << "2024-02-30"
                                 << "2024-03-10" << kNothing;
    // Month and day need two digits and the year four. Surrounding blanks are the only liberty
    // taken, as the row before shows.
    QTest::newRow("one-digit month and day") << "2024-2-3"
                                             << "2024-03-10" << kNothing;
    QTest::newRow("two-digit year") << "24-02-03"
                                    << "2024-03-10" << kNothing;
    QTest::newRow("slashes") << "2024/02/03"
                             << "2024-03-10" << kNothing;
    QTest::newRow("empty") << ""
                           << "2024-03-10" << kNothing;
}

// The result depends on the local day only, so it is the same in every zone.
void TestPatientAge::ageFromDob() {
    QFETCH(QString, dob);
    QFETCH(QString, today);
    QFETCH(QString, expected);
    for (const QByteArray& tz : kZones) {
        // Declared inside the loop and ahead of the localNow calls, so each pass builds its
        // instants in its own zone.
        qv::test::TimeZoneScope zone(tz);
        QCOMPARE(shown(qv::domain::ageFromDob(dob, localNow(today))), expected);
        // The first moment of the local day. At UTC+14 it is 10:00 UTC on the day before, so
        // reading the UTC date would give the wrong age.
        QCOMPARE(shown(qv::domain::ageFromDob(dob, localNow(today, QTime(0, 0)))), expected);
        // The last millisecond of the local day. At UTC-11 it already falls on the next UTC day.
        QCOMPARE(shown(qv::domain::ageFromDob(dob, localNow(today, QTime(23, 59, 59, 999)))), expected);
    }
}

void TestPatientAge::absentDobHasNoAge() {
    QVERIFY(!qv::domain::ageFromDob(std::nullopt, 0));
}

void TestPatientAge::todayIsTheLocalDay_data() {
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QString>("expected");
    // 2024-03-09 20:00 UTC is already 10 March in India and still 9 March west of UTC.
    QTest::newRow("India") << QByteArray("IST-5:30") << "PatientAge(24, 0)";
    // POSIX zone strings count hours west of Greenwich as positive, so "<-11>+11" is 11 hours
    // behind UTC. 20:00 UTC is 09:00 on 9 March there, the day before the birthday.
    QTest::newRow("UTC-11") << QByteArray("<-11>+11") << "PatientAge(23, 11)";
    QTest::newRow("UTC") << QByteArray("UTC0") << "PatientAge(23, 11)";
}

void TestPatientAge::todayIsTheLocalDay() {
    QFETCH(QByteArray, tz);
    QFETCH(QString, expected);
    qv::test::TimeZoneScope zone(tz);
    // The trailing Z fixes the instant in UTC, so the pinned zone changes only which local day it
    // falls on.
    const qint64 instant =
        QDateTime::fromString(QStringLiteral("2024-03-09T20:00:00Z"), Qt::ISODate).toMSecsSinceEpoch();
    QCOMPARE(shown(qv::domain::ageFromDob(QStringLiteral("2000-03-10"), instant)), expected);
}

void TestPatientAge::dobProblem_data() {
    QTest::addColumn<QString>("dob");
    QTest::addColumn<QString>("expected");

    const QString tooOld = QString::fromUtf8("That date of birth is more than 130 years ago — please check it.");
    QTest::newRow("exactly 130 years") << "1894-06-01" << kNothing;
    // The limit applies to completed years: on 2024-06-01 this is 130 years and 11 months and
    // passes, while one day earlier makes 131 and is refused.
    QTest::newRow("130 years and 11 months") << "1893-06-02" << kNothing;
    QTest::newRow("131 years") << "1893-06-01" << tooOld;
    // QDate has no year 0, so relying on it alone would report an unreal date here; the expected
    // answer is that the date is too old.
    QTest::newRow("year 0") << "0000-01-01" << tooOld;
    QTest::newRow("tomorrow") << "2024-06-02"
                              << "The date of birth cannot be in the future.";
    QTest::newRow("today") << "2024-06-01" << kNothing;
    // Leaving the date out is no problem for this check, whether the text is empty, blank or
    // absent.
    QTest::newRow("empty") << "" << kNothing;
    QTest::newRow("blanks") << "   " << kNothing;
    QTest::newRow("not a real day") << "2023-02-29"
                                    << "Enter the date of birth as a real date.";
    QTest::newRow("day first") << "01-06-1990"
                               << "Enter the date of birth as a real date.";
    // Both faults apply, and the message about a real date wins, so that check comes before the
    // one for the future.
    QTest::newRow("future and not real") << "2099-02-30"
                                         << "Enter the date of birth as a real date.";
}

void TestPatientAge::dobProblem() {
    QFETCH(QString, dob);
    QFETCH(QString, expected);
    for (const QByteArray& tz : kZones) {
        qv::test::TimeZoneScope zone(tz);
        QCOMPARE(shown(qv::domain::dobProblem(dob, localNow(QStringLiteral("2024-06-01")))), expected);
    }
    // With no date there is nothing to compare with today, so any instant will do and no zone is
    // pinned.
    QCOMPARE(shown(qv::domain::dobProblem(std::nullopt, 0)), kNothing);
}

void TestPatientAge::storedAge_data() {
    QTest::addColumn<QString>("dob"); // null: absent
    QTest::addColumn<int>("years");   // negative: absent
    QTest::addColumn<int>("months");  // negative: absent
    QTest::addColumn<QString>("expected");

    // Today is 2024-06-01 in these rows, so this date of birth lies one day ahead and is passed
    // over. The absent months count as 0.
    QTest::newRow("future dob falls back to the stored years") << "2024-06-02" << 4 << -1 << "PatientAge(4, 0)";
    QTest::newRow("unreal dob falls back to the stored values") << "2023-02-29" << 2 << 3 << "PatientAge(2, 3)";
    QTest::newRow("only stored months") << QString() << -1 << 7 << "PatientAge(0, 7)";
    // Stored months are not carried into years: 14 stays 14 and does not become 1 year and 2
    // months.
    QTest::newRow("stored values as stored") << QString() << 0 << 14 << "PatientAge(0, 14)";
    QTest::newRow("nothing usable") << "soon" << -1 << -1 << kNothing;
    QTest::newRow("nothing at all") << QString() << -1 << -1 << kNothing;
    // From 2020-01-01 to 2024-06-01 is 53 complete months, 4 years and 5 months; the stored nines
    // are ignored.
    QTest::newRow("dob wins over stored values") << "2020-01-01" << 9 << 9 << "PatientAge(4, 5)";
}

void TestPatientAge::storedAge() {
    QFETCH(QString, dob);
    QFETCH(int, years);
    QFETCH(int, months);
    QFETCH(QString, expected);
    // Must precede the localNow call below, which reads the pinned zone.
    qv::test::TimeZoneScope zone("IST-5:30");
    const auto age = qv::domain::storedAge(optionalText(dob), AgeYears(optionalNumber(years)),
                                           AgeMonths(optionalNumber(months)), localNow(QStringLiteral("2024-06-01")));
    QCOMPARE(shown(age), expected);
}

void TestPatientAge::formatAge_data() {
    QTest::addColumn<int>("years");  // negative: absent
    QTest::addColumn<int>("months"); // negative: absent
    QTest::addColumn<QString>("expected");

    QTest::newRow("years and months") << 3 << 4 << "3y 4m";
    // A zero part is dropped when the other part has something to show.
    QTest::newRow("years and no months") << 3 << 0 << "3y";
    QTest::newRow("years, months absent") << 2 << -1 << "2y";
    QTest::newRow("nought years, some months") << 0 << 5 << "5m";
    // With at least one value given but nothing above zero, the text is "0m", as the rows with one
    // part absent also show. Only when both are absent is there no text.
    QTest::newRow("nought and nought") << 0 << 0 << "0m";
    QTest::newRow("years absent, some months") << -1 << 7 << "7m";
    QTest::newRow("years absent, nought months") << -1 << 0 << "0m";
    QTest::newRow("nought years, months absent") << 0 << -1 << "0m";
    QTest::newRow("both absent") << -1 << -1 << kNothing;
}

void TestPatientAge::formatAge() {
    QFETCH(int, years);
    QFETCH(int, months);
    QFETCH(QString, expected);
    QCOMPARE(shown(qv::domain::formatAge(AgeYears(optionalNumber(years)), AgeMonths(optionalNumber(months)))),
             expected);
}

void TestPatientAge::displayAgePrefersTheDateOfBirth() {
    for (const QByteArray& tz : kZones) {
        qv::test::TimeZoneScope zone(tz);
        const qint64 now = localNow(QStringLiteral("2024-03-01"));
        // 50 complete months make 4 years and 2 months, so the stored 9 years are not used.
        QCOMPARE(shown(displayAge(QStringLiteral("2020-01-01"), AgeYears(9), AgeMonths(std::nullopt), now)),
                 QStringLiteral("4y 2m"));
        // Born tomorrow, seen from 1 March: the date gives no age, and the stored years are shown
        // instead.
        QCOMPARE(shown(displayAge(QStringLiteral("2024-03-02"), AgeYears(9), AgeMonths(std::nullopt), now)),
                 QStringLiteral("9y"));
        QCOMPARE(shown(displayAge(std::nullopt, AgeYears(std::nullopt), AgeMonths(3), now)), QStringLiteral("3m"));
        QCOMPARE(shown(displayAge(std::nullopt, AgeYears(std::nullopt), AgeMonths(std::nullopt), now)), kNothing);
    }
}

void TestPatientAge::valueForms() {
    QCOMPARE(PatientAge(3, 4).toString(), QStringLiteral("PatientAge(3, 4)"));
    QVERIFY(PatientAge(3, 4) == PatientAge(3, 4));
    // The same two numbers in the other order are a different age.
    QVERIFY(PatientAge(3, 4) != PatientAge(4, 3));
    QCOMPARE(qHash(PatientAge(3, 4)), qHash(PatientAge(3, 4)));
    // The third element repeats the first, so the set keeps two; that needs equality and qHash to
    // agree.
    QSet<PatientAge> ages{PatientAge(3, 4), PatientAge(4, 3), PatientAge(3, 4)};
    QCOMPARE(ages.size(), 2);
}

// No test here needs a window, so the generated main() sets up no GUI application.
QTEST_GUILESS_MAIN(TestPatientAge)
#include "test_patient_age.moc"
