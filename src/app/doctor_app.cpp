#include "app/doctor_app.h"

#include "app/doctor_services.h"
#include "app/network_probe.h"
#include "app/queue_actions.h"
#include "app/start_pages.h"
#include "app/workspace.h"
#include "async/start.h"
#include "db/database.h"
#include "domain/error_log.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScreen>
#include <QVBoxLayout>

namespace qv::app {

namespace {

QLabel* textLabel(const QString& text, ui::TextStyle style, const QString& key, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(key);
    // Clinic names are stored texts: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(ui::qvFont(style));
    return label;
}

// A page with an optional heading and one line of text, centred in a column of readable
// width.
QWidget* messagePage(const QString& heading, const QString& text) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("start-page"));
    auto* column = new QWidget(page);
    column->setMaximumWidth(560);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(12);
    if (!heading.isEmpty())
        columnLayout->addWidget(
            textLabel(heading, ui::TextStyle::HeadlineSmall, QStringLiteral("start-heading"), column));
    columnLayout->addWidget(textLabel(text, ui::TextStyle::BodyLarge, QStringLiteral("start-text"), column));

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(column, 100);
    row->addStretch(1);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
    return page;
}

} // namespace

QString outcomeLine(const DoctorServices& services) {
    if (const std::optional<NotReady> notReady = services.notReady())
        return notReadyText(*notReady);
    return QStringLiteral("ready: ") + (services.identity() ? services.identity()->name : QString());
}

DoctorApp::DoctorApp(std::unique_ptr<DoctorServices> services, RootOptions options, QWidget* parent)
    : DoctorApp(*services, std::move(options), parent) {
    m_owned = std::move(services);
}

DoctorApp::DoctorApp(DoctorServices& services, RootOptions options, QWidget* parent)
    : QWidget(parent)
    , m_options(std::move(options))
    , m_services(&services) {
    m_root = rootOver(services);
    build(services.scheduler(), m_root);
    watchFile(services);
}

DoctorApp::DoctorApp(async::Scheduler& scheduler, const QString& failure, QWidget* parent)
    : QWidget(parent)
    , m_failure(failure) {
    build(scheduler, messagePage(QString(), failure));
}

DoctorApp::DoctorApp(async::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent) {
    build(scheduler, progressPage(QStringLiteral("Opening the clinic…")));
}

DoctorApp::~DoctorApp() {
    if (!m_painted)
        QCoreApplication::instance()->removeEventFilter(this);
    m_retireCheck.stop();
    // Pages lean on the root and the root on its composition: each goes before what it uses.
    delete m_navigator;
    m_root = nullptr;
    // A replaced root not yet deleted goes before the composition it ran on.
    for (Retiring& retiring : m_retiring)
        delete retiring.root.data();
    m_retiring.clear();
    m_owned.reset();
}

RootScreen* DoctorApp::rootOver(DoctorServices& services) {
    QPointer<DoctorApp> self(this);
    return new RootScreen(services, m_options, [self](std::unique_ptr<DoctorServices> next) {
        if (self)
            self->replace(std::move(next));
    });
}

void DoctorApp::replace(std::unique_ptr<DoctorServices> next) {
    // A file found damaged meanwhile keeps its sentence: the new composition is let go once
    // nothing of it is under way.
    if (m_failure) {
        retireRoot(nullptr, std::move(next));
        return;
    }
    // This runs inside the old root (its reopening page): the old root leaves the window now
    // and is deleted once control is back in the event loop. The pages over it are the old
    // clinic's and close with it.
    m_navigator->popToRoot();
    RootScreen* fresh = rootOver(*next);
    QWidget* old = m_navigator->exchangeRoot(fresh);
    m_root = fresh;
    retireRoot(old, std::move(m_owned));
    m_owned = std::move(next);
    m_services = m_owned.get();
    watchFile(*m_services);
}

void DoctorApp::retireRoot(QWidget* old, std::unique_ptr<DoctorServices> services) {
    if (old != nullptr)
        old->deleteLater();
    // A composition the caller lent stays the caller's: only its root is waited for.
    m_retiring.push_back(Retiring{QPointer<QWidget>(old), std::move(services)});
    if (!m_retireCheck.isActive())
        m_retireCheck.start();
}

void DoctorApp::adopt(std::unique_ptr<DoctorServices> services, RootOptions options) {
    if (m_failure)
        return;
    m_options = std::move(options);
    RootScreen* root = rootOver(*services);
    QWidget* old = m_navigator->exchangeRoot(root);
    m_root = root;
    if (m_services != nullptr)
        retireRoot(old, std::move(m_owned));
    else if (old != nullptr)
        old->deleteLater();
    m_owned = std::move(services);
    m_services = m_owned.get();
    watchFile(*m_services);
    // The one-off upkeep the composition left waits until the window stands.
    QPointer<DoctorApp> self(this);
    DoctorServices* adopted = m_services;
    whenFirstPainted([self, adopted] {
        if (self && self->m_services == adopted)
            adopted->startUpkeep();
    });
}

void DoctorApp::showFailure(const QString& sentence) {
    if (m_failure == sentence)
        return;
    m_failure = sentence;
    // Every page of the clinic closes with its root: none of them can save anything now.
    m_navigator->popToRoot();
    QWidget* old = m_navigator->exchangeRoot(messagePage(QString(), sentence));
    if (m_root != nullptr)
        retireRoot(old, std::move(m_owned));
    else if (old != nullptr)
        old->deleteLater();
    m_root = nullptr;
    m_services = nullptr;
}

void DoctorApp::watchFile(DoctorServices& services) {
    db::ClinicDatabase* file = &services.db();
    if (m_watchedFile == file)
        return;
    m_watchedFile = file;
    connect(file, &db::ClinicDatabase::damaged, this, &DoctorApp::showFailure);
    if (file->isDamaged())
        showFailure(file->damageSentence());
}

void DoctorApp::whenFirstPainted(std::function<void()> then) {
    if (m_painted)
        QTimer::singleShot(0, this, std::move(then));
    else
        m_afterFirstPaint.push_back(std::move(then));
}

bool DoctorApp::eventFilter(QObject* watched, QEvent* event) {
    // The first paint of any widget of this window; its frame is let finish before anyone
    // waiting for it runs.
    if (!m_painted && event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this) {
        m_painted = true;
        QCoreApplication::instance()->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            for (std::function<void()>& then : std::exchange(m_afterFirstPaint, {}))
                then();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void DoctorApp::closeAtOnce() {
    m_mayClose = true;
    close();
}

Workspace* DoctorApp::workspace() const {
    // A root a reopen replaced may still wait for its deletion: only the one shown counts.
    for (Workspace* workspace : findChildren<Workspace*>())
        if (m_navigator->contains(workspace))
            return workspace;
    return nullptr;
}

void DoctorApp::closeEvent(QCloseEvent* event) {
    Workspace* shown = m_mayClose ? nullptr : workspace();
    if (shown == nullptr || !shown->queueActions().holdsConsultation()) {
        QWidget::closeEvent(event);
        return;
    }
    // A consultation is open: what it cannot keep is asked about, and the rest stored, before
    // the window goes. It stays meanwhile, and for good when the doctor stays.
    event->ignore();
    if (!m_closing)
        async::start(closeFlow(this, shown));
}

async::OwnedTask<void> DoctorApp::closeFlow(QPointer<DoctorApp> self, QPointer<Workspace> workspace) {
    self->m_closing = true;
    bool settled = false;
    try {
        async::OwnedTask<bool> settling = workspace->queueActions().settleOpenPages();
        settled = co_await std::move(settling);
    } catch (...) {
        // The workspace went meanwhile (its clinic was found damaged): nothing was asked, so
        // the window stays until it is closed again.
        qCInfo(lcWorkspace).noquote() << "Closing the window stopped:" << domain::errorText(std::current_exception());
    }
    self->m_closing = false;
    if (settled)
        self->closeAtOnce();
}

void DoctorApp::dropRetired() {
    // Awaits still under way on a replaced composition resume into its services: it goes only
    // once its root (whose pages start such work) is gone and none waits on its database
    // handle or on a cloud reply. Replies are counted on the shared network manager, the new
    // composition's with them: that only keeps the old one a little longer.
    const auto idle = [](const Retiring& retiring) {
        if (retiring.root)
            return false;
        if (!retiring.services)
            return true;
        const DoctorServices& services = *retiring.services;
        if (services.composedDb().jobsAwaited() > 0)
            return false;
        QNetworkAccessManager* network = services.environment().network;
        return network == nullptr || network->findChildren<QNetworkReply*>().isEmpty();
    };
    std::erase_if(m_retiring, idle);
    if (m_retiring.empty())
        m_retireCheck.stop();
}

void DoctorApp::build(async::Scheduler& scheduler, QWidget* root) {
    setObjectName(QStringLiteral("doctor-app"));
    setWindowTitle(QStringLiteral("Quorvanta"));
    // The only locale the program supports.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_navigator = new ui::QvNavigator(scheduler, this);
    layout->addWidget(m_navigator);
    m_navigator->setRoot(root);
    setMinimumSize(kMinimumSize);
    m_retireCheck.setInterval(kRetireCheckMs);
    connect(&m_retireCheck, &QTimer::timeout, this, &DoctorApp::dropRetired);
    // Until the first frame is painted, every paint of the application is looked at.
    QCoreApplication::instance()->installEventFilter(this);
    const QScreen* screen = QGuiApplication::primaryScreen();
    resize(firstSize(screen != nullptr ? screen->availableGeometry().size() : kPreferredSize));
}

QSize DoctorApp::firstSize(QSize available) {
    if (available.isEmpty())
        return kPreferredSize;
    const QSize room(available.width(), available.height() - kTitleBarAllowance);
    return kPreferredSize.boundedTo(room).expandedTo(kMinimumSize);
}

void DoctorApp::startNetworkProbe(async::Scheduler& scheduler, QNetworkAccessManager* network,
                                  const QString& cloudUrl) {
    if (m_quality == nullptr)
        m_quality = startNetworkWarning(*m_navigator, scheduler, network, cloudUrl);
}

} // namespace qv::app
