#include "security/constant_time.h"

#include "security/codecs.h"

namespace qv::security {

bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size())
        return false;
    // volatile keeps the compiler from turning the fold into an early-exit comparison.
    volatile unsigned char accumulator = 0;
    const char* pa = a.constData();
    const char* pb = b.constData();
    for (qsizetype i = 0; i < a.size(); ++i)
        accumulator = accumulator | static_cast<unsigned char>(pa[i] ^ pb[i]);
    return accumulator == 0;
}

bool constantTimeEqualsString(const QString& a, const QString& b) {
    return constantTimeEquals(encodeUtf8(a), encodeUtf8(b));
}

} // namespace qv::security
