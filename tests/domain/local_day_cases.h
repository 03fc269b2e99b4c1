#pragma once

// Instants near a local midnight and the local calendar day each falls on: zones far east
// and far west of UTC, a half-hour offset, the first hour of summer time and a day before
// 1970. Columns: the zone (a TZ value), the instant in UTC, the local day.

#include <QByteArray>
#include <QString>
#include <QTest>

namespace qv::test {

inline void addLocalDayRows() {
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<QString>("utc");
    QTest::addColumn<QString>("expected");

    QTest::newRow("UTC") << QByteArray("UTC0") << "2024-03-09T20:00:00Z"
                         << "2024-03-09";
    // 00:30 local on 10 March, whatever the day is in UTC.
    QTest::newRow("India, 00:30") << QByteArray("IST-5:30") << "2024-03-09T19:00:00Z"
                                  << "2024-03-10";
    QTest::newRow("UTC-11, 00:30") << QByteArray("<-11>+11") << "2024-03-10T11:30:00Z"
                                   << "2024-03-10";
    QTest::newRow("UTC+14, 00:30") << QByteArray("<+14>-14") << "2024-03-09T10:30:00Z"
                                   << "2024-03-10";
    QTest::newRow("New York, first hour of summer time")
        << QByteArray("EST5EDT,M3.2.0,M11.1.0") << "2024-03-10T07:30:00Z"
        << "2024-03-10";
    // On either side of those midnights.
    QTest::newRow("India, 01:30") << QByteArray("IST-5:30") << "2024-03-09T20:00:00Z"
                                  << "2024-03-10";
    QTest::newRow("UTC-11, 23:30 the day before") << QByteArray("<-11>+11") << "2024-03-10T10:30:00Z"
                                                  << "2024-03-09";
    QTest::newRow("UTC+14, 23:59 the day before") << QByteArray("<+14>-14") << "2024-03-09T09:59:00Z"
                                                  << "2024-03-09";
    QTest::newRow("before 1970") << QByteArray("IST-5:30") << "1969-12-31T20:00:00Z"
                                 << "1970-01-01";
}

} // namespace qv::test
