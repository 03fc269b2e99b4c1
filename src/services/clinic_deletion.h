#pragma once

// Deletes the whole clinic in Vostrel's cloud and then empties this computer. The deletion
// is authorised by a code the cloud e-mails to the clinic and confirmed by typing the
// clinic code; when the cloud offers it, the clinic's archive is first saved as a
// ".qvarchive" file in the archive folder, so that the clinic's data survive here.

#include "services/audit_context.h"
#include "sync/api_client.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv::services {

// Where the e-mailed deletion code went, or why it was not sent: exactly one is present.
struct DeletionCodeResult {
    std::optional<QString> reason;
    std::optional<QString> sentTo;
};

// The outcome of a deletion. Not deleted: reason says why. savedTo is the full path of the
// archive file kept on this computer, when one is.
struct DeletionResult {
    bool deleted = false;
    std::optional<QString> reason;
    std::optional<QString> savedTo;
};

// The user's Documents folder joined with "Quorvanta backups" (not created here).
QString clinicArchiveFolder();

// The archive's file name for the cloud's file name (none: "quorvanta-" + the clinic code):
// its last path component without its last extension, reduced to [A-Za-z0-9_.-] (an empty
// or dots-only result becomes "clinic", a long one is cut), then suffix and ".qvarchive".
// Never a path: it holds no separator and is never "." or "..".
QString archiveFileName(const std::optional<QString>& cloudName, const QString& clinicCode, const QString& suffix);

// The text of the top-level member `name` of a JSON object text, exactly as written, or
// none when the object has no such member (the last one counts when it is repeated). The
// text must be a well-formed JSON object.
std::optional<QString> jsonMemberText(const QString& objectText, const QString& name);

class ClinicDeletion {
public:
    // The folder for archives, asked for each time one is saved.
    using FolderSource = std::function<QCoro::Task<QString>()>;
    // Empties this computer once the cloud has deleted the clinic.
    using Wipe = std::function<QCoro::Task<void>()>;

    ClinicDeletion(std::unique_ptr<sync::ApiClient> client, QString tenantId, QString deviceToken, QString clinicCode,
                   FolderSource archiveFolder, Wipe wipe);

    // None of these throws; the object must outlive the calls it starts.

    // True only when the cloud answers that a backup can be kept; false on every failure.
    QCoro::Task<bool> backupOffered();
    // Both ask in the name of the context's actor; a context naming nobody is refused before
    // anything is sent.

    // Asks the cloud to e-mail the deletion code to the clinic's registered address.
    QCoro::Task<DeletionCodeResult> emailCode(AuditContext context);
    // Deletes the clinic with the e-mailed code and the clinic code as typed (checked before
    // anything is sent). With keepBackup, the archive is saved first and nothing is deleted
    // unless it was. This computer is emptied only after the cloud confirmed the deletion.
    QCoro::Task<DeletionResult> deleteClinic(AuditContext context, QString code, QString typedClinicCode,
                                             bool keepBackup);

private:
    QCoro::Task<DeletionResult> deleteWithoutBackup(QString actorUserId, QString code, QString typedClinicCode);
    QCoro::Task<DeletionResult> deleteKeepingBackup(QString actorUserId, QString code, QString typedClinicCode);
    // Saves the reply's archive under the name with suffix and gives its full path; throws
    // with a sentence when the reply has no usable archive or the file cannot be written.
    QCoro::Task<QString> saveArchive(sync::ReplyWithText reply, QString suffix);
    // Runs the wipe; the error's text when it failed.
    QCoro::Task<std::optional<QString>> runWipe();
    sync::CloudDevice device() const { return {m_tenantId, m_deviceToken}; }

    std::unique_ptr<sync::ApiClient> m_client;
    QString m_tenantId;
    QString m_deviceToken;
    QString m_clinicCode;
    FolderSource m_archiveFolder;
    Wipe m_wipe;
};

} // namespace qv::services
