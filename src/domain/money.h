#pragma once

// Money as a whole number of paise, limited to the range that every consumer (JSON readers
// included) holds exactly, with the amount of a bill line and the one text form of an amount.

#include <QString>
#include <QtGlobal>

#include <compare>

namespace qv::domain {

// The largest magnitude a Paise may hold: 2^53 - 1, the largest integer a JSON number
// carries without loss.
inline constexpr qint64 kMaxSafePaise = 9007199254740991;

// An amount in paise (hundredths of a rupee). Negative amounts are allowed.
class Paise {
public:
    // RangeError "paise out of safe range: <value>" beyond plus or minus kMaxSafePaise.
    explicit Paise(qint64 value);

    qint64 value() const { return m_value; }

    auto operator<=>(const Paise&) const = default;

    // "Paise(150)".
    QString toString() const;

private:
    qint64 m_value;
};

size_t qHash(Paise amount, size_t seed = 0) noexcept;

// quantity x unitPrice. RangeError for a negative quantity, and the Paise range error for a
// product beyond the safe range (never a wrapped product).
Paise lineAmount(qint64 quantity, Paise unitPrice);

// "₹1,23,45,678.00": the rupees with Indian digit grouping (the last three digits, then
// groups of two), two digits of paise, and "-" before the rupee sign for a negative amount.
QString formatRupees(Paise amount);

} // namespace qv::domain
