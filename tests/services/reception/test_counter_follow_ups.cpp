// The counter's follow-up marks and list and the pharmacy's billing queue.

#include "db/sqlite_file.h"
#include "services/reception/counter_fixture.h"
#include "services/reception/reception_printing.h"
#include "services/visit_rows.h"
#include "sync/appliers.h"

#include <QJsonDocument>
#include <QSet>
#include <QTest>

using namespace qv;
using qv::domain::FollowUpMark;
using qv::test::CounterFixture;
using qv::test::PatientShape;
using qv::test::refusalOf;
using qv::test::store;

namespace {

// Stands for the signed status in the tests below. followUpVisit spells the same literal in its
// default argument, so the two have to stay equal.
const QString kSigned = QStringLiteral("SIGNED");
// The user the tablet acts as. The first test marks a second time as "u-doctor", so the audit rows
// show which call wrote them.
const QString kActor = QStringLiteral("u-reception");
// Compared word for word with the refusal. The same text is expected whether the visit is
// tombstoned, has no follow-up day or has an impossible one.
const QString kNotOnList = QStringLiteral("That patient is no longer on the follow-up list.");

// Names its device explicitly, so an audit row written with it must show this text and not the
// default device set in initTestCase.
services::AuditContext tabletContext() {
    return services::AuditContext{kActor, QStringLiteral("Pharmacy · Counter 1 · via LAN")};
}

// A mark uses its visit's id as its own id, so a visit has at most one mark and the lookup needs
// no other key. The return type cannot express "no row", so the tests call this only after a mark
// has succeeded.
db::FollowUpMarkRow markRowOf(CounterFixture& f, const QString& visitId) {
    const auto& marks = f.db.followUpMarks();
    return qv::test::waitFor(f.db.selectOne(marks, db::Query(marks.id.eq(visitId))));
}

// A signed visit of p1 asking for a follow-up on that day.
void followUpVisit(CounterFixture& f, const QString& id, std::optional<QString> day,
                   const QString& status = QStringLiteral("SIGNED"), std::optional<qint64> deletedAt = std::nullopt,
                   const QString& patientId = QStringLiteral("p1")) {
    // The last number is the signing time; the billing queue test reads the same argument back as
    // signedAt.
    db::Visit visit = qv::test::visitRow(id, patientId, status, 100, 200);
    // The day is stored exactly as given, with blanks or as an impossible date. Making sense of it
    // is left to the service under test.
    visit.followUpDate = std::move(day);
    visit.deletedAt = deletedAt;
    store(f.db, f.db.visits(), visit);
}

// A template because follow-ups and billing entries are unrelated types that both carry a visitId.
// The order of the list is kept, so comparing the ids also checks the sorting.
template <typename Entry> QStringList visitIdsOf(const QList<Entry>& list) {
    QStringList ids;
    for (const Entry& entry : list)
        ids << entry.visitId;
    return ids;
}

} // namespace

// Lets an optional string be a column of test data: addColumn and QFETCH need the type to be known
// to Qt's metatype system. The macro has to stand outside any namespace and before the first use
// of the type as a column.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestCounterFollowUps : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test. The default applies to the whole process and is what a
    // context without a device falls back to, which the first test relies on.
    void initTestCase() { services::AuditContext::setDefaultDevice(QStringLiteral("Doctor · test")); }
    // Qt Test calls this before each test function and again before each data row, so the paths
    // are set before that run builds its fixture.
    void init() { qv::test::useTestPaths(); }

    void markingTwiceKeepsTheFirstCreationTime() {
        CounterFixture f;
        f.patient("p1", "SUN-000001");
        followUpVisit(f, "v1", "2026-03-10");

        // The service takes its time from the fixture's clock, which moves only when a test sets
        // it. That is why exact times can be compared below.
        f.now = 1000;
        qv::test::waitFor(f.counter.followUps.markFollowUp(tabletContext(), "v1", FollowUpMark::done));
        f.now = 2000;
        // The second mark differs from the first in time, user, status and device, so each field
        // checked below shows which of the two calls it came from.
        qv::test::waitFor(f.counter.followUps.markFollowUp(
            services::AuditContext{QStringLiteral("u-doctor"), std::nullopt}, "v1", FollowUpMark::notDone));

        const db::FollowUpMarkRow row = markRowOf(f, "v1");
        // Marking again rewrites the same row. Only the creation time survives from the first call
        // (1000); the status, the user and both other times come from the second (2000).
        QCOMPARE(row.createdAt, 1000);
        QCOMPARE(row.status, QStringLiteral("NOT_DONE"));
        QCOMPARE(row.markedAt, 2000);
        QCOMPARE(row.markedByUserId, QStringLiteral("u-doctor"));
        QCOMPARE(row.visitId, QStringLiteral("v1"));
        QCOMPARE(row.patientId, QStringLiteral("p1"));
        QCOMPARE(row.updatedAt, 2000);

        const QList<db::OutboxData> outbox = f.outboxRows();
        // Each mark queues its own change for sync, so the second does not replace the first. Both
        // carry the visit id as entity id, and the later one, at index 1, holds the new status.
        QCOMPARE(outbox.size(), 2);
        for (const db::OutboxData& change : outbox) {
            QCOMPARE(change.entity, QStringLiteral("follow_up_mark"));
            QCOMPARE(change.entityId, QStringLiteral("v1"));
        }
        QCOMPARE(CounterFixture::payloadOf(outbox[1]).value("status").toString(), QStringLiteral("NOT_DONE"));

        const QList<db::ClinicalAuditLog> audits = f.auditRows();
        QCOMPARE(audits.size(), 2);
        QCOMPARE(audits[0].action, QStringLiteral("visit.follow_up_marked"));
        QCOMPARE(audits[0].entity, QStringLiteral("patient"));
        // The audit row names the patient by the clinic's code and not by the row id "p1", and its
        // note holds readable words instead of the stored status.
        QCOMPARE(audits[0].entityId, QStringLiteral("SUN-000001"));
        QCOMPARE(audits[0].note, QStringLiteral("Done"));
        QCOMPARE(audits[0].actorUserId, kActor);
        QCOMPARE(audits[0].device, QStringLiteral("Pharmacy · Counter 1 · via LAN"));
        QCOMPARE(audits[1].note, QStringLiteral("Not done"));
        QCOMPARE(audits[1].actorUserId, QStringLiteral("u-doctor"));
        // The second context had no device, so the process default is recorded.
        QCOMPARE(audits[1].device, QStringLiteral("Doctor · test"));
    }

    void whichVisitsCanBeMarked_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<std::optional<QString>>("day");
        QTest::addColumn<bool>("tombstoned");
        QTest::addColumn<bool>("marked");
        QTest::newRow("signed with a day") << kSigned << std::optional<QString>("2026-03-10") << false << true;
        // Two rules in one row: a visit need not be signed to be marked, and blanks around the day
        // are ignored.
        QTest::newRow("draft with a day") << "DRAFT" << std::optional<QString>(" 2026-03-10 ") << false << true;
        QTest::newRow("signed without a day") << kSigned << std::optional<QString>() << false << false;
        // February has no 30th day, so this text counts as no day at all and the visit is refused
        // like the one above.
        QTest::newRow("not a real day") << kSigned << std::optional<QString>("2026-02-30") << false << false;
        // The status and the day would both do here, so the refusal can come only from the
        // tombstone.
        QTest::newRow("tombstoned visit") << kSigned << std::optional<QString>("2026-03-10") << true << false;
    }
    void whichVisitsCanBeMarked() {
        QFETCH(QString, status);
        QFETCH(std::optional<QString>, day);
        QFETCH(bool, tombstoned);
        QFETCH(bool, marked);
        CounterFixture f;
        f.patient("p1", "SUN-000001");
        followUpVisit(f, "v1", day, status, tombstoned ? std::optional<qint64>(50) : std::nullopt);
        // refusalOf gives an empty optional when the mark succeeds, so a single call serves the
        // accepted and the refused rows.
        const std::optional<services::CounterError> refusal =
            refusalOf(f.counter.followUps.markFollowUp(tabletContext(), "v1", FollowUpMark::done));
        if (marked) {
            QVERIFY(!refusal);
            QCOMPARE(markRowOf(f, "v1").status, QStringLiteral("DONE"));
        } else {
            QVERIFY(refusal);
            // All refused rows get the same status, code and message; the caller is not told which
            // condition failed.
            QCOMPARE(refusal->status(), 404);
            QCOMPARE(refusal->error(), QStringLiteral("NOT_FOUND"));
            QCOMPARE(refusal->message(), kNotOnList);
            // A refusal must leave no trace: nothing queued for sync and no audit row for a mark
            // that was never made.
            QVERIFY(f.outboxRows().isEmpty());
            QVERIFY(f.auditRows().isEmpty());
        }
    }

    void aMarkOverATombstonedOneIsLiveAgain() {
        CounterFixture f;
        // The visit names a patient that has no row. Marking must still work, because it depends
        // on the visit and its day alone.
        followUpVisit(f, "v1", "2026-03-10", kSigned, std::nullopt, "p-not-here");
        // The last argument becomes both the creation time, checked here as 300, and the time of
        // marking, which a later test reads back.
        db::FollowUpMarkRow old = qv::test::markRow("v1", "p-not-here", "DONE", 300);
        old.deletedAt = 400;
        store(f.db, f.db.followUpMarks(), old);

        f.now = 5000;
        qv::test::waitFor(f.counter.followUps.markFollowUp(tabletContext(), "v1", FollowUpMark::notDone));
        const db::FollowUpMarkRow row = markRowOf(f, "v1");
        // The old row is brought back instead of being replaced: its tombstone is cleared, and its
        // creation time stays 300 although the clock says 5000.
        QCOMPARE(row.deletedAt, std::optional<qint64>());
        QCOMPARE(row.createdAt, 300);
        // A number here would tell the receiving side that the mark is deleted. A null and a
        // missing key both pass.
        QVERIFY(!CounterFixture::payloadOf(f.outboxRows().first()).value("deletedAt").isDouble());
        // No patient row: the audit row names none.
        QCOMPARE(f.auditRows().first().entityId, std::optional<QString>());
    }

    void followUpsCarryTheDoctorsNameWhenKnown() {
        CounterFixture f;
        // Visits made by visitRow belong to "doc-1" unless a test sets another doctor, so this
        // user supplies the name expected for v1.
        f.user("doc-1", "Dr. Mehta", "[\"DOCTOR\"]");
        f.patient("p1", "SUN-000001", PatientShape{.ageYears = 40});
        f.patient("p2", "SUN-000002");
        followUpVisit(f, "v1", "2026-03-10");
        db::Visit other = qv::test::visitRow("v2", "p2", kSigned, 100, 200);
        // No user row has this id. The visit must stay in the list with an empty doctor name, not
        // drop out of it.
        other.doctorUserId = QStringLiteral("doc-unknown");
        other.followUpDate = QStringLiteral("2026-03-11");
        store(f.db, f.db.visits(), other);

        // Without either bound the list is not limited by day.
        const QList<services::CounterFollowUp> list =
            qv::test::waitFor(f.counter.followUps.followUps(std::nullopt, std::nullopt));
        QCOMPARE(visitIdsOf(list), (QStringList{"v1", "v2"}));
        QCOMPARE(list[0].doctorName, std::optional<QString>("Dr. Mehta"));
        QCOMPARE(list[0].patientAge, std::optional<QString>("40y"));
        QCOMPARE(list[1].doctorName, std::optional<QString>());

        // Both bounds are inclusive: from the 11th to the 11th returns v2, which falls on that
        // day, and leaves out v1 on the 10th.
        const QList<services::CounterFollowUp> bounded = qv::test::waitFor(
            f.counter.followUps.followUps(QStringLiteral("2026-03-11"), QStringLiteral("2026-03-11")));
        QCOMPARE(visitIdsOf(bounded), QStringList{"v2"});

        // This patient is sealed under keys the counter does not hold. One such row makes the
        // whole list fail, unlike the billing queue, which shows a placeholder. It has to come
        // last, since each later unbounded read in this test would throw too.
        f.patient("p3", "SUN-000003", PatientShape{.sealedUnder = qv::test::otherKeys()});
        followUpVisit(f, "v3", "2026-03-12", kSigned, std::nullopt, "p3");
        QVERIFY_THROWS_EXCEPTION(security::ClinicalCryptoError,
                                 qv::test::waitFor(f.counter.followUps.followUps(std::nullopt, std::nullopt)));
    }

    // A follow-up holds the age, the doctor's name and the mark only when they are known.
    void aFollowUpHoldsOnlyWhatIsKnown() {
        CounterFixture f;
        f.user("doc-1", "Dr. Mehta", "[\"DOCTOR\"]");
        f.patient("p1", "SUN-000001");
        // The bare case: no age, no user row for the doctor and no mark, so each optional field
        // has a reason to be empty.
        db::Visit bareVisit = qv::test::visitRow("v1", "p1", kSigned, 100, 200);
        bareVisit.doctorUserId = QStringLiteral("doc-unknown");
        bareVisit.followUpDate = QStringLiteral("2026-03-10");
        bareVisit.diagnosis = f.seal("never sent");
        store(f.db, f.db.visits(), bareVisit);
        f.patient("p2", "SUN-000002", PatientShape{.ageYears = 41});
        db::Visit fullVisit = qv::test::visitRow("v2", "p2", kSigned, 100, 200);
        fullVisit.followUpDate = QStringLiteral("2026-03-11");
        fullVisit.diagnosis = f.seal("never sent");
        store(f.db, f.db.visits(), fullVisit);
        // The time does not fit in 32 bits and is not a multiple of 1000, so a value cut short or
        // rounded on its way through the service would fail the comparison below.
        store(f.db, f.db.followUpMarks(), qv::test::markRow("v2", "p2", "DONE", 1'759'999'999'123));

        const QList<services::CounterFollowUp> list =
            qv::test::waitFor(f.counter.followUps.followUps(std::nullopt, std::nullopt));
        QCOMPARE(visitIdsOf(list), (QStringList{"v1", "v2"}));
        const services::CounterFollowUp& bare = list[0];
        QCOMPARE(bare.patientCode, QStringLiteral("SUN-000001"));
        // The doctor's id is passed on even when no name can be found for it.
        QCOMPARE(bare.doctorUserId, QStringLiteral("doc-unknown"));
        QCOMPARE(bare.followUpDate, QStringLiteral("2026-03-10"));
        QCOMPARE(bare.patientAge, std::optional<QString>());
        QCOMPARE(bare.doctorName, std::optional<QString>());
        // The mark and its time go together: an unmarked visit has neither.
        QVERIFY(!bare.mark);
        QCOMPARE(bare.markedAt, std::optional<qint64>());

        const services::CounterFollowUp& full = list[1];
        QCOMPARE(full.patientAge, std::optional<QString>("41y"));
        QCOMPARE(full.doctorName, std::optional<QString>("Dr. Mehta"));
        QVERIFY(full.mark == std::optional<FollowUpMark>(FollowUpMark::done));
        QCOMPARE(full.markedAt, std::optional<qint64>(1'759'999'999'123));
    }

    void whoIsInTheBillingQueue_data() {
        QTest::addColumn<QString>("visitStatus");
        QTest::addColumn<bool>("visitTombstoned");
        QTest::addColumn<QString>("billStatus"); // empty: no bill
        QTest::addColumn<std::optional<QString>>("paymentMode");
        QTest::addColumn<bool>("billTombstoned");
        QTest::addColumn<bool>("listed");
        using Mode = std::optional<QString>;
        QTest::newRow("no bill") << kSigned << false << "" << Mode() << false << true;
        // A draft bill settles nothing, so the visit goes on waiting.
        QTest::newRow("draft bill") << kSigned << false << "DRAFT" << Mode() << false << true;
        QTest::newRow("paid in cash") << kSigned << false << "PAID" << Mode("CASH") << false << false;
        // Paying later also takes the visit out of the queue. The bill's status decides, not
        // whether the money has come in.
        QTest::newRow("paid later, owed") << kSigned << false << "PAID" << Mode("PAY_LATER") << false << false;
        // A cancelled bill counts as none, so the visit needs billing again.
        QTest::newRow("cancelled bill") << kSigned << false << "CANCELLED" << Mode() << false << true;
        // The same bill as "paid in cash", but tombstoned: it no longer counts and the visit is
        // back in the queue.
        QTest::newRow("tombstoned paid bill") << kSigned << false << "PAID" << Mode("CASH") << true << true;
        // These last two rows have no bill, so only the visit can keep them out: it must be both
        // live and signed.
        QTest::newRow("tombstoned visit") << kSigned << true << "" << Mode() << false << false;
        QTest::newRow("draft visit") << "DRAFT" << false << "" << Mode() << false << false;
    }
    void whoIsInTheBillingQueue() {
        QFETCH(QString, visitStatus);
        QFETCH(bool, visitTombstoned);
        QFETCH(QString, billStatus);
        QFETCH(std::optional<QString>, paymentMode);
        QFETCH(bool, billTombstoned);
        CounterFixture f;
        f.patient("p1", "SUN-000001");
        db::Visit visit = qv::test::visitRow("v1", "p1", visitStatus, 100, 200);
        if (visitTombstoned)
            visit.deletedAt = 300;
        store(f.db, f.db.visits(), visit);
        if (!billStatus.isEmpty()) {
            db::Bill bill = qv::test::billRow("b1", "v1", billStatus);
            bill.paymentMode = paymentMode;
            // An empty optional never equals a string, so rows without a payment mode skip this.
            // The pay-later row is given no payment time either, and must still leave the queue.
            if (paymentMode == QStringLiteral("CASH"))
                bill.paidAt = 250;
            if (billTombstoned)
                bill.deletedAt = 260;
            store(f.db, f.db.bills(), bill);
        }
        const QList<services::AwaitingBill> queue = qv::test::waitFor(f.counter.billingQueue.awaitingBilling());
        QFETCH(bool, listed);
        QCOMPARE(visitIdsOf(queue), listed ? QStringList{"v1"} : QStringList{});
    }

    void billingQueueEntriesAndTheirFallbacks() {
        CounterFixture f;
        f.user("doc-1", "Dr. Mehta", "[\"DOCTOR\"]");
        f.patient("p1", "SUN-000001", PatientShape{.name = "Asha Rao"});
        f.patient("p-locked", "SUN-000002", PatientShape{.sealedUnder = qv::test::otherKeys()});
        // The INFO flag is stored before the CRITICAL one, so a list in order of insertion would
        // not match the expected flags.
        f.flag("f-info", "p1", "Diabetic");
        f.flag("f-crit", "p1", "Penicillin allergy");
        // flag() writes WARNING; make one CRITICAL and one INFO to see the order.
        qv::test::waitFor(f.db.rawWrite("UPDATE patient_flags SET severity = 'INFO' WHERE id = 'f-info'", {}, {}));
        qv::test::waitFor(f.db.rawWrite("UPDATE patient_flags SET severity = 'CRITICAL' WHERE id = 'f-crit'", {}, {}));
        f.session("s1", "doc-1", "2026-03-01");
        f.token("t1", "s1", 12, "p1", "COMPLETED", std::nullopt, 99); // tombstoned: the number still shows

        db::Visit full = qv::test::visitRow("v-full", "p1", kSigned, 100, 3000);
        full.tokenId = QStringLiteral("t1");
        full.diagnosis = f.seal("Viral fever");
        full.notes = f.seal("Fluids");
        // The blanks are there to be trimmed; the entry must show the bare day.
        full.followUpDate = QStringLiteral(" 2026-03-10 ");
        full.suggestedAmountPaise = 50000;
        store(f.db, f.db.visits(), full);
        // Four items are stored and the fourth is tombstoned, so the expected medicine count is 3.
        for (int i = 1; i <= 4; ++i) {
            db::PrescriptionItem item = qv::test::itemRow(QStringLiteral("i%1").arg(i), "v-full", i, f.seal("Med"));
            if (i == 4)
                item.deletedAt = 10;
            store(f.db, f.db.prescriptionItems(), item);
        }

        // Everything this visit refers to is absent: its patient, its doctor and its token have no
        // rows. Its day is impossible and its diagnosis is sealed under other keys. It must still
        // be listed, so that a visit can be billed before the rest arrives.
        db::Visit arriving = qv::test::visitRow("v-arriving", "p-not-synced", kSigned, 100, 1000);
        arriving.doctorUserId = QStringLiteral("doc-gone");
        arriving.tokenId = QStringLiteral("t-missing");
        arriving.followUpDate = QStringLiteral("2026-02-30");
        arriving.diagnosis = f.seal("x", qv::test::otherKeys());
        store(f.db, f.db.visits(), arriving);
        // The visits are stored with signing times 3000, 1000 and 2000, so the order expected
        // below can come only from sorting.
        store(f.db, f.db.visits(), qv::test::visitRow("v-locked", "p-locked", kSigned, 100, 2000));

        const QList<services::AwaitingBill> queue = qv::test::waitFor(f.counter.billingQueue.awaitingBilling());
        QCOMPARE(visitIdsOf(queue), (QStringList{"v-arriving", "v-locked", "v-full"})); // oldest signed first

        // Each gap falls back on its own: the patient gets a placeholder name and an empty code,
        // the doctor an empty name, and the token, day and unreadable diagnosis become empty
        // optionals. None of them raises an error.
        QCOMPARE(queue[0], (services::AwaitingBill{.visitId = "v-arriving",
                                                   .patientId = "p-not-synced",
                                                   .patientName = "Patient record still arriving",
                                                   .patientCode = QString(),
                                                   .patientKnown = false,
                                                   .tokenNumber = std::nullopt,
                                                   .doctorUserId = "doc-gone",
                                                   .flags = {},
                                                   .doctorName = QString(),
                                                   .diagnosis = std::nullopt,
                                                   .notes = std::nullopt,
                                                   .followUpDate = std::nullopt,
                                                   .suggestedAmountPaise = std::nullopt,
                                                   .signedAt = 1000,
                                                   .medicineCount = 0}));

        // patientKnown says that the patient's row exists, not that it can be read. Here the row
        // is present and only its sealed name cannot be opened, which gives a different
        // placeholder from the one above.
        QCOMPARE(queue[1].patientName, QStringLiteral("Patient record cannot be read here"));
        QCOMPARE(queue[1].patientKnown, true);

        QCOMPARE(queue[2], (services::AwaitingBill{.visitId = "v-full",
                                                   .patientId = "p1",
                                                   .patientName = "Asha Rao",
                                                   .patientCode = "SUN-000001",
                                                   .patientKnown = true,
                                                   .tokenNumber = 12,
                                                   .doctorUserId = "doc-1",
                                                   .flags = {{"f-crit", "ALLERGY", "Penicillin allergy", "CRITICAL"},
                                                             {"f-info", "ALLERGY", "Diabetic", "INFO"}},
                                                   .doctorName = "Dr. Mehta",
                                                   .diagnosis = QString("Viral fever"),
                                                   .notes = QString("Fluids"),
                                                   .followUpDate = QString("2026-03-10"),
                                                   .suggestedAmountPaise = 50000,
                                                   .signedAt = 3000,
                                                   .medicineCount = 3}));
    }

    // The queue is kept between polls of an unchanged clinic, and every change of what it
    // shows (each of the tables it reads, written by this program, by a pull or by another
    // connection) makes the next read equal to that of a counter that never read before.
    void theKeptBillingQueueFollowsEveryChangeItShows_data() {
        // The text is both the row's name and the key of the if chain in the test, so the two
        // spellings must match. A name without a branch changes nothing and fails the check that
        // the change shows.
        QTest::addColumn<QString>("change");
        for (const char* change :
             {"a visit signed", "a visit's diagnosis", "a bill paid", "a paid bill pulled",
              "a prescription item removed", "a token renumbered", "a patient renamed", "a flag added",
              "a doctor renamed", "a commit by another connection", "a bill paid by another connection",
              "a flag removed by another connection", "a doctor renamed by another connection"})
            QTest::newRow(change) << QString::fromLatin1(change);
    }
    void theKeptBillingQueueFollowsEveryChangeItShows() {
        QFETCH(QString, change);
        CounterFixture f;
        // The starting data gives each change something to act on: v1 has a token, a flag, a
        // diagnosis and two items, and v2 has a draft bill. Both visits are in the queue at first.
        f.user("doc-1", "Dr. Mehta", "[\"DOCTOR\"]");
        f.patient("p1", "SUN-000001", PatientShape{.name = "Asha Rao"});
        f.patient("p2", "SUN-000002", PatientShape{.name = "Bhavesh"});
        f.flag("f1", "p1", "Diabetic");
        f.session("s1", "doc-1", "2026-03-01");
        f.token("t1", "s1", 4, "p1", "COMPLETED");
        db::Visit first = qv::test::visitRow("v1", "p1", kSigned, 100, 1000);
        first.tokenId = QStringLiteral("t1");
        first.diagnosis = f.seal("Viral fever");
        store(f.db, f.db.visits(), first);
        store(f.db, f.db.prescriptionItems(), qv::test::itemRow("i1", "v1", 1, f.seal("Paracetamol")));
        store(f.db, f.db.prescriptionItems(), qv::test::itemRow("i2", "v1", 2, f.seal("ORS")));
        store(f.db, f.db.visits(), qv::test::visitRow("v2", "p2", kSigned, 100, 2000));
        store(f.db, f.db.bills(), qv::test::billRow("b2", "v2", "DRAFT"));

        // Builds a second set of services on the same database, keys and clock. It has read
        // nothing before, so its queue must come from the tables as they are now, which makes it
        // the reference for the counter that keeps its list.
        const auto fresh = [&f] {
            services::ReceptionServices other{services::ReceptionInputs{.db = &f.db,
                                                                        .keys = f.keys,
                                                                        .tenantId = qv::test::kTenant,
                                                                        .clinicCode = QStringLiteral("SUN"),
                                                                        .clinicName = QStringLiteral("Sunrise Clinic"),
                                                                        .enqueue = f.enqueue,
                                                                        .clock = f.clock}};
            return qv::test::waitFor(other.billingQueue.awaitingBilling());
        };
        // This handle is held to the end of the test and compared again after the change, so it
        // must go on showing the old list; a later read may not alter that list in place.
        const auto kept = qv::test::waitFor(f.counter.billingQueue.keptAwaitingBilling());
        QCOMPARE(*kept, fresh());
        // Nothing changed: the same list, not one made again.
        QCOMPARE(qv::test::waitFor(f.counter.billingQueue.keptAwaitingBilling()), kept);

        // Callers name the table their statement writes, and it has to be the right one for the
        // case to test what its name says. The raw updates in the previous test name none, but
        // they run before the first read of any queue.
        const auto sql = [&f](const QString& text, const db::DbValues& args, const db::TableBase* table) {
            qv::test::waitFor(f.db.rawWrite(text, args, {table}));
        };
        if (change == "a visit signed") {
            store(f.db, f.db.visits(), qv::test::visitRow("v3", "p2", kSigned, 100, 3000));
        } else if (change == "a visit's diagnosis") {
            // The new text is sealed like the old one, because the queue opens the diagnosis when
            // it builds an entry.
            sql("UPDATE visits SET diagnosis = ? WHERE id = 'v1'", {f.seal("Dengue")}, &f.db.visits());
        } else if (change == "a bill paid") {
            // Turns v2's draft bill into a paid one, so v2 leaves the queue and only v1 remains.
            sql("UPDATE bills SET status = 'PAID' WHERE id = 'b2'", {}, &f.db.bills());
        } else if (change == "a paid bill pulled") {
            // A change in the form the sync applier takes: an envelope with id, times and the row
            // itself. Visit v1 had no bill, so a paid one arriving this way must take it out of
            // the queue without any call to the counter.
            const QJsonObject pulled{{"id", "b-pulled"},
                                     {"updatedAt", 10},
                                     {"deletedAt", QJsonValue()},
                                     {"row", QJsonObject{{"id", "b-pulled"},
                                                         {"tenantId", qv::test::kTenant},
                                                         {"visitId", "v1"},
                                                         {"patientId", "p1"},
                                                         {"billNumber", "SUN-9"},
                                                         {"year", 2026},
                                                         {"sequence", 9},
                                                         {"amountSource", "DOCTOR"},
                                                         {"status", "PAID"},
                                                         {"createdAt", 1}}}};
            // The lambda copies this pointer, not the database. The fixture outlives the
            // transaction, because waitFor holds the test until it is finished.
            const db::ClinicDatabase* d = &f.db;
            qv::test::waitFor(f.db.transaction(
                [d, pulled](db::Transaction& tx) { sync::appliers::applyChange(tx, *d, "bill", pulled); }));
        } else if (change == "a prescription item removed") {
            // Setting the deletion time lowers v1's medicine count from 2 to 1; the visit itself
            // stays untouched.
            sql("UPDATE prescription_items SET deleted_at = 5 WHERE id = 'i2'", {}, &f.db.prescriptionItems());
        } else if (change == "a token renumbered") {
            // Only the token row changes, from 4 to 9, so the queue has to follow tokens and not
            // just visits and bills.
            sql("UPDATE tokens SET number = 9 WHERE id = 't1'", {}, &f.db.tokens());
        } else if (change == "a patient renamed") {
            sql("UPDATE patients SET name = ? WHERE id = 'p2'", {f.seal("Bhavesh Iyer")}, &f.db.patients());
        } else if (change == "a flag added") {
            // Patient p2 had no flags, so v2's entry goes from an empty flag list to one flag.
            f.flag("f2", "p2", "Asthma");
        } else if (change == "a doctor renamed") {
            sql("UPDATE users SET name = ? WHERE id = 'doc-1'", {f.seal("Dr. A. Mehta")}, &f.db.users());
        } else if (change == "a commit by another connection") {
            // Opens the same file on a separate connection. The write does not pass through f.db,
            // so no call made there can announce it, and the counter has to notice the commit from
            // the database itself.
            qv::test::SqliteFile other(f.db.path());
            other.exec("UPDATE visits SET suggested_amount_paise = 777 WHERE id = 'v2'");
        } else if (change == "a bill paid by another connection") {
            qv::test::SqliteFile other(f.db.path());
            // The same change as "a bill paid", but from outside: v2 must leave the queue here as
            // well.
            other.exec("UPDATE bills SET status = 'PAID' WHERE id = 'b2'");
        } else if (change == "a flag removed by another connection") {
            qv::test::SqliteFile other(f.db.path());
            // Tombstones v1's only flag, so its entry must come back with an empty flag list.
            other.exec("UPDATE patient_flags SET deleted_at = 5 WHERE id = 'f1'");
        } else if (change == "a doctor renamed by another connection") {
            // The doctor's name becomes the sealed bytes of another field.
            qv::test::SqliteFile other(f.db.path());
            other.exec("UPDATE users SET name = (SELECT name FROM patients WHERE id = 'p2') WHERE id = 'doc-1'");
        }
        // The reference is read after the change. It must first differ from the kept list, or the
        // case would prove nothing; then the counter that already holds a list must return the
        // same as the reference.
        const QList<services::AwaitingBill> after = fresh();
        QVERIFY2(after != *kept, "the change shows in the queue");
        QCOMPARE(qv::test::waitFor(f.counter.billingQueue.awaitingBilling()), after);
    }
};

// Runs the tests with a core application only, so no display is needed. The moc include below is
// required because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestCounterFollowUps)
#include "test_counter_follow_ups.moc"
