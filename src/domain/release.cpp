#include "domain/release.h"

#include "qv/build_info.h"

#include <QHashFunctions>
#include <QtNumeric>

#include <array>

namespace qv::domain {

namespace {

bool isAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The end of the run of ASCII digits that starts at `from` (== from when there is none).
qsizetype digitRunEnd(QStringView text, qsizetype from) {
    while (from < text.size() && isAsciiDigit(text[from]))
        ++from;
    return from;
}

// A version "N.N.N" (ASCII digits) starting exactly at `from`: its three digit runs, or nothing.
// Scanned by hand rather than with QRegularExpression, which finds no match at all in a text
// holding a stray surrogate, wherever it stands.
std::optional<std::array<QStringView, 3>> versionAt(QStringView text, qsizetype from) {
    std::array<QStringView, 3> parts;
    qsizetype at = from;
    for (qsizetype i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != QLatin1Char('.'))
                return std::nullopt;
            ++at;
        }
        const qsizetype end = digitRunEnd(text, at);
        if (end == at)
            return std::nullopt;
        parts[size_t(i)] = text.sliced(at, end - at);
        at = end;
    }
    return parts;
}

qint64 readPart(QStringView digits, const QString& text) {
    qint64 value = 0;
    for (QChar c : digits) {
        if (qMulOverflow(value, qint64(10), &value) || qAddOverflow(value, qint64(c.unicode() - '0'), &value))
            throw ReleaseFormatError(QStringLiteral("version number too large: ") + text);
    }
    return value;
}

int sign(qint64 a, qint64 b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

std::optional<Release> Release::parse(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    // The first match, as a regular expression would find it: digit runs fail or succeed as a
    // whole, so only the start of each run needs trying.
    for (qsizetype at = 0; at < trimmed.size(); ++at) {
        if (!isAsciiDigit(trimmed[at]) || (at > 0 && isAsciiDigit(trimmed[at - 1])))
            continue;
        if (const auto parts = versionAt(trimmed, at))
            return Release(readPart((*parts)[0], trimmed), readPart((*parts)[1], trimmed),
                           readPart((*parts)[2], trimmed));
    }
    return std::nullopt;
}

std::optional<Release> Release::fromArtefact(const QString& fileName) {
    for (qsizetype at = 0; at < fileName.size(); ++at) {
        if (fileName[at] != QLatin1Char('-'))
            continue;
        const auto parts = versionAt(fileName, at + 1);
        if (!parts)
            continue;
        const qsizetype end = at + 1 + (*parts)[0].size() + (*parts)[1].size() + (*parts)[2].size() + 2;
        if (end < fileName.size() && fileName[end] == QLatin1Char('-'))
            return parse(fileName.mid(at + 1, end - at - 1));
    }
    return std::nullopt;
}

int Release::compareTo(const Release& other) const {
    if (m_major != other.m_major)
        return sign(m_major, other.m_major);
    if (m_minor != other.m_minor)
        return sign(m_minor, other.m_minor);
    return sign(m_patch, other.m_patch);
}

QString Release::toString() const {
    return QString::number(m_major) + QLatin1Char('.') + QString::number(m_minor) + QLatin1Char('.') +
           QString::number(m_patch);
}

size_t qHash(const Release& release, size_t seed) noexcept {
    return qHashMulti(seed, release.major(), release.minor(), release.patch());
}

std::optional<Release> updateAvailable(const QString& installerFileName) {
    const auto current = Release::parse(QString::fromLatin1(qv::kAppVersion));
    const auto candidate = Release::fromArtefact(installerFileName);
    if (candidate && current && candidate->isNewerThan(*current))
        return candidate;
    return std::nullopt;
}

} // namespace qv::domain
