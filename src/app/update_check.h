#pragma once

// Installer updates: which published installer is newer than the running build, its
// download into a folder of the program's own, and starting it on the user's word. Every
// step answers none on failure; nothing here throws but the launcher.

#include "domain/release.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace qv::app {

// A newer installer, as the cloud publishes it.
struct PendingUpdate {
    domain::Release release;
    QString name;
    qint64 sizeBytes = 0;
    // The SHA-256 the list gives for the file (32 bytes), when it gives one.
    std::optional<QByteArray> sha256;

    // The name ends with ".exe" in any letter case.
    bool installable() const;
};

// Where the cloud is and how long each exchange may take.
struct UpdateSource {
    QNetworkAccessManager* network = nullptr;
    QString baseUrl;
    // The whole list request.
    std::chrono::milliseconds listTimeout{6000};
    // From sending the download request until its answer begins.
    std::chrono::milliseconds beginTimeout{30000};
    // Longest time without data once the download streams.
    std::chrono::milliseconds stallTimeout{60000};
};

// The first doctor/windows installer of the cloud's list when its version is newer than the
// running build; none on any failure.
QCoro::Task<std::optional<PendingUpdate>> newerInstaller(UpdateSource source);

// Downloads the installer into `folder` (see updatesDirectory) and answers its full path; a
// whole file already there is reused. None on any failure, leaving no partial file.
QCoro::Task<std::optional<QString>> downloadInstaller(UpdateSource source, PendingUpdate update, QString folder);

// The file exists, is exactly `size` bytes, begins with "MZ" and, when a SHA-256 is given,
// has that digest.
bool looksWhole(const QString& file, qint64 size, const std::optional<QByteArray>& sha256 = std::nullopt);

// The folder downloads go to: "Quorvanta-updates" in the system's temporary folder.
QString updatesDirectory();

// Starting an installer failed; the caller falls back to the download page.
class InstallerLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts a program detached from this one. A platform layer, so tests record instead.
class InstallerLauncher {
public:
    virtual ~InstallerLauncher() = default;
    // Returns once the program started; throws InstallerLaunchError otherwise.
    virtual void launch(const QString& program, const QStringList& arguments) = 0;
};

// This computer's launcher. Installers are Windows programs: elsewhere it refuses an
// ".exe" and starts nothing.
class SystemInstallerLauncher : public InstallerLauncher {
public:
    void launch(const QString& program, const QStringList& arguments) override;
};

// The installer's silent-update arguments, in order.
QStringList installerArguments();

// Starts the installer with installerArguments(); launch failures propagate.
void startInstaller(const QString& path, InstallerLauncher& launcher);

} // namespace qv::app
