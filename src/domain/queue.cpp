#include "domain/queue.h"

#include "domain/errors.h"
#include "domain/wire_words.h"

#include <QDate>
#include <QDateTime>
#include <QHashFunctions>

#include <algorithm>
#include <limits>

namespace qv::domain {

namespace {

// Index order; the wire words are a stored format and must never change.
constexpr WireRow<TokenStatus> kStatusRows[] = {
    {TokenStatus::waiting, "WAITING", "waiting"},        {TokenStatus::called, "CALLED", "called"},
    {TokenStatus::inConsult, "IN_CONSULT", "inConsult"}, {TokenStatus::completed, "COMPLETED", "completed"},
    {TokenStatus::skipped, "SKIPPED", "skipped"},        {TokenStatus::cancelled, "CANCELLED", "cancelled"},
};
constexpr auto kStatuses = wireTable("TokenStatus", kStatusRows);

// Writes a number with its sign first and the digits zero-padded, so a year before 1000
// still reads as four digits.
QString padded(qint64 value, int width) {
    const quint64 magnitude = value < 0 ? 0 - static_cast<quint64>(value) : static_cast<quint64>(value);
    const QString digits = QString::number(magnitude).rightJustified(width, QLatin1Char('0'));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

} // namespace

QList<TokenStatus> allTokenStatuses() {
    return kStatuses.values();
}

QString wireWord(TokenStatus status) {
    return kStatuses.wire(status);
}

std::optional<TokenStatus> tokenStatusFromWire(const QString& word) {
    return kStatuses.fromWire(word);
}

QString debugText(TokenStatus status) {
    return kStatuses.debugText(status);
}

QString QueueEntry::toString() const {
    return QStringLiteral("QueueEntry(%1, %2)").arg(m_tokenNumber).arg(wireWord(m_status));
}

size_t qHash(const QueueEntry& entry, size_t seed) noexcept {
    return qHashMulti(seed, entry.tokenNumber(), static_cast<int>(entry.status()));
}

InvalidTransitionError::InvalidTransitionError(TokenStatus from, TokenStatus to)
    : std::logic_error(
          (QStringLiteral("cannot move a token from ") + wireWord(from) + QStringLiteral(" to ") + wireWord(to))
              .toStdString())
    , m_from(from)
    , m_to(to) {}

QString InvalidTransitionError::message() const {
    return QString::fromUtf8(what());
}

QString InvalidTransitionError::toString() const {
    return QStringLiteral("InvalidTransitionError: ") + message();
}

bool canTransition(TokenStatus from, TokenStatus to) {
    using S = TokenStatus;
    switch (from) {
    case S::waiting:
        return to == S::called || to == S::skipped || to == S::cancelled;
    case S::called:
        return to == S::inConsult || to == S::skipped || to == S::waiting || to == S::cancelled;
    case S::inConsult:
        // A patient already with the doctor is sent back to the queue, never skipped or
        // cancelled from the consulting room.
        return to == S::completed || to == S::waiting;
    case S::skipped:
        return to == S::waiting || to == S::cancelled;
    case S::completed:
    case S::cancelled:
        return false;
    }
    return false;
}

void assertTransition(TokenStatus from, TokenStatus to) {
    if (!canTransition(from, to))
        throw InvalidTransitionError(from, to);
}

std::optional<qint64> nowServing(const QList<QueueEntry>& entries) {
    // A token in consultation outranks a called one wherever it stands in the list.
    for (TokenStatus wanted : {TokenStatus::inConsult, TokenStatus::called}) {
        for (const QueueEntry& entry : entries) {
            if (entry.status() == wanted)
                return entry.tokenNumber();
        }
    }
    return std::nullopt;
}

std::optional<qint64> nextToCall(const QList<QueueEntry>& entries) {
    std::optional<qint64> smallest;
    for (const QueueEntry& entry : entries) {
        if (entry.status() == TokenStatus::waiting && (!smallest || entry.tokenNumber() < *smallest))
            smallest = entry.tokenNumber();
    }
    return smallest;
}

qint64 nextTokenNumber(qint64 lastTokenNumber) {
    if (lastTokenNumber < 0)
        throw RangeError(QStringLiteral("lastTokenNumber must be a non-negative integer, got %1").arg(lastTokenNumber));
    // Reachable only through a corrupted stored number; adding one would overflow.
    if (lastTokenNumber == std::numeric_limits<qint64>::max())
        throw RangeError(QStringLiteral("lastTokenNumber has no next token number, got %1").arg(lastTokenNumber));
    return lastTokenNumber + 1;
}

qint64 nextTokenNumberFrom(qint64 sessionLast, qint64 highestIssued) {
    if (highestIssued < 0)
        throw RangeError(QStringLiteral("highestIssued must be a non-negative integer, got %1").arg(highestIssued));
    return nextTokenNumber(std::max(sessionLast, highestIssued));
}

QString sessionDateFor(qint64 instantMs) {
    const QDate day = QDateTime::fromMSecsSinceEpoch(instantMs, Qt::LocalTime).date();
    if (!day.isValid())
        throw RangeError(QStringLiteral("instant is outside the local calendar, got %1").arg(instantMs));
    // QDate counts 1 BC as year -1; the ISO form counts it as year 0.
    const qint64 year = day.year() < 0 ? day.year() + 1 : day.year();
    return padded(year, 4) + QLatin1Char('-') + padded(day.month(), 2) + QLatin1Char('-') + padded(day.day(), 2);
}

} // namespace qv::domain
