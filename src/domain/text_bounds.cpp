/*
 * Measures, checks and cleans text against the bound and character rules of its kind. textFault is
 * the strict path: it takes the stored form, tests the length, then looks for characters that
 * cannot be kept, and textFaultSentence words the result. typedText and printableText repair text
 * instead of refusing it, and check no length. The three share isHiddenCharacter, so a change
 * there shifts what is refused, dropped while typing and printed.
 */
#include "domain/text_bounds.h"

#include <QChar>

namespace qv::domain {

namespace {

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
// Stands for half of a broken surrogate pair while walking a text.
constexpr char32_t kBrokenPair = 0x110000;

bool isLineBreakOrTab(char32_t ch) {
    return ch == u'\t' || ch == u'\n' || ch == u'\r';
}

// Wider than isLineBreakOrTab: textFault refuses vertical tab, form feed and U+0085 even in free
// text, so typedText has to turn them into a line feed or space first.
bool isLineBreak(char32_t ch) {
    return ch == u'\n' || ch == u'\r' || ch == 0x2028 || ch == 0x2029 || ch == 0x85 || ch == 0x0B || ch == 0x0C;
}

// The line and paragraph separators: line breaks that free text may hold and a single line
// may not.
bool isSeparator(char32_t ch) {
    return ch == 0x2028 || ch == 0x2029;
}

// Calls visit(ch, at, units) for each character of text, a surrogate pair as one character
// of two units and half of a broken pair as kBrokenPair.
template <typename Visit> void forEachChar(const QString& text, Visit visit) {
    const qsizetype size = text.size();
    for (qsizetype at = 0; at < size; ++at) {
        const QChar unit = text.at(at);
        if (unit.isHighSurrogate() && at + 1 < size && text.at(at + 1).isLowSurrogate()) {
            // The visit comes before the index moves, so `at` is the high half and printableText
            // can copy both units from there.
            visit(QChar::surrogateToUcs4(unit, text.at(at + 1)), at, 2);
            ++at;
        } else if (unit.isSurrogate()) {
            visit(kBrokenPair, at, 1);
        } else {
            visit(char32_t(unit.unicode()), at, 1);
        }
    }
}

} // namespace

qsizetype mostCharsOf(TextKind kind) {
    switch (kind) {
    case TextKind::id:
        return kMostIdChars;
    case TextKind::name:
        return kMostNameChars;
    case TextKind::line:
        return kMostLineChars;
    case TextKind::text:
        return kMostTextChars;
    case TextKind::secret:
        return kMostSecretChars;
    }
    return kMostLineChars;
}

// Starts from the UTF-16 units and takes one off per whole pair: a letter followed by one pair is
// 3 units and gives 2. Half of a broken pair still counts as one.
qsizetype charCount(const QString& text) {
    qsizetype count = text.size();
    const qsizetype size = text.size();
    for (qsizetype at = 0; at + 1 < size; ++at) {
        if (text.at(at).isHighSurrogate() && text.at(at + 1).isLowSurrogate()) {
            --count;
            ++at;
        }
    }
    return count;
}

QString storedForm(const QString& text, TextKind kind) {
    return kind == TextKind::secret ? text : text.trimmed();
}

bool isHiddenCharacter(char32_t ch) {
    // The joiners are format characters themselves, so they must be let through before the
    // category test.
    if (ch == kZeroWidthJoiner || ch == kZeroWidthNonJoiner)
        return false;
    // Settled before the category lookup, because this value lies just past the last Unicode code
    // point.
    if (ch == kBrokenPair)
        return true;
    const QChar::Category category = QChar::category(ch);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

std::optional<TextFault> textFault(const QString& text, TextKind kind) {
    // Units are never fewer than characters, so counting is needed only when the units exceed the
    // bound: a name of 150 pairs has 300 units, but its 150 characters fit within 200.
    const QString stored = storedForm(text, kind);
    // A text far past its bound is refused before its characters are walked.
    if (stored.size() > mostCharsOf(kind) && charCount(stored) > mostCharsOf(kind))
        return TextFault::tooLong;
    if (kind == TextKind::secret)
        return std::nullopt;
    bool refused = false;
    forEachChar(stored, [&](char32_t ch, qsizetype, qsizetype) {
        if (kind == TextKind::text && (isLineBreakOrTab(ch) || isSeparator(ch)))
            return;
        // The separators have categories of their own, neither control nor format, so
        // isHiddenCharacter misses them and they are tested by name.
        if (isHiddenCharacter(ch) || isSeparator(ch))
            refused = true;
    });
    if (refused)
        return TextFault::controlCharacter;
    return std::nullopt;
}

QString textFaultSentence(TextFault fault, TextKind kind, const QString& label) {
    if (fault == TextFault::tooLong)
        return QStringLiteral("The %1 is too long: keep it to %2 characters.").arg(label).arg(mostCharsOf(kind));
    return QStringLiteral("The %1 holds characters that cannot be kept. Type it again.").arg(label);
}

QString typedText(const QString& text, FieldShape shape) {
    const bool multiLine = shape != FieldShape::line;
    QString out;
    out.reserve(text.size());
    const qsizetype size = text.size();
    for (qsizetype at = 0; at < size; ++at) {
        const QChar unit = text.at(at);
        const char16_t code = unit.unicode();
        if (code == u'\t') {
            out.append(shape == FieldShape::text ? QLatin1Char('\t') : QLatin1Char(' '));
        } else if (isLineBreak(code)) {
            // CR LF ends one line, as a lone CR or LF does.
            if (code == u'\r' && at + 1 < size && text.at(at + 1) == u'\n')
                ++at;
            out.append(multiLine ? QLatin1Char('\n') : QLatin1Char(' '));
        } else if (unit.isHighSurrogate() && at + 1 < size && text.at(at + 1).isLowSurrogate()) {
            if (!isHiddenCharacter(QChar::surrogateToUcs4(unit, text.at(at + 1))))
                out.append(text.mid(at, 2));
            // Skips the low half even when the pair was dropped; otherwise it would be read next
            // as a broken half.
            ++at;
        } else if (unit.isSurrogate()) {
            continue; // half of a broken pair: nothing to keep
        } else if (!isHiddenCharacter(code)) {
            out.append(unit);
        }
    }
    return out;
}

QString printableText(const QString& text) {
    QString out;
    out.reserve(text.size());
    forEachChar(text, [&out, &text](char32_t ch, qsizetype at, qsizetype units) {
        const QChar::Category category = ch == kBrokenPair ? QChar::Other_Format : QChar::category(ch);
        // Works character by character, so CR LF gives two spaces here, where typedText makes one
        // break of it.
        if (category == QChar::Other_Control || isSeparator(ch))
            out.append(QLatin1Char(' '));
        else if (!isHiddenCharacter(ch))
            out.append(QStringView(text).mid(at, units));
    });
    return out;
}

} // namespace qv::domain
