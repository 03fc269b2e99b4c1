/*
 * Ties the lifetimes of the claim bridge, the server and the mDNS responder together. The bridge
 * is built first because the server is given a plain pointer to it, and teardown runs the other
 * way round. Call listen() before announce(), which advertises the port the server has bound.
 */
#include "lan/lan_host.h"

#include "lan/http/http_transport.h"
#include "lan/mdns/mdns_responder.h"

namespace qv::lan {

LanHost::LanHost(LanHostInputs inputs)
    : m_bridge(std::make_unique<CloudClaimBridge>(std::move(inputs.bridge))) {
    inputs.server.bridge = m_bridge.get();
    m_server = std::make_unique<LanServer>(std::move(inputs.server));
}

LanHost::~LanHost() {
    // Comes first so that a suspended unannounce() cannot resume and touch members already
    // released.
    m_life.end();
    m_mdns.reset();
    m_server.reset();
    m_bridge.reset();
}

std::optional<QString> LanHost::listen(int port) {
    try {
        m_server->start(port);
    } catch (const TransportError& e) {
        return e.message();
    }
    return std::nullopt;
}

std::optional<QString> LanHost::announce(const QString& clinicCode, const QString& clinicName) {
    MdnsStart announced = advertise(clinicCode, clinicName, quint16(port()));
    if (!announced.responder)
        return announced.reason;
    m_mdns = std::move(announced.responder);
    return std::nullopt;
}

void LanHost::close() {
    if (m_server)
        m_server->stop();
}

void LanHost::cut() {
    // Harmless when repeated: close() checks for a missing server, and resetting an empty pointer
    // does nothing.
    close();
    // Handlers still under way resume to nothing once the server is gone, and the bridge's
    // calls likewise once the bridge is.
    m_server.reset();
    m_bridge.reset();
}

async::OwnedTask<void> LanHost::unannounce() {
    if (!m_mdns)
        co_return;
    // The responder has to live until its stop has finished, so it is released only afterwards.
    co_await m_mdns->stop();
    m_mdns.reset();
}

int LanHost::port() const {
    return m_server ? m_server->port() : 0;
}

QStringList LanHost::addresses() const {
    QStringList addresses;
    const QString bound = QString::number(port());
    for (const QString& address : localAddresses())
        addresses.append(address + u':' + bound);
    return addresses;
}

} // namespace qv::lan
