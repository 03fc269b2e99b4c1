// Signing the consultation page: the checks that refuse it, in the order of the fields down
// the page, each handing the keyboard to the field that mends it with the sentence in view; the
// two questions and where "Go back" leads; a wrong next-visit date typed; the refusal going once
// mended; the host's answers and failures; and amendments.

#include "screens/consultation_fixture.h"
#include "screens/next_visit_picker.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "support/posted_turns.h"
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
using test::answer;
using test::ConsultationHost;
using test::ConsultationWindow;
using test::draftValues;
using test::editor;
using test::formFieldOf;
using test::question;
using test::questionTitle;
using test::recordFor;
using test::signButton;
using test::signedValues;
using test::typeInto;

// Drives a whole consultation page in a real window against a host that records what is asked of
// it. A test fills a ConsultationHost and a ConsultationValues, builds a ConsultationWindow from
// both, then types, clicks or calls sign(). Stores and signings land in the host's drafts and
// signs lists and stay unanswered until the test calls done(), answer() or fail(), so the busy
// page in between can be checked. A draft is stored first and signed once that store is done,
// while an amendment goes straight to signs. Queued focus changes and questions need
// processEvents() or runPostedTurns() before they are checked.
class TestConsultationSigning : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TimeZoneScope> m_zone;

private slots:
    // Runs once before the first test, so test mode is on before any window could look up a
    // standard path, and the user's own folders stay untouched. The zone scope is kept in a member
    // because it has to outlast this method and cover each test. The theme needs a QApplication;
    // the cast gives null for a plainer application object and the step is then skipped.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        m_zone = std::make_unique<test::TimeZoneScope>("Asia/Kolkata");
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            ui::qvInstallTheme(*app);
    }
    // Gives the time zone scope up as soon as the last test has run, instead of leaving it to the
    // destruction of the test object.
    void cleanupTestCase() { m_zone.reset(); }

    // A text past its bound cannot be stored: every draft store keeps what was stored for it
    // before, with everything else typed; leaving names it; signing refuses it before any
    // question, with the cursor in it; shortening it mends all of it.
    void aTextPastItsBound_data() {
        QTest::addColumn<QString>("field");    // the editor holding the long text
        QTest::addColumn<bool>("amending");    // a signed visit rather than a draft
        // An empty sentence means that no unkept text is reported at all: the body then expects an
        // empty list, not a list holding an empty string.
        QTest::addColumn<QString>("sentence"); // when leaving
        QTest::addColumn<QString>("refusal");  // when signing
        // arg() returns a filled copy, so this one template serves several rows, each putting in
        // the name the doctor knows the field by.
        const QString rule = QStringLiteral("The %1 field is too long: keep it to 4000 characters.");
        // The body types 4068 characters into the notes, and 4068 - 4000 gives the 68 named here.
        // This row also leaves the prescription empty, which would raise the question about
        // medicines if the length were not checked before it.
        QTest::newRow("notes, and no medicine")
            << "notes" << false << "The notes are 68 characters over their limit and cannot be saved."
            << rule.arg("notes");
        // The row at the very edge: 4001 characters are refused, and deleting a single one leaves
        // 4000, which is accepted. It also pins the singular "character" in the sentence.
        QTest::newRow("symptoms") << "symptoms" << false
                                  << "The symptoms are 1 character over their limit and cannot be saved."
                                  << rule.arg("symptoms");
        QTest::newRow("test results") << "test-results" << false
                                      << "The test results are 68 characters over their limit and cannot be saved."
                                      << rule.arg("test results");
        // The second line is 312 characters against a bound of 300, hence 12 over. The sentence
        // counts lines from 1, whereas the cursor check further down counts blocks from 0 and so
        // expects 1 for this same line.
        QTest::newRow("a prescription line")
            << "prescription" << false
            << "Line 2 of the prescription is 12 characters over its limit and cannot be saved."
            << "The medicine is too long: keep it to 300 characters.";
        // An amendment has no draft store that could leave the text out, so nothing is reported on
        // leaving; the bound shows itself at signing alone.
        QTest::newRow("notes of an amendment") << "notes" << true << QString() << rule.arg("notes");
    }
    // Takes one long text through its whole life: typed, left out of the draft store, refused at
    // signing, shortened. The draft part is skipped for an amendment. A second field is edited
    // along with the long one, to prove that one text over its bound does not hold the others
    // back.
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
        // True for the draft row on notes alone. An amendment is never asked about medicines, so
        // leaving its prescription empty would prove nothing about the order of the checks.
        const bool noMedicine = field == QStringLiteral("notes") && !amending;
        *host.lines = {};
        // With a medicine on the page the question about an empty prescription cannot come up, so
        // in these rows the length is the one thing that can stop the signing.
        if (!noMedicine)
            *host.lines = {PrescriptionLine(QStringLiteral("Paracetamol 650"))};
        ConsultationWindow w(std::move(values), host);
        QPlainTextEdit* edit = editor(w, field.toLatin1().constData());
        QString longText;
        if (field == QStringLiteral("prescription")) {
            // The first line is short and valid, so the refusal has to find the second one and put
            // the cursor there instead of settling for the start of the field.
            longText = QStringLiteral("Paracetamol 650\n") + QString(312, QLatin1Char('m'));
        } else {
            const QString words = QStringLiteral("Advised rest and fluids; review if the fever persists. ");
            const qsizetype chars = field == QStringLiteral("symptoms") ? 4001 : 4068;
            // Repeats the 55-character phrase once more than fits, then cuts to the exact length.
            // For 4068: 4068 / 55 is 73, so 74 repeats give 4070 characters, cut to 4067, plus the
            // full stop. Ending on a full stop keeps a trailing blank from being the character
            // that goes over.
            longText = words.repeated(int(chars / words.size()) + 1).left(chars - 1) + QLatin1Char('.');
        }
        edit->setFocus();
        edit->setPlainText(longText);
        // Something else typed, which every store keeps.
        const char* other = field == QStringLiteral("symptoms") ? "notes" : "symptoms";
        editor(w, other)->setPlainText(QStringLiteral("Typed meanwhile"));
        // Checked before any time has passed: the page names the overlong text as soon as it
        // stands in the field, without waiting for a store to be tried.
        QCOMPARE(w.page->unkeptSentences(), sentence.isEmpty() ? QStringList() : QStringList{sentence});

        // An amendment is not autosaved, so there would be no stored draft to look at here.
        if (!amending) {
            // Long enough for the waiting store to go out. The two edits above share it, hence one
            // draft and not two.
            w.advance(800);
            QCOMPARE(host.drafts.size(), 1);
            const DraftValues& stored = host.drafts[0].values;
            const QString typedMeanwhile = QStringLiteral("Typed meanwhile");
            // The symptoms are stored as the diagnosis. When they are the overlong text the store
            // carries the earlier "Fever", neither the long text nor a cut version of it; in the
            // other rows they carry what was typed meanwhile.
            QCOMPARE(stored.diagnosis, field == QStringLiteral("symptoms") ? QStringLiteral("Fever") : typedMeanwhile);
            // The notes stay "Rest" both when they are the overlong field and when they were
            // simply not edited. They change in the symptoms row, where they are the second field
            // typed in.
            QCOMPARE(stored.notes, field == QStringLiteral("notes")      ? QStringLiteral("Rest")
                                   : field == QStringLiteral("symptoms") ? typedMeanwhile
                                                                         : QStringLiteral("Rest"));
            // The vitals are not edited in any row, so this guards against a store that drops
            // values it has no reason to touch.
            QCOMPARE(stored.vitals, QStringLiteral("BP 120/80"));
            // The host stores the lines that keep to their bounds.
            QList<bool> fitting;
            for (const PrescriptionLine& line : *host.lines)
                fitting << fitsItsBounds(line);
            // The page hands over the overlong line together with the good one, and
            // fitsItsBounds() is what tells them apart. The list is empty where no medicine was
            // entered.
            QCOMPARE(fitting, field == QStringLiteral("prescription") ? (QList<bool>{true, false})
                              : noMedicine                            ? QList<bool>{}
                                                                      : QList<bool>{true});
            host.drafts[0].done();
            // The status must not claim a plain "Saved" while a text on the page differs from what
            // was stored.
            QCOMPARE(w.page->statusText(), QStringLiteral("Saved, except what is over its limit"));
            // The two checks belong together: no store is waiting any longer, yet the page still
            // holds something that exists nowhere else. Treating the first as proof that all is
            // kept would lose the long text.
            QVERIFY(!w.page->draftPending());
            QVERIFY(w.page->keepsSomething());
        }
        if (field == QStringLiteral("prescription")) {
            ui::QvField* shown = nullptr;
            // The editor may sit several widgets deep, so the search climbs parent by parent and
            // stops at the nearest QvField. Reaching the top without one leaves null, which fails
            // the next check rather than crashing.
            for (QWidget* up = edit->parentWidget(); up && !shown; up = up->parentWidget())
                shown = qobject_cast<ui::QvField*>(up);
            QVERIFY(shown != nullptr);
            QCOMPARE(shown->message(),
                     QStringLiteral("Line 2 is 12 characters over its limit: shorten it to save it."));
        }

        // Signing from the top of the page: the long text is refused first, where it is.
        editor(w, other)->setFocus();
        // The long field may lie below the visible part from here, so the later check that it is
        // whole in view shows that the refusal scrolled to it.
        w.find<QScrollArea>(QStringLiteral("consult-scroll"))->verticalScrollBar()->setValue(0);
        // Counted here because the draft rows have already stored once and the amendment has not;
        // the check after signing compares against this instead of a fixed number.
        const qsizetype draftsBefore = host.drafts.size();
        QTest::keyClick(editor(w, other), Qt::Key_Return, Qt::ShiftModifier);
        QCoreApplication::processEvents();
        // On failure the title of the question that came up is printed, which tells at once which
        // check ran too early.
        QVERIFY2(question(w) == nullptr, qPrintable(questionTitle(w)));
        QCOMPARE(w.page->errorText(), std::optional<QString>(refusal));
        QCOMPARE(QApplication::focusWidget(), edit);
        QVERIFY2(test::wholeInView(edit), qPrintable(test::cutOffBy(edit)));
        // Blocks count from 0, so 1 is the second line, the one with 312 characters.
        if (field == QStringLiteral("prescription"))
            QCOMPARE(edit->textCursor().blockNumber(), 1);
        QVERIFY(host.signs.isEmpty());
        // A refused signing must not start a store either, since signing a draft would otherwise
        // begin with one.
        QCOMPARE(host.drafts.size(), draftsBefore);
        QVERIFY(!w.page->busy());

        // Shortened, it can be kept and signed.
        QTextCursor cursor = edit->textCursor();
        cursor.movePosition(QTextCursor::End);
        // Selects backwards from the end: 1 character brings 4001 down to 4000, exactly the bound,
        // and 100 bring 4068 to 3968 or the 312-character line to 212. The Backspace then deletes
        // the selection in one edit.
        cursor.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, field == QStringLiteral("symptoms") ? 1 : 100);
        edit->setTextCursor(cursor);
        QTest::keyClick(edit, Qt::Key_Backspace);
        // The refusal and the unkept sentence both go with the edit itself, with no new attempt at
        // signing and no store in between.
        QVERIFY(!w.page->errorText());
        QVERIFY(w.page->unkeptSentences().isEmpty());
    }

    // An action of the host that fails shows its sentence in the flag at the page's foot,
    // brought into view: the button pressed keeps the keyboard when both are seen together,
    // else the flag holds it. A failure met while typing leaves the keyboard in the field,
    // which says the sentence itself when the flag is far.
    void aFailedActionIsShownWhereSeen_data() {
        // Size, control and failure vary together because the result depends on whether the
        // control and the flag fit in the window at the same time.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("pressed"); // the control clicked, or the field typed in
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("doing");
        const QSize wide(1280, 800);
        const QSize narrow(560, 900);
        QTest::newRow("1280 consult another") << wide << "family-consult-p-2"
                                              << "no such token"
                                              << "start that consultation";
        QTest::newRow("560 add a patient") << narrow << "family-add"
                                           << "the form is already open"
                                           << "add a patient";
        QTest::newRow("1280 edit patient") << wide << "edit-patient"
                                           << "the patient is gone"
                                           << "open the patient";
        QTest::newRow("560 edit patient") << narrow << "edit-patient"
                                          << "the patient is gone"
                                          << "open the patient";
        // The one row with a field in place of a button: typing starts the consultation, and it is
        // that start which fails.
        QTest::newRow("1280 begin consulting") << wide << "field-symptoms"
                                               << "token is gone"
                                               << "start the consultation";
    }
    // Makes exactly one of the host's actions throw, chosen by the control's name, then triggers
    // it the way the doctor would. The expected sentence is built with humanError() from the same
    // two parts, so what is tested is where the sentence appears and who holds the keyboard, not
    // its wording.
    void aFailedActionIsShownWhereSeen() {
        QFETCH(QSize, size);
        QFETCH(QString, pressed);
        QFETCH(QString, failure);
        QFETCH(QString, doing);
        ConsultationHost host;
        // Puts another patient on the page, whose card holds the consult button that one of the
        // rows presses.
        host.others = {test::otherOnTheNumber()};
        host.consultThrows = pressed.startsWith(QStringLiteral("family-consult"));
        host.addThrows = pressed == QStringLiteral("family-add");
        host.editThrows = pressed == QStringLiteral("edit-patient");
        host.beginThrows = pressed == QStringLiteral("field-symptoms");
        ConsultationWindow w(draftValues(), host, size);
        // The record has to be shown before the control is looked up, so that the page stands
        // complete when its layout and scrolling are measured.
        w.page->showRecord(recordFor(QStringLiteral("Asha Verma")));
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        QWidget* control = w.find(pressed);
        QVERIFY(control != nullptr);
        // The doctor has the control in sight: the header's action at any scroll, a family
        // card's button with the page scrolled just far enough to show it.
        QVERIFY(test::runPostedTurns(2));
        // Starts from the top of the page after the queued turns have run; otherwise a scroll
        // still waiting from the opening could move the page again afterwards.
        w.scrollPage(false);
        // The family buttons may lie outside the view at the top. The margin of 8 pixels above and
        // below keeps the button from sitting right on the edge, where the check that it is whole
        // in view would be too tight.
        if (pressed.startsWith(QStringLiteral("family")))
            w.find<QScrollArea>(QStringLiteral("consult-scroll"))->ensureWidgetVisible(control, 0, 8);
        QVERIFY2(test::wholeInView(control), qPrintable(test::cutOffBy(control)));
        if (host.beginThrows) {
            typeInto(control, QStringLiteral("ab"));
            // Two characters are typed and the host is asked to begin once, even though that one
            // attempt fails.
            QCOMPARE(host.began, 1);
        } else {
            QTest::mouseClick(control, Qt::LeftButton);
        }
        QVERIFY(test::runPostedTurns(2));
        const QString sentence = ui::humanError(failure, doing);
        QCOMPARE(w.page->errorText(), std::optional<QString>(sentence));
        // A failed action must not leave the page locked; the doctor can press again or go on
        // writing.
        QVERIFY(!w.page->busy());
        QWidget* flag = w.find(QStringLiteral("consult-error"));
        QWidget* focus = QApplication::focusWidget();
        if (host.beginThrows) {
            // Typing goes on where it was.
            QCOMPARE(focus, control);
            // The failure takes nothing back: both characters stay in the field.
            QCOMPARE(editor(w, "symptoms")->toPlainText(), QStringLiteral("ab"));
            // When the flag is in view it is enough by itself. When it is not, the sentence has to
            // stand under the field being typed in, or the doctor would see no sign of the
            // failure.
            if (!test::wholeInView(flag))
                QCOMPARE(formFieldOf(control)->message(), sentence);
            return;
        }
        // Retried because the scroll that brings the flag up may take a few more turns of the
        // event loop.
        QTRY_VERIFY2(test::wholeInView(flag), qPrintable(test::cutOffBy(flag)));
        // Decided by what is seen after the scroll: if bringing the flag up pushed the button even
        // partly out of view, the keyboard must be on the flag instead.
        QCOMPARE(focus, test::wholeInView(control) ? control : flag);
    }

    void signingChecks_data() {
        QTest::addColumn<QString>("symptoms");
        QTest::addColumn<QString>("prescription");
        QTest::addColumn<bool>("mayEnterAmount");
        QTest::addColumn<QString>("amount");
        // In the order they are asked. An empty list means that signing is refused, or stopped,
        // without any question.
        QTest::addColumn<QStringList>("questions"); // titles asked, each answered "Go back" at the last
        QTest::addColumn<bool>("dismissed");        // the last one dismissed with Escape instead
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("keyboard"); // what holds it afterwards
        // Notes this long, 4068 in the one row that uses them, break a second rule further down
        // the page, to show which of two refusals comes first.
        QTest::addColumn<int>("notesChars");   // notes typed that long, 0 for none
        const QString symptomsFirst = QStringLiteral("Write the symptoms before signing.");
        const QString amountFirst = QStringLiteral("Enter the consultation amount before signing.");
        const QString noMedicines = QStringLiteral("No medicines on this prescription");
        const QString free = QStringLiteral("Free visit?");
        const QString symptoms = QStringLiteral("field-symptoms");
        const QString amount = QStringLiteral("field-amount");
        const QString prescription = QStringLiteral("field-prescription");
        // Spaces and a line break count as no symptoms, so the check cannot be passed by blanks.
        QTest::newRow("blank symptoms") << QStringLiteral("  \n ") << QStringLiteral("ORS") << false << QString()
                                        << QStringList() << false << symptomsFirst << symptoms << 0;
        // A box past its bound below is refused after the empty symptoms above it.
        QTest::newRow("blank symptoms above notes past their bound")
            << QString() << QStringLiteral("ORS") << false << QString() << QStringList() << false << symptomsFirst
            << symptoms << 4068;
        // Symptoms, prescription and amount are all missing here. The symptoms win because they
        // stand highest, and no question about medicines may come up first.
        QTest::newRow("blank symptoms before amount")
            << QString() << QString() << true << QString() << QStringList() << false << symptomsFirst << symptoms << 0;
        QTest::newRow("no amount") << QStringLiteral("Cough") << QStringLiteral("ORS") << true << QString()
                                   << QStringList() << false << amountFirst << amount << 0;
        // A point without digits is text but not an amount. It has to be refused like an empty
        // field and must not be read as 0, which would lead to the free visit question.
        QTest::newRow("lone point") << QStringLiteral("Cough") << QStringLiteral("ORS") << true << QStringLiteral(".")
                                    << QStringList() << false << amountFirst << amount << 0;
        QTest::newRow("no medicines, go back") << QStringLiteral("Cough") << QString() << false << QString()
                                               << QStringList{noMedicines} << false << QString() << prescription << 0;
        QTest::newRow("no medicines, dismissed") << QStringLiteral("Cough") << QString() << false << QString()
                                                 << QStringList{noMedicines} << true << QString() << prescription << 0;
        // Both questions apply. The first is confirmed and the second turned down, so the keyboard
        // goes to the amount and not to the prescription the first one was about.
        QTest::newRow("free visit after no medicines")
            << QStringLiteral("Cough") << QString() << true << QStringLiteral("0") << QStringList{noMedicines, free}
            << false << QString() << amount << 0;
        // The amount is judged by its value and not its spelling: 0.00 asks the same question as
        // 0.
        QTest::newRow("0.00 is free too")
            << QStringLiteral("Cough") << QStringLiteral("ORS") << true << QStringLiteral("0.00") << QStringList{free}
            << false << QString() << amount << 0;
        QTest::newRow("free visit, dismissed")
            << QStringLiteral("Cough") << QStringLiteral("ORS") << true << QStringLiteral("0") << QStringList{free}
            << true << QString() << amount << 0;
    }
    // Fills the page from the row, presses the button, and answers the questions one after another
    // with the last always turned down, so no row ever reaches the host. One set of closing checks
    // then covers refusals and questions alike, with an empty error standing for a signing stopped
    // by a question.
    void signingChecks() {
        QFETCH(QString, symptoms);
        QFETCH(QString, prescription);
        QFETCH(bool, mayEnterAmount);
        QFETCH(QString, amount);
        QFETCH(QStringList, questions);
        QFETCH(bool, dismissed);
        QFETCH(QString, error);
        QFETCH(QString, keyboard);
        QFETCH(int, notesChars);
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = mayEnterAmount;
        values.diagnosis = symptoms;
        *host.lines = {};
        // The texts below are entered after the window is built, so they go through the page's own
        // editing path and not in with the starting values.
        ConsultationWindow w(std::move(values), host);
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        if (!prescription.isEmpty())
            editor(w, "prescription")->setPlainText(prescription);
        if (notesChars > 0)
            editor(w, "notes")->setPlainText(QString(notesChars, QLatin1Char('n')));
        if (mayEnterAmount)
            w.find<QLineEdit>(QStringLiteral("field-amount"))->setText(amount);
        // Lets the store started by these edits go out before the count is taken. Left waiting, it
        // could be mistaken for a store that the refused signing caused.
        w.advance(800);
        const int draftsBefore = int(host.drafts.size());
        QTest::mouseClick(signButton(w), Qt::LeftButton);
        QCoreApplication::processEvents();
        // Skipped altogether when the row lists no questions; the check after the loop then proves
        // that none was asked.
        for (qsizetype i = 0; i < questions.size(); ++i) {
            QCOMPARE(questionTitle(w), questions[i]);
            // A question that is not the last gets its confirming answer, and the button's name
            // depends on which question it is. Going on to the next title shows that the first
            // answer was taken.
            if (i + 1 < questions.size())
                answer(w,
                       questions[i] == QStringLiteral("Free visit?") ? "confirm-free-visit" : "confirm-no-medicines");
            else if (dismissed)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            else
                QTest::mouseClick(question(w)->findChild<QPushButton*>(QStringLiteral("confirm-go-back")),
                                  Qt::LeftButton);
            // The next question, or the return of the keyboard to the page, comes with queued
            // events, so they have to run before the next title is read.
            QCoreApplication::processEvents();
        }
        QVERIFY(question(w) == nullptr);
        // The keyboard is on the field the refusal or the question was about, in view; after
        // "Free visit?" the amount is selected, so the next typing replaces the 0.
        QTRY_VERIFY(QApplication::focusWidget() != nullptr);
        QCOMPARE(QApplication::focusWidget()->objectName(), keyboard);
        QTRY_VERIFY2(test::wholeInView(QApplication::focusWidget()),
                     qPrintable(test::cutOffBy(QApplication::focusWidget())));
        // Compares the last question in the list and is false for an empty list, so refusals skip
        // it. The selection must match the whole text, for example "0.00" and not just one 0.
        if (questions.endsWith(QStringLiteral("Free visit?")))
            QCOMPARE(w.find<QLineEdit>(QStringLiteral("field-amount"))->selectedText(), amount);
        QCOMPARE(w.page->errorText().value_or(QString()), error);
        QVERIFY(!w.page->busy());
        QVERIFY(signButton(w)->isEnabled());
        // A signing that was refused or turned down stores nothing on its way.
        QCOMPARE(host.drafts.size(), draftsBefore);
        QVERIFY(host.signs.isEmpty());
        if (!error.isEmpty()) {
            QVERIFY(w.find(QStringLiteral("consult-error"))->isVisible());
            // Shift+Enter runs the same checks.
            w.page->findChild<QPlainTextEdit*>(QStringLiteral("field-symptoms"))->setFocus();
            // Pressed from the symptoms on purpose: in the amount rows the keyboard has to travel
            // from there to the amount again, which a refusal already on show must not prevent.
            QTest::keyClick(editor(w, "symptoms"), Qt::Key_Return, Qt::ShiftModifier);
            QVERIFY(host.signs.isEmpty());
            QCOMPARE(w.page->errorText().value_or(QString()), error);
            QCOMPARE(QApplication::focusWidget()->objectName(), keyboard);
        }
    }

    // A line without its duration and no amount: the prescription, higher on the page, is
    // refused first, with the cursor on that line; once mended, the amount is.
    void aLineIsRefusedBeforeTheAmountBelowIt() {
        // The first medicine is bare and has nothing to check. The second has a timing but no
        // duration, so it is the line that stops the signing. No amount is given although the
        // doctor may enter one, which sets up the second refusal.
        ConsultationHost host;
        *host.lines = {
            PrescriptionLine(QStringLiteral("Paracetamol 650")),
            PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("Amoxicillin 500"), .timing = "1-0-1"})};
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = true;
        values.diagnosis = QStringLiteral("Fever with body ache, 2 days");
        ConsultationWindow w(std::move(values), host);
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        w.advance(800);
        QTest::mouseClick(signButton(w), Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(w.page->errorText(),
                 std::optional<QString>("Amoxicillin 500 has no duration. Enter how many days it is for."));
        auto* prescription = editor(w, "prescription");
        // Retried because the keyboard may be handed over a turn after the refusal appears.
        QTRY_COMPARE(QApplication::focusWidget(), prescription);
        QCOMPARE(prescription->textCursor().blockNumber(), 1);
        // Typed without moving the cursor first, so it lands on the Amoxicillin line only because
        // the refusal left the cursor there.
        QTest::keyClicks(prescription, ", 5 days");
        QTest::mouseClick(signButton(w), Qt::LeftButton);
        QCoreApplication::processEvents();
        // With the line mended, the same button gets one check further. The two problems are
        // reported one at a time, each with its own field.
        QCOMPARE(w.page->errorText(), std::optional<QString>("Enter the consultation amount before signing."));
        QTRY_COMPARE(QApplication::focusWidget()->objectName(), QString("field-amount"));
        QVERIFY(host.signs.isEmpty());
    }

    // Follows a signing through both of its steps and a refusal by the host at the end. Symptoms,
    // a medicine and an amount other than zero are all present, so neither a check nor a question
    // stands in the way.
    void signingStoresTheDraftThenSigns() {
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = true;
        values.suggestedAmountPaise = 0;
        ConsultationWindow w(std::move(values), host);
        typeInto(editor(w, "symptoms"), QStringLiteral("Fever"));
        typeInto(editor(w, "prescription"), QStringLiteral("Dolo 650"));
        // An amount that shows up careless conversion: as a double, 0.29 * 100 is slightly less
        // than 29, and cutting off the fraction would give 28 paise. The store below expects 29.
        typeInto(w.find<QLineEdit>(QStringLiteral("field-amount")), QStringLiteral("0.29"));
        // The autosave for these edits is still waiting at this point, which is what lets the test
        // see whether signing takes it over or adds a second store.
        QCOMPARE(host.drafts.size(), 0);
        signButton(w)->click();
        QCoreApplication::processEvents();
        QVERIFY(question(w) == nullptr);
        QVERIFY(w.page->busy());
        QCOMPARE(signButton(w)->text(), QStringLiteral("Signing…"));
        QVERIFY(!signButton(w)->isEnabled());
        // The waiting autosave became the signing's own store.
        w.advance(2000);
        // Still one store after far longer than the autosave needs. A second one would mean that
        // the old timer was left running beside the signing.
        QCOMPARE(host.drafts.size(), 1);
        QCOMPARE(host.drafts[0].values.suggestedAmountPaise, std::optional<qint64>(29));
        QCOMPARE(host.drafts[0].lines, QList<PrescribedLine>{PrescribedLine{.medicine = QStringLiteral("Dolo 650")}});
        // Signing waits for its store to be confirmed; asking the host to sign before that could
        // sign a visit whose texts were not yet kept.
        QVERIFY(host.signs.isEmpty());
        host.drafts[0].done();
        QCOMPARE(host.signs.size(), 1);
        // The signing carries just the symptoms and the amount, because the draft store before it
        // has already taken the rest to the host.
        QCOMPARE(host.signs[0].values, (SignValues{.diagnosis = QStringLiteral("Fever"), .suggestedAmountPaise = 29}));
        // A text in the answer is the host's refusal, shown as it stands. This differs from
        // fail(), whose message is first turned into a sentence for the doctor.
        host.signs[0].answer(QStringLiteral("The token has moved on."));
        QVERIFY(!w.page->busy());
        QCOMPARE(w.page->errorText(), std::optional<QString>(QStringLiteral("The token has moved on.")));
        QCOMPARE(signButton(w)->text(), QStringLiteral("Sign and send to pharmacy"));
        // A refusal by the host leaves the page as typed, so that signing can simply be tried
        // again.
        QCOMPARE(editor(w, "symptoms")->toPlainText(), QStringLiteral("Fever"));
        // No field to mend: the button keeps the keyboard, with the host's sentence above it.
        QCOMPARE(QApplication::focusWidget(), signButton(w));
        QVERIFY(test::wholeInView(w.find(QStringLiteral("consult-error"))));
    }

    // Shows when an edit clears a line's problem. Two lines carry instructions but no dosage; the
    // text is then changed in three ways, signing after the second and the third, and the number
    // of problems goes from two to one to none.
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
        // The first problem is spelled out and the others are counted, here Iron alone, so the
        // doctor knows that mending Zinc will not be enough.
        QCOMPARE(w.page->errorText(),
                 std::optional<QString>(QStringLiteral("Zinc has no dosage set. Tap + on a time of day, or choose "
                                                       "Interval or By hour. (and 1 more below)")));
        QVERIFY(host.drafts.isEmpty());
        // Text that still reads as a line (trimmed) keeps that line and its problem; a changed
        // line is bare and has nothing to check.
        QPlainTextEdit* prescription = editor(w, "prescription");
        prescription->setFocus();
        prescription->moveCursor(QTextCursor::Start);
        // Blanks before the first line change the text but not what it reads as, so Zinc keeps its
        // structure and with it the missing dosage.
        QTest::keyClicks(prescription, QStringLiteral("  "));
        prescription->moveCursor(QTextCursor::End);
        // A mark at the end of the second line makes it a different text. Iron loses its structure
        // and its problem, and the count in brackets goes from the next sentence.
        QTest::keyClicks(prescription, QStringLiteral("!"));
        w.page->sign();
        QCoreApplication::processEvents();
        QCOMPARE(w.page->errorText(),
                 std::optional<QString>(
                     QStringLiteral("Zinc has no dosage set. Tap + on a time of day, or choose Interval or By hour.")));
        QCOMPARE(w.page->lines()->size(), 2);
        QVERIFY(!w.page->lines()->at(0).bare);
        QVERIFY(w.page->lines()->at(1).bare);
        // The changed line keeps its whole text as the name, instructions and mark included, so
        // nothing the doctor sees is lost when the structure goes.
        QCOMPARE(w.page->lines()->at(1).nameField, QStringLiteral("Iron — after lunch!"));
        prescription->moveCursor(QTextCursor::Start);
        // A letter in front of Zinc makes that line bare as well. With no problem left, and with
        // lines present so that no question is asked, the next signing goes through to its store.
        QTest::keyClicks(prescription, QStringLiteral("x"));
        w.page->sign();
        QCoreApplication::processEvents();
        QVERIFY(!w.page->errorText());
        QVERIFY(w.page->busy());
    }

    // Signing can break at either of its two calls to the host, and the page has to come back from
    // both.
    void callbackFailuresEndNotBusy_data() {
        QTest::addColumn<bool>("storeFails");
        QTest::newRow("draft store") << true;
        QTest::newRow("sign") << false;
    }
    // Gets the page busy first, then fails one of the two calls. Both fail with the same host
    // error, so the sentences differ just in what was being done, which tells the doctor which
    // step did not happen.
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
            // The chain ends here: a draft that was not kept must not be signed, so no signing may
            // follow.
            host.drafts[0].fail();
            QVERIFY(host.signs.isEmpty());
            QCOMPARE(w.page->errorText(), std::optional<QString>(ui::humanError(QStringLiteral("disk I/O error"),
                                                                                QStringLiteral("save the draft"))));
        } else {
            // The store has to succeed first, since the signing does not exist in signs until
            // then.
            host.drafts[0].done();
            host.signs[0].fail();
            QCOMPARE(w.page->errorText(),
                     std::optional<QString>(
                         ui::humanError(QStringLiteral("disk I/O error"), QStringLiteral("sign the consultation"))));
        }
        QVERIFY(!w.page->busy());
        QVERIFY(signButton(w)->isEnabled());
    }

    // Goes through the ways in which changing a signed visit differs from signing a draft: nothing
    // is stored while typing, there are no questions, and the texts travel in the signing itself.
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
        // Much longer than a draft's autosave takes, so an empty list means that no store was
        // planned, not that it is still to come. Nor does typing begin the consultation a second
        // time.
        w.advance(5000);
        QVERIFY(host.drafts.isEmpty());
        QCOMPARE(host.began, 0);
        // No readable amount stops an amendment too.
        auto* amount = w.find<QLineEdit>(QStringLiteral("field-amount"));
        // Emptied, not set to 0, because the two mean different things: an empty amount is
        // refused, while 0 is accepted further down.
        amount->clear();
        w.page->sign();
        QCoreApplication::processEvents();
        QCOMPARE(w.page->errorText(),
                 std::optional<QString>(QStringLiteral("Enter the consultation amount before signing.")));
        // Line problems and the questions are for drafts only.
        *host.lines = {PrescriptionLine::from(
            PrescribedLine{.medicine = QStringLiteral("Zinc"), .instructions = QStringLiteral("with milk")})};
        // On a draft, this 0 would ask about a free visit and the line set just above would be
        // refused for its dosage. Going straight to busy below shows that neither check runs here.
        typeInto(amount, QStringLiteral("0"));
        w.page->sign();
        QCoreApplication::processEvents();
        QVERIFY(question(w) == nullptr);
        QVERIFY(w.page->busy());
        QCOMPARE(signButton(w)->text(), QStringLiteral("Saving…"));
        // No draft store goes first: the texts travel with the amendment, and only there.
        QVERIFY(host.drafts.isEmpty());
        // Unlike the signing of a draft, this one carries the notes, since no store has taken them
        // to the host. The amount is a real 0 and not an unset value.
        QCOMPARE(host.signs[0].values, (SignValues{.diagnosis = QStringLiteral("Viral fever"),
                                                   .suggestedAmountPaise = 0,
                                                   .notes = QStringLiteral("Added")}));
        // The failure names the amendment and not the signing, and it must not fall back on
        // storing a draft.
        host.signs[0].fail();
        QVERIFY(host.drafts.isEmpty());
        QCOMPARE(w.page->errorText(), std::optional<QString>(ui::humanError(QStringLiteral("disk I/O error"),
                                                                            QStringLiteral("save the amendment"))));
    }

    void nothingTypedWhileSigningIsTaken_data() {
        QTest::addColumn<bool>("amending");
        QTest::newRow("signing a draft") << false;
        QTest::newRow("saving an amendment") << true;
    }
    // Starts a signing, tries every kind of input while the page waits, and checks the page, the
    // store and the signing for any trace of it. The amount is given, 30000 paise shown as 300, so
    // that no question interrupts.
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
        // Pressed in the symptoms, so the keyboard is still in an editable field at the moment the
        // page goes busy. That is when a key held too long could do harm.
        QTest::keyClick(symptoms, Qt::Key_Return, Qt::ShiftModifier);
        QVERIFY(w.page->busy());
        // The key held down: its repeats, and anything else typed, change nothing.
        for (int i = 0; i < 3; ++i) {
            // Built by hand to set the auto-repeat flag in the last argument, which marks the
            // event as coming from a key held down. sendEvent() delivers it at once, so its effect
            // is there when the next line runs.
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::ShiftModifier, QStringLiteral("\r"), true);
            QApplication::sendEvent(symptoms, &repeat);
        }
        QTest::keyClicks(symptoms, QStringLiteral("zz"));
        QTest::keyClicks(w.find<QLineEdit>(QStringLiteral("field-amount")), QStringLiteral("9"));
        w.find<QPushButton>(QStringLiteral("next-visit-chip-7"))->click();
        // Read-only keeps the text visible and selectable while the signing is under way. The key
        // is passed on as the failure message, so a field left open is named.
        for (const char* key : {"symptoms", "test-results", "prescription", "notes"})
            QVERIFY2(editor(w, key)->isReadOnly(), key);
        QCOMPARE(symptoms->toPlainText(), QStringLiteral("Fever"));
        QCOMPARE(w.find<QLineEdit>(QStringLiteral("field-amount"))->text(), QStringLiteral("300"));
        // The chip was clicked above. A day taken from it now would show on the page but be absent
        // from the visit being signed.
        QVERIFY(!w.page->nextVisit());
        w.advance(5000);
        // One store for the draft and none for the amendment. The three repeats of the key would
        // show up here as further stores if they had started signings of their own.
        QCOMPARE(host.drafts.size(), amending ? 0 : 1);
        if (!amending)
            host.drafts[0].done();
        // Exactly one signing for both kinds of visit: the draft's came after its store was done,
        // the amendment's was there from the start.
        QCOMPARE(host.signs.size(), 1);
        QCOMPARE(host.signs[0].values.diagnosis, QStringLiteral("Fever"));
        QVERIFY(!host.signs[0].values.followUpDate);
        // Refused: the doctor may correct and try again.
        host.signs[0].answer(QStringLiteral("The token has moved on."));
        // The fields have to open again after a refusal; one still read-only would leave the
        // doctor with an error that cannot be mended.
        QVERIFY(!symptoms->isReadOnly());
        QTest::keyClicks(symptoms, QStringLiteral("!"));
        QCOMPARE(symptoms->toPlainText(), QStringLiteral("Fever!"));
    }

    // A refusal goes once its cause is mended, and not before.
    void aRefusalClearsOnceMended_data() {
        QTest::addColumn<QString>("refusal");
        // The field is chosen not to be the one refused, so typing there shows that the refusal
        // does not simply vanish at the next key.
        QTest::addColumn<QString>("unrelated"); // an edit that mends nothing: field and text
        QTest::addColumn<QString>("mend");      // the field that mends it, and what is typed there
        QTest::addColumn<QString>("typed");
        // The sentence does double duty: the body reads its first word to decide which problem to
        // set up, so rewording a refusal means changing those tests as well.
        QTest::newRow("symptoms") << QStringLiteral("Write the symptoms before signing.") << QStringLiteral("notes")
                                  << QStringLiteral("field-symptoms") << QStringLiteral("Cough");
        QTest::newRow("amount") << QStringLiteral("Enter the consultation amount before signing.")
                                << QStringLiteral("symptoms") << QStringLiteral("field-amount")
                                << QStringLiteral("250");
        QTest::newRow("a line's dosage")
            << QStringLiteral("Zinc has no dosage set. Tap + on a time of day, or choose Interval or By hour.")
            << QStringLiteral("notes") << QStringLiteral("field-prescription") << QStringLiteral(" daily");
        // The typed date refused: a digit taken away leaves a date not yet whole, which says
        // nothing; a chip (clicked) puts its own day in the field.
        QTest::newRow("a wrong date, shortened") << QStringLiteral("There is no such date") << QStringLiteral("notes")
                                                 << QStringLiteral("next-visit-date") << QStringLiteral("\b");
        QTest::newRow("a wrong date, a chip") << QStringLiteral("There is no such date") << QStringLiteral("symptoms")
                                              << QStringLiteral("next-visit-chip-7") << QString();
    }
    // Sets up one problem from the refusal's opening words and leaves the others out, signs, makes
    // an edit that does not help, then the one that does. The refusal must survive the first and
    // be gone after the second, with no new signing between.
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
        // The Zinc line, which lacks a dosage, stays for its own row alone. The others get a plain
        // medicine, so that neither a line problem nor the question about medicines comes first.
        if (!refusal.startsWith(QStringLiteral("Zinc")))
            *host.lines = {PrescriptionLine(QStringLiteral("ORS"))};
        ConsultationWindow w(std::move(values), host);
        // 31 April 2027 is complete but does not exist, as April has 30 days. It is typed before
        // signing because the typed date is what the signing has to stop on.
        if (refusal.startsWith(QStringLiteral("There is")))
            typeInto(w.find(QStringLiteral("next-visit-date")), QStringLiteral("31042027"));
        w.page->sign();
        QCoreApplication::processEvents();
        QCOMPARE(w.page->errorText(), std::optional<QString>(refusal));
        typeInto(editor(w, unrelated.toLatin1().constData()), QStringLiteral("x"));
        QCOMPARE(w.page->errorText(), std::optional<QString>(refusal));
        QWidget* field = w.find<QWidget>(mend);
        // A chip is a button and has to be clicked; typing would do nothing to it, and its row has
        // no text to type.
        if (qobject_cast<QPushButton*>(field) != nullptr) {
            QTest::mouseClick(field, Qt::LeftButton);
        } else {
            field->setFocus();
            // The dosage row adds " daily" to the end of the line, which changes its text. In a
            // date field the "\b" arrives as a Backspace and takes the last digit.
            if (auto* edit = qobject_cast<QPlainTextEdit*>(field))
                edit->moveCursor(QTextCursor::End);
            QTest::keyClicks(field, typed);
        }
        QVERIFY(!w.page->errorText());
        QVERIFY(!w.find(QStringLiteral("consult-error"))->isVisible());
        // No field goes on saying it either.
        for (const ui::QvField* shown : w.window->findChildren<ui::QvField*>())
            QVERIFY2(shown->error() != refusal, qPrintable(shown->label()->text()));
    }

    // A refused signing hands the keyboard to the field that mends it, whole in view, with the
    // sentence in view beside it: the flag at the page's foot, or, where that is too far, the
    // field's own line under it. Signed by Shift+Enter in a field or by a click on the button,
    // from the page scrolled where the doctor left it, wide or compact; what is typed next
    // lands in that field and mends it, and the sentence goes from both places.
    void aRefusalIsShownInView_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("cause"); // symptoms, amount, duration, date
        QTest::addColumn<QString>("from");  // the field Shift+Enter is pressed in, or "button"
        // The starting scroll is chosen against the field to be mended, mostly the far end of the
        // page, so that the field has to be brought into view.
        QTest::addColumn<bool>("foot");     // the page scrolled to its foot first, else to its top
        const QSize wide(1280, 800);
        const QSize narrow(560, 900);
        QTest::newRow("1280 no amount, keys in symptoms, top") << wide << "amount"
                                                               << "field-symptoms" << false;
        QTest::newRow("560 no amount, keys in symptoms, top") << narrow << "amount"
                                                              << "field-symptoms" << false;
        QTest::newRow("1280 no amount, button, foot") << wide << "amount"
                                                      << "button" << true;
        QTest::newRow("1920 no symptoms, keys in symptoms, top") << QSize(1920, 1080) << "symptoms"
                                                                 << "field-symptoms" << false;
        QTest::newRow("1280 no symptoms, keys in the amount, foot") << wide << "symptoms"
                                                                    << "field-amount" << true;
        QTest::newRow("560 no symptoms, keys in the amount, foot") << narrow << "symptoms"
                                                                   << "field-amount" << true;
        QTest::newRow("1280 no symptoms, button, foot") << wide << "symptoms"
                                                        << "button" << true;
        QTest::newRow("1280 no duration, keys in symptoms, top") << wide << "duration"
                                                                 << "field-symptoms" << false;
        QTest::newRow("560 no duration, button, foot") << narrow << "duration"
                                                       << "button" << true;
        QTest::newRow("1280 wrong date, keys in symptoms, top") << wide << "date"
                                                                << "field-symptoms" << false;
        QTest::newRow("560 wrong date, keys in the amount, foot") << narrow << "date"
                                                                  << "field-amount" << true;
        QTest::newRow("560 wrong date, button, top") << narrow << "date"
                                                     << "button" << false;
    }
    // Builds a page with a single cause for refusal, scrolls it, signs in the way the row asks,
    // and then follows what the doctor would see and do: the keyboard in the right field, the
    // sentence readable somewhere, and the next keys mending the fault without a click.
    void aRefusalIsShownInView() {
        QFETCH(QSize, size);
        QFETCH(QString, cause);
        QFETCH(QString, from);
        QFETCH(bool, foot);
        struct Expected {
            QString sentence;
            QString keyboard;
            QString mend; // typed at once where the keyboard is
        };
        // "\b" for the date is one Backspace: the last digit goes, and a date not yet whole is not
        // called wrong. The duration starts with a comma because it continues the medicine's line.
        const Expected expected =
            cause == "symptoms"   ? Expected{"Write the symptoms before signing.", "field-symptoms", "Cough"}
            : cause == "amount"   ? Expected{"Enter the consultation amount before signing.", "field-amount", "300"}
            : cause == "duration" ? Expected{"Amoxicillin 500 has no duration. Enter how many days it is for.",
                                             "field-prescription", ", 5 days"}
                                  : Expected{"There is no such date", "next-visit-date", "\b"};
        ConsultationHost host;
        *host.lines = {
            PrescriptionLine(QStringLiteral("Paracetamol 650")),
            PrescriptionLine::from(PrescribedLine{.medicine = QStringLiteral("Amoxicillin 500"), .timing = "1-0-1"}),
            PrescriptionLine(QStringLiteral("ORS"))};
        // Takes out the line without a duration, leaving two sound medicines. The prescription is
        // thus never empty and no question about medicines can appear.
        if (cause != "duration")
            host.lines->removeAt(1);
        host.others = {test::otherOnTheNumber()};
        ConsultationValues values = draftValues();
        values.doctorMayEnterAmount = true;
        if (cause != "symptoms")
            values.diagnosis = QStringLiteral("Fever with body ache, 2 days");
        // 30000 paise are 300, neither missing nor zero, so the amount raises no refusal and no
        // free visit question in these rows.
        if (cause != "amount")
            values.suggestedAmountPaise = 30000;
        ConsultationWindow w(std::move(values), host, size);
        w.page->showRecord(recordFor(QStringLiteral("Asha Verma")));
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        if (cause == "date")
            typeInto(w.find(QStringLiteral("next-visit-date")), QStringLiteral("31042027"));
        auto* symptoms = editor(w, "symptoms");
        const QString symptomsBefore = symptoms->toPlainText();
        // Null stands for signing by the button; both uses below test for it before touching the
        // field.
        QWidget* pressedIn = from == "button" ? nullptr : w.find<QWidget>(from);
        if (pressedIn != nullptr)
            pressedIn->setFocus();
        // The field taken is brought into view two turns later; then the doctor scrolls.
        QVERIFY(test::runPostedTurns(2));
        // Has to come after the turns above: a scroll still queued by setFocus() would undo this
        // one, and the row would no longer start from the end of the page it names.
        w.scrollPage(foot);
        if (pressedIn != nullptr)
            QTest::keyClick(pressedIn, Qt::Key_Return, Qt::ShiftModifier);
        else
            QTest::mouseClick(signButton(w), Qt::LeftButton);
        // Two turns again, since the refused field is brought into view after the refusal and not
        // during it.
        QVERIFY(test::runPostedTurns(2));
        QVERIFY(question(w) == nullptr);
        QCOMPARE(w.page->errorText(), std::optional<QString>(expected.sentence));
        QVERIFY(host.signs.isEmpty());
        QVERIFY(!w.page->busy());

        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus != nullptr);
        QCOMPARE(focus->objectName(), expected.keyboard);
        QTRY_VERIFY2(test::wholeInView(focus), qPrintable(test::cutOffBy(focus)));
        ui::QvField* line = formFieldOf(focus);
        QVERIFY(line != nullptr);
        // Stricter than the check on the editor alone: the whole form field, with the line under
        // it that carries the sentence, has to be visible.
        QVERIFY2(test::wholeInView(line), qPrintable(test::cutOffBy(line)));
        QWidget* flag = w.find(QStringLiteral("consult-error"));
        const bool flagSeen = test::wholeInView(flag);
        // Symptoms stand at the top of a long page, far from the flag at its foot.
        if (cause == "symptoms" && size.height() <= 900)
            QVERIFY(!flagSeen);
        // The rule that matters: a flag out of sight must be made up for by the field's own line.
        // With the flag in view the field is free to say less.
        if (!flagSeen)
            QCOMPARE(line->message(), expected.sentence);
        if (cause == "duration") {
            auto* prescription = qobject_cast<QPlainTextEdit*>(focus);
            QCOMPARE(prescription->textCursor().blockNumber(), 1);
            // cursorRect() is measured in the viewport's coordinates, so it is checked against the
            // viewport and not the editor. A tall editor can be in view while the line with the
            // cursor is not.
            QVERIFY(test::wholeInView(prescription->viewport(), prescription->cursorRect()));
        }
        // Cause, way of signing and width together make a different name for each row, for example
        // "consultation-refusal-amount-keys-1280", so no picture replaces another.
        const QString path =
            test::savePicture(w.window.get(),
                              QStringLiteral("consultation-refusal-%1-%2-%3")
                                  .arg(cause, from == "button" ? QStringLiteral("button") : QStringLiteral("keys"))
                                  .arg(size.width()),
                              size);
        QVERIFY(QFileInfo::exists(path));

        // The next keys go where the keyboard was handed, and mend it.
        QTest::keyClicks(focus, expected.mend);
        if (cause == "amount")
            QCOMPARE(w.find<QLineEdit>(QStringLiteral("field-amount"))->text(), expected.mend);
        // The line break after the text shows that it went to the end of the second line. ORS is
        // the last line and has no break after it, so text added at the very end would fail here.
        if (cause == "duration")
            QVERIFY(editor(w, "prescription")->toPlainText().contains(expected.mend + u'\n'));
        // Symptoms start empty in their own row and end as exactly "Cough". In the others they
        // must be unchanged, which shows that neither Shift+Enter nor the mending keys left
        // anything there.
        QCOMPARE(symptoms->toPlainText(), cause == "symptoms" ? expected.mend : symptomsBefore);
        QVERIFY(!w.page->errorText());
        QVERIFY(flag->isHidden());
        QVERIFY(line->error() != std::optional<QString>(expected.sentence));
    }

    // A date typed and refused is not dropped without a word: signing stops on it, its
    // sentence in the flag and under the field, the keyboard in the field. A chip, the
    // calendar or clearing the date ends the refusal, and signing goes on with the day then
    // chosen; an amendment alike.
    void aWrongTypedDateHoldsSigning_data() {
        QTest::addColumn<bool>("amending");
        // The stored day and the day signed with are separate columns because a refusal can end
        // with the day changed, or with it just as it was.
        QTest::addColumn<QString>("stored");     // the next visit stored before
        QTest::addColumn<QString>("mend");       // chip, calendar, cleared
        QTest::addColumn<QString>("signedWith"); // the next visit signed with
        QTest::newRow("draft, then a chip") << false << QString() << "chip"
                                            << "2026-03-17";
        // The chip stands for the day already stored, so choosing it changes no date. The refusal
        // has to end all the same, and cannot depend on the day becoming a different one.
        QTest::newRow("draft with that day, then its chip") << false << "2026-03-17"
                                                            << "chip"
                                                            << "2026-03-17";
        QTest::newRow("draft, then the calendar") << false << QString() << "calendar"
                                                  << "2026-04-02";
        QTest::newRow("draft, then cleared") << false << "2026-03-13"
                                             << "cleared"
                                             << "2026-03-13";
        QTest::newRow("amendment, then a chip") << true << QString() << "chip"
                                                << "2026-03-17";
    }
    // Types a date that does not exist, tries to sign, mends it in one of three ways and signs
    // again. The first signing must leave no trace with the host; the second must carry the
    // expected day through both the store and the signing.
    void aWrongTypedDateHoldsSigning() {
        QFETCH(bool, amending);
        QFETCH(QString, stored);
        QFETCH(QString, mend);
        QFETCH(QString, signedWith);
        ConsultationHost host;
        *host.lines = {PrescriptionLine(QStringLiteral("ORS"))};
        ConsultationValues values = amending ? signedValues(false) : draftValues();
        values.diagnosis = QStringLiteral("Fever");
        if (!stored.isEmpty())
            values.followUpDate = stored;
        ConsultationWindow w(std::move(values), host);
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        auto* date = w.find<QLineEdit>(QStringLiteral("next-visit-date"));
        date->setFocus();
        // Selecting everything first makes the typed digits replace a date already stored, instead
        // of being added to it.
        date->selectAll();
        // 31 April of next year.
        QTest::keyClicks(date, QStringLiteral("31042027"));
        const QString sentence = QStringLiteral("There is no such date");
        // The picker refuses the date as soon as it is whole, before any signing. What signing
        // adds is the flag and the return of the keyboard.
        QCOMPARE(w.page->nextVisitPicker()->error(), std::optional<QString>(sentence));
        // Moves the keyboard out of the date on purpose, so that finding it there again after
        // signing can only come from the refusal.
        editor(w, "symptoms")->setFocus();
        QTest::keyClick(editor(w, "symptoms"), Qt::Key_Return, Qt::ShiftModifier);
        QVERIFY(test::runPostedTurns(2));
        QVERIFY(host.signs.isEmpty());
        // A store here would mean that signing had got past the checks, since a draft's signing
        // begins with one.
        QVERIFY(host.drafts.isEmpty());
        QVERIFY(!w.page->busy());
        QCOMPARE(w.page->errorText(), std::optional<QString>(sentence));
        QVERIFY(w.find(QStringLiteral("consult-error"))->isVisible());
        QCOMPARE(formFieldOf(date)->error(), std::optional<QString>(sentence));
        QCOMPARE(QApplication::focusWidget(), date);
        QVERIFY2(test::wholeInView(date), qPrintable(test::cutOffBy(date)));
        if (!amending)
            test::savePicture(w.window.get(), QStringLiteral("consultation-refused-date"), QSize(1280, 800));

        if (mend == "chip") {
            QTest::mouseClick(w.find<QPushButton>(QStringLiteral("next-visit-chip-7")), Qt::LeftButton);
        } else if (mend == "calendar") {
            QTest::mouseClick(w.find<QToolButton>(QStringLiteral("next-visit-pick")), Qt::LeftButton);
            QCoreApplication::processEvents();
            auto* calendar = w.find<QCalendarWidget>(QStringLiteral("next-visit-calendar-picker"));
            QVERIFY(calendar != nullptr);
            // Sets the day directly, sparing the test from finding its cell in the month shown.
            // The day counts once the OK button is pressed.
            calendar->setSelectedDate(QDate(2026, 4, 2));
            QTest::mouseClick(w.find<QPushButton>(QStringLiteral("next-visit-calendar-ok")), Qt::LeftButton);
            QCoreApplication::processEvents();
        } else {
            // Empties the field with one key. No other day is chosen, so the field ends blank and
            // the row expects the signing to carry the day stored before.
            date->selectAll();
            QTest::keyClick(date, Qt::Key_Backspace);
        }
        QVERIFY(!w.page->errorText());
        QVERIFY(w.find(QStringLiteral("consult-error"))->isHidden());
        QCOMPARE(formFieldOf(date)->error(), std::nullopt);
        // Compared through the picker's own display(), so the test does not depend on how dates
        // are written on the page.
        QCOMPARE(date->text(), mend == "cleared" ? QString() : NextVisitPicker::display(signedWith));

        // Sent to whatever holds the keyboard after the mending, which differs between chip,
        // calendar and field. Shift+Enter has to sign from each of them.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return, Qt::ShiftModifier);
        QCoreApplication::processEvents();
        QVERIFY(w.page->busy());
        if (!amending) {
            QCOMPARE(host.drafts.size(), 1);
            // The day is checked in the draft and once more in the signing below, since the two
            // are handed over separately and could disagree.
            QCOMPARE(host.drafts[0].values.followUpDate, std::optional<QString>(signedWith));
            host.drafts[0].done();
        }
        QCOMPARE(host.signs.size(), 1);
        QCOMPARE(host.signs[0].values.followUpDate, std::optional<QString>(signedWith));
        // An answer without a text is the host's consent and finishes the signing before the
        // window is closed.
        host.signs[0].answer();
    }

    // The page has symptoms but no medicines, so sign() opens a question. Shift+Enter there must
    // neither count as a yes nor start a second signing behind it, and the real answer must still
    // work afterwards.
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
        // A store here would show that the key had confirmed the question or reached the page
        // underneath.
        QVERIFY(host.drafts.isEmpty());
        answer(w, "confirm-no-medicines");
        // Exactly one: the signing held by the question goes on once it is answered, and the key
        // pressed before has not queued another.
        QCOMPARE(host.drafts.size(), 1);
    }
};

// Supplies main() with the application object and runs the slots above. The moc file is included
// after it because the class, with its Q_OBJECT, is declared in this source file and not in a
// header.
QTEST_MAIN(TestConsultationSigning)
#include "test_consultation_signing.moc"
