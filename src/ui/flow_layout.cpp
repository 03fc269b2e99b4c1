/*
 * Lays out items in lines, with a height that depends on the width. One routine, arrange, serves
 * both heightForWidth and setGeometry, so measuring and placing break the lines by the same rule.
 * Items that report themselves empty, such as those of hidden widgets, take neither room nor a
 * gap. The layout owns its items until takeAt hands one to the caller.
 */
#include "ui/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace qv::ui {

QvFlowLayout::QvFlowLayout(int across, int down, QWidget* parent)
    : QLayout(parent)
    , m_across(across)
    , m_down(down) {
    setContentsMargins(0, 0, 0, 0);
}

// Deletes the layout items only; the widgets they stand for belong to their parent widget.
QvFlowLayout::~QvFlowLayout() {
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void QvFlowLayout::addItem(QLayoutItem* item) {
    m_items.append(item);
    invalidate();
}

int QvFlowLayout::count() const {
    return static_cast<int>(m_items.size());
}

QLayoutItem* QvFlowLayout::itemAt(int index) const {
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* QvFlowLayout::takeAt(int index) {
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem* item = m_items.takeAt(index);
    invalidate();
    return item;
}

Qt::Orientations QvFlowLayout::expandingDirections() const {
    return {};
}

bool QvFlowLayout::hasHeightForWidth() const {
    return true;
}

int QvFlowLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize QvFlowLayout::minimumSize() const {
    // As narrow as the widest item, as tall as the lines need at that width.
    QSize size;
    for (const QLayoutItem* item : m_items)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize QvFlowLayout::sizeHint() const {
    // All items on one line.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // The gap goes before each shown item but the first: widths of 50, 60 and 70 with a gap of
        // 8 give 196.
        width += hint.width() + (shown++ > 0 ? m_across : 0);
        height = std::max(height, hint.height());
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

void QvFlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int QvFlowLayout::arrange(const QRect& rect, bool place) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    bool lineEmpty = true;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        QSize size = item->sizeHint();
        // The hint is cut to the line, but not below the item's minimum: a hint of 300 on a line
        // of 200 gives 200, or 250 if that is the minimum.
        const int narrowed = std::min(size.width(), std::max(area.width(), item->minimumSize().width()));
        // An item that wraps its text is as tall as its lines at the width it gets (narrowed by
        // the line or by its own greatest width).
        if (item->hasHeightForWidth())
            size.setHeight(std::max(size.height(), item->heightForWidth(narrowed)));
        size.setWidth(narrowed);
        // QRect::right() is x + width - 1, hence the + 1: on a line of 100 from x 0, an item of 52
        // at x 48 still fits and one of 53 wraps. An item that is first on its line stays there
        // even when too wide, so no blank line comes before it.
        if (!lineEmpty && x + size.width() > area.right() + 1) {
            x = area.x();
            y += lineHeight + m_down;
            lineHeight = 0;
        }
        if (place)
            item->setGeometry(QRect(QPoint(x, y), size));
        x += size.width() + m_across;
        lineHeight = std::max(lineHeight, size.height());
        lineEmpty = false;
    }
    const QMargins margins = contentsMargins();
    // The distance from rect.y() to y already holds the top margin, so only the bottom one is
    // added.
    return lineEmpty ? margins.top() + margins.bottom() : y + lineHeight - rect.y() + margins.bottom();
}

} // namespace qv::ui
