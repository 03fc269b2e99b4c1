/*
 * Keeps a column of content centred in the space it is given and no wider than its bound, with
 * side margins that follow the window's width. The constructor surrounds the bounded holder with
 * stretches, framed() wraps the widget for scrolling, and each resize chooses the side space
 * again.
 */
#include "screens/centred_column.h"

#include "ui/rail.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv::screens {

CentredColumn::CentredColumn(int maxWidth, int compactSide, int wideSide, QWidget* parent)
    : QWidget(parent)
    , m_compactSide(compactSide)
    , m_wideSide(wideSide) {
    m_holder = new QWidget(this);
    m_holder->setMaximumWidth(maxWidth);
    m_holder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_column = new QVBoxLayout(m_holder);
    m_column->setContentsMargins(wideSide, 24, wideSide, 24);
    m_column->setSpacing(0);

    auto* across = new QHBoxLayout;
    across->setContentsMargins(0, 0, 0, 0);
    // Stretches of factor 0 beside the holder's 1 get width only once the holder has reached its
    // maximum.
    across->addStretch(0);
    across->addWidget(m_holder, 1);
    across->addStretch(0);
    auto* down = new QVBoxLayout(this);
    down->setContentsMargins(0, 0, 0, 0);
    down->addStretch(1);
    down->addLayout(across);
    down->addStretch(1);
}

QWidget* CentredColumn::framed() {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area becomes this widget's owner, so framed() is meant for one call.
    scroll->setWidget(this);
    return new ui::QvDesk(new ui::QvWindow(scroll));
}

void CentredColumn::resizeEvent(QResizeEvent* event) {
    const int side = ui::qvIsCompact(this) ? m_compactSide : m_wideSide;
    const QMargins margins = m_column->contentsMargins();
    if (margins.left() != side)
        m_column->setContentsMargins(side, margins.top(), side, margins.bottom());
    QWidget::resizeEvent(event);
}

} // namespace qv::screens
