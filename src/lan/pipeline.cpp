/*
 * Wraps the router in three stages that each request passes on its way in and out. Security
 * headers are outermost, the audit context comes next, and the error form sits right around the
 * router. In that order a thrown failure is already an answer with a status when the audit stage
 * looks at it, and error answers get the headers too. Each stage is a function that returns a
 * Handler and leaves the work to a coroutine.
 */
#include "lan/pipeline.h"

#include "lan/counter.h"
#include "lan/pairing.h"
#include "security/tokens.h"

namespace qv::lan {

namespace {

// The stages hold their inner stage and inputs behind shared pointers: a request copies a
// pointer, never the functions themselves.
using SharedHandler = std::shared_ptr<const Handler>;

QCoro::Task<LanResponse> withSecurityHeaders(SharedHandler inner, LanRequest request) {
    LanResponse response = co_await (*inner)(std::move(request));
    addSecurityHeaders(response);
    co_return response;
}

// Finds the session's user for the audit trail and refuses nothing: a missing header, another
// scheme or a failed check all give no actor. The prefix match is case-sensitive, so "bearer abc"
// gives none, while "Bearer  abc " is checked as "abc".
std::optional<QString> sessionActor(const LanRequest& request, const AuditStageInputs& inputs, qint64 now) {
    const QString authorization = request.header(QStringLiteral("authorization")).value_or(QString());
    static const QString bearer = QStringLiteral("Bearer ");
    if (!authorization.startsWith(bearer))
        return std::nullopt;
    try {
        return security::verifyToken(inputs.sessionKey, authorization.mid(bearer.size()).trimmed(), now);
    } catch (...) {
        return std::nullopt;
    }
}

// Works out who is asking and from which tablet, passes that on with the request, and afterwards
// records a failed answer to a known tablet.
QCoro::Task<LanResponse> withAuditContext(SharedHandler inner, std::shared_ptr<const AuditStageInputs> shared,
                                          LanRequest request) {
    // The reference stays valid across the awaits because shared is a by-value parameter kept in
    // the coroutine's frame.
    const AuditStageInputs& inputs = *shared;
    const qint64 now = inputs.now();
    const std::optional<QString> actor = sessionActor(request, inputs, now);
    std::optional<db::PairedDevice> device;
    // A failed lookup does not fail the request: it goes on without a device, and with no guard
    // reads instead of half-filled ones.
    try {
        // Built before the await: g++ 12 mishandles temporaries of a conditional inside co_await.
        std::optional<QString> token = request.header(QStringLiteral("x-device-token"));
        if (token)
            token = token->trimmed();
        if (!token || token->isEmpty()) {
            // No device to look for: nothing to read.
            static const auto nothing = std::make_shared<const GuardReads>();
            if (inputs.readGuard)
                request.guard = nothing;
        } else if (inputs.readGuard) {
            auto reading = inputs.readGuard(std::move(token), actor, now);
            GuardReads reads = co_await std::move(reading);
            // Copied out before reads is moved into the request, since the device is needed again
            // after the answer.
            device = reads.device;
            request.guard = std::make_shared<const GuardReads>(std::move(reads));
        } else {
            auto verifying = inputs.verifyDevice(std::move(token), now);
            device = co_await std::move(verifying);
        }
    } catch (...) {
        device.reset();
        request.guard.reset();
    }
    const AuditContext context{actor, device ? std::optional<QString>(tabletDeviceLabel(device->name)) : std::nullopt};
    request.audit = context;
    // Method and path are copied because the request is moved into the inner stage and cannot be
    // read afterwards.
    const QString method = request.method;
    const QString path = request.path;
    const bool ingest = path.mid(1) == QLatin1String("audit/ingest");
    const bool readOnly = method == QLatin1String("GET") || method == QLatin1String("HEAD");

    LanResponse response = co_await (*inner)(std::move(request));

    const int status = response.status;
    // For a known tablet, a POST answered 409 is recorded and a GET answered 404 is not, but a GET
    // answered 500 is. Failures of audit/ingest are left out, so a tablet sending its events does
    // not create more of them.
    if (device && status >= 400 && (!readOnly || status >= 500) && !ingest) {
        AuditEvent event;
        event.action = QStringLiteral("counter.request_failed");
        event.actorUserId = context.actorUserId;
        event.device = context.device;
        event.note =
            method + QStringLiteral(" /") + routeShape(path.mid(1)) + QStringLiteral(" → ") + QString::number(status);
        // Started and not awaited: the tablet's answer never waits for its audit row.
        inputs.recordEvent(context, std::move(event));
    }
    co_return response;
}

QCoro::Task<LanResponse> withErrorForm(SharedHandler inner, LanRequest request) {
    try {
        // Awaited inside the try, so exceptions thrown after the router has suspended are caught
        // as well.
        co_return co_await (*inner)(std::move(request));
    } catch (const CounterError& e) {
        co_return errorResponse(e.status(), e.error(), e.message());
    } catch (const PairingError& e) {
        co_return errorResponse(403, e.error(), e.message());
    } catch (const FormatError&) {
        co_return errorResponse(400, QStringLiteral("BAD_REQUEST"), QStringLiteral("That request could not be read."));
    } catch (...) {
        // The exception's own text is not sent to the tablet; it sees only this fixed sentence.
        co_return errorResponse(500, QStringLiteral("INTERNAL"),
                                QStringLiteral("Something went wrong on the clinic computer."));
    }
}

} // namespace

void addSecurityHeaders(LanResponse& response) {
    static const QList<QPair<QString, QString>> protective{
        {QStringLiteral("x-content-type-options"), QStringLiteral("nosniff")},
        {QStringLiteral("x-frame-options"), QStringLiteral("DENY")},
        {QStringLiteral("referrer-policy"), QStringLiteral("no-referrer")},
        {QStringLiteral("content-security-policy"), QStringLiteral("default-src 'none'")}};
    for (const auto& [name, value] : protective)
        response.setHeader(name, value);
}

// The handler is moved behind a shared pointer once. Each call hands the coroutine its own copy of
// that pointer, so the inner stage lives until the request is done. auditContext and errorForm
// work the same way.
Handler securityHeaders(Handler inner) {
    return [inner = std::make_shared<const Handler>(std::move(inner))](LanRequest request) {
        return withSecurityHeaders(inner, std::move(request));
    };
}

Handler auditContext(Handler inner, AuditStageInputs inputs) {
    return [inner = std::make_shared<const Handler>(std::move(inner)),
            inputs = std::make_shared<const AuditStageInputs>(std::move(inputs))](LanRequest request) {
        return withAuditContext(inner, inputs, std::move(request));
    };
}

Handler errorForm(Handler inner) {
    return [inner = std::make_shared<const Handler>(std::move(inner))](LanRequest request) {
        return withErrorForm(inner, std::move(request));
    };
}

Handler pipeline(Handler router, AuditStageInputs inputs) {
    // A PairingError from the router on a known tablet's POST becomes a 403 in errorForm, is
    // recorded by auditContext, and then gets its headers.
    return securityHeaders(auditContext(errorForm(std::move(router)), std::move(inputs)));
}

LanResponse errorResponse(int status, const QString& code, const QString& message) {
    return jsonResponse(QJsonObject{{QStringLiteral("error"), code}, {QStringLiteral("message"), message}}, status);
}

// "Tablet 1" becomes "Pharmacy · Tablet 1 · via LAN". ingestAudit falls back on the same label, so
// a tablet reads alike in both kinds of audit event.
QString tabletDeviceLabel(const QString& deviceName) {
    return QStringLiteral("Pharmacy · ") + deviceName + QStringLiteral(" · via LAN");
}

} // namespace qv::lan
