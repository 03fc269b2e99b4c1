#pragma once

// How a patient's consent was taken; stored as its wire word with the consent.

#include <QString>

#include <array>
#include <optional>

namespace qv::domain {

class ConsentMethod {
public:
    // reception: registered at the desktop; counter: registered from a tablet over the LAN.
    enum Value { reception, counter };

    constexpr ConsentMethod(Value value) noexcept
        : m_value(value) {}

    constexpr Value value() const noexcept { return m_value; }
    QString wire() const;
    // Diagnostic only ("ConsentMethod.counter"); never stored or sent.
    QString toString() const;

    static std::optional<ConsentMethod> fromWire(const std::optional<QString>& text);
    static constexpr std::array<ConsentMethod, 2> values() { return {reception, counter}; }

    friend constexpr bool operator==(ConsentMethod, ConsentMethod) = default;

private:
    Value m_value;
};

size_t qHash(ConsentMethod method, size_t seed = 0) noexcept;

} // namespace qv::domain
