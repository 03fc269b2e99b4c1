#pragma once

// The kit's look: the fixed palette, the Poppins text styles, the application palette and
// style sheet, and the narrow-layout test that every screen and component asks.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;
class QWidget;

namespace qv::ui {

// The palette's colours; the first word of each is how the screens refer to it.
enum class Colour {
    Ink,
    Hairline,
    FaintLine,
    Primary,
    PaleBlue,
    DeepBlue,
    Teal,
    PaleTeal,
    Amber,
    PaleAmber,
    Red,
    PaleRed,
    Green,
    PaleGreen,
    Grey,
    PaleGrey,
    LightGrey,
    Outline,
    WhatsAppGreen,
    ReminderOrange,
    PaleOrange,
    MarkTeal,
    White,
};

// 0xAARRGGBB of a palette colour.
quint32 qvArgb(Colour colour);
QColor qvColour(Colour colour);
// The colour as the style sheet reads it: "#AARRGGBB" (alpha first, as QColor parses it).
QString qvCssColour(Colour colour);

// The named text styles of the theme.
enum class TextStyle {
    HeadlineSmall, // 20, weight 700, letter spacing -0.4
    TitleMedium,   // 15, weight 600
    BodyLarge,     // 15
    BodyMedium,    // 15
    BodySmall,     // 13
    LabelLarge,    // 14, weight 600: buttons
    LabelSmall,    // 12, weight 700, letter spacing +0.7: section headings
    Hint,          // 15, italic: hints inside text inputs
};

// Family name of the kit's typeface.
inline constexpr const char* kFontFamily = "Poppins";
// The width of the kit's scroll bars (a thin thumb without arrows).
inline constexpr int kScrollBarWidth = 10;

// Registers the kit's fonts with the application (Poppins from the kit's resources, the
// icon font from the system); later calls do nothing. Needs a QGuiApplication. A missing
// font is a warning, never a failure. Text in a script Poppins lacks (Tamil, Malayalam,
// Bengali…) is drawn in the system's font for that script; Qt's note that it first tried
// Poppins for it is kept out of the log.
void qvLoadFonts();

// The font of a named text style: pixel size, numeric weight and absolute letter spacing.
QFont qvFont(TextStyle style);

struct Theme {
    QFont font; // the application font (body medium)
    QPalette palette;
    QString styleSheet; // buttons by their "variant" property ("outlined", "text"), text inputs
};

// The application theme. Loads the fonts first.
Theme qvTheme();

// Installs qvTheme() as the application's font, palette and style sheet, shows the hints of
// empty line inputs in italic, keeps the focused field of a scrolling page in view
// (qvKeepFocusInView), leaves the keyboard to controls only (qvKeepFocusOnControls) and rings
// the control that has it (qvMarkFocus).
void qvInstallTheme(QApplication& app);

// The narrow-layout test: true below 600 logical pixels, false at 600 and above and for a
// width that is not a number.
bool qvIsCompactWidth(double width);
// qvIsCompactWidth of the width of the widget's window; false without a widget.
bool qvIsCompact(const QWidget* widget);

} // namespace qv::ui
