// The LAN routes of the follow-up list, its marks and the pharmacy's billing queue.

#include "lan/lan_server.h"
#include "lan/routes/billing_queue_json.h"
#include "lan/routes/reception_json.h"

#include "domain/follow_up.h"
#include "domain/permissions.h"

namespace qv::lan {

async::OwnedTask<LanResponse> LanServer::billingQueue(LanRequest request) {
    const db::User user = co_await require(request, domain::Permission::createBills);
    const QString device = co_await deviceId(request);
    QList<services::AwaitingBill> queue = co_await m_inputs.counter->awaitingBilling();
    // Without the visits other counters claim, here or through the cloud.
    const QList<services::AwaitingBill> visible = co_await visibleToDevice(std::move(queue), device, user.id);
    co_return jsonResponse(billingQueueJson(visible));
}

async::OwnedTask<LanResponse> LanServer::followUps(LanRequest request) {
    co_await require(request, domain::Permission::manageQueue);
    // A missing or unreadable day leaves that end of the range open.
    std::optional<QString> from = domain::parseFollowUpDate(request.queryValue(QStringLiteral("from")));
    std::optional<QString> to = domain::parseFollowUpDate(request.queryValue(QStringLiteral("to")));
    const QList<services::CounterFollowUp> list = co_await m_inputs.counter->followUps(std::move(from), std::move(to));
    co_return jsonResponse(toJson(list));
}

async::OwnedTask<LanResponse> LanServer::markFollowUp(LanRequest request) {
    const db::User user = co_await require(request, domain::Permission::manageQueue);
    const QJsonObject body = readBody(request);
    const std::optional<domain::FollowUpMark> mark =
        domain::FollowUpMark::fromWire(textMember(body, QStringLiteral("mark")));
    if (!mark)
        throw CounterError(400, QStringLiteral("INVALID_MARK"), QStringLiteral("Mark it Done or Not done."));
    co_await m_inputs.counter->markFollowUp(actingAs(request, user), request.pathParams.value(0), *mark);
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace qv::lan
