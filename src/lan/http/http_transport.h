#pragma once

// The HTTP listener of the LAN server. Connections are accepted and parsed on transport
// threads; each request is copied into a LanRequest, posted to the UI loop where the
// handler runs, and the transport thread waits for the answer. stop() cuts every request
// the UI loop has not yet begun; one it has begun is answered when its handler ends. The
// destructor cuts every waiting request. Neither waits for a transport thread.

#include "domain/errors.h"
#include "lan/http/lan_http.h"

#include <QObject>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace qv::lan {

// The listener could not be bound; the message gives the socket's reason.
class TransportError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Network> {
public:
    explicit TransportError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

struct TransportLimits {
    qint64 maxBodyBytes = 1024 * 1024; // after content decoding, for every framing
    int minThreads = 32;               // idle threads kept
    int maxThreads = 256;              // threads (one per open connection) at most
    int readTimeoutSeconds = 5;        // for each receive
    int writeTimeoutSeconds = 5;
    int keepAliveSeconds = 5;
    // From a request's first byte, its head and body must have arrived within this, however
    // the bytes trickle in; else the connection is closed.
    std::chrono::milliseconds requestReadDeadline{10'000};
    // Open connections at most, in all and from one remote address. Past either a new
    // connection is answered 503 and closed at once. Kept below maxThreads, so threads remain
    // for those refusals.
    int maxConnections = 224;
    int maxConnectionsPerAddress = 32;
    // The last knownReserve of those connections only go to the addresses of paired
    // tablets (addKnownAddress), so connections from elsewhere cannot take every slot.
    int knownReserve = 48;
    // Of the rest, the last reservedConnections only go to addresses that hold fewer than
    // two, so a few addresses holding many cannot take them all.
    int reservedConnections = 32;
};

class HttpTransport {
public:
    // Requests are posted to the thread of uiContext, which must outlive no request: the
    // transport's destructor stops it first.
    explicit HttpTransport(QObject* uiContext, TransportLimits limits = {});
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Binds host:port (port 0: any free port) and starts serving; gives the bound port.
    // Throws TransportError when the address cannot be bound. A running listener is
    // stopped first.
    int start(const QString& host, int port, Handler handler);
    // Closes the listener, cuts the requests not yet begun (503, connection closed) and
    // forgets it; requests begun are answered when their handlers end.
    void stop();
    // stop(), and also cuts the requests begun: their handlers' answers are dropped.
    void cutAll();
    // The bound port, 0 when not listening.
    int port() const;
    // An address a paired tablet was seen at: its connections may use the known reserve.
    // Kept until the transport is destroyed.
    void addKnownAddress(const QString& address);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace qv::lan
