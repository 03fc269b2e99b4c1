#pragma once

// The signed-in workspace: the window the doctor works in once the clinic is ready. A header
// with the tab's title, an update banner when a newer installer exists, the selected tab's
// body and the rail with the tabs (Consultation, Patients, Follow ups, Users, Settings) and
// the Refresh and Sign out actions. It owns what lasts while somebody is signed in: the day
// rollover of the queue's session day, the debounced rebuild of the patient index and the
// sync cadence that fits the tab shown.
//
// The queue and consultation actions, the patient actions and the installer updates are
// controllers of their own (QueueActions, PatientActions, UpdateActions) over one
// WorkspaceContext that the workspace owns: it keeps the layout, the tabs, the keys and the
// focus, and wires the tabs' buttons and the update banner to them. The Settings tab is
// built in settings_tab.cpp.

#include "app/workspace_context.h"
#include "async/owned_task.h"
#include "async/scheduler.h"
#include "db/tables.h"
#include "services/audit_context.h"
#include "services/patient_index.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QToolButton;
class QVBoxLayout;

namespace qv::db {
class ClinicDatabase;
class TableWatch;
} // namespace qv::db

namespace qv::screens {
class SearchFocus;
class PatientSearchScreen;
} // namespace qv::screens

namespace qv::async {
class Debounce;
} // namespace qv::async

namespace qv::ui {
class QvKeyShortcuts;
class QvElidedLabel;
class QvNavigator;
class QvRail;
class QvUpdateNotice;
} // namespace qv::ui

namespace qv::app {

class ConsultationHome;
class DoctorServices;
class PatientActions;
class QueueActions;
class UpdateActions;

// Object names: "workspace-title", "workspace-back", "workspace-home", "workspace-body",
// "update-banner"; the sign-out dialog "sign-out-dialog" with "sign-out-stay" and
// "sign-out-confirm".
class Workspace : public QWidget {
    Q_OBJECT

public:
    // The tabs in rail order; the numbers never change, even when the Users tab is hidden.
    enum Tab { consultationTab = 0, patientsTab = 1, followUpsTab = 2, usersTab = 3, settingsTab = 4 };
    static constexpr int kTabCount = 5;
    static constexpr qint64 kIndexDebounceMs = 400;
    // The day rollover fires this long after the next day has begun.
    static constexpr qint64 kDayRollSlackMs = 1'000;
    static constexpr int kBodyMaxWidth = 1100;

    // services, scheduler: outlive the workspace. user: the signed-in account, the acting user
    // and the doctor of every action. onSignOut: after the user confirmed signing out.
    // onReopen: after the clinic was deleted from the Settings tab.
    Workspace(DoctorServices& services, db::User user, std::function<void()> onSignOut, std::function<void()> onReopen,
              async::Scheduler& scheduler, WorkspacePlatform platform = {}, QWidget* parent = nullptr);
    ~Workspace() override;

    // The rail label of each tab ("Consultation", "Patients", "Follow ups", "Users",
    // "Settings").
    static QString tabLabel(int tab);
    // Whether the account's effective permissions (roles, plus grants, less revocations)
    // hold manage-users; an undecodable column gives no right.
    static bool mayManageUsers(const db::User& user);

    // ---- state, for the root screen and for tests
    int tab() const { return m_tab; }
    bool showsUsersTab() const { return m_showsUsers; }
    const QString& sessionDate() const { return m_sessionDate; }
    const std::optional<services::PatientIndex>& index() const { return m_context.index; }
    const QHash<QString, QString>& doctorNames() const { return m_context.doctorNames; }
    // Index rebuilds started so far, and immediate sync passes asked for.
    int indexRebuilds() const;
    int syncRequests() const { return m_context.syncRequests; }
    bool paused() const { return m_paused; }
    const db::User& user() const { return m_context.user; }
    DoctorServices& services() const { return m_services; }
    ui::QvRail* rail() const { return m_rail; }
    // The follow-ups list kept for the Follow ups tab; none before the tab was first opened.
    const std::shared_ptr<services::FollowUpKeeper>& followUpKeeper() const { return m_context.followUps; }
    // The selected tab's body (inside its width cap for tabs 1 to 4).
    QWidget* tabBody() const { return m_body; }
    // The Consultation tab's host while tab 0 is shown.
    ConsultationHome* consultationHome() const;
    screens::SearchFocus* searchFocus() const { return m_searchFocus; }
    // The controllers the tabs' buttons and keys reach.
    QueueActions& queueActions() const { return *m_queue; }
    PatientActions& patientActions() const { return *m_patientActions; }
    UpdateActions& updateActions() const { return *m_updates; }

    // ---- what the rail, the keys and the header call
    // Pops every page and dialog above the workspace (once an open consultation's draft is
    // stored, and the doctor has answered for what it cannot keep); then, for another tab than the one
    // shown: selects it, asks for a sync pass and sets the tab's cadence (and, for Patients,
    // rebuilds the index and puts the cursor in the search field).
    void goToTab(int tab);
    // A back request on the workspace: let through (true) only on tab 0; on any other tab it
    // goes to tab 0 as goToTab does.
    bool requestBack();
    // The window was minimised, hidden or shown again (a focus change is not a visibility
    // change, so it never reaches this).
    void windowVisibilityChanged(QWindow::Visibility visibility);
    // Takes the session day of the current time; a new day makes the Consultation tab watch
    // that day's queue.
    void rollDay();
    // The rail's actions.
    void refreshByHand();
    void confirmSignOut();

    // Every action is made in the name of the signed-in account.
    services::AuditContext auditContext() const { return m_context.auditContext(); }
    // An immediate sync pass, not awaited (SyncSchedule::syncNow never fails).
    void requestSync() { m_context.requestSync(); }

    // Writes "could not " + doing + ": " + the error to the debug console; no other effect.
    static void logFailure(const QString& doing, const std::exception_ptr& error);

signals:
    void tabChanged(int tab);
    void indexChanged();
    void sessionDateChanged(const QString& day);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void firstShow();
    void buildFrame();
    ui::QvRail* makeRail();
    static async::OwnedTask<void> refreshUser(QPointer<Workspace> self);
    void adoptUser(db::User fresh);
    QWidget* buildBody(int tab);
    QWidget* consultationTabBody();
    QWidget* patientsTabBody();
    QWidget* followUpsTabBody();
    QWidget* usersTabBody();
    // The Settings tab's view (settings_tab.cpp).
    QWidget* settingsTabBody();
    QWidget* capped(QWidget* body);
    void showTab();
    void refreshHeader();
    void refreshBanner();
    void applySyncCadence();
    void armDayTicker();
    void watchPatients();
    void loadDoctorNames();
    QList<int> visibleTabs() const;
    bool stillShown() const;
    // A new index is in the context: the Patients tab takes it.
    void takeIndex();
    void showQueueBusy(bool busy);

    static async::OwnedTask<void> loadNames(ui::Shown<Workspace> self);
    static async::OwnedTask<void> refreshFlow(ui::Shown<Workspace> self);
    static async::OwnedTask<void> signOutFlow(QPointer<Workspace> self);
    // goToTab once the consultations above have been settled.
    static async::OwnedTask<void> goAboveUnsettled(QPointer<Workspace> self, int tab);
    void selectTab(int tab);
    // Puts the keyboard on the first control of the shown tab, or on the first one shown
    // while its rows are still being read.
    void focusBody();
    // Reads the follow-ups into the session's kept list, and makes the Follow ups tab's body
    // out of sight meanwhile.
    void readFollowUpsAhead();
    // The Follow ups tab's body, made out of sight for its first opening.
    void makeFollowUpsAhead();
    // Empties and lets go of the kept follow-ups list, and of the body made ahead.
    void forgetFollowUps();

    DoctorServices& m_services;
    std::function<void()> m_onSignOut;
    std::function<void()> m_onReopen;
    async::Scheduler& m_scheduler;
    // What the controllers share: the account, the platform, the names and the index.
    WorkspaceContext m_context;
    bool m_showsUsers = false;
    bool m_followUpsReadAhead = false;

    // ---- state
    int m_tab = consultationTab;
    QString m_sessionDate;
    bool m_started = false;
    bool m_paused = false;

    // ---- timers and watches; they end with the workspace
    async::TimerHandle m_dayTimer;
    std::unique_ptr<async::Debounce> m_indexDebounce;
    std::unique_ptr<db::TableWatch> m_patientChanges;
    QMetaObject::Connection m_visibility;

    // ---- the controllers; they go first when the workspace goes
    std::unique_ptr<PatientActions> m_patientActions;
    std::unique_ptr<QueueActions> m_queue;
    std::unique_ptr<UpdateActions> m_updates;

    // ---- widgets
    screens::SearchFocus* m_searchFocus;
    ui::QvKeyShortcuts* m_keys = nullptr;
    QVBoxLayout* m_column = nullptr; // banner, header, row
    ui::QvUpdateNotice* m_banner = nullptr;
    QWidget* m_header = nullptr;
    QToolButton* m_back = nullptr;
    QToolButton* m_home = nullptr;
    ui::QvElidedLabel* m_title = nullptr;
    QWidget* m_bodyHolder = nullptr;
    QPointer<QWidget> m_body;
    // The Follow ups tab's body, made out of sight once the list is being read ahead; the
    // tab's first opening shows it.
    QPointer<QWidget> m_followUpsAhead;
    QPointer<screens::PatientSearchScreen> m_patients;
    ui::QvRail* m_rail = nullptr;
};

} // namespace qv::app
