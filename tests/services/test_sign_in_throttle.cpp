// The sign-in throttle shared by the desk and the LAN: how the wait grows with refusals, how
// attempts still under way hold their places, and the runs by name kept over a restart.

#include "services/sign_in_throttle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <vector>

using qv::services::SignInThrottle;

class SignInThrottleTest : public QObject {
    Q_OBJECT

private slots:
    void waitsDoubleUpToFifteenMinutes() {
        QCOMPARE(SignInThrottle::waitAfter(4), 0);
        QCOMPARE(SignInThrottle::waitAfter(5), 30'000);
        QCOMPARE(SignInThrottle::waitAfter(6), 60'000);
        QCOMPARE(SignInThrottle::waitAfter(9), 480'000);
        QCOMPARE(SignInThrottle::waitAfter(10), 900'000);
        QCOMPARE(SignInThrottle::waitAfter(1000), 900'000);
        SignInThrottle throttle;
        const QString name = QStringLiteral("u1");
        qint64 now = 0;
        for (int i = 0; i < 5; ++i)
            throttle.recordRefusal(name, std::nullopt, now);
        QVERIFY(throttle.refused(name, std::nullopt, now + 29'999));
        now += 30'000;
        QVERIFY(!throttle.refused(name, std::nullopt, now));
        throttle.recordRefusal(name, std::nullopt, now);
        QVERIFY(throttle.refused(name, std::nullopt, now + 59'999));
        QVERIFY(!throttle.refused(name, std::nullopt, now + 60'000));
    }

    // The desk's sentence names the wait left, rounded up: to the whole second under a
    // minute, to the whole minute from there, one of each in the singular.
    void theLockSentenceNamesTheWaitRoundedUp_data() {
        QTest::addColumn<qint64>("waitMs");
        QTest::addColumn<QString>("wait");
        QTest::newRow("30 s") << qint64(30'000) << "30 seconds";
        QTest::newRow("a moment under 30 s") << qint64(29'001) << "30 seconds";
        QTest::newRow("a moment over 30 s") << qint64(30'001) << "31 seconds";
        QTest::newRow("the last moment") << qint64(1) << "1 second";
        QTest::newRow("nothing left") << qint64(0) << "1 second";
        QTest::newRow("just under a minute") << qint64(59'001) << "1 minute";
        QTest::newRow("a minute") << qint64(60'000) << "1 minute";
        QTest::newRow("90 s") << qint64(90'000) << "2 minutes";
        QTest::newRow("two minutes and a moment") << qint64(120'001) << "3 minutes";
        QTest::newRow("15 min") << qint64(900'000) << "15 minutes";
    }
    void theLockSentenceNamesTheWaitRoundedUp() {
        QFETCH(qint64, waitMs);
        QFETCH(QString, wait);
        QCOMPARE(qv::services::tooManyAttemptsSentence(waitMs),
                 QStringLiteral("Too many attempts. Try again in ") + wait + QStringLiteral("."));
    }

    // The wait left is the longer of the name's and the address's locks, counted down on the
    // caller's clock; nothing once both are over, and nothing for attempts that only hold
    // places while others are checked.
    void theWaitLeftIsTheLongerLock() {
        SignInThrottle throttle;
        const QString name = QStringLiteral("asha");
        const QString address = QStringLiteral("10.0.0.7");
        QCOMPARE(throttle.lockedFor(name, address, 0), 0);
        for (int i = 0; i < SignInThrottle::kFreeRefusals; ++i)
            throttle.recordRefusal(name, std::nullopt, 0);
        QCOMPARE(throttle.lockedFor(name, std::nullopt, 0), 30'000);
        QCOMPARE(throttle.lockedFor(name, std::nullopt, 10'000), 20'000);
        QCOMPARE(throttle.lockedFor(QStringLiteral("mira"), std::nullopt, 0), 0);
        // The address's own run, longer than the name's, counts for the name from there.
        for (int i = 0; i <= SignInThrottle::kFreeRefusals; ++i)
            throttle.recordRefusal(QStringLiteral("guess-%1").arg(i), address, 10'000);
        QCOMPARE(throttle.lockedFor(name, address, 10'000), 60'000);
        QCOMPARE(throttle.lockedFor(name, std::nullopt, 10'000), 20'000);
        QCOMPARE(throttle.lockedFor(name, address, 70'000), 0);

        std::vector<SignInThrottle::Attempt> open;
        for (int i = 0; i < SignInThrottle::kFreeRefusals; ++i)
            open.push_back(std::move(*throttle.begin(QStringLiteral("pooja"), std::nullopt, 0)));
        QVERIFY(throttle.refused(QStringLiteral("pooja"), std::nullopt, 0));
        QCOMPARE(throttle.lockedFor(QStringLiteral("pooja"), std::nullopt, 0), 0);
    }

    // Attempts that end without a verdict give their place back; a success clears the name
    // while other attempts are still under way, and the table stays bounded.
    void attemptsUnderWay() {
        SignInThrottle throttle;
        const QString name = QStringLiteral("u1");
        std::vector<SignInThrottle::Attempt> open;
        for (int i = 0; i < SignInThrottle::kFreeRefusals; ++i) {
            auto attempt = throttle.begin(name, QStringLiteral("10.0.0.%1").arg(i), 0);
            QVERIFY(attempt);
            open.push_back(std::move(*attempt));
        }
        QVERIFY(!throttle.begin(name, QStringLiteral("10.0.0.99"), 0));
        open.pop_back(); // ended without a verdict
        auto again = throttle.begin(name, QStringLiteral("10.0.0.98"), 0);
        QVERIFY(again);
        again->succeeded();
        // The others are still under way and still count.
        auto fifth = throttle.begin(name, QStringLiteral("10.0.0.97"), 0);
        QVERIFY(fifth);
        open.push_back(std::move(*fifth));
        QVERIFY(!throttle.begin(name, QStringLiteral("10.0.0.96"), 0));
        for (SignInThrottle::Attempt& attempt : open)
            attempt.refused(1);
        QVERIFY(throttle.refused(name, std::nullopt, 1));
        open.clear();

        for (int i = 0; i < 3 * SignInThrottle::kMaxEntries; ++i) {
            auto attempt = throttle.begin(QStringLiteral("name-%1").arg(i), std::nullopt, 10 + i);
            QVERIFY(attempt);
            attempt->refused(10 + i);
        }
        QVERIFY(throttle.size() <= SignInThrottle::kMaxEntries);
    }

    // The runs counted by name go into the saved text after every refusal and success, and a
    // throttle made afresh (a restart) that takes it back turns the name away just as long,
    // and doubles the next wait as the first would have. Addresses are not kept; text that
    // is not a saved run changes nothing; a later run wins over an earlier one.
    void runsByNameOutlastARestart_data() {
        QTest::addColumn<QString>("taken");     // what the fresh throttle takes back
        QTest::addColumn<bool>("asaLocked");    // "asa" is turned away at 29.999 s
        QTest::addColumn<qint64>("nextWaitMs"); // the wait after one more refusal at 30 s
        QTest::newRow("as saved") << "saved" << true << qint64(60'000);
        QTest::newRow("nothing") << "" << false << qint64(0);
        QTest::newRow("not json") << "{refusals" << false << qint64(0);
        QTest::newRow("not a run") << R"({"u:asa":"five"})" << false << qint64(0);
        QTest::newRow("an address") << R"({"a:10.0.0.1":[5,0]})" << false << qint64(0);
        QTest::newRow("an earlier run than the counted one") << "earlier" << true << qint64(60'000);
        // Saved while the clock ran a day ahead: locked from now, not until then.
        QTest::newRow("a run saved ahead of the clock") << R"({"u:asa":[5,86400000]})" << true << qint64(60'000);
    }
    void runsByNameOutlastARestart() {
        QFETCH(QString, taken);
        QFETCH(bool, asaLocked);
        QFETCH(qint64, nextWaitMs);
        SignInThrottle throttle;
        QStringList told;
        throttle.setOnNamesChanged([&told](const QString& saved) { told << saved; });
        for (int i = 0; i < SignInThrottle::kFreeRefusals; ++i)
            throttle.begin(QStringLiteral(" Asa "), QStringLiteral("10.0.0.1"), 0)->refused(0);
        throttle.begin(QStringLiteral("mira"), std::nullopt, 0)->succeeded();
        QCOMPARE(told.size(), SignInThrottle::kFreeRefusals + 1);
        QCOMPARE(told.last(), throttle.savedNames());
        QCOMPARE(QJsonDocument::fromJson(throttle.savedNames().toUtf8()).object(),
                 (QJsonObject{{"u:asa", QJsonArray{5, 0}}}));

        SignInThrottle restarted;
        if (taken == QLatin1String("earlier")) {
            // Counted here already, later: the saved earlier run does not replace it.
            for (int i = 0; i < SignInThrottle::kFreeRefusals; ++i)
                restarted.recordRefusal(QStringLiteral("asa"), std::nullopt, 0);
            restarted.restoreNames(QStringLiteral(R"({"u:asa":[9,-1000000]})"), 0);
        } else {
            restarted.restoreNames(taken == QLatin1String("saved") ? throttle.savedNames() : taken, 0);
        }
        QCOMPARE(restarted.lockedOut(QStringLiteral("asa"), std::nullopt, 29'999), asaLocked);
        QVERIFY(!restarted.lockedOut(QStringLiteral("mira"), std::nullopt, 0));
        QVERIFY(!restarted.lockedOut(QStringLiteral("someone"), QStringLiteral("10.0.0.1"), 0));
        restarted.recordRefusal(QStringLiteral("asa"), std::nullopt, 30'000);
        if (nextWaitMs > 0)
            QVERIFY(restarted.lockedOut(QStringLiteral("asa"), std::nullopt, 30'000 + nextWaitMs - 1));
        QVERIFY(!restarted.lockedOut(QStringLiteral("asa"), std::nullopt, 30'000 + nextWaitMs));
    }
};

QTEST_GUILESS_MAIN(SignInThrottleTest)
#include "test_sign_in_throttle.moc"
