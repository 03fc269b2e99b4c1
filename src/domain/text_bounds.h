#pragma once

// How long each kind of text the clinic stores may be, and which characters it may hold.
// Every bound lives here, so the desktop's services, the LAN's routes, the counter and the
// receipts agree on one rule. A text is trimmed first; its length is then counted in
// characters (code points), so a letter outside the Basic Multilingual Plane counts once.

#include <QString>

#include <optional>

namespace qv::domain {

enum class TextKind {
    id,     // an identifier as this program makes them (UUIDs, "dev-…" device ids)
    name,   // a person's or a device's name
    line,   // any other single line: a mobile number, a date, a mode, a medicine, a short word
    text,   // free text that may run over lines: an address, a remark, a note
    secret, // a password: any character, kept as typed, neither trimmed nor looked into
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

// The characters of a text: a surrogate pair counts once.
qsizetype charCount(const QString& text);

// The text as a kind stores it: trimmed, except a secret, which is kept as typed.
QString storedForm(const QString& text, TextKind kind);

// What is wrong with a text of that kind, if anything, once it is in its stored form.
enum class TextFault {
    tooLong,
    // A character that cannot be kept: any control character (C0 with NUL, DEL, C1), any
    // invisible format character (direction marks, embeddings, overrides and isolates, the
    // Arabic letter mark, zero-width space, byte-order mark, soft hyphen…), half of a broken
    // surrogate pair, and in a single line the line and paragraph separators. Free text
    // keeps tab and line breaks; every kind keeps the
    // zero-width joiner and non-joiner, which Indian scripts need to spell words.
    controlCharacter,
};
std::optional<TextFault> textFault(const QString& text, TextKind kind);

// The sentence that refuses a text with that fault; label names the field to staff.
QString textFaultSentence(TextFault fault, TextKind kind, const QString& label);

// True for a character no stored text keeps: control characters and invisible format
// characters (Unicode's Cc and Cf), except the two joiners.
bool isHiddenCharacter(char32_t ch);

// The shape of one of the desktop's own fields: one line; lines that are each one line (a
// prescription, a medicine a line); or free text.
enum class FieldShape { line, lines, text };

// Help for a person typing or pasting into one of the desktop's own fields, applied as they
// type so that a save is not refused for a character they cannot see. A line turns tabs and
// line breaks into spaces; lines keep their line breaks (a CR LF pair becomes one line feed)
// and turn tabs into spaces; free text keeps both. Every other character textFault refuses
// is dropped.
QString typedText(const QString& text, FieldShape shape);

// The text with every control character (tab and line breaks included) turned into a
// space and every invisible format character dropped, the two joiners kept: safe to send to
// a printer.
QString printableText(const QString& text);

} // namespace qv::domain
