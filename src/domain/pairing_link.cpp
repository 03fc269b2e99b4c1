/*
 * Renders a pairing code and clinic name as one link text for a QR code. The name is encoded on
 * its own before it is joined on, so an "&" or "=" inside it cannot be read as a part of the link.
 * The hash and the debug text draw on the same two fields.
 */
#include "domain/pairing_link.h"

#include <QHashFunctions>

namespace qv::domain {

namespace {

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Written by hand: QUrlQuery keeps a space as %20 and leaves several reserved characters
// bare, and the scanning side expects this exact form.
QString encodeQueryComponent(const QString& text) {
    static const char kHex[] = "0123456789ABCDEF";
    QString out;
    const QByteArray bytes = text.toUtf8();
    // Three characters per UTF-8 byte is the worst case, so the text does not grow again.
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        if (isUnreserved(c)) {
            out.append(QLatin1Char(c));
        } else if (c == ' ') {
            out.append(QLatin1Char('+'));
        } else {
            // Plain char may be signed, and a negative byte would index outside kHex. "é" is C3 A9
            // in UTF-8 and gives %C3%A9.
            const auto byte = static_cast<unsigned char>(c);
            out.append(QLatin1Char('%'));
            out.append(QLatin1Char(kHex[byte >> 4]));
            out.append(QLatin1Char(kHex[byte & 0x0F]));
        }
    }
    return out;
}

} // namespace

QString PairingLink::encode() const {
    QString link = QStringLiteral("quorvanta://pair?code=") + encodeQueryComponent(m_code);
    if (!m_name.isEmpty())
        link += QStringLiteral("&name=") + encodeQueryComponent(m_name);
    return link;
}

QString PairingLink::toString() const {
    return QStringLiteral("PairingLink(") + m_code + QStringLiteral(", ") + m_name + QLatin1Char(')');
}

size_t qHash(const PairingLink& link, size_t seed) noexcept {
    return qHashMulti(seed, link.code(), link.name());
}

} // namespace qv::domain
