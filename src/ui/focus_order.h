#pragma once

// Where the keyboard may go and in which order: only controls take it (a page's scrolling
// body, a card or a panel never does, by Tab or by a click), and Tab reaches them in reading
// order, top to bottom and then left to right, whatever order they were made in.

#include <QList>

class QApplication;
class QWidget;

namespace qv::ui {

// From now on no scroll area that holds a page's content is a Tab stop or takes the keyboard
// from a click: a click on a label, a disabled field or empty space leaves the keyboard where
// it was. Later calls do nothing.
void qvKeepFocusOnControls(QApplication& app);

// Sorts widgets inside `route` into reading order: at each level of the widget tree the parts
// side by side (their heights overlap) go left to right, the others top to bottom. Widgets
// placed alike keep their order.
void qvSortForReading(const QWidget* route, QList<QWidget*>& widgets);

} // namespace qv::ui
