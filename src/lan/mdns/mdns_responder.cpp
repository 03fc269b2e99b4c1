/*
 * Announces a clinic's LAN API by multicast DNS and answers queries for it. advertise picks the
 * addresses and builds a ClinicAdvertisement; start encodes it once as a trial, then sets up the
 * socket, joins the group and hands both to a new responder. From there, incoming datagrams run
 * through handle and replyTo to send, while timers run through announceOnce to the same send.
 * Setting m_stopped shuts both paths before the goodbye goes out, and a null m_socket means that
 * the socket has been released.
 */
#include "lan/mdns/mdns_responder.h"

#include "lan/logging.h"

#include "qv/build_info.h"

#include <QCoroTimer>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::lan {

namespace {

// Seconds. Records that carry the host name or an address as their subject get the short 120, so a
// changed address or port leaves caches within two minutes; the others may stay for 75 minutes.
constexpr quint32 kTtlShared = 4500;
constexpr quint32 kTtlUnique = 120;
constexpr quint32 kGroupIpv4 = 0xe00000fb; // 224.0.0.251
constexpr int kMaxLabelBytes = 63;

// Keep these in lower case: the interface name is lowered before they are looked up as substrings,
// so "vEthernet (WSL)" matches "vethernet".
const char* const kVirtualInterfaceWords[] = {"vethernet",  "wsl",     "hyper-v", "vmware",   "vmnet",
                                              "virtualbox", "vboxnet", "docker",  "zerotier", "tailscale"};

bool isVirtualInterface(const QString& name) {
    const QString lower = name.toLower();
    for (const char* word : kVirtualInterfaceWords) {
        if (lower.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

bool asksFor(const Question& question, quint16 type) {
    return question.type == type || question.type == dns::kTypeAny;
}

bool holdsSameKind(const QList<Record>& records, const Record& record) {
    for (const Record& held : records) {
        if (held.type == record.type && sameName(held.name, record.name))
            return true;
    }
    return false;
}

// Reads errno, so it must run before any other call that could change it, such as close.
QString systemError(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// The raw address of a dotted IPv4 text, in network order; none when it is not one.
std::optional<in_addr> ipv4Raw(const QString& address) {
    // inet_pton returns 1 only when the text is a valid IPv4 address; 0 means that the text is
    // malformed.
    in_addr raw{};
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &raw) != 1)
        return std::nullopt;
    return raw;
}

// Joins or leaves the group on the interface that holds `address`, or on the default
// interface when there is none.
bool membership(int fd, int option, const std::optional<in_addr>& address) {
    // An address from ipv4Raw is already in network order and is passed on unchanged, while the
    // two constants are in host order and need htonl.
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(kGroupIpv4);
    request.imr_interface.s_addr = address ? address->s_addr : htonl(INADDR_ANY);
    return ::setsockopt(fd, IPPROTO_IP, option, &request, sizeof request) == 0;
}

// A UDP socket on 0.0.0.0:5353 that shares the port with other responders on this
// computer. Qt's own sharing flag does not set port reuse on Linux, so the options are set
// here before Qt takes the socket over. -1 with `error` set on failure.
int bindShared(bool reusePort, QString& error) {
    // The close-on-exec flag keeps child processes from inheriting the socket and holding the port
    // open.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = systemError("socket");
        return -1;
    }
    const int on = 1;
    const int ttl = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(MdnsResponder::kPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The steps run as one chain that ends at the first failure, so errno still belongs to the
    // step named in failed. The reuse options come before bind because they decide whether bind
    // may share a port that is already in use.
    const char* failed = nullptr;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        failed = "address reuse";
    else if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        failed = "port reuse";
    else if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
        failed = "time-to-live";
    else if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        failed = "bind to port 5353";
    if (failed) {
        // Taken before close, which may overwrite errno.
        error = systemError(failed);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Interfaces without an IPv4 address are listed too, with an empty ipv4. Callers that take the
// first address must filter them out, as multicastInterfaces does.
QList<LocalInterface> systemInterfaces() {
    QList<LocalInterface> result;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : interfaces) {
        LocalInterface local;
        local.name = interface.humanReadableName();
        local.loopback = interface.flags().testFlag(QNetworkInterface::IsLoopBack) ||
                         interface.type() == QNetworkInterface::Loopback;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                local.ipv4.append(entry.ip().toString());
        }
        result.append(local);
    }
    return result;
}

QStringList localAddresses(const InterfaceLister& interfaces) {
    QStringList preferred;
    QStringList virtualOnes;
    QStringList linkLocal;
    for (const LocalInterface& interface : interfaces()) {
        if (interface.loopback)
            continue;
        for (const QString& address : interface.ipv4) {
            if (address.startsWith(QLatin1String("127.")))
                continue;
            // Link-local addresses need their own test because isPrivate does not accept them. An
            // address that passes neither test is public and is dropped.
            if (address.startsWith(QLatin1String("169.254.")))
                linkLocal.append(address);
            else if (isPrivate(address))
                (isVirtualInterface(interface.name) ? virtualOnes : preferred).append(address);
        }
    }
    if (!preferred.isEmpty())
        return preferred;
    return virtualOnes.isEmpty() ? linkLocal : virtualOnes;
}

bool isPrivate(const QString& address) {
    const QList<QStringView> parts = QStringView(address).split(u'.');
    if (parts.size() != 4)
        return false;
    const int first = ipv4Part(parts[0]);
    const int second = ipv4Part(parts[1]);
    if (first < 0 || second < 0)
        return false;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

TxtEntries txtRecordFor(const QString& code, quint16 port) {
    return {
        {QStringLiteral("code"), code},
        {QStringLiteral("version"), QString::fromLatin1(kAppVersion)},
        {QStringLiteral("port"), QString::number(port)},
        {QStringLiteral("api"), QStringLiteral("/health")},
    };
}

// The length is not limited here. A code that pushes the label past 63 bytes is refused by the
// trial encoding in start.
QString hostLabelFor(const QString& code) {
    QString reduced;
    for (QChar c : code.toLower()) {
        const bool kept = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        if (kept)
            reduced.append(c);
        else if (!reduced.endsWith(u'-'))
            reduced.append(u'-');
    }
    while (reduced.startsWith(u'-'))
        reduced.remove(0, 1);
    while (reduced.endsWith(u'-'))
        reduced.chop(1);
    return QStringLiteral("quorvanta-") + (reduced.isEmpty() ? QStringLiteral("clinic") : reduced);
}

QString instanceLabelFor(const QString& name) {
    const QString fallback = QStringLiteral("Quorvanta clinic");
    const QString trimmed = name.trimmed();
    // The limit is in UTF-8 bytes and not in characters: 40 letters of two bytes each make 80
    // bytes and are cut after the 31st, at 62 bytes.
    if (trimmed.toUtf8().size() <= kMaxLabelBytes)
        return trimmed.isEmpty() ? fallback : trimmed;
    // Cut between user-perceived characters, so no letter loses its accent or half of a
    // surrogate pair.
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, trimmed);
    qsizetype cut = 0;
    // toNextBoundary returns -1 after the last boundary, which ends the loop. cut holds the last
    // boundary that still fitted, or 0 when even the first character is too long.
    for (qsizetype next = boundaries.toNextBoundary(); next > 0; next = boundaries.toNextBoundary()) {
        if (trimmed.left(next).toUtf8().size() > kMaxLabelBytes)
            break;
        cut = next;
    }
    // Trimmed again because the cut can fall right after a space.
    const QString label = trimmed.left(cut).trimmed();
    return label.isEmpty() ? fallback : label;
}

QStringList mdnsServiceName() {
    return {QStringLiteral("_quorvanta"), QStringLiteral("_tcp"), QStringLiteral("local")};
}

QStringList dnsSdServiceListName() {
    return {QStringLiteral("_services"), QStringLiteral("_dns-sd"), QStringLiteral("_udp"), QStringLiteral("local")};
}

// The clinic name is one label whatever it contains, so the dot in "Clinic No. 2" does not split
// it.
QStringList ClinicAdvertisement::instanceName() const {
    return QStringList{instance} + mdnsServiceName();
}

QStringList ClinicAdvertisement::hostName() const {
    return {hostLabel, QStringLiteral("local")};
}

// Cache flush stays off because several computers may each hold a PTR record under this shared
// service name; with it on, one clinic's announcement would push the others out of caches.
Record ClinicAdvertisement::ptr() const {
    return {mdnsServiceName(), dns::kTypePtr, kTtlShared, encodeName(instanceName()), false};
}

Record ClinicAdvertisement::srv() const {
    return {instanceName(), dns::kTypeSrv, kTtlUnique, srvData(port, hostName()), true};
}

Record ClinicAdvertisement::txtRecord() const {
    return {instanceName(), dns::kTypeTxt, kTtlShared, txtData(txt), true};
}

// One malformed address makes aData throw, and the whole list fails with it.
QList<Record> ClinicAdvertisement::aRecords() const {
    QList<Record> records;
    for (const QString& address : addresses)
        records.append({hostName(), dns::kTypeA, kTtlUnique, aData(address), true});
    return records;
}

QList<Record> ClinicAdvertisement::all() const {
    return QList<Record>{ptr(), srv(), txtRecord()} + aRecords();
}

// Not part of all(), so it goes out only as an answer to a question for the service list and is
// neither announced nor withdrawn in the goodbye.
Record ClinicAdvertisement::serviceListPtr() const {
    return {dnsSdServiceListName(), dns::kTypePtr, kTtlShared, encodeName(mdnsServiceName()), false};
}

ClinicAdvertisement advertisementFor(const QStringList& addresses, const QString& code, const QString& name,
                                     quint16 port) {
    // Filled by position, so the order must match the fields of ClinicAdvertisement. The code is
    // used twice: reduced in the host label, unchanged in the TXT entries.
    return {instanceLabelFor(name), hostLabelFor(code), port, txtRecordFor(code, port), addresses};
}

// The name picks at most one branch, and the type then picks records within it. A known name asked
// for a type not held, such as AAAA for the host, gives an empty list and so no reply.
QList<Record> answersFor(const ClinicAdvertisement& advertisement, const Question& question) {
    QList<Record> records;
    if (sameName(question.name, mdnsServiceName())) {
        if (asksFor(question, dns::kTypePtr))
            records.append(advertisement.ptr());
    } else if (sameName(question.name, advertisement.instanceName())) {
        if (asksFor(question, dns::kTypeSrv))
            records.append(advertisement.srv());
        if (asksFor(question, dns::kTypeTxt))
            records.append(advertisement.txtRecord());
    } else if (sameName(question.name, advertisement.hostName())) {
        if (asksFor(question, dns::kTypeA))
            records.append(advertisement.aRecords());
    } else if (sameName(question.name, dnsSdServiceListName())) {
        if (asksFor(question, dns::kTypePtr))
            records.append(advertisement.serviceListPtr());
    }
    return records;
}

std::optional<MdnsReply> replyTo(const ClinicAdvertisement& advertisement, const QByteArray& datagram) {
    const std::optional<Message> query = parseMessage(datagram);
    // The group carries responses as well as queries. Answering a response could set responders
    // replying to each other without end.
    if (!query || query->isResponse)
        return std::nullopt;
    QList<Record> answers;
    bool unicast = false;
    for (const Question& question : query->questions) {
        const QList<Record> records = answersFor(advertisement, question);
        if (records.isEmpty())
            continue;
        // One answered question with the unicast bit is enough for the whole reply; questions that
        // got no records do not count.
        unicast = unicast || question.unicastResponse;
        for (const Record& record : records) {
            if (!holdsSameKind(answers, record))
                answers.append(record);
        }
    }
    if (answers.isEmpty())
        return std::nullopt;
    // The remaining records ride along to save further queries: a question for the service gets
    // the PTR record as its answer, with SRV, TXT and the A records as additional ones.
    QList<Record> additional;
    for (const Record& record : advertisement.all()) {
        if (!holdsSameKind(answers, record))
            additional.append(record);
    }
    // The query's ID is echoed so that a querier which matches replies by ID can recognise this
    // one.
    return MdnsReply{buildResponse(answers, additional, query->id), unicast};
}

// The listing has its own try block so that its failure gets its own reason. The lister is
// injected and may throw something that is not a std::exception, hence the second handler.
MdnsStart advertise(const QString& code, const QString& name, quint16 port, const InterfaceLister& interfaces,
                    const MdnsTimings& timings) {
    QStringList addresses;
    try {
        addresses = localAddresses(interfaces);
    } catch (const std::exception& e) {
        return {nullptr,
                QStringLiteral("the network interfaces could not be listed: %1").arg(QString::fromUtf8(e.what()))};
    } catch (...) {
        return {nullptr, QStringLiteral("the network interfaces could not be listed")};
    }
    try {
        // start reports refused records and failed socket steps through its reason; the handler
        // below turns other standard exceptions into one as well.
        return MdnsResponder::start(advertisementFor(addresses, code, name, port), interfaces, timings);
    } catch (const std::exception& e) {
        return {nullptr, QStringLiteral("the mDNS responder could not start: %1").arg(QString::fromUtf8(e.what()))};
    }
}

QHostAddress MdnsResponder::group() {
    return QHostAddress(kGroupIpv4);
}

MdnsStart MdnsResponder::start(const ClinicAdvertisement& advertisement, const InterfaceLister& interfaces,
                               const MdnsTimings& timings) {
    if (advertisement.addresses.isEmpty())
        return {nullptr, QStringLiteral("no private or link-local IPv4 address to announce")};
    try {
        // Every record is written once here, so a name that DNS cannot carry stops the start
        // and not a later answer.
        buildResponse(advertisement.all(), {advertisement.serviceListPtr()});
    } catch (const DnsFormatError& e) {
        return {nullptr, QStringLiteral("the clinic cannot be announced: %1").arg(e.message())};
    }

    QString error;
    // Tried first with port reuse and then without, for systems that refuse that option. When both
    // attempts fail, error holds the reason of the second.
    int fd = bindShared(true, error);
    if (fd < 0)
        fd = bindShared(false, error);
    if (fd < 0)
        return {nullptr, QStringLiteral("the mDNS socket could not be set up: %1").arg(error)};

    // This lists the interfaces again with a different filter: the group is also joined on virtual
    // and public interfaces, whose addresses may not be among those announced.
    const QList<LocalInterface> candidates = multicastInterfaces(interfaces);
    // One hop keeps group datagrams on the local link. The time-to-live set in bindShared applies
    // to unicast only, so multicast needs its own option.
    const unsigned char hops = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) {
        error = systemError("multicast hop limit");
        ::close(fd);
        return {nullptr, QStringLiteral("the mDNS socket could not be set up: %1").arg(error)};
    }
    QList<LocalInterface> joined;
    for (const LocalInterface& interface : candidates) {
        // first() relies on multicastInterfaces having dropped interfaces without an address. An
        // interface that refuses the join is left out, and the start goes on with the rest.
        const std::optional<in_addr> address = ipv4Raw(interface.ipv4.first());
        if (address && membership(fd, IP_ADD_MEMBERSHIP, address))
            joined.append(interface);
    }
    // The default interface is the last resort. Only when it refuses as well does the start fail.
    if (joined.isEmpty() && !membership(fd, IP_ADD_MEMBERSHIP, std::nullopt)) {
        error = systemError("joining 224.0.0.251");
        ::close(fd);
        return {nullptr, QStringLiteral("the mDNS socket could not be set up: %1").arg(error)};
    }

    auto* socket = new QUdpSocket;
    // BoundState tells Qt that the descriptor is already bound. Up to this point the descriptor is
    // a plain number that no object owns, so each earlier failure has to close it by hand.
    if (!socket->setSocketDescriptor(fd, QAbstractSocket::BoundState, QIODevice::ReadWrite)) {
        // Copied first, because the next line deletes the socket that holds the text.
        const QString reason = socket->errorString();
        delete socket;
        ::close(fd);
        return {nullptr, QStringLiteral("the mDNS socket could not be set up: %1").arg(reason)};
    }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<MdnsResponder> responder(new MdnsResponder(socket, advertisement, joined, timings));
    responder->listen();
    responder->announce();
    return {std::move(responder), QString()};
}

MdnsResponder::MdnsResponder(QUdpSocket* socket, ClinicAdvertisement advertisement, QList<LocalInterface> joined,
                             MdnsTimings timings)
    : m_socket(socket)
    , m_advertisement(std::move(advertisement))
    , m_joined(std::move(joined))
    , m_timings(timings) {
    m_socket->setParent(this);
}

// Sends no goodbye. Without a finished stop() beforehand, other computers keep the records until
// their TTL runs out.
MdnsResponder::~MdnsResponder() {
    release();
}

QList<LocalInterface> MdnsResponder::multicastInterfaces(const InterfaceLister& interfaces) {
    QList<LocalInterface> result;
    try {
        for (const LocalInterface& interface : interfaces()) {
            if (!interface.loopback && !interface.ipv4.isEmpty())
                result.append(interface);
        }
    } catch (...) {
        // Without a listing the group is joined on the default interface.
        result.clear();
    }
    return result;
}

void MdnsResponder::listen() {
    connect(m_socket, &QUdpSocket::readyRead, this, [this] {
        // Reads until the queue is empty, because Qt does not emit readyRead again while an
        // earlier datagram is left unread.
        while (m_socket && m_socket->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = m_socket->receiveDatagram();
            if (!datagram.isValid())
                break;
            handle(datagram.data(), datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()));
        }
    });
}

void MdnsResponder::handle(const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort) {
    // A query that arrives during the goodbye wait gets no answer, which would put the withdrawn
    // records back into caches.
    if (m_stopped)
        return;
    std::optional<MdnsReply> reply;
    try {
        reply = replyTo(m_advertisement, datagram);
    } catch (const std::exception& e) {
        // The records were written once at start, so this is not expected; a query must
        // never end the program.
        qCWarning(lcLan, "mDNS: no answer to a query: %s", e.what());
        return;
    }
    if (!reply)
        return;
    // The group gets the answer even when a unicast reply was asked for, so other listeners can
    // refresh their caches from it too.
    send(reply->message, group(), kPort);
    if (reply->unicast)
        send(reply->message, sender, senderPort);
}

// Both repeats count from now, so the default timings announce at 0, 1 and 3 seconds and then
// every 15 minutes. Passing this as the context keeps a single shot from firing into a destroyed
// responder.
void MdnsResponder::announce() {
    announceOnce();
    QTimer::singleShot(m_timings.firstRepeat, this, &MdnsResponder::announceOnce);
    QTimer::singleShot(m_timings.secondRepeat, this, &MdnsResponder::announceOnce);
    connect(&m_periodic, &QTimer::timeout, this, &MdnsResponder::announceOnce);
    m_periodic.start(m_timings.period);
}

void MdnsResponder::announceOnce() {
    // stop() halts the periodic timer but not the two single shots, so one may still arrive here
    // after the goodbye.
    if (m_stopped)
        return;
    send(buildResponse(m_advertisement.all()), group(), kPort);
}

void MdnsResponder::send(const QByteArray& message, const QHostAddress& address, quint16 port) {
    if (!m_socket)
        return;
    // One multicast write leaves through one interface only, so the message is written once per
    // joined interface, with the outgoing interface switched before each write.
    if (address == group() && !m_joined.isEmpty()) {
        const int fd = static_cast<int>(m_socket->socketDescriptor());
        for (const LocalInterface& interface : m_joined) {
            const std::optional<in_addr> outgoing = ipv4Raw(interface.ipv4.first());
            // An interface that has gone away or lost its address is passed over for this message,
            // and the others still get theirs.
            if (!outgoing || ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &*outgoing, sizeof *outgoing) != 0)
                continue;
            m_socket->writeDatagram(message, address, port);
        }
        return;
    }
    // Reached by unicast copies, and by group messages when only the default interface was joined;
    // the system then chooses the way out.
    m_socket->writeDatagram(message, address, port);
}

QCoro::Task<void> MdnsResponder::stop() {
    if (m_stopped)
        co_return;
    // Set before the goodbye, so that neither a timer nor a query can send live records after it.
    // A second call returns at once and does not wait for the first to finish.
    m_stopped = true;
    m_periodic.stop();
    QList<Record> goodbye = m_advertisement.all();
    // A TTL of 0 tells receivers to drop the record instead of keeping it for up to 75 minutes.
    for (Record& record : goodbye)
        record.ttl = 0;
    // Sent directly, since announceOnce does nothing once m_stopped is set.
    send(buildResponse(goodbye), group(), kPort);
    // The responder may be destroyed during the wait. The QPointer is then null, and the coroutine
    // ends without touching its members.
    QPointer<MdnsResponder> self(this);
    co_await QCoro::sleepFor(m_timings.goodbyeWait);
    if (self)
        release();
}

// Runs from both stop() and the destructor, so the null check keeps a second call from deleting
// the socket twice.
void MdnsResponder::release() {
    if (!m_socket)
        return;
    // Cut off first, so that closing and deleting the socket cannot call back into this object.
    m_socket->disconnect(this);
    membership(static_cast<int>(m_socket->socketDescriptor()), IP_DROP_MEMBERSHIP, std::nullopt);
    m_socket->close();
    // Deleting the socket also takes it out of this object's children, so QObject will not delete
    // it again. The null set next makes a later send return early.
    delete m_socket;
    m_socket = nullptr;
}

} // namespace qv::lan
