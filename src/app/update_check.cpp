/*
 * Finds a newer installer in the cloud's list, downloads it and starts it. The entry that
 * newerInstaller answers is what downloadInstaller takes, and the path that comes back is what
 * startInstaller hands to a launcher. A download is hashed while it streams into a ".part" file
 * and gets its final name only after the status, digest, size and first bytes have been checked.
 * Failures up to there come back as none, while a failed launch throws. The steps share no state
 * except the files in the updates folder.
 */
#include "app/update_check.h"

#include "qv/build_info.h"
#include "sync/cloud_request.h"
#include "sync/owned_reply.h"
#include "sync/sync_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <cmath>
#include <memory>

#include <unistd.h>

namespace qv::app {

namespace {

// Sizes beyond what a double holds exactly are no real installer's.
constexpr double kLargestSize = 9007199254740992.0; // 2^53

// Absent or null gives none with malformed false, 64 hex digits give 32 bytes, and anything else
// gives none with malformed true. Callers must read the flag, or an unreadable digest would pass
// for one that was never published.
std::optional<QByteArray> sha256Of(const QJsonValue& value, bool& malformed) {
    malformed = false;
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    const QString text = value.toString();
    static const QString hexDigits = QStringLiteral("0123456789abcdefABCDEF");
    // The digits are checked here because fromHex skips characters that are not hex instead of
    // failing.
    bool hex = value.isString() && text.size() == 64;
    for (const QChar c : text)
        hex = hex && hexDigits.contains(c);
    if (!hex) {
        malformed = true;
        return std::nullopt;
    }
    return QByteArray::fromHex(text.toLatin1());
}

// The name comes from the list and becomes part of a path, so separators, colons and ".." are
// refused anywhere in it: "Setup-2.1.exe" passes, "a/b.exe" and "a..exe" do not.
bool safeInstallerName(const QString& name) {
    return name.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char(':')) && !name.contains(QStringLiteral(".."));
}

// The folder made (0700) when missing; refused when it is a link or another user's.
bool prepareFolder(const QString& folder) {
    const QFileInfo before(folder);
    // Asked before exists(), which follows links and would report a dangling one as missing.
    if (before.isSymLink())
        return false;
    if (!before.exists() && !QDir().mkpath(folder))
        return false;
    // Looked at afresh, since QFileInfo caches its answers and the folder may have been made just
    // now, by this call or by someone else.
    const QFileInfo info(folder);
    if (info.isSymLink() || !info.isDir() || info.ownerId() != ::getuid())
        return false;
    // Set on a folder that already existed as well; if that fails, the folder is refused.
    return QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void removeOthers(const QString& folder, const QString& keep, const QString& keepPartial) {
    const QDir dir(folder);
    // Subfolders are left alone. System adds special files and broken links, which a plain file
    // listing leaves out.
    const QStringList names = dir.entryList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& entry : names) {
        if (entry != keep && entry != keepPartial)
            QFile::remove(dir.filePath(entry)); // a file that cannot be removed is left
    }
}

// The digest covers whatever bytes arrived, so it means something only together with ok.
struct StreamOutcome {
    bool ok = false;
    QByteArray digest;
};

// Streams the GET's body into `file`, bounded by a deadline for the answer to begin and a
// longest silence after that. Fails on any status but 200. A failure aborts the reply from a
// timer or from a slot of the reply itself; the frame resumes only on a later turn and the
// reply goes with deleteLater(), so neither the reply nor a timer is deleted while one of
// its methods runs.
QCoro::Task<StreamOutcome> streamInto(QNetworkAccessManager& network, QUrl url, QFile& file,
                                      std::chrono::milliseconds begin, std::chrono::milliseconds stall) {
    const sync::OwnedReply reply(network.get(QNetworkRequest(url)));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    bool failed = false;
    QObject scope; // every connection below ends with this frame

    QTimer beginTimer;
    beginTimer.setSingleShot(true);
    beginTimer.setTimerType(Qt::PreciseTimer);
    QTimer stallTimer;
    stallTimer.setSingleShot(true);
    stallTimer.setTimerType(Qt::PreciseTimer);
    QNetworkReply* r = reply.get();
    // The flag is set before abort(), which emits signals of the reply: the readyRead slot must
    // already see the failure and write nothing more.
    const auto fail = [&failed, &reply] {
        failed = true;
        if (reply)
            reply->abort();
    };
    QObject::connect(&beginTimer, &QTimer::timeout, &scope, fail);
    QObject::connect(&stallTimer, &QTimer::timeout, &scope, fail);
    // The headers end the first deadline and start the second. Any status but 200 fails here, so
    // an error page's body is not written to the file.
    QObject::connect(r, &QNetworkReply::metaDataChanged, &scope, [&] {
        beginTimer.stop();
        if (r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
            fail();
            return;
        }
        stallTimer.start(stall);
    });
    QObject::connect(r, &QNetworkReply::readyRead, &scope, [&] {
        if (failed)
            return;
        const QByteArray chunk = r->readAll();
        hash.addData(chunk);
        // A short write or -1, as on a full disk, ends the download.
        if (file.write(chunk) != chunk.size()) {
            fail();
            return;
        }
        // Each chunk restarts the silence limit, and there is no limit on the whole: at 60 s, a
        // chunk every 50 s keeps a slow download going.
        stallTimer.start(stall);
    });
    // Finished is final: no timer may fail the download while the frame waits for its turn.
    QObject::connect(r, &QNetworkReply::finished, &scope, [&] {
        beginTimer.stop();
        stallTimer.stop();
    });
    beginTimer.start(begin);

    co_await sync::ReplyFinished{r};
    beginTimer.stop();
    stallTimer.stop();
    // The reply can be gone by the time the frame resumes, and r would then dangle.
    if (!reply)
        co_return StreamOutcome{};
    // Bytes that no readyRead slot took are still in the reply; without them the file would be
    // short and its digest wrong.
    if (!failed && r->bytesAvailable() > 0) {
        const QByteArray rest = r->readAll();
        hash.addData(rest);
        failed = file.write(rest) != rest.size();
    }
    // The status is asked again because a reply that ended without headers has none, which toInt()
    // turns into 0.
    const bool ok = !failed && r->error() == QNetworkReply::NoError &&
                    r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    co_return StreamOutcome{ok, hash.result()};
}

} // namespace

bool PendingUpdate::installable() const {
    // Looser than safeInstallerName: a name with a separator is still announced as a release, but
    // its download answers none.
    return name.toLower().endsWith(QStringLiteral(".exe"));
}

QCoro::Task<std::optional<PendingUpdate>> newerInstaller(UpdateSource source) {
    // Lives in the coroutine's frame, so a manager made here outlasts the request awaited below.
    std::unique_ptr<QNetworkAccessManager> own;
    if (source.network == nullptr) {
        own = std::make_unique<QNetworkAccessManager>();
        source.network = own.get();
    }
    try {
        sync::CloudRequest request;
        request.url = QUrl(source.baseUrl + QStringLiteral("/downloads.json"));
        request.timeout = source.listTimeout;
        const sync::CloudReply reply = co_await sync::sendCloudRequest(*source.network, request);
        if (reply.status != 200)
            co_return std::nullopt;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
        if (error.error != QJsonParseError::NoError || !document.isArray())
            co_return std::nullopt;
        const QJsonArray list = document.array();
        // Entries for other apps or platforms are skipped, but the first match decides: if it is
        // malformed or not newer, the answer is none and later entries are not tried.
        for (const QJsonValue& element : list) {
            const QJsonObject entry = element.toObject();
            if (!element.isObject() || entry.value("app") != QJsonValue("doctor") ||
                entry.value("platform") != QJsonValue("windows") || !entry.value("file").isObject())
                continue;
            const QJsonObject file = entry.value("file").toObject();
            const QJsonValue name = file.value("name");
            const QJsonValue size = file.value("sizeBytes");
            if (!name.isString() || !size.isDouble())
                co_return std::nullopt;
            const double bytes = size.toDouble();
            // Checked before the cast below, since converting a double outside qint64's range is
            // undefined.
            if (!std::isfinite(bytes) || bytes < 0 || bytes > kLargestSize)
                co_return std::nullopt;
            bool malformed = false;
            const std::optional<QByteArray> digest = sha256Of(file.value("sha256"), malformed);
            if (malformed)
                co_return std::nullopt;
            const std::optional<domain::Release> release = domain::updateAvailable(name.toString());
            if (!release)
                co_return std::nullopt;
            co_return PendingUpdate{*release, name.toString(), static_cast<qint64>(bytes), digest};
        }
        co_return std::nullopt;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QString>> downloadInstaller(UpdateSource source, PendingUpdate update, QString folder) {
    // The order protects the disk: the name is judged before it becomes a path, and the folder
    // before anything in it is deleted.
    if (!safeInstallerName(update.name))
        co_return std::nullopt;
    const QString target = QDir(folder).filePath(update.name);
    const QString partial = target + QStringLiteral(".part");
    std::unique_ptr<QNetworkAccessManager> own;
    try {
        if (!prepareFolder(folder))
            co_return std::nullopt;
        removeOthers(folder, update.name, update.name + QStringLiteral(".part"));
        // When the list gives no digest, size and first bytes alone decide whether the file is
        // reused.
        if (looksWhole(target, update.sizeBytes, update.sha256))
            co_return target;

        if (source.network == nullptr) {
            own = std::make_unique<QNetworkAccessManager>();
            source.network = own.get();
        }
        // A fresh file, never one reached through a link left in its place.
        QFile::remove(partial);
        QFile file(partial);
        // NewOnly fails if something has taken the name again since the removal above, and the
        // download then ends.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            co_return std::nullopt;
        }
        const QUrl url(source.baseUrl + QStringLiteral("/download/") +
                       QString::fromLatin1(sync::encodeUriComponent(update.name)));
        const StreamOutcome outcome =
            co_await streamInto(*source.network, url, file, source.beginTimeout, source.stallTimeout);
        // Closing flushes what is still buffered, so the size check below sees the whole file.
        file.close();
        // The digest taken while streaming is compared here, so looksWhole is called without one
        // and need not read the file again.
        const bool digestMatches = !update.sha256 || outcome.digest == *update.sha256;
        if (!outcome.ok || !digestMatches || !looksWhole(partial, update.sizeBytes)) {
            QFile::remove(partial);
            co_return std::nullopt;
        }
        // QFile::rename does not overwrite, so an old target that failed the reuse check has to go
        // first.
        QFile::remove(target);
        if (!QFile::rename(partial, target)) {
            QFile::remove(partial);
            co_return std::nullopt;
        }
        co_return target;
    } catch (...) {
        QFile::remove(partial);
        co_return std::nullopt;
    }
}

bool looksWhole(const QString& file, qint64 size, const std::optional<QByteArray>& sha256) {
    const QFileInfo info(file);
    // The cheap tests come first, and the whole file is read only when a digest is given. The link
    // test is separate because isFile() follows links.
    if (!info.exists() || info.isSymLink() || !info.isFile() || info.size() != size)
        return false;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly) || f.read(2) != QByteArrayLiteral("MZ"))
        return false;
    if (!sha256)
        return true;
    // Two bytes have been read already; without the seek the hash would start at the third.
    f.seek(0);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return hash.addData(&f) && hash.result() == *sha256;
}

QString updatesDirectory() {
    // Only composes the path: prepareFolder makes the folder and checks its owner, as a temporary
    // folder may be shared between users.
    return QDir(QDir::tempPath()).filePath(QStringLiteral("Quorvanta-updates"));
}

void SystemInstallerLauncher::launch(const QString& program, const QStringList& arguments) {
#ifdef Q_OS_WIN
    // True means that the process started, not that the installation succeeded.
    if (!QProcess::startDetached(program, arguments))
        throw InstallerLaunchError("the installer could not be started");
#else
    Q_UNUSED(arguments);
    if (program.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive))
        throw InstallerLaunchError("a Windows installer cannot run on this computer");
    throw InstallerLaunchError("only Windows installers are published");
#endif
}

QStringList installerArguments() {
    return {QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"), QStringLiteral("/NORESTART"),
            QStringLiteral("/CLOSEAPPLICATIONS"), QStringLiteral("/RELAUNCH=1")};
}

void startInstaller(const QString& path, InstallerLauncher& launcher) {
    // The installer is not waited for, so the caller closes its file and exits while the installer
    // runs.
    launcher.launch(path, installerArguments());
}

} // namespace qv::app
