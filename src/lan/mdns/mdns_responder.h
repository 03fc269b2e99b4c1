#pragma once

// Lets tablets find this computer: announces the clinic's LAN API by multicast DNS under
// "_quorvanta._tcp.local" and answers queries for the service, its instance, the host
// name and the service list. IPv4 only; no probing and no known-answer suppression.

#include "lan/mdns/dns_message.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QUdpSocket;

namespace qv::lan {

// One network interface as the responder sees it.
struct LocalInterface {
    QString name; // the name people see ("Wi-Fi", "vEthernet (WSL)", "eth0")
    bool loopback = false;
    QStringList ipv4; // dotted decimal, in the platform's order, link-local included
};

// Lists the interfaces; throws when the platform refuses. Injected so that address choice
// can be tested without a network.
using InterfaceLister = std::function<QList<LocalInterface>()>;

// The platform's own listing.
QList<LocalInterface> systemInterfaces();

// The IPv4 addresses to announce: the private addresses of ordinary interfaces, else those
// of virtual ones (VM, container and VPN adapters), else the link-local ones. Loopback and
// public addresses are never announced. A failure of the listing reaches the caller.
QStringList localAddresses(const InterfaceLister& interfaces = systemInterfaces);

// Whether a dotted IPv4 text lies in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool isPrivate(const QString& address);

// The TXT keys a tablet reads: code, version, port and api, in that order.
TxtEntries txtRecordFor(const QString& code, quint16 port);

// "quorvanta-" and the clinic code reduced to lower-case letters, digits and single
// dashes ("AB_12" gives "quorvanta-ab-12"), or "quorvanta-clinic" when nothing is left.
QString hostLabelFor(const QString& code);

// The service instance label: the trimmed clinic name, "Quorvanta clinic" when blank, cut
// at a character boundary to the 63 bytes of UTF-8 that a DNS label can hold.
QString instanceLabelFor(const QString& name);

QStringList mdnsServiceName();      // _quorvanta._tcp.local
QStringList dnsSdServiceListName(); // _services._dns-sd._udp.local

// What is announced. The records are built afresh from these fields each time.
struct ClinicAdvertisement {
    QString instance;
    QString hostLabel;
    quint16 port = 0;
    TxtEntries txt;
    QStringList addresses;

    QStringList instanceName() const;
    QStringList hostName() const;
    Record ptr() const;
    Record srv() const;
    Record txtRecord() const;
    QList<Record> aRecords() const;
    QList<Record> all() const; // ptr, srv, txtRecord, then the A records
    Record serviceListPtr() const;
};

ClinicAdvertisement advertisementFor(const QStringList& addresses, const QString& code, const QString& name,
                                     quint16 port);

// The records one question gets (type 255 asks for every type; names ignore case).
QList<Record> answersFor(const ClinicAdvertisement& advertisement, const Question& question);

// The response to one datagram: none for anything that is not a readable query or that
// asks for nothing we hold. `unicast` tells that a copy also goes to the querier.
struct MdnsReply {
    QByteArray message;
    bool unicast = false;
};
std::optional<MdnsReply> replyTo(const ClinicAdvertisement& advertisement, const QByteArray& datagram);

// When announcements repeat, and how long the goodbye is given before the socket closes.
struct MdnsTimings {
    std::chrono::milliseconds firstRepeat{1000};
    std::chrono::milliseconds secondRepeat{3000};
    std::chrono::milliseconds period{900 * 1000};
    std::chrono::milliseconds goodbyeWait{120};
};

class MdnsResponder;

// A running responder, or none with the reason the caller can log.
struct MdnsStart {
    std::unique_ptr<MdnsResponder> responder;
    QString reason;
};

// Picks the addresses, builds the advertisement and starts a responder. Never throws: a
// listing, record or socket failure gives none, so the LAN server runs on without mDNS.
MdnsStart advertise(const QString& code, const QString& name, quint16 port,
                    const InterfaceLister& interfaces = systemInterfaces, const MdnsTimings& timings = {});

// The responder on UDP port 5353, on the UI loop.
class MdnsResponder : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kPort = 5353;
    static QHostAddress group(); // 224.0.0.251

    // Binds, joins the group and starts announcing; none with a reason when it cannot.
    static MdnsStart start(const ClinicAdvertisement& advertisement,
                           const InterfaceLister& interfaces = systemInterfaces, const MdnsTimings& timings = {});

    ~MdnsResponder() override;

    // Sends the goodbye (every record with TTL 0) once, lets it leave, then releases the
    // socket. A second call does nothing.
    QCoro::Task<void> stop();

    const ClinicAdvertisement& advertisement() const { return m_advertisement; }
    // The interfaces the group was joined on (empty when only the default one was).
    const QList<LocalInterface>& joinedInterfaces() const { return m_joined; }

private:
    MdnsResponder(QUdpSocket* socket, ClinicAdvertisement advertisement, QList<LocalInterface> joined,
                  MdnsTimings timings);
    static QList<LocalInterface> multicastInterfaces(const InterfaceLister& interfaces);
    void listen();
    void handle(const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort);
    void announce();
    void announceOnce();
    void send(const QByteArray& message, const QHostAddress& address, quint16 port);
    void release();

    QUdpSocket* m_socket; // owned through the QObject tree
    ClinicAdvertisement m_advertisement;
    QList<LocalInterface> m_joined;
    MdnsTimings m_timings;
    QTimer m_periodic;
    bool m_stopped = false;
};

} // namespace qv::lan
