#pragma once

// The mark every control that Tab reaches shows while it holds the keyboard focus: a ring
// drawn around the control, just outside its edge, so that whoever works from the keyboard
// sees where Space, Enter and typing will land without the mark covering anything the control
// shows. A text field is ringed too: a required field's outline is as blue as a focused one's.

class QApplication;
class QWidget;

namespace qv::ui {

// From now on the control that takes the focus is ringed until it loses it. Later calls do
// nothing.
void qvMarkFocus(QApplication& app);

// The control draws its own focus mark: the ring leaves it alone.
void qvOwnFocusMark(QWidget* control);

// The control's corner radius, which the ring follows at its distance (a negative radius
// rounds the ends fully, as a pill's); unless set, 4 on a push button (the theme's) and square
// on anything else.
void qvSetFocusMarkRadius(QWidget* control, double radius);

// How far the ring reaches beyond the control's edge: a control that should show it whole
// keeps this much room free around it.
inline constexpr int kFocusMarkReach = 4;

} // namespace qv::ui
