// The token moves and the consultation service's signing and amending: stamps, payloads and audit
// rows of each move, the compound moves, the walk to completed inside a signing, the edit
// window, the paid refusal and rollbacks that leave no trace.

#include "async/owned_task.h"
#include "consultation_fixture.h"

#include <QTest>

using namespace consultation_test;
using namespace qv::services;
using qv::domain::InvalidTransitionError;
using qv::domain::TokenStatus;

namespace {

// The doctor at this computer, who opens, signs and amends.
qv::services::AuditContext asDoctor() {
    // Leaves the device open, so audit rows take the default set in initTestCase. Calls that pass
    // {} instead leave the user empty as well.
    return qv::services::AuditContext{QString("u-doc"), std::nullopt};
}

// Takes the minutes by value, so they are copied into the coroutine's frame and do not depend on
// the lambda that called it.
QCoro::Task<std::optional<double>> yieldWindow(std::optional<double> minutes) {
    co_return minutes;
}

QCoro::Task<std::optional<double>> failingWindow() {
    throw std::runtime_error("settings cannot be read");
    // Not reached, but its presence makes the function a coroutine. The exception is therefore
    // kept in the task and thrown to whoever awaits it, as a provider failing part-way would do,
    // and not at the call.
    co_return std::nullopt;
}

// Everything a failed operation must leave as it was.
struct Snapshot {
    // Tokens, visits and revisions are held as whole rows, so a changed stamp shows as well as a
    // changed status. The audit log and the outbox are held as counts, which is enough to notice
    // an added row.
    QList<Token> tokens;
    QList<Visit> visits;
    QList<VisitRevision> revisions;
    qsizetype audit = 0;
    qsizetype outbox = 0;
    bool operator==(const Snapshot&) const = default;
};

// Waits for several reads in turn, so it belongs before an operation starts or after it has ended,
// not beside one that is running.
Snapshot snapshot(ConsultationFixture& f) {
    return Snapshot{qv::test::waitFor(f.db.select(f.db.tokens())), f.visits(),
                    qv::test::waitFor(f.db.select(f.db.visitRevisions())), f.auditRows().size(), f.outbox().size()};
}

// The no-show as the workspace asks for it: for an owner that may go while it waits.
qv::async::OwnedTask<void> noShowFor(qv::async::Owner owner, TokenMoves* moves, QString tokenId) {
    // The id is moved from this coroutine's own parameter, so the caller's string need not outlive
    // the wait. The moves object is a bare pointer and must stay alive until the work it started
    // is done.
    co_await moves->cancelNoShow({}, std::move(tokenId));
}

// Writes past the transition rules and leaves no outbox or audit row, so a test can begin
// anywhere, even at a status the code does not know. The fixed called_at of 5 lets a test tell a
// kept call stamp from a new one.
void setStatus(ConsultationFixture& f, const QString& tokenId, const QString& status) {
    qv::test::waitFor(
        f.db.rawWrite("UPDATE tokens SET status = ?, called_at = 5 WHERE id = ?", {status, tokenId}, {&f.db.tokens()}));
}

} // namespace

// The fixture arrives with a waiting token, "tok1", number 7; visits, bills and a second token are
// added by the tests that need them. Tests that touch the database build their own fixture, so no
// row depends on another having run.
class ConsultationMovesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { AuditContext::setDefaultDevice(kThisComputer); }
    void init() { qv::test::useTestPaths(); }

    void aMoveIsStampedQueuedAndAudited_data() {
        // The two flags say which stamps the move sets. With stampsCall false, called_at must
        // still hold the 5 that setStatus wrote.
        QTest::addColumn<QString>("start");
        QTest::addColumn<TokenStatus>("target");
        QTest::addColumn<bool>("stampsCall");
        QTest::addColumn<bool>("stampsCompletion");
        QTest::newRow("waiting to called") << "WAITING" << TokenStatus::called << true << false;
        QTest::newRow("called back to waiting keeps the call") << "CALLED" << TokenStatus::waiting << false << false;
        QTest::newRow("in consultation to completed") << "IN_CONSULT" << TokenStatus::completed << false << true;
        QTest::newRow("skipped to cancelled") << "SKIPPED" << TokenStatus::cancelled << false << false;
    }
    void aMoveIsStampedQueuedAndAudited() {
        QFETCH(QString, start);
        QFETCH(TokenStatus, target);
        QFETCH(bool, stampsCall);
        QFETCH(bool, stampsCompletion);
        ConsultationFixture f;
        setStatus(f, "tok1", start);
        // Moves the clock on, so a stamp equal to f.now can only come from the move and not from
        // the setup.
        f.now += 9;
        qv::test::waitFor(f.moves.setTokenStatus({}, "tok1", target));

        const Token token = f.token("tok1");
        QCOMPARE(token.status, qv::domain::wireWord(target));
        QCOMPARE(token.updatedAt, f.now);
        QCOMPARE(token.calledAt, Number(stampsCall ? f.now : 5));
        QCOMPARE(token.completedAt, stampsCompletion ? Number(f.now) : Number());

        const QList<Queued> queued = f.outbox();
        // A move queues two rows, the token first and then its audit row.
        QCOMPARE(queued.size(), 2);
        QCOMPARE(queued[0].entity, QString("token"));
        // The payload carries the full token, not just the fields that changed. The list is exact,
        // so a key added or lost fails here.
        QCOMPARE(sortedKeys(queued[0].payload),
                 (QStringList{"calledAt", "complaintText", "completedAt", "createdAt", "id", "issuedByUserId", "number",
                              "patientId", "sessionId", "source", "status", "tenantId", "updatedAt"}));
        // The complaint travels as its stored bytes, base64 inside a "$b64" object, and is not
        // opened on the way.
        QCOMPARE(queued[0].payload["complaintText"].toObject()["$b64"].toString(),
                 QString::fromLatin1(token.complaintText->toBase64()));
        QCOMPARE(queued[0].payload["updatedAt"].toInteger(), f.now);
        QCOMPARE(queued[0].payload["number"].toInteger(), qint64(7));

        const QList<ClinicalAuditLog> audit = f.auditRows();
        QCOMPARE(audit.size(), 1);
        QCOMPARE(audit[0].action, QString("token.status_changed"));
        QCOMPARE(audit[0].entity, Text("token"));
        // The audit row names the token by its number, "#7", and not by its id.
        QCOMPARE(audit[0].entityId, Text("#7"));
        QCOMPARE(audit[0].note, Text(start + " → " + qv::domain::wireWord(target)));
        // The empty context leaves the user empty, while the device is still filled from the
        // default.
        QCOMPARE(audit[0].actorUserId, Text());
        QCOMPARE(audit[0].device, Text(kThisComputer));
    }

    void aRefusedMoveWritesNothing_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<TokenStatus>("target");
        QTest::newRow("completed never moves") << "COMPLETED" << TokenStatus::waiting;
        // Stands for a screen that still shows the token as waiting: the rule is applied to the
        // stored status, not to what the caller believes.
        QTest::newRow("cancelled at the counter just before") << "CANCELLED" << TokenStatus::called;
        QTest::newRow("waiting cannot complete") << "WAITING" << TokenStatus::completed;
    }
    void aRefusedMoveWritesNothing() {
        QFETCH(QString, start);
        QFETCH(TokenStatus, target);
        ConsultationFixture f;
        setStatus(f, "tok1", start);
        // Taken after setStatus, so the forced start belongs to the state that must be left alone.
        const Snapshot before = snapshot(f);
        // Written out as try and catch because the message is checked too. It names both statuses
        // by their stored words.
        try {
            qv::test::waitFor(f.moves.setTokenStatus({}, "tok1", target));
            QFAIL("the move was allowed");
        } catch (const InvalidTransitionError& error) {
            QCOMPARE(error.message(), "cannot move a token from " + start + " to " + qv::domain::wireWord(target));
        }
        QVERIFY(snapshot(f) == before);
    }

    void missingAndUnknownTokens() {
        ConsultationFixture f;
        // A token that does not exist is no error for these four calls: they return normally and
        // queue nothing.
        qv::test::waitFor(f.moves.setTokenStatus({}, "tok-missing", TokenStatus::called));
        qv::test::waitFor(f.moves.beginConsulting({}, "tok-missing"));
        qv::test::waitFor(f.moves.releaseConsultation({}, "tok-missing"));
        qv::test::waitFor(f.moves.abandonWalkIn({}, "tok-missing", "v1"));
        QVERIFY(f.outbox().isEmpty());

        // A stored word the code does not know is different from a missing token: it is reported
        // as a row that cannot be read, with the word in the message, and nothing is moved.
        setStatus(f, "tok1", "PAUSED");
        for (int i = 0; i < 2; ++i) {
            try {
                if (i == 0)
                    qv::test::waitFor(f.moves.setTokenStatus({}, "tok1", TokenStatus::called));
                else
                    qv::test::waitFor(f.moves.beginConsulting({}, "tok1"));
                QFAIL("an unknown status moved");
            } catch (const RowReadError& error) {
                QVERIFY(QString::fromUtf8(error.what()).contains("PAUSED"));
            }
        }
        QVERIFY(f.outbox().isEmpty());
    }

    void theShortestPaths_data() {
        // The path runs to completed and leaves out the starting status, so a token in
        // consultation has one step left.
        QTest::addColumn<TokenStatus>("from");
        QTest::addColumn<QList<TokenStatus>>("path");
        using S = TokenStatus;
        QTest::newRow("waiting") << S::waiting << QList<S>{S::called, S::inConsult, S::completed};
        QTest::newRow("called") << S::called << QList<S>{S::inConsult, S::completed};
        QTest::newRow("in consultation") << S::inConsult << QList<S>{S::completed};
        // A skipped token cannot be called directly; it goes back to waiting first, which makes
        // this the longest path, with four steps.
        QTest::newRow("skipped") << S::skipped << QList<S>{S::waiting, S::called, S::inConsult, S::completed};
        // An empty path means completed cannot be reached. Signing relies on this to leave a
        // cancelled token where it is.
        QTest::newRow("cancelled") << S::cancelled << QList<S>{};
    }
    void theShortestPaths() {
        QFETCH(TokenStatus, from);
        QFETCH(QList<TokenStatus>, path);
        QCOMPARE(TokenMoves::shortestPath(from), path);
    }

    void compoundMoves_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("start");
        // The expected audit notes in order, one for each single move the operation is made of. An
        // empty list with refused false means the call succeeds without doing anything.
        QTest::addColumn<QStringList>("notes");
        QTest::addColumn<bool>("refused");
        QTest::newRow("begin from waiting")
            << "begin"
            << "WAITING" << QStringList{"WAITING → CALLED", "CALLED → IN_CONSULT"} << false;
        QTest::newRow("begin from called") << "begin"
                                           << "CALLED" << QStringList{"CALLED → IN_CONSULT"} << false;
        QTest::newRow("begin in consultation") << "begin"
                                               << "IN_CONSULT" << QStringList{} << false;
        // Beginning refuses a skipped or completed token with an exception, while releasing one is
        // a quiet no-op, as the last two rows show.
        QTest::newRow("begin from skipped") << "begin"
                                            << "SKIPPED" << QStringList{} << true;
        QTest::newRow("begin from completed") << "begin"
                                              << "COMPLETED" << QStringList{} << true;
        QTest::newRow("release in consultation") << "release"
                                                 << "IN_CONSULT" << QStringList{"IN_CONSULT → WAITING"} << false;
        QTest::newRow("release called") << "release"
                                        << "CALLED" << QStringList{"CALLED → WAITING"} << false;
        QTest::newRow("release skipped") << "release"
                                         << "SKIPPED" << QStringList{} << false;
        QTest::newRow("release completed") << "release"
                                           << "COMPLETED" << QStringList{} << false;
    }
    void compoundMoves() {
        QFETCH(QString, operation);
        QFETCH(QString, start);
        QFETCH(QStringList, notes);
        QFETCH(bool, refused);
        ConsultationFixture f;
        setStatus(f, "tok1", start);
        // Wraps both operations so that one callable serves the throwing and the plain branch
        // below.
        const auto run = [&] {
            if (operation == "begin")
                qv::test::waitFor(f.moves.beginConsulting({}, "tok1"));
            else
                qv::test::waitFor(f.moves.releaseConsultation({}, "tok1"));
        };
        if (refused)
            QVERIFY_THROWS_EXCEPTION(InvalidTransitionError, run());
        else
            run();
        QStringList recorded;
        for (const ClinicalAuditLog& row : f.auditRows())
            recorded << *row.note;
        QCOMPARE(recorded, notes);
        // Two outbox rows for each move, the token and its audit row: beginning from waiting makes
        // two moves and so four rows. A refused call expects zero, which also shows that it wrote
        // nothing.
        QCOMPARE(f.outbox().size(), qsizetype(notes.size() * 2));
    }

    void abandoningAWalkIn_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("fill");
        QTest::addColumn<QStringList>("notes");
        QTest::addColumn<bool>("tombstoned");
        // Abandoning first releases the token to waiting. It is then cancelled if the visit holds
        // nothing worth keeping; otherwise the release alone stands.
        const QStringList both{"IN_CONSULT → WAITING", "WAITING → CANCELLED"};
        const QStringList released{"IN_CONSULT → WAITING"};
        QTest::newRow("an empty draft") << "IN_CONSULT"
                                        << "" << both << true;
        // A suggested amount does not count as content, so the visit is still treated as empty. A
        // follow-up day does count, as the next row shows.
        QTest::newRow("only a suggested amount") << "IN_CONSULT"
                                                 << "amount" << both << true;
        QTest::newRow("only a follow-up day") << "IN_CONSULT"
                                              << "follow-up" << released << false;
        QTest::newRow("a diagnosis") << "IN_CONSULT"
                                     << "diagnosis" << released << false;
        QTest::newRow("a live item") << "IN_CONSULT"
                                     << "item" << released << false;
        // Removed lines do not keep a visit alive; a live one does.
        QTest::newRow("only a tombstoned item") << "IN_CONSULT"
                                                << "old item" << both << true;
        QTest::newRow("a signed visit") << "IN_CONSULT"
                                        << "signed" << released << false;
        // Without the visit it cannot be told whether anything was written, so the token is not
        // even released.
        QTest::newRow("no such visit") << "IN_CONSULT"
                                       << "no visit" << QStringList{} << false;
        QTest::newRow("not in consultation") << "CALLED"
                                             << "" << QStringList{} << false;
    }
    void abandoningAWalkIn() {
        QFETCH(QString, start);
        QFETCH(QString, fill);
        QFETCH(QStringList, notes);
        QFETCH(bool, tombstoned);
        ConsultationFixture f(std::nullopt);
        setStatus(f, "tok1", start);
        f.addVisit("v1", "tok1", fill == "signed" ? "SIGNED" : "DRAFT");
        // Turns the name of a case into the SQL that sets it up. Cases not listed here, such as an
        // item or a missing visit, are arranged separately below. The diagnosis is a single byte:
        // being present is enough, it need not be readable.
        const QMap<QString, QString> updates{{"amount", "suggested_amount_paise = 300"},
                                             {"follow-up", "follow_up_date = '2026-05-01'"},
                                             {"diagnosis", "diagnosis = x'00'"},
                                             {"signed", "signed_at = 20"}};
        if (updates.contains(fill))
            qv::test::waitFor(f.db.rawWrite("UPDATE visits SET " + updates[fill], {}, {&f.db.visits()}));
        if (fill == "item" || fill == "old item")
            f.addItem("i1", "v1", 1, "Paracetamol");
        // Runs after the item was added above, so "old item" ends as a row that exists but carries
        // a deletion stamp.
        if (fill == "old item")
            qv::test::waitFor(
                f.db.rawWrite("UPDATE prescription_items SET deleted_at = 2", {}, {&f.db.prescriptionItems()}));
        // The tombstones are compared with this later time, so they must be written by the call
        // below.
        f.now += 4;
        qv::test::waitFor(f.moves.abandonWalkIn({}, "tok1", fill == "no visit" ? "v-missing" : "v1"));

        QStringList recorded;
        for (const ClinicalAuditLog& row : f.auditRows())
            recorded << *row.note;
        QCOMPARE(recorded, notes);
        QCOMPARE(f.token("tok1").deletedAt, tombstoned ? Number(f.now) : Number());
        // Visit v1 exists in the "no visit" case too, and must come through it without a
        // tombstone.
        QCOMPARE(f.visit("v1").deletedAt, tombstoned ? Number(f.now) : Number());
        if (tombstoned) {
            // The moves' own audit rows are queued with them; the rows of the token and the
            // visit keep their order.
            QList<Queued> queued;
            for (const Queued& q : f.outbox())
                if (q.entity != QLatin1String("audit_log"))
                    queued << q;
            // With the audit rows left out, entries 0 and 1 are the two token moves, 2 is the
            // token's tombstone and 3 the visit's.
            QCOMPARE(queued[2].entity, QString("token"));
            QCOMPARE(queued[2].deletedAt, Number(f.now));
            QCOMPARE(queued[3].entity, QString("visit"));
            QCOMPARE(f.token("tok1").status, QString("CANCELLED"));
        }
    }

    // The patient did not turn up: back to waiting and out of the queue, both moves with
    // their rows or nothing at all.
    void aNoShowIsWholeOrNothing_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<bool>("cancelRefused"); // the file refuses the move to cancelled
        QTest::addColumn<QStringList>("notes");
        QTest::addColumn<QString>("end");
        QTest::newRow("in consultation") << "IN_CONSULT" << false
                                         << QStringList{"IN_CONSULT → WAITING", "WAITING → CANCELLED"} << "CANCELLED";
        QTest::newRow("called") << "CALLED" << false << QStringList{"CALLED → WAITING", "WAITING → CANCELLED"}
                                << "CANCELLED";
        QTest::newRow("already waiting") << "WAITING" << false << QStringList{"WAITING → CANCELLED"} << "CANCELLED";
        QTest::newRow("skipped") << "SKIPPED" << false << QStringList{"SKIPPED → CANCELLED"} << "CANCELLED";
        // A completed token cannot be taken out of the queue. The empty notes mark the rows in
        // which the call is expected to throw.
        QTest::newRow("completed elsewhere") << "COMPLETED" << false << QStringList{} << "COMPLETED";
        // The release to waiting succeeds and the cancel after it is refused. Ending at IN_CONSULT
        // shows that the first move was rolled back with the second.
        QTest::newRow("the cancel refused") << "IN_CONSULT" << true << QStringList{} << "IN_CONSULT";
    }
    void aNoShowIsWholeOrNothing() {
        QFETCH(QString, start);
        QFETCH(bool, cancelRefused);
        QFETCH(QStringList, notes);
        QFETCH(QString, end);
        ConsultationFixture f;
        setStatus(f, "tok1", start);
        // The trigger looks at the new status, so the step back to waiting passes and the failure
        // comes in the middle of the operation.
        if (cancelRefused)
            qv::test::waitFor(f.db.rawStatement("CREATE TRIGGER refuse BEFORE UPDATE ON tokens WHEN NEW.status = "
                                                "'CANCELLED' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        const Snapshot before = snapshot(f);
        f.now += 3;
        bool failed = false;
        try {
            qv::test::waitFor(f.moves.cancelNoShow({}, "tok1"));
        } catch (const std::exception&) {
            failed = true;
        }
        // Failure is expected exactly where the row lists no notes.
        QCOMPARE(failed, notes.isEmpty());
        QCOMPARE(f.token("tok1").status, end);
        if (failed) {
            QVERIFY(snapshot(f) == before);
            return;
        }
        QStringList recorded;
        for (const ClinicalAuditLog& row : f.auditRows())
            recorded << *row.note;
        QCOMPARE(recorded, notes);
        // One token row and one audit row for each move, so neither kind is queued without the
        // other.
        QCOMPARE(f.outboxEntities().count("token"), notes.size());
        QCOMPARE(f.outboxEntities().count("audit_log"), notes.size());
    }

    // The workspace that asked for a no-show goes while it waits, at each wait in turn: the
    // token is never left waiting for a patient who is not there.
    void aNoShowWhoseCallerGoesIsWholeOrNothing() {
        bool ranUncut = false;
        // The first pass cuts at the first wait, the next at the second, and so on until the
        // request finishes without being cut. The limit of 10 ends the loop if that does not
        // happen, and the final check then fails.
        for (int wait = 1; !ranUncut && wait < 10; ++wait) {
            ConsultationFixture f;
            setStatus(f, "tok1", "IN_CONSULT");
            // Shared between the owner's check and the cutter, so switching it off in one is seen
            // by the other.
            auto alive = std::make_shared<bool>(true);
            {
                // Kept in an inner scope so that the cutter is gone before the reads below, which
                // wait for results of their own and must not be cut.
                qv::test::CutBeforeResult cutting(wait, [alive] { *alive = false; });
                try {
                    qv::test::waitFor(noShowFor(qv::async::Owner(std::function<bool()>([alive] { return *alive; })),
                                                &f.moves, "tok1"));
                    ranUncut = true;
                } catch (const qv::async::RequestCut&) {
                    // A cut is acceptable only if this test caused it.
                    QVERIFY(cutting.cut());
                }
            }
            // The caller is gone but the work it started may still be running. Reading the token
            // before the outstanding jobs have ended could catch it between the two moves.
            QTRY_COMPARE(f.db.jobsAwaited(), 0);
            const QString status = f.token("tok1").status;
            QVERIFY2(status == "IN_CONSULT" || status == "CANCELLED", qPrintable(status));
            // Cancelled must come with both audit rows, and the untouched status with none.
            // Waiting would mean that the release was stored without the cancel.
            QCOMPARE(f.auditRows().size(), status == "CANCELLED" ? 2 : 0);
        }
        QVERIFY(ranUncut);
    }

    void signingWalksTheTokenFromEachStart_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<QStringList>("notes");
        QTest::newRow("waiting") << "WAITING" << true
                                 << QStringList{"WAITING → CALLED", "CALLED → IN_CONSULT", "IN_CONSULT → COMPLETED"};
        QTest::newRow("called") << "CALLED" << true << QStringList{"CALLED → IN_CONSULT", "IN_CONSULT → COMPLETED"};
        QTest::newRow("in consultation") << "IN_CONSULT" << true << QStringList{"IN_CONSULT → COMPLETED"};
        QTest::newRow("skipped") << "SKIPPED" << true
                                 << QStringList{"SKIPPED → WAITING", "WAITING → CALLED", "CALLED → IN_CONSULT",
                                                "IN_CONSULT → COMPLETED"};
        // Here and in the next two rows the token has no path to completed, being there already,
        // cancelled or at an unknown word. Signing leaves it alone and still succeeds.
        QTest::newRow("completed") << "COMPLETED" << true << QStringList{};
        QTest::newRow("cancelled") << "CANCELLED" << true << QStringList{};
        QTest::newRow("an unknown word") << "PAUSED" << true << QStringList{};
        // When no token is passed the visit is signed by itself, and the token it belongs to stays
        // where it is.
        QTest::newRow("no token") << "WAITING" << false << QStringList{};
    }
    void signingWalksTheTokenFromEachStart() {
        QFETCH(QString, start);
        QFETCH(bool, withToken);
        QFETCH(QStringList, notes);
        ConsultationFixture f;
        setStatus(f, "tok1", start);
        f.addVisit("v1", "tok1");
        f.now += 100;
        qv::test::waitFor(
            f.service.sign(asDoctor(), "v1", 1500, withToken ? std::optional<QString>("tok1") : std::nullopt));
        QStringList recorded;
        for (const ClinicalAuditLog& row : f.auditRows())
            recorded << row.action + ": " + row.note.value_or("");
        QStringList expected;
        for (const QString& note : notes)
            expected << "token.status_changed: " + note;
        // The signature's own row comes after those of the moves, and is the only one when the
        // token does not move.
        expected << "visit.signed: ";
        QCOMPARE(recorded, expected);
        const ClinicalAuditLog signedRow = f.auditRows().last();
        QCOMPARE(signedRow.actorUserId, Text("u-doc"));
        QCOMPARE(signedRow.at, f.now);
        QCOMPARE(signedRow.entityId, Text("v1"));
        if (!notes.isEmpty())
            QCOMPARE(f.token("tok1").status, QString("COMPLETED"));

        const Visit visit = f.visit("v1");
        QCOMPARE(visit.status, QString("SIGNED"));
        QCOMPARE(visit.signedAt, Number(f.now));
        QCOMPARE(visit.suggestedAmountPaise, Number(1500));
        // The window the fixture gives when a test does not set one.
        QCOMPARE(visit.editWindowMinutes, Number(60));
    }

    void theEditWindowStamped_data() {
        QTest::addColumn<int>("provider"); // 0 a value, 1 nothing, 2 failing, 3 none given
        QTest::addColumn<double>("minutes");
        QTest::addColumn<qint64>("stamped");
        QTest::newRow("0") << 0 << 0.0 << qint64(0);
        // Both ends of the range are accepted, 0 and 1440. One minute more is not cut down to 1440
        // but falls back to 60.
        QTest::newRow("1440") << 0 << 1440.0 << qint64(1440);
        QTest::newRow("30") << 0 << 30.0 << qint64(30);
        QTest::newRow("1441") << 0 << 1441.0 << qint64(60);
        QTest::newRow("negative") << 0 << -1.0 << qint64(60);
        QTest::newRow("not whole") << 0 << 12.5 << qint64(60);
        // Not a number compares false with both limits, so a range check written the wrong way
        // round would let it through.
        QTest::newRow("not a number") << 0 << std::nan("") << qint64(60);
        QTest::newRow("nothing") << 1 << 0.0 << qint64(60);
        // A setting that cannot be read must not stop a doctor from signing: the exception is
        // absorbed and 60 is stamped.
        QTest::newRow("failing") << 2 << 0.0 << qint64(60);
        QTest::newRow("no provider") << 3 << 0.0 << qint64(60);
    }
    void theEditWindowStamped() {
        QFETCH(int, provider);
        QFETCH(double, minutes);
        QFETCH(qint64, stamped);
        ConsultationFixture f;
        // The provider has to be in place before signing, which is when the window is read and
        // stamped on the visit. Case 3 leaves the fixture's own setting.
        if (provider == 0)
            f.editWindow = [minutes] { return yieldWindow(minutes); };
        else if (provider == 1)
            f.editWindow = [] { return yieldWindow(std::nullopt); };
        else if (provider == 2)
            f.editWindow = failingWindow;
        f.addVisit("v1", "tok1");
        qv::test::waitFor(f.service.sign(asDoctor(), "v1", std::nullopt, std::nullopt));
        QCOMPARE(f.visit("v1").editWindowMinutes, Number(stamped));
    }

    void signingTwiceKeepsBothRevisions() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        qv::test::waitFor(f.service.sign(asDoctor(), "v1", 900, QString("tok1")));
        // Puts the second signature at a later time, so that the two revisions sort in a definite
        // order.
        f.now += 60'000;
        // The token is already completed from the first signing, so this one has no moves to make.
        qv::test::waitFor(f.service.sign(asDoctor(), "v1", std::nullopt, QString("tok1")));
        const Visit visit = f.visit("v1");
        QCOMPARE(visit.signedAt, Number(f.now));
        QCOMPARE(visit.updatedAt, f.now);
        QCOMPARE(visit.suggestedAmountPaise, Number()); // no amount clears the stored one
        // Sorted by edit time, so that index 1 is surely the second signature. Without the order
        // the rows could come back either way round.
        const QList<VisitRevision> revisions = qv::test::waitFor(
            f.db.select(f.db.visitRevisions(), Query({}, QList<OrderTerm>{f.db.visitRevisions().editedAt.asc()})));
        QCOMPARE(revisions.size(), 2);
        for (const VisitRevision& revision : revisions) {
            // Signing a signed visit again is recorded as another signature, not as an amendment.
            QCOMPARE(revision.action, QString("SIGNED"));
            QCOMPARE(revision.editedByUserId, Text("u-doc"));
            QCOMPARE(revision.visitId, QString("v1"));
            QCOMPARE(revision.diff, std::optional<QByteArray>());
        }
        QCOMPARE(revisions[1].editedAt, f.now);
        QCOMPARE(revisions[1].updatedAt, f.now);
        QVERIFY(f.outboxEntities().contains("visit_revision"));
    }

    void aFailedSigningLeavesNoTrace_data() {
        QTest::addColumn<QString>("visitId");
        QTest::addColumn<bool>("refuseCompletion");
        // The first two moves succeed before this refusal, so visit, revision and token have all
        // been written to when it strikes.
        QTest::newRow("a trigger refuses the last move") << "v1" << true;
        // The token named is a real one, so the snapshot also shows that it is not moved for a
        // visit that does not exist.
        QTest::newRow("no such visit") << "v-missing" << false;
    }
    void aFailedSigningLeavesNoTrace() {
        QFETCH(QString, visitId);
        QFETCH(bool, refuseCompletion);
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        if (refuseCompletion)
            qv::test::waitFor(f.db.rawStatement("CREATE TRIGGER refuse_completion BEFORE UPDATE ON tokens WHEN "
                                                "NEW.status = 'COMPLETED' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        const Snapshot before = snapshot(f);
        f.now += 10;
        // The two rows fail with different exceptions, one from the database and one for the
        // missing visit, so the check takes their common base.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 qv::test::waitFor(f.service.sign(asDoctor(), visitId, 100, QString("tok1"))));
        QVERIFY(snapshot(f) == before);
    }

    // Signing moves the visit's own token only: another patient's token named by the caller
    // is refused as if the visit were missing, and neither token nor visit is touched.
    void aForeignTokenIsRefused() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        // A second waiting token, number 8, belonging to another patient, so a move made by
        // mistake would be allowed by the transition rules and would show.
        f.addToken("tok2", 8, "WAITING", std::nullopt, "p2");
        const Snapshot before = snapshot(f);
        f.now += 10;
        QVERIFY_THROWS_EXCEPTION(RowReadError,
                                 qv::test::waitFor(f.service.sign(asDoctor(), "v1", 100, QString("tok2"))));
        QVERIFY(snapshot(f) == before);
        QCOMPARE(f.token("tok1").status, QString("WAITING"));
        QCOMPARE(f.token("tok2").status, QString("WAITING"));
        QCOMPARE(f.visit("v1").status, QString("DRAFT"));
    }

    void aFailedMoveAuditDoesNotFailSigning() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        // The condition limits the refusal to the audit rows of token moves, so the signature's
        // own audit row can still be written.
        f.raiseOn("clinical_audit_logs", "NEW.action = 'token.status_changed'");
        qv::test::waitFor(f.service.sign(asDoctor(), "v1", 100, QString("tok1")));
        QCOMPARE(f.token("tok1").status, QString("COMPLETED"));
        QCOMPARE(f.auditNotes(), QStringList{"visit.signed: "});
        // The visit and its revision are queued ahead of the three token moves. Those moves have
        // no audit rows beside them, and the one audit row at the end is the signature's.
        QCOMPARE(f.outboxEntities(), (QStringList{"visit", "visit_revision", "token", "token", "token", "audit_log"}));
    }

    void amending() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        f.now += 5;
        // Neither lines nor texts are given, so the amount is the only content that changes.
        qv::test::waitFor(f.service.amend(asDoctor(), "v1", 450));
        QCOMPARE(f.visit("v1").suggestedAmountPaise, Number(450));
        QCOMPARE(f.visit("v1").updatedAt, f.now);
        const QList<VisitRevision> revisions = qv::test::waitFor(f.db.select(f.db.visitRevisions()));
        QCOMPARE(revisions.size(), 1);
        QCOMPARE(revisions[0].action, QString("AMENDED"));
        QCOMPARE(f.auditRows().last().action, QString("visit.amended"));
        QCOMPARE(f.auditRows().last().actorUserId, Text("u-doc"));

        // A second fixture with a database of its own, so the amendment above does not count in
        // the snapshot.
        ConsultationFixture paid;
        paid.addVisit("v1", "tok1", "SIGNED");
        paid.addBill("v1", "PAID");
        // One snapshot serves the three refusals that follow, since none of them may change
        // anything.
        Snapshot before = snapshot(paid);
        QVERIFY_THROWS_EXCEPTION(ConsultationPaidError, qv::test::waitFor(paid.service.amend(asDoctor(), "v1", 450)));
        QVERIFY_THROWS_EXCEPTION(ConsultationPaidError,
                                 qv::test::waitFor(paid.service.sign(asDoctor(), "v1", 450, QString("tok1"))));
        QVERIFY(snapshot(paid) == before);
        // A missing visit is reported as an unreadable row, not as a paid one, so a caller can
        // tell the two refusals apart.
        QVERIFY_THROWS_EXCEPTION(RowReadError, qv::test::waitFor(paid.service.amend(asDoctor(), "v-missing", 450)));
        QVERIFY(snapshot(paid) == before);
    }
};

// Defines main, so this test is built as a program of its own, apart from the other consultation
// tests.
QTEST_GUILESS_MAIN(ConsultationMovesTest)
#include "test_consultation_moves.moc"
