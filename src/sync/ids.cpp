/*
 * Makes a version-4 UUID from 16 random bytes; a failing random source throws, so no predictable
 * identifier gets out.
 */
#include "sync/ids.h"

#include "security/openssl_support.h"

#include <openssl/rand.h>

namespace qv::sync {

QString randomId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        security::throwOpenSslError("making a random identifier");
    // Keeps the low four bits: 0xFF becomes 0x4F.
    bytes[6] = (bytes[6] & 0x0F) | 0x40; // version 4
    bytes[8] = (bytes[8] & 0x3F) | 0x80; // the RFC 4122 variant
    const QByteArray hex = QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex();
    // 32 digits and four dashes make 36 characters.
    return QString::fromLatin1(hex.first(8) + '-' + hex.sliced(8, 4) + '-' + hex.sliced(12, 4) + '-' +
                               hex.sliced(16, 4) + '-' + hex.sliced(20));
}

} // namespace qv::sync
