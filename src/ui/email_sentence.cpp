#include "ui/email_sentence.h"

#include <QFontMetrics>
#include <QResizeEvent>

#include <algorithm>

namespace qv::ui {

namespace {

const QChar kWordJoiner(0x2060);     // no break on either side
const QChar kZeroWidthSpace(0x200B); // a break may fall here

// The text with a word joiner between every two characters: no line break inside it.
QString unbroken(const QString& text) {
    QString joined;
    joined.reserve(text.size() * 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        joined += text.at(i);
        // Not inside a surrogate pair, and not after the last character.
        if (i + 1 < text.size() && !text.at(i).isHighSurrogate())
            joined += kWordJoiner;
    }
    return joined;
}

} // namespace

QvEmailSentence::QvEmailSentence(QWidget* parent)
    : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

void QvEmailSentence::setSentence(const QString& before, const QString& address, const QString& after) {
    m_before = before;
    m_address = address;
    m_after = after;
    setAccessibleName(sentence());
    setText(shownFor(lineWidthFor(width())));
}

int QvEmailSentence::sideSpace() const {
    const QMargins margins = contentsMargins();
    return margins.left() + margins.right() + 2 * margin();
}

int QvEmailSentence::lineWidthFor(int width) const {
    return width - sideSpace();
}

QString QvEmailSentence::shownFor(int lineWidth) const {
    if (m_address.isEmpty())
        return sentence();
    // What must stay on the address's line: the punctuation that follows it up to the next space.
    const qsizetype space = m_after.indexOf(QLatin1Char(' '));
    const QString tail = m_after.left(space < 0 ? m_after.size() : space);
    const qsizetype at = m_address.lastIndexOf(QLatin1Char('@'));
    const bool fits = fontMetrics().horizontalAdvance(m_address + tail) <= lineWidth;
    if (fits || at <= 0)
        return m_before + unbroken(m_address) + m_after;
    return m_before + unbroken(m_address.left(at + 1)) + kZeroWidthSpace + unbroken(m_address.mid(at + 1)) + m_after;
}

int QvEmailSentence::heightForWidth(int width) const {
    const QString shown = shownFor(lineWidthFor(width));
    if (shown == text())
        return QLabel::heightForWidth(width);
    // The other form of the text would be shown at that width: measure that one.
    const QMargins margins = contentsMargins();
    const QRect lines = fontMetrics().boundingRect(QRect(0, 0, lineWidthFor(width), QWIDGETSIZE_MAX),
                                                   int(alignment()) | Qt::TextWordWrap, shown);
    return lines.height() + margins.top() + margins.bottom() + 2 * margin();
}

QSize QvEmailSentence::minimumSizeHint() const {
    QSize least = QLabel::minimumSizeHint();
    if (m_address.isEmpty())
        return least;
    // In a line of no width the address is broken after its "@": its widest piece (or the
    // sentence's widest word) is the least width.
    const QRect widest = fontMetrics().boundingRect(QRect(0, 0, 1, QWIDGETSIZE_MAX), Qt::TextWordWrap, shownFor(0));
    least.setWidth(std::min(least.width(), widest.width() + sideSpace()));
    return least;
}

void QvEmailSentence::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // Only when the address starts or stops fitting on a line of its own.
    const QString shown = shownFor(lineWidthFor(event->size().width()));
    if (shown != text())
        setText(shown);
}

} // namespace qv::ui
