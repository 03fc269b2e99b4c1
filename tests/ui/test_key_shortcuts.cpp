// Screen-level keys: which bindings fire while the user types, exact modifiers, held keys,
// a dialog over the screen, and Escape going back from a pushed page.

#include "async/start.h"
#include "ui/key_shortcuts.h"
#include "ui/navigator.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace qv::ui;

namespace {

// Sends a key press (and its release) where the application would: to the focus widget,
// else to the active window.
void press(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = QString(),
           bool autoRepeat = false) {
    // The target is picked once, before the press, so the release goes to the same widget even
    // when the press moves the focus, as Tab does in enterPressesTheFocusedButton. One of the two
    // must exist, which is why init() waits for the window to become active.
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
    QKeyEvent down(QEvent::KeyPress, key, mods, text, autoRepeat);
    // sendEvent delivers before it returns, so a caller can compare its counters on the next line.
    // A press the target ignores climbs to its parents as a real one would.
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, text, autoRepeat);
    QApplication::sendEvent(target, &up);
}

// Turns a task with a result into one without, for tests that look only at depth, focus or
// counters. The task is taken by value so that the coroutine's frame keeps it alive until the page
// or dialog ends.
QCoro::Task<void> ignore(QCoro::Task<PageResult> task) {
    co_await std::move(task);
}

} // namespace

class TestKeyShortcuts : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::async::FakeScheduler> m_scheduler;
    // Owns the widgets behind the raw pointers below, so those are valid only between init() and
    // cleanup().
    std::unique_ptr<QWidget> m_window;
    QvNavigator* m_nav = nullptr;
    QWidget* m_page = nullptr;
    QLineEdit* m_field = nullptr;
    QLabel* m_plain = nullptr;

private slots:
    // QtTest runs this before each test function and each data row, so bindings, pages and focus
    // left by one row never reach the next.
    void init() {
        m_scheduler = std::make_unique<qv::async::FakeScheduler>();
        m_window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(m_window.get());
        m_nav = new QvNavigator(*m_scheduler, m_window.get());
        layout->addWidget(m_nav);
        m_page = new QWidget;
        auto* pageLayout = new QVBoxLayout(m_page);
        m_field = new QLineEdit(m_page);
        m_plain = new QLabel("list", m_page);
        // A label takes no focus by default. With this policy it serves as the place that can hold
        // the keyboard without being a text field.
        m_plain->setFocusPolicy(Qt::StrongFocus);
        pageLayout->addWidget(m_field);
        pageLayout->addWidget(m_plain);
        m_nav->setRoot(m_page);
        m_window->resize(600, 400);
        m_window->show();
        QApplication::setActiveWindow(m_window.get());
        // Without an active window there is no focus widget and the focus checks below would mean
        // nothing; a failure here keeps the test function from running.
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    }
    void cleanup() {
        // The navigator was built with a reference to the scheduler, so the window that holds it
        // has to go first.
        m_window.reset();
        m_scheduler.reset();
    }

    void matching_data() {
        QTest::addColumn<QList<QKeyCombination>>("bindings");
        QTest::addColumn<bool>("typing");
        QTest::addColumn<int>("key");
        // Rows must stream exactly the column's type, hence the int(...) casts below; matching()
        // turns key and modifiers back into Qt types when it sends the press.
        QTest::addColumn<int>("mods");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("autoRepeat");
        QTest::addColumn<int>("fired"); // index of the binding that ran, -1 for none
        QTest::addColumn<QString>("fieldText");

        const QKeyCombination letterP(Qt::Key_P);
        const QKeyCombination ctrlP(Qt::ControlModifier, Qt::Key_P);
        // Held as an int for the same reason: the bare enumerator would not match the column.
        const int none = Qt::NoModifier;
        QTest::newRow("a letter goes into the field")
            << QList{letterP} << true << int(Qt::Key_P) << none << "p" << false << -1 << "p";
        QTest::newRow("a letter away from fields switches")
            << QList{letterP} << false << int(Qt::Key_P) << none << "p" << false << 0 << "";
        // Both bindings use P, and the plain one comes first in the list, yet index 1 is expected:
        // the modifiers decide before the order does.
        QTest::newRow("Ctrl+letter fires while typing")
            << QList{letterP, ctrlP} << true << int(Qt::Key_P) << int(Qt::ControlModifier) << "" << false << 1 << "";
        QTest::newRow("Shift+Enter fires while typing")
            << QList{QKeyCombination(Qt::ShiftModifier, Qt::Key_Return)} << true << int(Qt::Key_Return)
            << int(Qt::ShiftModifier) << "\r" << false << 0 << "";
        // The event differs from the binding twice, in Key_Enter for Key_Return and in the extra
        // KeypadModifier, and neither difference may prevent the match.
        QTest::newRow("keypad Enter with Shift is Shift+Enter")
            << QList{QKeyCombination(Qt::ShiftModifier, Qt::Key_Return)} << true << int(Qt::Key_Enter)
            << int(Qt::ShiftModifier | Qt::KeypadModifier) << "\r" << false << 0 << "";
        QTest::newRow("plain Enter is left to the field") << QList{QKeyCombination(Qt::Key_Return)} << true
                                                          << int(Qt::Key_Return) << none << "\r" << false << -1 << "";
        QTest::newRow("plain Enter fires away from fields")
            << QList{QKeyCombination(Qt::Key_Return)} << false << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "\r"
            << false << 0 << "";
        QTest::newRow("Escape fires while typing")
            << QList{QKeyCombination(Qt::Key_Escape)} << true << int(Qt::Key_Escape) << none << "" << false << 0 << "";
        // Modifiers have to match exactly: a binding for Ctrl+P is not satisfied by a press that
        // holds Ctrl and more.
        QTest::newRow("Ctrl+Shift is not Ctrl")
            << QList{ctrlP} << false << int(Qt::Key_P) << int(Qt::ControlModifier | Qt::ShiftModifier) << "" << false
            << -1 << "";
        QTest::newRow("Shift+letter is not the letter")
            << QList{letterP} << false << int(Qt::Key_P) << int(Qt::ShiftModifier) << "P" << false << -1 << "";
        QTest::newRow("a held key's repeats do not fire")
            << QList{letterP} << false << int(Qt::Key_P) << none << "p" << true << -1 << "";
        // The expected list is {0}, so the row also fails if the second binding runs after the
        // first.
        QTest::newRow("of equal bindings the first wins")
            << QList{ctrlP, ctrlP} << true << int(Qt::Key_P) << int(Qt::ControlModifier) << "" << false << 0 << "";
    }
    void matching() {
        QFETCH(QList<QKeyCombination>, bindings);
        QFETCH(bool, typing);
        QFETCH(int, key);
        QFETCH(int, mods);
        QFETCH(QString, text);
        QFETCH(bool, autoRepeat);
        QFETCH(int, fired);
        QFETCH(QString, fieldText);

        // The handlers keep a reference to this local while the shortcuts object lives on under
        // m_page until cleanup(), so no key may be sent once this function has returned.
        QList<int> calls;
        QList<QvKeyBinding> list;
        // The index is captured by value, so each handler reports its own position in the row's
        // list.
        for (int i = 0; i < bindings.size(); ++i)
            list.append({bindings[i], [&calls, i] { calls.append(i); }});
        new QvKeyShortcuts(list, m_page);
        (typing ? static_cast<QWidget*>(m_field) : m_plain)->setFocus();
        // Checks the setup before the key is sent; if the focus had not moved, a row expecting -1
        // could pass for the wrong reason.
        QCOMPARE(qvIsTyping(), typing);
        press(Qt::Key(key), Qt::KeyboardModifiers(mods), text, autoRepeat);
        // Comparing the whole list catches a wrong binding as well as a double call: fired 1
        // expects {1}, and -1 expects an empty list.
        QCOMPARE(calls, fired < 0 ? QList<int>() : QList<int>{fired});
        // Shows whether the key was typed too: a press that ran a binding must leave no letter
        // behind, and one left to the field must arrive there.
        QCOMPARE(m_field->text(), fieldText);
    }

    void aDialogSilencesThePageUntilItCloses() {
        int fired = 0;
        new QvKeyShortcuts({{QKeyCombination(Qt::ControlModifier, Qt::Key_S), [&] { ++fired; }}}, m_page);
        auto* panel = new QLineEdit;
        // showDialog runs up to its wait inside this call, so the panel already has the focus on
        // the next line.
        qv::async::start(ignore(m_nav->showDialog(panel)));
        QCOMPARE(QApplication::focusWidget(), panel);
        press(Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(fired, 0);
        m_nav->closeDialog(panel);
        // Focus is set by hand so that the second press tests the binding alone and does not
        // depend on where closing the dialog puts the keyboard.
        m_plain->setFocus();
        press(Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(fired, 1);
    }

    // While a dialog is on top the page's keys never fire, wherever the focus was sought; the
    // dialog's own keys fire from inside it, and a key pressed on a warning shown above the
    // dialogs is the warning's.
    void aDialogOnTopHearsOnlyItsOwnKeys_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("dialogKeys");
        QTest::addColumn<int>("warningPresses");
        QTest::newRow("inside the dialog") << "dialog" << 1 << 0;
        // The page's request is expected to be refused, so the numbers equal those of the first
        // row: Enter still answers the dialog.
        QTest::newRow("sought by the page") << "page" << 1 << 0;
        QTest::newRow("on the warning above") << "warning" << 0 << 1;
    }
    void aDialogOnTopHearsOnlyItsOwnKeys() {
        QFETCH(QString, focus);
        QFETCH(int, dialogKeys);
        QFETCH(int, warningPresses);
        int pageKeys = 0;
        // Both handlers raise the same counter, so a single comparison with 0 covers Enter, which
        // the dialog binds too, and S, which it does not.
        new QvKeyShortcuts(
            {{QKeyCombination(Qt::Key_Return), [&] { ++pageKeys; }}, {QKeyCombination(Qt::Key_S), [&] { ++pageKeys; }}},
            m_page);
        auto* warning = new QPushButton("Hide");
        int pressed = 0;
        connect(warning, &QPushButton::clicked, warning, [&pressed] { ++pressed; });
        m_nav->addOverlay(warning, false, QvNavigator::OverlayLayer::AboveDialogs);
        // A dialog with no control: it holds the keyboard itself, and Enter is its own.
        auto* panel = new QLabel("Answer");
        int answered = 0;
        new QvKeyShortcuts({{QKeyCombination(Qt::Key_Return), [&] { ++answered; }}}, panel);
        qv::async::start(ignore(m_nav->showDialog(panel)));
        QCOMPARE(QApplication::focusWidget(), panel);
        // The request comes after the dialog is shown, because it is the attempt to take the
        // keyboard from beneath it that is tested.
        if (focus == "page")
            m_plain->setFocus(Qt::OtherFocusReason);
        else if (focus == "warning")
            warning->setFocus(Qt::OtherFocusReason);
        // Nothing in the dialog or the warning binds S, so this key would show a press falling
        // through to the page, either as a binding or as text in m_field.
        press(Qt::Key_S, Qt::NoModifier, "s");
        // On the dialog this gives answered 1 and pressed 0; on the warning's button it gives
        // answered 0 and pressed 1.
        press(Qt::Key_Return);
        QCOMPARE(pageKeys, 0);
        QCOMPARE(answered, dialogKeys);
        QCOMPARE(pressed, warningPresses);
        QCOMPARE(m_field->text(), QString());
    }

    void shortcutsEndWithTheirPageAndCanBeReplaced() {
        int first = 0;
        int second = 0;
        auto* page = new QWidget;
        auto* shortcuts = new QvKeyShortcuts({{QKeyCombination(Qt::Key_F2), [&] { ++first; }}}, page);
        qv::async::start(ignore(m_nav->push(page)));
        page->setFocus();
        press(Qt::Key_F2);
        QCOMPARE(first, 1);
        // The bindings are replaced, not added to: the next F2 raises second to 1 while first
        // stays at 1.
        shortcuts->setBindings({{QKeyCombination(Qt::Key_F2), [&] { ++second; }}});
        press(Qt::Key_F2);
        QCOMPARE(first, 1);
        QCOMPARE(second, 1);
        m_nav->pop();
        // The shortcuts object goes with its page, so the shortcuts pointer must not be used from
        // here on.
        delete page; // as the deferred delete would
        m_plain->setFocus();
        // A binding that outlived its page would raise second to 2 here.
        press(Qt::Key_F2);
        QCOMPARE(second, 1);
    }

    void escapeInADialogReachesTheDialog() {
        auto* page = new QWidget;
        auto* pageField = new QLineEdit(page);
        new QvEscapeCloses(page);
        qv::async::start(ignore(m_nav->push(page)));
        // Depth counts what lies above the root: 0 for the root alone, 1 with the page, 2 with the
        // dialog over it.
        QCOMPARE(m_nav->depth(), 1);
        auto* panel = new QLineEdit;
        qv::async::start(ignore(m_nav->showDialog(panel)));
        QCOMPARE(m_nav->depth(), 2);
        // One Escape may close one level only; if the page's QvEscapeCloses heard it as well, the
        // depth would drop from 2 to 0.
        QTest::keyClick(panel, Qt::Key_Escape);
        QCOMPARE(m_nav->depth(), 1); // the dialog closed, the page stays
        pageField->setFocus();
        QTest::keyClick(pageField, Qt::Key_Escape);
        QCOMPARE(m_nav->depth(), 0);
    }

    // Enter in a one-line field presses the form's default button while it can be pressed; a
    // field with an Enter of its own keeps it, a multi-line field types a line break, and
    // Enter with a modifier is no Enter for the form.
    void enterInAFieldPressesTheDefaultButton_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("presses");
        QTest::addColumn<int>("ownEnters");
        QTest::addColumn<QString>("lines");
        QTest::newRow("one-line field") << "name" << Qt::KeyboardModifiers() << true << 1 << 0 << "";
        QTest::newRow("keypad Enter") << "name" << Qt::KeyboardModifiers(Qt::KeypadModifier) << true << 1 << 0 << "";
        QTest::newRow("button disabled") << "name" << Qt::KeyboardModifiers() << false << 0 << 0 << "";
        QTest::newRow("with Control") << "name" << Qt::KeyboardModifiers(Qt::ControlModifier) << true << 0 << 0 << "";
        QTest::newRow("a field's own Enter") << "own" << Qt::KeyboardModifiers() << true << 0 << 1 << "";
        // The test inserts "a", presses Enter, then inserts "b", so the break between them shows
        // that the editor received the key.
        QTest::newRow("multi-line field") << "notes" << Qt::KeyboardModifiers() << true << 0 << 0 << "a\nb";
    }
    void enterInAFieldPressesTheDefaultButton() {
        QFETCH(QString, field);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, enabled);
        QFETCH(int, presses);
        QFETCH(int, ownEnters);
        QFETCH(QString, lines);
        auto* form = new QWidget;
        auto* column = new QVBoxLayout(form);
        auto* name = new QLineEdit(form);
        // The object names are the values of the "field" column, by which findChild picks the
        // row's target further down.
        name->setObjectName("name");
        auto* own = new QLineEdit(form);
        own->setObjectName("own");
        auto* notes = new QPlainTextEdit(form);
        notes->setObjectName("notes");
        auto* save = new QPushButton("Save", form);
        for (QWidget* w : std::initializer_list<QWidget*>{name, own, notes, save})
            column->addWidget(w);
        int saved = 0;
        int ownEnter = 0;
        connect(save, &QPushButton::clicked, form, [&saved] { ++saved; });
        connect(own, &QLineEdit::returnPressed, form, [&ownEnter] { ++ownEnter; });
        // Exempts this field from the default button: its Enter raises ownEnter to 1 and leaves
        // saved at 0.
        qvOwnEnter(own);
        qvSetDefaultButton(form, save);
        // The button is disabled only after it was made the default, so its state has to count
        // when Enter is pressed, not when it is registered.
        save->setEnabled(enabled);
        qv::async::start(ignore(m_nav->push(form)));
        auto* target = form->findChild<QWidget*>(field);
        target->setFocus();
        if (auto* edit = qobject_cast<QPlainTextEdit*>(target))
            edit->insertPlainText("a");
        // Keypad rows need the key as well as the modifier, since a keypad sends Key_Enter. The
        // event carries no text; the multi-line editor makes its line break from the key itself.
        press(modifiers & Qt::KeypadModifier ? Qt::Key_Enter : Qt::Key_Return, modifiers);
        if (auto* edit = qobject_cast<QPlainTextEdit*>(target)) {
            edit->insertPlainText("b");
            QCOMPARE(edit->toPlainText(), lines);
        }
        QCOMPARE(saved, presses);
        QCOMPARE(ownEnter, ownEnters);
    }

    // Enter presses the focused button, as Space does, whatever Enter the screen binds: the
    // binding answers only where no button holds the keyboard. A disabled button or a held
    // repeat presses nothing.
    void enterPressesTheFocusedButton() {
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        auto* first = new QPushButton("Stay", page);
        auto* second = new QPushButton("Leave", page);
        column->addWidget(first);
        column->addWidget(second);
        int stays = 0;
        int leaves = 0;
        connect(first, &QPushButton::clicked, page, [&stays] { ++stays; });
        connect(second, &QPushButton::clicked, page, [&leaves] { ++leaves; });
        qv::async::start(ignore(m_nav->push(page)));
        // Nothing chosen by the page: its first button has the focus.
        QCOMPARE(QApplication::focusWidget(), first);
        press(Qt::Key_Return);
        QCOMPARE(stays, 1);
        press(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), second);
        press(Qt::Key_Enter, Qt::KeypadModifier);
        // A held repeat on the same button: leaves stays at the 1 that the keypad Enter before it
        // produced.
        press(Qt::Key_Return, Qt::NoModifier, QString(), true);
        QCOMPARE(leaves, 1);
        second->setEnabled(false);
        second->setFocus();
        press(Qt::Key_Return);
        QCOMPARE(leaves, 1);
        // The button is enabled and focused again before the page gets a binding for Enter, so
        // that both could answer the next press.
        second->setEnabled(true);
        second->setFocus();
        int bound = 0;
        new QvKeyShortcuts({QvKeyBinding{QKeyCombination(Qt::Key_Return), [&bound] { ++bound; }}}, page);
        // The button wins over the binding: leaves goes from 1 to 2 and bound stays 0.
        press(Qt::Key_Return);
        QCOMPARE(bound, 0);
        QCOMPARE(leaves, 2);
        // With the page itself holding the keyboard, no button can take Enter, so the same press
        // now runs the binding and leaves stays at 2.
        page->setFocus();
        press(Qt::Key_Return);
        QCOMPARE(bound, 1);
        QCOMPARE(leaves, 2);
    }

    void escapeAsksAPageThatMayRefuse() {
        auto* page = new QWidget;
        new QvEscapeCloses(page);
        // The hook's false refuses every attempt to go back, so Escape must leave the depth at 1.
        QvNavigator::setBackHook(page, [] { return false; });
        qv::async::start(ignore(m_nav->push(page)));
        // The page took the focus when it was first shown.
        QCOMPARE(QApplication::focusWidget(), page);
        QTest::keyClick(page, Qt::Key_Escape);
        QCOMPARE(m_nav->depth(), 1);
    }
};

// Supplies main(), which creates the application object that the widgets need and runs the private
// slots as tests.
QTEST_MAIN(TestKeyShortcuts)
#include "test_key_shortcuts.moc"
