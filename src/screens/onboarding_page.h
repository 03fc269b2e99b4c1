#pragma once

// The frame the onboarding screens share: the brand band across the top of a white page that
// scrolls vertically, and under it a centred column whose top overlaps the band's lower edge.

#include <QString>

class QLabel;
class QWidget;

namespace qv::ui {
class QvBrandHeader;
}

namespace qv::screens {

inline constexpr int kBandOverlap = 28;

// The whole screen (desk, window, scrolling page) holding the band and the column; the column
// is at most maxWidth wide and 16 from the window's sides when narrower.
QWidget* onboardingPage(ui::QvBrandHeader* band, QWidget* column, int maxWidth);

// A label showing its text as given (never as rich text), wrapped.
QLabel* plainText(const QString& text, QWidget* parent = nullptr);

} // namespace qv::screens
