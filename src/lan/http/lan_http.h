#pragma once

// The LAN server's own request and response values, the handler type that the pipeline
// and the router are made of, and the JSON helpers every route uses.

#include "async/lifetime.h"
#include "domain/errors.h"
#include "domain/json_members.h"
#include "services/reception/audit_event.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qv::lan {

// Names from below that every LAN file speaks unqualified.
using domain::exactWholeNumber;
using domain::listMember;
using domain::MemberTypeError;
using domain::numberMember;
using domain::objectMember;
using domain::textMember;
using domain::wholeNumberMember;
using services::AuditContext;
using services::AuditEvent;

struct GuardReads;

// One HTTP request as the transport copied it; nothing in it refers back to the
// transport's own objects, so it may travel to the UI loop.
struct LanRequest {
    QString method;                         // upper case, as sent ("GET", "HEAD", "POST"...)
    QString path;                           // without the query, percent-encoding kept
    QList<QPair<QString, QString>> query;   // decoded names and values, in order
    QList<QPair<QString, QString>> headers; // names in lower case
    QByteArray body;                        // after content decoding
    std::optional<QString> remoteAddress;   // the peer's IP address, when known
    QList<QString> pathParams;              // the values of the route pattern's <name> segments
    AuditContext audit;                     // who asks, set by the pipeline
    // The device and session rows the pipeline read for the route's guard, when it did.
    std::shared_ptr<const GuardReads> guard;

    // The first header of that name (given in lower case), or nothing.
    std::optional<QString> header(const QString& lowerName) const;
    // The first query parameter of that name, or nothing.
    std::optional<QString> queryValue(const QString& name) const;
};

struct LanResponse {
    int status = 200;
    QList<QPair<QString, QString>> headers; // names in lower case
    QByteArray body;

    // Sets a header, replacing every header of the same name (any case).
    void setHeader(const QString& name, const QString& value);
    std::optional<QString> header(const QString& name) const;
};

// Every stage of the pipeline and the router itself.
using Handler = std::function<QCoro::Task<LanResponse>(LanRequest)>;

// A request body that is not a JSON object in a text the server can read. Answered 400.
class FormatError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Format> {
public:
    explicit FormatError(const QString& reason)
        : std::runtime_error(reason.toStdString()) {}
};

// The body as JSON with content-type "application/json". Integers that fit 64 bits are
// written as integers.
LanResponse jsonResponse(const QJsonValue& body, int status = 200);
// A plain-text answer ("text/plain; charset=utf-8").
LanResponse textResponse(const QString& body, int status = 200);

// The request body as a JSON object: empty body -> empty object; the text is decoded in
// the declared charset (UTF-8 by default, strictly); anything but a JSON object, text
// that cannot be decoded, or JSON nested deeper than the parser allows -> FormatError. A
// text member past its bound or holding a refused character -> checkText's refusal, 400
// (input_bounds.h).
QJsonObject readBody(const LanRequest& request);

// A query value that is a whole number written in ASCII digits (an optional "-" first) and
// fits 64 bits; any other text, or none, is no number.
std::optional<qint64> wholeNumberText(const std::optional<QString>& text);

// The path with every segment of 16 or more characters, or holding three or more
// consecutive ASCII digits, replaced by ":id" (keeps identifiers out of audit notes).
QString routeShape(const QString& path);

} // namespace qv::lan
