#include "app/workspace.h"

#include "app/consultation_home.h"
#include "app/doctor_services.h"
#include "app/patient_actions.h"
#include "app/queue_actions.h"
#include "app/update_actions.h"
#include "domain/error_log.h"
#include "domain/permissions.h"
#include "domain/queue.h"
#include "screens/home_dashboard.h"
#include "screens/patient_search_screen.h"
#include "screens/patient_views_support.h"
#include "screens/upcoming_visits_screen.h"
#include "screens/user_dialogs.h"
#include "screens/users_screen.h"
#include "services/follow_ups.h"
#include "services/local_auth.h"
#include "services/patient_reader.h"
#include "services/reception/follow_up_marks.h"
#include "services/reception/reception_patients.h"
#include "services/staff_service.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/focus_order.h"
#include "ui/icons.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"
#include "ui/rail.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include "async/debounce.h"
#include "async/start.h"
#include "qv/build_info.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

namespace qv::app {

using namespace qv::ui;

namespace {

struct TabInfo {
    const char* label;
    Qt::Key key;
    const char* letter;
    IconName icon;
};

// In rail order; the index is the tab's number.
constexpr std::array<TabInfo, Workspace::kTabCount> kTabs{{
    {"Consultation", Qt::Key_C, "C", IconName::MedicalServices},
    {"Patients", Qt::Key_P, "P", IconName::Search},
    {"Follow ups", Qt::Key_F, "F", IconName::EventRepeat},
    {"Users", Qt::Key_U, "U", IconName::ManageAccounts},
    {"Settings", Qt::Key_S, "S", IconName::Settings},
}};

// Centres its one child and holds it to a width.
class CappedBox : public QWidget {
public:
    CappedBox(QWidget* child, int maxWidth)
        : m_child(child)
        , m_max(maxWidth) {
        setObjectName(QStringLiteral("capped-body"));
        child->setParent(this);
    }
    QSize sizeHint() const override { return m_child ? m_child->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return m_child ? m_child->minimumSizeHint() : QSize(); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (!m_child)
            return;
        const int w = std::min(width(), m_max);
        m_child->setGeometry((width() - w) / 2, 0, w, height());
    }

private:
    QPointer<QWidget> m_child;
    int m_max;
};

QToolButton* headerButton(IconName icon, const QString& tip, const QString& key) {
    auto* button = new QToolButton;
    button->setObjectName(key);
    button->setIcon(qvIcon(icon, qvColour(Colour::Ink), 22));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tip);
    button->setAutoRaise(true);
    button->setFixedSize(40, 40);
    return button;
}

} // namespace

// ---- construction

Workspace::Workspace(DoctorServices& services, db::User user, std::function<void()> onSignOut,
                     std::function<void()> onReopen, async::Scheduler& scheduler, WorkspacePlatform platform,
                     QWidget* parent)
    : QWidget(parent)
    , m_services(services)
    , m_onSignOut(std::move(onSignOut))
    , m_onReopen(std::move(onReopen))
    , m_scheduler(scheduler)
    , m_context(services, std::move(user), scheduler, std::move(platform), this) {
    setObjectName(QStringLiteral("workspace"));
    WorkspacePlatform& platformParts = m_context.platform;
    if (!platformParts.openUrl)
        platformParts.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (!platformParts.exitProcess)
        platformParts.exitProcess = [](int code) { QCoreApplication::exit(code); };
    if (!platformParts.launcher)
        platformParts.launcher = std::make_shared<SystemInstallerLauncher>();
    if (platformParts.updatesFolder.isEmpty())
        platformParts.updatesFolder = updatesDirectory();
    m_patientActions = std::make_unique<PatientActions>(
        m_context, [this](QString patientId) -> QCoro::Task<void> { return m_queue->consultNewPatient(patientId); });
    m_queue = std::make_unique<QueueActions>(m_context, *m_patientActions, m_context.services.tokenMoves());
    m_updates = std::make_unique<UpdateActions>(m_context);
    connect(m_updates.get(), &UpdateActions::changed, this, &Workspace::refreshBanner);
    connect(m_patientActions.get(), &PatientActions::indexReplaced, this, &Workspace::takeIndex);
    connect(m_queue.get(), &QueueActions::runningChanged, this, &Workspace::showQueueBusy);
    m_showsUsers = mayManageUsers(m_context.user);
    // Rights are read again whenever accounts change, so that a right taken away during the
    // session is no longer offered the next time a tab is shown.
    connect(&m_services.composedDb(), &db::ClinicDatabase::tablesChanged, this, [this](const QSet<QString>& tables) {
        if (tables.contains(QStringLiteral("users")))
            async::start(refreshUser(QPointer<Workspace>(this)));
    });
    m_sessionDate = domain::sessionDateFor(m_scheduler.now());
    m_searchFocus = new screens::SearchFocus(this);
    m_indexDebounce = std::make_unique<async::Debounce>(m_scheduler, kIndexDebounceMs, this);
    QvNavigator::setBackHook(this, [this] { return requestBack(); });
    buildFrame();
    showTab();
}

Workspace::~Workspace() {
    // Nothing that is still pending may reach a removed workspace.
    QObject::disconnect(m_visibility);
    m_dayTimer.cancel();
    if (m_indexDebounce)
        m_indexDebounce->cancel();
    m_patientChanges.reset();
    forgetFollowUps();
    // The controllers' operations end here, while the workspace is still whole.
    m_updates.reset();
    m_queue.reset();
    m_patientActions.reset();
}

QString Workspace::tabLabel(int tab) {
    if (tab < 0 || tab >= kTabCount)
        return QString();
    return QString::fromLatin1(kTabs[static_cast<std::size_t>(tab)].label);
}

bool Workspace::mayManageUsers(const db::User& user) {
    try {
        return domain::effectivePermissions(services::LocalAuth::grantsFor(user))
            .contains(domain::Permission::manageUsers);
    } catch (...) {
        // A column this computer cannot read grants nothing.
        return false;
    }
}

int Workspace::indexRebuilds() const {
    return m_patientActions->indexRebuilds();
}

ConsultationHome* Workspace::consultationHome() const {
    return qobject_cast<ConsultationHome*>(m_body.data());
}

QList<int> Workspace::visibleTabs() const {
    QList<int> tabs;
    for (int tab = 0; tab < kTabCount; ++tab)
        if (tab != usersTab || m_showsUsers)
            tabs.append(tab);
    return tabs;
}

bool Workspace::stillShown() const {
    return m_context.shown();
}

void Workspace::buildFrame() {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("workspace-content"));
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);

    m_header = new QWidget;
    m_header->setObjectName(QStringLiteral("workspace-header"));
    auto* header = new QHBoxLayout(m_header);
    header->setContentsMargins(24, 12, 24, 8);
    header->setSpacing(4);
    m_back = headerButton(IconName::ArrowBack, QStringLiteral("Back"), QStringLiteral("workspace-back"));
    connect(m_back, &QToolButton::clicked, this, [this] {
        QvNavigator* nav = QvNavigator::of(this);
        if (nav != nullptr && nav->depth() > 0 && !nav->isCurrent(this))
            nav->requestBack();
        else if (m_tab != consultationTab)
            goToTab(consultationTab);
    });
    m_home = headerButton(IconName::Home, QStringLiteral("Consultation"), QStringLiteral("workspace-home"));
    connect(m_home, &QToolButton::clicked, this, [this] { goToTab(consultationTab); });
    header->addWidget(m_back);
    header->addWidget(m_home);
    m_title = new QvElidedLabel;
    m_title->setObjectName(QStringLiteral("workspace-title"));
    m_title->setFont(qvFont(TextStyle::HeadlineSmall));
    header->addWidget(m_title, 1);
    m_column->addWidget(m_header);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_bodyHolder = new QWidget;
    m_bodyHolder->setObjectName(QStringLiteral("workspace-body"));
    auto* holder = new QVBoxLayout(m_bodyHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_bodyHolder, 1);
    // With nothing to go back to, the keyboard lands in the shown tab, never on the rail.
    ui::qvSetLandingArea(this, m_bodyHolder);

    m_rail = makeRail();
    row->addWidget(m_rail);
    m_column->addLayout(row, 1);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->addWidget(new QvDesk(new QvWindow(content)));
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, qvColour(Colour::White));
    setPalette(white);

    // The bindings read the state when a key arrives, so one set serves every tab.
    QList<QvKeyBinding> bindings;
    for (int tab = 0; tab < kTabCount; ++tab) {
        bindings.append({QKeyCombination(kTabs[static_cast<std::size_t>(tab)].key), [this, tab] {
                             if (tab != usersTab || m_showsUsers)
                                 goToTab(tab);
                         }});
    }
    bindings.append({QKeyCombination(Qt::Key_Escape), [this] {
                         if (m_tab != consultationTab)
                             goToTab(consultationTab);
                     }});
    m_keys = new QvKeyShortcuts(bindings, this);
    refreshHeader();
}

QvRail* Workspace::makeRail() {
    QList<QvRailItem> items;
    for (int tab : visibleTabs()) {
        const TabInfo& info = kTabs[static_cast<std::size_t>(tab)];
        items.append(QvRailItem{QString::fromLatin1(info.label), QString::fromLatin1(info.letter), info.icon});
    }
    QList<QvRailAction> actions{
        {IconName::Refresh, QStringLiteral("Refresh"), [this] { refreshByHand(); }},
        {IconName::Logout, QStringLiteral("Sign out"), [this] { confirmSignOut(); }},
    };
    const int selected = static_cast<int>(visibleTabs().indexOf(m_tab));
    return new QvRail(
        items, std::max(0, selected),
        [this](int index) {
            const QList<int> tabs = visibleTabs();
            if (index >= 0 && index < tabs.size())
                goToTab(tabs.at(index));
        },
        [] { return new QvMark(26); }, actions, QString::fromLatin1(kAppVersion));
}

// ---- the signed-in account as it stands

async::OwnedTask<void> Workspace::refreshUser(QPointer<Workspace> self) {
    if (!self)
        co_return;
    db::ClinicDatabase& db = self->m_services.composedDb();
    db::UsersTable* users = &db.users();
    const db::Query query(users->id.eq(self->m_context.user.id) && users->deletedAt.isNull());
    std::optional<db::User> row;
    try {
        row = co_await db.selectOptional(*users, query);
    } catch (...) {
        co_return; // the next change reads again
    }
    if (!row)
        co_return;
    self->adoptUser(*row);
}

void Workspace::adoptUser(db::User fresh) {
    db::User& user = m_context.user;
    user = std::move(fresh);
    if (!user.active)
        user.roles = user.granted = QStringLiteral("[]"); // a disabled account may do nothing more
    const bool showsUsers = mayManageUsers(user);
    if (showsUsers == m_showsUsers)
        return;
    m_showsUsers = showsUsers;
    // The rail follows at once; a tab already open stays until it is left.
    QvRail* old = m_rail;
    m_rail = makeRail();
    // The rail sits in a row inside the content's column; the replacement looks in sublayouts.
    if (QLayout* column = old->parentWidget() ? old->parentWidget()->layout() : nullptr)
        delete column->replaceWidget(old, m_rail);
    old->hide();
    old->deleteLater();
    m_rail->show();
}

// ---- the tabs

void Workspace::showTab() {
    if (m_body) {
        m_bodyHolder->layout()->removeWidget(m_body);
        ui::qvReleaseFocus(m_body);
        // Later: the old body may be the sender of what led here.
        m_body->hide();
        m_body->deleteLater();
    }
    m_patients = nullptr;
    QWidget* body = m_tab == followUpsTab ? m_followUpsAhead.data() : nullptr;
    m_followUpsAhead.clear();
    if (body == nullptr)
        body = buildBody(m_tab);
    m_body = body;
    m_bodyHolder->layout()->addWidget(body);
    body->show();
    const int railIndex = static_cast<int>(visibleTabs().indexOf(m_tab));
    if (railIndex >= 0)
        m_rail->setSelectedIndex(railIndex);
    refreshHeader();
}

QWidget* Workspace::buildBody(int tab) {
    switch (tab) {
    case consultationTab:
        return consultationTabBody();
    case patientsTab:
        return capped(patientsTabBody());
    case followUpsTab:
        return capped(followUpsTabBody());
    case usersTab:
        return capped(usersTabBody());
    default:
        return capped(settingsTabBody());
    }
}

QWidget* Workspace::capped(QWidget* body) {
    return new CappedBox(body, kBodyMaxWidth);
}

QWidget* Workspace::consultationTabBody() {
    QueueActions* queue = m_queue.get();
    ConsultationHomeActions actions;
    actions.onOpen = [queue](const services::QueueRow& row) { queue->start(row); };
    actions.onCall = [queue](const services::QueueRow& row) { queue->start(row); };
    actions.onPause = [queue](const services::QueueRow& row) { queue->returnToQueue(row); };
    actions.onSkip = [queue](const services::QueueRow& row) { queue->skip(row); };
    actions.onAwaitingBilling = [queue] { queue->showAwaitingBilling(); };
    auto* home = new ConsultationHome(m_services, m_context.user, m_sessionDate, std::move(actions));
    home->dashboard()->setBusy(queue->running());
    return home;
}

QWidget* Workspace::patientsTabBody() {
    if (!m_context.index)
        return screens::busyIndicator();
    PatientActions* patients = m_patientActions.get();
    services::ReceptionPatients* reception = m_services.receptionPatients();
    screens::AddPatient onAdd;
    screens::SavePatientEdit onEdit;
    screens::RemovePatient onRemove;
    if (reception != nullptr) {
        onAdd = [patients](std::optional<QString> mobile) { patients->addPatient(std::move(mobile)); };
        onEdit = [patients](QString id, screens::PatientDetails details) {
            return patients->editPatient(std::move(id), std::move(details));
        };
        onRemove = [patients](QString id) { return patients->removePatient(std::move(id)); };
    }
    QueueActions* queue = m_queue.get();
    auto open = [queue](const services::PatientSummary& patient) { queue->startWalkIn(patient); };
    auto* screen = new screens::PatientSearchScreen(
        *m_context.index, open, open,
        [patients](const services::PatientSummary& patient) { patients->openPatientHistory(patient); },
        std::move(onAdd), std::move(onEdit), std::move(onRemove), m_searchFocus, m_services.clock());
    m_patients = screen;
    return screen;
}

QWidget* Workspace::followUpsTabBody() {
    const std::optional<security::TenantKeys>& keys = m_services.keys();
    if (!keys)
        return new QWidget;
    db::ClinicDatabase* database = &m_services.db();
    security::TenantKeys clinicKeys = *keys;
    screens::UpcomingVisitsScreen::MarkAction onMark;
    if (services::FollowUpMarks* marks = m_services.followUpMarks()) {
        onMark = [marks, context = auditContext()](QString visitId, domain::FollowUpMark mark) {
            return marks->markFollowUp(context, std::move(visitId), mark);
        };
    }
    PatientActions* patients = m_patientActions.get();
    auto external = [patients](const QString& link) { patients->openExternal(link); };
    // One kept list for the session: opening the tab again reads only what changed since.
    if (!m_context.followUps)
        m_context.followUps = services::keepFollowUps();
    return new screens::UpcomingVisitsScreen(
        [database, clinicKeys, keeper = m_context.followUps] {
            return services::watchUpcoming(*database, clinicKeys, keeper);
        },
        [patients](const QString& patientId) { patients->openHistoryOf(patientId); }, std::move(onMark), external,
        external, m_context.doctorNames, [this] { return m_scheduler.now(); });
}

QWidget* Workspace::usersTabBody() {
    services::StaffService* staff = m_services.staff();
    if (!m_showsUsers || staff == nullptr)
        return new QWidget;
    return new screens::UsersScreen(*staff, m_context.user.id, [this] { requestSync(); });
}

void Workspace::refreshHeader() {
    m_title->setText(qvScreenTitle(tabLabel(m_tab)));
    const bool compact = qvIsCompact(this);
    m_back->setVisible(compact);
    m_home->setVisible(compact);
}

void Workspace::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refreshHeader();
}

void Workspace::goToTab(int tab) {
    if (tab < 0 || tab >= kTabCount || (tab == usersTab && !m_showsUsers))
        return;
    QvNavigator* nav = QvNavigator::of(this);
    // A consultation above holding a text that cannot be stored, or an edit not stored yet,
    // closes once what can be stored is, and what cannot the doctor has chosen to go without
    // (the rail's sheet reaches the tabs over it).
    if (nav != nullptr && !nav->isCurrent(this) && m_queue->holdsUnsettled()) {
        async::start(goAboveUnsettled(this, tab));
        return;
    }
    selectTab(tab);
}

async::OwnedTask<void> Workspace::goAboveUnsettled(QPointer<Workspace> self, int tab) {
    async::OwnedTask<bool> settling = self->m_queue->settleOpenPages();
    const bool settled = co_await std::move(settling);
    if (settled)
        self->selectTab(tab);
}

void Workspace::selectTab(int tab) {
    if (QvNavigator* nav = QvNavigator::of(this)) {
        // Whatever lies above the workspace goes first.
        while (nav->depth() > 0 && !nav->isCurrent(this))
            nav->pop();
    }
    if (tab == m_tab)
        return;
    m_tab = tab;
    showTab();
    requestSync();
    applySyncCadence();
    // However the tab was chosen (a click, a letter, Escape, code), the keyboard goes with it.
    if (tab == patientsTab) {
        m_patientActions->startIndexRebuild();
        // After the next frame, unless the keyboard has been moved meanwhile.
        QTimer::singleShot(0, this, [this, focus = QPointer<QWidget>(QApplication::focusWidget())] {
            if (stillShown() && m_tab == patientsTab && QApplication::focusWidget() == focus.data())
                m_searchFocus->request();
        });
    } else {
        focusBody();
    }
    emit tabChanged(tab);
}

void Workspace::focusBody() {
    ui::qvFocusFirst(m_bodyHolder);
}

bool Workspace::requestBack() {
    if (m_tab == consultationTab)
        return true;
    goToTab(consultationTab);
    return false;
}

void Workspace::applySyncCadence() {
    m_services.schedule().syncCadence(m_tab == consultationTab || m_tab == patientsTab);
}

// ---- life cycle

void Workspace::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_started) {
        m_started = true;
        firstShow();
    }
}

void Workspace::firstShow() {
    if (QWindow* handle = window()->windowHandle())
        m_visibility = connect(handle, &QWindow::visibilityChanged, this,
                               [this](QWindow::Visibility visibility) { windowVisibilityChanged(visibility); });
    armDayTicker();
    m_patientActions->startIndexRebuild();
    watchPatients();
    loadDoctorNames();
    requestSync();
    applySyncCadence();
    m_updates->watch();
    // Whoever has just signed in starts from the shown tab's first control, marked.
    QTimer::singleShot(0, this, [this] {
        QvNavigator* nav = QvNavigator::of(this);
        if (stillShown() && (nav == nullptr || nav->isCurrent(this)) &&
            !m_bodyHolder->isAncestorOf(QApplication::focusWidget()))
            focusBody();
    });
}

void Workspace::windowVisibilityChanged(QWindow::Visibility visibility) {
    const bool away = visibility == QWindow::Minimized || visibility == QWindow::Hidden;
    if (away) {
        m_paused = true;
        m_services.schedule().syncCadence(false);
        return;
    }
    if (!m_paused)
        return;
    m_paused = false;
    rollDay();
    requestSync();
    applySyncCadence();
}

void Workspace::armDayTicker() {
    m_dayTimer.cancel();
    const qint64 now = m_scheduler.now();
    const QDate today = QDateTime::fromMSecsSinceEpoch(now).date();
    // The first instant of tomorrow that exists: where a clock change skips midnight, the
    // day starts later.
    const qint64 next = today.addDays(1).startOfDay().toMSecsSinceEpoch() + kDayRollSlackMs;
    m_dayTimer = m_scheduler.singleShot(this, std::max<qint64>(1, next - now), [this] {
        rollDay();
        armDayTicker();
    });
}

void Workspace::rollDay() {
    const QString day = domain::sessionDateFor(m_scheduler.now());
    if (day == m_sessionDate || !stillShown())
        return;
    m_sessionDate = day;
    if (ConsultationHome* home = consultationHome())
        home->setSessionDate(day);
    // The follow-ups count their days from today: a list shown is drawn again, a body made
    // ahead is made anew.
    if (m_tab == followUpsTab && m_body)
        if (auto* followUps = m_body->findChild<screens::UpcomingVisitsScreen*>())
            followUps->showNewDay();
    if (m_followUpsAhead) {
        delete m_followUpsAhead.data();
        makeFollowUpsAhead();
    }
    emit sessionDateChanged(day);
}

void Workspace::watchPatients() {
    m_patientChanges = services::patientChanges(m_services.db());
    connect(m_patientChanges.get(), &db::TableWatch::changed, this,
            [this] { m_indexDebounce->call([this] { m_patientActions->startIndexRebuild(); }); });
}

void Workspace::takeIndex() {
    if (!m_context.index)
        return;
    // The first index is read: the follow-ups are read next, so that the Follow ups tab
    // opens on a list and reads only what changed.
    if (!m_followUpsReadAhead) {
        m_followUpsReadAhead = true;
        readFollowUpsAhead();
    }
    if (m_patients)
        m_patients->setIndex(*m_context.index);
    else if (m_tab == patientsTab)
        showTab();
    emit indexChanged();
}

void Workspace::showQueueBusy(bool busy) {
    if (ConsultationHome* home = consultationHome())
        home->dashboard()->setBusy(busy);
}

// ---- staff names

void Workspace::loadDoctorNames() {
    if (m_services.staff() != nullptr)
        async::start(loadNames(this));
}

async::OwnedTask<void> Workspace::loadNames(ui::Shown<Workspace> self) {
    try {
        services::StaffService* staff = self->m_services.staff();
        const QList<services::StaffMember> members = co_await staff->list();
        QHash<QString, QString> names;
        for (const services::StaffMember& member : members)
            names.insert(member.id, member.name);
        self->m_context.doctorNames = names;
        // A Follow ups tab already shown, or made ahead, takes them in place (its list stays as
        // read).
        for (QWidget* body :
             {self->m_tab == followUpsTab ? self->m_body.data() : nullptr, self->m_followUpsAhead.data()})
            if (body != nullptr)
                if (auto* followUps = body->findChild<screens::UpcomingVisitsScreen*>())
                    followUps->setDoctorNames(names);
    } catch (...) {
        // The map stays as it was; the screens fall back to "Another doctor".
        qCInfo(lcWorkspace).noquote() << "The doctors' names were not read:"
                                      << domain::errorText(std::current_exception());
    }
}

// ---- the rail's actions

void Workspace::refreshByHand() {
    ++m_context.syncRequests;
    async::start(refreshFlow(this));
}

async::OwnedTask<void> Workspace::refreshFlow(ui::Shown<Workspace> self) {
    try {
        co_await self->m_services.schedule().syncNow();
        // Whatever the pass found: its outcome shows on the Settings tab.
        QvNavigator::of(self)->showSnackBar(QStringLiteral("Checked for anything new."), 4000);
    } catch (...) {
        // A pass that fails shows its outcome on the Settings tab, as a timed pass does.
        qCInfo(lcWorkspace).noquote() << "A refresh by hand failed:" << domain::errorText(std::current_exception());
    }
}

void Workspace::confirmSignOut() {
    async::start(signOutFlow(this));
}

void Workspace::readFollowUpsAhead() {
    const std::optional<security::TenantKeys>& keys = m_services.keys();
    if (!keys)
        return;
    if (!m_context.followUps)
        m_context.followUps = services::keepFollowUps();
    // A failure is left for the tab, whose own read shows it.
    async::start(services::readFollowUpsAhead(m_services.db(), *keys, m_context.followUps),
                 [](const std::exception_ptr&) {});
    makeFollowUpsAhead();
}

void Workspace::makeFollowUpsAhead() {
    // Made out of sight: its list waits for the read ahead and is drawn as soon as it is read,
    // so that the tab's first opening finds its first rows made (and their fonts loaded) and
    // only shows them.
    if (m_tab == followUpsTab || m_followUpsAhead)
        return;
    m_followUpsAhead = buildBody(followUpsTab);
    m_followUpsAhead->setParent(m_bodyHolder); // hidden until shown
}

void Workspace::forgetFollowUps() {
    delete m_followUpsAhead.data();
    if (m_context.followUps)
        services::forgetFollowUps(*m_context.followUps);
    m_context.followUps.reset();
}

async::OwnedTask<void> Workspace::signOutFlow(QPointer<Workspace> self) {
    try {
        QvNavigator* nav = QvNavigator::of(self);
        if (nav == nullptr)
            co_return;
        screens::Question question{QStringLiteral("sign-out-dialog"),
                                   QStringLiteral("Sign out?"),
                                   QStringLiteral("This computer stays set up for your clinic. The next person signs "
                                                  "in with their own login, so their work is recorded as theirs."),
                                   QStringLiteral("Stay signed in"),
                                   QStringLiteral("Sign out"),
                                   false};
        screens::QuestionKeys keys{QStringLiteral("sign-out-stay"), QStringLiteral("sign-out-confirm")};
        QCoro::Task<bool> asking = screens::ask(*nav, std::move(question), std::move(keys));
        const bool confirmed = co_await std::move(asking);
        if (!confirmed)
            co_return;
        // An open consultation holding a text that cannot be stored asks first; the rest of
        // what was typed is stored before its page closes.
        async::OwnedTask<bool> settling = self->m_queue->settleOpenPages();
        const bool settled = co_await std::move(settling);
        if (!settled)
            co_return;
        // The pages of this session close with it: the next person to sign in never sees them.
        nav = QvNavigator::of(self);
        while (nav != nullptr && nav->depth() > 0 && !nav->isCurrent(self))
            nav->pop();
        // Nothing read for this account outlives its session.
        self->forgetFollowUps();
        // A copy: signing out removes the workspace while the callback runs.
        const std::function<void()> signOut = self->m_onSignOut;
        if (signOut)
            signOut();
    } catch (...) {
        logFailure(QStringLiteral("sign out"), std::current_exception());
    }
}

// ---- updates

void Workspace::refreshBanner() {
    const std::optional<domain::Release>& release = m_updates->release();
    const bool show = release.has_value() && !m_updates->dismissed();
    if (!show) {
        if (m_banner != nullptr) {
            m_column->removeWidget(m_banner);
            m_banner->hide();
            m_banner->deleteLater();
            m_banner = nullptr;
        }
        return;
    }
    const QString version = release->toString();
    const bool downloaded = m_updates->installerPath().has_value();
    if (m_banner == nullptr) {
        UpdateActions* updates = m_updates.get();
        m_banner = new QvUpdateNotice(
            downloaded, version, [updates] { updates->act(); }, [updates] { updates->dismiss(); });
        m_banner->setObjectName(QStringLiteral("update-banner"));
        m_column->insertWidget(0, m_banner);
    } else {
        m_banner->setVersion(version);
        m_banner->setDownloaded(downloaded);
    }
}

// ---- the console

void Workspace::logFailure(const QString& doing, const std::exception_ptr& error) {
    WorkspaceContext::logFailure(doing, error);
}

} // namespace qv::app
