// The reception's queue routes: the doctors, one doctor's queue of a day, issuing and
// cancelling tokens. Each checks its guard before it reads the request.

#include "lan/lan_server.h"
#include "lan/routes/reception_json.h"

#include "domain/queue.h"

namespace qv::lan {

async::OwnedTask<LanResponse> LanServer::doctors(LanRequest request) {
    // The request can be given away here because nothing after the guard reads it; the handlers
    // below still need theirs.
    co_await require(std::move(request), domain::Permission::manageQueue);
    const QList<services::DoctorEntry> list = co_await m_inputs.counter->doctors();
    co_return jsonResponse(toJson(list));
}

async::OwnedTask<LanResponse> LanServer::queue(LanRequest request) {
    co_await require(request, domain::Permission::manageQueue);
    // Taken as sent: an id is never trimmed into another one.
    const QString doctorUserId = request.queryValue(QStringLiteral("doctorUserId")).value_or(QString());
    // A missing parameter was turned into an empty string above, so missing and empty are refused
    // alike, before the counter is asked.
    if (doctorUserId.isEmpty())
        throw CounterError(400, QStringLiteral("DOCTOR_REQUIRED"), QStringLiteral("Which doctor’s queue?"));
    // Only a missing date falls back to today by the server's clock; a date that was sent goes to
    // the counter as it stands.
    const QString sessionDate =
        request.queryValue(QStringLiteral("sessionDate")).value_or(domain::sessionDateFor(m_inputs.now()));
    const services::QueueView view = co_await m_inputs.counter->queueView(doctorUserId, sessionDate);
    co_return jsonResponse(toJson(view));
}

async::OwnedTask<LanResponse> LanServer::issueToken(LanRequest request) {
    const db::User user = co_await require(request, domain::Permission::manageQueue);
    const QJsonObject body = readBody(request);
    // A missing id becomes an empty string and goes on to the counter; unlike queue(), this
    // handler does not refuse it itself.
    const QString patientId = textMember(body, QStringLiteral("patientId")).value_or(QString());
    const QString doctorUserId = textMember(body, QStringLiteral("doctorUserId")).value_or(QString());
    const QString sessionDate =
        textMember(body, QStringLiteral("sessionDate")).value_or(domain::sessionDateFor(m_inputs.now()));
    // Kept optional, so that no complaint reaches the counter as absent and not as an empty text.
    const std::optional<QString> complaint = textMember(body, QStringLiteral("complaintText"));
    const services::IssuedToken issued =
        co_await m_inputs.counter->issueToken(actingAs(request, user), doctorUserId, patientId, sessionDate, complaint);
    // Reached only once the token is issued, since a failure leaves by exception above. The hook
    // may be empty, and calling an empty std::function throws, which would answer an issued token
    // with an error.
    if (m_inputs.afterWrite)
        m_inputs.afterWrite();
    co_return jsonResponse(toJson(issued));
}

async::OwnedTask<LanResponse> LanServer::cancelToken(LanRequest request) {
    const db::User user = co_await require(request, domain::Permission::manageQueue);
    const QJsonObject body = readBody(request);
    const std::optional<QString> reason = textMember(body, QStringLiteral("reason"));
    // With no path parameter, value(0) gives an empty id where first() would break its
    // precondition.
    co_await m_inputs.counter->cancelToken(actingAs(request, user), request.pathParams.value(0), reason);
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace qv::lan
