// The counter's queue tokens: issuing (session, number, outbox rows, audit), cancelling,
// one doctor's queue of a day, the list of doctors, and the shared helpers.

#include "services/reception/counter_fixture.h"

#include "domain/queue.h"
#include "services/reception/reception_printing.h"

#include <QJsonArray>
#include <QSet>
#include <QTest>

using namespace qv;
using qv::test::CounterFixture;
using qv::test::keySet;
using qv::test::keysOf;
using qv::test::PatientShape;
using qv::test::refusalOf;

namespace {

const QString kDay = QStringLiteral("2025-10-09");
const QString kDoctor = QStringLiteral("doc-1");
const QString kActor = QStringLiteral("u-reception");
// The id joins tenant, doctor and day, and it is the id issueToken gives a session it opens
// itself. Tests that seed a session by hand use this same string, so issuing continues that row
// instead of opening another. Change it together with kDay and kDoctor.
const QString kSessionId = QStringLiteral("qs:tenant-1:doc-1:2025-10-09");
// Reception, issuing from the clinic computer.
const services::AuditContext kReception{kActor, std::nullopt};

// Blocks until the coroutine has finished and hands back its result. A failure inside issueToken
// comes out of this call as an exception, which the tests for refused inserts and unknown statuses
// depend on.
services::IssuedToken issue(CounterFixture& f, const QString& patientId,
                            std::optional<QString> complaint = std::nullopt) {
    return qv::test::waitFor(f.counter.tokens.issueToken(kReception, kDoctor, patientId, kDay, std::move(complaint)));
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. Tests build their own CounterFixture, seed rows or start from none, call the
// services through f.counter, and then read the tables back. The checks therefore cover what was
// stored, queued for sync and audited, as well as what the call returned.
class CounterTokensTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the tests. The default device set here is what an audit row carries when
    // the caller's context names no device; auditNeverFails checks for exactly this text.
    void initTestCase() {
        qv::test::pinTimeZone("Asia/Kolkata");
        services::AuditContext::setDefaultDevice(QStringLiteral("Doctor · test"));
    }
    // Qt Test calls this again before each test function and each data row, so the path setup is
    // renewed for every case.
    void init() { qv::test::useTestPaths(); }

    // The second column is what must be readable after storage: the text loses its outer spaces,
    // and a complaint of spaces only counts as no complaint at all.
    void firstTokenOfDayOpensSessionAndQueuesThreeRows_data() {
        QTest::addColumn<std::optional<QString>>("complaint");
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::newRow("complaint trimmed")
            << std::optional<QString>("  fever since Monday ") << std::optional<QString>("fever since Monday");
        QTest::newRow("spaces only: none") << std::optional<QString>("   ") << std::optional<QString>();
        QTest::newRow("no complaint") << std::optional<QString>() << std::optional<QString>();
    }
    void firstTokenOfDayOpensSessionAndQueuesThreeRows() {
        QFETCH(std::optional<QString>, complaint);
        QFETCH(std::optional<QString>, stored);
        CounterFixture f;
        const services::IssuedToken issued = issue(f, "p-1", complaint);
        QCOMPARE(issued.number, 1);
        QCOMPARE(issued.id.size(), 36);

        // No session was seeded, so this row was opened by the issue itself, and it already
        // carries the number just handed out.
        const QList<db::QueueSession> sessions = f.sessionRows();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions[0].id, kSessionId);
        QCOMPARE(sessions[0].status, QString("OPEN"));
        QCOMPARE(sessions[0].lastTokenNumber, 1);
        QCOMPARE(sessions[0].openedAt, std::optional<qint64>(f.now));

        const db::Token token = f.tokenRow(issued.id);
        QCOMPARE(token.status, QString("WAITING"));
        QCOMPARE(token.source, QString("RECEPTION"));
        QCOMPARE(token.issuedByUserId, std::optional<QString>(kActor));
        // The complaint is stored sealed, so it has to be opened with the fixture's keys before
        // comparing. An absent complaint opens to an empty optional, which lets one line cover the
        // three data rows.
        QCOMPARE(security::openField(f.keys, token.complaintText), stored);

        // The rows are checked by position, so their order is part of what is tested: session
        // opened with last number 0, session moved on to number 1, then the token whose payload
        // refers to that session.
        const QList<db::OutboxData> rows = f.outboxRows();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].entity, QString("queue_session"));
        QCOMPARE(rows[1].entity, QString("queue_session"));
        QCOMPARE(rows[2].entity, QString("token"));
        const QJsonObject created = CounterFixture::payloadOf(rows[0]);
        QCOMPARE(keysOf(created), keySet({"id", "tenantId", "doctorUserId", "sessionDate", "status", "lastTokenNumber",
                                          "openedAt", "updatedAt"}));
        QCOMPARE(created.value("lastTokenNumber").toInteger(), 0);
        QCOMPARE(created.value("openedAt").toInteger(), f.now);
        // The second session row carries the new number but no openedAt. Only the row that opens
        // the session sends that field.
        const QJsonObject numbered = CounterFixture::payloadOf(rows[1]);
        QCOMPARE(keysOf(numbered),
                 keySet({"id", "tenantId", "doctorUserId", "sessionDate", "status", "lastTokenNumber", "updatedAt"}));
        QCOMPARE(numbered.value("lastTokenNumber").toInteger(), 1);
        QCOMPARE(numbered.value("id").toString(), kSessionId);
        const QJsonObject tokenRow = CounterFixture::payloadOf(rows[2]);
        // The exact key set is compared, so adding or dropping a payload field fails here.
        // complaintText is expected even when there is no complaint, while cancelReason is not
        // part of an issued token's row.
        QCOMPARE(keysOf(tokenRow), keySet({"id", "tenantId", "sessionId", "number", "patientId", "status", "source",
                                           "issuedByUserId", "complaintText", "createdAt", "updatedAt"}));
        QCOMPARE(rows[2].entityId, issued.id);
        QCOMPARE(tokenRow.value("tenantId").toString(), qv::test::kTenant);
        QCOMPARE(tokenRow.value("updatedAt").toInteger(), f.now);
        const QJsonValue sealed = tokenRow.value("complaintText");
        if (stored) {
            // Sealed bytes travel in JSON as an object whose $b64 member holds them in base64.
            // Decoding and opening them proves that the queued row holds the sealed form of the
            // same text as the table.
            const QByteArray bytes = QByteArray::fromBase64(sealed.toObject().value("$b64").toString().toLatin1());
            QCOMPARE(security::openField(f.keys, bytes), stored);
        } else {
            // A missing key would read as undefined, for which isNull() is false. This therefore
            // demands an explicit JSON null in the payload.
            QVERIFY(sealed.isNull());
        }

        const QList<db::ClinicalAuditLog> audits = f.auditRows();
        QCOMPARE(audits.size(), 1);
        QCOMPARE(audits[0].action, QString("token.issued"));
        QCOMPARE(audits[0].entity, std::optional<QString>("token"));
        // The audit names the token by its queue number with a hash sign, not by the token's id.
        QCOMPARE(audits[0].entityId, std::optional<QString>("#1"));
        QCOMPARE(audits[0].actorUserId, std::optional<QString>(kActor));
    }

    // Both the user and the device come from the context passed in. The device given here differs
    // from the default set in initTestCase, so a service that ignored the context would fail.
    void theCallersContextNamesTheAuditActor() {
        CounterFixture f;
        const services::AuditContext context{QString("u-signed-in"), QString("Pharmacy · Counter 1 · via LAN")};
        const services::IssuedToken issued =
            qv::test::waitFor(f.counter.tokens.issueToken(context, kDoctor, "p-1", kDay));
        const QList<db::ClinicalAuditLog> audits = f.auditRows();
        QCOMPARE(audits.size(), 1);
        QCOMPARE(audits[0].actorUserId, std::optional<QString>("u-signed-in"));
        // The one actor issues the token too.
        QCOMPARE(f.tokenRow(issued.id).issuedByUserId, std::optional<QString>("u-signed-in"));
        QCOMPARE(audits[0].device, std::optional<QString>("Pharmacy · Counter 1 · via LAN"));
    }

    // A patient whose token is waiting, called or in consultation gets that token back. Once it is
    // completed, skipped or cancelled, the patient can be given a new one in the same session.
    void patientsTokenInSession_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("sameToken");
        QTest::newRow("waiting") << "WAITING" << true;
        QTest::newRow("called") << "CALLED" << true;
        QTest::newRow("in consultation") << "IN_CONSULT" << true;
        QTest::newRow("completed") << "COMPLETED" << false;
        QTest::newRow("skipped") << "SKIPPED" << false;
        QTest::newRow("cancelled") << "CANCELLED" << false;
    }
    void patientsTokenInSession() {
        QFETCH(QString, status);
        QFETCH(bool, sameToken);
        CounterFixture f;
        const services::IssuedToken first = issue(f, "p-1");
        // Writes the status straight into the table, bypassing the service. No WHERE is needed
        // because the fixture holds a single token at this point.
        qv::test::waitFor(f.db.rawWrite("UPDATE tokens SET status = ?", {status}, {&f.db.tokens()}));
        // Counted after the raw update, so any growth seen later comes from the second issue
        // alone.
        const qsizetype queued = f.outboxRows().size();

        const services::IssuedToken again = issue(f, "p-1");
        QVERIFY(first.created);
        QCOMPARE(again.created, !sameToken);
        if (sameToken) {
            QCOMPARE(again.id, first.id);
            QCOMPARE(again.number, first.number);
            QCOMPARE(f.outboxRows().size(), queued);
            QCOMPARE(f.tokenRows().size(), 1);
        } else {
            QCOMPARE(again.number, 2);
            QVERIFY(again.id != first.id);
            // Two rows and not three: the session is already open, so only its new number and the
            // new token are queued.
            QCOMPARE(f.outboxRows().size(), queued + 2);
        }
        const QList<db::ClinicalAuditLog> audits = f.auditRows();
        // Both calls are audited, even when the second merely returns the existing token. In that
        // case the two entries name the same number, #1.
        QCOMPARE(audits.size(), 2);
        QCOMPARE(audits[1].entityId, std::optional<QString>("#" + QString::number(again.number)));
    }

    // The next number is one more than the larger of the session's last number and the highest
    // token number stored, deleted tokens included. Last number 12 with token 9 gives 13; last
    // number 6 with deleted token 7 gives 8; last number 2 with tokens 1 and 5 gives 6.
    void nextNumber_data() {
        QTest::addColumn<qint64>("lastTokenNumber");
        QTest::addColumn<QList<qint64>>("stored");
        QTest::addColumn<QList<qint64>>("tombstoned");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("session without tokens") << qint64(0) << QList<qint64>{} << QList<qint64>{} << qint64(1);
        QTest::newRow("last number ahead of stored tokens")
            << qint64(12) << QList<qint64>{9} << QList<qint64>{} << qint64(13);
        QTest::newRow("tombstoned token counts") << qint64(6) << QList<qint64>{} << QList<qint64>{7} << qint64(8);
        QTest::newRow("stored token ahead of last number")
            << qint64(2) << QList<qint64>{1, 5} << QList<qint64>{} << qint64(6);
    }
    void nextNumber() {
        QFETCH(qint64, lastTokenNumber);
        QFETCH(QList<qint64>, stored);
        QFETCH(QList<qint64>, tombstoned);
        QFETCH(qint64, expected);
        CounterFixture f;
        f.session(kSessionId, kDoctor, kDay);
        qv::test::waitFor(f.db.rawWrite("UPDATE queue_sessions SET last_token_number = ?", {lastTokenNumber},
                                        {&f.db.queueSessions()}));
        // These tokens belong to other patients, so issuing for p-1 cannot return one of them and
        // has to work out a new number.
        for (qint64 n : stored)
            f.token("t-" + QString::number(n), kSessionId, n, "p-other-" + QString::number(n), "COMPLETED");
        // The final argument is the deletion time. The row stays in the table, and its number must
        // not be given out again.
        for (qint64 n : tombstoned)
            f.token("t-" + QString::number(n), kSessionId, n, "p-gone-" + QString::number(n), "WAITING", {}, 5);

        QCOMPARE(issue(f, "p-1").number, expected);
        // The session catches up with the number issued, even where it had fallen behind the
        // stored tokens.
        QCOMPARE(f.sessionRows().value(0).lastTokenNumber, expected);
        // A later token of the day queues the number row and the token row only.
        QCOMPARE(f.outboxRows().size(), 2);
    }

    // The trigger makes the database refuse the token insert. Empty tables afterwards show that
    // the session, the outbox rows and the audit entry do not survive without the token they
    // belong to.
    void failedIssueLeavesNothing() {
        CounterFixture f;
        qv::test::waitFor(f.db.rawStatement("CREATE TRIGGER refuse_token BEFORE INSERT ON tokens "
                                            "BEGIN SELECT RAISE(ABORT, 'token refused'); END"));
        QVERIFY_THROWS_EXCEPTION(std::exception, issue(f, "p-1", QString("cough")));
        QVERIFY(f.sessionRows().isEmpty());
        QVERIFY(f.tokenRows().isEmpty());
        QVERIFY(f.outboxRows().isEmpty());
        QVERIFY(f.auditRows().isEmpty());
    }

    // An id made of spaces is refused just like an empty one. Each case leaves only one id blank,
    // so the expected code does not depend on which id is checked first.
    void blankIdsAreRefused_data() {
        QTest::addColumn<QString>("doctor");
        QTest::addColumn<QString>("patient");
        QTest::addColumn<QString>("error");
        QTest::newRow("no patient") << kDoctor << ""
                                    << "PATIENT_REQUIRED";
        QTest::newRow("blank patient") << kDoctor << "  "
                                       << "PATIENT_REQUIRED";
        QTest::newRow("no doctor") << ""
                                   << "p-1"
                                   << "DOCTOR_REQUIRED";
    }
    void blankIdsAreRefused() {
        QFETCH(QString, doctor);
        QFETCH(QString, patient);
        QFETCH(QString, error);
        CounterFixture f;
        const auto refusal = refusalOf(f.counter.tokens.issueToken(kReception, doctor, patient, kDay));
        QVERIFY(refusal);
        QCOMPARE(refusal->status(), 400);
        QCOMPARE(refusal->error(), error);
        // The refusal comes without a trace: no session has been opened for the day and nothing is
        // queued.
        QVERIFY(f.sessionRows().isEmpty());
        QVERIFY(f.outboxRows().isEmpty());
    }

    // The 25 calls are started before any of them is waited for, so they overlap. If two read the
    // same last number before either wrote it, the set would hold fewer than 25 values.
    void manyIssuesAtOnceTakeConsecutiveNumbers() {
        CounterFixture f;
        constexpr int kIssues = 25;
        std::vector<QCoro::Task<services::IssuedToken>> tasks;
        // Each call needs its own patient; a repeated one would be handed the existing token
        // instead of a new number.
        for (int i = 0; i < kIssues; ++i)
            tasks.push_back(f.counter.tokens.issueToken(kReception, kDoctor, "p-" + QString::number(i), kDay));
        QSet<qint64> numbers;
        for (auto& task : tasks)
            numbers.insert(qv::test::waitFor(std::move(task), 120'000).number);
        // The size shows that no number was given twice, and the loop below shows that 1 to 25 are
        // all there, so there are no gaps either.
        QCOMPARE(numbers.size(), kIssues);
        for (qint64 n = 1; n <= kIssues; ++n)
            QVERIFY(numbers.contains(n));
        const QList<db::QueueSession> sessions = f.sessionRows();
        // All the calls began with no session in place, yet they must end up sharing a single one.
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions[0].lastTokenNumber, kIssues);
        QCOMPARE(f.tokenRows().size(), kIssues);
    }

    // A deleted token is answered exactly like an unknown id, with 404. A token that exists but is
    // past cancelling gets 409 and a message that depends on its status.
    void cancelRefusals_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<std::optional<qint64>>("deletedAt");
        QTest::addColumn<QString>("tokenId");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        const QString seen = "This patient has already been seen.";
        QTest::newRow("unknown id") << "WAITING" << std::optional<qint64>() << "t-none" << 404 << "NOT_FOUND"
                                    << "That token is not in today's queue.";
        QTest::newRow("tombstoned") << "WAITING" << std::optional<qint64>(5) << "t-1" << 404 << "NOT_FOUND"
                                    << "That token is not in today's queue.";
        QTest::newRow("in consultation") << "IN_CONSULT" << std::optional<qint64>() << "t-1" << 409 << "CANNOT_CANCEL"
                                         << "The doctor is seeing this patient now.";
        QTest::newRow("completed") << "COMPLETED" << std::optional<qint64>() << "t-1" << 409 << "CANNOT_CANCEL" << seen;
        QTest::newRow("cancelled") << "CANCELLED" << std::optional<qint64>() << "t-1" << 409 << "CANNOT_CANCEL" << seen;
    }
    void cancelRefusals() {
        QFETCH(QString, status);
        QFETCH(std::optional<qint64>, deletedAt);
        QFETCH(QString, tokenId);
        QFETCH(int, httpStatus);
        QFETCH(QString, error);
        QFETCH(QString, message);
        CounterFixture f;
        f.session(kSessionId, kDoctor, kDay);
        // The seeded token is t-1 in every case, while the id to cancel comes from the data row.
        // That is how the unknown id case asks for t-none and can still check that t-1 was left
        // alone.
        f.token("t-1", kSessionId, 1, "p-1", status, {}, deletedAt);
        const auto refusal =
            refusalOf(f.counter.tokens.cancelToken(services::AuditContext{}, tokenId, QString("left")));
        QVERIFY(refusal);
        QCOMPARE(refusal->status(), httpStatus);
        QCOMPARE(refusal->error(), error);
        QCOMPARE(refusal->message(), message);
        QCOMPARE(f.tokenRow("t-1").status, status);
        QVERIFY(f.outboxRows().isEmpty());
        QVERIFY(f.auditRows().isEmpty());
    }

    // A reason with text replaces the stored one after trimming. A blank or absent reason leaves
    // the stored one in place, so cancelling without a reason does not erase it.
    void cancelStoresReasonAndQueuesRow_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<std::optional<QString>>("reason");
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::newRow("waiting, reason trimmed")
            << "WAITING" << std::optional<QString>("  went home ") << std::optional<QString>("went home");
        QTest::newRow("called, blank keeps earlier")
            << "CALLED" << std::optional<QString>("  ") << std::optional<QString>("earlier");
        QTest::newRow("skipped, none keeps earlier")
            << "SKIPPED" << std::optional<QString>() << std::optional<QString>("earlier");
    }
    void cancelStoresReasonAndQueuesRow() {
        QFETCH(QString, status);
        QFETCH(std::optional<QString>, reason);
        QFETCH(std::optional<QString>, stored);
        CounterFixture f;
        f.session(kSessionId, kDoctor, kDay);
        f.token("t-1", kSessionId, 4, "p-1", status);
        // Seeds an earlier reason for each data row, including the first, where the trimmed text
        // has to overwrite it.
        qv::test::waitFor(f.db.rawWrite("UPDATE tokens SET cancel_reason = 'earlier'", {}, {&f.db.tokens()}));
        const services::AuditContext tablet{QString("u-tablet"), QString("Pharmacy · Counter 1 · via LAN")};
        qv::test::waitFor(f.counter.tokens.cancelToken(tablet, "t-1", reason));

        const db::Token token = f.tokenRow("t-1");
        QCOMPARE(token.status, QString("CANCELLED"));
        QCOMPARE(token.cancelReason, stored);
        QCOMPARE(token.updatedAt, f.now);
        const QList<db::OutboxData> rows = f.outboxRows();
        QCOMPARE(rows.size(), 1);
        const QJsonObject payload = CounterFixture::payloadOf(rows[0]);
        // A cancelled token's payload has cancelReason where an issued one has complaintText. The
        // reason is compared as plain text, since it is not sealed as the complaint is.
        QCOMPARE(keysOf(payload), keySet({"id", "tenantId", "sessionId", "number", "patientId", "status", "source",
                                          "issuedByUserId", "cancelReason", "createdAt", "updatedAt"}));
        QCOMPARE(payload.value("status").toString(), QString("CANCELLED"));
        QCOMPARE(payload.value("cancelReason").toString(), *stored);
        // The creation time stays as seeded; only updatedAt moves to the fixture's clock.
        QCOMPARE(payload.value("createdAt").toInteger(), 1);
        QCOMPARE(payload.value("updatedAt").toInteger(), f.now);

        const QList<db::ClinicalAuditLog> audits = f.auditRows();
        QCOMPARE(audits.size(), 1);
        QCOMPARE(audits[0].action, QString("token.status_changed"));
        QCOMPARE(audits[0].entityId, std::optional<QString>("#4"));
        // The note records the status before and after, so the first case reads "WAITING →
        // CANCELLED". The old status must be taken before the row is changed.
        QCOMPARE(audits[0].note, std::optional<QString>(status + " → CANCELLED"));
        QCOMPARE(audits[0].actorUserId, std::optional<QString>("u-tablet"));
        QCOMPARE(audits[0].device, std::optional<QString>("Pharmacy · Counter 1 · via LAN"));
    }

    // The doctor calls the patient in while reception's cancel is on its way: whichever
    // lands second sees the other's row, and the token never ends up cancelled under a
    // consultation.
    void moveDuringCancelIsNeverOverwritten() {
        CounterFixture f;
        f.session(kSessionId, kDoctor, kDay);
        f.token("t-1", kSessionId, 1, "p-1", "WAITING");
        auto cancel = f.counter.tokens.cancelToken(services::AuditContext{}, "t-1", QString("left"));
        // Both tasks are under way before either is waited for, so this update can land around the
        // cancel's own steps.
        auto move = f.db.rawWrite("UPDATE tokens SET status = 'IN_CONSULT' WHERE id = 't-1'", {}, {&f.db.tokens()});
        qv::test::waitFor(std::move(move));
        // Either order is accepted. If the cancel lands first it succeeds, and the move then sets
        // IN_CONSULT, as it filters on the id alone. If the move lands first, the cancel must be
        // refused with 409. A cancel that read WAITING and wrote CANCELLED after the move would
        // fail the final check.
        try {
            qv::test::waitFor(std::move(cancel));
        } catch (const services::CounterError& error) {
            QCOMPARE(error.status(), 409);
        }
        QCOMPARE(f.tokenRow("t-1").status, QString("IN_CONSULT"));

        // The move first: the cancel is refused.
        CounterFixture g;
        g.session(kSessionId, kDoctor, kDay);
        g.token("t-1", kSessionId, 1, "p-1", "WAITING");
        // Started before the cancel and waited for after it, so the cancel has to notice a move
        // that was requested just ahead of it.
        auto early = g.db.rawWrite("UPDATE tokens SET status = 'IN_CONSULT' WHERE id = 't-1'", {}, {&g.db.tokens()});
        const auto refusal = refusalOf(g.counter.tokens.cancelToken(services::AuditContext{}, "t-1"));
        qv::test::waitFor(std::move(early));
        QVERIFY(refusal);
        QCOMPARE(refusal->message(), QString("The doctor is seeing this patient now."));
        QCOMPARE(g.tokenRow("t-1").status, QString("IN_CONSULT"));
    }

    // PARKED is not a status the services know. Issuing, cancelling and viewing the queue each
    // throw RowReadError instead of guessing, so the patient does not get a second token because
    // of an unreadable first one.
    void unknownStoredStatusFailsWithoutWriting() {
        CounterFixture f;
        f.session(kSessionId, kDoctor, kDay);
        f.token("t-1", kSessionId, 1, "p-1", "PARKED");
        QVERIFY_THROWS_EXCEPTION(db::RowReadError, issue(f, "p-1"));
        QVERIFY_THROWS_EXCEPTION(db::RowReadError,
                                 qv::test::waitFor(f.counter.tokens.cancelToken(services::AuditContext{}, "t-1")));
        QVERIFY_THROWS_EXCEPTION(db::RowReadError, qv::test::waitFor(f.counter.tokens.queueView(kDoctor, kDay)));
        QCOMPARE(f.tokenRows().size(), 1);
        QVERIFY(f.outboxRows().isEmpty());
    }

    void queueViewWithoutSession() {
        CounterFixture f;
        // The same doctor has a session with a token on the day before. The view must go by the
        // day as well as the doctor, and with no session it equals a default QueueView.
        f.session("qs-other", kDoctor, "2025-10-08");
        f.token("t-1", "qs-other", 1, "p-1");
        const services::QueueView view = qv::test::waitFor(f.counter.tokens.queueView(kDoctor, kDay));
        QVERIFY(view == services::QueueView{});
    }

    // The tokens are inserted out of order to show that the view sorts by number.
    void queueViewEntries() {
        CounterFixture f;
        // The three patients cover the naming rules: a readable name is shown, one sealed under
        // other keys becomes "Unknown patient", and a deleted patient keeps the name. Token t-1
        // points at a patient with no row, which also gives "Unknown patient".
        f.patient("p-1", "SUN-000001", PatientShape{.name = "Asha Rao"});
        f.patient("p-2", "SUN-000002", PatientShape{.sealedUnder = qv::test::otherKeys()});
        f.patient("p-gone", "SUN-000003", PatientShape{.name = "Ravi Kumar", .deletedAt = 9});
        f.session(kSessionId, kDoctor, kDay);
        f.token("t-5", kSessionId, 5, "p-1", "IN_CONSULT");
        f.token("t-3", kSessionId, 3, "p-2", "CALLED");
        f.token("t-1", kSessionId, 1, "p-missing", "COMPLETED");
        f.token("t-2", kSessionId, 2, "p-gone", "WAITING");
        f.token("t-4", kSessionId, 4, "p-1", "WAITING", {}, 7); // tombstoned: not shown
        // The visit is tied to the queue entry through its tokenId. Its signing time becomes
        // consultedAt, and its sealed diagnosis is opened for the view.
        auto visit = qv::test::syncedRow<db::Visit>("v-1", std::nullopt);
        visit.tokenId = QString("t-1");
        visit.patientId = "p-missing";
        visit.doctorUserId = kDoctor;
        visit.status = "SIGNED";
        visit.signedAt = 1234;
        visit.diagnosis = f.seal("viral fever");
        visit.createdAt = 1;
        qv::test::waitFor(f.db.insert(f.db.visits(), visit));

        const services::QueueView view = qv::test::waitFor(f.counter.tokens.queueView(kDoctor, kDay));
        using services::QueueViewEntry;
        // Members not named in an expected entry keep their defaults and are still compared, so
        // tokens without a visit must show no consultation time or diagnosis.
        QCOMPARE(
            view.entries,
            (QList<QueueViewEntry>{
                QueueViewEntry{.tokenId = "t-1",
                               .number = 1,
                               .status = "COMPLETED",
                               .patientName = "Unknown patient",
                               .consultedAt = 1234,
                               .diagnosis = QString("viral fever")},
                QueueViewEntry{.tokenId = "t-2", .number = 2, .status = "WAITING", .patientName = "Ravi Kumar"},
                QueueViewEntry{.tokenId = "t-3", .number = 3, .status = "CALLED", .patientName = "Unknown patient"},
                QueueViewEntry{.tokenId = "t-5", .number = 5, .status = "IN_CONSULT", .patientName = "Asha Rao"},
            }));
        // Only t-2 counts as waiting: t-3 has been called and t-4 is deleted. t-1 is the one
        // consulted. The number being served is 5, from the token in consultation, although number
        // 3 has been called.
        QCOMPARE(view.waiting, 1);
        QCOMPARE(view.consulted, 1);
        QCOMPARE(view.nowServing, std::optional<qint64>(5));
    }

    // Three users must be missing from the list: u-off because of the false flag, u-gone because
    // of its deletion time and u-pharm because it lacks the DOCTOR role. A doctor with a further
    // role is still listed.
    void doctorsList() {
        CounterFixture f;
        f.user("u-zed", "Zed Iyer", R"(["DOCTOR"])");
        f.user("u-adam", "adam Roy", R"(["DOCTOR","SUPER_ADMIN"])");
        f.user("u-bela", "Bela Sen", R"(["DOCTOR"])");
        f.user("u-off", "Off Duty", R"(["DOCTOR"])", false);
        f.user("u-gone", "Gone Away", R"(["DOCTOR"])", true, 5);
        f.user("u-pharm", "Pia Shah", R"(["PHARMACIST"])");
        f.user("u-foreign", "Foreign", R"(["DOCTOR"])", true, std::nullopt, qv::test::otherKeys());
        f.profile("u-zed", QString("ENT"));
        f.profile("u-bela", QString("Paediatrics"), 3); // a tombstoned profile still names the department

        const QList<services::DoctorEntry> doctors = qv::test::waitFor(f.counter.tokens.doctors());
        // The order follows the displayed name by character code: the bracket of the placeholder
        // comes before letters, and capitals come before lower case, which puts "adam Roy" last. A
        // doctor without a profile has no department.
        QCOMPARE(doctors, (QList<services::DoctorEntry>{
                              {"u-foreign", "(cannot be read on this computer)", std::nullopt},
                              {"u-bela", "Bela Sen", QString("Paediatrics")},
                              {"u-zed", "Zed Iyer", QString("ENT")},
                              {"u-adam", "adam Roy", std::nullopt},
                          }));
    }

    void sharedHelpers() {
        CounterFixture f;
        f.patient("p-1", "SUN-000001", PatientShape{.name = "Asha Rao"});
        f.patient("p-gone", "SUN-000002", PatientShape{.deletedAt = 4});
        // The repeated p-1 and the unknown p-none add nothing, so two entries remain. Deleted
        // patients are included, unlike deleted tokens in the queue view.
        const auto patients = qv::test::waitFor(f.counter.context.patientsById({"p-1", "p-gone", "p-1", "p-none"}));
        QCOMPARE(patients.size(), 2);
        QVERIFY(patients.contains("p-gone"));
        QVERIFY(qv::test::waitFor(f.counter.context.patientsById({})).isEmpty());

        f.flag("f-info", "p-1", "Diabetic");
        // This update has no WHERE and must run while f-info is the only flag. Moved further down,
        // it would set the later flags to INFO too.
        qv::test::waitFor(f.db.rawWrite("UPDATE patient_flags SET severity = 'INFO'", {}, {&f.db.patientFlags()}));
        f.flag("f-warn", "p-1", "Penicillin");
        f.flag("f-gone", "p-1", "Old", 3);
        f.flag("f-foreign", "p-1", "Unreadable", std::nullopt, qv::test::otherKeys());
        f.flag("f-crit", "p-gone", "Latex");
        qv::test::waitFor(f.db.rawWrite("UPDATE patient_flags SET severity = 'CRITICAL' WHERE id = 'f-crit'", {},
                                        {&f.db.patientFlags()}));
        // A patient without usable flags gets no key at all, so p-none is absent and the size is
        // 2. The deleted f-gone and the unreadable f-foreign are left out. Penicillin comes ahead
        // of the INFO flag although it was inserted later.
        const auto flags = qv::test::waitFor(f.counter.context.flagsByPatient({"p-1", "p-gone", "p-none"}));
        QCOMPARE(flags.size(), 2);
        const QList<services::PatientFlagView> mine = flags.value("p-1");
        QCOMPARE(mine.size(), 2);
        QCOMPARE(mine[0].label, QString("Penicillin"));
        QCOMPARE(mine[1].severity, QString("INFO"));
        QCOMPARE(flags.value("p-gone"), (QList<services::PatientFlagView>{{"f-crit", "ALLERGY", "Latex", "CRITICAL"}}));

        // Names are kept for users who have been deleted, so older records can still show who
        // acted.
        f.user("u-1", "Asha", "[]", false, 2);
        f.user("u-2", "Foreign", "[]", true, std::nullopt, qv::test::otherKeys());
        const auto names = qv::test::waitFor(f.counter.context.userNames());
        QCOMPARE(names.value("u-1"), QString("Asha"));
        // value() also returns an empty string for a missing key, so contains() is needed to show
        // that the unreadable user is present with an empty name.
        QVERIFY(names.contains("u-2"));
        QCOMPARE(names.value("u-2"), QString());

        // A missing value and one sealed under other keys both give an empty optional, so callers
        // get no exception for either but cannot tell them apart.
        QCOMPARE(f.counter.context.openOrNull(std::nullopt), std::optional<QString>());
        QCOMPARE(f.counter.context.openOrNull(f.seal("x", qv::test::otherKeys())), std::optional<QString>());
        QVERIFY(f.counter.context.clinic() == (services::ClinicNames{"SUN", "Sunrise Clinic"}));
    }

    // The trigger makes the audit insert fail, and the token must be issued all the same. This is
    // the reverse of failedIssueLeavesNothing, where a refused token takes the audit entry with
    // it.
    void auditNeverFails() {
        CounterFixture f;
        qv::test::waitFor(f.db.rawStatement("CREATE TRIGGER refuse_audit BEFORE INSERT ON clinical_audit_logs "
                                            "BEGIN SELECT RAISE(ABORT, 'audit refused'); END"));
        const services::IssuedToken issued = issue(f, "p-1");
        QCOMPARE(issued.number, 1);
        // waitFor would pass on an exception, so simply getting past this call is part of the
        // check.
        qv::test::waitFor(
            f.counter.context.recordEvent(services::AuditContext{}, services::AuditEvent{.action = "app.launched"}));
        QVERIFY(f.auditRows().isEmpty());

        // A second fixture has no trigger, so the entry is stored and its fields can be read.
        CounterFixture g;
        qv::test::waitFor(g.counter.context.recordEvent(services::AuditContext{QString("u-9"), std::nullopt},
                                                        services::AuditEvent{.action = "bill.claimed", .at = 77}));
        const QList<db::ClinicalAuditLog> audits = g.auditRows();
        QCOMPARE(audits.size(), 1);
        // A time given in the event is stored as it stands. The entity was not set and stays
        // empty, while the missing device is filled from the default set in initTestCase.
        QCOMPARE(audits[0].at, 77);
        QCOMPARE(audits[0].entity, std::optional<QString>());
        QCOMPARE(audits[0].actorUserId, std::optional<QString>("u-9"));
        QCOMPARE(audits[0].device, std::optional<QString>("Doctor · test"));
    }
};

// Provides a main with an event loop but no GUI. The moc file included after it is needed because
// a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(CounterTokensTest)
#include "test_counter_tokens.moc"
