// The live queue and the visits that await billing, read from a small clinic sealed with a
// test key.

#include "clinic_fixture.h"
#include "db/sqlite_file.h"
#include "live_collector.h"
#include "services/queue_reader.h"
#include "sync/appliers.h"

#include <QDateTime>
#include <QTest>

#include <memory>
#include <mutex>

using namespace qv;
using namespace qv::services;
using qv::domain::TokenStatus;
using qv::test::ClinicFixture;

namespace {

// A paid bill of patient p1, for replacing a stored bill on its key.
qv::db::Bill paidBillOfP1(const QString& id, const QString& visitId, qint64 sequence) {
    // The sequence is used twice, as the number itself and as the tail of the bill number, so
    // sequence 2 gives QV-2. The other values are fixed, and nothing marks the row as deleted, so
    // the bill counts as a live paid one for whichever visit is named.
    auto row = qv::test::syncedRow<qv::db::Bill>(id, std::nullopt);
    row.visitId = visitId;
    row.patientId = QStringLiteral("p1");
    row.billNumber = QStringLiteral("QV-") + QString::number(sequence);
    row.year = 2026;
    row.sequence = sequence;
    row.amountSource = QStringLiteral("DOCTOR");
    row.status = QStringLiteral("PAID");
    row.createdAt = 1;
    return row;
}

const QString kDoctor = QStringLiteral("doc-1");
// 10:00 on 15 December in UTC+14, still 14 December in UTC.
const qint64 kNow = QDateTime::fromString(QStringLiteral("2026-12-14T20:00:00Z"), Qt::ISODate).toMSecsSinceEpoch();
// The local day that matches kNow at UTC+14: 20:00 UTC plus 14 hours is 10:00 the next morning.
// The two constants must change together, because the age expected for a birthday on this day
// rests on the pair.
const QString kToday = QStringLiteral("2026-12-15");

// Fills only what each expected row has in common. Complaint, age, gender and flags stay at their
// defaults, so a test that leaves one unset also asserts that the read gave nothing for it.
QueueRow row(const QString& tokenId, qint64 number, TokenStatus status, const QString& name, const QString& code,
             const QString& patientId) {
    QueueRow r;
    r.tokenId = tokenId;
    r.number = number;
    r.status = status;
    r.name = name;
    r.patientCode = code;
    r.patientId = patientId;
    return r;
}

// The visits that await billing by a walk of every visit, and by the kept set, as ids.
QStringList awaitingByWalk(ClinicFixture& f) {
    // Runs the awaitsBilling condition over the visits and bills tables themselves and never
    // touches the kept set, which makes it the independent answer the kept set is compared with.
    // Ordering by id gives a result that can be compared directly with a sorted list.
    const auto& visits = f.db.visits();
    QStringList ids;
    for (const qv::db::Visit& visit :
         qv::test::waitFor(f.db.select(visits, qv::db::Query(awaitsBilling(visits, f.db.bills()), {visits.id.asc()}))))
        ids << visit.id;
    return ids;
}
QStringList awaitingByKeptSet(ClinicFixture& f) {
    // The job captures a pointer to the database rather than the fixture. The pointer stays valid
    // because waitFor blocks here until the job is done, while the caller still holds the fixture.
    const qv::db::ClinicDatabase* d = &f.db;
    const QList<KeptAwaitingVisit> kept = qv::test::waitFor(
        f.db.run([d](qv::db::Transaction& tx) { return readKeptAwaiting(tx, *d, AwaitingUse::billingQueue); }));
    QStringList ids;
    for (const KeptAwaitingVisit& visit : kept)
        ids << visit.visitId;
    // The kept visits come in the order of the billing queue, not by id, so they are sorted here
    // to line up with the walk. Their own order is checked elsewhere, by KeptFollower.
    ids.sort();
    return ids;
}

// A reader of the kept visits that holds what it read and then takes only what changed
// since, as the counter's billing queue does: after every write what it holds must equal a
// whole read, in the same order.
struct KeptFollower {
    explicit KeptFollower(AwaitingUse how)
        : use(how) {}

    AwaitingUse use;
    // Where the last read ended. It is empty before the first follow, so that read has no earlier
    // state to be relative to, and from then on each follow replaces it with the mark the read
    // gave back.
    std::optional<KeptAwaitingMark> mark;
    QList<KeptAwaitingVisit> held;
    // Tells whether the last step replaced everything held or merged changes into it. Tests assert
    // on it, since equal lists alone would not show that the cheaper path was taken.
    bool lastWhole = true;
    qsizetype lastRead = 0; // visits read at the last step

    // Takes the changes since the mark; gives a whole read made in the same job.
    QList<KeptAwaitingVisit> follow(ClinicFixture& f) {
        const qv::db::ClinicDatabase* d = &f.db;
        // The fields are copied into locals so that the job captures values and not this object.
        // The fields themselves are written only after waitFor has returned.
        const AwaitingUse how = use;
        const std::optional<KeptAwaitingMark> since = mark;
        // Both reads run in one transaction, so they describe the same state of the file. In two
        // separate jobs a write could land between them and make the merged list differ from the
        // whole one for no fault of the merge.
        const auto [changes, whole] = qv::test::waitFor(f.db.run([d, how, since](qv::db::Transaction& tx) {
            KeptAwaitingChanges read = readKeptAwaitingSince(tx, *d, how, since);
            return std::pair(read, readKeptAwaiting(tx, *d, how));
        }));
        lastWhole = changes.whole;
        lastRead = changes.visits.size();
        // The mark moves on at every step, even when nothing changed or the set was read whole.
        // Keeping an old one would make the next step ask again for changes already merged.
        mark = changes.mark;
        if (changes.whole) {
            held = changes.visits;
        } else {
            // The merge reads the keys of the old list while the new one is being built, so the
            // result goes into a separate list and replaces held only at the end.
            const QList<KeptAwaitingVisit>& before = held;
            QList<KeptAwaitingVisit> merged;
            // Each run is either one changed visit, taken from changes.visits at run.begin, or a
            // half-open stretch of the old list that stays as it was. An unchanged run with begin
            // 2 and end 5 copies old entries 2, 3 and 4. Old entries that no run covers drop out,
            // which is how a paid or deleted visit leaves the list.
            for (const KeptAwaitingRun& run : mergeKeptAwaiting(
                     held.size(), [&before](qsizetype i) { return before.at(i).key(); }, changes, use))
                merged << (run.changed ? changes.visits.mid(run.begin, 1) : held.mid(run.begin, run.end - run.begin));
            held = merged;
        }
        return whole;
    }
};

// The awaiting list as a whole read makes it: every visit walked with awaitsBilling, joined
// to its patient and token, oldest signing first (ties in the order of the visits' rows),
// each name opened here.
QList<AwaitingConsultation> awaitingByWholeRead(ClinicFixture& f) {
    const qv::db::ClinicDatabase* d = &f.db;
    const QList<qv::db::ResultRow> joined = qv::test::waitFor(f.db.run([d](qv::db::Transaction& tx) {
        const auto& visits = d->visits();
        const auto& patients = d->patients();
        const auto& tokens = d->tokens();
        // Left joins keep a visit whose patient or token has no row yet; an inner join would drop
        // it from the list although it still awaits billing. The joins match on id alone, so
        // tombstoned patients and tokens are found as well.
        const QList<qv::db::Join> joins{{qv::db::JoinKind::Left, &patients, patients.id.eq(visits.patientId)},
                                        {qv::db::JoinKind::Left, &tokens, tokens.id.eq(visits.tokenId)}};
        // The tie-breaker has to be written out because SQL promises no order among equal signing
        // times. It is qualified with the alias of visits since the joined tables have a rowid
        // too, and a bare name would be ambiguous.
        const qv::db::OrderTerm rowOrder{qv::db::quoteName(visits.aliasedName()) + QStringLiteral(".rowid"), false};
        return tx.selectJoined(visits, joins,
                               qv::db::Query(awaitsBilling(visits, d->bills()), {visits.signedAt.asc(), rowOrder}));
    }));
    QList<AwaitingConsultation> list;
    for (const qv::db::ResultRow& result : joined) {
        const qv::db::Visit visit = f.db.visits().readRow(result, f.db.visits().aliasedName());
        const auto patient = f.db.patients().readRowIfPresent(result, f.db.patients().aliasedName());
        const auto token = f.db.tokens().readRowIfPresent(result, f.db.tokens().aliasedName());
        AwaitingConsultation entry;
        entry.tokenId = visit.tokenId;
        entry.doctorUserId = visit.doctorUserId;
        // There are three outcomes: the opened name, the cannot-be-read text when the patient row
        // is there but its name gives no value, and the still-arriving text when there is no
        // patient row at all. An unreadable name therefore costs one label here and not the whole
        // list.
        entry.patientName =
            patient
                ? qv::security::openFieldOr(f.keys, patient->name, kPatientCannotBeRead).value_or(kPatientCannotBeRead)
                : kPatientStillArriving;
        entry.patientCode = patient ? patient->patientCode : QString();
        // The token id above is copied from the visit even when no such token exists; only the
        // number needs the joined row. A visit naming a missing token keeps its id and has no
        // number.
        if (token)
            entry.tokenNumber = token->number;
        entry.suggestedAmountPaise = visit.suggestedAmountPaise;
        list << entry;
    }
    return list;
}

// Gives the message of the exception a queue read throws, or an empty string when the read
// succeeds. Comparing the result with a non-empty message therefore also fails if the read wrongly
// goes through.
QString failureOf(ClinicFixture& f) {
    try {
        // Waiting has to happen inside the try block, since the failure of the asynchronous read
        // surfaces when its result is taken.
        qv::test::waitFor(readQueue(f.db, f.keys, kDoctor, kToday, kNow));
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

// The class has no fields. Each test that needs a clinic builds its own fixture, so no test
// depends on rows or a kept set left by an earlier one. A slot whose name ends in _data feeds the
// rows of the test it is named after.
class TestQueueReader : public QObject {
    Q_OBJECT

private slots:
    void noSessionOrNoLiveTokenGivesAnEmptyQueue() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        QVERIFY(qv::test::waitFor(readQueue(f.db, f.keys, kDoctor, kToday, kNow)).isEmpty());
        // The second half has a session for the right doctor and day, but its one token carries a
        // deletion time of 5. The queue must stay empty because of the tombstone and not because
        // the session is missing.
        f.session("s1", kDoctor, kToday);
        f.token("t1", "s1", 1, "p1", "WAITING", std::nullopt, 5);
        QVERIFY(qv::test::waitFor(readQueue(f.db, f.keys, kDoctor, kToday, kNow)).isEmpty());
    }

    void theDoctorsQueueOfTheDay() {
        // POSIX zone strings count the offset the other way round: -14 means that local time runs
        // 14 hours ahead of UTC. The scope opens before any row is written or read, so the whole
        // test sees one local day.
        qv::test::TimeZoneScope zone("<+14>-14");
        ClinicFixture f;
        using Shape = qv::test::PatientShape;
        // The stored age of 99 contradicts the date of birth on purpose. The text must come from
        // the date, 2026 less 2000 with the birthday reached, while the stored years are still
        // passed through unchanged.
        f.patient("p1", "QV-000001", Shape{.name = "Asha Rao", .dob = "2000-12-15", .ageYears = 99});
        f.patient("p2", "QV-000002",
                  Shape{.name = "Bala K", .dob = "2030-01-01", .ageYears = 40, .ageMonths = 3, .gender = "MALE"});
        // This patient is tombstoned, yet the queue still shows the row, because a live token
        // names it.
        f.patient("p3", "QV-000003", Shape{.name = "Chitra", .dob = "2001-02-30", .ageYears = 7, .deletedAt = 9});
        f.patient("p4", "QV-000004", Shape{.name = "Dev"});
        f.patient("p-out", "QV-000005", Shape{.name = "Elsewhere"});
        // Ids and labels both sort the other way round (f-a before f-z, Asthma before Penicillin),
        // so the expected order, Penicillin then Asthma, cannot come from sorting on either. The
        // tombstoned flag between them must not appear.
        f.flag("f-z", "p1", "Penicillin");
        f.flag("f-dead", "p1", "Old note", 3);
        f.flag("f-a", "p1", "Asthma");
        f.flag("f-b", "p2", "Diabetic");
        // Sealed under another key, on a patient who is not in this queue.
        f.flag("f-out", "p-out", "Unreadable here", std::nullopt, qv::test::otherKeys());

        // One doctor has two sessions on the same day. Their tokens must come out as a single
        // queue by number, so t1 and t3 of the first session alternate with t2 and t4 of the
        // second.
        f.session("s1", kDoctor, kToday);
        f.session("s2", kDoctor, kToday);
        // The next three sessions each miss on exactly one point: the doctor, the tombstone or the
        // day. Each holds a live token with an existing patient, so only the session can keep that
        // token out.
        f.session("s-other-doctor", "doc-2", kToday);
        f.session("s-tombstoned", kDoctor, kToday, 4);
        f.session("s-yesterday", kDoctor, "2026-12-14");
        // No patient row exists for this token, and the queue leaves it out: four rows are
        // expected, numbered 1 to 4. The awaiting list treats a missing patient differently and
        // keeps the entry with a placeholder name.
        f.token("t5", "s1", 5, "p-missing", "IN_CONSULT");
        // A complaint of blanks alone counts as none, so the expected row leaves it unset. The one
        // for t1 keeps its inner space and loses only the blanks around it.
        f.token("t3", "s1", 3, "p2", "COMPLETED", "   ");
        f.token("t1", "s1", 1, "p1", "WAITING", "  fever, two days ");
        f.token("t6", "s1", 6, "p4", "WAITING", std::nullopt, 8);
        f.token("t4", "s2", 4, "p4", "SKIPPED");
        f.token("t2", "s2", 2, "p3", "CANCELLED");
        f.token("t7", "s-other-doctor", 1, "p1");
        f.token("t8", "s-tombstoned", 9, "p1");
        f.token("t9", "s-yesterday", 7, "p2");

        QueueRow r1 = row("t1", 1, TokenStatus::waiting, "Asha Rao", "QV-000001", "p1");
        r1.complaint = QStringLiteral("fever, two days");
        r1.ageYears = 99;
        r1.ageText = QStringLiteral("26y"); // the local day is the birthday; in UTC it is not yet
        r1.flagLabels = QStringList{"Penicillin", "Asthma"};
        // Cancelled, completed and skipped tokens stay in the queue next to the waiting one, in
        // their place by number. The status is reported and does not filter.
        QueueRow r2 = row("t2", 2, TokenStatus::cancelled, "Chitra", "QV-000003", "p3");
        r2.ageYears = 7;
        r2.ageText = QStringLiteral("7y"); // not a real day: the stored age
        QueueRow r3 = row("t3", 3, TokenStatus::completed, "Bala K", "QV-000002", "p2");
        r3.ageYears = 40;
        r3.ageText = QStringLiteral("40y 3m"); // born in the future: the stored age
        r3.gender = QStringLiteral("MALE");
        r3.flagLabels = QStringList{"Diabetic"};
        QueueRow r4 = row("t4", 4, TokenStatus::skipped, "Dev", "QV-000004", "p4");

        const QList<QueueRow> rows = qv::test::waitFor(readQueue(f.db, f.keys, kDoctor, kToday, kNow));
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0], r1);
        QCOMPARE(rows[1], r2);
        QCOMPARE(rows[2], r3);
        QCOMPARE(rows[3], r4);
        QCOMPARE(rows[0].ageLabel(), QStringLiteral("26y"));
        // With neither a date of birth nor a stored age there is no label at all, rather than an
        // empty text or 0y.
        QCOMPARE(rows[3].ageLabel(), std::optional<QString>());
    }

    void ageLabelFallsBackToTheStoredYears() {
        QueueRow r;
        // With only the years set, the label is built from them. Once ageText is present it wins,
        // even where the two disagree, as 12 and 11y 4m do here.
        r.ageYears = 12;
        QCOMPARE(r.ageLabel(), QStringLiteral("12y"));
        r.ageText = QStringLiteral("11y 4m");
        QCOMPARE(r.ageLabel(), QStringLiteral("11y 4m"));
    }

    void unreadableRowsOfTheQueueFailTheRead_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        const QString tampered =
            QStringLiteral("this value could not be decrypted — it was tampered with, or the key is wrong");
        // The message names the token by its number and quotes the unknown word, so it depends on
        // the row written by the test: number 1 and status LATER.
        QTest::newRow("unknown status word") << "status"
                                             << "Token 1 holds the status \"LATER\", which this "
                                                "computer does not know.";
        QTest::newRow("name under another key") << "name" << tampered;
        QTest::newRow("flag of a queued patient under another key") << "flag" << tampered;
    }

    // One bad value fails the whole queue read instead of dropping the row or showing a
    // placeholder. Each data row spoils a single thing and leaves the other two readable, so the
    // message can come from that one only.
    void unreadableRowsOfTheQueueFailTheRead() {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        ClinicFixture f;
        qv::test::PatientShape shape;
        if (fault == "name")
            shape.sealedUnder = qv::test::otherKeys();
        f.patient("p1", "QV-000001", shape);
        // The flag sits on p1, who has a token in the queue, and that is what makes it fatal. In
        // the test of the day's queue a flag under the same foreign key belongs to a patient
        // outside the queue, and the read succeeds.
        if (fault == "flag")
            f.flag("f1", "p1", "Asthma", std::nullopt, qv::test::otherKeys());
        f.session("s1", kDoctor, kToday);
        f.token("t1", "s1", 1, "p1", fault == "status" ? "LATER" : "WAITING");
        QCOMPARE(failureOf(f), message);
    }

    // ---- awaiting billing

    void awaitsBillingUntilALivePaidBill_data() {
        QTest::addColumn<QString>("visitStatus");
        QTest::addColumn<bool>("visitTombstoned");
        QTest::addColumn<QStringList>("bills"); // status, with "~" in front when tombstoned
        QTest::addColumn<bool>("awaits");
        QTest::newRow("signed, no bill") << "SIGNED" << false << QStringList{} << true;
        QTest::newRow("paid bill") << "SIGNED" << false << QStringList{"PAID"} << false;
        QTest::newRow("draft bill") << "SIGNED" << false << QStringList{"DRAFT"} << true;
        QTest::newRow("cancelled bill") << "SIGNED" << false << QStringList{"CANCELLED"} << true;
        QTest::newRow("tombstoned paid bill") << "SIGNED" << false << QStringList{"~PAID"} << true;
        // A tombstoned payment must not hide the live one beside it. The condition asks whether
        // some live paid bill exists, not what the first or the latest bill says.
        QTest::newRow("tombstoned paid, live paid") << "SIGNED" << false << QStringList{"~PAID", "PAID"} << false;
        QTest::newRow("draft visit") << "DRAFT" << false << QStringList{} << false;
        QTest::newRow("tombstoned signed visit") << "SIGNED" << true << QStringList{} << false;
    }

    void awaitsBillingUntilALivePaidBill() {
        QFETCH(QString, visitStatus);
        QFETCH(bool, visitTombstoned);
        QFETCH(QStringList, bills);
        QFETCH(bool, awaits);
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        // The signing time is 100 in every data row, the draft one included. What keeps the draft
        // out is therefore its status and not a missing time.
        f.visit("v1", "p1", visitStatus, 100, std::nullopt, visitTombstoned ? std::optional<qint64>(5) : std::nullopt);
        // Another visit's paid bill changes nothing for this one.
        f.visit("v-other", "p1", "SIGNED", 50);
        // The second visit is signed and paid, so it adds nothing to either result, and the
        // expected count is exactly 1 or 0 for v1 alone.
        f.bill("b-other", "v-other", "PAID");
        int n = 0;
        for (const QString& bill : bills) {
            // The mark is taken off before the bill is stored: ~PAID becomes a bill with status
            // PAID and deletion time 7. The counter gives each bill its own id, b1 and then b2, so
            // that the second does not collide with the first.
            const bool tombstoned = bill.startsWith('~');
            f.bill(QString("b%1").arg(++n), "v1", tombstoned ? bill.mid(1) : bill,
                   tombstoned ? std::optional<qint64>(7) : std::nullopt);
        }
        // The count and the list are two separate reads, and both must follow the same rule; a
        // screen showing one beside the other would otherwise contradict itself.
        QCOMPARE(qv::test::waitFor(readAwaitingBilling(f.db)), awaits ? 1 : 0);
        QCOMPARE(qv::test::waitFor(readAwaitingConsultations(f.db, f.keys)).size(), awaits ? 1 : 0);
    }

    // The first count of a view builds the awaiting set on a fresh connection, a walk of every
    // visit; a read started in the same turn as the subscription (a patient index, say) must
    // reach the worker before that walk, and the count still arrives.
    void firstAwaitingCountIsQueuedBehindReadsOfTheSameTurn() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        f.visit("v1", "p1", "SIGNED", 100);
        // The note runs from the statement watcher and from a database job as well as being read
        // here, so the list has a lock. Both are shared pointers because every copy of the
        // callback needs the same list, for as long as that copy lives.
        auto lock = std::make_shared<std::mutex>();
        auto order = std::make_shared<QStringList>();
        const auto note = [lock, order](const QString& what) {
            const std::lock_guard<std::mutex> hold(*lock);
            // Only the first sighting counts. The count may run its statement more than once, and
            // repeats would spoil a comparison that is about who came first.
            if (!order->contains(what))
                order->append(what);
        };
        f.statements->watch([note](const QString& sql) {
            if (sql.contains(QStringLiteral("data_version")))
                note(QStringLiteral("awaiting count"));
        });
        auto view = watchAwaitingBilling(f.db);
        qv::test::Collector<qint64> seen;
        seen.attach(*view);
        // This job is started right after the subscription, with no return to the event loop in
        // between. Waiting for anything before this line would let the count go first and remove
        // the situation being tested.
        auto alongside = f.db.run([note](qv::db::Transaction&) { note(QStringLiteral("read alongside")); });
        qv::test::waitFor(std::move(alongside));
        QTRY_COMPARE(seen.values, QList<qint64>{1});
        // The watcher is taken off before the order is compared, since the comparison reads the
        // list without the lock.
        f.statements->watch({});
        QCOMPARE(*order, (QStringList{QStringLiteral("read alongside"), QStringLiteral("awaiting count")}));
    }

    void awaitingConsultationsOldestSigningFirst() {
        ClinicFixture f;
        f.patient("p1", "QV-000001", {.name = "Asha Rao"});
        f.patient("p-foreign", "QV-000002", {.name = "Sealed elsewhere", .sealedUnder = qv::test::otherKeys()});
        f.patient("p-gone", "QV-000003", {.name = "Tombstoned", .deletedAt = 2});
        f.session("s1", kDoctor, kToday);
        f.token("t1", "s1", 4, "p1");
        f.token("t-dead", "s1", 6, "p-gone", "COMPLETED", std::nullopt, 3);
        // The latest signing is stored first, so the order of insertion cannot pass for the order
        // asked for. By signing time the expected entries are 100, 200, 250 and 300; the one at
        // 150 is paid and must be absent.
        f.visit("v-late", "p1", "SIGNED", 300, "t1", std::nullopt, 50000);
        f.visit("v-missing-patient", "p-not-here", "SIGNED", 100);
        f.visit("v-foreign", "p-foreign", "SIGNED", 200, "t-not-here");
        f.visit("v-gone", "p-gone", "SIGNED", 250, "t-dead");
        f.visit("v-paid", "p1", "SIGNED", 150, "t1");
        f.bill("b1", "v-paid", "PAID");

        const QList<AwaitingConsultation> list = qv::test::waitFor(readAwaitingConsultations(f.db, f.keys));
        QCOMPARE(list.size(), 4);
        // The entry has no token and no patient row: the code is empty and only the name carries
        // the placeholder. In the next entry the patient row exists under a foreign key, so its
        // code can still be shown.
        const AwaitingConsultation missing{std::nullopt, kDoctor,      "Patient record still arriving",
                                           "",           std::nullopt, std::nullopt};
        const AwaitingConsultation foreign{"t-not-here", kDoctor,      "Patient record cannot be read here",
                                           "QV-000002",  std::nullopt, std::nullopt};
        // Patient and token are both tombstoned, yet name, code and number 6 are still shown. The
        // visit itself is live and unpaid, so it must remain billable.
        const AwaitingConsultation gone{"t-dead", kDoctor, "Tombstoned", "QV-000003", 6, std::nullopt};
        const AwaitingConsultation late{"t1", kDoctor, "Asha Rao", "QV-000001", 4, 50000};
        QCOMPARE(list[0], missing);
        QCOMPARE(list[1], foreign);
        QCOMPARE(list[2], gone);
        QCOMPARE(list[3], late);
        QCOMPARE(qv::test::waitFor(readAwaitingBilling(f.db)), 4);
    }

    // Two openings of the list at once share one read, so both show the whole list, and the
    // next opening after a payment and a signature shows them.
    void overlappingReadsOfTheKeptListEachGiveTheWholeList() {
        ClinicFixture f;
        f.patient("p1", "QV-000001", {.name = "Asha Rao"});
        f.patient("p2", "QV-000002", {.name = "Bala Iyer"});
        f.visit("v1", "p1", "SIGNED", 100);
        f.visit("v2", "p2", "SIGNED", 200);
        f.visit("v3", "p1", "SIGNED", 300);
        AwaitingListKeeper keeper(f.db, f.keys);
        // Both reads are started before either is awaited, so they overlap. They are then awaited
        // in reverse order, so neither result may depend on the other having been collected first.
        QCoro::Task<QList<AwaitingConsultation>> first = keeper.read();
        QCoro::Task<QList<AwaitingConsultation>> second = keeper.read();
        const QList<AwaitingConsultation> whole = qv::test::waitFor(readAwaitingConsultations(f.db, f.keys));
        QCOMPARE(whole.size(), 3);
        QCOMPARE(qv::test::waitFor(std::move(second)), whole);
        QCOMPARE(qv::test::waitFor(std::move(first)), whole);
        // The bill takes out v2, signed at 200, and the new visit enters at 150. The list becomes
        // v1, v4, v3, so it still has three entries and the one at index 1 belongs to Bala Iyer.
        f.bill("b2", "v2", "PAID");
        f.visit("v4", "p2", "SIGNED", 150);
        const QList<AwaitingConsultation> after = qv::test::waitFor(keeper.read());
        QCOMPARE(after, qv::test::waitFor(readAwaitingConsultations(f.db, f.keys)));
        QCOMPARE(after.size(), 3);
        QCOMPARE(after[1].patientName, QString("Bala Iyer"));
    }

    void equalOrMissingSigningTimesInTheOrderOfTheRows() {
        ClinicFixture f;
        f.patient("p1", "QV-000001", {.name = "Asha Rao"});
        // The rows are stored in the order c, a, d, b, and only v-d has no signing time. SQLite
        // sorts a null first, so v-d leads; the other three tie at 100 and follow in the order
        // they were stored, not by id.
        for (const char* id : {"v-c", "v-a", "v-d", "v-b"})
            f.visit(id, "p1", "SIGNED", QByteArray(id) == "v-d" ? std::nullopt : std::optional<qint64>(100),
                    "t-" + QString(id));
        QStringList tokens;
        for (const AwaitingConsultation& item : qv::test::waitFor(readAwaitingConsultations(f.db, f.keys)))
            tokens << item.tokenId.value_or(QString());
        QCOMPARE(tokens, (QStringList{"t-v-d", "t-v-c", "t-v-a", "t-v-b"}));
    }

    // The set read once, then every kind of write of visits and bills (the program's own,
    // a whole row replaced on its key, a row deleted, a rolled-back transaction, a pulled
    // change, another connection's commit, the emptying of the file): after each, the kept
    // set holds exactly the visits a walk finds.
    void theKeptSetFollowsEveryWriteExactly() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        f.visit("v1", "p1", "SIGNED", 100);
        f.visit("v2", "p1", "SIGNED", 200);
        f.visit("v3", "p1", "DRAFT", std::nullopt);
        f.bill("b1", "v1", "PAID");
        // This first read fills the kept set before any step runs, so the steps test how the set
        // follows writes and not how it is built. Only v2 awaits here: v1 is paid and v3 is a
        // draft.
        QCOMPARE(qv::test::waitFor(readAwaitingBilling(f.db)), 1);

        qv::db::ClinicDatabase& db = f.db;
        // Raw SQL gives the database no typed row to learn from, so the tables are named by hand.
        // Both are named each time, whichever one the text changes.
        const auto sql = [&db](const QString& text) {
            qv::test::waitFor(db.rawWrite(text, {}, {&db.visits(), &db.bills()}));
        };
        const auto pulled = [&db](const QString& kind, const QJsonObject& change) {
            const qv::db::ClinicDatabase* d = &db;
            qv::test::waitFor(db.transaction(
                [d, kind, change](qv::db::Transaction& tx) { qv::sync::appliers::applyChange(tx, *d, kind, change); }));
        };
        const QJsonObject pulledBill{{"id", "b-pulled"},
                                     {"updatedAt", 10},
                                     {"deletedAt", QJsonValue()},
                                     {"row", QJsonObject{{"id", "b-pulled"},
                                                         {"tenantId", "tenant-1"},
                                                         {"visitId", "v2"},
                                                         {"patientId", "p1"},
                                                         {"billNumber", "QV-9"},
                                                         {"year", 2026},
                                                         {"sequence", 9},
                                                         {"amountSource", "DOCTOR"},
                                                         {"status", "PAID"},
                                                         {"createdAt", 1}}}};
        // The text is both the failure message and, for two steps, the key by which the loop below
        // knows that a refill is expected. Rewording such a step means rewording the comparison
        // too.
        struct Step {
            const char* what;
            std::function<void()> write;
        };
        // The steps build on each other, so their order matters. From v2 alone, the awaiting set
        // grows to v2, v3, v4; paying b2 leaves v3, v4; the tombstone on b1 brings back v1; moving
        // b2 to v4 frees v2 and takes v4; replacing it onto v3 frees v4 and takes v3. A replaced
        // or moved bill thus changes two visits at once, the one it leaves and the one it now
        // names.
        const QList<Step> steps{
            {"a new signed visit", [&] { f.visit("v4", "p1", "SIGNED", 150); }},
            {"a draft signed", [&] { sql("UPDATE visits SET status = 'SIGNED', signed_at = 300 WHERE id = 'v3'"); }},
            {"a draft bill", [&] { f.bill("b2", "v2", "DRAFT"); }},
            {"the bill paid", [&] { sql("UPDATE bills SET status = 'PAID' WHERE id = 'b2'"); }},
            {"a paid bill tombstoned", [&] { sql("UPDATE bills SET deleted_at = 9 WHERE id = 'b1'"); }},
            {"a paid bill moved to another visit", [&] { sql("UPDATE bills SET visit_id = 'v4' WHERE id = 'b2'"); }},
            {"a paid bill replaced on its key, naming another visit",
             [&] { qv::test::waitFor(db.insertOrReplace(db.bills(), paidBillOfP1("b2", "v3", 2))); }},
            {"a pulled paid bill", [&] { pulled("bill", pulledBill); }},
            {"the pulled bill tombstoned by a later pull",
             [&] {
                 // A copy is changed so that the shared change stays as it was. The inner row
                 // still says PAID; only the outer deletion time ends the payment, and the update
                 // time goes from 10 to 11 so that this change is the later one.
                 QJsonObject change = pulledBill;
                 change["updatedAt"] = 11;
                 change["deletedAt"] = 11;
                 pulled("bill", change);
             }},
            {"a bill deleted", [&] { sql("DELETE FROM bills WHERE id = 'b2'"); }},
            {"a visit tombstoned", [&] { sql("UPDATE visits SET deleted_at = 5 WHERE id = 'v4'"); }},
            {"a visit deleted", [&] { sql("DELETE FROM visits WHERE id = 'v1'"); }},
            {"a visit's id changed", [&] { sql("UPDATE visits SET id = 'v2b' WHERE id = 'v2'"); }},
            {"a paid bill before its visit", [&] { f.bill("b5", "v5", "PAID"); }},
            {"then the visit", [&] { f.visit("v5", "p1", "SIGNED", 50); }},
            {"a payment rolled back",
             [&] {
                 // If the rollback were missed, v5 would wrongly join the set, because b5 is its
                 // only paid bill. The followers must also take this step as changes, without a
                 // whole read.
                 qv::test::writeThenRollBack(db, QStringLiteral("UPDATE bills SET status = 'DRAFT' WHERE id = 'b5'"),
                                             &db.bills());
             }},
            {"a commit by another connection",
             [&] {
                 // A second connection to the same file writes behind the back of the program's
                 // own one. It revives v4 and ends the payment of v5, so the set must go from v2b
                 // and v3 to v2b, v3, v4 and v5.
                 qv::test::SqliteFile other(db.path());
                 other.exec("UPDATE visits SET status = 'SIGNED', deleted_at = NULL WHERE id = 'v4'");
                 other.exec("UPDATE bills SET deleted_at = 12 WHERE id = 'b5'");
             }},
            {"every table emptied", [&] { qv::test::waitFor(db.emptyEveryTable()); }},
            {"a visit after the emptying", [&] { f.visit("v6", "p1", "SIGNED", 60); }},
        };
        // One follower for each use, each with its own mark, since neither may rely on what the
        // other has read. Both take their first read before the loop, so that the first step
        // already reaches them as a change.
        KeptFollower queue{AwaitingUse::billingQueue};
        KeptFollower list{AwaitingUse::awaitingList};
        queue.follow(f);
        list.follow(f);
        for (const Step& step : steps) {
            step.write();
            const QStringList walked = awaitingByWalk(f);
            // The kept set is compared with the walk first and the followers with the kept set
            // afterwards. A failure here means the set itself is wrong; one below means that the
            // changes or the merge are.
            QVERIFY2(awaitingByKeptSet(f) == walked, step.what);
            for (KeptFollower* follower : {&queue, &list}) {
                const QList<KeptAwaitingVisit> whole = follower->follow(f);
                QVERIFY2(follower->held == whole, step.what);
                // Another connection's commit and the emptying fill the set again; every
                // other write is taken as the changes it made.
                const bool refilled = QByteArray(step.what) == "a commit by another connection" ||
                                      QByteArray(step.what) == "every table emptied";
                QVERIFY2(follower->lastWhole == refilled, step.what);
            }
            QVERIFY2(qv::test::waitFor(readAwaitingBilling(f.db)) == walked.size(), step.what);
            QVERIFY2(qv::test::waitFor(readAwaitingConsultations(f.db, f.keys)).size() == walked.size(), step.what);
        }
        // The tables were emptied before the last step, so v6 alone remains. This pins the walk
        // itself to a known answer, since the loop only compares the reads with one another.
        QCOMPARE(awaitingByWalk(f), QStringList{"v6"});
    }

    // One write that takes away more kept entries than the log of removals holds: the log is
    // dropped, so a reader that kept what it read takes the visits whole once, then goes on
    // taking only the changes.
    void aReaderTakesTheVisitsWholeOnceTheLogOfRemovalsOverflows() {
        ClinicFixture f;
        f.patient("p1", "QV-000001", {.name = "Asha Rao"});
        qv::db::ClinicDatabase& db = f.db;
        const qv::db::ClinicDatabase* d = &db;
        // Must stay larger than the number of removals the log can hold, or the whole read
        // expected below would not happen. If the log is made longer, this has to grow with it.
        constexpr int many = 20'100;
        qv::test::waitFor(db.transaction([d](qv::db::Transaction& tx) {
            for (int v = 0; v < many; ++v) {
                auto visit = qv::test::syncedRow<qv::db::Visit>(QStringLiteral("v%1").arg(v), std::nullopt);
                visit.patientId = QStringLiteral("p1");
                visit.doctorUserId = kDoctor;
                visit.status = QStringLiteral("SIGNED");
                // The times run from 1000 to 1299 and repeat, so each is shared by 67 visits
                // (20100 / 300). The order of ties is thereby checked on a large set too.
                visit.signedAt = 1000 + v % 300;
                visit.createdAt = 1;
                tx.insert(d->visits(), visit);
            }
        }));
        KeptFollower queue(AwaitingUse::billingQueue);
        QCOMPARE(queue.follow(f).size(), many);

        const auto sql = [&db](const QString& text) { qv::test::waitFor(db.rawWrite(text, {}, {&db.visits()})); };
        // Adding 1 to every signing time moves every kept entry, so all 20100 old places are taken
        // away by one statement. The set of visits stays the same; only their keys change.
        sql("UPDATE visits SET signed_at = signed_at + 1");
        QList<KeptAwaitingVisit> whole = queue.follow(f);
        QVERIFY(queue.lastWhole);
        QCOMPARE(queue.held, whole);

        sql("UPDATE visits SET status = 'DRAFT' WHERE id = 'v7'");
        whole = queue.follow(f);
        QVERIFY(!queue.lastWhole);
        // A visit that leaves the set is reported as a removal and brings no visit to read.
        // Together with the whole flag being false, the zero shows that the shorter path was taken
        // again after the overflow.
        QCOMPARE(queue.lastRead, 0);
        QCOMPARE(queue.held, whole);
        QCOMPARE(whole.size(), many - 1);
    }

    // A clinic with a thousand unbilled visits (ties and missing signing times among them,
    // patients missing, unreadable or tombstoned, tokens missing): after every kind of
    // write of the rows the list shows, the list and the count equal a whole read.
    void theAwaitingListEqualsAWholeReadAfterEveryWrite() {
        ClinicFixture f;
        f.session("s1", kDoctor, kToday);
        qv::db::ClinicDatabase& db = f.db;
        const qv::db::ClinicDatabase* d = &db;
        {
            QList<qv::db::Patient> patients;
            for (int p = 0; p < 50; ++p) {
                // Patient 7 is tombstoned and patient 3, further down, has a name sealed under
                // another key. Each stands behind many visits, so the placeholder and the
                // tombstone cases are spread through the whole list.
                auto row = qv::test::syncedRow<qv::db::Patient>(QStringLiteral("p%1").arg(p),
                                                                p == 7 ? std::optional<qint64>(9) : std::nullopt);
                row.sequence = p + 1;
                row.patientCode = QStringLiteral("QV-%1").arg(p, 6, 10, QLatin1Char('0'));
                row.mobile = f.seal(QStringLiteral("98765%1").arg(p, 5, 10, QLatin1Char('0')));
                row.mobileBi = QStringLiteral("bi-%1").arg(p);
                row.name = f.seal(QStringLiteral("Patient %1").arg(p), p == 3 ? qv::test::otherKeys() : f.keys);
                row.source = QStringLiteral("DESKTOP");
                row.createdAt = 1;
                patients << row;
            }
            QList<qv::db::Token> tokens;
            QList<qv::db::Visit> visits;
            for (int v = 0; v < 1000; ++v) {
                if (v % 3 == 0) {
                    auto token = qv::test::syncedRow<qv::db::Token>(QStringLiteral("t%1").arg(v), std::nullopt);
                    token.sessionId = QStringLiteral("s1");
                    token.number = v + 1;
                    // The token counts its patients modulo 50 and the visit modulo 52, so the two
                    // can name different people: for v51 the token has p1 and the visit p51. The
                    // awaiting list finds the patient through the visit.
                    token.patientId = QStringLiteral("p%1").arg(v % 50);
                    token.status = QStringLiteral("COMPLETED");
                    token.source = QStringLiteral("COUNTER");
                    token.createdAt = 1;
                    tokens << token;
                }
                auto visit = qv::test::syncedRow<qv::db::Visit>(QStringLiteral("v%1").arg(v), std::nullopt);
                // p50 and p51 have not arrived; every third visit has a token, every seventh
                // names one that has not arrived.
                visit.patientId = QStringLiteral("p%1").arg(v % 52);
                // The test for three comes first, so a visit divisible by both, such as v21, has a
                // real token. v7 names a missing one, and v8 names none.
                if (v % 3 == 0)
                    visit.tokenId = QStringLiteral("t%1").arg(v);
                else if (v % 7 == 0)
                    visit.tokenId = QStringLiteral("t-missing-%1").arg(v);
                visit.doctorUserId = v % 2 ? kDoctor : QStringLiteral("doc-2");
                visit.status = QStringLiteral("SIGNED");
                // Every eleventh visit has no signing time. The others spread over 1000 to 1199
                // and repeat after 200 visits: v1 and v201 both get 1037, which makes ties between
                // rows stored far apart.
                visit.signedAt = v % 11 == 0 ? std::nullopt : std::optional<qint64>(1000 + (v * 37) % 200);
                visit.suggestedAmountPaise = v % 5 ? std::optional<qint64>(100 * v) : std::nullopt;
                visit.createdAt = 1;
                visits << visit;
            }
            qv::test::waitFor(db.transaction([d, patients, tokens, visits](qv::db::Transaction& tx) {
                for (const qv::db::Patient& row : patients)
                    tx.insert(d->patients(), row);
                for (const qv::db::Token& row : tokens)
                    tx.insert(d->tokens(), row);
                for (const qv::db::Visit& row : visits)
                    tx.insert(d->visits(), row);
            }));
        }
        // All thousand count, including those whose patient or token is missing, because only the
        // visit and its bills decide. The read also fills the kept set before the steps begin.
        QCOMPARE(qv::test::waitFor(readAwaitingBilling(db)), 1000);

        // All four tables are named, since the list shows patient and token fields as well. A
        // rename or a new token number changes no visit, yet the entries that show it have to be
        // taken again.
        const auto sql = [&db](const QString& text, const qv::db::DbValues& args = {}) {
            qv::test::waitFor(db.rawWrite(text, args, {&db.visits(), &db.bills(), &db.patients(), &db.tokens()}));
        };
        const auto pulled = [&db](const QString& kind, const QJsonObject& change) {
            const qv::db::ClinicDatabase* handle = &db;
            qv::test::waitFor(db.transaction([handle, kind, change](qv::db::Transaction& tx) {
                qv::sync::appliers::applyChange(tx, *handle, kind, change);
            }));
        };
        const auto pulledBill = [](const QString& id, const QString& visitId, const QString& status, qint64 at,
                                   std::optional<qint64> deletedAt) {
            // The id stands both in the outer change and in the row, and the two must agree. With
            // no deletion time the outer field is a JSON null and not left out.
            return QJsonObject{{"id", id},
                               {"updatedAt", at},
                               {"deletedAt", deletedAt ? QJsonValue(*deletedAt) : QJsonValue()},
                               {"row", QJsonObject{{"id", id},
                                                   {"tenantId", "tenant-1"},
                                                   {"visitId", visitId},
                                                   {"patientId", "p1"},
                                                   {"billNumber", "QV-" + id},
                                                   {"year", 2026},
                                                   {"sequence", 9},
                                                   {"amountSource", "DOCTOR"},
                                                   {"status", status},
                                                   {"createdAt", 1}}}};
        };
        // The pulled visit has no token field and names p2, who exists, so it enters the list with
        // a name and without a token number.
        const auto pulledVisit = [](const QString& id, qint64 signedAt, qint64 at) {
            return QJsonObject{{"id", id},
                               {"updatedAt", at},
                               {"deletedAt", QJsonValue()},
                               {"row", QJsonObject{{"id", id},
                                                   {"tenantId", "tenant-1"},
                                                   {"patientId", "p2"},
                                                   {"doctorUserId", "doc-1"},
                                                   {"status", "SIGNED"},
                                                   {"signedAt", signedAt},
                                                   {"suggestedAmountPaise", 4200},
                                                   {"createdAt", 1}}}};
        };
        struct Step {
            const char* what;
            std::function<void()> write;
        };
        // The set starts at 1000 and stays close to it. A new visit, a payment, a deletion and the
        // like each move it by one, and replacing b1 moves it by none, as v10 comes back while v50
        // leaves. It ends at 997, which keeps the size check in the loop satisfied.
        const QList<Step> steps{
            {"a whole visit row put", [&] { f.visit("v-new", "p4", "SIGNED", 1100, QStringLiteral("t3")); }},
            {"a paid bill put", [&] { f.bill("b1", "v10", "PAID"); }},
            {"a partial row: a draft bill paid",
             [&] {
                 // Two writes fall into one step, so each follower has to take both at its next
                 // read. The draft leaves v20 awaiting, and only the payment takes it out.
                 f.bill("b2", "v20", "DRAFT");
                 sql("UPDATE bills SET status = 'PAID' WHERE id = 'b2'");
             }},
            {"a partial row: a visit's signing time and amount",
             [&] { sql("UPDATE visits SET signed_at = 1, suggested_amount_paise = 5 WHERE id = 'v999'"); }},
            {"a patient renamed and recoded",
             [&] {
                 // The sealed name is bound as an argument, not pasted into the text. No visit row
                 // changes, yet the twenty visits of p5 (v5, v57 and so on up to v993) must show
                 // the new name and code.
                 sql("UPDATE patients SET name = ?, patient_code = 'QV-RENAMED' WHERE id = 'p5'",
                     {f.seal(QStringLiteral("Renamed"))});
             }},
            {"a token renumbered", [&] { sql("UPDATE tokens SET number = 4242 WHERE id = 't30'"); }},
            {"a missing patient arrives", [&] { f.patient("p50", "QV-000050"); }},
            {"a pulled paid bill", [&] { pulled("bill", pulledBill("b-p", "v30", "PAID", 10, std::nullopt)); }},
            {"the pulled bill tombstoned", [&] { pulled("bill", pulledBill("b-p", "v30", "PAID", 11, 11)); }},
            {"a pulled signed visit", [&] { pulled("visit", pulledVisit("v-pulled", 1050, 10)); }},
            {"a visit tombstoned", [&] { sql("UPDATE visits SET deleted_at = 5 WHERE id = 'v40'"); }},
            {"a bill replaced on its key, naming another visit",
             [&] { qv::test::waitFor(db.insertOrReplace(db.bills(), paidBillOfP1("b1", "v50", 1))); }},
            {"a visit deleted", [&] { sql("DELETE FROM visits WHERE id = 'v60'"); }},
            {"a payment rolled back",
             [&] {
                 // At this point b1 is the paid bill of v50, moved there by the replacement above.
                 // Were the rolled-back change taken for real, v50 would return to the list.
                 qv::test::writeThenRollBack(db, QStringLiteral("UPDATE bills SET status = 'DRAFT' WHERE id = 'b1'"),
                                             &db.bills());
             }},
            {"a commit by another connection",
             [&] {
                 qv::test::SqliteFile other(db.path());
                 other.exec("UPDATE visits SET status = 'DRAFT' WHERE id = 'v70'");
                 other.exec("UPDATE patients SET patient_code = 'QV-OTHER' WHERE id = 'p6'");
             }},
        };
        KeptFollower queue{AwaitingUse::billingQueue};
        KeptFollower list{AwaitingUse::awaitingList};
        queue.follow(f);
        list.follow(f);
        for (const Step& step : steps) {
            step.write();
            for (KeptFollower* follower : {&queue, &list}) {
                const QList<KeptAwaitingVisit> kept = follower->follow(f);
                QVERIFY2(follower->held == kept, step.what);
                // Only the visits the write touched are read, unless another connection wrote.
                QVERIFY2(follower->lastWhole == (QByteArray(step.what) == "a commit by another connection"), step.what);
                // The limit leaves room for a change of one patient, who stands behind about
                // twenty of the visits, but is far below the thousand a whole read would bring.
                if (!follower->lastWhole)
                    QVERIFY2(follower->lastRead < 100, step.what);
            }
            const QList<AwaitingConsultation> whole = awaitingByWholeRead(f);
            // Guards the comparisons after it: two lists that were both empty or cut short would
            // be equal as well.
            QVERIFY2(whole.size() > 900, step.what);
            const QList<AwaitingConsultation> read = qv::test::waitFor(readAwaitingConsultations(db, f.keys));
            // The whole entries are compared, with their order, so a stale name, code, token
            // number or amount fails here even when the right visits are in the list.
            QVERIFY2(read == whole, step.what);
            QVERIFY2(qv::test::waitFor(readAwaitingBilling(db)) == whole.size(), step.what);
        }
    }
};

// The tests need an event loop for the asynchronous reads but no windows, so this main runs them
// without a display.
QTEST_GUILESS_MAIN(TestQueueReader)
#include "test_queue_reader.moc"
