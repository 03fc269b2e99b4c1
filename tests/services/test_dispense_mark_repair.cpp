// The dispense-mark repair over a real database: which live lines get a mark back, what is
// queued for the cloud, and that the run is once-only yet resumable after a failure.

#include "clinic_fixture.h"
#include "db/state_keys.h"
#include "services/dispense_mark_repair.h"
#include "sync/outbox.h"
#include "sync/synced_write.h"

#include <QJsonDocument>
#include <QTest>

#include <memory>
#include <mutex>

using qv::services::restoreDispenseMarks;

namespace {

constexpr qint64 kNow = 1'800'000'000'000;

// What a test bill line is made of.
struct Line {
    QString id;
    QString bill = QStringLiteral("bill-1");
    QString description = QStringLiteral("Paracetamol 500");
    std::optional<QString> linked{};
    std::optional<QString> mark{};
    qint64 updatedAt = 1000;
    std::optional<qint64> deletedAt{};
    // Seals the description under these keys instead of the clinic's.
    std::optional<qv::security::TenantKeys> sealedUnder{};
};

} // namespace

Q_DECLARE_METATYPE(Line)

namespace {

// Sees every statement the worker starts.
struct StatementLog {
    std::mutex mutex;
    QStringList statements;
    void add(const QString& sql) {
        std::lock_guard lock(mutex);
        statements << sql;
    }
    QStringList take() {
        std::lock_guard lock(mutex);
        return std::exchange(statements, {});
    }
};

struct RepairFixture {
    qv::test::TempFolder folder;
    std::shared_ptr<StatementLog> log = std::make_shared<StatementLog>();
    qv::db::ClinicDatabase db{folder.file(QStringLiteral("clinic.sqlite")),
                              qv::db::DatabaseOptions{[log = log](const QString& sql) { log->add(sql); }, {}}};
    qv::security::TenantKeys keys = qv::test::clinicKeys();
    qint64 clock = kNow + 5;
    qv::sync::Clock clockFn = [this] { return clock; };
    qv::sync::SyncedWrite writes{db, qv::sync::Enqueue(db, clockFn), clockFn};

    void add(const Line& line) {
        auto row = qv::test::syncedRow<qv::db::BillItem>(line.id, line.deletedAt);
        row.updatedAt = line.updatedAt;
        row.billId = line.bill;
        row.seq = 1;
        row.description = *qv::security::sealField(line.sealedUnder ? *line.sealedUnder : keys, line.description);
        row.linkedPrescriptionItemId = line.linked;
        row.dispenseStatus = line.mark;
        qv::test::waitFor(db.insert(db.billItems(), row));
    }
    int repair() { return qv::test::waitFor(restoreDispenseMarks(db, writes, keys, kNow)); }
    qv::db::BillItem line(const QString& id) {
        return qv::test::waitFor(db.selectOne(db.billItems(), qv::db::Query(db.billItems().id.eq(id))));
    }
    std::optional<QString> marker() {
        return qv::test::waitFor(db.readState(QString(qv::db::stateKeys::kRepairDispenseMarksV1)));
    }
    QList<qv::db::OutboxData> outbox() { return qv::test::waitFor(db.select(db.outbox())); }
};

} // namespace

class DispenseMarkRepairTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qv::test::useTestPaths(); }

    // One live line after a replacement, against tombstoned lines of several kinds; whether
    // the live line gets a mark back, and which.
    void restoresFromTheMatchingTombstone_data() {
        QTest::addColumn<QList<Line>>("tombstones");
        QTest::addColumn<Line>("live");
        QTest::addColumn<std::optional<QString>>("expected");

        const QString dispensed = QStringLiteral("DISPENSED");
        const Line live{.id = QStringLiteral("live"), .updatedAt = 5000};
        auto dead = [](const QString& id, qint64 deletedAt, std::optional<QString> mark) {
            return Line{.id = id, .mark = mark, .updatedAt = deletedAt, .deletedAt = deletedAt};
        };

        QTest::newRow("same description")
            << QList<Line>{dead("old", 5000, dispensed)} << live << std::optional(dispensed);
        Line spaced = dead("old", 4000, dispensed);
        spaced.description = QStringLiteral("  PARACETAMOL 500 ");
        QTest::newRow("description trimmed, case ignored") << QList<Line>{spaced} << live << std::optional(dispensed);
        Line other = dead("old", 4000, dispensed);
        other.description = QStringLiteral("Ibuprofen 400");
        QTest::newRow("another medicine") << QList<Line>{other} << live << std::optional<QString>();
        Line otherBill = dead("old", 4000, dispensed);
        otherBill.bill = QStringLiteral("bill-2");
        QTest::newRow("another bill") << QList<Line>{otherBill} << live << std::optional<QString>();
        QTest::newRow("deleted after the live line's update")
            << QList<Line>{dead("old", 5001, dispensed)} << live << std::optional<QString>();
        QTest::newRow("newest matching tombstone unmarked")
            << QList<Line>{dead("older", 3000, dispensed), dead("newer", 4000, std::nullopt)} << live
            << std::optional<QString>();
        QTest::newRow("newest matching tombstone wins")
            << QList<Line>{dead("newer", 4000, QStringLiteral("PARTIAL")), dead("older", 3000, dispensed)} << live
            << std::optional(QStringLiteral("PARTIAL"));

        Line linkedLive = live;
        linkedLive.linked = QStringLiteral("rx-1");
        linkedLive.description = QStringLiteral("Renamed at the counter");
        Line linkedDead = dead("old", 4000, dispensed);
        linkedDead.linked = QStringLiteral("rx-1");
        QTest::newRow("linked item, descriptions differ")
            << QList<Line>{linkedDead} << linkedLive << std::optional(dispensed);
        Line otherLink = linkedDead;
        otherLink.linked = QStringLiteral("rx-2");
        QTest::newRow("another linked item") << QList<Line>{otherLink} << linkedLive << std::optional<QString>();
        QTest::newRow("linked live line, unlinked tombstone")
            << QList<Line>{dead("old", 4000, dispensed)} << linkedLive << std::optional<QString>();

        // A description that cannot be opened has no key and matches nothing, not even
        // another unreadable line: a tombstoned "Paracetamol" mark must never reach a live
        // "Insulin" line because neither could be read.
        Line unreadableLive = live;
        unreadableLive.sealedUnder = qv::test::otherKeys();
        unreadableLive.description = QStringLiteral("Insulin");
        Line unreadableDead = dead("old", 4000, dispensed);
        unreadableDead.sealedUnder = qv::test::otherKeys();
        QTest::newRow("both unreadable") << QList<Line>{unreadableDead} << unreadableLive << std::optional<QString>();
        QTest::newRow("only the live line unreadable")
            << QList<Line>{dead("old", 4000, dispensed)} << unreadableLive << std::optional<QString>();
        QTest::newRow("only the tombstone unreadable")
            << QList<Line>{unreadableDead} << live << std::optional<QString>();
    }
    void restoresFromTheMatchingTombstone() {
        QFETCH(QList<Line>, tombstones);
        QFETCH(Line, live);
        QFETCH(std::optional<QString>, expected);

        RepairFixture f;
        for (const Line& line : tombstones)
            f.add(line);
        f.add(live);

        QCOMPARE(f.repair(), expected ? 1 : 0);
        const qv::db::BillItem stored = f.line(live.id);
        QCOMPARE(stored.dispenseStatus, expected);
        QCOMPARE(stored.updatedAt, expected ? kNow : live.updatedAt);
        QCOMPARE(f.outbox().size(), expected ? 1 : 0);
        QCOMPARE(f.marker(), std::optional(QStringLiteral("done")));
    }

    // A marked live line is left exactly as it is, even when a tombstone has another mark.
    void leavesMarkedLinesAlone() {
        RepairFixture f;
        f.add({.id = QStringLiteral("old"), .mark = QStringLiteral("DISPENSED"), .updatedAt = 10, .deletedAt = 10});
        f.add({.id = QStringLiteral("live"), .mark = QStringLiteral("NOT_DISPENSED"), .updatedAt = 20});
        QCOMPARE(f.repair(), 0);
        QCOMPARE(f.line(QStringLiteral("live")).dispenseStatus, std::optional(QStringLiteral("NOT_DISPENSED")));
        QCOMPARE(f.line(QStringLiteral("live")).updatedAt, 20);
        QVERIFY(f.outbox().isEmpty());
    }

    // A line stamped ahead of this computer's clock moves one millisecond past its own time,
    // and the queued change carries that time, so it wins over the stored one in the cloud.
    void futureStampedLineGetsItsTimePlusOne() {
        RepairFixture f;
        const qint64 ahead = kNow + 60'000;
        f.add({.id = QStringLiteral("old"), .mark = QStringLiteral("DISPENSED"), .updatedAt = 10, .deletedAt = 10});
        f.add({.id = QStringLiteral("live"), .updatedAt = ahead});
        QCOMPARE(f.repair(), 1);
        QCOMPARE(f.line(QStringLiteral("live")).updatedAt, ahead + 1);

        const QList<qv::db::OutboxData> queued = f.outbox();
        QCOMPARE(queued.size(), 1);
        QCOMPARE(queued[0].entity, QStringLiteral("bill_item"));
        QCOMPARE(queued[0].entityId, QStringLiteral("live"));
        QCOMPARE(queued[0].updatedAt, ahead + 1);
        const QJsonObject payload = QJsonDocument::fromJson(queued[0].payload.toUtf8()).object();
        QCOMPARE(payload.value("dispenseStatus").toString(), QStringLiteral("DISPENSED"));
        QCOMPARE(payload.value("billId").toString(), QStringLiteral("bill-1"));
    }

    // Without any tombstoned line the run records its completion and restores nothing; once
    // complete, a later run reads no bill line at all.
    void runsOnce() {
        RepairFixture f;
        f.add({.id = QStringLiteral("live")});
        QCOMPARE(f.repair(), 0);
        QCOMPARE(f.marker(), std::optional(QStringLiteral("done")));

        f.add({.id = QStringLiteral("old"), .mark = QStringLiteral("DISPENSED"), .updatedAt = 10, .deletedAt = 10});
        f.log->take();
        QCOMPARE(f.repair(), 0);
        const QStringList statements = f.log->take();
        QVERIFY(!statements.isEmpty());
        for (const QString& sql : statements)
            QVERIFY2(!sql.contains(QStringLiteral("bill_items")), qPrintable(sql));
        QVERIFY(!f.line(QStringLiteral("live")).dispenseStatus);
    }

    // A clinic with a long history: the lines that need a mark sit far apart in the table,
    // one bill's tombstone near the start and its live line at the very end. Every one is
    // restored, yet the table is only ever read in bounded steps, never whole in one
    // statement, so the jobs of screens and tablets run between them.
    void restoresAcrossALargeTableInBoundedSteps() {
        RepairFixture f;
        const QByteArray sealed = *qv::security::sealField(f.keys, QStringLiteral("Paracetamol 500"));
        const auto insertLines = [&f, &sealed](int count, const QString& prefix, bool tombstones) {
            const qv::db::BillItemsTable* items = &f.db.billItems();
            qv::test::waitFor(f.db.transaction([=](qv::db::Transaction& tx) {
                for (int i = 0; i < count; ++i) {
                    const QString bill = prefix + QString::number(i);
                    auto line = qv::test::syncedRow<qv::db::BillItem>(bill + QStringLiteral("-old"), 10);
                    line.billId = bill;
                    line.seq = 1;
                    line.description = sealed;
                    line.updatedAt = 10;
                    line.dispenseStatus = QStringLiteral("DISPENSED");
                    if (tombstones)
                        tx.insert(*items, line);
                    line.id = bill + QStringLiteral("-new");
                    line.deletedAt.reset();
                    line.dispenseStatus.reset();
                    line.updatedAt = 20;
                    tx.insert(*items, line);
                }
            }));
        };
        f.add({.id = QStringLiteral("early-old"),
               .bill = QStringLiteral("early"),
               .mark = QStringLiteral("PARTIAL"),
               .updatedAt = 10,
               .deletedAt = 10});
        insertLines(20050, QStringLiteral("history-"), false);
        insertLines(150, QStringLiteral("replaced-"), true);
        f.add({.id = QStringLiteral("early-new"), .bill = QStringLiteral("early"), .updatedAt = 20});
        f.log->take();

        QCOMPARE(f.repair(), 151);
        QCOMPARE(f.line(QStringLiteral("early-new")).dispenseStatus, std::optional(QStringLiteral("PARTIAL")));
        for (const QString& id : {QStringLiteral("replaced-0-new"), QStringLiteral("replaced-149-new")})
            QCOMPARE(f.line(id).dispenseStatus, std::optional(QStringLiteral("DISPENSED")));
        QVERIFY(!f.line(QStringLiteral("history-0-new")).dispenseStatus);
        QCOMPARE(f.marker(), std::optional(QStringLiteral("done")));

        int reads = 0;
        for (const QString& sql : f.log->take()) {
            if (!sql.startsWith(QStringLiteral("SELECT")) || !sql.contains(QStringLiteral("bill_items")))
                continue;
            ++reads;
            QVERIFY2(sql.contains(QStringLiteral("WHERE")) || sql.contains(QStringLiteral("max(rowid)")),
                     qPrintable(sql));
        }
        QVERIFY2(reads > 3, qPrintable(QString::number(reads)));
    }

    // A failure in the second restore keeps the first, records no completion and reaches
    // the caller; the next run restores the rest and completes.
    void resumesAfterAFailure() {
        RepairFixture f;
        for (const QString& id : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
            f.add({.id = QStringLiteral("old-") + id,
                   .description = QStringLiteral("Medicine ") + id,
                   .mark = QStringLiteral("DISPENSED"),
                   .updatedAt = 10,
                   .deletedAt = 10});
            f.add({.id = id, .description = QStringLiteral("Medicine ") + id, .updatedAt = 20});
        }
        qv::test::waitFor(
            f.db.rawStatement(QStringLiteral("CREATE TRIGGER refuse_b BEFORE UPDATE ON bill_items WHEN NEW.id = 'b' "
                                             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")));

        QVERIFY_THROWS_EXCEPTION(std::exception, f.repair());
        QCOMPARE(f.line(QStringLiteral("a")).dispenseStatus, std::optional(QStringLiteral("DISPENSED")));
        QVERIFY(!f.line(QStringLiteral("b")).dispenseStatus);
        QVERIFY(!f.line(QStringLiteral("c")).dispenseStatus);
        QCOMPARE(f.outbox().size(), 1);
        QVERIFY(!f.marker());

        qv::test::waitFor(f.db.rawStatement(QStringLiteral("DROP TRIGGER refuse_b")));
        QCOMPARE(f.repair(), 2);
        QCOMPARE(f.line(QStringLiteral("b")).dispenseStatus, std::optional(QStringLiteral("DISPENSED")));
        QCOMPARE(f.line(QStringLiteral("c")).dispenseStatus, std::optional(QStringLiteral("DISPENSED")));
        QCOMPARE(f.outbox().size(), 3);
        QCOMPARE(f.marker(), std::optional(QStringLiteral("done")));
    }
};

QTEST_GUILESS_MAIN(DispenseMarkRepairTest)
#include "test_dispense_mark_repair.moc"
