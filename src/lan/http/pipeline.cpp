#include "lan/http/pipeline.h"

#include "async/lifetime.h"
#include "security/tokens.h"

#include <algorithm>

namespace qv::lan {

namespace {

// The stages hold their inner stage and inputs behind shared pointers: a request copies a
// pointer, never the functions themselves.
using SharedHandler = std::shared_ptr<const Handler>;
using SharedInputs = std::shared_ptr<const AuditStageInputs>;

// The session's user as the audit actor; a header the stage cannot read names nobody.
std::optional<QString> sessionActor(const LanRequest& request, const AuditStageInputs& inputs, qint64 now) {
    try {
        return sessionUserOf(request, inputs.sessionKey, now);
    } catch (...) {
        return std::nullopt;
    }
}

// What the audit-context stage learnt of a request before handing it on.
struct Caller {
    AuditContext context;
    bool paired = false; // the request came from a paired device
    QString method;
    QString path;
};

// Reads the paired device of the request's device token; the guard's rows go with the
// request. Only called when the request carries a token.
QCoro::Task<std::optional<db::PairedDevice>> readDevice(const AuditStageInputs& inputs, LanRequest& request,
                                                        QString token, std::optional<QString> actor, qint64 now) {
    try {
        if (inputs.readGuard) {
            auto reading = inputs.readGuard(std::move(token), std::move(actor), now);
            GuardReads reads = co_await reading;
            std::optional<db::PairedDevice> device = reads.device;
            request.guard = std::make_shared<const GuardReads>(std::move(reads));
            co_return device;
        }
        auto verifying = inputs.verifyDevice(std::move(token), now);
        std::optional<db::PairedDevice> device = co_await verifying;
        co_return device;
    } catch (...) {
        async::rethrowIfCut();
        request.guard.reset();
        co_return std::nullopt;
    }
}

// Sets the request's audit context from the device (or none) and notes what the failure
// record needs once the inner stage has answered.
Caller identify(LanRequest& request, std::optional<QString> actor, const std::optional<db::PairedDevice>& device) {
    Caller caller;
    caller.context =
        AuditContext{std::move(actor), device ? std::optional<QString>(tabletDeviceLabel(device->name)) : std::nullopt};
    caller.paired = device.has_value();
    caller.method = request.method;
    caller.path = request.path;
    request.audit = caller.context;
    return caller;
}

// A request without a device token reads nothing; the guard sees that nothing was found.
void markNothingToRead(LanRequest& request, const AuditStageInputs& inputs) {
    static const auto nothing = std::make_shared<const GuardReads>();
    if (inputs.readGuard)
        request.guard = nothing;
}

// Records "counter.request_failed" after a failed request from a paired device: every
// refused change, and reads that failed on the clinic computer's side.
void recordFailure(const AuditStageInputs& inputs, const Caller& caller, int status) {
    const bool readOnly = caller.method == QLatin1String("GET") || caller.method == QLatin1String("HEAD");
    const bool ingest = caller.path.mid(1) == QLatin1String("audit/ingest");
    if (!caller.paired || status < 400 || (readOnly && status < 500) || ingest)
        return;
    AuditEvent event;
    event.action = QStringLiteral("counter.request_failed");
    event.device = caller.context.device;
    event.note = caller.method + QStringLiteral(" /") + routeShape(caller.path.mid(1)) + QStringLiteral(" → ") +
                 QString::number(status);
    // Started and not awaited: the tablet's answer never waits for its audit row.
    inputs.recordEvent(caller.context, std::move(event));
}

QCoro::Task<LanResponse> withSecurityHeaders(SharedHandler inner, LanRequest request) {
    QCoro::Task<LanResponse> handling = (*inner)(std::move(request));
    LanResponse response = co_await handling;
    addSecurityHeaders(response);
    co_return response;
}

QCoro::Task<LanResponse> withErrorForm(SharedHandler inner, LanRequest request) {
    LanResponse response;
    try {
        QCoro::Task<LanResponse> handling = (*inner)(std::move(request));
        response = co_await handling;
    } catch (...) {
        response = errorResponse(lanErrorOf(std::current_exception()));
    }
    co_return response;
}

// The audit-context stage around inner. With whole, also the error form inside it and the
// protective headers outside it: securityHeaders(auditContext(errorForm(router))) in one
// coroutine frame per request instead of three.
QCoro::Task<LanResponse> withAuditContext(SharedHandler inner, SharedInputs shared, LanRequest request, bool whole) {
    const AuditStageInputs& inputs = *shared;
    const qint64 now = inputs.now();
    std::optional<QString> actor = sessionActor(request, inputs, now);
    std::optional<db::PairedDevice> device;
    std::optional<QString> token = deviceTokenOf(request);
    if (token) {
        auto reading = readDevice(inputs, request, std::move(*token), actor, now);
        device = co_await std::move(reading);
    } else {
        markNothingToRead(request, inputs);
    }
    const Caller caller = identify(request, std::move(actor), device);
    LanResponse response;
    if (whole) {
        try {
            QCoro::Task<LanResponse> handling = (*inner)(std::move(request));
            response = co_await handling;
        } catch (...) {
            response = errorResponse(lanErrorOf(std::current_exception()));
        }
    } else {
        QCoro::Task<LanResponse> handling = (*inner)(std::move(request));
        response = co_await handling;
    }
    recordFailure(inputs, caller, response.status);
    if (whole)
        addSecurityHeaders(response);
    co_return response;
}

} // namespace

void addSecurityHeaders(LanResponse& response) {
    static const QList<QPair<QString, QString>> protective{
        {QStringLiteral("x-content-type-options"), QStringLiteral("nosniff")},
        {QStringLiteral("x-frame-options"), QStringLiteral("DENY")},
        {QStringLiteral("referrer-policy"), QStringLiteral("no-referrer")},
        {QStringLiteral("content-security-policy"), QStringLiteral("default-src 'none'")}};
    // An answer made once and given again already carries them: left as it is, unshared.
    const auto& headers = std::as_const(response.headers);
    const bool carried = std::all_of(protective.begin(), protective.end(), [&](const auto& line) {
        return std::count_if(headers.begin(), headers.end(),
                             [&](const auto& header) {
                                 return header.first.compare(line.first, Qt::CaseInsensitive) == 0;
                             }) == 1 &&
               headers.contains(line);
    });
    if (carried)
        return;
    for (const auto& [name, value] : protective)
        response.setHeader(name, value);
}

Handler securityHeaders(Handler inner) {
    return [inner = std::make_shared<const Handler>(std::move(inner))](LanRequest request) {
        return withSecurityHeaders(inner, std::move(request));
    };
}

Handler auditContext(Handler inner, AuditStageInputs inputs) {
    return [inner = std::make_shared<const Handler>(std::move(inner)),
            inputs = std::make_shared<const AuditStageInputs>(std::move(inputs))](LanRequest request) {
        return withAuditContext(inner, inputs, std::move(request), false);
    };
}

Handler errorForm(Handler inner) {
    return [inner = std::make_shared<const Handler>(std::move(inner))](LanRequest request) {
        return withErrorForm(inner, std::move(request));
    };
}

Handler pipeline(Handler router, AuditStageInputs inputs) {
    return [router = std::make_shared<const Handler>(std::move(router)),
            inputs = std::make_shared<const AuditStageInputs>(std::move(inputs))](LanRequest request) {
        return withAuditContext(router, inputs, std::move(request), true);
    };
}

LanResponse errorResponse(int status, const QString& code, const QString& message) {
    return jsonResponse(QJsonObject{{QStringLiteral("error"), code}, {QStringLiteral("message"), message}}, status);
}

LanResponse errorResponse(const LanError& error) {
    return errorResponse(error.status(), error.error(), error.message());
}

std::optional<QString> deviceTokenOf(const LanRequest& request) {
    std::optional<QString> token = request.header(QStringLiteral("x-device-token"));
    if (token)
        token = token->trimmed();
    if (token && token->isEmpty())
        token.reset();
    return token;
}

std::optional<QString> sessionUserOf(const LanRequest& request, const QByteArray& sessionKey, qint64 now) {
    static const QString bearer = QStringLiteral("Bearer ");
    const QString authorization = request.header(QStringLiteral("authorization")).value_or(QString());
    if (!authorization.startsWith(bearer))
        return std::nullopt;
    try {
        return security::verifyToken(sessionKey, authorization.mid(bearer.size()).trimmed(), now);
    } catch (const security::TokenInvalidError&) {
        return std::nullopt;
    }
}

QString tabletDeviceLabel(const QString& deviceName) {
    return QStringLiteral("Pharmacy · ") + deviceName + QStringLiteral(" · via LAN");
}

} // namespace qv::lan
