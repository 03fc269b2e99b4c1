#pragma once

// The program's one window, "Quorvanta": the page stack of every screen over a root page.
// Until the root screen exists the root page names how the clinic opened (the clinic's
// name when it is ready), or says in one sentence why it could not be composed.

#include <QString>
#include <QWidget>

class QNetworkAccessManager;

namespace qv::ui {
class NetworkQuality;
class QvNavigator;
class Scheduler;
} // namespace qv::ui

namespace qv::app {

class DoctorServices;

// The outcome of a composition in one line for the console: "NotReady." and the reason's
// name, or "ready: " and the clinic's name. Holds no secret.
QString outcomeLine(const DoctorServices& services);

class DoctorApp : public QWidget {
    Q_OBJECT

public:
    // The window over composed services; they outlive it.
    explicit DoctorApp(DoctorServices& services, QWidget* parent = nullptr);
    // The window of a start that could not compose the clinic: the sentence alone.
    DoctorApp(ui::Scheduler& scheduler, const QString& failure, QWidget* parent = nullptr);

    ui::QvNavigator& navigator() const { return *m_navigator; }

    // Starts timing the cloud's health check on `network` (which outlives the window) every
    // 20 s; its warning floats over every page and dialog while the network is poor.
    void startNetworkProbe(ui::Scheduler& scheduler, QNetworkAccessManager* network, const QString& cloudUrl);
    ui::NetworkQuality* networkQuality() const { return m_quality; }

private:
    void build(ui::Scheduler& scheduler, QWidget* root);

    ui::QvNavigator* m_navigator = nullptr;
    ui::NetworkQuality* m_quality = nullptr;
};

} // namespace qv::app
