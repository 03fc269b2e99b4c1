#pragma once

// Keeps what the user has to see inside the scrolling page that holds it: a refusal that an
// action has just shown, and the field that has the keyboard focus, down to its text cursor
// while the user types.

#include <QPointer>
#include <QRect>
#include <QWidget>

class QApplication;

namespace qv::ui {

// Scrolls every scroll area that holds the widget, innermost first, so that the rectangle
// (in the widget's own coordinates; the whole widget when empty) is in view. Layouts that
// wait to be redone are redone first, so a widget shown a moment ago is measured where it
// will be drawn. Does nothing for a widget that is not shown.
void qvScrollIntoView(QWidget* widget, QRect rect = {});

// Shows a refusal the user has just caused: brings `refusal` into view and gives the focus
// to `focus`, the field it is about, bringing that into view too. Without a field, or when
// the field and the refusal cannot be seen together, the refusal itself takes the focus
// (even when it is only text) and stays in view.
void qvShowRefusal(QWidget* refusal, QWidget* focus = nullptr);

// While one lives, a widget that takes the focus is not brought into view: a dialog that
// gives its first field the focus as it opens still opens at the top of its text. A field
// of the route focused meanwhile in a window that is not active is not brought into view
// either when the window becomes active.
class QvFocusInPlace {
public:
    explicit QvFocusInPlace(QWidget* route);
    ~QvFocusInPlace();
    QvFocusInPlace(const QvFocusInPlace&) = delete;
    QvFocusInPlace& operator=(const QvFocusInPlace&) = delete;

private:
    QPointer<QWidget> m_route;
};

// From now on, whenever a widget inside a scrolling page takes the focus, and whenever the
// text cursor of a focused text field moves, the page scrolls so that the field (or the
// cursor's line of a text box) is in view. Later calls do nothing.
void qvKeepFocusInView(QApplication& app);

} // namespace qv::ui
