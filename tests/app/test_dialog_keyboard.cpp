// Every dialog the program opens over its window keeps the keyboard, in the program's shown,
// active window: Tab and Shift+Tab go round its own controls, a key meant for the page
// behind never reaches it, Escape closes it from whichever control holds the focus (where
// the dialog may be closed at all), and the focus goes back to what opened it.

#include "focus_checks.h"
#include "workspace_fixture.h"

#include "app/erase_guard.h"
#include "app/patient_actions.h"
#include "app/queue_actions.h"
#include "async/start.h"
#include "db/state_keys.h"
#include "screens/next_patient_dialog.h"
#include "services/queue_reader.h"
#include "ui/focus_order.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyleHints>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <functional>

using namespace qv;
using app::Workspace;
using qv::test::WorkspaceFixture;

namespace {

const QString kAsha = QStringLiteral("p-asha");
const QString kRavi = QStringLiteral("u-ravi");

void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(static_cast<QWidget*>(nullptr), k, modifiers);
}

bool holds(const QWidget* outer, const QWidget* inner) {
    return outer != nullptr && inner != nullptr && (outer == inner || outer->isAncestorOf(inner));
}

using test::nameOf;

// What a person can reach inside the dialog, counted from the widgets themselves: shown,
// enabled, taking the focus by Tab, and a control, or a body with no control that is long
// enough to scroll from the keyboard.
QList<QWidget*> controlsOf(QWidget* dialog) {
    QList<QWidget*> found;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        if ((w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus || !w->isVisible() || !w->isEnabled() ||
            w->focusProxy() != nullptr || !test::isStop(w))
            continue;
        found.append(w);
    }
    return found;
}

// A clinic with Asha waiting on today's token 1, a signed visit of hers not yet paid at the
// pharmacy, Ravi's account beside the signed-in administrator, in the program's window made
// active.
struct Desk {
    WorkspaceFixture fx;
    Workspace* ws = nullptr;

    Desk() {
        fx.seedSeenToday(kAsha);
        db::User ravi = fx.user(kRavi, test::kDoctorRoles);
        ravi.username = QStringLiteral("ravi");
        test::waitFor(fx.clinic.db.insert(fx.clinic.db.users(), ravi));
        ws = fx.show();
        QApplication::setActiveWindow(fx.window.get());
        [this] { QVERIFY(QTest::qWaitForWindowActive(fx.window.get())); }();
        [this] { QTRY_VERIFY(ws->index().has_value()); }();
    }
    template <typename T = QWidget> T* shown(const QString& name) const { return fx.shown<T>(name); }
    // Waits until the opening sync pass has ended and what the pages asked of the database is
    // answered and shown, so that the window looks the same from one picture to the next.
    void settle() {
        (void)test::waitFor(fx.services->schedule().syncNow()); // shares the pass under way
        for (int round = 0; round < 3; ++round)
            (void)test::waitFor(fx.clinic.db.select(fx.clinic.db.users()));
        test::waitUntilStill(fx.window.get());
    }
    // Focuses the control and presses Enter on it, as a person would.
    void pressFromKeyboard(QWidget* control) {
        control->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Return);
    }
};

// Counts the keys that reach the widgets it watches.
class KeySpy : public QObject {
public:
    int keys = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)
            ++keys;
        return false;
    }
};

// Records the focus arriving at or leaving any widget of the window's navigator that lies
// beneath the dialog on top (warnings above dialogs aside), made before or while it shows.
class FocusBeneath : public QObject {
public:
    FocusBeneath(ui::QvNavigator& nav, QWidget* barrier)
        : m_nav(nav)
        , m_barrier(barrier) {
        qApp->installEventFilter(this);
    }
    ~FocusBeneath() override { qApp->removeEventFilter(this); }
    QStringList seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::FocusIn && event->type() != QEvent::FocusOut)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || !holds(&m_nav, widget) || holds(m_barrier, widget))
            return false;
        for (const QWidget* w = widget; w != nullptr; w = w->parentWidget())
            if (w->objectName() == QStringLiteral("network-warning-overlay"))
                return false;
        seen << (event->type() == QEvent::FocusIn ? QStringLiteral("in ") : QStringLiteral("out ")) + nameOf(widget);
        return false;
    }

private:
    ui::QvNavigator& m_nav;
    QWidget* m_barrier;
};

// Hands the menu to `use` once it has popped up and the window system has made it the
// active window, as it is by the time a person can choose from it. Choosing any sooner lets
// that activation arrive after the menu has closed, on a window no longer shown, and the
// keyboard is left on nothing; a busy machine delays it that long.
void whenMenuActive(std::function<void(QMenu*)> use) {
    QTimer::singleShot(0, qApp, [use = std::move(use)] {
        QMenu* menu = nullptr;
        const bool active = QTest::qWaitFor(
            [&menu] {
                menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                return menu != nullptr && menu->windowHandle() != nullptr &&
                       QGuiApplication::focusWindow() == menu->windowHandle();
            },
            60000);
        if (active)
            use(menu);
        else if (menu != nullptr)
            menu->close();
    });
}

// Picks the menu's entry of that value once the menu has popped up.
void chooseWhenShown(const QString& value) {
    whenMenuActive([value](QMenu* menu) {
        for (QAction* action : menu->actions())
            if (action->data().toString() == value) {
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                return;
            }
        menu->close();
    });
}

QToolButton* menuOf(Desk& d, const QString& memberId) {
    d.ws->goToTab(Workspace::usersTab);
    QToolButton* button = nullptr;
    [&] { QTRY_VERIFY((button = d.shown<QToolButton>(QStringLiteral("account-menu-") + memberId)) != nullptr); }();
    return button;
}

QCoro::Task<void> untilAnswered(QCoro::Task<bool> asking) {
    co_await std::move(asking);
}
QCoro::Task<void> untilErased(async::OwnedTask<bool> asking) {
    co_await std::move(asking);
}

// How each dialog is opened from the keyboard (or, where its opener is code that runs
// without a key, from the control that holds the focus); the control that opened it.
QPointer<QWidget> open(Desk& d, const QString& dialog) {
    if (dialog == "awaiting-billing-dialog") {
        d.ws->goToTab(Workspace::consultationTab);
        QWidget* tap = nullptr;
        [&] { QTRY_VERIFY((tap = d.shown(QStringLiteral("awaiting-billing-tap"))) != nullptr); }();
        d.pressFromKeyboard(tap);
        return tap;
    }
    if (dialog == "leave-dialog" || dialog == "consult-confirm") {
        if (qobject_cast<QPlainTextEdit*>(QApplication::focusWidget()) == nullptr) {
            d.ws->queueActions().consultPatient(kAsha);
            [&] { QTRY_VERIFY(d.shown<QPlainTextEdit>(QStringLiteral("field-symptoms")) != nullptr); }();
            auto* symptoms = d.shown<QPlainTextEdit>(QStringLiteral("field-symptoms"));
            symptoms->setFocus(Qt::TabFocusReason);
            QTest::keyClicks(nullptr, QStringLiteral("Fever"));
        }
        QPointer<QWidget> field = QApplication::focusWidget();
        // Signing asks for the amount before it asks about the medicines.
        if (auto* amount = d.shown<QLineEdit>(QStringLiteral("field-amount")))
            amount->setText(QStringLiteral("250"));
        if (dialog == "leave-dialog")
            key(Qt::Key_Escape);
        else
            key(Qt::Key_Return, Qt::ShiftModifier);
        return field;
    }
    if (dialog == "next-patient-dialog" || dialog == "erase-dialog" || dialog == "question-dialog") {
        QWidget* opener = d.shown(QStringLiteral("rail-item-0"));
        opener->setFocus(Qt::TabFocusReason);
        if (dialog == "next-patient-dialog") {
            services::QueueRow row;
            row.number = 2;
            row.name = QStringLiteral("Ravi Kumar");
            row.complaint = QStringLiteral("Cough");
            async::start(
                untilAnswered(screens::NextPatientDialog::ask(d.fx.nav(), d.fx.app.scheduler, std::move(row))));
        } else if (dialog == "erase-dialog") {
            app::EraseQuestion question{
                QStringLiteral("Set up a new clinic?"), QStringLiteral("This removes Sunrise from this computer."),
                QStringLiteral("Keep this clinic"), QStringLiteral("Erase and set up new"), true};
            async::start(untilErased(app::askToErase(QPointer<QWidget>(d.ws), question, d.fx.services.get(),
                                                     &d.fx.services->signInThrottle(), app::EraseAction())));
        } else {
            async::start(untilAnswered(screens::ask(
                d.fx.nav(), screens::Question{QStringLiteral("question-dialog"), QStringLiteral("Skip token 1?"),
                                              QStringLiteral("Asha goes to the end of the queue."),
                                              QStringLiteral("Go back"), QStringLiteral("Skip"), false})));
        }
        return opener;
    }
    if (dialog == "edit-patient-dialog") {
        QWidget* opener = d.shown(QStringLiteral("rail-item-1"));
        opener->setFocus(Qt::TabFocusReason);
        const std::optional<services::PatientIndex>& index = d.ws->index();
        const services::PatientSearchResult found =
            index->search(QString(), d.fx.app.scheduler.now(), services::PatientFilter::all);
        d.ws->patientActions().editPatientFrom(found.rows.at(0));
        return opener;
    }
    // Pressed from the keyboard on a tab's own button.
    const auto pressOnTab = [&d](int tab, const QString& name) {
        d.ws->goToTab(tab);
        QWidget* button = nullptr;
        [&] { QTRY_VERIFY2((button = d.shown(name)) != nullptr, qPrintable(name)); }();
        if (button != nullptr)
            d.pressFromKeyboard(button);
        return button;
    };
    if (dialog == "delete-clinic-dialog")
        return pressOnTab(Workspace::settingsTab, QStringLiteral("delete-clinic"));
    if (dialog == "add-user-dialog")
        return pressOnTab(Workspace::usersTab, QStringLiteral("add-user"));
    if (dialog == "edit-user-dialog" || dialog == "reset-dialog")
        return pressOnTab(Workspace::usersTab, (dialog == "edit-user-dialog" ? "edit-" : "reset-") + kRavi);
    if (dialog == "temporary-password-dialog") {
        QWidget* reset = pressOnTab(Workspace::usersTab, QStringLiteral("reset-") + kRavi);
        // The question first: "Reset it" gives the temporary password.
        QWidget* confirm = nullptr;
        [&] { QTRY_VERIFY((confirm = d.shown(QStringLiteral("dialog-reset"))) != nullptr); }();
        if (confirm != nullptr)
            d.pressFromKeyboard(confirm);
        return reset;
    }
    // "Set a password" is in the account's menu only.
    QToolButton* menu = menuOf(d, kRavi);
    if (menu == nullptr)
        return nullptr;
    chooseWhenShown(QStringLiteral("set"));
    d.pressFromKeyboard(menu);
    return menu;
}

} // namespace

class TestDialogKeyboard : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        ui::qvInstallTheme(*qApp);
        // A blinking caret would change a field between the pictures of its ring taken a moment
        // apart on a busy machine: it stays lit.
        QGuiApplication::styleHints()->setCursorFlashTime(0);
    }

    // For every dialog: 2 × (controls + 1) Tabs and as many Shift+Tabs keep the focus inside
    // and reach every control; Space and Enter pressed while the focus was put on the rail
    // behind change nothing there; Escape closes it from each control (where it closes at
    // all) and the focus is back on what opened it.
    void everyDialogKeepsTheKeyboard_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("escapeCloses");
        QTest::newRow("awaiting billing") << "awaiting-billing-dialog" << true;
        QTest::newRow("next patient") << "next-patient-dialog" << true;
        QTest::newRow("leave") << "leave-dialog" << true;
        QTest::newRow("sign anyway") << "consult-confirm" << true;
        QTest::newRow("erase") << "erase-dialog" << true;
        QTest::newRow("delete clinic") << "delete-clinic-dialog" << true;
        QTest::newRow("add user") << "add-user-dialog" << true;
        QTest::newRow("edit user") << "edit-user-dialog" << true;
        QTest::newRow("set a password") << "set-password-dialog" << true;
        QTest::newRow("reset question") << "reset-dialog" << true;
        // Shown once: only "I have written it down" closes it.
        QTest::newRow("temporary password") << "temporary-password-dialog" << false;
        QTest::newRow("edit patient") << "edit-patient-dialog" << true;
        QTest::newRow("yes or no") << "question-dialog" << true;
    }
    void everyDialogKeepsTheKeyboard() {
        QFETCH(QString, dialog);
        QFETCH(bool, escapeCloses);
        Desk d;
        QPointer<QWidget> opener = open(d, dialog);
        QVERIFY(opener);
        QPointer<QWidget> shown;
        // Some dialogs come after a password is hashed: slow under the sanitizers. Delete this
        // clinic first asks whether a backup is offered, with fewer controls meanwhile: its
        // controls are counted, and counted again on each reopening, once it has its answer.
        QTRY_VERIFY_WITH_TIMEOUT((shown = d.shown(dialog)) != nullptr, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(d.shown(QStringLiteral("delete-clinic-checking")) == nullptr, 60000);
        QTRY_VERIFY2(holds(shown, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        QTest::qWait(50);
        // It opens at the top of its text.
        for (QScrollArea* area : shown->findChildren<QScrollArea*>())
            QCOMPARE(area->verticalScrollBar()->value(), 0);
        const int tab = d.ws->tab();
        QWidget* page = d.fx.nav().topPage();
        // Every key that reaches a widget of the page behind.
        KeySpy spy;
        for (QWidget* w : page->findChildren<QWidget*>())
            w->installEventFilter(&spy);
        page->installEventFilter(&spy);

        const QList<QWidget*> controls = controlsOf(shown);
        QVERIFY(!controls.isEmpty());
        for (Qt::KeyboardModifiers modifiers : {Qt::NoModifier, Qt::ShiftModifier}) {
            QSet<QWidget*> reached;
            for (int i = 0; i < 2 * (controls.size() + 1); ++i) {
                key(Qt::Key_Tab, modifiers);
                QWidget* focus = QApplication::focusWidget();
                QVERIFY2(holds(shown, focus),
                         qPrintable(QStringLiteral("Tab %1 left for %2").arg(i).arg(nameOf(focus))));
                reached.insert(focus);
            }
            QCOMPARE(reached.size(), controls.size());
        }
        QCOMPARE(spy.keys, 0);

        // The focus put on a control of the page behind (by code that ran meanwhile) comes
        // back into the dialog at once.
        QWidget* behind = nullptr;
        for (QWidget* control : ui::qvTabStops(page))
            if (!holds(shown, control) && qobject_cast<QAbstractButton*>(control) != nullptr)
                behind = control;
        QVERIFY(behind);
        behind->setFocus(Qt::OtherFocusReason);
        QVERIFY2(holds(shown, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));

        // Space and Enter after the Tabs act in the dialog, if anywhere.
        for (Qt::Key pressed : {Qt::Key_Space, Qt::Key_Return}) {
            if (!shown || !shown->isVisible())
                break;
            key(pressed);
            QTest::qWait(20);
        }
        QCOMPARE(spy.keys, 0);
        QCOMPARE(d.ws->tab(), tab);
        if (shown && shown->isVisible()) {
            QCOMPARE(d.fx.nav().topPage(), page);
            QVERIFY2(holds(shown, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        }
        // What the keys started in the dialog ends before the round of Escapes: the dialog
        // closes once its work is done, and a page it opened is closed again.
        QTest::qWait(300);
        if (escapeCloses)
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    if (d.shown(dialog) != nullptr)
                        key(Qt::Key_Escape);
                    return d.shown(dialog) == nullptr;
                }(),
                60000);
        while (d.fx.nav().topPage() != page && d.fx.nav().depth() > 0)
            d.fx.nav().pop();
        if (!escapeCloses)
            QVERIFY(d.shown(dialog) != nullptr);
        spy.keys = 0;

        for (int at = 0; at < controls.size(); ++at) {
            if (!shown || !shown->isVisible()) {
                QTest::qWait(20);
                opener = open(d, dialog);
                QVERIFY(opener);
                QTRY_VERIFY_WITH_TIMEOUT((shown = d.shown(dialog)) != nullptr, 60000);
                QTRY_VERIFY_WITH_TIMEOUT(d.shown(QStringLiteral("delete-clinic-checking")) == nullptr, 60000);
                QTest::qWait(20);
            }
            const QList<QWidget*> now = controlsOf(shown);
            QStringList names;
            for (QWidget* w : now)
                names << nameOf(w);
            QVERIFY2(now.size() == controls.size(), qPrintable(names.join(", ")));
            const QString from = nameOf(now[at]);
            now[at]->setFocus(Qt::TabFocusReason);
            const int depth = d.fx.nav().depth();
            key(Qt::Key_Escape);
            if (!escapeCloses) {
                QTest::qWait(20);
                QVERIFY(d.shown(dialog) != nullptr);
                continue;
            }
            QTRY_VERIFY2(d.shown(dialog) == nullptr, qPrintable(from));
            QCOMPARE(d.fx.nav().depth(), depth - 1);
            QTRY_VERIFY2(QApplication::focusWidget() == opener.data(),
                         qPrintable(nameOf(QApplication::focusWidget()) + " after Escape from " + from));
        }
    }

    // For every dialog: while it shows, no widget beneath it hears the focus come or go, by
    // Tab, Shift+Tab, the page asking for the keyboard itself (for a field it has or one it
    // makes meanwhile), or the rail's letter keys; the page stays on its tab.
    void nothingBeneathADialogTakesTheKeyboard_data() { everyDialogKeepsTheKeyboard_data(); }
    void nothingBeneathADialogTakesTheKeyboard() {
        QFETCH(QString, dialog);
        Desk d;
        QVERIFY(open(d, dialog));
        QPointer<QWidget> shown;
        QTRY_VERIFY((shown = d.shown(dialog)) != nullptr);
        QTRY_VERIFY2(holds(shown, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        QWidget* barrier = shown;
        while (barrier != nullptr && barrier->objectName() != QStringLiteral("qv-dialog-barrier"))
            barrier = barrier->parentWidget();
        QVERIFY(barrier);
        const int tab = d.ws->tab();
        QWidget* page = d.fx.nav().topPage();
        QList<QWidget*> pageStops = ui::qvTabStops(page);
        QVERIFY(!pageStops.isEmpty());

        FocusBeneath spy(d.fx.nav(), barrier);
        const int controls = int(controlsOf(shown).size());
        for (Qt::KeyboardModifiers modifiers : {Qt::NoModifier, Qt::ShiftModifier})
            for (int i = 0; i < controls + 1; ++i)
                key(Qt::Key_Tab, modifiers);
        for (QWidget* stop : pageStops)
            stop->setFocus(Qt::OtherFocusReason);
        auto* made = new QLineEdit(page);
        made->setObjectName("made-while-the-dialog-shows");
        made->show();
        made->setFocus(Qt::OtherFocusReason);
        QVERIFY2(holds(shown, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        for (Qt::Key letter : {Qt::Key_S, Qt::Key_F, Qt::Key_U})
            key(letter);
        QCOMPARE(spy.seen, QStringList());
        QCOMPARE(d.ws->tab(), tab);
        QCOMPARE(made->text(), QString());
        delete made;
    }

    // For every dialog, and Delete this clinic while the cloud has not yet said whether it
    // offers a backup: the keyboard arrives on a control, never the dialog's text, and Tab goes
    // round its controls only, in reading order, each in sight with its label in the dialog's
    // scrolling body and ringed on all four sides.
    void everyStopIsARingedControlInReadingOrder_data() {
        everyDialogKeepsTheKeyboard_data();
        QTest::newRow("delete clinic, asking") << "delete-clinic-dialog" << true;
    }
    void everyStopIsARingedControlInReadingOrder() {
        QFETCH(QString, dialog);
        const bool asking = QByteArray(QTest::currentDataTag()) == "delete clinic, asking";
        Desk d;
        if (dialog == QLatin1String("delete-clinic-dialog")) {
            // A computer joined to the clinic in the cloud, which asks it whether a backup is
            // offered: the stand-in offers one, and holds its answer while the dialog is asking.
            test::waitFor(d.fx.clinic.db.writeState(QString(db::stateKeys::kDeviceToken), "dt-1", 1));
            if (asking)
                d.fx.cloud.fault("POST", "/clinic/delete/options", test::CloudFault::held());
        }
        QVERIFY(open(d, dialog));
        QPointer<QWidget> shown;
        QTRY_VERIFY_WITH_TIMEOUT((shown = d.shown(dialog)) != nullptr, 60000);
        // Not held, the cloud's answer rebuilds the dialog: its stops are walked once it has come.
        if (dialog == QLatin1String("delete-clinic-dialog") && !asking)
            QTRY_VERIFY_WITH_TIMEOUT(d.shown(QStringLiteral("delete-clinic-checking")) == nullptr, 60000);
        QTRY_VERIFY2(test::inside(shown, QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        d.settle();
        // Where the keyboard is once the dialog has shown what it read.
        QWidget* first = QApplication::focusWidget();
        QVERIFY2(test::inside(shown, first), qPrintable(nameOf(first)));
        if (dialog == QLatin1String("add-user-dialog")) {
            // A person looks at the dialog as it opens: the keyboard on Full name, ringed whole.
            QCOMPARE(first->objectName(), QStringLiteral("user-name"));
            QVERIFY(test::pictureOf(d.fx.window.get())
                        .save(test::picturesFolder() + QStringLiteral("/add-user-full-name.png")));
        }
        if (asking) {
            // "Keep this clinic" is all there is to do while it asks: Tab stays on it, and the
            // keyboard stays on it as the answer rebuilds the dialog with a box to tick above it.
            QVERIFY(d.shown(QStringLiteral("delete-clinic-checking")));
            QCOMPARE(first->objectName(), QStringLiteral("delete-clinic-keep"));
            QVERIFY(test::pictureOf(d.fx.window.get())
                        .save(test::picturesFolder() + QStringLiteral("/delete-clinic-asking.png")));
            key(Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), first);
            test::checkRing(d.fx.window.get(), first);
            d.fx.cloud.releaseHeld();
            QTRY_VERIFY(d.shown(QStringLiteral("delete-clinic-keep-backup")) != nullptr);
            d.settle();
            first = QApplication::focusWidget();
            QVERIFY2(first != nullptr && first->objectName() == QStringLiteral("delete-clinic-keep"),
                     qPrintable(nameOf(first)));
        }
        test::walkStops(d.fx.window.get(), shown, first, test::walkName());
    }

    // The account menu is a window of its own: Tab and Shift+Tab go along its entries and
    // never leave it, Escape closes it without choosing, and the focus is back on its button.
    void theAccountMenuKeepsTheKeyboard() {
        Desk d;
        QToolButton* button = menuOf(d, kRavi);
        QVERIFY(button);
        bool stayed = true;
        bool walked = false;
        whenMenuActive([&](QMenu* menu) {
            const int entries = int(menu->actions().size());
            for (Qt::KeyboardModifiers modifiers : {Qt::NoModifier, Qt::ShiftModifier}) {
                QSet<QAction*> reached;
                for (int i = 0; i < 2 * (entries + 1); ++i) {
                    QTest::keyClick(menu, Qt::Key_Tab, modifiers);
                    stayed = stayed && QApplication::activePopupWidget() == menu;
                    reached.insert(menu->activeAction());
                }
                stayed = stayed && reached.size() == entries;
            }
            walked = true;
            QTest::keyClick(menu, Qt::Key_Escape);
        });
        d.pressFromKeyboard(button);
        QTRY_VERIFY(walked);
        QVERIFY(stayed);
        QTRY_COMPARE(QApplication::activePopupWidget(), nullptr);
        QTest::qWait(20);
        QCOMPARE(d.fx.nav().depth(), 0);
        QCOMPARE(QApplication::focusWidget(), button);
    }
};

QTEST_MAIN(TestDialogKeyboard)
#include "test_dialog_keyboard.moc"
