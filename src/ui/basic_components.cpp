#include "ui/basic_components.h"

#include "ui/icons.h"
#include "ui/status_style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QtMath>

namespace qv::ui {

namespace {

// Draws a rounded rectangle filled and, when the border colour is not clear, outlined by a
// 1-px line inside the widget's edge.
void paintPanel(QWidget* widget, const QColor& fill, const QColor& border, double radius) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = QRectF(widget->rect());
    painter.setPen(Qt::NoPen);
    if (border.alpha() > 0) {
        // The border is drawn as the ring between two rounded rectangles, so a see-through
        // border colour is blended once over what lies behind, never over the fill.
        QPainterPath ring;
        ring.addRoundedRect(outer, radius, radius);
        QPainterPath inner;
        inner.addRoundedRect(outer.adjusted(1, 1, -1, -1), std::max(0.0, radius - 1), std::max(0.0, radius - 1));
        painter.fillPath(ring.subtracted(inner), border);
        painter.fillPath(inner, fill);
    } else {
        QPainterPath shape;
        shape.addRoundedRect(outer, radius, radius);
        painter.fillPath(shape, fill);
    }
}

QFont sized(TextStyle style, int pixelSize, int weight) {
    QFont font = qvFont(style);
    font.setPixelSize(pixelSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

} // namespace

// ---- QvElidedLabel

QvElidedLabel::QvElidedLabel(const QString& text, QWidget* parent)
    : QWidget(parent)
    , m_text(text) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void QvElidedLabel::setText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

void QvElidedLabel::setColour(const QColor& colour) {
    m_colour = colour;
    update();
}

QString QvElidedLabel::shownText() const {
    return fontMetrics().elidedText(m_text, Qt::ElideRight, width());
}

QSize QvElidedLabel::sizeHint() const {
    return QSize(qCeil(QFontMetricsF(font()).horizontalAdvance(m_text)) + 1, fontMetrics().height());
}

QSize QvElidedLabel::minimumSizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + 1, fontMetrics().height());
}

void QvElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(m_colour.value_or(palette().color(QPalette::WindowText)));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

void QvElidedLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

// ---- QvCard

QvCard::QvCard(QWidget* child, QMargins padding, std::optional<QColor> colour, QWidget* parent)
    : QWidget(parent)
    , m_child(child)
    , m_colour(std::move(colour)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding + QMargins(1, 1, 1, 1));
    layout->setSpacing(0);
    if (child != nullptr)
        layout->addWidget(child);
}

void QvCard::setColour(std::optional<QColor> colour) {
    m_colour = std::move(colour);
    update();
}

QColor QvCard::fill() const {
    return m_colour.value_or(qvColour(Colour::White));
}

void QvCard::paintEvent(QPaintEvent*) {
    paintPanel(this, fill(), qvColour(Colour::Hairline), 4);
}

// ---- QvNotice

namespace {

QLabel* wrappingLabel(TextStyle style) {
    auto* label = new QLabel;
    label->setFont(qvFont(style));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setIconPixmap(QLabel* label, IconName icon, const QColor& colour, int size) {
    label->setPixmap(qvIcon(icon, colour, size).pixmap(size, size));
    label->setFixedSize(size, size);
}

} // namespace

QvNotice::QvNotice(const QString& message, QWidget* parent)
    : QvCard(wrappingLabel(TextStyle::BodyLarge), QMargins(16, 16, 16, 16), std::nullopt, parent)
    , m_message(static_cast<QLabel*>(child())) {
    m_message->setText(message);
}

void QvNotice::setMessage(const QString& message) {
    m_message->setText(message);
}

QString QvNotice::message() const {
    return m_message->text();
}

// ---- QvFlagBase, QvFlag, QvFlagChip

QvFlagBase::QvFlagBase(bool severe, QWidget* parent)
    : QWidget(parent)
    , m_severe(severe) {}

void QvFlagBase::setSevere(bool severe) {
    m_severe = severe;
    restyle();
    update();
}

QColor QvFlagBase::foreground() const {
    return qvColour(m_severe ? Colour::Red : Colour::Amber);
}

QColor QvFlagBase::background() const {
    return qvColour(m_severe ? Colour::PaleRed : Colour::PaleAmber);
}

QvFlag::QvFlag(const QString& text, bool severe, QWidget* parent)
    : QvFlagBase(severe, parent)
    , m_icon(new QLabel)
    , m_text(wrappingLabel(TextStyle::LabelLarge)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8 + 8);
    row->setSpacing(8);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    m_text->setText(text);
    restyle();
}

void QvFlag::setText(const QString& text) {
    m_text->setText(text);
}

void QvFlag::restyle() {
    setIconPixmap(m_icon, severe() ? IconName::WarningAmber : IconName::Info, foreground(), 18);
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, foreground());
    m_text->setPalette(palette);
}

void QvFlag::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background());
    painter.drawRoundedRect(QRectF(rect().adjusted(0, 0, 0, -8)), 4, 4);
}

QvFlagChip::QvFlagChip(const QString& text, bool severe, QWidget* parent)
    : QvFlagBase(severe, parent)
    , m_icon(new QLabel)
    , m_text(new QvElidedLabel(text)) {
    m_text->setFont(sized(TextStyle::LabelLarge, 12, 600));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 3, 8, 3);
    row->setSpacing(4);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    row->addWidget(m_text, 1);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    restyle();
}

void QvFlagChip::setText(const QString& text) {
    m_text->setText(text);
}

void QvFlagChip::restyle() {
    setIconPixmap(m_icon, severe() ? IconName::ErrorOutline : IconName::WarningAmber, foreground(), 13);
    m_text->setColour(foreground());
}

void QvFlagChip::paintEvent(QPaintEvent*) {
    paintPanel(this, background(), Qt::transparent, height() / 2.0);
}

// ---- QvSectionHead

QvSectionHead::QvSectionHead(const QString& title, QWidget* trailing, QWidget* parent)
    : QWidget(parent)
    , m_title(new QLabel) {
    m_title->setFont(qvFont(TextStyle::LabelSmall));
    m_title->setWordWrap(true);
    m_title->setMaximumHeight(2 * QFontMetrics(m_title->font()).lineSpacing());
    setTitle(title);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_title, 1);
    if (trailing != nullptr)
        row->addWidget(trailing, 0, Qt::AlignRight | Qt::AlignVCenter);

    auto* line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background-color: %1; border: none;").arg(qvCssColour(Colour::Hairline)));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(8);
    column->addLayout(row);
    column->addWidget(line);
}

void QvSectionHead::setTitle(const QString& title) {
    m_title->setText(title.toUpper());
}

QString QvSectionHead::shownTitle() const {
    return m_title->text();
}

// ---- QvBadge

QvBadge::QvBadge(const QString& status, const std::optional<QString>& label, QWidget* parent)
    : QWidget(parent)
    , m_status(status)
    , m_label(label) {
    setFont(sized(TextStyle::LabelLarge, 13, 600));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void QvBadge::setStatus(const QString& status) {
    m_status = status;
    updateGeometry();
    update();
}

void QvBadge::setLabel(const std::optional<QString>& label) {
    m_label = label;
    updateGeometry();
    update();
}

QString QvBadge::shownLabel() const {
    return m_label.value_or(StatusStyle::of(m_status).label);
}

QColor QvBadge::foreground() const {
    return StatusStyle::of(m_status).foreground;
}

QColor QvBadge::background() const {
    return StatusStyle::of(m_status).background;
}

QSize QvBadge::sizeHint() const {
    // Whole pixels rounded up: a width rounded down would cut the label it was made for.
    const QFontMetricsF metrics(font());
    return QSize(qCeil(metrics.horizontalAdvance(shownLabel())) + 24, qCeil(metrics.height()) + 10);
}

void QvBadge::paintEvent(QPaintEvent*) {
    const StatusStyle style = StatusStyle::of(m_status);
    paintPanel(this, style.background, Qt::transparent, height() / 2.0);
    QPainter painter(this);
    painter.setPen(style.foreground);
    painter.drawText(rect().adjusted(12, 0, -12, 0), Qt::AlignCenter,
                     fontMetrics().elidedText(shownLabel(), Qt::ElideRight, width() - 24));
}

// ---- QvToken

QvToken::QvToken(int number, bool highlighted, QWidget* parent)
    : QWidget(parent)
    , m_number(number)
    , m_highlighted(highlighted) {
    setFixedSize(48, 48);
    setFont(sized(TextStyle::HeadlineSmall, 19, 700));
    setAccessibleName(QString::number(number));
}

void QvToken::setNumber(int number) {
    m_number = number;
    setAccessibleName(QString::number(number));
    update();
}

void QvToken::setHighlighted(bool highlighted) {
    m_highlighted = highlighted;
    update();
}

void QvToken::paintEvent(QPaintEvent*) {
    paintPanel(this, qvColour(m_highlighted ? Colour::Primary : Colour::LightGrey), Qt::transparent, 4);
    QPainter painter(this);
    painter.setPen(qvColour(m_highlighted ? Colour::White : Colour::Ink));
    painter.drawText(rect(), Qt::AlignCenter, QString::number(m_number));
}

// ---- QvRevealPassword

QvRevealPassword::QvRevealPassword(bool revealed, std::function<void(bool)> onToggle, QWidget* parent)
    : QToolButton(parent)
    , m_revealed(!revealed)
    , m_onToggle(std::move(onToggle)) {
    setAutoRaise(true);
    setIconSize(QSize(20, 20));
    setCursor(Qt::PointingHandCursor);
    setRevealed(revealed);
    connect(this, &QToolButton::clicked, this, [this] {
        if (m_onToggle)
            m_onToggle(!m_revealed);
    });
}

void QvRevealPassword::setRevealed(bool revealed) {
    if (revealed == m_revealed)
        return;
    m_revealed = revealed;
    setIcon(qvIcon(revealed ? IconName::VisibilityOff : IconName::Visibility, qvColour(Colour::Ink), 20));
    const QString tip = revealed ? QStringLiteral("Hide password") : QStringLiteral("Show password");
    setToolTip(tip);
    setAccessibleName(tip);
}

} // namespace qv::ui
