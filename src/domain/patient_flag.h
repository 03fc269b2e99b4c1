#pragma once

// The severities and kinds of a patient flag, each stored as its wire word and shown
// under its label.

#include <QString>

#include <array>
#include <optional>

namespace qv::domain {

class FlagSeverity {
public:
    enum Value { critical, warning, info };

    constexpr FlagSeverity(Value value) noexcept
        : m_value(value) {}

    constexpr Value value() const noexcept { return m_value; }
    QString wire() const;
    QString label() const;
    // Diagnostic only ("FlagSeverity.info"); never stored or sent.
    QString toString() const;

    // The value whose wire word equals the text exactly. Stored severities of older or
    // other writers are read with parseFlagSeverity instead.
    static std::optional<FlagSeverity> fromWire(const std::optional<QString>& text);
    static constexpr std::array<FlagSeverity, 3> values() { return {critical, warning, info}; }

    friend constexpr bool operator==(FlagSeverity, FlagSeverity) = default;

private:
    Value m_value;
};

class PatientFlagKind {
public:
    enum Value { chronic, allergy, alert, other };

    constexpr PatientFlagKind(Value value) noexcept
        : m_value(value) {}

    constexpr Value value() const noexcept { return m_value; }
    QString wire() const;
    QString label() const;
    QString toString() const;

    static std::optional<PatientFlagKind> fromWire(const std::optional<QString>& text);
    static constexpr std::array<PatientFlagKind, 4> values() { return {chronic, allergy, alert, other}; }

    friend constexpr bool operator==(PatientFlagKind, PatientFlagKind) = default;

private:
    Value m_value;
};

size_t qHash(FlagSeverity severity, size_t seed = 0) noexcept;
size_t qHash(PatientFlagKind kind, size_t seed = 0) noexcept;

// Reads a stored severity leniently: trimmed and upper-cased it may be a wire word, or
// one of the older words HIGH, MEDIUM and LOW; anything else is a warning. Never fails.
FlagSeverity parseFlagSeverity(const QString& text);

bool isCriticalFlag(const QString& severity);

} // namespace qv::domain
