#pragma once

// Screen-level keys: one dispatcher that sees every key press before the focused field and
// stays out of the way while the user types, and Escape that goes back from a pushed page.

#include <QKeyCombination>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

class QAbstractButton;
class QKeyEvent;
class QWidget;

namespace qv::ui {

struct QvKeyBinding {
    QKeyCombination keys; // the trigger with Control, Shift, Alt and Meta each required down or up
    std::function<void()> callback;
};

// Enter or the keypad's Enter with no modifier held.
bool qvIsPlainEnter(const QKeyEvent* event);

// Presses the button as a click would; a tool button that pops its menu up shows the menu.
void qvPress(QAbstractButton* button);

// Enter in a one-line field of the form presses the button while it is shown and enabled,
// as a dialog's default button does. A field whose own Enter does something else (moves to
// the next field, or submits by itself) is marked with qvOwnEnter and left to it. Enter in a
// multi-line field still types a line break.
void qvSetDefaultButton(QWidget* form, QAbstractButton* button);
void qvOwnEnter(QWidget* field);

// True when the focus widget is, or lies in, a line, text or plain-text edit, a spin box or
// an editable combo box.
bool qvIsTyping();

// An application-wide key filter that lives as long as the page it is made for. The first
// binding that matches a key press runs and the key goes no further. While the user types,
// only Escape, Shift+Enter and bindings with Control, Alt or Meta are tried; while a button
// holds the keyboard, a plain Enter binding is not tried: Enter presses that button. A page under
// the navigator's top page or dialog hears nothing, and a dialog on top hears only the keys
// pressed inside it.
class QvKeyShortcuts : public QObject {
    Q_OBJECT
public:
    QvKeyShortcuts(QList<QvKeyBinding> bindings, QWidget* page);
    ~QvKeyShortcuts() override;
    void setBindings(QList<QvKeyBinding> bindings);
    // True when the binding would be tried while the user types.
    static bool allowedWhileTyping(QKeyCombination keys);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool handle(QKeyEvent* event);

    QList<QvKeyBinding> m_bindings;
    QPointer<QWidget> m_page;
};

// Escape that reaches the page (from anything focused inside it) asks its navigator to go
// back, which the page may refuse; the key stops there either way. The page takes the
// focus when first shown, unless something inside it already holds it, and hands it to its
// first control as the navigator opens it; it is no Tab stop and takes no click.
class QvEscapeCloses : public QObject {
    Q_OBJECT
public:
    explicit QvEscapeCloses(QWidget* page);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_page;
    bool m_shown = false;
};

} // namespace qv::ui
