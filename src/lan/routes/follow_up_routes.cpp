// The LAN routes of the follow-up list and its marks.

#include "lan/routes/follow_up_routes.h"
#include "lan/routes/reception_json.h"

#include "domain/follow_up.h"
#include "domain/permissions.h"

namespace qv::lan {

// Keeps references and a plain pointer and owns none of them: all three must outlive this object,
// and followUps must not be null once requests arrive.
FollowUpRoutes::FollowUpRoutes(const async::Lifetime& life, RouteAccess& access, services::FollowUpMarks* followUps)
    : m_life(life)
    , m_access(access)
    , m_followUps(followUps) {}

// The request is taken by value, so it lives in the coroutine's own frame across the waits below.
async::OwnedTask<LanResponse> FollowUpRoutes::followUps(LanRequest request) {
    // The returned user is dropped, since the list does not depend on who asks.
    co_await m_access.require(request, domain::Permission::manageQueue);
    // A missing or unreadable day leaves that end of the range open.
    std::optional<QString> from = domain::parseFollowUpDate(request.queryValue(QStringLiteral("from")));
    std::optional<QString> to = domain::parseFollowUpDate(request.queryValue(QStringLiteral("to")));
    const QList<services::CounterFollowUp> list = co_await m_followUps->followUps(std::move(from), std::move(to));
    co_return jsonResponse(toJson(list));
}

async::OwnedTask<LanResponse> FollowUpRoutes::markFollowUp(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::manageQueue);
    const QJsonObject body = readBody(request);
    const std::optional<domain::FollowUpMark> mark =
        domain::FollowUpMark::fromWire(textMember(body, QStringLiteral("mark")));
    // Thrown before the service is called, so a refused mark changes nothing.
    if (!mark)
        throw LanError(400, QStringLiteral("INVALID_MARK"), QStringLiteral("Mark it Done or Not done."));
    // Awaited before the reply, so an exception from the service prevents the ok.
    co_await m_followUps->markFollowUp(RouteAccess::actingAs(request, user), request.pathParams.value(0), *mark);
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace qv::lan
