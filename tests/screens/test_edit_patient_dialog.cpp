// The edit-patient dialog over the counter service's update: the order of its messages,
// what it stores, a stored gender it does not know, a dialog that stays while its save runs,
// and a patient whose values could not be opened. Saves the gallery picture.

#include "domain/mobile_number.h"
#include "domain/person_name.h"
#include "screen_fixture.h"
#include "screens/edit_patient_dialog.h"
#include "support/in_view.h"
#include "support/keyboard.h"
#include "support/pictures.h"
#include "ui/form_inputs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

using namespace qv;
using namespace qv::screens;
using qv::test::CounterFixture;
using qv::test::NavigatorWindow;
using qv::test::PatientShape;
using services::PatientSummary;

namespace {

// The trailing Z makes this a UTC moment, so the value is the same in whatever time zone the tests
// run.
const qint64 kNow = QDateTime::fromString("2026-06-01T10:00:00Z", Qt::ISODate).toMSecsSinceEpoch();

// Three patients, each for a different case: p1 has a stored gender the dialog offers no choice
// for, p2 has none at all, and p3 cannot be opened. Tests declare the Clinic before the Dialog, so
// the dialog is destroyed first.
struct Clinic : CounterFixture {
    Clinic() {
        patient("p1", "QV-000101",
                PatientShape{.name = "Asha Rao",
                             .mobile = "9876543210",
                             .address = "12 Hill Road",
                             .ageYears = 34,
                             .gender = "UNKNOWN"});
        // With no gender given, a save is refused until one is chosen, so tests that want p2
        // saved, or want to see another fault alone, click a gender first.
        patient("p2", "QV-000102", PatientShape{.name = "Ravi Kumar", .mobile = "9123456789", .ageYears = 40});
        // Sealed under keys other than the clinic's own, so the summary comes back with readable
        // false.
        patient("p3", "QV-000103", PatientShape{.name = "Hidden", .sealedUnder = qv::test::otherKeys()});
    }
    // Builds the index from the database at each call, so a call made after a save reads what was
    // really stored. An id that is not found gives a default summary rather than an error.
    PatientSummary summary(const QString& id) {
        const auto index = qv::test::waitFor(services::PatientIndex::build(db, keys));
        for (const PatientSummary& s : index.summaries())
            if (s.id == id)
                return s;
        return {};
    }
};

// Gives the dialog the same moment at each call, so its checks on age and date of birth do not
// depend on the day the tests run.
domain::Clock fixedClock() {
    return [] { return kNow; };
}

// The co_return is never reached, but it makes this function a coroutine. The exception is
// therefore kept in the task and thrown where the save is awaited, not at the call, as a failing
// database task would behave.
QCoro::Task<std::optional<QString>> throwing(QString, PatientDetails) {
    throw std::runtime_error("database is locked");
    co_return std::nullopt;
}

// A save that succeeds at once, counted.
SavePatientEdit countingSave(int& saves) {
    // Keeps a reference to the caller's counter, which must outlive the dialog. An empty result
    // means the save was accepted; a string would be the sentence that refuses it.
    return [&saves](QString, PatientDetails) {
        ++saves;
        return qv::test::waitAt(nullptr, std::nullopt);
    };
}

// Opens the dialog as it is constructed and keeps the pending answer: result->done turns true once
// the dialog has closed, and value is then true after a save and false after a cancel. window is
// declared first because starting the dialog needs its navigator.
struct Dialog {
    NavigatorWindow window;
    std::shared_ptr<qv::test::Landing<bool>> result;

    Dialog(SavePatientEdit onSave, PatientSummary patient, QSize size = QSize(1280, 800))
        : window(new QWidget, size)
        , result(
              qv::test::start(showEditPatientDialog(window.nav, std::move(onSave), std::move(patient), fixedClock()))) {
    }
    // Looked up afresh at each call, and null while no dialog is there. Tests wait for it to be
    // non-null before touching the fields, since the constructor does not wait for it to appear.
    EditPatientDialog* dialog() const { return window.window->findChild<EditPatientDialog*>(); }
    QLineEdit* edit(const char* name) const { return window.find<QLineEdit>(name); }
    QPlainTextEdit* address() const { return window.find<QPlainTextEdit>("edit-address"); }
    QPushButton* button(const char* name) const { return window.find<QPushButton>(name); }
};

} // namespace

class TestEditPatientDialog : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test, so each dialog is built and measured under the theme.
    void initTestCase() { ui::qvInstallTheme(*qApp); }

    // Walks through the refusals one at a time. Name, mobile and gender are all at fault at first,
    // the dialog shows just the first in that order, and each correction uncovers the next.
    void nameMessageFirstThenMobile() {
        Clinic clinic;
        int saves = 0;
        Dialog d(countingSave(saves), clinic.summary("p2"));
        QTRY_VERIFY(d.dialog() != nullptr);
        d.edit("edit-name")->clear();
        d.edit("edit-mobile")->setText("12345");
        d.button("edit-save")->click();
        // The expected sentences come from the same functions that do the checking, so a change of
        // wording there does not break this test.
        QCOMPARE(d.dialog()->errorLine(), domain::personNameProblem(QString(), "full name"));
        d.edit("edit-name")->setText("Ravi Kumar");
        d.button("edit-save")->click();
        QCOMPARE(d.dialog()->errorLine(), ui::QvValidate::mobile("12345"));
        d.edit("edit-mobile")->setText("9123456789");
        // Stored without a gender: it must be chosen before the dialog saves.
        d.button("edit-save")->click();
        QCOMPARE(d.dialog()->errorLine(), kChooseGender);
        // Three presses of Save were refused by the dialog itself, so the save callback has not
        // been reached.
        QCOMPARE(saves, 0);
        d.button("gender-male")->click();
        d.button("edit-save")->click();
        QTRY_VERIFY(d.result->done);
        QVERIFY(d.result->value);
        QCOMPARE(saves, 1);
    }

    // Save pressed with a fault, in a laptop's window: the field the refusal is about takes the
    // focus, the first one down the form when there are several, the age's own field among its
    // three, the gender's first choice; the service's refusal, which names no field, is read
    // where it stands under the fields, holding the keyboard, with everything typed kept.
    void aRefusalFocusesItsField_data() {
        // The fault text both names the row's case and steers the test, which matches it whole or
        // by its start or end: "name, months" ends with months and so gets the bad months as well
        // as the cleared name. Renaming a fault means changing those comparisons too.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("focused");
        QTest::newRow("no name") << "name"
                                 << "edit-name";
        // Two fields are wrong at once; the name stands higher in the form, so it takes the focus.
        QTest::newRow("no name, months 38") << "name, months"
                                            << "edit-name";
        QTest::newRow("five digits") << "mobile"
                                     << "edit-mobile";
        QTest::newRow("months 38") << "months"
                                   << "age-months";
        QTest::newRow("years 140") << "years"
                                   << "age-years";
        QTest::newRow("half a date") << "date"
                                     << "age-dob";
        QTest::newRow("no gender") << "gender"
                                   << "gender-female";
        QTest::newRow("its save refused, Enter in the name") << "refused"
                                                             << "edit-error";
        // A field past its bound is refused on the dialog in its place down the form, its own
        // line counting what is over, before the save is asked.
        QTest::newRow("name past its bound") << "name past its bound"
                                             << "edit-name";
        QTest::newRow("address past its bound") << "address past its bound"
                                                << "edit-address";
        // The gender's choices stand above the address, so the focus goes to the gender although
        // the address is past its bound as well.
        QTest::newRow("no gender, address past its bound") << "gender, address past its bound"
                                                           << "gender-female";
    }
    void aRefusalFocusesItsField() {
        QFETCH(QString, fault);
        QFETCH(QString, focused);
        Clinic clinic;
        int saves = 0;
        const QString refusedBy = QStringLiteral("This mobile number is blocked at this clinic.");
        // Just this row reaches the save callback, which answers with a sentence. In the others
        // the dialog has to refuse first, so they use the counting save and expect it to stay at
        // zero.
        const bool refused = fault == "refused";
        Dialog d(refused ? SavePatientEdit(
                               [refusedBy](QString, PatientDetails) { return qv::test::waitAt(nullptr, refusedBy); })
                         : countingSave(saves),
                 clinic.summary("p2"), QSize(1280, 680));
        // Keyboard focus is given only within the active window, so without this wait the focus
        // checks below could find nothing focused.
        QVERIFY(QTest::qWaitForWindowActive(d.window.window.get()));
        QTRY_VERIFY(d.dialog() != nullptr);
        // p2 has no stored gender, so unless a row is about the gender one is chosen here;
        // otherwise the missing gender would be a second fault.
        if (!fault.startsWith("gender"))
            d.button("gender-male")->click();
        if (fault == "name" || fault == "name, months")
            d.edit("edit-name")->clear();
        const bool longName = fault == "name past its bound";
        const bool longAddress = fault.endsWith("address past its bound");
        // One character past each bound, pasted whole as a person would.
        if (longName) {
            // Selecting first makes the insert replace the stored name. Eleven characters 18 times
            // make 198, and three more make 201, one past the bound of 200.
            d.edit("edit-name")->selectAll();
            d.edit("edit-name")->insert(QStringLiteral("Ravi Kumar ").repeated(18) + QStringLiteral("Ram"));
        }
        if (longAddress) {
            d.address()->setFocus();
            // p2 has no address, so this is the whole text: 20 characters, counting the line
            // break, 200 times make 4000, and the final digit makes 4001 against a bound of 4000.
            d.address()->insertPlainText(QStringLiteral("12 Hill Road, Pune.\n").repeated(200) + u'4');
        }
        if (fault == "mobile")
            d.edit("edit-mobile")->setText("12345");
        if (fault.endsWith("months")) {
            // With no widget named, the keys go to whatever has the focus, so the months field
            // must be focused first.
            d.edit("age-months")->setFocus();
            QTest::keyClicks(nullptr, "38");
        }
        if (fault == "years") {
            // Selected first so that 140 replaces the age the field opened with instead of being
            // added to its digits.
            d.edit("age-years")->selectAll();
            QTest::keyClicks(d.edit("age-years"), "140");
        }
        // Four digits leave the date unfinished, so the date field is the one at fault.
        if (fault == "date")
            QTest::keyClicks(d.edit("age-dob"), "1203");
        if (refused) {
            // Saves by Enter in a one-line field, so the focus is in the name when the refusal
            // comes and has to move from there to the sentence.
            d.edit("edit-name")->setFocus();
            QTest::keyClick(d.edit("edit-name"), Qt::Key_Return);
        } else {
            QTest::mouseClick(d.button("edit-save"), Qt::LeftButton);
        }
        // Waited for, since the focus may settle only after pending events have run.
        QTRY_COMPARE(qv::test::focusedName(), focused);
        if (fault == "months")
            QCOMPARE(d.window.window->findChild<QLabel*>("age-error")->text(),
                     QStringLiteral("Months must be between 0 and 11."));
        if (longName || longAddress) {
            // The input sits directly inside its QvField, which carries the message. If that
            // nesting changes, the cast gives null and the check below stops the test. The cast to
            // QWidget gives both sides of the choice one type.
            ui::QvField* field = qobject_cast<ui::QvField*>(
                (longName ? static_cast<QWidget*>(d.edit("edit-name")) : d.address())->parentWidget());
            QVERIFY(field != nullptr);
            const QString sentence =
                longName ? ui::QvTextBound::countText(201, 200) : ui::QvTextBound::countText(4001, 4000);
            QCOMPARE(field->error(), sentence);
            QCOMPARE(field->message(), sentence);
            // Both messages stand together here: the dialog's line asks for the gender while the
            // address field keeps its own count. With the length as the single fault the dialog's
            // line stays empty, and the field alone says what is wrong.
            if (fault == "gender, address past its bound") {
                QCOMPARE(d.dialog()->errorLine(), kChooseGender);
            } else {
                QCOMPARE(d.dialog()->errorLine(), std::nullopt);
                QTRY_VERIFY2(qv::test::sentenceInView(QApplication::focusWidget(), field, sentence),
                             qPrintable(qv::test::refusalOutOfView(QApplication::focusWidget(), field, sentence)));
            }
            if (fault == "address past its bound")
                qv::test::savePicture(d.window.window.get(), "edit-patient-address-too-long-1280x680",
                                      QSize(1280, 680));
        }
        if (refused || fault.startsWith("gender")) {
            // Both kinds of row put their sentence in the dialog's own line, so one check serves
            // them: the sentence must be in view together with the widget that has the focus.
            const QString sentence = refused ? refusedBy : kChooseGender;
            QCOMPARE(d.dialog()->errorLine(), sentence);
            auto* line = d.window.find("edit-error");
            QVERIFY2(qv::test::sentenceInView(QApplication::focusWidget(), line, sentence),
                     qPrintable(qv::test::refusalOutOfView(QApplication::focusWidget(), line, sentence)));
        }
        if (refused) {
            // After a refusal the dialog is ready for another try: no longer busy, the name as it
            // was, and its result still pending.
            QVERIFY(!d.dialog()->busy());
            QCOMPARE(d.edit("edit-name")->text(), QStringLiteral("Ravi Kumar"));
            QVERIFY(!d.result->done);
            // Read, the sentence lets the keyboard go on to Cancel beneath it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(qv::test::focusedName(), QStringLiteral("edit-cancel"));
            return;
        }
        // Reached by the rows with a fault in the form itself: none of them may get as far as the
        // save.
        QCOMPARE(saves, 0);
    }

    // From the keyboard at once: typing lands in the name, Enter in a
    // one-line field saves, the address takes a line break and grows to three lines, no more.
    void workedFromTheKeyboard() {
        Clinic clinic;
        QList<PatientDetails> given;
        Dialog d(
            [&given](QString, PatientDetails details) {
                given << details;
                return qv::test::waitAt(nullptr, std::nullopt);
            },
            clinic.summary("p1"));
        QVERIFY(QTest::qWaitForWindowActive(d.window.window.get()));
        QTRY_VERIFY(d.dialog() != nullptr);
        // Nothing has been clicked or focused by the test yet, so this shows that the dialog puts
        // the keyboard in the name by itself.
        QCOMPARE(QApplication::focusWidget(), d.edit("edit-name"));
        d.edit("edit-name")->selectAll();
        QTest::keyClicks(nullptr, "Asha R");
        QCOMPARE(d.edit("edit-name")->text(), QString("Asha R"));
        QPlainTextEdit* address = d.address();
        // Measured while the stored address is a single line, as the height that later growth is
        // compared with.
        const int oneLine = address->height();
        address->setFocus();
        address->moveCursor(QTextCursor::End);
        // In the address Return breaks the line instead of saving. Four of them after the stored
        // line make five lines of text.
        for (const char* line : {"Flat 4", "Hill Road", "Pune", "411001"}) {
            QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
            QTest::keyClicks(nullptr, line);
        }
        QCOMPARE(address->toPlainText(), QString("12 Hill Road\nFlat 4\nHill Road\nPune\n411001"));
        QTRY_VERIFY(address->height() > oneLine);
        // The text has five lines, but the field stops growing at three, so this height is the
        // upper limit. The two-line text set next must come out strictly between it and oneLine,
        // which also shows that the field shrinks again.
        const int threeLines = address->height();
        address->setPlainText("12 Hill Road\nPune");
        QTRY_VERIFY(address->height() > oneLine && address->height() < threeLines);
        // None of the Returns pressed in the address may have saved.
        QVERIFY(given.isEmpty());
        d.edit("edit-mobile")->setFocus();
        // The same key in a one-line field saves, and the details handed over are those typed so
        // far.
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
        QTRY_VERIFY(d.result->done);
        QCOMPARE(given.size(), 1);
        QCOMPARE(given[0].name, QString("Asha R"));
        QCOMPARE(given[0].address, QString("12 Hill Road\nPune"));
    }

    // The dialog takes at most the window's width less its margins.
    void fitsANarrowWindow() {
        Clinic clinic;
        Dialog d([](QString, PatientDetails) { return qv::test::waitAt(nullptr, std::nullopt); }, clinic.summary("p1"));
        QTRY_VERIFY(d.dialog() != nullptr);
        // One dialog is resized through the three widths, so it must also follow a window that
        // changes while it is open, not just fit the size it was opened in.
        for (int width : {420, 600, 1280}) {
            d.window.window->resize(width, 700);
            QTRY_VERIFY(d.dialog()->window()->width() == width);
            // The dialog's frame is placed by layout requests posted after the resize.
            QWidget* frame = d.dialog()->parentWidget();
            // right() is the last pixel inside the frame: in a 420 px window it may be at most
            // 419.
            QTRY_VERIFY2(frame->geometry().left() >= 0 && frame->geometry().right() < width,
                         qPrintable(QString::number(width)));
            QTRY_VERIFY(d.button("edit-save")->isVisible());
            // Gives the last pixel column of the Save button in window coordinates. It is a lambda
            // so that QTRY_VERIFY2 measures again at each try while the layout settles.
            const auto saveRight = [&d] {
                return d.button("edit-save")->mapTo(d.window.window.get(), QPoint(0, 0)).x() +
                       d.button("edit-save")->width() - 1;
            };
            QTRY_VERIFY2(saveRight() < width, qPrintable(QString::number(width)));
        }
    }

    void storesTrimmedTextsAndKeepsAnUnknownGender() {
        Clinic clinic;
        // Here the save goes to the real counter service, so the test can check both what the
        // dialog hands over and what the database then holds.
        services::ReceptionServices* counter = &clinic.counter;
        QList<PatientDetails> given;
        Dialog d(
            [counter, &given](QString id, PatientDetails details) {
                // Copied into the list before details is moved on to the service; after the move
                // its contents could not be relied on.
                given << details;
                return qv::test::editVia(counter, std::move(id), std::move(details));
            },
            clinic.summary("p1"));
        QTRY_VERIFY(d.dialog() != nullptr);
        QCOMPARE(d.address()->toPlainText(), "12 Hill Road");
        // A stored gender with no matching choice leaves all three unticked instead of being shown
        // as one of them.
        for (const char* key : {"gender-female", "gender-male", "gender-other"})
            QVERIFY(!d.button(key)->isChecked());
        d.edit("edit-name")->setText("  Asha R  ");
        // Spaces around and within the number are accepted: this is read back below as 9876543211.
        d.edit("edit-mobile")->setText(" 98765 43211 ");
        d.address()->setPlainText("   ");
        d.button("edit-save")->click();
        QTRY_VERIFY(d.result->done);
        QVERIFY(d.result->value);
        QCOMPARE(given.size(), 1);
        QCOMPARE(given[0].name, "Asha R");
        QCOMPARE(given[0].address, QString(""));
        // Passed through as it was stored. Unlike p2, whose missing gender blocks the save, a
        // gender the dialog does not know is kept and not asked for.
        QCOMPARE(given[0].gender, "UNKNOWN");
        // Read again from the database, so the checks that follow are on the stored record and not
        // on what the dialog held.
        const PatientSummary stored = clinic.summary("p1");
        QCOMPARE(stored.name, "Asha R");
        QCOMPARE(stored.gender, "UNKNOWN");
        // value_or lets a cleared address be stored either as absent or as empty text.
        QCOMPARE(stored.address.value_or(QString()), QString());
        QCOMPARE(domain::subscriberDigits(stored.mobile), "9876543211");
        // The age was not touched, so saving the other fields must not change it.
        QCOMPARE(stored.ageYears, 34);
    }

    void staysOpenWhileItsSaveRuns() {
        Clinic clinic;
        // The save waits at this gate, which keeps the dialog busy for as long as the checks need.
        // It is declared before the Dialog and so outlives the save that points to it.
        qv::test::Gate door;
        qv::test::Gate* gate = &door;
        Dialog d([gate](QString, PatientDetails) { return qv::test::waitAt(gate, std::nullopt); },
                 clinic.summary("p2"));
        QTRY_VERIFY(d.dialog() != nullptr);
        d.button("gender-other")->click();
        d.button("edit-save")->click();
        QVERIFY(d.dialog()->busy());
        QCOMPARE(d.button("edit-save")->text(), "Saving…");
        QVERIFY(!d.button("edit-cancel")->isEnabled());
        // Tries three ways out while the save runs: Escape, a press on the barrier near its
        // corner, away from the dialog, and the navigator's back. None may close it.
        QTest::keyClick(d.edit("edit-name"), Qt::Key_Escape);
        qv::test::clickAt(d.window.find("qv-dialog-barrier"), QPoint(3, 3));
        QVERIFY(!d.window.nav->requestBack());
        // Lets the event loop run for a moment, so that a close that was merely queued would show
        // in the checks below.
        QTest::qWait(20);
        QVERIFY(d.dialog() != nullptr && d.dialog()->isVisible());
        QVERIFY(!d.result->done);
        gate->open();
        QTRY_VERIFY(d.result->done);
        QVERIFY(d.result->value);
        // Not busy: Escape closes it with false.
        Dialog again([](QString, PatientDetails) { return qv::test::waitAt(nullptr, std::nullopt); },
                     clinic.summary("p2"));
        QTRY_VERIFY(again.dialog() != nullptr);
        QTest::keyClick(again.edit("edit-name"), Qt::Key_Escape);
        QTRY_VERIFY(again.result->done);
        QVERIFY(!again.result->value);
    }

    void aFailedSaveShowsItsSentence() {
        Clinic clinic;
        // The failure comes as an exception, not as a returned sentence. The dialog has to catch
        // it, stop being busy and show it in the same line.
        Dialog d([](QString id, PatientDetails details) { return throwing(std::move(id), std::move(details)); },
                 clinic.summary("p2"));
        QTRY_VERIFY(d.dialog() != nullptr);
        d.button("gender-male")->click();
        d.button("edit-save")->click();
        QTRY_VERIFY(!d.dialog()->busy());
        // The raw database text is not shown as it is: it goes through humanError together with
        // what was being attempted.
        QCOMPARE(d.dialog()->errorLine(), ui::humanError(QStringLiteral("database is locked"), "save the patient"));
        QVERIFY(d.button("edit-cancel")->isEnabled());
        qv::test::savePicture(d.window.window.get(), "edit-patient-error", QSize(1280, 800));
        // Cancel works again after a failed save and ends the dialog with false, since nothing was
        // stored.
        d.button("edit-cancel")->click();
        QTRY_VERIFY(d.result->done);
        QVERIFY(!d.result->value);
    }

    void anUnreadablePatientIsRefused() {
        Clinic clinic;
        int saves = 0;
        const PatientSummary hidden = clinic.summary("p3");
        // Makes sure the patient really is unreadable before the dialog is asked for; otherwise
        // the rest would test an ordinary patient.
        QVERIFY(!hidden.readable);
        Dialog d(
            [&saves](QString, PatientDetails) {
                ++saves;
                return qv::test::waitAt(nullptr, std::nullopt);
            },
            hidden);
        // The result arrives with no key or click from the test: showEditPatientDialog answers
        // false by itself, and no dialog is left in the window.
        QTRY_VERIFY(d.result->done);
        QVERIFY(!d.result->value);
        QCOMPARE(d.dialog(), nullptr);
    }
};

// Supplies main() with a QApplication. The moc file below must be included in this .cpp because
// the Q_OBJECT class is declared here and not in a header.
QTEST_MAIN(TestEditPatientDialog)
#include "test_edit_patient_dialog.moc"
