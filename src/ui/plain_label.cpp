/*
 * Creates plain-text labels; the overload that takes a font delegates to the other, so the text
 * format and wrapping are set in one place.
 */
#include "ui/plain_label.h"

#include <QFont>
#include <QLabel>

namespace qv::ui {

QLabel* qvPlainLabel(const QString& text, QWidget* parent, bool wrap) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

QLabel* qvPlainLabel(const QString& text, const QFont& font, QWidget* parent, bool wrap) {
    QLabel* label = qvPlainLabel(text, parent, wrap);
    label->setFont(font);
    return label;
}

} // namespace qv::ui
