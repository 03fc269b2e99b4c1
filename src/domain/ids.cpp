/*
 * Builds patient codes and bill numbers from a checked clinic code and a padded sequence, and
 * masks mobile numbers for display. Both formatters go through requireClinicCode, which throws
 * before any text is built.
 */
#include "domain/ids.h"

#include "domain/errors.h"

#include <algorithm>

namespace qv::domain {

namespace {

constexpr QChar kBullet(0x2022);

// Sign first, then the digits zero-padded: a stray negative number reads as "-0007", not
// as "00-7".
QString padded(qint64 value, int width) {
    // Negated as unsigned: -7 becomes 7, and the most negative qint64 becomes 2^63, where a signed
    // negation would overflow.
    const quint64 magnitude = value < 0 ? 0 - static_cast<quint64>(value) : static_cast<quint64>(value);
    // The width is a minimum: 42 at width 6 gives 000042, while 1234567 keeps all seven digits.
    const QString digits = QString::number(magnitude).rightJustified(width, QLatin1Char('0'));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

void requireClinicCode(const QString& code) {
    if (!isClinicCode(code))
        throw RangeError(QStringLiteral("clinic code must be 2\u20136 uppercase letters, got ") + code);
}

} // namespace

bool isClinicCode(const QString& code) {
    // Checked by hand: a regular-expression "$" would also accept a trailing line break.
    if (code.size() < 2 || code.size() > 6)
        return false;
    // The range test is on ASCII letters, so lower-case and accented letters are refused.
    for (QChar c : code) {
        if (c < QLatin1Char('A') || c > QLatin1Char('Z'))
            return false;
    }
    return true;
}

QString formatPatientCode(qint64 sequence, const QString& clinicCode) {
    if (sequence < 1)
        throw RangeError(QStringLiteral("patient sequence must be a positive integer, got %1").arg(sequence));
    requireClinicCode(clinicCode);
    return clinicCode + QLatin1Char('-') + padded(sequence, 6);
}

QString formatBillNumber(const QString& clinicCode, qint64 year, qint64 sequence) {
    requireClinicCode(clinicCode);
    return clinicCode + QLatin1Char('-') + QString::number(year) + QLatin1Char('-') + padded(sequence, 4);
}

QString maskMobile(const QString& mobile) {
    QString digits;
    for (QChar c : mobile) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    }
    const qsizetype n = digits.size();
    if (n < 4)
        return QString(n, kBullet);
    // With ten digits, n - 5 leaves five bullets. At four digits it would be -1, so the count is
    // held at zero.
    return digits.left(2) + QString(std::max<qsizetype>(n - 5, 0), kBullet) + QLatin1Char(' ') + digits.right(3);
}

} // namespace qv::domain
