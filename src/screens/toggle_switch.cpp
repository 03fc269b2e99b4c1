/*
 * Paints a switch over a checkable QAbstractButton and lays out a titled row around one. The base
 * class holds the checked state and repaints when it changes; paintEvent() only reads it, so there
 * is no second copy to keep in step.
 */
#include "screens/toggle_switch.h"

#include "ui/basic_components.h"
#include "ui/focus_mark.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace qv::screens {

ToggleSwitch::ToggleSwitch(QWidget* parent)
    : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    ui::qvSetFocusMarkRadius(this, -1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    return QSize(44, 26);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At the hinted 44 by 26 the track is 40 by 20 and the knob 16 wide. The knob's left edge is
    // at 2 + 2 = 4 when off and at 42 - 2 - 16 = 24 when on.
    const QRectF track = QRectF(rect()).adjusted(2, 3, -2, -3);
    QColor fill = isChecked() ? ui::qvColour(ui::Colour::Primary) : QColor(0xB8, 0xB8, 0xC0);
    if (!isEnabled())
        fill.setAlphaF(0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

QWidget* switchRow(const QString& title, const QString& subtitle, ToggleSwitch* toggle, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* head = new QLabel(title, row);
    head->setTextFormat(Qt::PlainText);
    head->setWordWrap(true);
    head->setFont(ui::qvSizedFont(ui::TextStyle::BodyMedium, 15, 600));
    texts->addWidget(head);
    // An empty subtitle gets no label, so it leaves no gap under the title.
    if (!subtitle.isEmpty()) {
        auto* sub = new QLabel(subtitle, row);
        sub->setObjectName(QStringLiteral("switch-subtitle"));
        sub->setTextFormat(Qt::PlainText);
        sub->setWordWrap(true);
        sub->setFont(ui::qvSizedFont(ui::TextStyle::BodySmall, 13, 400));
        texts->addWidget(sub);
    }
    line->addLayout(texts, 1);
    // The row becomes the switch's parent and deletes it with itself.
    toggle->setParent(row);
    line->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

} // namespace qv::screens
