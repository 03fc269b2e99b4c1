// The clinic's everyday reads over ten years of patients: clinics of 1,000, 10,000 and
// 100,000 patients, each with three visits over 3,000 days (a token, a prescription line
// and a paid bill each, half of the latest visits asking for a follow-up) and today's queue
// of forty tokens. For each size it prints median and p99 of: awaiting billing, awaiting
// consultations, today's queue, the follow-ups (the desktop's whole list as it is read
// ahead and as it is read again after a change, the Follow ups tab as it opens first in a
// session and again, and the counter's week), one patient's record, the LAN's
// /queue and /patients?q= (name, code, mobile) over HTTP; /health while four tablets
// search; the times from the workspace's first paint to its patient index being ready and
// to its follow-ups being read ahead, and of its Follow ups tab opened first half a second
// after that; and the query plans of every read, marking a SCAN of visits, bills, tokens or
// patients.
//
// It also times the shipped start over each clinic: SQLite's integrity check of the file, exec
// to the first paint (against a bare window), first paint to sign-in ready, and the same for a
// copy of the clinic that still needs the one-off dispense-mark repair, with the repair's end
// and the peak memory (bench_start_scale.h).
//
//   bench_clinic_scale [sizes...] [--keep] [--no-workspace] [--no-start] [--only-start] [--awaiting-only]
//
// Then, for each size as seeded and again with a backlog (a copy of the clinic in which one
// visit in twenty was never billed), the awaiting-billing count, list and dialog, the
// pharmacy's /billing/queue over HTTP (polled, and first after a change, with the reply's
// size) and /health while two counters poll it, each with the longest UI-loop stall
// during its runs; --awaiting-only measures only these.
//
// Each clinic is written once into /tmp (qv-clinic-scale-<size>.sqlite) through the table
// layer's own inserts and reused by later runs; --keep leaves the files, otherwise they are
// removed at the end.

#include "app/doctor_app.h"
#include "app/doctor_services.h"
#include "app/workspace.h"
#include "app/workspace_dialogs.h"
#include "async/owned_task.h"
#include "async/scheduler.h"
#include "bench_clinic.h"
#include "bench_finish.h"
#include "bench_http.h"
#include "bench_start_scale.h"
#include "db/database.h"
#include "db/device_state_store.h"
#include "domain/queue.h"
#include "keystore/memory_clinical_keys.h"
#include "lan/lan_server.h"
#include "lan/pairing.h"
#include "screens/upcoming_visits_screen.h"
#include "security/tokens.h"
#include "services/follow_ups.h"
#include "services/latest_patient_index.h"
#include "services/patient_reader.h"
#include "services/queue_reader.h"
#include "services/reception/counter.h"
#include "ui/follow_up_list.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qv;

namespace {

using qv::bench::finish;

const db::ClinicIdentity kClinic{QStringLiteral("tenant-scale"), QStringLiteral("QV"),
                                 QStringLiteral("Sunrise Family Clinic")};

// The reception's inputs over the clinic's file, as the composition root gives them.
services::ReceptionInputs receptionInputs(db::ClinicDatabase& db, const security::TenantKeys& keys,
                                          const sync::Clock& clock, services::LatestPatientIndex* index = nullptr) {
    return services::ReceptionInputs{.db = &db,
                                     .keys = keys,
                                     .tenantId = kClinic.tenantId,
                                     .clinicCode = kClinic.code,
                                     .clinicName = kClinic.name,
                                     .enqueue = sync::Enqueue(db, clock),
                                     .clock = clock,
                                     .patientIndex = index};
}
const QString kDoctorId = QStringLiteral("doc-1");
const QString kTabletUser = QStringLiteral("u-tablet");
constexpr int kDays = 3000;
constexpr int kVisitsPerPatient = 3;
constexpr int kTodayTokens = 40;
constexpr int kUnbilledOldVisits = 20;
// A read is repeated this often, or for this long, whichever ends first (five at least).
constexpr int kRepeats = 200;
constexpr qint64 kBudgetMs = 6000;

QString clinicFile(int patients) {
    return QStringLiteral("/tmp/qv-clinic-scale-%1.sqlite").arg(patients);
}

qint64 at(const QDate& day, int minute) {
    return QDateTime(day, QTime(9, 0)).addSecs(qint64(minute) * 60).toMSecsSinceEpoch();
}

// ---- the clinic

struct Seed {
    QList<db::Patient> patients;
    QList<db::QueueSession> sessions;
    QList<db::Token> tokens;
    QList<db::Visit> visits;
    QList<db::PrescriptionItem> items;
    QList<db::Bill> bills;
};

void addVisit(Seed& seed, QHash<QString, int>& numbers, const security::TenantKeys& keys, QRandomGenerator& random,
              const QString& patientId, const QString& id, const QDate& day, bool signedVisit,
              std::optional<QString> followUp, const QString& tokenStatus) {
    const QString date = day.toString(Qt::ISODate);
    const QString session = services::sessionIdFor(kClinic.tenantId, kDoctorId, date);
    int& number = numbers[date];
    if (number == 0) {
        db::QueueSession s;
        s.tenantId = kClinic.tenantId;
        s.updatedAt = 1;
        s.id = session;
        s.doctorUserId = kDoctorId;
        s.sessionDate = date;
        s.status = QStringLiteral("OPEN");
        seed.sessions << s;
    }
    ++number;
    const qint64 when = at(day, number * 3);
    db::Token t;
    t.tenantId = kClinic.tenantId;
    t.updatedAt = when;
    t.id = id + QStringLiteral("-t");
    t.sessionId = session;
    t.number = number;
    t.patientId = patientId;
    t.status = tokenStatus;
    t.source = QStringLiteral("COUNTER");
    t.complaintText = security::sealField(keys, QStringLiteral("Fever and cough"));
    t.createdAt = when;
    seed.tokens << t;
    if (tokenStatus == QStringLiteral("WAITING"))
        return;
    db::Visit v;
    v.tenantId = kClinic.tenantId;
    v.updatedAt = when;
    v.id = id;
    v.tokenId = t.id;
    v.patientId = patientId;
    v.doctorUserId = kDoctorId;
    v.chiefComplaint = security::sealField(keys, QStringLiteral("Fever for %1 days").arg(1 + random.bounded(9)));
    v.diagnosis = security::sealField(keys, QStringLiteral("Viral fever"));
    v.followUpDate = followUp;
    v.suggestedAmountPaise = 50000;
    v.status = signedVisit ? QStringLiteral("SIGNED") : QStringLiteral("DRAFT");
    if (signedVisit)
        v.signedAt = when + 10 * 60 * 1000;
    v.createdAt = when;
    seed.visits << v;
    db::PrescriptionItem item;
    item.tenantId = kClinic.tenantId;
    item.updatedAt = when;
    item.id = id + QStringLiteral("-i");
    item.visitId = id;
    item.seq = 1;
    item.medicine = *security::sealField(keys, QStringLiteral("Paracetamol 500 mg"));
    item.quantity = 10;
    item.timing = QStringLiteral("1-0-1");
    item.durationDays = 5;
    seed.items << item;
}

void addBill(Seed& seed, const db::Visit& visit, int sequence) {
    db::Bill b;
    b.tenantId = kClinic.tenantId;
    b.updatedAt = *visit.signedAt;
    b.id = visit.id + QStringLiteral("-b");
    b.visitId = visit.id;
    b.patientId = visit.patientId;
    b.billNumber = QStringLiteral("QV-B-%1").arg(sequence);
    b.year = 2026;
    b.sequence = sequence;
    b.totalPaise = 50000;
    b.subtotalPaise = 50000;
    b.amountSource = QStringLiteral("DOCTOR");
    b.status = QStringLiteral("PAID");
    b.paymentMode = QStringLiteral("CASH");
    b.paidAt = *visit.signedAt + 60000;
    b.createdAt = *visit.signedAt;
    seed.bills << b;
}

QCoro::Task<void> seedClinic(QString path, int patients) {
    db::ClinicDatabase database(path);
    const security::TenantKeys keys = bench::testKeys();
    co_await bench::startClinic(
        database, kClinic,
        {bench::staffAccount(keys, kClinic.tenantId, kDoctorId, QStringLiteral("Dr Meera Iyer"),
                             QStringLiteral(R"(["SUPER_ADMIN","DOCTOR"])")),
         bench::staffAccount(keys, kClinic.tenantId, kTabletUser, QStringLiteral("Ravi at the counter"),
                             QStringLiteral(R"(["PHARMACIST"])"))},
        QDateTime::currentMSecsSinceEpoch());
    QRandomGenerator random(11);
    auto seed = std::make_shared<Seed>();
    QHash<QString, int> numbers;
    const QDate today = QDate::currentDate();
    const qint64 registered = at(today.addDays(-kDays - 1), 0);
    for (int i = 0; i < patients; ++i) {
        db::Patient p = bench::sealedPatient(random, keys, kClinic.tenantId, i);
        p.createdAt = registered + i;
        p.updatedAt = p.createdAt;
        seed->patients << p;
    }
    // Ten years of visits, all signed and, but for a few, paid; the latest asks half the
    // time for a follow-up a fortnight later.
    struct Planned {
        int patient;
        int offset;
    };
    std::vector<Planned> planned;
    planned.reserve(size_t(patients) * kVisitsPerPatient);
    for (int i = 0; i < patients; ++i)
        for (int k = 0; k < kVisitsPerPatient; ++k)
            planned.push_back(Planned{i, 1 + int(random.bounded(kDays))});
    std::sort(planned.begin(), planned.end(), [](const Planned& a, const Planned& b) {
        return a.offset != b.offset ? a.offset > b.offset : a.patient < b.patient;
    });
    QHash<int, int> latestOffset;
    for (const Planned& v : planned)
        latestOffset[v.patient] = v.offset; // the last seen is the newest (smallest offset)
    int visitNumber = 0;
    for (const Planned& v : planned) {
        const QDate day = today.addDays(-v.offset);
        std::optional<QString> followUp;
        if (latestOffset.value(v.patient) == v.offset && random.bounded(2) == 0)
            followUp = day.addDays(14).toString(Qt::ISODate);
        addVisit(*seed, numbers, keys, random, seed->patients[v.patient].id,
                 QStringLiteral("v-%1-%2").arg(v.patient).arg(visitNumber++), day, true, followUp,
                 QStringLiteral("COMPLETED"));
    }
    for (int i = 0; i < seed->visits.size(); ++i) {
        if (i % qMax(1, int(seed->visits.size() / kUnbilledOldVisits)) != 7)
            addBill(*seed, seed->visits[i], i + 1);
    }
    // Today: forty tokens; the first twenty seen and signed, ten of them paid.
    for (int n = 0; n < kTodayTokens; ++n) {
        const int patient = (n * 37) % patients;
        const QString status = n < 20 ? QStringLiteral("COMPLETED") : QStringLiteral("WAITING");
        addVisit(*seed, numbers, keys, random, seed->patients[patient].id, QStringLiteral("v-today-%1").arg(n), today,
                 true, std::nullopt, status);
        if (n < 10)
            addBill(*seed, seed->visits.last(), 900000000 + n);
    }
    const db::ClinicDatabase* d = &database;
    co_await database.transaction([d, seed](db::Transaction& tx) {
        for (const db::Patient& row : seed->patients)
            tx.insert(d->patients(), row);
        for (const db::QueueSession& row : seed->sessions)
            tx.insert(d->queueSessions(), row);
        for (const db::Token& row : seed->tokens)
            tx.insert(d->tokens(), row);
        for (const db::Visit& row : seed->visits)
            tx.insert(d->visits(), row);
        for (const db::PrescriptionItem& row : seed->items)
            tx.insert(d->prescriptionItems(), row);
        for (const db::Bill& row : seed->bills)
            tx.insert(d->bills(), row);
    });
}

// ---- timing

struct Stats {
    double median = 0;
    double p99 = 0;
    int runs = 0;
};

Stats statsOf(std::vector<double> ms) {
    Stats s;
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    s.runs = int(ms.size());
    s.median = ms[ms.size() / 2];
    s.p99 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    return s;
}

// Times once() again and again; prepare(), when given, runs untimed before each.
Stats timeIt(const std::function<void()>& once, const std::function<void()>& prepare = nullptr) {
    if (prepare)
        prepare();
    once(); // warm
    std::vector<double> ms;
    QElapsedTimer budget;
    budget.start();
    while (int(ms.size()) < kRepeats && (ms.size() < 5 || budget.elapsed() < kBudgetMs)) {
        if (prepare)
            prepare();
        QElapsedTimer t;
        t.start();
        once();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return statsOf(ms);
}

// ---- HTTP from tablet threads while the loop serves

using qv::bench::connectTo;
using qv::bench::oneRequest;

// A tablet: requests the paths in turn until stopped or `count` are done; keeps the times.
struct Tablet {
    std::vector<std::string> paths;
    int count = 0; // 0: until stopped
    std::vector<double> ms;
    int failures = 0;
};

// The LAN server on loopback over a clinic, and the headers of a paired counter tablet with a
// signed-in user.
struct ServedTablet {
    ServedTablet(db::ClinicDatabase& db, services::ReceptionServices& counter, const security::TenantKeys& keys,
                 const sync::Clock& clock, qint64 now) {
        const QByteArray deviceKey(32, 'd');
        const QByteArray sessionKey(32, 's');
        const QString deviceToken = security::issueToken(deviceKey, QStringLiteral("dev-scale"), now, 86'400'000);
        const QString session = security::issueToken(sessionKey, kTabletUser, now, 86'400'000);
        finish(db.rawWrite(QStringLiteral("DELETE FROM paired_devices WHERE id = 'dev-scale'"), {},
                           {&db.pairedDevices()}));
        finish(db.insert(db.pairedDevices(),
                         db::PairedDevicesCompanion::insert({.id = QStringLiteral("dev-scale"),
                                                             .name = QStringLiteral("Counter tablet"),
                                                             .tokenSha256 = lan::pairing::sha256Hex(deviceToken),
                                                             .pairedAt = now})));
        pairing = std::make_unique<lan::PairingService>(db, deviceKey);
        lan::LanServerInputs inputs;
        inputs.db = &db;
        inputs.useReception(counter);
        inputs.pairing = pairing.get();
        inputs.keys = keys;
        inputs.sessionKey = sessionKey;
        inputs.now = clock;
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        server = std::make_unique<lan::LanServer>(std::move(inputs));
        server->start(0);
        headers = "x-device-token: " + deviceToken.toStdString() + "\r\nauthorization: Bearer " +
                  session.toStdString() + "\r\n";
    }

    std::unique_ptr<lan::PairingService> pairing;
    std::unique_ptr<lan::LanServer> server;
    std::string headers;
};

void runTablet(int port, const std::string& headers, Tablet* tablet, const std::atomic<bool>* stop) {
    int fd = connectTo(port);
    std::string buffer;
    for (int i = 0; (tablet->count == 0 || i < tablet->count) && !stop->load(); ++i) {
        if (fd < 0)
            fd = connectTo(port);
        const std::string request = "GET " + tablet->paths[size_t(i) % tablet->paths.size()] +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
        const auto t0 = std::chrono::steady_clock::now();
        if (!oneRequest(fd, request, buffer)) {
            if (tablet->failures == 0)
                std::fprintf(stderr, "a request failed: %s\n", buffer.substr(0, 900).c_str());
            ++tablet->failures;
            ::close(fd);
            fd = -1; // the server ends a keep-alive connection now and then
            continue;
        }
        tablet->ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    if (fd >= 0)
        ::close(fd);
}

// Runs the measured tablets to their count while `busy` ones load the server, the loop
// serving all of them.
void serveWhile(QCoreApplication& app, int port, const std::string& headers, std::vector<Tablet*> measured,
                std::vector<Tablet*> busy) {
    std::atomic<bool> never{false};
    std::atomic<bool> stop{false};
    std::atomic<int> left{int(measured.size())};
    std::vector<std::thread> threads;
    for (Tablet* t : measured)
        threads.emplace_back([&, t] {
            runTablet(port, headers, t, &never);
            --left;
        });
    for (Tablet* t : busy)
        threads.emplace_back([&, t] { runTablet(port, headers, t, &stop); });
    while (left.load() > 0)
        app.processEvents(QEventLoop::AllEvents, 5);
    stop = true;
    // The busy tablets finish their request in flight.
    std::atomic<bool> done{false};
    std::thread joiner([&] {
        for (std::thread& t : threads)
            t.join();
        done = true;
    });
    while (!done.load())
        app.processEvents(QEventLoop::AllEvents, 5);
    joiner.join();
}

std::string pathOf(const QString& path, const QString& query = {}) {
    QString full = path;
    if (!query.isEmpty())
        full += u'?' + query;
    return full.toStdString();
}

QString queryOf(const QString& name, const QString& value) {
    return name + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// ---- plans

QStringList planOf(db::ClinicDatabase& db, const QString& sql) {
    // The statement's parameters as nulls: the plan is the same for every value.
    QStringList lines;
    db::DbValues nulls;
    for (int count = 0; count < 1200; ++count) {
        try {
            for (const db::ResultRow& row : finish(db.rawSelect(QStringLiteral("EXPLAIN QUERY PLAN ") + sql, nulls)))
                lines << row.text(QStringLiteral("detail")).value_or(QString());
            return lines;
        } catch (const db::SqliteError&) {
            nulls << db::DbValue();
        }
    }
    return {QStringLiteral("(no plan)")};
}

bool scansHistory(const QString& line) {
    static const QRegularExpression scan(QStringLiteral("^SCAN (visits|bills|tokens|patients)\\b"));
    return scan.match(line).hasMatch();
}

// ---- the workspace's start, in a process of its own

// A task that throws (the file busy, say) ends the child with its error: see finish().
int runWorkspaceChild(int argc, char** argv, const QString& file) {
    QApplication app(argc, argv);
    db::ClinicDatabase database(file);
    async::RealScheduler scheduler;
    QNetworkAccessManager network;
    auto keyStore = std::make_shared<keystore::MemoryClinicalKeyStore>();
    finish(keyStore->write(kClinic.tenantId, bench::testKeys()));
    app::DoctorEnvironment environment;
    environment.scheduler = &scheduler;
    environment.keyStore = keyStore;
    environment.cloudUrl = QStringLiteral("http://127.0.0.1:9"); // nothing listens there
    environment.network = &network;
    environment.hostName = QStringLiteral("Reception PC");
    environment.receiptsFolder = QFileInfo(file).absolutePath() + QStringLiteral("/qv-clinic-scale-receipts");
    environment.lanAddress = QHostAddress(QHostAddress::LocalHost);
    environment.mdns = false;
    auto services = finish(app::DoctorServices::open(database, environment));
    if (services->notReady()) {
        std::fprintf(stderr, "bench_clinic_scale: the clinic did not open ready\n");
        return 1;
    }
    const db::ClinicDatabase* d = &database;
    const QList<db::User> doctors = finish(database.select(database.users(), db::Query(d->users().id.eq(kDoctorId))));
    if (doctors.size() != 1)
        return 1;
    app::DoctorApp window(*services);
    auto* workspace = new app::Workspace(
        *services, doctors.first(), [] {}, [] {}, scheduler);
    window.navigator().setRoot(workspace);
    window.resize(1280, 800);
    window.show();
    app.processEvents(); // the first frame
    QElapsedTimer sincePaint;
    sincePaint.start();
    while (!workspace->index()) {
        if (sincePaint.elapsed() > 10 * 60 * 1000)
            return 1;
        app.processEvents(QEventLoop::AllEvents, 5);
    }
    std::printf("ready %.1f\n", double(sincePaint.nsecsElapsed()) / 1e6);
    std::fflush(stdout);
    // Then the follow-ups, read ahead for the Follow ups tab.
    while (!workspace->followUpKeeper() || services::wholeReadsOf(*workspace->followUpKeeper()) == 0) {
        if (sincePaint.elapsed() > 10 * 60 * 1000)
            return 1;
        app.processEvents(QEventLoop::AllEvents, 5);
    }
    std::printf("followups %.1f\n", double(sincePaint.nsecsElapsed()) / 1e6);
    // Half a second on, as staff open it: the tab opened for the first time, until its list
    // is laid out and painted.
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 500)
        app.processEvents(QEventLoop::AllEvents, 5);
    QElapsedTimer opening;
    opening.start();
    workspace->goToTab(app::Workspace::followUpsTab);
    screens::UpcomingVisitsScreen* screen = nullptr;
    while (screen == nullptr || screen->list() == nullptr || !screen->list()->isVisible()) {
        if (opening.elapsed() > 10 * 60 * 1000)
            return 1;
        app.processEvents(QEventLoop::AllEvents, 5);
        screen = workspace->findChild<screens::UpcomingVisitsScreen*>();
    }
    app.processEvents();
    window.repaint();
    std::printf("tab %.1f\n", double(opening.nsecsElapsed()) / 1e6);
    std::fflush(stdout);
    return 0;
}

// Medians over three starts of the workspace, in ms after its first paint.
struct WorkspaceStart {
    double indexReady = -1;
    double followUpsReady = -1;
    double tabOpened = -1; // the Follow ups tab, opened first once the follow-ups are read
};

WorkspaceStart workspaceStart(const QString& file) {
    std::vector<double> ms;
    std::vector<double> followUps;
    std::vector<double> tab;
    for (int run = 0; run < 3; ++run) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--workspace"), file});
        if (!child.waitForFinished(10 * 60 * 1000) || child.exitCode() != 0) {
            std::fprintf(stderr, "the workspace run failed: %s\n", child.readAllStandardError().constData());
            return {};
        }
        for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
            if (line.startsWith("ready "))
                ms.push_back(line.mid(6).toDouble());
            else if (line.startsWith("followups "))
                followUps.push_back(line.mid(10).toDouble());
            else if (line.startsWith("tab "))
                tab.push_back(line.mid(4).toDouble());
        }
    }
    return {statsOf(ms).median, statsOf(followUps).median, statsOf(tab).median};
}

// ---- one size

// The process's resident memory (VmRSS), in bytes.
qint64 residentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

struct Row {
    QString what;
    Stats stats;
    double targetMs; // p99 target; 0: none
};

struct Report {
    int patients = 0;
    QList<Row> rows;
    WorkspaceStart start;
    double indexBytesPerPatient = 0;   // the patient index, as resident memory grew for it
    double lookupsBytesPerPatient = 0; // the counter's lookups over it, made on its first search
};

// The statements one run of a read starts, through the statement log.
struct StatementLog {
    std::mutex mutex;
    QStringList taken;
    bool on = false;
    void observe(const QString& sql) {
        std::lock_guard lock(mutex);
        if (on && !taken.contains(sql))
            taken << sql;
    }
    QStringList catchOf(const std::function<void()>& once) {
        {
            std::lock_guard lock(mutex);
            taken.clear();
            on = true;
        }
        once();
        std::lock_guard lock(mutex);
        on = false;
        return taken;
    }
};

Report measureSize(QApplication& app, int patients, bool withWorkspace) {
    Report report;
    report.patients = patients;
    const QString file = clinicFile(patients);
    if (!QFile::exists(file)) {
        QElapsedTimer seeding;
        seeding.start();
        const QString partial = file + QStringLiteral(".partial");
        QFile::remove(partial);
        finish(seedClinic(partial, patients));
        QFile::rename(partial, file);
        std::printf("seeded %d patients in %.1f s into %s\n", patients, double(seeding.elapsed()) / 1000,
                    qPrintable(file));
    }
    auto log = std::make_shared<StatementLog>();
    db::ClinicDatabase db(file, db::DatabaseOptions{[log](const QString& sql) { log->observe(sql); }, std::nullopt});
    const security::TenantKeys keys = bench::testKeys();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString today = domain::sessionDateFor(now);
    const sync::Clock clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    services::LatestPatientIndex index(db, keys);
    services::ReceptionServices counter(receptionInputs(db, keys, clock, &index));
    // One patient of the clinic to look up, with a record of three visits.
    const QString patientId = QStringLiteral("patient-%1").arg(patients / 2);
    const std::optional<services::PatientRecord> record = finish(services::readPatientRecord(db, keys, patientId));
    if (!record) {
        std::fprintf(stderr, "bench_clinic_scale: patient %s is missing\n", qPrintable(patientId));
        return report;
    }
    const QString code = record->summary.patientCode;
    const QString mobile = record->summary.mobile;
    const QString nameWord = record->summary.name.split(u' ').first();
    {
        const qint64 before = residentBytes();
        finish(index.current());
        const qint64 indexed = residentBytes();
        finish(counter.patients.findByNameOrCode(nameWord));
        report.indexBytesPerPatient = double(indexed - before) / patients;
        report.lookupsBytesPerPatient = double(residentBytes() - indexed) / patients;
    }

    struct Read {
        QString what;
        std::function<void()> once;
        double targetMs;                         // 0: none (a read made ahead, that nobody waits for)
        bool namesOne;                           // names one patient, visit or day: no SCAN of the large tables
        std::function<void()> prepare = nullptr; // untimed, before each run
    };
    const QString weekEnd = QDate::fromString(today, Qt::ISODate).addDays(7).toString(Qt::ISODate);
    // The follow-ups tab keeps one list open; each change of visits, patients or marks
    // reads it again. The change timed is a real one: one follow-up moved by a day and back.
    const QList<db::ResultRow> asked = finish(db.rawSelect(
        QStringLiteral("SELECT id, follow_up_date FROM visits WHERE follow_up_date IS NOT NULL ORDER BY id LIMIT 1")));
    const QString movedVisit = asked.value(0).text(QStringLiteral("id")).value_or(QString());
    const QString askedDay = asked.value(0).text(QStringLiteral("follow_up_date")).value_or(QString());
    const QString movedDay = QDate::fromString(askedDay, Qt::ISODate).addDays(1).toString(Qt::ISODate);
    bool moved = false;
    const auto moveFollowUp = [&](const QString& day) {
        finish(db.rawWrite(QStringLiteral("UPDATE visits SET follow_up_date = ? WHERE id = ?"), {day, movedVisit},
                           {&db.visits()}));
    };
    auto keptFollowUps = services::watchUpcoming(db, keys);
    QObject keptSubscriber;
    int keptValues = 0;
    keptFollowUps->subscribe(
        &keptSubscriber, [&](const QList<services::UpcomingVisit>&) { ++keptValues; },
        [&](const QString&) { ++keptValues; });
    while (keptValues == 0)
        app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    // The Follow ups tab as the workspace opens it: its screen over a watched list, in a
    // window of the workspace body's size, until the list has been painted. The workspace
    // reads the list ahead once its patient index is ready, so even the first opening of a
    // session starts from a kept list (read ahead untimed here) and reads what changed.
    const auto openFollowUpsTab = [&](const std::shared_ptr<services::FollowUpKeeper>& keeper) {
        QWidget window;
        window.resize(1100, 720);
        auto* column = new QVBoxLayout(&window);
        auto* screen = new screens::UpcomingVisitsScreen(
            [&db, keys, keeper] { return services::watchUpcoming(db, keys, keeper); }, [](const QString&) {},
            [](QString, domain::FollowUpMark) -> QCoro::Task<void> { co_return; }, [](const QString&) {},
            [](const QString&) {}, {});
        column->addWidget(screen);
        window.show();
        while (screen->list() == nullptr || !screen->list()->isVisible())
            app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        window.repaint();
    };
    // A view of its own (a whole read): got turns true at its first list or error.
    const auto watchWhole = [&db, &keys](QObject* subscriber, bool* got) {
        auto view = services::watchUpcoming(db, keys);
        view->subscribe(
            subscriber, [got](const QList<services::UpcomingVisit>&) { *got = true; },
            [got](const QString&) { *got = true; });
        return view;
    };
    const std::shared_ptr<services::FollowUpKeeper> sessionKeeper = services::keepFollowUps();
    std::shared_ptr<services::FollowUpKeeper> readAhead;
    const auto readAheadAnew = [&] {
        readAhead = services::keepFollowUps();
        finish(services::readFollowUpsAhead(db, keys, readAhead));
    };
    const QList<Read> reads{
        {QStringLiteral("awaiting billing (count)"), [&] { finish(services::readAwaitingBilling(db)); }, 10, false},
        {QStringLiteral("awaiting consultations (list)"),
         [&] { finish(services::readAwaitingConsultations(db, keys)); }, 10, false},
        {QStringLiteral("today's queue"), [&] { finish(services::readQueue(db, keys, kDoctorId, today)); }, 10, true},
        {QStringLiteral("follow-ups, the desktop's whole list (read ahead)"),
         [&] {
             QObject subscriber;
             bool got = false;
             auto view = watchWhole(&subscriber, &got);
             while (!got)
                 app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
         },
         0, false},
        {QStringLiteral("follow-ups, the desktop's list read again after a change"),
         [&] {
             const int before = keptValues;
             moved = !moved;
             moveFollowUp(moved ? movedDay : askedDay);
             while (keptValues == before)
                 app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
         },
         100, false},
        {QStringLiteral("Follow ups tab opened, first in a session"), [&] { openFollowUpsTab(readAhead); }, 100, false,
         readAheadAnew},
        {QStringLiteral("Follow ups tab opened again"), [&] { openFollowUpsTab(sessionKeeper); }, 100, false},
        {QStringLiteral("follow-ups, the counter's week"),
         [&] { finish(services::readUpcoming(db, keys, today, weekEnd)); }, 100, false},
        {QStringLiteral("one patient's record"), [&] { finish(services::readPatientRecord(db, keys, patientId)); }, 20,
         true},
        {QStringLiteral("counter queue view (the /queue read)"),
         [&] { finish(counter.tokens.queueView(kDoctorId, today)); }, 10, true},
        {QStringLiteral("counter name search (the /patients?q= read)"),
         [&] { finish(counter.patients.findByNameOrCode(nameWord)); }, 20, false},
        {QStringLiteral("counter mobile search (the /patients?mobile= read)"),
         [&] { finish(counter.patients.findByMobile(mobile)); }, 20, true},
    };
    QList<std::pair<QString, QStringList>> plans;
    for (const Read& read : reads) {
        std::fprintf(stderr, "measuring %s\n", qPrintable(read.what));
        const QStringList statements =
            qEnvironmentVariableIsSet("QV_NO_PLANS") ? QStringList() : log->catchOf(read.once);
        std::fprintf(stderr, "  plans taken\n");
        QStringList lines;
        for (const QString& sql : statements) {
            if (!sql.startsWith(QStringLiteral("SELECT"), Qt::CaseInsensitive))
                continue;
            lines << QStringLiteral("  ") + sql.simplified().left(160);
            for (const QString& line : planOf(db, sql))
                lines << QStringLiteral("      ") + line +
                             (read.namesOne && scansHistory(line) ? QStringLiteral("   <-- SCAN, MISSED") : QString());
        }
        plans << std::pair(read.what, lines);
        report.rows << Row{read.what, timeIt(read.once, read.prepare), read.targetMs};
    }

    moveFollowUp(askedDay);

    // A write queued just after a whole read of the follow-ups started: it waits for the
    // part being read, not for the whole list.
    {
        std::fprintf(stderr, "measuring a write behind a whole follow-ups read\n");
        std::vector<double> ms;
        for (int run = 0; run < 20; ++run) {
            QObject subscriber;
            bool got = false;
            auto view = watchWhole(&subscriber, &got);
            QElapsedTimer write;
            write.start();
            finish(db.rawWrite(QStringLiteral("UPDATE visits SET updated_at = updated_at WHERE id = ?"), {movedVisit},
                               {&db.visits()}));
            ms.push_back(double(write.nsecsElapsed()) / 1e6);
            while (!got)
                app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        }
        report.rows << Row{QStringLiteral("a write made while the follow-ups are read whole"), statsOf(ms), 0};
    }

    // ---- over HTTP: a paired tablet with a signed-in user
    ServedTablet served(db, counter, keys, clock, now);
    lan::LanServer& server = *served.server;
    const std::string& headers = served.headers;
    const std::vector<std::pair<QString, std::string>> routes{
        {QStringLiteral("LAN /queue"),
         pathOf(QStringLiteral("/queue"), queryOf(QStringLiteral("doctorUserId"), kDoctorId))},
        {QStringLiteral("LAN /patients?q= (name)"),
         pathOf(QStringLiteral("/patients"), queryOf(QStringLiteral("q"), nameWord))},
        {QStringLiteral("LAN /patients?q= (code)"),
         pathOf(QStringLiteral("/patients"), queryOf(QStringLiteral("q"), code))},
        {QStringLiteral("LAN /patients?mobile="),
         pathOf(QStringLiteral("/patients"), queryOf(QStringLiteral("mobile"), mobile))},
    };
    for (const auto& [what, path] : routes) {
        std::fprintf(stderr, "measuring %s\n", qPrintable(what));
        Tablet warm{{path}, 5, {}, 0};
        serveWhile(app, server.port(), headers, {&warm}, {});
        Tablet tablet{{path}, kRepeats, {}, 0};
        serveWhile(app, server.port(), headers, {&tablet}, {});
        if (tablet.failures > 0)
            std::printf("%s: %d requests failed\n", qPrintable(what), tablet.failures);
        report.rows << Row{what, statsOf(tablet.ms), what.contains(QStringLiteral("queue")) ? 10.0 : 20.0};
    }
    // /health while four tablets search by name, code and mobile in turn.
    {
        std::vector<Tablet> searching(4);
        std::vector<Tablet*> busy;
        for (Tablet& t : searching) {
            t.paths = {routes[1].second, routes[2].second, routes[3].second};
            busy.push_back(&t);
        }
        Tablet health{{"/health"}, 500, {}, 0};
        serveWhile(app, server.port(), headers, {&health}, busy);
        std::vector<double> searches;
        for (const Tablet& t : searching)
            searches.insert(searches.end(), t.ms.begin(), t.ms.end());
        report.rows << Row{QStringLiteral("LAN /health while four tablets search"), statsOf(health.ms), 10};
        report.rows << Row{QStringLiteral("LAN searches of those four tablets"), statsOf(searches), 20};
    }
    server.stop();

    std::printf("\n==== %d patients: query plans ====\n", patients);
    for (const auto& [what, lines] : plans) {
        std::printf("%s\n", qPrintable(what));
        for (const QString& line : lines)
            std::printf("%s\n", qPrintable(line));
    }
    if (withWorkspace)
        report.start = workspaceStart(file);
    return report;
}

// ---- the shipped start over each clinic, and the one-off repair it leaves to after its first
// paint

// The copy of a clinic the starts open, and the copy whose bills each have a live line
// without a dispense mark, and one bill in a hundred a tombstoned line with the mark: the
// repair's work on a large clinic upgraded from a build older than the repair.
QString startedClinic(int patients) {
    return QStringLiteral("/tmp/qv-clinic-start-%1.sqlite").arg(patients);
}
QString clinicNeedingRepair(int patients) {
    return QStringLiteral("/tmp/qv-clinic-start-%1-repair.sqlite").arg(patients);
}

// The starts write to the clinic they open: they work on copies of the clinic's file, made
// once, so that other runs reading the clinic meanwhile are not disturbed. False when the
// copy cannot be made.
bool copyClinic(int patients, const QString& copy) {
    if (QFile::exists(copy))
        return true;
    const QString partial = copy + QStringLiteral(".partial");
    QFile::remove(partial);
    if (!QFile::copy(clinicFile(patients), partial))
        return false;
    return QFile::rename(partial, copy);
}

// Gives the copy of a clinic its repair work (see clinicNeedingRepair), once.
bool makeRepairDue(int patients) {
    const QString copy = clinicNeedingRepair(patients);
    if (QFile::exists(copy))
        return true;
    const QString partial = copy + QStringLiteral(".partial");
    QFile::remove(partial);
    if (!QFile::copy(clinicFile(patients), partial))
        return false;
    {
        db::ClinicDatabase db(partial);
        const db::BillItemsTable* items = &db.billItems();
        const security::TenantKeys keys = bench::testKeys();
        finish(db.transaction([items, keys](db::Transaction& tx) {
            QList<QString> bills;
            tx.rawSelectEach(QStringLiteral("SELECT id FROM bills ORDER BY rowid"), {},
                             [&bills](const db::RowCursor& row) {
                                 QString id;
                                 row.read(0, id);
                                 bills << id;
                             });
            const QByteArray description = *security::sealField(keys, QStringLiteral("Paracetamol 500 mg"));
            for (qsizetype i = 0; i < bills.size(); ++i) {
                db::BillItem line;
                line.tenantId = kClinic.tenantId;
                line.billId = bills[i];
                line.seq = 1;
                line.description = description;
                line.quantity = 10;
                line.unitPricePaise = 200;
                line.amountPaise = 2000;
                if (i % 100 == 0) {
                    line.id = bills[i] + QStringLiteral("-replaced");
                    line.updatedAt = 1000;
                    line.deletedAt = 1000;
                    line.dispenseStatus = QStringLiteral("DISPENSED");
                    tx.insert(*items, line);
                    line.deletedAt.reset();
                    line.dispenseStatus.reset();
                }
                line.id = bills[i] + QStringLiteral("-line");
                line.updatedAt = 2000;
                tx.insert(*items, line);
            }
        }));
        finish(db.close());
    }
    return QFile::rename(partial, copy);
}

// Stores or clears the repair's completion marker in a clinic file, and takes the marks the
// last repair gave back away again, so each start finds the same work.
void setRepairDone(const QString& file, bool done) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_exec(db,
                     done ? "INSERT OR REPLACE INTO device_state (key, value, updated_at) "
                            "VALUES ('repair.dispenseMarks.v1', 'done', 1)"
                          : "DELETE FROM device_state WHERE key = 'repair.dispenseMarks.v1'; "
                            "UPDATE bill_items SET dispense_status = NULL WHERE deleted_at IS NULL AND "
                            "dispense_status IS NOT NULL; DELETE FROM outbox WHERE entity = 'bill_item'",
                     nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

constexpr int kStartRounds = 5;

struct StartReport {
    int patients = 0;
    bench::startscale::IntegrityTimes integrity;
    bench::startscale::StartFigures repaired;    // the repair already done
    bench::startscale::StartFigures needsRepair; // the first start after an upgrade
};

StartReport measureStartOf(int patients) {
    StartReport report;
    report.patients = patients;
    const QString file = clinicFile(patients);
    // With --only-start the everyday reads, which seed the clinic, do not run.
    if (!QFile::exists(file)) {
        const QString partial = file + QStringLiteral(".partial");
        QFile::remove(partial);
        finish(seedClinic(partial, patients));
        QFile::rename(partial, file);
    }
    report.integrity = bench::startscale::timeIntegrityCheck(file);
    const QString started = startedClinic(patients);
    if (copyClinic(patients, started))
        report.repaired = bench::startscale::measureStarts(started, kClinic.tenantId, kStartRounds,
                                                           [&started] { setRepairDone(started, true); });
    const QString needing = clinicNeedingRepair(patients);
    if (makeRepairDue(patients))
        report.needsRepair = bench::startscale::measureStarts(needing, kClinic.tenantId, kStartRounds,
                                                              [&needing] { setRepairDone(needing, false); });
    return report;
}

void printStartReports(const QList<StartReport>& reports) {
    std::printf("\n==== the shipped start over the clinic (medians of %d starts; ms) ====\n", kStartRounds);
    std::printf("%-52s", "start");
    for (const StartReport& r : reports)
        std::printf(" %20d", r.patients);
    std::printf("   target\n");
    const auto row = [&reports](const char* what, auto value, const QString& target) {
        std::printf("%-52s", what);
        for (const StartReport& r : reports)
            std::printf(" %20.1f", double(value(r)));
        std::printf("   %s\n", qPrintable(target));
    };
    const bool hasLast = !reports.isEmpty();
    const StartReport last = hasLast ? reports.last() : StartReport{};
    row(
        "integrity check (quick_check), first run", [](const StartReport& r) { return r.integrity.coldMs; },
        QStringLiteral("no target"));
    row(
        "integrity check (quick_check), median", [](const StartReport& r) { return r.integrity.medianMs; },
        QStringLiteral("no target"));
    row(
        "exec to first paint", [](const StartReport& r) { return r.repaired.firstPaintMs; },
        QStringLiteral("no target"));
    row(
        "bare window: exec to first paint", [](const StartReport& r) { return r.repaired.bareFirstPaintMs; },
        QStringLiteral("no target"));
    const double ratio = last.repaired.firstPaintMs / std::max(last.repaired.bareFirstPaintMs, 1e-9);
    row(
        "first paint, ratio to the bare window (x)",
        [](const StartReport& r) { return r.repaired.firstPaintMs / std::max(r.repaired.bareFirstPaintMs, 1e-9); },
        QStringLiteral("<= 3 at the largest%1").arg(hasLast && ratio <= 3 ? "" : "   MISSED"));
    row(
        "first paint to sign-in ready", [](const StartReport& r) { return r.repaired.signInMs; },
        QStringLiteral("<= 2000 at the largest%1")
            .arg(hasLast && last.repaired.signInMs >= 0 && last.repaired.signInMs <= 2000 ? "" : "   MISSED"));
    row(
        "peak resident memory, MiB", [](const StartReport& r) { return r.repaired.peakMiB; },
        QStringLiteral("no target"));
    row(
        "repair due: exec to first paint", [](const StartReport& r) { return r.needsRepair.firstPaintMs; },
        QStringLiteral("no target"));
    const double repairRatio = last.needsRepair.firstPaintMs / std::max(last.repaired.firstPaintMs, 1e-9);
    row(
        "repair due: first paint, ratio to repair done (x)",
        [](const StartReport& r) { return r.needsRepair.firstPaintMs / std::max(r.repaired.firstPaintMs, 1e-9); },
        QStringLiteral("<= 1.5 at the largest%1").arg(hasLast && repairRatio <= 1.5 ? "" : "   MISSED"));
    row(
        "repair due: first paint to sign-in ready", [](const StartReport& r) { return r.needsRepair.signInMs; },
        QStringLiteral("no target"));
    row(
        "repair due: first paint to the repair's end", [](const StartReport& r) { return r.needsRepair.upkeepDoneMs; },
        QStringLiteral("no target"));
    row(
        "repair due: peak resident memory, MiB", [](const StartReport& r) { return r.needsRepair.peakMiB; },
        QStringLiteral("no target"));
}

// ---- a clinic with years of unbilled visits

// The same clinic with one visit in twenty never billed (a doctor-only visit, a patient who
// left): its paid bills of those visits taken out of a copy of the clinic's file.
QString backlogFile(int patients) {
    return QStringLiteral("/tmp/qv-clinic-scale-%1-backlog.sqlite").arg(patients);
}

void ensureClinic(int patients) {
    const QString file = clinicFile(patients);
    if (QFile::exists(file))
        return;
    const QString partial = file + QStringLiteral(".partial");
    QFile::remove(partial);
    finish(seedClinic(partial, patients));
    QFile::rename(partial, file);
}

void ensureBacklog(int patients) {
    const QString file = backlogFile(patients);
    if (QFile::exists(file))
        return;
    ensureClinic(patients);
    const QString partial = file + QStringLiteral(".partial");
    QFile::remove(partial);
    QFile::copy(clinicFile(patients), partial);
    {
        db::ClinicDatabase database(partial);
        finish(database.rawWrite(QStringLiteral("DELETE FROM bills WHERE visit_id IN (SELECT id FROM visits WHERE "
                                                "signed_at IS NOT NULL AND rowid % 20 = 3)"),
                                 {}, {&database.bills()}));
    }
    QFile::rename(partial, file);
}

// The longest time the UI loop went without turning while it ran: a timer of the loop's own
// that notes the gaps between its ticks.
class StallWatch {
public:
    StallWatch() {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const double gap = double(m_since.nsecsElapsed()) / 1e6;
            m_longest = std::max(m_longest, gap);
            m_since.restart();
        });
    }
    void start() {
        m_longest = 0;
        m_since.start();
        m_timer.start();
    }
    double stop() {
        m_timer.stop();
        return std::max(m_longest, double(m_since.nsecsElapsed()) / 1e6);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    double m_longest = 0;
};

// The CPU time the calling thread has used, in ms.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Notes the first paint of a widget: set once the window's update has painted it.
class PaintSeen : public QObject {
public:
    explicit PaintSeen(QWidget* widget)
        : m_widget(widget) {
        widget->installEventFilter(this);
    }
    ~PaintSeen() override {
        if (m_widget)
            m_widget->removeEventFilter(this);
    }
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_widget && event->type() == QEvent::Paint)
            painted = true;
        return false;
    }

private:
    QPointer<QWidget> m_widget;
};

struct BacklogRow {
    QString what;
    Stats stats;
    double stallMs = 0;
    double targetMs = 0; // on p99
    qint64 bytes = -1;   // the reply's size, for the HTTP rows
};

struct BacklogReport {
    int patients = 0;
    bool backlog = false;
    qint64 awaiting = 0;
    QList<BacklogRow> rows;
};

// One request from a thread of its own while the loop serves; the answer's bytes.
qint64 replySize(QCoreApplication& app, int port, const std::string& headers, const std::string& path) {
    std::string buffer;
    std::atomic<bool> done{false};
    std::thread asking([&] {
        const int fd = connectTo(port);
        if (fd >= 0) {
            oneRequest(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n", buffer);
            ::close(fd);
        }
        done = true;
    });
    while (!done.load())
        app.processEvents(QEventLoop::AllEvents, 5);
    asking.join();
    const auto end = buffer.find("\r\n\r\n");
    return end == std::string::npos ? -1 : qint64(buffer.size() - end - 4);
}

BacklogReport measureAwaiting(QApplication& app, int patients, bool backlog) {
    BacklogReport report;
    report.patients = patients;
    report.backlog = backlog;
    if (backlog)
        ensureBacklog(patients);
    else
        ensureClinic(patients);
    db::ClinicDatabase db(backlog ? backlogFile(patients) : clinicFile(patients));
    const security::TenantKeys keys = bench::testKeys();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const sync::Clock clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    services::ReceptionServices counter(receptionInputs(db, keys, clock));
    report.awaiting = finish(services::readAwaitingBilling(db));
    StallWatch stalls;
    const auto measured = [&](const QString& what, double target, const std::function<void()>& once) {
        std::fprintf(stderr, "measuring %s (%d patients%s)\n", qPrintable(what), patients, backlog ? ", backlog" : "");
        once(); // a process's first run loads fonts and styles, no stall of the clinic's
        stalls.start();
        const Stats stats = timeIt(once);
        report.rows << BacklogRow{what, stats, stalls.stop(), target};
    };
    measured(QStringLiteral("awaiting billing (count)"), 1, [&] { finish(services::readAwaitingBilling(db)); });
    // The list goes where the window sends it: to the dialog, which lets the pool free it.
    measured(QStringLiteral("awaiting consultations (list)"), 100, [&] {
        QThreadPool::globalInstance()->start(
            [items = finish(services::readAwaitingConsultations(db, keys))]() mutable { items = {}; });
    });
    // The list as the window keeps it between openings: each opening after one awaiting
    // visit changed takes that visit alone.
    {
        std::fprintf(stderr, "measuring the kept awaiting list after a change (%d patients%s)\n", patients,
                     backlog ? ", backlog" : "");
        services::AwaitingListKeeper keeper(db, keys);
        finish(keeper.read());
        const QString visit =
            finish(keeper.read()).isEmpty()
                ? QString()
                : finish(db.rawSelect(QStringLiteral("SELECT visit_id FROM qv_awaiting_billing LIMIT 1")))
                      .value(0)
                      .text(QStringLiteral("visit_id"))
                      .value_or(QString());
        std::vector<double> ms;
        stalls.start();
        for (int run = 0; run < 30; ++run) {
            finish(db.rawWrite(QStringLiteral("UPDATE visits SET updated_at = updated_at + 1 WHERE id = ?"), {visit},
                               {&db.visits()}));
            QElapsedTimer t;
            t.start();
            QThreadPool::globalInstance()->start([items = finish(keeper.read())]() mutable { items = {}; });
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        report.rows << BacklogRow{QStringLiteral("awaiting list kept, opened after a change"), statsOf(ms),
                                  stalls.stop(), 100};
    }

    // The dialog as the doctor taps the figure: the list read (kept between taps, as the
    // window keeps it; the first whole read is the warming run), then the dialog built and shown
    // over the workspace's window, then its first paint, each step in its own turn of the
    // loop as the window runs them (the paint comes with the window's next update). Besides
    // the whole, the two steps that are one UI-loop task each: building and showing the
    // dialog, and the turn that paints it.
    {
        services::AwaitingListKeeper keeper(db, keys);
        async::RealScheduler scheduler;
        QWidget window;
        window.resize(1100, 720);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto* navigator = new ui::QvNavigator(scheduler);
        navigator->setRoot(new QWidget);
        column->addWidget(navigator);
        window.show();
        const QHash<QString, QString> names{{kDoctorId, QStringLiteral("Dr Meera Iyer")}};
        // Each step's wall time, and the UI thread's own CPU time in it: on a busy machine
        // the one grows with the time the thread waited for a core, the other does not.
        std::vector<double> building, buildingCpu, painting, paintingCpu, closing, closingCpu;
        measured(QStringLiteral("awaiting billing dialog, tap to first paint"), 100, [&] {
            QList<services::AwaitingConsultation> items = finish(keeper.read());
            QElapsedTimer task;
            task.start();
            double cpu = threadCpuMs();
            // The list goes to the dialog, as the workspace hands it over.
            std::optional<QCoro::Task<std::optional<services::AwaitingConsultation>>> showing =
                app::showAwaitingBilling(*navigator, std::move(items), QStringLiteral("u-someone-else"), names);
            building.push_back(double(task.nsecsElapsed()) / 1e6);
            buildingCpu.push_back(threadCpuMs() - cpu);
            QWidget* dialog = nullptr;
            while (!(dialog = navigator->findChild<QWidget*>(QStringLiteral("awaiting-billing-dialog"))) ||
                   !dialog->isVisible())
                app.processEvents(QEventLoop::AllEvents, 5);
            PaintSeen seen(dialog);
            double longestTurn = 0;
            double longestTurnCpu = 0;
            while (!seen.painted) {
                task.restart();
                cpu = threadCpuMs();
                app.processEvents(QEventLoop::AllEvents, 5);
                longestTurn = std::max(longestTurn, double(task.nsecsElapsed()) / 1e6);
                longestTurnCpu = std::max(longestTurnCpu, threadCpuMs() - cpu);
            }
            painting.push_back(longestTurn);
            paintingCpu.push_back(longestTurnCpu);
            // Closed as "Close" closes it; the loop's next turn deletes it, and with it the
            // model's copy of the list.
            task.restart();
            cpu = threadCpuMs();
            navigator->popToRoot();
            showing.reset(); // the workspace's wait for the dialog ends with it
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            closing.push_back(double(task.nsecsElapsed()) / 1e6);
            closingCpu.push_back(threadCpuMs() - cpu);
            app.processEvents();
        });
        // The two warming runs are left out, as they are of the whole.
        const auto taskRow = [&](const QString& what, std::vector<double> ms) {
            ms.erase(ms.begin(), ms.begin() + std::min<std::ptrdiff_t>(2, std::ssize(ms)));
            const Stats stats = statsOf(ms);
            report.rows << BacklogRow{what, stats, ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()), 16};
        };
        taskRow(QStringLiteral("  its building and showing (one loop task)"), building);
        taskRow(QStringLiteral("    the UI thread's CPU time in it"), buildingCpu);
        taskRow(QStringLiteral("  its first paint (one loop turn)"), painting);
        taskRow(QStringLiteral("    the UI thread's CPU time in it"), paintingCpu);
        taskRow(QStringLiteral("  its closing and deleting (one loop task)"), closing);
        taskRow(QStringLiteral("    the UI thread's CPU time in it"), closingCpu);
    }

    // ---- over HTTP: a paired counter tablet with a signed-in pharmacist
    ServedTablet served(db, counter, keys, clock, now);
    lan::LanServer& server = *served.server;
    const std::string& headers = served.headers;
    const std::string queuePath = "/billing/queue";
    const qint64 bytes = replySize(app, server.port(), headers, queuePath);
    const auto overHttp = [&](const QString& what, double target, std::vector<Tablet*> measuredTablets,
                              std::vector<Tablet*> busy, qint64 size) {
        std::fprintf(stderr, "measuring %s (%d patients%s)\n", qPrintable(what), patients, backlog ? ", backlog" : "");
        stalls.start();
        serveWhile(app, server.port(), headers, measuredTablets, busy);
        const double stall = stalls.stop();
        std::vector<double> ms;
        int failures = 0;
        for (const Tablet* t : measuredTablets) {
            ms.insert(ms.end(), t->ms.begin(), t->ms.end());
            failures += t->failures;
        }
        if (failures > 0)
            std::printf("%s: %d requests failed\n", qPrintable(what), failures);
        report.rows << BacklogRow{what, statsOf(ms), stall, target, size};
    };
    {
        Tablet warm{{queuePath}, 3, {}, 0};
        serveWhile(app, server.port(), headers, {&warm}, {});
        Tablet polling{{queuePath}, 100, {}, 0};
        overHttp(QStringLiteral("LAN /billing/queue, polled"), 150, {&polling}, {}, bytes);
    }
    // Each poll after a bill changed: the queue made afresh.
    {
        std::fprintf(stderr, "measuring LAN /billing/queue, first poll after a change (%d patients%s)\n", patients,
                     backlog ? ", backlog" : "");
        std::vector<double> ms;
        stalls.start();
        const QString visit = finish(db.rawSelect(QStringLiteral("SELECT id FROM visits ORDER BY id LIMIT 1")))
                                  .value(0)
                                  .text(QStringLiteral("id"))
                                  .value_or(QString());
        for (int run = 0; run < 30; ++run) {
            finish(db.rawWrite(QStringLiteral("UPDATE visits SET updated_at = updated_at + 1 WHERE id = ?"), {visit},
                               {&db.visits()}));
            Tablet one{{queuePath}, 1, {}, 0};
            serveWhile(app, server.port(), headers, {&one}, {});
            ms.insert(ms.end(), one.ms.begin(), one.ms.end());
        }
        report.rows << BacklogRow{QStringLiteral("LAN /billing/queue, first poll after a change"), statsOf(ms),
                                  stalls.stop(), 150, bytes};
    }
    {
        Tablet first{{queuePath}, 0, {}, 0};
        Tablet second{{queuePath}, 0, {}, 0};
        Tablet health{{"/health"}, 300, {}, 0};
        overHttp(QStringLiteral("LAN /health while two counters poll the queue"), 10, {&health}, {&first, &second}, -1);
    }
    server.stop();
    return report;
}

void printAwaiting(const QList<BacklogReport>& reports) {
    std::printf("\n==== awaiting billing, without and with a backlog (one visit in twenty never billed) ====\n");
    std::printf("median / p99 in ms, the longest UI-loop stall during the runs in ms (target: p99 as shown, stall "
                "<= 16)\n");
    for (const BacklogReport& report : reports) {
        std::printf("\n%d patients, %s: %lld awaiting\n", report.patients,
                    report.backlog ? "with the backlog" : "as seeded", qlonglong(report.awaiting));
        for (const BacklogRow& row : report.rows) {
            const bool met = row.stats.p99 < row.targetMs && row.stallMs <= 16;
            std::printf("  %-52s %9.2f / %8.2f   stall %7.1f   p99 < %-4.0f%s", qPrintable(row.what), row.stats.median,
                        row.stats.p99, row.stallMs, row.targetMs, met ? "" : "   MISSED");
            if (row.bytes >= 0)
                std::printf("   %.2f MB", double(row.bytes) / 1e6);
            std::printf("\n");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (const int child = bench::startscale::runStartChild(argc, argv); child >= 0)
        return child;
    if (argc >= 3 && qstrcmp(argv[1], "--workspace") == 0) {
        const QString file = QString::fromLocal8Bit(argv[2]);
        try {
            return runWorkspaceChild(1, argv, file);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "bench_clinic_scale: the workspace did not start: %s\n", error.what());
            return 1;
        }
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QList<int> sizes;
    bool keep = false;
    bool workspace = true;
    bool start = true;
    bool onlyStart = false;
    bool awaitingOnly = false;
    for (const QString& arg : app.arguments().mid(1)) {
        if (arg == QLatin1String("--keep"))
            keep = true;
        else if (arg == QLatin1String("--no-workspace"))
            workspace = false;
        else if (arg == QLatin1String("--no-start"))
            start = false;
        else if (arg == QLatin1String("--only-start"))
            onlyStart = true;
        else if (arg == QLatin1String("--awaiting-only"))
            awaitingOnly = true;
        else if (arg.toInt() > 0)
            sizes << arg.toInt();
    }
    if (sizes.isEmpty())
        sizes = {1000, 10000, 100000};
    if (awaitingOnly)
        workspace = false;
    QList<Report> reports;
    if (!awaitingOnly) {
        for (int size : onlyStart ? QList<int>() : sizes)
            reports << measureSize(app, size, workspace);
    }
    QList<StartReport> startReports;
    if (start && !awaitingOnly) {
        for (int size : sizes)
            startReports << measureStartOf(size);
    }
    QList<BacklogReport> awaiting;
    for (int size : onlyStart ? QList<int>() : sizes) {
        awaiting << measureAwaiting(app, size, false);
        awaiting << measureAwaiting(app, size, true);
    }

    std::printf("\n==== median / p99 in ms (target on p99) ====\n");
    std::printf("%-52s", "read");
    for (const Report& r : reports)
        std::printf(" %20d", r.patients);
    std::printf("   target\n");
    for (int i = 0; !reports.isEmpty() && i < reports.first().rows.size(); ++i) {
        const Row& first = reports.first().rows[i];
        std::printf("%-52s", qPrintable(first.what));
        bool met = true;
        for (const Report& r : reports) {
            const Stats& s = r.rows.value(i).stats;
            std::printf(" %9.2f / %8.2f", s.median, s.p99);
            met = met && (first.targetMs <= 0 || s.p99 < first.targetMs);
        }
        // Today's reads may take at most twice their time at the smallest size.
        const bool todays =
            first.what.contains(QStringLiteral("queue")) || first.what.contains(QStringLiteral("awaiting"));
        bool bounded = true;
        if (todays && reports.size() > 1)
            bounded = reports.last().rows[i].stats.p99 <= 2 * std::max(reports.first().rows[i].stats.p99, 1.0);
        if (first.targetMs <= 0)
            std::printf("   no target\n");
        else
            std::printf("   p99 < %.0f%s%s\n", first.targetMs, todays ? ", <= 2x smallest" : "",
                        met && bounded ? "" : "   MISSED");
    }
    if (workspace) {
        std::printf("%-52s", "workspace first paint to patient index ready");
        for (const Report& r : reports)
            std::printf(" %20.1f", r.start.indexReady);
        std::printf("   <= 2000%s\n", !reports.isEmpty() && reports.last().start.indexReady <= 2000 ? "" : "   MISSED");
        std::printf("%-52s", "workspace first paint to follow-ups read ahead");
        for (const Report& r : reports)
            std::printf(" %20.1f", r.start.followUpsReady);
        std::printf("   no target\n");
        std::printf("%-52s", "workspace's Follow ups tab opened first (median)");
        for (const Report& r : reports)
            std::printf(" %20.1f", r.start.tabOpened);
        std::printf("   < 100%s\n", !reports.isEmpty() && reports.last().start.tabOpened < 100 ? "" : "   MISSED");
    }
    std::printf("%-52s", "patient index, bytes per patient (resident)");
    for (const Report& r : reports)
        std::printf(" %20.0f", r.indexBytesPerPatient);
    std::printf("\n%-52s", "counter's lookups over it, bytes per patient");
    for (const Report& r : reports)
        std::printf(" %20.0f", r.lookupsBytesPerPatient);
    std::printf("\n");
    if (start && !awaitingOnly)
        printStartReports(startReports);
    printAwaiting(awaiting);
    if (!keep) {
        for (int size : sizes) {
            QFile::remove(clinicFile(size));
            QFile::remove(startedClinic(size));
            QFile::remove(clinicNeedingRepair(size));
            QFile::remove(backlogFile(size));
        }
    }
    return 0;
}
