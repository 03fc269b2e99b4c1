/*
 * Splits a request path into decoded segments once, compares them with the ready-split pattern of
 * each route in order of adding, and moves the request into the first handler that fits. Values
 * matched by placeholder segments reach that handler in request.pathParams. When nothing fits, the
 * caller gets a task answering 404.
 */
#include "lan/http/router.h"

#include <QUrl>

namespace qv::lan {

void Router::add(const QString& method, const QString& pattern, Handler handler) {
    m_routes.append({method, pattern.split(QLatin1Char('/')), std::move(handler)});
}

namespace {

// The path's segments, percent-decoded.
QStringList decodedSegments(const QString& path) {
    QStringList segments = path.split(QLatin1Char('/'));
    // Decoding comes after splitting, so an encoded slash stays inside its segment: "a%2Fb" is the
    // one segment "a/b", not two.
    for (QString& segment : segments) {
        if (segment.contains(QLatin1Char('%')))
            segment = QUrl::fromPercentEncoding(segment.toUtf8());
    }
    return segments;
}

bool matchesSegments(const QStringList& pattern, const QStringList& segments, QList<QString>* params) {
    if (segments.size() != pattern.size())
        return false;
    // Gathered apart from params, so a pattern that fails at a later segment leaves the caller's
    // list untouched.
    QList<QString> values;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QString& want = pattern[i];
        const QString& have = segments[i];
        if (want.startsWith(QLatin1Char('<')) && want.endsWith(QLatin1Char('>'))) {
            if (have.isEmpty())
                return false;
            values.append(have);
        } else if (want != have) {
            return false;
        }
    }
    if (params)
        *params = std::move(values);
    return true;
}

} // namespace

bool Router::matches(const QStringList& pattern, const QString& path, QList<QString>* params) {
    return matchesSegments(pattern, decodedSegments(path), params);
}

// Not a coroutine itself: the matching route's own task is the answer.
QCoro::Task<LanResponse> Router::dispatch(LanRequest request) const {
    const bool head = request.method == QLatin1String("HEAD");
    // Split and decoded once for every route tried.
    const QStringList segments = decodedSegments(request.path);
    for (const Route& route : m_routes) {
        // For HEAD, a GET route added earlier wins over a HEAD route for the same path.
        const bool methodFits = route.method == request.method || (head && route.method == QLatin1String("GET"));
        if (methodFits && matchesSegments(route.segments, segments, &request.pathParams)) {
            // A HEAD answer keeps the GET answer's headers; the transport sends no body.
            return route.handler(std::move(request));
        }
    }
    return readyResponse(textResponse(QStringLiteral("Route not found"), 404));
}

Handler Router::asHandler() const {
    // Captures the router by address, so it must outlive the handler and stay where it is.
    return [this](LanRequest request) { return dispatch(std::move(request)); };
}

QCoro::Task<LanResponse> readyResponse(LanResponse response) {
    co_return response;
}

} // namespace qv::lan
