// The shared patient index: current after every patient or flag write and every change of a
// signed visit (the last visits taken into the kept index without a build), one build shared
// by whoever asks meanwhile, one more build when a write lands during a build, a failed build
// that fails only its own askers, and a trail of signatures that keeps only what is unread.

#include "clinic_fixture.h"
#include "consultation_fixture.h"
#include "live_collector.h"
#include "services/latest_patient_index.h"
#include "visit_rows.h"

#include <QCoroFuture>
#include <QPromise>
#include <QTest>

#include <algorithm>
#include <memory>
#include <stdexcept>

using namespace qv;
using namespace qv::services;
using qv::test::ClinicFixture;

namespace {

QStringList idsOf(const PatientIndex& index) {
    QStringList ids;
    for (const PatientSummary& s : index.summaries())
        ids << s.id;
    ids.sort();
    return ids;
}

// Builds that wait at a gate the test opens, and may be told to fail.
struct Gated {
    int started = 0;
    bool fail = false;
    std::optional<QPromise<void>> gate;
};

QCoro::Task<PatientIndex> gatedBuild(db::ClinicDatabase& db, security::TenantKeys keys, Gated* gated) {
    ++gated->started;
    if (gated->gate) {
        QFuture<void> open = gated->gate->future();
        co_await open;
    }
    if (gated->fail)
        throw std::runtime_error("the build failed");
    PatientIndex index = co_await PatientIndex::build(db, std::move(keys));
    co_return index;
}

LatestPatientIndex::Build gatedBy(Gated* gated) {
    return
        [gated](db::ClinicDatabase& db, security::TenantKeys keys) { return gatedBuild(db, std::move(keys), gated); };
}

void openGate(Gated& gated) {
    gated.gate->start();
    gated.gate->finish();
    gated.gate.reset();
}

} // namespace

class TestLatestPatientIndex : public QObject {
    Q_OBJECT

private slots:
    void currentAfterEveryPatientOrFlagWriteAndKeptOtherwise() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        LatestPatientIndex latest(f.db, f.keys);
        QCOMPARE(idsOf(qv::test::waitFor(latest.current())), QStringList{"p1"});
        QCOMPARE(latest.builds(), 1);

        // Nothing written: the kept index.
        qv::test::waitFor(latest.current());
        f.session("s1", "doc-1", "2026-12-15"); // not a table of the index
        qv::test::waitFor(latest.current());
        QCOMPARE(latest.builds(), 1);

        // A write, then at once a search: it sees the write.
        f.patient("p2", "QV-000002");
        QCOMPARE(idsOf(qv::test::waitFor(latest.current())), (QStringList{"p1", "p2"}));
        f.flag("f1", "p2", "Asthma");
        const PatientIndex flagged = qv::test::waitFor(latest.current());
        QCOMPARE(latest.builds(), 3);
        bool seen = false;
        for (const PatientSummary& s : flagged.summaries())
            seen = seen || (s.id == "p2" && s.flags.size() == 1);
        QVERIFY(seen);
    }

    // The index's last visit is the day of the last signature: signing a visit makes the
    // kept index stale at once (the next search, the Patients tab, "Seen this month" see
    // it), while opening and the many draft saves of a consultation change nothing; neither
    // builds the index again.
    void aSignatureReachesTheIndexWithoutABuildAndADraftChangesNothing() {
        consultation_test::ConsultationFixture f;
        LatestPatientIndex latest(f.db, f.keys);
        const auto lastVisitOf = [&latest](const QString& id) {
            for (const PatientSummary& s : qv::test::waitFor(latest.current()).summaries())
                if (s.id == id)
                    return s.lastVisitAt;
            return std::optional<qint64>();
        };
        QCOMPARE(lastVisitOf("p1"), std::nullopt);
        const int before = latest.builds();

        const OpenConsultation opened =
            qv::test::waitFor(f.service.open(AuditContext{QString("u-doc"), std::nullopt}, "tok1"));
        for (const char* typed : {"Fev", "Fever", "Fever, body ache"}) {
            f.now += 800;
            ConsultationDraft draft;
            draft.diagnosis = QString::fromLatin1(typed);
            qv::test::waitFor(f.service.saveDraft({}, opened.visitId, draft));
            QCOMPARE(lastVisitOf("p1"), std::nullopt);
        }
        QCOMPARE(latest.builds(), before);

        f.now += 60'000;
        qv::test::waitFor(f.service.sign(AuditContext{QString("u-doc"), std::nullopt}, opened.visitId, std::nullopt,
                                         QString("tok1")));
        QCOMPARE(lastVisitOf("p1"), f.now);
        QCOMPARE(latest.builds(), before);
        const PatientSearchResult seen =
            qv::test::waitFor(latest.current()).search(QString(), f.now, PatientFilter::seenThisMonth);
        QCOMPARE(seen.rows.size(), 1);
        QCOMPARE(seen.rows.at(0).id, QString("p1"));
    }

    // Every write of visits reaches the kept index's last visits as a build afresh reads them;
    // only another connection's write (which no trigger of this one sees) costs a build.
    void writesOfVisitsReachTheLastVisits_data() {
        QTest::addColumn<QString>("sql");    // statements apart by "; "
        QTest::addColumn<bool>("elsewhere"); // written through a connection of its own
        QTest::addColumn<int>("crowd");      // patients with a signed visit beside the three
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("builds");
        QTest::newRow("newest visit tombstoned")
            << "UPDATE visits SET deleted_at = 9 WHERE id = 'v2'" << false << 0 << "p1=100 p2=300 p3=-" << 0;
        QTest::newRow("only visit deleted")
            << "DELETE FROM visits WHERE id = 'v3'" << false << 0 << "p1=200 p2=- p3=-" << 0;
        QTest::newRow("tombstone lifted")
            << "UPDATE visits SET deleted_at = NULL WHERE id = 'v5'" << false << 0 << "p1=200 p2=500 p3=-" << 0;
        QTest::newRow("visit moved to another patient")
            << "UPDATE visits SET patient_id = 'p3' WHERE id = 'v2'" << false << 0 << "p1=100 p2=300 p3=200" << 0;
        QTest::newRow("draft signed") << "UPDATE visits SET status = 'SIGNED', signed_at = 400 WHERE id = 'v4'" << false
                                      << 0 << "p1=200 p2=300 p3=400" << 0;
        QTest::newRow("signing time moved back")
            << "UPDATE visits SET signed_at = 50 WHERE id = 'v2'" << false << 0 << "p1=100 p2=300 p3=-" << 0;
        QTest::newRow("draft edited") << "UPDATE visits SET diagnosis = x'00' WHERE id = 'v4'" << false << 0
                                      << "p1=200 p2=300 p3=-" << 0;
        QTest::newRow("replaced on its key by another patient's visit")
            << "CREATE TEMP TABLE moved AS SELECT * FROM visits WHERE id = 'v3'; "
               "UPDATE temp.moved SET patient_id = 'p3'; INSERT OR REPLACE INTO visits SELECT * FROM temp.moved"
            << false << 0 << "p1=200 p2=- p3=300" << 0;
        QTest::newRow("written by another connection")
            << "UPDATE visits SET deleted_at = 9 WHERE id = 'v2'" << true << 0 << "p1=100 p2=300 p3=-" << 1;
        QTest::newRow("many patients at once")
            << "UPDATE visits SET signed_at = signed_at + 7" << false << 700 << "p1=207 p2=307 p3=-" << 0;
    }

    void writesOfVisitsReachTheLastVisits() {
        QFETCH(QString, sql);
        QFETCH(bool, elsewhere);
        QFETCH(int, crowd);
        QFETCH(QString, expected);
        QFETCH(int, builds);
        ClinicFixture f;
        for (const char* id : {"p1", "p2", "p3"})
            f.patient(id, QStringLiteral("QV-") + id);
        f.visit("v1", "p1", "SIGNED", 100);
        f.visit("v2", "p1", "SIGNED", 200);
        f.visit("v3", "p2", "SIGNED", 300);
        f.visit("v4", "p3", "DRAFT", std::nullopt);
        f.visit("v5", "p2", "SIGNED", 500, std::nullopt, 7);
        for (int i = 0; i < crowd; ++i) {
            const QString id = QStringLiteral("c%1").arg(i);
            f.patient(id, QStringLiteral("QV-") + id);
            f.visit(QStringLiteral("cv%1").arg(i), id, "SIGNED", 1000 + i);
        }
        LatestPatientIndex latest(f.db, f.keys);
        qv::test::waitFor(latest.current());
        const int before = latest.builds();

        if (elsewhere) {
            db::ClinicDatabase other(f.db.path());
            qv::test::waitFor(other.rawWrite(sql, {}, {&other.visits()}));
            qv::test::waitFor(f.db.markChanged({&f.db.visits()})); // as the sync's notice would
        } else {
            for (const QString& statement : sql.split(QStringLiteral("; ")))
                qv::test::waitFor(f.db.rawWrite(statement, {}, {&f.db.visits()}));
        }
        const PatientIndex kept = qv::test::waitFor(latest.current());
        QStringList lastVisits;
        for (const char* id : {"p1", "p2", "p3"})
            for (const PatientSummary& s : kept.summaries())
                if (s.id == QLatin1String(id))
                    lastVisits << QStringLiteral("%1=%2").arg(s.id, s.lastVisitAt ? QString::number(*s.lastVisitAt)
                                                                                  : QStringLiteral("-"));
        QCOMPARE(lastVisits.join(u' '), expected);
        QCOMPARE(latest.builds() - before, builds);

        const PatientIndex fresh = qv::test::waitFor(PatientIndex::build(f.db, f.keys));
        QCOMPARE(kept.summaries().toList(), fresh.summaries().toList());
        QCOMPARE(kept.search(QString(), 0).rows.toList(), fresh.search(QString(), 0).rows.toList());
        QCOMPARE(kept.search(QStringLiteral("qv-c1"), 0).rows.toList(),
                 fresh.search(QStringLiteral("qv-c1"), 0).rows.toList());
    }

    void askersDuringABuildShareItAndAWriteDuringItGivesOneMore() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        Gated gated;
        gated.gate.emplace();
        LatestPatientIndex latest(f.db, f.keys, gatedBy(&gated));
        auto first = latest.current();
        auto second = latest.current();
        QCOMPARE(gated.started, 1);
        openGate(gated);
        QCOMPARE(idsOf(qv::test::waitFor(std::move(first))), QStringList{"p1"});
        QCOMPARE(idsOf(qv::test::waitFor(std::move(second))), QStringList{"p1"});
        QCOMPARE(gated.started, 1);

        // Writes while a build waits: the askers get a build that began after them.
        f.patient("p2", "QV-000002");
        gated.gate.emplace();
        auto during = latest.current();
        auto alsoDuring = latest.current();
        f.patient("p3", "QV-000003");
        f.patient("p4", "QV-000004");
        openGate(gated);
        const QStringList all{"p1", "p2", "p3", "p4"};
        QCOMPARE(idsOf(qv::test::waitFor(std::move(during))), all);
        QCOMPARE(idsOf(qv::test::waitFor(std::move(alsoDuring))), all);
        QCOMPARE(gated.started, 3); // the one the writes made stale, and one more for both
    }

    // Thousands of signatures with the index kept: the connection's trail of changed patients
    // holds only what the indexes on it have not read yet, with one index asked after every
    // few signatures and one asked now and then; once the second is gone without a word, the
    // trail stops waiting for it within a bound. No index built again for it, and the kept
    // index equals one built afresh.
    void theTrailOfSignaturesHoldsOnlyWhatIsUnread() {
        constexpr int kPatients = 200;
        constexpr int kFirst = 2000;  // signatures while both indexes are asked
        constexpr int kSecond = 2200; // signatures once the one asked now and then is gone
        constexpr int kOften = 50;
        constexpr int kSeldom = 500;
        ClinicFixture f;
        QList<db::Patient> patients;
        for (int p = 0; p < kPatients; ++p)
            patients << qv::test::bulkPatientRow(QStringLiteral("p%1").arg(p), QStringLiteral("QV-%1").arg(p),
                                                 QStringLiteral("Patient %1").arg(p), f.keys);
        QList<db::Visit> visits;
        for (int v = 0; v < kFirst + kSecond; ++v)
            visits << qv::test::visitRow(QStringLiteral("v%1").arg(v), QStringLiteral("p%1").arg(v % kPatients),
                                         QStringLiteral("DRAFT"), 1);
        qv::test::storeAtOnce(f.db, patients, visits);
        LatestPatientIndex often(f.db, f.keys);
        auto seldom = std::make_unique<LatestPatientIndex>(f.db, f.keys);
        qv::test::waitFor(often.current());
        qv::test::waitFor(seldom->current());

        const auto trailRows = [&f] {
            return qv::test::waitFor(f.db.run([](db::Transaction& tx) {
                return tx.rawNumber(QStringLiteral("SELECT count(*) FROM temp.qv_index_visit_trail")).value_or(0);
            }));
        };
        const auto sign = [&f](int v) {
            qv::test::waitFor(
                f.db.rawWrite(QStringLiteral("UPDATE visits SET status = 'SIGNED', signed_at = ? WHERE id = ?"),
                              {qint64(10'000 + v), QStringLiteral("v%1").arg(v)}, {&f.db.visits()}));
        };
        qint64 most = 0;
        for (int v = 0; v < kFirst; ++v) {
            sign(v);
            if (v % kOften == kOften - 1) {
                qv::test::waitFor(often.current());
                most = std::max(most, trailRows());
            }
            if (v % kSeldom == kSeldom - 1)
                qv::test::waitFor(seldom->current());
        }
        // Two rows a signature (the patient as it was and as it is), less what both have read.
        QVERIFY2(most <= 2 * (kSeldom + kOften) + 1, qPrintable(QString::number(most)));
        QVERIFY(trailRows() <= 1);
        QCOMPARE(seldom->builds(), 1);

        seldom.reset();
        most = 0;
        for (int v = kFirst; v < kFirst + kSecond; ++v) {
            sign(v);
            if (v % kOften == kOften - 1) {
                qv::test::waitFor(often.current());
                most = std::max(most, trailRows());
            }
        }
        QVERIFY2(most <= 4096 + 2 * kOften + 1, qPrintable(QString::number(most)));
        const PatientIndex kept = qv::test::waitFor(often.current());
        QVERIFY2(trailRows() <= 1, qPrintable(QString::number(trailRows())));
        QCOMPARE(often.builds(), 1);

        const PatientIndex fresh = qv::test::waitFor(PatientIndex::build(f.db, f.keys));
        QCOMPARE(kept.summaries().toList(), fresh.summaries().toList());
        QCOMPARE(kept.search(QString(), 0).rows.toList(), fresh.search(QString(), 0).rows.toList());
    }

    void aFailedBuildFailsItsAskersAndTheNextAskBuildsAgain() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        Gated gated;
        gated.fail = true;
        LatestPatientIndex latest(f.db, f.keys, gatedBy(&gated));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, qv::test::waitFor(latest.current()));
        QVERIFY(!latest.kept());
        gated.fail = false;
        QCOMPARE(idsOf(qv::test::waitFor(latest.current())), QStringList{"p1"});
        QCOMPARE(gated.started, 2);
    }
};

QTEST_GUILESS_MAIN(TestLatestPatientIndex)
#include "test_latest_patient_index.moc"
