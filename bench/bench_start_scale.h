#pragma once

// The shipped start over a large clinic, for the benchmarks that measure it: the time of
// SQLite's integrity check over the clinic file, and starts of a child process of the calling
// benchmark that runs qv::app::runApplication over the file (its keys in a memory key store),
// timed from exec to the first page painted, from that paint to the sign-in page painted, to
// the end of the one-off upkeep (the dispense-mark repair), with the child's peak resident
// memory. A bare Qt Widgets child (one QLabel) gives the baseline of the first paint.
//
// The calling program routes its child arguments to runStartChild() first thing in main.

#include "app/doctor_app.h"
#include "app/doctor_services.h"
#include "app/entry.h"
#include "bench_clinic.h"
#include "keystore/memory_clinical_keys.h"
#include "security/codecs.h"
#include "security/field_crypto.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace qv::bench::startscale {

inline const char* const kWatchVariable = "QV_BENCH_WATCH_SCALE_START";

inline qint64 monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The process's peak resident memory (VmHWM), in bytes.
inline qint64 peakResidentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

// Median of SQLite's quick_check over the file, in ms, over `rounds` runs after one that
// warms the page cache of the system (as the file is after a first start of the day, or not:
// the cold run is given too).
struct IntegrityTimes {
    double coldMs = -1;
    double medianMs = -1;
    bool sound = false;
};
inline IntegrityTimes timeIntegrityCheck(const QString& file, int rounds = 3) {
    IntegrityTimes times;
    std::vector<double> ms;
    for (int round = 0; round <= rounds; ++round) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return times;
        }
        sqlite3_stmt* stmt = nullptr;
        QElapsedTimer timer;
        timer.start();
        sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
        QByteArray finding;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            finding = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        const double took = double(timer.nsecsElapsed()) / 1e6;
        sqlite3_close(db);
        times.sound = finding == "ok";
        if (round == 0)
            times.coldMs = took;
        else
            ms.push_back(took);
    }
    std::sort(ms.begin(), ms.end());
    times.medianMs = ms[ms.size() / 2];
    return times;
}

// ---- the child's side

// Watches the paints of the start: the first of any widget, then the first of the sign-in
// page; then waits for the composition's upkeep to end and reports, and the child leaves.
class StartWatch : public QObject {
public:
    // untilFirstPaint: the child leaves at its first paint (the bare window).
    StartWatch(bool untilFirstPaint, QObject* parent)
        : QObject(parent)
        , m_untilFirstPaint(untilFirstPaint) {
        // A start that never reaches its sign-in ends the child all the same.
        QTimer::singleShot(5 * 60 * 1000, this, [] { ::_exit(3); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        if (m_firstPaint == 0) {
            m_firstPaint = monotonicNs();
            std::printf("start-first-paint %lld\n", static_cast<long long>(m_firstPaint));
            std::fflush(stdout);
            if (m_untilFirstPaint)
                ::_exit(0);
        }
        if (m_signIn == 0 && isSignIn(static_cast<QWidget*>(watched))) {
            m_signIn = monotonicNs();
            std::printf("start-sign-in %lld\n", static_cast<long long>(m_signIn));
            std::fflush(stdout);
            auto* poll = new QTimer(this);
            connect(poll, &QTimer::timeout, this, &StartWatch::lookForUpkeepEnd);
            poll->start(5);
        }
        return false;
    }

private:
    static bool isSignIn(const QWidget* widget) {
        for (; widget != nullptr; widget = widget->parentWidget())
            if (widget->objectName() == QLatin1String("sign-in-screen"))
                return true;
        return false;
    }
    void lookForUpkeepEnd() {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            const auto* window = qobject_cast<app::DoctorApp*>(top);
            if (window == nullptr || window->services() == nullptr || !window->services()->upkeepEnded())
                continue;
            std::printf("start-upkeep-done %lld\nstart-peak-rss %lld\n", static_cast<long long>(monotonicNs()),
                        static_cast<long long>(peakResidentBytes()));
            std::fflush(stdout);
            ::_exit(0);
        }
    }

    bool m_untilFirstPaint;
    qint64 m_firstPaint = 0;
    qint64 m_signIn = 0;
};

inline void watchStart() {
    if (qEnvironmentVariableIsSet(kWatchVariable))
        QCoreApplication::instance()->installEventFilter(
            new StartWatch(qgetenv(kWatchVariable) == "bare", QCoreApplication::instance()));
}
Q_COREAPP_STARTUP_FUNCTION(watchStart)

// "--scale-start <data home> <tenant id>" runs the shipped start over the data home's clinic,
// the bench's keys in memory; "--scale-bare" a bare window. Returns -1 for other arguments.
inline int runStartChild(int argc, char** argv) {
    if (argc >= 4 && qstrcmp(argv[1], "--scale-start") == 0) {
        qputenv("XDG_DATA_HOME", QByteArray(argv[2]));
        auto keyStore = std::make_shared<keystore::MemoryClinicalKeyStore>();
        const QString tenantId = QString::fromLocal8Bit(argv[3]);
        const security::TenantKeys keys = bench::testKeys();
        keyStore->memory().values()[keystore::clinicalEntryName(tenantId, QStringLiteral("data"))] =
            security::base64Encode(keys.dataKey());
        keyStore->memory().values()[keystore::clinicalEntryName(tenantId, QStringLiteral("index"))] =
            security::base64Encode(keys.indexKey());
        app::StartSettings settings;
        settings.cloudUrl = QStringLiteral("http://127.0.0.1:9"); // nothing listens there
        settings.lanAddress = QHostAddress(QHostAddress::LocalHost);
        settings.mdns = false;
        settings.keyStore = keyStore;
        return app::runApplication(1, argv, settings);
    }
    if (argc >= 2 && qstrcmp(argv[1], "--scale-bare") == 0) {
        QApplication app(argc, argv);
        QLabel label(QStringLiteral("Quorvanta"));
        label.show();
        return app.exec();
    }
    return -1;
}

// ---- the measuring side

struct StartFigures {
    double firstPaintMs = -1; // exec to the first page painted
    double signInMs = -1;     // first paint to the sign-in page painted
    double upkeepDoneMs = -1; // first paint to the end of the upkeep
    double peakMiB = -1;      // the child's peak resident memory, at the upkeep's end
    double bareFirstPaintMs = -1;
};

inline double medianOf(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One child of this program; its printed figures, or an empty list when it gave none.
inline QList<QByteArray> runChild(const QStringList& arguments, qint64& startedNs) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const bool bare = arguments.value(0) == QLatin1String("--scale-bare");
    environment.insert(QString::fromLatin1(kWatchVariable), bare ? QStringLiteral("bare") : QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    startedNs = monotonicNs();
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(10 * 60 * 1000)) {
        child.kill();
        child.waitForFinished();
        return {};
    }
    const QByteArray errors = child.readAllStandardError();
    if (!errors.trimmed().isEmpty() && child.exitCode() != 0)
        std::fprintf(stderr, "%s\n", errors.constData());
    return child.readAllStandardOutput().split('\n');
}

inline qint64 figureOf(const QList<QByteArray>& lines, const QByteArray& key) {
    for (const QByteArray& line : lines)
        if (line.startsWith(key + ' '))
            return line.mid(key.size() + 1).toLongLong();
    return 0;
}

// Medians over `rounds` starts of the clinic file `file` (the shipped start, over a data home
// whose clinic file is a link to it), each preceded by `prepare` (untimed), and as many bare
// starts.
template <typename Prepare>
StartFigures measureStarts(const QString& file, const QString& tenantId, int rounds, Prepare prepare) {
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("Quorvanta"));
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::link(file, folder + QStringLiteral("/clinic.sqlite"));
    std::vector<double> first, signIn, upkeep, peak, bare;
    for (int round = 0; round < rounds; ++round) {
        prepare();
        qint64 started = 0;
        const QList<QByteArray> lines = runChild({QStringLiteral("--scale-start"), home.path(), tenantId}, started);
        const qint64 painted = figureOf(lines, "start-first-paint");
        const qint64 signedIn = figureOf(lines, "start-sign-in");
        const qint64 done = figureOf(lines, "start-upkeep-done");
        if (painted == 0 || signedIn == 0 || done == 0) {
            std::fprintf(stderr, "a start over %s gave no sign-in or no upkeep end\n", qPrintable(file));
            continue;
        }
        first.push_back(double(painted - started) / 1e6);
        signIn.push_back(double(signedIn - painted) / 1e6);
        upkeep.push_back(double(done - painted) / 1e6);
        peak.push_back(double(figureOf(lines, "start-peak-rss")) / (1024.0 * 1024.0));
        qint64 bareStarted = 0;
        const qint64 barePainted =
            figureOf(runChild({QStringLiteral("--scale-bare")}, bareStarted), "start-first-paint");
        if (barePainted != 0)
            bare.push_back(double(barePainted - bareStarted) / 1e6);
    }
    return {medianOf(first), medianOf(signIn), medianOf(upkeep), medianOf(peak), medianOf(bare)};
}

} // namespace qv::bench::startscale
