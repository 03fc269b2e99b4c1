/*
 * Checks that ConsentMethod reads its two wire words exactly, refuses texts close to them, and
 * lists, compares and hashes its values consistently.
 */
#include "domain/consent.h"

#include "domain/wire_word_cases.h"

#include <QTest>

using namespace qv::domain;

class TestConsent : public QObject {
    Q_OBJECT

private slots:
    void fromWire_data();
    void fromWire();
    void words();
};

void TestConsent::fromWire_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("RECEPTION") << "RECEPTION"
                               << "ConsentMethod.reception";
    QTest::newRow("COUNTER") << "COUNTER"
                             << "ConsentMethod.counter";
    // The near misses are built from the wire names themselves, so a new method brings its own
    // refusals. The empty expected text stands for no method.
    for (const auto& miss : qv::test::nearMisses(qv::test::wireNamesOf<ConsentMethod>()))
        QTest::newRow(miss.name.constData()) << miss.text << "";
}

void TestConsent::fromWire() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const auto method = ConsentMethod::fromWire(text);
    // No method becomes a null QString, which compares equal to the empty text in the table.
    QCOMPARE(method ? method->toString() : QString(), expected);
    QVERIFY(!ConsentMethod::fromWire(std::nullopt));
}

void TestConsent::words() {
    QStringList wires;
    for (ConsentMethod method : ConsentMethod::values())
        wires << method.wire();
    // Fixes the order of values() as well as the words.
    QCOMPARE(wires, (QStringList{"RECEPTION", "COUNTER"}));
    QVERIFY(ConsentMethod(ConsentMethod::counter) != ConsentMethod(ConsentMethod::reception));
    QCOMPARE(qHash(ConsentMethod(ConsentMethod::counter)), qHash(ConsentMethod(ConsentMethod::counter)));
}

QTEST_GUILESS_MAIN(TestConsent)
#include "test_consent.moc"
