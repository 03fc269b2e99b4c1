#include "ui/focus_order.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVarLengthArray>

#include <algorithm>

namespace qv::ui {

namespace {

constexpr const char* kControlsOnly = "qv-controls-only";
constexpr const char* kFirstControlWatch = "qv-first-control-watch";
constexpr const char* kKeyboardReturn = "qv-keyboard-return";
constexpr const char* kLandingArea = "qv-landing-area";
constexpr const char* kAtWork = "qv-at-work";
constexpr const char* kBodyCheckQueued = "qvBodyCheckQueued";

// A scroll area moves a page's content: it is a body, never a control of its own.
bool isBody(const QWidget* widget) {
    return qobject_cast<const QScrollArea*>(widget) != nullptr;
}

bool takesTab(const QWidget* widget) {
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
}

// A body holds the controls shown in it, enabled or not yet.
bool holdsControl(const QScrollArea* area) {
    const QList<QWidget*> inside = area->findChildren<QWidget*>();
    return std::any_of(inside.cbegin(), inside.cend(),
                       [area](const QWidget* w) { return takesTab(w) && w->isVisibleTo(area); });
}

bool canScroll(const QScrollArea* area) {
    const QScrollBar* down = area->verticalScrollBar();
    const QScrollBar* across = area->horizontalScrollBar();
    return down->maximum() > down->minimum() || across->maximum() > across->minimum();
}

// A body is a stop only while the arrow keys have something to do there: it holds no control
// and its content is larger than what it shows.
bool isScrollingStop(const QScrollArea* area) {
    return canScroll(area) && !holdsControl(area);
}

// Enabled, or disabled only because a dialog lies over its layer.
bool enabledButForDialog(const QWidget* w) {
    if (w->isEnabled())
        return true;
    for (const QWidget* up = w; up != nullptr; up = up->parentWidget()) {
        if (up->property(kHeldBeneathDialog).toBool())
            return true;
        if (up->testAttribute(Qt::WA_ForceDisabled) || up->isWindow())
            return false;
    }
    return false;
}

bool heldBeneathDialog(const QWidget* w) {
    for (const QWidget* up = w; up != nullptr && !up->isWindow(); up = up->parentWidget())
        if (up->property(kHeldBeneathDialog).toBool())
            return true;
    return false;
}

// The first stop that is a control, not a body; none when there is none.
QWidget* firstControl(const QList<QWidget*>& stops) {
    const auto found = std::find_if(stops.cbegin(), stops.cend(), [](const QWidget* w) { return !isBody(w); });
    return found == stops.cend() ? nullptr : *found;
}

// A control the route may give the keyboard to when it chooses one: a body is none.
bool mayBeChosen(const QWidget* route, const QWidget* w) {
    return qvMayTakeFocus(route, w) && !isBody(w);
}

// Lets the widget hand the keyboard on the way Qt does when it hides a focused widget: up to
// whichever of its parents goes round the stops (a dialog, the page stack).
struct HandOn : QWidget {
    static void next(QWidget* from) { (from->*(&HandOn::focusNextPrevChild))(true); }
};

// A body holding the keyboard that is no longer a stop (rows came into it, or it now fits)
// hands the keyboard on in reading order: to its first control, or past it. Checked once the
// layout of this turn has settled.
void checkFocusedBody(QScrollArea* area) {
    if (area->property(kBodyCheckQueued).toBool())
        return;
    area->setProperty(kBodyCheckQueued, true);
    QTimer::singleShot(0, area, [area] {
        area->setProperty(kBodyCheckQueued, QVariant());
        if (area->hasFocus() && area->isVisible() && !isScrollingStop(area))
            HandOn::next(area);
    });
}

// Takes clicks away from scrolling bodies as they are polished, and watches a body that holds
// the keyboard as its content and size change.
class ControlsOnly : public QObject {
public:
    explicit ControlsOnly(QApplication& app)
        : QObject(&app) {
        setObjectName(QString::fromLatin1(kControlsOnly));
        app.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish) {
            if (auto* area = qobject_cast<QScrollArea*>(watched)) {
                if ((area->focusPolicy() & Qt::ClickFocus) == Qt::ClickFocus)
                    area->setFocusPolicy(Qt::TabFocus);
                for (QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()})
                    connect(bar, &QScrollBar::rangeChanged, area, [area] {
                        if (area->hasFocus())
                            checkFocusedBody(area);
                    });
            }
        } else if (event->type() == QEvent::Show) {
            auto* focused = qobject_cast<QScrollArea*>(QApplication::focusWidget());
            if (focused != nullptr && watched->isWidgetType() && focused->isAncestorOf(static_cast<QWidget*>(watched)))
                checkFocusedBody(focused);
        }
        return false;
    }
};

using Chain = QVarLengthArray<const QWidget*, 16>;

// The widgets from just inside the route down to the widget.
Chain chainOf(const QWidget* route, const QWidget* widget) {
    Chain chain;
    for (const QWidget* w = widget; w != nullptr && w != route; w = w->parentWidget())
        chain.append(w);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// True when `a` comes before `b` in reading order; false when after or placed alike.
bool readsBefore(const Chain& a, const Chain& b) {
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (a[i] == b[i])
            continue;
        const QRect one = a[i]->geometry();
        const QRect two = b[i]->geometry();
        const int overlap = std::min(one.bottom(), two.bottom()) - std::max(one.top(), two.top()) + 1;
        if (overlap > 0)
            return one.left() < two.left();
        return one.top() < two.top();
    }
    // One holds the other: the holder first.
    return a.size() < b.size();
}

// The stop after (or before) the widget's place in reading order, the widget itself no stop
// (a control the mouse alone reaches, or one being hidden); none when the route has no stop.
QWidget* stopBeside(const QWidget* route, QList<QWidget*> stops, QWidget* widget, bool next) {
    if (stops.isEmpty())
        return nullptr;
    qsizetype at = stops.indexOf(widget);
    if (at < 0 && widget != nullptr && widget != route && route->isAncestorOf(widget)) {
        stops.append(widget);
        qvSortForReading(route, stops);
        at = stops.indexOf(widget);
        stops.removeAt(at);
        if (!next)
            --at;
    } else if (at >= 0) {
        at += next ? 1 : -1;
    } else {
        at = next ? 0 : stops.size() - 1;
    }
    return stops[(at % stops.size() + stops.size()) % stops.size()];
}

// The part of a route where its keyboard lands, kept on the route.
class LandingArea : public QObject {
public:
    LandingArea(QWidget* route, QWidget* area)
        : QObject(route)
        , area(area) {
        setObjectName(QString::fromLatin1(kLandingArea));
    }
    QPointer<QWidget> area;
};

// The part of the route where the keyboard lands when nothing in it is chosen: the landing area
// named by the route or by any host shown inside it (the workspace inside the root screen), while
// that area is shown; else the route itself.
QWidget* landingAreaOf(QWidget* route) {
    for (const LandingArea* landing : route->findChildren<LandingArea*>(QString::fromLatin1(kLandingArea)))
        if (landing->area && landing->area != route && route->isAncestorOf(landing->area) &&
            landing->area->isVisibleTo(route))
            return landing->area;
    return route;
}

// Where the stop that follows a control is looked for: the landing area when it holds the
// control (the last control of a tab is followed by the tab's first, not by the rail), else the
// whole route.
QWidget* regionOf(QWidget* route, const QWidget* control) {
    QWidget* area = landingAreaOf(route);
    return area != route && area->isAncestorOf(control) ? area : route;
}

// The stop that follows the control's place, the control itself no stop (being hidden).
QWidget* stopAfter(QWidget* route, QWidget* control) {
    QWidget* region = regionOf(route, control);
    return stopBeside(region, qvTabStops(region), control, true);
}

// The one control of that name shown in the route, at work or not; none when the name is empty
// or two controls bear it (one on each row of a list): neither is then anyone's successor.
QWidget* namedControl(const QWidget* route, const QString& name) {
    if (name.isEmpty())
        return nullptr;
    QWidget* found = nullptr;
    for (QWidget* w : route->findChildren<QWidget*>(name)) {
        if (!w->isVisibleTo(route) || !takesTab(w) || isBody(w) || w->focusProxy() != nullptr)
            continue;
        if (found != nullptr)
            return nullptr;
        found = w;
    }
    return found;
}

void focusFirstIn(QWidget* route);

// What the route asks for when the keyboard comes back to it with nothing to go back to: the
// control it names (`asked`, else its focus proxy), else the first control of its landing area;
// never a widget it merely remembers having had the keyboard.
void landOn(QWidget* route, QWidget* asked) {
    if (!mayBeChosen(route, asked))
        asked = route->focusProxy();
    if (mayBeChosen(route, asked)) {
        asked->setFocus(Qt::OtherFocusReason);
        return;
    }
    focusFirstIn(landingAreaOf(route));
}

// A control of that name that Qt is about to show in the route: placed in a layout of a shown
// widget (Qt shows such a widget a turn later), with nothing between it and its shown ancestor
// hidden on purpose. A control its page took down is hidden on purpose, and so is one in a
// part taken down.
bool dueToShow(const QWidget* route, const QString& name) {
    if (name.isEmpty())
        return false;
    for (const QWidget* w : route->findChildren<QWidget*>(name)) {
        if (w->isVisible() || !takesTab(w) || isBody(w) || w->focusProxy() != nullptr)
            continue;
        const QWidget* top = w;
        const QWidget* up = w;
        bool onPurpose = false;
        for (; up != nullptr && !up->isVisible() && !onPurpose; up = up->parentWidget()) {
            onPurpose = up->isWindow() || (up->isHidden() && up->testAttribute(Qt::WA_WState_ExplicitShowHide));
            top = up;
        }
        if (!onPurpose && up != nullptr && (up == route || route->isAncestorOf(up)) &&
            top->testAttribute(Qt::WA_LaidOut))
            return true;
    }
    return false;
}

// Watches the whole application for a route while the route waits for something of it to show:
// each widget shown inside the route has it look again, once every widget shown in that turn of
// the loop is shown and placed. Ended, it is found no more by its name, and goes after this turn.
class RouteWatch : public QObject {
protected:
    RouteWatch(QWidget* route, const char* name)
        : QObject(route)
        , m_route(route) {
        setObjectName(QString::fromLatin1(name));
        qApp->installEventFilter(this);
    }

    // Any other event of a widget while the watch lasts.
    virtual void heard(QWidget* widget, QEvent* event) = 0;
    virtual void look() = 0;

    bool eventFilter(QObject* watched, QEvent* event) override {
        // The route going down takes the watch with it; its last events find it gone.
        if (m_ended || !m_route || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::Show && m_route->isAncestorOf(widget))
            later();
        else
            heard(widget, event);
        return false;
    }

    void later() {
        if (m_queued || m_ended)
            return;
        m_queued = true;
        QTimer::singleShot(0, this, [this] {
            m_queued = false;
            if (!m_ended)
                look();
        });
    }

    void end() {
        if (m_ended)
            return;
        m_ended = true;
        setObjectName(QString());
        qApp->removeEventFilter(this);
        deleteLater();
    }

    QPointer<QWidget> m_route;

private:
    bool m_queued = false;
    bool m_ended = false;
};

// Where the keyboard goes when the control that had it, or should have it, cannot take it now.
// The route holds the keyboard meanwhile (its keys reach no other control), and gives it:
// - to the control, once it is shown and active again (a control at work);
// - else to the one control of its name shown in its place, as soon as Qt shows it (a control
//   rebuilt: a widget placed in a shown layout is shown a turn later), and once it is active;
// - else, once nothing of that name is due to show, to the stop that followed the control's
//   place if that is a control still shown, else to what the route asks for or its first
//   control in its landing area.
// The wait ends as soon as the keyboard is moved elsewhere, by the person or by the route's
// code, or when the route is hidden or a dialog covers it.
class KeyboardReturn : public RouteWatch {
public:
    // A control holding the keyboard is being hidden, most likely taken down to be built anew.
    static void afterRebuild(QWidget* route, QWidget* lost, QWidget* following) {
        start(route, lost, lost->objectName(), following, nullptr);
    }
    // The control is inactive: the route holds the keyboard until it is active again.
    static void whenFree(QWidget* route, QWidget* control) {
        start(route, control, control->objectName(), nullptr, nullptr);
    }
    // A dialog or page has closed after the control that opened it was taken down, and its
    // successor is due to show: it takes the keyboard then, else what the route asks for.
    static void whenShown(QWidget* route, const QString& name, QWidget* asked) {
        start(route, nullptr, name, nullptr, asked);
    }
    // The control the route holds the keyboard for; none when it holds it for nothing.
    static QWidget* awaited(const QWidget* route) {
        const KeyboardReturn* pending = pendingOn(route);
        return pending != nullptr ? pending->m_lost.data() : nullptr;
    }

protected:
    void heard(QWidget* widget, QEvent* event) override {
        if (widget != m_lost)
            return;
        // Taken down while waited for: where it stood is known only now.
        if (event->type() == QEvent::Hide && !m_following && m_followingName.isEmpty() && m_route->isAncestorOf(widget))
            follow(stopAfter(m_route, widget));
        if (event->type() == QEvent::Hide || (event->type() == QEvent::EnabledChange && widget->isEnabled()))
            later();
    }

private:
    KeyboardReturn(QWidget* route, QWidget* lost, QString name, QWidget* following, QWidget* asked)
        : RouteWatch(route, kKeyboardReturn)
        , m_asked(asked)
        , m_name(std::move(name)) {
        follow(following);
        watch(lost);
        // The keyboard moved elsewhere (by the person, or by the route on purpose) ends the wait.
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
            if (now != nullptr && now != m_route.data() && now != m_lost.data())
                end();
        });
    }

    static void start(QWidget* route, QWidget* lost, QString name, QWidget* following, QWidget* asked) {
        delete pendingOn(route);
        auto* pending = new KeyboardReturn(route, lost, std::move(name), following, asked);
        pending->hold();
        pending->later();
    }

    static KeyboardReturn* pendingOn(const QWidget* route) {
        return route->findChild<KeyboardReturn*>(QString::fromLatin1(kKeyboardReturn), Qt::FindDirectChildrenOnly);
    }

    void watch(QWidget* control) {
        if (control == m_lost.data())
            return;
        m_lost = control;
        if (control != nullptr)
            connect(control, &QObject::destroyed, this, [this] { later(); });
    }

    // The stop that followed the control's place, and its name: rebuilt too, its successor of
    // that name follows instead.
    void follow(QWidget* following) {
        m_following = following;
        m_followingName = following != nullptr ? following->objectName() : QString();
    }

    // The stop that followed, or its successor of the same name; none when neither is a stop.
    QWidget* following(QWidget* route) const {
        const QList<QWidget*> stops = qvTabStops(route);
        if (m_following && !isBody(m_following) && stops.contains(m_following.data()))
            return m_following;
        QWidget* successor = namedControl(route, m_followingName);
        return successor != nullptr && stops.contains(successor) ? successor : nullptr;
    }

    // The route holds the keyboard, unless the control waited for still has it, shown.
    void hold() {
        QWidget* now = QApplication::focusWidget();
        if (now != m_route.data() && !(now != nullptr && now == m_lost.data() && now->isVisible()))
            m_route->setFocus(Qt::OtherFocusReason);
    }

    void look() override {
        QWidget* route = m_route;
        if (route == nullptr || !route->isVisible() || heldBeneathDialog(route))
            return end();
        QWidget* now = QApplication::focusWidget();
        if (now != nullptr && now != route && now != m_lost.data())
            return end();
        QWidget* to = m_lost && route->isAncestorOf(m_lost) && m_lost->isVisibleTo(route) ? m_lost.data() : nullptr;
        if (to == nullptr)
            to = namedControl(route, m_name);
        if (to == nullptr && dueToShow(route, m_name))
            return hold();
        if (to != nullptr && !to->isEnabled()) {
            watch(to);
            return hold();
        }
        if (to == nullptr) {
            to = following(route);
            // The stop that followed was rebuilt too: its successor takes the keyboard once shown.
            if (to == nullptr && dueToShow(route, m_followingName))
                return hold();
        }
        end();
        if (to != nullptr)
            to->setFocus(Qt::OtherFocusReason);
        else
            landOn(route, m_asked);
    }

    QPointer<QWidget> m_lost;
    QPointer<QWidget> m_following;
    QString m_followingName;
    QPointer<QWidget> m_asked;
    QString m_name;
};

// The control takes the keyboard; one at work (inactive) cannot yet, so the route holds it for
// the control until the control is active again.
void giveTo(QWidget* route, QWidget* control) {
    if (control->isEnabled())
        control->setFocus(Qt::OtherFocusReason);
    else
        KeyboardReturn::whenFree(route, control);
}

// A control holding the keyboard that is made inactive while its work runs keeps it, so that no
// other control takes it and a second key press starts nothing else; it is marked until it is
// active again, so that a Tab from it meanwhile moves on.
class AtWork : public QObject {
public:
    // True when the control has just been made inactive with the keyboard: it keeps it.
    static bool begin(QWidget* control) {
        if (control->findChild<AtWork*>(QString::fromLatin1(kAtWork), Qt::FindDirectChildrenOnly) != nullptr)
            return false;
        new AtWork(control);
        return true;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_control || event->type() != QEvent::EnabledChange || !m_control->isEnabled())
            return false;
        // Its window, made active again while the control was inactive, could not give it back.
        QWidget* window = m_control->window();
        if (QApplication::focusWidget() == nullptr && window->isActiveWindow() && window->focusWidget() == m_control)
            m_control->setFocus(Qt::OtherFocusReason);
        m_control->removeEventFilter(this);
        setObjectName(QString());
        deleteLater();
        return false;
    }

private:
    explicit AtWork(QWidget* control)
        : QObject(control)
        , m_control(control) {
        setObjectName(QString::fromLatin1(kAtWork));
        control->installEventFilter(this);
    }

    QWidget* m_control;
};

// A route whose controls are still being made (rows still being read): the first one shown
// takes the keyboard, unless the person has acted meanwhile (a click in the window, or the
// keyboard moved by a key or the mouse), a control of the route has taken it already or the
// route no longer lies on top.
class FirstControlWatch : public RouteWatch {
public:
    explicit FirstControlWatch(QWidget* route)
        : RouteWatch(route, kFirstControlWatch) {}

protected:
    void heard(QWidget* widget, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress && widget->window() == m_route->window())
            end();
        // The route itself, or a body of it long enough to scroll, holds the keyboard while it
        // waits (again when its window comes back): only a control of it, or the person, ends
        // the wait.
        if (event->type() == QEvent::FocusIn &&
            ((widget != m_route && m_route->isAncestorOf(widget) && !isBody(widget)) ||
             byPerson(static_cast<QFocusEvent*>(event)->reason())))
            end();
    }

    // Once every widget shown in this turn is placed: the first of them in reading order, not
    // the first made.
    void look() override {
        if (!m_route->isVisible() || heldBeneathDialog(m_route))
            return end();
        QWidget* control = firstControl(qvTabStops(m_route));
        if (control == nullptr)
            return;
        end();
        control->setFocus(Qt::OtherFocusReason);
    }

private:
    static bool byPerson(Qt::FocusReason reason) {
        return reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
               reason == Qt::ShortcutFocusReason || reason == Qt::PopupFocusReason;
    }
};

// The first control of the route takes the keyboard. With no control yet, a body long enough to
// scroll takes it, so that the arrow keys scroll it, else the route holds it, so that its keys
// reach it, until its first control comes.
void focusFirstIn(QWidget* route) {
    delete route->findChild<QObject*>(QString::fromLatin1(kFirstControlWatch), Qt::FindDirectChildrenOnly);
    const QList<QWidget*> stops = qvTabStops(route);
    if (QWidget* control = firstControl(stops)) {
        control->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (!stops.isEmpty())
        stops.front()->setFocus(Qt::OtherFocusReason);
    else if (!route->isAncestorOf(QApplication::focusWidget()))
        route->setFocus(Qt::OtherFocusReason);
    new FirstControlWatch(route);
}

} // namespace

bool qvMayTakeFocus(const QWidget* route, const QWidget* w) {
    return w != nullptr && w != route && route->isAncestorOf(w) && w->isVisibleTo(route) && enabledButForDialog(w) &&
           w->focusPolicy() != Qt::NoFocus;
}

void qvKeepFocusOnControls(QApplication& app) {
    if (app.findChild<QObject*>(QString::fromLatin1(kControlsOnly), Qt::FindDirectChildrenOnly) != nullptr)
        return;
    new ControlsOnly(app);
}

void qvSortForReading(const QWidget* route, QList<QWidget*>& widgets) {
    QList<Chain> chains;
    chains.reserve(widgets.size());
    for (const QWidget* w : std::as_const(widgets))
        chains.append(chainOf(route, w));
    // An insertion sort: stable, and safe with an order that is only nearly transitive (three
    // widgets can overlap in height pairwise without all three lying side by side).
    for (qsizetype i = 1; i < widgets.size(); ++i) {
        qsizetype j = i;
        while (j > 0 && readsBefore(chains[j], chains[j - 1])) {
            std::swap(chains[j], chains[j - 1]);
            widgets.swapItemsAt(j, j - 1);
            --j;
        }
    }
}

QList<QWidget*> qvTabStops(const QWidget* route) {
    QList<QWidget*> stops;
    auto* start = const_cast<QWidget*>(route);
    for (QWidget* next = start->nextInFocusChain(); next != nullptr && next != start; next = next->nextInFocusChain()) {
        if (!takesTab(next) || next->focusProxy() != nullptr || !qvMayTakeFocus(route, next) || stops.contains(next))
            continue;
        if (const auto* area = qobject_cast<const QScrollArea*>(next); area != nullptr && !isScrollingStop(area))
            continue;
        stops.append(next);
    }
    qvSortForReading(route, stops);
    return stops;
}

bool qvFocusNextStop(QWidget* route, bool next) {
    QWidget* focus = QApplication::focusWidget();
    const bool inRoute = focus != nullptr && focus != route && route->isAncestorOf(focus);
    if (inRoute && !focus->isVisibleTo(route)) {
        // Qt hands the keyboard on from a control being hidden: its content is most likely being
        // built anew, so the route holds the keyboard until its successor shows.
        KeyboardReturn::afterRebuild(route, focus, stopAfter(route, focus));
        return true;
    }
    // Qt hands the keyboard on from a control being made inactive: it keeps it through its work.
    if (inRoute && !focus->isEnabled() && AtWork::begin(focus))
        return true;
    // The route holding the keyboard for a control at work or rebuilt: Tab goes on from that
    // control's place.
    if (focus == route)
        if (QWidget* awaited = KeyboardReturn::awaited(route))
            focus = awaited;
    QWidget* to = stopBeside(route, qvTabStops(route), focus, next);
    if (to == nullptr)
        return false;
    to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void qvReleaseFocus(QWidget* leaving) {
    QWidget* focus = QApplication::focusWidget();
    if (leaving != nullptr && focus != nullptr && (focus == leaving || leaving->isAncestorOf(focus)))
        focus->clearFocus();
}

// The page holding the focus itself is no choice (it only hears Escape there), and neither is a
// body: a control, when there is one, comes first.
bool qvFocusChosen(QWidget* route, QWidget* chosenWhileBuilt) {
    QWidget* chosen = route->window()->focusWidget();
    if (!mayBeChosen(route, chosen))
        chosen = chosenWhileBuilt;
    if (!mayBeChosen(route, chosen))
        chosen = route->focusWidget();
    if (!mayBeChosen(route, chosen))
        chosen = route->focusProxy();
    if (!mayBeChosen(route, chosen))
        return false;
    chosen->setFocus(Qt::OtherFocusReason);
    return true;
}

void qvFocusFirst(QWidget* route, QWidget* chosenWhileBuilt) {
    delete route->findChild<QObject*>(QString::fromLatin1(kFirstControlWatch), Qt::FindDirectChildrenOnly);
    if (qvFocusChosen(route, chosenWhileBuilt))
        return;
    focusFirstIn(landingAreaOf(route));
}

void qvSetLandingArea(QWidget* route, QWidget* area) {
    delete route->findChild<LandingArea*>(QString::fromLatin1(kLandingArea), Qt::FindDirectChildrenOnly);
    if (area != nullptr)
        new LandingArea(route, area);
}

void qvFocusReturn(QWidget* route, QWidget* opener, const QString& openerName, QWidget* asked) {
    delete route->findChild<QObject*>(QString::fromLatin1(kFirstControlWatch), Qt::FindDirectChildrenOnly);
    // The route itself, holding the keyboard for a control at work when the page opened, is no
    // opener to go back to; neither is a widget that takes no keyboard (a page, a panel).
    const bool openerShown = opener != nullptr && opener != route && opener->isVisible() &&
                             opener->window() == route->window() && !heldBeneathDialog(opener) &&
                             opener->focusPolicy() != Qt::NoFocus;
    if (openerShown && opener->isEnabled()) {
        opener->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (openerShown && route->isAncestorOf(opener)) {
        giveTo(route, opener);
        return;
    }
    if (QWidget* successor = namedControl(route, openerName)) {
        giveTo(route, successor);
        return;
    }
    // Taken down while the dialog was open, its successor not shown yet (the page beneath is
    // still being redrawn): the route holds the keyboard for it until it shows.
    if (dueToShow(route, openerName)) {
        KeyboardReturn::whenShown(route, openerName, asked);
        return;
    }
    landOn(route, asked);
}

} // namespace qv::ui
