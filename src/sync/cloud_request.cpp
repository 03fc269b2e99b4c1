/*
 * Sends one HTTP request as a coroutine under a single deadline and sorts the outcome into a reply
 * or an exception. The request's timer and the reply's finished signal race: whichever comes first
 * ends the wait, and the code after it decides between a time-out, a network failure and an
 * answer. An HTTP error status still counts as an answer, so callers must check the status
 * themselves. The body stays raw bytes until its text is asked for, when the content type picks
 * the decoding.
 */
#include "sync/cloud_request.h"

#include "sync/owned_reply.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>

#include <memory>

namespace qv::sync {

namespace {

// Qt reports an HTTP error status as an error of its own (ContentNotFoundError for 404 and
// so on); those replies arrived whole and are answers, not failures.
bool isStatusError(QNetworkReply::NetworkError code) {
    switch (code) {
    // Success is listed too, so one test accepts any reply that arrived whole; connection, TLS and
    // abort codes fall to the default.
    case QNetworkReply::NoError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    // Qt reports status 400 with this code.
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

std::optional<QStringConverter::Encoding> charsetEncoding(QByteArray name) {
    name = name.trimmed();
    if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
        name = name.mid(1, name.size() - 2);
    const QByteArray lower = name.toLower();
    if (lower == "latin1" || lower == "latin-1" || lower == "iso-8859-1" || lower == "iso8859-1")
        return QStringConverter::Latin1;
    const auto encoding = QStringConverter::encodingForName(name.constData());
    // System means the machine's own locale, which would make the same reply read differently from
    // one computer to another, so it counts as unknown.
    if (!encoding || *encoding == QStringConverter::System)
        return std::nullopt;
    return encoding;
}

} // namespace

QString CloudReply::text() const {
    return decodeReplyText(body, contentType);
}

CloudRequestFailed::CloudRequestFailed(bool timedOut, QNetworkReply::NetworkError code, const QString& message)
    : std::runtime_error(message.toStdString())
    , m_timedOut(timedOut)
    , m_code(code) {}

QString decodeReplyText(const QByteArray& body, const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    std::optional<QByteArray> charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        // The first charset parameter wins. For text/html; Charset="utf-8" the equals sign is at
        // 7, the name matches in lower case, and the quotes are left for charsetEncoding to strip.
        if (eq > 0 && param.left(eq).trimmed().toLower() == "charset") {
            charset = param.mid(eq + 1);
            break;
        }
    }
    QStringConverter::Encoding encoding = QStringConverter::Latin1;
    if (charset) {
        // A charset that is named but unknown gives Latin-1 even for application/json; the UTF-8
        // default applies only when none is named.
        encoding = charsetEncoding(*charset).value_or(QStringConverter::Latin1);
    } else if (mediaType == "application/json") {
        encoding = QStringConverter::Utf8;
    }
    QStringDecoder decoder(encoding);
    return decoder.decode(body);
}

// The request is taken by value so that the coroutine's frame owns it across the wait; its timeout
// is read again afterwards.
QCoro::Task<CloudReply> sendCloudRequest(QNetworkAccessManager& network, CloudRequest request) {
    QNetworkRequest qrequest(request.url);
    for (const auto& [name, value] : request.headers)
        qrequest.setRawHeader(name, value);

    const QByteArray method = request.method.toUpper();
    const bool withBody = method == "POST" || method == "PUT";
    const OwnedReply reply(withBody ? network.sendCustomRequest(qrequest, method, request.body.value_or(QByteArray()))
                                    : network.get(qrequest));

    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    // A coarse timer may fire up to 5% early; the bound is promised whole.
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&timedOut, r = reply.get()] {
        // Set before abort, which itself emits finished, so the code that resumes already sees the
        // flag.
        timedOut = true;
        r->abort();
    });
    // Finished is final: the deadline cannot fail the reply while the frame waits for its turn.
    QObject::connect(reply.get(), &QNetworkReply::finished, &deadline, &QTimer::stop);
    deadline.start(request.timeout);

    co_await ReplyFinished{reply.get()};
    deadline.stop();
    if (!reply) // it went with its manager, which its owner dropped after aborting it
        throw CloudRequestFailed(timedOut, QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));

    const QNetworkReply::NetworkError code = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Tested before the status: a reply cut off midway may already have its status line, and its
    // abort code alone would be reported as a network failure.
    if (timedOut) {
        throw CloudRequestFailed(true, QNetworkReply::OperationCanceledError,
                                 QStringLiteral("timed out after %1 ms").arg(request.timeout.count()));
    }
    // Both tests are needed: a 404 has a status and a status error, so it passes, while a
    // connection dropped in the body may have status 200 but fails by its code.
    if (!status.isValid() || !isStatusError(code))
        throw CloudRequestFailed(false, code, reply->errorString());

    CloudReply result;
    result.status = status.toInt();
    result.body = reply->readAll();
    result.contentType = reply->rawHeader("content-type");
    co_return result;
}

} // namespace qv::sync
