/*
 * Times the cloud's health check and supplies the result to the network warning. probeCloud turns
 * a failed request or any status but 200 into an empty result, and startNetworkWarning hands it to
 * the quality flag as a callback to run for each measurement.
 */
#include "app/network_probe.h"

#include "qv/build_info.h"
#include "sync/cloud_request.h"
#include "ui/navigator.h"
#include "ui/network_quality.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>

#include <memory>

namespace qv::app {

QCoro::Task<std::optional<std::chrono::microseconds>> probeCloud(QNetworkAccessManager* network, QString baseUrl,
                                                                 std::chrono::milliseconds deadline) {
    // Held by the coroutine, so that a manager made here lives until the reply has been awaited.
    std::unique_ptr<QNetworkAccessManager> own;
    if (network == nullptr) {
        own = std::make_unique<QNetworkAccessManager>();
        network = own.get();
    }
    if (baseUrl.isEmpty())
        baseUrl = QString::fromLatin1(qv::kCloudUrl);
    sync::CloudRequest request;
    request.url = QUrl(baseUrl + QStringLiteral("/health"));
    request.timeout = deadline;
    QElapsedTimer stopwatch;
    stopwatch.start();
    try {
        const sync::CloudReply reply = co_await sync::sendCloudRequest(*network, request);
        if (reply.status != 200)
            co_return std::nullopt;
        // Whole microseconds, rounded down: 1,234,567 ns gives 1234.
        const std::chrono::microseconds elapsed(stopwatch.nsecsElapsed() / 1000);
        co_return elapsed;
    } catch (...) {
        co_return std::nullopt;
    }
}

ui::NetworkQuality* startNetworkWarning(ui::QvNavigator& navigator, async::Scheduler& scheduler,
                                        QNetworkAccessManager* network, const QString& baseUrl) {
    auto* quality = new ui::NetworkQuality(
        scheduler, [network, baseUrl] { return probeCloud(network, baseUrl); }, &navigator);
    // No pointer is kept, because the navigator passed here owns the overlay.
    new ui::QvNetworkWarningOverlay(*quality, navigator);
    quality->start();
    return quality;
}

} // namespace qv::app
