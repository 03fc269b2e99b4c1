#pragma once

// The payload of the QR code a tablet scans to pair with the clinic over the internet.

#include <QString>

namespace qv::domain {

class PairingLink {
public:
    // name: the clinic's name; may be empty, and then it is left out of the link.
    PairingLink(QString code, QString name)
        : m_code(std::move(code))
        , m_name(std::move(name)) {}

    const QString& code() const { return m_code; }
    const QString& name() const { return m_name; }

    // quorvanta://pair?code=C, with &name=N when there is a name. Keys and values are
    // query components: RFC 3986 unreserved characters as they are, a space as "+",
    // everything else as %XX per UTF-8 byte.
    QString encode() const;

    friend bool operator==(const PairingLink&, const PairingLink&) = default;

    QString toString() const;

private:
    QString m_code;
    QString m_name;
};

size_t qHash(const PairingLink& link, size_t seed = 0) noexcept;

} // namespace qv::domain
