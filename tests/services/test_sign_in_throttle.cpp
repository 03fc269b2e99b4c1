// The sign-in throttle shared by the desk and the LAN: how the wait grows with refusals, and
// how attempts still under way hold their places.

#include "services/sign_in_throttle.h"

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
};

QTEST_GUILESS_MAIN(SignInThrottleTest)
#include "test_sign_in_throttle.moc"
