/*
 * Reduces a typed number to its subscriber digits, then checks their count and first digit.
 * isMobileNumber rests on mobileNumberProblem, so the yes-or-no answer and the sentence shown
 * cannot disagree.
 */
#include "domain/mobile_number.h"

namespace qv::domain {

QString subscriberDigits(const QString& text) {
    // Only ASCII digits count: a digit of another script is dropped like any other mark.
    QString digits;
    digits.reserve(text.size());
    for (QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
    }
    // The length is tested with the prefix so that a ten-digit number such as 9123456789 keeps its
    // own 91.
    if (digits.size() == 12 && digits.startsWith(QLatin1String("91")))
        return digits.mid(2);
    if (digits.size() == 11 && digits.startsWith(QLatin1Char('0')))
        return digits.mid(1);
    return digits;
}

std::optional<QString> mobileNumberProblem(const std::optional<QString>& text, bool optional) {
    const QString trimmed = text ? text->trimmed() : QString();
    // A missing text and one of only spaces are treated alike. Text without digits, such as "abc",
    // goes on and is reported as having 0 digits.
    if (trimmed.isEmpty()) {
        if (optional)
            return std::nullopt;
        return QStringLiteral("Enter the mobile number.");
    }
    const QString digits = subscriberDigits(trimmed);
    if (digits.size() != 10)
        return QStringLiteral("A mobile number needs 10 digits. That has ") + QString::number(digits.size()) +
               QLatin1Char('.');
    // Safe to index, since exactly ten digits remain here.
    const QChar first = digits.at(0);
    if (first < QLatin1Char('6') || first > QLatin1Char('9'))
        return QStringLiteral("A mobile number starts with 6, 7, 8 or 9. That one starts with ") + first +
               QLatin1Char('.');
    return std::nullopt;
}

bool isMobileNumber(const QString& text) {
    return !mobileNumberProblem(text, false).has_value();
}

} // namespace qv::domain
