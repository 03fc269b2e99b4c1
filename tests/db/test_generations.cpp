// Handles stamped with the file's generation: they work as the file's own handle until the
// file is emptied for another clinic, and from then on their jobs are refused before they
// touch the file; change notices reach every handle; an emptying that fails leaves the file
// and the generation as they were.

#include "db/database.h"
#include "support/test_support.h"

#include <QSignalSpy>
#include <QTest>

using namespace qv::db;

namespace {

QSet<QString> reportedTables(const QSignalSpy& spy) {
    QSet<QString> tables;
    for (const QList<QVariant>& signal : spy)
        tables += signal.first().value<QSet<QString>>();
    return tables;
}

} // namespace

class GenerationsTest : public QObject {
    Q_OBJECT

private slots:
    void init() { qv::test::useTestPaths(); }

    void aStampedHandleIsRefusedOnceTheFileIsEmptied() {
        qv::test::TempFolder folder;
        ClinicDatabase file(folder.file(QStringLiteral("clinic.sqlite")));
        std::unique_ptr<ClinicDatabase> old = file.stamped();
        QCOMPARE(old->stamp(), std::optional<quint64>(file.generation()));
        qv::test::waitFor(old->writeState(QStringLiteral("lan.port"), QStringLiteral("8443"), 1));
        QCOMPARE(qv::test::waitFor(file.readState(QStringLiteral("lan.port"))), QString("8443"));

        qv::test::waitFor(file.emptyEveryTable());
        QCOMPARE(qv::test::waitFor(file.readState(QStringLiteral("lan.port"))), std::nullopt);

        // Reads and writes of the old generation alike; the write leaves nothing behind.
        QVERIFY_THROWS_EXCEPTION(StaleGenerationError,
                                 qv::test::waitFor(old->writeState(QStringLiteral("lan.port"), "9000", 2)));
        QVERIFY_THROWS_EXCEPTION(StaleGenerationError, qv::test::waitFor(old->readState(QStringLiteral("lan.port"))));
        QVERIFY_THROWS_EXCEPTION(StaleGenerationError,
                                 qv::test::waitFor(old->transaction([](Transaction&) { return 1; })));
        QCOMPARE(qv::test::waitFor(file.count(file.deviceState())), 0);

        // A handle stamped now works, and one stamped from the old handle takes the new
        // generation too.
        std::unique_ptr<ClinicDatabase> fresh = old->stamped();
        qv::test::waitFor(fresh->writeState(QStringLiteral("lan.port"), QStringLiteral("9001"), 3));
        QCOMPARE(qv::test::waitFor(file.readState(QStringLiteral("lan.port"))), QString("9001"));
        QCOMPARE(&fresh->file(), &file);
    }

    void jobsQueuedBeforeTheEmptyingRunFirst() {
        qv::test::TempFolder folder;
        ClinicDatabase file(folder.file(QStringLiteral("clinic.sqlite")));
        std::unique_ptr<ClinicDatabase> old = file.stamped();
        // Posted in this order without waiting: the write runs, then the emptying removes it,
        // then the late write is refused.
        QCoro::Task<void> early = old->writeState(QStringLiteral("a"), QStringLiteral("1"), 1);
        QCoro::Task<void> emptying = file.emptyEveryTable();
        QCoro::Task<void> late = old->writeState(QStringLiteral("b"), QStringLiteral("2"), 1);
        qv::test::waitFor(std::move(early));
        qv::test::waitFor(std::move(emptying));
        QVERIFY_THROWS_EXCEPTION(StaleGenerationError, qv::test::waitFor(std::move(late)));
        QCOMPARE(qv::test::waitFor(file.count(file.deviceState())), 0);
    }

    void changeNoticesReachEveryHandle() {
        qv::test::TempFolder folder;
        ClinicDatabase file(folder.file(QStringLiteral("clinic.sqlite")));
        std::unique_ptr<ClinicDatabase> stamped = file.stamped();
        QSignalSpy onFile(&file, &ClinicDatabase::tablesChanged);
        QSignalSpy onStamped(stamped.get(), &ClinicDatabase::tablesChanged);

        qv::test::waitFor(stamped->writeState(QStringLiteral("a"), QStringLiteral("1"), 1));
        QCOMPARE(reportedTables(onFile), QSet<QString>{"device_state"});
        QCOMPARE(onStamped.size(), onFile.size());

        onFile.clear();
        onStamped.clear();
        qv::test::waitFor(file.writeState(QStringLiteral("b"), QStringLiteral("2"), 1));
        QCOMPARE(reportedTables(onStamped), QSet<QString>{"device_state"});
        QCOMPARE(onStamped.size(), onFile.size());
    }

    void aFailedEmptyingChangesNothing() {
        qv::test::TempFolder folder;
        ClinicDatabase file(folder.file(QStringLiteral("clinic.sqlite")));
        qv::test::waitFor(file.writeState(QStringLiteral("clinic.tenantId"), QStringLiteral("tenant-1"), 1));
        // The file refuses to give up this computer's state.
        qv::test::waitFor(file.rawStatement(QStringLiteral("CREATE TRIGGER keep_state BEFORE DELETE ON device_state "
                                                           "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END")));
        std::unique_ptr<ClinicDatabase> stamped = file.stamped();
        const quint64 before = file.generation();

        bool failed = false;
        try {
            qv::test::waitFor(file.emptyEveryTable());
        } catch (const std::exception&) {
            failed = true;
        }
        QVERIFY(failed);
        QCOMPARE(file.generation(), before);
        QCOMPARE(qv::test::waitFor(stamped->readState(QStringLiteral("clinic.tenantId"))), QString("tenant-1"));
        // Foreign keys are on again.
        const QList<ResultRow> pragma = qv::test::waitFor(file.rawSelect(QStringLiteral("PRAGMA foreign_keys")));
        QVERIFY(pragma.at(0).values().at(0) == DbValue(qint64(1)));
    }

    void droppingAStampedHandleWaitsForItsJobs() {
        qv::test::TempFolder folder;
        ClinicDatabase file(folder.file(QStringLiteral("clinic.sqlite")));
        auto stamped = file.stamped();
        // Not awaited: the job refers to the handle's tables, so the handle stays until it ran.
        QCoro::Task<void> write = stamped->writeState(QStringLiteral("a"), QStringLiteral("1"), 1);
        stamped.reset();
        qv::test::waitFor(std::move(write));
        QCOMPARE(qv::test::waitFor(file.readState(QStringLiteral("a"))), QString("1"));
    }
};

QTEST_GUILESS_MAIN(GenerationsTest)
#include "test_generations.moc"
