// The family card: who else is registered on the consulting patient's number, their flags,
// and its two actions.

#include "screens/family_card.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace qv;
using namespace qv::screens;
using services::PatientFlagSummary;
using services::PatientSummary;

namespace {

// The test chooses only id, name and flags. The code follows the id, so "3" gives "SUN-3", and the
// mobile is the same for each patient built here.
PatientSummary patient(const QString& id, const QString& name, QList<PatientFlagSummary> flags = {}) {
    PatientSummary summary;
    summary.id = id;
    summary.name = name;
    summary.patientCode = QStringLiteral("SUN-") + id;
    summary.mobile = QStringLiteral("+91 98765 43210");
    summary.flags = std::move(flags);
    return summary;
}

// Type and the closing true are fixed, leaving id, label and severity to the caller. The values
// are matched by position, so their order must follow the member order of PatientFlagSummary.
PatientFlagSummary flag(const QString& id, const QString& label, const QString& severity) {
    return PatientFlagSummary{id, QStringLiteral("ALLERGY"), label, severity, true};
}

// Stands in for the lookup and the two actions and records what the card passes to them. The
// callbacks point back into this object, so it must outlive the card; the tests declare it first
// for that reason.
struct Asked {
    QStringList numbers;
    QList<PatientSummary> answer;
    QList<PatientSummary> consulted;
    QStringList added;
    // Each call notes the number and returns a copy of answer as it is at that moment, so a test
    // can assign a new answer between two refreshes.
    OthersOnNumber others() {
        return [this](const QString& mobile) {
            numbers << mobile;
            return answer;
        };
    }
};

} // namespace

class TestFamilyCard : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            ui::qvInstallTheme(*app);
    }

    void noMobileNoCard() {
        Asked asked;
        FamilyCard card(QString(), QStringLiteral("Asha"), asked.others(), nullptr, nullptr);
        card.refresh();
        // An empty mobile must not reach the lookup, neither from the constructor nor from the
        // explicit refresh.
        QVERIFY(asked.numbers.isEmpty());
        QVERIFY(card.isHidden());
        // Either form of taking no height passes: a size hint of zero or less, or a maximum height
        // of zero.
        QCOMPARE(card.sizeHint().height() <= 0 || card.maximumHeight() == 0, true);
    }

    void listsOthersAndPassesTheStoredMobile() {
        Asked asked;
        // The answer includes the consulting patient, as a lookup by number may. Three come back
        // and two stay listed, because only id 1 has exactly the name given to the card.
        asked.answer = {patient(QStringLiteral("1"), QStringLiteral("Asha Verma")),
                        patient(QStringLiteral("2"), QStringLiteral("ASHA VERMA")),
                        patient(QStringLiteral("3"), QStringLiteral("Ravi Verma"))};
        FamilyCard card(
            QStringLiteral("+91 98765 43210"), QStringLiteral("Asha Verma"), asked.others(),
            [&asked](const PatientSummary& p) { asked.consulted << p; },
            [&asked](const QString& mobile) { asked.added << mobile; });
        // No refresh has been called here, so this one lookup comes from construction. The number
        // arrives with its prefix and spaces untouched.
        QCOMPARE(asked.numbers, QStringList{QStringLiteral("+91 98765 43210")});
        // The exact name is the consulting patient; the same name in other capitals is not.
        QCOMPARE(card.listed().size(), 2);
        QCOMPARE(card.listed()[0].name, QStringLiteral("ASHA VERMA"));
        QCOMPARE(card.listed()[1].name, QStringLiteral("Ravi Verma"));
        // The object name ends in the patient's id, so this is Ravi Verma's button, whatever his
        // place in the list.
        card.findChild<QPushButton*>(QStringLiteral("family-consult-3"))->click();
        QCOMPARE(asked.consulted.size(), 1);
        QCOMPARE(asked.consulted[0].id, QStringLiteral("3"));
        card.findChild<QPushButton*>(QStringLiteral("family-add"))->click();
        QCOMPARE(asked.added, QStringList{QStringLiteral("+91 98765 43210")});
    }

    void redrawsOnlyOnANewAnswer() {
        Asked asked;
        asked.answer = {patient(QStringLiteral("3"), QStringLiteral("Ravi Verma"))};
        FamilyCard card(QStringLiteral("9876543210"), QStringLiteral("Asha"), asked.others(), nullptr, nullptr);
        // The pointer is kept so that the same widget can be recognised after the refresh.
        QWidget* line = card.findChild<QWidget*>(QStringLiteral("family-3"));
        QVERIFY(line != nullptr);
        card.refresh();
        // One lookup from the constructor and one from the refresh: the card did ask again, and it
        // was the equal answer that left the line alone.
        QCOMPARE(asked.numbers.size(), 2);
        QCOMPARE(card.findChild<QWidget*>(QStringLiteral("family-3")), line);
        asked.answer = {};
        card.refresh();
        // No event loop runs after the refresh, so the old line must stop being a child of the
        // card at once; one that merely waited for deletion would still be found.
        QCOMPARE(card.findChild<QWidget*>(QStringLiteral("family-3")), nullptr);
        QCOMPARE(card.findChild<QLabel*>(QStringLiteral("family-none"))->text(),
                 QStringLiteral("Nobody else is registered on this number yet."));
    }

    void flagSeverity_data() {
        QTest::addColumn<QString>("severity");
        QTest::addColumn<bool>("severe");
        QTest::newRow("CRITICAL") << QStringLiteral("CRITICAL") << true;
        QTest::newRow("HIGH reads as critical") << QStringLiteral("HIGH") << true;
        QTest::newRow("MEDIUM") << QStringLiteral("MEDIUM") << false;
        // A word outside the known ones is not severe, even when it contains "SEVERE".
        QTest::newRow("unknown word") << QStringLiteral("SEVERE-ISH") << false;
    }
    void flagSeverity() {
        QFETCH(QString, severity);
        QFETCH(bool, severe);
        Asked asked;
        asked.answer = {patient(QStringLiteral("3"), QStringLiteral("Ravi"),
                                {flag(QStringLiteral("f"), QStringLiteral("Sulfa"), severity)})};
        FamilyCard card(QStringLiteral("9876543210"), QStringLiteral("Asha"), asked.others(), nullptr, nullptr);
        // One patient with one flag must give exactly one chip, which makes chips[0] the flag
        // under test.
        const auto chips = card.findChildren<ui::QvFlagChip*>();
        QCOMPARE(chips.size(), 1);
        QCOMPARE(chips[0]->severe(), severe);
    }

    void storedTextsArePlain() {
        Asked asked;
        asked.answer = {patient(QStringLiteral("3"), QStringLiteral("<b>Ravi</b>"))};
        FamilyCard card(QStringLiteral("<i>98765</i>"), QStringLiteral("Asha"), asked.others(), nullptr, nullptr);
        QStringList shown;
        for (QLabel* label : card.findChildren<QLabel*>()) {
            if (label->text().contains(u'<')) {
                // A QLabel left at its default format would detect the tags and render them, so
                // the format has to be set explicitly.
                QCOMPARE(label->textFormat(), Qt::PlainText);
                shown << label->text();
            }
        }
        // Without this count the loop would also pass if no label matched. The two expected are
        // the name and the number, both given with tags.
        QCOMPARE(shown.size(), 2);
    }

    void withoutActionsNoButtons() {
        Asked asked;
        asked.answer = {patient(QStringLiteral("3"), QStringLiteral("Ravi"))};
        // Both actions are null, so no button may appear even though a patient is listed.
        FamilyCard card(QStringLiteral("9876543210"), QStringLiteral("Asha"), asked.others(), nullptr, nullptr);
        QVERIFY(card.findChildren<QPushButton*>().isEmpty());
    }

    // Only draws pictures and compares nothing: one card with a HIGH and a MEDIUM flag and a name
    // holding tags, then one with nobody listed.
    void pictures() {
        Asked asked;
        asked.answer = {patient(QStringLiteral("2"), QStringLiteral("Ravi Verma"),
                                {flag(QStringLiteral("f1"), QStringLiteral("Penicillin"), QStringLiteral("HIGH")),
                                 flag(QStringLiteral("f2"), QStringLiteral("Asthma"), QStringLiteral("MEDIUM"))}),
                        patient(QStringLiteral("3"), QStringLiteral("Meera Verma <b>bold?</b>"))};
        auto noop = [](const PatientSummary&) {};
        FamilyCard card(QStringLiteral("9876543210"), QStringLiteral("Asha Verma"), asked.others(), noop,
                        [](const QString&) {});
        test::savePicture(&card, QStringLiteral("family-card"), QSize(640, 240));
        Asked nobody;
        // The consult action is null and the add action is set, so the two can be given
        // independently.
        FamilyCard empty(QStringLiteral("9876543210"), QStringLiteral("Asha Verma"), nobody.others(), nullptr,
                         [](const QString&) {});
        test::savePicture(&empty, QStringLiteral("family-card-nobody"), QSize(640, 140));
    }
};

QTEST_MAIN(TestFamilyCard)
#include "test_family_card.moc"
