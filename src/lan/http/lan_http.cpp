/*
 * Reads what a route needs from a request and builds its answer. A body passes from raw bytes
 * through charset decoding and JSON parsing to the text bounds of checkBodyTexts, and readBody
 * returns it only when each step has succeeded. Unreadable input throws FormatError, which
 * lanErrorOf answers as 400. Header and query lookups share one search and differ only in how they
 * treat case.
 */
#include "lan/http/lan_http.h"

#include "lan/http/input_bounds.h"
#include "security/codecs.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>
#include <QVariant>

#include <cmath>

namespace qv::lan {

namespace {

// The first pair wins when a name is repeated: for a=1&a=2 the lookup of "a" gives "1".
std::optional<QString> firstOf(const QList<QPair<QString, QString>>& pairs, const QString& name,
                               Qt::CaseSensitivity cs) {
    for (const auto& [key, value] : pairs) {
        if (key.compare(name, cs) == 0)
            return value;
    }
    return std::nullopt;
}

// The charset parameter of a content-type header, lower-cased and unquoted; "utf-8" when
// none is declared.
QString declaredCharset(const std::optional<QString>& contentType) {
    if (!contentType)
        return QStringLiteral("utf-8");
    const auto params = contentType->split(QLatin1Char(';'));
    // Part 0 is the media type, so the search starts at 1: application/json; Charset="UTF-8" gives
    // utf-8.
    for (qsizetype i = 1; i < params.size(); ++i) {
        const QString param = params[i].trimmed();
        const qsizetype eq = param.indexOf(QLatin1Char('='));
        if (eq < 0 || param.left(eq).trimmed().compare(QLatin1String("charset"), Qt::CaseInsensitive) != 0)
            continue;
        QString value = param.mid(eq + 1).trimmed();
        // The size test keeps a lone quote, which both starts and ends the value, from being cut
        // to a negative length.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        return value.toLower();
    }
    return QStringLiteral("utf-8");
}

QString decodeBody(const QByteArray& bytes, const QString& charset) {
    if (charset == QLatin1String("utf-8") || charset == QLatin1String("utf8")) {
        try {
            return security::decodeUtf8Strict(bytes);
        } catch (const security::DecodingError&) {
            throw FormatError(QStringLiteral("body is not valid UTF-8"));
        }
    }
    QStringDecoder decoder(charset.toLatin1().constData());
    if (!decoder.isValid())
        throw FormatError(QStringLiteral("unknown charset ") + charset);
    // decode() converts lazily, when its result becomes a QString, so hasError() tells something
    // only after this line and the type must not become auto.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("body is not valid ") + charset);
    return text;
}

} // namespace

std::optional<QString> LanRequest::header(const QString& lowerName) const {
    return firstOf(headers, lowerName, Qt::CaseInsensitive);
}

std::optional<QString> LanRequest::queryValue(const QString& name) const {
    return firstOf(query, name, Qt::CaseSensitive);
}

void LanResponse::setHeader(const QString& name, const QString& value) {
    // Removing first, whatever the case, leaves one header of that name: setting Content-Type
    // replaces an earlier content-type.
    headers.removeIf([&](const auto& pair) { return pair.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append({name.toLower(), value});
}

std::optional<QString> LanResponse::header(const QString& name) const {
    return firstOf(headers, name, Qt::CaseInsensitive);
}

LanResponse jsonResponse(const QJsonValue& body, int status) {
    LanResponse response;
    response.status = status;
    if (body.isObject()) {
        response.body = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    } else if (body.isArray()) {
        response.body = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    } else {
        // A bare value: written inside an array, then the brackets taken off.
        const QByteArray wrapped = QJsonDocument(QJsonArray{body}).toJson(QJsonDocument::Compact);
        // 42 is written as [42], four bytes, and mid(1, 2) gives back 42.
        response.body = wrapped.mid(1, wrapped.size() - 2);
    }
    response.setHeader(QStringLiteral("content-type"), QStringLiteral("application/json"));
    return response;
}

LanResponse textResponse(const QString& body, int status) {
    LanResponse response;
    response.status = status;
    response.body = body.toUtf8();
    response.setHeader(QStringLiteral("content-type"), QStringLiteral("text/plain; charset=utf-8"));
    return response;
}

QJsonObject readBody(const LanRequest& request) {
    // A request with no bytes counts as an empty object, so a route that needs no input does not
    // force the tablet to send {}.
    if (request.body.isEmpty())
        return {};
    const QString text = decodeBody(request.body, declaredCharset(request.header(QStringLiteral("content-type"))));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw FormatError(QStringLiteral("body is not JSON: ") + error.errorString());
    if (!document.isObject())
        throw FormatError(QStringLiteral("expected a JSON object"));
    QJsonObject body = document.object();
    checkBodyTexts(body);
    return body;
}

std::optional<qint64> wholeNumberText(const std::optional<QString>& text) {
    if (!text || text->isEmpty())
        return std::nullopt;
    const qsizetype start = text->startsWith(QLatin1Char('-')) ? 1 : 0;
    if (start == text->size())
        return std::nullopt;
    // toLongLong alone would also take "+5" or surrounding spaces; this loop admits only ASCII
    // digits after an optional minus. Leading zeros pass, so "007" gives 7.
    for (qsizetype i = start; i < text->size(); ++i) {
        const QChar c = text->at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    // Digits alone can still overflow: 9223372036854775808 is one past the largest qint64, so ok
    // is false and nothing is returned.
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Replaces segments that look like identifiers, so paths that differ only in those give one shape:
// /visits/1234/lines/12 becomes /visits/:id/lines/12. Two digits in a row stay, and so does
// a1b2c3, since the run restarts after each letter. A segment of 16 or more characters is replaced
// even without digits. The leading slash survives as an empty first segment.
QString routeShape(const QString& path) {
    QStringList segments = path.split(QLatin1Char('/'));
    for (QString& segment : segments) {
        bool longDigits = false;
        int run = 0;
        for (const QChar c : segment) {
            run = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ? run + 1 : 0;
            if (run >= 3) {
                longDigits = true;
                break;
            }
        }
        if (segment.size() >= 16 || longDigits)
            segment = QStringLiteral(":id");
    }
    return segments.join(QLatin1Char('/'));
}

} // namespace qv::lan
