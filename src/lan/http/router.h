#pragma once

// Routes tried in the order they were added; the first whose method and path pattern match
// serves the request. A GET route also serves HEAD. Pattern segments in angle brackets
// (<id>) match one whole non-empty path segment; patterns are anchored, so a trailing "/"
// or an extra segment matches nothing. No match: 404 "Route not found".

#include "lan/http/lan_http.h"

#include <QStringList>

namespace qv::lan {

class Router {
public:
    void add(const QString& method, const QString& pattern, Handler handler);

    // Serves one request; the router must outlive the returned task.
    QCoro::Task<LanResponse> dispatch(LanRequest request) const;
    // dispatch as a pipeline stage.
    Handler asHandler() const;

    // Whether the pattern matches the path; the <name> segments' values go to params.
    static bool matches(const QStringList& pattern, const QString& path, QList<QString>* params);

private:
    struct Route {
        QString method;
        QStringList segments;
        Handler handler;
    };
    QList<Route> m_routes;
};

// A task that is already done with this answer.
QCoro::Task<LanResponse> readyResponse(LanResponse response);

} // namespace qv::lan
