// Bill claims: a counter claims a visit before billing it, so that no other counter bills
// the same patient meanwhile (POST /billing/claim, POST /billing/release, and the filter of
// the billing queue, GET /billing/queue).

#include "lan/routes/claim_routes.h"

#include "lan/cloud_claim_bridge.h"
#include "lan/routes/billing_queue_json.h"
#include "lan/routes/change_feed.h"

namespace qv::lan {

namespace {

CounterError claimedElsewhere() {
    return CounterError(409, QStringLiteral("CLAIMED"),
                        QStringLiteral("Another counter is already dispensing for this patient."));
}

QString visitIdOf(const LanRequest& request) {
    return textMember(readBody(request), QStringLiteral("visitId")).value_or(QString()).trimmed();
}

// Records a claim event, started and not awaited, under the request's own actor and tablet.
void recordClaimEvent(services::CounterService& counter, const AuditContext& context, const QString& action,
                      const QString& visitId) {
    AuditEvent event;
    event.action = action;
    event.device = context.device;
    event.entity = QStringLiteral("visit");
    event.entityId = visitId;
    counter.recordEvent(context, std::move(event));
}

} // namespace

ClaimRoutes::ClaimRoutes(const async::Lifetime& life, RouteAccess& access, services::CounterService* counter,
                         CloudClaimBridge* bridge, ChangeFeed& feed, std::function<qint64()> now)
    : m_life(life)
    , m_access(access)
    , m_counter(counter)
    , m_bridge(bridge)
    , m_feed(feed)
    , m_now(std::move(now)) {}

async::OwnedTask<LanResponse> ClaimRoutes::billingQueue(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QString device = co_await m_access.deviceId(request);
    QList<services::AwaitingBill> queue = co_await m_counter->awaitingBilling();
    // Without the visits other counters claim, here or through the cloud.
    const QList<services::AwaitingBill> visible = co_await visibleToDevice(std::move(queue), device, user.id);
    co_return jsonResponse(billingQueueJson(visible));
}

std::optional<QString> ClaimRoutes::claimOwner(const QString& visitId) const {
    const auto found = m_claims.constFind(visitId);
    if (found == m_claims.cend() || m_now() - found->lastSeen >= kLeaseMs)
        return std::nullopt;
    return found->deviceId;
}

void ClaimRoutes::pruneClaims() {
    const qint64 oldest = m_now() - kLeaseMs;
    m_claims.removeIf([oldest](const QHash<QString, Claim>::iterator& claim) { return claim->lastSeen < oldest; });
}

async::OwnedTask<LanResponse> ClaimRoutes::claimBill(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QString device = co_await m_access.deviceId(request);
    const QString visitId = visitIdOf(request);
    if (visitId.isEmpty())
        throw CounterError(400, QStringLiteral("BAD_REQUEST"), QStringLiteral("That request could not be read."));

    pruneClaims();
    std::optional<QString> holder = claimOwner(visitId);
    if (holder && *holder != device)
        throw claimedElsewhere();
    if (m_bridge) {
        const bool granted = co_await m_bridge->claim(visitId, user.id);
        if (!granted)
            throw claimedElsewhere();
        // Decided after the relay: another counter may have claimed the visit meanwhile.
        // The cloud's claim then stays with this computer, which holds the visit through
        // that counter.
        pruneClaims();
        holder = claimOwner(visitId);
        if (holder && *holder != device)
            throw claimedElsewhere();
    }

    m_claims.insert(visitId, Claim{device, m_now()});
    if (!holder) {
        m_feed.bump();
        recordClaimEvent(*m_counter, RouteAccess::actingAs(request, user), QStringLiteral("bill.claimed"), visitId);
    }
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

async::OwnedTask<LanResponse> ClaimRoutes::releaseClaim(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QString device = co_await m_access.deviceId(request);
    const QString visitId = visitIdOf(request);

    // A lapsed claim not yet pruned may still be let go by its holder.
    const auto found = m_claims.constFind(visitId);
    if (!visitId.isEmpty() && found != m_claims.cend() && found->deviceId == device) {
        m_claims.erase(found);
        if (m_bridge)
            m_bridge->release(visitId, user.id); // not awaited
        m_feed.bump();
        recordClaimEvent(*m_counter, RouteAccess::actingAs(request, user), QStringLiteral("bill.released"), visitId);
    }
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

async::OwnedTask<QList<services::AwaitingBill>> ClaimRoutes::visibleToDevice(QList<services::AwaitingBill> visits,
                                                                             QString deviceId, QString actorUserId) {
    pruneClaims();
    QSet<QString> elsewhere;
    if (m_bridge)
        elsewhere = co_await m_bridge->heldElsewhere(std::move(actorUserId));
    QList<services::AwaitingBill> kept;
    for (services::AwaitingBill& visit : visits) {
        const std::optional<QString> holder = claimOwner(visit.visitId);
        if (holder ? *holder != deviceId : elsewhere.contains(visit.visitId))
            continue;
        kept.append(std::move(visit));
    }
    co_return kept;
}

} // namespace qv::lan
