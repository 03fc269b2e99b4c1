#pragma once

// What a person working from the keyboard checks in a shown window: it arrives on a control, and
// each Tab stop is a control (no page, card, empty state or text that fits) or a body long
// enough to scroll with no control in it; each lies with its label in sight, is marked by a ring
// just outside it on all four sides and nowhere else, and Tab goes on in reading order. Shared by
// the tests that walk the program's pages and dialogs.

#include "support/pictures.h"
#include "support/test_support.h"
#include "ui/focus_mark.h"
#include "ui/form_inputs.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <functional>

namespace qv::test {

inline QString nameOf(const QWidget* widget) {
    if (widget == nullptr)
        return QStringLiteral("nothing");
    return QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" ") + widget->objectName();
}

inline QString textOf(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The widget lies inside `outer` and is not `outer` itself (Qt counts a widget among its own
// ancestors).
inline bool inside(const QWidget* outer, const QWidget* widget) {
    return outer != nullptr && widget != nullptr && widget != outer && outer->isAncestorOf(widget);
}

inline QRect inWindow(const QWidget* widget) {
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// Where the widget lies in its window with every scrolling body holding it scrolled to its top
// left: its place on the page, whatever the person scrolled meanwhile.
inline QRect onPage(const QWidget* widget) {
    QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
    for (const QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget())
        if (const auto* area = qobject_cast<const QScrollArea*>(up);
            area != nullptr && area->widget() != nullptr && area->widget()->isAncestorOf(widget))
            at -= area->widget()->pos();
    return QRect(at, widget->size());
}

inline QImage pictureOf(QWidget* window) {
    QCoreApplication::processEvents();
    return window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Every pixel that differs between the two pictures of the same size.
inline QList<QPoint> differences(const QImage& a, const QImage& b) {
    QList<QPoint> points;
    for (int y = 0; y < a.height(); ++y) {
        const auto* one = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* two = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        if (std::equal(one, one + a.width(), two))
            continue;
        for (int x = 0; x < a.width(); ++x)
            if (one[x] != two[x])
                points.append(QPoint(x, y));
    }
    return points;
}

inline QString changedIn(const QImage& a, const QImage& b) {
    QRect box;
    for (const QPoint& p : differences(a, b))
        box |= QRect(p, QSize(1, 1));
    return textOf(box);
}

inline QWidget* markOn(QWidget* window) {
    for (QWidget* mark : window->findChildren<QWidget*>(QStringLiteral("qv-focus-mark"), Qt::FindDirectChildrenOnly))
        if (mark->isVisible())
            return mark;
    return nullptr;
}

// Waits until the window looks the same from one picture to the next: two pictures alike in a
// row, each taken once, so a retrying check never compares a picture with one it had already
// passed. Callers keep the caret lit (no blinking), so the keyboard stays where it is.
inline void waitUntilStill(QWidget* window) {
    QImage last;
    QImage now;
    const bool still = QTest::qWaitFor(
        [&] {
            last = std::exchange(now, pictureOf(window));
            return last == now;
        },
        20000);
    QVERIFY2(still, qPrintable(changedIn(last, now)));
}

// A control's own pixel this faint (the last shade of its rounded edge) is not what it shows.
constexpr int kUnseen = 8;

// The focused control against itself unfocused, in the whole window: what changes lies on the
// control and in the ring round it; the ring changes none of the control's own pixels and
// shows on each of its sides; the control looks focused at all. A page that keeps changing on
// its own (the pairing step looks for tablets, and afresh when its window comes back) is
// checked by where its ring lies: whole round the control, uncut.
inline void checkRing(QWidget* window, QWidget* focus, bool againstUnfocused = true) {
    const QRect control = inWindow(focus);
    const int reach = ui::kFocusMarkReach;
    const QRect around = control.adjusted(-reach, -reach, reach, reach);
    QWidget* mark = markOn(window);
    QVERIFY2(mark != nullptr, qPrintable(nameOf(focus) + " shows no mark"));
    if (!againstUnfocused) {
        QCOMPARE(mark->geometry(), around);
        QVERIFY(mark->mask().isEmpty());
        return;
    }
    const QImage focused = pictureOf(window);
    mark->hide();
    const QImage bare = pictureOf(window);
    mark->show();
    // Unfocused: the window put aside (a dialog would take the focus straight back).
    QApplication::setActiveWindow(nullptr);
    QTRY_VERIFY(!focus->hasFocus());
    const QImage plain = pictureOf(window);
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTRY_VERIFY(focus->hasFocus());

    const QList<QPoint> changed = differences(focused, plain);
    QVERIFY2(!changed.isEmpty(), qPrintable(nameOf(focus) + " looks the same focused"));
    for (const QPoint& p : changed)
        QVERIFY2(around.contains(p), qPrintable(nameOf(focus) + " at " + textOf(control) + " changes the window at " +
                                                QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
    const QList<QPoint> ringed = differences(focused, bare);
    // What the control paints itself (a round control leaves the corners of its rectangle
    // see-through): the mark may cross only what it leaves see-through, or all but.
    QImage own(focus->size(), QImage::Format_ARGB32_Premultiplied);
    own.fill(Qt::transparent);
    focus->render(&own, QPoint(), QRegion(), QWidget::DrawChildren);
    bool sides[4] = {};
    for (const QPoint& p : ringed) {
        // Read only the control's own pixels: the message is made for every point.
        const bool onControl = control.contains(p);
        const QRgb under = onControl ? own.pixel(p - control.topLeft()) : 0;
        QVERIFY2(!onControl || qAlpha(under) <= kUnseen,
                 qPrintable(nameOf(focus) + "'s mark covers it at " +
                            QStringLiteral("%1,%2 %3").arg(p.x()).arg(p.y()).arg(under, 8, 16)));
        sides[0] = sides[0] || p.x() < control.left();
        sides[1] = sides[1] || p.x() > control.right();
        sides[2] = sides[2] || p.y() < control.top();
        sides[3] = sides[3] || p.y() > control.bottom();
    }
    QVERIFY2(sides[0] && sides[1] && sides[2] && sides[3],
             qPrintable(nameOf(focus) + " at " + textOf(control) + " is marked on some sides only"));
}

// A control: no scrolling body, and no bare holder of other widgets (a page, a card, a panel, a
// text).
inline bool isControl(const QWidget* widget) {
    if (qobject_cast<const QScrollArea*>(widget) != nullptr)
        return false;
    const QMetaObject* meta = widget->metaObject();
    return meta != &QWidget::staticMetaObject && meta != &QFrame::staticMetaObject && meta != &QLabel::staticMetaObject;
}

// A scrolling body where the arrow keys have something to do: it holds no control shown and its
// content is larger than what it shows.
inline bool isBodyToScroll(const QWidget* widget) {
    auto* area = qobject_cast<const QScrollArea*>(widget);
    if (area == nullptr)
        return false;
    for (const QWidget* inside : area->findChildren<QWidget*>())
        if ((inside->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && inside->isVisible())
            return false;
    return area->verticalScrollBar()->maximum() > 0 || area->horizontalScrollBar()->maximum() > 0;
}

// Where the keyboard may stop: on something to do.
inline bool isStop(const QWidget* widget) {
    return isControl(widget) || isBodyToScroll(widget);
}

// What has to be in sight with the control: a kit field's label over it goes with it.
inline QRect withLabel(QWidget* control) {
    QRect shown = inWindow(control);
    int depth = 0;
    for (QWidget* up = control->parentWidget(); up != nullptr && depth < 3; up = up->parentWidget(), ++depth)
        if (auto* field = qobject_cast<ui::QvField*>(up)) {
            if (field->label() != nullptr && field->label()->isVisible())
                shown |= inWindow(field->label());
            break;
        }
    return shown;
}

// Empty when the control with its label lies whole in the visible part of every scrolling body
// that holds it; else which body cuts it.
inline QString outOfSight(QWidget* control) {
    const QRect shown = withLabel(control);
    for (QWidget* up = control->parentWidget(); up != nullptr && !up->isWindow(); up = up->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(up->parentWidget());
        if (area == nullptr || area->viewport() != up)
            continue;
        const QRect view = inWindow(up);
        if (!view.contains(shown) && shown.height() <= view.height())
            return nameOf(control) + " with its label at " + textOf(shown) + " is cut by " + nameOf(area) + " at " +
                   textOf(view);
    }
    return {};
}

// True when Tab, going from the control at `from` to the one at `to`, goes back against
// reading order: up within one column, or leftwards along one line.
inline bool goesBack(const QRect& from, const QRect& to) {
    const bool sameColumn = std::min(from.right(), to.right()) >= std::max(from.left(), to.left());
    const bool sameLine = std::min(from.bottom(), to.bottom()) >= std::max(from.top(), to.top());
    if (sameLine)
        return to.right() < from.left();
    return to.bottom() < from.top() && sameColumn;
}

// The pictures' name for the walk of the current row: "walk-" and its tag, words joined by "-".
inline QString walkName() {
    QString tag = QString::fromLatin1(QTest::currentDataTag());
    tag.replace(QLatin1String(", "), QLatin1String("-")).replace(QLatin1Char(' '), QLatin1Char('-'));
    return QStringLiteral("walk-") + tag;
}

// Tab from `first`, where the keyboard arrived, round the stops until it comes back, within
// `within` (a dialog, or the window), checking each stop as a person would; saves a picture of
// each as <name>-NN.png (01 where it arrived, 02 after one Tab, ...).
// The walk's reading order is checked from its top left stop on, the last step round to it
// aside. `againstUnfocused` as for checkRing.
inline void walkStops(QWidget* window, QWidget* within, QWidget* first, const QString& name,
                      bool againstUnfocused = true) {
    QList<QWidget*> seen;
    QWidget* focus = first;
    QVERIFY2(isControl(first), qPrintable("the keyboard arrives on " + nameOf(first) + ", which is no control"));
    first->setFocus(Qt::TabFocusReason);
    do {
        QVERIFY2(inside(within, focus), qPrintable("the focus went to " + nameOf(focus)));
        QVERIFY2(!seen.contains(focus), qPrintable("Tab came back to " + nameOf(focus)));
        QVERIFY2(isStop(focus), qPrintable("Tab stops on " + nameOf(focus) + " at " + textOf(inWindow(focus)) +
                                           ", where there is nothing to do"));
        QString cut;
        QVERIFY2(QTest::qWaitFor([&] { return (cut = outOfSight(focus)).isEmpty(); }, 5000), qPrintable(cut));
        seen.append(focus);
        QVERIFY(pictureOf(window).save(
            picturesFolder() + QStringLiteral("/%1-%2.png").arg(name).arg(seen.size(), 2, 10, QLatin1Char('0'))));
        checkRing(window, focus, againstUnfocused);
        if (QTest::currentTestFailed())
            return;
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        focus = QApplication::focusWidget();
    } while (focus != first);
    // Tab went from control to control, not round one alone.
    QVERIFY2(seen.size() > 1, qPrintable(QString::number(seen.size())));
    // Where each stop lies on its page, its bodies scrolled to the top: places taken at different
    // scrolls would not compare, and a page's head above its scrolled body stays above it.
    QList<QRect> places;
    for (const QWidget* stop : std::as_const(seen))
        places.append(onPage(stop));
    qsizetype start = 0;
    for (qsizetype i = 1; i < places.size(); ++i)
        if (places[i].top() < places[start].top() ||
            (places[i].top() == places[start].top() && places[i].left() < places[start].left()))
            start = i;
    for (qsizetype k = 0; k + 1 < places.size(); ++k) {
        const qsizetype i = (start + k) % places.size();
        const qsizetype j = (i + 1) % places.size();
        QVERIFY2(!goesBack(places[i], places[j]),
                 qPrintable("Tab goes back from " + nameOf(seen[i]) + " at " + textOf(places[i]) + " to " +
                            nameOf(seen[j]) + " at " + textOf(places[j])));
    }
}

} // namespace qv::test
