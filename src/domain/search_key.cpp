#include "domain/search_key.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace qv::domain {

namespace {

constexpr char16_t kVirama = u'\u0D4D';
constexpr char16_t kZeroWidthNonJoiner = u'\u200C';
constexpr char16_t kZeroWidthJoiner = u'\u200D';

// The consonant an atomic Malayalam chillu stands for, or 0 for any other character.
char16_t chilluConsonant(char32_t c) {
    switch (c) {
    case U'\u0D54': // chillu m
        return u'\u0D2E';
    case U'\u0D55': // chillu y
        return u'\u0D2F';
    case U'\u0D56': // chillu lll
        return u'\u0D34';
    case U'\u0D7A': // chillu nn
        return u'\u0D23';
    case U'\u0D7B': // chillu n
        return u'\u0D28';
    case U'\u0D7C': // chillu rr
        return u'\u0D30';
    case U'\u0D7D': // chillu l
        return u'\u0D32';
    case U'\u0D7E': // chillu ll
        return u'\u0D33';
    case U'\u0D7F': // chillu k
        return u'\u0D15';
    default:
        return 0;
    }
}

char16_t asciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

bool isJoiner(char32_t c) {
    return c == kZeroWidthNonJoiner || c == kZeroWidthJoiner;
}

// The characters that fold to more than one, as Unicode's full case folding has them, left
// out of Qt's one-for-one folding. Only those that decomposition leaves whole: every other
// (a Greek letter with iota subscript, "ǰ") is already in parts that fold one by one.
struct Expanding {
    char16_t from;
    char16_t to[3];
};
constexpr Expanding kExpanding[] = {
    {u'\u00DF', {u's', u's'}},           // sharp s
    {u'\u0149', {u'\u02BC', u'n'}},      // n preceded by apostrophe
    {u'\u0587', {u'\u0565', u'\u0582'}}, // Armenian ligature ech yiwn
    {u'\u1E9A', {u'a', u'\u02BE'}},      // a with right half ring
    {u'\u1E9E', {u's', u's'}},           // capital sharp s
    {u'\uFB00', {u'f', u'f'}},           // ligature ff
    {u'\uFB01', {u'f', u'i'}},           // ligature fi
    {u'\uFB02', {u'f', u'l'}},           // ligature fl
    {u'\uFB03', {u'f', u'f', u'i'}},     // ligature ffi
    {u'\uFB04', {u'f', u'f', u'l'}},     // ligature ffl
    {u'\uFB05', {u's', u't'}},           // ligature long s t
    {u'\uFB06', {u's', u't'}},           // ligature st
    {u'\uFB13', {u'\u0574', u'\u0576'}}, // Armenian ligature men now
    {u'\uFB14', {u'\u0574', u'\u0565'}}, // Armenian ligature men ech
    {u'\uFB15', {u'\u0574', u'\u056B'}}, // Armenian ligature men ini
    {u'\uFB16', {u'\u057E', u'\u0576'}}, // Armenian ligature vew now
    {u'\uFB17', {u'\u0574', u'\u056D'}}, // Armenian ligature men xeh
};

const Expanding* expandingOf(char32_t c) {
    if (c < kExpanding[0].from || c > std::prev(std::end(kExpanding))->from)
        return nullptr;
    const auto at = std::lower_bound(std::begin(kExpanding), std::end(kExpanding), c,
                                     [](const Expanding& e, char32_t value) { return e.from < value; });
    return at != std::end(kExpanding) && at->from == c ? at : nullptr;
}

// Hebrew to Myanmar, the scripts of India among them: no letter there has a case.
bool caseless(char32_t c) {
    return c >= 0x0590 && c < 0x10A0;
}

// Whether case folding changes the character.
bool folds(char32_t c) {
    if (c < 0x80)
        return c >= U'A' && c <= U'Z';
    if (caseless(c))
        return false;
    return QChar::toCaseFolded(c) != c || expandingOf(c) != nullptr;
}

void append(QString& out, char32_t c) {
    if (QChar::requiresSurrogates(c)) {
        out.append(QChar(QChar::highSurrogate(c)));
        out.append(QChar(QChar::lowSurrogate(c)));
    } else {
        out.append(QChar(char16_t(c)));
    }
}

void appendFolded(QString& out, char32_t c) {
    if (c < 0x80 || caseless(c)) {
        out.append(QChar(asciiLower(char16_t(c))));
    } else if (const Expanding* e = expandingOf(c)) {
        for (const char16_t part : e->to) {
            if (part)
                out.append(QChar(part));
        }
    } else {
        append(out, QChar::toCaseFolded(c));
    }
}

// Walks a text by code point, a lone surrogate taken as it is.
template <typename Visit> void forEachCodePoint(const QString& text, Visit visit) {
    const qsizetype size = text.size();
    const QChar* data = text.constData();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = data[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < size && data[i + 1].isLowSurrogate()) {
            ++i;
            visit(QChar::surrogateToUcs4(unit, data[i].unicode()));
        } else {
            visit(char32_t(unit));
        }
    }
}

// An ASCII text lower-cased, trimmed, and each run of white space inside made one space.
QString asciiKey(const QString& text) {
    QString key(text.size(), Qt::Uninitialized);
    char16_t* const begin = reinterpret_cast<char16_t*>(key.data());
    char16_t* out = begin;
    bool blank = false;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (ch.isSpace()) {
            blank = out != begin;
            continue;
        }
        if (blank) {
            *out++ = u' ';
            blank = false;
        }
        *out++ = asciiLower(c);
    }
    key.truncate(out - begin);
    return key;
}

// The text with each atomic chillu spelled out and the joiners dropped, or nothing when it
// holds neither.
std::optional<QString> respelled(const QString& text) {
    const bool any = std::any_of(text.cbegin(), text.cend(),
                                 [](QChar ch) { return chilluConsonant(ch.unicode()) != 0 || isJoiner(ch.unicode()); });
    if (!any)
        return std::nullopt;
    QString spelled;
    spelled.reserve(text.size() + 4);
    for (const QChar ch : text) {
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
    return spelled;
}

// Whether a text in normal form D, without chillus or joiners, is its own key (ASCII always
// is in that form).
bool isOwnKey(const QString& decomposed) {
    bool own = true;
    bool blank = true; // at the start, a space would be one too many
    forEachCodePoint(decomposed, [&](char32_t c) {
        if (!own)
            return;
        if (QChar::isSpace(c)) {
            own = c == U' ' && !blank;
            blank = true;
            return;
        }
        blank = false;
        own = !folds(c);
    });
    return own && (!blank || decomposed.isEmpty());
}

} // namespace

QString searchKey(const QString& text) {
    // Most names are ASCII: no normal form, chillu or joiner can change them, and a name
    // without capitals, tabs or spare spaces is its own key.
    if (std::all_of(text.cbegin(), text.cend(), [](QChar ch) { return ch.unicode() < 0x80; }))
        return isOwnKey(text) ? text : asciiKey(text);

    QString decomposed = text.normalized(QString::NormalizationForm_D);
    // Dropping a joiner or spelling out a chillu can bring marks together out of their
    // canonical order: put in normal form D again.
    if (std::optional<QString> spelled = respelled(decomposed))
        decomposed = spelled->normalized(QString::NormalizationForm_D);
    if (isOwnKey(decomposed))
        return decomposed;
    // Folding leaves a decomposed text decomposed: the one mark it turns into a letter
    // (the Greek iota subscript) always comes last among the marks it stands with.
    QString key;
    key.reserve(decomposed.size() + 4);
    bool blank = false;
    forEachCodePoint(decomposed, [&](char32_t c) {
        if (QChar::isSpace(c)) {
            blank = !key.isEmpty();
            return;
        }
        if (blank) {
            key.append(QChar(u' '));
            blank = false;
        }
        appendFolded(key, c);
    });
    return key;
}

} // namespace qv::domain
