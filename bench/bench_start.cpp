// Measures the program's start: from the exec of a new process to the first page it paints,
// offscreen, for a ready clinic (it opens on its sign-in) and for a fresh one (it opens on its
// welcome), against a bare Qt Widgets program that shows one label. Every start is a new
// process of this same program in a child mode: "ours" runs the shipped start
// (qv::app::runApplication), "bare" a QApplication with a QLabel. The first paint is caught by
// an event filter on the application, whatever page or widget it is, and the frame it belongs
// to is let finish before the moment is taken; the child then reports it and leaves at once.
//
// The ready clinic is set up beforehand through the program's own onboarding against the
// stand-in cloud, with its keys in the real credential store: the whole run happens inside a
// private D-Bus session with an unlocked gnome-keyring and a temporary HOME, as the tests do.
// Target: the median start is at most 3x the bare program's. The first page is now the
// window's "Opening the clinic…", painted while the clinic file is checked and composed.
// Then, for the large clinics bench_clinic_scale keeps, the integrity check's time and the
// time from the first paint to sign-in ready (bench_start_scale.h).

#include "app/doctor_services.h"
#include "app/entry.h"
#include "async/scheduler.h"
#include "bench_finish.h"
#include "bench_rounds.h"
#include "bench_start_scale.h"
#include "db/database.h"
#include "keystore/clinical_keys.h"
#include "support/fake_cloud.h"
#include "sync/setup_service.h"

#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <unistd.h>

using namespace qv;

namespace {

constexpr int kRounds = 9;
constexpr double kTarget = 3.0;
const char* const kWatchVariable = "QV_BENCH_WATCH_FIRST_PAINT";
const char* const kSessionVariable = "QV_BENCH_IN_KEYRING_SESSION";

qint64 monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// ---- the child's side

// Waits for the first paint of any widget. The paint arrives inside the flush of the window's
// first frame, so the moment is taken by a queued call that runs once that frame is done.
class FirstPaintWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!m_seen && event->type() == QEvent::Paint && watched->isWidgetType()) {
            m_seen = true;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this] {
                    std::printf("first-paint %lld\n", static_cast<long long>(monotonicNs()));
                    std::fflush(stdout);
                    // The first page is the window's own, painted while the clinic opens: the
                    // child stays until the clinic's page (or the sentence why there is none)
                    // is in the window, so that its outcome line is printed.
                    auto* poll = new QTimer(this);
                    connect(poll, &QTimer::timeout, this, &FirstPaintWatch::leaveOnceOpened);
                    poll->start(5);
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    void leaveOnceOpened() {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            const auto* window = qobject_cast<app::DoctorApp*>(top);
            if (window != nullptr && window->services() == nullptr && !window->failure())
                return;
        }
        std::fflush(stdout);
        // Nothing of the shutdown is measured, and none of it is needed.
        ::_exit(0);
    }

    bool m_seen = false;
};

// Runs inside the constructor of every QCoreApplication of the process, before the program
// under measurement does anything of its own.
void watchFirstPaint() {
    if (qEnvironmentVariableIsSet(kWatchVariable))
        QCoreApplication::instance()->installEventFilter(new FirstPaintWatch(QCoreApplication::instance()));
}
Q_COREAPP_STARTUP_FUNCTION(watchFirstPaint)

int runOurs(int argc, char** argv, const QString& cloudUrl) {
    app::StartSettings settings;
    settings.cloudUrl = cloudUrl;
    settings.lanAddress = QHostAddress(QHostAddress::LocalHost);
    settings.mdns = false;
    return app::runApplication(argc, argv, settings);
}

int runBare(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Quorvanta"));
    label.show();
    return app.exec();
}

// ---- the measuring side

struct Start {
    double seconds = 0;
    QString outcome; // the program's "Outcome: ..." line, "" for the bare program
};

// One start of a child; throws when it gives no first paint.
Start startOnce(const QStringList& arguments, const QString& dataHome) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kWatchVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    const qint64 started = monotonicNs();
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        throw std::runtime_error("a start gave no first paint within a minute");
    }
    Start start;
    qint64 painted = 0;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("first-paint "))
            painted = line.mid(12).toLongLong();
        if (line.startsWith("Outcome: "))
            start.outcome = QString::fromUtf8(line.mid(9)).trimmed();
    }
    if (painted == 0)
        throw std::runtime_error("a start ended without painting: " + child.readAllStandardError().toStdString());
    start.seconds = double(painted - started) / 1e9;
    return start;
}

QCoro::Task<void> onboard(app::DoctorServices& services) {
    co_await services.setup().registerClinic(QStringLiteral("Sunrise Family Clinic"),
                                             QStringLiteral("owner@sunrise.example"));
    co_await services.setup().verifyAndActivate(QStringLiteral("Sunrise-clinic-2026"), QStringLiteral("doctor"),
                                                QStringLiteral("123456"));
}

// Sets a clinic up under dataHome through the program's own onboarding, keys in the
// credential store; true when it then opens ready.
bool setUpReadyClinic(const QString& dataHome, const QString& cloudUrl, const QString& receipts) {
    const QString folder = dataHome + QStringLiteral("/Quorvanta");
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    db::ClinicDatabase database(folder + QStringLiteral("/clinic.sqlite"));
    async::RealScheduler scheduler;
    QNetworkAccessManager network;
    app::DoctorEnvironment environment;
    environment.scheduler = &scheduler;
    environment.keyStore = std::make_shared<keystore::SecureClinicalKeyStore>();
    environment.cloudUrl = cloudUrl;
    environment.network = &network;
    environment.hostName = QStringLiteral("Reception PC");
    environment.receiptsFolder = receipts;
    environment.lanAddress = QHostAddress(QHostAddress::LocalHost);
    environment.mdns = false;
    {
        auto services = qv::bench::finish(app::DoctorServices::open(database, environment));
        qv::bench::finish(onboard(*services));
    }
    auto reopened = qv::bench::finish(app::DoctorServices::open(database, environment));
    return !reopened->notReady().has_value();
}

// The large clinics bench_clinic_scale writes (and keeps with --keep): the integrity check
// over each file, and the shipped start over it, first paint to sign-in ready.
void printLargeClinics() {
    std::printf("\nLarge clinics (bench_clinic_scale --keep writes them), medians of 3 starts, ms:\n");
    std::printf("%-10s %14s %14s %14s %14s %14s %10s\n", "patients", "quick_check", "first paint", "bare paint",
                "paint→sign-in", "ratio to bare", "target");
    for (const int patients : {1000, 10000, 100000}) {
        const QString clinic = QStringLiteral("/tmp/qv-clinic-scale-%1.sqlite").arg(patients);
        if (!QFile::exists(clinic)) {
            std::printf("%-10d not measured: %s is missing\n", patients, qPrintable(clinic));
            continue;
        }
        // A start writes to the clinic it opens: it opens a copy (the one bench_clinic_scale's
        // starts use), so that runs reading the clinic meanwhile are not disturbed.
        const QString file = QStringLiteral("/tmp/qv-clinic-start-%1.sqlite").arg(patients);
        if (!QFile::exists(file) && !QFile::copy(clinic, file)) {
            std::printf("%-10d not measured: %s cannot be copied\n", patients, qPrintable(clinic));
            continue;
        }
        const bench::startscale::IntegrityTimes integrity = bench::startscale::timeIntegrityCheck(file);
        const bench::startscale::StartFigures start =
            bench::startscale::measureStarts(file, QStringLiteral("tenant-scale"), 3, [] {});
        const double ratio = start.firstPaintMs / std::max(start.bareFirstPaintMs, 1e-9);
        const bool met = patients < 100000 || (start.signInMs >= 0 && start.signInMs <= 2000 && ratio <= kTarget);
        std::printf("%-10d %14.1f %14.1f %14.1f %14.1f %14.2f %10s\n", patients, integrity.medianMs, start.firstPaintMs,
                    start.bareFirstPaintMs, start.signInMs, ratio, patients < 100000 ? "" : (met ? "met" : "MISSED"));
    }
    std::printf("(target at 100k: sign-in ready <= 2000 ms after the first paint, first paint <= %.0fx bare)\n",
                kTarget);
}

int measure(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    test::FakeCloud cloud;
    const QString ready = root.filePath(QStringLiteral("ready"));
    if (!setUpReadyClinic(ready, cloud.baseUrl(), root.filePath(QStringLiteral("receipts")))) {
        std::fprintf(stderr, "bench_start: the ready clinic did not open ready\n");
        return 1;
    }

    const QStringList ours{QStringLiteral("--child-ours"), cloud.baseUrl()};
    const QStringList bare{QStringLiteral("--child-bare")};
    QString readyOutcome;
    QString freshOutcome;
    int freshCount = 0;
    try {
        const auto [readyOurs, readyBare] = bench::compareMeasuredRounds(
            [&] {
                const Start start = startOnce(ours, ready);
                readyOutcome = start.outcome;
                return start.seconds;
            },
            [&] { return startOnce(bare, ready).seconds; }, kRounds);
        // A fresh data home each round: the first start of a computer makes the clinic's file.
        const auto [freshOurs, freshBare] = bench::compareMeasuredRounds(
            [&] {
                const Start start = startOnce(ours, root.filePath(QStringLiteral("fresh-%1").arg(++freshCount)));
                freshOutcome = start.outcome;
                return start.seconds;
            },
            [&] { return startOnce(bare, root.filePath(QStringLiteral("fresh-bare"))).seconds; }, kRounds);

        std::printf("Start of the program, exec to first page painted (offscreen), %d rounds; bare: one QLabel\n",
                    kRounds);
        std::printf("ready clinic opened as: %s\nfresh computer opened as: %s\n", qPrintable(readyOutcome),
                    qPrintable(freshOutcome));
        bench::printComparison("ready clinic (sign-in)", readyOurs, readyBare, kTarget);
        bench::printComparison("fresh computer (welcome)", freshOurs, freshBare, kTarget);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_start: %s\n", error.what());
        return 1;
    }
    printLargeClinics();
    // Outcomes that contradict the clinic mean the wrong start was measured.
    if ((!readyOutcome.isEmpty() && !readyOutcome.startsWith(QStringLiteral("ready"))) ||
        freshOutcome.startsWith(QStringLiteral("ready"))) {
        std::fprintf(stderr, "bench_start: the starts did not open as expected\n");
        return 1;
    }
    return 0;
}

// Runs this program again inside a private D-Bus session with an unlocked gnome-keyring and a
// temporary HOME, so that the clinic's keys go to a credential store of their own.
int measureInKeyringSession(int argc, char** argv) {
    QTemporaryDir home;
    QStringList arguments{
        QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
        // Waits until the unlocked keyring answers on the bus, as scripts/test does.
        QStringLiteral("printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                       "for _ in $(seq 50); do dbus-send --session --print-reply "
                       "--dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
                       "| grep -q 'boolean true' && break; sleep 0.2; done; "
                       "exec \"$0\" \"$@\""),
        QCoreApplication::applicationFilePath()};
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QProcess session;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kSessionVariable), QStringLiteral("1"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.remove(QStringLiteral("XDG_DATA_HOME"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    session.setProcessEnvironment(environment);
    session.setProcessChannelMode(QProcess::ForwardedChannels);
    session.start(QStringLiteral("dbus-run-session"), arguments);
    if (!session.waitForStarted()) {
        std::fprintf(stderr, "bench_start: dbus-run-session did not start (install dbus and gnome-keyring)\n");
        return 1;
    }
    session.waitForFinished(-1);
    return session.exitStatus() == QProcess::NormalExit ? session.exitCode() : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (const int child = bench::startscale::runStartChild(argc, argv); child >= 0)
        return child;
    if (argc >= 3 && qstrcmp(argv[1], "--child-ours") == 0) {
        const QString cloudUrl = QString::fromLocal8Bit(argv[2]);
        return runOurs(1, argv, cloudUrl);
    }
    if (argc >= 2 && qstrcmp(argv[1], "--child-bare") == 0)
        return runBare(1, argv);
    if (!qEnvironmentVariableIsSet(kSessionVariable)) {
        QCoreApplication app(argc, argv);
        return measureInKeyringSession(argc, argv);
    }
    return measure(argc, argv);
}
