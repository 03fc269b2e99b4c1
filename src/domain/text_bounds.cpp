#include "domain/text_bounds.h"

namespace qv::domain {

namespace {

bool isControl(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

// Left-to-right and right-to-left embeddings and overrides, their end, and the isolates.
bool isDirectionControl(char16_t unit) {
    return (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
}

bool isLineBreakOrTab(char16_t unit) {
    return unit == u'\t' || unit == u'\n' || unit == u'\r';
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

std::optional<TextFault> textFault(const QString& text, TextKind kind) {
    if (text.size() > mostCharsOf(kind))
        return TextFault::tooLong;
    if (kind == TextKind::secret)
        return std::nullopt;
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (kind == TextKind::text && isLineBreakOrTab(unit))
            continue;
        if (isControl(unit) || isDirectionControl(unit))
            return TextFault::controlCharacter;
    }
    return std::nullopt;
}

QString printableText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (isDirectionControl(unit))
            continue;
        out.append(isControl(unit) ? QChar(u' ') : ch);
    }
    return out;
}

} // namespace qv::domain
