#include "domain/person_name.h"

#include "domain/shown.h"

#include <QTest>

using namespace qv::domain;
using qv::test::kNothing;
using qv::test::shown;

class TestPersonName : public QObject {
    Q_OBJECT

private slots:
    void problem_data();
    void problem();
    void absentTextNeedsEntering();
};

void TestPersonName::problem_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("noun");
    QTest::addColumn<QString>("expected");

    const QString fullName = QStringLiteral("Full name");
    QTest::newRow("empty") << "" << fullName << "Enter the full name.";
    QTest::newRow("only blanks") << " \t " << fullName << "Enter the full name.";
    QTest::newRow("one letter inside blanks")
        << "  A " << fullName << QString::fromUtf8("That full name looks too short — please check it.");
    QTest::newRow("one digit") << "7"
                               << "Clinic name"
                               << QString::fromUtf8("That clinic name looks too short — please check it.");
    // One character outside the Basic Multilingual Plane is two UTF-16 code units: not too
    // short, and a letter.
    QTest::newRow("one non-BMP letter") << QString::fromUtf8("\U0001D400") << fullName << kNothing;
    QTest::newRow("one non-BMP symbol") << QString::fromUtf8("\U0001F600") << fullName
                                        << "A full name needs letters in it, not only numbers.";
    QTest::newRow("digits only") << "12345" << fullName << "A full name needs letters in it, not only numbers.";
    QTest::newRow("punctuation only") << "- . -" << fullName << "A full name needs letters in it, not only numbers.";
    QTest::newRow("non-ASCII digits only")
        << QString::fromUtf8("१२३") << fullName << "A full name needs letters in it, not only numbers.";
    QTest::newRow("letters with a digit") << "Ravi 2" << fullName << kNothing;
    QTest::newRow("Devanagari") << QString::fromUtf8("रवि कुमार") << fullName << kNothing;
    QTest::newRow("Tamil with combining marks") << QString::fromUtf8("கீதா") << fullName << kNothing;
    QTest::newRow("two letters") << "Al" << fullName << kNothing;
    QTest::newRow("noun already lower case") << ""
                                             << "clinic name"
                                             << "Enter the clinic name.";
}

void TestPersonName::problem() {
    QFETCH(QString, text);
    QFETCH(QString, noun);
    QFETCH(QString, expected);
    QCOMPARE(shown(personNameProblem(text, noun)), expected);
}

void TestPersonName::absentTextNeedsEntering() {
    QCOMPARE(shown(personNameProblem(std::nullopt, QStringLiteral("Full name"))),
             QStringLiteral("Enter the full name."));
}

QTEST_GUILESS_MAIN(TestPersonName)
#include "test_person_name.moc"
