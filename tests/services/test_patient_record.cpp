// One patient's record: visits with their lines, amendments, tokens, bills and
// substitutions, the latest consent, the next visit asked for, and the live form.

#include "services/live_collector.h"
#include "services/visit_rows.h"

#include "services/patient_reader.h"
#include "services/substitutions.h"

#include <QTest>

using namespace qv;
using namespace qv::services;
using qv::test::ClinicFixture;
using qv::test::Collector;
using qv::test::settle;
using qv::test::store;

namespace {

// Status words as the rows store them. The same two constants go into stored visits and into
// entries built by hand, so both kinds of test compare against one spelling.
const QString kSigned = QStringLiteral("SIGNED");
const QString kDraft = QStringLiteral("DRAFT");

// Waits for the asynchronous read to finish, so a test can use the result at once. The result is
// empty when the patient is absent; tests that dereference it directly must have stored a live
// patient first.
std::optional<PatientRecord> recordOf(ClinicFixture& f, const QString& patientId) {
    return qv::test::waitFor(readPatientRecord(f.db, f.keys, patientId));
}

// Builds an entry without a database. Everything except the status and the follow-up text stays at
// its default, so the id is the same in all of them and only these two values tell entries apart.
VisitEntry entry(const QString& status, std::optional<QString> followUpDate) {
    VisitEntry e;
    e.status = status;
    e.followUpDate = std::move(followUpDate);
    return e;
}

} // namespace

// Data columns and QFETCH carry their values through QMetaType, which has to know these optional
// types. The macro must stand outside any namespace, so these lines cannot move into the anonymous
// one above.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<NextVisit>)

class TestPatientRecord : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so every run
    // sets its paths before it creates a fixture.
    void init() { qv::test::useTestPaths(); }

    // Covers two ways to be absent: no row at all, and a row with a deletion time. The visit
    // stored for p-gone shows that existing visits do not bring a tombstoned patient back.
    void missingOrTombstonedPatientIsAbsent() {
        ClinicFixture f;
        f.patient("p-gone", "QV-000002", qv::test::PatientShape{.deletedAt = 5});
        store(f.db, f.db.visits(), qv::test::visitRow("v1", "p-gone", kSigned, 10, 20));
        QVERIFY(!recordOf(f, "p-missing"));
        QVERIFY(!recordOf(f, "p-gone"));
    }

    // Builds one patient with three live visits that differ in what they have, adds rows that must
    // be left out, then checks the order and content of the result. Visits are stored oldest first
    // but expected newest first, so insertion order cannot give the right answer.
    void visitsNewestFirstWithLinesAmendmentsAndTokens() {
        ClinicFixture f;
        f.patient("p1", "QV-000001",
                  qv::test::PatientShape{.name = "Asha Rao", .dob = "1990-05-01", .address = "12 Lake Rd"});
        f.flag("f1", "p1", "Penicillin");
        // Must not show up: the check further down expects exactly one flag, Penicillin.
        f.flag("f-old", "p1", "Gone", 3);
        f.session("s1", "doc-1", "2026-01-01");
        // Number 7 is what the middle visit must still report although this token is tombstoned.
        f.token("t-gone", "s1", 7, "p1", "COMPLETED", std::nullopt, 99);

        // Oldest: signed, never amended, its token row is missing.
        db::Visit old = qv::test::visitRow("v-old", "p1", kSigned, 100, 150);
        // No token with this id is ever stored. The visit must still be read, just without a token
        // number.
        old.tokenId = QStringLiteral("t-missing");
        old.chiefComplaint = f.seal("Cough");
        old.vitals = f.seal("BP 120/80");
        old.diagnosis = f.seal("Cold");
        old.notes = f.seal("Rest");
        old.followUpDate = QStringLiteral("2026-01-10");
        old.suggestedAmountPaise = 30000;
        store(f.db, f.db.visits(), old);
        // A revision that records the signing itself is not an amendment, so v-old ends up with
        // none.
        store(f.db, f.db.visitRevisions(), qv::test::revisionRow("r0", "v-old", kSigned, 150));

        // Middle: signed and amended twice (a third amendment was tombstoned); its token
        // was tombstoned and keeps its number.
        db::Visit mid = qv::test::visitRow("v-mid", "p1", kSigned, 200, 250);
        mid.tokenId = QStringLiteral("t-gone");
        store(f.db, f.db.visits(), mid);
        // Four revisions follow for v-mid: one SIGNED, two live AMENDED and one tombstoned
        // AMENDED. Only r2 and r3 count, which gives the expected two amendments.
        store(f.db, f.db.visitRevisions(), qv::test::revisionRow("r1", "v-mid", kSigned, 250));
        store(f.db, f.db.visitRevisions(), qv::test::revisionRow("r2", "v-mid", "AMENDED", 260));
        store(f.db, f.db.visitRevisions(), qv::test::revisionRow("r3", "v-mid", "AMENDED", 270));
        db::VisitRevision removed = qv::test::revisionRow("r4", "v-mid", "AMENDED", 280);
        removed.deletedAt = 290;
        store(f.db, f.db.visitRevisions(), removed);
        // Stored before i1 although its sequence number is 2. The result must list Paracetamol
        // first, so lines cannot simply come back in the order they were written.
        db::PrescriptionItem second = qv::test::itemRow("i2", "v-mid", 2, f.seal("Cetirizine"));
        second.quantity = 10;
        second.timing = QStringLiteral("1-0-1");
        second.mealRelation = QStringLiteral("AFTER_FOOD");
        second.durationDays = 5;
        second.instructions = f.seal("with water");
        store(f.db, f.db.prescriptionItems(), second);
        store(f.db, f.db.prescriptionItems(), qv::test::itemRow("i1", "v-mid", 1, f.seal("Paracetamol")));
        db::PrescriptionItem dropped = qv::test::itemRow("i3", "v-mid", 3, f.seal("Dropped"));
        dropped.deletedAt = 260;
        store(f.db, f.db.prescriptionItems(), dropped);

        // Newest: a draft without a signing time; its creation time is the record's last visit.
        store(f.db, f.db.visits(), qv::test::visitRow("v-new", "p1", kDraft, 300));
        // Other patients' and tombstoned visits stay out.
        db::Visit tombstoned = qv::test::visitRow("v-dead", "p1", kSigned, 400, 410);
        // Signed at 410, this visit would become the newest and move the last visit from 300 to
        // 410 if it were let through. The other patient's visit would do the same with 510.
        tombstoned.deletedAt = 420;
        store(f.db, f.db.visits(), tombstoned);
        f.patient("p2", "QV-000002");
        store(f.db, f.db.visits(), qv::test::visitRow("v-other", "p2", kSigned, 500, 510));

        const std::optional<PatientRecord> record = recordOf(f, "p1");
        QVERIFY(record);
        QCOMPARE(record->summary.name, QStringLiteral("Asha Rao"));
        QCOMPARE(record->summary.address, QStringLiteral("12 Lake Rd"));
        // The draft has no signing time, so its creation time 300 counts. It is later than the 250
        // and 150 at which the signed visits were signed.
        QCOMPARE(record->summary.lastVisitAt, 300);
        QCOMPARE(record->summary.flags.size(), 1);
        QCOMPARE(record->summary.flags.first().label, QStringLiteral("Penicillin"));
        QVERIFY(!record->consent);

        QCOMPARE(record->visits.size(), 3);
        const VisitEntry& newest = record->visits[0];
        QCOMPARE(newest.at, 300);
        QVERIFY(!newest.isSigned());
        QVERIFY(newest.lines.isEmpty() && newest.amendments.isEmpty() && newest.substitutions.isEmpty());
        QVERIFY(!newest.tokenNumber);

        const VisitEntry& middle = record->visits[1];
        // The signing time 250, not the creation time 200, dates a signed visit.
        QCOMPARE(middle.at, 250);
        QVERIFY(middle.isSigned());
        QCOMPARE(middle.amendments.size(), 2);
        QCOMPARE(middle.tokenNumber, 7);
        QCOMPARE(middle.lines.size(), 2);
        // The outer parentheses are needed: without them the preprocessor would split the braced
        // list at its commas into extra macro arguments. The empty braces stand for the details
        // that i1 was stored without.
        QCOMPARE(middle.lines[0], (PrescribedLine{QStringLiteral("Paracetamol"), {}, {}, {}, {}, {}}));
        QCOMPARE(middle.lines[1], (PrescribedLine{QStringLiteral("Cetirizine"), 10, QStringLiteral("1-0-1"), 5,
                                                  QStringLiteral("with water"), QStringLiteral("AFTER_FOOD")}));

        QCOMPARE(newest.id, QStringLiteral("v-new"));
        // Compared as one value, so fields left at their defaults here are expectations too, such
        // as the unset token number. The doctor is not set on the row above; it comes from the
        // visitRow helper.
        VisitEntry expectedOld;
        expectedOld.id = QStringLiteral("v-old");
        expectedOld.at = 150;
        expectedOld.doctorUserId = QStringLiteral("doc-1");
        expectedOld.status = kSigned;
        expectedOld.complaint = QStringLiteral("Cough");
        expectedOld.vitals = QStringLiteral("BP 120/80");
        expectedOld.diagnosis = QStringLiteral("Cold");
        expectedOld.notes = QStringLiteral("Rest");
        expectedOld.followUpDate = QStringLiteral("2026-01-10");
        expectedOld.suggestedAmountPaise = 30000;
        QCOMPARE(record->visits[2], expectedOld);
    }

    // Each row gives the bills of one visit and what the visit should show. A total appears only
    // for a live PAID bill, while the remark comes from whichever live bill is chosen, whatever
    // its status.
    void billOutcome_data() {
        QTest::addColumn<QStringList>("statuses"); // one live bill per word, created in this order
        QTest::addColumn<bool>("firstTombstoned");
        QTest::addColumn<std::optional<qint64>>("paidTotal");
        QTest::addColumn<std::optional<QString>>("remarks");
        using Total = std::optional<qint64>;
        using Text = std::optional<QString>;
        QTest::newRow("paid") << QStringList{"PAID"} << false << Total(5000) << Text("remark b0");
        QTest::newRow("draft") << QStringList{"DRAFT"} << false << Total() << Text("remark b0");
        QTest::newRow("cancelled") << QStringList{"CANCELLED"} << false << Total() << Text("remark b0");
        QTest::newRow("tombstoned paid") << QStringList{"PAID"} << true << Total() << Text();
        // The draft b1 is created at 101, after the paid b0 at 100, yet b0 supplies both the total
        // and the remark. Being paid outranks being newer.
        QTest::newRow("paid beats a newer draft")
            << QStringList{"PAID", "DRAFT"} << false << Total(5000) << Text("remark b0");
        // With no paid bill the later creation time decides: b1 at 101 wins over b0 at 100. Its
        // 5001 stays hidden because it is not paid.
        QTest::newRow("newest of two drafts") << QStringList{"DRAFT", "DRAFT"} << false << Total() << Text("remark b1");
    }
    void billOutcome() {
        QFETCH(QStringList, statuses);
        QFETCH(bool, firstTombstoned);
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        store(f.db, f.db.visits(), qv::test::visitRow("v1", "p1", kSigned, 10, 20));
        // The index makes each bill recognisable: bill 1 gets id b1, creation time 101, total 5001
        // and the text "remark b1". The expected columns rely on this numbering.
        for (qsizetype i = 0; i < statuses.size(); ++i) {
            const QString id = QStringLiteral("b%1").arg(i);
            db::Bill bill = qv::test::billRow(id, "v1", statuses[i], 100 + i);
            bill.totalPaise = 5000 + i;
            bill.pharmacistRemarks = f.seal(QStringLiteral("remark ") + id);
            // Only the first bill can be tombstoned, which is why the flag is a single column.
            if (i == 0 && firstTombstoned)
                bill.deletedAt = 50;
            store(f.db, f.db.bills(), bill);
        }
        // Dereferencing is fine because p1 was stored above. value(0) returns a default entry for
        // an empty list, where indexing would be out of range.
        const VisitEntry visit = recordOf(f, "p1")->visits.value(0);
        QTEST(visit.paidTotalPaise, "paidTotal");
        QTEST(visit.pharmacistRemarks, "remarks");
    }

    // Values sealed under another tenant's keys must not make the read fail. Required texts are
    // replaced by a fixed notice, optional ones become unset, and the mobile number becomes an
    // empty string.
    void unreadableValuesFallBackAndNeverFail() {
        ClinicFixture f;
        const security::TenantKeys other = qv::test::otherKeys();
        f.patient("p1", "QV-000001",
                  qv::test::PatientShape{.dob = "1990-01-01", .address = "Somewhere", .sealedUnder = other});
        f.flag("f1", "p1", "Hidden", std::nullopt, other);
        db::Visit visit = qv::test::visitRow("v1", "p1", kSigned, 10, 20);
        visit.diagnosis = f.seal("Flu", other);
        // Plain bytes that were never sealed, in contrast to the diagnosis, which is properly
        // sealed but under the wrong keys. Both must end as an unset value.
        visit.notes = QByteArray("short");
        store(f.db, f.db.visits(), visit);
        db::PrescriptionItem item = qv::test::itemRow("i1", "v1", 1, f.seal("Secret", other));
        item.instructions = f.seal("Hidden", other);
        store(f.db, f.db.prescriptionItems(), item);
        db::Bill bill = qv::test::billRow("b1", "v1", "DRAFT");
        bill.pharmacistRemarks = f.seal("x", other);
        store(f.db, f.db.bills(), bill);

        const std::optional<PatientRecord> record = recordOf(f, "p1");
        QVERIFY(record);
        // The name always has something to display, so it gets the notice; the date of birth and
        // address below can simply be missing.
        QCOMPARE(record->summary.name, kCannotBeReadHere);
        QCOMPARE(record->summary.mobile, QString());
        QVERIFY(!record->summary.dob && !record->summary.address);
        QCOMPARE(record->summary.flags.first().label, kCannotBeReadHere);
        const VisitEntry& v = record->visits.first();
        QVERIFY(!v.diagnosis && !v.notes && !v.pharmacistRemarks);
        // The line itself is kept, so a reader can see that something was prescribed even though
        // the medicine cannot be shown.
        QCOMPARE(v.lines.first().medicine, kCannotBeReadHere);
        QVERIFY(!v.lines.first().instructions);
    }

    // Four consents compete by the time they were given: 100, 300, 500 and 900. The one at 500 is
    // tombstoned and the one at 900 belongs to another patient, so 300 wins.
    void newestConsentByGivenTime() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        store(f.db, f.db.patientConsents(), qv::test::consentRow("c-old", "p1", "RECEPTION", 100));
        db::PatientConsent withdrawn = qv::test::consentRow("c-new", "p1", "PATIENT_QR", 300);
        withdrawn.withdrawnAt = 400;
        store(f.db, f.db.patientConsents(), withdrawn);
        db::PatientConsent removed = qv::test::consentRow("c-removed", "p1", "COUNTER", 500);
        removed.deletedAt = 600;
        store(f.db, f.db.patientConsents(), removed);
        store(f.db, f.db.patientConsents(), qv::test::consentRow("c-other", "p-else", "COUNTER", 900));

        // Withdrawing a consent does not bring the older one from 100 back. The newest is still
        // returned and carries its withdrawal time 400.
        QCOMPARE(recordOf(f, "p1")->consent, (ConsentEntry{QStringLiteral("PATIENT_QR"), 300, 400}));
    }

    // The lists are newest first, as in a record. In the expected value the flag is false when the
    // newest visit supplied the date and true when an older one did; the day is in canonical form
    // and the last member is the visit it came from.
    void nextVisit_data() {
        QTest::addColumn<QList<VisitEntry>>("visits");
        QTest::addColumn<std::optional<NextVisit>>("expected");
        const VisitEntry asksMarch = entry(kSigned, QStringLiteral("2026-03-05"));
        const VisitEntry asksSpaced = entry(kDraft, QStringLiteral(" 2026-04-01 "));
        const VisitEntry none = entry(kSigned, std::nullopt);
        // Well formed, but February has no 30th day, so this must be passed over like a missing
        // date.
        const VisitEntry notReal = entry(kSigned, QStringLiteral("2026-02-30"));
        // The optional holds a value here, an empty string, unlike the entry above that holds
        // none. Neither counts as a date.
        const VisitEntry blank = entry(kDraft, QString());
        QTest::newRow("from the newest") << QList<VisitEntry>{asksMarch, asksSpaced}
                                         << std::optional<NextVisit>(NextVisit{false, "2026-03-05", asksMarch});
        QTest::newRow("a draft counts, canonical day, text kept")
            << QList<VisitEntry>{asksSpaced} << std::optional<NextVisit>(NextVisit{false, "2026-04-01", asksSpaced});
        QTest::newRow("newest without one")
            << QList<VisitEntry>{none, asksMarch} << std::optional<NextVisit>(NextVisit{true, "2026-03-05", asksMarch});
        // The first two entries are skipped and the third supplies the day. The flag is true
        // because the newest visit did not give a usable one, even though it had some text.
        QTest::newRow("newest not a real day") << QList<VisitEntry>{notReal, blank, asksSpaced}
                                               << std::optional<NextVisit>(NextVisit{true, "2026-04-01", asksSpaced});
        QTest::newRow("none") << QList<VisitEntry>{none, notReal, blank} << std::optional<NextVisit>();
        QTest::newRow("no visits") << QList<VisitEntry>{} << std::optional<NextVisit>();
    }
    void nextVisit() {
        QFETCH(QList<VisitEntry>, visits);
        PatientRecord record;
        record.visits = visits;
        QTEST(record.nextVisit(), "expected");
        // The day is trimmed but the visit handed back keeps its own text: " 2026-04-01 " still
        // has its spaces. For rows without a next visit there is nothing to compare.
        if (const auto next = record.nextVisit())
            QCOMPARE(next->visit.followUpDate, visits.at(visits.indexOf(next->visit)).followUpDate);
    }

    // A substitution is a live bill line linked to a prescribed item whose medicine reads
    // differently. Each stored row below either is one or breaks exactly one of the conditions,
    // and v1 must end up with just two.
    void substitutionsPerVisit() {
        ClinicFixture f;
        // Every item gets sequence number 1, so the prescription order cannot be what sorts the
        // result.
        const auto item = [&f](const QString& id, const QString& visitId, const QString& medicine,
                               std::optional<qint64> deletedAt = std::nullopt) {
            db::PrescriptionItem row = qv::test::itemRow(id, visitId, 1, f.seal(medicine));
            row.deletedAt = deletedAt;
            store(f.db, f.db.prescriptionItems(), row);
        };
        // The linked argument is the id of the prescription item that the line was billed for;
        // without it there is nothing to compare the text with.
        const auto line = [&f](const QString& id, const QString& billId, qint64 seq, const QString& text,
                               std::optional<QString> linked, std::optional<qint64> deletedAt = std::nullopt) {
            db::BillItem row = qv::test::billLineRow(id, billId, seq, f.seal(text), linked);
            row.deletedAt = deletedAt;
            store(f.db, f.db.billItems(), row);
        };
        item("i1", "v1", "Paracetamol 500");
        item("i2", "v1", "Cetirizine");
        item("i3", "v1", "Azithromycin", 50); // removed from the prescription later: still counts
        item("i4", "v2", "Amoxicillin");
        item("i5", "v3", "Ibuprofen");
        // Stored directly because the helper above seals with the fixture's own keys, and this one
        // must be unreadable.
        db::PrescriptionItem unreadable = qv::test::itemRow("i6", "v1", 9, f.seal("x", qv::test::otherKeys()));
        store(f.db, f.db.prescriptionItems(), unreadable);

        store(f.db, f.db.bills(), qv::test::billRow("b1", "v1", "PAID"));
        // Written first but with sequence 4. It is expected after Levocetirizine with sequence 3,
        // so the bill's own line order decides.
        line("l4", "b1", 4, "Azee 500", "i3");
        line("l1", "b1", 1, "  paracetamol 500 ", "i1"); // same medicine, other case and spaces
        line("l2", "b1", 2, "Crocin", std::nullopt);     // not linked
        // The surrounding spaces are gone in the expected "Levocetirizine".
        line("l3", "b1", 3, " Levocetirizine ", "i2");
        line("l5", "b1", 5, "Gone", "i1", 70); // tombstoned line
        line("l6", "b1", 6, "Whatever", "i6"); // prescribed medicine unreadable
        db::BillItem hidden = qv::test::billLineRow("l7", "b1", 7, f.seal("y", qv::test::otherKeys()), "i2");
        store(f.db, f.db.billItems(), hidden); // description unreadable
        // A linked line with a different medicine, but on a cancelled bill, so v2 yields nothing.
        store(f.db, f.db.bills(), qv::test::billRow("b2", "v2", "CANCELLED"));
        line("l8", "b2", 1, "Augmentin", "i4");
        db::Bill gone = qv::test::billRow("b3", "v3", "DRAFT");
        // Here the line l9 is live and only its bill is tombstoned, which is enough to leave it
        // out.
        gone.deletedAt = 5;
        store(f.db, f.db.bills(), gone);
        line("l9", "b3", 1, "Brufen", "i5");

        // v1 is asked for twice on purpose. Its list must still hold two substitutions, not four.
        const SubstitutionsByVisit found =
            qv::test::waitFor(substitutionsByVisit(f.db, f.keys, QStringList{"v1", "v2", "v1", "v3", "v-none"}));
        // Visits without a substitution get no key at all, not an empty list.
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.value("v1"),
                 (QList<Substitution>{{"Cetirizine", "Levocetirizine"}, {"Azithromycin", "Azee 500"}}));
        // An empty list of ids must still finish and give an empty result.
        QVERIFY(qv::test::waitFor(substitutionsByVisit(f.db, f.keys, {})).isEmpty());

        // The record carries them per visit.
        f.patient("p1", "QV-000001");
        // The patient and visit rows are added only now: the lookup above worked from item and
        // bill rows alone, while the full record needs both.
        store(f.db, f.db.visits(), qv::test::visitRow("v1", "p1", kSigned, 10, 20));
        QCOMPARE(recordOf(f, "p1")->visits.first().substitutions, found.value("v1"));
    }

    // Only v1100 has rows, at position 1100 of 1200 ids. Finding its substitution shows that ids
    // far down a long list are looked up too, not just the first ones.
    void manyVisitsAreReadInBoundedStatements() {
        ClinicFixture f;
        QStringList ids;
        for (int i = 0; i < 1200; ++i)
            ids << QStringLiteral("v%1").arg(i);
        store(f.db, f.db.prescriptionItems(), qv::test::itemRow("i1", "v1100", 1, f.seal("Dolo")));
        store(f.db, f.db.bills(), qv::test::billRow("b1", "v1100", "DRAFT"));
        store(f.db, f.db.billItems(), qv::test::billLineRow("l1", "b1", 1, f.seal("Crocin"), "i1"));
        const SubstitutionsByVisit found = qv::test::waitFor(substitutionsByVisit(f.db, f.keys, ids));
        QCOMPARE(found.value("v1100"), (QList<Substitution>{{"Dolo", "Crocin"}}));
    }

    // Counts the values a live view delivers: one at the start, then one for each write to a table
    // it follows. The exact counts matter, since they show both missed and surplus updates.
    void theLiveRecordFollowsItsTables() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        // Declared before the collector, so it is destroyed after it and outlives the attachment.
        auto view = watchPatientRecord(f.db, f.keys, "p1");
        Collector<std::optional<PatientRecord>> seen;
        seen.attach(*view);
        QTRY_COMPARE(seen.values.size(), 1);
        // A patient without visits gives a record with an empty list, which differs from the
        // absent record expected at the end.
        QVERIFY(seen.values.first() && seen.values.first()->visits.isEmpty());

        store(f.db, f.db.visits(), qv::test::visitRow("v1", "p1", kSigned, 10, 20));
        store(f.db, f.db.prescriptionItems(), qv::test::itemRow("i1", "v1", 1, f.seal("Dolo")));
        store(f.db, f.db.bills(), qv::test::billRow("b1", "v1", "DRAFT"));
        // One initial value plus one each for the visit, the item and the bill makes four. The
        // check retries while the event loop runs, because values arrive later than the writes.
        QTRY_COMPARE(seen.values.size(), 4);
        QCOMPARE(seen.values.last()->visits.first().lines.size(), 1);

        f.session("s1", "doc-1", "2026-01-01");
        f.token("t1", "s1", 1, "p1");
        // The next check looks only once, so it has to come after settling; otherwise a fifth
        // value still on its way would go unnoticed.
        settle(f);
        QCOMPARE(seen.values.size(), 4); // tokens and sessions are not watched

        // A raw statement does not go through the typed store, so the table it changes is named in
        // the last argument. The view is expected to react with a fifth value.
        qv::test::waitFor(f.db.rawWrite("UPDATE patients SET deleted_at = 5 WHERE id = ?", {QStringLiteral("p1")},
                                        {&f.db.patients()}));
        QTRY_COMPARE(seen.values.size(), 5);
        // Tombstoning the patient is delivered as an ordinary empty value, not as an error.
        QVERIFY(!seen.values.last());
        QVERIFY(seen.errors.isEmpty());
    }
};

// Provides a main with an event loop but no display, which the waiting checks need. The moc
// include after it is required because a class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestPatientRecord)
#include "test_patient_record.moc"
