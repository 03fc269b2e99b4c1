/*
 * Checks the Paise amount type, the lineAmount product and the rupee text made by formatRupees. A
 * Paise holds a whole number from -(2^53 - 1) to 2^53 - 1, and its constructor throws RangeError
 * outside that range. lineAmount must keep to the same range even where the product does not fit
 * in 64 bits, and its message must give the exact product. The refusal tests therefore compare
 * full messages, digits included.
 */
#include "domain/errors.h"
#include "domain/money.h"

#include <QTest>

#include <limits>

using namespace qv::domain;

class TestMoney : public QObject {
    Q_OBJECT

private slots:
    void safeRange_data();
    void safeRange();
    void outOfRange_data();
    void outOfRange();
    void paiseValue();

    void lineAmount_data();
    void lineAmount();
    void lineAmountRefused_data();
    void lineAmountRefused();

    void formatRupees_data();
    void formatRupees();
};

void TestMoney::safeRange_data() {
    QTest::addColumn<qint64>("value");
    QTest::newRow("zero") << qint64(0);
    // 2^53 - 1. Both ends of the range are themselves allowed.
    QTest::newRow("largest") << qint64(9007199254740991);
    QTest::newRow("most negative") << qint64(-9007199254740991);
    QTest::newRow("a refund") << qint64(-150);
}

void TestMoney::safeRange() {
    QFETCH(qint64, value);
    QCOMPARE(Paise(value).value(), value);
}

void TestMoney::outOfRange_data() {
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("one past the largest") << qint64(9007199254740992) << "paise out of safe range: 9007199254740992";
    QTest::newRow("one past the most negative")
        << qint64(-9007199254740992) << "paise out of safe range: -9007199254740992";
    QTest::newRow("largest 64-bit") << std::numeric_limits<qint64>::max()
                                    << "paise out of safe range: 9223372036854775807";
    // Its absolute value does not exist in 64 bits, so a check through abs() would pass it.
    QTest::newRow("smallest 64-bit") << std::numeric_limits<qint64>::min()
                                     << "paise out of safe range: -9223372036854775808";
}

void TestMoney::outOfRange() {
    QFETCH(qint64, value);
    QFETCH(QString, message);
    try {
        // The constructor should throw, so the next line runs only when the value was wrongly
        // accepted.
        Paise amount(value);
        QFAIL(qPrintable("accepted " + amount.toString()));
    } catch (const RangeError& error) {
        QCOMPARE(error.message(), message);
    }
}

void TestMoney::paiseValue() {
    QCOMPARE(Paise(150).toString(), QStringLiteral("Paise(150)"));
    QVERIFY(Paise(150) == Paise(150));
    QVERIFY(Paise(150) != Paise(-150));
    QVERIFY(Paise(-150) < Paise(0));
    const qint64 amount = 149;
    // Equal values must hash alike however they were computed: 149 + 1 gives the same amount as
    // 150.
    QCOMPARE(qHash(Paise(150)), qHash(Paise(amount + 1)));
    // Stricter than a hash container needs, since unequal keys may share a hash; an amount and its
    // refund are expected to differ.
    QVERIFY(qHash(Paise(150)) != qHash(Paise(-150)));
}

void TestMoney::lineAmount_data() {
    QTest::addColumn<qint64>("quantity");
    QTest::addColumn<qint64>("unit");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("three at 25 rupees") << qint64(3) << qint64(2500) << qint64(7500);
    QTest::newRow("none") << qint64(0) << qint64(2500) << qint64(0);
    QTest::newRow("none of the largest price") << qint64(0) << qint64(9007199254740991) << qint64(0);
    QTest::newRow("a discount line") << qint64(4) << qint64(-125) << qint64(-500);
    // The product lies one below the limit of 9007199254740991. That limit is not divisible by 3,
    // so no larger line of three items fits.
    QTest::newRow("exactly the largest") << qint64(3) << qint64(3002399751580330) << qint64(9007199254740990);
    // Quantity has no upper limit of its own; only the product has to be in range, and here it is
    // 0.
    QTest::newRow("huge quantity, free item") << std::numeric_limits<qint64>::max() << qint64(0) << qint64(0);
}

void TestMoney::lineAmount() {
    QFETCH(qint64, quantity);
    QFETCH(qint64, unit);
    QFETCH(qint64, expected);
    QCOMPARE(qv::domain::lineAmount(quantity, Paise(unit)).value(), expected);
}

void TestMoney::lineAmountRefused_data() {
    QTest::addColumn<qint64>("quantity");
    QTest::addColumn<qint64>("unit");
    QTest::addColumn<QString>("message");
    // The product, -2500, would be a valid amount, so the quantity needs its own check.
    QTest::newRow("negative quantity") << qint64(-1) << qint64(2500)
                                       << "quantity must be a non-negative integer, got -1";
    QTest::newRow("smallest 64-bit quantity") << std::numeric_limits<qint64>::min() << qint64(1)
                                              << "quantity must be a non-negative integer, got -9223372036854775808";
    // 2 x 2^52 = 2^53, the first value past the range.
    QTest::newRow("just past the range") << qint64(2) << qint64(4503599627370496)
                                         << "paise out of safe range: 9007199254740992";
    // 2048 x (2^53 - 1) = 2^64 - 2048: wraps a 64-bit product to a small negative number.
    QTest::newRow("product that would wrap")
        << qint64(2048) << qint64(9007199254740991) << "paise out of safe range: 18446744073709549568";
    // Wrapped to 64 bits this product becomes 2048, a valid amount, so checking the range after a
    // 64-bit multiplication would accept it.
    QTest::newRow("negative product that would wrap")
        << qint64(2048) << qint64(-9007199254740991) << "paise out of safe range: -18446744073709549568";
    // About 2^116. The message has to print the product exactly, so neither a 64-bit integer nor a
    // double is enough to hold it.
    QTest::newRow("largest quantity and price") << std::numeric_limits<qint64>::max() << qint64(9007199254740991)
                                                << "paise out of safe range: 83076749736557232824108705158004737";
}

void TestMoney::lineAmountRefused() {
    QFETCH(qint64, quantity);
    QFETCH(qint64, unit);
    QFETCH(QString, message);
    try {
        // The unit prices in the table are valid Paise values, so the exception comes from
        // lineAmount and not from building its argument.
        const Paise amount = qv::domain::lineAmount(quantity, Paise(unit));
        QFAIL(qPrintable("accepted " + amount.toString()));
    } catch (const RangeError& error) {
        QCOMPARE(error.message(), message);
    }
}

void TestMoney::formatRupees_data() {
    QTest::addColumn<qint64>("paise");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << QString::fromUtf8("₹0.00");
    // The paise part is padded to two digits, and the rupee part shows 0 when there are no whole
    // rupees.
    QTest::newRow("paise only") << qint64(5) << QString::fromUtf8("₹0.05");
    QTest::newRow("99 paise") << qint64(99) << QString::fromUtf8("₹0.99");
    QTest::newRow("three rupee digits") << qint64(99999) << QString::fromUtf8("₹999.99");
    QTest::newRow("four rupee digits") << qint64(123456) << QString::fromUtf8("₹1,234.56");
    QTest::newRow("one thousand") << qint64(100000) << QString::fromUtf8("₹1,000.00");
    QTest::newRow("five digits") << qint64(1234567) << QString::fromUtf8("₹12,345.67");
    QTest::newRow("one lakh") << qint64(10000000) << QString::fromUtf8("₹1,00,000.00");
    // Indian grouping: the last three rupee digits form one group and the rest go in pairs, so
    // 1234567 becomes 12,34,567.
    QTest::newRow("seven digits") << qint64(123456789) << QString::fromUtf8("₹12,34,567.89");
    QTest::newRow("one crore") << qint64(1000000000) << QString::fromUtf8("₹1,00,00,000.00");
    QTest::newRow("eight digits") << qint64(12345678) * 100 << QString::fromUtf8("₹1,23,45,678.00");
    QTest::newRow("largest") << qint64(9007199254740991) << QString::fromUtf8("₹9,00,71,99,25,47,409.91");
    QTest::newRow("negative, sign before the rupee sign") << qint64(-150) << QString::fromUtf8("-₹1.50");
    // -5 / 100 is 0 in integer division, so the sign has to come from the whole amount and not
    // from the rupee part.
    QTest::newRow("negative paise only") << qint64(-5) << QString::fromUtf8("-₹0.05");
    QTest::newRow("negative grouped") << qint64(-10000000) << QString::fromUtf8("-₹1,00,000.00");
    QTest::newRow("most negative") << qint64(-9007199254740991) << QString::fromUtf8("-₹9,00,71,99,25,47,409.91");
}

void TestMoney::formatRupees() {
    QFETCH(qint64, paise);
    QFETCH(QString, text);
    // Qualified because the slot of the same name hides the free function.
    QCOMPARE(qv::domain::formatRupees(Paise(paise)), text);
}

QTEST_GUILESS_MAIN(TestMoney)
#include "test_money.moc"
