/*
 * Turns each cloud operation into one HTTP call and its answer into a JSON object or a typed
 * exception. The endpoint methods only put together a path, a body and headers; they all end in
 * sendWithText, the one place where a request goes out, the reply is parsed and its status judged.
 * Between calls the client keeps nothing but the base URL, the network manager and the time-outs
 * set at construction, so it imposes no order on the calls itself.
 */
#include "sync/api_client.h"

#include "qv/build_info.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>

#include <cmath>
#include <limits>

namespace qv::sync {

namespace {

// Stands in when an error reply has no message field: a 500 with an empty body parses to {} and
// ends here. A message that is present but empty is kept as it is.
const QString kNoMessage = QStringLiteral("That did not go through.");

HeaderList deviceHeaders(const CloudDevice& device) {
    HeaderList headers;
    headers.append(qMakePair(QByteArray("x-tenant-id"), device.tenantId.toUtf8()));
    headers.append(qMakePair(QByteArray("x-device-token"), device.deviceToken.toUtf8()));
    return headers;
}

// Built on deviceHeaders, so a call made for a user still names the tenant and the device.
HeaderList actorHeaders(const CloudDevice& device, const QString& actorUserId) {
    HeaderList headers = deviceHeaders(device);
    headers.append(qMakePair(QByteArray("x-actor-user-id"), actorUserId.toUtf8()));
    return headers;
}

// Runs before the status is judged, so what it throws takes precedence over an ApiException.
QJsonObject parseReplyObject(const QString& text) {
    // Qt reports a parse error for empty text, so without this early return a reply with no body
    // would count as malformed.
    if (text.isEmpty())
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw MalformedReplyError(QStringLiteral("the cloud's reply is not JSON: %1").arg(error.errorString()));
    // A top-level array is valid JSON, and object() would quietly turn it into {}; the check keeps
    // that from passing as an empty reply.
    if (!document.isObject())
        throw MalformedReplyError(QStringLiteral("the cloud's reply is not a JSON object"));
    return document.object();
}

// A text field of an error reply: absent (or null) gives none; any other kind of value is
// a malformed reply.
std::optional<QString> errorText(const QJsonObject& reply, const QString& key) {
    const QJsonValue value = reply.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw MalformedReplyError(QStringLiteral("the cloud's error reply has a %1 that is not text").arg(key));
    return value.toString();
}

} // namespace

// toStdString stores the text as UTF-8 and message() decodes it as UTF-8, so non-ASCII wording
// from the cloud survives the trip through what().
ApiException::ApiException(int status, const QString& message)
    : std::runtime_error(message.toStdString())
    , m_status(status) {}

domain::ErrorKind errorKindOfStatus(int status) noexcept {
    switch (status) {
    case 401:
        return domain::ErrorKind::Unauthorized;
    case 403:
        return domain::ErrorKind::Forbidden;
    default:
        return domain::ErrorKind::Remote;
    }
}

domain::ErrorKind ApiException::errorKind() const noexcept {
    return errorKindOfStatus(m_status);
}

// message() decodes what() as UTF-8, so this narrow literal has to be compiled to UTF-8 for the
// apostrophe to come out right.
OfflineException::OfflineException()
    : std::runtime_error("Could not reach Vostrel. Check this computer\u2019s internet connection.") {}

// Rethrows to get the exception's type back, so failure must not be null: rethrowing a null
// pointer is undefined. A MalformedReplyError falls to the last branch and gives `otherwise`.
QString cloudFailureSentence(const std::exception_ptr& failure, const QString& offline, const QString& otherwise) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& refusal) {
        return refusal.message();
    } catch (const OfflineException&) {
        return offline;
    } catch (...) {
        return otherwise;
    }
}

std::optional<qint64> jsonInteger(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
    constexpr double kLimit = 9223372036854775808.0;
    // The range is tested before any cast, because casting an out-of-range double to an integer is
    // undefined. The bounds are lopsided: -2^63 fits, 2^63 does not. The integer
    // 9223372036854775807 becomes 2^63 as a double, so it gives none as well.
    if (!std::isfinite(number) || number >= kLimit || number < -kLimit)
        return std::nullopt;
    // Qt keeps a JSON integer exactly; a double conversion would round one above 2^53.
    constexpr qint64 kNone = std::numeric_limits<qint64>::min();
    // toInteger returns kNone when the value is not a whole number, which makes the smallest
    // 64-bit integer double as a marker. The comparison with -kLimit below tells a genuine -2^63
    // from that marker.
    const qint64 exact = value.toInteger(kNone);
    if (exact != kNone || number == -kLimit)
        return exact;
    // Only fractions get here: 3.7 gives 3 and -3.7 gives -3.
    return static_cast<qint64>(std::trunc(number));
}

// m_network is initialised from m_ownNetwork, so the header must go on declaring m_ownNetwork
// first. A manager passed in is not owned and must outlive the client.
ApiClient::ApiClient(QString baseUrl, QNetworkAccessManager* network, ApiTimeouts timeouts)
    : m_baseUrl(std::move(baseUrl))
    , m_ownNetwork(network ? nullptr : std::make_unique<QNetworkAccessManager>())
    , m_network(network ? network : m_ownNetwork.get())
    , m_timeouts(timeouts) {}

// Defined here because the header only forward-declares QNetworkAccessManager, and the unique_ptr
// needs the complete type to delete it.
ApiClient::~ApiClient() = default;

QString ApiClient::defaultBaseUrl() {
    return QString::fromUtf8(qv::kCloudUrl);
}

QCoro::Task<QJsonObject> ApiClient::send(QByteArray method, QString path, std::optional<QJsonObject> body,
                                         HeaderList headers, std::optional<std::chrono::milliseconds> timeout) {
    ReplyWithText reply =
        co_await sendWithText(std::move(method), std::move(path), std::move(body), std::move(headers), timeout);
    co_return std::move(reply.object);
}

// Parameters are taken by value so that they live in the coroutine's frame while it is suspended;
// a reference could dangle by then.
QCoro::Task<ReplyWithText> ApiClient::sendWithText(QByteArray method, QString path, std::optional<QJsonObject> body,
                                                   HeaderList headers,
                                                   std::optional<std::chrono::milliseconds> timeout) {
    CloudRequest request;
    request.url = QUrl(m_baseUrl + path);
    request.timeout = timeout.value_or(m_timeouts.standard);
    // Any method other than PUT or POST goes out as a GET and its body is dropped, so an endpoint
    // needing another verb needs a branch here.
    if (method == "PUT" || method == "POST") {
        request.method = method;
        if (body) {
            request.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
            request.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
        }
    } else {
        request.method = "GET";
    }
    // The caller's headers come last, so they may override the content type.
    for (const auto& header : headers) {
        // Names are compared without regard to case, so a caller's "Content-Type" replaces
        // "content-type" instead of being sent beside it. If the caller repeats a name, the last
        // one wins.
        request.headers.removeIf(
            [&](const auto& h) { return h.first.compare(header.first, Qt::CaseInsensitive) == 0; });
        request.headers.append(header);
    }

    CloudReply reply;
    try {
        QCoro::Task<CloudReply> sending = sendCloudRequest(*m_network, std::move(request));
        reply = co_await sending;
    } catch (const CloudRequestFailed&) {
        // Only CloudRequestFailed becomes OfflineException; any other exception passes through
        // unchanged.
        throw OfflineException();
    }

    QString text = reply.text();
    // Parsing comes before the status check, so a 502 carrying an HTML page fails with
    // MalformedReplyError, not with ApiException.
    const QJsonObject object = parseReplyObject(text);
    if (reply.status < 400)
        co_return ReplyWithText{object, std::move(text)};
    const std::optional<QString> message = errorText(object, QStringLiteral("message"));
    // Called only for its check: an `error` field that is not text throws MalformedReplyError in
    // place of the ApiException below.
    errorText(object, QStringLiteral("error"));
    throw ApiException(reply.status, message.value_or(kNoMessage));
}

QCoro::Task<QJsonObject> ApiClient::registerClinic(QString clinicName, QString superAdminEmail) {
    const QJsonObject body{{"clinicName", clinicName}, {"superAdminEmail", superAdminEmail}};
    co_return co_await send("POST", QStringLiteral("/register"), body);
}

QCoro::Task<QJsonObject> ApiClient::rejoin(QString superAdminEmail) {
    const QJsonObject body{{"superAdminEmail", superAdminEmail}};
    co_return co_await send("POST", QStringLiteral("/rejoin"), body);
}

// The reply's object is dropped; success is simply that nothing was thrown.
QCoro::Task<void> ApiClient::verify(QString tenantId, QString code) {
    const QJsonObject body{{"tenantId", tenantId}, {"code", code}};
    co_await send("POST", QStringLiteral("/verify"), body);
}

QCoro::Task<QJsonObject> ApiClient::activate(QString tenantId, QString deviceFingerprint) {
    const QJsonObject body{{"tenantId", tenantId},
                           {"deviceFingerprint", deviceFingerprint},
                           {"os", "windows"},
                           {"appVersion", QString::fromUtf8(qv::kAppVersion)}};
    co_return co_await send("POST", QStringLiteral("/activate"), body);
}

// The device token travels in the body here, not in the x-device-token header that the CloudDevice
// calls use.
QCoro::Task<QJsonObject> ApiClient::heartbeat(QString tenantId, QString deviceFingerprint, QString deviceToken,
                                              QStringList collectedResetIds) {
    QJsonObject body{{"tenantId", tenantId}, {"deviceFingerprint", deviceFingerprint}, {"deviceToken", deviceToken}};
    if (!collectedResetIds.isEmpty())
        body.insert("collectedResetIds", QJsonArray::fromStringList(collectedResetIds));
    co_return co_await send("POST", QStringLiteral("/heartbeat"), body);
}

// With nullopt the POST carries neither a body nor a content type.
QCoro::Task<QJsonObject> ApiClient::showPairingCode(CloudDevice device) {
    co_return co_await send("POST", QStringLiteral("/pairing/codes"), std::nullopt, deviceHeaders(device));
}

QCoro::Task<QJsonObject> ApiClient::pairedCounters(CloudDevice device) {
    co_return co_await send("GET", QStringLiteral("/pairing/devices"), std::nullopt, deviceHeaders(device));
}

QCoro::Task<QJsonObject> ApiClient::whatsapp(CloudDevice device, QString actorUserId) {
    co_return co_await send("GET", QStringLiteral("/clinic/whatsapp"), std::nullopt, actorHeaders(device, actorUserId));
}

QCoro::Task<QJsonObject> ApiClient::saveWhatsapp(CloudDevice device, QString actorUserId, QJsonObject change) {
    co_return co_await send("PUT", QStringLiteral("/clinic/whatsapp"), change, actorHeaders(device, actorUserId));
}

QCoro::Task<QJsonObject> ApiClient::testWhatsapp(CloudDevice device, QString actorUserId, QString mobile) {
    const QJsonObject body{{"mobile", mobile}};
    co_return co_await send("POST", QStringLiteral("/clinic/whatsapp/test"), body, actorHeaders(device, actorUserId));
}

QCoro::Task<QJsonObject> ApiClient::requestPasswordReset(CloudDevice device, QString username) {
    const QJsonObject body{{"username", username}};
    co_return co_await send("POST", QStringLiteral("/password/reset/email"), body, deviceHeaders(device));
}

QCoro::Task<QJsonObject> ApiClient::claimPasswordReset(CloudDevice device, QString code) {
    const QJsonObject body{{"code", code}};
    co_return co_await send("POST", QStringLiteral("/password/reset/claim"), body, deviceHeaders(device));
}

QCoro::Task<QJsonObject> ApiClient::clinicDeletionOptions(CloudDevice device) {
    // An empty object is not the same as nullopt: it sends "{}" with the JSON content type.
    const QJsonObject body{};
    co_return co_await send("POST", QStringLiteral("/clinic/delete/options"), body, deviceHeaders(device));
}

// The acting user goes in the body, unlike the WhatsApp calls, which put it in a header.
QCoro::Task<QJsonObject> ApiClient::requestClinicDeletion(CloudDevice device, QString actorUserId) {
    const QJsonObject body{{"actorUserId", actorUserId}};
    co_return co_await send("POST", QStringLiteral("/clinic/delete/email"), body, deviceHeaders(device));
}

QCoro::Task<QJsonObject> ApiClient::clinicArchive(CloudDevice device, QString actorUserId) {
    ReplyWithText reply = co_await clinicArchiveWithText(std::move(device), std::move(actorUserId));
    co_return std::move(reply.object);
}

QCoro::Task<QJsonObject> ApiClient::deleteClinic(CloudDevice device, QString actorUserId, QString code,
                                                 QString confirmClinicCode, bool keepBackup) {
    ReplyWithText reply = co_await deleteClinicWithText(std::move(device), std::move(actorUserId), std::move(code),
                                                        std::move(confirmClinicCode), keepBackup);
    co_return std::move(reply.object);
}

// Calls sendWithText directly to keep the text and to set the longer time-out, by default 300
// seconds against the usual 20.
QCoro::Task<ReplyWithText> ApiClient::clinicArchiveWithText(CloudDevice device, QString actorUserId) {
    const QJsonObject body{{"actorUserId", actorUserId}};
    co_return co_await sendWithText("POST", QStringLiteral("/clinic/archive"), body, deviceHeaders(device),
                                    m_timeouts.longRunning);
}

QCoro::Task<ReplyWithText> ApiClient::deleteClinicWithText(CloudDevice device, QString actorUserId, QString code,
                                                           QString confirmClinicCode, bool keepBackup) {
    // keepBackup is written even when false, so the cloud is always told the choice outright.
    const QJsonObject body{{"actorUserId", actorUserId},
                           {"code", code},
                           {"confirmClinicCode", confirmClinicCode},
                           {"keepBackup", keepBackup}};
    co_return co_await sendWithText("POST", QStringLiteral("/clinic/delete"), body, deviceHeaders(device),
                                    m_timeouts.longRunning);
}

} // namespace qv::sync
