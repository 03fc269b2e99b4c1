#include "ui/key_shortcuts.h"

#include "ui/navigator.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QToolButton>

namespace qv::ui {

namespace {

constexpr Qt::KeyboardModifiers kCompared =
    Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier;

bool isEnter(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool isTextField(const QWidget* widget) {
    if (qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
        qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget))
        return true;
    const auto* combo = qobject_cast<const QComboBox*>(widget);
    return combo != nullptr && combo->isEditable();
}

constexpr const char* kOwnEnter = "qvOwnEnter";

bool isOneLineField(const QWidget* widget) {
    // A spin box's or an editable combo box's own line is a line edit as well.
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget) ||
           qobject_cast<const QComboBox*>(widget);
}

// Hears the Enter that a one-line field of its form left unhandled on its way up.
class DefaultButton : public QObject {
public:
    DefaultButton(QWidget* form, QAbstractButton* button)
        : QObject(form)
        , m_form(form)
        , m_button(button) {
        setObjectName(QStringLiteral("qv-default-button"));
        form->installEventFilter(this);
    }
    void setButton(QAbstractButton* button) { m_button = button; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_form || event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (!qvIsPlainEnter(key))
            return false;
        // The field that holds the focus in the form's window (the window need not be active).
        QWidget* field =
            QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : m_form->window()->focusWidget();
        if (field == nullptr || !m_form->isAncestorOf(field) || !isOneLineField(field))
            return false;
        for (const QWidget* w = field; w != nullptr && w != m_form; w = w->parentWidget())
            if (w->property(kOwnEnter).toBool())
                return false;
        key->accept();
        if (!key->isAutoRepeat() && m_button && m_button->isVisible() && m_button->isEnabled())
            qvPress(m_button);
        return true;
    }

private:
    QWidget* m_form;
    QPointer<QAbstractButton> m_button;
};

} // namespace

bool qvIsPlainEnter(const QKeyEvent* event) {
    return isEnter(event->key()) && (event->modifiers() & kCompared) == Qt::NoModifier;
}

void qvPress(QAbstractButton* button) {
    if (auto* tool = qobject_cast<QToolButton*>(button);
        tool != nullptr && tool->menu() != nullptr && tool->popupMode() != QToolButton::DelayedPopup) {
        tool->showMenu();
        return;
    }
    button->click();
}

void qvSetDefaultButton(QWidget* form, QAbstractButton* button) {
    if (auto* existing =
            form->findChild<DefaultButton*>(QStringLiteral("qv-default-button"), Qt::FindDirectChildrenOnly)) {
        existing->setButton(button);
        return;
    }
    new DefaultButton(form, button);
}

void qvOwnEnter(QWidget* field) {
    field->setProperty(kOwnEnter, true);
}

bool qvIsTyping() {
    for (const QWidget* w = QApplication::focusWidget(); w != nullptr; w = w->parentWidget())
        if (isTextField(w))
            return true;
    return false;
}

QvKeyShortcuts::QvKeyShortcuts(QList<QvKeyBinding> bindings, QWidget* page)
    : QObject(page)
    , m_bindings(std::move(bindings))
    , m_page(page) {
    qApp->installEventFilter(this);
}

QvKeyShortcuts::~QvKeyShortcuts() {
    qApp->removeEventFilter(this);
}

void QvKeyShortcuts::setBindings(QList<QvKeyBinding> bindings) {
    m_bindings = std::move(bindings);
}

bool QvKeyShortcuts::allowedWhileTyping(QKeyCombination keys) {
    const Qt::KeyboardModifiers mods = keys.keyboardModifiers();
    if (keys.key() == Qt::Key_Escape)
        return true;
    if (isEnter(keys.key()) && (mods & Qt::ShiftModifier))
        return true;
    return (mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
}

bool QvKeyShortcuts::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    // A key press travels up from the focus widget to its parents and passes this filter at
    // each step: act once, where it is first delivered.
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr)
        target = QApplication::activeWindow();
    if (watched != target)
        return false;
    return handle(static_cast<QKeyEvent*>(event));
}

bool QvKeyShortcuts::handle(QKeyEvent* event) {
    if (event->isAutoRepeat() || !m_page || !m_page->isVisible())
        return false;
    auto* receiver = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
    if (receiver == nullptr || receiver->window() != m_page->window())
        return false;
    if (QvNavigator* navigator = QvNavigator::of(m_page); navigator != nullptr) {
        if (!navigator->isCurrent(m_page))
            return false;
        // A dialog's keys are its own only while the focus is inside it: a key pressed on a
        // warning shown above the dialogs is the warning's.
        if (navigator->dialogOnTop() && !navigator->isCurrent(receiver))
            return false;
    }
    const bool typing = qvIsTyping();
    // Enter presses the button that holds the keyboard, whatever the page binds it to: the
    // button the ring shows is the one Enter answers.
    const bool onButton = qobject_cast<const QAbstractButton*>(QApplication::focusWidget()) != nullptr;
    const int key = event->key();
    const Qt::KeyboardModifiers held = event->modifiers() & kCompared;
    // The callback may replace the bindings or delete the page: work on a copy.
    const QList<QvKeyBinding> bindings = m_bindings;
    for (const QvKeyBinding& binding : bindings) {
        if (typing && !allowedWhileTyping(binding.keys))
            continue;
        if (onButton && isEnter(binding.keys.key()) && (binding.keys.keyboardModifiers() & kCompared) == Qt::NoModifier)
            continue;
        const int trigger = binding.keys.key();
        const bool sameKey = trigger == key || (isEnter(trigger) && isEnter(key));
        if (sameKey && (binding.keys.keyboardModifiers() & kCompared) == held) {
            if (binding.callback)
                binding.callback();
            return true;
        }
    }
    return false;
}

QvEscapeCloses::QvEscapeCloses(QWidget* page)
    : QObject(page)
    , m_page(page) {
    // The page holds the keyboard only until a control of it takes it: a click on a label or
    // on empty space leaves the keyboard in the field that has it.
    page->installEventFilter(this);
}

bool QvEscapeCloses::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_page)
        return false;
    if (event->type() == QEvent::Show && !m_shown) {
        m_shown = true;
        QWidget* focus = QApplication::focusWidget();
        if (focus == nullptr || !m_page->isAncestorOf(focus))
            m_page->setFocus(Qt::OtherFocusReason);
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Escape)
        return false;
    if (!key->isAutoRepeat())
        if (QvNavigator* navigator = QvNavigator::of(m_page))
            navigator->requestBack();
    return true;
}

} // namespace qv::ui
