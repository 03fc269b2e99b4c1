// The consultation page: opening, autosave, signing and its checks, amendments and paid
// visits, the layouts by width, its keys, and callbacks that fail or finish after the page
// has gone.

#include "screens/consultation_fixture.h"
#include "screens/history_table.h"
#include "screens/next_visit_picker.h"
#include "screens/patient_file_panel.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/form_inputs.h"

#include <QCalendarWidget>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

using namespace qv;
using namespace qv::screens;
using services::PrescribedLine;
using test::ConsultationHost;
using test::ConsultationWindow;

namespace {

ConsultationValues draftValues() {
    ConsultationValues values;
    values.patient = test::consultingPatient();
    values.visit = domain::DraftVisit();
    return values;
}

ConsultationValues signedValues(bool paid) {
    ConsultationValues values = draftValues();
    values.visit = domain::SignedVisit(1'773'100'000'000, 60);
    values.paid = paid;
    values.diagnosis = QStringLiteral("Viral fever");
    values.suggestedAmountPaise = 50000;
    return values;
}

QPlainTextEdit* editor(const ConsultationWindow& w, const char* key) {
    return w.find<QPlainTextEdit>(QStringLiteral("field-") + QLatin1String(key));
}

QPushButton* signButton(const ConsultationWindow& w) {
    return w.find<QPushButton>(QStringLiteral("sign-button"));
}

void typeInto(QWidget* field, const QString& text) {
    field->setFocus();
    QTest::keyClicks(field, text);
}

// The panel of the dialog on top, when it is one of the page's questions.
QWidget* question(const ConsultationWindow& w) {
    for (QWidget* panel : w.window->findChildren<QWidget*>(QStringLiteral("consult-confirm")))
        if (panel->isVisible())
            return panel;
    return nullptr;
}

QString questionTitle(const ConsultationWindow& w) {
    QWidget* panel = question(w);
    return panel ? panel->findChild<QLabel*>(QStringLiteral("consult-confirm-title"))->text() : QString();
}

void answer(const ConsultationWindow& w, const char* key) {
    QWidget* panel = question(w);
    QVERIFY(panel != nullptr);
    auto* button = panel->findChild<QPushButton*>(QLatin1String(key));
    QVERIFY(button != nullptr);
    button->click();
    QCoreApplication::processEvents();
}

services::PatientRecord recordFor(const QString& name) {
    services::PatientRecord record;
    record.summary.id = QStringLiteral("p-1");
    record.summary.name = name;
    record.summary.patientCode = QStringLiteral("SUN-0042");
    record.summary.mobile = QStringLiteral("9876543210");
    record.summary.ageYears = 34;
    record.summary.gender = QStringLiteral("F");
    record.summary.flags = {{QStringLiteral("f-1"), QStringLiteral("ALLERGY"), QStringLiteral("Penicillin"),
                             QStringLiteral("CRITICAL"), true}};
    services::VisitEntry visit;
    visit.id = QStringLiteral("v-0");
    visit.at = 1'772'500'000'000;
    visit.doctorUserId = QStringLiteral("u-doc");
    visit.status = QStringLiteral("SIGNED");
    visit.diagnosis = QStringLiteral("Seasonal cold");
    visit.vitals = QStringLiteral("BP 120/80");
    visit.tokenNumber = 4;
    visit.lines = {PrescribedLine{
        .medicine = QStringLiteral("Cetirizine 10mg"), .timing = QStringLiteral("0-0-1"), .durationDays = 5}};
    record.visits << visit;
    return record;
}

} // namespace

class TestConsultationScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TimeZoneScope> m_zone;

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        m_zone = std::make_unique<test::TimeZoneScope>("Asia/Kolkata");
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            ui::qvInstallTheme(*app);
    }
    void cleanupTestCase() { m_zone.reset(); }

    void amountText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<qint64>>("paise");
        const std::optional<qint64> none;
        QTest::newRow("empty") << QString() << none;
        QTest::newRow("lone point") << QStringLiteral(".") << none;
        QTest::newRow("blank") << QStringLiteral("  ") << none;
        QTest::newRow("negative") << QStringLiteral("-5") << none;
        QTest::newRow("exponent") << QStringLiteral("1e3") << none;
        QTest::newRow("two points") << QStringLiteral("1.2.3") << none;
        QTest::newRow("zero") << QStringLiteral("0") << std::optional<qint64>(0);
        QTest::newRow("zero with decimals") << QStringLiteral("0.00") << std::optional<qint64>(0);
        QTest::newRow("half rupee") << QStringLiteral("12.5") << std::optional<qint64>(1250);
        QTest::newRow("trailing point") << QStringLiteral("12.") << std::optional<qint64>(1200);
        QTest::newRow("leading point") << QStringLiteral(".5") << std::optional<qint64>(50);
        // Each of these times 100 in binary floating point falls just under the whole paisa.
        QTest::newRow("0.29") << QStringLiteral("0.29") << std::optional<qint64>(29);
        QTest::newRow("0.57") << QStringLiteral("0.57") << std::optional<qint64>(57);
        QTest::newRow("1.13") << QStringLiteral("1.13") << std::optional<qint64>(113);
        QTest::newRow("4.35") << QStringLiteral("4.35") << std::optional<qint64>(435);
        QTest::newRow("1.15") << QStringLiteral("1.15") << std::optional<qint64>(115);
        QTest::newRow("eight whole digits") << QStringLiteral("99999999.99") << std::optional<qint64>(9999999999);
        QTest::newRow("trimmed") << QStringLiteral(" 500 ") << std::optional<qint64>(50000);
        QTest::newRow("third decimal rounds up") << QStringLiteral("2.345") << std::optional<qint64>(235);
        QTest::newRow("third decimal rounds down") << QStringLiteral("2.344") << std::optional<qint64>(234);
    }
    void amountText() {
        QFETCH(QString, text);
        QFETCH(std::optional<qint64>, paise);
        QCOMPARE(readAmountPaise(text), paise);
    }

    void amountShownAtOpening_data() {
        QTest::addColumn<std::optional<qint64>>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("whole rupees") << std::optional<qint64>(50000) << QStringLiteral("500");
        QTest::newRow("with paise") << std::optional<qint64>(12345) << QStringLiteral("123.45");
        QTest::newRow("one paisa") << std::optional<qint64>(1) << QStringLiteral("0.01");
        QTest::newRow("ten paise") << std::optional<qint64>(10) << QStringLiteral("0.10");
        QTest::newRow("zero") << std::optional<qint64>(0) << QString();
        QTest::newRow("none") << std::optional<qint64>() << QString();
    }
    void amountShownAtOpening() {
        QFETCH(std::optional<qint64>, stored);
        QFETCH(QString, shown);
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = true;
        values.suggestedAmountPaise = stored;
        ConsultationWindow w(std::move(values), host);
        QCOMPARE(w.find<QLineEdit>(QStringLiteral("field-amount"))->text(), shown);
        // What the field shows reads back as what was stored.
        if (stored && *stored > 0)
            QCOMPARE(readAmountPaise(shown), stored);
    }

    void wordsOfTheHeader() {
        const QList<std::pair<QString, QString>> ages{{QStringLiteral("1y 2m"), QStringLiteral("1 year 2 months")},
                                                      {QStringLiteral("0y 3m"), QStringLiteral("3 months")},
                                                      {QStringLiteral("2y 0m"), QStringLiteral("2 years")},
                                                      {QStringLiteral("0y 0m"), QStringLiteral("0 months")},
                                                      {QStringLiteral("34y"), QStringLiteral("34 years")},
                                                      {QStringLiteral("5m"), QStringLiteral("5 months")},
                                                      {QStringLiteral("1 y"), QStringLiteral("1 year")},
                                                      {QStringLiteral("newborn"), QStringLiteral("newborn")}};
        for (const auto& [label, words] : ages)
            QCOMPARE(ageInWords(label), words);
        const QList<std::pair<std::optional<QString>, std::optional<QString>>> sexes{
            {QStringLiteral("M"), QStringLiteral("Male")},  {QStringLiteral(" female "), QStringLiteral("Female")},
            {QStringLiteral("o"), QStringLiteral("Other")}, {QStringLiteral("tRANS"), QStringLiteral("Trans")},
            {QStringLiteral("  "), std::nullopt},           {std::nullopt, std::nullopt}};
        for (const auto& [gender, words] : sexes)
            QCOMPARE(sexInWords(gender), words);
        QCOMPARE(dayInWords(QStringLiteral("2026-03-05")), QStringLiteral("5 Mar 2026"));
        QCOMPARE(dayInWords(QStringLiteral("2026-12-31")), QStringLiteral("31 Dec 2026"));
    }

    void openingFillsTheFieldsWithoutAnEdit() {
        ConsultationHost host;
        *host.lines = {PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("Paracetamol 650"),
                                                             .timing = QStringLiteral("1-0-1"),
                                                             .durationDays = 3,
                                                             .meal = QStringLiteral("AFTER_FOOD")}),
                       PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("  ")}),
                       PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("ORS")})};
        ConsultationValues values = draftValues();
        values.diagnosis = QStringLiteral("Fever");
        values.vitals = QStringLiteral("Temp 101F");
        values.notes = QStringLiteral("Review in 3 days");
        values.followUpDate = QStringLiteral("2026-03-13");
        ConsultationWindow w(std::move(values), host);
        QCOMPARE(editor(w, "symptoms")->toPlainText(), QStringLiteral("Fever"));
        QCOMPARE(editor(w, "test-results")->toPlainText(), QStringLiteral("Temp 101F"));
        QCOMPARE(editor(w, "notes")->toPlainText(), QStringLiteral("Review in 3 days"));
        QCOMPARE(editor(w, "prescription")->toPlainText(),
                 QStringLiteral("Paracetamol 650 — 1-0-1 after food, 3 days\nORS"));
        QCOMPARE(w.page->nextVisit(), std::optional<QString>(QStringLiteral("2026-03-13")));
        QCOMPARE(w.find<QLabel>(QStringLiteral("consult-said"))->text(), QStringLiteral("Fever since two days"));
        QCOMPARE(w.find<QLabel>(QStringLiteral("consult-date"))->text(), QStringLiteral("10 Mar 2026"));
        QVERIFY(w.find<QLabel>(QStringLiteral("consult-status"))->isHidden());
        QCOMPARE(static_cast<QWidget*>(editor(w, "symptoms")), QApplication::focusWidget());
        w.advance(5000);
        QCOMPARE(host.began, 0);
        QVERIFY(host.drafts.isEmpty());
    }

    void autosaveStoresOnce800msAfterTheLastKey() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        typeInto(editor(w, "symptoms"), QStringLiteral("Cou"));
        QCOMPARE(host.began, 1);
        QCOMPARE(w.page->statusText(), QStringLiteral("Saving…"));
        w.advance(500);
        typeInto(editor(w, "symptoms"), QStringLiteral("gh"));
        w.advance(799);
        QVERIFY(host.drafts.isEmpty());
        w.advance(1);
        QCOMPARE(host.drafts.size(), 1);
        QCOMPARE(host.began, 1);
        const DraftValues& stored = host.drafts[0].values;
        QCOMPARE(stored.diagnosis, QStringLiteral("Cough"));
        QCOMPARE(stored.chiefComplaint, std::optional<QString>(QStringLiteral("Fever since two days")));
        QCOMPARE(stored.suggestedAmountPaise, std::optional<qint64>());
        QCOMPARE(w.page->statusText(), QStringLiteral("Saving…"));
        host.drafts[0].done();
        QCOMPARE(w.page->statusText(), QStringLiteral("Saved"));
        QCOMPARE(w.find<QLabel>(QStringLiteral("consult-status"))->text(), QStringLiteral("Saved"));
    }

    void prescriptionTravelsWithTheDraft() {
        ConsultationHost host;
        *host.lines = {PrescriptionLine::from(PrescribedLine{
            .medicine = QStringLiteral("Azithromycin 500"), .timing = QStringLiteral("1-0-0"), .durationDays = 3})};
        ConsultationWindow w(draftValues(), host);
        QPlainTextEdit* prescription = editor(w, "prescription");
        prescription->moveCursor(QTextCursor::End);
        prescription->setFocus();
        QTest::keyClick(prescription, Qt::Key_Return);
        QTest::keyClicks(prescription, QStringLiteral("Steam inhalation"));
        w.advance(800);
        QCOMPARE(host.drafts.size(), 1);
        // The untouched line keeps its structure; the new one is bare.
        const QList<PrescribedLine> expected{PrescribedLine{.medicine = QStringLiteral("Azithromycin 500"),
                                                            .timing = QStringLiteral("1-0-0"),
                                                            .durationDays = 3},
                                             PrescribedLine{.medicine = QStringLiteral("Steam inhalation")}};
        QCOMPARE(host.drafts[0].lines, expected);
        QCOMPARE(host.storedLines(), expected);
    }

    void aStoreEndingAfterANewerEditLeavesSaving() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        typeInto(editor(w, "notes"), QStringLiteral("a"));
        w.advance(800);
        QCOMPARE(host.drafts.size(), 1);
        typeInto(editor(w, "notes"), QStringLiteral("b"));
        host.drafts[0].done();
        QCOMPARE(w.page->statusText(), QStringLiteral("Saving…"));
        w.advance(800);
        QCOMPARE(host.drafts.size(), 2);
        host.drafts[1].done();
        QCOMPARE(w.page->statusText(), QStringLiteral("Saved"));
        QCOMPARE(host.drafts[1].values.notes, QStringLiteral("ab"));
    }

    void aFailedAutosaveSaysSo() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        typeInto(editor(w, "symptoms"), QStringLiteral("x"));
        w.advance(800);
        host.drafts[0].fail();
        QCOMPARE(w.page->statusText(),
                 ui::humanError(QStringLiteral("disk I/O error"), QStringLiteral("save the draft")));
        QVERIFY(w.page->statusText() != QStringLiteral("Saving…"));
        QVERIFY(!w.page->busy());
    }

    // A draft the service refuses for a text past its bound says which box and which bound,
    // in the service's own sentence, not a general failure.
    void aRefusedDraftNamesTheBoxAndItsBound() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        typeInto(editor(w, "notes"), QStringLiteral("x"));
        w.advance(800);
        const QString sentence = QStringLiteral("The medicine is too long: keep it to 300 characters.");
        host.drafts[0].refuse(services::CounterError(400, QStringLiteral("TOO_LONG"), sentence));
        QCOMPARE(w.page->statusText(), sentence);
        QVERIFY(!w.page->busy());
    }

    // A text past its bound cannot be stored: every draft store keeps what was stored for it
    // before, with everything else typed; leaving names it; signing refuses it before any
    // question, with the cursor in it; shortening it mends all of it.
    void aTextPastItsBound_data() {
        QTest::addColumn<QString>("field");    // the editor holding the long text
        QTest::addColumn<bool>("amending");    // a signed visit rather than a draft
        QTest::addColumn<QString>("sentence"); // when leaving
        QTest::addColumn<QString>("refusal");  // when signing
        const QString rule = QStringLiteral("The %1 field is too long: keep it to 4000 characters.");
        QTest::newRow("notes, and no medicine")
            << "notes" << false << "The notes are 68 characters over their limit and cannot be saved."
            << rule.arg("notes");
        QTest::newRow("symptoms") << "symptoms" << false
                                  << "The symptoms are 1 character over their limit and cannot be saved."
                                  << rule.arg("symptoms");
        QTest::newRow("test results") << "test-results" << false
                                      << "The test results are 68 characters over their limit and cannot be saved."
                                      << rule.arg("test results");
        QTest::newRow("a prescription line")
            << "prescription" << false
            << "Line 2 of the prescription is 12 characters over its limit and cannot be saved."
            << "The medicine is too long: keep it to 300 characters.";
        QTest::newRow("notes of an amendment") << "notes" << true << QString() << rule.arg("notes");
    }
    void aTextPastItsBound() {
        QFETCH(QString, field);
        QFETCH(bool, amending);
        QFETCH(QString, sentence);
        QFETCH(QString, refusal);
        ConsultationHost host;
        ConsultationValues values = amending ? signedValues(false) : draftValues();
        values.diagnosis = QStringLiteral("Fever");
        values.vitals = QStringLiteral("BP 120/80");
        values.notes = QStringLiteral("Rest");
        const bool noMedicine = field == QStringLiteral("notes") && !amending;
        *host.lines = {};
        if (!noMedicine)
            *host.lines = {PrescriptionLine(QStringLiteral("Paracetamol 650"))};
        ConsultationWindow w(std::move(values), host);
        QPlainTextEdit* edit = editor(w, field.toLatin1().constData());
        QString longText;
        if (field == QStringLiteral("prescription")) {
            longText = QStringLiteral("Paracetamol 650\n") + QString(312, QLatin1Char('m'));
        } else {
            const QString words = QStringLiteral("Advised rest and fluids; review if the fever persists. ");
            const qsizetype chars = field == QStringLiteral("symptoms") ? 4001 : 4068;
            longText = words.repeated(int(chars / words.size()) + 1).left(chars - 1) + QLatin1Char('.');
        }
        edit->setFocus();
        edit->setPlainText(longText);
        // Something else typed, which every store keeps.
        const char* other = field == QStringLiteral("symptoms") ? "notes" : "symptoms";
        editor(w, other)->setPlainText(QStringLiteral("Typed meanwhile"));
        QCOMPARE(w.page->unkeptSentences(), sentence.isEmpty() ? QStringList() : QStringList{sentence});

        if (!amending) {
            w.advance(800);
            QCOMPARE(host.drafts.size(), 1);
            const DraftValues& stored = host.drafts[0].values;
            const QString typedMeanwhile = QStringLiteral("Typed meanwhile");
            QCOMPARE(stored.diagnosis, field == QStringLiteral("symptoms") ? QStringLiteral("Fever") : typedMeanwhile);
            QCOMPARE(stored.notes, field == QStringLiteral("notes")      ? QStringLiteral("Rest")
                                   : field == QStringLiteral("symptoms") ? typedMeanwhile
                                                                         : QStringLiteral("Rest"));
            QCOMPARE(stored.vitals, QStringLiteral("BP 120/80"));
            // The host stores the lines that keep to their bounds.
            QList<bool> fitting;
            for (const PrescriptionLine& line : *host.lines)
                fitting << fitsItsBounds(line);
            QCOMPARE(fitting, field == QStringLiteral("prescription") ? (QList<bool>{true, false})
                              : noMedicine                            ? QList<bool>{}
                                                                      : QList<bool>{true});
            host.drafts[0].done();
            QCOMPARE(w.page->statusText(), QStringLiteral("Saved, except what is over its limit"));
            QVERIFY(!w.page->draftPending());
            QVERIFY(w.page->keepsSomething());
        }
        if (field == QStringLiteral("prescription")) {
            ui::QvField* shown = nullptr;
            for (QWidget* up = edit->parentWidget(); up && !shown; up = up->parentWidget())
                shown = qobject_cast<ui::QvField*>(up);
            QVERIFY(shown != nullptr);
            QCOMPARE(shown->message(),
                     QStringLiteral("Line 2 is 12 characters over its limit: shorten it to save it."));
        }

        // Signing from the top of the page: the long text is refused first, where it is.
        editor(w, other)->setFocus();
        w.find<QScrollArea>(QStringLiteral("consult-scroll"))->verticalScrollBar()->setValue(0);
        const qsizetype draftsBefore = host.drafts.size();
        QTest::keyClick(editor(w, other), Qt::Key_Return, Qt::ShiftModifier);
        QCoreApplication::processEvents();
        QVERIFY2(question(w) == nullptr, qPrintable(questionTitle(w)));
        QCOMPARE(w.page->errorText(), std::optional<QString>(refusal));
        QCOMPARE(QApplication::focusWidget(), edit);
        QVERIFY2(test::wholeInView(edit), qPrintable(test::cutOffBy(edit)));
        if (field == QStringLiteral("prescription"))
            QCOMPARE(edit->textCursor().blockNumber(), 1);
        QVERIFY(host.signs.isEmpty());
        QCOMPARE(host.drafts.size(), draftsBefore);
        QVERIFY(!w.page->busy());

        // Shortened, it can be kept and signed.
        QTextCursor cursor = edit->textCursor();
        cursor.movePosition(QTextCursor::End);
        cursor.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, field == QStringLiteral("symptoms") ? 1 : 100);
        edit->setTextCursor(cursor);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QVERIFY(!w.page->errorText());
        QVERIFY(w.page->unkeptSentences().isEmpty());
    }

    void beginConsultingFailureIsShown() {
        ConsultationHost host;
        host.beginThrows = true;
        ConsultationWindow w(draftValues(), host);
        typeInto(editor(w, "symptoms"), QStringLiteral("ab"));
        QCOMPARE(host.began, 1);
        QVERIFY(w.page->errorText().has_value());
        QVERIFY(!w.page->busy());
    }

    void signingChecks_data() {
        QTest::addColumn<QString>("symptoms");
        QTest::addColumn<QString>("prescription");
        QTest::addColumn<bool>("mayEnterAmount");
        QTest::addColumn<QString>("amount");
        QTest::addColumn<QStringList>("questions"); // titles asked, each answered "Go back" at the last
        QTest::addColumn<QString>("error");
        const QString symptomsFirst = QStringLiteral("Write the symptoms before signing.");
        const QString amountFirst = QStringLiteral("Enter the consultation amount before signing.");
        const QString noMedicines = QStringLiteral("No medicines on this prescription");
        const QString free = QStringLiteral("Free visit?");
        QTest::newRow("blank symptoms") << QStringLiteral("  \n ") << QStringLiteral("ORS") << false << QString()
                                        << QStringList() << symptomsFirst;
        QTest::newRow("blank symptoms before amount")
            << QString() << QString() << true << QString() << QStringList() << symptomsFirst;
        QTest::newRow("no amount") << QStringLiteral("Cough") << QStringLiteral("ORS") << true << QString()
                                   << QStringList() << amountFirst;
        QTest::newRow("lone point") << QStringLiteral("Cough") << QStringLiteral("ORS") << true << QStringLiteral(".")
                                    << QStringList() << amountFirst;
        QTest::newRow("no medicines, go back")
            << QStringLiteral("Cough") << QString() << false << QString() << QStringList{noMedicines} << QString();
        QTest::newRow("free visit after no medicines")
            << QStringLiteral("Cough") << QString() << true << QStringLiteral("0") << QStringList{noMedicines, free}
            << QString();
        QTest::newRow("0.00 is free too") << QStringLiteral("Cough") << QStringLiteral("ORS") << true
                                          << QStringLiteral("0.00") << QStringList{free} << QString();
    }
    void signingChecks() {
        QFETCH(QString, symptoms);
        QFETCH(QString, prescription);
        QFETCH(bool, mayEnterAmount);
        QFETCH(QString, amount);
        QFETCH(QStringList, questions);
        QFETCH(QString, error);
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = mayEnterAmount;
        values.diagnosis = symptoms;
        *host.lines = {};
        ConsultationWindow w(std::move(values), host);
        if (!prescription.isEmpty())
            editor(w, "prescription")->setPlainText(prescription);
        if (mayEnterAmount)
            w.find<QLineEdit>(QStringLiteral("field-amount"))->setText(amount);
        w.advance(800);
        const int draftsBefore = int(host.drafts.size());
        signButton(w)->click();
        QCoreApplication::processEvents();
        for (qsizetype i = 0; i < questions.size(); ++i) {
            QCOMPARE(questionTitle(w), questions[i]);
            answer(w,
                   i + 1 < questions.size()
                       ? (questions[i] == QStringLiteral("Free visit?") ? "confirm-free-visit" : "confirm-no-medicines")
                       : "confirm-go-back");
        }
        QVERIFY(question(w) == nullptr);
        QCOMPARE(w.page->errorText().value_or(QString()), error);
        QVERIFY(!w.page->busy());
        QVERIFY(signButton(w)->isEnabled());
        QCOMPARE(host.drafts.size(), draftsBefore);
        QVERIFY(host.signs.isEmpty());
        if (!error.isEmpty()) {
            QVERIFY(w.find(QStringLiteral("consult-error"))->isVisible());
            // Shift+Enter runs the same checks.
            w.page->findChild<QPlainTextEdit*>(QStringLiteral("field-symptoms"))->setFocus();
            QTest::keyClick(editor(w, "symptoms"), Qt::Key_Return, Qt::ShiftModifier);
            QVERIFY(host.signs.isEmpty());
            QCOMPARE(w.page->errorText().value_or(QString()), error);
        }
    }

    void signingStoresTheDraftThenSigns() {
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = true;
        values.suggestedAmountPaise = 0;
        ConsultationWindow w(std::move(values), host);
        typeInto(editor(w, "symptoms"), QStringLiteral("Fever"));
        typeInto(editor(w, "prescription"), QStringLiteral("Dolo 650"));
        typeInto(w.find<QLineEdit>(QStringLiteral("field-amount")), QStringLiteral("0.29"));
        QCOMPARE(host.drafts.size(), 0);
        signButton(w)->click();
        QCoreApplication::processEvents();
        QVERIFY(question(w) == nullptr);
        QVERIFY(w.page->busy());
        QCOMPARE(signButton(w)->text(), QStringLiteral("Signing…"));
        QVERIFY(!signButton(w)->isEnabled());
        // The waiting autosave became the signing's own store.
        w.advance(2000);
        QCOMPARE(host.drafts.size(), 1);
        QCOMPARE(host.drafts[0].values.suggestedAmountPaise, std::optional<qint64>(29));
        QCOMPARE(host.drafts[0].lines, QList<PrescribedLine>{PrescribedLine{.medicine = QStringLiteral("Dolo 650")}});
        QVERIFY(host.signs.isEmpty());
        host.drafts[0].done();
        QCOMPARE(host.signs.size(), 1);
        QCOMPARE(host.signs[0].values, (SignValues{.diagnosis = QStringLiteral("Fever"), .suggestedAmountPaise = 29}));
        host.signs[0].answer(QStringLiteral("The token has moved on."));
        QVERIFY(!w.page->busy());
        QCOMPARE(w.page->errorText(), std::optional<QString>(QStringLiteral("The token has moved on.")));
        QCOMPARE(signButton(w)->text(), QStringLiteral("Sign and send to pharmacy"));
        QCOMPARE(editor(w, "symptoms")->toPlainText(), QStringLiteral("Fever"));
    }

    void lineProblemsHoldADraftBack() {
        ConsultationHost host;
        *host.lines = {PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("Zinc"),
                                                             .instructions = QStringLiteral("with milk")}),
                       PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("Iron"),
                                                             .instructions = QStringLiteral("after lunch")})};
        ConsultationValues values = draftValues();
        values.diagnosis = QStringLiteral("Anaemia");
        ConsultationWindow w(std::move(values), host);
        w.page->sign();
        QCoreApplication::processEvents();
        QCOMPARE(w.page->errorText(),
                 std::optional<QString>(QStringLiteral("Zinc has no dosage set. Tap + on a time of day, or choose "
                                                       "Interval or By hour. (and 1 more below)")));
        QVERIFY(host.drafts.isEmpty());
        // Text that still reads as a line (trimmed) keeps that line and its problem; a changed
        // line is bare and has nothing to check.
        QPlainTextEdit* prescription = editor(w, "prescription");
        prescription->setFocus();
        prescription->moveCursor(QTextCursor::Start);
        QTest::keyClicks(prescription, QStringLiteral("  "));
        prescription->moveCursor(QTextCursor::End);
        QTest::keyClicks(prescription, QStringLiteral("!"));
        w.page->sign();
        QCoreApplication::processEvents();
        QCOMPARE(w.page->errorText(),
                 std::optional<QString>(
                     QStringLiteral("Zinc has no dosage set. Tap + on a time of day, or choose Interval or By hour.")));
        QCOMPARE(w.page->lines()->size(), 2);
        QVERIFY(!w.page->lines()->at(0).bare);
        QVERIFY(w.page->lines()->at(1).bare);
        QCOMPARE(w.page->lines()->at(1).nameField, QStringLiteral("Iron — after lunch!"));
        prescription->moveCursor(QTextCursor::Start);
        QTest::keyClicks(prescription, QStringLiteral("x"));
        w.page->sign();
        QCoreApplication::processEvents();
        QVERIFY(!w.page->errorText());
        QVERIFY(w.page->busy());
    }

    void callbackFailuresEndNotBusy_data() {
        QTest::addColumn<bool>("storeFails");
        QTest::newRow("draft store") << true;
        QTest::newRow("sign") << false;
    }
    void callbackFailuresEndNotBusy() {
        QFETCH(bool, storeFails);
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.diagnosis = QStringLiteral("Fever");
        *host.lines = {PrescriptionLine(QStringLiteral("ORS"))};
        ConsultationWindow w(std::move(values), host);
        w.page->sign();
        QCoreApplication::processEvents();
        QVERIFY(w.page->busy());
        if (storeFails) {
            host.drafts[0].fail();
            QVERIFY(host.signs.isEmpty());
            QCOMPARE(w.page->errorText(), std::optional<QString>(ui::humanError(QStringLiteral("disk I/O error"),
                                                                                QStringLiteral("save the draft"))));
        } else {
            host.drafts[0].done();
            host.signs[0].fail();
            QCOMPARE(w.page->errorText(),
                     std::optional<QString>(
                         ui::humanError(QStringLiteral("disk I/O error"), QStringLiteral("sign the consultation"))));
        }
        QVERIFY(!w.page->busy());
        QVERIFY(signButton(w)->isEnabled());
    }

    void cancelNoShow() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        auto* cancel = w.find<QPushButton>(QStringLiteral("cancel-no-show"));
        QVERIFY(cancel && cancel->isVisible());
        QCOMPARE(cancel->text(), QStringLiteral("Cancel consultation (no-show)"));
        cancel->click();
        QCOMPARE(host.cancels, 1);
        host.cancelPending->fail();
        QCoreApplication::processEvents();
        QVERIFY(w.page->errorText().has_value());
        QVERIFY(!w.page->busy());

        ConsultationHost without;
        without.withCancel = false;
        ConsultationWindow bare(draftValues(), without);
        QVERIFY(bare.find(QStringLiteral("cancel-no-show")) == nullptr);
    }

    void closingWhilePendingTouchesNothing_data() {
        QTest::addColumn<int>("stage");
        QTest::newRow("autosave running") << 0;
        QTest::newRow("signing's store") << 1;
        QTest::newRow("sign") << 2;
        QTest::newRow("no-medicines question") << 3;
    }
    void closingWhilePendingTouchesNothing() {
        QFETCH(int, stage);
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.diagnosis = QStringLiteral("Fever");
        if (stage != 3)
            *host.lines = {PrescriptionLine(QStringLiteral("ORS"))};
        ConsultationWindow w(std::move(values), host);
        if (stage == 0) {
            typeInto(editor(w, "notes"), QStringLiteral("x"));
            w.advance(800);
        } else {
            w.page->sign();
            QCoreApplication::processEvents();
        }
        if (stage == 2)
            host.drafts[0].done();
        w.closePage();
        QCoreApplication::processEvents();
        QVERIFY(w.page.isNull());
        if (stage == 3) {
            QVERIFY(host.drafts.isEmpty());
            return;
        }
        if (stage == 2)
            host.signs[0].answer(QStringLiteral("late"));
        else
            host.drafts[0].done();
        QVERIFY(host.signs.size() == (stage == 2 ? 1 : 0));
    }

    void closingWithAnAutosaveWaitingStoresIt() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        typeInto(editor(w, "symptoms"), QStringLiteral("Headache"));
        typeInto(editor(w, "prescription"), QStringLiteral("Saridon"));
        w.closePage();
        QCoreApplication::processEvents();
        QCOMPARE(host.drafts.size(), 1);
        QCOMPARE(host.drafts[0].values.diagnosis, QStringLiteral("Headache"));
        QCOMPARE(host.drafts[0].lines, QList<PrescribedLine>{PrescribedLine{.medicine = QStringLiteral("Saridon")}});
        host.drafts[0].done();
        w.advance(2000);
        QCOMPARE(host.drafts.size(), 1);
    }

    void flushDraftStoresTheWaitingEdit() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        auto idle = test::startTask(w.page->flushDraft());
        QVERIFY(idle->done);
        QVERIFY(host.drafts.isEmpty());
        typeInto(editor(w, "symptoms"), QStringLiteral("Rash"));
        auto flushed = test::startTask(w.page->flushDraft());
        QCOMPARE(host.drafts.size(), 1);
        QVERIFY(!flushed->done);
        host.drafts[0].done();
        QVERIFY(flushed->done);
        QCOMPARE(w.page->statusText(), QStringLiteral("Saved"));
        w.advance(2000);
        QCOMPARE(host.drafts.size(), 1);
    }

    void amendment() {
        ConsultationHost host;
        ConsultationValues values = signedValues(false);
        values.doctorMayEnterAmount = true;
        ConsultationWindow w(std::move(values), host);
        QCOMPARE(signButton(w)->text(), QStringLiteral("Save amendment"));
        QVERIFY(w.find(QStringLiteral("payment-banner"))->isVisible());
        QVERIFY(w.find(QStringLiteral("cancel-no-show")) == nullptr);
        typeInto(editor(w, "notes"), QStringLiteral("Added"));
        QCOMPARE(w.page->statusText(), QStringLiteral("Press Save amendment to keep these changes"));
        w.advance(5000);
        QVERIFY(host.drafts.isEmpty());
        QCOMPARE(host.began, 0);
        // No readable amount stops an amendment too.
        auto* amount = w.find<QLineEdit>(QStringLiteral("field-amount"));
        amount->clear();
        w.page->sign();
        QCoreApplication::processEvents();
        QCOMPARE(w.page->errorText(),
                 std::optional<QString>(QStringLiteral("Enter the consultation amount before signing.")));
        // Line problems and the questions are for drafts only.
        *host.lines = {PrescriptionLine::from(
            PrescribedLine{.medicine = QStringLiteral("Zinc"), .instructions = QStringLiteral("with milk")})};
        typeInto(amount, QStringLiteral("0"));
        w.page->sign();
        QCoreApplication::processEvents();
        QVERIFY(question(w) == nullptr);
        QVERIFY(w.page->busy());
        QCOMPARE(signButton(w)->text(), QStringLiteral("Saving…"));
        // No draft store goes first: the texts travel with the amendment, and only there.
        QVERIFY(host.drafts.isEmpty());
        QCOMPARE(host.signs[0].values, (SignValues{.diagnosis = QStringLiteral("Viral fever"),
                                                   .suggestedAmountPaise = 0,
                                                   .notes = QStringLiteral("Added")}));
        host.signs[0].fail();
        QVERIFY(host.drafts.isEmpty());
        QCOMPARE(w.page->errorText(), std::optional<QString>(ui::humanError(QStringLiteral("disk I/O error"),
                                                                            QStringLiteral("save the amendment"))));
    }

    void aFailedStoreStaysPendingUntilStored() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        QVERIFY(!w.page->draftPending());
        typeInto(editor(w, "symptoms"), QStringLiteral("Rash"));
        QVERIFY(w.page->draftPending());
        w.advance(800);
        host.drafts[0].fail();
        QVERIFY(w.page->draftPending());
        // Leaving stores it again, and the failure of that store too reaches the caller.
        auto refused = test::startTask(w.page->flushDraft());
        QCOMPARE(host.drafts.size(), 2);
        host.drafts[1].fail();
        QVERIFY(!refused->done);
        QVERIFY(w.page->draftPending());
        QCOMPARE(w.page->statusText(),
                 ui::humanError(QStringLiteral("disk I/O error"), QStringLiteral("save the draft")));
        auto stored = test::startTask(w.page->flushDraft());
        QCOMPARE(host.drafts.size(), 3);
        QCOMPARE(host.drafts[2].values.diagnosis, QStringLiteral("Rash"));
        host.drafts[2].done();
        QVERIFY(stored->done);
        QVERIFY(!w.page->draftPending());
        QCOMPARE(w.page->statusText(), QStringLiteral("Saved"));

        // A page closed with a failed store left behind stores it once more.
        typeInto(editor(w, "notes"), QStringLiteral("Itchy"));
        w.advance(800);
        host.drafts[3].fail();
        w.closePage();
        QCoreApplication::processEvents();
        QCOMPARE(host.drafts.size(), 5);
        QCOMPARE(host.drafts[4].values.notes, QStringLiteral("Itchy"));
        host.drafts[4].done();
    }

    void nothingTypedWhileSigningIsTaken_data() {
        QTest::addColumn<bool>("amending");
        QTest::newRow("signing a draft") << false;
        QTest::newRow("saving an amendment") << true;
    }
    void nothingTypedWhileSigningIsTaken() {
        QFETCH(bool, amending);
        ConsultationHost host;
        ConsultationValues values = amending ? signedValues(false) : draftValues();
        values.diagnosis = QStringLiteral("Fever");
        values.doctorMayEnterAmount = true;
        values.suggestedAmountPaise = 30000;
        *host.lines = {PrescriptionLine(QStringLiteral("ORS"))};
        ConsultationWindow w(std::move(values), host);
        QPlainTextEdit* symptoms = editor(w, "symptoms");
        symptoms->setFocus();
        symptoms->moveCursor(QTextCursor::End);
        QTest::keyClick(symptoms, Qt::Key_Return, Qt::ShiftModifier);
        QVERIFY(w.page->busy());
        // The key held down: its repeats, and anything else typed, change nothing.
        for (int i = 0; i < 3; ++i) {
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::ShiftModifier, QStringLiteral("\r"), true);
            QApplication::sendEvent(symptoms, &repeat);
        }
        QTest::keyClicks(symptoms, QStringLiteral("zz"));
        QTest::keyClicks(w.find<QLineEdit>(QStringLiteral("field-amount")), QStringLiteral("9"));
        w.find<QPushButton>(QStringLiteral("next-visit-chip-7"))->click();
        for (const char* key : {"symptoms", "test-results", "prescription", "notes"})
            QVERIFY2(editor(w, key)->isReadOnly(), key);
        QCOMPARE(symptoms->toPlainText(), QStringLiteral("Fever"));
        QCOMPARE(w.find<QLineEdit>(QStringLiteral("field-amount"))->text(), QStringLiteral("300"));
        QVERIFY(!w.page->nextVisit());
        w.advance(5000);
        QCOMPARE(host.drafts.size(), amending ? 0 : 1);
        if (!amending)
            host.drafts[0].done();
        QCOMPARE(host.signs.size(), 1);
        QCOMPARE(host.signs[0].values.diagnosis, QStringLiteral("Fever"));
        QVERIFY(!host.signs[0].values.followUpDate);
        // Refused: the doctor may correct and try again.
        host.signs[0].answer(QStringLiteral("The token has moved on."));
        QVERIFY(!symptoms->isReadOnly());
        QTest::keyClicks(symptoms, QStringLiteral("!"));
        QCOMPARE(symptoms->toPlainText(), QStringLiteral("Fever!"));
    }

    // A refusal goes once its cause is mended, and not before.
    void aRefusalClearsOnceMended_data() {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("unrelated"); // an edit that mends nothing: field and text
        QTest::addColumn<QString>("mend");      // the field that mends it, and what is typed there
        QTest::addColumn<QString>("typed");
        QTest::newRow("symptoms") << QStringLiteral("Write the symptoms before signing.") << QStringLiteral("notes")
                                  << QStringLiteral("field-symptoms") << QStringLiteral("Cough");
        QTest::newRow("amount") << QStringLiteral("Enter the consultation amount before signing.")
                                << QStringLiteral("symptoms") << QStringLiteral("field-amount")
                                << QStringLiteral("250");
        QTest::newRow("a line's dosage")
            << QStringLiteral("Zinc has no dosage set. Tap + on a time of day, or choose Interval or By hour.")
            << QStringLiteral("notes") << QStringLiteral("field-prescription") << QStringLiteral(" daily");
    }
    void aRefusalClearsOnceMended() {
        QFETCH(QString, refusal);
        QFETCH(QString, unrelated);
        QFETCH(QString, mend);
        QFETCH(QString, typed);
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = refusal.startsWith(QStringLiteral("Enter"));
        if (!refusal.startsWith(QStringLiteral("Write")))
            values.diagnosis = QStringLiteral("Anaemia");
        *host.lines = {PrescriptionLine::from(
            PrescribedLine{.medicine = QStringLiteral("Zinc"), .instructions = QStringLiteral("with milk")})};
        if (!refusal.startsWith(QStringLiteral("Zinc")))
            *host.lines = {PrescriptionLine(QStringLiteral("ORS"))};
        ConsultationWindow w(std::move(values), host);
        w.page->sign();
        QCoreApplication::processEvents();
        QCOMPARE(w.page->errorText(), std::optional<QString>(refusal));
        typeInto(editor(w, unrelated.toLatin1().constData()), QStringLiteral("x"));
        QCOMPARE(w.page->errorText(), std::optional<QString>(refusal));
        QWidget* field = w.find<QWidget>(mend);
        field->setFocus();
        if (auto* edit = qobject_cast<QPlainTextEdit*>(field))
            edit->moveCursor(QTextCursor::End);
        QTest::keyClicks(field, typed);
        QVERIFY(!w.page->errorText());
        QVERIFY(!w.find(QStringLiteral("consult-error"))->isVisible());
    }

    // The refusal of Shift+Enter pressed while writing at the top of a long page is in view,
    // wide or compact.
    void aRefusalIsShownInView_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("1920 symptoms") << QSize(1920, 1080) << QStringLiteral("symptoms");
        QTest::newRow("1280 amount") << QSize(1280, 800) << QStringLiteral("amount");
        QTest::newRow("560 symptoms") << QSize(560, 900) << QStringLiteral("symptoms");
        QTest::newRow("560 amount") << QSize(560, 900) << QStringLiteral("amount");
    }
    void aRefusalIsShownInView() {
        QFETCH(QSize, size);
        QFETCH(QString, refusal);
        ConsultationHost host;
        *host.lines = {PrescriptionLine(QStringLiteral("Paracetamol 650")), PrescriptionLine(QStringLiteral("ORS"))};
        services::PatientSummary other;
        other.id = QStringLiteral("p-2");
        other.name = QStringLiteral("Ravi Verma");
        other.patientCode = QStringLiteral("SUN-0043");
        host.others = {other};
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = true;
        if (refusal == QStringLiteral("amount"))
            values.diagnosis = QStringLiteral("Fever with body ache, 2 days");
        ConsultationWindow w(std::move(values), host, size);
        w.page->showRecord(recordFor(QStringLiteral("Asha Verma")));
        QCoreApplication::processEvents();
        auto* scroll = w.find<QScrollArea>(QStringLiteral("consult-scroll"));
        scroll->verticalScrollBar()->setValue(0);
        editor(w, "symptoms")->setFocus();
        QTest::keyClick(editor(w, "symptoms"), Qt::Key_Return, Qt::ShiftModifier);
        QCoreApplication::processEvents();
        QVERIFY(w.page->errorText().has_value());
        // The refusal and the button it refuses are both in view, whole.
        for (const char* key : {"consult-error", "sign-button"}) {
            QWidget* widget = w.find(QLatin1String(key));
            const QRect shown(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
            QVERIFY2(scroll->viewport()->rect().contains(shown),
                     qPrintable(QStringLiteral("%1 at %2..%3 of a view %4 high")
                                    .arg(QLatin1String(key))
                                    .arg(shown.top())
                                    .arg(shown.bottom())
                                    .arg(scroll->viewport()->height())));
        }
        const QString path = test::savePicture(
            w.window.get(), QStringLiteral("consultation-refusal-%1-%2").arg(refusal).arg(size.width()), size);
        QVERIFY(QFileInfo::exists(path));
    }

    // The page's boxes keep to the text rule as the doctor types or pastes: invisible marks
    // go, line breaks stay, and a box near its bound shows its count, past it the count as
    // a refusal, before anything is saved.
    void boxesShowTheirLimitNearIt_data() {
        QTest::addColumn<qsizetype>("chars");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("error");
        QTest::newRow("at its limit") << qsizetype(4000) << "4000 of 4000 characters" << false;
        QTest::newRow("past its limit") << qsizetype(4012) << "4012 of 4000 characters: shorten it by 12 to save it."
                                        << true;
    }
    void boxesShowTheirLimitNearIt() {
        QFETCH(qsizetype, chars);
        QFETCH(QString, message);
        QFETCH(bool, error);
        ConsultationHost host;
        *host.lines = {PrescriptionLine(QStringLiteral("Paracetamol 650"))};
        ConsultationValues values = draftValues();
        values.diagnosis = QStringLiteral("Fever with body ache, 2 days");
        ConsultationWindow w(std::move(values), host, QSize(1280, 800));
        QPlainTextEdit* notes = editor(w, "notes");
        notes->setFocus();
        notes->insertPlainText(QStringLiteral("Review\u200F in\u202E a week.\nDrink fluids."));
        QCOMPARE(notes->toPlainText(), QStringLiteral("Review in a week.\nDrink fluids."));
        QPlainTextEdit* prescription = editor(w, "prescription");
        prescription->moveCursor(QTextCursor::End);
        // A medicine a line: a tab pasted from a sheet becomes a space there.
        prescription->insertPlainText(QStringLiteral("\nORS\u200B\tsachet\r\nZinc\t20 mg"));
        QVERIFY2(prescription->toPlainText().endsWith(QStringLiteral("\nORS sachet\nZinc 20 mg")),
                 qPrintable(prescription->toPlainText()));

        const QString note = QStringLiteral("Patient advised rest and fluids; review if fever persists. ");
        const QString text = note.repeated(int(chars / note.size()) + 1).left(chars - 1) + QLatin1Char('.');
        notes->setPlainText(text);
        QCoreApplication::processEvents();
        ui::QvField* field = nullptr;
        for (QWidget* up = notes->parentWidget(); up && !field; up = up->parentWidget())
            field = qobject_cast<ui::QvField*>(up);
        QVERIFY(field != nullptr);
        QCOMPARE(field->message(), message);
        QCOMPARE(field->error().has_value(), error);
        auto* scroll = w.find<QScrollArea>(QStringLiteral("consult-scroll"));
        scroll->ensureWidgetVisible(field);
        QCoreApplication::processEvents();
        const QString path = test::savePicture(
            w.window.get(), QStringLiteral("consultation-notes-%1").arg(error ? "past-limit" : "at-limit"),
            QSize(1280, 800));
        QVERIFY(QFileInfo::exists(path));
    }

    void paidVisitOnlyShows() {
        ConsultationHost host;
        ConsultationValues values = signedValues(true);
        values.doctorMayEnterAmount = true;
        values.followUpDate = QStringLiteral("2026-03-01");
        ConsultationWindow w(std::move(values), host);
        QVERIFY(signButton(w) == nullptr);
        QVERIFY(w.find(QStringLiteral("field-amount")) == nullptr);
        QVERIFY(w.find(QStringLiteral("next-visit-chip-7")) == nullptr);
        QVERIFY(w.find(QStringLiteral("next-visit-date")) == nullptr);
        QVERIFY(w.find(QStringLiteral("next-visit-clear"))->isHidden());
        QVERIFY(editor(w, "symptoms")->isReadOnly());
        editor(w, "symptoms")->setFocus();
        QTest::keyClick(editor(w, "symptoms"), Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(editor(w, "symptoms"), QStringLiteral("zz"));
        w.advance(2000);
        QCOMPARE(editor(w, "symptoms")->toPlainText(), QStringLiteral("Viral fever"));
        QVERIFY(host.drafts.isEmpty());
        QVERIFY(host.signs.isEmpty());
        QVERIFY(w.page->statusText().isEmpty());
    }

    void layoutsByWidth_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<bool>("threeColumn");
        QTest::newRow("759") << 759 << false << false;
        QTest::newRow("760") << 760 << true << false;
        QTest::newRow("999") << 999 << true << false;
        QTest::newRow("1000") << 1000 << true << true;
    }
    void layoutsByWidth() {
        QFETCH(int, width);
        QFETCH(bool, paired);
        QFETCH(bool, threeColumn);
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host, QSize(width, 800));
        QCOMPARE(w.page->paired(), paired);
        QCOMPARE(w.page->threeColumn(), threeColumn);
        QPlainTextEdit* symptoms = editor(w, "symptoms");
        QPlainTextEdit* results = editor(w, "test-results");
        const QPoint a = symptoms->mapTo(w.window.get(), QPoint());
        const QPoint b = results->mapTo(w.window.get(), QPoint());
        if (paired) {
            QCOMPARE(a.y(), b.y());
            QVERIFY(b.x() > a.x());
        } else {
            QCOMPARE(a.x(), b.x());
            QVERIFY(b.y() > a.y());
        }
        QCOMPARE(w.find(QStringLiteral("open-patient-file"))->isVisible(), !threeColumn);
        // Ctrl+I opens the file only where there is a drawer.
        QTest::keyClick(symptoms, Qt::Key_I, Qt::ControlModifier);
        QCOMPARE(w.page->drawerOpen(), !threeColumn);
        QVERIFY(symptoms->toPlainText().isEmpty());
    }

    void editorsShowExactlyTheirLines_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("lines");
        QTest::newRow("symptoms") << QStringLiteral("field-symptoms") << 5;
        QTest::newRow("test results") << QStringLiteral("field-test-results") << 5;
        QTest::newRow("prescription") << QStringLiteral("field-prescription") << 6;
        QTest::newRow("notes") << QStringLiteral("field-notes") << 6;
    }
    void editorsShowExactlyTheirLines() {
        QFETCH(QString, key);
        QFETCH(int, lines);
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        auto* edit = w.find<QPlainTextEdit>(key);
        auto fill = [edit](int n) {
            QStringList text;
            for (int i = 0; i < n; ++i)
                text << QStringLiteral("line %1").arg(i + 1);
            edit->setPlainText(text.join(u'\n'));
            QCoreApplication::processEvents();
        };
        fill(lines);
        QCOMPARE(edit->verticalScrollBar()->maximum(), 0);
        fill(lines + 1);
        QVERIFY(edit->verticalScrollBar()->maximum() > 0);
    }

    void keysInTheEditors() {
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = true;
        *host.lines = {PrescriptionLine(QStringLiteral("ORS"))};
        ConsultationWindow w(std::move(values), host);
        QPlainTextEdit* symptoms = editor(w, "symptoms");
        symptoms->setFocus();
        QTest::keyClicks(symptoms, QStringLiteral("Fever"));
        QTest::keyClick(symptoms, Qt::Key_Return);
        QTest::keyClicks(symptoms, QStringLiteral("Chills"));
        QCOMPARE(symptoms->toPlainText(), QStringLiteral("Fever\nChills"));
        // Tab walks the fields in order, then the family card's controls under them (in reading
        // order), then the main button, and types no tab.
        const QStringList order{QStringLiteral("field-test-results"), QStringLiteral("field-prescription"),
                                QStringLiteral("field-notes"), QStringLiteral("field-amount")};
        for (const QString& next : order) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), next);
        }
        QWidget* family = w.find<QWidget>(QStringLiteral("family-card"));
        QVERIFY(family);
        for (int step = 0; step < 10 && QApplication::focusWidget()->objectName() != QLatin1String("sign-button");
             ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focus = QApplication::focusWidget();
            QVERIFY2(focus->objectName() == QLatin1String("sign-button") || family->isAncestorOf(focus),
                     qPrintable(focus->objectName()));
        }
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("sign-button"));
        QVERIFY(!symptoms->toPlainText().contains(u'\t'));
        // Shift+Return in Symptoms signs instead of adding a line; keypad Enter too.
        symptoms->setFocus();
        w.find<QLineEdit>(QStringLiteral("field-amount"))->setText(QStringLiteral("300"));
        QTest::keyClick(symptoms, Qt::Key_Return, Qt::ShiftModifier);
        QCoreApplication::processEvents();
        QCOMPARE(symptoms->toPlainText(), QStringLiteral("Fever\nChills"));
        QVERIFY(w.page->busy());
        QCOMPARE(host.drafts.size(), 1);
        host.drafts[0].done();
        host.signs[0].answer(QStringLiteral("again"));
        QTest::keyClick(symptoms, Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier);
        QCoreApplication::processEvents();
        QCOMPARE(host.drafts.size(), 2);
        QCOMPARE(symptoms->toPlainText(), QStringLiteral("Fever\nChills"));
    }

    // In the first window's size the form's fields sit below the fold: each field Tab walks
    // into comes into view whole, and stays there while lines are typed into it.
    void theFieldTypedInStaysInView_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1200x728") << QSize(1200, 728);
        QTest::newRow("560x640") << QSize(560, 640);
    }
    void theFieldTypedInStaysInView() {
        QFETCH(QSize, size);
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = true;
        ConsultationWindow w(std::move(values), host, size);
        w.page->showRecord(recordFor(QStringLiteral("Asha Verma")));
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        auto* scroll = w.find<QScrollArea>(QStringLiteral("consult-scroll"));
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        scroll->verticalScrollBar()->setValue(0);
        editor(w, "symptoms")->setFocus();
        QCoreApplication::processEvents();
        scroll->verticalScrollBar()->setValue(0);
        for (const char* key : {"test-results", "prescription"}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), editor(w, key));
            QTRY_VERIFY2(test::wholeInView(editor(w, key)), qPrintable(test::cutOffBy(editor(w, key))));
        }
        // The doctor scrolls the field down to its first line at the window's foot, clicks
        // into that line and types on, line after line.
        QPlainTextEdit* prescription = editor(w, "prescription");
        editor(w, "symptoms")->setFocus();
        QCoreApplication::processEvents();
        const int top = prescription->mapTo(scroll->widget(), QPoint(0, 0)).y();
        scroll->verticalScrollBar()->setValue(top - scroll->viewport()->height() + 30);
        QVERIFY(!test::wholeInView(prescription));
        QTest::mouseClick(prescription->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 8));
        QCOMPARE(QApplication::focusWidget(), prescription);
        for (int line = 1; line <= 9; ++line) {
            QTest::keyClicks(prescription, QStringLiteral("Medicine %1 1-0-1 x 5 days").arg(line));
            QTest::keyClick(prescription, Qt::Key_Return);
            QTRY_VERIFY2(test::wholeInView(prescription->viewport(), prescription->cursorRect()),
                         qPrintable(QStringLiteral("line %1: ").arg(line) +
                                    test::cutOffBy(prescription->viewport(), prescription->cursorRect())));
        }
        QVERIFY(test::wholeInView(prescription));
        // Back up the form with Shift+Tab: the field above comes back into view.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QTest::keyClick(prescription, Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), editor(w, "test-results"));
        QTRY_VERIFY(test::wholeInView(editor(w, "test-results")));
    }

    void shiftEnterDoesNothingUnderADialog() {
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.diagnosis = QStringLiteral("Fever");
        ConsultationWindow w(std::move(values), host);
        w.page->sign();
        QCoreApplication::processEvents();
        QCOMPARE(questionTitle(w), QStringLiteral("No medicines on this prescription"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return, Qt::ShiftModifier);
        QCoreApplication::processEvents();
        QVERIFY(host.drafts.isEmpty());
        answer(w, "confirm-no-medicines");
        QCOMPARE(host.drafts.size(), 1);
    }

    void escapeClosesTheDrawerFirst() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host, QSize(800, 800));
        // A page pushed over the root, so that going back has somewhere to go.
        ConsultationValues values = draftValues();
        values.lines = host.lines;
        auto* pushed = new ConsultationScreen(std::move(values), host.callbacks(), *w.scheduler);
        auto closed = test::startTask(test::ignoreResult(w.nav->push(pushed)));
        QCoreApplication::processEvents();
        pushed->findChild<QToolButton*>(QStringLiteral("open-patient-file"))->click();
        QVERIFY(pushed->drawerOpen());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!pushed->drawerOpen());
        QVERIFY(!closed->done);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCoreApplication::processEvents();
        QVERIFY(closed->done);
    }

    void followsTheRecord() {
        ConsultationHost host;
        ConsultationValues values = draftValues();
        ConsultationWindow w(std::move(values), host);
        auto* edit = w.find<QToolButton>(QStringLiteral("edit-patient"));
        QVERIFY(edit->isHidden());
        QCOMPARE(w.find<QLabel>(QStringLiteral("head-sex-text"))->text(), QStringLiteral("Female"));
        QCOMPARE(w.find<QLabel>(QStringLiteral("head-age-text"))->text(), QStringLiteral("34 years"));
        w.page->showRecord(recordFor(QStringLiteral("Asha V. Verma")));
        QCoreApplication::processEvents();
        QVERIFY(edit->isVisible());
        edit->click();
        QCOMPARE(host.edited.size(), 1);
        QCOMPARE(host.edited[0].name, QStringLiteral("Asha V. Verma"));
        QCOMPARE(w.page->patientFile()->record()->summary.name, QStringLiteral("Asha V. Verma"));
        QCOMPARE(w.find<ui::QvPageHead>(QString())->title(), QStringLiteral("Doctor - Consultation : Asha V. Verma"));
        // The history's full page opens over the page for the latest record.
        auto* fullScreen = w.find<QPushButton>(QStringLiteral("history-full-screen"));
        QVERIFY(fullScreen != nullptr);
        fullScreen->click();
        QCoreApplication::processEvents();
        auto* history = qobject_cast<HistoryFullScreen*>(w.nav->topPage());
        QVERIFY(history != nullptr);
        QVERIFY(history->title().contains(QStringLiteral("Asha V. Verma")));
        // Shift+Enter under the full page does not sign.
        QTest::keyClick(history, Qt::Key_Return, Qt::ShiftModifier);
        QVERIFY(host.drafts.isEmpty() && host.signs.isEmpty());
    }

    void headerSaysWhatIsNotRecorded() {
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.patient.ageYears.reset();
        values.patient.gender.reset();
        values.patient.said.reset();
        ConsultationWindow w(std::move(values), host);
        QCOMPARE(w.find<QLabel>(QStringLiteral("head-age-text"))->text(), QStringLiteral("Age not recorded"));
        QCOMPARE(w.find<QLabel>(QStringLiteral("head-sex-text"))->text(), QStringLiteral("Sex not recorded"));
        QCOMPARE(w.find<QLabel>(QStringLiteral("consult-said"))->text(), QStringLiteral("Nothing entered"));
        // The record's values take over once it arrives.
        services::PatientRecord record = recordFor(QStringLiteral("Asha Verma"));
        record.summary.gender = QStringLiteral("male");
        record.summary.ageYears.reset();
        record.summary.ageMonths = 5;
        w.page->showRecord(record);
        QCOMPARE(w.find<QLabel>(QStringLiteral("head-sex-text"))->text(), QStringLiteral("Male"));
        QCOMPARE(w.find<QLabel>(QStringLiteral("head-age-text"))->text(), QStringLiteral("5 months"));
    }

    void oneWeekIsSevenCalendarDaysAcrossAClockChange() {
        // 23:30 on 5 March in New York; the clocks go forward on the 8th.
        test::TimeZoneScope zone("America/New_York");
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host, QSize(1280, 800), 1'772'771'400'000);
        w.find<QPushButton>(QStringLiteral("next-visit-chip-7"))->click();
        QCOMPARE(w.page->nextVisit(), std::optional<QString>(QStringLiteral("2026-03-12")));
        QVERIFY(w.find<QPushButton>(QStringLiteral("next-visit-chip-7"))->isChecked());
        QCOMPARE(w.find<QLineEdit>(QStringLiteral("next-visit-date"))->text(), QStringLiteral("12/03/2026"));
        w.advance(800);
        QCOMPARE(host.drafts.size(), 1);
        QCOMPARE(host.drafts[0].values.followUpDate, std::optional<QString>(QStringLiteral("2026-03-12")));
        // Choosing the chip again stores the same day again; clearing stores none.
        w.find<QPushButton>(QStringLiteral("next-visit-chip-7"))->click();
        QVERIFY(w.find<QPushButton>(QStringLiteral("next-visit-chip-7"))->isChecked());
        w.advance(800);
        QCOMPARE(host.drafts.size(), 2);
        w.find<QToolButton>(QStringLiteral("next-visit-clear"))->click();
        w.advance(800);
        QCOMPARE(host.drafts[2].values.followUpDate, std::optional<QString>());
        QVERIFY(w.find<QLineEdit>(QStringLiteral("next-visit-date"))->text().isEmpty());
    }

    void calendarPicksTheNextVisit() {
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.followUpDate = QStringLiteral("2026-02-01"); // an old one: the calendar opens a week ahead
        ConsultationWindow w(std::move(values), host);
        w.find<QToolButton>(QStringLiteral("next-visit-pick"))->click();
        QCoreApplication::processEvents();
        auto* calendar = w.find<QCalendarWidget>(QStringLiteral("next-visit-calendar-picker"));
        QVERIFY(calendar != nullptr);
        QCOMPARE(calendar->selectedDate(), QDate(2026, 3, 17));
        QCOMPARE(calendar->minimumDate(), QDate(2026, 3, 10));
        QCOMPARE(calendar->maximumDate(), QDate(2028, 3, 9));
        calendar->setSelectedDate(QDate(2026, 4, 2));
        w.find<QPushButton>(QStringLiteral("next-visit-calendar-ok"))->click();
        QCoreApplication::processEvents();
        QCOMPARE(w.page->nextVisit(), std::optional<QString>(QStringLiteral("2026-04-02")));
        QCOMPARE(w.find<QLineEdit>(QStringLiteral("next-visit-date"))->text(), QStringLiteral("02/04/2026"));
        QCOMPARE(w.page->statusText(), QStringLiteral("Saving…"));
    }

    void familyCardAskedAtEachRefresh() {
        ConsultationHost host;
        services::PatientSummary other;
        other.id = QStringLiteral("p-2");
        other.name = QStringLiteral("Ravi Verma");
        other.patientCode = QStringLiteral("SUN-0043");
        host.others = {other};
        ConsultationWindow w(draftValues(), host);
        QVERIFY(!host.numbersAsked.isEmpty());
        QCOMPARE(host.numbersAsked.last(), QStringLiteral("9876543210"));
        const qsizetype asked = host.numbersAsked.size();
        typeInto(editor(w, "symptoms"), QStringLiteral("a"));
        QVERIFY(host.numbersAsked.size() > asked);
        w.find<QPushButton>(QStringLiteral("family-consult-p-2"))->click();
        QCOMPARE(host.consulted.size(), 1);
        w.find<QPushButton>(QStringLiteral("family-add"))->click();
        QCOMPARE(host.added, QStringList{QStringLiteral("9876543210")});
        // A host that fails there is told of in a sentence, not thrown into the event loop.
        host.consultThrows = true;
        w.find<QPushButton>(QStringLiteral("family-consult-p-2"))->click();
        QCOMPARE(w.page->errorText(), std::optional<QString>(ui::humanError(
                                          QStringLiteral("no such token"), QStringLiteral("start that consultation"))));
    }

    void pictures() {
        const QList<int> widths{759, 760, 999, 1000};
        for (int width : widths) {
            for (const char* kind : {"draft", "amendment", "locked"}) {
                ConsultationHost host;
                *host.lines = {PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("Paracetamol 650"),
                                                                     .timing = QStringLiteral("1-0-1"),
                                                                     .durationDays = 3,
                                                                     .meal = QStringLiteral("AFTER_FOOD")}),
                               PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("ORS sachet")})};
                services::PatientSummary other;
                other.id = QStringLiteral("p-2");
                other.name = QStringLiteral("Ravi Verma");
                other.patientCode = QStringLiteral("SUN-0043");
                other.flags = {{QStringLiteral("f-9"), QStringLiteral("CHRONIC"), QStringLiteral("Diabetes"),
                                QStringLiteral("HIGH"), true}};
                host.others = {other};
                ConsultationValues values =
                    QByteArray(kind) == "draft" ? draftValues() : signedValues(QByteArray(kind) == "locked");
                values.lines = host.lines;
                values.doctorMayEnterAmount = true;
                values.suggestedAmountPaise = 50000;
                values.diagnosis = QStringLiteral("Fever with body ache, 2 days");
                values.vitals = QStringLiteral("Temp 101.2 F, BP 118/76");
                values.followUpDate = QStringLiteral("2026-03-17");
                async::FakeScheduler scheduler(1'773'110'400'000);
                auto page = std::make_unique<ConsultationScreen>(std::move(values), host.callbacks(), scheduler);
                page->showRecord(recordFor(QStringLiteral("Asha Verma")));
                const QString path = test::savePicture(
                    page.get(), QStringLiteral("consultation-%1-%2").arg(QLatin1String(kind)).arg(width),
                    QSize(width, 1900));
                QVERIFY(QFileInfo::exists(path));
                if (QByteArray(kind) == "locked")
                    continue;
                // The foot of the page, after a refused attempt to sign.
                page->findChild<QPlainTextEdit*>(QStringLiteral("field-symptoms"))->clear();
                page->sign();
                QCoreApplication::processEvents();
                page->resize(width, 900);
                QCoreApplication::processEvents();
                auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("consult-scroll"));
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                test::savePicture(page.get(),
                                  QStringLiteral("consultation-%1-%2-foot").arg(QLatin1String(kind)).arg(width),
                                  QSize(width, 900));
            }
        }
    }
};

QTEST_MAIN(TestConsultationScreen)
#include "test_consultation_screen.moc"
