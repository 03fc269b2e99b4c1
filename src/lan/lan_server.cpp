#include "lan/lan_server.h"

#include "lan/pipeline.h"
#include "lan/router.h"

namespace qv::lan {

// Every route of the API in its number order; the router tries them in this order.
const LanServer::RouteEntry LanServer::kRoutes[36] = {
    {1, "GET", "/health", &LanServer::health},
    {2, "POST", "/devices/pair", &LanServer::pair},
    {3, "POST", "/pharmacy/announce", &LanServer::notAvailable},
    {4, "POST", "/auth/login", &LanServer::notAvailable},
    {5, "POST", "/auth/password", &LanServer::notAvailable},
    {6, "GET", "/auth/me", &LanServer::notAvailable},
    {7, "GET", "/clinic", &LanServer::notAvailable},
    {8, "GET", "/doctors", &LanServer::notAvailable},
    {9, "GET", "/queue", &LanServer::notAvailable},
    {10, "GET", "/patients", &LanServer::notAvailable},
    {11, "POST", "/patients", &LanServer::notAvailable},
    {12, "POST", "/patients/<id>", &LanServer::notAvailable},
    {13, "POST", "/patients/<id>/remove", &LanServer::notAvailable},
    {14, "POST", "/tokens", &LanServer::notAvailable},
    {15, "POST", "/tokens/<id>/cancel", &LanServer::notAvailable},
    {16, "GET", "/billing/queue", &LanServer::notAvailable},
    {17, "GET", "/follow-ups", &LanServer::notAvailable},
    {18, "POST", "/follow-ups/<visitId>/mark", &LanServer::notAvailable},
    {19, "POST", "/billing/claim", &LanServer::notAvailable},
    {20, "POST", "/billing/release", &LanServer::notAvailable},
    {21, "GET", "/changes", &LanServer::notAvailable},
    {22, "GET", "/bills", &LanServer::notAvailable},
    {23, "POST", "/bills", &LanServer::notAvailable},
    {24, "GET", "/bills/<id>", &LanServer::notAvailable},
    {25, "PUT", "/bills/<id>/lines", &LanServer::notAvailable},
    {26, "POST", "/bills/<id>/amount", &LanServer::notAvailable},
    {27, "POST", "/bills/<id>/payment", &LanServer::notAvailable},
    {28, "POST", "/bills/<id>/settle", &LanServer::notAvailable},
    {29, "POST", "/bills/<id>/issued", &LanServer::notAvailable},
    {30, "POST", "/bills/<id>/items/<itemId>/dispense", &LanServer::notAvailable},
    {31, "POST", "/bills/<id>/remarks", &LanServer::notAvailable},
    {32, "POST", "/bills/<id>/receipt", &LanServer::notAvailable},
    {33, "GET", "/receipts/<id>", &LanServer::notAvailable},
    {34, "GET", "/reports/day", &LanServer::notAvailable},
    {35, "POST", "/audit/ingest", &LanServer::notAvailable},
    {36, "GET", "/clinics/nearby", &LanServer::notAvailable},
};

LanServer::LanServer(LanServerInputs inputs, QObject* parent)
    : QObject(parent)
    , m_inputs(std::move(inputs))
    , m_transport(this, m_inputs.limits) {}

LanServer::~LanServer() {
    m_transport.stop();
}

std::shared_ptr<Router> LanServer::buildRouter() {
    auto router = std::make_shared<Router>();
    for (const RouteEntry& entry : kRoutes) {
        const RouteMember member = entry.handler;
        router->add(QLatin1String(entry.method), QLatin1String(entry.pattern),
                    [this, member](LanRequest request) { return (this->*member)(std::move(request)); });
    }
    return router;
}

void LanServer::start(int port) {
    std::shared_ptr<Router> router = buildRouter();
    Handler routing = [router](LanRequest request) { return router->dispatch(std::move(request)); };

    AuditStageInputs audit;
    PairingService* pairing = m_inputs.pairing;
    CounterService* counter = m_inputs.counter;
    audit.verifyDevice = [pairing](std::optional<QString> token, qint64 now) {
        return pairing->verify(std::move(token), now);
    };
    audit.sessionKey = m_inputs.sessionKey;
    audit.now = m_inputs.now;
    audit.recordEvent = [counter](AuditContext context, AuditEvent event) {
        return counter->recordEvent(std::move(context), std::move(event));
    };
    m_transport.start(m_inputs.bindAddress, port, pipeline(std::move(routing), std::move(audit)));
}

int LanServer::port() const {
    return m_transport.port();
}

void LanServer::stop() {
    m_transport.stop();
}

QCoro::Task<LanResponse> LanServer::health(LanRequest request) {
    Q_UNUSED(request);
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true},
                                       {QStringLiteral("clinic"), m_inputs.counter->clinicCode()},
                                       {QStringLiteral("service"), QStringLiteral("quorvanta-doctor")},
                                       {QStringLiteral("pairing"), QStringLiteral("signin")}});
}

QCoro::Task<LanResponse> LanServer::pair(LanRequest request) {
    const QJsonObject body = readBody(request);
    const QString code = textMember(body, QStringLiteral("code")).value_or(QString());
    textMember(body, QStringLiteral("name")); // read for its type only
    co_await m_inputs.pairing->pair(code);
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

QCoro::Task<LanResponse> LanServer::notAvailable(LanRequest request) {
    Q_UNUSED(request);
    throw CounterError(501, QStringLiteral("NOT_AVAILABLE"),
                       QStringLiteral("This clinic computer cannot do that yet."));
    co_return LanResponse{};
}

} // namespace qv::lan
