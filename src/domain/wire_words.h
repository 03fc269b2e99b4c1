#pragma once

// The names of a value enumeration, written once as a table of rows in index order: the
// upper-case word that storage and the wire carry, the member name of the diagnostic form
// ("TokenStatus.inConsult") and, for values shown to people, a label. Every enumeration
// maps its words through the same lookups, so the reading back is exact everywhere: the
// text must equal a wire word to the letter, and an unknown word gives nothing.
//
// Included by the domain's source files only; the headers keep their own small interfaces.

#include <QLatin1String>
#include <QList>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>

namespace qv::domain {

// E is a scoped enumeration, or a small value class whose value() is a plain enumeration.
template <typename E> struct WireRow {
    E value;
    const char* wire;
    const char* member;
    const char* label = nullptr; // only where the values are shown to people
};

namespace wire_words_detail {

template <typename E> constexpr std::size_t indexOf(E value) {
    if constexpr (std::is_enum_v<E>)
        return static_cast<std::size_t>(value);
    else
        return static_cast<std::size_t>(value.value());
}

constexpr bool sameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr bool isWireWord(const char* word) {
    if (word == nullptr || *word == '\0')
        return false;
    for (; *word != '\0'; ++word) {
        const char c = *word;
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// Never defined: a table that breaks a rule calls one of these while it is being built,
// which stops the compilation with the rule's name in the message.
void rowOutOfIndexOrder();
void rowMissingForValue();
void notAnUpperCaseWireWord();
void wireWordListedTwice();
void memberNameMissing();
void labelsOnSomeRowsOnly();

} // namespace wire_words_detail

template <typename E, std::size_t N> struct WireTable {
    const char* typeName;
    std::array<WireRow<E>, N> rows;

    const WireRow<E>& row(E value) const {
        const std::size_t index = wire_words_detail::indexOf(value);
        Q_ASSERT(index < N);
        return rows[index];
    }

    QString wire(E value) const { return QString(QLatin1String(row(value).wire)); }

    QString label(E value) const {
        Q_ASSERT(row(value).label);
        return QString::fromUtf8(row(value).label);
    }

    // "TypeName.member"; never stored or sent.
    QString debugText(E value) const {
        return QString(QLatin1String(typeName)) + QLatin1Char('.') + QLatin1String(row(value).member);
    }

    // The value whose wire word equals the text exactly: case-sensitive, not trimmed.
    std::optional<E> fromWire(const QString& word) const {
        for (const WireRow<E>& r : rows) {
            if (word == QLatin1String(r.wire))
                return r.value;
        }
        return std::nullopt;
    }

    std::optional<E> fromWire(const std::optional<QString>& word) const {
        if (!word)
            return std::nullopt;
        return fromWire(*word);
    }

    // Every value in index order.
    QList<E> values() const {
        QList<E> all;
        all.reserve(static_cast<qsizetype>(N));
        for (const WireRow<E>& r : rows)
            all.append(r.value);
        return all;
    }
};

// Builds an enumeration's table at compile time and checks it there: one row per value in
// index order (for a value class, as many rows as its values()), upper-case wire words that
// are all different, a member name on every row, and labels on every row or on none.
template <typename E, std::size_t N>
consteval WireTable<E, N> wireTable(const char* typeName, const WireRow<E> (&rows)[N]) {
    namespace d = wire_words_detail;
    if constexpr (requires { E::values(); }) {
        if (E::values().size() != N)
            d::rowMissingForValue();
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (d::indexOf(rows[i].value) != i)
            d::rowOutOfIndexOrder();
        if (!d::isWireWord(rows[i].wire))
            d::notAnUpperCaseWireWord();
        for (std::size_t j = 0; j < i; ++j) {
            if (d::sameText(rows[i].wire, rows[j].wire))
                d::wireWordListedTwice();
        }
        if (rows[i].member == nullptr || *rows[i].member == '\0')
            d::memberNameMissing();
        if ((rows[i].label == nullptr) != (rows[0].label == nullptr))
            d::labelsOnSomeRowsOnly();
    }
    return WireTable<E, N>{typeName, std::to_array(rows)};
}

} // namespace qv::domain
