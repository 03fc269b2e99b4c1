#pragma once

// The program's one window, "Quorvanta": the page stack of every screen over the root screen,
// or, when the clinic could not be composed, over one sentence saying why.

#include "app/root_screen.h"

#include <QSize>
#include <QString>
#include <QWidget>

class QNetworkAccessManager;

namespace qv::async {
class Scheduler;
} // namespace qv::async

namespace qv::ui {
class NetworkQuality;
class QvNavigator;
} // namespace qv::ui

namespace qv::app {

class DoctorServices;

// The outcome of a composition in one line for the console: "NotReady." and the reason's
// name, or "ready: " and the clinic's name. Holds no secret.
QString outcomeLine(const DoctorServices& services);

class DoctorApp : public QWidget {
    Q_OBJECT

public:
    // The size at which every page and dialog of the program stays whole.
    static constexpr QSize kMinimumSize{560, 520};
    // The size the window opens at where the screen holds it.
    static constexpr QSize kPreferredSize{1200, 800};
    // Height kept free on the screen for the window's title bar.
    static constexpr int kTitleBarAllowance = 40;
    // The first size for a screen whose free area (without panels and docks) is `available`:
    // kPreferredSize where it fits, else as much of the area as the title bar leaves, never
    // below kMinimumSize.
    static QSize firstSize(QSize available);

    // The window over composed services; they outlive it.
    explicit DoctorApp(DoctorServices& services, RootOptions options = {}, QWidget* parent = nullptr);
    // The window of a start that could not compose the clinic: the sentence alone.
    DoctorApp(async::Scheduler& scheduler, const QString& failure, QWidget* parent = nullptr);

    ui::QvNavigator& navigator() const { return *m_navigator; }
    // None in the window of a failed start.
    RootScreen* root() const { return m_root; }

    // Starts timing the cloud's health check on `network` (which outlives the window) every
    // 20 s; its warning floats over every page and dialog while the network is poor.
    void startNetworkProbe(async::Scheduler& scheduler, QNetworkAccessManager* network, const QString& cloudUrl);
    ui::NetworkQuality* networkQuality() const { return m_quality; }

private:
    void build(async::Scheduler& scheduler, QWidget* root);

    ui::QvNavigator* m_navigator = nullptr;
    RootScreen* m_root = nullptr;
    ui::NetworkQuality* m_quality = nullptr;
};

} // namespace qv::app
