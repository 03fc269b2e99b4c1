// The new-patient page over the counter service's registration (consent taken at
// reception): the order of its messages, what it hands the save, the clear button, the
// family panel and a double press. Saves the gallery pictures.

#include "domain/person_name.h"
#include "screen_fixture.h"
#include "screens/new_patient_screen.h"
#include "support/in_view.h"
#include "support/keyboard.h"
#include "support/pictures.h"
#include "ui/age_entry.h"
#include "ui/brand.h"
#include "ui/form_inputs.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

using namespace qv;
using namespace qv::screens;
using qv::test::CounterFixture;
using qv::test::Landing;
using qv::test::NavigatorWindow;
using qv::test::PatientShape;

namespace {

// Drives NewPatientScreen with key presses and clicks inside a navigator window, and reads the
// outcome from the fields' errors, the form's sentence, the arguments of the save and the result
// of the push. A Page is built from an optional carried number, an optional family lookup, a save
// function and a fixed clock. The save function sets the course: no value closes the page, a
// string is shown as the form's sentence, and an exception is turned into a readable one. Tests
// that need stored patients build a Clinic before the Page, because the save holds a pointer into
// it.
const qint64 kNow = QDateTime::fromString("2026-06-01T10:00:00Z", Qt::ISODate).toMSecsSinceEpoch();

// A counter with three stored patients. The first two share one mobile written in two ways, with
// +91 and with a leading 0, so a family lookup has to match numbers and not text; the third has
// another number and must stay out of that family. The second has no age and a blank gender, for
// the panel's shortest line.
struct Clinic : CounterFixture {
    Clinic() {
        patient("p1", "QV-000101",
                PatientShape{.name = "Asha Rao", .mobile = "+91 98765 43210", .ageYears = 34, .gender = "FEMALE"});
        patient("p2", "QV-000102", PatientShape{.name = "Kabir Rao", .mobile = "098765 43210", .gender = " "});
        patient("p3", "QV-000103", PatientShape{.name = "Ravi Kumar", .mobile = "9123456789"});
        // Built after the three rows are in, since it is read from the database. A patient saved
        // later is looked for in a freshly built index, not in this one.
        index = qv::test::waitFor(services::PatientIndex::build(db, keys));
    }
    services::PatientIndex index;
};

// A page pushed over a root, and what it closed with.
struct Page {
    // The page under test, kept as a plain pointer so that tests can call save, busy, formError
    // and ageError on it directly.
    NewPatientScreen* screen;
    // Members are initialised in the order they are declared, so the window must stand before the
    // result: the push that fills the result goes through this window's navigator.
    NavigatorWindow window;
    // Its done flag stays false while the page is open, which is how a test tells a refused save
    // from an accepted one; its value then holds the outcome the page closed with.
    std::shared_ptr<Landing<ui::PageResult>> result;

    // Pushes the screen and runs two turns of posted events before a test touches it, so that work
    // the page put off while opening does not land in the middle of the typing. The default size
    // is tall; tests about scrolling pass a shorter one.
    Page(NewPatientScreen* s, QSize size = QSize(800, 1000))
        : screen(s)
        , window(new QWidget, size)
        , result(qv::test::start(window.nav->push(s))) {
        if (!qv::test::runPostedTurns(2))
            QTest::qFail("the page's first turns did not come", __FILE__, __LINE__);
    }
    template <typename T = QWidget> T* find(const QString& name) const { return window.find<T>(name); }
    QLineEdit* mobile() const { return find<QLineEdit>("patient-mobile"); }
    QLineEdit* name() const { return find<QLineEdit>("patient-name"); }
    // Works only for an edit that is a direct child of its QvField; for any other parent the cast
    // gives null. The gender buttons sit one level deeper, so their field is reached by two parent
    // steps instead.
    ui::QvField* fieldOf(QLineEdit* edit) const { return qobject_cast<ui::QvField*>(edit->parentWidget()); }
    // The clear button is an action of the field and not a widget, so tests trigger it and ask the
    // action itself whether it is visible.
    QAction* clear() const { return find<QAction>("mobile-clear"); }
    // Found by its type and not by an object name, so this relies on the window holding a single
    // consent notice.
    ui::QvConsentNotice* consent() const { return window.window->findChild<ui::QvConsentNotice*>(); }
    // Fills just what a save requires and leaves the address empty. The number must come first:
    // the name and the gender buttons are disabled until it is whole, so input sent to them
    // earlier would be lost.
    void fillValid() {
        QTest::keyClicks(mobile(), "9876543211");
        QTest::keyClicks(name(), "Kiran Rao");
        find<QPushButton>("gender-male")->click();
        QTest::keyClicks(find<QLineEdit>("age-years"), "30");
        find<QCheckBox>("consent-tick")->click();
    }
};

// The co_return after the throw is never reached, but it is what makes this function a coroutine.
// The exception is therefore held in the task and comes out where the screen awaits it, as a
// failing database call would. Without that line the throw would leave the call itself, before
// there was a task.
QCoro::Task<std::optional<QString>> throwing(PatientDetails) {
    throw std::runtime_error("database is locked");
    co_return std::nullopt;
}

// The index is captured by value, so the lookup keeps its own copy and does not depend on how long
// the caller's index lives.
OthersOnNumber familyOf(const services::PatientIndex& index) {
    return [index](const QString& text) { return index.onNumber(text).toList(); };
}

// Ages and dates are judged against kNow and not the machine's clock, so the expected texts do not
// change from day to day.
domain::Clock fixedClock() {
    return [] { return kNow; };
}

} // namespace

// Qt Test runs the private slots one by one, and a slot ending in _data supplies the rows for the
// slot of the same name. Apart from the theme and the time zone nothing is shared: each test
// builds its own pages and, where needed, its own clinic.
class TestNewPatientScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::test::TimeZoneScope> m_zone;

private slots:
    // The zone is held in a member so that it covers the whole run and not just this slot. At kNow
    // it is 15:30 on 1 June in Asia/Kolkata, the same date as in UTC.
    void initTestCase() {
        ui::qvInstallTheme(*qApp);
        m_zone = std::make_unique<qv::test::TimeZoneScope>("Asia/Kolkata");
    }
    void cleanupTestCase() { m_zone.reset(); }

    // Every part of the form is judged on each press, the number first as the page begins
    // with it, though nothing below it can be filled in yet.
    void everyPartIsJudgedFromTheNumberDown() {
        // Counts calls of the save, which must stay at 0 for a form with parts missing.
        int saves = 0;
        Page page(new NewPatientScreen(
            std::nullopt, nullptr,
            [&saves](PatientDetails) {
                ++saves;
                return qv::test::waitAt(nullptr, std::nullopt);
            },
            fixedClock()));
        // Nothing but the number until it has ten digits.
        QVERIFY(!page.name()->isEnabled());
        QVERIFY(!page.find<QPushButton>("gender-female")->isEnabled());
        QTest::keyClicks(page.mobile(), "98765");
        page.find<QPushButton>("add-patient")->click();
        // The expected text comes from the rule itself, given the same five digits, so the test
        // follows a change of wording but fails if the page judges some other text.
        QCOMPARE(page.fieldOf(page.mobile())->error(), ui::QvValidate::mobile("98765"));
        // The name is still disabled here and is judged as empty all the same.
        QCOMPARE(page.fieldOf(page.name())->error(), domain::personNameProblem(QString(), "full name"));
        // The form's one sentence goes to the gender; the number, name, age and consent show their
        // messages in their own places.
        QCOMPARE(page.screen->formError(), kChooseGender);
        QVERIFY(page.screen->ageError().has_value());
        QVERIFY(page.consent()->errorText().has_value());
        QCOMPARE(saves, 0);
    }

    // Separates a number that is ready from one that is valid: readiness opens the rest of the
    // form while typing, validity is judged on the press. No save function is needed, because the
    // single press is refused before one would be called.
    void everyOtherMessageOnOnePress() {
        Page page(new NewPatientScreen(std::nullopt, nullptr, nullptr, fixedClock()));
        QTest::keyClicks(page.mobile(), "+1 234 567 8901"); // ten digits: ready, but not a mobile
        QVERIFY(page.screen->mobileReady());
        QVERIFY(page.name()->isEnabled());
        page.find<QPushButton>("gender-female")->click();
        page.find<QPushButton>("add-and-consult")->click();
        // A gender was chosen, so the form's sentence stays empty although the other four parts
        // are refused.
        QCOMPARE(page.screen->formError(), std::nullopt);
        QVERIFY(page.screen->ageError().has_value());
        QCOMPARE(page.consent()->errorText(),
                 "Tell the patient how their information is kept (above), and tick to confirm they agree.");
        QVERIFY(page.fieldOf(page.mobile())->error().has_value());
        QCOMPARE(page.fieldOf(page.name())->error(), domain::personNameProblem(QString(), "full name"));
        // Correcting quiets each message at once; the tick clears the consent's.
        QTest::keyClicks(page.name(), "A");
        // One letter is enough to quiet the message; the name is not judged again until the next
        // press.
        QCOMPARE(page.fieldOf(page.name())->error(), std::nullopt);
        page.find<QCheckBox>("consent-tick")->click();
        QCOMPARE(page.consent()->errorText(), std::nullopt);
        QTest::keyClicks(page.find<QLineEdit>("age-years"), "4");
        QCOMPARE(page.screen->ageError(), std::nullopt);
        // A gender chosen stays chosen when the number is shortened.
        page.mobile()->setText("98765");
        // Shortening the number disables the choice without resetting it, so a person correcting a
        // digit does not have to choose again.
        QVERIFY(!page.find<QPushButton>("gender-female")->isEnabled());
        QVERIFY(page.find<QPushButton>("gender-female")->isChecked());
    }

    // Follows one registration from the keys to the stored rows. The page hands over the name and
    // the number as they stand in their fields, while the counter stores the trimmed name; a blank
    // address is already dropped by the page.
    void savesThroughTheCounter() {
        Clinic clinic;
        services::ReceptionServices* counter = &clinic.counter;
        QList<PatientDetails> given;
        Page page(new NewPatientScreen(
            std::nullopt, familyOf(clinic.index),
            [counter, &given](PatientDetails d) {
                given << d;
                return qv::test::registerVia(counter, d);
            },
            fixedClock()));
        page.fillValid();
        // Replaces the name typed by fillValid with a padded one, to show where the spaces are
        // taken off.
        page.name()->setText("  Kiran Rao ");
        QTest::keyClicks(page.find<QLineEdit>("patient-address"), "   ");
        // Read before the save, because the page closes once the save is accepted.
        const QString typedMobile = page.mobile()->text();
        // Pressed twice before the counter answers: one save.
        page.find<QPushButton>("add-and-consult")->click();
        // Asks for the other outcome than the button did, so the result shows which of the two
        // presses counted.
        page.screen->save(NewPatientOutcome::added);
        QVERIFY(page.screen->busy());
        QCOMPARE(page.find<QPushButton>("add-and-consult")->text(), "Adding…");
        QTRY_VERIFY(page.result->done);
        QCOMPARE(given.size(), 1);
        // The first press asked for the consultation and decides the outcome; the second is
        // ignored while the page is busy.
        QCOMPARE(page.result->value->value<NewPatientOutcome>(), NewPatientOutcome::addedAndConsult);
        QCOMPARE(given[0].name, "  Kiran Rao ");
        QCOMPARE(given[0].mobile, typedMobile);
        QCOMPARE(given[0].gender, "MALE");
        QCOMPARE(given[0].ageYears, 30);
        // Three typed spaces count as no address, not as an empty or blank one.
        QCOMPARE(given[0].address, std::nullopt);
        // The clinic's own index was built before this patient existed, so the search needs a new
        // one.
        const auto index = qv::test::waitFor(services::PatientIndex::build(clinic.db, clinic.keys));
        const services::PatientRows found = index.search("kiran", kNow).rows;
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.at(0).name, "Kiran Rao");
        QCOMPARE(found.at(0).address, std::nullopt);
        // The whole table is read: one row in it means the registration wrote one consent, and
        // that the three patients of the clinic brought none with them.
        const auto consents = qv::test::waitFor(clinic.db.select(clinic.db.patientConsents()));
        QCOMPARE(consents.size(), 1);
        QCOMPARE(consents.at(0).patientId, found.at(0).id);
        QCOMPARE(consents.at(0).method, "RECEPTION");
    }

    // Covers the two ways a save can go wrong. A returned string is the counter's own refusal and
    // is shown word for word; an exception is first put through humanError. In both cases the page
    // stops being busy, stays open and keeps what was typed.
    void aRefusalOrFailureStaysOnTheForm() {
        Page page(new NewPatientScreen(
            std::nullopt, nullptr,
            [](PatientDetails) { return qv::test::waitAt(nullptr, QStringLiteral("This number is blocked.")); },
            fixedClock()));
        page.fillValid();
        page.screen->save(NewPatientOutcome::added);
        QTRY_VERIFY(!page.screen->busy());
        QCOMPARE(page.screen->formError(), "This number is blocked.");
        // The label is back from "Adding…", so the page can be sent again.
        QCOMPARE(page.find<QPushButton>("add-and-consult")->text(), "Add patient and consult now");
        QVERIFY(!page.result->done);

        int calls = 0;
        Page failing(new NewPatientScreen(
            std::nullopt, nullptr,
            [&calls](PatientDetails d) {
                ++calls;
                return throwing(std::move(d));
            },
            fixedClock()));
        failing.fillValid();
        failing.screen->save(NewPatientOutcome::added);
        QTRY_VERIFY(!failing.screen->busy());
        // The exception's text goes in together with the action that failed, so the person reads a
        // sentence about saving and not the bare database error.
        QCOMPARE(failing.screen->formError(), ui::humanError(QStringLiteral("database is locked"), "save the patient"));
        // A failed save is not tried again by the page itself.
        QCOMPARE(calls, 1);
        QCOMPARE(failing.name()->text(), "Kiran Rao");
        // Choosing a gender clears the sentence; clearing the choice does not bring it back.
        failing.find<QPushButton>("gender-female")->click();
        QCOMPARE(failing.screen->formError(), std::nullopt);
    }

    // In a laptop's window, whatever was refused after a press comes into view and its field
    // takes the focus, wherever the page stood when Enter was pressed or the button clicked, with
    // the sentence beside it: the form's sentence far below the gender is said on the gender's
    // own line too. Also run in a real window under a window manager.
    void aRefusalComesIntoViewWithItsField_data() {
        // The text steers the test by its parts: the beginning names what is left out or wrong,
        // and the ending "by button" means a mouse click where the other rows press Enter. A new
        // row has to keep to these forms, or it falls through to the branch for the form's
        // sentence.
        QTest::addColumn<QString>("missing");
        // The object name of the widget that must hold the focus after the refusal.
        QTest::addColumn<QString>("focused");
        QTest::newRow("consent, Enter in the address") << "consent"
                                                       << "consent-tick";
        QTest::newRow("name, Enter in the address") << "name"
                                                    << "patient-name";
        QTest::newRow("age, Enter in the address") << "age"
                                                   << "age-dob";
        // The field the sentence names, not the group's first.
        QTest::newRow("months 38, Enter in the address") << "age: months 38"
                                                         << "age-months";
        QTest::newRow("years 140, Enter in the address") << "age: years 140"
                                                         << "age-years";
        QTest::newRow("gender, Enter in the address") << "gender"
                                                      << "gender-female";
        QTest::newRow("no gender, Add patient clicked") << "gender by button"
                                                        << "gender-female";
        QTest::newRow("five digits, Enter in the number") << "number"
                                                          << "patient-mobile";
        // The one row in which the whole form is valid. The save is called and refuses, and as no
        // single field is at fault the focus goes to the sentence itself.
        QTest::newRow("the counter's sentence") << "sentence"
                                                << "form-error";
        // The number is judged before the gender, which cannot be chosen until it is whole.
        QTest::newRow("five digits, the button") << "number by button"
                                                 << "patient-mobile";
        QTest::newRow("no gender, the number cut short under the name, the button") << "number cut short by button"
                                                                                    << "patient-mobile";
        // A field past its bound is refused on the page in its place, before the save is asked:
        // its own line counts what is over.
        QTest::newRow("address past its bound, Add patient clicked") << "address past its bound by button"
                                                                     << "patient-address";
        QTest::newRow("name past its bound, Enter in the address") << "name past its bound"
                                                                   << "patient-name";
    }

    void aRefusalComesIntoViewWithItsField() {
        // Fills in everything but the part the row names, scrolls away, presses, and then works
        // out which widget should carry the refusal and with what text. The shared checks on
        // focus, saves and visibility follow, and after them the extra checks of single rows.
        QFETCH(QString, missing);
        QFETCH(QString, focused);
        int saves = 0;
        Page page(new NewPatientScreen(
                      std::nullopt, nullptr,
                      [&saves](PatientDetails) {
                          ++saves;
                          return qv::test::waitAt(nullptr, QStringLiteral("This number is blocked."));
                      },
                      fixedClock()),
                  QSize(1280, 680));
        // Without an active window QApplication::focusWidget() is null, and both the Enter key and
        // the focus checks depend on it.
        QVERIFY(QTest::qWaitForWindowActive(page.window.window.get()));
        // Also true for the row with the number cut short, since that text begins with "number"
        // too; cutShort then tells the two apart.
        const bool shortNumber = missing.startsWith("number");
        const bool noGender = missing.startsWith("gender");
        const bool cutShort = missing == "number cut short by button";
        const bool byButton = missing.endsWith("by button");
        const bool longName = missing == "name past its bound";
        const bool longAddress = missing.startsWith("address past its bound");
        // One character past each bound, pasted whole as a person would.
        const QString tooLongName = QStringLiteral("Kiran Rao ").repeated(20) + u'K';
        // The name is 10 characters times 20 plus one, 201 against a bound of 200; the address is
        // 20 times 200 plus one, 4001 against 4000. Both end in a visible character, so trimming
        // spaces could not bring them back within the bound.
        const QString tooLongAddress = QStringLiteral("12 Hill Road, Pune. ").repeated(200) + u'4';
        QTest::keyClicks(page.mobile(), shortNumber && !cutShort ? "98765" : "9876543211");
        if (cutShort) {
            // The name typed while the number was whole; then the number shortened.
            QTest::keyClicks(page.name(), "Kiran Rao");
            // The old number is selected first, so that the five digits replace it and are not
            // added to it.
            page.mobile()->setFocus(Qt::MouseFocusReason);
            page.mobile()->selectAll();
            QTest::keyClicks(page.mobile(), "98765");
            // The name is disabled again but must keep its text, which is checked after the press.
            QVERIFY(!page.name()->isEnabled());
        }
        // With a short number the fields below are disabled, so those rows leave them alone. The
        // other rows fill them in, and the one part named by the row is skipped or given a bad
        // value.
        if (!shortNumber) {
            if (longName) {
                page.name()->setFocus(Qt::MouseFocusReason);
                // Inserted in one edit, as a paste arrives, and not key by key.
                page.name()->insert(tooLongName);
            } else if (missing != "name") {
                QTest::keyClicks(page.name(), "Kiran Rao");
            }
            if (!noGender)
                page.find<QPushButton>("gender-male")->click();
            if (missing == "age: months 38")
                QTest::keyClicks(page.find<QLineEdit>("age-months"), "38");
            else if (missing == "age: years 140")
                QTest::keyClicks(page.find<QLineEdit>("age-years"), "140");
            else if (missing != "age")
                QTest::keyClicks(page.find<QLineEdit>("age-years"), "30");
            if (missing != "consent")
                page.find<QCheckBox>("consent-tick")->click();
            // Leaves the focus in the address, so Enter is pressed there and the focus has to
            // travel to the refused field.
            page.find<QLineEdit>("patient-address")->setFocus();
            if (longAddress)
                page.find<QLineEdit>("patient-address")->insert(tooLongAddress);
            else
                QTest::keyClicks(page.find<QLineEdit>("patient-address"), "Main Road");
        }
        // The page scrolled away from where the refusal will show, as a person leaves it.
        auto* scroll = page.screen->findChild<QScrollArea*>();
        // The typing above brings its field into view two turns later; that is over first.
        QVERIFY(qv::test::runPostedTurns(2));
        // The consent and the form's sentence are looked for from the top of the page, the other
        // refusals from its bottom.
        scroll->verticalScrollBar()->setValue(
            missing == "consent" || missing == "sentence" ? 0 : scroll->verticalScrollBar()->maximum());
        // The row with the number cut short uses the second button, so both buttons are seen to
        // refuse in the same way.
        if (byButton)
            QTest::mouseClick(page.find<QPushButton>(cutShort ? "add-and-consult" : "add-patient"), Qt::LeftButton);
        else
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // A refusal on the page is settled at once; only the row that reaches the save has
        // something to wait for.
        QTRY_VERIFY(!page.screen->busy());

        QWidget* refusal = nullptr;
        QString sentence;
        if (missing == "consent") {
            // The notice's labels are searched for the one that shows the error. If none does, the
            // refusal stays null and the check after these branches fails.
            sentence = page.consent()->errorText().value_or(QString());
            for (QLabel* label : page.consent()->findChildren<QLabel*>())
                if (label->text() == sentence)
                    refusal = label;
        } else if (missing == "name" || shortNumber || longName || longAddress) {
            // "name" and "name past its bound" both lead to the name; the rows beginning with
            // "number" lead to the mobile.
            QLineEdit* edit = missing.startsWith("name") ? page.name()
                              : longAddress              ? page.find<QLineEdit>("patient-address")
                                                         : page.mobile();
            QVERIFY(page.fieldOf(edit)->error().has_value());
            refusal = page.fieldOf(edit);
            sentence = *page.fieldOf(edit)->error();
            if (longName || longAddress) {
                // The bound's own count, kept through the press, and no older sentence with it.
                QCOMPARE(sentence,
                         longName ? ui::QvTextBound::countText(201, 200) : ui::QvTextBound::countText(4001, 4000));
                QCOMPARE(page.fieldOf(edit)->message(), sentence);
                QCOMPARE(page.screen->formError(), std::nullopt);
            }
        } else if (missing.startsWith("age")) {
            QVERIFY(page.screen->ageError().has_value());
            if (missing == "age: months 38")
                QCOMPARE(*page.screen->ageError(), QStringLiteral("Months must be between 0 and 11."));
            refusal = page.find("age-error");
            sentence = *page.screen->ageError();
        } else {
            // Left for this branch are the gender rows and the counter's sentence, which both use
            // the form's own line.
            QVERIFY(page.screen->formError().has_value());
            refusal = page.find("form-error");
            sentence = *page.screen->formError();
        }
        QVERIFY(refusal != nullptr);
        // Retried, since the focus may move in a turn after the press.
        QTRY_COMPARE(qv::test::focusedName(), focused);
        // Only what passed every check on the page reaches the save.
        QCOMPARE(saves, missing == "sentence" ? 1 : 0);
        // The field whole in view, and the sentence beside it or on the field's own line.
        QTRY_VERIFY2(qv::test::sentenceInView(QApplication::focusWidget(), refusal, sentence),
                     qPrintable(qv::test::refusalOutOfView(QApplication::focusWidget(), refusal, sentence)));
        if (noGender) {
            // The whole row with its label, the form's sentence kept at the foot; a choice made
            // takes both lines down.
            auto* genderField = qobject_cast<ui::QvField*>(page.find("gender-female")->parentWidget()->parentWidget());
            // Two steps up from the button: its row, then the field that holds the label and the
            // message.
            QVERIFY(genderField != nullptr);
            QVERIFY2(qv::test::wholeInView(genderField), qPrintable(qv::test::cutOffBy(genderField)));
            QVERIFY(refusal->isVisible());
            // Two rows come through here; only the one with the button saves the picture, so it is
            // written once.
            if (byButton)
                qv::test::savePicture(page.window.window.get(), "new-patient-no-gender-1280x680", QSize(1280, 680));
            // Space checks the button that took the focus, which shows that a person can go on
            // from the refusal without the mouse.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            QCOMPARE(page.screen->formError(), std::nullopt);
            QTRY_COMPARE(genderField->message(), QString());
        }
        if (cutShort) {
            // Every other part was judged on the same press.
            QCOMPARE(page.fieldOf(page.mobile())->error(), ui::QvValidate::mobile("98765"));
            // The name kept its text while disabled, so it passes, though it could not be edited
            // at the time of the press.
            QCOMPARE(page.fieldOf(page.name())->error(), std::nullopt);
            QCOMPARE(page.screen->formError(), kChooseGender);
            QCOMPARE(page.mobile()->text(), QStringLiteral("98765"));
            QCOMPARE(page.name()->text(), QStringLiteral("Kiran Rao"));
            qv::test::savePicture(page.window.window.get(), "new-patient-short-number-refused", QSize(1280, 680));
        }
        if (missing == "consent")
            qv::test::savePicture(page.window.window.get(), "new-patient-consent-refused", QSize(1280, 680));
        if (longAddress)
            qv::test::savePicture(page.window.window.get(), "new-patient-address-too-long-1280x680", QSize(1280, 680));
    }

    // The five digits' message is the number rule's own, judged again at the next press.
    void enterInAShortNumberJudgesItAlone() {
        // Enter in the number field is not a press of the form: it judges the number alone, where
        // the Add patient button judges every part.
        Page page(new NewPatientScreen(std::nullopt, nullptr, nullptr, fixedClock()), QSize(1200, 728));
        QVERIFY(QTest::qWaitForWindowActive(page.window.window.get()));
        QTest::keyClicks(page.mobile(), "98765");
        QTest::keyClick(page.mobile(), Qt::Key_Return);
        QCOMPARE(page.fieldOf(page.mobile())->error(), ui::QvValidate::mobile("98765"));
        QCOMPARE(page.fieldOf(page.name())->error(), std::nullopt);
        QCOMPARE(page.screen->formError(), std::nullopt);
        // Quiet while corrected, even through numbers that are still short.
        QTest::keyClicks(page.mobile(), "4");
        QCOMPARE(page.fieldOf(page.mobile())->error(), std::nullopt);
        QTest::keyClick(page.mobile(), Qt::Key_Return);
        // The text is judged afresh with six digits, so the message belongs to "987654" and is not
        // the earlier one shown again.
        QCOMPARE(page.fieldOf(page.mobile())->error(), ui::QvValidate::mobile("987654"));
        // Ten digits: Enter goes on to the name, as before.
        QTest::keyClicks(page.mobile(), "3211");
        // "98765", "4" and "3211" make 9876543211, ten digits, so this time Enter moves on.
        QTest::keyClick(page.mobile(), Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), page.name());
        QCOMPARE(page.fieldOf(page.mobile())->error(), std::nullopt);
    }

    void carriedNumberClearButtonAndFamily() {
        Clinic clinic;
        // The number arrives with a space in it and counts as whole from the start: the name is
        // open and the family is shown without a key being pressed.
        Page page(new NewPatientScreen(QStringLiteral("98765 43210"), familyOf(clinic.index), nullptr, fixedClock()));
        QVERIFY(page.name()->isEnabled());
        QVERIFY(page.clear()->isVisible());
        QWidget* family = page.find("family-panel");
        QVERIFY(family->isVisible());
        QStringList lines;
        for (QLabel* label : family->findChildren<QLabel*>())
            lines << label->text();
        // Stored as "+91 98765 43210" and "098765 43210": one number.
        QVERIFY2(lines.join('|').contains("ALSO ON THIS NUMBER (2)"), qPrintable(lines.join('|')));
        // Name, age and gender are joined by dots, with the stored FEMALE shown as "Female". The
        // age is taken from the index at kNow, so it matches the page's fixed clock.
        QVERIFY(
            lines.contains("Asha Rao · " + *clinic.index.onNumber("9876543210").at(0).ageLabel(kNow) + " · Female"));
        QVERIFY(lines.contains("Kabir Rao")); // no age, a blank gender
        // Clearing takes the page back to its first state: no number, no clear button, the name
        // closed and the family gone.
        page.clear()->trigger();
        QCOMPARE(page.mobile()->text(), QString());
        QVERIFY(!page.clear()->isVisible());
        QVERIFY(!page.name()->isEnabled());
        QVERIFY(!family->isVisible());

        Page typed(new NewPatientScreen(QStringLiteral("9876543210"), familyOf(clinic.index), nullptr, fixedClock()));
        QVERIFY(typed.clear()->isVisible());
        // Nine digits remain. The field still has text, so its being filled is not what keeps the
        // clear button visible.
        QTest::keyClick(typed.mobile(), Qt::Key_Backspace);
        QVERIFY(!typed.clear()->isVisible());
        QVERIFY(!typed.name()->isEnabled());
    }

    // Produces pictures and checks little itself. Each window is tall enough for its form and is
    // given the same size as its picture.
    void gallery() {
        Clinic clinic;
        Page carried(new NewPatientScreen(QStringLiteral("98765 43210"), familyOf(clinic.index), nullptr, fixedClock()),
                     QSize(800, 1100));
        qv::test::savePicture(carried.window.window.get(), "new-patient-family", QSize(800, 1100));
        Page messages(new NewPatientScreen(
                          std::nullopt, nullptr, [](PatientDetails d) { return throwing(d); }, fixedClock()),
                      QSize(590, 1300));
        messages.find<QPushButton>("add-patient")->click(); // the gender's message alone
        // The ten digits must come before the click on the gender, which would do nothing while
        // the buttons are disabled.
        QTest::keyClicks(messages.mobile(), "12345 67890");
        messages.find<QPushButton>("gender-other")->click();
        QTest::keyClicks(messages.find<QLineEdit>("age-dob"), "31");
        // The consent is left unticked, so this press too is refused on the page and shows its
        // messages together.
        messages.find<QPushButton>("add-patient")->click();
        qv::test::savePicture(messages.window.window.get(), "new-patient-messages", QSize(590, 1300));
        Page failed(new NewPatientScreen(
                        std::nullopt, nullptr, [](PatientDetails d) { return throwing(d); }, fixedClock()),
                    QSize(800, 1100));
        failed.fillValid();
        failed.screen->save(NewPatientOutcome::added);
        // The picture has to wait for the save to fail, or it would show the busy button in place
        // of the sentence.
        QTRY_VERIFY(!failed.screen->busy());
        qv::test::savePicture(failed.window.window.get(), "new-patient-save-failed", QSize(800, 1100));
    }
};

// Creates the application that initTestCase needs and runs the slots. The moc file is included
// below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(TestNewPatientScreen)
#include "test_new_patient_screen.moc"
