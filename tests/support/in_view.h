#pragma once

// Whether a person at the window sees a widget whole: inside every widget that holds it,
// scrolling pages and the window itself included.

#include "ui/form_inputs.h"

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
            return QStringLiteral("%1 (%2) cuts x %3..%4, y %5..%6 of %7 to 0..%8, 0..%9")
                .arg(QString::fromLatin1(holder->metaObject()->className()), holder->objectName())
                .arg(r.left())
                .arg(r.right())
                .arg(r.top())
                .arg(r.bottom())
                .arg(widget->objectName())
                .arg(holder->width() - 1)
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

// After a refused act, what a person at the window misses; empty when nothing: the widget that
// holds the keyboard whole in view (with the form field around it, its label and error line),
// and the sentence in view beside it: the page's notice whole in view, or the field's own error
// line saying the same sentence.
inline QString refusalOutOfView(const QWidget* focus, const QWidget* notice, const QString& sentence) {
    if (focus == nullptr)
        return QStringLiteral("nothing holds the keyboard");
    const QWidget* shown = focus;
    for (const QWidget* up = focus->parentWidget(); up != nullptr; up = up->parentWidget())
        if (qobject_cast<const ui::QvField*>(up) != nullptr) {
            shown = up;
            break;
        }
    if (const QString cut = cutOffBy(shown); !cut.isEmpty())
        return cut;
    if (const auto* field = qobject_cast<const ui::QvField*>(shown); field != nullptr && field->message() == sentence)
        return QString();
    if (notice != focus && !(notice != nullptr && notice->isAncestorOf(focus))) {
        if (const QString cut = cutOffBy(notice); !cut.isEmpty())
            return QStringLiteral("the sentence is out of view: ") + cut;
    }
    return QString();
}

inline bool sentenceInView(const QWidget* focus, const QWidget* notice, const QString& sentence) {
    return refusalOutOfView(focus, notice, sentence).isEmpty();
}

} // namespace qv::test
