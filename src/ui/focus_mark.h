#pragma once

// The mark every control that Tab reaches shows while it holds the keyboard focus: a ring
// around the whole control, drawn over it, so that whoever works from the keyboard sees
// where Space and Enter will land. Text fields show their own focused outline instead.

class QApplication;
class QWidget;

namespace qv::ui {

// From now on the control that takes the focus is ringed until it loses it. Later calls do
// nothing.
void qvMarkFocus(QApplication& app);

// The control draws its own focus mark: the ring leaves it alone.
void qvOwnFocusMark(QWidget* control);

// The ring's corner radius on this control (a negative radius rounds the ends fully, as a
// pill's); 4 unless set.
void qvSetFocusMarkRadius(QWidget* control, double radius);

} // namespace qv::ui
