#pragma once

// LanHost: everything the clinic computer runs to serve its tablets, started and stopped as
// one: the LAN server, the relay of bill claims its routes use, and the clinic's mDNS
// announcement. The desktop builds one when the clinic is ready and drops it to end serving.

#include "async/owned_task.h"
#include "lan/cloud_claim_bridge.h"
#include "lan/lan_server.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace qv::lan {

class MdnsResponder;

struct LanHostInputs {
    // What the server is given; its claim bridge is the host's own, whatever is set here.
    LanServerInputs server;
    // Where and as whom the claim relay reaches the cloud.
    CloudClaimBridgeInputs bridge;
};

class LanHost {
public:
    explicit LanHost(LanHostInputs inputs);
    // The announcement ends first (without a goodbye), then the server (cutting the requests
    // still under way), then the claim bridge its routes use.
    ~LanHost();
    LanHost(const LanHost&) = delete;
    LanHost& operator=(const LanHost&) = delete;

    // Binds the server (port 0: any free port). The socket's reason when it cannot; the host
    // then serves nothing and is dropped.
    std::optional<QString> listen(int port);
    // Announces the clinic by mDNS on the server's port. The reason when it cannot; the
    // server runs on unannounced.
    std::optional<QString> announce(const QString& clinicCode, const QString& clinicName);

    // Stops listening: the port is free at once. A request already begun is still answered
    // when its handler ends; requests not yet begun and held GET /changes are cut.
    void close();
    // Closes, then drops the server, cutting the requests under way, and then the claim
    // bridge: server() is none afterwards.
    void cut();
    // Sends the goodbye, lets it leave and releases the mDNS socket; nothing when the clinic
    // is not announced.
    async::OwnedTask<void> unannounce();

    // The bound port; 0 when not listening.
    int port() const;
    LanServer* server() const { return m_server.get(); }
    // None while the clinic is not announced.
    MdnsResponder* mdns() const { return m_mdns.get(); }
    // "address:port" for each address the clinic is announced on. Throws when the network
    // interfaces cannot be listed.
    QStringList addresses() const;

    // Owns unannounce(): it is not resumed once the host is gone.
    const async::Lifetime& lifetime() const { return m_life; }

private:
    async::Lifetime m_life;
    // The server's routes use the claim bridge, so the bridge goes after the server.
    std::unique_ptr<CloudClaimBridge> m_bridge;
    std::unique_ptr<LanServer> m_server;
    std::unique_ptr<MdnsResponder> m_mdns;
};

} // namespace qv::lan
