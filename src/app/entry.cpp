#include "app/entry.h"

#include "app/doctor_app.h"
#include "app/doctor_services.h"
#include "app/quit_signals.h"
#include "app/root_screen.h"
#include "app/workspace.h"
#include "async/scheduler.h"
#include "async/start.h"
#include "db/open.h"
#include "db/values.h"
#include "qv/build_info.h"
#include "ui/human_error.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QTextStream>
#include <QTimer>

#include <memory>
#include <optional>

#include <sqlite3.h>

namespace qv::app {

namespace {

// The signed-in step of the root: the clinic's workspace, on the program's timers.
SignedInPage workspacePage(async::Scheduler& scheduler) {
    return [&scheduler](DoctorServices& services, const db::User& user, std::function<void()> onSignOut,
                        std::function<void()> onReopen) -> QWidget* {
        return new Workspace(services, user, std::move(onSignOut), std::move(onReopen), scheduler);
    };
}

void printLine(FILE* stream, const QString& line) {
    QTextStream(stream) << line << Qt::endl;
}

// Everything the running program owns. Members end in reverse order: the window with the
// composition it shows (its timers and LAN server first), then the database, then what the
// services borrowed. The composition is the program's until the window takes it.
class Program {
public:
    explicit Program(StartSettings settings)
        : m_settings(std::move(settings)) {}

    // The start order after the toolkit: database, composition, LAN, sync, the launch
    // event, the network probe, the window. Never throws.
    QCoro::Task<void> start();
    // What closing the window does, for a stop asked from outside.
    void stop();
    int status() const { return m_status; }

private:
    DoctorEnvironment environment();
    // Writes the sentence to standard error once, and makes the exit status 1.
    void report(const QString& sentence);
    void showFailure(const QString& sentence);

    StartSettings m_settings;
    async::RealScheduler m_scheduler;
    QNetworkAccessManager m_network;
    std::unique_ptr<db::ClinicDatabase> m_database;
    std::unique_ptr<DoctorServices> m_services;
    std::unique_ptr<DoctorApp> m_window;
    bool m_starting = false;
    bool m_stopAsked = false;
    int m_status = 0;
    QString m_reported;
};

DoctorEnvironment Program::environment() {
    DoctorEnvironment environment = systemEnvironment(m_scheduler, m_network);
    if (m_settings.cloudUrl)
        environment.cloudUrl = *m_settings.cloudUrl;
    environment.lanAddress = m_settings.lanAddress;
    environment.mdns = m_settings.mdns;
    if (m_settings.keyStore)
        environment.keyStore = m_settings.keyStore;
    return environment;
}

QCoro::Task<void> Program::start() {
    m_starting = true;
    // The window paints at once, over "Opening the clinic…": the opening of the file (its
    // integrity check first) and the composition run meanwhile, and sign-in follows them.
    m_window = std::make_unique<DoctorApp>(m_scheduler);
    m_window->startNetworkProbe(m_scheduler, &m_network, environment().cloudUrl);
    m_window->show();
    QString path;
    try {
        path = db::clinicDatabasePath();
        m_database = db::openClinicDatabase();
        // A file found damaged while the program runs is reported as the start reports it.
        QObject::connect(m_database.get(), &db::ClinicDatabase::damaged, m_database.get(),
                         [this](const QString& sentence) { report(sentence); });
        printLine(stdout, QStringLiteral("Clinic database: ") + path);
        QCoro::Task<std::unique_ptr<DoctorServices>> opening = DoctorServices::open(*m_database, environment());
        m_services = co_await std::move(opening);
        co_await m_services->lanServing().serveCounter();
        if (const std::optional<int> port = m_services->lanServing().lanPort())
            printLine(stdout, QStringLiteral("LAN port: ") + QString::number(*port));
        m_services->schedule().startSyncing();
        m_services->recordLaunch();
        RootOptions options;
        options.signedInPage = workspacePage(m_scheduler);
        const QString outcome = outcomeLine(*m_services);
        m_window->adopt(std::move(m_services), std::move(options));
        printLine(stdout, QStringLiteral("Outcome: ") + outcome);
    } catch (...) {
        showFailure(composingFailure(std::current_exception(), path));
    }
    m_starting = false;
    if (m_stopAsked)
        stop();
}

void Program::report(const QString& sentence) {
    if (sentence == m_reported)
        return;
    m_reported = sentence;
    printLine(stderr, sentence);
    m_status = 1;
}

void Program::showFailure(const QString& sentence) {
    report(sentence);
    m_services.reset();
    m_window->showFailure(sentence);
}

void Program::stop() {
    // A stop during the start waits for it: the composition's steps still hold the
    // services and the database.
    if (m_starting) {
        m_stopAsked = true;
        return;
    }
    if (m_window)
        m_window->closeAtOnce();
    QCoreApplication::quit();
}

} // namespace

std::optional<QString> clinicFileProblem(const std::exception_ptr& error, const QString& path) {
    const QString unchanged = QStringLiteral(" Nothing in it was changed.");
    const QString file = QStringLiteral("The clinic file ") + path;
    if (QFileInfo(path).isDir())
        return file + QStringLiteral(" is a folder, not a file, so the clinic cannot open.") + unchanged +
               QStringLiteral(" Move that folder somewhere else (or put the clinic file in its place), then start "
                              "Quorvanta again.");
    try {
        std::rethrow_exception(error);
    } catch (const db::SqliteError& e) {
        if (e.code() == SQLITE_NOTADB)
            return file +
                   QStringLiteral(" is not a database (SQLite: file is not a database), so the clinic cannot "
                                  "open.") +
                   unchanged +
                   QStringLiteral(" Put the clinic’s own file back in its place, or move this one somewhere else to "
                                  "set this computer up afresh.");
        if (e.code() == SQLITE_CORRUPT)
            return db::damagedFileSentence(path, SQLITE_CORRUPT);
        if (e.code() == SQLITE_CANTOPEN && e.message().contains(QStringLiteral("permission denied")))
            return file +
                   QStringLiteral(" may not be read or written by this user (permission denied), so the "
                                  "clinic cannot open.") +
                   unchanged +
                   QStringLiteral(" Give this user read and write permission on it, then start Quorvanta again.");
        if (e.code() == SQLITE_CANTOPEN)
            return file + QStringLiteral(" could not be opened: ") + e.message() + unchanged +
                   QStringLiteral(" Put that right, then start Quorvanta again.");
    } catch (...) {
        // Not a fault of the file itself: the caller words it as any other failed start.
        return std::nullopt;
    }
    return std::nullopt;
}

QString composingFailure(const std::exception_ptr& error, const QString& path) {
    if (!path.isEmpty())
        if (std::optional<QString> problem = clinicFileProblem(error, path))
            return *problem;
    const QString where =
        path.isEmpty() ? QStringLiteral("open the clinic") : QStringLiteral("open the clinic at ") + path;
    QString sentence = ui::humanError(error, where);
    if (!path.isEmpty() && !sentence.contains(path))
        sentence += QStringLiteral(" (") + path + u')';
    return sentence;
}

int runApplication(int argc, char** argv, StartSettings settings) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvanta"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ui::qvInstallTheme(app);
    printLine(stdout, QStringLiteral("Quorvanta ") + QString::fromLatin1(kAppVersion));

    Program program(std::move(settings));
    QuitSignals quit;
    QObject::connect(&quit, &QuitSignals::received, &app, [&program] { program.stop(); });
    QTimer::singleShot(0, &app, [&program] { async::start(program.start()); });
    const int loop = app.exec();
    // Screens may still wait on the database (the onboarding host's first read): a short
    // while of events lets such waits end before the window, the services and the database
    // go, instead of leaving them suspended for ever.
    QElapsedTimer settling;
    settling.start();
    while (settling.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return loop != 0 ? loop : program.status();
}

} // namespace qv::app
