/*
 * Checks formatPatientCode, formatBillNumber and maskMobile against fixed inputs and the exact
 * text expected. Qt Test runs a slot ending in _data first, then calls its partner once per row,
 * where QFETCH reads the columns by name and type, so both must agree between the two. Refusals
 * are tested by catching RangeError and comparing its whole message, which makes the wording part
 * of the contract. The clinic code message is shared by the patient code and bill number tests.
 */
#include "domain/errors.h"
#include "domain/ids.h"

#include <QTest>

#include <limits>

using namespace qv::domain;

namespace {

QString bullets(int n) {
    return QString(n, QChar(0x2022));
}

// Ends in "got " because the refused code is appended exactly as it was given. The dash is not
// ASCII, hence fromUtf8.
const QString kClinicCodeMessage = QString::fromUtf8("clinic code must be 2–6 uppercase letters, got ");

} // namespace

class TestIds : public QObject {
    Q_OBJECT

private slots:
    void patientCode_data();
    void patientCode();
    void patientCodeRefused_data();
    void patientCodeRefused();

    void billNumber_data();
    void billNumber();
    void billNumberRefusesBadClinicCode();

    void maskMobile_data();
    void maskMobile();
};

void TestIds::patientCode_data() {
    QTest::addColumn<qint64>("sequence");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("expected");
    QTest::newRow("padded to six") << qint64(42) << "ABC"
                                   << "ABC-000042";
    QTest::newRow("shortest code, first patient") << qint64(1) << "AB"
                                                  << "AB-000001";
    QTest::newRow("exactly six digits") << qint64(999999) << "QV"
                                        << "QV-999999";
    // Six is a minimum width: 1234567 has seven digits and loses none.
    QTest::newRow("a million keeps every digit") << qint64(1234567) << "ABCDEF"
                                                 << "ABCDEF-1234567";
    QTest::newRow("largest sequence") << std::numeric_limits<qint64>::max() << "ZZ"
                                      << "ZZ-9223372036854775807";
}

void TestIds::patientCode() {
    QFETCH(qint64, sequence);
    QFETCH(QString, code);
    QFETCH(QString, expected);
    QCOMPARE(formatPatientCode(sequence, code), expected);
}

void TestIds::patientCodeRefused_data() {
    QTest::addColumn<qint64>("sequence");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const QString sequenceMessage = QStringLiteral("patient sequence must be a positive integer, got ");

    QTest::newRow("sequence zero") << qint64(0) << "ABC" << sequenceMessage + "0";
    // Both arguments are bad here, so expecting the sequence message fixes which check comes
    // first.
    QTest::newRow("sequence checked before the code") << qint64(0) << "a1" << sequenceMessage + "0";
    QTest::newRow("negative sequence") << qint64(-7) << "ABC" << sequenceMessage + "-7";
    QTest::newRow("smallest sequence") << std::numeric_limits<qint64>::min() << "ABC"
                                       << sequenceMessage + "-9223372036854775808";
    QTest::newRow("one letter") << qint64(1) << "A" << kClinicCodeMessage + "A";
    QTest::newRow("seven letters") << qint64(1) << "ABCDEFG" << kClinicCodeMessage + "ABCDEFG";
    QTest::newRow("lower case") << qint64(1) << "abc" << kClinicCodeMessage + "abc";
    QTest::newRow("digit") << qint64(1) << "A1" << kClinicCodeMessage + "A1";
    QTest::newRow("empty") << qint64(1) << "" << kClinicCodeMessage;
    // A pattern ending in "$" also matches just before a final line break, so this row demands a
    // match of the whole string.
    QTest::newRow("trailing line break") << qint64(1) << "ABC\n" << kClinicCodeMessage + "ABC\n";
    QTest::newRow("padded") << qint64(1) << " ABC" << kClinicCodeMessage + " ABC";
    // Ä is uppercase in Unicode, so a check such as QChar::isUpper would let it through; the
    // letters must be A to Z.
    QTest::newRow("non-ASCII capital") << qint64(1) << QString::fromUtf8("ÄBC") << kClinicCodeMessage + "ÄBC";
    QTest::newRow("fullwidth capitals") << qint64(1) << QString::fromUtf8("ＡＢ") << kClinicCodeMessage + "ＡＢ";
}

void TestIds::patientCodeRefused() {
    QFETCH(qint64, sequence);
    QFETCH(QString, code);
    QFETCH(QString, message);
    try {
        const QString patientCode = formatPatientCode(sequence, code);
        // Reached only when nothing was thrown. Without it, an input accepted by mistake would
        // pass the row unnoticed.
        QFAIL(qPrintable("accepted " + patientCode));
    } catch (const RangeError& error) {
        QCOMPARE(error.message(), message);
    }
}

void TestIds::billNumber_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<qint64>("year");
    QTest::addColumn<qint64>("sequence");
    QTest::addColumn<QString>("expected");
    QTest::newRow("padded to four") << "ABC" << qint64(2025) << qint64(7) << "ABC-2025-0007";
    QTest::newRow("exactly four digits") << "ABC" << qint64(2025) << qint64(9999) << "ABC-2025-9999";
    QTest::newRow("longer sequence kept whole") << "ABC" << qint64(2025) << qint64(12345) << "ABC-2025-12345";
    // Zero is formatted here, whereas formatPatientCode refuses it.
    QTest::newRow("sequence zero taken as given") << "QVCLIN" << qint64(2026) << qint64(0) << "QVCLIN-2026-0000";
}

void TestIds::billNumber() {
    QFETCH(QString, code);
    QFETCH(qint64, year);
    QFETCH(qint64, sequence);
    QFETCH(QString, expected);
    QCOMPARE(formatBillNumber(code, year, sequence), expected);
}

// Year and sequence are valid, so the code alone causes each refusal. "AB-C" contains the hyphen
// that separates the parts of a bill number.
void TestIds::billNumberRefusesBadClinicCode() {
    for (const QString& code : {QStringLiteral("A"), QStringLiteral("abc"), QStringLiteral("AB-C")}) {
        try {
            const QString number = formatBillNumber(code, 2025, 1);
            QFAIL(qPrintable("accepted " + number));
        } catch (const RangeError& error) {
            QCOMPARE(error.message(), kClinicCodeMessage + code);
        }
    }
}

void TestIds::maskMobile_data() {
    QTest::addColumn<QString>("mobile");
    QTest::addColumn<QString>("masked");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("no digits") << "call me"
                               << "";
    QTest::newRow("two digits") << "12" << bullets(2);
    QTest::newRow("three digits") << "123" << bullets(3);
    // The first two and the last three digits are shown, with n - 5 bullets between them. With
    // four digits the groups "12" and "234" overlap, and no bullet is left.
    QTest::newRow("four digits repeat the second") << "1234"
                                                   << "12 234";
    QTest::newRow("five digits, no bullet") << "12345"
                                            << "12 345";
    QTest::newRow("ten digits") << "9876543210"
                                << "98" + bullets(5) + " 210";
    // The country code gets no special treatment: 12 - 5 = 7 bullets, and the two leading digits
    // shown are 91.
    QTest::newRow("country code and ten digits") << "919876543210"
                                                 << "91" + bullets(7) + " 210";
    QTest::newRow("punctuation dropped") << "+91 (98765) 43-210"
                                         << "91" + bullets(7) + " 210";
    // Non-ASCII digits are neither shown nor counted.
    QTest::newRow("Devanagari digits dropped") << QString::fromUtf8("98७६543210") << "98" + bullets(3) + " 210";
}

void TestIds::maskMobile() {
    QFETCH(QString, mobile);
    QFETCH(QString, masked);
    // Qualified because the slot of the same name hides the free function inside the class.
    QCOMPARE(qv::domain::maskMobile(mobile), masked);
}

// Supplies a main() without a GUI application. The moc output is included below it because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestIds)
#include "test_ids.moc"
