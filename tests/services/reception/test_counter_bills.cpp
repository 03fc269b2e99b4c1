// The counter's bills: opening (numbers, lines, outbox rows, parallel openings), setting
// lines (defaults, carried marks, totals, failures that leave everything), amounts, the race
// with a payment, and the bill as read.

#include "bill_fixture.h"

#include <QSet>
#include <QTest>

#include <vector>

using namespace qv;
using qv::test::BillFixture;
using qv::test::keySet;
using qv::test::keysOf;
using qv::test::line;
using qv::test::markedLine;
using qv::test::refusalOf;

namespace {

// The exact keys of the payload queued when a bill is created. `pharmacistRemarks` is not among
// them, which tells this payload from the later one that carries the whole stored row.
const QSet<QString> kHandBuiltBillKeys =
    keySet({"id", "tenantId", "visitId", "patientId", "billNumber", "year", "sequence", "pharmacistUserId",
            "subtotalPaise", "discountPaise", "totalPaise", "amountSource", "status", "createdAt", "updatedAt"});
// The exact keys of a live line's payload, the same for a line copied at opening and for one
// entered later. A removed line carries far fewer.
const QSet<QString> kLineKeys = keySet({"id", "tenantId", "billId", "seq", "description", "quantity", "unitPricePaise",
                                        "amountPaise", "linkedPrescriptionItemId", "dispenseStatus", "updatedAt"});

// Milliseconds of a UTC moment.
qint64 utc(int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC).toMSecsSinceEpoch();
}

} // namespace

// Lets a line entry be a column of a test's data table and be fetched back with QFETCH. The macro
// has to stand outside any namespace.
Q_DECLARE_METATYPE(services::BillLineInput)

class CounterBillsTest : public QObject {
    Q_OBJECT

private slots:
    // The zone is fixed because India is five and a half hours ahead of UTC: around New Year the
    // two disagree about the year, which the bill number test depends on. The default device is
    // set once here, before tests pass an empty AuditContext.
    void initTestCase() {
        qv::test::pinTimeZone("Asia/Kolkata");
        services::AuditContext::setDefaultDevice(QStringLiteral("Doctor · test"));
    }
    // QTest calls this before each test function, and again before each row of a data-driven one.
    void init() { qv::test::useTestPaths(); }

    void openingCopiesLivePrescriptionAndQueuesInOrder() {
        BillFixture f;
        f.billableVisit("v-1", 5000);
        // Stored out of order on purpose: the item with seq 2 goes in first, so the bill's lines
        // can come out right only if they are sorted by seq. The third item has a deletion time of
        // 5 and must not be copied.
        f.prescribe("rx-2", "v-1", 2, "Cetirizine 10mg");
        f.prescribe("rx-1", "v-1", 1, "Paracetamol 650", 10);
        f.prescribe("rx-gone", "v-1", 3, "Removed", 1, 5);
        const QString id = f.open("v-1");
        QCOMPARE(id.size(), 36);

        const db::Bill bill = f.billRow(id);
        // The year comes from the fixture's starting time in October 2025, and this is the first
        // bill of that year.
        QCOMPARE(bill.billNumber, QStringLiteral("SUN-2025-0001"));
        QCOMPARE(bill.status, QStringLiteral("DRAFT"));
        QCOMPARE(bill.pharmacistUserId, std::optional<QString>("u-pharm"));
        QCOMPARE(bill.patientId, QStringLiteral("p-1"));
        QCOMPARE(bill.totalPaise, 0);
        QCOMPARE(bill.amountSource, QStringLiteral("DOCTOR")); // total 0 keeps the source
        const QList<db::BillItem> lines = f.liveLines(id);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(f.opened(lines[0].description), QStringLiteral("Paracetamol 650"));
        QCOMPARE(lines[0].quantity, 10);
        QCOMPARE(lines[0].linkedPrescriptionItemId, std::optional<QString>("rx-1"));
        // This item was prescribed without a quantity, and the line falls back to 1.
        QCOMPARE(lines[1].quantity, 1);
        QCOMPARE(lines[1].seq, 2);

        const QList<db::OutboxData> rows = f.outboxRows();
        QStringList entities;
        for (const db::OutboxData& row : rows)
            entities << row.entity;
        // The order matters: the new bill is queued ahead of the lines that name it, and the bill
        // follows once more after them.
        QCOMPARE(entities, QStringList({"bill", "bill_item", "bill_item", "bill"}));
        QCOMPARE(keysOf(BillFixture::payloadOf(rows[0])), kHandBuiltBillKeys);
        QCOMPARE(keysOf(BillFixture::payloadOf(rows[1])), kLineKeys);
        // The description is stored sealed, so its JSON value is an object with the single key
        // `$b64` and not readable text.
        QCOMPARE(BillFixture::payloadOf(rows[1]).value("description").toObject().keys(), QStringList{"$b64"});
        QVERIFY(BillFixture::payloadOf(rows[3]).contains("pharmacistRemarks")); // the stored row, whole

        // The second opening answers the first bill and writes nothing; so does a paid one.
        QCOMPARE(f.open("v-1"), id);
        // The status is written straight to the table, past the counter's operations, so this step
        // adds nothing to the queue and the count below still speaks for the openings alone.
        f.setStatus(id, "PAID", QStringLiteral("CASH"));
        QCOMPARE(f.open("v-1"), id);
        QCOMPARE(f.outboxRows().size(), rows.size());
    }

    void openingAnUnknownVisitIsRefused() {
        BillFixture f;
        const auto refusal = refusalOf(f.counter.bills.openBill("v-none", std::nullopt));
        QVERIFY(refusal);
        QCOMPARE(refusal->status(), 404);
        QCOMPARE(refusal->error(), QStringLiteral("UNKNOWN_VISIT"));
        QCOMPARE(refusal->message(), QStringLiteral("That visit is not on this computer."));
    }

    void parallelOpenings() {
        BillFixture f;
        for (const char* v : {"v-1", "v-2", "v-3"})
            f.billableVisit(v);
        // One visit asked three times at once: one bill.
        std::vector<QCoro::Task<QString>> same;
        // The calls are made before any of them is waited for, so they overlap. Waiting inside
        // this loop would turn them into three openings in a row and test nothing about the race.
        for (int i = 0; i < 3; ++i)
            same.push_back(f.counter.bills.openBill("v-1", std::nullopt));
        QSet<QString> ids;
        for (auto& task : same)
            ids.insert(qv::test::waitFor(std::move(task)));
        QCOMPARE(ids.size(), 1);
        // Two other visits at once: two more sequences, none shared.
        auto a = f.counter.bills.openBill("v-2", std::nullopt);
        auto b = f.counter.bills.openBill("v-3", std::nullopt);
        const QString idA = qv::test::waitFor(std::move(a));
        const QString idB = qv::test::waitFor(std::move(b));
        // Compared as a set, because either opening may get its number first. Sequence 1 went to
        // the bill of v-1.
        QCOMPARE(QSet<qint64>({f.billRow(idA).sequence, f.billRow(idB).sequence}), QSet<qint64>({2, 3}));
        // Counts the stored rows too, which would show a second bill for v-1 even if the answers
        // had agreed.
        QCOMPARE(qv::test::waitFor(f.db.select(f.db.bills())).size(), 3);
    }

    // Each row gives one stored bill a year and sequence, and names the number the next bill must
    // get. The sequence continues from the bills of the clock's UTC year: 7 stored in 2026 gives
    // 0008, while 41 stored in 2025 leaves 2026 to start at 0001. Four digits is a minimum width,
    // so 12345 is written whole.
    void billNumberFollowsTheUtcYear_data() {
        QTest::addColumn<qint64>("now");
        QTest::addColumn<qint64>("storedYear");
        QTest::addColumn<qint64>("storedSequence");
        QTest::addColumn<bool>("storedTombstoned");
        QTest::addColumn<QString>("number");
        QTest::newRow("first of a new year")
            << utc(2026, 3, 1, 10, 0) << qint64(2025) << qint64(41) << false << QStringLiteral("SUN-2026-0001");
        QTest::newRow("tombstoned bill still counts")
            << utc(2026, 3, 1, 10, 0) << qint64(2026) << qint64(7) << true << QStringLiteral("SUN-2026-0008");
        // 00:10 on 1 January in India is still the old year in UTC.
        QTest::newRow("just after midnight in India")
            << utc(2026, 12, 31, 18, 40) << qint64(2026) << qint64(9) << false << QStringLiteral("SUN-2026-0010");
        QTest::newRow("long sequence written whole")
            << utc(2026, 3, 1, 10, 0) << qint64(2026) << qint64(12344) << false << QStringLiteral("SUN-2026-12345");
    }
    void billNumberFollowsTheUtcYear() {
        QFETCH(qint64, now);
        QFETCH(qint64, storedYear);
        QFETCH(qint64, storedSequence);
        QFETCH(bool, storedTombstoned);
        QFETCH(QString, number);
        BillFixture f;
        f.billableVisit("v-old");
        f.bill("b-old", "v-old", "PAID", storedTombstoned ? std::optional<qint64>(5) : std::nullopt);
        // The year and sequence of the older bill are set directly in its row, so a case can start
        // from any number without opening that many bills.
        db::BillsCompanion stored;
        stored.year = storedYear;
        stored.sequence = storedSequence;
        qv::test::waitFor(f.db.update(f.db.bills(), stored, f.db.bills().id.eq(QStringLiteral("b-old"))));
        f.billableVisit("v-1");
        // Time is moved after the older bill is in place and before the opening, which is the call
        // whose year is under test.
        f.now = now;
        QCOMPARE(f.billRow(f.open("v-1")).billNumber, number);
    }

    void linesFromEntries_data() {
        QTest::addColumn<services::BillLineInput>("entry");
        QTest::addColumn<QString>("description");
        QTest::addColumn<qint64>("quantity");
        QTest::addColumn<qint64>("price");
        QTest::addColumn<qint64>("amount");
        QTest::addColumn<std::optional<QString>>("mark");
        // An entry with nothing filled in is valid: it becomes a line with an empty description,
        // quantity 1, price 0 and no mark.
        QTest::newRow("empty entry") << services::BillLineInput{} << "" << qint64(1) << qint64(0) << qint64(0)
                                     << std::optional<QString>();
        QTest::newRow("description trimmed") << line("  Syrup  ", 2, 150) << "Syrup" << qint64(2) << qint64(150)
                                             << qint64(300) << std::optional<QString>();
        // A price may be negative: 3 times -40 gives an amount of -120, which the subtotal keeps
        // while the total stops at 0.
        QTest::newRow("negative price") << line("", 3, -40) << "" << qint64(3) << qint64(-40) << qint64(-120)
                                        << std::optional<QString>();
        QTest::newRow("mark given") << markedLine("", QString("GIVEN")) << "" << qint64(1) << qint64(0) << qint64(0)
                                    << std::optional<QString>("GIVEN");
        QTest::newRow("NONE is no mark") << markedLine("", QString("NONE")) << "" << qint64(1) << qint64(0) << qint64(0)
                                         << std::optional<QString>();
    }
    void linesFromEntries() {
        QFETCH(services::BillLineInput, entry);
        QFETCH(QString, description);
        QFETCH(qint64, quantity);
        QFETCH(qint64, price);
        QFETCH(qint64, amount);
        QFETCH(std::optional<QString>, mark);
        BillFixture f;
        f.billableVisit("v-1");
        const QString id = f.open("v-1");
        // The opened bill has no lines, as the visit has no prescription, so the single line read
        // back is the entry's own.
        const services::BillView bill = f.setLines(id, {entry});
        const QList<db::BillItem> lines = f.liveLines(id);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(f.opened(lines[0].description), description);
        QCOMPARE(lines[0].quantity, quantity);
        QCOMPARE(lines[0].unitPricePaise, price);
        QCOMPARE(lines[0].amountPaise, amount);
        QCOMPARE(lines[0].dispenseStatus, mark);
        QCOMPARE(bill.subtotalPaise, amount);
        QCOMPARE(bill.totalPaise, std::max<qint64>(amount, 0));
        QCOMPARE(bill.items.size(), 1);
    }

    void settingLinesReplacesThemAndAudits() {
        BillFixture f;
        f.billableVisit("v-1");
        f.prescribe("rx-1", "v-1", 1, "Paracetamol 650");
        f.prescribe("rx-2", "v-1", 2, "Cetirizine");
        const QString id = f.open("v-1");
        const qsizetype before = f.outboxRows().size();
        // The clock moves on a second so that the removal time checked below can be told from the
        // time of the opening.
        f.now += 1000;
        const services::BillView bill = f.setLines(id, {line("Strip", 2, 500)});
        QCOMPARE(bill.totalPaise, 1000);
        QCOMPARE(bill.amountSource, QStringLiteral("PHARMACY"));

        const QList<db::OutboxData> rows = f.outboxRows().mid(before);
        QStringList entities;
        for (const db::OutboxData& row : rows)
            entities << row.entity;
        // The two lines copied at opening are queued as removed, then the new line, then the bill
        // with its new totals.
        QCOMPARE(entities, QStringList({"bill_item", "bill_item", "bill_item", "bill"}));
        // A removed line is queued with just enough to identify it; the removal itself is in the
        // row's `deletedAt`, and its text and amounts are not sent again.
        QCOMPARE(keysOf(BillFixture::payloadOf(rows[0])), keySet({"id", "tenantId", "updatedAt"}));
        QCOMPARE(rows[0].deletedAt, std::optional<qint64>(f.now));
        QCOMPARE(keysOf(BillFixture::payloadOf(rows[2])), kLineKeys);
        QCOMPARE(rows[2].deletedAt, std::optional<qint64>());

        // An empty list removes every line.
        const services::BillView emptied = f.setLines(id, {});
        QCOMPARE(emptied.items.size(), 0);
        QCOMPARE(emptied.subtotalPaise, 0);
        const QList<db::ClinicalAuditLog> audits = f.auditRows();
        // One entry for each call of setLines, so the opening itself has added none.
        QCOMPARE(audits.size(), 2);
        QCOMPARE(audits[0].action, QStringLiteral("bill.lines_set"));
        QCOMPARE(audits[0].note, std::optional<QString>("1 line(s)"));
        QCOMPARE(audits[1].note, std::optional<QString>("0 line(s)"));
        // The audit entry names the bill by its printed number, not by its row id.
        QCOMPARE(audits[1].entityId, std::optional<QString>("SUN-2025-0001"));
    }

    void totalFloorsAtZeroBelowTheDiscount() {
        BillFixture f;
        f.billableVisit("v-1");
        const QString id = f.open("v-1");
        // The discount is put straight into the stored row, and setLines has to pick it up from
        // there.
        db::BillsCompanion discount;
        discount.discountPaise = qint64(300);
        qv::test::waitFor(f.db.update(f.db.bills(), discount, f.db.bills().id.eq(id)));
        // The lines give 200 - 50 = 150. Less the discount of 300 that would be -150, so the total
        // becomes 0 while the subtotal stays 150.
        const services::BillView bill = f.setLines(id, {line("Syrup", 1, 200), line("Refund", 1, -50)});
        QCOMPARE(bill.subtotalPaise, 150);
        QCOMPARE(bill.totalPaise, 0);
    }

    void marksFollowTheirLines() {
        BillFixture f;
        f.billableVisit("v-1");
        f.prescribe("rx-1", "v-1", 1, "Paracetamol 650");
        const QString id = f.open("v-1");
        // Leaves one marked line linked to a prescription item and two unlinked ones with the same
        // text, whose marks A and B differ so that their order can be followed.
        f.setLines(id, {
                           markedLine("Paracetamol 650", QString("PACKED"), QString("rx-1")),
                           markedLine("Cough syrup", QString("A")),
                           markedLine("Cough syrup", QString("B")),
                       });
        // Rewritten: the linked line renamed, the syrup lines differing in case and outer
        // blanks; an entry naming its own status ("NONE") takes nothing from the queue.
        f.setLines(id, {
                           markedLine("  cough SYRUP", QString("NONE")),
                           line("PCM", 1, 0, QString("rx-1")),
                           line("  COUGH syrup  "),
                           line("cough syrup"),
                           line("Cough Syrup"),
                       });
        QList<std::optional<QString>> marks;
        for (const db::BillItem& item : f.liveLines(id))
            marks << item.dispenseStatus;
        // In entry order: NONE stores no mark; the renamed line gets PACKED through its link to
        // rx-1; the next two syrup lines take A and then B, in the order the old lines stood; the
        // last finds no mark left. Had the first entry used one up, A would be missing here.
        QCOMPARE(marks, (QList<std::optional<QString>>{std::nullopt, QString("PACKED"), QString("A"), QString("B"),
                                                       std::nullopt}));
    }

    void overrideLastsUntilTheLinesAreSetAgain() {
        BillFixture f;
        f.billableVisit("v-1", 700);
        const QString id = f.open("v-1");
        // The lines come to 700, the same as the doctor suggested, and the source is then expected
        // to be DOCTOR although the pharmacy entered them.
        f.setLines(id, {line("Consultation fee", 1, 700)});
        QCOMPARE(f.billRow(id).amountSource, QStringLiteral("DOCTOR"));
        const services::BillView overridden =
            BillFixture::value(f.counter.bills.overrideTotal(services::AuditContext{}, id, 999));
        // An override replaces the total alone. The subtotal still follows the lines, so the two
        // may differ until the lines are set again.
        QCOMPARE(overridden.totalPaise, 999);
        QCOMPARE(overridden.subtotalPaise, 700);
        QCOMPARE(overridden.amountSource, QStringLiteral("PHARMACY"));
        QCOMPARE(f.auditRows().last().note, std::optional<QString>("set at the counter"));
        // Setting the very same lines is enough to drop the 999: total and source are worked out
        // afresh from the lines.
        const services::BillView reset = f.setLines(id, {line("Consultation fee", 1, 700)});
        QCOMPARE(reset.totalPaise, 700);
        QCOMPARE(reset.amountSource, QStringLiteral("DOCTOR"));
    }

    void doctorsAmount_data() {
        QTest::addColumn<std::optional<qint64>>("suggested");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("queued");
        QTest::newRow("suggested amount") << std::optional<qint64>(4500) << qint64(4500) << "DOCTOR" << true;
        QTest::newRow("none suggested: unchanged") << std::optional<qint64>() << qint64(250) << "PHARMACY" << false;
    }
    void doctorsAmount() {
        QFETCH(std::optional<qint64>, suggested);
        QFETCH(qint64, total);
        QFETCH(QString, source);
        QFETCH(bool, queued);
        BillFixture f;
        f.billableVisit("v-1", suggested);
        const QString id = f.open("v-1");
        // Gives the bill a total of 250 first, so that a change to 4500 shows, and so does a bill
        // left as it was.
        f.setLines(id, {line("Strip", 1, 250)});
        const qsizetype before = f.outboxRows().size();
        const services::BillView bill = BillFixture::value(f.counter.bills.useDoctorAmount(id));
        QCOMPARE(bill.totalPaise, total);
        QCOMPARE(bill.amountSource, source);
        // Taking the doctor's amount queues one more change, the bill. With nothing suggested the
        // call is no refusal, but it must not queue anything.
        QCOMPARE(f.outboxRows().size(), before + (queued ? 1 : 0));
    }

    // A line that names a prescription item of the bill's own visit and carries its text is
    // priced with that text as it stands, past a line's own bounds, only while the item is
    // on the prescription: the text of an item taken off, or of another visit's item, is held
    // to the bounds as a line of its own is, and the lines stay as they were.
    void aPrescribedTextIsTakenAsItStandsOnlyFromALiveItem_data() {
        QTest::addColumn<QString>("itemVisit");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("refusal"); // empty when priced
        QTest::newRow("a live item of the visit") << "v-1" << false << "";
        QTest::newRow("an item taken off the prescription") << "v-1" << true << "INVALID_CHARACTERS";
        QTest::newRow("another visit's item") << "v-2" << false << "INVALID_CHARACTERS";
    }
    void aPrescribedTextIsTakenAsItStandsOnlyFromALiveItem() {
        QFETCH(QString, itemVisit);
        QFETCH(bool, removed);
        QFETCH(QString, refusal);
        BillFixture f;
        f.billableVisit("v-1");
        f.billableVisit("v-2");
        // The tabs are what matters here: the check on a line's own text refuses them, while a
        // live prescription item may contain them.
        const QString pasted = QStringLiteral("Paracetamol\t650 mg\t1-0-1");
        // The item goes to the visit the case names, and a removed one gets a deletion time of 5.
        // The entry below names rx-1 with the same text in each case, so the state of the item
        // alone decides the outcome.
        f.prescribe("rx-1", itemVisit, 1, pasted, 1, removed ? std::optional<qint64>(5) : std::nullopt);
        const QString id = f.open("v-1");
        const std::optional<services::CounterError> refused = refusalOf(
            f.counter.bills.setLines(services::AuditContext{}, id, {line(pasted, 2, 1250, QStringLiteral("rx-1"))}));
        // A task that was not refused compares as empty text, which is how the data table marks a
        // priced line.
        QCOMPARE(refused ? refused->error() : QString(), refusal);
        const QList<db::BillItem> lines = f.liveLines(id);
        if (refusal.isEmpty()) {
            QCOMPARE(lines.size(), 1);
            QCOMPARE(f.opened(lines[0].description), pasted);
            // Two at 1250 each.
            QCOMPARE(f.billRow(id).subtotalPaise, 2500);
        } else {
            QVERIFY(lines.isEmpty()); // as opened: the visit has no live item
            QCOMPARE(f.billRow(id).subtotalPaise, 0);
        }
    }

    // The last case has two factors of ordinary size. Their product, 10 to the power 18, still
    // fits a qint64, so it has to be stopped by the money range and not by an arithmetic overflow.
    void aFailingEntryLeavesEverything_data() {
        QTest::addColumn<services::BillLineInput>("entry");
        QTest::newRow("negative quantity") << line("", -1, 0);
        QTest::newRow("price beyond the money range") << line("", 1, 10'000'000'000'000'000);
        QTest::newRow("product beyond the money range") << line("", 1'000'000'000, 1'000'000'000);
    }
    void aFailingEntryLeavesEverything() {
        QFETCH(services::BillLineInput, entry);
        BillFixture f;
        f.billableVisit("v-1");
        const QString id = f.open("v-1");
        // Starts from a bill with one line of its own, so there is something to lose if the
        // failing call removes the old lines first.
        f.setLines(id, {line("Strip", 2, 500)});
        const QList<db::BillItem> before = f.liveLines(id);
        const db::Bill billBefore = f.billRow(id);
        const qsizetype queued = f.outboxRows().size();
        bool failed = false;
        try {
            // The good entry stands before the bad one, so that anything written entry by entry
            // would be left behind and show up in the comparisons below.
            f.setLines(id, {line("Syrup", 1, 100), entry});
        } catch (const services::CounterError&) {
            // This handler comes before the general one, so that a refusal cannot be counted as
            // the expected failure.
            QFAIL("an amount out of range is a failure of the server, not a refusal");
        } catch (const std::exception&) {
            failed = true;
        }
        QVERIFY(failed);
        // Whole rows are compared, so even a changed time stamp on the line or the bill would
        // count as a difference.
        QCOMPARE(f.liveLines(id), before);
        QCOMPARE(f.billRow(id), billBefore);
        QCOMPARE(f.outboxRows().size(), queued);
    }

    void closedBillsRefuseChanges_data() {
        QTest::addColumn<QString>("status");
        QTest::newRow("paid") << "PAID";
        QTest::newRow("cancelled") << "CANCELLED";
    }
    void closedBillsRefuseChanges() {
        QFETCH(QString, status);
        BillFixture f;
        f.billableVisit("v-1", 100);
        const QString id = f.open("v-1");
        f.setStatus(id, status);
        const db::Bill before = f.billRow(id);
        // Each call is waited for before the next starts, so these are three separate attempts on
        // the same closed bill.
        const QList<std::optional<services::CounterError>> refusals = {
            refusalOf(f.counter.bills.setLines(services::AuditContext{}, id, {line("x", 1, 1)})),
            refusalOf(f.counter.bills.overrideTotal(services::AuditContext{}, id, 5)),
            refusalOf(f.counter.bills.useDoctorAmount(id))};
        for (const auto& refusal : refusals) {
            QVERIFY(refusal);
            QCOMPARE(refusal->status(), 409);
            QCOMPARE(refusal->error(), QStringLiteral("BILL_NOT_OPEN"));
            QCOMPARE(refusal->message(), QStringLiteral("This bill has already been closed, so it cannot be changed."));
        }
        // The whole row is unchanged, so a refused operation has not touched the totals, the
        // source or the time of change.
        QCOMPARE(f.billRow(id), before);
        // Unknown bills, every operation alike.
        const QList<std::optional<services::CounterError>> unknown = {
            refusalOf(f.counter.bills.getBill("b-none")),
            refusalOf(f.counter.bills.setLines(services::AuditContext{}, "b-none", {})),
            refusalOf(f.counter.bills.overrideTotal(services::AuditContext{}, "b-none", 5)),
            refusalOf(f.counter.bills.useDoctorAmount("b-none"))};
        for (const auto& refusal : unknown) {
            QVERIFY(refusal);
            QCOMPARE(refusal->status(), 404);
            QCOMPARE(refusal->error(), QStringLiteral("UNKNOWN_BILL"));
            QCOMPARE(refusal->message(), QStringLiteral("That bill is not on this computer."));
        }
    }

    // A payment landing around setLines: the lines are set before it, or refused after it;
    // the totals always match the live lines.
    void setLinesRacingAPayment_data() {
        // Event-loop turns after setLines starts; -1: paid before it starts; -2: paid once it
        // has ended.
        QTest::addColumn<int>("turnsBeforePaying");
        // The numbers of turns place the payment at different points of a running setLines. Which
        // side wins in those cases is not fixed, so the test accepts either result as long as it
        // is consistent.
        QTest::newRow("paid before") << -1;
        QTest::newRow("paid during the check") << 0;
        QTest::newRow("paid a little later") << 2;
        QTest::newRow("paid some turns later") << 20;
        QTest::newRow("paid after") << -2;
    }
    void setLinesRacingAPayment() {
        QFETCH(int, turnsBeforePaying);
        BillFixture f;
        f.billableVisit("v-1");
        const QString id = f.open("v-1");
        f.setLines(id, {line("Strip", 1, 100)});
        // Marks the bill paid with a direct write in a transaction of its own, without the
        // counter's operations. The inner lambda holds its own copy of `id`, since the job may run
        // after this call has returned.
        const auto pay = [&] {
            return f.db.run([id](db::Transaction& tx) {
                tx.rawWrite(QStringLiteral("UPDATE bills SET status = 'PAID', payment_mode = 'CASH' WHERE id = ?"),
                            db::DbValues{id}, {});
            });
        };
        // Holds the payment, which starts at one of three places below depending on the case. It
        // stays empty until then, and that is how the last case is recognised.
        std::optional<QCoro::Task<void>> paid;
        // The payment is started first but not waited for, so setLines begins without the test
        // having seen the payment finish, and still has to be refused.
        if (turnsBeforePaying == -1)
            paid.emplace(pay());
        auto task = f.counter.bills.setLines(services::AuditContext{}, id, {line("Syrup", 3, 200)});
        if (turnsBeforePaying >= 0) {
            for (int i = 0; i < turnsBeforePaying; ++i)
                QCoreApplication::processEvents();
            paid.emplace(pay());
        }
        // Waiting runs the event loop until setLines has ended, and a payment already started can
        // move along with it.
        std::optional<services::CounterError> refusal = refusalOf(std::move(task));
        if (!paid)
            paid.emplace(pay());
        // The payment has to be finished before the bill is read, or the status check below could
        // see the bill still open.
        qv::test::waitFor(std::move(*paid));
        const db::Bill bill = f.billRow(id);
        QCOMPARE(bill.status, QStringLiteral("PAID"));
        qint64 sum = 0;
        for (const db::BillItem& item : f.liveLines(id))
            sum += item.amountPaise;
        // The bill has no discount, so subtotal and total both equal the sum of the live lines.
        // Old lines under new totals, or the reverse, would fail here whoever came first.
        QCOMPARE(bill.subtotalPaise, sum);
        QCOMPARE(bill.totalPaise, sum);
        // A refused call leaves the first line's 100, and one that went through leaves 3 times 200
        // = 600. A mixture of the two is never accepted.
        if (refusal) {
            QCOMPARE(refusal->error(), QStringLiteral("BILL_NOT_OPEN"));
            QCOMPARE(sum, 100);
        } else {
            QCOMPARE(sum, 600);
        }
        // Only the two cases with a fixed order have a fixed outcome: refused when paid before,
        // accepted when paid after.
        if (turnsBeforePaying == -1)
            QVERIFY(refusal);
        if (turnsBeforePaying == -2)
            QVERIFY(!refusal);
    }

    void prescriptionChanged_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QStringList>("now");
        QTest::newRow("untouched") << "none" << false << QStringList();
        QTest::newRow("item edited later") << "edit" << true << QStringList({"Paracetamol 650", "Cetirizine"});
        QTest::newRow("linked item removed") << "remove" << true << QStringList({"Paracetamol 650"});
        QTest::newRow("item added later")
            << "add" << true << QStringList({"Paracetamol 650", "Cetirizine", "Vitamin D"});
    }
    void prescriptionChanged() {
        QFETCH(QString, change);
        QFETCH(bool, changed);
        QFETCH(QStringList, now);
        BillFixture f;
        f.billableVisit("v-1");
        f.prescribe("rx-1", "v-1", 1, "Paracetamol 650");
        f.prescribe("rx-2", "v-1", 2, "Cetirizine");
        const QString id = f.open("v-1");
        db::PrescriptionItemsCompanion edit;
        // One millisecond after the time at which the bill was opened, which must already count as
        // a later change.
        edit.updatedAt = f.now + 1;
        if (change == "remove")
            edit.deletedAt = std::optional<qint64>(f.now + 1);
        // The "edit" case moves just the time of change and leaves the text alone. The bill must
        // then report a change even though the names now prescribed are the same two.
        if (change == "edit" || change == "remove")
            qv::test::waitFor(f.db.update(f.db.prescriptionItems(), edit, f.db.prescriptionItems().id.eq("rx-2")));
        if (change == "add") {
            f.prescribe("rx-3", "v-1", 3, "Vitamin D");
            // The new item is stored with the fixture's usual time first, then moved past the
            // opening of the bill like the edited one.
            qv::test::waitFor(f.db.update(f.db.prescriptionItems(), edit, f.db.prescriptionItems().id.eq("rx-3")));
        }
        const services::BillView bill = f.read(id);
        QCOMPARE(bill.prescriptionChanged, changed);
        // With nothing changed the list is absent, not empty; an empty list would say that the
        // prescription has no items now.
        QCOMPARE(bill.prescribedNow, changed ? std::optional<QStringList>(now) : std::nullopt);
        // A line linked to a live item carries the item's details.
        const std::optional<services::PrescribedDetails> first = bill.items.first().prescribed;
        QVERIFY(first);
        QCOMPARE(first->prescribed, QStringLiteral("Paracetamol 650"));
        QCOMPARE(first->durationDays, std::optional<qint64>(5));
        QVERIFY(!first->detail.value_or(QString()).isEmpty());
    }

    void billMapOfThePatient_data() {
        QTest::addColumn<bool>("patientThere");
        QTest::newRow("patient found") << true;
        QTest::newRow("patient row missing") << false;
    }
    void billMapOfThePatient() {
        QFETCH(bool, patientThere);
        BillFixture f;
        // For the missing patient the visit below still names p-gone, an id for which this test
        // stores no patient row.
        const QString patientId = patientThere ? QStringLiteral("p-2") : QStringLiteral("p-gone");
        if (patientThere)
            f.patient(patientId, "SUN-000002",
                      qv::test::PatientShape{
                          .dob = QStringLiteral("2015-01-01"), .ageYears = 99, .gender = QStringLiteral("F")});
        f.visit("v-1", patientId, "SIGNED", 1);
        // Both the opening and the reading must succeed without a patient row; the patient's
        // details are then simply absent.
        const services::BillView bill = f.read(f.open("v-1"));
        if (patientThere) {
            QCOMPARE(bill.patientMobile, std::optional<QString>("9876543210"));
            // The clock stands in October 2025, and someone born on 1 January 2015 is 10 by then.
            QCOMPARE(bill.patientAgeYears, std::optional<qint64>(10)); // from the date of birth, not the stored 99
            QCOMPARE(bill.patientGender, std::optional<QString>("F"));
        } else {
            QCOMPARE(bill.patientMobile, std::optional<QString>());
            QCOMPARE(bill.patientAgeYears, std::optional<qint64>());
            QCOMPARE(bill.patientAgeMonths, std::optional<qint64>());
            QCOMPARE(bill.patientGender, std::optional<QString>());
        }
        QVERIFY(bill.flags.isEmpty());
    }
};

// Runs the tests with a QCoreApplication, so there is an event loop for the tasks but no display
// is needed. The moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(CounterBillsTest)
#include "test_counter_bills.moc"
