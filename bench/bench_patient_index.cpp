// Measures the patient index on a clinic of 100,000 patients sealed with a test key:
//  (a) PatientIndex::build against the bare cost of opening the same sealed values with
//      openField in a plain loop over bytes already in memory (target: within 2x);
//  (b) search latency over a varied query set and every filter: median, 99th percentile
//      and maximum (target: every search under 16 ms);
//  (c) a signature taken into the built index as LatestPatientIndex takes it
//      (PatientIndex::withLastVisits), beside the build of (a).

#include "bench_clinic.h"
#include "db/database.h"
#include "security/field_crypto.h"
#include "services/patient_index.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qv;

namespace {

// Builds a temporary clinic of sealed patients, visits and flags, then times index builds, one
// replaced last visit and a set of searches, printing each result. The clinic must be filled
// before the first build, and the index left by the last build round serves both later
// measurements. Everything runs in one coroutine started from the event loop, which it ends after
// the last line is printed.
constexpr int kPatients = 100000;
constexpr int kFlags = 4000;
constexpr int kBuildRounds = 3;
constexpr int kSearchRounds = 15;
const QString kTenant = QStringLiteral("tenant");
// Fixed rather than read from the clock: visit dates are counted back from it and searches take it
// as the present, so the month filter sees the same data on every run.
constexpr qint64 kNow = 1765000000000;

// Fills the clinic in one transaction (sealing first, outside the job).
QCoro::Task<void> fill(db::ClinicDatabase& db, const security::TenantKeys& keys) {
    QRandomGenerator random(42);
    // The lists are shared with the transaction job through pointers, so handing them over copies
    // no rows.
    auto patients = std::make_shared<QList<db::Patient>>();
    auto flags = std::make_shared<QList<db::PatientFlag>>();
    auto visits = std::make_shared<QList<db::Visit>>();
    for (int i = 0; i < kPatients; ++i) {
        db::Patient p = bench::sealedPatient(random, keys, kTenant, i);
        patients->append(p);
        // About six patients in ten get one to three visits; the others have none.
        if (random.bounded(10) < 6) {
            const int n = 1 + int(random.bounded(3));
            for (int v = 0; v < n; ++v) {
                db::Visit visit;
                visit.tenantId = kTenant;
                visit.updatedAt = 1;
                visit.id = p.id + QStringLiteral("-v%1").arg(v);
                visit.patientId = p.id;
                visit.doctorUserId = QStringLiteral("doc");
                visit.status = QStringLiteral("SIGNED");
                // The cast comes before the multiplication because 25 days in milliseconds,
                // 2,160,000,000, already exceeds a 32-bit int. Visits fall 0 to 399 days before
                // kNow.
                visit.signedAt = kNow - qint64(random.bounded(400)) * 86400000;
                visit.createdAt = 1;
                visits->append(visit);
            }
        }
    }
    for (int i = 0; i < kFlags; ++i) {
        db::PatientFlag flag;
        flag.tenantId = kTenant;
        flag.updatedAt = 1;
        flag.id = QStringLiteral("flag-%1").arg(i);
        // Patients are drawn with repeats, so one may carry several flags, and at most 4,000 have
        // any.
        flag.patientId = QStringLiteral("patient-%1").arg(random.bounded(kPatients));
        flag.kind = QStringLiteral("CHRONIC");
        // The text is the same each time but sealed anew per flag, so there are 4,000 labels to
        // open.
        flag.label = *security::sealField(keys, QStringLiteral("Diabetes type 2"));
        flag.severity = QStringLiteral("WARNING");
        flag.createdAt = 1;
        flags->append(flag);
    }
    const db::ClinicDatabase* d = &db;
    // Patients go in first, ahead of the flags and visits that refer to them.
    co_await db.transaction([d, patients, flags, visits](db::Transaction& tx) {
        for (const db::Patient& p : *patients)
            tx.insert(d->patients(), p);
        for (const db::PatientFlag& f : *flags)
            tx.insert(d->patientFlags(), f);
        for (const db::Visit& v : *visits)
            tx.insert(d->visits(), v);
    });
}

double millis(qint64 nanos) {
    return double(nanos) / 1e6;
}

// The folder is taken by value because the caller passes a temporary, which is gone once the
// coroutine first suspends.
QCoro::Task<void> run(QString folder) {
    const security::TenantKeys keys = bench::testKeys();
    db::ClinicDatabase db(folder + "/clinic.sqlite");
    co_await fill(db, keys);

    // (a) build, best of a few rounds
    qint64 bestBuild = std::numeric_limits<qint64>::max();
    qsizetype size = 0;
    services::PatientIndex index;
    for (int round = 0; round < kBuildRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        services::PatientIndex built = co_await services::PatientIndex::build(db, keys);
        // The smallest time is kept, as the round least disturbed by other work on the machine.
        bestBuild = std::min(bestBuild, timer.nsecsElapsed());
        // Dropping the previous index is not part of a build.
        index = std::move(built);
        size = index.summaries().size();
    }
    // The bare cost: every sealed value the build opens, opened in one plain loop.
    const db::ClinicDatabase* d = &db;
    // The values are read into memory before the timer starts, so the bare figure holds no
    // database time.
    const QList<QByteArray> sealed = co_await db.run([d](db::Transaction& tx) {
        QList<QByteArray> values;
        for (const db::Patient& p : tx.select(d->patients(), db::Query(d->patients().deletedAt.isNull()))) {
            values << p.name << p.mobile;
            if (p.dob)
                values << *p.dob;
            if (p.address)
                values << *p.address;
        }
        for (const db::PatientFlag& f : tx.select(d->patientFlags()))
            values << f.label;
        return values;
    });
    qint64 bestBare = std::numeric_limits<qint64>::max();
    for (int round = 0; round < kBuildRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        // Adding up the lengths makes use of every opened value and lets the check below notice a
        // loop that opened nothing.
        qsizetype opened = 0;
        for (const QByteArray& value : sealed)
            opened += security::openField(keys, value)->size();
        bestBare = std::min(bestBare, timer.nsecsElapsed());
        if (opened == 0)
            std::printf("nothing opened\n");
    }
    std::printf("(a) build of %lld patients: %.1f ms; bare openField of the same %lld values: %.1f ms; ratio %.2f "
                "(target: <= 2.00)\n",
                qlonglong(size), millis(bestBuild), qlonglong(sealed.size()), millis(bestBare),
                double(bestBuild) / double(bestBare));

    // (c) one patient's last visit replaced, best of a few rounds
    qint64 bestTaken = std::numeric_limits<qint64>::max();
    for (int round = 0; round < kBuildRounds; ++round) {
        // Each round changes another patient, numbers 50000, 50001 and 50002 when size is 100,000.
        // The new time is kNow or later, and no seeded visit is later than kNow. The map is made
        // before the timer starts.
        const QHash<QString, std::optional<qint64>> signedNow{
            {index.summaries().at(size / 2 + round).id, kNow + round}};
        QElapsedTimer timer;
        timer.start();
        // The result goes into its own variable, so every round starts from the same built index.
        const services::PatientIndex taken = index.withLastVisits(signedNow);
        bestTaken = std::min(bestTaken, timer.nsecsElapsed());
        if (taken.sameAs(index))
            std::printf("nothing was taken in\n");
    }
    std::printf("(c) one signature taken into the index of %lld patients: %.1f ms (a build: %.1f ms)\n",
                qlonglong(size), millis(bestTaken), millis(bestBuild));

    // (b) search latency
    const QStringList queries = {"",      "a",         "r",      "ra",    "sha",       "kumar", "priya meera",
                                 "zoë",   "ång",       "रवि",    "qv-00", "QV-012345", "0042",  "987",
                                 "98765", "98765 432", "9 1 2",  "4321",  "zzzz",      "xq",    "   ",
                                 "m",     "devi",      "777 77", "12",    "iyer nair"};
    std::vector<qint64> nanos;
    // Per query, over every filter and round: the slowest search and the rows it matched.
    std::vector<std::vector<qint64>> perQuery(queries.size());
    std::vector<qsizetype> matched(queries.size());
    for (services::PatientFilter filter :
         {services::PatientFilter::all, services::PatientFilter::seenThisMonth, services::PatientFilter::withFlags}) {
        // The whole query list runs once per round, so the samples of one query are spread over
        // time instead of being taken back to back.
        for (int round = 0; round < kSearchRounds; ++round) {
            for (qsizetype q = 0; q < queries.size(); ++q) {
                QElapsedTimer timer;
                timer.start();
                const services::PatientSearchResult result = index.search(queries.at(q), kNow, filter);
                nanos.push_back(timer.nsecsElapsed());
                perQuery[q].push_back(nanos.back());
                // Only the unfiltered count is kept, since the table prints one row count per
                // query.
                if (filter == services::PatientFilter::all)
                    matched[q] = result.rows.size();
                // The total must be the size of the whole index, whatever the query and filter
                // leave in rows.
                if (result.total != size)
                    std::printf("wrong total\n");
            }
        }
    }
    std::printf("    per query (all filters and rounds): median / max ms, rows matched without a filter\n");
    for (qsizetype q = 0; q < queries.size(); ++q) {
        std::vector<qint64>& times = perQuery[q];
        // Sorting puts the median in the middle and the slowest search last. Each query has 3 x 15
        // = 45 times, so the median is at index 22.
        std::sort(times.begin(), times.end());
        // The added quotes make the empty and the all-blank query visible in the table.
        std::printf("    %-12s %6.2f / %6.2f  %6lld\n", qPrintable(u'"' + queries.at(q) + u'"'),
                    millis(times[times.size() / 2]), millis(times.back()), qlonglong(matched[q]));
    }
    std::sort(nanos.begin(), nanos.end());
    // With 26 queries there are 26 x 3 x 15 = 1,170 times, so the 99th percentile is read at index
    // 1158, with 11 times after it.
    std::printf("(b) %zu searches over %lld patients (%lld queries x 3 filters x %d rounds): median %.2f ms, p99 "
                "%.2f ms, max %.2f ms (target: every search < 16 ms)\n",
                nanos.size(), qlonglong(size), qlonglong(queries.size()), kSearchRounds,
                millis(nanos[nanos.size() / 2]), millis(nanos[nanos.size() * 99 / 100]), millis(nanos.back()));
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // The zero timer starts run only once exec is running; a quit before that would have no
    // effect. The returned task is dropped, and the coroutine carries on by itself. The temporary
    // folder belongs to main, so it stays until exec has returned.
    QTimer::singleShot(0, [&] { run(dir.path()); });
    return app.exec();
}
