// The consultation page: opening, autosave, paid visits, the layouts by width, its keys, the
// next visit, the family card, and callbacks that fail or finish after the page has gone.
// Signing, its refusals and its questions are in test_consultation_signing.cpp.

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
using test::draftValues;
using test::editor;
using test::recordFor;
using test::signButton;
using test::signedValues;
using test::typeInto;

// Drives a consultation page by keys, clicks and direct calls against a host that records what the
// page asks of it, on a clock the test moves by hand. An edit starts the autosave wait, advance()
// lets it run out, and the draft then sits in host.drafts until the test ends it with done(),
// fail() or refuse(); a signing waits in host.signs for answer() in the same way. Tests that open
// a page build the host first, so that it outlives the page. Time zone and theme are set once at
// the start; one test sets a zone of its own.
class TestConsultationScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TimeZoneScope> m_zone;

private slots:
    // Test mode sends Qt's standard paths to test locations, so a run does not touch the user's
    // own files. The zone is fixed because the dates expected below are local ones: the clock's
    // 02:40 UTC on 10 March 2026 is 08:10 that morning in Kolkata.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        m_zone = std::make_unique<test::TimeZoneScope>("Asia/Kolkata");
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            ui::qvInstallTheme(*app);
    }
    // Ends the zone scope here, at a known point after the last test, instead of leaving it to the
    // destruction of the test object.
    void cleanupTestCase() { m_zone.reset(); }

    // Rows for amountText(), which Qt Test pairs with this slot by the _data suffix and runs once
    // a row. They keep two results apart: no amount at all, for text that is not a plain unsigned
    // decimal number, and an amount of zero, for a zero that was typed.
    void amountText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<qint64>>("paise");
        const std::optional<qint64> none;
        // An empty box is no amount, not zero; a caller can then tell a visit without an amount
        // from a free one.
        QTest::newRow("empty") << QString() << none;
        QTest::newRow("lone point") << QStringLiteral(".") << none;
        QTest::newRow("blank") << QStringLiteral("  ") << none;
        QTest::newRow("negative") << QStringLiteral("-5") << none;
        // A general number parser would take this as 1000; here only digits and a point make an
        // amount.
        QTest::newRow("exponent") << QStringLiteral("1e3") << none;
        QTest::newRow("two points") << QStringLiteral("1.2.3") << none;
        QTest::newRow("zero") << QStringLiteral("0") << std::optional<qint64>(0);
        QTest::newRow("zero with decimals") << QStringLiteral("0.00") << std::optional<qint64>(0);
        // One decimal stands for tens of paise: 12.5 is 12 × 100 + 50 = 1250, not 1205.
        QTest::newRow("half rupee") << QStringLiteral("12.5") << std::optional<qint64>(1250);
        QTest::newRow("trailing point") << QStringLiteral("12.") << std::optional<qint64>(1200);
        QTest::newRow("leading point") << QStringLiteral(".5") << std::optional<qint64>(50);
        // Each of these times 100 in binary floating point falls just under the whole paisa.
        QTest::newRow("0.29") << QStringLiteral("0.29") << std::optional<qint64>(29);
        QTest::newRow("0.57") << QStringLiteral("0.57") << std::optional<qint64>(57);
        QTest::newRow("1.13") << QStringLiteral("1.13") << std::optional<qint64>(113);
        QTest::newRow("4.35") << QStringLiteral("4.35") << std::optional<qint64>(435);
        QTest::newRow("1.15") << QStringLiteral("1.15") << std::optional<qint64>(115);
        // The result, 9,999,999,999 paise, is past what 32 bits can hold (4,294,967,295 unsigned),
        // so the amount has to stay in 64 bits the whole way.
        QTest::newRow("eight whole digits") << QStringLiteral("99999999.99") << std::optional<qint64>(9999999999);
        QTest::newRow("trimmed") << QStringLiteral(" 500 ") << std::optional<qint64>(50000);
        // The third decimal decides the rounding, a half going up: 2.345 is 234.5 paise and gives
        // 235, while 2.344 in the next row is 234.4 and gives 234.
        QTest::newRow("third decimal rounds up") << QStringLiteral("2.345") << std::optional<qint64>(235);
        QTest::newRow("third decimal rounds down") << QStringLiteral("2.344") << std::optional<qint64>(234);
    }
    void amountText() {
        QFETCH(QString, text);
        QFETCH(std::optional<qint64>, paise);
        QCOMPARE(readAmountPaise(text), paise);
    }

    // Stored paise against the text the amount field opens with. Whole rupees drop the decimals,
    // other amounts keep two digits of paise, so ten paise is 0.10 and not 0.1. Zero and no amount
    // both open an empty field, so the two cannot be told apart from the field afterwards.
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
        // The amount field is looked up by name below, and it is part of the form when the doctor
        // may enter an amount.
        values.doctorMayEnterAmount = true;
        values.suggestedAmountPaise = stored;
        ConsultationWindow w(std::move(values), host);
        QCOMPARE(w.find<QLineEdit>(QStringLiteral("field-amount"))->text(), shown);
        // What the field shows reads back as what was stored.
        if (stored && *stored > 0)
            QCOMPARE(readAmountPaise(shown), stored);
    }

    // Checks the three helpers that turn stored values into the header's wording, without opening
    // a page.
    void wordsOfTheHeader() {
        // A zero part is dropped when the other part has something to say: 0y 3m gives 3 months
        // and 2y 0m gives 2 years. With both at zero the months stay, so that the result is not
        // empty. One takes the singular, a space before the unit is accepted, and text in no known
        // form comes back as it was.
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
        // Blanks around the value and its case are ignored, and the single letters shown become
        // whole words. Another word is kept with its case put right, as tRANS becomes Trans. A
        // blank value gives nothing, just as a missing one does, which lets the header treat the
        // two alike.
        const QList<std::pair<std::optional<QString>, std::optional<QString>>> sexes{
            {QStringLiteral("M"), QStringLiteral("Male")},  {QStringLiteral(" female "), QStringLiteral("Female")},
            {QStringLiteral("o"), QStringLiteral("Other")}, {QStringLiteral("tRANS"), QStringLiteral("Trans")},
            {QStringLiteral("  "), std::nullopt},           {std::nullopt, std::nullopt}};
        for (const auto& [gender, words] : sexes)
            QCOMPARE(sexInWords(gender), words);
        // The day loses its leading zero: 05 is shown as 5.
        QCOMPARE(dayInWords(QStringLiteral("2026-03-05")), QStringLiteral("5 Mar 2026"));
        QCOMPARE(dayInWords(QStringLiteral("2026-12-31")), QStringLiteral("31 Dec 2026"));
    }

    // Filling the boxes at opening must not count as typing. If it did, merely looking at a visit
    // would begin it and store a draft. The test also pins which stored value goes to which box,
    // since the names differ: diagnosis fills Symptoms and vitals fills Test results.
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
        // Three lines were given and two are shown: the one whose medicine is blank is dropped.
        // Timing, meal and days are joined into one readable line, and a line with just a medicine
        // shows the medicine alone.
        QCOMPARE(editor(w, "prescription")->toPlainText(),
                 QStringLiteral("Paracetamol 650 — 1-0-1 after food, 3 days\nORS"));
        QCOMPARE(w.page->nextVisit(), std::optional<QString>(QStringLiteral("2026-03-13")));
        QCOMPARE(w.find<QLabel>(QStringLiteral("consult-said"))->text(), QStringLiteral("Fever since two days"));
        QCOMPARE(w.find<QLabel>(QStringLiteral("consult-date"))->text(), QStringLiteral("10 Mar 2026"));
        QVERIFY(w.find<QLabel>(QStringLiteral("consult-status"))->isHidden());
        QCOMPARE(static_cast<QWidget*>(editor(w, "symptoms")), QApplication::focusWidget());
        // Five seconds is well past the 800 ms wait, so an autosave set off by the opening would
        // have shown itself by now.
        w.advance(5000);
        QCOMPARE(host.began, 0);
        QVERIFY(host.drafts.isEmpty());
    }

    // The wait counts from the last edit, not the first. The first keys come at 0 ms and the
    // second at 500 ms, so nothing is stored at 1299 ms and one draft is stored at 1300 ms.
    void autosaveStoresOnce800msAfterTheLastKey() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        typeInto(editor(w, "symptoms"), QStringLiteral("Cou"));
        // The visit is begun by the first edit, ahead of the store; the count is still 1 after the
        // second edit and the store, so later typing does not begin it again.
        QCOMPARE(host.began, 1);
        // Saving… appears as soon as there is something unsaved, not when the store starts, and it
        // stays until the store has ended.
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
        // The patient's own words go along with the draft though the doctor edited another box: a
        // draft holds the whole visit, not just what changed.
        QCOMPARE(stored.chiefComplaint, std::optional<QString>(QStringLiteral("Fever since two days")));
        QCOMPARE(stored.suggestedAmountPaise, std::optional<qint64>());
        QCOMPARE(w.page->statusText(), QStringLiteral("Saving…"));
        host.drafts[0].done();
        QCOMPARE(w.page->statusText(), QStringLiteral("Saved"));
        QCOMPARE(w.find<QLabel>(QStringLiteral("consult-status"))->text(), QStringLiteral("Saved"));
    }

    // A prescription is free text in the box but structured lines in the store. This checks that
    // typing a new line does not flatten the lines that were there before.
    void prescriptionTravelsWithTheDraft() {
        ConsultationHost host;
        *host.lines = {PrescriptionLine::from(PrescribedLine{
            .medicine = QStringLiteral("Azithromycin 500"), .timing = QStringLiteral("1-0-0"), .durationDays = 3})};
        ConsultationWindow w(draftValues(), host);
        QPlainTextEdit* prescription = editor(w, "prescription");
        // Return is pressed at the end of the text, so it opens a new line; pressed inside the
        // first line it would split that line, which would then no longer be untouched.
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
        // The list shared with the host agrees with what was sent, so code that reads the host's
        // lines sees the same prescription as the stored draft.
        QCOMPARE(host.storedLines(), expected);
    }

    // The end of a store says Saved only if nothing was typed since it started. Here b is typed
    // while the draft holding a is still being stored, so its end must leave Saving… in place, or
    // the doctor would take b for stored.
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
        // The second store carries the full text of the box, not the one letter added since the
        // first.
        QCOMPARE(host.drafts[1].values.notes, QStringLiteral("ab"));
    }

    // A failed store must replace Saving… with a sentence saying what could not be done, and must
    // leave the page free to work with, since the doctor may go on typing or try again.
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
        // The notes box is edited but the refusal speaks of a medicine. The page therefore cannot
        // have built the sentence from the box last typed in: it has to show the service's words
        // unchanged.
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host);
        typeInto(editor(w, "notes"), QStringLiteral("x"));
        w.advance(800);
        const QString sentence = QStringLiteral("The medicine is too long: keep it to 300 characters.");
        host.drafts[0].refuse(services::CounterError(400, QStringLiteral("TOO_LONG"), sentence));
        QCOMPARE(w.page->statusText(), sentence);
        QVERIFY(!w.page->busy());
    }

    // The button passes the cancellation to the host and the page waits for the answer. When that
    // fails the page has to show an error and stop being busy, or the doctor could neither cancel
    // again nor go on with the visit.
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

        // A host that offers no cancellation gets a page without the button, rather than a button
        // that does nothing.
        ConsultationHost without;
        without.withCancel = false;
        ConsultationWindow bare(draftValues(), without);
        QVERIFY(bare.find(QStringLiteral("cancel-no-show")) == nullptr);
    }

    // The stages are the points at which the page can be waiting when it is closed: 0 for a
    // running autosave, 1 for the store that comes before a signing, 2 for the signing itself and
    // 3 for the question about an empty prescription.
    void closingWhilePendingTouchesNothing_data() {
        QTest::addColumn<int>("stage");
        QTest::newRow("autosave running") << 0;
        QTest::newRow("signing's store") << 1;
        QTest::newRow("sign") << 2;
        QTest::newRow("no-medicines question") << 3;
    }
    // Closes the page in the middle of a wait and then lets the awaited work end. Whatever resumes
    // at that point has no page left, so it must neither touch its widgets nor start the next
    // step.
    void closingWhilePendingTouchesNothing() {
        QFETCH(int, stage);
        ConsultationHost host;
        ConsultationValues values = draftValues();
        // Symptoms are filled so that signing gets past its checks. The prescription has a line
        // except in stage 3, where leaving it empty is what brings up the question.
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
        // Signing stores the draft first and asks the host to sign once that store ends, so ending
        // the store moves the attempt from stage 1 to stage 2.
        if (stage == 2)
            host.drafts[0].done();
        w.closePage();
        QCoreApplication::processEvents();
        QVERIFY(w.page.isNull());
        // The question comes before the store, so a page closed while asking has sent the host
        // nothing and there is no pending work to end.
        if (stage == 3) {
            QVERIFY(host.drafts.isEmpty());
            return;
        }
        if (stage == 2)
            host.signs[0].answer(QStringLiteral("late"));
        else
            host.drafts[0].done();
        // In stage 1 the store succeeds after the page has gone, and the signing that would have
        // followed must not happen: the visit stays unsigned. In stage 2 the one request made
        // before the close remains the only one.
        QVERIFY(host.signs.size() == (stage == 2 ? 1 : 0));
    }

    // Leaving within the 800 ms wait must not lose what was typed. The close stores the draft at
    // once, with both edits in it, and the wait they had started must not store it a second time
    // later.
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
        // Two seconds would have let the original wait run out; the count staying at 1 shows that
        // it no longer does anything.
        w.advance(2000);
        QCOMPARE(host.drafts.size(), 1);
    }

    // flushDraft() lets a caller wait until nothing is left unsaved. With no edit waiting it ends
    // at once and stores nothing; with one waiting it stores without the 800 ms delay and ends
    // when that store does.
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
        // The flush took over the edit, so its autosave wait must not bring another store when its
        // time comes.
        w.advance(2000);
        QCOMPARE(host.drafts.size(), 1);
    }

    // draftPending() turns true at the edit and false only after a successful store. A failure
    // must not clear it, since the text would then be dropped on leaving although it was stored
    // nowhere.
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
        // A flush whose store failed does not count as done, so a caller waiting on it cannot go
        // on as if the text were stored.
        QVERIFY(!refused->done);
        QVERIFY(w.page->draftPending());
        QCOMPARE(w.page->statusText(),
                 ui::humanError(QStringLiteral("disk I/O error"), QStringLiteral("save the draft")));
        auto stored = test::startTask(w.page->flushDraft());
        QCOMPARE(host.drafts.size(), 3);
        // The third attempt, after two failures, still sends the text typed at the start, though
        // no key was pressed in between.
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

    // The page's boxes keep to the text rule as the doctor types or pastes: invisible marks
    // go, line breaks stay, and a box near its bound shows its count, past it the count as
    // a refusal, before anything is saved.
    void boxesShowTheirLimitNearIt_data() {
        // Rows of text length, expected message and whether it is an error. At 4000 the text still
        // fits and the message is a plain count; at 4012 it is an error that gives the excess,
        // 4012 − 4000 = 12.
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
        // The two marks are a right-to-left mark and a right-to-left override, which do not show
        // but can change the order in which text is displayed. The line break in the same paste
        // has to survive.
        notes->insertPlainText(QStringLiteral("Review\u200F in\u202E a week.\nDrink fluids."));
        QCOMPARE(notes->toPlainText(), QStringLiteral("Review in a week.\nDrink fluids."));
        QPlainTextEdit* prescription = editor(w, "prescription");
        prescription->moveCursor(QTextCursor::End);
        // A medicine a line: a tab pasted from a sheet becomes a space there.
        prescription->insertPlainText(QStringLiteral("\nORS\u200B\tsachet\r\nZinc\t20 mg"));
        // A Windows line ending counts as one break, not two, so no empty line appears between the
        // medicines, and the zero-width space after ORS is gone.
        QVERIFY2(prescription->toPlainText().endsWith(QStringLiteral("\nORS sachet\nZinc 20 mg")),
                 qPrintable(prescription->toPlainText()));

        // The sentence is 59 characters long. For 4000 the division gives 67, and 67 × 59 = 3953
        // is too short, hence one repeat more before the cut. The full stop takes the last place:
        // 4012 is exactly 68 × 59, so without it that text would end in a space.
        const QString note = QStringLiteral("Patient advised rest and fluids; review if fever persists. ");
        const QString text = note.repeated(int(chars / note.size()) + 1).left(chars - 1) + QLatin1Char('.');
        notes->setPlainText(text);
        QCoreApplication::processEvents();
        ui::QvField* field = nullptr;
        // The count and the refusal belong to the field around the editor, not to the editor, so
        // the search goes up the parents to the first one of that type.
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

    // Once a visit is paid the page is for reading. The lock outranks the other values: an amount
    // field and a next visit are asked for here, yet no control to change them is offered.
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
        // Shift+Return would sign an open visit and the letters would edit it. Here both have to
        // be ignored, with no store, no signing and no status, even after the autosave time has
        // passed.
        QTest::keyClick(editor(w, "symptoms"), Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(editor(w, "symptoms"), QStringLiteral("zz"));
        w.advance(2000);
        QCOMPARE(editor(w, "symptoms")->toPlainText(), QStringLiteral("Viral fever"));
        QVERIFY(host.drafts.isEmpty());
        QVERIFY(host.signs.isEmpty());
        QVERIFY(w.page->statusText().isEmpty());
    }

    // The widths lie on both sides of each change of layout: the boxes stand in pairs from 760,
    // and the third column appears from 1000.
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
        // The two boxes can have different parents, so their corners are compared in the window's
        // coordinates. Side by side means the same height with Test results to the right; stacked
        // means the same left edge with Test results below.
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
        // The shortcut must not leave a character in the box that had the keyboard.
        QVERIFY(symptoms->toPlainText().isEmpty());
    }

    // The number of lines each box shows without scrolling, 5 for the upper pair and 6 for the
    // lower.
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
        // Fills the box with n short lines, then lets pending events run so that the scroll bar's
        // range belongs to the new text when it is read.
        auto fill = [edit](int n) {
            QStringList text;
            for (int i = 0; i < n; ++i)
                text << QStringLiteral("line %1").arg(i + 1);
            edit->setPlainText(text.join(u'\n'));
            QCoreApplication::processEvents();
        };
        fill(lines);
        // A maximum of 0 means the whole text fits. Together with the one line more below, which
        // must scroll, this pins the height from both sides: neither too small nor larger than
        // asked for.
        QCOMPARE(edit->verticalScrollBar()->maximum(), 0);
        fill(lines + 1);
        QVERIFY(edit->verticalScrollBar()->maximum() > 0);
    }

    // Covers what Return, Tab and Shift+Return do in the boxes. Return belongs to the text, Tab
    // moves on and Shift+Return signs, so none of the last two may leave anything in the text.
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
        // The number of controls in the family card is left open, so the walk goes on until the
        // main button. The limit of ten makes a wrong tab order fail at the check below instead of
        // going round for ever.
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
        // The clock has not moved since the typing, so this store is not an autosave: it is the
        // one signing makes before it asks the host.
        QCOMPARE(host.drafts.size(), 1);
        host.drafts[0].done();
        // The host's refusal leaves the keyboard on the button, beside its sentence: the keypad's
        // Enter signs again from there.
        host.signs[0].answer(QStringLiteral("again"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier);
        QCoreApplication::processEvents();
        // Trying again goes through the whole course from the start, with a fresh store first,
        // even though the text has not changed.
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
        // The record fills the patient file and the header, so the form is measured with the page
        // as it looks in use.
        w.page->showRecord(recordFor(QStringLiteral("Asha Verma")));
        // Keyboard focus follows the active window, and the focus checks below depend on it, so
        // the test waits for the window first.
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        auto* scroll = w.find<QScrollArea>(QStringLiteral("consult-scroll"));
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
        scroll->verticalScrollBar()->setValue(0);
        editor(w, "symptoms")->setFocus();
        QCoreApplication::processEvents();
        // Giving Symptoms the focus may itself scroll the form, so it is put back to the top; the
        // Tab presses then have something to bring into view.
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
        // The scroll value puts the field's top 30 pixels above the foot of the visible area. With
        // a top of 900 and a viewport of 600, for example, the value is 330 and the field begins
        // at 570, leaving a strip of 30. The click at height 8 lands inside that strip.
        const int top = prescription->mapTo(scroll->widget(), QPoint(0, 0)).y();
        scroll->verticalScrollBar()->setValue(top - scroll->viewport()->height() + 30);
        QVERIFY(!test::wholeInView(prescription));
        QTest::mouseClick(prescription->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 8));
        QCOMPARE(QApplication::focusWidget(), prescription);
        for (int line = 1; line <= 9; ++line) {
            QTest::keyClicks(prescription, QStringLiteral("Medicine %1 1-0-1 x 5 days").arg(line));
            QTest::keyClick(prescription, Qt::Key_Return);
            // The caret's rectangle is in the coordinates of the editor's viewport, so the
            // viewport is what is checked, not the editor. Nine lines are more than the box shows
            // at once, so the editor scrolls within itself while the form has to keep the caret's
            // line visible.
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

    // Escape has two meanings, and the drawer comes first: one press must not both close the
    // drawer and leave the page. The width of 800 is below 1000, where the patient file is in a
    // drawer.
    void escapeClosesTheDrawerFirst() {
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host, QSize(800, 800));
        // A page pushed over the root, so that going back has somewhere to go.
        ConsultationValues values = draftValues();
        values.lines = host.lines;
        auto* pushed = new ConsultationScreen(std::move(values), host.callbacks(), *w.scheduler);
        // The task lasts as long as the page is on the stack, so its end is how the test sees that
        // the second Escape went back.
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

    // The header starts from the values given at opening and moves to the record once that
    // arrives. Editing the patient needs the record, so its button stays hidden until then.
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
        // The host is handed the patient under the new name, so editing starts from the latest
        // record and not from the values the page opened with.
        QCOMPARE(host.edited[0].name, QStringLiteral("Asha V. Verma"));
        QCOMPARE(w.page->patientFile()->record()->summary.name, QStringLiteral("Asha V. Verma"));
        QCOMPARE(w.find<ui::QvPageHead>(QString())->title(), QStringLiteral("Doctor - Consultation : Asha V. Verma"));
        // The history's full page opens over the page for the latest record.
        auto* fullScreen = w.find<QPushButton>(QStringLiteral("history-full-screen"));
        QVERIFY(fullScreen != nullptr);
        fullScreen->click();
        QCoreApplication::processEvents();
        // The full history is a page of its own on top of the stack; the consultation stays
        // underneath, which is why its signing key must not work from there.
        auto* history = qobject_cast<HistoryFullScreen*>(w.nav->topPage());
        QVERIFY(history != nullptr);
        QVERIFY(history->title().contains(QStringLiteral("Asha V. Verma")));
        // Shift+Enter under the full page does not sign.
        QTest::keyClick(history, Qt::Key_Return, Qt::ShiftModifier);
        QVERIFY(host.drafts.isEmpty() && host.signs.isEmpty());
    }

    // A missing value is said in words rather than left blank, so the doctor can tell not recorded
    // from not loaded.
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
        // With years absent and months at 5 the age must come from the months, as for an infant,
        // and not fall back to the sentence for no age.
        record.summary.ageYears.reset();
        record.summary.ageMonths = 5;
        w.page->showRecord(record);
        QCOMPARE(w.find<QLabel>(QStringLiteral("head-sex-text"))->text(), QStringLiteral("Male"));
        QCOMPARE(w.find<QLabel>(QStringLiteral("head-age-text"))->text(), QStringLiteral("5 months"));
    }

    // Counts the week in calendar days. Seven times 24 hours from this moment ends at 00:30 on 13
    // March, because the clock change takes an hour out of the week, whereas seven calendar days
    // from 5 March give the 12th.
    void oneWeekIsSevenCalendarDaysAcrossAClockChange() {
        // 23:30 on 5 March in New York; the clocks go forward on the 8th.
        test::TimeZoneScope zone("America/New_York");
        ConsultationHost host;
        ConsultationWindow w(draftValues(), host, QSize(1280, 800), 1'772'771'400'000);
        w.find<QPushButton>(QStringLiteral("next-visit-chip-7"))->click();
        QCOMPARE(w.page->nextVisit(), std::optional<QString>(QStringLiteral("2026-03-12")));
        QVERIFY(w.find<QPushButton>(QStringLiteral("next-visit-chip-7"))->isChecked());
        // The field shows day before month, while the value kept and stored is in year-month-day
        // form.
        QCOMPARE(w.find<QLineEdit>(QStringLiteral("next-visit-date"))->text(), QStringLiteral("12/03/2026"));
        w.advance(800);
        QCOMPARE(host.drafts.size(), 1);
        QCOMPARE(host.drafts[0].values.followUpDate, std::optional<QString>(QStringLiteral("2026-03-12")));
        // Choosing the chip again stores the same day again; clearing stores none.
        w.find<QPushButton>(QStringLiteral("next-visit-chip-7"))->click();
        QVERIFY(w.find<QPushButton>(QStringLiteral("next-visit-chip-7"))->isChecked());
        w.advance(800);
        QCOMPARE(host.drafts.size(), 2);
        // Clearing is an edit like the others: after the usual wait it stores a draft without a
        // date, which is the third, so a date stored before does not linger.
        w.find<QToolButton>(QStringLiteral("next-visit-clear"))->click();
        w.advance(800);
        QCOMPARE(host.drafts[2].values.followUpDate, std::optional<QString>());
        QVERIFY(w.find<QLineEdit>(QStringLiteral("next-visit-date"))->text().isEmpty());
    }

    // Opens the calendar from a page whose stored date has passed, picks a day and confirms it. A
    // date from before today cannot be the starting choice, as the calendar's range begins with
    // today.
    void calendarPicksTheNextVisit() {
        ConsultationHost host;
        ConsultationValues values = draftValues();
        values.followUpDate = QStringLiteral("2026-02-01"); // an old one: the calendar opens a week ahead
        ConsultationWindow w(std::move(values), host);
        w.find<QToolButton>(QStringLiteral("next-visit-pick"))->click();
        QCoreApplication::processEvents();
        auto* calendar = w.find<QCalendarWidget>(QStringLiteral("next-visit-calendar-picker"));
        QVERIFY(calendar != nullptr);
        // Today is 10 March 2026, so the choice starts at the 17th. The last day offered is 730
        // days ahead; that span holds 29 February 2028, which is why it falls on 9 March and not
        // the 10th.
        QCOMPARE(calendar->selectedDate(), QDate(2026, 3, 17));
        QCOMPARE(calendar->minimumDate(), QDate(2026, 3, 10));
        QCOMPARE(calendar->maximumDate(), QDate(2028, 3, 9));
        calendar->setSelectedDate(QDate(2026, 4, 2));
        w.find<QPushButton>(QStringLiteral("next-visit-calendar-ok"))->click();
        QCoreApplication::processEvents();
        QCOMPARE(w.page->nextVisit(), std::optional<QString>(QStringLiteral("2026-04-02")));
        QCOMPARE(w.find<QLineEdit>(QStringLiteral("next-visit-date"))->text(), QStringLiteral("02/04/2026"));
        // The date picked counts as an edit, so it starts the same wait for a store as typing
        // does.
        QCOMPARE(w.page->statusText(), QStringLiteral("Saving…"));
    }

    // The card asks the host for the others on the patient's number at opening and again when the
    // page refreshes, here after a key typed, so that someone registered meanwhile can appear.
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
        // The test asks for more requests than before, not for an exact number, so how often a
        // refresh happens stays free to change.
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

    // Saves pictures of the page to be looked at: four widths, on both sides of each layout
    // change, by three kinds of visit make 12 whole pages, and the two kinds that can be signed
    // add 8 of the foot. What is checked by itself is that the file of each whole page exists.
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
                // A signed visit comes in two kinds: locked, which only shows, and amendment,
                // which is signed but can still be changed and signed again.
                ConsultationValues values =
                    QByteArray(kind) == "draft" ? draftValues() : signedValues(QByteArray(kind) == "locked");
                values.lines = host.lines;
                values.doctorMayEnterAmount = true;
                values.suggestedAmountPaise = 50000;
                values.diagnosis = QStringLiteral("Fever with body ache, 2 days");
                values.vitals = QStringLiteral("Temp 101.2 F, BP 118/76");
                values.followUpDate = QStringLiteral("2026-03-17");
                // The page takes the scheduler by reference, so the scheduler is declared first
                // and is destroyed after the page. It stands at 10 March 2026, which puts the next
                // visit above, 17 March, exactly a week ahead.
                async::FakeScheduler scheduler(1'773'110'400'000);
                auto page = std::make_unique<ConsultationScreen>(std::move(values), host.callbacks(), scheduler);
                page->showRecord(recordFor(QStringLiteral("Asha Verma")));
                const QString path = test::savePicture(
                    page.get(), QStringLiteral("consultation-%1-%2").arg(QLatin1String(kind)).arg(width),
                    QSize(width, 1900));
                QVERIFY(QFileInfo::exists(path));
                // A locked visit has no signing, so there is no refusal to picture at its foot.
                if (QByteArray(kind) == "locked")
                    continue;
                // The foot of the page, after a refused attempt to sign.
                page->findChild<QPlainTextEdit*>(QStringLiteral("field-symptoms"))->clear();
                page->sign();
                QCoreApplication::processEvents();
                // The page goes from 1900 high to 900 so that there is something to scroll. Events
                // run before the scroll bar is read, since its maximum follows from the new
                // layout; read too early, it could leave the picture short of the foot.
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

// Supplies main() with a QApplication, which the widgets and the theme need, and runs the private
// slots above.
QTEST_MAIN(TestConsultationScreen)
#include "test_consultation_screen.moc"
