#include "domain/search_key.h"

#include <algorithm>
#include <utility>

namespace qv::domain {

namespace {

constexpr char16_t kVirama = u'\u0D4D';
constexpr char16_t kZeroWidthNonJoiner = u'\u200C';
constexpr char16_t kZeroWidthJoiner = u'\u200D';

// The consonant an atomic Malayalam chillu stands for, or 0 for any other character.
char16_t chilluConsonant(char16_t c) {
    switch (c) {
    case u'\u0D54': // chillu m
        return u'\u0D2E';
    case u'\u0D55': // chillu y
        return u'\u0D2F';
    case u'\u0D56': // chillu lll
        return u'\u0D34';
    case u'\u0D7A': // chillu nn
        return u'\u0D23';
    case u'\u0D7B': // chillu n
        return u'\u0D28';
    case u'\u0D7C': // chillu rr
        return u'\u0D30';
    case u'\u0D7D': // chillu l
        return u'\u0D32';
    case u'\u0D7E': // chillu ll
        return u'\u0D33';
    case u'\u0D7F': // chillu k
        return u'\u0D15';
    default:
        return 0;
    }
}

bool isJoiner(char16_t c) {
    return c == kZeroWidthNonJoiner || c == kZeroWidthJoiner;
}

} // namespace

QString searchKey(const QString& text) {
    // Most names are ASCII: no normal form, chillu or joiner can change them, and a name
    // without capitals is its own key.
    bool ascii = true;
    bool upper = false;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        upper = upper || (c >= u'A' && c <= u'Z');
    }
    if (ascii) {
        if (!upper)
            return text;
        QString lower(text.size(), Qt::Uninitialized);
        char16_t* out = reinterpret_cast<char16_t*>(lower.data());
        for (const QChar ch : text) {
            const char16_t c = ch.unicode();
            *out++ = c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
        }
        return lower;
    }

    QString composed = text.normalized(QString::NormalizationForm_C);
    const bool rewrite = std::any_of(composed.cbegin(), composed.cend(), [](QChar ch) {
        return chilluConsonant(ch.unicode()) != 0 || isJoiner(ch.unicode());
    });
    if (rewrite) {
        QString spelled;
        spelled.reserve(composed.size() + 4);
        for (const QChar ch : std::as_const(composed)) {
            const char16_t c = ch.unicode();
            if (isJoiner(c))
                continue;
            if (const char16_t consonant = chilluConsonant(c)) {
                spelled.append(QChar(consonant));
                spelled.append(QChar(kVirama));
            } else {
                spelled.append(ch);
            }
        }
        composed = std::move(spelled);
    }
    return std::move(composed).toLower();
}

} // namespace qv::domain
