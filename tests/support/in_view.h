#pragma once

// Whether a person at the window sees a widget whole: inside every widget that holds it,
// scrolling pages and the window itself included.

#include <QRect>
#include <QString>
#include <QWidget>

namespace qv::test {

// The first widget holding `widget` that cuts off part of the rectangle (in the widget's own
// coordinates; the whole widget when empty), described for a failure message; empty when
// every one up to the window holds it whole.
inline QString cutOffBy(const QWidget* widget, QRect rect = {}) {
    if (widget == nullptr)
        return QStringLiteral("no widget");
    if (!widget->isVisible())
        return QStringLiteral("%1 is hidden").arg(widget->objectName());
    QRect r = rect.isEmpty() ? widget->rect() : rect;
    for (const QWidget* at = widget; !at->isWindow(); at = at->parentWidget()) {
        r.translate(at->pos());
        const QWidget* holder = at->parentWidget();
        if (!holder->rect().contains(r)) {
            return QStringLiteral("%1 (%2) cuts y %3..%4 of %5 to 0..%6")
                .arg(QString::fromLatin1(holder->metaObject()->className()), holder->objectName())
                .arg(r.top())
                .arg(r.bottom())
                .arg(widget->objectName())
                .arg(holder->height() - 1);
        }
    }
    return QString();
}

// True when the rectangle lies inside each widget holding it up to the window, so nothing
// of it is cut off or scrolled away.
inline bool wholeInView(const QWidget* widget, QRect rect = {}) {
    return cutOffBy(widget, rect).isEmpty();
}

} // namespace qv::test
