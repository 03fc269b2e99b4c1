#pragma once

// How the domain tests show a result that may be absent, so that one comparison with a
// text covers both the value and its absence.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace qv::test {

inline const QString kNothing = QStringLiteral("<nothing>");

inline QString shown(const std::optional<QString>& text) {
    return text ? *text : kNothing;
}

inline QString shown(const std::optional<qint64>& number) {
    return number ? QString::number(*number) : kNothing;
}

// A value by its diagnostic text.
template <typename T> QString shown(const std::optional<T>& value) {
    return value ? value->toString() : kNothing;
}

} // namespace qv::test
