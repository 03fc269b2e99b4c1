#include "domain/patient_flag.h"

#include <QHashFunctions>

namespace qv::domain {

QString FlagSeverity::wire() const {
    switch (m_value) {
    case critical:
        return QStringLiteral("CRITICAL");
    case warning:
        return QStringLiteral("WARNING");
    case info:
        return QStringLiteral("INFO");
    }
    Q_UNREACHABLE();
}

QString FlagSeverity::label() const {
    switch (m_value) {
    case critical:
        return QStringLiteral("Critical");
    case warning:
        return QStringLiteral("Warning");
    case info:
        return QStringLiteral("Note");
    }
    Q_UNREACHABLE();
}

QString FlagSeverity::toString() const {
    switch (m_value) {
    case critical:
        return QStringLiteral("FlagSeverity.critical");
    case warning:
        return QStringLiteral("FlagSeverity.warning");
    case info:
        return QStringLiteral("FlagSeverity.info");
    }
    Q_UNREACHABLE();
}

std::optional<FlagSeverity> FlagSeverity::fromWire(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    for (FlagSeverity severity : values()) {
        if (severity.wire() == *text)
            return severity;
    }
    return std::nullopt;
}

QString PatientFlagKind::wire() const {
    switch (m_value) {
    case chronic:
        return QStringLiteral("CHRONIC");
    case allergy:
        return QStringLiteral("ALLERGY");
    case alert:
        return QStringLiteral("ALERT");
    case other:
        return QStringLiteral("OTHER");
    }
    Q_UNREACHABLE();
}

QString PatientFlagKind::label() const {
    switch (m_value) {
    case chronic:
        return QStringLiteral("Chronic condition");
    case allergy:
        return QStringLiteral("Allergy");
    case alert:
        return QStringLiteral("Alert");
    case other:
        return QStringLiteral("Other");
    }
    Q_UNREACHABLE();
}

QString PatientFlagKind::toString() const {
    switch (m_value) {
    case chronic:
        return QStringLiteral("PatientFlagKind.chronic");
    case allergy:
        return QStringLiteral("PatientFlagKind.allergy");
    case alert:
        return QStringLiteral("PatientFlagKind.alert");
    case other:
        return QStringLiteral("PatientFlagKind.other");
    }
    Q_UNREACHABLE();
}

std::optional<PatientFlagKind> PatientFlagKind::fromWire(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    for (PatientFlagKind kind : values()) {
        if (kind.wire() == *text)
            return kind;
    }
    return std::nullopt;
}

size_t qHash(FlagSeverity severity, size_t seed) noexcept {
    return ::qHash(int(severity.value()), seed);
}

size_t qHash(PatientFlagKind kind, size_t seed) noexcept {
    return ::qHash(int(kind.value()), seed);
}

FlagSeverity parseFlagSeverity(const QString& text) {
    const QString word = text.trimmed().toUpper();
    if (const auto severity = FlagSeverity::fromWire(word))
        return *severity;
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
