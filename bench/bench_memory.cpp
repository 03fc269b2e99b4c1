// Measures the resident memory of the clinic computer over a large clinic: 100,000 patients
// and 200,000 visits, against the same program over an empty clinic; the difference per
// patient is printed against its target (at most 2 KiB a patient).
//
// Each measurement is a new process of this same program in a child mode that does what the
// program does once the doctor has signed in: it composes the services over the clinic's file
// (DoctorServices::open, keys in memory), shows the window (offscreen, 1280x800) with the
// signed-in workspace as its root page, opens the Patients tab, waits until the workspace's
// patient index is built and has stayed put for a second and its follow-ups are read ahead,
// and reads its own resident set (VmRSS).

#include "app/doctor_app.h"
#include "app/doctor_services.h"
#include "app/workspace.h"
#include "async/scheduler.h"
#include "bench_clinic.h"
#include "bench_finish.h"
#include "db/database.h"
#include "db/device_state_store.h"
#include "keystore/memory_clinical_keys.h"
#include "services/follow_ups.h"
#include "services/patient_index.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

using namespace qv;

namespace {

constexpr int kPatients = 100000;
constexpr int kVisitsPerPatient = 2;
constexpr int kRuns = 3;
constexpr double kTargetKiB = 2.0;
const db::ClinicIdentity kClinic{QStringLiteral("tenant-memory"), QStringLiteral("SUN"),
                                 QStringLiteral("Sunrise Family Clinic")};
constexpr qint64 kNow = 1765000000000;
const QString kDoctorId = QStringLiteral("doc-1");

qint64 residentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// ---- the child's side

int runChild(int argc, char** argv, const QString& file) {
    QApplication app(argc, argv);
    db::ClinicDatabase database(file);
    async::RealScheduler scheduler;
    QNetworkAccessManager network;
    auto keyStore = std::make_shared<keystore::MemoryClinicalKeyStore>();
    qv::bench::finish(keyStore->write(kClinic.tenantId, bench::testKeys()));
    app::DoctorEnvironment environment;
    environment.scheduler = &scheduler;
    environment.keyStore = keyStore;
    environment.cloudUrl = QStringLiteral("http://127.0.0.1:9"); // nothing listens there
    environment.network = &network;
    environment.hostName = QStringLiteral("Reception PC");
    environment.receiptsFolder = QFileInfo(file).absolutePath() + QStringLiteral("/receipts");
    environment.lanAddress = QHostAddress(QHostAddress::LocalHost);
    environment.mdns = false;
    auto services = qv::bench::finish(app::DoctorServices::open(database, environment));
    if (services->notReady()) {
        std::fprintf(stderr, "bench_memory: the clinic did not open ready\n");
        return 1;
    }
    const db::ClinicDatabase* d = &database;
    const QList<db::User> doctors =
        qv::bench::finish(database.select(database.users(), db::Query(d->users().id.eq(kDoctorId))));
    if (doctors.size() != 1) {
        std::fprintf(stderr, "bench_memory: the doctor's account is missing\n");
        return 1;
    }
    app::DoctorApp window(*services);
    auto* workspace = new app::Workspace(
        *services, doctors.first(), [] {}, [] {}, scheduler);
    window.navigator().setRoot(workspace);
    window.resize(1280, 800);
    window.show();
    workspace->goToTab(app::Workspace::patientsTab);
    // The index is rebuilt after a short debounce, possibly more than once while the tab
    // settles: wait until one is in place and none has followed for a second.
    QElapsedTimer sinceIndex;
    sinceIndex.start();
    QObject::connect(workspace, &app::Workspace::indexChanged, workspace, [&sinceIndex] { sinceIndex.restart(); });
    QElapsedTimer waited;
    waited.start();
    while (!workspace->index() || sinceIndex.elapsed() < 1000) {
        if (waited.elapsed() > 5 * 60 * 1000) {
            std::fprintf(stderr, "bench_memory: the patient index was not built\n");
            return 1;
        }
        app.processEvents(QEventLoop::AllEvents, 50);
    }
    // The follow-ups are read ahead once the index is in place, and kept for the session.
    while (!workspace->followUpKeeper() || services::wholeReadsOf(*workspace->followUpKeeper()) == 0) {
        if (waited.elapsed() > 5 * 60 * 1000) {
            std::fprintf(stderr, "bench_memory: the follow-ups were not read ahead\n");
            return 1;
        }
        app.processEvents(QEventLoop::AllEvents, 50);
    }
    // And the Follow ups tab's body, made ahead out of sight, draws its list from them.
    QElapsedTimer drawing;
    drawing.start();
    while (drawing.elapsed() < 1000)
        app.processEvents(QEventLoop::AllEvents, 50);
    std::printf("rss %lld patients %lld\n", static_cast<long long>(residentBytes()),
                static_cast<long long>(workspace->index()->summaries().size()));
    std::fflush(stdout);
    return 0;
}

// ---- the measuring side

// The clinic's file at path: its identity, the doctor's account, and patients with their
// visits when asked.
QCoro::Task<void> makeClinic(QString path, int patients) {
    db::ClinicDatabase database(path);
    const security::TenantKeys keys = bench::testKeys();
    co_await bench::startClinic(database, kClinic,
                                {bench::staffAccount(keys, kClinic.tenantId, kDoctorId, QStringLiteral("Dr Meera Iyer"),
                                                     QStringLiteral(R"(["SUPER_ADMIN","DOCTOR"])"))},
                                kNow);
    QRandomGenerator random(7);
    auto rows = std::make_shared<QList<db::Patient>>();
    auto visits = std::make_shared<QList<db::Visit>>();
    for (int i = 0; i < patients; ++i) {
        rows->append(bench::sealedPatient(random, keys, kClinic.tenantId, i));
        for (int v = 0; v < kVisitsPerPatient; ++v) {
            db::Visit visit;
            visit.tenantId = kClinic.tenantId;
            visit.updatedAt = 1;
            visit.id = rows->last().id + QStringLiteral("-v%1").arg(v);
            visit.patientId = rows->last().id;
            visit.doctorUserId = QStringLiteral("doc");
            visit.status = QStringLiteral("SIGNED");
            visit.signedAt = kNow - qint64(random.bounded(400)) * 86400000;
            visit.createdAt = 1;
            visits->append(visit);
        }
    }
    const db::ClinicDatabase* d = &database;
    co_await database.transaction([d, rows, visits](db::Transaction& tx) {
        for (const db::Patient& p : *rows)
            tx.insert(d->patients(), p);
        for (const db::Visit& v : *visits)
            tx.insert(d->visits(), v);
    });
}

struct Reading {
    qint64 rss = 0;
    qint64 patients = 0;
};

Reading measureOnce(const QString& file) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), file});
    if (!child.waitForFinished(10 * 60 * 1000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        throw std::runtime_error("a measuring run failed: " + child.readAllStandardError().toStdString());
    Reading reading;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 4 && words[0] == "rss") {
            reading.rss = words[1].toLongLong();
            reading.patients = words[3].toLongLong();
        }
    }
    if (reading.rss <= 0)
        throw std::runtime_error("a measuring run gave no figure");
    return reading;
}

qint64 medianRss(const QString& file, qint64* patients) {
    std::vector<qint64> values;
    for (int run = 0; run < kRuns; ++run) {
        const Reading reading = measureOnce(file);
        values.push_back(reading.rss);
        *patients = reading.patients;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double mib(qint64 bytes) {
    return double(bytes) / (1024.0 * 1024.0);
}

int measure(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    const QString empty = root.filePath(QStringLiteral("empty.sqlite"));
    const QString large = root.filePath(QStringLiteral("large.sqlite"));
    qv::bench::finish(makeClinic(empty, 0));
    qv::bench::finish(makeClinic(large, kPatients));
    try {
        qint64 emptyPatients = 0;
        qint64 largePatients = 0;
        const qint64 emptyRss = medianRss(empty, &emptyPatients);
        const qint64 largeRss = medianRss(large, &largePatients);
        if (largePatients != kPatients || emptyPatients != 0)
            throw std::runtime_error("the patient index did not hold the clinic's patients");
        const double perPatientKiB = double(largeRss - emptyRss) / kPatients / 1024.0;
        std::printf("Resident memory of the signed-in workspace on the Patients tab, patient index built, median of "
                    "%d runs each\n",
                    kRuns);
        std::printf("empty clinic                                 %8.1f MiB\n", mib(emptyRss));
        std::printf("%d patients, %d visits               %8.1f MiB\n", kPatients, kPatients * kVisitsPerPatient,
                    mib(largeRss));
        std::printf("difference per patient                       %8.2f KiB (target <= %.2f%s)\n", perPatientKiB,
                    kTargetKiB, perPatientKiB <= kTargetKiB ? "" : ", MISSED");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_memory: %s\n", error.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0) {
        const QString file = QString::fromLocal8Bit(argv[2]);
        return runChild(1, argv, file);
    }
    return measure(argc, argv);
}
