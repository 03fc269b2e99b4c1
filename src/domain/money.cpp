#include "domain/money.h"

#include "domain/errors.h"

#include <QHashFunctions>

namespace qv::domain {

namespace {

QString outOfRangeMessage(const QString& value) {
    return QStringLiteral("paise out of safe range: ") + value;
}

// A product that does not fit 64 bits still has to be reported whole.
QString decimal(unsigned __int128 magnitude, bool negative) {
    QString digits;
    do {
        digits.prepend(QLatin1Char(static_cast<char>('0' + static_cast<int>(magnitude % 10))));
        magnitude /= 10;
    } while (magnitude != 0);
    return negative ? QLatin1Char('-') + digits : digits;
}

} // namespace

Paise::Paise(qint64 value)
    : m_value(value) {
    // Compared on both sides rather than through an absolute value, which does not exist
    // for the most negative 64-bit integer.
    if (value > kMaxSafePaise || value < -kMaxSafePaise)
        throw RangeError(outOfRangeMessage(QString::number(value)));
}

QString Paise::toString() const {
    return QStringLiteral("Paise(%1)").arg(m_value);
}

size_t qHash(Paise amount, size_t seed) noexcept {
    return ::qHash(amount.value(), seed);
}

Paise lineAmount(qint64 quantity, Paise unitPrice) {
    if (quantity < 0)
        throw RangeError(QStringLiteral("quantity must be a non-negative integer, got %1").arg(quantity));
    // |unitPrice| < 2^53 and quantity < 2^63, so the exact product fits 128 bits; check it
    // there before it can overflow 64.
    const qint64 unit = unitPrice.value();
    const auto unitMagnitude = static_cast<unsigned __int128>(unit < 0 ? -unit : unit);
    const unsigned __int128 magnitude = static_cast<unsigned __int128>(quantity) * unitMagnitude;
    if (magnitude > static_cast<unsigned __int128>(kMaxSafePaise))
        throw RangeError(outOfRangeMessage(decimal(magnitude, unit < 0)));
    const auto product = static_cast<qint64>(magnitude);
    return Paise(unit < 0 ? -product : product);
}

QString formatRupees(Paise amount) {
    // The safe range keeps the magnitude clear of the most negative 64-bit integer.
    const qint64 magnitude = amount.value() < 0 ? -amount.value() : amount.value();
    const QString rupees = QString::number(magnitude / 100);
    const qint64 paise = magnitude % 100;

    QString grouped;
    if (rupees.size() <= 3) {
        grouped = rupees;
    } else {
        // Indian grouping: the last three digits, then pairs leftwards (12,34,567).
        const QString head = rupees.left(rupees.size() - 3);
        for (qsizetype i = 0; i < head.size(); ++i) {
            if (i > 0 && (head.size() - i) % 2 == 0)
                grouped += QLatin1Char(',');
            grouped += head.at(i);
        }
        grouped += QLatin1Char(',') + rupees.right(3);
    }

    QString text;
    if (amount.value() < 0)
        text += QLatin1Char('-');
    text += QChar(0x20B9); // ₹
    text += grouped + QLatin1Char('.') + QString::number(paise).rightJustified(2, QLatin1Char('0'));
    return text;
}

} // namespace qv::domain
