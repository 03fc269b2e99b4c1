#pragma once

// The LAN request pipeline around any router, outermost first: protective headers, the
// per-request audit context, the JSON error form.

#include "db/tables.h"
#include "lan/http/lan_error.h"
#include "lan/http/lan_http.h"

#include <QByteArray>

#include <functional>

namespace qv::lan {

// The rows a guarded route checks, read in one database job at the request's start: the
// paired, unrevoked device of its token and the users row of its session's user. Each is
// nothing when there was no valid token for it (the user also when there was no device).
struct GuardReads {
    std::optional<db::PairedDevice> device;
    std::optional<QString> userId; // the session's user whose row was looked for
    std::optional<db::User> user;
};

// What the audit-context stage needs to know who is asking and to record failures.
struct AuditStageInputs {
    // PairingService::verify: the paired device of a token at a time, or nothing.
    std::function<QCoro::Task<std::optional<db::PairedDevice>>(std::optional<QString>, qint64)> verifyDevice;
    // When given, used instead of verifyDevice: reads the device of a token and the users row
    // of the session's user (none: not read) together; the stage hands them on in the request.
    std::function<QCoro::Task<GuardReads>(std::optional<QString> token, std::optional<QString> userId, qint64 now)>
        readGuard;
    QByteArray sessionKey;
    std::function<qint64()> now;
    // ReceptionContext::recordEvent; started and not awaited.
    std::function<QCoro::Task<void>(AuditContext, AuditEvent)> recordEvent;
};

// Sets the four protective headers on every answer, replacing any of the same name.
Handler securityHeaders(Handler inner);
void addSecurityHeaders(LanResponse& response);

// Resolves the device and the session's user without refusing anything, runs the inner
// stage with them as the request's audit context, and records "counter.request_failed"
// after a failed request from a paired device.
Handler auditContext(Handler inner, AuditStageInputs inputs);

// Turns a thrown error into the JSON error form of lanErrorOf.
Handler errorForm(Handler inner);

// The three stages around a router.
Handler pipeline(Handler router, AuditStageInputs inputs);

// {"error": code, "message": message} with that status.
LanResponse errorResponse(int status, const QString& code, const QString& message);
LanResponse errorResponse(const LanError& error);

// The request's device token, trimmed; nothing when it carries none or an empty one.
std::optional<QString> deviceTokenOf(const LanRequest& request);
// The user id of the request's "Bearer" session token when it verifies at now; nothing for
// a missing, forged or expired one.
std::optional<QString> sessionUserOf(const LanRequest& request, const QByteArray& sessionKey, qint64 now);

// The label of a paired tablet in audit rows.
QString tabletDeviceLabel(const QString& deviceName);

} // namespace qv::lan
