#pragma once

// How long each kind of text taken from outside may be, and which characters it may hold.
// Every bound lives here, so the routes, the counter and the receipts agree on one rule.
// Lengths count UTF-16 code units (QString::size()).

#include <QString>

#include <optional>

namespace qv::domain {

enum class TextKind {
    id,     // an identifier as this program makes them (UUIDs, "dev-…" device ids)
    name,   // a person's or a device's name
    line,   // any other single line: a mobile number, a date, a mode, a short word
    text,   // free text that may run over lines: an address, a remark, a note
    secret, // a password: any character, kept as typed
};

inline constexpr qsizetype kMostIdChars = 64;
inline constexpr qsizetype kMostNameChars = 200;
inline constexpr qsizetype kMostLineChars = 300;
inline constexpr qsizetype kMostTextChars = 4000;
inline constexpr qsizetype kMostSecretChars = 1024;
// A bill's remarks grow by one remark at a time; all of them together stay within this, so
// the bill's row stays small enough to sync.
inline constexpr qsizetype kMostBillRemarksChars = 5 * kMostTextChars;

// The most characters a text of that kind may hold.
qsizetype mostCharsOf(TextKind kind);

// What is wrong with a text of that kind, if anything.
enum class TextFault {
    tooLong,
    // A control character: any C0 (NUL included), DEL or C1 character, and the invisible
    // direction overrides and isolates that turn printed text around. Free text keeps tab
    // and line breaks; a secret is not looked at.
    controlCharacter,
};
std::optional<TextFault> textFault(const QString& text, TextKind kind);

// The text with every control character (tab and line breaks included) turned into a
// space and every direction override or isolate dropped: safe to send to a printer.
QString printableText(const QString& text);

} // namespace qv::domain
