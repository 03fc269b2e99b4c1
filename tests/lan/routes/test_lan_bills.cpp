// The billing routes over the LAN server on loopback: guards, body reading, the amount
// route's choices, parallel openings and payments, and what each route hands the counter.

#include "lan/lan_server.h"

#include "domain/text_bounds.h"

#include "lan/lan_fixture.h"
#include "support/lan_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent>
#include <QtTest>

#include <memory>

using namespace qv;
using namespace qv::lan;
using namespace qv::services;
using qv::test::RawReply;

namespace {

// A body that is not a JSON object reads as an empty object, so a later lookup gives an empty
// string, zero or an empty array instead of an error. A check for such an empty value passes on a
// broken reply too, so compare the status beside it.
QJsonObject jsonOf(const RawReply& reply) {
    return QJsonDocument::fromJson(reply.body).object();
}

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so each starts
// with a fresh fixture and server, the same three users, patient p-1 and visit v-1, and no bill.
// Requests travel over a real loopback connection; results are then checked both in the reply and
// in the database behind the server.
class TestLanBills : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::test::LanFixture> f;
    // Built from the fixture's inputs, so it has to go before the fixture does. Members are
    // destroyed in reverse order of declaration, which keeps that order even when cleanup() has
    // not run.
    std::unique_ptr<LanServer> server;
    // Counts the calls of the server's afterWrite hook. The hook holds its own reference, so the
    // counter lives as long as either side needs it.
    std::shared_ptr<int> syncAsks;
    // The token the paired tablet sends with each request; set in init() before any call is made.
    QString tablet;

    // The id doubles as the username and as the start of the sealed name. Roles are JSON array
    // text, such as ["PHARMACIST"], set on the row after it is built. The password hash is only a
    // filler: requests carry a session from sessionFor(), and no test here logs in with a
    // password.
    void addUser(const QString& id, const QString& roles) {
        auto row = db::UsersCompanion::insert({.tenantId = qv::test::kTenant,
                                               .updatedAt = 1,
                                               .id = id,
                                               .name = *security::sealField(qv::test::clinicKeys(), id + " name"),
                                               .username = id,
                                               .passwordHash = QStringLiteral("x"),
                                               .createdAt = 1});
        row.roles = roles;
        qv::test::waitFor(f->db.insert(f->db.users(), row));
    }

    // The suggested amount is the doctor's figure in paise, so 4500 stands for 45 rupees; without
    // one the visit is stored with no figure. The patient id is fixed to the one init() inserts.
    void addVisit(const QString& id, std::optional<qint64> suggested = std::nullopt) {
        auto visit = qv::test::syncedRow<db::Visit>(id, std::nullopt);
        visit.patientId = QStringLiteral("p-1");
        visit.doctorUserId = QStringLiteral("doc-1");
        visit.status = QStringLiteral("SIGNED");
        visit.suggestedAmountPaise = suggested;
        visit.createdAt = 1;
        qv::test::waitFor(f->db.insert(f->db.visits(), visit));
    }

    // Only builds the bytes and sends nothing, so callTogether() can be given several finished
    // requests. The session is fetched here, on the test's own thread, which keeps the fixture out
    // of the worker threads.
    QByteArray request(const QByteArray& method, const QString& path, const QString& userId,
                       const std::optional<QByteArray>& body) const {
        QList<QByteArray> headers{"x-device-token: " + tablet.toUtf8(),
                                  "authorization: Bearer " + f->sessionFor(userId).toUtf8()};
        // A request without a body carries no content type, as a plain GET would.
        if (body)
            headers << "content-type: application/json";
        return qv::test::requestBytes(method, path.toUtf8(), headers, body.value_or(QByteArray()));
    }
    // Sends one request and waits for its answer. The pharmacist is the default user because most
    // routes here belong to that role; tests of other roles name the user.
    RawReply call(const QByteArray& method, const QString& path, const QString& userId = QStringLiteral("u-pharm"),
                  const std::optional<QByteArray>& body = std::nullopt) {
        return qv::test::exchangeAsync(server->port(), request(method, path, userId, body));
    }
    // Sends every request at once, each on its own thread, and gives the answers in order.
    QList<RawReply> callTogether(const QList<QByteArray>& requests) {
        QList<QFuture<RawReply>> pending;
        // The port is read once here and copied into each job along with the bytes, so the worker
        // threads touch neither the server nor this object.
        const int port = server->port();
        for (const QByteArray& bytes : requests)
            pending << QtConcurrent::run([port, bytes] { return qv::test::exchange(port, bytes); });
        // The 60 seconds are shared by all the requests, not given to each. Events are processed
        // during the wait because anything the server does on this thread's event loop would stand
        // still if the test simply blocked on the first future.
        QDeadlineTimer deadline(60000);
        for (const QFuture<RawReply>& future : pending) {
            while (!future.isFinished() && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QList<RawReply> replies;
        // Reading the futures in the order they were queued ties each reply to its request,
        // whichever finished first.
        for (const QFuture<RawReply>& future : pending)
            replies << future.result();
        return replies;
    }

    // Opens the bill as the pharmacist and gives its id. The status is not checked: a refused
    // opening yields an empty id, which then shows up as failures in the calls that use it.
    QString openBill(const QString& visitId) {
        const RawReply reply =
            call("POST", "/bills", "u-pharm", QJsonDocument(QJsonObject{{"visitId", visitId}}).toJson());
        return jsonOf(reply).value("id").toString();
    }
    // No order is asked of the database, so a caller that reads one row's fields first checks that
    // there is exactly one.
    QList<db::ClinicalAuditLog> auditRows(const QString& action) {
        const auto& logs = f->db.clinicalAuditLogs();
        return qv::test::waitFor(f->db.select(logs, db::Query(logs.action.eq(action))));
    }
    // Tombstoned lines are left out, so this counts what the bill holds now and not lines it held
    // earlier.
    QList<db::BillItem> billLines(const QString& billId) {
        const auto& items = f->db.billItems();
        return qv::test::waitFor(f->db.select(items, db::Query(items.billId.eq(billId) && items.deletedAt.isNull())));
    }
    // Reads the stored row directly, so a test can tell what was written from what the route
    // merely reported.
    db::Bill billRow(const QString& id) {
        return qv::test::waitFor(f->db.selectOne(f->db.bills(), db::Query(f->db.bills().id.eq(id))));
    }

private slots:
    void init() {
        qv::test::useTestPaths();
        f = std::make_unique<qv::test::LanFixture>();
        syncAsks = std::make_shared<int>(0);
        LanServerInputs inputs = f->serverInputs();
        // The hook must be set before the inputs are moved into the server on the next line. It
        // captures the counter itself and not the test object.
        inputs.afterWrite = [asks = syncAsks] { ++*asks; };
        server = std::make_unique<LanServer>(std::move(inputs));
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port
        // is read back through port(), which is above zero only once the server listens.
        server->start(0);
        QVERIFY(server->port() > 0);
        tablet = f->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Counter"));
        // One role each, so a refusal or an acceptance can be put down to that role alone.
        addUser("u-pharm", "[\"PHARMACIST\"]");
        addUser("u-rec", "[\"RECEPTION\"]");
        addUser("u-acc", "[\"ACCOUNTANT\"]");
        // The patient behind every visit of addVisit(). Name and mobile are sealed with the
        // clinic's keys as the rows expect, while the mobile's companion column gets a plain
        // filler that no test here searches by.
        auto patient = qv::test::syncedRow<db::Patient>(QStringLiteral("p-1"), std::nullopt);
        patient.sequence = 1;
        patient.patientCode = QStringLiteral("SUN-000001");
        patient.mobile = *security::sealField(qv::test::clinicKeys(), QStringLiteral("9876543210"));
        patient.mobileBi = QStringLiteral("bi");
        patient.name = *security::sealField(qv::test::clinicKeys(), QStringLiteral("Asha Rao"));
        patient.source = QStringLiteral("DESKTOP");
        patient.createdAt = 1;
        qv::test::waitFor(f->db.insert(f->db.patients(), patient));
        // The 4500 is the doctor's figure that the amount tests expect back.
        addVisit("v-1", 4500);
    }
    // The server goes first, while the database and keys it was given still exist.
    void cleanup() {
        server.reset();
        f.reset();
    }

    // Each row pairs a route with a role that may not use it. Bill b-1 is never created, so an
    // answer of 403 and not 404 also shows that the role is checked before the bill is looked up.
    void guards_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("user");
        QTest::newRow("reception opens a bill") << QByteArray("POST") << "/bills"
                                                << "u-rec";
        QTest::newRow("reception reads a bill") << QByteArray("GET") << "/bills/b-1"
                                                << "u-rec";
        QTest::newRow("reception sets lines") << QByteArray("PUT") << "/bills/b-1/lines"
                                              << "u-rec";
        QTest::newRow("accountant sets the amount") << QByteArray("POST") << "/bills/b-1/amount"
                                                    << "u-acc";
    }
    void guards() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QString, user);
        // One body serves all the rows: the visit id is valid for opening a bill and the total is
        // valid for setting an amount. The refusal therefore cannot come from a bad body.
        const RawReply reply = call(method, path, user, QByteArray("{\"visitId\":\"v-1\",\"totalPaise\":5}"));
        QCOMPARE(reply.status, 403);
        QCOMPARE(jsonOf(reply).value("error").toString(), QStringLiteral("NOT_ALLOWED"));
        // The opening row must have left no bill behind, even though its visit exists.
        QCOMPARE(qv::test::waitFor(f->db.select(f->db.bills())).size(), 0);
    }

    void openingRecordsTheVisitAndAnswersTheId() {
        const RawReply first = call("POST", "/bills", "u-pharm", QByteArray("{\"visitId\":\"v-1\"}"));
        QCOMPARE(first.status, 200);
        const QString id = jsonOf(first).value("id").toString();
        // The user of the session becomes the bill's pharmacist; the body names nobody.
        QCOMPARE(billRow(id).pharmacistUserId, std::optional<QString>("u-pharm"));
        const QList<db::ClinicalAuditLog> opened = auditRows("bill.opened");
        QCOMPARE(opened.size(), 1);
        // The opening is logged against the visit and not against the new bill, so a search of the
        // log by bill id would miss it.
        QCOMPARE(opened[0].entity, std::optional<QString>("visit"));
        QCOMPARE(opened[0].entityId, std::optional<QString>("v-1"));
        QCOMPARE(opened[0].actorUserId, std::optional<QString>("u-pharm"));

        const RawReply read = call("GET", "/bills/" + id);
        QCOMPARE(read.status, 200);
        // The number ends in 0001 because every test starts on an empty database. A second bill
        // opened earlier in this test would shift it.
        QCOMPARE(jsonOf(read).value("billNumber").toString(), QStringLiteral("SUN-2025-0001"));
        QCOMPARE(call("GET", "/bills/b-none").status, 404);
        QCOMPARE(call("POST", "/bills", "u-pharm", QByteArray("{}")).status, 404); // no visit: UNKNOWN_VISIT
    }

    // Opening a visit that already has a bill must succeed and answer with that bill. All four
    // requests therefore have to get 200 and the same id; a conflict for the three that come later
    // would fail the test.
    void parallelOpeningsOfOneVisitGiveOneBill() {
        QList<QByteArray> requests;
        for (int i = 0; i < 4; ++i)
            requests << request("POST", "/bills", "u-pharm", QByteArray("{\"visitId\":\"v-1\"}"));
        // A set folds equal ids together, so its size is the number of different bills the callers
        // were told about.
        QSet<QString> ids;
        for (const RawReply& reply : callTogether(requests)) {
            QCOMPARE(reply.status, 200);
            ids.insert(jsonOf(reply).value("id").toString());
        }
        QCOMPARE(ids.size(), 1);
        // Checks the table as well, since a duplicate could be stored without any reply naming it.
        QCOMPARE(qv::test::waitFor(f->db.select(f->db.bills())).size(), 1);
    }

    void lines() {
        const QString id = openBill("v-1");
        const RawReply set = call("PUT", "/bills/" + id + "/lines", "u-pharm",
                                  QByteArray("{\"lines\":[{\"description\":\"Strip\",\"quantity\":2,"
                                             "\"unitPricePaise\":300}]}"));
        QCOMPARE(set.status, 200);
        // The server works out the total: 2 strips at 300 paise give 600. The request holds no
        // total of its own.
        QCOMPARE(jsonOf(set).value("totalPaise").toInteger(), 600);
        // Absent list: no lines.
        QCOMPARE(
            jsonOf(call("PUT", "/bills/" + id + "/lines", "u-pharm", QByteArray("{}"))).value("items").toArray().size(),
            0);
    }

    // These bodies are valid JSON with the wrong shape or an impossible quantity. They are
    // answered with 500, unlike texts past their bound, which get 400 with a code of their own.
    void malformedLinesFailAndWriteNothing_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("line not an object") << QByteArray("{\"lines\":[\"Strip\"]}");
        QTest::newRow("quantity far beyond any integer") << QByteArray("{\"lines\":[{\"quantity\":1e300}]}");
        QTest::newRow("negative quantity") << QByteArray("{\"lines\":[{\"quantity\":-2}]}");
        QTest::newRow("lines not a list") << QByteArray("{\"lines\":{}}");
    }
    void malformedLinesFailAndWriteNothing() {
        QFETCH(QByteArray, body);
        const QString id = openBill("v-1");
        // A good line goes in first, so there is something to lose: if the bad request cleared the
        // old lines before failing, the item count at the end would be 0 instead of 1.
        call("PUT", "/bills/" + id + "/lines", "u-pharm", QByteArray("{\"lines\":[{\"unitPricePaise\":70}]}"));
        const db::Bill before = billRow(id);
        const RawReply reply = call("PUT", "/bills/" + id + "/lines", "u-pharm", body);
        QCOMPARE(reply.status, 500);
        // Compares the whole row and not only the totals, so a change to any compared column
        // shows.
        QCOMPARE(billRow(id), before);
        QCOMPARE(jsonOf(call("GET", "/bills/" + id)).value("items").toArray().size(), 1);
    }

    // Only a line linked to a prescription item that is still live carries the item's
    // details; the others carry none of those keys, not even as null.
    void linesCarryTheirLiveItemsDetails() {
        for (const char* id : {"rx-1", "rx-2"}) {
            auto row = qv::test::syncedRow<db::PrescriptionItem>(QString::fromLatin1(id), std::nullopt);
            row.visitId = QStringLiteral("v-1");
            // The fourth character is the digit, so "rx-1" gives 1 and "rx-2" gives 2. This holds
            // only for ids with a single digit in that place.
            row.seq = id[3] - '0';
            row.medicine = *security::sealField(qv::test::clinicKeys(), QStringLiteral("Medicine ") + id);
            row.durationDays = 5;
            qv::test::waitFor(f->db.insert(f->db.prescriptionItems(), row));
        }
        const QString id = openBill("v-1");
        // Three cases in one bill: a link that stays live, a link whose item is removed below, and
        // a line with no link.
        const QByteArray lines("{\"lines\":[{\"description\":\"Medicine rx-1\",\"linkedPrescriptionItemId\":\"rx-1\"},"
                               "{\"description\":\"Medicine rx-2\",\"linkedPrescriptionItemId\":\"rx-2\"},"
                               "{\"description\":\"Syringe\"}]}");
        QCOMPARE(call("PUT", "/bills/" + id + "/lines", "u-pharm", lines).status, 200);
        // The item is tombstoned only after the lines are saved, so the bill keeps a link that was
        // good when written and has lost its item since.
        db::PrescriptionItemsCompanion removal;
        removal.deletedAt = std::optional<qint64>(2);
        qv::test::waitFor(f->db.update(f->db.prescriptionItems(), removal, f->db.prescriptionItems().id.eq("rx-2")));

        const QJsonObject bill = jsonOf(call("GET", "/bills/" + id));
        // QJsonObject::keys() gives the keys sorted, so this list has to stay in alphabetical
        // order for the comparisons below to hold.
        const QStringList own{"amountPaise", "description",   "dispenseStatus", "id", "linkedPrescriptionItemId",
                              "quantity",    "unitPricePaise"};
        QStringList withDetails = own;
        withDetails << "detail"
                    << "durationDays"
                    << "instructions"
                    << "mealRelation"
                    << "prescribed"
                    << "timing";
        // The detail keys were appended at the end and must be sorted in among the others before
        // comparing with keys().
        withDetails.sort();
        const QJsonArray items = bill.value("items").toArray();
        QCOMPARE(items.size(), 3);
        // Comparing the full key list, and not single values, is what tells an absent key from one
        // sent as null; value() gives no such difference through a conversion to text.
        QCOMPARE(items[0].toObject().keys(), withDetails);
        QCOMPARE(items[0].toObject().value("prescribed").toString(), QStringLiteral("Medicine rx-1"));
        // The item was stored without a timing. A live item still sends the key, as null, whereas
        // the lines below do not have the key at all.
        QVERIFY(items[0].toObject().value("timing").isNull());
        QCOMPARE(items[1].toObject().keys(), own); // its item was removed
        QCOMPARE(items[2].toObject().keys(), own); // not linked
        // The link itself is one of a line's own keys, so an unlinked line carries it as null.
        QVERIFY(items[2].toObject().value("linkedPrescriptionItemId").isNull());
        // Removing rx-2 after the bill was opened makes the prescription differ from what was
        // billed, and only the remaining medicine is listed as prescribed now.
        QCOMPARE(bill.value("prescriptionChanged").toBool(), true);
        QCOMPARE(bill.value("prescribedNow").toArray(), QJsonArray{"Medicine rx-1"});
    }

    // A bill opened from a stored prescription can always be priced: the pharmacist sends
    // back each line as the bill gave it, with a price, and a line carrying its prescription
    // item's text is taken as that text stands, whatever older rows hold. The same text on a
    // line of its own, on a line that names another item, or on a line whose item was taken
    // off the prescription after the bill was opened, is held to a line's bound.
    void billsOpenedFromAnyPrescriptionArePriced_data() {
        QTest::addColumn<QString>("medicine"); // as the prescription item stores it
        QTest::addColumn<QString>("sent");     // the description sent back
        QTest::addColumn<QString>("link");     // "" for none
        QTest::addColumn<bool>("removed");     // the item is tombstoned once the bill is open
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const QString tabs = QStringLiteral("Paracetamol\t500 mg\t1-0-1\tafter food");
        // "Amoxicillin " has 12 characters, so 338 more make 350, which is past the bound for a
        // line that stands on its own.
        const QString long350 = QStringLiteral("Amoxicillin ") + QString(338, QLatin1Char('m'));
        // A left-to-right mark in front and a zero-width no-break space behind: neither can be
        // seen, so the text looks ordinary while it differs from the bare name.
        const QString marked = QChar(0x200E) + QStringLiteral("Azithromycin") + QChar(0xFEFF);
        // 12 characters including the tab, plus 388, make 400. This text breaks both rules at
        // once, so its row below pins down which refusal is given: the length is told before the
        // characters.
        const QString long400 = QStringLiteral("Amoxicillin\t") + QString(388, QLatin1Char('m'));
        QTest::newRow("pasted with tabs") << tabs << tabs << "rx-1" << false << 200 << "";
        QTest::newRow("350 characters") << long350 << long350 << "rx-1" << false << 200 << "";
        QTest::newRow("invisible marks") << marked << marked << "rx-1" << false << 200 << "";
        QTest::newRow("tabs on a line of its own") << tabs << tabs << "" << false << 400 << "INVALID_CHARACTERS";
        QTest::newRow("350 characters on a line of its own") << long350 << long350 << "" << false << 400 << "TOO_LONG";
        // A link alone does not lift the bound. The description must also equal the linked item's
        // text, and here it does not.
        QTest::newRow("tabs under another item's name")
            << tabs << QStringLiteral("Other\tmedicine") << "rx-1" << false << 400 << "INVALID_CHARACTERS";
        QTest::newRow("a line naming no stored item")
            << tabs << tabs << "rx-none" << false << 400 << "INVALID_CHARACTERS";
        // The text still equals the stored one, but the item is tombstoned by the time the lines
        // are sent, so the exemption no longer applies.
        QTest::newRow("tabs of an item taken off") << tabs << tabs << "rx-1" << true << 400 << "INVALID_CHARACTERS";
        QTest::newRow("350 characters of an item taken off")
            << long350 << long350 << "rx-1" << true << 400 << "TOO_LONG";
        QTest::newRow("400 characters with a tab of an item taken off")
            << long400 << long400 << "rx-1" << true << 400 << "TOO_LONG";
    }
    void billsOpenedFromAnyPrescriptionArePriced() {
        QFETCH(QString, medicine);
        QFETCH(QString, sent);
        QFETCH(QString, link);
        QFETCH(bool, removed);
        QFETCH(int, status);
        QFETCH(QString, error);
        // Written as an older desktop wrote it, past today's bounds.
        auto row = qv::test::syncedRow<db::PrescriptionItem>(QStringLiteral("rx-1"), std::nullopt);
        row.visitId = QStringLiteral("v-1");
        row.seq = 1;
        row.medicine = *security::sealField(qv::test::clinicKeys(), medicine);
        // Matches the quantity sent back later, so the accepted rows come to 2 × 1250 = 2500
        // paise.
        row.quantity = 2;
        qv::test::waitFor(f->db.insert(f->db.prescriptionItems(), row));
        const QString id = openBill("v-1");
        const QJsonArray opened = jsonOf(call("GET", "/bills/" + id)).value("items").toArray();
        QCOMPARE(opened.size(), 1);
        // The bill must give the medicine's text unchanged, tabs and marks included; otherwise
        // sending it back could not match the item.
        QCOMPARE(opened[0].toObject().value("description").toString(), medicine);
        // Done after the opening, so the bill already has its line. Removed earlier, the item
        // would not be part of the prescription the bill is opened from.
        if (removed) {
            db::PrescriptionItemsCompanion gone;
            gone.deletedAt = 9;
            gone.updatedAt = 9;
            qv::test::waitFor(
                f->db.update(f->db.prescriptionItems(), gone, f->db.prescriptionItems().id.eq(QStringLiteral("rx-1"))));
        }

        QJsonObject line{{"description", sent}, {"quantity", 2}, {"unitPricePaise", 1250}};
        // Without a link the key is left out altogether; an empty string would be a different
        // request.
        if (!link.isEmpty())
            line.insert("linkedPrescriptionItemId", link);
        const RawReply priced =
            call("PUT", "/bills/" + id + "/lines", "u-pharm",
                 QJsonDocument(QJsonObject{{"lines", QJsonArray{line}}}).toJson(QJsonDocument::Compact));
        QCOMPARE(priced.status, status);
        QCOMPARE(jsonOf(priced).value("error").toString(), error);
        const QJsonArray items = jsonOf(call("GET", "/bills/" + id)).value("items").toArray();
        QCOMPARE(items.size(), 1);
        // A refused request must leave the line as the opening made it: the medicine's own text at
        // price 0, with a subtotal of 0. An accepted one shows the sent text at 1250 paise.
        QCOMPARE(items[0].toObject().value("description").toString(), status == 200 ? sent : medicine);
        QCOMPARE(items[0].toObject().value("unitPricePaise").toInteger(), status == 200 ? 1250 : 0);
        QCOMPARE(billRow(id).subtotalPaise, status == 200 ? 2500 : 0);
    }

    // An unknown or closed bill is told as such before a line of the wrong shape or amount.
    void theBillIsToldBeforeItsLines_data() {
        // The line that is not an object and the negative quantity give 500 on an open bill, as
        // malformedLinesFailAndWriteNothing() shows. Here the state of the bill must win. The well
        // formed row proves that the answer does not depend on the lines being bad.
        QTest::addColumn<QByteArray>("lines");
        QTest::newRow("line not an object") << QByteArray("{\"lines\":[\"Strip\"]}");
        QTest::newRow("quantity as text") << QByteArray("{\"lines\":[{\"quantity\":\"2\"}]}");
        QTest::newRow("negative quantity") << QByteArray("{\"lines\":[{\"quantity\":-2}]}");
        QTest::newRow("well formed") << QByteArray("{\"lines\":[{\"unitPricePaise\":70}]}");
    }
    void theBillIsToldBeforeItsLines() {
        QFETCH(QByteArray, lines);
        const RawReply unknown = call("PUT", "/bills/b-none/lines", "u-pharm", lines);
        QCOMPARE(unknown.status, 404);
        QCOMPARE(jsonOf(unknown).value("error").toString(), QStringLiteral("UNKNOWN_BILL"));

        const QString id = openBill("v-1");
        // A cash payment closes the bill, which is the quickest way to make it refuse new lines.
        QCOMPARE(call("POST", "/bills/" + id + "/payment", "u-pharm", QByteArray("{\"mode\":\"CASH\"}")).status, 200);
        // Taken after the payment, so the comparison at the end covers only what the refused lines
        // might have changed.
        const db::Bill paid = billRow(id);
        const RawReply closed = call("PUT", "/bills/" + id + "/lines", "u-pharm", lines);
        QCOMPARE(closed.status, 409);
        QCOMPARE(jsonOf(closed).value("error").toString(), QStringLiteral("BILL_NOT_OPEN"));
        QCOMPARE(billRow(id), paid);
    }

    // A refusal of the counter service reaches the tablet whole, as the error stage answers
    // it: the counter's status, code and sentence, byte for byte, with the protective headers.
    void counterRefusalsReachTheTabletWhole_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("bill"); // "none", "open" or "paid"
        QTest::addColumn<QString>("route");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("lines of an unknown bill")
            << QByteArray("PUT") << "none"
            << "lines" << QByteArray("{\"lines\":[]}") << 404
            << QByteArray("{\"error\":\"UNKNOWN_BILL\",\"message\":\"That bill is not on this computer.\"}");
        QTest::newRow("payment of a paid bill")
            << QByteArray("POST") << "paid"
            << "payment" << QByteArray("{\"mode\":\"CASH\"}") << 409
            << QByteArray("{\"error\":\"BILL_NOT_OPEN\",\"message\":\"This bill has already been closed, so it "
                          "cannot be changed.\"}");
        QTest::newRow("payment in an unknown mode")
            << QByteArray("POST") << "open"
            << "payment" << QByteArray("{\"mode\":\"GOLD\"}") << 400
            << QByteArray("{\"error\":\"UNKNOWN_PAYMENT_MODE\",\"message\":\"That is not a payment method this "
                          "counter takes.\"}");
        QTest::newRow("settling a bill nobody owes")
            << QByteArray("POST") << "open"
            << "settle" << QByteArray("{\"mode\":\"CASH\"}") << 409
            << QByteArray("{\"error\":\"BILL_NOT_OWED\",\"message\":\"This bill is not waiting to be paid.\"}");
    }
    void counterRefusalsReachTheTabletWhole() {
        QFETCH(QByteArray, method);
        QFETCH(QString, bill);
        QFETCH(QString, route);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        // An id in the usual form that is never inserted, so the refusal comes from the lookup and
        // not from an odd-looking id.
        QString id = QStringLiteral("3f2a9c1e-77aa-4b1c-9d0e-0a1b2c3d4e5f");
        // Both "open" and "paid" start from a real bill; "paid" then takes one payment more.
        if (bill != QLatin1String("none"))
            id = openBill("v-1");
        if (bill == QLatin1String("paid"))
            QCOMPARE(call("POST", "/bills/" + id + "/payment", "u-pharm", QByteArray("{\"mode\":\"CASH\"}")).status,
                     200);
        const RawReply refused = call(method, "/bills/" + id + "/" + route, "u-pharm", body);
        QCOMPARE(refused.status, status);
        // Compares raw bytes, so the order of the members and the exact sentences count. Changing
        // the wording of a refusal means changing these rows too.
        QCOMPARE(refused.body, reply);
        QCOMPARE(refused.header("content-type"), std::optional<QByteArray>("application/json"));
        QCOMPARE(refused.header("x-content-type-options"), std::optional<QByteArray>("nosniff"));
        // The refused change is on the log, under the tablet and its user.
        QTRY_COMPARE(auditRows("counter.request_failed").size(), 1);
        // The waiting comparison above lets the log row arrive after the reply, and having exactly
        // one row makes first() valid here.
        const db::ClinicalAuditLog failed = auditRows("counter.request_failed").first();
        QCOMPARE(failed.actorUserId, std::optional<QString>("u-pharm"));
        // The note holds the route's pattern and not the bill's id. Setting the lines of an
        // unknown bill, for example, is noted as "PUT /bills/:id/lines → 404".
        QCOMPARE(failed.note, std::optional<QString>(QString::fromLatin1(method) + " /bills/:id/" + route + " → " +
                                                     QString::number(status)));
    }

    // A text past its bound, or a control character in a single line, is answered 400
    // before anything is written: the bill, its lines and the outbox stay as they were.
    void textsPastTheirBoundsWriteNothing_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("route"); // after "/bills/<id>"; "/billing/claim" stands alone
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message"); // "" when not compared
        // Builds a body with a single text member, letting the JSON writer do any escaping.
        const auto text = [](const char* member, const QString& value) {
            return QJsonDocument(QJsonObject{{QLatin1String(member), value}}).toJson(QJsonDocument::Compact);
        };
        // One character past the bound, to test the edge itself. The sentence in the first row
        // spells the bound out as 4000, so the constant and that text have to change together.
        const QString pastText(domain::kMostTextChars + 1, QLatin1Char('r'));
        QTest::newRow("remark one past its bound")
            << QByteArray("POST") << "/remarks" << text("text", pastText) << "TOO_LONG"
            << "The remark is too long: keep it to 4000 characters.";
        // A million characters must still reach the check on the remark's length and be answered
        // TOO_LONG, not be cut off earlier with another status.
        QTest::newRow("remark of a megabyte")
            << QByteArray("POST") << "/remarks" << text("text", QString(1000 * 1000, QLatin1Char('r'))) << "TOO_LONG"
            << "";
        QTest::newRow("payment remarks past their bound")
            << QByteArray("POST") << "/payment" << text("remarks", pastText) << "TOO_LONG"
            << "";
        // An escape character inside an otherwise normal description. The line is short, so only
        // the kind of character can be the cause of the refusal.
        QTest::newRow("line with an escape")
            << QByteArray("PUT") << "/lines"
            << QJsonDocument(
                   QJsonObject{{"lines", QJsonArray{QJsonObject{{"description", QStringLiteral("Strip") + QChar(0x1B) +
                                                                                    QStringLiteral("[5m")}}}}})
                   .toJson(QJsonDocument::Compact)
            << "INVALID_CHARACTERS"
            << "The line of the bill holds characters that cannot be kept. Type it again.";
        // This route takes the visit from the body and has no bill in its path. The identifier has
        // a much smaller bound, 64 characters, than the remarks have.
        QTest::newRow("claim of a long visit id") << QByteArray("POST") << "/billing/claim"
                                                  << text("visitId", QString(200'000, QLatin1Char('v'))) << "TOO_LONG"
                                                  << "The visit's identifier is too long: keep it to 64 characters.";
    }
    void textsPastTheirBoundsWriteNothing() {
        QFETCH(QByteArray, method);
        QFETCH(QString, route);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(QString, message);
        const QString id = openBill("v-1");
        const db::Bill before = billRow(id);
        // The failed request's own audit row goes out too; nothing else may.
        const auto& outbox = f->db.outbox();
        // Filters out the entries for audit rows, since logging the failure queues one of its own
        // and would upset the count.
        const db::Expr changes = outbox.entity.ne(QStringLiteral("audit_log"));
        // Counted after the bill is opened, because the opening may queue changes too; only the
        // refused request lies between the two counts.
        const qint64 outboxBefore = qv::test::waitFor(f->db.count(outbox, changes));
        const QString path = route.startsWith(QLatin1String("/billing")) ? route : "/bills/" + id + route;
        const RawReply reply = call(method, path, "u-pharm", body);
        QCOMPARE(reply.status, 400);
        QCOMPARE(jsonOf(reply).value("error").toString(), error);
        if (!message.isEmpty())
            QCOMPARE(jsonOf(reply).value("message").toString(), message);
        QCOMPARE(billRow(id), before);
        // The bill was opened from a visit without a prescription, so it had no lines to begin
        // with and any line found here came from the refused request.
        QCOMPARE(billLines(id).size(), 0);
        QCOMPARE(qv::test::waitFor(f->db.count(outbox, changes)), outboxBefore);
    }

    // Remarks are added one at a time; together they stay small enough for the bill's row to
    // sync, and a remark that would take them past that is refused.
    void remarksTogetherStayBounded() {
        const QString id = openBill("v-1");
        const QByteArray remark =
            QJsonDocument(QJsonObject{{"text", QString(domain::kMostTextChars, QLatin1Char('r'))}})
                .toJson(QJsonDocument::Compact);
        int added = 0;
        RawReply reply;
        // Ten rounds are only a ceiling. If nothing were ever refused, the loop would still end
        // and the count check below would fail.
        for (int i = 0; i < 10; ++i) {
            reply = call("POST", "/bills/" + id + "/remarks", "u-pharm", remark);
            if (reply.status != 200)
                break;
            ++added;
        }
        // Each full remark uses its own length plus one line break, so the number that fits is the
        // whole part of the division. At 4000 characters a remark, each one takes 4001 of the
        // total.
        QCOMPARE(added, int(domain::kMostBillRemarksChars / (domain::kMostTextChars + 1)));
        QCOMPARE(reply.status, 400);
        // The refusal says how much room is left: the total less the remarks kept and one
        // line break before the next.
        const qsizetype left = domain::kMostBillRemarksChars - (added * (domain::kMostTextChars + 1));
        // Worked through for two kept remarks of 4000: they are stored as 4000 + 1 + 4000 = 8001
        // characters, and the break before a third makes 8002, which is 2 × 4001. The rest of the
        // total is what the message must name.
        QCOMPARE(jsonOf(reply).value("message").toString(),
                 QStringLiteral("This bill has room for %1 more characters of remarks: shorten this one.").arg(left));
        // Exactly the number of characters the refusal promised must be accepted, which shows that
        // the figure in the message is not off by one.
        const RawReply fitting =
            call("POST", "/bills/" + id + "/remarks", "u-pharm",
                 QJsonDocument(QJsonObject{{"text", QString(left, QLatin1Char('s'))}}).toJson(QJsonDocument::Compact));
        QCOMPARE(fitting.status, 200);
        // With the room used up, even one character is refused, and with a different sentence from
        // the one that names the room left.
        const RawReply full = call("POST", "/bills/" + id + "/remarks", "u-pharm", QByteArray(R"({"text":"x"})"));
        QCOMPARE(jsonOf(full).value("message").toString(), QStringLiteral("This bill has no room for more remarks."));
        // Counts the fitting remark just accepted; the refused "x" is not included.
        ++added;
        const QString stored = jsonOf(call("GET", "/bills/" + id)).value("pharmacistRemarks").toString();
        QVERIFY(stored.size() <= domain::kMostBillRemarksChars);
        // Remarks are joined by single line breaks, so there is one break fewer than there are
        // remarks.
        QCOMPARE(stored.count(QLatin1Char('\n')), added - 1);
    }

    // In the refused rows the total stays at 100, the price of the line that amount() sets first.
    // An empty note means that no audit row may be written at all.
    void amount_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("total"); // after the call
        QTest::addColumn<QString>("note"); // of the "bill.amount_set" row, "" for none
        QTest::newRow("doctor's figure") << QByteArray("{\"useDoctorAmount\":true}") << 200 << qint64(4500)
                                         << "doctor's figure";
        // Only a JSON true chooses the doctor's figure. The text "true" does not, and as no amount
        // is given either, the answer is that one is required.
        QTest::newRow("the text true is no choice")
            << QByteArray("{\"useDoctorAmount\":\"true\"}") << 400 << qint64(100) << "";
        QTest::newRow("false falls through to the amount")
            << QByteArray("{\"useDoctorAmount\":false,\"totalPaise\":250}") << 200 << qint64(250)
            << "set at the counter";
        QTest::newRow("zero") << QByteArray("{\"totalPaise\":0}") << 200 << qint64(0) << "set at the counter";
        // The fraction is cut off and not rounded: 12.9 becomes 12, where rounding would give 13.
        QTest::newRow("fraction dropped")
            << QByteArray("{\"totalPaise\":12.9}") << 200 << qint64(12) << "set at the counter";
        // This is 2^53 - 1, the top of the range in which a double holds every whole number
        // exactly. One more, 2^53, is refused in the row for amounts beyond the money range.
        QTest::newRow("largest safe amount") << QByteArray("{\"totalPaise\":9007199254740991}") << 200
                                             << qint64(9007199254740991) << "set at the counter";
        QTest::newRow("negative") << QByteArray("{\"totalPaise\":-1}") << 400 << qint64(100) << "";
        QTest::newRow("beyond the money range")
            << QByteArray("{\"totalPaise\":9007199254740992}") << 400 << qint64(100) << "";
        QTest::newRow("far beyond") << QByteArray("{\"totalPaise\":1e300}") << 400 << qint64(100) << "";
        // An amount of the wrong type is answered 500 and not AMOUNT_REQUIRED, so it is told apart
        // from a number outside the range.
        QTest::newRow("amount as text") << QByteArray("{\"totalPaise\":\"5\"}") << 500 << qint64(100) << "";
    }
    void amount() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(qint64, total);
        QFETCH(QString, note);
        const QString id = openBill("v-1");
        // No quantity is sent and the total still comes to 100, so a missing quantity counts as
        // one. That 100 differs from every accepted amount in the rows, which makes an unwanted
        // change visible.
        call("PUT", "/bills/" + id + "/lines", "u-pharm", QByteArray("{\"lines\":[{\"unitPricePaise\":100}]}"));
        const RawReply reply = call("POST", "/bills/" + id + "/amount", "u-pharm", body);
        QCOMPARE(reply.status, status);
        // Every 400 here carries the same code and sentence. The row answered 500 is checked by
        // its status and by the unchanged total only.
        if (status == 400) {
            QCOMPARE(jsonOf(reply).value("error").toString(), QStringLiteral("AMOUNT_REQUIRED"));
            QCOMPARE(jsonOf(reply).value("message").toString(), QStringLiteral("Enter an amount for this bill."));
        }
        QCOMPARE(billRow(id).totalPaise, total);
        const QList<db::ClinicalAuditLog> set = auditRows("bill.amount_set");
        QCOMPARE(set.size(), note.isEmpty() ? 0 : 1);
        if (!note.isEmpty()) {
            QCOMPARE(set[0].note, std::optional<QString>(note));
            // This log entry names the bill by its printed number and not by its row id, so a
            // lookup by id would not find it.
            QCOMPARE(set[0].entityId, std::optional<QString>("SUN-2025-0001"));
            QCOMPARE(set[0].actorUserId, std::optional<QString>("u-pharm"));
        }
    }

    // Visit v-2 has no suggested amount and its bill has no lines, so choosing the doctor's figure
    // has nothing to bring in. The request is still accepted and the choice is logged.
    void doctorsFigureIsRecordedEvenWhenNothingChanges() {
        addVisit("v-2");
        const QString id = openBill("v-2");
        const RawReply reply =
            call("POST", "/bills/" + id + "/amount", "u-pharm", QByteArray("{\"useDoctorAmount\":true}"));
        QCOMPARE(reply.status, 200);
        QCOMPARE(auditRows("bill.amount_set").size(), 1);
    }
    void paymentDefaultsToCashAndAsksForSync() {
        const QString id = openBill("v-1");
        const RawReply paid = call("POST", "/bills/" + id + "/payment", "u-pharm",
                                   QByteArray("{\"instructions\":\"  After food \",\"remarks\":\"ok\"}"));
        QCOMPARE(paid.status, 200);
        // No mode was sent, so cash is assumed. The spaces around the instructions are trimmed
        // before they are stored.
        QCOMPARE(jsonOf(paid).value("paymentMode").toString(), QStringLiteral("CASH"));
        QCOMPARE(jsonOf(paid).value("patientInstructions").toString(), QStringLiteral("After food"));
        QCOMPARE(jsonOf(paid).value("pharmacistRemarks").toString(), QStringLiteral("ok"));
        // Exactly one, although the bill was opened in this test as well: opening a bill does not
        // ask for a sync, paying it does.
        QCOMPARE(*syncAsks, 1);
        const QList<db::ClinicalAuditLog> rows = auditRows("bill.paid");
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].actorUserId, std::optional<QString>("u-pharm"));
        // A refused payment asks for no sync.
        QCOMPARE(call("POST", "/bills/" + id + "/payment", "u-pharm", QByteArray("{}")).status, 409);
        // The bill is already paid, yet an unknown mode gets 400 and not 409, so the mode is
        // checked before the state of the bill.
        QCOMPARE(call("POST", "/bills/" + id + "/payment", "u-pharm", QByteArray("{\"mode\":\"GOLD\"}")).status, 400);
        QCOMPARE(*syncAsks, 1);
    }

    void parallelPaymentsOverTheWire() {
        const QString id = openBill("v-1");
        const auto& outbox = f->db.outbox();
        const db::Query billChanges(outbox.entityId.eq(id));
        // The opening may already have queued changes for this bill, so the payments are measured
        // against this count and not against zero.
        const qsizetype before = qv::test::waitFor(f->db.select(outbox, billChanges)).size();
        QList<QByteArray> requests;
        // PAY_LATER takes part because it closes the bill for further payments like the other
        // modes; whichever request comes first wins.
        for (const char* mode : {"CASH", "CARD", "UPI", "CASH", "PAY_LATER"})
            requests << request("POST", "/bills/" + id + "/payment", "u-pharm",
                                QJsonDocument(QJsonObject{{"mode", mode}}).toJson());
        QList<int> statuses;
        for (const RawReply& reply : callTogether(requests))
            statuses << reply.status;
        // Which request wins differs from run to run. Sorting makes the outcome comparable: one
        // 200 in front and four 409 behind it.
        std::sort(statuses.begin(), statuses.end());
        QCOMPARE(statuses, QList<int>({200, 409, 409, 409, 409}));
        QCOMPARE(auditRows("bill.paid").size(), 1);
        // One more entry for the bill means that the four refused payments queued nothing, and the
        // log and the sync count must agree with that.
        QCOMPARE(qv::test::waitFor(f->db.select(outbox, billChanges)).size(), before + 1);
        QCOMPARE(*syncAsks, 1);
    }

    void settlementDefaultsToCash() {
        const QString id = openBill("v-1");
        // Settling works only on a bill that is owed, so it is first closed as pay later. A bill
        // that is merely open would be refused with BILL_NOT_OWED.
        call("POST", "/bills/" + id + "/payment", "u-pharm", QByteArray("{\"mode\":\"PAY_LATER\"}"));
        const RawReply settled = call("POST", "/bills/" + id + "/settle", "u-pharm", QByteArray("{}"));
        QCOMPARE(settled.status, 200);
        QCOMPARE(jsonOf(settled).value("paymentMode").toString(), QStringLiteral("CASH"));
        // The fixture's clock gives a fixed time, so the moment of payment can be compared
        // exactly.
        QCOMPARE(jsonOf(settled).value("paidAt").toInteger(), qv::test::LanFixture::kNow);
        QCOMPARE(*syncAsks, 1); // the payment's only
    }

    void dispensingHandingOverAndRemarks() {
        const QString id = openBill("v-1");
        call("PUT", "/bills/" + id + "/lines", "u-pharm", QByteArray("{\"lines\":[{\"description\":\"Strip\"}]}"));
        // The line's id is needed for the dispensing route; the single line just set makes first()
        // unambiguous.
        const QString lineId = billLines(id).first().id;
        const QString dispense = "/bills/" + id + "/items/" + lineId + "/dispense";
        QCOMPARE(jsonOf(call("POST", dispense, "u-pharm", QByteArray("{\"status\":\"PACKED\"}")))
                     .value("items")
                     .toArray()
                     .first()
                     .toObject()
                     .value("dispenseStatus")
                     .toString(),
                 QStringLiteral("PACKED"));
        // NONE is not kept as a status of its own: it clears the field, which then reads as null.
        QVERIFY(jsonOf(call("POST", dispense, "u-pharm", QByteArray("{\"status\":\"NONE\"}")))
                    .value("items")
                    .toArray()
                    .first()
                    .toObject()
                    .value("dispenseStatus")
                    .isNull());
        // Packed again on purpose. The status was just cleared, so without this step the empty
        // body below would pass even if it did nothing.
        call("POST", dispense, "u-pharm", QByteArray("{\"status\":\"PACKED\"}"));
        QVERIFY(jsonOf(call("POST", dispense, "u-pharm", QByteArray("{}")))
                    .value("items")
                    .toArray()
                    .first()
                    .toObject()
                    .value("dispenseStatus")
                    .isNull());

        // The accountant, who may not set an amount, may record the handing over. The body is
        // empty, so the user noted comes from the session.
        const RawReply issued = call("POST", "/bills/" + id + "/issued", "u-acc", QByteArray("{}"));
        QCOMPARE(jsonOf(issued).value("medicinesIssuedByUserId").toString(), QStringLiteral("u-acc"));

        // A text of spaces alone is empty once trimmed and is refused like a missing text, while "
        // Fragile " further down is kept without its outer spaces.
        const RawReply blank = call("POST", "/bills/" + id + "/remarks", "u-pharm", QByteArray("{\"text\":\"   \"}"));
        QCOMPARE(blank.status, 400);
        QCOMPARE(jsonOf(blank).value("error").toString(), QStringLiteral("EMPTY_REMARK"));
        QCOMPARE(jsonOf(blank).value("message").toString(), QStringLiteral("Write something to add."));
        QCOMPARE(call("POST", "/bills/" + id + "/remarks", "u-pharm", QByteArray("{}")).status, 400);
        const RawReply added =
            call("POST", "/bills/" + id + "/remarks", "u-pharm", QByteArray("{\"text\":\" Fragile \"}"));
        QCOMPARE(jsonOf(added).value("pharmacistRemarks").toString(), QStringLiteral("Fragile"));
    }

    // The bill is paid at the fixture's fixed time, so the rows can sit right on the edges: "from"
    // includes its own moment and "to" excludes it. A bound that is not a number does not narrow
    // the list.
    void closedBillsQuery_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("listed");
        const QString now = QString::number(qv::test::LanFixture::kNow);
        QTest::newRow("no bounds") << "" << 1;
        QTest::newRow("from not a number") << "?from=abc" << 1;
        // The bill is listed whether the bound is ignored or cut down to the whole number. Read as
        // half a unit past the payment, it would drop the bill.
        QTest::newRow("from with a fraction") << "?from=" + now + ".5" << 1;
        QTest::newRow("from at the payment") << "?from=" + now << 1;
        QTest::newRow("from after the payment") << "?from=" + QString::number(qv::test::LanFixture::kNow + 1) << 0;
        QTest::newRow("to at the payment") << "?to=" + now << 0;
        QTest::newRow("to not a number") << "?to=soon" << 1;
    }
    void closedBillsQuery() {
        QFETCH(QString, query);
        QFETCH(int, listed);
        const QString id = openBill("v-1");
        call("POST", "/bills/" + id + "/payment", "u-pharm", QByteArray("{}"));
        const RawReply reply = call("GET", "/bills" + query);
        QCOMPARE(reply.status, 200);
        // This route answers with a bare array, so the body is parsed here directly; jsonOf()
        // would turn it into an empty object.
        QCOMPARE(QJsonDocument::fromJson(reply.body).array().size(), listed);
    }
};

// Runs the tests with a QCoreApplication, which provides the event loop the network code needs
// without a display. The include after it brings in the generated code for the Q_OBJECT class
// defined in this source file.
QTEST_GUILESS_MAIN(TestLanBills)
#include "test_lan_bills.moc"
