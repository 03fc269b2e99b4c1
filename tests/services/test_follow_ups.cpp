// The follow-ups reader: which visits ask for a follow-up, by a range of days, with their
// marks; failures on unreadable values; and the live list.

#include "db/sqlite_file.h"
#include "services/live_collector.h"
#include "services/visit_rows.h"

#include "services/follow_ups.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <mutex>

using namespace qv;
using namespace qv::services;
using qv::domain::FollowUpMark;
using qv::test::ClinicFixture;
using qv::test::Collector;
using qv::test::settle;
using qv::test::store;

namespace {

const QString kSigned = QStringLiteral("SIGNED");
const QString kDraft = QStringLiteral("DRAFT");

void askedVisit(ClinicFixture& f, const QString& id, const QString& patientId, qint64 createdAt,
                std::optional<QString> day, const QString& status = QStringLiteral("SIGNED"),
                std::optional<qint64> deletedAt = std::nullopt) {
    db::Visit visit = qv::test::visitRow(id, patientId, status, createdAt, createdAt + 1);
    visit.followUpDate = std::move(day);
    visit.diagnosis = f.seal(QStringLiteral("Diagnosis of ") + id);
    visit.deletedAt = deletedAt;
    store(f.db, f.db.visits(), visit);
}

// Patients and visits covering what decides an entry.
// A view of the list on a keeper, with what it delivers.
struct Watched : Collector<QList<UpcomingVisit>> {
    std::unique_ptr<LiveView<QList<UpcomingVisit>>> view;
};

std::unique_ptr<Watched> watchedOn(ClinicFixture& f, std::shared_ptr<FollowUpKeeper> keeper) {
    auto watched = std::make_unique<Watched>();
    watched->view = watchUpcoming(f.db, f.keys, std::move(keeper));
    watched->attach(*watched->view);
    return watched;
}

// Reads the list ahead into keeper, then says so.
QCoro::Task<void> readAheadInto(db::ClinicDatabase& db, security::TenantKeys keys,
                                std::shared_ptr<FollowUpKeeper> keeper, bool* done) {
    co_await readFollowUpsAhead(db, keys, keeper);
    *done = true;
}

void seedClinic(ClinicFixture& f) {
    using Shape = qv::test::PatientShape;
    f.patient("p-plain", "QV-000001", Shape{.name = "Asha", .dob = "1990-03-01"});
    askedVisit(f, "v-plain", "p-plain", 100, "2026-03-10");

    // A newer draft (no follow-up) replaces the older signed request.
    f.patient("p-draft", "QV-000002");
    askedVisit(f, "v-draft-old", "p-draft", 100, "2026-03-10");
    askedVisit(f, "v-draft-new", "p-draft", 200, std::nullopt, kDraft);

    // A newer visit that was tombstoned does not replace it.
    f.patient("p-dead-newer", "QV-000003");
    askedVisit(f, "v-kept", "p-dead-newer", 100, "2026-03-12");
    askedVisit(f, "v-dead", "p-dead-newer", 300, "2026-03-13", kSigned, 310);

    // Two visits created at the same moment are both the latest.
    f.patient("p-twin", "QV-000004");
    askedVisit(f, "v-twin-a", "p-twin", 100, "2026-03-11");
    askedVisit(f, "v-twin-b", "p-twin", 100, " 2026-03-09 ");

    // Not a real day; blank; and a removed patient.
    f.patient("p-bad-day", "QV-000005");
    askedVisit(f, "v-bad-day", "p-bad-day", 100, "2026-02-30");
    f.patient("p-blank", "QV-000006");
    askedVisit(f, "v-blank", "p-blank", 100, QString());
    f.patient("p-removed", "QV-000007", Shape{.deletedAt = 9});
    askedVisit(f, "v-removed", "p-removed", 100, "2026-03-10");
}

QStringList visitIdsOf(const QList<UpcomingVisit>& list) {
    QStringList ids;
    for (const UpcomingVisit& entry : list)
        ids << entry.visitId;
    return ids;
}

} // namespace

Q_DECLARE_METATYPE(std::optional<QString>)

class TestFollowUps : public QObject {
    Q_OBJECT

private slots:
    void init() { qv::test::useTestPaths(); }

    void whichVisitsWithinWhichDays_data() {
        QTest::addColumn<std::optional<QString>>("from");
        QTest::addColumn<std::optional<QString>>("to");
        QTest::addColumn<QStringList>("visitIds");
        using Day = std::optional<QString>;
        // Query order: the stored text first (" 2026-03-09 " sorts before every digit).
        QTest::newRow("open") << Day() << Day() << QStringList{"v-twin-b", "v-plain", "v-twin-a", "v-kept"};
        QTest::newRow("one day") << Day("2026-03-10") << Day("2026-03-10") << QStringList{"v-plain"};
        QTest::newRow("from only") << Day("2026-03-11") << Day() << QStringList{"v-twin-a", "v-kept"};
        QTest::newRow("to only") << Day() << Day("2026-03-09") << QStringList{"v-twin-b"};
        QTest::newRow("nothing in range") << Day("2026-04-01") << Day("2026-04-30") << QStringList{};
    }
    void whichVisitsWithinWhichDays() {
        QFETCH(std::optional<QString>, from);
        QFETCH(std::optional<QString>, to);
        ClinicFixture f;
        seedClinic(f);
        const QList<UpcomingVisit> list = qv::test::waitFor(readUpcoming(f.db, f.keys, from, to));
        QTEST(visitIdsOf(list), "visitIds");
    }

    // A day stored in another form than its plain text (spaces around it, a year written
    // with a leading zero) is placed by the day it reads as, on either side of the bounds.
    void boundsPlaceDaysStoredInOtherForms_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<std::optional<QString>>("from");
        QTest::addColumn<std::optional<QString>>("to");
        QTest::addColumn<bool>("found");
        using Day = std::optional<QString>;
        QTest::newRow("plain, on the last day") << "2026-03-10" << Day("2026-03-04") << Day("2026-03-10") << true;
        QTest::newRow("plain, a day after") << "2026-03-11" << Day("2026-03-04") << Day("2026-03-10") << false;
        QTest::newRow("line break after, on the last day") << "2026-03-10\n"
                                                           << Day("2026-03-04") << Day("2026-03-10") << true;
        QTest::newRow("space after, on the last day") << "2026-03-10 " << Day() << Day("2026-03-10") << true;
        QTest::newRow("wide space after, a day after")
            << QString("2026-03-11") + QChar(0x3000) << Day("2026-03-04") << Day("2026-03-10") << false;
        QTest::newRow("wide space before, on the first day")
            << QChar(0x3000) + QString("2026-03-04") << Day("2026-03-04") << Day("2026-03-10") << true;
        QTest::newRow("no-break space after, on the last day")
            << QString("2026-03-10") + QChar(0x00A0) << Day("2026-03-04") << Day("2026-03-10") << true;
        QTest::newRow("tab before, on the first day") << "\t2026-03-04" << Day("2026-03-04") << Day() << true;
        QTest::newRow("tab before, a day before") << "\t2026-03-03" << Day("2026-03-04") << Day() << false;
        QTest::newRow("year with a leading zero") << "0999-05-01" << Day("999-01-01") << Day("999-12-31") << true;
        QTest::newRow("year with a leading zero, outside")
            << "0999-05-01" << Day("2026-03-04") << Day("2026-03-10") << false;
        QTest::newRow("not a day") << "2026-02-30" << Day("2026-02-01") << Day("2026-03-31") << false;
        QTest::newRow("short month") << "2026-3-05" << Day("2026-03-01") << Day("2026-03-31") << false;
    }
    void boundsPlaceDaysStoredInOtherForms() {
        QFETCH(QString, stored);
        QFETCH(std::optional<QString>, from);
        QFETCH(std::optional<QString>, to);
        QFETCH(bool, found);
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        askedVisit(f, "v1", "p1", 100, stored);
        f.patient("p2", "QV-000002");
        askedVisit(f, "v2", "p2", 100, "2026-03-07");
        QStringList expected;
        if (found)
            expected << "v1";
        const QList<UpcomingVisit> list = qv::test::waitFor(readUpcoming(f.db, f.keys, from, to));
        QStringList ids = visitIdsOf(list);
        ids.removeAll("v2");
        QCOMPARE(ids, expected);
    }

    void entriesCarryThePatientAndTheCanonicalDay() {
        ClinicFixture f;
        seedClinic(f);
        const QList<UpcomingVisit> list = qv::test::waitFor(readUpcoming(f.db, f.keys));
        UpcomingVisit expected;
        expected.visitId = QStringLiteral("v-twin-b");
        expected.patientId = QStringLiteral("p-twin");
        expected.patientCode = QStringLiteral("QV-000004");
        expected.patientName = QStringLiteral("Asha Rao");
        expected.patientMobile = QStringLiteral("9876543210");
        expected.doctorUserId = QStringLiteral("doc-1");
        expected.followUpDate = QStringLiteral("2026-03-09");
        QCOMPARE(list.first(), expected); // no diagnosis in the bounded read
        QCOMPARE(list[1].dob, QStringLiteral("1990-03-01"));
    }

    void marks_data() {
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("tombstoned");
        QTest::addColumn<std::optional<FollowUpMark>>("mark");
        QTest::addColumn<std::optional<qint64>>("markedAt");
        using Mark = std::optional<FollowUpMark>;
        QTest::newRow("done") << "DONE" << false << Mark(FollowUpMark::done) << std::optional<qint64>(500);
        QTest::newRow("not done") << "NOT_DONE" << false << Mark(FollowUpMark::notDone) << std::optional<qint64>(500);
        QTest::newRow("unknown word") << "done" << false << Mark() << std::optional<qint64>(500);
        QTest::newRow("tombstoned") << "DONE" << true << Mark() << std::optional<qint64>();
    }
    void marks() {
        QFETCH(QString, word);
        QFETCH(bool, tombstoned);
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        askedVisit(f, "v1", "p1", 100, "2026-03-10");
        db::FollowUpMarkRow row = qv::test::markRow("v1", "p1", word, 500);
        if (tombstoned)
            row.deletedAt = 600;
        store(f.db, f.db.followUpMarks(), row);
        const QList<UpcomingVisit> list = qv::test::waitFor(readUpcoming(f.db, f.keys));
        QCOMPARE(list.size(), 1);
        QTEST(list.first().mark, "mark");
        QTEST(list.first().markedAt, "markedAt");
    }

    void unreadableValuesFailTheRead() {
        ClinicFixture f;
        f.patient("p1", "QV-000001", qv::test::PatientShape{.sealedUnder = qv::test::otherKeys()});
        askedVisit(f, "v1", "p1", 100, "2026-03-10");
        QVERIFY_THROWS_EXCEPTION(security::ClinicalCryptoError, qv::test::waitFor(readUpcoming(f.db, f.keys)));
        // Outside the range the row is not opened at all.
        QVERIFY(qv::test::waitFor(readUpcoming(f.db, f.keys, QStringLiteral("2026-04-01"))).isEmpty());
    }

    // The live list keeps what it opened between reads by the sealed bytes: a name sealed
    // anew shows at once, one that cannot be opened fails the read even after its old
    // bytes were opened, and going back to the old bytes shows the old name.
    void theLiveListOpensEachNameItsBytesHold() {
        ClinicFixture f;
        const db::Patient first = f.patient("p1", "QV-000001", {.name = "Asha Rao"});
        askedVisit(f, "v1", "p1", 100, "2026-03-10");
        auto view = watchUpcoming(f.db, f.keys);
        Collector<QList<UpcomingVisit>> seen;
        seen.attach(*view);
        QTRY_COMPARE(seen.values.size(), 1);
        QCOMPARE(seen.values.last().first().patientName, QStringLiteral("Asha Rao"));

        const auto rename = [&f](const QByteArray& sealed) {
            db::PatientsCompanion change;
            change.name = sealed;
            qv::test::waitFor(f.db.update(f.db.patients(), change, f.db.patients().id.eq("p1")));
        };
        rename(f.seal("Asha Menon"));
        QTRY_COMPARE(seen.values.size(), 2);
        QCOMPARE(seen.values.last().first().patientName, QStringLiteral("Asha Menon"));
        rename(f.seal("Asha Rao", qv::test::otherKeys()));
        QTRY_COMPARE(seen.errors.size(), 1);
        rename(first.name);
        QTRY_COMPARE(seen.values.size(), 3);
        QCOMPARE(seen.values.last().first().patientName, QStringLiteral("Asha Rao"));
        QCOMPARE(seen.values.last().first().diagnosis, QStringLiteral("Diagnosis of v1"));
    }

    void theLiveListOpensTheDiagnosisAndGoesOnAfterAFailure() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        askedVisit(f, "v1", "p1", 100, "2026-03-10");
        auto view = watchUpcoming(f.db, f.keys);
        Collector<QList<UpcomingVisit>> seen;
        seen.attach(*view);
        QTRY_COMPARE(seen.values.size(), 1);
        QCOMPARE(seen.values.first().first().diagnosis, QStringLiteral("Diagnosis of v1"));

        store(f.db, f.db.followUpMarks(), qv::test::markRow("v1", "p1", "DONE", 500));
        f.patient("p2", "QV-000002");
        QTRY_COMPARE(seen.values.size(), 3);
        QCOMPARE(seen.values.last().first().mark, FollowUpMark::done);

        // A diagnosis this computer cannot open: the bounded read passes, the live one fails.
        db::Visit unreadable = qv::test::visitRow("v2", "p2", kSigned, 100, 101);
        unreadable.followUpDate = QStringLiteral("2026-03-11");
        unreadable.diagnosis = f.seal("x", qv::test::otherKeys());
        store(f.db, f.db.visits(), unreadable);
        QTRY_COMPARE(seen.errors.size(), 1);
        QCOMPARE(seen.values.size(), 3);
        QCOMPARE(qv::test::waitFor(readUpcoming(f.db, f.keys)).size(), 2);

        // The next write gives a good list again.
        store(f.db, f.db.visits(), qv::test::visitRow("v3", "p2", kDraft, 200));
        QTRY_COMPARE(seen.values.size(), 4);
        QCOMPARE(visitIdsOf(seen.values.last()), QStringList{"v1"});
        QCOMPARE(seen.errors.size(), 1);
    }

    // The live list read once, then every kind of write that decides its entries (the
    // program's own, a whole row replaced on its key, a row deleted or given another id or
    // patient, a mark before its visit, a rolled-back transaction, another connection's
    // commit, the emptying of the file): after each, the list the view keeps is exactly
    // the list a new view reads whole.
    void theKeptListFollowsEveryWriteExactly() {
        ClinicFixture f;
        seedClinic(f);
        f.patient("p-mover", "QV-000008", {.name = "Ravi Das", .ageYears = 50});
        askedVisit(f, "v-mover", "p-mover", 150, "2026-03-10");
        f.patient("p-other", "QV-000011", {.name = "Kavya Nair"});
        auto view = watchUpcoming(f.db, f.keys);
        Collector<QList<UpcomingVisit>> seen;
        seen.attach(*view);
        QTRY_COMPARE(seen.values.size(), 1);

        db::ClinicDatabase& db = f.db;
        const auto sql = [&db](const QString& text) {
            qv::test::waitFor(db.rawWrite(text, {}, {&db.visits(), &db.patients(), &db.followUpMarks()}));
        };
        const auto wholeRead = [&db, &f]() -> QList<UpcomingVisit> {
            auto fresh = watchUpcoming(db, f.keys);
            Collector<QList<UpcomingVisit>> whole;
            whole.attach(*fresh);
            if (!QTest::qWaitFor([&whole] { return !whole.values.isEmpty() || !whole.errors.isEmpty(); }, 60'000))
                QTest::qFail("the whole read gave nothing", __FILE__, __LINE__);
            return whole.values.value(0);
        };
        struct Step {
            const char* what;
            std::function<void()> write;
        };
        const QList<Step> steps{
            {"a new patient asked back",
             [&] {
                 f.patient("p-new", "QV-000009", {.name = "Meera Iyer"});
                 askedVisit(f, "v-new", "p-new", 100, "2026-03-10");
             }},
            {"a newer visit asking another day", [&] { askedVisit(f, "v-plain-2", "p-plain", 200, "2026-03-20"); }},
            {"its day changed", [&] { sql("UPDATE visits SET follow_up_date = '2026-03-01' WHERE id = 'v-plain-2'"); }},
            {"a patient renamed",
             [&] {
                 db::PatientsCompanion change;
                 change.name = f.seal("Asha Menon");
                 qv::test::waitFor(db.update(db.patients(), change, db.patients().id.eq("p-plain")));
             }},
            {"a patient removed", [&] { sql("UPDATE patients SET deleted_at = 5 WHERE id = 'p-new'"); }},
            {"and back", [&] { sql("UPDATE patients SET deleted_at = NULL WHERE id = 'p-new'"); }},
            {"a mark", [&] { store(db, db.followUpMarks(), qv::test::markRow("v-new", "p-new", "DONE", 500)); }},
            {"the mark replaced on its key",
             [&] {
                 qv::test::waitFor(
                     db.insertOrReplace(db.followUpMarks(), qv::test::markRow("v-new", "p-new", "NOT_DONE", 600)));
             }},
            {"the mark tombstoned", [&] { sql("UPDATE follow_up_marks SET deleted_at = 7 WHERE id = 'v-new'"); }},
            {"a visit moved to another patient",
             [&] { sql("UPDATE visits SET patient_id = 'p-other' WHERE id = 'v-mover'"); }},
            {"a visit replaced on its key, naming another patient",
             [&] {
                 db::Visit row = qv::test::visitRow("v-mover", "p-mover", kSigned, 150, 151);
                 row.followUpDate = QStringLiteral("2026-03-15");
                 row.diagnosis = f.seal("Replaced");
                 qv::test::waitFor(db.insertOrReplace(db.visits(), row));
             }},
            {"a newer visit deleted", [&] { sql("DELETE FROM visits WHERE id = 'v-plain-2'"); }},
            {"a twin's creation time changed", [&] { sql("UPDATE visits SET created_at = 90 WHERE id = 'v-twin-a'"); }},
            {"a visit's id changed", [&] { sql("UPDATE visits SET id = 'v-new-b' WHERE id = 'v-new'"); }},
            {"a mark before its visit",
             [&] { store(db, db.followUpMarks(), qv::test::markRow("v-late", "p-blank", "DONE", 800)); }},
            {"then the visit", [&] { askedVisit(f, "v-late", "p-blank", 300, "2026-03-05"); }},
            {"a day that is not a day",
             [&] { sql("UPDATE visits SET follow_up_date = '2026-02-31' WHERE id = 'v-kept'"); }},
            {"a write rolled back",
             [&] {
                 qv::test::writeThenRollBack(db, QStringLiteral("UPDATE visits SET deleted_at = 9 WHERE id = 'v-late'"),
                                             &db.visits());
             }},
            {"a commit by another connection",
             [&] {
                 qv::test::SqliteFile other(db.path());
                 other.exec("UPDATE visits SET deleted_at = 9 WHERE id = 'v-late'");
                 other.exec("UPDATE visits SET follow_up_date = '2026-03-02' WHERE id = 'v-mover'");
             }},
            {"every table emptied", [&] { qv::test::waitFor(db.emptyEveryTable()); }},
            {"a visit after the emptying",
             [&] {
                 f.patient("p-after", "QV-000010");
                 askedVisit(f, "v-after", "p-after", 100, "2026-03-10");
             }},
        };
        for (const Step& step : steps) {
            step.write();
            // Another connection's commit and a rolled-back write send no notice of their own.
            const qsizetype before = seen.values.size();
            qv::test::waitFor(db.markChanged({&db.visits()}));
            QTRY_VERIFY2(seen.values.size() > before, step.what);
            settle(f);
            QVERIFY2(seen.errors.isEmpty(), step.what);
            const QList<UpcomingVisit> whole = wholeRead();
            if (seen.values.last() != whole)
                qWarning() << step.what << visitIdsOf(seen.values.last()) << visitIdsOf(whole);
            QVERIFY2(seen.values.last() == whole, step.what);
        }
        QCOMPARE(visitIdsOf(seen.values.last()), QStringList{"v-after"});
    }

    // A keeper outlives the views made on it: a later view starts from its list and reads
    // only what changed meanwhile, views made on it at once each see every change, a commit
    // by another connection makes the next read a whole one, and once forgotten it keeps
    // and delivers nothing.
    void aKeeperCarriesTheListFromViewToView() {
        ClinicFixture f;
        seedClinic(f);
        db::ClinicDatabase& db = f.db;
        const auto wholeRead = [&db, &f]() -> QList<UpcomingVisit> {
            auto fresh = watchUpcoming(db, f.keys);
            Collector<QList<UpcomingVisit>> whole;
            whole.attach(*fresh);
            if (!QTest::qWaitFor([&whole] { return !whole.values.isEmpty() || !whole.errors.isEmpty(); }, 60'000))
                QTest::qFail("the whole read gave nothing", __FILE__, __LINE__);
            return whole.values.value(0);
        };
        const std::shared_ptr<FollowUpKeeper> keeper = keepFollowUps();
        const auto firstOf = [&db, &f, &keeper] {
            auto view = watchUpcoming(db, f.keys, keeper);
            Collector<QList<UpcomingVisit>> seen;
            seen.attach(*view);
            if (!QTest::qWaitFor([&seen] { return !seen.values.isEmpty() || !seen.errors.isEmpty(); }, 60'000))
                QTest::qFail("the view gave nothing", __FILE__, __LINE__);
            return seen.values.value(0);
        };
        const QList<UpcomingVisit> first = firstOf();
        QCOMPARE(first, wholeRead());
        QCOMPARE(keptEntriesOf(*keeper), first.size());
        QCOMPARE(wholeReadsOf(*keeper), 1);

        // Changes while no view is open reach the next one, without a whole read.
        f.patient("p-new", "QV-000009", {.name = "Meera Iyer"});
        askedVisit(f, "v-new", "p-new", 100, "2026-03-10");
        qv::test::waitFor(
            db.rawWrite("UPDATE visits SET follow_up_date = '2026-03-01' WHERE id = 'v-plain'", {}, {&db.visits()}));
        settle(f);
        const QList<UpcomingVisit> second = firstOf();
        QCOMPARE(second, wholeRead());
        QVERIFY(second != first);
        QCOMPARE(wholeReadsOf(*keeper), 1);

        // Two views at once, each told of every change.
        std::unique_ptr<Watched> seenA = watchedOn(f, keeper);
        std::unique_ptr<Watched> seenB = watchedOn(f, keeper);
        QTRY_VERIFY(!seenA->values.isEmpty() && !seenB->values.isEmpty());
        for (const QString& id : {QStringLiteral("v-n1"), QStringLiteral("v-n2"), QStringLiteral("v-n3")}) {
            const QString patient = QStringLiteral("p-") + id;
            f.patient(patient, QStringLiteral("QV-1") + id.right(1), {});
            askedVisit(f, id, patient, 100, "2026-03-0" + id.right(1));
        }
        settle(f);
        const QList<UpcomingVisit> now = wholeRead();
        QTRY_VERIFY(seenA->values.last() == now && seenB->values.last() == now);
        QVERIFY(seenA->errors.isEmpty() && seenB->errors.isEmpty());
        QCOMPARE(wholeReadsOf(*keeper), 1);
        seenA.reset();
        seenB.reset();
        settle(f);

        // Another connection's commit: the kept list cannot know what it changed.
        {
            qv::test::SqliteFile other(db.path());
            other.exec("UPDATE visits SET deleted_at = 9 WHERE id = 'v-n2'");
        }
        const QList<UpcomingVisit> afterOther = firstOf();
        QCOMPARE(afterOther, wholeRead());
        QVERIFY(!visitIdsOf(afterOther).contains("v-n2"));
        QCOMPARE(wholeReadsOf(*keeper), 2);

        forgetFollowUps(*keeper);
        QCOMPARE(keptEntriesOf(*keeper), 0);
        QCOMPARE(firstOf(), QList<UpcomingVisit>());
        QCOMPARE(keptEntriesOf(*keeper), 0);
    }

    // A whole read of a list of many years is made in parts, each in its own transaction:
    // writes queued meanwhile get the worker between two parts, and the list delivered
    // still takes them in exactly, as it takes a commit made meanwhile by another
    // connection (the parts are read again then).
    void aWholeReadInPartsLetsWritesThroughAndMissesNothing() {
        ClinicFixture f;
        db::ClinicDatabase& db = f.db;
        constexpr int kPatients = 9000;
        QList<db::Patient> patients;
        QList<db::Visit> visits;
        for (int i = 0; i < kPatients; ++i) {
            db::Patient patient = qv::test::syncedRow<db::Patient>(QStringLiteral("p-%1").arg(i), std::nullopt);
            patient.sequence = i + 1;
            patient.patientCode = QStringLiteral("QV-%1").arg(i, 6, 10, QLatin1Char('0'));
            patient.mobile = f.seal(QStringLiteral("98765%1").arg(i, 5, 10, QLatin1Char('0')));
            patient.mobileBi = QStringLiteral("bi-%1").arg(i);
            patient.name = f.seal(QStringLiteral("Patient %1").arg(i));
            patient.source = QStringLiteral("DESKTOP");
            patient.createdAt = 1;
            patients << patient;
            db::Visit visit = qv::test::visitRow(QStringLiteral("v-%1").arg(i), patient.id, kSigned, 100 + i, 101 + i);
            visit.followUpDate = QDate(2026, 1, 1).addDays(i % 700).toString(Qt::ISODate);
            visits << visit;
        }
        qv::test::storeAtOnce(db, patients, visits);
        settle(f);
        // Every value of every follow-up opened: a while on a loaded machine.
        const auto wholeRead = [&db, &f] { return qv::test::waitFor(readUpcoming(db, f.keys), 60'000); };
        const auto sameAsWhole = [&wholeRead](const QList<UpcomingVisit>& seen) {
            QList<UpcomingVisit> whole = wholeRead();
            for (UpcomingVisit& entry : whole) // the counter's read does not open it
                entry.diagnosis = std::nullopt;
            QList<UpcomingVisit> shown = seen;
            for (UpcomingVisit& entry : shown)
                entry.diagnosis = std::nullopt;
            return shown == whole;
        };

        std::mutex lock;
        QStringList started;
        f.statements->watch([&lock, &started](const QString& sql) {
            const std::lock_guard<std::mutex> hold(lock);
            started << sql;
        });
        const std::shared_ptr<FollowUpKeeper> keeper = keepFollowUps();
        auto view = watchUpcoming(db, f.keys, keeper);
        Collector<QList<UpcomingVisit>> seen;
        seen.attach(*view);
        // Queued behind the read's first part: a day moved into a part read already, a
        // patient added there, a visit removed from a part still to come.
        QCoro::Task<int> moved =
            db.rawWrite("UPDATE visits SET follow_up_date = '2026-01-01' WHERE id = 'v-8999'", {}, {&db.visits()});
        f.patient("p-new", "QV-100000", {.name = "Meera Iyer"});
        askedVisit(f, "v-new", "p-new", 50'000, "2026-01-02");
        qv::test::waitFor(std::move(moved), 60'000);
        qv::test::waitFor(db.rawWrite("UPDATE visits SET deleted_at = 7 WHERE id = 'v-8000'", {}, {&db.visits()}),
                          60'000);
        QTRY_VERIFY_WITH_TIMEOUT(!seen.values.isEmpty(), 60'000);
        settle(f);
        QVERIFY(seen.errors.isEmpty());
        QVERIFY(sameAsWhole(seen.values.last()));
        QCOMPARE(seen.values.last().size(), kPatients);
        QCOMPARE(wholeReadsOf(*keeper), 1);
        {
            const std::lock_guard<std::mutex> hold(lock);
            qsizetype firstPart = -1;
            qsizetype lastPart = -1;
            qsizetype firstWrite = -1;
            for (qsizetype i = 0; i < started.size(); ++i) {
                if (started[i].contains(QStringLiteral("newer_visit"))) {
                    if (firstPart < 0)
                        firstPart = i;
                    lastPart = i;
                }
                if (firstWrite < 0 && started[i].startsWith(QStringLiteral("UPDATE visits")))
                    firstWrite = i;
            }
            QVERIFY(firstPart >= 0 && firstWrite > firstPart);
            QVERIFY2(firstWrite < lastPart, "the write waited for the whole read");
        }
        view.reset();

        // Another connection's commit while a new view reads in parts: made as soon as the
        // first part is being read, it goes through when that part's transaction ends.
        std::atomic<bool> partStarted{false};
        f.statements->watch([&partStarted](const QString& sql) {
            if (sql.contains(QStringLiteral("newer_visit")))
                partStarted = true;
        });
        qv::test::SqliteFile other(db.path());
        other.exec("PRAGMA busy_timeout = 20000");
        auto again = watchUpcoming(db, f.keys, keepFollowUps());
        Collector<QList<UpcomingVisit>> seenAgain;
        seenAgain.attach(*again);
        QTRY_VERIFY_WITH_TIMEOUT(partStarted.load(), 60'000);
        other.exec("UPDATE visits SET follow_up_date = '2026-01-03' WHERE id = 'v-8998'");
        QTRY_VERIFY_WITH_TIMEOUT(!seenAgain.values.isEmpty(), 60'000);
        QVERIFY(seenAgain.errors.isEmpty());
        QVERIFY(sameAsWhole(seenAgain.values.last()));
        QVERIFY(visitIdsOf(seenAgain.values.last()).indexOf("v-8998") < 100);
        again.reset();

        // A list let go of while it is read in parts (the session ended) is read no further.
        std::atomic<int> partsRead{0};
        f.statements->watch([&partsRead](const QString& sql) {
            if (sql.contains(QStringLiteral("newer_visit")))
                ++partsRead;
        });
        const std::shared_ptr<FollowUpKeeper> ended = keepFollowUps();
        bool endedDone = false;
        std::optional<QCoro::Task<void>> endedRead;
        {
            // Let go of while its first part waits behind the held worker: a whole read makes six.
            qv::test::ThreadHolds holds;
            holds.holdWorker(db);
            endedRead = readAheadInto(db, f.keys, ended, &endedDone);
            forgetFollowUps(*ended);
            QCOMPARE(partsRead.load(), 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(endedDone, 60'000);
        QCOMPARE(partsRead.load(), 1); // the first part, asked for before the list was let go of
        QCOMPARE(keptEntriesOf(*ended), 0);
    }

    // However many patients a day's writes touch, the connection's log of them stays bounded:
    // past its bound it is emptied under a new generation, the kept list reads whole once and
    // equals a whole read, and later changes are read as changes again.
    void theLogOfChangedPatientsStaysBounded() {
        constexpr int kPatients = 4500; // past the log's bound
        ClinicFixture f;
        db::ClinicDatabase& db = f.db;
        QList<db::Patient> patients;
        QList<db::Visit> visits;
        for (int i = 0; i < kPatients; ++i) {
            patients << qv::test::bulkPatientRow(QStringLiteral("p-%1").arg(i),
                                                 QStringLiteral("QV-%1").arg(i, 6, 10, QLatin1Char('0')),
                                                 QStringLiteral("Patient %1").arg(i), f.keys);
            db::Visit visit =
                qv::test::visitRow(QStringLiteral("v-%1").arg(i), patients.last().id, kSigned, 100 + i, 200 + i);
            visit.followUpDate = QStringLiteral("2026-03-%1").arg(1 + i % 28, 2, 10, QLatin1Char('0'));
            visits << visit;
        }
        qv::test::storeAtOnce(db, patients, visits);
        const auto logged = [&db] {
            return qv::test::waitFor(db.run([](db::Transaction& tx) {
                return tx.rawNumber(QStringLiteral("SELECT count(*) FROM temp.qv_follow_up_changes")).value_or(0);
            }));
        };
        const std::shared_ptr<FollowUpKeeper> keeper = keepFollowUps();
        std::unique_ptr<Watched> seen = watchedOn(f, keeper);
        QTRY_COMPARE_WITH_TIMEOUT(seen->values.size(), 1, 60'000);
        QCOMPARE(seen->values.last().size(), kPatients);
        QCOMPARE(wholeReadsOf(*keeper), 1);

        // Every patient touched in one write: the log names them all until the next read.
        qv::test::waitFor(
            db.rawWrite(QStringLiteral("UPDATE visits SET follow_up_date = '2026-04-01'"), {}, {&db.visits()}));
        QTRY_COMPARE_WITH_TIMEOUT(seen->values.size(), 2, 60'000);
        QCOMPARE(wholeReadsOf(*keeper), 2);
        QCOMPARE(logged(), 0);
        QCOMPARE(visitIdsOf(seen->values.last()), visitIdsOf(qv::test::waitFor(readUpcoming(db, f.keys))));
        QVERIFY(std::all_of(seen->values.last().cbegin(), seen->values.last().cend(),
                            [](const UpcomingVisit& e) { return e.followUpDate == QLatin1String("2026-04-01"); }));

        // A few more: read as changes, the log holding just them.
        for (int i = 0; i < 3; ++i)
            askedVisit(f, QStringLiteral("v-again-%1").arg(i), QStringLiteral("p-%1").arg(i), 10'000 + i, "2026-05-01");
        settle(f);
        QTRY_VERIFY_WITH_TIMEOUT(seen->values.last().first().followUpDate == QLatin1String("2026-04-01") &&
                                     seen->values.last().last().followUpDate == QLatin1String("2026-05-01"),
                                 60'000);
        QCOMPARE(wholeReadsOf(*keeper), 2);
        QCOMPARE(logged(), 3);
        QCOMPARE(visitIdsOf(seen->values.last()), visitIdsOf(qv::test::waitFor(readUpcoming(db, f.keys))));
    }

    // The list read ahead into a keeper (as the workspace does once it has started): views
    // that start while it runs wait for it instead of reading everything again, and a write
    // made meanwhile still reaches them. Enough follow-ups are read that their values are
    // opened off the UI loop, where a value that cannot be opened still fails the read.
    void aReadAheadIsSharedByTheViewsStartedDuringIt() {
        ClinicFixture f;
        db::ClinicDatabase& db = f.db;
        for (int i = 0; i < 300; ++i) {
            const QString patient = QStringLiteral("p-%1").arg(i);
            f.patient(patient, QStringLiteral("QV-%1").arg(i, 6, 10, QLatin1Char('0')), {});
            askedVisit(f, QStringLiteral("v-%1").arg(i), patient, 100 + i,
                       QStringLiteral("2026-03-%1").arg(1 + i % 28, 2, 10, QLatin1Char('0')));
        }
        settle(f);
        const std::shared_ptr<FollowUpKeeper> keeper = keepFollowUps();
        bool aheadDone = false;
        QCoro::Task<void> ahead = readAheadInto(db, f.keys, keeper, &aheadDone);
        std::unique_ptr<Watched> seenA = watchedOn(f, keeper);
        std::unique_ptr<Watched> seenB = watchedOn(f, keeper);
        f.patient("p-late", "QV-999999", {.name = "Meera Iyer"});
        askedVisit(f, "v-late", "p-late", 900, "2026-03-02");
        QTRY_VERIFY_WITH_TIMEOUT(aheadDone, 60'000);
        settle(f);
        auto whole = watchUpcoming(db, f.keys);
        Collector<QList<UpcomingVisit>> seenWhole;
        seenWhole.attach(*whole);
        QTRY_COMPARE_WITH_TIMEOUT(seenWhole.values.size(), 1, 60'000);
        QCOMPARE(seenWhole.values.first().size(), 301);
        // In the order the statement itself sorts by.
        QCOMPARE(visitIdsOf(seenWhole.values.first()), visitIdsOf(qv::test::waitFor(readUpcoming(db, f.keys))));
        QTRY_VERIFY_WITH_TIMEOUT(!seenA->values.isEmpty() && seenA->values.last() == seenWhole.values.first(), 60'000);
        QTRY_VERIFY_WITH_TIMEOUT(!seenB->values.isEmpty() && seenB->values.last() == seenWhole.values.first(), 60'000);
        QCOMPARE(wholeReadsOf(*keeper), 1);
        // Read ahead again: the keeper has its list, nothing is read.
        qv::test::waitFor(readFollowUpsAhead(db, f.keys, keeper));
        QCOMPARE(wholeReadsOf(*keeper), 1);
        seenA.reset();
        seenB.reset();
        settle(f);

        // A patient sealed with other keys, among the many, and another connection's commit:
        // the whole read that follows fails as an error event, on the pool as in place.
        f.patient("p-bad", "QV-888888", qv::test::PatientShape{.sealedUnder = qv::test::otherKeys()});
        askedVisit(f, "v-bad", "p-bad", 950, "2026-03-03");
        settle(f);
        {
            qv::test::SqliteFile other(db.path());
            other.exec("UPDATE visits SET updated_at = updated_at + 1 WHERE id = 'v-0'");
        }
        Collector<QList<UpcomingVisit>> failed;
        auto c = watchUpcoming(db, f.keys, keeper);
        failed.attach(*c);
        QTRY_COMPARE_WITH_TIMEOUT(failed.errors.size(), 1, 60'000);
        QVERIFY(failed.values.isEmpty());
        QCOMPARE(wholeReadsOf(*keeper), 1);
    }
};

QTEST_GUILESS_MAIN(TestFollowUps)
#include "test_follow_ups.moc"
