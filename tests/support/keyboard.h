#pragma once

// Where the keyboard is, and moving it as a person does, for the widget tests.

#include <QApplication>
#include <QString>
#include <QTest>
#include <QWidget>

namespace qv::test {

// The object name of the widget holding the keyboard, for failure messages.
inline QString focusedName() {
    return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QStringLiteral("<none>");
}

// Tab from wherever the keyboard is until the control holds it, as a person would.
inline bool tabTo(QWidget* control) {
    for (int i = 0; i < 80 && QApplication::focusWidget() != control; ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : control->window(), Qt::Key_Tab);
    return QApplication::focusWidget() == control;
}

} // namespace qv::test
