#pragma once

// The client through which onboarding, clinic deletion and the desktop shell talk to the
// clinic's cloud service: one operation per cloud endpoint, each answered with the reply's
// JSON object. Failures are OfflineException (the cloud could not be reached in time) or
// ApiException (it answered with an error status).

#include "sync/cloud_request.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace qv::sync {

// The error family of a refusing HTTP status: 401 Unauthorized, 403 Forbidden, else Remote.
domain::ErrorKind errorKindOfStatus(int status) noexcept;

// The cloud answered with a status of 400 or more. Its family follows the status: 401 asks
// for a fresh sign-in, 403 refuses the account, any other is the cloud's own refusal.
class ApiException : public std::runtime_error, public domain::ErrorFamily {
public:
    ApiException(int status, const QString& message);
    domain::ErrorKind errorKind() const noexcept override;
    int status() const { return m_status; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    int m_status;
};

// The cloud could not be reached, or did not answer in time.
class OfflineException : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Network> {
public:
    OfflineException();
    QString message() const { return QString::fromUtf8(what()); }
};

// A reply that is not a JSON object, or whose error fields are not text. Neither of the two
// errors above: callers treat it as an unexpected failure.
class MalformedReplyError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Format> {
public:
    explicit MalformedReplyError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// The sentence for a failed cloud call: the cloud's refusal in its own words, `offline` when
// the cloud could not be reached, `otherwise` for any other failure.
QString cloudFailureSentence(const std::exception_ptr& failure, const QString& offline, const QString& otherwise);

// The reply's number as a 64-bit integer, truncated toward zero; none for a value that is
// not a number, or a number outside the 64-bit range (checked as a double first).
std::optional<qint64> jsonInteger(const QJsonValue& value);

// Time-outs of the cloud calls.
struct ApiTimeouts {
    std::chrono::milliseconds standard{20000};
    // The clinic archive and the clinic deletion.
    std::chrono::milliseconds longRunning{300000};
};

// Who calls: the clinic's tenant id and this computer's device token (`x-tenant-id`,
// `x-device-token`).
struct CloudDevice {
    QString tenantId;
    QString deviceToken;
};

// A reply object together with the text it was parsed from, for callers that must keep
// part of the reply exactly as the cloud sent it.
struct ReplyWithText {
    QJsonObject object;
    QString text;
};

class ApiClient {
public:
    // baseUrl has no trailing "/"; paths are appended to it as they are. Without a network
    // manager the client makes its own. The client must outlive the calls it starts.
    explicit ApiClient(QString baseUrl = defaultBaseUrl(), QNetworkAccessManager* network = nullptr,
                       ApiTimeouts timeouts = {});
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    static QString defaultBaseUrl();
    const QString& baseUrl() const { return m_baseUrl; }
    const ApiTimeouts& timeouts() const { return m_timeouts; }

    // Onboarding: no tenant or device headers.
    QCoro::Task<QJsonObject> registerClinic(QString clinicName, QString superAdminEmail);
    QCoro::Task<QJsonObject> rejoin(QString superAdminEmail);
    QCoro::Task<void> verify(QString tenantId, QString code);
    QCoro::Task<QJsonObject> activate(QString tenantId, QString deviceFingerprint);
    // collectedResetIds is left out of the body when empty.
    QCoro::Task<QJsonObject> heartbeat(QString tenantId, QString deviceFingerprint, QString deviceToken,
                                       QStringList collectedResetIds);

    // Pairing over the internet.
    QCoro::Task<QJsonObject> showPairingCode(CloudDevice device);
    QCoro::Task<QJsonObject> pairedCounters(CloudDevice device);

    // WhatsApp settings, on behalf of the signed-in user.
    QCoro::Task<QJsonObject> whatsapp(CloudDevice device, QString actorUserId);
    QCoro::Task<QJsonObject> saveWhatsapp(CloudDevice device, QString actorUserId, QJsonObject change);
    QCoro::Task<QJsonObject> testWhatsapp(CloudDevice device, QString actorUserId, QString mobile);

    // Password resets.
    QCoro::Task<QJsonObject> requestPasswordReset(CloudDevice device, QString username);
    QCoro::Task<QJsonObject> claimPasswordReset(CloudDevice device, QString code);

    // Clinic deletion.
    QCoro::Task<QJsonObject> clinicDeletionOptions(CloudDevice device);
    QCoro::Task<QJsonObject> requestClinicDeletion(CloudDevice device, QString actorUserId);
    QCoro::Task<QJsonObject> clinicArchive(CloudDevice device, QString actorUserId);
    QCoro::Task<QJsonObject> deleteClinic(CloudDevice device, QString actorUserId, QString code,
                                          QString confirmClinicCode, bool keepBackup = false);
    // The same two calls, also giving the reply's text (the archive is kept as sent).
    QCoro::Task<ReplyWithText> clinicArchiveWithText(CloudDevice device, QString actorUserId);
    QCoro::Task<ReplyWithText> deleteClinicWithText(CloudDevice device, QString actorUserId, QString code,
                                                    QString confirmClinicCode, bool keepBackup = false);

private:
    // Sends one call: the JSON content type goes with a body on POST and PUT, before the
    // caller's headers; the reply must be a JSON object (an empty body is {}).
    QCoro::Task<QJsonObject> send(QByteArray method, QString path, std::optional<QJsonObject> body = std::nullopt,
                                  HeaderList headers = {}, std::optional<std::chrono::milliseconds> timeout = {});
    // send, also giving the reply's text.
    QCoro::Task<ReplyWithText> sendWithText(QByteArray method, QString path, std::optional<QJsonObject> body,
                                            HeaderList headers, std::optional<std::chrono::milliseconds> timeout);

    QString m_baseUrl;
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    QNetworkAccessManager* m_network;
    ApiTimeouts m_timeouts;
};

} // namespace qv::sync
