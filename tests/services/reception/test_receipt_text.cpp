// The thermal receipt's text: the whole layout against a receipt written out by hand, the
// word filling, padded lines, the optional steps one at a time, and local dates.

#include "services/reception/receipt_text.h"

#include "receipt_golden.h"
#include "support/test_support.h"

#include <QtTest>

using namespace qv;
using namespace qv::services;
using domain::Paise;

namespace {

// In POSIX zone strings the offset is what must be added to local time to reach UTC, so the minus
// sign puts this zone east: local time is UTC plus 5:30.
const QByteArray kIndia = QByteArrayLiteral("IST-5:30");
// Five hours behind UTC, and four from the second Sunday of March to the first Sunday of November.
// In 2026 summer time starts on 8 March, so the cases on 3 March still use five hours.
const QByteArray kNewYork = QByteArrayLiteral("EST5EDT,M3.2.0,M11.1.0");

// The text must end in Z. Without it Qt reads the text as local time, and the instant would move
// with whichever zone is in force.
qint64 utcMs(const char* iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

// Empty parts are kept, so a text ending in a line break yields a last empty string. Tests that
// count lines from the end include it.
QStringList linesOf(const QString& text) {
    return text.split(QLatin1Char('\n'));
}

// A plain receipt without any optional part.
ReceiptData plainData() {
    // No age, gender, doctor or biller is set. optionalSteps relies on this: the patient line is
    // then exactly the code, and the biller line is exactly "Billed by " with its trailing blank.
    ReceiptData data;
    data.billNumber = QStringLiteral("SUN-2026-0001");
    data.at = qv::test::kGoldenAt;
    data.clinic.name = QStringLiteral("Sunrise");
    data.patient = {QStringLiteral("Asha"), QStringLiteral("SUN-0001"), std::nullopt, std::nullopt};
    data.subtotal = Paise(10000);
    data.total = Paise(10000);
    return data;
}

} // namespace

// Table-driven tests come in pairs: Qt Test runs the slot ending in _data first, then calls its
// partner once per row, and QFETCH reads columns by name and exact type. Whatever prints a date is
// called under a TimeZoneScope, because the renderer and the date formatter receive an instant but
// no zone; without the scope the result would depend on the machine's own zone.
class TestReceiptText : public QObject {
    Q_OBJECT

private slots:
    void goldenReceiptByteForByte() {
        const qv::test::TimeZoneScope zone(kIndia);
        const QString text = renderThermalReceipt(qv::test::goldenReceiptData());
        // Comparing lists first makes a failure name the first differing line. The byte comparison
        // after it is the strict one.
        QCOMPARE(linesOf(text), linesOf(qv::test::goldenReceiptText()));
        QCOMPARE(text.toUtf8(), qv::test::goldenReceiptText().toUtf8());
        QVERIFY(text.endsWith(QStringLiteral("signature.\n")));
        QVERIFY(!text.contains(QLatin1Char('\r')));
    }

    void wrapFillsWords_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        const QString w30(30, QLatin1Char('a'));
        const QString w12(12, QLatin1Char('b'));
        const QString w11(11, QLatin1Char('c'));
        const QString w43(43, QLatin1Char('x'));
        // One character over the width of 42, and still expected whole: a word is never split, it
        // just overruns its line.
        QTest::newRow("43-character word alone") << w43 << QStringList{w43};
        QTest::newRow("long word between short ones") << QStringLiteral("ab ") + w43 + QStringLiteral(" cd")
                                                      << QStringList{QStringLiteral("ab"), w43, QStringLiteral("cd")};
        // The joining blank counts: 30 + 1 + 12 is 43, one too many, while 30 + 1 + 11 in the next
        // row is exactly 42 and fits.
        QTest::newRow("30 + 12 on two lines") << w30 + QLatin1Char(' ') + w12 << QStringList{w30, w12};
        QTest::newRow("30 + 11 share 42") << w30 + QLatin1Char(' ') + w11 << QStringList{w30 + QLatin1Char(' ') + w11};
        QTest::newRow("blanks and breaks vanish")
            << QStringLiteral("  one\t\ttwo\r\n three  ") << QStringList{QStringLiteral("one two three")};
        QTest::newRow("Unicode white space splits")
            << QStringLiteral("a\u00A0b\u2003c\u3000d\u2028e\u0085f") << QStringList{QStringLiteral("a b c d e f")};
        QTest::newRow("zero-width space is no blank")
            << QStringLiteral("a\u200Bb c") << QStringList{QStringLiteral("a\u200Bb c")};
        QTest::newRow("only blanks") << QStringLiteral(" \t\u00A0 ") << QStringList{};
        QTest::newRow("empty") << QString() << QStringList{};
        // A character outside the Basic Multilingual Plane counts two: 22 + 1 + 20 is 43.
        const QString face = QStringLiteral("\U0001F600");
        // Ten faces take 20 UTF-16 units, so they move to the second line. Counted as ten
        // characters the sum would be 22 + 1 + 10 = 33, and everything would share one line.
        QTest::newRow("surrogate pairs count two")
            << QString(22, QLatin1Char('a')) + QLatin1Char(' ') + face.repeated(10) + QStringLiteral(" z")
            << QStringList{QString(22, QLatin1Char('a')), face.repeated(10) + QStringLiteral(" z")};
    }
    void wrapFillsWords() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QCOMPARE(wrap(text), lines);
    }

    void padPlacesRightEdge_data() {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<int>("blanks");
        // The blanks fill up to 42 columns: 7 + 14 characters leave 21.
        QTest::newRow("14-character bill number") << "Receipt"
                                                  << "SUN-2026-00001" << 21;
        // 20 + 22 already makes 42, yet one blank must still part the sides, so this line is 43
        // wide. Nothing is cut to make room.
        QTest::newRow("exactly full keeps one blank")
            << QString(20, QLatin1Char('l')) << QString(22, QLatin1Char('r')) << 1;
        QTest::newRow("too long runs past") << QString(30, QLatin1Char('l')) << QString(30, QLatin1Char('r')) << 1;
        // 8 + 5 characters leave 29. The rupee sign is three bytes in UTF-8, so a width measured
        // in bytes would give 27.
        QTest::newRow("rupee sign counts one") << "Subtotal" << QStringLiteral("\u20B90.01") << 29;
        QTest::newRow("empty sides") << QString() << QString() << 42;
    }
    void padPlacesRightEdge() {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(int, blanks);
        QCOMPARE(pad(left, right), left + QString(blanks, QLatin1Char(' ')) + right);
    }

    // Each case changes one thing of a plain receipt and names the lines it expects
    // between the rule after the patient block and "Billed by".
    void optionalSteps_data() {
        QTest::addColumn<int>("change");
        QTest::addColumn<QStringList>("middle");
        const QString rule(42, QLatin1Char('-'));
        const QString subtotal = QStringLiteral("Subtotal                           \u20B9100.00");
        const QString total = QStringLiteral("TOTAL PAID                         \u20B9100.00");
        // The two rules in a row are the one after the patient block and the one that closes the
        // item list, which is empty here. The number in the change column selects the matching
        // case in optionalSteps; 0 leaves the plain data alone.
        QTest::newRow("no lines, no discount, no mode") << 0 << QStringList{rule, rule, subtotal, total, rule};
        // The total stays at 100.00 although 1 paisa is taken off, because the receipt prints the
        // total it is given. A computed one would read 99.99.
        QTest::newRow("discount of 1 paisa")
            << 1
            << QStringList{rule,  rule, subtotal, QStringLiteral("Discount                           - \u20B90.01"),
                           total, rule};
        QTest::newRow("pay later") << 2 << QStringList{rule, rule, subtotal, total, QStringLiteral("PAY_LATER"), rule};
        QTest::newRow("free line prints no quantity")
            << 3
            << QStringList{rule, QStringLiteral("Advice"), QStringLiteral("Rest well"), rule, subtotal, total, rule};
        QTest::newRow("price without amount still prints")
            << 4
            << QStringList{rule,
                           QStringLiteral("Sample"),
                           QStringLiteral("  0 x \u20B95.00                          \u20B90.00"),
                           rule,
                           subtotal,
                           total,
                           rule};
        // The left side has 24 characters and the right side 21, together 45, so one blank is kept
        // and the line runs to 46. The amounts also pin the Indian digit grouping: three digits
        // before the point, then groups of two.
        QTest::newRow("quantity line past the edge keeps one blank")
            << 5
            << QStringList{rule,
                           QStringLiteral("Bulk"),
                           QStringLiteral("  123456 x \u20B912,34,567.89 \u20B91,52,41,48,13,427.84"),
                           rule,
                           subtotal,
                           total,
                           rule};
    }
    void optionalSteps() {
        QFETCH(int, change);
        QFETCH(QStringList, middle);
        const qv::test::TimeZoneScope zone(kIndia);
        ReceiptData data = plainData();
        switch (change) {
        case 1:
            data.discount = Paise(1);
            break;
        case 2:
            data.paymentMode = QStringLiteral("PAY_LATER");
            break;
        case 3:
            // Quantity 1 with price and amount both zero prints no quantity line. The uneven
            // blanks in the detail must come out as single ones, "Rest well".
            data.lines = {{QStringLiteral("Advice"), QStringLiteral("  Rest   well "), 1, Paise(0), Paise(0)}};
            break;
        case 4:
            // Amount and quantity are zero but the price is 500 paise, which is enough for the
            // quantity line to appear.
            data.lines = {{QStringLiteral("Sample"), std::nullopt, 0, Paise(500), Paise(0)}};
            break;
        case 5:
            // 123456 times 123456789 paise is 15241481342784 paise, far beyond 32 bits, so this
            // also shows that amounts keep their full size.
            data.lines = {{QStringLiteral("Bulk"), std::nullopt, 123456, Paise(123456789), Paise(15241481342784)}};
            break;
        default:
            break;
        }
        const QStringList lines = linesOf(renderThermalReceipt(data));
        // indexOf gives -1 for a missing line, which becomes 0 here, so the check below fails
        // cleanly instead of comparing a wrong slice.
        const qsizetype patientEnd = lines.indexOf(QStringLiteral("SUN-0001")) + 1;
        const qsizetype billedBy = lines.indexOf(QStringLiteral("Billed by "));
        QVERIFY(patientEnd > 0 && billedBy > patientEnd);
        QCOMPARE(lines.mid(patientEnd, billedBy - patientEnd), middle);
    }

    void headerAndFooterOfAPlainReceipt() {
        const qv::test::TimeZoneScope zone(kIndia);
        ReceiptData data = plainData();
        data.clinic.address = QStringLiteral("   ");
        data.clinic.phone = QString();
        // The clinic name is set as "Sunrise" but expected in capitals.
        const QStringList lines = linesOf(renderThermalReceipt(data));
        // A blank address prints nothing; an empty phone prints an empty line, then the
        // separating empty line.
        QCOMPARE(lines.mid(0, 4), (QStringList{QStringLiteral("SUNRISE"), QString(), QString(),
                                               QStringLiteral("Receipt                      SUN-2026-0001")}));
        QVERIFY(!lines.join(QLatin1Char('\n')).contains(QStringLiteral("Dr: ")));
        // The fourth line from the end is the biller, since the last entry is the empty string
        // after the final line break.
        QCOMPARE(lines.mid(lines.size() - 4),
                 (QStringList{QStringLiteral("Billed by "), QStringLiteral("This is a computer-generated receipt and"),
                              QStringLiteral("is valid without a physical signature."), QString()}));
        // The first footer line stops at 40 because the next word, "is", would bring it to 40 + 1
        // + 2 = 43.
        QCOMPARE(lines.at(lines.size() - 3).size(), 40);
        QCOMPARE(lines.at(lines.size() - 2).size(), 38);
    }

    void longHeaderValuesAreNotCut() {
        const qv::test::TimeZoneScope zone(kIndia);
        ReceiptData data = plainData();
        // All three values are single words wider than 42 columns, and each must appear whole on a
        // line of its own.
        data.clinic.name = QString(50, QLatin1Char('n'));
        data.clinic.phone = QString(45, QLatin1Char('9'));
        data.paymentMode = QString(44, QLatin1Char('M'));
        const QStringList lines = linesOf(renderThermalReceipt(data));
        QCOMPARE(lines.at(0), QString(50, QLatin1Char('N')));
        QCOMPARE(lines.at(1), QString(45, QLatin1Char('9')));
        QVERIFY(lines.contains(QString(44, QLatin1Char('M'))));
    }

    void patientLineParts_data() {
        QTest::addColumn<QVariant>("age");
        QTest::addColumn<QVariant>("gender");
        QTest::addColumn<QString>("line");
        QTest::newRow("code alone") << QVariant() << QVariant() << "P-1";
        // Age 0 is a given age and must print; only an absent age is left out.
        QTest::newRow("age 0") << QVariant(qint64(0)) << QVariant() << QStringLiteral("P-1 \u00B7 0 years");
        // The gender prints with a capital first letter and the rest in lower case, whatever the
        // case of the stored text.
        QTest::newRow("age 1 and male") << QVariant(qint64(1)) << QVariant(QStringLiteral("MALE"))
                                        << QStringLiteral("P-1 \u00B7 1 years \u00B7 Male");
        QTest::newRow("lower-case gender")
            << QVariant() << QVariant(QStringLiteral("female")) << QStringLiteral("P-1 \u00B7 Female");
        QTest::newRow("empty gender") << QVariant(qint64(40)) << QVariant(QString())
                                      << QStringLiteral("P-1 \u00B7 40 years");
    }
    void patientLineParts() {
        QFETCH(QVariant, age);
        QFETCH(QVariant, gender);
        QFETCH(QString, line);
        ReceiptPatient patient{QStringLiteral("Asha"), QStringLiteral("P-1"), std::nullopt, std::nullopt};
        // An invalid QVariant stands for "not given" and leaves the optional empty. The empty
        // gender row holds a valid QVariant with an empty string, so it does reach patientLine as
        // a present but empty value.
        if (age.isValid())
            patient.ageYears = age.toLongLong();
        if (gender.isValid())
            patient.gender = gender.toString();
        QCOMPARE(patientLine(patient), line);
    }

    void receiptDates_data() {
        QTest::addColumn<QByteArray>("tz");
        QTest::addColumn<QString>("utc");
        QTest::addColumn<QString>("printed");
        QTest::newRow("India, afternoon") << kIndia << "2026-03-03T08:35:00Z"
                                          << "3 March 2026 at 02:05 pm";
        QTest::newRow("India, morning") << kIndia << "2026-11-12T04:00:00Z"
                                        << "12 November 2026 at 09:30 am";
        // 18:35 plus 5:30 passes midnight, so the day moves to the 5th and the hour is written 12,
        // not 00. The day has no leading zero, while the hour has one.
        QTest::newRow("India, hour after midnight") << kIndia << "2026-01-04T18:35:00Z"
                                                    << "5 January 2026 at 12:05 am";
        QTest::newRow("India, hour after noon") << kIndia << "2026-07-09T06:30:00Z"
                                                << "9 July 2026 at 12:00 pm";
        QTest::newRow("India, 23:59") << kIndia << "2026-12-31T18:29:00Z"
                                      << "31 December 2026 at 11:59 pm";
        QTest::newRow("New York, same instant as the afternoon") << kNewYork << "2026-03-03T08:35:00Z"
                                                                 << "3 March 2026 at 03:35 am";
        // Four hours behind in summer: 04:07 becomes 00:07. With the winter offset it would be
        // 23:07 on 31 July.
        QTest::newRow("New York, summer time") << kNewYork << "2026-08-01T04:07:00Z"
                                               << "1 August 2026 at 12:07 am";
        QTest::newRow("New York, midnight in summer time") << kNewYork << "2026-05-20T04:00:00Z"
                                                           << "20 May 2026 at 12:00 am";
    }
    void receiptDates() {
        QFETCH(QByteArray, tz);
        QFETCH(QString, utc);
        QFETCH(QString, printed);
        const qv::test::TimeZoneScope zone(tz);
        QCOMPARE(formatReceiptDate(utcMs(utc.toLatin1().constData())), printed);
    }

    void sameInstantDiffersAcrossZones() {
        QString india;
        QString newYork;
        {
            // Each scope has its own block so that the first zone is given up before the second is
            // set.
            const qv::test::TimeZoneScope zone(kIndia);
            india = renderThermalReceipt(qv::test::goldenReceiptData());
        }
        {
            const qv::test::TimeZoneScope zone(kNewYork);
            newYork = renderThermalReceipt(qv::test::goldenReceiptData());
        }
        QVERIFY(india != newYork);
        // The line breaks on both sides prove that the date fills a line of its own.
        QVERIFY(newYork.contains(QStringLiteral("\n3 March 2026 at 03:35 am\n")));
    }
};

// Runs the tests under a QCoreApplication, with no GUI. The moc file is included below because the
// Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestReceiptText)
#include "test_receipt_text.moc"
