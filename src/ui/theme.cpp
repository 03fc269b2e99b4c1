#include "ui/theme.h"

#include "ui/logging.h"

#include "ui/enum_table.h"
#include "ui/focus_mark.h"
#include "ui/focus_order.h"
#include "ui/icons.h"
#include "ui/in_view.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QLineEdit>
#include <QWidget>
#include <QtDebug>

#include <array>
#include <cmath>
#include <cstdio>

// Resource initialisers live in the global namespace.
static void initKitFontResources() {
    Q_INIT_RESOURCE(qv_ui_fonts);
}

namespace qv::ui {

namespace {

struct ColourRow {
    Colour colour;
    quint32 argb;
};

// The one table of the palette, in the enumeration's order.
constexpr std::array<ColourRow, 23> kColours{{
    {Colour::Ink, 0xFF050419},           {Colour::Hairline, 0x2E050419},
    {Colour::FaintLine, 0x14101420},     {Colour::Primary, 0xFF0558EE},
    {Colour::PaleBlue, 0xFFEDF2FF},      {Colour::DeepBlue, 0xFF0A46C8},
    {Colour::Teal, 0xFF0A6B69},          {Colour::PaleTeal, 0xFFE8FDFC},
    {Colour::Amber, 0xFF9A6206},         {Colour::PaleAmber, 0xFFFDF3E0},
    {Colour::Red, 0xFFC02718},           {Colour::PaleRed, 0xFFFDECEA},
    {Colour::Green, 0xFF157F4F},         {Colour::PaleGreen, 0xFFE6F6EC},
    {Colour::Grey, 0xFF5A6478},          {Colour::PaleGrey, 0xFFE5E8EF},
    {Colour::LightGrey, 0xFFF2F2F2},     {Colour::Outline, 0xFF78829A},
    {Colour::WhatsAppGreen, 0xFF1FA855}, {Colour::ReminderOrange, 0xFFF0A050},
    {Colour::PaleOrange, 0xFFFFE6CC},    {Colour::MarkTeal, 0xFF14CFC6},
    {Colour::White, 0xFFFFFFFF},
}};

static_assert(detail::rowsInEnumOrder(kColours, &ColourRow::colour, Colour::White),
              "the palette table follows the Colour enumeration");

struct TextStyleRow {
    TextStyle style;
    int pixelSize;
    int weight;
    double letterSpacing; // absolute, in pixels
    bool italic;
};

constexpr std::array<TextStyleRow, 8> kTextStyles{{
    {TextStyle::HeadlineSmall, 20, 700, -0.4, false},
    {TextStyle::TitleMedium, 15, 600, 0, false},
    {TextStyle::BodyLarge, 15, 400, 0, false},
    {TextStyle::BodyMedium, 15, 400, 0, false},
    {TextStyle::BodySmall, 13, 400, 0, false},
    {TextStyle::LabelLarge, 14, 600, 0, false},
    {TextStyle::LabelSmall, 12, 700, 0.7, false},
    {TextStyle::Hint, 15, 400, 0, true},
}};

static_assert(detail::rowsInEnumOrder(kTextStyles, &TextStyleRow::style, TextStyle::Hint),
              "the text style table follows the TextStyle enumeration");

const char* const kPoppinsFiles[] = {
    ":/qv/fonts/Poppins_400Regular.ttf", ":/qv/fonts/Poppins_400Regular_Italic.ttf",
    ":/qv/fonts/Poppins_500Medium.ttf",  ":/qv/fonts/Poppins_600SemiBold.ttf",
    ":/qv/fonts/Poppins_700Bold.ttf",    ":/qv/fonts/Poppins_800ExtraBold.ttf",
};

// Qt asks the kit's typeface first for every script, and Poppins has layout tables for Latin
// and Devanagari only: for a name in Tamil, Bengali or any other script of India, Qt says
// once per size and weight that the tables are missing, then takes the script's own font
// (Noto, which scripts/setup installs) as it should. Those lines alone are dropped; the same
// line about any other font still says that a script has no font at all.
QtMessageHandler g_nextHandler = nullptr;

bool isKitFontFallThrough(const QString& message) {
    static const QString expected =
        QStringLiteral("OpenType support missing for \"%1\"").arg(QLatin1String(kFontFamily));
    return message.trimmed().startsWith(expected);
}

void dropKitFontFallThrough(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && isKitFontFallThrough(message))
        return;
    if (g_nextHandler != nullptr)
        g_nextHandler(type, context, message);
    else
        std::fputs(qPrintable(qFormatLogMessage(type, context, message) + QLatin1Char('\n')), stderr);
}

void addFont(const QString& path) {
    if (QFontDatabase::addApplicationFont(path) < 0)
        qCWarning(lcUi, "The font %s could not be loaded; text falls back to the system font.", qPrintable(path));
}

// Empty line inputs show their hint in italic; typed text is upright.
class HintStyler : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish) {
            if (auto* edit = qobject_cast<QLineEdit*>(watched); edit && !edit->property("qvHintStyled").toBool()) {
                edit->setProperty("qvHintStyled", true);
                QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] { styleHint(edit); });
                styleHint(edit);
            }
        }
        return false;
    }

private:
    static void styleHint(QLineEdit* edit) {
        const bool italic = edit->text().isEmpty() && !edit->placeholderText().isEmpty();
        if (edit->font().italic() != italic) {
            QFont font = edit->font();
            font.setItalic(italic);
            edit->setFont(font);
        }
    }
};

QString fontCss(TextStyle style) {
    const TextStyleRow& row = kTextStyles[static_cast<std::size_t>(style)];
    return QStringLiteral("font-size: %1px; font-weight: %2;").arg(row.pixelSize).arg(row.weight);
}

QString styleSheet() {
    const auto c = [](Colour colour) { return qvCssColour(colour); };
    QString css;
    // Every button has a 1-px border (filled ones in their own colour), so all are 44 high.
    // The focus is marked by a ring round the whole button (qvMarkFocus), not by the
    // style's rectangle round its text.
    css += QStringLiteral("QPushButton { %1 min-height: 42px; padding: 0px 16px; border-radius: 4px;"
                          " border: 1px solid %2; background-color: %2; color: %3; outline: none; }\n")
               .arg(fontCss(TextStyle::LabelLarge), c(Colour::Primary), c(Colour::White));
    css += QStringLiteral("QPushButton:hover { background-color: #FF1A66F0; border-color: #FF1A66F0; }\n"
                          "QPushButton:pressed { background-color: %1; border-color: %1; }\n")
               .arg(c(Colour::DeepBlue));
    css += QStringLiteral("QPushButton:disabled { background-color: #1F050419; border-color: #00000000;"
                          " color: #61050419; }\n");
    css += QStringLiteral("QPushButton[variant=\"outlined\"] { background-color: #00000000; color: %1;"
                          " border: 1px solid %2; }\n"
                          "QPushButton[variant=\"outlined\"]:hover { background-color: #0A050419; }\n"
                          "QPushButton[variant=\"outlined\"]:pressed { background-color: #1F050419; }\n"
                          "QPushButton[variant=\"outlined\"]:disabled { color: #61050419; border-color: #1F050419; }\n")
               .arg(c(Colour::Ink), c(Colour::Hairline));
    // A button that removes or erases: red, its border too, so that no blue frame round it
    // looks like the keyboard's mark.
    css += QStringLiteral(
               "QPushButton[variant=\"danger\"] { background-color: %1; border-color: %1; color: %2; }\n"
               "QPushButton[variant=\"danger\"]:hover { background-color: #FFA82214; border-color: #FFA82214; }\n"
               "QPushButton[variant=\"danger\"]:pressed { background-color: #FF8E1C10; border-color: #FF8E1C10; }\n"
               "QPushButton[variant=\"danger\"]:disabled { background-color: #61C02718; border-color: #00000000;"
               " color: #FFFFFFFF; }\n")
               .arg(c(Colour::Red), c(Colour::White));
    css += QStringLiteral("QPushButton[variant=\"text\"] { background-color: #00000000; color: %1;"
                          " border: 1px solid #00000000; padding: 0px 11px; }\n"
                          "QPushButton[variant=\"text\"]:hover { background-color: #140558EE; }\n"
                          "QPushButton[variant=\"text\"]:pressed { background-color: #290558EE; }\n"
                          "QPushButton[variant=\"text\"]:disabled { color: #61050419; }\n")
               .arg(c(Colour::Primary));
    // The focused border is 2 px: one pixel less padding keeps the text in place.
    const QString inputs = QStringLiteral("QLineEdit, QTextEdit, QPlainTextEdit");
    css += QStringLiteral("%1 { background-color: %2; color: %3; border: 1px solid %4; border-radius: 3px;"
                          " padding: 11px; selection-background-color: %5; selection-color: %2; }\n")
               .arg(inputs, c(Colour::White), c(Colour::Ink), c(Colour::Hairline), c(Colour::Primary));
    // A required field's outline is 1.5 px, drawn as 2 px (the style sheet rounds to whole
    // pixels); a field with an error is outlined in red.
    // A text box with an error is outlined in red as a line is.
    css += QStringLiteral("QLineEdit[required=\"true\"] { border: 2px solid %1; padding: 10px; }\n"
                          "QLineEdit[error=\"true\"], QTextEdit[error=\"true\"], QPlainTextEdit[error=\"true\"]"
                          " { border: 2px solid %2; padding: 10px; }\n")
               .arg(c(Colour::Primary), c(Colour::Red));
    css += QStringLiteral("QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border: 2px solid %1;"
                          " padding: 10px; }\n")
               .arg(c(Colour::Primary));
    // Focus does not hide an error: the red outline stays while the field is being corrected.
    css += QStringLiteral("QLineEdit[error=\"true\"]:focus, QTextEdit[error=\"true\"]:focus,"
                          " QPlainTextEdit[error=\"true\"]:focus { border: 2px solid %1; padding: 10px; }\n")
               .arg(c(Colour::Red));
    css += QStringLiteral("QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled { color: #61050419;"
                          " border-color: #1F050419; }\n");
    // Scroll bars: a thin rounded thumb on the page's own background, without arrows.
    css += QStringLiteral("QScrollBar:vertical { width: %1px; margin: 0px; border: none; background: #00000000; }\n"
                          "QScrollBar:horizontal { height: %1px; margin: 0px; border: none; background: #00000000; }\n"
                          "QScrollBar::handle { background: %2; border-radius: 3px; margin: 2px; }\n"
                          "QScrollBar::handle:vertical { min-height: 32px; }\n"
                          "QScrollBar::handle:horizontal { min-width: 32px; }\n"
                          "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %3; }\n"
                          "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none;"
                          " background: none; }\n"
                          "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
               .arg(kScrollBarWidth)
               .arg(QStringLiteral("#52050419"), c(Colour::Outline));
    return css;
}

QPalette palette() {
    QPalette p;
    const QColor white = qvColour(Colour::White);
    const QColor ink = qvColour(Colour::Ink);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor text = group == QPalette::Disabled ? QColor::fromRgba(0x61050419) : ink;
        p.setColor(group, QPalette::Window, white);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, white);
        p.setColor(group, QPalette::AlternateBase, qvColour(Colour::LightGrey));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, ink);
        p.setColor(group, QPalette::Button, white);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, white);
        p.setColor(group, QPalette::Highlight, qvColour(Colour::Primary));
        p.setColor(group, QPalette::HighlightedText, white);
        p.setColor(group, QPalette::Link, qvColour(Colour::Primary));
        p.setColor(group, QPalette::LinkVisited, qvColour(Colour::DeepBlue));
        p.setColor(group, QPalette::ToolTipBase, ink);
        p.setColor(group, QPalette::ToolTipText, white);
        p.setColor(group, QPalette::Light, white);
        p.setColor(group, QPalette::Midlight, qvColour(Colour::LightGrey));
        p.setColor(group, QPalette::Mid, qvColour(Colour::PaleGrey));
        p.setColor(group, QPalette::Dark, qvColour(Colour::Outline));
        p.setColor(group, QPalette::Shadow, ink);
    }
    return p;
}

} // namespace

quint32 qvArgb(Colour colour) {
    return kColours[static_cast<std::size_t>(colour)].argb;
}

QColor qvColour(Colour colour) {
    return QColor::fromRgba(qvArgb(colour));
}

QString qvCssColour(Colour colour) {
    return QStringLiteral("#%1").arg(qvArgb(colour), 8, 16, QLatin1Char('0')).toUpper();
}

void qvLoadFonts() {
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    g_nextHandler = qInstallMessageHandler(dropKitFontFallThrough);
    initKitFontResources();
    for (const char* file : kPoppinsFiles)
        addFont(QString::fromLatin1(file));
    const QString iconFont = QString::fromLatin1(kIconFontPath);
    if (QFile::exists(iconFont))
        addFont(iconFont);
    else
        qCWarning(lcUi,
                  "The icon font %s is missing; icons are left out (install fonts-material-design-icons-iconfont).",
                  kIconFontPath);
}

QFont qvFont(TextStyle style) {
    const TextStyleRow& row = kTextStyles[static_cast<std::size_t>(style)];
    QFont font(QString::fromLatin1(kFontFamily));
    font.setPixelSize(row.pixelSize);
    font.setWeight(static_cast<QFont::Weight>(row.weight));
    font.setItalic(row.italic);
    if (row.letterSpacing != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, row.letterSpacing);
    return font;
}

Theme qvTheme() {
    qvLoadFonts();
    return Theme{qvFont(TextStyle::BodyMedium), palette(), styleSheet()};
}

void qvInstallTheme(QApplication& app) {
    const Theme theme = qvTheme();
    QApplication::setFont(theme.font);
    QApplication::setPalette(theme.palette);
    app.setStyleSheet(theme.styleSheet);
    app.installEventFilter(new HintStyler(&app));
    qvKeepFocusInView(app);
    qvKeepFocusOnControls(app);
    qvMarkFocus(app);
}

bool qvIsCompactWidth(double width) {
    return !std::isnan(width) && width < 600;
}

bool qvIsCompact(const QWidget* widget) {
    return widget != nullptr && qvIsCompactWidth(widget->window()->width());
}

} // namespace qv::ui
