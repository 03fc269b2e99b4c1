// The clinic computer announcing itself on a real network: with mDNS on and the LAN server
// on every address, a listener on the group sees the announcement with the port the server
// bound and stored, the clinic's long name does not stop it, and the wipe says goodbye.
// Runs only inside the private network namespace that tests/support/netns_run.sh makes
// (veth pair qv0/qv1, 10.77.0.1 and 10.77.0.2); anywhere else it skips without a socket.

#include "app/app_fixture.h"
#include "db/state_keys.h"
#include "lan/mdns/mdns_responder.h"
#include "support/lan_client.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTest>
#include <QUdpSocket>

#include <unistd.h>

using namespace qv;

namespace {

// Every datagram that reaches the group on both veth ends, sharing port 5353.
class GroupListener : public QObject {
public:
    bool start() {
        if (!m_socket.bind(QHostAddress::AnyIPv4, lan::MdnsResponder::kPort, QUdpSocket::ShareAddress))
            return false;
        for (const char* name : {"qv0", "qv1"})
            m_socket.joinMulticastGroup(lan::MdnsResponder::group(), QNetworkInterface::interfaceFromName(name));
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram d = m_socket.receiveDatagram();
                if (d.senderPort() == lan::MdnsResponder::kPort)
                    received.append(d.data());
            }
        });
        return true;
    }
    int copiesOf(const QByteArray& bytes) const { return int(received.count(bytes)); }

    QList<QByteArray> received;

private:
    QUdpSocket m_socket;
};

QByteArray goodbyeOf(const lan::ClinicAdvertisement& ad) {
    QList<lan::Record> records = ad.all();
    for (lan::Record& r : records)
        r.ttl = 0;
    return lan::buildResponse(records);
}

} // namespace

class ServedMdnsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        const bool wrapped = qEnvironmentVariable("QV_NETNS_TEST") == QLatin1String("1");
        char link[128];
        const ssize_t length = ::readlink("/proc/self/ns/net", link, sizeof link);
        const QString own = QString::fromLatin1(link, length > 0 ? length : 0);
        const QString host = qEnvironmentVariable("QV_HOST_NETNS");
        if (!wrapped || own.isEmpty() || host.isEmpty() || own == host)
            QSKIP("runs only inside the namespace of tests/support/netns_run.sh");
        test::useTestPaths();
    }

    void announcesTheStoredPortAndSaysGoodbyeAtTheWipe() {
        GroupListener group;
        QVERIFY(group.start());

        test::AppFixture f;
        // Longer than the 63 bytes of one DNS label.
        const db::ClinicIdentity clinic{test::kClinic.tenantId, QStringLiteral("SUN"),
                                        QStringLiteral("Sunrise Family Clinic and Diagnostic Centre of the Eastern "
                                                       "Hills, Ward Seven")};
        f.saveIdentity(clinic);
        f.storeKeys();
        f.writeState(db::stateKeys::kLanPort, "0");
        app::DoctorEnvironment environment = f.environment();
        environment.lanAddress = QHostAddress(QHostAddress::AnyIPv4);
        environment.mdns = true;
        std::unique_ptr<app::DoctorServices> services =
            test::waitFor(app::DoctorServices::open(f.db, environment), 30000);
        test::waitFor(services->lanServing().serveCounter(), 30000);

        QVERIFY(services->lanServing().lan());
        const int port = *services->lanServing().lanPort();
        QCOMPARE(f.readState(db::stateKeys::kLanPort), QString::number(port));
        QVERIFY(services->lanServing().mdns());
        const lan::ClinicAdvertisement ad = services->lanServing().mdns()->advertisement();
        QCOMPARE(int(ad.port), port);
        QVERIFY(ad.instance.toUtf8().size() <= 63);
        QTRY_VERIFY_WITH_TIMEOUT(group.copiesOf(lan::buildResponse(ad.all())) > 0, 5000);
        QCOMPARE(test::exchangeAsync(port, test::requestBytes("GET", "/health")).status, 200);
        const QStringList addresses = test::waitFor(services->lanServing().lanAddresses());
        QVERIFY2(addresses.contains(QStringLiteral("10.77.0.1:%1").arg(port)), qPrintable(addresses.join(' ')));

        test::waitFor(services->computerWipe().wipeForNewClinic(), 30000);
        QVERIFY(!services->lanServing().mdns());
        QTRY_VERIFY_WITH_TIMEOUT(group.copiesOf(goodbyeOf(ad)) > 0, 5000);
    }

    // A reopen's composition takes over the clinic's name on the network: the one it replaces
    // says goodbye and lets the port go, and only then does the new one announce that port.
    void aHandedOverClinicIsAnnouncedAgainByTheNext() {
        GroupListener group;
        QVERIFY(group.start());

        test::AppFixture f;
        f.makeReady();
        f.writeState(db::stateKeys::kLanPort, "0");
        app::DoctorEnvironment environment = f.environment();
        environment.lanAddress = QHostAddress(QHostAddress::AnyIPv4);
        environment.mdns = true;
        std::unique_ptr<app::DoctorServices> first = test::waitFor(app::DoctorServices::open(f.db, environment), 30000);
        test::waitFor(first->lanServing().serveCounter(), 30000);
        QVERIFY(first->lanServing().mdns());
        const lan::ClinicAdvertisement ad = first->lanServing().mdns()->advertisement();
        const QByteArray announcement = lan::buildResponse(ad.all());
        QTRY_VERIFY_WITH_TIMEOUT(group.copiesOf(announcement) > 0, 5000);

        std::unique_ptr<app::DoctorServices> next = test::waitFor(app::DoctorServices::open(f.db, environment), 30000);
        test::waitFor(first->lanServing().handOver(), 30000);
        QVERIFY(!first->lanServing().mdns());
        QTRY_VERIFY_WITH_TIMEOUT(group.copiesOf(goodbyeOf(ad)) > 0, 5000);
        const qsizetype heardBefore = group.received.size();

        test::waitFor(next->lanServing().serveCounter(), 30000);
        QCOMPARE(next->lanServing().lanPort(), std::optional<int>(ad.port));
        QVERIFY(next->lanServing().mdns());
        QCOMPARE(next->lanServing().mdns()->advertisement().port, ad.port);
        QTRY_VERIFY_WITH_TIMEOUT(group.received.mid(heardBefore).count(announcement) > 0, 5000);
        QCOMPARE(test::exchangeAsync(ad.port, test::requestBytes("GET", "/health")).status, 200);
    }
};

QTEST_GUILESS_MAIN(ServedMdnsTest)
#include "test_served_mdns.moc"
