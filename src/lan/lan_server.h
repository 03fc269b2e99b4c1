#pragma once

// LanServer: the clinic computer's HTTP/JSON API for the paired counter and pharmacy
// tablets. It owns the listener, the request pipeline and the table of all 36 routes.

#include "lan/counter.h"
#include "lan/http_transport.h"
#include "lan/lan_http.h"
#include "lan/pairing.h"

#include <QObject>

#include <functional>
#include <memory>

namespace qv::lan {

class Router;

// What the desktop shell gives the server.
struct LanServerInputs {
    db::ClinicDatabase* db = nullptr;
    CounterService* counter = nullptr;
    PairingService* pairing = nullptr;
    // Asks for one immediate sync pass; never awaited.
    std::function<void()> afterWrite;
    // The 32-byte key of staff session tokens.
    QByteArray sessionKey;
    // The server's clock, in milliseconds since the epoch.
    std::function<qint64()> now;
    // Where to listen: every IPv4 address unless told otherwise.
    QString bindAddress = QStringLiteral("0.0.0.0");
    TransportLimits limits;
};

class LanServer : public QObject {
    Q_OBJECT

public:
    explicit LanServer(LanServerInputs inputs, QObject* parent = nullptr);
    ~LanServer() override;

    // Binds the listener (port 0: any free port). Throws TransportError with the socket's
    // reason when it cannot; the server then has no listener. Restartable after stop().
    void start(int port);
    // The bound port, 0 when not listening.
    int port() const;
    // Closes the listener and cuts waiting requests at once.
    void stop();

    // The router with every route of the API, in number order (also for tests).
    std::shared_ptr<Router> buildRouter();

private:
    using RouteMember = QCoro::Task<LanResponse> (LanServer::*)(LanRequest);
    struct RouteEntry {
        int number;
        const char* method;
        const char* pattern;
        RouteMember handler;
    };
    static const RouteEntry kRoutes[36];

    QCoro::Task<LanResponse> health(LanRequest request);
    QCoro::Task<LanResponse> pair(LanRequest request);
    // A route whose handler this computer does not have yet: 501 "NOT_AVAILABLE".
    QCoro::Task<LanResponse> notAvailable(LanRequest request);

    LanServerInputs m_inputs;
    HttpTransport m_transport;
};

} // namespace qv::lan
