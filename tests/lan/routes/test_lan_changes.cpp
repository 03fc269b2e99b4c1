// The change feed (GET /changes) and the tablets' audit events (POST /audit/ingest), served
// over loopback by a real LAN server.

#include "lan/served_lan.h"

#include <QElapsedTimer>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

using namespace qv;
using namespace qv::lan;
using namespace qv::services;
using qv::test::RawReply;
using qv::test::ServedLan;

namespace {

// The unit for the window eventTimes() expects: 30 of these back from the server clock and one
// ahead.
constexpr qint64 kDayMs = 86'400'000;
// Device text expected in stored audit rows. It contains the name "Front" that init() gives to
// pairTablet(), so the two must change together.
const QString kTablet = QStringLiteral("Pharmacy · Front · via LAN");

// The session and patient ids are fixed, and writeToken() inserts such a row with no queue session
// or patient written first, so the tests rely on the database accepting that.
db::Token tokenRow(const QString& id, qint64 number) {
    auto row = test::syncedRow<db::Token>(id, std::nullopt);
    row.sessionId = QStringLiteral("qs-1");
    row.number = number;
    row.patientId = QStringLiteral("p-1");
    row.status = QStringLiteral("WAITING");
    row.source = QStringLiteral("COUNTER");
    row.createdAt = 1;
    return row;
}

db::QueueSession sessionRow(const QString& id) {
    auto row = test::syncedRow<db::QueueSession>(id, std::nullopt);
    row.doctorUserId = QStringLiteral("doc-1");
    row.sessionDate = QStringLiteral("2026-01-01");
    row.status = QStringLiteral("OPEN");
    return row;
}

db::Visit visitRow(const QString& id) {
    auto row = test::syncedRow<db::Visit>(id, std::nullopt);
    row.patientId = QStringLiteral("p-1");
    row.doctorUserId = QStringLiteral("doc-1");
    row.status = QStringLiteral("OPEN");
    row.createdAt = 1;
    return row;
}

// The action goes in last, and QJsonObject::insert() replaces an existing key, so an "action"
// inside extra would lose to the argument.
QJsonObject pharmacyEvent(const QString& action, const QJsonObject& extra = {}) {
    QJsonObject object = extra;
    object.insert(QStringLiteral("action"), action);
    return object;
}

QJsonObject batch(const QJsonArray& events) {
    return QJsonObject{{QStringLiteral("events"), events}};
}

} // namespace

// Qt Test runs init() and cleanup() around each test function and each data row, so no revision,
// waiter or audit row carries over. The server is not started in init(): a test calls serve()
// itself, because the hold limit goes in with the inputs at start.
class TestLanChanges : public QObject {
    Q_OBJECT

    std::unique_ptr<ServedLan> fx;
    QString tablet;

    // Starts the server with that hold limit (long by default: a case that must be answered
    // at once would otherwise pass by waiting).
    void serve(qint64 holdMs = 20'000) {
        fx->serve([holdMs](LanServerInputs& inputs) { inputs.changesHoldMs = holdMs; });
    }

    // Returns while the request may still be held, which lets a test write or bump the revision in
    // the meantime. The query is appended as it stands, with its question mark, so malformed
    // values reach the server unaltered.
    QFuture<RawReply> poll(const QByteArray& query) {
        return fx->callLater("GET", "/changes" + query, fx->headers(tablet, QStringLiteral("u1")));
    }
    static RawReply finish(QFuture<RawReply> future) { return qv::test::waitFor(std::move(future), 20000); }

    // Returns once the insert has finished. stopEndsHeldPolls() compares revision() straight
    // afterwards without retrying, so the change notice must have reached the server by then.
    void writeToken(const QString& id, qint64 number) {
        qv::test::waitFor(fx->db.insert(fx->db.tokens(), tokenRow(id, number)));
    }

    RawReply ingest(const QJsonObject& body, const QString& userId = {}, const QString& device = {}) {
        // Only a null device, the default, falls back to the paired tablet. An empty string that
        // is not null is passed on, so testing isEmpty() here would change which device is sent.
        return fx->call("POST", "/audit/ingest", fx->headers(device.isNull() ? tablet : device, userId), body);
    }

private slots:
    void init() {
        fx = std::make_unique<ServedLan>();
        fx->addUser(QStringLiteral("u1"));
        fx->addUser(QStringLiteral("u2"));
        tablet = fx->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front"));
    }
    void cleanup() {
        // The server pointer is already null after destroyedWhileHeld(), and fx itself is null if
        // init() did not get as far as creating it.
        if (fx && fx->server)
            fx->server->stop();
        fx.reset();
    }

    // ---- the feed

    void answeredAtOnce_data() {
        // A fresh server is at revision 0, and since=0 is the value the other tests see held. None
        // of these rows is a valid 0. Qt's toLongLong() returns 0 on failure, so a parser ignoring
        // its ok flag would take "abc" for since=0 and hold the poll.
        QTest::addColumn<QByteArray>("query");
        QTest::newRow("no since") << QByteArray();
        QTest::newRow("not a number") << QByteArray("?since=abc");
        QTest::newRow("fraction") << QByteArray("?since=1.5");
        QTest::newRow("empty") << QByteArray("?since=");
        QTest::newRow("above the revision") << QByteArray("?since=7");
        QTest::newRow("below the revision") << QByteArray("?since=-1");
        // About 1e20, while a signed 64-bit integer ends near 9.2e18, so this has to count as
        // unreadable rather than wrap round to some revision.
        QTest::newRow("past 64 bits") << QByteArray("?since=99999999999999999999");
    }
    void answeredAtOnce() {
        QFETCH(QByteArray, query);
        serve();
        QElapsedTimer timer;
        timer.start();
        const RawReply reply = finish(poll(query));
        // The bound lies far below the 20000 ms hold limit, so a poll that was held to its end
        // fails here, while a slow machine still has room.
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(reply.status, 200);
        QCOMPARE(ServedLan::jsonOf(reply), QJsonObject({{QStringLiteral("revision"), 0}}));
        QCOMPARE(fx->server->waiterCount(), 0);
    }

    // Without a user the request is refused although since=0 would otherwise be held. The zero
    // count shows that the refused poll never stays behind as a waiter.
    void guardComesFirst() {
        serve();
        const RawReply reply = fx->call("GET", "/changes?since=0", fx->headers(tablet));
        QCOMPARE(reply.status, 401);
        QCOMPARE(fx->server->waiterCount(), 0);
    }

    // The limit is meant to run out here, so only its end is checked: a waiter seen while held
    // could lapse before a busy machine looks at it.
    void heldUntilTheLimit() {
        serve(300);
        QElapsedTimer timer;
        timer.start();
        QFuture<RawReply> held = poll("?since=0");
        const RawReply reply = finish(held);
        // The timer starts before the request is sent, so it covers the whole hold. Running out of
        // time is a normal 200 with the unchanged revision, not an error.
        QVERIFY(timer.elapsed() >= 300);
        QCOMPARE(reply.status, 200);
        QCOMPARE(ServedLan::jsonOf(reply).value("revision").toInteger(), 0);
        QCOMPARE(fx->server->waiterCount(), 0);
    }

    void oneWriteReleasesEveryWaiter() {
        serve();
        QFuture<RawReply> first = poll("?since=0");
        QFuture<RawReply> second = poll("?since=0");
        // Both polls must be held before the write. One arriving later would find revision 1, be
        // answered at once for since=0, and the test would pass without any waiter having been
        // woken.
        QTRY_COMPARE(fx->server->waiterCount(), 2);
        QElapsedTimer timer;
        timer.start();
        writeToken(QStringLiteral("t-1"), 1);
        for (QFuture<RawReply>* future : {&first, &second}) {
            const RawReply reply = finish(*future);
            QCOMPARE(reply.status, 200);
            QVERIFY(ServedLan::jsonOf(reply).value("revision").toInteger() >= 1);
        }
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(fx->server->waiterCount(), 0);
        // The next poll with the new revision is held again.
        QFuture<RawReply> next = poll("?since=" + QByteArray::number(fx->server->revision()));
        // Seeing the waiter proves the hold. Bumping earlier could let the poll arrive with an
        // outdated revision and be answered without waiting.
        QTRY_COMPARE(fx->server->waiterCount(), 1);
        fx->server->bumpRevision();
        QCOMPARE(ServedLan::jsonOf(finish(next)).value("revision").toInteger(), fx->server->revision());
    }

    void oneRisePerNotice() {
        serve();
        // One transaction writing rows of three of the watched tables.
        qv::test::waitFor(fx->db.run([d = &fx->db](db::Transaction& tx) {
            tx.insert(d->queueSessions(), sessionRow(QStringLiteral("qs-1")));
            tx.insert(d->tokens(), tokenRow(QStringLiteral("t-1"), 1));
            tx.insert(d->tokens(), tokenRow(QStringLiteral("t-2"), 2));
            tx.insert(d->visits(), visitRow(QStringLiteral("v-1")));
            return 0;
        }));
        // Four rows in three tables raise the revision by one, not by four or three: the count
        // follows the notice for the transaction. There is no retry, so the rise must be in place
        // when run() has finished.
        QCOMPARE(fx->server->revision(), 1);
        // Tables a tablet does not show raise nothing.
        fx->addUser(QStringLiteral("u3"));
        qv::test::waitFor(fx->db.markChanged({&fx->db.receipts(), &fx->db.clinicalAuditLogs()}));
        // Tablet events are stored in clinical_audit_logs, as the trigger in
        // failedWriteIsNotCounted() shows. If that table counted, an ingest would wake the held
        // polls.
        QCOMPARE(fx->server->revision(), 1);
        // A tombstone counts like any write.
        qv::test::waitFor(fx->db.rawWrite(QStringLiteral("UPDATE tokens SET deleted_at = 5 WHERE id = 't-1'"), {},
                                          {&fx->db.tokens()}));
        QCOMPARE(fx->server->revision(), 2);
    }

    // Held under the long limit until the client has gone; the change that ends the wait is
    // then answered to nobody.
    void clientLeavingWhileHeld() {
        serve();
        const QByteArray bytes =
            test::requestBytes("GET", "/changes?since=0", fx->headers(tablet, QStringLiteral("u1")));
        // A bare socket is used so that the test can drop the connection while the answer is still
        // pending.
        const int socket = test::openAndSend(fx->server->port(), bytes);
        QVERIFY(socket >= 0);
        QTRY_COMPARE(fx->server->waiterCount(), 1);
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
        fx->server->bumpRevision();
        QTRY_COMPARE(fx->server->waiterCount(), 0);
        // An ordinary request afterwards shows that answering a closed connection did not bring
        // the server down.
        const RawReply health = fx->call("GET", "/health", {});
        QCOMPARE(health.status, 200);
    }

    void stopEndsHeldPolls() {
        serve();
        QFuture<RawReply> first = poll("?since=0");
        QFuture<RawReply> second = poll("?since=0");
        QTRY_COMPARE(fx->server->waiterCount(), 2);
        fx->server->bumpRevision();
        // The bump has moved the revision to 1, so the new polls must ask with since=1 to be held.
        // The replies to the first pair are dropped unread.
        first = poll("?since=1");
        second = poll("?since=1");
        QTRY_COMPARE(fx->server->waiterCount(), 2);
        QElapsedTimer timer;
        timer.start();
        fx->server->stop();
        // Checked without a retry: stop() must have let go of its waiters before it returns.
        QCOMPARE(fx->server->waiterCount(), 0);
        for (QFuture<RawReply>* future : {&first, &second}) {
            const RawReply reply = finish(*future);
            // Only the missing revision is checked, not the status. A tablet must not mistake a
            // shutdown for a feed answer.
            QVERIFY(!ServedLan::jsonOf(reply).contains("revision"));
        }
        QVERIFY(timer.elapsed() < 5000);
        // Stopped: no notice raises the revision; started again, it goes on from where it was.
        writeToken(QStringLiteral("t-1"), 1);
        // Still 1 from the bump: the count survives stop(), and t-1 does not move it.
        QCOMPARE(fx->server->revision(), 1);
        fx->server->start(0);
        writeToken(QStringLiteral("t-2"), 2);
        // The expected value is 2, not 3, because the write made while stopped is not caught up on
        // after the restart.
        QCOMPARE(fx->server->revision(), 2);
    }

    void destroyedWhileHeld() {
        serve();
        QFuture<RawReply> held = poll("?since=0");
        QTRY_COMPARE(fx->server->waiterCount(), 1);
        // Destroys the server without calling stop() first, so the destructor has to end the held
        // poll by itself.
        fx->server.reset();
        QVERIFY(!ServedLan::jsonOf(finish(held)).contains("revision"));
    }

    // ---- audit events from tablets

    void batchIsBounded() {
        serve();
        QJsonArray events;
        for (int i = 0; i < 60; ++i)
            events.append(pharmacyEvent(QStringLiteral("pharmacy.patient_opened"),
                                        {{QStringLiteral("entity"), QStringLiteral("patient")},
                                         {QStringLiteral("entityId"), QStringLiteral("p-%1").arg(i)},
                                         {QStringLiteral("note"), QStringLiteral("opened")}}));
        const RawReply reply = ingest(batch(events), QStringLiteral("u1"));
        QCOMPARE(reply.status, 200);
        // Of 60 events the first 50 are taken, p-0 to p-49, and the other ten are dropped without
        // an error status.
        QCOMPARE(ServedLan::jsonOf(reply), QJsonObject({{QStringLiteral("accepted"), 50}}));
        const QList<QJsonObject> rows = fx->auditRows(QStringLiteral("pharmacy.patient_opened"));
        QCOMPARE(rows.size(), 50);
        // The event named neither time nor actor: the time comes from the server clock, the actor
        // from the session and the device from the pairing.
        QCOMPARE(rows.first(), QJsonObject({{"action", "pharmacy.patient_opened"},
                                            {"at", ServedLan::kNow},
                                            {"actor", "u1"},
                                            {"device", kTablet},
                                            {"entity", "patient"},
                                            {"entityId", "p-0"},
                                            {"note", "opened"}}));
        QCOMPARE(rows.last().value("entityId").toString(), QStringLiteral("p-49"));
    }

    void onlyPharmacyActions() {
        serve();
        QJsonArray events;
        for (int i = 0; i < 50; ++i)
            events.append(
                pharmacyEvent(i % 5 == 0 ? QStringLiteral("pharmacy.app_launched") : QStringLiteral("token.issued")));
        // Entries that are not objects or have no text action are skipped as well.
        events.insert(3, QStringLiteral("pharmacy.app_launched"));
        // The two odd entries make 52, over the limit of 50, yet the count is the same whether or
        // not skipped entries use up places. The last pharmacy event, i = 45, moves to index 47,
        // and only i = 48 and 49, both token.issued, land past index 49.
        events.insert(4, QJsonObject{{QStringLiteral("action"), 5}});
        const RawReply reply = ingest(batch(events));
        QCOMPARE(ServedLan::jsonOf(reply).value("accepted").toInt(), 10);
        QCOMPARE(fx->auditRows(QStringLiteral("token.issued")).size(), 0);
        QCOMPARE(fx->auditRows(QStringLiteral("pharmacy.app_launched")).size(), 10);
    }

    void eventTimes_data() {
        QTest::addColumn<QJsonValue>("at");
        QTest::addColumn<qint64>("stored");
        const qint64 now = ServedLan::kNow;
        QTest::newRow("40 days back") << QJsonValue(now - 40 * kDayMs) << now - 30 * kDayMs;
        QTest::newRow("2 days ahead") << QJsonValue(now + 2 * kDayMs) << now + kDayMs;
        QTest::newRow("within") << QJsonValue(now - 5000) << now - 5000;
        // Undefined marks a member to leave out of the event; eventTimes() does not insert it.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << now;
        // A time that is not a whole number is replaced by the server clock, not rounded. Whole
        // numbers outside the window are moved to its nearest edge instead.
        QTest::newRow("fraction") << QJsonValue(double(now) - 0.5) << now;
        QTest::newRow("text") << QJsonValue(QStringLiteral("1760000000000")) << now;
        // Whole but far beyond qint64. Converting such a double to an integer is undefined in C++,
        // so the range must be applied before the conversion.
        QTest::newRow("past 64 bits") << QJsonValue(1e30) << now + kDayMs;
        QTest::newRow("below 64 bits") << QJsonValue(-1e30) << now - 30 * kDayMs;
    }
    void eventTimes() {
        QFETCH(QJsonValue, at);
        QFETCH(qint64, stored);
        serve();
        QJsonObject entry = pharmacyEvent(QStringLiteral("pharmacy.reach_changed"));
        if (!at.isUndefined())
            entry.insert(QStringLiteral("at"), at);
        QCOMPARE(ServedLan::jsonOf(ingest(batch({entry}))).value("accepted").toInt(), 1);
        const QList<QJsonObject> rows = fx->auditRows(QStringLiteral("pharmacy.reach_changed"));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].value("at").toInteger(), stored);
    }

    void refusedWithoutDevice() {
        serve();
        // The user is the same one batchIsBounded() has accepted, so the refusal comes from the
        // device argument alone.
        const RawReply reply = ingest(batch({pharmacyEvent(QStringLiteral("pharmacy.app_launched"))}),
                                      QStringLiteral("u1"), QStringLiteral(""));
        QCOMPARE(reply.status, 403);
        QCOMPARE(ServedLan::jsonOf(reply),
                 QJsonObject({{"error", "DEVICE_NOT_PAIRED"},
                              {"message", "This tablet is not paired with this clinic computer."}}));
        QCOMPARE(fx->auditRows().size(), 0);
    }

    void noEvents() {
        serve();
        // A body with no "events" member counts as an empty batch.
        QCOMPARE(ServedLan::jsonOf(ingest({})), QJsonObject({{QStringLiteral("accepted"), 0}}));
    }

    void wrongMemberTypeKeepsEarlierRows() {
        serve();
        // A number as note fails the whole request, unlike a non-text action, which is skipped, or
        // a bad time, which is replaced. The fourth event is valid but never stored, because
        // handling ends at the third.
        const QJsonArray events{pharmacyEvent(QStringLiteral("pharmacy.signed_out")),
                                pharmacyEvent(QStringLiteral("pharmacy.lan_adopted")),
                                pharmacyEvent(QStringLiteral("pharmacy.app_launched"), {{QStringLiteral("note"), 5}}),
                                pharmacyEvent(QStringLiteral("pharmacy.app_launched"))};
        const RawReply reply = ingest(batch(events), QStringLiteral("u1"));
        QCOMPARE(reply.status, 500);
        QCOMPARE(ServedLan::jsonOf(reply).value("error").toString(), QStringLiteral("INTERNAL"));
        QStringList actions;
        for (const QJsonObject& row : fx->auditRows())
            actions.append(row.value("action").toString());
        // Rows 1 and 2 stay; the failed ingest itself is not recorded.
        QCOMPARE(actions, QStringList({"pharmacy.signed_out", "pharmacy.lan_adopted"}));
    }

    void actors_data() {
        QTest::addColumn<QString>("session");
        QTest::addColumn<QJsonValue>("named");
        QTest::addColumn<int>("accepted");
        QTest::addColumn<QJsonValue>("actor"); // Undefined: the row has no actor
        const QJsonValue none(QJsonValue::Undefined);
        // A session speaks only for its own user: naming somebody else drops the event. Without a
        // session the named user is taken if known, and otherwise the event is kept with no actor.
        QTest::newRow("session, another user") << "u1" << QJsonValue("u2") << 0 << none;
        QTest::newRow("session, its own user") << "u1" << QJsonValue("u1") << 1 << QJsonValue("u1");
        QTest::newRow("session, no actor") << "u1" << none << 1 << QJsonValue("u1");
        QTest::newRow("no session, unknown user") << "" << QJsonValue("ghost") << 1 << none;
        QTest::newRow("no session, known user") << "" << QJsonValue("u2") << 1 << QJsonValue("u2");
        QTest::newRow("no session, no actor") << "" << none << 1 << none;
        QTest::newRow("no session, blank actor") << "" << QJsonValue("  ") << 1 << none;
    }
    void actors() {
        QFETCH(QString, session);
        QFETCH(QJsonValue, named);
        QFETCH(int, accepted);
        QFETCH(QJsonValue, actor);
        serve();
        QJsonObject entry = pharmacyEvent(QStringLiteral("pharmacy.sign_in_refused"));
        if (!named.isUndefined())
            entry.insert(QStringLiteral("actorUserId"), named);
        const RawReply reply = ingest(batch({entry}), session);
        QCOMPARE(ServedLan::jsonOf(reply).value("accepted").toInt(), accepted);
        const QList<QJsonObject> rows = fx->auditRows(QStringLiteral("pharmacy.sign_in_refused"));
        QCOMPARE(rows.size(), accepted);
        if (accepted) {
            // value() gives Undefined for a missing key, so this one comparison also covers the
            // rows that expect no actor.
            QCOMPARE(rows[0].value("actor"), actor);
            QCOMPARE(rows[0].value("device").toString(), kTablet);
        }
    }

    void failedWriteIsNotCounted() {
        serve();
        // The trigger makes just the signed_out insert fail, inside the database, after the event
        // itself has passed as valid.
        qv::test::waitFor(fx->db.rawStatement(
            QStringLiteral("CREATE TRIGGER refuse_sign_out BEFORE INSERT ON clinical_audit_logs "
                           "WHEN NEW.action = 'pharmacy.signed_out' BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        const QJsonArray events{pharmacyEvent(QStringLiteral("pharmacy.app_launched")),
                                pharmacyEvent(QStringLiteral("pharmacy.signed_out")),
                                pharmacyEvent(QStringLiteral("pharmacy.account_disabled"))};
        const RawReply reply = ingest(batch(events));
        QCOMPARE(reply.status, 200);
        // The failed middle event is left out of the count and the third is still written, so one
        // refused insert does not end the batch as a wrong member type does.
        QCOMPARE(ServedLan::jsonOf(reply).value("accepted").toInt(), 2);
        QCOMPARE(fx->auditRows().size(), 2);
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included below it
// for the meta-object code to be built.
QTEST_MAIN(TestLanChanges)
#include "test_lan_changes.moc"
