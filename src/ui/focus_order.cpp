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
constexpr const char* kReturnAfterRebuild = "qv-return-after-rebuild";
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

bool mayTakeFocus(const QWidget* route, const QWidget* w) {
    return w != nullptr && w != route && route->isAncestorOf(w) && w->isVisibleTo(route) && enabledButForDialog(w) &&
           w->focusPolicy() != Qt::NoFocus;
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

// A control that held the keyboard was hidden: its page or dialog is taking its content down,
// most often to build it anew in this same turn of the loop. Once that turn is over, the
// control of the same name that took its place takes the keyboard; else the stop that follows
// the hidden one's place, if it is a control still shown; else the route's first control. Code
// of the route that chose a control meanwhile keeps its choice.
class ReturnAfterRebuild : public QObject {
public:
    // The first control hidden with the keyboard in this turn is the one that had it: a later
    // one (the stop it was handed to, hidden in its turn) changes only where it would go.
    static void note(QWidget* route, QWidget* lost, QWidget* following) {
        auto* pending =
            route->findChild<ReturnAfterRebuild*>(QString::fromLatin1(kReturnAfterRebuild), Qt::FindDirectChildrenOnly);
        if (pending == nullptr)
            pending = new ReturnAfterRebuild(route, lost);
        pending->m_following = following;
    }

private:
    ReturnAfterRebuild(QWidget* route, QWidget* lost)
        : QObject(route)
        , m_route(route)
        , m_lost(lost)
        , m_name(lost->objectName()) {
        setObjectName(QString::fromLatin1(kReturnAfterRebuild));
        QTimer::singleShot(0, this, [this] { settle(); });
    }

    void settle() {
        deleteLater();
        QWidget* route = m_route;
        if (route == nullptr || !route->isVisible() || heldBeneathDialog(route))
            return;
        QWidget* now = QApplication::focusWidget();
        if (now != nullptr && now != route && now != m_lost.data())
            return;
        const QList<QWidget*> stops = qvTabStops(route);
        QWidget* same = nullptr;
        if (!m_name.isEmpty()) {
            for (QWidget* stop : stops) {
                if (stop->objectName() != m_name || isBody(stop))
                    continue;
                // Two of that name (one on each row of a list): neither is its successor.
                if (same != nullptr) {
                    same = nullptr;
                    break;
                }
                same = stop;
            }
        }
        if (same == nullptr && m_following && !isBody(m_following) && stops.contains(m_following.data()))
            same = m_following;
        if (same != nullptr)
            same->setFocus(Qt::OtherFocusReason);
        else
            qvFocusFirst(route);
    }

    QPointer<QWidget> m_route;
    QPointer<QWidget> m_lost;
    QPointer<QWidget> m_following;
    QString m_name;
};

// A route whose controls are still being made (rows still being read): the first one shown
// takes the keyboard, unless the person has acted meanwhile (a click in the window, or the
// keyboard moved by a key or the mouse), a control of the route has taken it already or the
// route no longer lies on top.
class FirstControlWatch : public QObject {
public:
    explicit FirstControlWatch(QWidget* route)
        : QObject(route)
        , m_route(route) {
        setObjectName(QString::fromLatin1(kFirstControlWatch));
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The route going down takes the watch with it; its last events find it gone.
        if (!m_route || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::Show:
            if (m_route->isAncestorOf(widget))
                later();
            break;
        case QEvent::MouseButtonPress:
            if (widget->window() == m_route->window())
                end();
            break;
        case QEvent::FocusIn:
            // The route itself, or a body of it long enough to scroll, holds the keyboard while
            // it waits (again when its window comes back): only a control of it, or the person,
            // ends the wait.
            if ((widget != m_route && m_route->isAncestorOf(widget) && !isBody(widget)) ||
                byPerson(static_cast<QFocusEvent*>(event)->reason()))
                end();
            break;
        default:
            break;
        }
        return false;
    }

private:
    static bool byPerson(Qt::FocusReason reason) {
        return reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
               reason == Qt::ShortcutFocusReason || reason == Qt::PopupFocusReason;
    }

    // Once every widget shown in this turn of the loop is placed: the first of them in reading
    // order, not the first made.
    void later() {
        if (m_queued)
            return;
        m_queued = true;
        QTimer::singleShot(0, this, [this] {
            m_queued = false;
            tryNow();
        });
    }

    void tryNow() {
        if (!m_route)
            return;
        if (!m_route->isVisible() || heldBeneathDialog(m_route))
            return end();
        QWidget* control = firstControl(qvTabStops(m_route));
        if (control == nullptr)
            return;
        end();
        control->setFocus(Qt::OtherFocusReason);
    }

    void end() {
        qApp->removeEventFilter(this);
        deleteLater();
        m_route = nullptr;
    }

    QPointer<QWidget> m_route;
    bool m_queued = false;
};

} // namespace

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
        if (!takesTab(next) || next->focusProxy() != nullptr || !mayTakeFocus(route, next) || stops.contains(next))
            continue;
        if (const auto* area = qobject_cast<const QScrollArea*>(next); area != nullptr && !isScrollingStop(area))
            continue;
        stops.append(next);
    }
    qvSortForReading(route, stops);
    return stops;
}

bool qvFocusNextStop(QWidget* route, bool next) {
    const QList<QWidget*> stops = qvTabStops(route);
    QWidget* focus = QApplication::focusWidget();
    if (focus != nullptr && focus != route && route->isAncestorOf(focus) && !focus->isVisibleTo(route)) {
        // Qt hands the keyboard on from a control being hidden: its content is most likely being
        // built anew, so where it goes is decided once that is over.
        ReturnAfterRebuild::note(route, focus, stopBeside(route, stops, focus, true));
        return true;
    }
    QWidget* to = stopBeside(route, stops, focus, next);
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
    const auto fits = [route](const QWidget* w) { return mayTakeFocus(route, w) && !isBody(w); };
    QWidget* chosen = route->window()->focusWidget();
    if (!fits(chosen))
        chosen = chosenWhileBuilt;
    if (!fits(chosen))
        chosen = route->focusWidget();
    if (!fits(chosen))
        chosen = route->focusProxy();
    if (!fits(chosen))
        return false;
    chosen->setFocus(Qt::OtherFocusReason);
    return true;
}

void qvFocusFirst(QWidget* route, QWidget* chosenWhileBuilt) {
    delete route->findChild<QObject*>(QString::fromLatin1(kFirstControlWatch), Qt::FindDirectChildrenOnly);
    if (qvFocusChosen(route, chosenWhileBuilt))
        return;
    const QList<QWidget*> stops = qvTabStops(route);
    if (QWidget* control = firstControl(stops)) {
        control->setFocus(Qt::OtherFocusReason);
        return;
    }
    // No control yet: a body long enough to scroll takes the keyboard, so that the arrow keys
    // scroll it, else the route holds it, so that its keys reach it, until its first control
    // comes.
    if (!stops.isEmpty())
        stops.front()->setFocus(Qt::OtherFocusReason);
    else if (!route->isAncestorOf(QApplication::focusWidget()))
        route->setFocus(Qt::OtherFocusReason);
    new FirstControlWatch(route);
}

} // namespace qv::ui
