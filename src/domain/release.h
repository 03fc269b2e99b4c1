#pragma once

// Release versions of the program: read from version texts and installer file names, and
// compared to decide whether a published installer is newer than the running build.

#include "domain/errors.h"

#include <QString>
#include <QtGlobal>

#include <optional>
#include <stdexcept>

namespace qv::domain {

// A version text holds a number too large for a 64-bit integer. The message ends with the
// offending text.
class ReleaseFormatError : public std::invalid_argument, public ErrorOfKind<ErrorKind::Format> {
public:
    explicit ReleaseFormatError(const QString& message)
        : std::invalid_argument(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

class Release {
public:
    Release(qint64 major, qint64 minor, qint64 patch)
        : m_major(major)
        , m_minor(minor)
        , m_patch(patch) {}

    qint64 major() const { return m_major; }
    qint64 minor() const { return m_minor; }
    qint64 patch() const { return m_patch; }

    // The first "N.N.N" (ASCII digits) anywhere in the trimmed text; anything around it,
    // a fourth part included, is ignored. Nothing when the text is absent or has no such
    // version. Throws ReleaseFormatError for a part beyond 64 bits.
    static std::optional<Release> parse(const std::optional<QString>& text);

    // The version standing between two hyphens in an installer's file name
    // ("quorvanta-2.1.73-setup.exe"), or nothing. Throws as parse does.
    static std::optional<Release> fromArtefact(const QString& fileName);

    // Negative, zero or positive as this release is older, the same or newer; the parts
    // compare as numbers, so 2.10.0 is newer than 2.9.9.
    int compareTo(const Release& other) const;
    bool isNewerThan(const Release& other) const { return compareTo(other) > 0; }

    friend bool operator==(const Release&, const Release&) = default;

    // "2.1.72"
    QString toString() const;

private:
    qint64 m_major;
    qint64 m_minor;
    qint64 m_patch;
};

size_t qHash(const Release& release, size_t seed = 0) noexcept;

// The release in the installer's file name when it is newer than the running build;
// nothing otherwise. Throws as Release::parse does.
std::optional<Release> updateAvailable(const QString& installerFileName);

} // namespace qv::domain
