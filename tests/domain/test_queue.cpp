/*
 * Table-driven checks of the clinic queue's rules: status words and allowed moves, which token is
 * being served or called next, token numbering, and the date a session belongs to. Qt Test pairs a
 * slot ending in _data with the slot of the same name, running the checks once for each row the
 * former adds. The slots share no member state and can run in any order; the date tests set the
 * time zone they need themselves. Error cases compare the full message text, so rewording an error
 * breaks them.
 */
#include "domain/errors.h"
#include "domain/queue.h"

#include "domain/wire_word_cases.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QTest>

#include <limits>

using namespace qv::domain;
using S = TokenStatus;

// Columns and QFETCH carry values through Qt's meta-type system, which these declarations register
// the types with. The macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(qv::domain::TokenStatus)
Q_DECLARE_METATYPE(QList<qv::domain::QueueEntry>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace QTest {
// QTest releases the returned text with delete[], so it must come from qstrdup. The copy is also
// needed because the temporary byte array dies at the end of the statement.
template <> char* toString(const qv::domain::TokenStatus& status) {
    return qstrdup(qv::domain::debugText(status).toUtf8().constData());
}
// Must follow the TokenStatus specialization it calls, since a specialization has to be declared
// before its first use.
template <> char* toString(const std::optional<qv::domain::TokenStatus>& status) {
    return status ? toString(*status) : qstrdup("nothing");
}
template <> char* toString(const std::optional<qint64>& number) {
    return number ? toString(*number) : qstrdup("nothing");
}
} // namespace QTest

namespace {

// Step taken to either side of local midnight in the session date test.
constexpr qint64 kMinuteMs = 60 * 1000;

// Milliseconds since the epoch of a UTC wall-clock time.
qint64 utcMs(int year, int month, int day, int hour = 0, int minute = 0) {
    // Fixing the spec to UTC keeps the result independent of the process time zone, which some
    // tests change.
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC).toMSecsSinceEpoch();
}

} // namespace

class TestQueue : public QObject {
    Q_OBJECT

private slots:
    void wireWordsMapBackExactly();
    void unknownWordsMapToNothing_data();
    void unknownWordsMapToNothing();

    void moves_data();
    void moves();
    void refusedMoveNamesBothWireWords_data();
    void refusedMoveNamesBothWireWords();

    void queueEntryValue();

    void nowServing_data();
    void nowServing();
    void nextToCall_data();
    void nextToCall();

    void nextTokenNumber_data();
    void nextTokenNumber();
    void negativeNumbersAreRefused_data();
    void negativeNumbersAreRefused();
    void lastNumberMustBeNonNegative();

    void sessionDateFollowsLocalMidnight_data();
    void sessionDateFollowsLocalMidnight();
    void sessionDatePadsEarlyYears();
};

void TestQueue::wireWordsMapBackExactly() {
    const QList<std::pair<S, QString>> expected = {
        {S::waiting, "WAITING"},     {S::called, "CALLED"},   {S::inConsult, "IN_CONSULT"},
        {S::completed, "COMPLETED"}, {S::skipped, "SKIPPED"}, {S::cancelled, "CANCELLED"},
    };
    // Comparing sizes first keeps the indexing below in bounds, because a failed QCOMPARE leaves
    // the function. It also catches a status added to the list but not to this table.
    QCOMPARE(allTokenStatuses().size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const auto& [status, word] = expected[i];
        // The order of allTokenStatuses() is pinned here, not just its contents.
        QCOMPARE(allTokenStatuses()[i], status);
        QCOMPARE(wireWord(status), word);
        QCOMPARE(tokenStatusFromWire(word), std::optional(status));
    }
    QCOMPARE(debugText(S::inConsult), QStringLiteral("TokenStatus.inConsult"));
}

void TestQueue::unknownWordsMapToNothing_data() {
    QTest::addColumn<QString>("word");
    // Each status contributes both its wire word and its debug text as raw material for the near
    // misses.
    QList<qv::test::WireNames> names;
    for (S status : allTokenStatuses())
        names.append({wireWord(status), debugText(status), {}});
    for (const auto& miss : qv::test::nearMisses(names))
        QTest::newRow(miss.name.constData()) << miss.text;
}

void TestQueue::unknownWordsMapToNothing() {
    QFETCH(QString, word);
    QCOMPARE(tokenStatusFromWire(word), std::nullopt);
}

// Every pair of statuses, checked against the moves the clinic allows.
void TestQueue::moves_data() {
    QTest::addColumn<TokenStatus>("from");
    QTest::addColumn<TokenStatus>("to");
    QTest::addColumn<bool>("allowed");

    // The whole table of legal moves. Six statuses give 36 rows, of which these 11 expect true and
    // the other 25 false. Completed and cancelled never appear on the left, so nothing leaves
    // them, and no status may move to itself.
    const QList<std::pair<S, S>> allowed = {
        {S::waiting, S::called},    {S::waiting, S::skipped}, {S::waiting, S::cancelled}, {S::called, S::inConsult},
        {S::called, S::skipped},    {S::called, S::waiting},  {S::called, S::cancelled},  {S::inConsult, S::completed},
        {S::inConsult, S::waiting}, {S::skipped, S::waiting}, {S::skipped, S::cancelled},
    };
    for (S from : allTokenStatuses()) {
        for (S to : allTokenStatuses()) {
            const QByteArray name = (debugText(from) + " -> " + debugText(to)).toUtf8();
            QTest::newRow(name.constData()) << from << to << allowed.contains(std::pair(from, to));
        }
    }
}

void TestQueue::moves() {
    QFETCH(TokenStatus, from);
    QFETCH(TokenStatus, to);
    QFETCH(bool, allowed);

    QCOMPARE(canTransition(from, to), allowed);
    // Both functions are checked on the same row so they cannot drift apart: where canTransition
    // says yes, assertTransition must return without throwing, otherwise it must throw.
    if (allowed) {
        assertTransition(from, to);
    } else {
        QVERIFY_THROWS_EXCEPTION(InvalidTransitionError, assertTransition(from, to));
    }
}

void TestQueue::refusedMoveNamesBothWireWords_data() {
    QTest::addColumn<TokenStatus>("from");
    QTest::addColumn<TokenStatus>("to");
    QTest::addColumn<QString>("message");
    QTest::newRow("completed is final") << S::completed << S::waiting
                                        << "cannot move a token from COMPLETED to WAITING";
    QTest::newRow("cancelled is final") << S::cancelled << S::called << "cannot move a token from CANCELLED to CALLED";
    QTest::newRow("consult cannot be cancelled")
        << S::inConsult << S::cancelled << "cannot move a token from IN_CONSULT to CANCELLED";
    QTest::newRow("consult cannot be skipped")
        << S::inConsult << S::skipped << "cannot move a token from IN_CONSULT to SKIPPED";
    QTest::newRow("skipped must wait again") << S::skipped << S::called << "cannot move a token from SKIPPED to CALLED";
    QTest::newRow("no move to itself") << S::waiting << S::waiting << "cannot move a token from WAITING to WAITING";
    QTest::newRow("waiting cannot jump to consult")
        << S::waiting << S::inConsult << "cannot move a token from WAITING to IN_CONSULT";
}

void TestQueue::refusedMoveNamesBothWireWords() {
    QFETCH(TokenStatus, from);
    QFETCH(TokenStatus, to);
    QFETCH(QString, message);

    // A plain try block is used because the caught error's contents are inspected, not only its
    // type.
    try {
        assertTransition(from, to);
        // Reached only if nothing was thrown; without it an allowed move would pass unnoticed.
        QFAIL("the move was allowed");
    } catch (const InvalidTransitionError& error) {
        QCOMPARE(error.from(), from);
        QCOMPARE(error.to(), to);
        QCOMPARE(error.message(), message);
        QCOMPARE(QString::fromUtf8(error.what()), message);
        QCOMPARE(error.toString(), "InvalidTransitionError: " + message);
    }
}

void TestQueue::queueEntryValue() {
    const QueueEntry entry(7, S::inConsult);
    QCOMPARE(entry.toString(), QStringLiteral("QueueEntry(7, IN_CONSULT)"));
    QCOMPARE(entry, QueueEntry(7, S::inConsult));
    // Equal entries must hash alike for hashed containers to find them. Distinct hashes below are
    // more than such containers require, but they show that both the number and the status feed
    // the hash.
    QCOMPARE(qHash(entry), qHash(QueueEntry(7, S::inConsult)));
    QVERIFY(entry != QueueEntry(7, S::called));
    QVERIFY(entry != QueueEntry(8, S::inConsult));
    QVERIFY(qHash(entry) != qHash(QueueEntry(7, S::called)));
    QVERIFY(qHash(entry) != qHash(QueueEntry(8, S::inConsult)));
}

void TestQueue::nowServing_data() {
    QTest::addColumn<QList<QueueEntry>>("entries");
    QTest::addColumn<std::optional<qint64>>("expected");
    // A typed empty optional, because the streamed value's type must match the column's; a bare
    // std::nullopt would not.
    const std::optional<qint64> none;

    QTest::newRow("empty") << QList<QueueEntry>{} << none;
    QTest::newRow("consult after a called token wins")
        << QList<QueueEntry>{{3, S::called}, {5, S::inConsult}} << std::optional<qint64>(5);
    QTest::newRow("earliest called in list order, not smallest")
        << QList<QueueEntry>{{4, S::called}, {2, S::called}} << std::optional<qint64>(4);
    // The called token 1 comes first but loses to any consult, and of the two consults 9 is picked
    // over 6 for standing earlier in the list.
    QTest::newRow("earliest consult in list order")
        << QList<QueueEntry>{{1, S::called}, {9, S::inConsult}, {6, S::inConsult}} << std::optional<qint64>(9);
    QTest::newRow("nobody called or consulting")
        << QList<QueueEntry>{{1, S::waiting}, {2, S::completed}, {3, S::skipped}, {4, S::cancelled}} << none;
}

void TestQueue::nowServing() {
    QFETCH(QList<QueueEntry>, entries);
    QFETCH(std::optional<qint64>, expected);
    // The qualification is needed: inside the class, the slot of the same name hides the free
    // function.
    QCOMPARE(qv::domain::nowServing(entries), expected);
}

void TestQueue::nextToCall_data() {
    QTest::addColumn<QList<QueueEntry>>("entries");
    QTest::addColumn<std::optional<qint64>>("expected");
    const std::optional<qint64> none;

    QTest::newRow("empty") << QList<QueueEntry>{} << none;
    QTest::newRow("smallest waiting, whatever the order")
        << QList<QueueEntry>{{9, S::waiting}, {4, S::waiting}, {2, S::completed}} << std::optional<qint64>(4);
    // Token 3 is the smallest but is already called, so only 12 and 7 compete and 7 wins.
    QTest::newRow("returned-to-queue token ahead of later ones")
        << QList<QueueEntry>{{12, S::waiting}, {3, S::called}, {7, S::waiting}} << std::optional<qint64>(7);
    QTest::newRow("no waiting entry")
        << QList<QueueEntry>{{1, S::called}, {2, S::inConsult}, {3, S::skipped}, {4, S::cancelled}} << none;
}

void TestQueue::nextToCall() {
    QFETCH(QList<QueueEntry>, entries);
    QFETCH(std::optional<qint64>, expected);
    QCOMPARE(qv::domain::nextToCall(entries), expected);
}

void TestQueue::nextTokenNumber_data() {
    QTest::addColumn<qint64>("sessionLast");
    QTest::addColumn<qint64>("highestIssued");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("first token of an empty session") << qint64(0) << qint64(0) << qint64(1);
    QTest::newRow("session number ahead") << qint64(5) << qint64(3) << qint64(6);
    QTest::newRow("issued tokens ahead") << qint64(2) << qint64(7) << qint64(8);
    // A negative session number is tolerated when the highest issued number is not negative: the
    // larger of -1 and 0 is 0, so the next number is 1.
    QTest::newRow("negative session number outweighed") << qint64(-1) << qint64(0) << qint64(1);
    QTest::newRow("very negative session number") << std::numeric_limits<qint64>::min() << qint64(41) << qint64(42);
}

void TestQueue::nextTokenNumber() {
    QFETCH(qint64, sessionLast);
    QFETCH(qint64, highestIssued);
    QFETCH(qint64, expected);
    QCOMPARE(nextTokenNumberFrom(sessionLast, highestIssued), expected);
    // The two-argument form must agree with taking the larger number and asking for the one after
    // it.
    QCOMPARE(qv::domain::nextTokenNumber(std::max(sessionLast, highestIssued)), expected);
}

void TestQueue::negativeNumbersAreRefused_data() {
    QTest::addColumn<qint64>("sessionLast");
    QTest::addColumn<qint64>("highestIssued");
    QTest::addColumn<QString>("message");
    QTest::newRow("negative highest issued")
        << qint64(4) << qint64(-1) << "highestIssued must be a non-negative integer, got -1";
    // Both inputs are negative, and the message naming -2 rather than -9 shows which check comes
    // first.
    QTest::newRow("highest issued checked before session number")
        << qint64(-9) << qint64(-2) << "highestIssued must be a non-negative integer, got -2";
    // One more than the largest qint64 would overflow, so the call must refuse instead of wrapping
    // round.
    QTest::newRow("no number after the largest") << std::numeric_limits<qint64>::max() << qint64(0)
                                                 << "lastTokenNumber has no next token number, got 9223372036854775807";
}

void TestQueue::negativeNumbersAreRefused() {
    QFETCH(qint64, sessionLast);
    QFETCH(qint64, highestIssued);
    QFETCH(QString, message);
    try {
        nextTokenNumberFrom(sessionLast, highestIssued);
        QFAIL("no error");
    } catch (const RangeError& error) {
        QCOMPARE(error.message(), message);
    }
}

void TestQueue::lastNumberMustBeNonNegative() {
    try {
        // Called directly because the two-argument form refuses a negative highestIssued, so the
        // larger of its inputs is never negative.
        qv::domain::nextTokenNumber(-3);
        QFAIL("no error");
    } catch (const RangeError& error) {
        QCOMPARE(error.message(), QStringLiteral("lastTokenNumber must be a non-negative integer, got -3"));
    }
}

void TestQueue::sessionDateFollowsLocalMidnight_data() {
    // POSIX zone strings count west as positive: "LINT-14" is fourteen hours ahead of UTC.
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("localMidnight");
    QTest::addColumn<QString>("dayBefore");
    QTest::addColumn<QString>("dayAfter");
    // Midnight starting 5 March at UTC+14 is 10:00 UTC on 4 March. A minute earlier is 23:59 local
    // on the 4th, a minute later 00:01 on the 5th, though UTC reads the 4th both times.
    QTest::newRow("UTC+14, UTC still on the previous day")
        << QByteArray("LINT-14") << utcMs(2025, 3, 4, 10) << "2025-03-04"
        << "2025-03-05";
    QTest::newRow("UTC-11, UTC already on the next day")
        << QByteArray("SST+11") << utcMs(2025, 3, 5, 11) << "2025-03-04"
        << "2025-03-05";
    // 18:30 UTC plus 5:30 is midnight, so day, month and year all roll over together.
    QTest::newRow("India, half-hour offset, across a year end")
        << QByteArray("IST-5:30") << utcMs(2024, 12, 31, 18, 30) << "2024-12-31"
        << "2025-01-01";
}

void TestQueue::sessionDateFollowsLocalMidnight() {
    QFETCH(QByteArray, zone);
    QFETCH(qint64, localMidnight);
    QFETCH(QString, dayBefore);
    QFETCH(QString, dayAfter);

    // Has to be a named object so that it lives through both calls below; an unnamed temporary
    // would be destroyed at the semicolon.
    qv::test::TimeZoneScope scope(zone);
    QCOMPARE(sessionDateFor(localMidnight - kMinuteMs), dayBefore);
    QCOMPARE(sessionDateFor(localMidnight + kMinuteMs), dayAfter);
}

void TestQueue::sessionDatePadsEarlyYears() {
    qv::test::TimeZoneScope scope("UTC0");
    // The year is padded to four digits, giving 0999 rather than 999.
    QCOMPARE(sessionDateFor(utcMs(999, 7, 4, 12)), QStringLiteral("0999-07-04"));
    // One minute before the epoch, so the input is -60000: negative times must still give the
    // right day.
    QCOMPARE(sessionDateFor(utcMs(1969, 12, 31, 23, 59)), QStringLiteral("1969-12-31"));
}

// Supplies main() without needing a GUI. The moc file is included after it because the Q_OBJECT
// class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestQueue)
#include "test_queue.moc"
