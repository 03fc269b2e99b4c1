#pragma once

// Texts that come close to an enumeration's wire words without being one of them. Reading
// a wire word back is exact, so every one of these must read as nothing.

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace qv::test {

// One value as its enumeration names it; the label is empty where there is none.
struct WireNames {
    QString wire;
    QString debugText; // "TypeName.member"
    QString label;
};

struct NearMiss {
    QByteArray name;
    QString text;
};

// For each value: its wire word in lower case and in mixed case, with a blank before, after
// or on both sides, with a line break after it, its diagnostic form, its member name and its
// label; and once the empty and the null text. A text that two values would give is listed once.
inline QList<NearMiss> nearMisses(const QList<WireNames>& values) {
    QList<NearMiss> misses;
    QSet<QString> seen;
    auto add = [&](const QString& wire, const char* how, const QString& text) {
        if (text.isEmpty() || seen.contains(text))
            return;
        seen.insert(text);
        misses.append({(wire + QLatin1Char(' ') + QLatin1String(how)).toUtf8(), text});
    };
    for (const WireNames& value : values) {
        QStringList parts = value.wire.split(QLatin1Char('_'));
        for (QString& part : parts)
            part = part.left(1) + part.mid(1).toLower();
        add(value.wire, "in lower case", value.wire.toLower());
        add(value.wire, "in mixed case", parts.join(QLatin1Char('_')));
        add(value.wire, "after a blank", QLatin1Char(' ') + value.wire);
        add(value.wire, "before a blank", value.wire + QLatin1Char(' '));
        add(value.wire, "between blanks", QLatin1Char(' ') + value.wire + QLatin1Char(' '));
        add(value.wire, "before a line break", value.wire + QLatin1Char('\n'));
        add(value.wire, "as its diagnostic form", value.debugText);
        add(value.wire, "as its member name", value.debugText.section(QLatin1Char('.'), 1));
        add(value.wire, "as its label", value.label);
    }
    misses.append({"empty", QStringLiteral("")});
    misses.append({"null", QString()});
    return misses;
}

// The names of every value of a small enumeration class: values(), wire(), toString() and,
// where the class has one, label().
template <typename T> QList<WireNames> wireNamesOf() {
    QList<WireNames> names;
    for (T value : T::values()) {
        QString label;
        if constexpr (requires { value.label(); })
            label = value.label();
        names.append({value.wire(), value.toString(), label});
    }
    return names;
}

} // namespace qv::test
