/*
 * Deletes the clinic through the cloud client, saving its archive first when asked, and then runs
 * the wipe handed to the constructor. Control enters deleteClinic, which checks the actor and the
 * typed clinic code and then takes one of two routes. The route with a backup calls saveArchive
 * before and after the deletion request; both routes reach runWipe once that request has returned
 * without an error. Failures on the way become sentences in the result. The JSON scanner serves
 * saveArchive, which wants the archive's characters as they were received.
 */
#include "services/clinic_deletion.h"

#include "domain/error_log.h"
#include "services/logging.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <exception>
#include <stdexcept>

namespace qv::services {

namespace {

// For requests that delete nothing, such as asking for the code or fetching the archive. The
// deletion request uses other sentences, because a lost answer there does not prove that nothing
// happened.
const QString kUnreachable = QStringLiteral(
    "This computer could not reach Vostrel. Deleting the clinic needs the internet. Nothing was deleted.");
const QString kNotThrough = QStringLiteral("That did not go through. Try again.");
const QString kNoCode = QStringLiteral("Vostrel did not send a code. Try again.");
// For the deletion without a backup. The request may have been carried out although its reply was
// lost, so the text leaves both outcomes open.
const QString kMaybeDeleted =
    QStringLiteral("Vostrel did not answer. The clinic may or may not have been deleted. Try again in a minute.");
const QString kNoArchive = QStringLiteral("Vostrel did not send the archive.");
const QString kBeforeDeletion = QStringLiteral("-before-deletion");
const QString kExtension = QStringLiteral(".qvarchive");

// A file name stays well inside every file system's limit with its suffix and extension.
constexpr qsizetype kMaxBaseLength = 120;

// The archive could not be saved: what() is the sentence's parenthesis.
class ArchiveError : public std::runtime_error {
public:
    // toStdString encodes as UTF-8 and textOf decodes what() as UTF-8, so a path with accented
    // letters survives the trip through the exception.
    explicit ArchiveError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
};

QString textOf(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

QString notSaved(const QString& why) {
    return QStringLiteral("The backup could not be saved on this computer, so nothing was deleted. (") + why +
           QLatin1Char(')');
}

// Who deletes the clinic is who acts: without a signed-in account nothing is asked.
const QString kNoActor = QStringLiteral("Sign in again, then try again: the clinic can only be deleted by a "
                                        "signed-in account.");

// For refusals with no archive to name: savedTo stays empty. Once an archive is saved,
// deleteKeepingBackup uses its notDeleted lambda instead.
DeletionResult refused(const QString& reason) {
    return DeletionResult{false, reason, std::nullopt};
}

// Walks one JSON text that is known to be well formed, without building values.
class JsonScanner {
public:
    // Keeps a reference, not a copy, so the text must outlive the scanner. m_at moves forward and
    // is not reset, which makes one scanner good for one member() call.
    explicit JsonScanner(const QString& text)
        : m_text(text) {}

    // Walks the pairs up to the closing brace and remembers where the wanted value starts and
    // ends. In {"a":1,"b":[2,3]} the name b gives [2,3], cut out unchanged. The walk goes on after
    // a match, so a repeated name yields its last value, and broken structure further on yields
    // none even when a match was found.
    std::optional<QString> member(const QString& name) {
        std::optional<QString> found;
        skipSpace();
        if (!take(u'{'))
            return std::nullopt;
        skipSpace();
        if (take(u'}'))
            return std::nullopt;
        for (;;) {
            skipSpace();
            const std::optional<QString> key = readString();
            skipSpace();
            if (!key || !take(u':'))
                return std::nullopt;
            skipSpace();
            const qsizetype start = m_at;
            if (!skipValue())
                return std::nullopt;
            if (*key == name)
                found = m_text.mid(start, m_at - start);
            skipSpace();
            if (take(u','))
                continue;
            return take(u'}') ? found : std::nullopt;
        }
    }

private:
    bool atEnd() const { return m_at >= m_text.size(); }
    // A null QChar stands for the end of the text, so take() fails there without a bounds check of
    // its own.
    QChar peek() const { return atEnd() ? QChar() : m_text.at(m_at); }
    bool take(char16_t c) {
        if (peek() != QChar(c))
            return false;
        ++m_at;
        return true;
    }
    void skipSpace() {
        while (!atEnd() && (peek() == u' ' || peek() == u'\t' || peek() == u'\n' || peek() == u'\r'))
            ++m_at;
    }

    // A string at the current place, decoded; none when there is none.
    std::optional<QString> readString() {
        if (!take(u'"'))
            return std::nullopt;
        QString out;
        while (!atEnd()) {
            const QChar c = m_text.at(m_at++);
            if (c == u'"')
                return out;
            if (c != u'\\') {
                out += c;
                continue;
            }
            if (atEnd())
                return std::nullopt;
            const QChar e = m_text.at(m_at++);
            switch (e.unicode()) {
            case u'b':
                out += u'\b';
                break;
            case u'f':
                out += u'\f';
                break;
            case u'n':
                out += u'\n';
                break;
            case u'r':
                out += u'\r';
                break;
            case u't':
                out += u'\t';
                break;
            case u'u': {
                bool ok = false;
                // One escape gives one UTF-16 unit, so a character beyond U+FFFF arrives as two
                // escapes whose halves join in out. The length check is needed because mid()
                // returns fewer characters near the end, and a short piece such as 00e would still
                // parse as hex.
                const uint code = m_text.mid(m_at, 4).toUInt(&ok, 16);
                if (!ok || m_at + 4 > m_text.size())
                    return std::nullopt;
                m_at += 4;
                out += QChar(char16_t(code));
                break;
            }
            // Covers the quote, the backslash and the slash, which stand for themselves after a
            // backslash.
            default:
                out += e;
                break;
            }
        }
        return std::nullopt;
    }

    bool skipValue() {
        if (peek() == u'"')
            return readString().has_value();
        if (peek() == u'{' || peek() == u'[') {
            int depth = 0;
            while (!atEnd()) {
                const QChar c = peek();
                // Strings are passed whole, so a bracket inside one does not count. For [1,"]",{}]
                // the depth goes 1, 2, 1, 0 and the walk stops at the final bracket.
                if (c == u'"') {
                    if (!readString())
                        return false;
                    continue;
                }
                ++m_at;
                if (c == u'{' || c == u'[')
                    ++depth;
                else if ((c == u'}' || c == u']') && --depth == 0)
                    return true;
            }
            return false;
        }
        // Numbers, true, false and null run up to the next delimiter. An empty run means that no
        // value stands here, as in {"a":,"b":1}, and ends the walk with a failure.
        const qsizetype start = m_at;
        while (!atEnd() && peek() != u',' && peek() != u'}' && peek() != u']' && peek() != u' ' && peek() != u'\t' &&
               peek() != u'\n' && peek() != u'\r')
            ++m_at;
        return m_at > start;
    }

    const QString& m_text;
    qsizetype m_at = 0;
};

// Compares code units instead of asking QChar::isLetter, which would also accept letters outside
// ASCII.
bool allowedInName(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'.' ||
           u == u'-';
}

// Writes bytes as the file at path through a temporary file beside it and a rename, so a
// failure never leaves a half-written archive.
void writeAtomically(const QString& path, const QByteArray& bytes) {
    // Nothing appears at path before commit() renames the temporary file, so an older file of that
    // name survives a failure. A short write counts as a failure too, and the chain stops at the
    // first step that fails.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        const QString why = file.errorString();
        file.cancelWriting();
        throw ArchiveError(QStringLiteral("Could not write %1: %2").arg(QDir::toNativeSeparators(path), why));
    }
}

} // namespace

QString clinicArchiveFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
        .filePath(QStringLiteral("Quorvanta backups"));
}

QString archiveFileName(const std::optional<QString>& cloudName, const QString& clinicCode, const QString& suffix) {
    // The fallback name gets an extension so that the cut at the last dot below removes that, and
    // not the end of a clinic code with a dot in it.
    QString base = cloudName ? *cloudName : QStringLiteral("quorvanta-") + clinicCode + kExtension;
    // lastIndexOf gives -1 when there is no separator, and mid(0) then keeps the whole name. Both
    // kinds are looked for on every platform: "a/b\c.tar.gz" becomes "c.tar.gz" here and "c.tar"
    // after the extension is cut.
    const qsizetype separator = std::max(base.lastIndexOf(u'/'), base.lastIndexOf(u'\\'));
    base = base.mid(separator + 1);
    const qsizetype dot = base.lastIndexOf(u'.');
    if (dot >= 0)
        base.truncate(dot);
    base.removeIf([](QChar c) { return !allowedInName(c); });
    // Cut before the suffix is added, so that the suffix survives whole: 120 characters, 16 for
    // "-before-deletion" and 10 for the extension make 146.
    if (base.size() > kMaxBaseLength)
        base.truncate(kMaxBaseLength);
    // A name of ".." has lost its last dot above and arrives as ".", whose one dot equals its
    // length; an empty base matches as 0 == 0.
    if (base.count(u'.') == base.size()) // empty, or only dots
        base = QStringLiteral("clinic");
    return base + suffix + kExtension;
}

// The temporary scanner refers to objectText just for this expression, and the result is a copy
// that stays valid afterwards.
std::optional<QString> jsonMemberText(const QString& objectText, const QString& name) {
    return JsonScanner(objectText).member(name);
}

// Takes over the client. The folder source and the wipe are merely stored; they run when
// saveArchive and runWipe call them.
ClinicDeletion::ClinicDeletion(std::unique_ptr<sync::ApiClient> client, QString tenantId, QString deviceToken,
                               QString clinicCode, FolderSource archiveFolder, Wipe wipe)
    : m_client(std::move(client))
    , m_tenantId(std::move(tenantId))
    , m_deviceToken(std::move(deviceToken))
    , m_clinicCode(std::move(clinicCode))
    , m_archiveFolder(std::move(archiveFolder))
    , m_wipe(std::move(wipe)) {}

// Every await below takes a task already bound to a named local, outside any catch and any
// condition, and no argument is moved into a call inside an await: such forms have been
// miscompiled into double frees and uninitialised reads.

QCoro::Task<bool> ClinicDeletion::backupOffered() {
    QJsonObject reply;
    try {
        QCoro::Task<QJsonObject> asking = m_client->clinicDeletionOptions(device());
        reply = co_await asking;
    } catch (...) {
        co_return false;
    }
    // Compared as a JSON value, so a missing member, the number 1 or the string "true" counts as
    // not offered.
    const bool offered = reply.value(QStringLiteral("backupOffered")) == QJsonValue(true);
    co_return offered;
}

QCoro::Task<DeletionCodeResult> ClinicDeletion::emailCode(AuditContext context) {
    const std::optional<QString> actor = context.currentActor();
    if (!actor)
        co_return DeletionCodeResult{kNoActor, std::nullopt};
    const QString actorUserId = *actor;
    QJsonObject reply;
    try {
        QCoro::Task<QJsonObject> asking = m_client->requestClinicDeletion(device(), actorUserId);
        reply = co_await asking;
    } catch (...) {
        co_return DeletionCodeResult{sync::cloudFailureSentence(std::current_exception(), kUnreachable, kNotThrough),
                                     std::nullopt};
    }
    // A missing or null address is reported as no code sent. A value of another type is an answer
    // that cannot be understood and gets the general sentence.
    const QJsonValue sentTo = reply.value(QStringLiteral("sentTo"));
    if (sentTo.isUndefined() || sentTo.isNull())
        co_return DeletionCodeResult{kNoCode, std::nullopt};
    if (!sentTo.isString())
        co_return DeletionCodeResult{kNotThrough, std::nullopt};
    const QString address = sentTo.toString();
    co_return DeletionCodeResult{std::nullopt, address};
}

QCoro::Task<DeletionResult> ClinicDeletion::deleteClinic(AuditContext context, QString code, QString typedClinicCode,
                                                         bool keepBackup) {
    const std::optional<QString> actor = context.currentActor();
    if (!actor)
        co_return refused(kNoActor);
    const QString actorUserId = *actor;
    const QString typed = typedClinicCode.trimmed();
    // Spaces at the ends and letter case are forgiven: for the code AB12 the entry " ab12 "
    // passes. What goes to the cloud is the trimmed entry, here ab12, not the stored code.
    if (typed.toUpper() != m_clinicCode.toUpper()) {
        co_return refused(QStringLiteral("Type the clinic code exactly as shown (") + m_clinicCode +
                          QStringLiteral(") to confirm."));
    }
    const QString trimmedCode = code.trimmed();
    QCoro::Task<DeletionResult> deleting = keepBackup ? deleteKeepingBackup(actorUserId, trimmedCode, typed)
                                                      : deleteWithoutBackup(actorUserId, trimmedCode, typed);
    const DeletionResult result = co_await deleting;
    co_return result;
}

QCoro::Task<DeletionResult> ClinicDeletion::deleteWithoutBackup(QString actorUserId, QString code,
                                                                QString typedClinicCode) {
    try {
        QCoro::Task<QJsonObject> deleting = m_client->deleteClinic(device(), actorUserId, code, typedClinicCode, false);
        co_await deleting;
    } catch (...) {
        co_return refused(sync::cloudFailureSentence(std::current_exception(), kMaybeDeleted, kNotThrough));
    }
    QCoro::Task<std::optional<QString>> wiping = runWipe();
    const std::optional<QString> failure = co_await wiping;
    if (failure) {
        // deleted is false here although the cloud has already removed the clinic, so it is the
        // sentence, not the flag, that tells how far the deletion went.
        co_return refused(QStringLiteral("Vostrel deleted the clinic, but this computer could not be emptied (") +
                          *failure + QStringLiteral(")."));
    }
    co_return DeletionResult{true, std::nullopt, std::nullopt};
}

// Saves an archive, sends the deletion request, saves the final archive from its reply and then
// wipes. An error in the first two stages ends the call before the wipe. After the deletion there
// is no way back, so an error in the final save is logged and the wipe still runs.
QCoro::Task<DeletionResult> ClinicDeletion::deleteKeepingBackup(QString actorUserId, QString code,
                                                                QString typedClinicCode) {
    // First the archive as it is now: nothing is deleted unless it is safely on disk. The
    // reply, which holds the whole clinic, lives only inside this block.
    QString before;
    try {
        QCoro::Task<sync::ReplyWithText> fetching = m_client->clinicArchiveWithText(device(), actorUserId);
        const sync::ReplyWithText archive = co_await fetching;
        QCoro::Task<QString> saving = saveArchive(archive, kBeforeDeletion);
        before = co_await saving;
    } catch (const sync::ApiException& e) {
        co_return refused(e.message());
    } catch (const sync::OfflineException&) {
        // The deletion has not been requested yet, so the sentence that nothing was deleted holds
        // here.
        co_return refused(kUnreachable);
    } catch (const std::exception& e) {
        // An ArchiveError from saveArchive lands here, and its text becomes the parenthesis.
        co_return refused(notSaved(textOf(e)));
    } catch (...) {
        co_return refused(notSaved(QStringLiteral("an unexpected error")));
    }
    const QString shownBefore = QDir::toNativeSeparators(before);

    // Not deleted: the saved archive stays and is named in the result.
    auto notDeleted = [&shownBefore](const QString& reason) { return DeletionResult{false, reason, shownBefore}; };
    // Takes the place of kMaybeDeleted on this route: the outcome is just as open, but the user
    // can be told where the backup is.
    const QString unanswered = QStringLiteral("Vostrel did not answer. A complete backup is saved at ") + shownBefore +
                               QStringLiteral(". Try again in a minute.");
    std::optional<sync::ReplyWithText> deleted;
    try {
        QCoro::Task<sync::ReplyWithText> deleting =
            m_client->deleteClinicWithText(device(), actorUserId, code, typedClinicCode, true);
        deleted = co_await deleting;
    } catch (...) {
        co_return notDeleted(sync::cloudFailureSentence(std::current_exception(), unanswered, kNotThrough));
    }

    // The clinic is gone from the cloud: keep its final archive when it came, else the
    // earlier one.
    QString kept = before;
    try {
        QCoro::Task<QString> saving = saveArchive(*deleted, QString());
        const QString finalPath = co_await saving;
        // With the same cloud file name and folder the paths differ by the suffix, but both are
        // determined anew for each save. Should they be equal, the final archive has replaced the
        // earlier one, and removing it would destroy the copy just written. The removal waits
        // until the final file is committed, so a complete archive is on disk throughout.
        if (finalPath != before)
            QFile::remove(before);
        kept = finalPath;
    } catch (...) {
        // The earlier archive stays the one kept; the clinic is already gone from the cloud.
        qCWarning(lcServices).noquote() << "The final archive was not saved; the earlier one is kept:"
                                        << domain::errorText(std::current_exception());
    }
    deleted.reset(); // the final archive's text is on disk or given up: free it before the wipe
    const QString shownKept = QDir::toNativeSeparators(kept);

    QCoro::Task<std::optional<QString>> wiping = runWipe();
    const std::optional<QString> failure = co_await wiping;
    if (failure) {
        co_return DeletionResult{
            false,
            QStringLiteral("Vostrel deleted the clinic, but this computer could not be emptied (") + *failure +
                QStringLiteral("). A complete backup is saved at ") + shownKept + QLatin1Char('.'),
            shownKept};
    }
    co_return DeletionResult{true, std::nullopt, shownKept};
}

// The reply is held by value, so it stays alive while the folder is awaited. Errors leave as
// exceptions: the first save in deleteKeepingBackup turns them into a refusal, the second into a
// log line.
QCoro::Task<QString> ClinicDeletion::saveArchive(sync::ReplyWithText reply, QString suffix) {
    const QJsonValue archive = reply.object.value(QStringLiteral("archive"));
    if (!archive.isObject() || !archive.toObject().value(QStringLiteral("blob")).isString())
        throw ArchiveError(kNoArchive);
    // The member's own text, so the file holds exactly what the cloud sent.
    QByteArray bytes;
    const std::optional<QString> text = jsonMemberText(reply.text, QStringLiteral("archive"));
    // The cut-out text is written if parsing it gives the same object that the reply holds.
    // Otherwise the parsed object is serialised again, which keeps its members but not necessarily
    // their order or spacing.
    if (text && QJsonDocument::fromJson(text->toUtf8()).object() == archive.toObject())
        bytes = text->toUtf8();
    else
        bytes = QJsonDocument(archive.toObject()).toJson(QJsonDocument::Compact);

    // A missing or non-string file name becomes none, and archiveFileName then builds one from the
    // clinic code.
    const QJsonValue filename = reply.object.value(QStringLiteral("filename"));
    const QString name =
        archiveFileName(filename.isString() ? std::optional(filename.toString()) : std::nullopt, m_clinicCode, suffix);
    QCoro::Task<QString> asking = m_archiveFolder();
    const QString folder = co_await asking;
    if (folder.isEmpty())
        throw ArchiveError(QStringLiteral("there is no folder for backups on this computer"));
    // mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(folder))
        throw ArchiveError(QStringLiteral("Could not create the folder %1").arg(QDir::toNativeSeparators(folder)));
    // The name holds no separator, so the file lands directly in the folder, replacing a file of
    // the same name.
    const QString path = QDir(folder).absoluteFilePath(name);
    writeAtomically(path, bytes);
    co_return path;
}

// Turns an exception into a value, so that both callers can add what has already happened in the
// cloud. The call to m_wipe stands inside the try too, since it could throw before there is a task
// to await.
QCoro::Task<std::optional<QString>> ClinicDeletion::runWipe() {
    try {
        QCoro::Task<void> wiping = m_wipe();
        co_await wiping;
    } catch (const std::exception& e) {
        co_return textOf(e);
    } catch (...) {
        co_return QStringLiteral("an unexpected error");
    }
    co_return std::nullopt;
}

} // namespace qv::services
