/*
 * Checks how a typed mobile number is reduced to its subscriber digits and which message, if any,
 * is given for it. The rows for subscriberDigits fix when a prefix is dropped; the rows for
 * mobileNumberProblem build on that, since its digit count and first digit refer to the reduced
 * number. Results that may be absent are passed through shown, so that "no problem" can stand in a
 * table as kNothing.
 */
#include "domain/mobile_number.h"

#include "domain/shown.h"

#include <QTest>

using namespace qv::domain;
using qv::test::kNothing;
using qv::test::shown;

class TestMobileNumber : public QObject {
    Q_OBJECT

private slots:
    void subscriberDigits_data();
    void subscriberDigits();

    void problem_data();
    void problem();
    void absentText();
};

void TestMobileNumber::subscriberDigits_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plus, country code, blank and hyphen") << "+91 98765-43210"
                                                          << "9876543210";
    QTest::newRow("trunk zero") << "09876543210"
                                << "9876543210";
    QTest::newRow("country code without plus") << "919876543210"
                                               << "9876543210";
    // A leading 91 is a country code only when twelve digits are present. Dropping it here would
    // leave eight digits of a complete number.
    QTest::newRow("ten digits that begin with 91 stay") << "9198765432"
                                                        << "9198765432";
    QTest::newRow("eleven digits not led by 0 stay") << "19876543210"
                                                     << "19876543210";
    QTest::newRow("twelve digits not led by 91 stay") << "929876543210"
                                                      << "929876543210";
    // Prefixes are not peeled off one after another: thirteen digits fit neither the 0 plus ten
    // form nor the 91 plus ten form.
    QTest::newRow("thirteen digits stay") << "0919876543210"
                                          << "0919876543210";
    QTest::newRow("brackets and dots") << "(98765) 43.210"
                                       << "9876543210";
    QTest::newRow("no digits") << "abc"
                               << "";
    // Digits of other scripts are not ASCII digits and are dropped.
    QTest::newRow("Devanagari digits dropped") << QString::fromUtf8("९८७६५४३२१०") << "";
    QTest::newRow("full-width digits dropped") << QString::fromUtf8("９８７６５４３２１０") << "";
}

void TestMobileNumber::subscriberDigits() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(qv::domain::subscriberDigits(text), expected);
}

void TestMobileNumber::problem_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("optional");
    QTest::addColumn<QString>("expected");

    QTest::newRow("too few digits") << "12345" << false << "A mobile number needs 10 digits. That has 5.";
    QTest::newRow("no digits") << "abc" << false << "A mobile number needs 10 digits. That has 0.";
    // Being optional excuses only a missing number. "abc" is an entry, so it is still refused.
    QTest::newRow("no digits, optional") << "abc" << true << "A mobile number needs 10 digits. That has 0.";
    QTest::newRow("too many digits") << "98765432101" << false << "A mobile number needs 10 digits. That has 11.";
    // The digits are 9112345, seven in number, so the 91 is not taken as a country code and is
    // counted.
    QTest::newRow("counts subscriber digits") << "+91 12345" << false << "A mobile number needs 10 digits. That has 7.";
    QTest::newRow("starts with 5") << "5876543210" << false
                                   << "A mobile number starts with 6, 7, 8 or 9. That one starts with 5.";
    // Twelve digits led by 91 shrink to 0876543210, which has the right length and then fails on
    // its first digit.
    QTest::newRow("starts with 0 after the country code")
        << "+91 0876543210" << false << "A mobile number starts with 6, 7, 8 or 9. That one starts with 0.";
    // Blank text counts as not entered, so the message asks for a number instead of reporting 0
    // digits.
    QTest::newRow("a single blank") << " " << false << "Enter the mobile number.";
    QTest::newRow("a single blank, optional") << " " << true << kNothing;
    QTest::newRow("empty") << "" << false << "Enter the mobile number.";
    QTest::newRow("written with plus, country code and blanks") << "+91 98765 43210" << false << kNothing;
    QTest::newRow("starts with 6") << "6000000000" << false << kNothing;
    QTest::newRow("trunk zero") << "09876543210" << false << kNothing;
}

void TestMobileNumber::problem() {
    QFETCH(QString, text);
    QFETCH(bool, optional);
    QFETCH(QString, expected);
    QCOMPARE(shown(mobileNumberProblem(text, optional)), expected);
    // isMobileNumber must agree with the required form of the check. Optional rows are left out
    // because a blank optional entry has no problem and yet is no mobile number.
    if (!optional)
        QCOMPARE(isMobileNumber(text), expected == kNothing);
}

// The text column of the table always holds a string, so std::nullopt is tested here. The first
// call also shows that a number is required by default.
void TestMobileNumber::absentText() {
    QCOMPARE(shown(mobileNumberProblem(std::nullopt)), QStringLiteral("Enter the mobile number."));
    QCOMPARE(shown(mobileNumberProblem(std::nullopt, true)), kNothing);
}

QTEST_GUILESS_MAIN(TestMobileNumber)
#include "test_mobile_number.moc"
