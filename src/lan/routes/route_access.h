#pragma once

// The access checks a group of routes asks for before it acts on a request. The server
// answers them (device token, session, account, permission); the groups only ask, so each
// group holds what it acts on and nothing of the sign-in.

#include "async/owned_task.h"
#include "domain/permissions.h"
#include "lan/http/lan_http.h"
#include "lan/http/pipeline.h"

#include <optional>

namespace qv::lan {

class RouteAccess {
public:
    virtual ~RouteAccess() = default;

    // The signed-in user of a request from a paired tablet, or the refusal thrown as a LanError.
    virtual async::OwnedTask<db::User> requireUser(LanRequest request) = 0;
    // requireUser, then the permission must be among the user's effective ones.
    virtual async::OwnedTask<db::User> require(LanRequest request, domain::Permission permission) = 0;
    // The paired device's id of the request's token, or the device refusal thrown.
    virtual async::OwnedTask<QString> deviceId(LanRequest request) = 0;
    // The refusal of a token that names no paired device: revoked, or not paired with the
    // caller's message. The caller throws it.
    virtual async::OwnedTask<LanError> deviceRefusal(std::optional<QString> token, QString message) = 0;

    // The request's audit context with the signed-in user as its actor.
    static AuditContext actingAs(const LanRequest& request, const db::User& user) {
        return AuditContext{.actorUserId = user.id, .device = request.audit.device};
    }

protected:
    RouteAccess() = default;
    RouteAccess(const RouteAccess&) = delete;
    RouteAccess& operator=(const RouteAccess&) = delete;
};

// {"ok": true}, the answer of a route that only acts.
inline LanResponse okResponse() {
    return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace qv::lan
