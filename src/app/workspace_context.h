#pragma once

// What the workspace's controllers (the queue actions and the patient actions) share: the
// services, the signed-in account, the computer's platform, the state the workspace keeps
// for them (the staff's names, the patient index, the sync passes asked for) and the
// workspace widget itself, whose navigator shows their pages, dialogs and snack bar.

#include "app/update_check.h"
#include "async/owned_task.h"
#include "async/scheduler.h"
#include "db/tables.h"
#include "security/field_crypto.h"
#include "services/audit_context.h"
#include "services/patient_index.h"

#include <QCoroTask>
#include <QHash>
#include <QLoggingCategory>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QObject;
class QWidget;

namespace qv::db {
class ClinicDatabase;
}

namespace qv::ui {
class QvNavigator;
}

namespace qv::services {
class FollowUpKeeper;
}

namespace qv::app {

// The workspace and its controllers: "qv.app.workspace".
Q_DECLARE_LOGGING_CATEGORY(lcWorkspace)

class DoctorServices;

// What the workspace asks of the computer beyond the services. The program leaves every part
// empty (the defaults below); tests record instead.
struct WorkspacePlatform {
    // Opens a link with the platform's handler for it; false when it could not. Default:
    // QDesktopServices::openUrl.
    std::function<bool(const QUrl&)> openUrl;
    // Ends the process with the code, after an installer has started. Default:
    // QCoreApplication::exit.
    std::function<void(int)> exitProcess;
    // Starts a downloaded installer. Default: SystemInstallerLauncher.
    std::shared_ptr<InstallerLauncher> launcher;
    // Where installers are downloaded to. Default: updatesDirectory().
    QString updatesFolder;
    // Builds the patient index. Default: services::PatientIndex::build.
    std::function<QCoro::Task<services::PatientIndex>(db::ClinicDatabase&, security::TenantKeys)> buildIndex;
};

struct WorkspaceContext {
    // services, scheduler: outlive the context. view: the workspace widget that owns it.
    WorkspaceContext(DoctorServices& services, db::User user, async::Scheduler& scheduler, WorkspacePlatform platform,
                     QWidget* view);

    DoctorServices& services;
    async::Scheduler& scheduler;
    WorkspacePlatform platform;
    // The signed-in account as last read: the acting user and the doctor of every action.
    db::User user;
    // The staff's names by id; empty until read.
    QHash<QString, QString> doctorNames;
    // The patient index once built.
    std::optional<services::PatientIndex> index;
    // The follow-ups list the Follow ups tab keeps between its openings, once first opened;
    // emptied at sign-out and when the workspace goes (it holds opened clinical values).
    std::shared_ptr<services::FollowUpKeeper> followUps;
    // Immediate sync passes asked for so far.
    int syncRequests = 0;
    // The workspace widget.
    QWidget* const view;

    // Every action is made in the name of the signed-in account.
    services::AuditContext auditContext() const;
    // An immediate sync pass, not awaited (SyncSchedule::syncNow never fails).
    void requestSync();
    // Whether the workspace lies in a page of its navigator (a page above it hides nothing).
    bool shown() const;
    ui::QvNavigator* navigator() const;
    // The owner of a controller's operation that lasts while the workspace is shown: alive
    // while the controller exists and the workspace lies in a page of its navigator.
    async::Owner whileShown(const QObject* controller) const;
    // The snack bar with the sentence for the phrase (when still shown), and the console line
    // when asked.
    void showFailure(const QString& doing, const std::exception_ptr& error, bool console) const;
    // Writes "could not " + doing + ": " + the error to the debug console; no other effect.
    static void logFailure(const QString& doing, const std::exception_ptr& error);
};

} // namespace qv::app
