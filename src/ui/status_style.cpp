/*
 * Looks a wire word up in one fixed table and turns the matching row into the colours and label of
 * a badge. A word without a row takes the grey pair and a label made from the word itself, so a
 * new word from the wire still shows something readable. The search is linear and nothing is
 * cached.
 */
#include "ui/status_style.h"

#include "ui/theme.h"

#include <array>

namespace qv::ui {

namespace {

// Colours stand as palette names, not as QColor, so the table can be constexpr; StatusStyle::of
// resolves them through qvColour at each lookup.
struct StatusRow {
    const char* wire;
    const char* label;
    Colour foreground;
    Colour background;
};

// Compared in this order; the first equal word wins.
constexpr std::array<StatusRow, 17> kStatuses{{
    {"WAITING", "Waiting", Colour::Amber, Colour::PaleAmber},
    {"CALLED", "Called", Colour::DeepBlue, Colour::PaleBlue},
    {"IN_CONSULT", "In consult", Colour::Teal, Colour::PaleTeal},
    {"COMPLETED", "Completed", Colour::Green, Colour::PaleGreen},
    {"SKIPPED", "Skipped", Colour::Grey, Colour::PaleGrey},
    {"CANCELLED", "Cancelled", Colour::Red, Colour::PaleRed},
    {"DRAFT", "Draft", Colour::Amber, Colour::PaleAmber},
    {"SIGNED", "Signed", Colour::Green, Colour::PaleGreen},
    {"OVERDUE", "Overdue", Colour::Amber, Colour::PaleAmber},
    {"TODAY", "Due today", Colour::DeepBlue, Colour::PaleBlue},
    {"UPCOMING", "Upcoming", Colour::Grey, Colour::PaleGrey},
    {"ATTENDED", "Attended", Colour::Green, Colour::PaleGreen},
    {"SUPER_ADMIN", "Super admin", Colour::DeepBlue, Colour::PaleBlue},
    {"DOCTOR", "Doctor", Colour::Grey, Colour::PaleGrey},
    {"PHARMACIST", "Pharmacist", Colour::Grey, Colour::PaleGrey},
    {"ACCOUNTANT", "Accountant", Colour::Grey, Colour::PaleGrey},
    {"RECEPTION", "Reception", Colour::Grey, Colour::PaleGrey},
}};

// A label for a word the table does not know: lower case, "_" as spaces, first letter
// upper case.
QString humaniseWire(const QString& wire) {
    // This has to come before label[0] below, which needs at least one character.
    if (wire.isEmpty())
        return QStringLiteral("Unknown");
    // "NOT_DONE" becomes "not done" here, then "Not done".
    QString label = wire.toLower().replace(QLatin1Char('_'), QLatin1Char(' '));
    label[0] = label[0].toUpper();
    return label;
}

} // namespace

StatusStyle StatusStyle::of(const QString& wire) {
    // Case counts: "waiting" does not match "WAITING" and falls through to the grey badge.
    for (const StatusRow& row : kStatuses)
        if (wire == QLatin1String(row.wire))
            return {qvColour(row.foreground), qvColour(row.background), QString::fromLatin1(row.label)};
    return {qvColour(Colour::Grey), qvColour(Colour::PaleGrey), humaniseWire(wire)};
}

} // namespace qv::ui
