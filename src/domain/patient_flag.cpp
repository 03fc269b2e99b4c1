/*
 * Maps flag severities and kinds to their stored words, labels and debug names through two
 * constant tables, one row per value. The members of both types only forward to their table, so a
 * new value needs a row there as well as an enumerator. Severities have a second, lenient way in
 * that always yields a value, and the critical check is built on it.
 */
#include "domain/patient_flag.h"

#include "domain/wire_words.h"

#include <QHashFunctions>

namespace qv::domain {

namespace {

// Index order; the wire words are a stored format and must never change.
constexpr WireRow<FlagSeverity> kSeverityRows[] = {
    {FlagSeverity::critical, "CRITICAL", "critical", "Critical"},
    {FlagSeverity::warning, "WARNING", "warning", "Warning"},
    {FlagSeverity::info, "INFO", "info", "Note"},
};
constexpr auto kSeverities = wireTable("FlagSeverity", kSeverityRows);

constexpr WireRow<PatientFlagKind> kKindRows[] = {
    {PatientFlagKind::chronic, "CHRONIC", "chronic", "Chronic condition"},
    {PatientFlagKind::allergy, "ALLERGY", "allergy", "Allergy"},
    {PatientFlagKind::alert, "ALERT", "alert", "Alert"},
    {PatientFlagKind::other, "OTHER", "other", "Other"},
};
constexpr auto kKinds = wireTable("PatientFlagKind", kKindRows);

} // namespace

QString FlagSeverity::wire() const {
    return kSeverities.wire(*this);
}

QString FlagSeverity::label() const {
    return kSeverities.label(*this);
}

QString FlagSeverity::toString() const {
    return kSeverities.debugText(*this);
}

std::optional<FlagSeverity> FlagSeverity::fromWire(const std::optional<QString>& text) {
    return kSeverities.fromWire(text);
}

QString PatientFlagKind::wire() const {
    return kKinds.wire(*this);
}

QString PatientFlagKind::label() const {
    return kKinds.label(*this);
}

QString PatientFlagKind::toString() const {
    return kKinds.debugText(*this);
}

std::optional<PatientFlagKind> PatientFlagKind::fromWire(const std::optional<QString>& text) {
    return kKinds.fromWire(text);
}

// The leading :: is needed: from inside this namespace a plain qHash call with an int would find
// only the overloads declared here and not Qt's.
size_t qHash(FlagSeverity severity, size_t seed) noexcept {
    return ::qHash(int(severity.value()), seed);
}

size_t qHash(PatientFlagKind kind, size_t seed) noexcept {
    return ::qHash(int(kind.value()), seed);
}

// " high " becomes "HIGH", is no wire word, and is then read as critical. Empty text passes every
// test and ends as a warning.
FlagSeverity parseFlagSeverity(const QString& text) {
    const QString word = text.trimmed().toUpper();
    if (const auto severity = FlagSeverity::fromWire(word))
        return *severity;
    // These older words are accepted on reading only; wire() gives the table's words, so a
    // severity read from "HIGH" is written as "CRITICAL".
    if (word == QLatin1String("HIGH"))
        return FlagSeverity::critical;
    if (word == QLatin1String("MEDIUM"))
        return FlagSeverity::warning;
    if (word == QLatin1String("LOW"))
        return FlagSeverity::info;
    return FlagSeverity::warning;
}

bool isCriticalFlag(const QString& severity) {
    return parseFlagSeverity(severity) == FlagSeverity::critical;
}

} // namespace qv::domain
