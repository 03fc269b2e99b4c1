#pragma once

// The program's one window, "Quorvanta": the page stack of every screen over a root page.
// Until the root screen exists the root page names how the clinic opened (the clinic's
// name when it is ready), or says in one sentence why it could not be composed.

#include <QString>
#include <QWidget>

namespace qv::ui {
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

    // Starts the network-quality probe whose warning floats over every page.
    void startNetworkProbe();

private:
    void build(ui::Scheduler& scheduler, QWidget* root);

    ui::QvNavigator* m_navigator = nullptr;
};

} // namespace qv::app
