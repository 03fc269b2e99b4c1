// The workspace's questions and its awaiting-billing list: which answer goes ahead, what
// each consultation's line says, and that only the doctor's own consultations with a
// known token can be changed from the list.

#include "app/workspace_dialogs.h"
#include "async/scheduler.h"
#include "async/start.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

using namespace qv;
using services::AwaitingConsultation;

namespace {

// The signed-in doctor in these tests: a consultation whose doctorUserId equals this is the
// doctor's own, and so can have an "Edit" if it also has a token id.
const QString kMe = QStringLiteral("u-me");

// Searches the whole tree below root by object name. It gives null when nothing has that name or
// the widget found is not a T, so a wrong name shows up as a null pointer at the caller.
template <typename T> T* findIn(QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
}

// Runs a task to its end while the test drives the widgets, then gives its result.
template <typename T> struct Running {
    // Empty until the task ends. For Awaiting this nests two optionals: the outer says the task
    // has finished, the inner whether a consultation was chosen, which is why tests read the
    // choice with two dereferences.
    std::optional<T> result;
    bool done = false;
};

// Both parameters are taken by value so that they live in the coroutine's own frame: a test that
// returns early on a failed check, or never keeps the pointer at all, leaves the task a valid
// place to write to.
template <typename T> QCoro::Task<void> keep(QCoro::Task<T> task, std::shared_ptr<Running<T>> into) {
    into->result = co_await std::move(task);
    // Set after result, so a test that has waited for done can dereference result.
    into->done = true;
}

using Awaiting = Running<std::optional<AwaitingConsultation>>;

// Odd rows are the doctor's own and even rows another doctor's, and each has a token id, so
// ownership alone decides which rows have an "Edit". Row 3, for example, is tok-3, the doctor's
// own, with token number 4 and amount 300. Tests pick their row numbers by this parity.
QList<AwaitingConsultation> manyConsultations(int count) {
    QList<AwaitingConsultation> items;
    for (int i = 0; i < count; ++i)
        items << AwaitingConsultation{QStringLiteral("tok-%1").arg(i),
                                      i % 2 ? kMe : QStringLiteral("u-other"),
                                      QStringLiteral("Patient %1").arg(i),
                                      QStringLiteral("SUN-%1").arg(i),
                                      i + 1,
                                      100 * i};
    return items;
}

// The row's "Edit" pressed with the mouse, as the doctor would: the row scrolled into sight,
// then a click on the button's middle.
void clickEdit(QListView* list, int row) {
    // The scroll has to come before the rectangle is asked for: the rectangle is in viewport
    // coordinates, which change as the list scrolls.
    list->scrollTo(list->model()->index(row, 0));
    const QRect edit = app::awaitingEditRect(*list, row);
    // A failed check here returns from this helper only. The calling test carries on without a
    // click having been made, and then fails at its own wait for the task.
    QVERIFY2(!edit.isEmpty(), qPrintable(QStringLiteral("row %1 has no Edit").arg(row)));
    QVERIFY(list->viewport()->rect().contains(edit));
    // Item views take their mouse events on the viewport, and the rectangle is measured in it too,
    // so the click goes there and not to the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, edit.center());
}

// Reads one role down all rows through the model, so rows outside the visible part of the list
// count too.
QStringList column(const QListView* list, int role) {
    QStringList texts;
    for (int row = 0; row < list->model()->rowCount(); ++row)
        texts << list->model()->index(row, 0).data(role).toString();
    return texts;
}

} // namespace

// Lets the type be a test data column, read back by QFETCH. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(AwaitingConsultation)

class WorkspaceDialogsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<async::FakeScheduler> m_scheduler;
    // Holds on to the scheduler it was built with, so it is declared after it: members are
    // destroyed in reverse order, and the navigator goes first.
    std::unique_ptr<ui::QvNavigator> m_nav;

    // Gives null when no such dialog is open. Tests call it straight after async::start with no
    // turn of the event loop between, so they also require the task to have put its dialog up by
    // the time start returns.
    QWidget* dialog(const QString& name) { return m_nav->findChild<QWidget*>(name); }

private slots:
    // Runs once, before any test, so the theme is in place before the first widget is built.
    void initTestCase() {
        test::useTestPaths();
        ui::qvInstallTheme(*qApp);
    }
    // Runs before each test and again before each data row, so no dialog, focus or window size
    // carries over from one row to the next.
    void init() {
        m_scheduler = std::make_unique<async::FakeScheduler>();
        m_nav = std::make_unique<ui::QvNavigator>(*m_scheduler);
        m_nav->setRoot(new QWidget);
        // The starting width that the tests count on: at 1000 the dialog has room for its full
        // 520.
        m_nav->resize(1000, 700);
        m_nav->show();
    }
    void cleanup() {
        // The navigator must go before the scheduler it was given.
        m_nav.reset();
        m_scheduler.reset();
    }

    void onlyTheAnswerThatGoesAheadIsYes_data() {
        QTest::addColumn<QString>("press"); // a button's suffix, or "escape"
        QTest::addColumn<bool>("answer");
        QTest::newRow("go ahead") << "-confirm" << true;
        QTest::newRow("way back") << "-back" << false;
        QTest::newRow("escape") << "escape" << false;
    }
    // The question's first field is the dialog's object name and also the start of its buttons'
    // names: "skip-dialog" with the suffix "-confirm" finds the button that goes ahead. Each way
    // out must end the task with a plain true or false.
    void onlyTheAnswerThatGoesAheadIsYes() {
        QFETCH(QString, press);
        QFETCH(bool, answer);
        auto running = std::make_shared<Running<bool>>();
        app::Question question{"skip-dialog", "Skip this patient?", "Token 4 · <b>Asha</b> will be taken out.",
                               "Go back",     "Skip patient",       true};
        async::start(keep(app::ask(*m_nav, question), running));
        QWidget* shown = dialog("skip-dialog");
        QVERIFY(shown);
        // A stored name is never read as markup.
        bool plain = false;
        // The text alone would prove nothing, since QLabel::text() returns its source with the
        // tags in it even when it is drawn as markup. The format has to be PlainText as well,
        // because the default lets Qt guess from the content. One label that meets both is enough.
        for (QLabel* label : shown->findChildren<QLabel*>())
            plain |= label->text().contains("<b>Asha</b>") && label->textFormat() == Qt::PlainText;
        QVERIFY(plain);
        // Escape is put to the navigator as a request to go back, not sent as a key press, and the
        // navigator must report that it took it.
        if (press == "escape")
            QVERIFY(m_nav->requestBack());
        else
            findIn<QPushButton>(shown, "skip-dialog" + press)->click();
        // Turns the event loop until the task has ended, because the answer need not have arrived
        // when the click returns.
        QTRY_VERIFY(running->done);
        QCOMPARE(*running->result, answer);
    }

    void eachConsultationsLine_data() {
        QTest::addColumn<AwaitingConsultation>("item");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("editable");
        // The amount is in hundredths of a rupee: 45000 is shown as ₹450.00. The rows below are
        // copies of this one with one thing changed, so each shows the effect of that change.
        const AwaitingConsultation mine{"tok-1", kMe, "Asha Rao", "SUN-000001", 7, 45000};
        QTest::newRow("mine, everything known") << mine << "Token 7 · SUN-000001 · ₹450.00" << true;
        AwaitingConsultation named = mine;
        named.doctorUserId = "u-other";
        QTest::newRow("another doctor, named") << named << "Token 7 · SUN-000001 · ₹450.00 · Dr Mehta" << false;
        // This id is not among the names given to the dialog, so the line falls back to "Another
        // doctor".
        AwaitingConsultation unnamed = mine;
        unnamed.doctorUserId = "u-gone";
        QTest::newRow("another doctor, not known")
            << unnamed << "Token 7 · SUN-000001 · ₹450.00 · Another doctor" << false;
        AwaitingConsultation noToken = mine;
        // Without a token id the row can't be edited even though it is the doctor's own. The
        // number is cleared as well, which takes "Token 7" off the line.
        noToken.tokenId.reset();
        noToken.tokenNumber.reset();
        QTest::newRow("no token: no number and no edit") << noToken << "SUN-000001 · ₹450.00" << false;
        AwaitingConsultation numberUnknown = mine;
        // Only the number is missing. The token id is still there, and that is what decides
        // whether the row can be edited.
        numberUnknown.tokenNumber.reset();
        QTest::newRow("token without its number") << numberUnknown << "SUN-000001 · ₹450.00" << true;
        // With no number, no amount and an empty third text, every part of the line drops out
        // along with its separators, leaving an empty line. The row is still the doctor's own and
        // has a token, so it keeps its "Edit".
        const AwaitingConsultation bare{"tok-2", kMe, "Patient record still arriving", "", std::nullopt, std::nullopt};
        QTest::newRow("nothing to say") << bare << "" << true;
    }
    void eachConsultationsLine() {
        QFETCH(AwaitingConsultation, item);
        QFETCH(QString, line);
        QFETCH(bool, editable);
        // The doctor's own name is in the map on purpose: the expected lines for the doctor's own
        // rows don't contain "Dr Me", so a name added to them would fail.
        const QHash<QString, QString> names{{"u-other", "Dr Mehta"}, {kMe, "Dr Me"}};
        // The line is checked twice, here from the function directly and below as the list's model
        // hands it out.
        QCOMPARE(app::awaitingSubtitle(item, kMe, names), line);

        auto running = std::make_shared<Awaiting>();
        async::start(keep(app::showAwaitingBilling(*m_nav, {item}, kMe, names), running));
        QWidget* shown = dialog("awaiting-billing-dialog");
        QVERIFY(shown);
        auto* list = findIn<QListView>(shown, "awaiting-list");
        QVERIFY(list);
        QCOMPARE(column(list, Qt::DisplayRole), QStringList{item.patientName});
        QCOMPARE(column(list, app::kAwaitingLineRole), QStringList{line});
        QCOMPARE(list->model()->index(0, 0).data(app::kAwaitingEditableRole).toBool(), editable);
        // The button's rectangle depends on the viewport's size, so it is not asked for until the
        // layout has given the viewport a width.
        QTRY_VERIFY(list->viewport()->width() > 0);
        // The model's role and the button's rectangle must agree: a row marked as not editable has
        // an empty rectangle, leaving nothing to press.
        QCOMPARE(!app::awaitingEditRect(*list, 0).isEmpty(), editable);
        if (editable)
            clickEdit(list, 0);
        else
            findIn<QPushButton>(shown, "awaiting-close")->click();
        QTRY_VERIFY(running->done);
        // An "Edit" ends the task with that row's consultation, "Close" with an empty choice.
        QCOMPARE(running->result->has_value(), editable);
        if (editable)
            QCOMPARE(**running->result, item);
    }

    // The window narrowed and widened again while the dialog is open: the dialog follows it.
    void theDialogFollowsTheWindowsWidth() {
        // Nobody reads this result, so the holder is made in place and kept alive by the task
        // alone.
        async::start(
            keep(app::showAwaitingBilling(*m_nav, manyConsultations(3), kMe, {}), std::make_shared<Awaiting>()));
        QWidget* shown = dialog("awaiting-billing-dialog");
        QVERIFY(shown);
        QTRY_COMPARE(shown->width(), 520);
        m_nav->resize(420, 700);
        // 420 less 24 on either side is 372.
        QTRY_COMPARE(shown->width(), 372);
        m_nav->resize(1000, 700);
        QTRY_COMPARE(shown->width(), 520);
    }

    // A click that leaves the "Edit" before the button comes up, or lands beside it on the
    // row, chooses nothing; the dialog stays open.
    void onlyAWholeClickOnEditChooses() {
        // Rows 1 and 3 are the doctor's own, 0 and 2 another doctor's.
        const QList<AwaitingConsultation> items = manyConsultations(4);
        auto running = std::make_shared<Awaiting>();
        async::start(keep(app::showAwaitingBilling(*m_nav, items, kMe, {}), running));
        auto* list = findIn<QListView>(dialog("awaiting-billing-dialog"), "awaiting-list");
        QVERIFY(list);
        QTRY_VERIFY(list->viewport()->width() > 0);
        const QRect edit = app::awaitingEditRect(*list, 1);
        QVERIFY(!edit.isEmpty());
        QTest::mousePress(list->viewport(), Qt::LeftButton, Qt::NoModifier, edit.center());
        // The press was on the "Edit" but the release is at the row's left end, still on the same
        // row, so leaving the button is enough to call the press off.
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(4, edit.center().y()));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(4, edit.center().y()));
        // Row 0 is another doctor's: where its "Edit" would be there is none to press.
        QCOMPARE(app::awaitingEditRect(*list, 0), QRect());
        // Takes the column of row 1's "Edit" at the height of row 0.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(edit.center().x(), list->visualRect(list->model()->index(0, 0)).center().y()));
        // Gives a wrongly made choice time to come through, without which the check that nothing
        // is done could pass too early.
        QTest::qWait(20);
        QVERIFY(!running->done);
        // A proper click must still work after the ones that chose nothing.
        clickEdit(list, 3);
        QTRY_VERIFY(running->done);
        QCOMPARE(**running->result, items[3]);
    }

    // The keyboard alone: the dialog opens with the list taking the keys; the arrows, Home and
    // End move along it, Enter or Space press the current row's "Edit", and do nothing on a
    // row without one; Tab leaves the list for "Close".
    void theKeyboardReachesEveryRowsEdit_data() {
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<int>("chosen"); // -1: the dialog stays open; -2: it closes with none
        const int down = Qt::Key_Down;
        // One Down leads to row 1, so this also fixes that the list opens with row 0 as its
        // current row.
        QTest::newRow("enter on the first of mine") << QList<int>{down, Qt::Key_Return} << 1;
        // Four Downs reach row 4 and the Up goes back to row 3, an odd row and so the doctor's
        // own.
        QTest::newRow("space after moving") << QList<int>{down, down, down, down, Qt::Key_Up, Qt::Key_Space} << 3;
        QTest::newRow("keypad enter") << QList<int>{down, down, down, Qt::Key_Enter} << 3;
        // The last of the 600 rows the test builds. Changing that count changes this number, and
        // an odd count would end the list on another doctor's row.
        QTest::newRow("end of a long list") << QList<int>{Qt::Key_End, Qt::Key_Return} << 599;
        QTest::newRow("another doctor's row has no Edit") << QList<int>{down, down, Qt::Key_Return} << -1;
        QTest::newRow("home after end") << QList<int>{Qt::Key_End, Qt::Key_Home, Qt::Key_Space} << -1;
        QTest::newRow("escape from the list") << QList<int>{down, Qt::Key_Escape} << -2;
    }
    void theKeyboardReachesEveryRowsEdit() {
        QFETCH(QList<int>, keys);
        QFETCH(int, chosen);
        const QList<AwaitingConsultation> items = manyConsultations(600);
        // Keys go to the application's focus widget, and there is none unless the window is
        // active.
        QApplication::setActiveWindow(m_nav.get());
        QVERIFY(QTest::qWaitForWindowActive(m_nav.get()));
        auto running = std::make_shared<Awaiting>();
        async::start(keep(app::showAwaitingBilling(*m_nav, items, kMe, {}), running));
        auto* list = findIn<QListView>(dialog("awaiting-billing-dialog"), "awaiting-list");
        QVERIFY(list);
        QTRY_COMPARE(QApplication::focusWidget(), list);
        // The focus widget is asked for anew before each key, so a key that moves the focus is
        // followed. The keypad's Enter carries the keypad modifier, as it does from a real
        // keyboard.
        for (int key : keys)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                            key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        if (chosen >= 0) {
            QTRY_VERIFY(running->done);
            QCOMPARE(**running->result, items[chosen]);
            return;
        }
        if (chosen == -2) {
            QTRY_VERIFY(running->done);
            QVERIFY(!running->result->has_value());
            return;
        }
        QTest::qWait(20);
        QVERIFY(!running->done);
        // The row stays in sight while the keyboard is on it, and Tab goes on to "Close".
        QVERIFY(list->viewport()->rect().intersects(list->visualRect(list->currentIndex())));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("awaiting-close"));
        // Space on "Close" ends the task with no choice, which shows that the dialog was still in
        // working order after the ignored keys.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTRY_VERIFY(running->done);
        QVERIFY(!running->result->has_value());
    }

    // The dialog is 520 wide where the window allows, else the window less 24 either side;
    // a name too long for its row is cut on its one line and the "Edit" stays whole in sight.
    void theDialogFitsTheWindow_data() {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("dialogWidth");
        QTest::newRow("wide") << 1000 << 520;
        // The narrowest window that still gives the full width: 568 less 24 on either side is
        // exactly 520.
        QTest::newRow("just wider than the dialog") << 568 << 520;
        QTest::newRow("narrow") << 420 << 372;
    }
    void theDialogFitsTheWindow() {
        QFETCH(int, windowWidth);
        QFETCH(int, dialogWidth);
        // The window has its size before the dialog opens, so this checks the first layout, not
        // how the dialog follows a later resize.
        m_nav->resize(windowWidth, 700);
        const QString longName = QStringLiteral("Bhavesh Kumar Subramanian Iyer Venkataraghavan Ramasubramanian");
        auto running = std::make_shared<Awaiting>();
        async::start(keep(app::showAwaitingBilling(*m_nav, {{"tok-1", kMe, longName, "SUN-000001", 7, 45000}}, kMe, {}),
                          running));
        QWidget* shown = dialog("awaiting-billing-dialog");
        QVERIFY(shown);
        QTRY_COMPARE(shown->width(), dialogWidth);
        auto* list = findIn<QListView>(shown, "awaiting-list");
        QTRY_VERIFY(list->viewport()->width() > 0);
        // One row, with no room to scroll: the dialog is as tall as what it shows.
        QCOMPARE(list->verticalScrollBar()->maximum(), 0);
        QVERIFY(list->viewport()->rect().contains(app::awaitingEditRect(*list, 0)));
        // Makes sure the case is a real one: drawn whole, the name would be wider than the space
        // left of the "Edit", so it has to be cut.
        QVERIFY(QFontMetrics(ui::qvFont(ui::TextStyle::TitleMedium)).horizontalAdvance(longName) >
                app::awaitingEditRect(*list, 0).left());
        clickEdit(list, 0);
        QTRY_VERIFY(running->done);
        // Only the drawing is cut; the consultation handed back has the full name.
        QCOMPARE((*running->result)->patientName, longName);
    }

    // Thousands of unbilled visits: one painted view, no widget per row (the dialog holds as
    // many widgets as with one row), fitted into the window; once scrolled to the end the last
    // row lies in sight and its "Edit" gives that row's consultation.
    void aLongListIsOneViewThatScrolls() {
        // Counts descendants at every depth, so a widget made for each row would be counted
        // however deeply it was nested.
        const auto widgetsOf = [](QWidget* shown) { return shown->findChildren<QWidget*>().size(); };
        async::start(
            keep(app::showAwaitingBilling(*m_nav, manyConsultations(1), kMe, {}), std::make_shared<Awaiting>()));
        QVERIFY(dialog("awaiting-billing-dialog"));
        const qsizetype withOne = widgetsOf(dialog("awaiting-billing-dialog"));
        // The first dialog has to be gone before the second opens, since both have the same object
        // name and the lookup by name could find the old one. The short wait lets the event loop
        // finish what the closing left to it.
        m_nav->popToRoot();
        QTest::qWait(1);

        const QList<AwaitingConsultation> items = manyConsultations(5000);
        auto running = std::make_shared<Awaiting>();
        async::start(keep(app::showAwaitingBilling(*m_nav, items, kMe, {}), running));
        QWidget* shown = dialog("awaiting-billing-dialog");
        QVERIFY(shown);
        QCOMPARE(widgetsOf(shown), withOne);
        auto* list = findIn<QListView>(shown, "awaiting-list");
        QVERIFY(list);
        QTRY_VERIFY(list->viewport()->height() > 0);
        // The dialog's rectangle is moved into the navigator's coordinates first, as the two can
        // only be compared in the same ones.
        QVERIFY(m_nav->rect().contains(QRect(shown->mapTo(m_nav.get(), QPoint(0, 0)), shown->size())));
        QCOMPARE(list->indexAt(QPoint(1, 1)).row(), 0);
        test::savePicture(m_nav.get(), "awaiting_billing_long_top", QSize(1000, 700));

        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        const QRect last = list->visualRect(list->model()->index(4999, 0));
        // The lowest 12 pixels of the row are left out of the check, so that much may fall below
        // the viewport.
        QVERIFY(list->viewport()->rect().contains(last.adjusted(0, 0, 0, -12)));
        test::savePicture(m_nav.get(), "awaiting_billing_long_end", QSize(1000, 700));
        clickEdit(list, 4999);
        QTRY_VERIFY(running->done);
        QCOMPARE(**running->result, items[4999]);
    }

    // Saves pictures and compares nothing in them; its one check is that the window became active.
    // Each dialog is popped before the next opens, so no picture has an earlier one in it.
    void pictures() {
        const QHash<QString, QString> names{{"u-other", "Dr Mehta"}};
        // One row of each kind: the doctor's own, a named doctor's, one without a token, and one
        // whose doctor is not in the names and which has no amount.
        const QList<AwaitingConsultation> items{
            {"tok-1", kMe, "Asha Rao", "SUN-000001", 7, 45000},
            {"tok-2", "u-other", "Bhavesh Kumar Subramanian Iyer", "SUN-000002", 12, 120050},
            {std::nullopt, kMe, "Patient record still arriving", "", std::nullopt, std::nullopt},
            {"tok-4", "u-gone", "Chitra", "SUN-000004", 3, std::nullopt},
        };
        async::start(keep(app::showAwaitingBilling(*m_nav, items, kMe, names), std::make_shared<Awaiting>()));
        test::savePicture(m_nav.get(), "awaiting_billing_1000", QSize(1000, 700));
        // As the keyboard leaves it: on the second row, another doctor's, which has no "Edit", then
        // back on the first, the doctor's own.
        QApplication::setActiveWindow(m_nav.get());
        QVERIFY(QTest::qWaitForWindowActive(m_nav.get()));
        // The list opens on row 0, so one Down puts the keyboard on row 1.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        test::savePicture(m_nav.get(), "awaiting_billing_keyboard_on_another_doctors", QSize(1000, 700));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
        test::savePicture(m_nav.get(), "awaiting_billing_keyboard_on_mine", QSize(1000, 700));
        m_nav->popToRoot();

        async::start(keep(app::showAwaitingBilling(*m_nav, items, kMe, names), std::make_shared<Awaiting>()));
        test::savePicture(m_nav.get(), "awaiting_billing_420", QSize(420, 700));
        m_nav->popToRoot();

        // An empty list still opens the dialog, which has its own look to be pictured.
        async::start(keep(app::showAwaitingBilling(*m_nav, {}, kMe, names), std::make_shared<Awaiting>()));
        test::savePicture(m_nav.get(), "awaiting_billing_empty", QSize(1000, 700));
        m_nav->popToRoot();

        app::Question question{"leave-dialog",
                               "Leave this consultation?",
                               "What you have typed is saved as a draft and will be here when you come back. The "
                               "patient goes back into the queue, so they can be called again — or seen by somebody "
                               "else.",
                               "Stay",
                               "Leave",
                               false};
        async::start(keep(app::ask(*m_nav, question), std::make_shared<Running<bool>>()));
        test::savePicture(m_nav.get(), "leave_question", QSize(1000, 700));
        m_nav->popToRoot();
        app::Question skip{"skip-dialog",
                           "Skip this patient?",
                           "Token 4 · Asha Rao will be taken out of the queue as a no-show. If they arrive later, "
                           "find them in Patients and start their consultation from there.",
                           "Go back",
                           "Skip patient",
                           true};
        async::start(keep(app::ask(*m_nav, skip), std::make_shared<Running<bool>>()));
        test::savePicture(m_nav.get(), "skip_question", QSize(1000, 700));
        m_nav->popToRoot();
    }
};

QTEST_MAIN(WorkspaceDialogsTest)
#include "test_workspace_dialogs.moc"
