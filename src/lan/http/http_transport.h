#pragma once

// The HTTP listener of the LAN server. Connections are accepted and parsed on transport
// threads; each request is copied into a LanRequest, posted to the UI loop where the
// handler runs, and the transport thread waits for the answer. stop() cuts every waiting
// request at once and never waits for a transport thread.

#include "domain/errors.h"
#include "lan/http/lan_http.h"

#include <QObject>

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
    int readTimeoutSeconds = 5;
    int writeTimeoutSeconds = 5;
    int keepAliveSeconds = 5;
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
    // Closes the listener, cuts waiting requests (503, connection closed) and forgets it.
    void stop();
    // The bound port, 0 when not listening.
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace qv::lan
