#pragma once

// Bill claims: a counter claims a visit before billing it, so that no other counter bills
// the same patient meanwhile; the billing queue each counter sees leaves out the visits
// others hold.

#include "lan/routes/route_access.h"
#include "services/reception/billing_queue.h"

#include <QByteArray>
#include <QHash>
#include <QSet>

#include <functional>
#include <memory>

namespace qv::lan {

class ChangeFeed;
class CloudClaimBridge;

class ClaimRoutes {
public:
    // A new or ended claim raises the feed's revision. `bridge` relays claims to the cloud;
    // none: claims are decided on this computer alone.
    ClaimRoutes(const async::Lifetime& life, RouteAccess& access, services::ReceptionContext* reception,
                services::BillingQueue* billingQueue, CloudClaimBridge* bridge, ChangeFeed& feed,
                std::function<qint64()> now);

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> billingQueue(LanRequest request);
    async::OwnedTask<LanResponse> claimBill(LanRequest request);
    async::OwnedTask<LanResponse> releaseClaim(LanRequest request);

    // A counter's lease on a visit it bills: live while now - lastSeen < kLeaseMs.
    struct Claim {
        QString deviceId;
        qint64 lastSeen = 0;
    };
    static constexpr qint64 kLeaseMs = 90'000;
    const QHash<QString, Claim>& claims() const { return m_claims; }
    // The device holding a live claim on the visit.
    std::optional<QString> claimOwner(const QString& visitId) const;
    // Forgets the claims whose lease has run out.
    void pruneClaims();
    // The billing queue as one device may see it: the visits in order, without those another
    // device claims here, and without those the cloud reports held elsewhere unless a live
    // claim here is on them.
    async::OwnedTask<QList<services::AwaitingBill>> visibleToDevice(QList<services::AwaitingBill> visits,
                                                                    QString deviceId, QString actorUserId);

private:
    // Whether the visit is left out of the device's queue: claimed here by another device,
    // or, with no live claim here, held elsewhere through the cloud.
    bool hiddenFrom(const QString& visitId, const QString& deviceId, const QSet<QString>& elsewhere) const;
    // The visits hiddenFrom leaves out of the device's queue.
    QSet<QString> hiddenFor(const QString& deviceId, const QSet<QString>& elsewhere) const;

    const async::Lifetime& m_life;
    RouteAccess& m_access;
    services::ReceptionContext* m_reception;
    services::BillingQueue* m_billingQueue;
    CloudClaimBridge* m_bridge;
    ChangeFeed& m_feed;
    std::function<qint64()> m_now;
    QHash<QString, Claim> m_claims;
    // The kept billing queue last written out, each of its visits as compact JSON, and the
    // whole queue's body: while the counter keeps the same queue, a poll answers with that
    // body, or joins the visits less those it hides from the device.
    std::shared_ptr<const QList<services::AwaitingBill>> m_writtenFrom;
    QList<QByteArray> m_written;
    QByteArray m_wholeBody;
};

} // namespace qv::lan
