#pragma once

// The program's one window, "Quorvanta": the page stack of every screen over the root screen,
// or, when the clinic could not be composed, over one sentence saying why. The window holds
// the composition its root runs on; a reopen of the clinic hands it a new one, over which it
// shows a fresh root in place of the old.

#include "app/root_screen.h"
#include "async/owned_task.h"

#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
class Workspace;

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

    // The window over composed services it owns.
    explicit DoctorApp(std::unique_ptr<DoctorServices> services, RootOptions options = {}, QWidget* parent = nullptr);
    // The window over composed services its caller keeps, for longer than the window; the
    // compositions of later reopens are the window's own all the same.
    explicit DoctorApp(DoctorServices& services, RootOptions options = {}, QWidget* parent = nullptr);
    // The window of a start that could not compose the clinic: the sentence alone.
    DoctorApp(async::Scheduler& scheduler, const QString& failure, QWidget* parent = nullptr);
    // The window of a start still composing the clinic: "Opening the clinic…" until adopt()
    // hands it the composition or showFailure() the sentence why there is none.
    explicit DoctorApp(async::Scheduler& scheduler, QWidget* parent = nullptr);
    // The pages and the root go first, then the compositions they ran on.
    ~DoctorApp() override;

    // Shows the root over the composition the start has made, which the window then owns,
    // in place of the opening page, and starts the composition's upkeep once the window has
    // painted its first frame.
    void adopt(std::unique_ptr<DoctorServices> services, RootOptions options = {});
    // Shows the sentence alone in place of every page: the start could not compose the
    // clinic, or its file was found damaged while the program ran. The root and its
    // composition leave the window; the sentence stays until the program ends.
    void showFailure(const QString& sentence);
    // The sentence shown by showFailure; none while the clinic is shown.
    const std::optional<QString>& failure() const { return m_failure; }
    // Calls `then` on the event loop once the window has painted its first frame (at once,
    // queued, when it already has).
    void whenFirstPainted(std::function<void()> then);

    ui::QvNavigator& navigator() const { return *m_navigator; }
    // None in the window of a failed start.
    RootScreen* root() const { return m_root; }
    // The composition the root shown runs on; none in the window of a failed start.
    DoctorServices* services() const { return m_services; }
    // Roots and compositions a reopen replaced that the window still keeps, until the root is
    // gone and nothing of the composition waits on the database or the network.
    int retiring() const { return static_cast<int>(m_retiring.size()); }
    // How often the window looks whether a replaced composition may go.
    static constexpr int kRetireCheckMs = 50;

    // Starts timing the cloud's health check on `network` (which outlives the window) every
    // 20 s; its warning floats over every page and dialog while the network is poor.
    void startNetworkProbe(async::Scheduler& scheduler, QNetworkAccessManager* network, const QString& cloudUrl);
    ui::NetworkQuality* networkQuality() const { return m_quality; }

    // Closes the window without asking anything: a stop from outside, with nobody to answer.
    // Closing it otherwise while a consultation is open first asks about what that page
    // cannot keep, and stores the rest.
    void closeAtOnce();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // A composition replaced by a reopen, kept until the root that ran on it is gone and no
    // work of it is under way: its coroutines resume into its services. None when the caller
    // lent it: then only the root is waited for.
    struct Retiring {
        QPointer<QWidget> root;
        std::unique_ptr<DoctorServices> services;
    };

    void build(async::Scheduler& scheduler, QWidget* root);
    RootScreen* rootOver(DoctorServices& services);
    // Shows the damaged file's sentence as soon as the file under `services` is found damaged.
    void watchFile(DoctorServices& services);
    // Takes the root out of the window, to go once nothing of its composition is under way.
    void retireRoot(QWidget* old, std::unique_ptr<DoctorServices> services);
    void replace(std::unique_ptr<DoctorServices> next);
    void dropRetired();
    // The signed-in workspace the window shows, if any.
    Workspace* workspace() const;
    static async::OwnedTask<void> closeFlow(QPointer<DoctorApp> self, QPointer<Workspace> workspace);

    ui::QvNavigator* m_navigator = nullptr;
    RootScreen* m_root = nullptr;
    ui::NetworkQuality* m_quality = nullptr;
    RootOptions m_options;
    DoctorServices* m_services = nullptr;
    // m_services when the window owns it.
    std::unique_ptr<DoctorServices> m_owned;
    std::vector<Retiring> m_retiring;
    QTimer m_retireCheck;
    std::optional<QString> m_failure;
    // The handle of the file whose damage the window watches.
    QPointer<QObject> m_watchedFile;
    bool m_painted = false;
    bool m_mayClose = false; // the open consultations were settled: the next close goes through
    bool m_closing = false;  // their question is up
    std::vector<std::function<void()>> m_afterFirstPaint;
};

} // namespace qv::app
