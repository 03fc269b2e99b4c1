// The counter's closing of bills: payment (modes, parallel payments, remarks and
// instructions), settlement of owed bills, handing over, dispense marks, remarks, the
// receipts' guard on every state, and the list of closed bills.

#include "bill_fixture.h"
#include "services/queue_reader.h"

#include <QTest>

#include <vector>

using namespace qv;
using qv::test::BillFixture;
using qv::test::line;
using qv::test::markedLine;
using qv::test::refusalOf;

namespace {

// An empty context for calls whose acting user the test does not look at; tests that check who
// acted use actingAs instead.
const services::AuditContext kNoContext{};

// The context of a request made by that user.
services::AuditContext actingAs(const QString& userId) {
    // Only the user is named. The device stays empty, so a test that compares actors does not
    // depend on any device name.
    return services::AuditContext{.actorUserId = userId, .device = std::nullopt};
}

// Adds to the bill fixture the user u-pharm, whose name Meera closedBillShowsItsPeopleAndMedicines
// expects back as the bill's pharmacist, and helpers that read the stored state after a payment
// call.
struct PaymentFixture : BillFixture {
    PaymentFixture() { user(QStringLiteral("u-pharm"), QStringLiteral("Meera"), QStringLiteral("[\"PHARMACIST\"]")); }

    // An open bill of a new visit with one line of 500.
    QString openBill(const QString& visitId, std::optional<qint64> suggested = std::nullopt) {
        // The order matters: the visit must exist before a bill is opened on it, and the lines
        // need the id of the opened bill. One strip at 500 gives the total of 500 paise that
        // payment() checks.
        billableVisit(visitId, suggested);
        const QString id = open(visitId);
        setLines(id, {line("Strip", 1, 500)});
        return id;
    }
    // For payments expected to succeed, taken with no named user. A payment expected to be refused
    // goes through refusalOf, which hands back the error to compare.
    services::BillView pay(const QString& id, const QString& mode, std::optional<QString> instructions = std::nullopt,
                           std::optional<QString> remarks = std::nullopt) {
        return value(counter.payments.takePayment(kNoContext, id, mode, instructions, remarks));
    }
    // Passes the bounds on unchanged, so a missing bound leaves that side of the list open.
    QList<services::ClosedBill> closed(std::optional<qint64> from = std::nullopt,
                                       std::optional<qint64> to = std::nullopt) {
        return qv::test::waitFor(counter.payments.closedBills(from, to));
    }
    // Keeps the rows in the order auditRows gives them. dispenseMarks relies on that order when it
    // compares the notes of four calls as one list.
    QList<db::ClinicalAuditLog> audits(const QString& action) {
        QList<db::ClinicalAuditLog> out;
        for (const db::ClinicalAuditLog& row : auditRows()) {
            if (row.action == action)
                out << row;
        }
        return out;
    }
    // Matches on the entity's own id, so a change queued for another record, such as another bill,
    // is not counted. Callers take the last entry as the newest change, which relies on the order
    // of outboxRows.
    QList<db::OutboxData> changesOf(const QString& entityId) {
        QList<db::OutboxData> out;
        for (const db::OutboxData& row : outboxRows()) {
            if (row.entityId == entityId)
                out << row;
        }
        return out;
    }
    // The column holds sealed text, so it is opened with the fixture's keys before a test compares
    // it with plain words.
    std::optional<QString> remarks(const QString& id) {
        return security::openField(keys, billRow(id).pharmacistRemarks);
    }
};

// Compares status, code and message of a refusal. The presence check comes first because the later
// lines dereference the optional. A failed check returns from this helper only: the calling test
// is marked as failed but runs on.
void verifyRefusal(const std::optional<services::CounterError>& refusal, int status, const QString& code,
                   const QString& message) {
    QVERIFY(refusal);
    QCOMPARE(refusal->status(), status);
    QCOMPARE(refusal->error(), code);
    QCOMPARE(refusal->message(), message);
}

// What takePayment answers, with status 409, once another payment has closed the bill.
const QString kNotOpen = QStringLiteral("This bill has already been closed, so it cannot be changed.");
// Goes with the code UNKNOWN_BILL, which payment, settlement and the receipts' guard give for an
// id that is not stored. Handing over, dispense marks and remarks answer BILL_NOT_FOUND with other
// words, so the two must not be merged.
const QString kUnknownBill = QStringLiteral("That bill is not on this computer.");

} // namespace

// Each test builds its own PaymentFixture, so bills, clock and audit rows do not carry over. The
// bill number SUN-2025-0001 and the audit counts of exactly one depend on this. The slots ending
// in _data supply the rows, and Qt Test runs the slot of the same name once for each row.
class CounterPaymentsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the tests. The time zone is pinned so that anything worked out from local
    // dates comes out alike on every machine, and the default device is static, so it holds for
    // the whole run.
    void initTestCase() {
        qv::test::pinTimeZone("Asia/Kolkata");
        services::AuditContext::setDefaultDevice(QStringLiteral("Doctor · test"));
    }
    // Qt Test calls this before every test function and again for each data row, so no row starts
    // without the test paths.
    void init() { qv::test::useTestPaths(); }

    // PAY_LATER closes the bill like the other modes, but the money is still owed; the second
    // column says whether a payment time must be missing.
    void payment_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("owed");
        QTest::newRow("cash") << "CASH" << false;
        QTest::newRow("card") << "CARD" << false;
        QTest::newRow("upi") << "UPI" << false;
        QTest::newRow("pay later") << "PAY_LATER" << true;
    }
    // Takes one payment in the given mode, then checks the returned view, the queued change, the
    // audit row, the receipts' guard and the closed list against each other.
    void payment() {
        QFETCH(QString, mode);
        QFETCH(bool, owed);
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        // Opening the bill and setting its lines may have queued changes of their own, so the
        // payment is measured as an increase of one, not as a total.
        const qsizetype before = f.changesOf(id).size();
        // Moves the clock on, so that a payment time taken from the bill's creation would differ
        // by 5000 ms and be noticed.
        f.now += 5000;
        const services::BillView bill = f.pay(id, mode);
        QCOMPARE(bill.status, QStringLiteral("PAID"));
        QCOMPARE(bill.paymentMode, std::optional<QString>(mode));
        // An owed bill has the status PAID yet no payment time; the time is filled in when it is
        // settled.
        QCOMPARE(bill.paidAt, owed ? std::nullopt : std::optional<qint64>(f.now));
        QCOMPARE(bill.totalPaise, 500);
        const QList<db::OutboxData> changes = f.changesOf(id);
        QCOMPARE(changes.size(), before + 1);
        // The queued change must carry the same stamp as the stored row, or the two would disagree
        // about which version was sent.
        QCOMPARE(changes.last().updatedAt, f.billRow(id).updatedAt);
        const QList<db::ClinicalAuditLog> paid = f.audits("bill.paid");
        QCOMPARE(paid.size(), 1);
        QCOMPARE(paid[0].note, std::optional<QString>(mode));
        // Audit rows name the bill by its printed number, while queued changes use the row id;
        // changesOf and this check therefore look for different values.
        QCOMPARE(paid[0].entityId, std::optional<QString>("SUN-2025-0001"));
        // Owed bills pass the receipts' guard like paid ones.
        qv::test::waitFor(f.counter.bills.assertBillClosed(id));
        // The closed list holds the bill in all four modes, the owed one included.
        QCOMPARE(f.closed().size(), 1);
    }

    // A counter that goes while a bill operation waits, at each of its waits in turn: the
    // operation is cut there, yet what it stored is whole: either nothing, or the change
    // together with its audit row. Runs until an operation ends uncut.
    void anOperationCutAtAnyWaitStoresItsChangeWithItsRow_data() {
        // The second column is the audit action the operation must leave. Paying now and paying
        // later share bill.paid, and the mode is told apart by the note.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("action");
        QTest::newRow("payment") << "pay"
                                 << "bill.paid";
        QTest::newRow("payment later") << "pay later"
                                       << "bill.paid";
        QTest::newRow("settlement") << "settle"
                                    << "bill.settled";
        QTest::newRow("handing over") << "issue"
                                      << "bill.medicines_issued";
        QTest::newRow("dispense mark") << "dispense"
                                       << "bill.dispense_marked";
        QTest::newRow("remark") << "remark"
                                << "bill.remark_added";
    }
    // Each pass starts afresh and destroys the counter one wait later than the pass before. An
    // operation with three waits would be cut in passes 1, 2 and 3 and finish in pass 4, which
    // ends the loop. The limit of 19 passes keeps a run that never finishes from looping for ever.
    void anOperationCutAtAnyWaitStoresItsChangeWithItsRow() {
        QFETCH(QString, operation);
        QFETCH(QString, action);
        bool ranUncut = false;
        int cutAfterTheChange = 0;
        for (int wait = 1; !ranUncut && wait < 20; ++wait) {
            PaymentFixture f;
            const QString id = f.openBill("v-1");
            // Only an owed bill can be settled. This first payment goes through the fixture's own
            // counter, so the cut falls in the settlement alone.
            if (operation == "settle")
                f.pay(id, "PAY_LATER");
            const QString lineId = f.liveLines(id).first().id;
            // A second set of services over the fixture's database, queue and clock. It is held by
            // pointer so that it can be destroyed in the middle of an operation while the database
            // stays alive to be read afterwards.
            auto counter = std::make_unique<services::ReceptionServices>(
                services::ReceptionInputs{.db = &f.db,
                                          .keys = qv::test::clinicKeys(),
                                          .tenantId = qv::test::kTenant,
                                          .clinicCode = QStringLiteral("SUN"),
                                          .clinicName = QStringLiteral("Sunrise Clinic"),
                                          .enqueue = f.enqueue,
                                          .clock = f.clock});
            f.now += 1000;
            // A named user, so that the audit row written by a cut operation can be checked for
            // its actor too.
            const services::AuditContext context = actingAs("u-pharm");
            // An optional, because the task has no value until one of the branches below has
            // started its operation.
            std::optional<QCoro::Task<services::BillView>> running;
            {
                // Must be in place before the operation is started: a QCoro task runs at once up
                // to its first wait, so a cut set up later could miss that wait.
                qv::test::CutBeforeResult cutting(wait, [&counter] { counter.reset(); });
                if (operation == "pay")
                    running.emplace(counter->payments.takePayment(context, id, "CASH"));
                else if (operation == "pay later")
                    running.emplace(counter->payments.takePayment(context, id, "PAY_LATER"));
                else if (operation == "settle")
                    running.emplace(counter->payments.settlePayment(context, id, "UPI"));
                else if (operation == "issue")
                    running.emplace(counter->payments.markMedicinesIssued(context, id));
                else if (operation == "dispense")
                    running.emplace(counter->payments.setDispenseStatus(context, id, lineId, QStringLiteral("A")));
                else
                    running.emplace(counter->payments.appendRemark(context, id, QStringLiteral("Given at the door")));
                // Either the task ends normally, which means this pass had more waits allowed than
                // the operation has, or it ends with RequestCut. In the second case the check
                // makes sure that the cut came from this test's own cutter.
                try {
                    qv::test::waitFor(std::move(*running));
                    ranUncut = true;
                } catch (const async::RequestCut&) {
                    QVERIFY(cutting.cut());
                }
            }
            // A cut operation can leave database work still under way. Reading the rows before it
            // has drained could show the state before a change that is about to be stored.
            QTRY_COMPARE(f.db.jobsAwaited(), 0);

            const db::Bill bill = f.billRow(id);
            // Whether the change was made is read from the stored data, not from how the task
            // ended, since a cut operation has no result to ask.
            bool changed = false;
            if (operation == "pay" || operation == "pay later")
                changed = bill.status == QLatin1String("PAID");
            else if (operation == "settle")
                changed = bill.paymentMode == std::optional<QString>("UPI");
            else if (operation == "issue")
                changed = bill.medicinesIssuedAt.has_value();
            else if (operation == "dispense")
                changed = f.liveLines(id).first().dispenseStatus == std::optional<QString>("A");
            else
                changed = f.remarks(id) == std::optional<QString>("Given at the door");
            const QList<db::ClinicalAuditLog> rows = f.audits(action);
            // One row if the change is stored, none if it is not. A change without its row, a row
            // without its change, and a doubled row all fail here.
            const qsizetype expectedRows = changed ? 1 : 0;
            // Fails with a message of its own because the number of the wait tells a maintainer
            // where the operation was cut, which a bare comparison of counts would not.
            if (rows.size() != expectedRows)
                QFAIL(qPrintable(QStringLiteral("cut at wait %1: the change %2 stored with %3 audit row(s)")
                                     .arg(wait)
                                     .arg(changed ? "is" : "is not")
                                     .arg(rows.size())));
            if (changed) {
                QCOMPARE(rows[0].actorUserId, std::optional<QString>("u-pharm"));
                QCOMPARE(rows[0].entityId, std::optional<QString>(bill.billNumber));
                // Counts the passes in which the caller saw a cut although the change was stored.
                if (!ranUncut)
                    ++cutAfterTheChange;
            }
        }
        // Without an uncut pass the loop has only run out of tries, and there may be later waits
        // that were not tested.
        QVERIFY(ranUncut);
        // The case that matters was met: the counter went after the change was made.
        QVERIFY(cutAfterTheChange > 0);
    }

    // The desktop's awaiting figures and the pharmacy's queue, read once before a tablet
    // takes payments, see each payment at their next read.
    void aTabletsPaymentLeavesTheAwaitingVisits() {
        PaymentFixture f;
        const QString first = f.openBill("v-1");
        const QString second = f.openBill("v-2");
        // Reads the queue anew at each call and keeps the visit ids in the order given, so the
        // comparisons check the order as well as the contents.
        const auto queued = [&f] {
            QStringList ids;
            for (const services::AwaitingBill& entry : qv::test::waitFor(f.counter.billingQueue.awaitingBilling()))
                ids << entry.visitId;
            return ids;
        };
        // These reads before the first payment are part of the test: a reader that kept its first
        // answer would still say 2 after the payment below.
        QCOMPARE(qv::test::waitFor(services::readAwaitingBilling(f.db)), 2);
        QCOMPARE(queued(), (QStringList{"v-1", "v-2"}));
        f.pay(first, QStringLiteral("CASH"));
        // The count, the list of consultations and the pharmacy's queue are separate readers, and
        // all three must drop the paid visit.
        QCOMPARE(qv::test::waitFor(services::readAwaitingBilling(f.db)), 1);
        QCOMPARE(qv::test::waitFor(services::readAwaitingConsultations(f.db, f.keys)).size(), 1);
        QCOMPARE(queued(), QStringList{"v-2"});
        // Paying later also takes the visit out of the queue, as its bill is closed even though
        // money is owed. The count goes 2, 1, 0.
        f.pay(second, QStringLiteral("PAY_LATER"));
        QCOMPARE(qv::test::waitFor(services::readAwaitingBilling(f.db)), 0);
        QVERIFY(queued().isEmpty());
    }

    // The bill b-none does not exist, so a 400 where a 404 would also be true shows that the mode
    // is looked at first. The calls with a good mode then reach the 404.
    void modeIsCheckedBeforeTheBill() {
        PaymentFixture f;
        verifyRefusal(refusalOf(f.counter.payments.takePayment(kNoContext, "b-none", "CHEQUE")), 400,
                      "UNKNOWN_PAYMENT_MODE", "That is not a payment method this counter takes.");
        // Modes are matched by exact case: the lower-case word is refused although CASH is
        // accepted.
        verifyRefusal(refusalOf(f.counter.payments.takePayment(kNoContext, "b-none", "cash")), 400,
                      "UNKNOWN_PAYMENT_MODE", "That is not a payment method this counter takes.");
        verifyRefusal(refusalOf(f.counter.payments.takePayment(kNoContext, "b-none", "CASH")), 404, "UNKNOWN_BILL",
                      kUnknownBill);
        // PAY_LATER is a mode for taking a payment but not for settling one, since settling must
        // record money received. The code is the same as for an unknown mode, but the message
        // differs.
        verifyRefusal(refusalOf(f.counter.payments.settlePayment(kNoContext, "b-none", "PAY_LATER")), 400,
                      "UNKNOWN_PAYMENT_MODE", "Say how the money was taken.");
        verifyRefusal(refusalOf(f.counter.payments.settlePayment(kNoContext, "b-none", "CASH")), 404, "UNKNOWN_BILL",
                      kUnknownBill);
    }

    // Four payments of one bill are started together and exactly one may close it; which one is
    // left open, so the test does not rest on the order in which they run.
    void parallelPaymentsOneWins() {
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        const qsizetype before = f.changesOf(id).size();
        // Holds all the tasks so that each is started before the first is waited for. Waiting
        // inside the loop that starts them would make the payments run one after another and test
        // nothing about overlap.
        std::vector<QCoro::Task<services::BillView>> payments;
        for (const char* mode : {"CASH", "CARD", "UPI", "PAY_LATER"})
            payments.push_back(f.counter.payments.takePayment(kNoContext, id, mode));
        int won = 0;
        for (auto& payment : payments) {
            // Waits for this payment; an empty result means it went through. Each of the three
            // losers must get the ordinary 409 for a closed bill.
            const std::optional<services::CounterError> refusal = refusalOf(std::move(payment));
            if (refusal)
                verifyRefusal(refusal, 409, "BILL_NOT_OPEN", kNotOpen);
            else
                ++won;
        }
        QCOMPARE(won, 1);
        QCOMPARE(f.audits("bill.paid").size(), 1);
        // The losers must queue nothing, so the count grows by one and not by four.
        QCOMPARE(f.changesOf(id).size(), before + 1);
        // The stored mode is the winner's, the one the audit row names.
        QCOMPARE(f.billRow(id).paymentMode, f.audits("bill.paid").first().note);
    }

    void remarksAndInstructionsOfAPayment_data() {
        QTest::addColumn<std::optional<QString>>("instructions");
        QTest::addColumn<std::optional<QString>>("remarks");
        QTest::addColumn<std::optional<QString>>("storedInstructions");
        QTest::addColumn<std::optional<QString>>("storedRemarks");
        // Both are stored trimmed, as every bounded text is.
        QTest::newRow("given") << std::optional<QString>(" After food ") << std::optional<QString>(" Paid by son ")
                               << std::optional<QString>("After food") << std::optional<QString>("Paid by son");
        QTest::newRow("none: stored remarks cleared") << std::optional<QString>() << std::optional<QString>()
                                                      << std::optional<QString>() << std::optional<QString>();
        // Text made of spaces is trimmed to nothing and then stored as no value, not as an empty
        // string.
        QTest::newRow("instructions of spaces") << std::optional<QString>("   ") << std::optional<QString>()
                                                << std::optional<QString>() << std::optional<QString>();
    }
    void remarksAndInstructionsOfAPayment() {
        QFETCH(std::optional<QString>, instructions);
        QFETCH(std::optional<QString>, remarks);
        QFETCH(std::optional<QString>, storedInstructions);
        QFETCH(std::optional<QString>, storedRemarks);
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        // Gives the bill a remark before it is paid. A payment replaces it instead of adding to
        // it: the row "given" ends with "Paid by son" alone, and a payment without remarks leaves
        // none.
        qv::test::waitFor(f.counter.payments.appendRemark(kNoContext, id, "Added while open"));
        const services::BillView bill = f.pay(id, "CASH", instructions, remarks);
        QCOMPARE(f.remarks(id), storedRemarks);
        // Checks the sealed column and, in the next lines, the view handed back, since either
        // could keep the untrimmed text on its own.
        QCOMPARE(security::openField(f.keys, f.billRow(id).patientInstructions), storedInstructions);
        QCOMPARE(bill.patientInstructions, storedInstructions);
        QCOMPARE(bill.pharmacistRemarks, storedRemarks);
    }

    // Three bills that are not owed. To be owed a bill needs both the status PAID and the mode
    // PAY_LATER; each row lacks at least one of the two.
    void settlement_data() {
        QTest::addColumn<QString>("paidAs"); // "" leaves the bill open
        QTest::addColumn<QString>("status");
        QTest::newRow("open bill") << ""
                                   << "DRAFT";
        // Has the right status but the wrong mode, so a check of the status alone would let it be
        // settled.
        QTest::newRow("paid in cash") << "CASH"
                                      << "PAID";
        // Has the right mode but the wrong status: the bill was paid later and then cancelled, so
        // the mode still says PAY_LATER.
        QTest::newRow("cancelled") << "PAY_LATER"
                                   << "CANCELLED";
    }
    void settlement() {
        QFETCH(QString, paidAs);
        QFETCH(QString, status);
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        if (!paidAs.isEmpty())
            f.pay(id, paidAs);
        f.setStatus(id, status);
        // Taken after the status is set, so that comparing the whole row afterwards shows that the
        // refused settlement wrote nothing, not even a new time stamp.
        const db::Bill before = f.billRow(id);
        verifyRefusal(refusalOf(f.counter.payments.settlePayment(kNoContext, id, "CASH")), 409, "BILL_NOT_OWED",
                      "This bill is not waiting to be paid.");
        QCOMPARE(f.billRow(id), before);
    }

    // Follows an owed bill through settlement: the mode changes from PAY_LATER to the real one,
    // the payment time is set, and a second settlement is refused because the bill no longer
    // counts as owed.
    void owedBillSettled() {
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        f.pay(id, "PAY_LATER", std::nullopt, QStringLiteral("Will pay Friday"));
        // One day in milliseconds. The payment time must be that of the settlement and not of the
        // day the customer promised to pay.
        f.now += 86'400'000;
        const services::BillView settled = BillFixture::value(f.counter.payments.settlePayment(kNoContext, id, "UPI"));
        QCOMPARE(settled.paymentMode, std::optional<QString>("UPI"));
        QCOMPARE(settled.paidAt, std::optional<qint64>(f.now));
        // No remarks were given to the settlement, so the earlier ones stay. This differs from
        // takePayment, where leaving them out clears them.
        QCOMPARE(settled.pharmacistRemarks, std::optional<QString>("Will pay Friday"));
        QCOMPARE(f.audits("bill.settled").size(), 1);
        QCOMPARE(f.audits("bill.settled")[0].note, std::optional<QString>("UPI"));
        // Settled once: no longer owed.
        verifyRefusal(refusalOf(f.counter.payments.settlePayment(kNoContext, id, "CASH")), 409, "BILL_NOT_OWED",
                      "This bill is not waiting to be paid.");

        const QString other = f.openBill("v-2");
        f.pay(other, "PAY_LATER", std::nullopt, QStringLiteral("Old"));
        // Remarks given to a settlement take the place of the old ones; "Old" is not kept in front
        // as appendRemark would do.
        qv::test::waitFor(f.counter.payments.settlePayment(kNoContext, other, "CARD", QStringLiteral("Paid by card")));
        QCOMPARE(f.remarks(other), std::optional<QString>("Paid by card"));
    }

    // Marking a second time succeeds but changes nothing: the first time and the first user stand.
    // The bill here is still open, so handing over does not wait for payment.
    void handingOverIsMarkedOnce() {
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        const qint64 first = f.now;
        const services::BillView marked =
            BillFixture::value(f.counter.payments.markMedicinesIssued(actingAs("u-pharm"), id));
        QCOMPARE(marked.medicinesIssuedAt, std::optional<qint64>(first));
        // The second call comes a minute later and from another user, so that overwriting either
        // value would show.
        f.now += 60'000;
        // Counted between the two calls, so the later comparison shows that the repeat queued no
        // change.
        const qsizetype queued = f.outboxRows().size();
        const services::BillView again =
            BillFixture::value(f.counter.payments.markMedicinesIssued(actingAs("u-other"), id));
        QCOMPARE(again.medicinesIssuedAt, std::optional<qint64>(first));
        QCOMPARE(again.medicinesIssuedByUserId, std::optional<QString>("u-pharm"));
        QCOMPARE(f.outboxRows().size(), queued);
        const QList<db::ClinicalAuditLog> issued = f.audits("bill.medicines_issued");
        // The repeat leaves no audit row either, and the one row still names the user who handed
        // the medicines over.
        QCOMPARE(issued.size(), 1);
        QCOMPARE(issued[0].actorUserId, std::optional<QString>("u-pharm"));
        QCOMPARE(issued[0].note, std::optional<QString>());
    }

    // Sets and clears a mark on a paid bill, then tries lines that do not belong to it. The bill
    // id and the line id must fit together for a mark to be stored.
    void dispenseMarks() {
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        const QString other = f.openBill("v-2");
        const QString lineId = f.liveLines(id).first().id;
        const QString otherLine = f.liveLines(other).first().id;
        f.pay(id, "CASH"); // marks still go on after payment

        services::BillView bill =
            BillFixture::value(f.counter.payments.setDispenseStatus(kNoContext, id, lineId, QStringLiteral("A")));
        QCOMPARE(bill.items.first().dispenseStatus, std::optional<QString>("A"));
        // No value takes the mark off again. The audit note for this call is the word NONE, not an
        // empty note.
        bill = BillFixture::value(f.counter.payments.setDispenseStatus(kNoContext, id, lineId, std::nullopt));
        QCOMPARE(bill.items.first().dispenseStatus, std::optional<QString>());

        // A line of another bill, or no line at all: nothing changes, the event is still recorded.
        const qsizetype queued = f.outboxRows().size();
        qv::test::waitFor(f.counter.payments.setDispenseStatus(kNoContext, id, otherLine, QStringLiteral("B")));
        qv::test::waitFor(f.counter.payments.setDispenseStatus(kNoContext, id, "no-such-line", QStringLiteral("C")));
        QCOMPARE(f.liveLines(other).first().dispenseStatus, std::optional<QString>());
        QCOMPARE(f.outboxRows().size(), queued);
        QStringList notes;
        // A missing note would appear as "-", which keeps it apart from the word NONE that
        // clearing a mark writes.
        for (const db::ClinicalAuditLog& row : f.audits("bill.dispense_marked"))
            notes << row.note.value_or("-");
        // Four calls give four rows in the order of the calls, including B and C, which marked
        // nothing.
        QCOMPARE(notes, QStringList({"A", "NONE", "B", "C"}));
    }

    void remarks_data() {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none stored") << std::optional<QString>() << false << "B";
        QTest::newRow("stored A") << std::optional<QString>("A") << false << "A\nB";
        // Blank text counts as no remark, so the new one does not begin with an empty line.
        QTest::newRow("stored blank") << std::optional<QString>("  \n ") << false << "B";
        // The stored text is sealed with other keys and cannot be opened here. The append still
        // goes through and the new remark takes its place.
        QTest::newRow("stored unreadable") << std::optional<QString>("A") << true << "B";
    }
    void remarks() {
        QFETCH(std::optional<QString>, stored);
        QFETCH(bool, unreadable);
        QFETCH(QString, expected);
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        if (stored) {
            // Written straight to the row instead of through appendRemark, as the test needs blank
            // text and text sealed with other keys.
            db::BillsCompanion change;
            change.pharmacistRemarks = security::sealField(unreadable ? qv::test::otherKeys() : f.keys, stored);
            qv::test::waitFor(f.db.update(f.db.bills(), change, f.db.bills().id.eq(id)));
        }
        const services::BillView bill = BillFixture::value(f.counter.payments.appendRemark(kNoContext, id, "B"));
        QCOMPARE(bill.pharmacistRemarks, std::optional<QString>(expected));
        QCOMPARE(f.audits("bill.remark_added").size(), 1);
    }

    // The clock stands still, yet each change must get a later stamp than the one before. From a
    // row stamped at the present time T, the first remark gives T + 1 and the second T + 2.
    void remarksInOneMillisecondMoveTheTimeForward() {
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        const qint64 stamped = f.billRow(id).updatedAt;
        QCOMPARE(stamped, f.now);
        // Both are started before either is waited for, so the second may not build on text read
        // before the first was stored. The result "one" above "two" shows that neither was lost.
        auto first = f.counter.payments.appendRemark(kNoContext, id, "one");
        auto second = f.counter.payments.appendRemark(kNoContext, id, "two");
        qv::test::waitFor(std::move(first));
        qv::test::waitFor(std::move(second));
        QCOMPARE(f.remarks(id), std::optional<QString>("one\ntwo"));
        QCOMPARE(f.billRow(id).updatedAt, stamped + 2);
        const QList<db::OutboxData> changes = f.changesOf(id);
        // The queued changes carry the two stamps in turn, so each remark can be told from the
        // other by its time.
        QCOMPARE(changes[changes.size() - 2].updatedAt, stamped + 1);
        QCOMPARE(changes.last().updatedAt, stamped + 2);
    }

    // A cancelled bill takes no more marks or remarks but can still be read. Handing over has a
    // longer message than the other two, though the code BILL_CANCELLED is the same for all three.
    void cancelledBillRefusesButReads() {
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        const QString lineId = f.liveLines(id).first().id;
        f.setStatus(id, "CANCELLED");
        const db::Bill before = f.billRow(id);
        verifyRefusal(refusalOf(f.counter.payments.markMedicinesIssued(actingAs("u-pharm"), id)), 409, "BILL_CANCELLED",
                      "That bill was cancelled. Raise a new one for anything dispensed.");
        verifyRefusal(refusalOf(f.counter.payments.setDispenseStatus(kNoContext, id, lineId, QStringLiteral("A"))), 409,
                      "BILL_CANCELLED", "That bill was cancelled.");
        verifyRefusal(refusalOf(f.counter.payments.appendRemark(kNoContext, id, "x")), 409, "BILL_CANCELLED",
                      "That bill was cancelled.");
        // One comparison of the whole row covers the three refusals above it.
        QCOMPARE(f.billRow(id), before);
        QCOMPARE(f.read(id).status, QStringLiteral("CANCELLED"));
        const QString missing = QStringLiteral("That bill does not exist.");
        // For an id that is not stored these operations answer 404 and not the 409 of a cancelled
        // bill.
        verifyRefusal(refusalOf(f.counter.payments.markMedicinesIssued(actingAs("u"), "b-none")), 404, "BILL_NOT_FOUND",
                      missing);
        verifyRefusal(refusalOf(f.counter.payments.setDispenseStatus(kNoContext, "b-none", "l", std::nullopt)), 404,
                      "BILL_NOT_FOUND", missing);
        verifyRefusal(refusalOf(f.counter.payments.appendRemark(kNoContext, "b-none", "x")), 404, "BILL_NOT_FOUND",
                      missing);
    }

    // Only PAID passes. A cancelled bill is refused with the same code and words as an open one.
    void receiptGuard_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("passes");
        QTest::newRow("open") << "DRAFT" << false;
        QTest::newRow("paid") << "PAID" << true;
        QTest::newRow("cancelled") << "CANCELLED" << false;
    }
    void receiptGuard() {
        QFETCH(QString, status);
        QFETCH(bool, passes);
        PaymentFixture f;
        const QString id = f.openBill("v-1");
        f.setStatus(id, status);
        const std::optional<services::CounterError> refusal = refusalOf(f.counter.bills.assertBillClosed(id));
        if (passes)
            QVERIFY(!refusal);
        else
            verifyRefusal(refusal, 409, "BILL_NOT_CLOSED",
                          "This bill has not been paid yet, so no receipt can be issued.");
        // A missing bill is told apart from one that is not closed: 404 here against 409 above.
        verifyRefusal(refusalOf(f.counter.bills.assertBillClosed("b-none")), 404, "UNKNOWN_BILL", kUnknownBill);
    }
    // The lists are newest first by time of payment.
    void closedBillsWithinBounds_data() {
        QTest::addColumn<std::optional<qint64>>("from");
        QTest::addColumn<std::optional<qint64>>("to");
        QTest::addColumn<QStringList>("listed");
        // Must be the same number as t in closedBillsWithinBounds, which pays the bills at times
        // counted from it.
        const qint64 t = 1'760'000'100'000;
        QTest::newRow("no bounds") << std::optional<qint64>() << std::optional<qint64>()
                                   << QStringList({"v-4", "v-3", "v-2", "v-1"});
        // The range is t up to but not including t + 20: v-1 at t - 1 is too early, v-2 at t and
        // v-3 at t + 10 are in, and v-4 at t + 20 falls on the excluded end.
        QTest::newRow("from inclusive, to exclusive")
            << std::optional<qint64>(t) << std::optional<qint64>(t + 20) << QStringList({"v-3", "v-2"});
        QTest::newRow("from only") << std::optional<qint64>(t + 1) << std::optional<qint64>()
                                   << QStringList({"v-4", "v-3"});
        // With both bounds at t + 20 nothing is listed, not even v-4, which was paid at that very
        // time.
        QTest::newRow("empty range") << std::optional<qint64>(t + 20) << std::optional<qint64>(t + 20) << QStringList();
    }
    void closedBillsWithinBounds() {
        QFETCH(std::optional<qint64>, from);
        QFETCH(std::optional<qint64>, to);
        QFETCH(QStringList, listed);
        PaymentFixture f;
        const qint64 t = 1'760'000'100'000;
        const QList<std::pair<QString, qint64>> paidAt = {{"v-1", t - 1}, {"v-2", t}, {"v-3", t + 10}, {"v-4", t + 20}};
        // The list gives bill ids, which the data rows cannot know in advance, so each is mapped
        // back to its visit.
        QHash<QString, QString> visitOfBill;
        for (const auto& [visit, at] : paidAt) {
            const QString id = f.openBill(visit);
            visitOfBill.insert(id, visit);
            // Set after the bill is opened, so creation and payment times differ. v-2 is created
            // at t - 1 and paid at t: a range starting at t would miss it if paid bills were dated
            // by creation.
            f.now = at;
            f.pay(id, "CASH");
        }
        QStringList got;
        for (const services::ClosedBill& bill : f.closed(from, to))
            got << visitOfBill.value(bill.id);
        QCOMPARE(got, listed);
    }

    // An owed bill has no payment time, so the list places it by its creation time. Once settled
    // it moves to the time of settlement.
    void owedBillsAreDatedByCreationUntilSettled() {
        PaymentFixture f;
        const qint64 created = f.now;
        const QString id = f.openBill("v-1");
        f.now = created + 1000;
        f.pay(id, "PAY_LATER");
        // The range covers just the millisecond of creation. The bill is found there although it
        // was closed as owed 1000 ms later.
        QCOMPARE(f.closed(created, created + 1).size(), 1);
        QCOMPARE(f.closed(created, created + 1).first().paidAt, std::optional<qint64>());
        QCOMPARE(f.closed(created + 1).size(), 0);
        f.now = created + 50'000;
        qv::test::waitFor(f.counter.payments.settlePayment(kNoContext, id, "CASH"));
        // After the settlement the bill has left its old place and is found only from created +
        // 50,000 on, so it does not show up in both periods.
        QCOMPARE(f.closed(created, created + 1).size(), 0);
        QCOMPARE(f.closed(created + 50'000).size(), 1);
    }

    // Builds the chain by which the list finds its people: the bill's visit leads to the token
    // with number 7, the token to the session, and the session to the doctor.
    void closedBillShowsItsPeopleAndMedicines() {
        PaymentFixture f;
        f.user(QStringLiteral("doc-1"), QStringLiteral("Dr Rao"), QStringLiteral("[\"DOCTOR\"]"));
        f.session(QStringLiteral("s-1"), QStringLiteral("doc-1"), QStringLiteral("2025-10-09"));
        f.token(QStringLiteral("t-1"), QStringLiteral("s-1"), 7, QStringLiteral("p-1"), QStringLiteral("COMPLETED"));
        f.visit(QStringLiteral("v-1"), QStringLiteral("p-1"), QStringLiteral("SIGNED"), 1, QStringLiteral("t-1"));
        const QString id = f.open("v-1");
        // A consultation charge is left out of the medicines unless something marks it as one. The
        // plain fee and " Consultation amount " drop out, the latter despite its outer spaces. The
        // fee marked GIVEN and the fee carrying rx-2 stay, as does Paracetamol, which leaves three
        // names.
        f.setLines(id, {
                           line("Consultation fee", 1, 300),
                           line("Paracetamol", 1, 0, QString("rx-1")),
                           markedLine("consultation fee", QString("GIVEN")),
                           line(" Consultation amount "),
                           line("Consultation fee", 1, 0, QString("rx-2")),
                       });
        // A mark stored as the wire word for none reads as none.
        db::BillItemsCompanion none;
        none.dispenseStatus = std::optional<QString>("NONE");
        // Index 1 is Paracetamol, the second line set above, so the first of the expected statuses
        // must be empty.
        qv::test::waitFor(f.db.update(f.db.billItems(), none, f.db.billItems().id.eq(f.liveLines(id)[1].id)));
        f.pay(id, "CARD", std::nullopt, QStringLiteral("Checked twice"));

        const QList<services::ClosedBill> list = f.closed();
        QCOMPARE(list.size(), 1);
        const services::ClosedBill& bill = list.first();
        const db::Bill row = f.billRow(id);
        // Compares the whole entry at once. The names and statuses are parallel lists: GIVEN
        // stands second because "consultation fee" does, so a line left out of one list must be
        // left out of the other.
        QCOMPARE(bill, (services::ClosedBill{.id = id,
                                             .billNumber = row.billNumber,
                                             .patientId = "p-1",
                                             .patientName = "Asha Rao",
                                             .patientCode = "SUN-000001",
                                             .doctorName = "Dr Rao",
                                             .tokenNumber = 7,
                                             .totalPaise = 300,
                                             .paymentMode = QString("CARD"),
                                             .paidAt = row.paidAt,
                                             .createdAt = row.createdAt,
                                             .pharmacistName = "Meera",
                                             .medicines = {"Paracetamol", "consultation fee", "Consultation fee"},
                                             .medicineStatuses = {std::nullopt, QString("GIVEN"), std::nullopt},
                                             .pharmacistRemarks = QString("Checked twice")}));
    }

    // The first half leaves nothing to list: one bill is open, one cancelled and one paid but
    // removed. The second half adds a paid bill with almost nothing known about it, which must
    // still be listed.
    void closedBillsLeaveOutOpenCancelledAndRemoved() {
        PaymentFixture f;
        f.openBill("v-open");
        f.setStatus(f.openBill("v-cancelled"), "CANCELLED");
        const QString removed = f.openBill("v-removed");
        f.pay(removed, "CASH");
        // Removal only sets a time on the row, which stays in the table with the status PAID. The
        // list must therefore look at deletedAt as well as at the status.
        db::BillsCompanion gone;
        gone.deletedAt = std::optional<qint64>(f.now);
        qv::test::waitFor(f.db.update(f.db.bills(), gone, f.db.bills().id.eq(removed)));
        QCOMPARE(f.closed().size(), 0);

        // Paid without a visit, for a patient this computer does not have, by nobody named.
        auto row = qv::test::syncedRow<db::Bill>(QStringLiteral("b-synced"), std::nullopt);
        row.patientId = QStringLiteral("p-elsewhere");
        row.billNumber = QStringLiteral("SUN-2025-0099");
        row.year = 2025;
        row.sequence = 99;
        row.amountSource = QStringLiteral("PHARMACY");
        row.status = QStringLiteral("PAID");
        row.paymentMode = QStringLiteral("CASH");
        row.paidAt = f.now;
        row.createdAt = f.now;
        // Sealed with other keys, so the list cannot open it. The entry is expected with no
        // remarks, and not to be dropped or to fail the whole list.
        row.pharmacistRemarks = security::sealField(qv::test::otherKeys(), QStringLiteral("sealed elsewhere"));
        qv::test::waitFor(f.db.insert(f.db.bills(), row));
        const QList<services::ClosedBill> list = f.closed();
        QCOMPARE(list.size(), 1);
        // Names that cannot be found come back as empty strings, while the token number and the
        // remarks come back as no value. Callers must allow for both forms.
        QCOMPARE(list.first(), (services::ClosedBill{.id = "b-synced",
                                                     .billNumber = "SUN-2025-0099",
                                                     .patientId = "p-elsewhere",
                                                     .patientName = QString(),
                                                     .patientCode = QString(),
                                                     .doctorName = QString(),
                                                     .tokenNumber = std::nullopt,
                                                     .totalPaise = row.totalPaise,
                                                     .paymentMode = QString("CASH"),
                                                     .paidAt = f.now,
                                                     .createdAt = f.now,
                                                     .pharmacistName = QString(),
                                                     .medicines = {},
                                                     .medicineStatuses = {},
                                                     .pharmacistRemarks = std::nullopt}));
    }
};

// Runs the tests without a graphical application, so no display is needed. The moc output is
// included below because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(CounterPaymentsTest)
#include "test_counter_payments.moc"
