#pragma once

// The state of one visit as the consultation screens see it: still a draft, or signed at
// a moment with a window in which it may still be edited.

#include <QString>
#include <QtGlobal>

#include <optional>
#include <variant>

namespace qv::domain {

// The two states of a visit. It has no wire word: the visits table keeps its own texts.
class VisitStatus {
public:
    enum Value { draft, signed_ };

    constexpr VisitStatus(Value value) noexcept
        : m_value(value) {}

    constexpr Value value() const noexcept { return m_value; }
    // Diagnostic only ("VisitStatus.signed").
    QString toString() const;

    friend constexpr bool operator==(VisitStatus, VisitStatus) = default;

private:
    Value m_value;
};

// A visit not yet signed. It has no fields, so every draft equals every other.
class DraftVisit {
public:
    friend constexpr bool operator==(const DraftVisit&, const DraftVisit&) = default;
    QString toString() const { return QStringLiteral("DraftVisit()"); }
};

class SignedVisit {
public:
    SignedVisit(qint64 signedAtMs, qint64 editWindowMinutes)
        : m_signedAtMs(signedAtMs)
        , m_editWindowMinutes(editWindowMinutes) {}

    qint64 signedAtMs() const { return m_signedAtMs; }
    qint64 editWindowMinutes() const { return m_editWindowMinutes; }

    friend bool operator==(const SignedVisit&, const SignedVisit&) = default;

    // "SignedVisit(1710000000000, 60m)"
    QString toString() const;

private:
    qint64 m_signedAtMs;
    qint64 m_editWindowMinutes;
};

using Visit = std::variant<DraftVisit, SignedVisit>;

size_t qHash(const DraftVisit& visit, size_t seed = 0) noexcept;
size_t qHash(const SignedVisit& visit, size_t seed = 0) noexcept;
size_t qHash(const Visit& visit, size_t seed = 0) noexcept;

QString toString(const Visit& visit);

inline bool isSigned(const Visit& visit) {
    return std::holds_alternative<SignedVisit>(visit);
}

VisitStatus statusOf(const Visit& visit);

// The state of a stored visit: signed only when its status text is exactly "SIGNED";
// then signed at its signing time, or its creation time when that is missing, with its
// edit window, or 60 minutes when that is missing.
Visit visitFromStored(const QString& status, std::optional<qint64> signedAtMs, qint64 createdAtMs,
                      std::optional<qint64> editWindowMinutes);

} // namespace qv::domain
