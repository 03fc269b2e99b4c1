// The responder on a real network: announcements, answers on the group and to the
// querier, garbage, the goodbye and start failures. Runs only inside the private network
// namespace that tests/support/netns_run.sh makes (veth pair qv0/qv1, 10.77.0.1 and
// 10.77.0.2); anywhere else it skips without opening a socket.

#include "lan/mdns/mdns_responder.h"

#include "lan/mdns/dns_query.h"
#include "support/test_support.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTest>
#include <QUdpSocket>

#include <random>

#include <unistd.h>

using namespace qv::lan;
using namespace std::chrono_literals;
using qv::test::dnsQuery;

namespace {

const MdnsTimings kQuick{100ms, 300ms, 3600s, 120ms};

struct Received {
    QByteArray data;
    QHostAddress sender;
    int senderPort = 0;
};

// A UDP socket that keeps every datagram it receives.
class Collector : public QObject {
public:
    explicit Collector(QUdpSocket* socket)
        : m_socket(socket) {
        m_socket->setParent(this);
        connect(m_socket, &QUdpSocket::readyRead, this, [this] {
            while (m_socket->hasPendingDatagrams()) {
                const QNetworkDatagram d = m_socket->receiveDatagram();
                received.append({d.data(), d.senderAddress(), d.senderPort()});
            }
        });
    }

    // Sharing port 5353 with the responder and joined to the group on both veth ends.
    static std::unique_ptr<Collector> onGroup() {
        auto* socket = new QUdpSocket;
        if (!socket->bind(QHostAddress::AnyIPv4, MdnsResponder::kPort, QUdpSocket::ShareAddress)) {
            delete socket;
            return nullptr;
        }
        for (const char* name : {"qv0", "qv1"})
            socket->joinMulticastGroup(MdnsResponder::group(), QNetworkInterface::interfaceFromName(name));
        socket->setMulticastInterface(QNetworkInterface::interfaceFromName("qv1"));
        return std::make_unique<Collector>(socket);
    }

    // An ephemeral port on qv0, sending to the group out of qv0.
    static std::unique_ptr<Collector> ephemeral() {
        auto* socket = new QUdpSocket;
        if (!socket->bind(QHostAddress("10.77.0.1"), 0)) {
            delete socket;
            return nullptr;
        }
        socket->setMulticastInterface(QNetworkInterface::interfaceFromName("qv0"));
        return std::make_unique<Collector>(socket);
    }

    void toGroup(const QByteArray& bytes) { m_socket->writeDatagram(bytes, MdnsResponder::group(), 5353); }

    // Datagrams with these exact bytes that came from port 5353 (the responder's port).
    int copiesOf(const QByteArray& bytes) const {
        int n = 0;
        for (const Received& r : received)
            n += r.data == bytes && r.senderPort == MdnsResponder::kPort;
        return n;
    }
    // Datagrams from port 5353 other than the given ones.
    QList<Received> fromResponderExcept(const QList<QByteArray>& known) const {
        QList<Received> others;
        for (const Received& r : received) {
            if (r.senderPort == MdnsResponder::kPort && !known.contains(r.data))
                others.append(r);
        }
        return others;
    }

    QList<Received> received;

private:
    QUdpSocket* m_socket;
};

QByteArray goodbyeOf(const ClinicAdvertisement& ad) {
    QList<Record> records = ad.all();
    for (Record& r : records)
        r.ttl = 0;
    return buildResponse(records);
}

std::unique_ptr<MdnsResponder> startResponder() {
    MdnsStart started = advertise("AB_12", "Sunrise Clinic", 8443, systemInterfaces, kQuick);
    if (!started.responder)
        qWarning("not started: %s", qPrintable(started.reason));
    return std::move(started.responder);
}

const QList<Question> kServiceQuestion{{{"_quorvanta", "_tcp", "local"}, dns::kTypePtr, false}};

} // namespace

class MdnsNetworkTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Never in the computer's own network namespace.
        const bool wrapped = qEnvironmentVariable("QV_NETNS_TEST") == QLatin1String("1");
        char link[128];
        const ssize_t length = ::readlink("/proc/self/ns/net", link, sizeof link);
        const QString own = QString::fromLatin1(link, length > 0 ? length : 0);
        const QString host = qEnvironmentVariable("QV_HOST_NETNS");
        if (!wrapped || own.isEmpty() || host.isEmpty() || own == host)
            QSKIP("runs only inside the namespace of tests/support/netns_run.sh");
        QVERIFY(QNetworkInterface::interfaceFromName("qv0").isValid());
        QVERIFY(QNetworkInterface::interfaceFromName("qv1").isValid());
    }

    void announcesThenSaysGoodbyeOnce() {
        auto group = Collector::onGroup();
        QVERIFY(group);
        std::unique_ptr<MdnsResponder> responder = startResponder();
        QVERIFY(responder);
        const ClinicAdvertisement ad = responder->advertisement();
        QCOMPARE(QSet<QString>(ad.addresses.begin(), ad.addresses.end()), (QSet<QString>{"10.77.0.1", "10.77.0.2"}));
        const int interfaces = static_cast<int>(responder->joinedInterfaces().size());
        QCOMPARE(interfaces, 2);

        // At once, after 100 ms and after 300 ms: three rounds, one copy out of each interface.
        const QByteArray announcement = buildResponse(ad.all());
        QTRY_COMPARE_WITH_TIMEOUT(group->copiesOf(announcement), 3 * interfaces, 3000);
        QSet<QString> senders;
        for (const Received& r : group->received)
            senders.insert(r.sender.toString());
        QCOMPARE(senders, (QSet<QString>{"10.77.0.1", "10.77.0.2"}));
        QTest::qWait(400);
        QCOMPARE(group->copiesOf(announcement), 3 * interfaces);

        // Two overlapping stops and a late one: one goodbye.
        const QByteArray goodbye = goodbyeOf(ad);
        QCoro::Task<void> first = responder->stop();
        qv::test::waitFor(responder->stop());
        qv::test::waitFor(std::move(first));
        qv::test::waitFor(responder->stop());
        QTRY_COMPARE(group->copiesOf(goodbye), interfaces);

        // Stopped: no more announcements or answers.
        // (The query itself comes back to the collector, which shares port 5353.)
        const QByteArray query = dnsQuery(9, kServiceQuestion);
        group->toGroup(query);
        // Gone round the group: the responder, had it still listened, heard it then.
        QTRY_VERIFY(group->copiesOf(query) > 0);
        QTest::qWait(400);
        QCOMPARE(group->copiesOf(goodbye), interfaces);
        QCOMPARE(group->fromResponderExcept({announcement, goodbye, query}).size(), 0);
    }

    void answersOnTheGroupAndToTheQuerier() {
        auto group = Collector::onGroup();
        auto querier = Collector::ephemeral();
        QVERIFY(group && querier);
        std::unique_ptr<MdnsResponder> responder = startResponder();
        QVERIFY(responder);
        const ClinicAdvertisement ad = responder->advertisement();
        const int interfaces = static_cast<int>(responder->joinedInterfaces().size());

        // From port 5353 without the unicast bit: one response, on the group only.
        const QByteArray fromGroup = dnsQuery(0x1111, kServiceQuestion);
        const QByteArray groupAnswer = replyTo(ad, fromGroup)->message;
        group->toGroup(fromGroup);
        QTRY_COMPARE(group->copiesOf(groupAnswer), interfaces);

        // From an ephemeral port without the bit: the querier hears nothing directly.
        const QByteArray plain = dnsQuery(0x2222, {{{"quorvanta-ab-12", "local"}, dns::kTypeA, false}});
        const QByteArray plainAnswer = replyTo(ad, plain)->message;
        querier->toGroup(plain);
        QTRY_COMPARE(group->copiesOf(plainAnswer), interfaces);

        // With the bit: the group and a copy straight to the querier's port.
        const QByteArray unicast = dnsQuery(0x3333, {{{"Sunrise Clinic", "_quorvanta", "_tcp", "local"}, 16, true}});
        const QByteArray unicastAnswer = replyTo(ad, unicast)->message;
        querier->toGroup(unicast);
        QTRY_COMPARE(group->copiesOf(unicastAnswer), interfaces);
        QTRY_COMPARE(querier->copiesOf(unicastAnswer), 1);
        QTest::qWait(200);
        QCOMPARE(querier->copiesOf(plainAnswer), 0);
        QCOMPARE(querier->copiesOf(unicastAnswer), 1);
        QCOMPARE(querier->received.size(), 1);

        qv::test::waitFor(responder->stop());
    }

    void ignoresGarbageAndAnswersAfterwards() {
        auto group = Collector::onGroup();
        auto sender = Collector::ephemeral();
        QVERIFY(group && sender);
        std::unique_ptr<MdnsResponder> responder = startResponder();
        QVERIFY(responder);
        const ClinicAdvertisement ad = responder->advertisement();

        const quint32 seed = QRandomGenerator::global()->generate();
        qInfo("garbage seed %u", seed);
        std::mt19937 random(seed);
        const QByteArray query = dnsQuery(0x4444, {{{"quorvanta-ab-12", "local"}, dns::kTypeAny, true},
                                                   {{"_quorvanta", "_tcp", "local"}, dns::kTypePtr, true}});
        for (int batch = 0; batch < 40; ++batch) {
            for (int i = 0; i < 100; ++i) {
                QByteArray bytes;
                switch (i % 4) {
                case 0: // random bytes
                    bytes.resize(random() % 601);
                    for (char& b : bytes)
                        b = static_cast<char>(random());
                    break;
                case 1: // a query cut short
                    bytes = query.left(static_cast<qsizetype>(random() % query.size()));
                    break;
                case 2: // a pointer loop in the first name
                    bytes = query;
                    bytes[12] = char(0xc0);
                    bytes[13] = char(12 + random() % 4);
                    break;
                default: // the query as a response, with a huge question count
                    bytes = query;
                    bytes[2] = char(0x84);
                    bytes[4] = char(0xff);
                    break;
                }
                sender->toGroup(bytes);
            }
            // Let the responder read the batch before the socket buffer overflows.
            QTest::qWait(5);
        }
        // A query after the garbage: once it is answered, the responder has read everything
        // sent before it, and answered none of it.
        sender->toGroup(query);
        const QByteArray answer = replyTo(ad, query)->message;
        QTRY_COMPARE(sender->copiesOf(answer), 1);
        QTRY_VERIFY(group->copiesOf(answer) > 0);
        QTest::qWait(200);
        const QByteArray announcement = buildResponse(ad.all());
        QCOMPARE(group->fromResponderExcept({announcement, answer}).size(), 0);
        QCOMPARE(sender->received.size(), 1);
        qv::test::waitFor(responder->stop());
    }

    void startFailuresGiveNone() {
        // Port 5353 held by a socket that does not share it.
        {
            QUdpSocket holder;
            QVERIFY(holder.bind(QHostAddress::AnyIPv4, MdnsResponder::kPort, QUdpSocket::DontShareAddress));
            const MdnsStart started = advertise("AB_12", "Sunrise Clinic", 8443, systemInterfaces, kQuick);
            QVERIFY(!started.responder);
            QVERIFY2(started.reason.startsWith("the mDNS socket could not be set up: bind to port 5353"),
                     qPrintable(started.reason));
        }
        const MdnsStart noListing = advertise("AB_12", "Sunrise Clinic", 8443,
                                              []() -> QList<LocalInterface> { throw std::runtime_error("refused"); });
        QVERIFY(!noListing.responder);
        QCOMPARE(noListing.reason, QStringLiteral("the network interfaces could not be listed: refused"));

        // The port is free again: a responder starts.
        std::unique_ptr<MdnsResponder> responder = startResponder();
        QVERIFY(responder);
        qv::test::waitFor(responder->stop());
    }
};

QTEST_GUILESS_MAIN(MdnsNetworkTest)
#include "test_mdns_network.moc"
