#include "domain/release.h"

#include "qv/build_info.h"

#include <QHashFunctions>
#include <QRegularExpression>
#include <QtNumeric>

namespace qv::domain {

namespace {

// [0-9] rather than \d: only ASCII digits make a version.
const QRegularExpression& versionPattern() {
    static const QRegularExpression pattern(QStringLiteral("([0-9]+)\\.([0-9]+)\\.([0-9]+)"));
    return pattern;
}

const QRegularExpression& artefactPattern() {
    static const QRegularExpression pattern(QStringLiteral("-([0-9]+\\.[0-9]+\\.[0-9]+)-"));
    return pattern;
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
    const QRegularExpressionMatch match = versionPattern().match(trimmed);
    if (!match.hasMatch())
        return std::nullopt;
    return Release(readPart(match.capturedView(1), trimmed), readPart(match.capturedView(2), trimmed),
                   readPart(match.capturedView(3), trimmed));
}

std::optional<Release> Release::fromArtefact(const QString& fileName) {
    const QRegularExpressionMatch match = artefactPattern().match(fileName);
    if (!match.hasMatch())
        return std::nullopt;
    return parse(match.captured(1));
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
