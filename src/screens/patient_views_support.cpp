/*
 * Starts coroutine tasks whose failures reach the user, and builds small widgets. The label keeps
 * the uncut text in m_full and derives what it shows from it. Both setFullText and resizeEvent go
 * through apply, which takes the cut from clampFor and sets text and tooltip. heightForWidth asks
 * the same clampFor, so the height given for a cut text follows the same line count as the text
 * shown at that width.
 */
#include "screens/patient_views_support.h"

#include "async/start.h"
#include "ui/human_error.h"
#include "ui/navigator.h"
#include "ui/text_format.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QTextDocument>
#include <QTextLayout>

namespace qv::screens {

void startGuarded(QWidget* owner, QCoro::Task<void> task, const QString& doing) {
    // With a null owner, or once the navigator has been destroyed, this pointer is null and the
    // failure is dropped without a message.
    QPointer<ui::QvNavigator> nav(owner != nullptr ? ui::QvNavigator::of(owner) : nullptr);
    async::start(std::move(task), [nav, doing](std::exception_ptr error) {
        if (nav)
            nav->showSnackBar(ui::humanError(error, doing));
    });
}

QString plainToolTip(const QString& text) {
    return ui::qvPlainToolTip(text);
}

QWidget* busyIndicator(QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("progress"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 24, 0, 24);
    auto* bar = new QProgressBar;
    // An equal minimum and maximum of 0 make Qt draw a moving busy bar instead of a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(160, 4);
    row->addStretch(1);
    row->addWidget(bar);
    row->addStretch(1);
    return box;
}

// A limit below 1 is raised to 1, because clampFor needs a last permitted line to cut.
ClampedLabel::ClampedLabel(int maxLines, bool tooltipWhenCut, QWidget* parent)
    : QLabel(parent)
    , m_maxLines(qMax(1, maxLines))
    , m_tooltipWhenCut(tooltipWhenCut) {
    // QLabel would otherwise guess at rich text, and the characters measured in clampFor would not
    // be those drawn.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedLabel::setFullText(const QString& text) {
    // The label's own text is null until first set, so a first call with an empty text still gets
    // through to apply.
    if (text == m_full && !QLabel::text().isNull())
        return;
    m_full = text;
    apply(width() > 0 ? width() : 0);
}

ClampedLabel::Clamp ClampedLabel::clampFor(int width) const {
    Clamp clamp{m_full, 0, false};
    if (width <= 0 || m_full.isEmpty())
        return clamp;
    // QTextLayout breaks lines only at line separators, not at "\n"; same length, same indices.
    QString laid = m_full;
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laid, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    int cutStart = -1;
    int cutLength = 0;
    bool more = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // The line past the limit is created only to learn that text remains. With a limit of 2, a
        // text of exactly two lines stays whole; a third line sets more, and the count stays 2.
        if (lines == m_maxLines) {
            more = true;
            break;
        }
        ++lines;
        if (lines == m_maxLines) {
            cutStart = line.textStart();
            cutLength = line.textLength();
        }
    }
    layout.endLayout();
    clamp.lines = lines;
    if (!more)
        return clamp;
    const QFontMetricsF metrics(font());
    const QString ellipsis(QChar(0x2026));
    QString last = m_full.mid(cutStart, cutLength);
    // Trailing spaces and line breaks go first, so the ellipsis sits against a word; then
    // characters go until it fits. In a very narrow label the ellipsis may stand alone.
    while (!last.isEmpty() && (last.back().isSpace() || metrics.horizontalAdvance(last + ellipsis) > width))
        last.chop(1);
    clamp.text = m_full.left(cutStart) + last + ellipsis;
    clamp.cut = true;
    return clamp;
}

void ClampedLabel::apply(int width) {
    const Clamp clamp = clampFor(width);
    m_clamped = clamp.cut;
    if (QLabel::text() != clamp.text || QLabel::text().isNull())
        setText(clamp.text);
    if (m_tooltipWhenCut)
        setToolTip(clamp.cut ? plainToolTip(m_full) : QString());
}

int ClampedLabel::heightForWidth(int width) const {
    const Clamp clamp = clampFor(width);
    if (!clamp.cut)
        return QLabel::heightForWidth(width);
    const QMargins m = contentsMargins();
    // Three lines at a spacing of 16 with no margins give 48.
    return clamp.lines * QFontMetrics(font()).lineSpacing() + m.top() + m.bottom() + 2 * margin();
}

// The zero width lets a layout shrink the label below its longest word.
QSize ClampedLabel::minimumSizeHint() const {
    return QSize(0, QFontMetrics(font()).lineSpacing());
}

void ClampedLabel::resizeEvent(QResizeEvent* event) {
    // Cutting starts from m_full again, so a widened label gets its words back.
    apply(width());
    QLabel::resizeEvent(event);
}

} // namespace qv::screens
