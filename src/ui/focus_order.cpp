#include "ui/focus_order.h"

#include <QApplication>
#include <QEvent>
#include <QScrollArea>
#include <QVarLengthArray>

#include <algorithm>

namespace qv::ui {

namespace {

// A scroll area moves a page's content; a click inside it is on something of that content, or
// on nothing. Tab may still stop on it while it holds no control of its own (a long text that
// only the arrow keys can scroll): the navigator's Tab stops decide that as they go.
class ControlsOnly : public QObject {
public:
    explicit ControlsOnly(QApplication& app)
        : QObject(&app) {
        setObjectName(QStringLiteral("qv-controls-only"));
        app.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Polish)
            return false;
        auto* area = qobject_cast<QScrollArea*>(watched);
        if (area != nullptr && (area->focusPolicy() & Qt::ClickFocus) == Qt::ClickFocus)
            area->setFocusPolicy(Qt::TabFocus);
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

} // namespace

void qvKeepFocusOnControls(QApplication& app) {
    if (app.findChild<QObject*>(QStringLiteral("qv-controls-only"), Qt::FindDirectChildrenOnly) != nullptr)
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

} // namespace qv::ui
