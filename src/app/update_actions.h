#pragma once

// The workspace's installer updates: the timed checks for a newer installer, its download
// while the workspace lasts, and the install the update banner asks for (a confirmation,
// the installer started, the clinic file closed and the process ended). The workspace shows
// the banner from this controller's state and hands it the banner's buttons.

#include "app/workspace_context.h"
#include "async/owned_task.h"
#include "async/scheduler.h"
#include "domain/release.h"

#include <QObject>
#include <QString>

#include <optional>

namespace qv::app {

// Object names: the install dialog "install-dialog" with "install-later" and "install-now".
class UpdateActions : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kFirstUpdateCheckMs = 20'000;
    static constexpr qint64 kUpdateCheckEveryMs = 21'600'000; // 6 hours

    // context: outlives the controller.
    explicit UpdateActions(WorkspaceContext& context, QObject* parent = nullptr);
    ~UpdateActions() override;

    // The newer release found, if any; whether its banner was dismissed; the downloaded
    // installer; whether a download runs.
    const std::optional<domain::Release>& release() const { return m_release; }
    bool dismissed() const { return m_dismissed; }
    const std::optional<QString>& installerPath() const { return m_installerPath; }
    bool downloading() const { return m_downloading; }

    // Arms the checks: the first one kFirstUpdateCheckMs from now, then every
    // kUpdateCheckEveryMs.
    void watch();
    // One check now (what the timers run).
    void checkNow();
    // The banner's "Later": hidden until a later check downloads an installer; the banner
    // learns it once the click has ended.
    void dismiss();
    // The banner's main button: the install question when an installer is downloaded, else
    // the download page.
    void act();
    void install(QString version);
    void openDownloads();

signals:
    // The release, the dismissal or the installer changed: the banner shows it again.
    void changed();

private:
    async::OwnedTask<void> runCheck(async::Owner shown);
    // Downloads the installer while the controller lasts, shown or not, and notes that a
    // download runs meanwhile.
    async::OwnedTask<std::optional<QString>> fetchInstaller(UpdateSource source, PendingUpdate found, QString folder);
    async::OwnedTask<void> installFlow(async::Owner shown, QString version);

    WorkspaceContext& m_context;
    std::optional<domain::Release> m_release;
    bool m_dismissed = false;
    std::optional<QString> m_installerPath;
    bool m_downloading = false;
    async::TimerHandle m_firstCheck;
    async::TimerHandle m_checks;
};

} // namespace qv::app
