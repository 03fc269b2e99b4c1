#include "domain/consent.h"

#include "domain/wire_words.h"

#include <QHashFunctions>

namespace qv::domain {

namespace {

// Index order; the wire words are a stored format and must never change.
constexpr WireRow<ConsentMethod> kMethodRows[] = {
    {ConsentMethod::reception, "RECEPTION", "reception"},
    {ConsentMethod::counter, "COUNTER", "counter"},
};
constexpr auto kMethods = wireTable("ConsentMethod", kMethodRows);

} // namespace

QString ConsentMethod::wire() const {
    return kMethods.wire(*this);
}

QString ConsentMethod::toString() const {
    return kMethods.debugText(*this);
}

std::optional<ConsentMethod> ConsentMethod::fromWire(const std::optional<QString>& text) {
    return kMethods.fromWire(text);
}

size_t qHash(ConsentMethod method, size_t seed) noexcept {
    return ::qHash(int(method.value()), seed);
}

} // namespace qv::domain
