#include "domain/person_name.h"

#include <QChar>

namespace qv::domain {

namespace {

// Walks code points, so a letter outside the Basic Multilingual Plane (a surrogate pair)
// counts as a letter; an unpaired surrogate does not.
bool hasLetter(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t codePoint = text.at(i).unicode();
        if (QChar::isHighSurrogate(codePoint) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        if (QChar::isLetter(codePoint))
            return true;
    }
    return false;
}

} // namespace

std::optional<QString> personNameProblem(const std::optional<QString>& text, const QString& noun) {
    const QString trimmed = text ? text->trimmed() : QString();
    const QString field = noun.toLower();
    if (trimmed.isEmpty())
        return QStringLiteral("Enter the ") + field + QLatin1Char('.');
    if (trimmed.size() == 1)
        return QStringLiteral("That ") + field + QStringLiteral(" looks too short \u2014 please check it.");
    if (!hasLetter(trimmed))
        return QStringLiteral("A ") + field + QStringLiteral(" needs letters in it, not only numbers.");
    return std::nullopt;
}

} // namespace qv::domain
