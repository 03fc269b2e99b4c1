/*
 * Turns the stored fields of a visit into a draft or signed value, and derives that value's
 * status, diagnostic text and hash from whichever alternative it holds.
 */
#include "domain/visit.h"

#include <QHashFunctions>

namespace qv::domain {

namespace {

constexpr qint64 kDefaultEditWindowMinutes = 60;

// Every draft hashes alike; a signed visit mixes its fields into a different start value,
// so the two kinds rarely collide.
constexpr size_t kDraftHash = 0x5d7a2f1bu;
constexpr size_t kSignedSeed = 0x3c91e4a7u;

} // namespace

QString VisitStatus::toString() const {
    return m_value == draft ? QStringLiteral("VisitStatus.draft") : QStringLiteral("VisitStatus.signed");
}

QString SignedVisit::toString() const {
    return QStringLiteral("SignedVisit(") + QString::number(m_signedAtMs) + QStringLiteral(", ") +
           QString::number(m_editWindowMinutes) + QStringLiteral("m)");
}

size_t qHash(const DraftVisit&, size_t seed) noexcept {
    // The :: is needed because this namespace's own qHash overloads hide Qt's integer one.
    return ::qHash(kDraftHash, seed);
}

size_t qHash(const SignedVisit& visit, size_t seed) noexcept {
    return qHashMulti(seed ^ kSignedSeed, visit.signedAtMs(), visit.editWindowMinutes());
}

size_t qHash(const Visit& visit, size_t seed) noexcept {
    // Each alternative matches its own overload exactly; without that overload it would convert
    // back to Visit and recurse without end.
    return std::visit([seed](const auto& state) { return qHash(state, seed); }, visit);
}

QString toString(const Visit& visit) {
    return std::visit([](const auto& state) { return state.toString(); }, visit);
}

VisitStatus statusOf(const Visit& visit) {
    return isSigned(visit) ? VisitStatus::signed_ : VisitStatus::draft;
}

Visit visitFromStored(const QString& status, std::optional<qint64> signedAtMs, qint64 createdAtMs,
                      std::optional<qint64> editWindowMinutes) {
    if (status != QLatin1String("SIGNED"))
        return DraftVisit{};
    // Only a missing value is replaced, so a stored 0 stays; with both missing and createdAtMs
    // 5000 the result is SignedVisit(5000, 60).
    return SignedVisit(signedAtMs.value_or(createdAtMs), editWindowMinutes.value_or(kDefaultEditWindowMinutes));
}

} // namespace qv::domain
