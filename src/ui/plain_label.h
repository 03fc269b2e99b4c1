#pragma once

// The label every screen shows a stored text in (names, labels, notes, complaints, device
// names): QLabel guesses rich text by default, so this one is set to plain text.

#include <QString>

class QFont;
class QLabel;
class QWidget;

namespace qv::ui {

// The text as written, in the label's default font; wrapping when asked.
QLabel* qvPlainLabel(const QString& text, QWidget* parent = nullptr, bool wrap = false);
// The same in the font.
QLabel* qvPlainLabel(const QString& text, const QFont& font, QWidget* parent = nullptr, bool wrap = false);

} // namespace qv::ui
