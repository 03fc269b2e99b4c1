/*
 * Gives the workspace's controllers a shared way to stamp audits, start sync passes, tie
 * operations to the view and report failures. Sync passes run on their own, with nobody awaiting
 * them. A failure can reach the console at any time, but the snack bar only while the view is
 * still shown.
 */
#include "app/workspace_context.h"

#include "app/doctor_services.h"
#include "app/sync_schedule.h"
#include "async/start.h"
#include "ui/human_error.h"
#include "ui/navigator.h"

#include <QDebug>
#include <QPointer>
#include <QWidget>

namespace qv::app {

Q_LOGGING_CATEGORY(lcWorkspace, "qv.app.workspace", QtInfoMsg)

namespace {

QCoro::Task<void> syncQuietly(DoctorServices* services) {
    co_await services->schedule().syncNow();
}

} // namespace

WorkspaceContext::WorkspaceContext(DoctorServices& services, db::User user, async::Scheduler& scheduler,
                                   WorkspacePlatform platform, QWidget* view)
    : services(services)
    , scheduler(scheduler)
    , platform(std::move(platform))
    , user(std::move(user))
    , view(view) {}

services::AuditContext WorkspaceContext::auditContext() const {
    services::AuditContext context;
    context.actorUserId = user.id;
    return context;
}

void WorkspaceContext::requestSync() {
    // Counts passes asked for, before this one has run.
    ++syncRequests;
    async::start(syncQuietly(&services));
}

bool WorkspaceContext::shown() const {
    return static_cast<bool>(ui::QvStillShown(view));
}

ui::QvNavigator* WorkspaceContext::navigator() const {
    return ui::QvNavigator::of(view);
}

// The test captures guarded pointers instead of this, so it never reads the context; a deleted
// controller gives false before the view is checked.
async::Owner WorkspaceContext::whileShown(const QObject* controller) const {
    return async::Owner([controller = QPointer<const QObject>(controller), view = QPointer<QWidget>(view)] {
        return controller && static_cast<bool>(ui::QvStillShown(view));
    });
}

void WorkspaceContext::showFailure(const QString& doing, const std::exception_ptr& error, bool console) const {
    if (console)
        logFailure(doing, error);
    // The navigator is looked up only once the view is known to be shown.
    if (shown())
        navigator()->showSnackBar(ui::humanError(error, doing));
}

void WorkspaceContext::logFailure(const QString& doing, const std::exception_ptr& error) {
    QString text;
    try {
        // Rethrowing a null pointer is undefined, so a null error leaves the text empty.
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("an unknown error");
    }
    qCWarning(lcWorkspace).noquote() << QStringLiteral("could not ") + doing + QStringLiteral(": ") + text;
}

} // namespace qv::app
