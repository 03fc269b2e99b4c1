// The day report's route over loopback with a paired tablet: the permission decides, the
// query changes nothing, and the figures arrive as the counter counts them.

#include "lan/lan_server.h"

#include "lan/loopback_server.h"
#include "services/reception/day_report_figures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace qv;
using qv::test::byUser;
using qv::test::figures;
using qv::test::headline;

namespace {

// In the POSIX form the offset is what must be added to local time to reach UTC, so the minus sign
// puts this zone five and a half hours ahead of UTC, not behind it.
const QByteArray kIndia = QByteArrayLiteral("IST-5:30");

} // namespace

class TestLanDayReport : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::test::TimeZoneScope> zone;

private slots:
    // Runs after the test function even when a failed QCOMPARE has returned from it early, which
    // is why the zone sits in a member: a changed zone cannot leak into whatever runs next.
    void cleanup() { zone.reset(); }

    // Over loopback with a paired tablet: the permission decides, the query changes nothing.
    void routeOverLoopback() {
        // Set before the fixture and the server are built, so that they are made and used under
        // this one zone.
        zone = std::make_unique<qv::test::TimeZoneScope>(kIndia);
        qv::test::useTestPaths();
        qv::test::LanFixture lf;
        qv::test::LoopbackServer loopback(lf);
        loopback.addUser(QStringLiteral("acc-1"), QStringLiteral("[\"ACCOUNTANT\"]"));
        loopback.addUser(QStringLiteral("ph-1"), QStringLiteral("[\"PHARMACIST\"]"));
        loopback.addPaidBill(QStringLiteral("b-1"), 1234);
        const auto get = [&loopback](const QByteArray& path, const QString& user) {
            return loopback.send("GET", path, user);
        };

        const qv::test::RawReply plain = get("/reports/day", QStringLiteral("acc-1"));
        QVERIFY2(plain.status == 200, plain.body.constData());
        const QJsonObject report = QJsonDocument::fromJson(plain.body).object();
        // The single paid bill is the whole day, so its 1234 has to appear both in the headline
        // and against CASH.
        QCOMPARE(headline(report), figures(1, 1, 1234, 0, {{"CASH", 1234}}));
        QCOMPARE(byUser(report.value(QStringLiteral("pharmacists")))
                     .value(QStringLiteral("ph-1"))
                     .value(QStringLiteral("name"))
                     .toString(),
                 QStringLiteral("Name of ph-1"));
        const qv::test::RawReply queried = get("/reports/day?day=2020-01-01&from=0&to=1", QStringLiteral("acc-1"));
        QCOMPARE(queried.status, 200);
        // Compared byte for byte: had the day or the from and to bounds been used, the bill stored
        // above would have dropped out of the reply.
        QCOMPARE(queried.body, plain.body);

        const qv::test::RawReply refused = get("/reports/day", QStringLiteral("ph-1"));
        QCOMPARE(refused.status, 403);
        QCOMPARE(QJsonDocument::fromJson(refused.body).object().value(QStringLiteral("error")).toString(),
                 QStringLiteral("NOT_ALLOWED"));
    }
};

QTEST_GUILESS_MAIN(TestLanDayReport)
#include "test_lan_day_report.moc"
