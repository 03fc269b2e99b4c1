#pragma once

// Where the keyboard may go, in which order, and where it lands: the one place that decides it
// for every page, tab and dialog. The page stack (the navigator) and the hosts that swap pages
// in place call these; screens set no focus policies of their own.
//
// - Only controls take the keyboard. A scrolling body, a card, a panel or a text never takes it
//   from a click, and is no Tab stop, with one exception: a scrolling body that holds no control
//   while (and only while) its content is larger than what it shows, so that the arrow keys can
//   scroll it. An empty state's sentence, or a text that fits, is never a stop; the rule follows
//   the body as rows come and go, a step is rebuilt or the window is resized.
// - Tab reaches the stops in reading order, top to bottom and then left to right, whatever order
//   they were made in.
// - A page, tab or dialog opens on the control it asks for, else its first control in reading
//   order, never on a body while it has a control. A route with no control yet waits for its
//   first one.
// - A control holding the keyboard that its page or dialog takes down to build anew hands the
//   keyboard to the control of the same name that takes its place, whenever Qt shows it (a
//   widget placed in a shown layout is shown a turn later); the page holds the keyboard until
//   then. With none of that name due, it goes to the stop that followed (or, rebuilt too, that
//   stop's successor of the same name, once Qt shows it), else the first control, within the
//   landing area (the workspace's shown tab), wherever the workspace is hosted.
// - A control holding the keyboard that is made inactive while its work runs keeps it: no other
//   control takes it meanwhile, and it has it still when the work is over. A page that makes a
//   control inactive or hidden for good moves the keyboard first to the control beside it.
// - When a dialog or page closes, the keyboard goes back to the control that opened it, or to its
//   successor of the same name, else to what the page beneath asks for or its first control;
//   never to a widget the page merely remembers.

#include <QList>
#include <QString>

class QApplication;
class QWidget;

namespace qv::ui {

// The property a layer carries while it is disabled only because a dialog lies over it: what it
// holds still counts as its stops, as though the dialog were gone.
inline constexpr const char* kHeldBeneathDialog = "qvHeldBeneathDialog";

// From now on no scroll area that holds a page's content takes the keyboard from a click (a
// click on a label, a disabled field or empty space leaves the keyboard where it was), and a
// scrolling body holding the keyboard hands it on as soon as it is no longer a stop. Later
// calls do nothing.
void qvKeepFocusOnControls(QApplication& app);

// Whether the route may hand the widget the keyboard: inside it and shown there, enabled (a layer
// held beneath a dialog counts as enabled), taking the focus. Every part of the kit asks this.
bool qvMayTakeFocus(const QWidget* route, const QWidget* widget);

// Sorts widgets inside `route` into reading order: at each level of the widget tree the parts
// side by side (their heights overlap) go left to right, the others top to bottom. Widgets
// placed alike keep their order.
void qvSortForReading(const QWidget* route, QList<QWidget*>& widgets);

// The widgets inside the route that Tab stops at, in reading order: shown, enabled (a page
// beneath a dialog counts its own stops as though the dialog were gone), taking the focus by
// Tab, not handing it to a proxy; a scroll area only while it holds no control and can scroll.
QList<QWidget*> qvTabStops(const QWidget* route);

// Moves the keyboard to the route's next (or previous) stop in reading order, from the last
// round to the first; false when the route has none. A control being hidden with the keyboard
// (its content rebuilt) keeps its place in that order, and its successor of the same name takes
// the keyboard once Qt shows it; the route holds it meanwhile. A control just made inactive with the keyboard keeps
// it (Qt asks this of its parents then); a Tab from it meanwhile moves on.
bool qvFocusNextStop(QWidget* route, bool next);

// Gives the keyboard focus to what a page or dialog just shown asks for: the field it focused
// itself (while shown or while built), else its focus proxy; false when it asks for nothing.
// A field the page focused while it was built is lost as the page is placed in the window:
// hosts pass it as chosenWhileBuilt (the page's focusWidget() before placing it).
bool qvFocusChosen(QWidget* route, QWidget* chosenWhileBuilt = nullptr);
// The same, and a page that asks for nothing gets its first control in reading order: the
// navigator does this for every page and dialog it opens, hosts for the pages they swap in
// place, the workspace for each tab. A route with no control yet holds the keyboard itself (or
// gives it to a body long enough to scroll) until its first control is shown, which then takes
// it, unless the person has moved the keyboard or clicked meanwhile.
void qvFocusFirst(QWidget* route, QWidget* chosenWhileBuilt = nullptr);
// Names the part of the route where its keyboard lands when nothing in it is chosen (the
// workspace's shown tab, never its rail): the first control there takes it, and the stop that
// follows a rebuilt control there is looked for there. It holds for any route the area is
// shown in: the workspace as the navigator's root, or inside a host page (the root screen).
void qvSetLandingArea(QWidget* route, QWidget* area);
// Gives the keyboard back to the route now on top once the dialog or page that lay over it has
// closed: to `opener` (what held the keyboard when it opened) while it is shown; when it is
// gone, to the one control named `openerName` that took its place, once Qt shows it (the route
// holds the keyboard while it is due to show); else to what the route asks
// for (`asked`, the field it chose while built, or its focus proxy), else to the first control
// of its landing area. A control found at work (inactive) is waited for: the route holds the
// keyboard until the control is active again.
void qvFocusReturn(QWidget* route, QWidget* opener, const QString& openerName, QWidget* asked = nullptr);
// Before a page that may hold the keyboard is hidden: it lets go of it, where Qt would hand it
// on to whatever follows the page in the window's chain (a rail button nobody pressed).
void qvReleaseFocus(QWidget* leaving);

} // namespace qv::ui
