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

// Shows a refusal the user has just caused, or any outcome of an act the user must see where
// they are: the one call every page and dialog makes, so that the keyboard goes to what mends
// it. `refusal` is the page's notice (a QvSentenceLine, a QvFlag, a QvNotice, a field's own
// error line: anything that tells its sentence, QvTellsSentence).
// - Fields refused: the first of them down the page takes the keyboard (a password's text
//   selected, so the next typing replaces it), whole in view with its label and error line.
//   A row of choices (QvChoiceRow: a gender, a filter bar) is a field too: given the row or any
//   choice of it, its chosen choice takes the keyboard, else its first, and the whole row comes
//   into view with its label. The notice is brought into view beside it; where the two cannot
//   be seen together, the field's own line repeats the notice's sentence for as long as the
//   notice says it (the field's own error, if it has one, shows first).
// - A control that is no field (the button pressed, far from its notice): the notice comes
//   into view, and the control keeps the keyboard when both are seen together; else the
//   notice holds the keyboard itself.
// - Nothing named: the notice holds the keyboard (even when it is only text), in view.
// A notice that cannot take the keyboard now (hidden, or on a page beneath a dialog) is brought
// into view only, and never left a stop. An answer that comes after the person has moved the
// keyboard elsewhere by their own Tab or click moves nothing and scrolls nothing: the
// sentence shows where it stands.
// A field is a text input, a choice in a row, or any control held by the kit's form field
// (QvField).
void qvShowRefusal(QWidget* refusal, QWidget* focus = nullptr);
void qvShowRefusal(QWidget* refusal, const QList<QWidget*>& fields);

// A question's "Go back" (or its dismissal): the keyboard goes to the field the question was
// about, whole in view with its label; with `select`, its text is selected so that the next
// typing replaces it. A field that cannot take the keyboard now (made inactive meanwhile) hands
// it to the next field down the page. Call it once the question has closed.
void qvGoBackTo(QWidget* field, bool select = false);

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
