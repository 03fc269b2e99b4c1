/*
 * Checks how the words for a patient flag's severity and kind are read, printed and compared. Two
 * ways of reading are kept apart: parseFlagSeverity forgives case, outer blanks and some other
 * words and falls back to warning, while fromWire takes the exact wire word or yields nothing.
 * Table-driven tests come in pairs: Qt Test calls the _data method first to fill the rows, then
 * runs the method of the same name once per row. Results are compared as text, so one string
 * column can hold either a value's name or kNothing.
 */
#include "domain/patient_flag.h"

#include "domain/shown.h"
#include "domain/wire_word_cases.h"

#include <QSet>
#include <QTest>

using namespace qv::domain;
using qv::test::kNothing;
using qv::test::shown;

class TestPatientFlag : public QObject {
    Q_OBJECT

private slots:
    void parseFlagSeverity_data();
    void parseFlagSeverity();

    void severityWords();
    void kindWords();
    void fromWireIsExact_data();
    void fromWireIsExact();
};

void TestPatientFlag::parseFlagSeverity_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("critical");

    QTest::newRow("critical with spaces around") << "  critical "
                                                 << "FlagSeverity.critical" << true;
    QTest::newRow("CRITICAL") << "CRITICAL"
                              << "FlagSeverity.critical" << true;
    QTest::newRow("high") << "high"
                          << "FlagSeverity.critical" << true;
    QTest::newRow("HIGH") << "HIGH"
                          << "FlagSeverity.critical" << true;
    QTest::newRow("hIgH with a tab") << "\thIgH"
                                     << "FlagSeverity.critical" << true;
    QTest::newRow("Medium") << "Medium"
                            << "FlagSeverity.warning" << false;
    QTest::newRow("WARNING") << "WARNING"
                             << "FlagSeverity.warning" << false;
    QTest::newRow("low") << "low"
                         << "FlagSeverity.info" << false;
    QTest::newRow("INFO") << "INFO"
                          << "FlagSeverity.info" << false;
    // "Note" is what label() prints for info, yet reading it gives warning: labels are display
    // text and take the same fallback as a word that is not known.
    QTest::newRow("the label Note is not a wire word") << "Note"
                                                       << "FlagSeverity.warning" << false;
    QTest::newRow("empty") << ""
                           << "FlagSeverity.warning" << false;
    QTest::newRow("severe") << "severe"
                            << "FlagSeverity.warning" << false;
    // The whole word has to match. A prefix or substring test would find CRITICAL in here and
    // raise the flag to critical.
    QTest::newRow("critical inside a word") << "CRITICALLY"
                                            << "FlagSeverity.warning" << false;
}

void TestPatientFlag::parseFlagSeverity() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(bool, critical);
    // The qualified name is needed: inside this class a plain parseFlagSeverity would find the
    // test slot, which takes no argument.
    QCOMPARE(qv::domain::parseFlagSeverity(text).toString(), expected);
    // isCriticalFlag gets the same raw text, so it must agree with the parser on older words too:
    // "high" is critical in both.
    QCOMPARE(isCriticalFlag(text), critical);
}

void TestPatientFlag::severityWords() {
    QStringList wires;
    QStringList labels;
    for (FlagSeverity severity : FlagSeverity::values()) {
        wires << severity.wire();
        labels << severity.label();
        QVERIFY(qv::domain::parseFlagSeverity(severity.wire()) == severity);
    }
    // Comparing whole lists also fixes the order of values(), from the gravest to the mildest, and
    // the number of severities.
    QCOMPARE(wires, (QStringList{"CRITICAL", "WARNING", "INFO"}));
    QCOMPARE(labels, (QStringList{"Critical", "Warning", "Note"}));
    QCOMPARE(FlagSeverity(FlagSeverity::info).toString(), QStringLiteral("FlagSeverity.info"));
    // Three entries with info given twice must leave two, which needs qHash and == to agree.
    const QSet<FlagSeverity> set{FlagSeverity::info, FlagSeverity::critical, FlagSeverity::info};
    QCOMPARE(set.size(), 2);
}

void TestPatientFlag::kindWords() {
    QStringList wires;
    QStringList labels;
    QStringList names;
    for (PatientFlagKind kind : PatientFlagKind::values()) {
        wires << kind.wire();
        labels << kind.label();
        names << kind.toString();
    }
    QCOMPARE(wires, (QStringList{"CHRONIC", "ALLERGY", "ALERT", "OTHER"}));
    QCOMPARE(labels, (QStringList{"Chronic condition", "Allergy", "Alert", "Other"}));
    QCOMPARE(names, (QStringList{"PatientFlagKind.chronic", "PatientFlagKind.allergy", "PatientFlagKind.alert",
                                 "PatientFlagKind.other"}));
}

void TestPatientFlag::fromWireIsExact_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("severity");
    QTest::addColumn<QString>("kind");

    QTest::newRow("CRITICAL") << "CRITICAL"
                              << "FlagSeverity.critical" << kNothing;
    QTest::newRow("INFO") << "INFO"
                          << "FlagSeverity.info" << kNothing;
    QTest::newRow("ALLERGY") << "ALLERGY" << kNothing << "PatientFlagKind.allergy";
    QTest::newRow("OTHER") << "OTHER" << kNothing << "PatientFlagKind.other";
    // Near misses of both word lists go into one table, so each of them is tried against both
    // enums and must be refused by both.
    for (const auto& miss :
         qv::test::nearMisses(qv::test::wireNamesOf<FlagSeverity>() + qv::test::wireNamesOf<PatientFlagKind>()))
        QTest::newRow(miss.name.constData()) << miss.text << kNothing << kNothing;
    // parseFlagSeverity reads HIGH as critical, but the exact reader must not.
    QTest::newRow("an older severity word") << "HIGH" << kNothing << kNothing;
}

void TestPatientFlag::fromWireIsExact() {
    QFETCH(QString, text);
    QFETCH(QString, severity);
    QFETCH(QString, kind);
    QCOMPARE(shown(FlagSeverity::fromWire(text)), severity);
    QCOMPARE(shown(PatientFlagKind::fromWire(text)), kind);
    QCOMPARE(shown(PatientFlagKind::fromWire(std::nullopt)), kNothing);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestPatientFlag)
#include "test_patient_flag.moc"
