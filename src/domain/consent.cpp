#include "domain/consent.h"

#include <QHashFunctions>

namespace qv::domain {

QString ConsentMethod::wire() const {
    switch (m_value) {
    case reception:
        return QStringLiteral("RECEPTION");
    case counter:
        return QStringLiteral("COUNTER");
    }
    Q_UNREACHABLE();
}

QString ConsentMethod::toString() const {
    switch (m_value) {
    case reception:
        return QStringLiteral("ConsentMethod.reception");
    case counter:
        return QStringLiteral("ConsentMethod.counter");
    }
    Q_UNREACHABLE();
}

std::optional<ConsentMethod> ConsentMethod::fromWire(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    for (ConsentMethod method : values()) {
        if (method.wire() == *text)
            return method;
    }
    return std::nullopt;
}

size_t qHash(ConsentMethod method, size_t seed) noexcept {
    return ::qHash(int(method.value()), seed);
}

} // namespace qv::domain
