// The clinic's keys in the credential store. Run inside a session with an unlocked
// gnome-keyring, so the system store under test is the real one; the in-memory store that
// other layers' tests use must behave the same way.

#include "support/silent_entries.h"
#include "keystore/clinical_keys.h"
#include "keystore/memory_clinical_keys.h"

#include "support/test_support.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QSet>
#include <QTest>
#include <QUuid>
#include <qcorofuture.h>

#include <chrono>

using namespace qv::keystore;
using qv::security::ClinicalCryptoError;
using qv::security::TenantKeys;

namespace {

QString base64Of(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

TenantKeys keysOf(char data, char index) {
    return qv::security::parseIssuedKeys(QVariantMap{{QStringLiteral("data"), base64Of(QByteArray(32, data))},
                                                     {QStringLiteral("index"), base64Of(QByteArray(32, index))}});
}

QString freshTenant() {
    return QStringLiteral("tenant-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A store under test together with direct access to the entries it keeps.
struct Subject {
    std::unique_ptr<ClinicalKeyStore> store;
    std::shared_ptr<CredentialEntries> entries;
};

Subject subjectOf(const QString& kind) {
    if (kind == QLatin1String("system"))
        return {std::make_unique<SecureClinicalKeyStore>(), std::make_shared<KeychainEntries>()};
    auto store = std::make_unique<MemoryClinicalKeyStore>();
    // Aliasing pointer: the entries live as long as the store, which the test holds.
    std::shared_ptr<CredentialEntries> entries(std::shared_ptr<void>(), &store->memory());
    return {std::move(store), std::move(entries)};
}

void addKinds() {
    QTest::addColumn<QString>("kind");
}

// Entries that fail on demand, over the system store.
class FailingEntries : public CredentialEntries {
public:
    QSet<QString> failWrites;
    QSet<QString> failDeletes;

    QCoro::Task<std::optional<QString>> readEntry(QString name) override { return m_real.readEntry(name); }

    QCoro::Task<void> writeEntry(QString name, QString value) override {
        if (failWrites.contains(name))
            throw CredentialStoreError(QStringLiteral("write refused: ") + name, 7);
        co_await m_real.writeEntry(name, value);
    }

    QCoro::Task<void> deleteEntry(QString name) override {
        if (failDeletes.contains(name))
            throw CredentialStoreError(QStringLiteral("delete refused: ") + name, 8);
        co_await m_real.deleteEntry(name);
    }

private:
    KeychainEntries m_real;
};

using qv::test::SilentEntries;

// Entries in memory whose calls made while `hold` is set wait until release(), then land;
// calls made otherwise land at once.
class HeldEntries : public CredentialEntries {
public:
    HeldEntries() { m_gate.start(); }
    ~HeldEntries() override { release(); }
    void release() {
        if (!m_gate.future().isFinished())
            m_gate.finish();
    }
    bool hold = false;
    int calls = 0;
    QHash<QString, QString> values;

    QCoro::Task<std::optional<QString>> readEntry(QString name) override {
        co_await maybeHeld();
        const auto found = values.constFind(name);
        co_return found == values.constEnd() ? std::nullopt : std::optional<QString>(*found);
    }
    QCoro::Task<void> writeEntry(QString name, QString value) override {
        co_await maybeHeld();
        values.insert(name, value);
    }
    QCoro::Task<void> deleteEntry(QString name) override {
        co_await maybeHeld();
        values.remove(name);
    }

private:
    QCoro::Task<void> maybeHeld() {
        ++calls;
        if (hold)
            co_await m_gate.future();
    }
    QPromise<void> m_gate;
};

template <typename T> QString failureOf(QCoro::Task<T> task) {
    try {
        qv::test::waitFor(std::move(task));
    } catch (const ClinicalCryptoError& e) {
        return e.toString();
    } catch (const CredentialStoreError& e) {
        return QStringLiteral("CredentialStoreError: ") + e.message();
    }
    return QStringLiteral("(no error)");
}

} // namespace

class ClinicalKeysTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qv::test::useTestPaths(); }

    void readsAbsentOnAFreshStore_data() {
        addKinds();
        QTest::newRow("system") << QStringLiteral("system");
        QTest::newRow("memory") << QStringLiteral("memory");
    }

    void readsAbsentOnAFreshStore() {
        QFETCH(QString, kind);
        Subject s = subjectOf(kind);
        QVERIFY(!qv::test::waitFor(s.store->read(freshTenant())).has_value());
    }

    void writesReadsAndForgets_data() { readsAbsentOnAFreshStore_data(); }

    void writesReadsAndForgets() {
        QFETCH(QString, kind);
        Subject s = subjectOf(kind);
        const QString tenant = freshTenant();
        const TenantKeys keys = keysOf('d', 'i');

        qv::test::waitFor(s.store->write(tenant, keys));
        QCOMPARE(qv::test::waitFor(s.store->read(tenant)), keys);
        QCOMPARE(qv::test::waitFor(s.entries->readEntry(QStringLiteral("quorvanta.clinical.") + tenant + ".data")),
                 base64Of(QByteArray(32, 'd')));
        QCOMPARE(qv::test::waitFor(s.entries->readEntry(QStringLiteral("quorvanta.clinical.") + tenant + ".index")),
                 base64Of(QByteArray(32, 'i')));

        // A second write replaces the pair.
        qv::test::waitFor(s.store->write(tenant, keysOf('x', 'y')));
        QCOMPARE(qv::test::waitFor(s.store->read(tenant)), keysOf('x', 'y'));

        qv::test::waitFor(s.store->forget(tenant));
        QVERIFY(!qv::test::waitFor(s.store->read(tenant)).has_value());
        QVERIFY(!qv::test::waitFor(s.entries->readEntry(clinicalEntryName(tenant, "data"))).has_value());
        QVERIFY(!qv::test::waitFor(s.entries->readEntry(clinicalEntryName(tenant, "index"))).has_value());
        qv::test::waitFor(s.store->forget(tenant)); // nothing left to delete is no error
        qv::test::waitFor(s.store->forget(freshTenant()));
    }

    void halfAPairIsNoKeys_data() {
        addKinds();
        QTest::addColumn<QString>("present");
        for (const char* kind : {"system", "memory"})
            for (const char* label : {"data", "index"})
                QTest::addRow("%s, only %s", kind, label) << QString::fromLatin1(kind) << QString::fromLatin1(label);
    }

    void halfAPairIsNoKeys() {
        QFETCH(QString, kind);
        QFETCH(QString, present);
        Subject s = subjectOf(kind);
        const QString tenant = freshTenant();
        qv::test::waitFor(s.entries->writeEntry(clinicalEntryName(tenant, present), base64Of(QByteArray(32, 'd'))));
        QVERIFY(!qv::test::waitFor(s.store->read(tenant)).has_value());
        qv::test::waitFor(s.store->forget(tenant));
    }

    void damagedEntriesRaiseTheKeyCheckError_data() {
        addKinds();
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("index");
        QTest::addColumn<QString>("error");
        const QString good = base64Of(QByteArray(32, 'd'));
        const QString goodIndex = base64Of(QByteArray(32, 'i'));
        const QString prefix = QStringLiteral("ClinicalCryptoError: ");
        for (const char* kind : {"system", "memory"}) {
            const QString k = QString::fromLatin1(kind);
            QTest::addRow("%s, data not base64", kind)
                << k << QStringLiteral("%%not-base64%%") << goodIndex << prefix + "the data key was not valid base64";
            QTest::addRow("%s, index not base64", kind)
                << k << good << goodIndex.chopped(1) << prefix + "the index key was not valid base64";
            QTest::addRow("%s, equal entries", kind)
                << k << good << good << prefix + "the server issued the same key twice; refusing to store it";
            QTest::addRow("%s, empty data", kind) << k << QString(QLatin1String("")) << goodIndex
                                                  << prefix + "activation did not include the data key for this clinic";
            QTest::addRow("%s, short index", kind)
                << k << good << base64Of(QByteArray(16, 'i')) << prefix + "the index key must be 32 bytes, got 16";
        }
    }

    void damagedEntriesRaiseTheKeyCheckError() {
        QFETCH(QString, kind);
        QFETCH(QString, data);
        QFETCH(QString, index);
        QFETCH(QString, error);
        Subject s = subjectOf(kind);
        const QString tenant = freshTenant();
        qv::test::waitFor(s.entries->writeEntry(clinicalEntryName(tenant, "data"), data));
        qv::test::waitFor(s.entries->writeEntry(clinicalEntryName(tenant, "index"), index));

        QCOMPARE(failureOf(s.store->read(tenant)), error);
        // Nothing is repaired or deleted by a failed read.
        QCOMPARE(qv::test::waitFor(s.entries->readEntry(clinicalEntryName(tenant, "data"))), data);
        QCOMPARE(qv::test::waitFor(s.entries->readEntry(clinicalEntryName(tenant, "index"))), index);
        qv::test::waitFor(s.store->forget(tenant));
    }

    void tenantsAreKeptApart_data() { readsAbsentOnAFreshStore_data(); }

    void tenantsAreKeptApart() {
        QFETCH(QString, kind);
        Subject s = subjectOf(kind);
        const QString a = freshTenant();
        // A tenant id that reads like another's entry name must not reach it.
        const QString b = a + QStringLiteral(".data");
        qv::test::waitFor(s.store->write(a, keysOf('a', 'A')));
        QVERIFY(!qv::test::waitFor(s.store->read(b)).has_value());

        qv::test::waitFor(s.store->write(b, keysOf('b', 'B')));
        QCOMPARE(qv::test::waitFor(s.store->read(a)), keysOf('a', 'A'));
        QCOMPARE(qv::test::waitFor(s.store->read(b)), keysOf('b', 'B'));

        qv::test::waitFor(s.store->forget(b));
        QCOMPARE(qv::test::waitFor(s.store->read(a)), keysOf('a', 'A'));
        qv::test::waitFor(s.store->forget(a));
    }

    void aFailedIndexWriteLeavesNoMixedPair_data() {
        QTest::addColumn<bool>("earlierPair");
        QTest::addColumn<bool>("rollbackFails");
        QTest::newRow("first pair") << false << false;
        QTest::newRow("replacing a pair") << true << false;
        QTest::newRow("undo fails too") << true << true;
    }

    void aFailedIndexWriteLeavesNoMixedPair() {
        QFETCH(bool, earlierPair);
        QFETCH(bool, rollbackFails);
        const QString tenant = freshTenant();
        SecureClinicalKeyStore plain;
        if (earlierPair)
            qv::test::waitFor(plain.write(tenant, keysOf('o', 'O')));

        auto failing = std::make_shared<FailingEntries>();
        failing->failWrites.insert(clinicalEntryName(tenant, "index"));
        if (rollbackFails)
            failing->failDeletes.insert(clinicalEntryName(tenant, "data"));
        EntryClinicalKeyStore store(failing);

        QCOMPARE(failureOf(store.write(tenant, keysOf('n', 'N'))),
                 QStringLiteral("CredentialStoreError: write refused: ") + clinicalEntryName(tenant, "index"));

        KeychainEntries raw;
        if (rollbackFails) {
            // The undo could not run; what is left is whatever the store kept.
            QCOMPARE(qv::test::waitFor(raw.readEntry(clinicalEntryName(tenant, "data"))),
                     base64Of(QByteArray(32, 'n')));
        } else {
            QVERIFY(!qv::test::waitFor(raw.readEntry(clinicalEntryName(tenant, "data"))).has_value());
            QVERIFY(!qv::test::waitFor(plain.read(tenant)).has_value());
        }
        qv::test::waitFor(plain.forget(tenant));
    }

    // Each operation of a store that never answers fails within the limit with its own kind
    // and the staff's sentence, after one call: nothing goes on waiting behind it.
    void aSilentStoreFailsWithinTheLimit_data() {
        QTest::addColumn<QString>("operation");
        for (const char* operation : {"read", "write", "forget", "probe"})
            QTest::newRow(operation) << QString::fromLatin1(operation);
    }
    void aSilentStoreFailsWithinTheLimit() {
        QFETCH(QString, operation);
        auto entries = std::make_shared<SilentEntries>();
        const std::chrono::milliseconds limit(150);
        {
            EntryClinicalKeyStore store(entries, limit);
            const QString tenant = freshTenant();
            QElapsedTimer clock;
            clock.start();
            std::optional<qv::domain::ErrorKind> kind;
            QString message;
            try {
                if (operation == QLatin1String("read"))
                    qv::test::waitFor(store.read(tenant));
                else if (operation == QLatin1String("write"))
                    qv::test::waitFor(store.write(tenant, keysOf('d', 'i')));
                else if (operation == QLatin1String("forget"))
                    qv::test::waitFor(store.forget(tenant));
                else
                    qv::test::waitFor(store.probe());
            } catch (const CredentialStoreError& e) {
                kind = e.errorKind();
                message = e.message();
            }
            QCOMPARE(kind, std::optional(qv::domain::ErrorKind::Timeout));
            QVERIFY2(clock.elapsed() >= limit.count() - 5, qPrintable(QString::number(clock.elapsed())));
            QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
            QVERIFY(message.startsWith(QStringLiteral("No credential store answered on this computer")));
            QVERIFY(message.contains(QStringLiteral("scripts/run")));
            QCOMPARE(entries->calls, 1);
            QCOMPARE(qv::domain::errorText(CredentialStoreSilentError()), QStringLiteral("timeout: ") + message);
        }
        // An answer after the limit reaches nobody.
        entries->release();
        QTRY_COMPARE(entries->ended, entries->calls);
        QTest::qWait(20);
    }

    // A call that outlived its limit is waited for before the next call on the same entry is
    // made. Still running when the next one's own limit passes, that one fails the same way
    // and is never made; ended meanwhile, the next one is made after it, so the newer value
    // is the one that stays.
    void aLateCallIsWaitedForBeforeTheNextOnItsEntry() {
        const std::chrono::milliseconds limit(150);
        const QString tenant = freshTenant();
        const QString data = clinicalEntryName(tenant, QStringLiteral("data"));

        auto silent = std::make_shared<SilentEntries>();
        {
            EntryClinicalKeyStore store(silent, limit);
            QVERIFY(failureOf(store.forget(tenant)).startsWith("CredentialStoreError: No credential store answered"));
            QCOMPARE(silent->calls, 1);
            QElapsedTimer clock;
            clock.start();
            QVERIFY(failureOf(store.forget(tenant)).startsWith("CredentialStoreError: No credential store answered"));
            QVERIFY2(clock.elapsed() >= limit.count() - 5, qPrintable(QString::number(clock.elapsed())));
            QCOMPARE(silent->calls, 1); // the second removal was never made
            // Another entry is not held back by it.
            QVERIFY(failureOf(store.probe()).startsWith("CredentialStoreError: No credential store answered"));
            QCOMPARE(silent->calls, 2);
            silent->release();
            QTRY_COMPARE(silent->ended, silent->calls);
            // Both ended: the entry is free again.
            qv::test::waitFor(store.forget(tenant));
            QCOMPARE(silent->calls, 4);
        }

        // Here the old write is let go as soon as the new one waits for it, and the new one's
        // limit is long enough that a loaded machine still ends the old one within it.
        const std::chrono::milliseconds roomyLimit(1000);
        auto held = std::make_shared<HeldEntries>();
        EntryClinicalKeyStore store(held, roomyLimit);
        held->hold = true;
        QVERIFY(failureOf(store.write(tenant, keysOf('o', 'O'))).startsWith("CredentialStoreError: No credential"));
        held->hold = false;
        const int callsBefore = held->calls;
        QCoro::Task<void> newer = store.write(tenant, keysOf('n', 'N'));
        QCOMPARE(held->calls, callsBefore); // not made while the old one runs
        // The old write lands while the new one waits for it.
        held->release();
        qv::test::waitFor(std::move(newer));
        QCOMPARE(held->values.value(data), base64Of(QByteArray(32, 'n')));
        QTest::qWait(int(limit.count()));
        QCOMPARE(held->values.value(data), base64Of(QByteArray(32, 'n')));
        QCOMPARE(qv::test::waitFor(store.read(tenant))->dataKey(), QByteArray(32, 'n'));
    }

    // The probe leaves nothing behind in a store that works, and a store that refuses to
    // write fails it with the store's own error.
    void theProbeLeavesNothingBehind_data() { readsAbsentOnAFreshStore_data(); }
    void theProbeLeavesNothingBehind() {
        QFETCH(QString, kind);
        Subject s = subjectOf(kind);
        qv::test::waitFor(s.store->probe());
        QCOMPARE(qv::test::waitFor(s.entries->readEntry(kProbeEntryName)), std::optional<QString>());

        auto failing = std::make_shared<FailingEntries>();
        failing->failWrites << kProbeEntryName;
        EntryClinicalKeyStore refusing(failing);
        QCOMPARE(failureOf(refusing.probe()),
                 QStringLiteral("CredentialStoreError: write refused: ") + kProbeEntryName);
    }

    void aFailedDataWriteWritesNothing() {
        const QString tenant = freshTenant();
        auto failing = std::make_shared<FailingEntries>();
        failing->failWrites.insert(clinicalEntryName(tenant, "data"));
        EntryClinicalKeyStore store(failing);
        QCOMPARE(failureOf(store.write(tenant, keysOf('n', 'N'))),
                 QStringLiteral("CredentialStoreError: write refused: ") + clinicalEntryName(tenant, "data"));
        KeychainEntries raw;
        QVERIFY(!qv::test::waitFor(raw.readEntry(clinicalEntryName(tenant, "index"))).has_value());
    }
};

QTEST_GUILESS_MAIN(ClinicalKeysTest)
#include "test_clinical_keys.moc"
