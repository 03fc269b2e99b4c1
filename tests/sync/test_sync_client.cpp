// The sync pass against the stand-in cloud on loopback: what the push sends and what it
// does with each outcome, the pass queue, the failure notes and report, failure kinds,
// the request headers, and what the cloud holds.

#include "db/database.h"
#include "db/state_keys.h"
#include "domain/clinic_settings.h"
#include "domain/text_bounds.h"
#include "security/field_crypto.h"
#include "support/fake_cloud.h"
#include "support/gates.h"
#include "support/test_support.h"
#include "sync/appliers.h"
#include "sync/payload.h"
#include "sync/sync_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTest>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

using namespace qv::db;
using namespace qv::sync;

namespace {

// Base for the fake clock and the row times, in milliseconds. Tests write times as offsets from
// it, so an expected value such as kStart + 4 can be traced back to the row that carried it.
constexpr qint64 kStart = 1765700000000LL;

// Holds the stand-in's answers to an endpoint until the test lets each one go.
class Gate {
public:
    // The returned handler keeps a pointer to this gate, so the gate must outlive the cloud that
    // calls it. It blocks the thread that serves the request, which has to be another than the
    // test's own, since the test is the one that calls releaseOne().
    qv::test::CloudHandler wrap(qv::test::CloudHandler inner) {
        return [this, inner](const qv::test::RecordedRequest& request) {
            std::unique_lock lock(m_mutex);
            // The arrival number decides when a request may go: number n passes once m_released
            // reaches n. With two requests waiting, one releaseOne() lets number 1 answer while
            // number 2 stays held.
            const int mine = ++m_arrived;
            m_changed.wait(lock, [&] { return m_released >= mine || m_open; });
            // The inner handler runs without the lock, so further requests can arrive and the test
            // can read arrived() while an answer is being built.
            lock.unlock();
            return inner(request);
        };
    }
    int arrived() {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }
    // Releases are counted, not signalled, so one given before its request arrives is not lost:
    // that request finds m_released already at its number and passes straight through.
    void releaseOne() {
        std::lock_guard lock(m_mutex);
        ++m_released;
        // Every waiter must wake, because each checks its own number. Waking just one could pick a
        // request whose turn has not come and leave the released one asleep.
        m_changed.notify_all();
    }
    // Lets go of the requests waiting now and of later ones as well, since m_open is not set back.
    // A test that needs to hold requests again needs a new gate.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;
    int m_released = 0;
    bool m_open = false;
};

// A page without changes whose head equals its cursor and which says there is no more, so one
// request completes a pull. The cursor given here comes back in the pass's report, which lets
// tests recognise the page.
qv::test::CloudAnswer emptyPage(qint64 cursor) {
    return qv::test::CloudAnswer::json(
        QJsonObject{{"changes", QJsonArray()}, {"head", cursor}, {"cursor", cursor}, {"hasMore", false}});
}

// The note is taken by value so that it lives in the coroutine's own frame. The list is only
// pointed to and must outlive the client that reports into it.
QCoro::Task<void> record(QList<SyncNote>* notes, SyncNote note) {
    notes->append(note);
    co_return;
}

// The co_return is never reached, but it is what makes this function a coroutine. The exception
// therefore ends up in the returned task and surfaces when that is awaited, not at the call
// itself.
QCoro::Task<void> throwing(SyncNote) {
    throw std::runtime_error("the audit writer is broken");
    co_return;
}

// What bounds each stored text of the synced tables, as the services that write them keep
// it: a column named here holds at most that many characters; "-" marks a column this
// computer never writes. Every other text column is an identifier (its name is id or ends
// in _id) or a single line.
const QMap<QString, qsizetype>& columnBounds() {
    using namespace qv::domain;
    // A bound of -1 makes the row builder below store a null in that column. A column missing from
    // this map falls back to kMostIdChars or kMostLineChars, so a new long text column has to be
    // added here to be measured at its real size.
    static const QMap<QString, qsizetype> bounds{
        {"users.name", kMostNameChars},
        {"users.email", -1},
        {"patients.name", kMostNameChars},
        {"patients.address", kMostTextChars},
        {"tokens.complaint_text", kMostTextChars},
        {"tokens.cancel_reason", kMostTextChars},
        {"visits.chief_complaint", kMostTextChars},
        {"visits.vitals", kMostTextChars},
        {"visits.diagnosis", kMostTextChars},
        {"visits.notes", kMostTextChars},
        {"prescription_items.instructions", kMostTextChars},
        {"visit_revisions.diff", -1},
        {"bills.pharmacist_remarks", kMostBillRemarksChars},
        {"bills.patient_instructions", kMostTextChars},
        {"clinical_audit_logs.note", kMostTextChars},
        {"clinical_audit_logs.detail", -1},
    };
    return bounds;
}

// The clinic's settings at their largest: the object stored in the clinic's config.
QString largestConfig(const QString& letter) {
    // Only the three texts set here are at their bounds; the other settings keep their defaults.
    // The result is compact JSON, so the config column is measured with its keys and quotes
    // included.
    qv::domain::ClinicSettings settings;
    settings.address = letter.repeated(qv::domain::kMostTextChars);
    settings.phone = letter.repeated(qv::domain::kMostLineChars);
    settings.email = letter.repeated(qv::domain::kMostLineChars);
    return QString::fromUtf8(QJsonDocument(settings.toJson()).toJson(QJsonDocument::Compact));
}

} // namespace

class SyncClientTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<qv::test::TempFolder> m_folder;
    std::unique_ptr<ClinicDatabase> m_db;
    std::unique_ptr<qv::test::FakeCloud> m_cloud;
    std::unique_ptr<SyncClient> m_client;
    std::unique_ptr<Gate> m_gate;
    // Filled through record() by each client a test gives that callback, in the order the notes
    // are told. Tests that run several clients therefore read the newest note with last().
    QList<SyncNote> m_notes;
    // The clock of the clients built here: their time callback reads this member at each call, so
    // a test moves time forward by assigning to it and nothing depends on the real time of day.
    qint64 m_now = kStart;

    ClinicDatabase& db() { return *m_db; }
    qv::test::FakeCloud& cloud() { return *m_cloud; }
    SyncClient& client() { return *m_client; }

    // Replaces any earlier client but keeps the database and the cloud, so outbox rows and stored
    // state carry over. The cloud must already exist, because its address goes into the
    // credentials.
    void makeClient(const QString& deviceName = QStringLiteral("Front desk")) {
        SyncTimeouts timeouts;
        timeouts.push = timeouts.pull = timeouts.holdings = std::chrono::milliseconds(3000);
        SyncCredentials credentials{deviceName, cloud().baseUrl(), QStringLiteral("tenant-1"), QString()};
        m_client = std::make_unique<SyncClient>(
            credentials, db(), [this] { return m_now; }, timeouts);
        m_client->setNoteCallback([this](SyncNote note) { return record(&m_notes, std::move(note)); });
    }

    // Puts a change in the outbox through the client's own enqueue callback and waits until that
    // is done. In a fresh database the rows get ids 1, 2, 3 in call order, which tests rely on
    // when they address a row by id in SQL.
    void queue(const QString& entity, const QString& id, QJsonObject row, qint64 updatedAt,
               std::optional<qint64> deletedAt = std::nullopt) {
        OutgoingChange change{entity, id, std::move(row), deletedAt, updatedAt};
        qv::test::waitFor(client().enqueue()(change));
    }
    void sql(const QString& text, const QList<DbValue>& args = {}) { qv::test::waitFor(db().rawStatement(text, args)); }
    QList<OutboxData> outbox() {
        // Ordered by id, which is the order of queueing, so tests may index the result by
        // position.
        return qv::test::waitFor(db().select(db().outbox(), Query({}, {db().outbox().id.asc()})));
    }
    SyncReport pass() { return qv::test::waitFor(client().syncOnce()); }
    // Reads the most recent push only. If a pass sent nothing, this still returns the changes of
    // the push before it; if there was no push at all, it returns an empty array.
    QJsonArray sentChanges() {
        const auto request = cloud().lastRequest("POST", "/sync");
        return request ? request->json().value("changes").toArray() : QJsonArray();
    }
    // Flattens each note to action|text|entity|entityId with "-" for a missing part, so a whole
    // sequence can be compared at once. "sync.uploaded|-|patient|QV-000007" is an upload without
    // text, named by the patient's code.
    QStringList noteLines() {
        QStringList lines;
        for (const SyncNote& n : std::as_const(m_notes))
            lines << n.action + "|" + n.text.value_or("-") + "|" + n.entity.value_or("-") + "|" +
                         n.entityId.value_or("-");
        return lines;
    }
    // A patient with a code and a token with a number, for the names in notes.
    void seedNamedRows() {
        // Only the patient code and the token number matter to the notes. The rows' updated_at of
        // 1 is older than anything queued, so a change held for p1 still counts as that record's
        // newest write and is not released.
        sql("INSERT INTO patients (tenant_id, updated_at, id, sequence, patient_code, mobile, mobile_bi, name, "
            "source, created_at) VALUES ('tenant-1', 1, 'p1', 7, 'QV-000007', x'00', 'bi', x'01', 'RECEPTION', 1)");
        sql("INSERT INTO tokens (tenant_id, updated_at, id, session_id, number, patient_id, status, source, "
            "created_at) VALUES ('tenant-1', 1, 't1', 's1', 4, 'p1', 'WAITING', 'COUNTER', 1)");
    }

private slots:
    // Each test starts with its own folder, database, cloud and gate, so outbox ids begin at 1 and
    // no state is carried over. The client comes last because it needs both the database and the
    // cloud's address.
    void init() {
        qv::test::useTestPaths();
        m_folder = std::make_unique<qv::test::TempFolder>();
        m_db = std::make_unique<ClinicDatabase>(m_folder->file("clinic.sqlite"));
        m_cloud = std::make_unique<qv::test::FakeCloud>();
        m_gate = std::make_unique<Gate>();
        m_notes.clear();
        m_now = kStart;
        // Nothing to pull unless a test says otherwise.
        m_cloud->answer("GET", "/sync", emptyPage(0));
        makeClient();
    }
    void cleanup() {
        // The order matters. Opening the gate first frees any handler still waiting, so the cloud
        // can stop. The client goes before the database it refers to, the cloud before the gate
        // its handlers point into, and the folder after the database file inside it.
        m_gate->open();
        m_cloud->stop();
        m_client.reset();
        m_db.reset();
        m_cloud.reset();
        m_gate.reset();
        m_folder.reset();
    }

    // ---- push: grouping and outcomes

    void sendsTheLastRowOfEachGroupAndAppliedDeletesTheGroup() {
        seedNamedRows();
        queue("patient", "p1", {{"name", "first"}}, kStart + 1);
        queue("token", "t1", {{"number", 4}}, kStart + 2);
        queue("patient", "p1", {{"name", "second"}}, kStart + 3);
        queue("patient", "p1", {{"name", "third"}}, kStart + 4);

        const SyncReport report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        const QJsonArray sent = sentChanges();
        // The patient group goes first although its last row was queued after the token: a group
        // takes the place of its first row and the content of its last.
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0].toObject().value("entity").toString(), QString("patient"));
        QCOMPARE(sent[0].toObject().value("row").toObject().value("name").toString(), QString("third"));
        QCOMPARE(sent[0].toObject().value("updatedAt").toInteger(), kStart + 4);
        QCOMPARE(sent[1].toObject().value("id").toString(), QString("t1"));
        // One APPLIED covers the whole group, so all three patient rows leave the outbox although
        // only the third was sent. The superseded rows must go too, or the next pass would upload
        // old names.
        QVERIFY(outbox().isEmpty());
        QCOMPARE(report.pending, 0);
        QCOMPARE(noteLines(), QStringList({"sync.uploaded|-|patient|QV-000007", "sync.uploaded|-|token|#4"}));
    }

    // One push whose reply mixes the possible results, to show that each group is settled on its
    // own and that one refusal does not hold up the others.
    void eachOutcomeDoesItsOwnThingToItsGroup() {
        seedNamedRows();
        queue("patient", "p1", {{"name", "a"}}, kStart + 1);
        queue("patient", "p1", {{"name", "b"}}, kStart + 2);
        queue("token", "t1", {}, kStart + 3);
        queue("visit", "v1", {}, kStart + 4);
        queue("bill", "b1", {}, kStart + 5);
        queue("follow_up_mark", "f1", {}, kStart + 6);
        queue("audit_log", "a1", {}, kStart + 7);
        queue("audit_log", "a2", {}, kStart + 8);
        // The older patient row was tried before; the sent row's attempts count.
        sql("UPDATE outbox SET attempts = 5 WHERE id = 1");
        sql("UPDATE outbox SET attempts = 2 WHERE id = 2");

        const auto outcome = [](const char* entity, const char* id, const char* result, const char* message = nullptr) {
            QJsonObject o{{"entity", entity}, {"id", id}, {"result", result}};
            if (message)
                o.insert("message", message);
            return o;
        };
        // Two entries are deliberately odd: the bill has no outcome at all, and the last outcome
        // names a record that was never sent. The first must leave its row waiting and the second
        // must change nothing.
        const QJsonArray outcomes{outcome("patient", "p1", "REFUSED", "mobile already taken"),
                                  outcome("token", "t1", "STALE"),
                                  outcome("visit", "v1", "RETRY"),
                                  outcome("follow_up_mark", "f1", "REFUSED"),
                                  outcome("audit_log", "a1", "APPLIED"),
                                  outcome("audit_log", "a2", "REFUSED", "no"),
                                  outcome("patient", "nobody", "APPLIED")};
        cloud().answer("POST", "/sync", qv::test::CloudAnswer::json(QJsonObject{{"outcomes", outcomes}}));

        const SyncReport report = pass();
        QVERIFY(!report.error);
        QMap<QString, QList<OutboxData>> left;
        for (const OutboxData& row : outbox())
            left[row.entity + "|" + row.entityId] << row;
        // QMap sorts its keys, so this list is alphabetical and not in sending order. The token is
        // gone because STALE removes a group just as APPLIED does, and a1 is gone because it was
        // applied.
        QCOMPARE(left.keys(), QStringList({"audit_log|a2", "bill|b1", "follow_up_mark|f1", "patient|p1", "visit|v1"}));
        for (const OutboxData& row : left["patient|p1"]) {
            // Both rows take the sent row's count plus one, 2 + 1 = 3. The older row's own 5 is
            // overwritten, not raised to 6.
            QCOMPARE(row.attempts, 3);
            QCOMPARE(row.lastError, QString("mobile already taken"));
        }
        // A refusal without a message still needs an error text, because a set last_error is what
        // keeps the row out of later pushes.
        QCOMPARE(left["follow_up_mark|f1"].first().lastError, QString("refused"));
        QCOMPARE(left["follow_up_mark|f1"].first().attempts, 1);
        // RETRY leaves the row without an error, exactly like the bill that got no outcome, so
        // both go out again at the next pass.
        QCOMPARE(left["visit|v1"].first().lastError, std::nullopt);
        QCOMPARE(left["bill|b1"].first().lastError, std::nullopt);
        QCOMPARE(left["audit_log|a2"].first().lastError, QString("no"));
        QCOMPARE(report.pending, 2); // the visit and the bill still wait
        // Neither the applied nor the refused audit_log change gives a note, and neither does
        // STALE. The mark has no friendlier name to show, so its note falls back to the record's
        // id.
        QCOMPARE(noteLines(), QStringList({"sync.refused|mobile already taken|patient|QV-000007",
                                           "sync.refused|refused|follow_up_mark|f1"}));

        // Refused rows are not sent again until their error is cleared.
        pass();
        QCOMPARE(sentChanges().size(), 2);
        const QList<OutboxData> refused = qv::test::waitFor(client().refusedChanges());
        // Rows are counted, not records: two for the patient, one for the mark and one for a2.
        QCOMPARE(refused.size(), 4);
    }

    // A push stays within its byte bound: a change too large to go alone is held with its
    // reason, as a refused one is, and never stops those behind it; changes that fit alone
    // but not together go over more than one pass, in order.
    void aChangeTooLargeToSendIsHeldAndTheRestReachTheCloud() {
        seedNamedRows();
        // Sized so that two of these fit in one push beside the small changes but three do not,
        // which forces a second pass without any single row being too large.
        const QString third(300 * 1024, QLatin1Char('m'));
        queue("patient", "p-a", {{"name", "small"}}, kStart + 1);
        // The address alone is as long as the whole bound, so with the JSON around it this change
        // cannot fit in any push.
        queue("patient", "p1", {{"address", QString(kMostPushBytes, QLatin1Char('x'))}}, kStart + 2);
        queue("token", "t1", {{"number", 4}}, kStart + 3);
        for (int i = 1; i <= 3; ++i)
            queue("patient", QStringLiteral("p-m%1").arg(i), {{"address", third}}, kStart + 3 + i);

        SyncReport report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        QCOMPARE(report.pending, 1); // the third middling row waits for the next pass
        report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        QCOMPARE(report.pending, 0);
        // The held row counts as unsent and not as pending: pending means it will be tried at the
        // next pass, unsent means it carries an error.
        QCOMPARE(report.unsent, 1);

        QStringList reached;
        for (const QJsonValue& change : cloud().storedChanges())
            reached << change.toObject().value("id").toString();
        QCOMPARE(reached, QStringList({"p-a", "t1", "p-m1", "p-m2", "p-m3"}));
        // The bound applies to the whole request body, including the JSON around the changes, not
        // just to the sum of their payloads.
        for (const qv::test::RecordedRequest& push : cloud().requestsTo("POST", "/sync"))
            QVERIFY2(push.body.size() <= kMostPushBytes, qPrintable(QString::number(push.body.size())));

        // Held like a refusal: out of the queue, with its reason, and told once.
        const QList<OutboxData> left = outbox();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left[0].entityId, QString("p1"));
        // Being held counts as one attempt although the row never left this computer, and the
        // second pass does not raise it, since held rows are skipped.
        QCOMPARE(left[0].attempts, 1);
        QVERIFY(left[0].lastError);
        QVERIFY2(left[0].lastError->startsWith("too large to send: "), qPrintable(*left[0].lastError));
        QCOMPARE(qv::test::waitFor(client().refusedChanges()).size(), 1);
        QCOMPARE(noteLines().filter("sync.refused"),
                 QStringList({"sync.refused|" + *left[0].lastError + "|patient|QV-000007"}));
    }

    // A record held as too large to send is released once it has been written again in a
    // size that fits and the cloud took that: its held rows leave the outbox and the count
    // of unsent rows. Held rows of another record, or a record the cloud refused again, or
    // one refused for another reason, stay.
    void heldRowsGoOnceTheirRecordIsSentInASizeThatFits_data() {
        QTest::addColumn<QString>("outcome");    // the cloud's answer to the record written short
        QTest::addColumn<QString>("otherError"); // a refusal of another kind on the same record, "" for none
        QTest::addColumn<int>("unsent");         // after the pass that sends the short record
        // The three held rows of v1 go together with the short one, leaving only the held row of
        // v2, hence 1.
        QTest::newRow("applied") << "APPLIED"
                                 << "" << 1;
        QTest::newRow("stale") << "STALE"
                               << "" << 1;
        // Nothing is released: three held rows of v1, the short row that now carries a refusal,
        // and the held row of v2 make 5.
        QTest::newRow("refused again") << "REFUSED"
                                       << "" << 5;
        // Two of v1's three held rows go. The one whose error was changed stays, and with the held
        // row of v2 that makes 2.
        QTest::newRow("applied beside a refusal of another kind") << "APPLIED"
                                                                  << "violates not-null constraint" << 2;
    }
    void heldRowsGoOnceTheirRecordIsSentInASizeThatFits() {
        QFETCH(QString, outcome);
        QFETCH(QString, otherError);
        QFETCH(int, unsent);
        const QString huge(kMostPushBytes, QLatin1Char('n'));
        // All three rows form one group and the group is held as a whole, so the first pass
        // reports 3 + 1 = 4 unsent rows, not one for each record.
        for (int i = 1; i <= 3; ++i)
            queue("visit", "v1", {{"notes", huge}, {"version", i}}, kStart + i);
        queue("visit", "v2", {{"notes", huge}}, kStart + 4);
        SyncReport report = pass();
        QCOMPARE(report.unsent, 4);
        QCOMPARE(report.pending, 0);
        // Row 1 is the oldest row of v1. Giving it another error turns it from a row held for its
        // size into a genuine refusal, which a later successful send must not clear away.
        if (!otherError.isEmpty())
            sql("UPDATE outbox SET last_error = ? WHERE id = 1", {DbValue(otherError)});

        // Amended short: the visit's newest row fits and goes.
        queue("visit", "v1", {{"notes", "short"}}, kStart + 10);
        if (outcome != "APPLIED")
            cloud().handle("POST", "/sync", [outcome](const qv::test::RecordedRequest& request) {
                QJsonArray outcomes;
                for (const QJsonValue& c : request.json().value("changes").toArray())
                    outcomes.append(QJsonObject{{"entity", c["entity"]}, {"id", c["id"]}, {"result", outcome}});
                return qv::test::CloudAnswer::json(QJsonObject{{"outcomes", outcomes}});
            });
        report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        QCOMPARE(report.unsent, unsent);
        QStringList left;
        for (const OutboxData& row : outbox())
            left << row.entityId;
        QCOMPARE(left.count("v2"), 1); // another record's held row stays held
        QCOMPARE(qv::test::waitFor(client().refusedChanges()).size(), unsent);
    }

    // No row the clinic writes can be too large for one push: each synced table's largest
    // row the text bounds allow, every text at its bound in four-byte letters (sealed ones
    // sealed), goes as one change in well under half a push.
    void everyRowTheBoundsAllowFitsInOnePush() {
        // Fixed keys are enough here, as only the length of the sealed fields matters. Both are 32
        // bytes long and passed as Base64 text, the form the parser is given.
        const qv::security::TenantKeys keys =
            qv::security::parseIssuedKeys(QVariantMap{{"data", QString::fromLatin1(QByteArray(32, 'd').toBase64())},
                                                      {"index", QString::fromLatin1(QByteArray(32, 'i').toBase64())}});
        // QString stores this letter as two UTF-16 units, so the bound must be applied by
        // repeating the letter, not by string length: repeated(10) gives 10 characters, size() 20
        // and 40 bytes of UTF-8.
        const QString letter = QString::fromUcs4(U"\U0001F600"); // four bytes of UTF-8, one character
        // Each column met in the loop is struck off this list. Whatever remains at the end is a
        // bound whose column was renamed or dropped, and which would otherwise silently stop being
        // applied.
        QStringList named = columnBounds().keys();
        qsizetype largest = 0;
        for (const qv::sync::appliers::SyncedTable& synced : qv::sync::appliers::tablesFor(db())) {
            const qv::db::TableInfo& info = synced.table->tableInfo();
            QMap<QString, DbValue> row;
            for (const qv::db::ColumnInfo& column : info.columns) {
                const QString key = info.sqlName + "." + column.sqlName;
                named.removeAll(key);
                if (column.type == qv::db::ColumnType::Integer || column.type == qv::db::ColumnType::Flag) {
                    // The smallest 64-bit value is the longest to write out: 19 digits and a minus
                    // sign, 20 characters, one more than the largest.
                    row.insert(column.sqlName, DbValue(std::numeric_limits<qint64>::min()));
                    continue;
                }
                // Starts from the general rule, by which id columns and other texts have different
                // limits; the lookup on the next line then replaces it where a bound is listed for
                // the column.
                qsizetype chars = column.sqlName == "id" || column.sqlName.endsWith("_id") ? qv::domain::kMostIdChars
                                                                                           : qv::domain::kMostLineChars;
                chars = columnBounds().value(key, chars);
                if (chars < 0) {
                    row.insert(column.sqlName, DbValue());
                    continue;
                }
                // The config is a JSON object and not free text, so it is built from the settings
                // at their bounds instead of being filled with letters.
                const QString text = key == "clinics.config" ? largestConfig(letter) : letter.repeated(chars);
                // Blob columns hold sealed text, so they are measured after sealing, at the size
                // the payload really has to carry.
                if (column.type == qv::db::ColumnType::Blob)
                    row.insert(column.sqlName, DbValue(*qv::security::sealField(keys, text)));
                else
                    row.insert(column.sqlName, DbValue(text));
            }
            const QJsonObject change{{"entity", synced.kind},
                                     {"id", QString(qv::domain::kMostIdChars, 'i')},
                                     {"updatedAt", QJsonValue(std::numeric_limits<qint64>::max())},
                                     {"deletedAt", QJsonValue(std::numeric_limits<qint64>::max())},
                                     {"row", qv::sync::rowPayload(synced.kind, row)}};
            // Counts the UTF-8 bytes of the compact JSON, with escapes and key names, which is
            // what a push is made of; character counts would be far too low for these letters.
            const qsizetype bytes = QJsonDocument(change).toJson(QJsonDocument::Compact).size();
            qInfo("%-20s largest change %7lld bytes", qPrintable(synced.kind), static_cast<long long>(bytes));
            QVERIFY2(bytes * 2 <= kMostPushBytes, qPrintable(synced.kind + ": " + QString::number(bytes)));
            largest = std::max(largest, bytes);
        }
        // Every column named above is still a synced table's column.
        QCOMPARE(named, QStringList());
        // Guards the loop itself: if the rows were built empty or the bounds ignored, the check
        // against half a push would pass without having measured anything.
        QVERIFY(largest > 100 * 1000); // the bill's remarks alone are that large
    }

    // Rows held before their record's newer write went out (in an earlier pass, or before
    // held rows were released at all) are released at the next pass: the record's own row
    // is newer than every row held for it. A record whose newest write is the held one
    // keeps it, and so does a held row whose record is not on this computer.
    void heldRowsOfARecordWrittenSinceAreReleasedAtTheNextPass() {
        const QString huge(kMostPushBytes, QLatin1Char('n'));
        queue("visit", "v1", {{"notes", huge}}, kStart + 1);
        queue("visit", "v1", {{"notes", huge}}, kStart + 2);
        queue("visit", "v2", {{"notes", huge}}, kStart + 3);
        queue("visit", "v-gone", {{"notes", huge}}, kStart + 4);
        // Each record was queued as too large, so this pass only holds rows: two for v1, one for
        // v2 and one for v-gone.
        QCOMPARE(pass().unsent, 4);
        const QString visit = QStringLiteral("INSERT INTO visits (tenant_id, updated_at, id, patient_id, "
                                             "doctor_user_id, status, created_at) VALUES ('tenant-1', ?, ?, 'p1', "
                                             "'u-doc', 'SIGNED', 1)");
        sql(visit, {DbValue(kStart + 9), DbValue(QStringLiteral("v1"))}); // amended short, already sent
        sql(visit, {DbValue(kStart + 3), DbValue(QStringLiteral("v2"))}); // its newest write is the held one
        // Nothing is queued, so any release must come from comparing times. For v1 the record's
        // kStart + 9 is later than both held rows and they go. For v2 the times are equal at
        // kStart + 3, which is not newer, so the row stays.
        const SyncReport report = pass();
        QVERIFY2(!report.error, qPrintable(report.error.value_or("")));
        QCOMPARE(report.unsent, 2);
        QStringList left;
        for (const OutboxData& row : outbox())
            left << row.entityId;
        QCOMPARE(left, QStringList({"v2", "v-gone"}));
    }

    void aTombstoneIsUploadedAsARemovalWithItsOwnTimes() {
        // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Had it passed
        // through floating point on the way, it would arrive as 9007199254740992.
        queue("patient", "p9", {{"sequence", QJsonValue(qint64(9007199254740993LL))}}, kStart + 3600000,
              kStart + 3600000);
        // A time before the test's clock shows that the row's own updatedAt is sent and not the
        // moment of the upload.
        queue("bill", "b1", {}, kStart - 5);
        pass();
        const auto request = cloud().lastRequest("POST", "/sync");
        QVERIFY(request);
        // 64-bit integers go out whole, never in exponent form.
        QVERIFY(request->body.contains("\"updatedAt\":" + QByteArray::number(kStart + 3600000)));
        QVERIFY(request->body.contains("9007199254740993"));
        const QJsonArray sent = sentChanges();
        QCOMPARE(sent[0].toObject().value("deletedAt").toInteger(), kStart + 3600000);
        // An ordinary change leaves the key out altogether; it is not sent as null or 0.
        QVERIFY(!sent[1].toObject().contains("deletedAt"));
        QCOMPARE(sent[1].toObject().value("updatedAt").toInteger(), kStart - 5);
        // No patient row with the id p9 exists here, so there is no code to show and the note
        // names the bare id.
        QCOMPARE(noteLines(), QStringList({"sync.uploaded|removal|patient|p9", "sync.uploaded|-|bill|b1"}));
    }

    void aRowQueuedDuringTheRequestSurvivesApplied() {
        queue("patient", "p1", {{"name", "sent"}}, kStart);
        cloud().handle("POST", "/sync", m_gate->wrap([](const qv::test::RecordedRequest& r) {
            QJsonArray outcomes;
            for (const QJsonValue& c : r.json().value("changes").toArray())
                outcomes.append(QJsonObject{{"entity", c["entity"]}, {"id", c["id"]}, {"result", "APPLIED"}});
            return qv::test::CloudAnswer::json(QJsonObject{{"outcomes", outcomes}});
        }));
        // The task is started but not awaited. QTRY_COMPARE then runs the event loop until the
        // push has reached the gate, which means the client has already read the rows it is
        // sending.
        QCoro::Task<SyncReport> running = client().syncOnce();
        QTRY_COMPARE(m_gate->arrived(), 1);
        // This row joins the same record after the push was built. APPLIED may therefore delete
        // only the rows that were read for the push; deleting by entity and id would lose this
        // edit without it ever reaching the cloud.
        queue("patient", "p1", {{"name", "later"}}, kStart + 1);
        m_gate->releaseOne();
        const SyncReport report = qv::test::waitFor(std::move(running));
        QCOMPARE(report.pending, 1);
        const QList<OutboxData> left = outbox();
        QCOMPARE(left.size(), 1);
        QVERIFY(left.first().payload.contains("later"));
    }

    void aBadPushReplyLeavesEveryRow_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        // Only 200 counts as success here, even though the 201 body is well formed. The error text
        // is the prefix, the status and the body; an empty error column below means that only the
        // prefix is checked.
        QTest::newRow("201") << 201 << QByteArray(R"({"outcomes":[]})") << R"(push failed: 201 {"outcomes":[]})";
        QTest::newRow("no outcomes") << 200 << QByteArray(R"({"ok":true})") << "";
        QTest::newRow("outcome not an object") << 200 << QByteArray(R"({"outcomes":["APPLIED"]})") << "";
        QTest::newRow("not json") << 200 << QByteArray("<html>") << "";
    }
    void aBadPushReplyLeavesEveryRow() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        queue("patient", "p1", {}, kStart);
        // A second row of the same record shows that the whole group is left alone: a failure of
        // the request is not a refusal, so no row gets an error or has an attempt counted.
        queue("patient", "p1", {}, kStart + 1);
        cloud().answer("POST", "/sync", {status, body, "application/json"});
        const SyncReport report = pass();
        QVERIFY(report.error);
        QVERIFY(report.error->startsWith("push failed: "));
        if (!error.isEmpty())
            QCOMPARE(*report.error, error);
        QCOMPARE(outbox().size(), 2);
        for (const OutboxData& row : outbox())
            QVERIFY(!row.lastError && row.attempts == 0);
    }

    // ---- the pass queue

    void callersDuringAPassShareTheOneQueuedPass() {
        // The gate holds the pull, so each pass shows up as one arrival and stays in progress
        // until it is released.
        cloud().handle("GET", "/sync", m_gate->wrap([](const qv::test::RecordedRequest&) { return emptyPage(3); }));
        QCoro::Task<SyncReport> first = client().syncOnce();
        QTRY_COMPARE(m_gate->arrived(), 1);
        // Neither caller can be served by the running pass, since it may have read the outbox
        // before they asked. Both wait for the same following pass instead of queueing one each.
        QCoro::Task<SyncReport> second = client().syncOnce();
        QCoro::Task<SyncReport> third = client().syncOnce();
        // Whatever the later callers read before asking the cloud has been read.
        QVERIFY(qv::test::waitForQuiet(db()));
        // Gives a pass started too early time to reach the gate; without the wait, the count could
        // still be 1 merely because the request was on its way.
        QTest::qWait(50);
        QCOMPARE(m_gate->arrived(), 1); // nothing more starts while the first runs

        m_gate->releaseOne();
        QTRY_COMPARE(m_gate->arrived(), 2); // the queued pass, once
        // The queued pass has begun by now, so it no longer takes new callers, and this one needs
        // a third pass.
        QCoro::Task<SyncReport> fourth = client().syncOnce();
        QVERIFY(qv::test::waitForQuiet(db()));
        QTest::qWait(50);
        QCOMPARE(m_gate->arrived(), 2);
        m_gate->releaseOne();
        QTRY_COMPARE(m_gate->arrived(), 3); // the fourth caller's own pass, after it
        m_gate->releaseOne();

        for (QCoro::Task<SyncReport>* task : {&first, &second, &third, &fourth})
            QCOMPARE(qv::test::waitFor(std::move(*task)).cursor, 3);
        // Four callers cost three pulls: the first, the one shared by the second and third, and
        // the fourth's own.
        QCOMPARE(cloud().requestsTo("GET", "/sync").size(), 3);
    }

    // ---- notes and the report

    void failuresGiveOneNoteAndRecoveryCountsThem() {
        // Replaces the empty page from init() and stays in force for both failing passes, until
        // the good page is put back further down.
        cloud().answer("GET", "/sync", {503, "busy", "text/plain"});
        queue("patient", "p1", {}, kStart);
        cloud().answer("POST", "/sync", {401, "who are you", "text/plain"});
        SyncReport report = pass();
        // Push and pull both failed: the pull's error is the one told.
        QCOMPARE(*report.error, QString("pull failed: 503 busy"));
        m_now += 4000;
        report = pass();
        QVERIFY(report.error);
        // Two failed passes give one note, the first. Telling each failure would fill the log
        // during a long outage.
        QCOMPARE(noteLines(), QStringList({"sync.failed|server error 503: pull failed: 503 busy|-|-"}));

        cloud().answer("GET", "/sync", emptyPage(0));
        cloud().reset("POST", "/sync");
        // The clock now stands 4000 + 8600 = 12600 ms after the first failure. The recovery note
        // tells this as 13s, so the seconds are not simply cut off.
        m_now += 8600;
        report = pass();
        QVERIFY(!report.error);
        QCOMPARE(noteLines().last(), QString("sync.recovered|after 13s, 2 failed round(s)|-|-"));
        pass();
        // The three notes are the failure, the upload of p1 that finally went through, and the
        // recovery. The last pass has nothing to send and nothing to recover from, so it adds
        // none.
        QCOMPARE(m_notes.size(), 3); // nothing more once recovered
    }

    // The body mixes spaces, line breaks and tabs, and at 300 bytes is longer than a note may be.
    // The report must return it unchanged, while the note gets one line with single spaces.
    void aLongErrorIsCollapsedInTheNoteButWholeInTheReport() {
        QByteArray body;
        while (body.size() < 300)
            body += "word \n\t  ";
        body.truncate(300);
        queue("patient", "p1", {}, kStart);
        cloud().answer("POST", "/sync", {500, body, "text/plain"});
        cloud().answerOnce("GET", "/sync", emptyPage(42));
        const SyncReport report = pass();
        QCOMPARE(*report.error, "push failed: 500 " + QString::fromLatin1(body));
        // A failed push with a working pull keeps the pulled position.
        QCOMPARE(report.cursor, 42);
        QCOMPARE(report.head, 42);
        QCOMPARE(report.pending, 1);
        QCOMPARE(m_notes.size(), 1);
        const QString text = *m_notes.first().text;
        // 160 characters of text plus the ellipsis that marks the cut.
        QCOMPARE(text.size(), 161);
        QVERIFY(text.endsWith(QChar(0x2026)));
        QVERIFY(text.startsWith("server error 500: push failed: 500 word word"));
        QVERIFY(!text.contains("  ") && !text.contains('\n') && !text.contains('\t'));
    }

    void aThrowingNoteCallbackNeverFailsAPass() {
        // Replaces the recording callback, so each note told in the two passes below throws: first
        // the one about the failure, then those of the good pass. The error must stay inside the
        // client, and the sent row must still leave the outbox.
        client().setNoteCallback(&throwing);
        queue("patient", "p1", {}, kStart);
        cloud().answer("GET", "/sync", {503, "busy", "text/plain"});
        QVERIFY(pass().error);
        cloud().answer("GET", "/sync", emptyPage(0));
        const SyncReport report = pass();
        QVERIFY(!report.error);
        QCOMPARE(report.pending, 0);
    }

    // ---- failure kinds

    void failureKindsOfRealFailures() {
        // A closed local port.
        QTcpServer probe;
        // Port 0 lets the system choose a free port. Closing the server again leaves a port number
        // nobody listens on, so connecting to it is refused at once.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        SyncCredentials credentials{"pc", QString("http://127.0.0.1:%1").arg(port), "tenant-1", ""};
        SyncClient closed(credentials, db(), [this] { return m_now; });
        closed.setNoteCallback([this](SyncNote note) { return record(&m_notes, std::move(note)); });
        QVERIFY(qv::test::waitFor(closed.syncOnce()).error);
        // The note's text is the failure kind, a colon and the full error, so the part before the
        // first colon is the kind.
        QCOMPARE(m_notes.last().text->section(':', 0, 0), QString("connection refused"));

        // A time-out.
        SyncTimeouts quick;
        quick.push = quick.pull = std::chrono::milliseconds(150);
        // A new client starts without a failure already told, so this failure gets its own note
        // even though another client reported one just before on the same database.
        SyncClient slow(
            SyncCredentials{"pc", cloud().baseUrl(), "tenant-1", ""}, db(), [this] { return m_now; }, quick);
        slow.setNoteCallback([this](SyncNote note) { return record(&m_notes, std::move(note)); });
        cloud().fault("GET", "/sync", qv::test::CloudFault::delayed(std::chrono::milliseconds(2000)));
        QVERIFY(qv::test::waitFor(slow.syncOnce()).error);
        QCOMPARE(m_notes.last().text->section(':', 0, 0), QString("timed out"));
        // Takes the delay away again, so that the pass below meets only the refused push.
        cloud().answer("GET", "/sync", emptyPage(0));

        // The cloud's statuses.
        queue("patient", "p1", {}, kStart);
        cloud().answer("POST", "/sync", {401, "", "text/plain"});
        const SyncReport refused = pass();
        // Throwing and catching hands the function a std::exception reference, as a caller's catch
        // block would, so it has to find the status behind the base type.
        try {
            throw HttpException("push failed: ", 401, "");
        } catch (const std::exception& e) {
            QCOMPARE(networkFailureKind(e), QString("refused 401"));
        }
        // The reply had no body, which leaves the space after the status at the end of the text.
        QCOMPARE(*refused.error, QString("push failed: 401 "));
    }

    void failureKindsOfQtErrorsAndTexts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind");
        using E = QNetworkReply;
        // In the rows with a specific Qt error code, the code alone must decide; most of them
        // carry a text that says nothing.
        QTest::newRow("host not found") << int(E::HostNotFoundError) << "Host x not found"
                                        << "no internet (name lookup failed)";
        QTest::newRow("unreachable") << int(E::TemporaryNetworkFailureError) << "x"
                                     << "no internet (network unreachable)";
        QTest::newRow("refused") << int(E::ConnectionRefusedError) << "x"
                                 << "connection refused";
        QTest::newRow("closed") << int(E::RemoteHostClosedError) << "x"
                                << "connection dropped";
        QTest::newRow("tls") << int(E::SslHandshakeFailedError) << "x"
                             << "secure connection failed";
        // UnknownNetworkError says nothing about the cause, so from here on the text is searched
        // for known phrases. The certificate row shows that letter case does not matter in that
        // search.
        QTest::newRow("text: no route") << int(E::UnknownNetworkError) << "No route to host"
                                        << "no internet (network unreachable)";
        QTest::newRow("text: reset") << int(E::UnknownNetworkError) << "Connection reset by peer"
                                     << "connection dropped";
        QTest::newRow("text: certificate") << int(E::UnknownNetworkError) << "bad CERTIFICATE"
                                           << "secure connection failed";
        QTest::newRow("other") << int(E::UnknownNetworkError) << "something odd"
                               << "failed";
    }
    void failureKindsOfQtErrorsAndTexts() {
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QString, kind);
        QCOMPARE(networkFailureKind(CloudRequestFailed(false, QNetworkReply::NetworkError(code), text)), kind);
    }

    void failureKindsOfStatusTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind");
        // The status is read from the text after the prefix: 5xx is a server error and 4xx a
        // refusal.
        QTest::newRow("pull 503") << "pull failed: 503 busy"
                                  << "server error 503";
        QTest::newRow("push 409") << "push failed: 409 {}"
                                  << "refused 409";
        // A status needs three digits, so 40 is not read as one. The prefix, unlike the phrases in
        // network errors, must match in its exact case, as the next row shows.
        QTest::newRow("two digits") << "push failed: 40"
                                    << "failed";
        QTest::newRow("upper case") << "PUSH FAILED: 503"
                                    << "failed";
    }
    void failureKindsOfStatusTexts() {
        QFETCH(QString, text);
        QFETCH(QString, kind);
        // A plain runtime_error carries no status field, so the kind can only come from the text.
        QCOMPARE(networkFailureKind(std::runtime_error(text.toStdString())), kind);
    }

    // ---- headers

    void headersCarryTheEncodedNameAndTheCurrentToken() {
        // The label mixes what needs encoding, spaces and a letter of two UTF-8 bytes, with signs
        // that must stay as they are, the brackets and the star.
        const QString label = QString::fromUtf8("Front desk \u00b7 2 (main)*");
        makeClient(label);
        // Encoded independently: the UTF-8 bytes of everything outside the kept set.
        QByteArray expected;
        for (const char c : label.toUtf8()) {
            if (QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()").contains(c))
                expected += c;
            else
                expected += "%" + QByteArray::number(quint8(c), 16).toUpper().rightJustified(2, '0');
        }
        // Checks the loop above against a literal, so that a mistake in it cannot hide: a space
        // becomes %20, and the middle dot's two bytes become %C2%B7.
        QCOMPARE(expected, QByteArray("Front%20desk%20%C2%B7%202%20(main)*"));
        const SyncCredentials credentials{label, cloud().baseUrl(), "tenant-1", ""};
        QCOMPARE(credentials.headers().at(3), qMakePair(QByteArray("x-device-name"), expected));

        // The token is written after the client was built, and the credentials hold an empty one,
        // so the header can only come from the stored state.
        qv::test::waitFor(db().writeState(QString(stateKeys::kDeviceToken), "token-1", 1));
        queue("patient", "p1", {}, kStart);
        pass();
        auto pushed = cloud().lastRequest("POST", "/sync");
        auto pulled = cloud().lastRequest("GET", "/sync");
        QVERIFY(pushed && pulled);
        for (const auto& r : {*pushed, *pulled}) {
            // The stand-in's HTTP library decodes header values as it reads them.
            QCOMPARE(r.header("x-device-name"), label.toUtf8());
            QCOMPARE(r.header("x-tenant-id"), QByteArray("tenant-1"));
            QCOMPARE(r.header("x-device-token"), QByteArray("token-1"));
            QCOMPARE(r.header("content-type"), QByteArray("application/json"));
        }
        QCOMPARE(pulled->query, QByteArray("since=0&limit=500"));

        // The same client must pick up the new token at its next pass; one remembered from the
        // first pass would go on being sent after a change.
        qv::test::waitFor(db().writeState(QString(stateKeys::kDeviceToken), "token-2", 2));
        pass();
        QCOMPARE(cloud().lastRequest("GET", "/sync")->header("x-device-token"), QByteArray("token-2"));
    }

    // ---- the outbox, the cursor and what the cloud holds

    void refusalsTheCloudNowAcceptsGoBackInTheQueue() {
        // Five rows, of which the next statements mark three as refused. That leaves p3 and p4
        // pending, hence the 2 below.
        for (int i = 0; i < 5; ++i)
            queue("patient", QString("p%1").arg(i), {}, kStart);
        sql("UPDATE outbox SET last_error = 'x violates foreign key y', attempts = 2 WHERE id = 1");
        sql("UPDATE outbox SET last_error = 'number 4 already taken in this session' WHERE id = 2");
        sql("UPDATE outbox SET last_error = 'mobile is not valid' WHERE id = 3");
        QCOMPARE(qv::test::waitFor(client().pendingToSend()), 2);
        // The foreign key error and the number already taken are put back, so pending rises from 2
        // to 4. The invalid mobile stays refused, as sending the same row again would not change
        // the answer.
        QCOMPARE(qv::test::waitFor(client().retryRefusalsTheCloudNowAccepts()), 2);
        QCOMPARE(qv::test::waitFor(client().pendingToSend()), 4);
        const QList<OutboxData> rows = outbox();
        // Going back in the queue clears the error but keeps the count of attempts.
        QCOMPARE(rows[0].attempts, 2);
        QCOMPARE(rows[2].lastError, QString("mobile is not valid"));
    }

    void theCursorReadsAsZeroUntilStored() {
        QCOMPARE(qv::test::waitFor(client().readCursor()), 0);
        // Stored text that is not a number reads as 0, which makes the next pull start from the
        // beginning instead of failing.
        qv::test::waitFor(db().writeState(QString(stateKeys::kSyncCursor), "not a number", 1));
        QCOMPARE(qv::test::waitFor(client().readCursor()), 0);
        m_now = kStart + 77;
        // Stores the position as if everything up to it had been pulled. The value is again 2^53 +
        // 1, so a detour through a double would show up both here and in the query below.
        qv::test::waitFor(client().startAtPresent(9007199254740993LL));
        QCOMPARE(qv::test::waitFor(client().readCursor()), 9007199254740993LL);
        QCOMPARE(qv::test::waitFor(db().readStateAt()), kStart + 77);
        // The next pull asks from there.
        pass();
        QCOMPARE(cloud().lastRequest("GET", "/sync")->queryValue("since"), QString("9007199254740993"));
    }

    void holdingsReadWhatTheCloudHolds() {
        qv::test::waitFor(db().writeState(QString(stateKeys::kDeviceToken), "token-9", 1));
        // The fractions show that counts are cut to whole numbers and not rounded: 12.9 becomes 12
        // and 3.7 becomes 3.
        cloud().answerOnce("GET", "/sync/summary",
                           qv::test::CloudAnswer::json(QJsonObject{
                               {"head", 12.9}, {"total", 7}, {"counts", QJsonObject{{"patient", 3.7}, {"token", 2}}}}));
        const CloudHoldings held = qv::test::waitFor(client().holdings());
        QCOMPARE(held.head, 12);
        QCOMPARE(held.total, 7);
        QCOMPARE(held["patient"], 3);
        QCOMPARE(held["token"], 2);
        // A kind the cloud does not mention reads as 0, so callers need not check for it first.
        QCOMPARE(held["bill"], 0);
        const auto request = cloud().lastRequest("GET", "/sync/summary");
        // This call carries the device token as a bearer authorization, while push and pull send
        // it in x-device-token.
        QCOMPARE(request->header("authorization"), QByteArray("Bearer token-9"));
        QCOMPARE(request->header("x-tenant-id"), QByteArray("tenant-1"));

        // An empty object is a valid answer meaning nothing is held, unlike a push reply without
        // outcomes, which fails the pass.
        cloud().answerOnce("GET", "/sync/summary", qv::test::CloudAnswer::json(QJsonObject{}));
        const CloudHoldings none = qv::test::waitFor(client().holdings());
        QCOMPARE(none.head, 0);
        QCOMPARE(none.total, 0);
        QVERIFY(none.counts.isEmpty());

        cloud().answerOnce("GET", "/sync/summary", {500, "oops", "text/plain"});
        try {
            qv::test::waitFor(client().holdings());
            QFAIL("a 500 must fail");
        } catch (const SyncStateError& e) {
            QCOMPARE(e.message(), QString("could not read what the cloud holds (500)"));
        }

        // Bounded like every other call: a cloud that never answers is a failure.
        SyncTimeouts quick;
        // Only the holdings time-out is shortened, so the failure below shows that this call obeys
        // its own limit. It arrives as CloudRequestFailed and not SyncStateError, because there
        // was no reply with a status to report.
        quick.holdings = std::chrono::milliseconds(150);
        SyncClient slow(
            SyncCredentials{"pc", cloud().baseUrl(), "tenant-1", ""}, db(), [this] { return m_now; }, quick);
        cloud().fault("GET", "/sync/summary", qv::test::CloudFault::delayed(std::chrono::milliseconds(2000)));
        QVERIFY_THROWS_EXCEPTION(CloudRequestFailed, qv::test::waitFor(slow.holdings()));
    }
};

// Runs the tests with a core application and no GUI, which still provides the event loop that the
// network calls and QTRY_COMPARE need.
QTEST_GUILESS_MAIN(SyncClientTest)
#include "test_sync_client.moc"
