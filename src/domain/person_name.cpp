/*
 * Checks typed names and cuts out the characters a reader sees, for initials. The check returns
 * the first problem it meets, from empty through too short to lacking letters. Initials come from
 * one pass that notes where the first and the last word start, and the cut itself is left to Qt's
 * grapheme finder so that marks stay with their letter.
 */
#include "domain/person_name.h"

#include <QChar>
#include <QTextBoundaryFinder>

namespace qv::domain {

namespace {

// Walks code points, so a letter outside the Basic Multilingual Plane (a surrogate pair)
// counts as a letter; an unpaired surrogate does not.
bool hasLetter(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t codePoint = text.at(i).unicode();
        if (QChar::isHighSurrogate(codePoint) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            // Skips the low half of the pair, which has just been read.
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
    // Tested before the letters, so "7" is called too short. The size counts UTF-16 units, not
    // characters.
    if (trimmed.size() == 1)
        return QStringLiteral("That ") + field + QStringLiteral(" looks too short \u2014 please check it.");
    if (!hasLetter(trimmed))
        return QStringLiteral("A ") + field + QStringLiteral(" needs letters in it, not only numbers.");
    return std::nullopt;
}

QString leadingCharacters(const QString& text, int count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // The finder gives -1 past the last boundary; end then still marks the end of the text, so
        // a short text comes back whole.
        if (next < 0)
            break;
        end = next;
    }
    return text.left(end);
}

namespace {

// The first character of the word starting at `at`, upper-cased.
QString firstLetterAt(const QString& text, qsizetype at) {
    return leadingCharacters(text.mid(at), 1).toUpper();
}

} // namespace

QString nameInitials(const QString& name) {
    qsizetype firstStart = -1;
    qsizetype lastStart = -1;
    bool inWord = false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const bool space = name.at(i).isSpace();
        if (!space && !inWord) {
            if (firstStart < 0)
                firstStart = i;
            // Overwritten at every word start, so it ends on the last word: "ravi kumar" leaves 0
            // and 5 and gives "RK".
            lastStart = i;
        }
        inWord = !space;
    }
    if (firstStart < 0)
        return QStringLiteral("?");
    if (lastStart == firstStart)
        return firstLetterAt(name, firstStart);
    return firstLetterAt(name, firstStart) + firstLetterAt(name, lastStart);
}

} // namespace qv::domain
