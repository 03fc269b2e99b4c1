/*
 * Turns icon names into glyph text, a sized font and painted icons. qvIcon first has the icon font
 * loaded and looked for, then paints the glyph from the table in the requested colour onto a
 * transparent pixmap. The table is read by position, so its rows must keep the enumeration's
 * order. Whether the font was found is decided once and kept for the rest of the run.
 */
#include "ui/icons.h"

#include "ui/logging.h"

#include "ui/enum_table.h"
#include "ui/theme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QtDebug>

#include <array>

namespace qv::ui {

namespace {

struct IconRow {
    IconName icon;
    char32_t codePoint; // the icon font's standard code point
};

constexpr std::array<IconRow, 46> kIcons{{
    {IconName::Add, 0xe145},
    {IconName::ArrowBack, 0xe5c4},
    {IconName::Cake, 0xe7e9},
    {IconName::Calendar, 0xe935},
    {IconName::Call, 0xe0b0},
    {IconName::Campaign, 0xef49},
    {IconName::Chat, 0xe0b7},
    {IconName::Check, 0xe5ca},
    {IconName::ChevronLeft, 0xe5cb},
    {IconName::ChevronRight, 0xe5cc},
    {IconName::Close, 0xe5cd},
    {IconName::CloudOff, 0xe2c1},
    {IconName::Copy, 0xe14d},
    {IconName::DeleteForever, 0xe92b},
    {IconName::Devices, 0xe1b1},
    {IconName::Description, 0xe873},
    {IconName::DomainAdd, 0xe7ee},
    {IconName::Download, 0xf090},
    {IconName::DragHandle, 0xe25d},
    {IconName::Edit, 0xe3c9},
    {IconName::EditNote, 0xe745},
    {IconName::Error, 0xe000},
    {IconName::ErrorOutline, 0xe001},
    {IconName::EventRepeat, 0xeb7b},
    {IconName::Expand, 0xe94f},
    {IconName::History, 0xe889},
    {IconName::Home, 0xe88a},
    {IconName::Info, 0xe88e},
    {IconName::Lock, 0xe897},
    {IconName::Logout, 0xe9ba},
    {IconName::ManageAccounts, 0xf02e},
    {IconName::MedicalServices, 0xf109},
    {IconName::MoreVert, 0xe5d4},
    {IconName::Pause, 0xe034},
    {IconName::Person, 0xe7fd},
    {IconName::PersonAdd, 0xe7fe},
    {IconName::PersonOff, 0xe510},
    {IconName::PrivacyTip, 0xf0dc},
    {IconName::Refresh, 0xe5d5},
    {IconName::Search, 0xe8b6},
    {IconName::Settings, 0xe8b8},
    {IconName::Visibility, 0xe8f4},
    {IconName::VisibilityOff, 0xe8f5},
    {IconName::Warning, 0xe002},
    {IconName::WarningAmber, 0xf083},
    {IconName::WifiOff, 0xe648},
}};

// The lookup indexes by enum value without comparing names, so a row out of place would draw
// another icon. A new last enumerator must be named here too.
static_assert(detail::rowsInEnumOrder(kIcons, &IconRow::icon, IconName::WifiOff),
              "the icon table follows the IconName enumeration");

bool iconFontPresent() {
    qvLoadFonts();
    // Asked only on the first call, so the fonts must be loaded before this line; a negative
    // answer stays.
    static const bool present = QFontDatabase::families().contains(QString::fromLatin1(kIconFontFamily));
    if (!present) {
        static bool warned = false;
        if (!warned)
            qCWarning(lcUi, "The icon font \"%s\" is not available; icons are left out.", kIconFontFamily);
        warned = true;
    }
    return present;
}

} // namespace

QString qvIconGlyph(IconName icon) {
    // ArrowBack has the value 1, so it reads the second row, 0xe5c4.
    const char32_t codePoint = kIcons[static_cast<std::size_t>(icon)].codePoint;
    return QString::fromUcs4(&codePoint, 1);
}

QFont qvIconFont(int pixelSize) {
    QFont font(QString::fromLatin1(kIconFontFamily));
    font.setPixelSize(pixelSize);
    // Keeps Qt from taking a missing glyph from another font.
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

QIcon qvIcon(IconName icon, const QColor& colour, int size) {
    // A size of zero or less returns before the font check, so it gives no warning.
    if (size <= 0 || !iconFontPresent())
        return QIcon();
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // Size 24 at ratio 2 allocates 48 by 48 device pixels; with the ratio set on the pixmap, the
    // drawing below still uses 24 by 24 coordinates.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are uninitialised until filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(qvIconFont(size));
    painter.setPen(colour);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, qvIconGlyph(icon));
    painter.end();
    return QIcon(pixmap);
}

} // namespace qv::ui
