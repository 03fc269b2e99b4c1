// The reception's queue routes: the doctors, one doctor's queue of a day, issuing and
// cancelling tokens. Each checks its guard before it reads the request.

#include "lan/routes/queue_routes.h"
#include "lan/routes/reception_json.h"

#include "domain/queue.h"

namespace qv::lan {

QueueRoutes::QueueRoutes(const async::Lifetime& life, RouteAccess& access, services::CounterTokens* tokens,
                         std::function<qint64()> now, std::function<void()> afterWrite)
    : m_life(life)
    , m_access(access)
    , m_tokens(tokens)
    , m_now(std::move(now))
    , m_afterWrite(std::move(afterWrite)) {}

async::OwnedTask<LanResponse> QueueRoutes::doctors(LanRequest request) {
    co_await m_access.require(std::move(request), domain::Permission::manageQueue);
    const QList<services::DoctorEntry> list = co_await m_tokens->doctors();
    co_return jsonResponse(toJson(list));
}

async::OwnedTask<LanResponse> QueueRoutes::queue(LanRequest request) {
    co_await m_access.require(request, domain::Permission::manageQueue);
    // Taken as sent: an id is never trimmed into another one.
    const QString doctorUserId = request.queryValue(QStringLiteral("doctorUserId")).value_or(QString());
    if (doctorUserId.isEmpty())
        throw LanError(400, QStringLiteral("DOCTOR_REQUIRED"), QStringLiteral("Which doctor’s queue?"));
    const QString sessionDate =
        request.queryValue(QStringLiteral("sessionDate")).value_or(domain::sessionDateFor(m_now()));
    const services::QueueView view = co_await m_tokens->queueView(doctorUserId, sessionDate);
    co_return jsonResponse(toJson(view));
}

async::OwnedTask<LanResponse> QueueRoutes::issueToken(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::manageQueue);
    const QJsonObject body = readBody(request);
    const QString patientId = textMember(body, QStringLiteral("patientId")).value_or(QString());
    const QString doctorUserId = textMember(body, QStringLiteral("doctorUserId")).value_or(QString());
    const QString sessionDate =
        textMember(body, QStringLiteral("sessionDate")).value_or(domain::sessionDateFor(m_now()));
    const std::optional<QString> complaint = textMember(body, QStringLiteral("complaintText"));
    const services::IssuedToken issued = co_await m_tokens->issueToken(RouteAccess::actingAs(request, user),
                                                                       doctorUserId, patientId, sessionDate, complaint);
    if (m_afterWrite)
        m_afterWrite();
    co_return jsonResponse(toJson(issued));
}

async::OwnedTask<LanResponse> QueueRoutes::cancelToken(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::manageQueue);
    const QJsonObject body = readBody(request);
    const std::optional<QString> reason = textMember(body, QStringLiteral("reason"));
    co_await m_tokens->cancelToken(RouteAccess::actingAs(request, user), request.pathParams.value(0), reason);
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace qv::lan
