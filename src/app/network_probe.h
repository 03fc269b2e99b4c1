#pragma once

// Times one request to the cloud's health check, for the network-quality warning.

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace qv::async {
class Scheduler;
} // namespace qv::async

namespace qv::ui {
class NetworkQuality;
class QvNavigator;
} // namespace qv::ui

namespace qv::app {

// GET <baseUrl>/health bounded by `deadline` over the whole exchange: the elapsed time of a
// 200 answer, none otherwise. A manager passed in stays open and usable; without one, one is
// made for the call. An empty base address means the build's cloud.
QCoro::Task<std::optional<std::chrono::microseconds>>
probeCloud(QNetworkAccessManager* network = nullptr, QString baseUrl = QString(),
           std::chrono::milliseconds deadline = std::chrono::seconds(5));

// The process's network-quality flag, timing the cloud's health check on `network` (which
// must outlive it), with the warning card laid over the navigator; started. The navigator
// owns both.
ui::NetworkQuality* startNetworkWarning(ui::QvNavigator& navigator, async::Scheduler& scheduler,
                                        QNetworkAccessManager* network, const QString& baseUrl);

} // namespace qv::app
