/*
 * Holds the state behind the update banner and moves it on: a timed check records a newer release,
 * fetches its installer and emits changed() after each of the two. The banner's main button asks
 * to install once m_installerPath is set, and opens the download page until then. Checks and
 * installs run as coroutines that log their failures here. A confirmed install keeps one order:
 * start the installer, close the clinic file, end the process.
 */
#include "app/update_actions.h"

#include "app/doctor_services.h"
#include "app/workspace_dialogs.h"
#include "async/start.h"
#include "domain/error_log.h"
#include "ui/navigator.h"

#include <QTimer>
#include <QUrl>

namespace qv::app {

namespace {

// Closes the clinic's file and ends the process: a started installer takes over from here.
QCoro::Task<void> closeAndExit(db::ClinicDatabase* database, std::function<void(int)> exitProcess) {
    try {
        co_await database->close();
    } catch (...) {
        // The installer is running: the process ends whatever the file says.
        qCWarning(lcWorkspace).noquote() << "The clinic file did not close before the update:"
                                         << domain::errorText(std::current_exception());
    }
    exitProcess(0);
}

} // namespace

UpdateActions::UpdateActions(WorkspaceContext& context, QObject* parent)
    : QObject(parent)
    , m_context(context) {}

UpdateActions::~UpdateActions() {
    m_checks.cancel();
    m_firstCheck.cancel();
}

void UpdateActions::watch() {
    // Both timers are armed by this one call, so the six-hour period does not wait for the first
    // check to end.
    m_firstCheck = m_context.scheduler.singleShot(this, kFirstUpdateCheckMs, [this] { checkNow(); });
    m_checks = m_context.scheduler.periodic(this, kUpdateCheckEveryMs, [this] { checkNow(); });
}

void UpdateActions::checkNow() {
    async::start(runCheck(m_context.whileShown(this)));
}

void UpdateActions::dismiss() {
    // The flag changes at once and only the signal waits, so a refresh in between already sees the
    // dismissal.
    m_dismissed = true;
    // Later: the banner's own button is the sender, so the banner goes after its click.
    QTimer::singleShot(0, this, [this] { emit changed(); });
}

void UpdateActions::act() {
    if (m_installerPath)
        install(m_release ? m_release->toString() : QString());
    else
        openDownloads();
}

async::OwnedTask<void> UpdateActions::runCheck(async::Owner shown) {
    (void)shown;
    try {
        // The timeouts keep UpdateSource's defaults: 6 s for the list, 30 s until the download's
        // answer begins, 60 s of silence.
        UpdateSource source;
        source.network = m_context.services.environment().network;
        source.baseUrl = m_context.services.environment().cloudUrl;
        const QString folder = m_context.platform.updatesFolder;
        const std::optional<PendingUpdate> found = co_await newerInstaller(source);
        // None stands for no newer version and for a failed check alike, so the banner stays as it
        // was.
        if (!found)
            co_return;
        m_release = found->release;
        emit changed();
        // A check while a download runs only refreshes what the banner names.
        if (!found->installable() || m_downloading)
            co_return;
        const std::optional<QString> path = co_await fetchInstaller(source, *found, folder);
        if (!path)
            co_return;
        m_installerPath = *path;
        // A whole file already on disk also comes back as a path, so a later check can bring a
        // dismissed banner back without downloading again.
        m_dismissed = false;
        emit changed();
    } catch (...) {
        m_downloading = false;
        WorkspaceContext::logFailure(QStringLiteral("check for updates"), std::current_exception());
    }
}

async::OwnedTask<std::optional<QString>> UpdateActions::fetchInstaller(UpdateSource source, PendingUpdate found,
                                                                       QString folder) {
    // Cleared on both ways out, return and throw: left true, it would stop later checks before
    // their download.
    m_downloading = true;
    std::optional<QString> path;
    try {
        path = co_await downloadInstaller(std::move(source), std::move(found), std::move(folder));
    } catch (...) {
        m_downloading = false;
        throw;
    }
    m_downloading = false;
    co_return path;
}

void UpdateActions::openDownloads() {
    const QUrl url(m_context.services.environment().cloudUrl);
    // An address without a scheme counts as relative and gives the system nothing to open.
    if (!url.isValid() || url.isRelative())
        return;
    if (!m_context.platform.openUrl(url))
        qCInfo(lcWorkspace).noquote() << "The download page could not be opened:" << url.toString();
}

void UpdateActions::install(QString version) {
    if (!m_installerPath)
        return;
    async::start(installFlow(m_context.whileShown(this), std::move(version)));
}

async::OwnedTask<void> UpdateActions::installFlow(async::Owner shown, QString version) {
    (void)shown;
    try {
        ui::QvNavigator* nav = m_context.navigator();
        if (nav == nullptr)
            co_return;
        Question question{QStringLiteral("install-dialog"),
                          QStringLiteral("Install version ") + version + QStringLiteral("?"),
                          QStringLiteral("Quorvanta will close, install the update and open again by itself — usually "
                                         "in under a minute. Everything already saved stays as it is. Pharmacy "
                                         "counters connected to this computer reconnect when it is back."),
                          QStringLiteral("Later"),
                          QStringLiteral("Install now"),
                          false};
        QuestionKeys keys{QStringLiteral("install-later"), QStringLiteral("install-now")};
        QCoro::Task<bool> asking = ask(*nav, std::move(question), std::move(keys));
        const bool confirmed = co_await std::move(asking);
        // The dialog may stay open for long, and another install that failed to start may have
        // reset the path meanwhile.
        if (!confirmed || !m_installerPath)
            co_return;
        // Copied into the frame first, so that closing and exiting need nothing from the
        // controller.
        const QString path = *m_installerPath;
        db::ClinicDatabase* database = &m_context.services.db();
        const std::function<void(int)> exitProcess = m_context.platform.exitProcess;
        // The installer starts before the clinic file is closed, so a failed start leaves the file
        // open and the program in use.
        bool started = false;
        try {
            startInstaller(path, *m_context.platform.launcher);
            started = true;
        } catch (...) {
            WorkspaceContext::logFailure(QStringLiteral("start the update"), std::current_exception());
        }
        if (!started) {
            // From now on the banner offers the download page.
            m_installerPath.reset();
            // The path is reset before the signal, because the banner reads installerPath() when
            // it hears it. A later check may set the path again.
            emit changed();
            if (ui::QvNavigator* shownNav = m_context.navigator())
                shownNav->showSnackBar(
                    QStringLiteral("The update could not be started here. Opening the download page instead."), 4000);
            openDownloads();
            co_return;
        }
        // The installer is running: the process ends whether or not the workspace is still
        // shown when the file has closed.
        co_await closeAndExit(database, exitProcess);
    } catch (...) {
        WorkspaceContext::logFailure(QStringLiteral("install the update"), std::current_exception());
    }
}

} // namespace qv::app
