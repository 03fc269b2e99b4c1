#pragma once

// One HTTP request to the cloud, bounded by a deadline over the whole exchange. The cloud
// client, the sync pass, the claim relay and the network probe all send through it, so
// every cloud call ends by its deadline and reports its failure the same way.

#include "domain/errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace qv::sync {

// Header name and value, in the order they are sent.
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct CloudRequest {
    // "GET", "POST" or "PUT"; any other method is sent as a GET.
    QByteArray method = "GET";
    QUrl url;
    HeaderList headers;
    // Sent only with POST and PUT. An absent body sends nothing (and no content type,
    // unless the caller's headers carry one).
    std::optional<QByteArray> body;
    // Bound on the whole request, from sending until the last byte of the reply.
    std::chrono::milliseconds timeout{20000};
};

// A reply that arrived whole, whatever its status.
struct CloudReply {
    int status = 0;
    QByteArray body;
    // The reply's content-type header as sent ("" when none).
    QByteArray contentType;

    // The body as text, decoded by decodeReplyText.
    QString text() const;
};

// The request did not produce a whole reply: the deadline passed, or the connection
// failed (no route, name lookup, refused, dropped, TLS). Qt's error code is kept so the
// sync side can tell failures apart; a passed deadline has the code OperationCanceledError.
// Its family is the time-out's or the network's.
class CloudRequestFailed : public std::runtime_error, public domain::ErrorFamily {
public:
    CloudRequestFailed(bool timedOut, QNetworkReply::NetworkError code, const QString& message);
    domain::ErrorKind errorKind() const noexcept override {
        return m_timedOut ? domain::ErrorKind::Timeout : domain::ErrorKind::Network;
    }
    bool timedOut() const { return m_timedOut; }
    QNetworkReply::NetworkError networkError() const { return m_code; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    bool m_timedOut;
    QNetworkReply::NetworkError m_code;
};

// Sends the request and waits for the whole reply, aborting it when the deadline passes
// (Qt's own transfer time-out only measures inactivity). TLS peers are always verified;
// certificate errors fail the request. Throws CloudRequestFailed. The manager must outlive
// the returned task.
QCoro::Task<CloudReply> sendCloudRequest(QNetworkAccessManager& network, CloudRequest request);

// Reply text by the content type: the named charset when Qt knows it (UTF-8, UTF-16,
// UTF-32 and their byte orders, Latin-1), UTF-8 for "application/json" without a charset,
// Latin-1 otherwise.
QString decodeReplyText(const QByteArray& body, const QByteArray& contentType);

} // namespace qv::sync
