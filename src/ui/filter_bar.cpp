/*
 * Shows options as pill-shaped chips and marks those whose value equals the selected one. Options
 * and chips are two lists of equal length, matched by index. A click passes the chip's value to
 * the callback and leaves the marking alone; setSelected or setOptions changes that. The chips sit
 * either in a flow layout or in a scrolling line, and later methods tell the two apart by which
 * pointers are null.
 */
#include "ui/filter_bar.h"

#include "ui/flow_layout.h"
#include "ui/focus_mark.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtMath>

namespace qv::ui {

namespace {

QFont chipFont(bool selected) {
    QFont font = qvFont(TextStyle::BodyMedium);
    font.setPixelSize(14);
    font.setWeight(selected ? QFont::Bold : QFont::Medium);
    return font;
}

} // namespace

QString QvFilterOption::text() const {
    return count ? QStringLiteral("%1  %2").arg(label).arg(*count) : label;
}

// ---- QvFilterChip

QvFilterChip::QvFilterChip(const QString& text, bool selected, QWidget* parent)
    : QAbstractButton(parent)
    , m_selected(!selected) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // A negative radius gives the focus ring half-round ends, to follow the pill.
    qvSetFocusMarkRadius(this, -1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // m_selected starts as the opposite of the wanted state, so this call gets past the early
    // return and sets the font. If it started equal, the chip would keep the default font until
    // its first change.
    setSelected(selected);
}

void QvFilterChip::setSelected(bool selected) {
    if (selected == m_selected)
        return;
    m_selected = selected;
    // The bold text of the selected chip is wider: the size follows.
    setFont(chipFont(selected));
    updateGeometry();
    update();
}

QSize QvFilterChip::sizeHint() const {
    // Sized for the bold text in both states, so selecting a chip never moves the others.
    const QFontMetricsF bold(chipFont(true));
    // Adds 12 on each side and 8 above and below: bold text 40.3 wide and 17 high gives a chip of
    // 65 by 33.
    return QSize(qCeil(bold.horizontalAdvance(text())) + 24, qCeil(bold.height()) + 16);
}

QSize QvFilterChip::minimumSizeHint() const {
    return sizeHint();
}

void QvFilterChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1-wide outline on whole pixels, so it is sharp and stays
    // inside the widget.
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = outer.height() / 2;
    QColor fill = qvColour(m_selected ? Colour::Primary : Colour::White);
    if (isDown() && !m_selected)
        fill = qvColour(Colour::PaleGrey);
    painter.setBrush(fill);
    painter.setPen(m_selected ? QPen(Qt::NoPen) : QPen(qvColour(Colour::FaintLine), 1));
    painter.drawRoundedRect(outer, radius, radius);
    painter.setPen(qvColour(m_selected ? Colour::White : Colour::Ink));
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- QvFilterBar

QvFilterBar::QvFilterBar(QList<QvFilterOption> options, QVariant selected, OnSelected onSelected, bool wrap,
                         QWidget* parent)
    : QvChoiceRow(parent)
    , m_selected(std::move(selected))
    , m_onSelected(std::move(onSelected))
    , m_wrap(wrap) {
    if (wrap) {
        m_flow = new QvFlowLayout(8, 8, this);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    } else {
        auto* row = new QWidget;
        m_line = new QHBoxLayout(row);
        // Room for the focus ring round a chip: the row scrolls, and cuts what lies beyond it.
        m_line->setContentsMargins(kFocusMarkReach, kFocusMarkReach, kFocusMarkReach, kFocusMarkReach);
        m_line->setSpacing(0);
        // The stretch takes the width the chips leave, which keeps them together at the start of
        // the line.
        m_line->addStretch(1);
        m_scroll = new QScrollArea;
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setWidgetResizable(true);
        // No scroll bar to eat the row's height: the wheel and the keyboard focus scroll it.
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_scroll->setWidget(row);
        m_scroll->viewport()->setAutoFillBackground(false);
        m_scroll->viewport()->installEventFilter(this);
        // Has to follow setWidget, which turns the row's background filling on.
        row->setAutoFillBackground(false);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(m_scroll);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // Comes last, since addChip needs m_flow or m_line to be in place.
    setOptions(std::move(options));
}

void QvFilterBar::addChip(QvFilterChip* chip) {
    m_chips.append(chip);
    connect(chip, &QAbstractButton::clicked, this, [this, chip] { chipClicked(chip); });
    chip->installEventFilter(this);
    if (m_flow != nullptr) {
        m_flow->addWidget(chip);
    } else {
        // Each chip is followed by a gap of 8; the stretch stays last.
        auto* cell = new QHBoxLayout;
        cell->setContentsMargins(0, 0, 8, 0);
        cell->addWidget(chip);
        // Index count() - 1 is the place just before the stretch: with two cells there are three
        // items, and the new cell goes in at index 2.
        m_line->insertLayout(m_line->count() - 1, cell);
    }
}

void QvFilterBar::setOptions(QList<QvFilterOption> options) {
    m_options = std::move(options);
    // Surplus chips go from the end, so the ones that remain keep their index.
    while (m_chips.size() > m_options.size()) {
        QvFilterChip* chip = m_chips.takeLast();
        if (m_line != nullptr)
            delete m_line->takeAt(m_line->count() - 2); // the chip's cell
        // Deleting the cell leaves its chip alive, because a layout does not own its widgets. With
        // wrap, the flow layout drops the item of a deleted child by itself.
        delete chip;
    }
    for (qsizetype i = 0; i < m_options.size(); ++i) {
        if (i == m_chips.size())
            addChip(new QvFilterChip(QString()));
        m_chips[i]->setText(m_options[i].text());
        // Options are matched by value: two equal values mark both chips, and no match marks none.
        m_chips[i]->setSelected(m_options[i].value == m_selected);
        m_chips[i]->updateGeometry();
    }
    fitLineHeight();
}

void QvFilterBar::setSelected(const QVariant& selected) {
    m_selected = selected;
    for (qsizetype i = 0; i < m_chips.size(); ++i)
        m_chips[i]->setSelected(m_options[i].value == m_selected);
    fitLineHeight();
}

void QvFilterBar::setOnSelected(OnSelected onSelected) {
    m_onSelected = std::move(onSelected);
}

bool QvFilterBar::isChosen(const QAbstractButton* choice) const {
    const auto* chip = qobject_cast<const QvFilterChip*>(choice);
    return chip != nullptr && chip->selected();
}

void QvFilterBar::chipClicked(QvFilterChip* chip) {
    const qsizetype index = m_chips.indexOf(chip);
    if (index < 0 || !m_onSelected)
        return;
    // A copy: the callback may replace the options and with them this value.
    const QVariant value = m_options[index].value;
    m_onSelected(value);
}

// Watches the chips for focus and the viewport for the wheel. A focus event is passed on, so the
// chip still handles it; a wheel event stops here, so the scroll area does not act on it as well.
bool QvFilterBar::eventFilter(QObject* watched, QEvent* event) {
    if (m_scroll == nullptr)
        return false;
    if (event->type() == QEvent::FocusIn) {
        if (auto* chip = qobject_cast<QvFilterChip*>(watched))
            m_scroll->ensureWidgetVisible(chip, 8, 0);
    } else if (event->type() == QEvent::Wheel && watched == m_scroll->viewport()) {
        // An up-and-down wheel moves the line sideways.
        const QPoint delta = static_cast<QWheelEvent*>(event)->angleDelta();
        const int steps = static_cast<int>((delta.x() != 0 ? delta.x() : delta.y()) / 120.0 * 48);
        QScrollBar* bar = m_scroll->horizontalScrollBar();
        bar->setValue(bar->value() - steps);
        return true;
    }
    return false;
}

void QvFilterBar::fitLineHeight() {
    // With wrap, the flow layout works out the height from the width.
    if (m_scroll == nullptr)
        return;
    int chipHeight = 0;
    for (const QvFilterChip* chip : std::as_const(m_chips))
        chipHeight = std::max(chipHeight, chip->sizeHint().height());
    setFixedHeight(chipHeight);
}

} // namespace qv::ui
