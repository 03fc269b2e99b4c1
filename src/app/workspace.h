#pragma once

// The signed-in workspace: the window the doctor works in once the clinic is ready. A header
// with the tab's title, an update banner when a newer installer exists, the selected tab's
// body and the rail with the tabs (Consultation, Patients, Follow ups, Users, Settings) and
// the Refresh and Sign out actions. It owns what lasts while somebody is signed in: the day
// rollover of the queue's session day, the debounced rebuild of the patient index, the
// installer update checks and the sync cadence that fits the tab shown.
//
// The queue and consultation actions live in queue_actions.cpp, the patient actions in
// patient_actions.cpp and the Settings tab in settings_tab.cpp; all are members, so that each
// reaches the workspace's state and checks that it is still shown after every wait.

#include "app/update_check.h"
#include "async/scheduler.h"
#include "db/tables.h"
#include "domain/release.h"
#include "screens/patient_details.h"
#include "services/audit_context.h"
#include "services/patient_index.h"
#include "services/patient_summary.h"
#include "services/queue_reader.h"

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

namespace qv::domain {
struct ClinicSettings;
}

namespace qv::services {
struct OpenConsultation;
}

namespace qv::screens {
class SearchFocus;
class PatientSearchScreen;
struct ConsultationCallbacks;
struct ConsultationValues;
struct DraftValues;
struct SignValues;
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

// Object names: "workspace-title", "workspace-back", "workspace-home", "workspace-body",
// "update-banner"; the sign-out dialog "sign-out-dialog" with "sign-out-stay" and
// "sign-out-confirm"; the install dialog "install-dialog" with "install-later" and
// "install-now".
class Workspace : public QWidget {
    Q_OBJECT

public:
    // The tabs in rail order; the numbers never change, even when the Users tab is hidden.
    enum Tab { consultationTab = 0, patientsTab = 1, followUpsTab = 2, usersTab = 3, settingsTab = 4 };
    static constexpr int kTabCount = 5;
    static constexpr qint64 kIndexDebounceMs = 400;
    static constexpr qint64 kFirstUpdateCheckMs = 20'000;
    static constexpr qint64 kUpdateCheckEveryMs = 21'600'000; // 6 hours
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
    const std::optional<services::PatientIndex>& index() const { return m_index; }
    const QHash<QString, QString>& doctorNames() const { return m_doctorNames; }
    const std::optional<domain::Release>& release() const { return m_release; }
    bool updateDismissed() const { return m_updateDismissed; }
    const std::optional<QString>& installerPath() const { return m_installerPath; }
    bool downloading() const { return m_downloading; }
    // Index rebuilds started so far, and immediate sync passes asked for.
    int indexRebuilds() const { return m_indexRebuilds; }
    int syncRequests() const { return m_syncRequests; }
    bool paused() const { return m_paused; }
    const db::User& user() const { return m_user; }
    DoctorServices& services() const { return m_services; }
    ui::QvRail* rail() const { return m_rail; }
    // The selected tab's body (inside its width cap for tabs 1 to 4).
    QWidget* tabBody() const { return m_body; }
    // The Consultation tab's host while tab 0 is shown.
    ConsultationHome* consultationHome() const;
    screens::SearchFocus* searchFocus() const { return m_searchFocus; }

    // ---- what the rail, the keys and the header call
    // Pops every page and dialog above the workspace; then, for another tab than the one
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
    // The banner's actions.
    void installUpdate(QString version);
    void openDownloads();
    // One update check now (what the timers run).
    void checkForUpdates();

    // Every action is made in the name of the signed-in account.
    services::AuditContext auditContext() const;
    // An immediate sync pass, not awaited (SyncSchedule::syncNow never fails).
    void requestSync();

    // Writes "could not " + doing + ": " + the error to the debug console; no other effect.
    static void logFailure(const QString& doing, const std::exception_ptr& error);

    // ---- queue and consultation actions (queue_actions.cpp)
    void start(services::QueueRow row);
    void returnToQueue(services::QueueRow row);
    void skip(services::QueueRow row);
    void showAwaitingBilling();
    // The next-patient offer for the row: true only when the doctor goes on to it.
    QCoro::Task<bool> confirmNext(services::QueueRow row);
    void startWalkIn(services::PatientSummary patient);
    // Issues the patient a token of today's queue and opens it at once as a walk-in (the
    // family card's "Consult").
    void consultPatient(QString patientId);
    // A queue action (above) is running: the dashboard's queue buttons are busy.
    bool queueActionRunning() const { return m_queueAction != 0; }

    // ---- patient actions (patient_actions.cpp)
    void addPatient(std::optional<QString> initialMobile);
    // The new-patient page from a consultation's family card: Escape does not close it there.
    void addPatientFromConsultation(QString mobile);
    void editPatientFrom(services::PatientSummary patient);
    void withdrawConsent(services::PatientSummary patient);
    // The patients whose mobile number is the typed one, however it is written; none before
    // the index exists or for fewer than ten digits.
    QList<services::PatientSummary> othersOnNumber(const QString& mobile) const;
    QCoro::Task<std::optional<QString>> editPatient(QString id, screens::PatientDetails details);
    QCoro::Task<std::optional<QString>> removePatient(QString patientId);
    void openPatientHistory(services::PatientSummary patient);
    void openHistoryOf(QString patientId);
    void openExternal(QString link);
    // Builds a new index and, if the workspace is still shown, puts it in place; a failure
    // keeps the old one and writes the console line.
    QCoro::Task<void> rebuildIndex();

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
    static QCoro::Task<void> refreshUser(QPointer<Workspace> self);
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
    void watchForUpdates();
    QList<int> visibleTabs() const;
    bool stillShown() const;
    void startIndexRebuild();
    void setIndex(services::PatientIndex index);

    static QCoro::Task<void> loadNames(QPointer<Workspace> self);
    static QCoro::Task<void> runCheck(QPointer<Workspace> self);
    static QCoro::Task<void> refreshFlow(QPointer<Workspace> self);
    static QCoro::Task<void> signOutFlow(QPointer<Workspace> self);
    static QCoro::Task<void> installFlow(QPointer<Workspace> self, QString version);

    // ---- the queue and consultation actions' steps (queue_actions.cpp)
    struct Opening;
    // The snack bar with the sentence for the phrase (when still shown), and the console line
    // when asked.
    void showFailure(const QString& doing, const std::exception_ptr& error, bool console);
    screens::ConsultationValues consultationValues(const Opening& opening,
                                                   const std::optional<domain::ClinicSettings>& settings);
    screens::ConsultationCallbacks consultationCallbacks(const std::shared_ptr<Opening>& opening);
    static void closePage(QWidget* page);
    // Each flow ends the queue action it was started as (see beginQueueAction).
    static QCoro::Task<void> startFlow(QPointer<Workspace> self, services::QueueRow row, quint64 action);
    static QCoro::Task<void> returnFlow(QPointer<Workspace> self, services::QueueRow row, quint64 action);
    static QCoro::Task<void> skipFlow(QPointer<Workspace> self, services::QueueRow row, quint64 action);
    static QCoro::Task<void> walkInFlow(QPointer<Workspace> self, QString patientId, QString doing, bool console,
                                        quint64 action);
    // Shows the consultation page until it closes and settles the token; true when the
    // visit was signed or amended there. The queue action that opened it ends once the
    // page is up.
    static QCoro::Task<bool> openConsultation(QPointer<Workspace> self, services::OpenConsultation opened,
                                              QString tokenId, bool amending, bool walkIn, quint64 action = 0);
    // Marks a queue action (calling, opening, pausing, skipping a token, a walk-in) as
    // running, with the dashboard's buttons busy; 0 when one already runs, and the press
    // does nothing.
    quint64 beginQueueAction();
    // Ends it, unless another has taken its place meanwhile.
    void endQueueAction(quint64 action);
    struct QueueActionEnd;
    static QCoro::Task<void> saveDraft(std::shared_ptr<Opening> opening, screens::DraftValues values);
    static QCoro::Task<std::optional<QString>> signFlow(QPointer<Workspace> self, std::shared_ptr<Opening> opening,
                                                        screens::SignValues values);
    static QCoro::Task<void> cancelNoShow(QPointer<Workspace> self, std::shared_ptr<Opening> opening);
    static QCoro::Task<void> leaveFlow(QPointer<Workspace> self, std::shared_ptr<Opening> opening);
    static QCoro::Task<void> advanceToNext(QPointer<Workspace> self);
    static QCoro::Task<void> awaitingFlow(QPointer<Workspace> self);
    static QCoro::Task<void> editSigned(QPointer<Workspace> self, services::AwaitingConsultation item);

    // ---- the patient actions' steps (patient_actions.cpp)
    static QCoro::Task<void> addPatientFlow(QPointer<Workspace> self, std::optional<QString> initialMobile,
                                            bool escapeCloses);
    static QCoro::Task<std::optional<QString>> saveNewPatient(QPointer<Workspace> self,
                                                              std::shared_ptr<std::optional<QString>> newPatientId,
                                                              screens::PatientDetails details);
    static QCoro::Task<std::optional<QString>> editPatientFlow(QPointer<Workspace> self, QString id,
                                                               screens::PatientDetails details);
    static QCoro::Task<std::optional<QString>> removeFlow(QPointer<Workspace> self, QString patientId);
    // What a patient write through the counter ends with: the counter's refusal, or the
    // sentence for another failure while doing what `doing` names; without a failure, a sync
    // and a fresh index.
    static QCoro::Task<std::optional<QString>> patientChangeFlow(QPointer<Workspace> self, std::exception_ptr failure,
                                                                 QString doing);
    static QCoro::Task<void> withdrawFlow(QPointer<Workspace> self, services::PatientSummary patient);
    static QCoro::Task<void> historyFlow(QPointer<Workspace> self, QString patientId);
    static QCoro::Task<void> rebuildFlow(QPointer<Workspace> self);
    QCoro::Task<services::PatientIndex> buildIndex(security::TenantKeys keys);

    DoctorServices& m_services;
    db::User m_user;
    std::function<void()> m_onSignOut;
    std::function<void()> m_onReopen;
    async::Scheduler& m_scheduler;
    WorkspacePlatform m_platform;
    bool m_showsUsers = false;

    // ---- state
    int m_tab = consultationTab;
    std::optional<domain::Release> m_release;
    bool m_updateDismissed = false;
    std::optional<QString> m_installerPath;
    bool m_downloading = false;
    std::optional<services::PatientIndex> m_index;
    QString m_sessionDate;
    QHash<QString, QString> m_doctorNames;
    bool m_started = false;
    bool m_paused = false;
    int m_indexRebuilds = 0;
    int m_syncRequests = 0;
    // Index builds are numbered as they start; one that ends after a newer one was stored
    // would put an older list back, and is dropped.
    quint64 m_indexStarted = 0;
    quint64 m_indexStored = 0;

    // ---- timers and watches; they end with the workspace
    async::TimerHandle m_updateFirstCheck;
    async::TimerHandle m_updateChecks;
    async::TimerHandle m_dayTimer;
    std::unique_ptr<async::Debounce> m_indexDebounce;
    std::unique_ptr<db::TableWatch> m_patientChanges;
    QMetaObject::Connection m_visibility;
    quint64 m_queueAction = 0; // the queue action running, 0 for none
    quint64 m_queueActions = 0;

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
    QPointer<screens::PatientSearchScreen> m_patients;
    ui::QvRail* m_rail = nullptr;
};

} // namespace qv::app
