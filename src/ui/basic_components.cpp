/*
 * Draws the small widgets that pages and forms are put together from: fitted initials, shortened
 * and wrapped texts, tappable panels, cards, flags, badges, figures, page heads and a spinner.
 * Many of them paint their background through qvPaintPanel() and then draw their text over it.
 * Size hints and painting rely on the same fonts and paddings, so a number changed in one has to
 * change in the other. Where a setter can alter the wanted size, it calls updateGeometry() for the
 * layout as well as update() for the picture.
 */
#include "ui/basic_components.h"

#include "domain/person_name.h"
#include "ui/flow_layout.h"
#include "ui/focus_mark.h"
#include "ui/icons.h"
#include "ui/status_style.h"
#include "ui/text_format.h"

#include <QCache>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtMath>

namespace qv::ui {

// The weight is a QFont weight number such as 400 or 700. Letter spacing is absolute, in pixels,
// and negative values tighten; left out, the style's own spacing stays.
QFont qvSizedFont(TextStyle style, int pixelSize, int weight, std::optional<double> letterSpacing) {
    QFont font = qvFont(style);
    font.setPixelSize(pixelSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    if (letterSpacing)
        font.setLetterSpacing(QFont::AbsoluteSpacing, *letterSpacing);
    return font;
}

namespace {

// The ink keeps this far inside the circle: room for the antialiased edge of a stroke and the
// hinting of the drawn glyphs, which the outline measured here does not have.
constexpr double kInkMargin = 1.0;

// The text's outline as the painter shapes it (marks placed, vowel signs reordered, conjuncts
// joined), its baseline starting at the origin.
QPainterPath inkOf(const QString& text, const QFont& font) {
    QPainterPath path;
    path.addText(QPointF(0, 0), font, text);
    return path;
}

// How far the ink reaches from the middle of its bounding box: the smallest circle around
// that middle holding every point of its outline.
double inkReach(const QString& text, const QFont& font) {
    const QPainterPath path = inkOf(text, font);
    const QPointF middle = path.boundingRect().center();
    // Measures the outline's points and not the corners of its box: corners are often empty, and
    // counting them would reject initials that do fit the circle. Text without ink gives 0.
    double reach = 0;
    for (const QPolygonF& polygon : path.toSubpathPolygons())
        for (const QPointF& point : polygon)
            reach = std::max(reach, QLineF(middle, point).length());
    return reach;
}

// Stores the ink's middle relative to the start of the baseline, which is the offset
// qvDrawAvatarInitials() needs to centre the drawing.
QvAvatarInitials shownAs(const QString& text, const QFont& font) {
    return {text, font, inkOf(text, font).boundingRect().center()};
}

// Tries all the initials, then the first character alone, then that character in the regular
// weight. The size is not reduced to make them fit; letters are given up instead.
QvAvatarInitials fitInitials(const QString& initials, const QFont& avatarFont, double diameter) {
    QFont font = avatarFont;
    // A font sized in points reports a pixel size of -1, so it is raised to the legible size here
    // as well.
    if (font.pixelSize() < kQvLegibleInitialsSize)
        font.setPixelSize(kQvLegibleInitialsSize);
    // For a circle of 26 the ink may reach 13 - 1 = 12 pixels from the middle.
    const double room = diameter / 2 - kInkMargin;
    if (inkReach(initials, font) <= room)
        return shownAs(initials, font);
    const QString first = domain::leadingCharacters(initials, 1);
    if (inkReach(first, font) <= room)
        return shownAs(first, font);
    // A Tamil letter with its two-sided vowel sign is three glyphs wide: the regular face of
    // the script's font is narrower than its bold one.
    QFont regular = font;
    regular.setWeight(QFont::Normal);
    // The last resort is returned without measuring, so its ink may still reach beyond the room.
    return shownAs(first, regular);
}

} // namespace

QvAvatarInitials qvAvatarInitials(const QString& initials, const QFont& avatarFont, double diameter) {
    // A list repaints the same few avatars row after row: the outlines are measured once, not
    // at every paint.
    static QCache<QString, QvAvatarInitials> fitted(256);
    // The key must hold everything that influences the fit. The initials come last, so a bar
    // inside them cannot be confused with the separators before it.
    const QString key = avatarFont.key() + QLatin1Char('|') + QString::number(diameter) + QLatin1Char('|') + initials;
    if (const QvAvatarInitials* known = fitted.object(key))
        return *known;
    const QvAvatarInitials fit = fitInitials(initials, avatarFont, diameter);
    // The cache owns the inserted copy and may drop it for newer entries, so callers are given a
    // value and not a pointer into the cache.
    fitted.insert(key, new QvAvatarInitials(fit));
    return fit;
}

// The smaller side counts as the diameter, so the ink also stays inside a rectangle that is not
// square. The colour is the pen the caller has set; the font is restored afterwards.
void qvDrawAvatarInitials(QPainter& painter, const QRectF& circle, const QString& initials, const QFont& avatarFont) {
    const QvAvatarInitials shown = qvAvatarInitials(initials, avatarFont, std::min(circle.width(), circle.height()));
    painter.save();
    painter.setFont(shown.font);
    // With the circle's centre at (13, 13) and the ink's middle at (8, -4), the baseline starts at
    // (5, 17), which puts the ink's middle on the centre.
    painter.drawText(circle.center() - shown.inkMiddle, shown.text);
    painter.restore();
}

// Opens its own painter on the widget, so it has to be called within a paint event and before the
// caller opens a painter there: a widget takes one painter at a time. A border of alpha 0 gives
// the whole rectangle to the fill.
void qvPaintPanel(QWidget* widget, const QColor& fill, const QColor& border, double radius) {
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
        // The inner radius is one less, so that the ring stays one pixel wide round the corners;
        // with radius 0 it is held at 0.
        inner.addRoundedRect(outer.adjusted(1, 1, -1, -1), std::max(0.0, radius - 1), std::max(0.0, radius - 1));
        painter.fillPath(ring.subtracted(inner), border);
        painter.fillPath(inner, fill);
    } else {
        QPainterPath shape;
        shape.addRoundedRect(outer, radius, radius);
        painter.fillPath(shape, fill);
    }
}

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

// The text as cut for the present width. paintEvent() draws exactly this string.
QString QvElidedLabel::shownText() const {
    return fontMetrics().elidedText(m_text, Qt::ElideRight, width());
}

QSize QvElidedLabel::sizeHint() const {
    // The fractional advance is rounded up and given a spare pixel, so that a label as wide as its
    // hint is not shortened by a rounding difference.
    return QSize(qCeil(QFontMetricsF(font()).horizontalAdvance(m_text)) + 1, fontMetrics().height());
}

QSize QvElidedLabel::minimumSizeHint() const {
    // The label may be squeezed down to its ellipsis, but its height stays that of a full line.
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + 1, fontMetrics().height());
}

void QvElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(m_colour.value_or(palette().color(QPalette::WindowText)));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

void QvElidedLabel::changeEvent(QEvent* event) {
    // Both hints are computed from the font, so the layout has to ask for them again.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

// ---- QvClampedText

QvClampedText::QvClampedText(const QString& text, int maxLines, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_maxLines(std::max(0, maxLines)) {
    // The number of lines depends on the width, so the layout must be told to ask
    // heightForWidth().
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void QvClampedText::setText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

void QvClampedText::setColour(const QColor& colour) {
    m_colour = colour;
    update();
}

// A factor of 0 or less returns to the font's own line spacing.
void QvClampedText::setLineHeight(double factor) {
    m_lineHeight = factor;
    updateGeometry();
    update();
}

int QvClampedText::lineStep() const {
    if (m_lineHeight <= 0)
        return fontMetrics().lineSpacing();
    // A font sized in points has no pixel size and is converted at 96 dots per inch: 12 points
    // become 16 pixels, and a factor of 1.5 then gives a step of 24.
    const int pixels = font().pixelSize() > 0 ? font().pixelSize() : qRound(font().pointSizeF() * 96 / 72);
    return qRound(m_lineHeight * pixels);
}

// What a glyph box needs beyond a tight line step. With a font height of 20 and a step of 16 it is
// 4, added once to the whole block and not to every line.
int QvClampedText::overhang() const {
    return std::max(0, fontMetrics().height() - lineStep());
}

// Breaks the text for a given width. The height calculation, shownText() and the painting all come
// here, so they agree on the lines. An empty text or a width without room gives no lines.
QStringList QvClampedText::linesFor(int textWidth) const {
    QStringList lines;
    if (m_text.isEmpty() || textWidth <= 0)
        return lines;
    QTextLayout layout(m_text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(textWidth);
        const int end = line.textStart() + line.textLength();
        // With a limit of 2 this takes effect while one line is already stored. It needs text
        // beyond the current line: a text ending exactly on the last allowed line is shown uncut.
        // A limit of 0 means no limit.
        if (m_maxLines > 0 && lines.size() == m_maxLines - 1 && end < m_text.size()) {
            // The last line allowed takes the rest of the text, cut with an ellipsis.
            const QString rest = m_text.mid(line.textStart()).simplified();
            lines << fontMetrics().elidedText(rest, Qt::ElideRight, textWidth);
            break;
        }
        QString shown = m_text.mid(line.textStart(), line.textLength());
        // The layout counts the spaces at a break as part of the line; they are removed so that
        // the returned lines hold no trailing blanks.
        while (!shown.isEmpty() && shown.back().isSpace())
            shown.chop(1);
        lines << shown;
    }
    layout.endLayout();
    return lines;
}

QString QvClampedText::shownText() const {
    return linesFor(contentsRect().width()).join(QLatin1Char('\n'));
}

int QvClampedText::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    // An empty text still takes the height of one line. Two lines with a step of 16, an overhang
    // of 4 and a top margin of 8 need 8 + 32 + 4 = 44 pixels.
    const int lines = std::max<int>(1, static_cast<int>(linesFor(width - margins.left() - margins.right()).size()));
    return margins.top() + margins.bottom() + lines * lineStep() + overhang();
}

QSize QvClampedText::sizeHint() const {
    const QMargins margins = contentsMargins();
    // Asks for the width of the whole text on one line; the height is then worked out for that
    // same width.
    const int width = qCeil(QFontMetricsF(font()).horizontalAdvance(m_text)) + 1 + margins.left() + margins.right();
    return QSize(width, heightForWidth(width));
}

QSize QvClampedText::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + 1 + margins.left() + margins.right(),
                 margins.top() + margins.bottom() + lineStep() + overhang());
}

void QvClampedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(m_colour.value_or(palette().color(QPalette::WindowText)));
    // With a step of 16, a font height of 20, an ascent of 15 and an overhang of 4, the first
    // baseline lies at 2 - 2 + 15 = 15 below the top and the second at 31. The second glyph box
    // ends at 36, the full height of two lines.
    const QRect box = contentsRect();
    const QFontMetricsF metrics(font());
    const int step = lineStep();
    // Each line's glyph box centred on its step; the overhang keeps the outer ones inside.
    double baseline = box.top() + overhang() / 2.0 + (step - metrics.height()) / 2.0 + metrics.ascent();
    for (const QString& line : linesFor(box.width())) {
        painter.drawText(QPointF(box.left(), baseline), line);
        baseline += step;
    }
}

void QvClampedText::changeEvent(QEvent* event) {
    // The contents margins are part of every size calculated here, so a change to them counts like
    // a new font.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ContentsRectChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

// ---- QvTapArea

QvTapArea::QvTapArea(std::function<void()> onTap, double radius, QWidget* parent)
    : QAbstractButton(parent)
    , m_radius(radius) {
    qvSetFocusMarkRadius(this, radius);
    // The action is looked up at the click, so setOnTap() can replace it without a new connection.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_onTap)
            m_onTap();
    });
    setOnTap(std::move(onTap));
}

// An empty action makes the area inert: arrow cursor, no keyboard focus, and no pressed or hover
// fill.
void QvTapArea::setOnTap(std::function<void()> onTap) {
    m_onTap = std::move(onTap);
    setCursor(m_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(m_onTap ? Qt::StrongFocus : Qt::NoFocus);
    update();
}

// Pressed comes first, then hover or focus, which tints only an area that is transparent at rest;
// a white chip stays white under the mouse. It is separate from paintEvent() so that a subclass
// can draw its content on top, as QvPersonChip does.
void QvTapArea::paintPanel() {
    QColor fill = restingFill();
    if (tappable() && isDown())
        fill = qvColour(Colour::PaleGrey);
    else if (tappable() && (underMouse() || hasFocus()) && fill.alpha() == 0)
        fill = qvColour(Colour::LightGrey);
    // A negative radius asks for a pill: half the current height, worked out at each paint.
    const double radius = m_radius < 0 ? height() / 2.0 : m_radius;
    // The focus ring every control shows (qvMarkFocus) is drawn over the panel.
    if (fill.alpha() > 0 || border().alpha() > 0)
        qvPaintPanel(this, fill.alpha() > 0 ? fill : QColor(Qt::transparent), border(), radius);
}

void QvTapArea::paintEvent(QPaintEvent*) {
    paintPanel();
}

// ---- QvCard

QvCard::QvCard(QWidget* child, QMargins padding, std::optional<QColor> colour, QWidget* parent)
    : QWidget(parent)
    , m_child(child)
    , m_colour(std::move(colour)) {
    auto* layout = new QVBoxLayout(this);
    // One pixel more on each side keeps the child off the hairline: a padding of 16 becomes a
    // margin of 17.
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
    qvPaintPanel(this, fill(), qvColour(Colour::Hairline), 4);
}

// ---- QvNotice

namespace {

QLabel* wrappingLabel(TextStyle style) {
    auto* label = new QLabel;
    label->setFont(qvFont(style));
    label->setWordWrap(true);
    // Messages are shown as written; with automatic detection a text containing tags would be read
    // as markup.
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
    // The label is created in the base class's argument and fetched back through child(), which
    // works because the base is built before the members. Setting the first text directly raises
    // no messageChanged.
    m_message->setText(message);
}

// The signal comes after the label has the new text, and only for a real difference, so a listener
// can read message() at once.
void QvNotice::setMessage(const QString& message) {
    if (message == m_message->text())
        return;
    m_message->setText(message);
    emit messageChanged();
}

QMetaObject::Connection QvNotice::onSentenceChanged(QObject* receiver, std::function<void()> changed) {
    // The receiver is the connection's context: when it is destroyed, the callback is no longer
    // called.
    return connect(this, &QvNotice::messageChanged, receiver, std::move(changed));
}

QString QvNotice::message() const {
    return m_message->text();
}

// ---- QvFlagBase, QvFlag, QvFlagChip

QvFlagBase::QvFlagBase(bool severe, QWidget* parent)
    : QWidget(parent)
    , m_severe(severe) {}

// Icon and text carry their own colours, so restyle() must renew them; update() covers only the
// background. The flag classes also call restyle() at the end of their constructors, once icon and
// label exist.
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
    // The bottom margin is 8 of padding and 8 of empty space below the panel. paintEvent() leaves
    // out the same lower 8 pixels, so the two have to change together.
    row->setContentsMargins(12, 8, 12, 8 + 8);
    row->setSpacing(8);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    m_text->setText(text);
    restyle();
}

void QvFlag::setText(const QString& text) {
    if (text == m_text->text())
        return;
    m_text->setText(text);
    emit textChanged();
}

QString QvFlag::text() const {
    return m_text->text();
}

QMetaObject::Connection QvFlag::onSentenceChanged(QObject* receiver, std::function<void()> changed) {
    return connect(this, &QvFlag::textChanged, receiver, std::move(changed));
}

void QvFlag::restyle() {
    // The colour is baked into the pixmap, so a change of severity needs a new pixmap and not just
    // a new palette.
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
    // Stops 8 pixels above the widget's bottom edge, leaving the gap to whatever follows the flag.
    painter.drawRoundedRect(QRectF(rect().adjusted(0, 0, 0, -8)), 4, 4);
}

namespace {

// The layout margins and the size calculations share these numbers. Everything beside the text
// adds up to 2 * 8 + 13 + 4 = 33 pixels.
constexpr int kChipAcross = 8;
constexpr int kChipDown = 3;
constexpr int kChipIcon = 13;
constexpr int kChipGap = 4;

} // namespace

QvFlagChip::QvFlagChip(const QString& text, bool severe, QWidget* parent)
    : QvFlagBase(severe, parent)
    , m_icon(new QLabel)
    , m_text(new QLabel) {
    // Flags are stored texts: never read as markup.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setFont(qvSizedFont(TextStyle::LabelLarge, 12, 600));
    m_text->setText(text);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kChipAcross, kChipDown, kChipAcross, kChipDown);
    row->setSpacing(kChipGap);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    m_icon->setFixedSize(kChipIcon, QFontMetrics(m_text->font()).lineSpacing());
    m_icon->setAlignment(Qt::AlignCenter);
    // Maximum keeps the chip from growing beyond its one-line hint; when it gets less width it
    // wraps, and its height follows from heightForWidth().
    QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    restyle();
}

void QvFlagChip::setText(const QString& text) {
    m_text->setText(text);
    updateGeometry();
}

QString QvFlagChip::text() const {
    return m_text->text();
}

QSize QvFlagChip::sizeHint() const {
    const QFontMetrics metrics(m_text->font());
    const int chrome = 2 * kChipAcross + kChipIcon + kChipGap;
    // The hint describes the chip on one line, with two spare pixels so that rounding does not
    // make the label wrap. paintEvent() takes its rounding from this height.
    return QSize(chrome + metrics.horizontalAdvance(m_text->text()) + 2, metrics.lineSpacing() + 2 * kChipDown);
}

QSize QvFlagChip::minimumSizeHint() const {
    const QFontMetrics metrics(m_text->font());
    const int chrome = 2 * kChipAcross + kChipIcon + kChipGap;
    // A long flag may shrink to about four average characters beside its icon; a shorter one keeps
    // its natural width.
    return QSize(std::min(sizeHint().width(), chrome + metrics.averageCharWidth() * 4),
                 metrics.lineSpacing() + 2 * kChipDown);
}

int QvFlagChip::heightForWidth(int width) const {
    const int chrome = 2 * kChipAcross + kChipIcon + kChipGap;
    // A chip 133 wide leaves 133 - 33 = 100 for the text. The lower bound of 1 keeps the label
    // from being asked about a zero or negative width.
    const int textWidth = std::max(1, width - chrome);
    return std::max(m_text->heightForWidth(textWidth), QFontMetrics(m_text->font()).lineSpacing()) + 2 * kChipDown;
}

void QvFlagChip::restyle() {
    setIconPixmap(m_icon, severe() ? IconName::ErrorOutline : IconName::WarningAmber, foreground(), kChipIcon);
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, foreground());
    m_text->setPalette(palette);
}

void QvFlagChip::paintEvent(QPaintEvent*) {
    // A pill on one line; a wrapped chip keeps the one-line pill's rounding.
    qvPaintPanel(this, background(), Qt::transparent, std::min(height(), sizeHint().height()) / 2.0);
}

// ---- QvSectionHead

QvSectionHead::QvSectionHead(const QString& title, QWidget* trailing, QWidget* parent)
    : QWidget(parent)
    , m_title(new QLabel) {
    // Titles carry stored texts too (a patient's mobile number): never read them as markup.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(qvFont(TextStyle::LabelSmall));
    m_title->setWordWrap(true);
    // At most two lines are visible; the label does not shorten a longer title with an ellipsis,
    // so the rest is cut off.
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
    // The title is stored in capitals, so shownTitle() returns the capitals and not the text that
    // was passed in.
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
    setFont(qvSizedFont(TextStyle::LabelLarge, 13, 600));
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

// A label of its own replaces only the wording; the colours still come from the status.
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
    // The 24 is the 12 pixels on either side that paintEvent() keeps free, and the 10 is the
    // height's total padding.
    return QSize(qCeil(metrics.horizontalAdvance(shownLabel())) + 24, qCeil(metrics.height()) + 10);
}

void QvBadge::paintEvent(QPaintEvent*) {
    const StatusStyle style = StatusStyle::of(m_status);
    // The panel goes first: it opens and closes its own painter before the one for the text is
    // made.
    qvPaintPanel(this, style.background, Qt::transparent, height() / 2.0);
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
    setFont(qvSizedFont(TextStyle::HeadlineSmall, 19, 700));
    // The number is painted and not held in a label, so the accessible name is what gives it to a
    // screen reader.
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
    qvPaintPanel(this, qvColour(m_highlighted ? Colour::Primary : Colour::LightGrey), Qt::transparent, 4);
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
    // m_revealed starts as the opposite of the wanted state; otherwise setRevealed() would see no
    // change, return early and leave the button without icon and tip.
    setRevealed(revealed);
    connect(this, &QToolButton::clicked, this, [this] {
        // A click only reports the state asked for. The button keeps its own until setRevealed()
        // is called, so icon and password field change together when the callback sets both.
        if (m_onToggle)
            m_onToggle(!m_revealed);
    });
}

void QvRevealPassword::setRevealed(bool revealed) {
    if (revealed == m_revealed)
        return;
    m_revealed = revealed;
    // Icon and tip name what a click will do, not the present state: a revealed password shows the
    // "off" icon and "Hide password".
    setIcon(qvIcon(revealed ? IconName::VisibilityOff : IconName::Visibility, qvColour(Colour::Ink), 20));
    const QString tip = revealed ? QStringLiteral("Hide password") : QStringLiteral("Show password");
    setToolTip(tip);
    setAccessibleName(tip);
}

// ---- QvStat

QvStat::QvStat(const QString& value, const QString& label, QWidget* parent)
    : QWidget(parent)
    , m_value(value)
    , m_valueFont(qvSizedFont(TextStyle::HeadlineSmall, 26, 800, -0.9))
    , m_label(new QvElidedLabel(label, this)) {
    m_label->setFont(qvFont(TextStyle::BodySmall));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(value + QLatin1Char(' ') + label);
    // The caption is not in a layout but positioned by hand, so each change of size or font has to
    // lead back to placeLabel().
    placeLabel();
}

void QvStat::setValue(const QString& value) {
    m_value = value;
    setAccessibleName(value + QLatin1Char(' ') + label());
    updateGeometry();
    update();
}

void QvStat::setLabel(const QString& label) {
    m_label->setText(label);
    setAccessibleName(m_value + QLatin1Char(' ') + label);
    updateGeometry();
}

QString QvStat::label() const {
    return m_label->text();
}

int QvStat::valueHeight() const {
    // The font's own line: the design's 1.06 of the size would cut Poppins' tall ascent.
    return qCeil(QFontMetricsF(m_valueFont).height());
}

double QvStat::naturalWidth() const {
    // The ink may pass the advance: the negative letter spacing pulls the advance of the last
    // figure in, not its drawing.
    const QFontMetricsF metrics(m_valueFont);
    // Takes the larger of the advance and the ink's right edge, plus a spare pixel, so the last
    // figure is not cut.
    return std::max(metrics.horizontalAdvance(m_value), metrics.boundingRect(m_value).right()) + 1;
}

int QvStat::valueRoom() const {
    // A column squeezed below the hint takes the room from the figure, never from the caption.
    return std::max(0, height() - 2 - m_label->sizeHint().height());
}

// The factor is at most 1. A figure 120 wide in a width of 90 gives 0.75; if the room is also only
// 20 of a needed 40 pixels, the smaller 0.5 applies to both directions and the shape is kept.
double QvStat::valueScale() const {
    const double natural = naturalWidth();
    double scale = natural <= width() || natural <= 0 ? 1.0 : width() / natural;
    if (valueRoom() < valueHeight())
        scale = std::min(scale, static_cast<double>(valueRoom()) / valueHeight());
    return scale;
}

QSize QvStat::sizeHint() const {
    const int valueWidth = qCeil(naturalWidth());
    return QSize(std::max(valueWidth, m_label->sizeHint().width()), valueHeight() + 2 + m_label->sizeHint().height());
}

QSize QvStat::minimumSizeHint() const {
    // The width may fall to the caption's ellipsis because the figure scales down with it; the
    // height asked for stays the full one.
    return QSize(m_label->minimumSizeHint().width(), sizeHint().height());
}

void QvStat::placeLabel() {
    // Normally the caption sits 2 pixels below the full figure height. In a column that is too
    // short it moves up with the reduced room, so its own line still fits.
    const int top = std::min(valueHeight(), valueRoom()) + 2;
    m_label->setGeometry(0, top, width(), m_label->sizeHint().height());
}

void QvStat::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeLabel();
}

bool QvStat::event(QEvent* event) {
    // The caption's updateGeometry() reaches this widget as a LayoutRequest. With no layout here
    // to answer it, the label is placed anew by hand.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::FontChange)
        placeLabel();
    return QWidget::event(event);
}

void QvStat::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(m_valueFont);
    painter.setPen(qvColour(Colour::Ink));
    const double scale = valueScale();
    const QFontMetricsF metrics(m_valueFont);
    // Scaled as a whole about the baseline's left end, so a figure shrunk to its width sits on
    // the same baseline as its neighbours' full-size figures; one shrunk to a short column
    // rises with its smaller ascent.
    const double baseline = valueRoom() < valueHeight() ? metrics.ascent() * scale : metrics.ascent();
    // The move comes before the scaling: the other way round, the baseline offset would be scaled
    // as well, and the figure would sit too high.
    painter.translate(0, baseline);
    painter.scale(scale, scale);
    painter.drawText(QPointF(0, 0), m_value);
}

// ---- QvPersonChip

namespace {

constexpr int kChipCircle = 26;
constexpr int kChipTextMax = 116;

// Sizing and painting both take their fonts from these two functions, so the measured width is the
// width drawn.
QFont chipNameFont() {
    return qvSizedFont(TextStyle::BodySmall, 13, 500);
}

QFont chipDetailFont() {
    return qvSizedFont(TextStyle::BodySmall, 11, 400);
}

} // namespace

QvPersonChip::QvPersonChip(const QString& name, const std::optional<QString>& detail, std::function<void()> onTap,
                           QWidget* parent)
    : QvTapArea(std::move(onTap), -1, parent)
    , m_name(name)
    , m_detail(detail) {
    // The tap area's radius of -1 makes the chip a pill. Its fixed size means that a longer name
    // widens the chip only up to kChipTextMax and is then shortened.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(name);
}

void QvPersonChip::setName(const QString& name) {
    m_name = name;
    setAccessibleName(name);
    updateGeometry();
    update();
}

void QvPersonChip::setDetail(const std::optional<QString>& detail) {
    m_detail = detail;
    updateGeometry();
    update();
}

QString QvPersonChip::initials() const {
    return qvInitials(m_name);
}

QColor QvPersonChip::restingFill() const {
    return qvColour(Colour::White);
}

QColor QvPersonChip::border() const {
    return qvColour(Colour::FaintLine);
}

int QvPersonChip::textWidth() const {
    int width = qCeil(QFontMetricsF(chipNameFont()).horizontalAdvance(m_name));
    if (m_detail)
        width = std::max(width, qCeil(QFontMetricsF(chipDetailFont()).horizontalAdvance(*m_detail)));
    // The wider of name and detail decides, with one pixel for rounding: a text of 100 gives 101,
    // one of 150 gives 116.
    return std::min(width + 1, kChipTextMax);
}

QSize QvPersonChip::sizeHint() const {
    int textHeight = QFontMetrics(chipNameFont()).height();
    if (m_detail)
        textHeight += QFontMetrics(chipDetailFont()).height();
    // With a text width of 101 the chip is 8 + 26 + 8 + 101 + 16 = 159 wide. Its height follows
    // the circle or the text lines, whichever is taller.
    return QSize(8 + kChipCircle + 8 + textWidth() + 16, 8 + std::max(kChipCircle, textHeight) + 8);
}

void QvPersonChip::paintEvent(QPaintEvent*) {
    // Must precede the painter below, because the panel is drawn with a painter of its own.
    paintPanel();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(8, (height() - kChipCircle) / 2.0, kChipCircle, kChipCircle);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qvColour(Colour::LightGrey));
    painter.drawEllipse(circle);
    painter.setPen(qvColour(Colour::Ink));
    qvDrawAvatarInitials(painter, circle, initials(), qvSizedFont(TextStyle::BodySmall, 10, 700));

    const int left = 8 + kChipCircle + 8;
    // Uses the text's own width unless the chip was made narrower than its hint; the result does
    // not go below 0.
    const int width = std::min(textWidth(), std::max(0, this->width() - left - 16));
    const QFontMetrics nameMetrics(chipNameFont());
    const QFontMetrics detailMetrics(chipDetailFont());
    const int textHeight = nameMetrics.height() + (m_detail ? detailMetrics.height() : 0);
    // Name and detail are centred as one block, so a chip without a detail has its name in the
    // middle.
    int top = (height() - textHeight) / 2;
    painter.setFont(chipNameFont());
    painter.drawText(QRect(left, top, width, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     nameMetrics.elidedText(m_name, Qt::ElideRight, width));
    if (m_detail) {
        top += nameMetrics.height();
        painter.setFont(chipDetailFont());
        painter.setPen(qvColour(Colour::Grey));
        painter.drawText(QRect(left, top, width, detailMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         detailMetrics.elidedText(*m_detail, Qt::ElideRight, width));
    }
}

// ---- QvPageHead

QvPageHead::QvPageHead(const QString& title, const std::optional<QString>& subtitle, QWidget* below,
                       const QList<QWidget*>& actions, std::function<void()> onBack, QWidget* parent)
    : QWidget(parent)
    , m_row(new QHBoxLayout(this))
    , m_backBox(new QWidget)
    , m_back(new QToolButton)
    , m_title(new QvElidedLabel(title))
    , m_subtitle(new QvClampedText)
    , m_actionsBox(new QWidget) {
    m_row->setSpacing(0);

    m_back->setObjectName(QStringLiteral("page-back"));
    m_back->setAutoRaise(true);
    m_back->setIcon(qvIcon(IconName::ArrowBack, qvColour(Colour::Ink), 24));
    m_back->setIconSize(QSize(24, 24));
    m_back->setToolTip(QStringLiteral("Back"));
    m_back->setAccessibleName(QStringLiteral("Back"));
    m_back->setCursor(Qt::PointingHandCursor);
    connect(m_back, &QToolButton::clicked, this, [this] {
        if (m_onBack)
            m_onBack();
    });
    // The button sits in a box so that hiding the box takes its spacing away too.
    auto* backLayout = new QVBoxLayout(m_backBox);
    backLayout->setSpacing(0);
    backLayout->addWidget(m_back);
    m_row->addWidget(m_backBox, 0, Qt::AlignBottom);

    // In a box of its own: an aligned layout is given its one-line height, a widget the
    // height its wrapped subtitle needs at the width it gets.
    auto* textsBox = new QWidget;
    auto* texts = new QVBoxLayout(textsBox);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    texts->addWidget(m_title);
    m_subtitle->setObjectName(QStringLiteral("page-subtitle"));
    m_subtitle->setFont(qvSizedFont(TextStyle::BodySmall, 12, 400));
    // The gap above the subtitle belongs to the subtitle's own margins, so it disappears when the
    // subtitle is hidden.
    m_subtitle->setContentsMargins(0, 8, 0, 0);
    texts->addWidget(m_subtitle);
    if (below != nullptr) {
        texts->addSpacing(8);
        texts->addWidget(below);
    }
    m_row->addWidget(textsBox, 1, Qt::AlignBottom);

    auto* flow = new QvFlowLayout(8, 8, m_actionsBox);
    flow->setContentsMargins(16, 0, 0, 0);
    m_row->addWidget(m_actionsBox, 0, Qt::AlignBottom);

    // The setters run once every box has its layout, since setActions() adds to the actions box's
    // layout. applyWidth() is called directly because resizeEvent() acts only when the compact
    // state changes.
    setSubtitle(subtitle);
    setActions(actions);
    setOnBack(std::move(onBack));
    applyWidth(qvIsCompact(this));
}

void QvPageHead::setTitle(const QString& title) {
    m_title->setText(title);
}

QString QvPageHead::title() const {
    return m_title->text();
}

void QvPageHead::setSubtitle(const std::optional<QString>& subtitle) {
    m_subtitle->setText(subtitle.value_or(QString()));
    m_subtitle->setVisible(subtitle.has_value());
}

void QvPageHead::setOnBack(std::function<void()> onBack) {
    m_onBack = std::move(onBack);
    // Without an action there is no back button, and the title moves to the page's edge.
    m_backBox->setVisible(static_cast<bool>(m_onBack));
}

// The head owns its actions and destroys the former ones at once, so the new list must not contain
// any of them. An empty list hides the box together with its left margin.
void QvPageHead::setActions(const QList<QWidget*>& actions) {
    // Hidden first, so that one holding the keyboard hands it to its successor of the same name.
    for (QWidget* old : std::as_const(m_actionList)) {
        old->hide();
        delete old;
    }
    m_actionList = actions;
    for (QWidget* action : actions)
        m_actionsBox->layout()->addWidget(action);
    m_actionsBox->setVisible(!actions.isEmpty());
}

void QvPageHead::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool compact = qvIsCompact(this);
    // Fonts and margins are set anew only when the width crosses between compact and wide, not at
    // every step of a resize.
    if (compact != m_compact)
        applyWidth(compact);
}

// Keeps all that depends on the width in one place: side margins of 16 or 24, the space round the
// back button, and a title of 18 or 22 pixels.
void QvPageHead::applyWidth(bool compact) {
    m_compact = compact;
    const int side = compact ? 16 : 24;
    m_row->setContentsMargins(side, 8, side, 20);
    m_backBox->layout()->setContentsMargins(0, 0, 8, compact ? 2 : 8);
    m_title->setFont(compact ? qvSizedFont(TextStyle::HeadlineSmall, 18, 600, -0.18)
                             : qvSizedFont(TextStyle::HeadlineSmall, 22, 600, -0.22));
}

QvSpinner::QvSpinner(int size, qreal pen, QWidget* parent)
    : QWidget(parent)
    , m_pen(pen) {
    setFixedSize(size, size);
    m_timer.setInterval(80);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
        // A step of 30 degrees every 80 milliseconds makes a full turn in 12 steps, just under a
        // second.
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void QvSpinner::showEvent(QShowEvent*) {
    // The timer runs only between show and hide, so a hidden spinner causes no wake-ups or
    // repaints.
    m_timer.start();
}

void QvSpinner::hideEvent(QHideEvent*) {
    m_timer.stop();
}

void QvSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(qvColour(Colour::Primary), m_pen);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // The stroke is centred on the arc, so the rectangle is drawn in by the pen's width and half a
    // pixel; otherwise the widget's edge would cut the stroke.
    const qreal inset = m_pen + 0.5;
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise; the minus sign makes the
    // spinner turn clockwise. The arc spans 270 degrees and leaves a quarter open, which makes the
    // turning visible.
    painter.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), -m_angle * 16, 270 * 16);
}

} // namespace qv::ui
