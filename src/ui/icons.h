#pragma once

// The kit's icons: glyphs of the Material Icons font at their standard code points. No
// icon is drawn by hand.

#include <QColor>
#include <QIcon>
#include <QString>

namespace qv::ui {

// Where Debian's fonts-material-design-icons-iconfont puts the font.
inline constexpr const char* kIconFontPath =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
inline constexpr const char* kIconFontFamily = "Material Icons";

enum class IconName {
    Add,
    ArrowBack,
    Cake,
    Calendar,
    Call,
    Campaign, // the megaphone
    Chat,
    Check,
    ChevronLeft,
    ChevronRight,
    Close,
    CloudOff,
    Copy,
    DeleteForever,
    Devices,
    Description, // a document
    DomainAdd,   // a building with a plus sign
    Download,
    DragHandle,
    Edit,
    EditNote,
    Error,
    ErrorOutline,
    EventRepeat,
    Expand,
    History,
    Home,
    Info,
    Lock,
    Logout,
    ManageAccounts,  // a person with a gear
    MedicalServices, // a medical kit
    MoreVert,        // three dots: a row's menu
    Pause,
    Person,
    PersonAdd,
    PersonOff,
    PrivacyTip, // a shield
    Refresh,
    Search,
    Settings,
    Visibility,
    VisibilityOff,
    Warning,
    WarningAmber,
    WifiOff,
};

// The icon's glyph (one character of the icon font).
QString qvIconGlyph(IconName icon);
// The icon font at a pixel size.
QFont qvIconFont(int pixelSize);
// The icon drawn from its glyph in a colour, size by size pixels. Empty (with a warning
// when the font was not found) rather than a wrong picture.
QIcon qvIcon(IconName icon, const QColor& colour, int size);

} // namespace qv::ui
