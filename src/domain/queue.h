#pragma once

// The vocabulary of a queue token's state, which state may follow which, and the rules that
// pick the token now being served, the next one to call and the next number to issue.

#include "domain/errors.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <stdexcept>

namespace qv::domain {

// Stored in the tokens table and sent over the LAN API as its wire word.
enum class TokenStatus { waiting, called, inConsult, completed, skipped, cancelled };

// Every status in index order.
QList<TokenStatus> allTokenStatuses();

// The upper-case word that storage and the wire carry ("IN_CONSULT").
QString wireWord(TokenStatus status);

// The status whose wire word equals the text exactly (case-sensitive); nothing for any
// other text. There is deliberately no lenient parse: what to do with an unknown word is
// the reader's decision.
std::optional<TokenStatus> tokenStatusFromWire(const QString& word);

// Diagnostic form ("TokenStatus.inConsult"); never stored or sent.
QString debugText(TokenStatus status);

// One token in a queue, the input of the ordering rules.
class QueueEntry {
public:
    QueueEntry(qint64 tokenNumber, TokenStatus status)
        : m_tokenNumber(tokenNumber)
        , m_status(status) {}

    qint64 tokenNumber() const { return m_tokenNumber; }
    TokenStatus status() const { return m_status; }

    bool operator==(const QueueEntry&) const = default;

    // "QueueEntry(7, IN_CONSULT)".
    QString toString() const;

private:
    qint64 m_tokenNumber;
    TokenStatus m_status;
};

size_t qHash(const QueueEntry& entry, size_t seed = 0) noexcept;

// A status move that the queue rules do not allow; raised before anything is written.
class InvalidTransitionError : public std::logic_error, public ErrorOfKind<ErrorKind::Rule> {
public:
    InvalidTransitionError(TokenStatus from, TokenStatus to);

    TokenStatus from() const { return m_from; }
    TokenStatus to() const { return m_to; }
    // "cannot move a token from COMPLETED to WAITING".
    QString message() const;
    // "InvalidTransitionError: " followed by the message.
    QString toString() const;

private:
    TokenStatus m_from;
    TokenStatus m_to;
};

// Whether the move table lists `to` under `from`. No status moves to itself.
bool canTransition(TokenStatus from, TokenStatus to);

// Throws InvalidTransitionError when canTransition is false.
void assertTransition(TokenStatus from, TokenStatus to);

// The first entry in consultation in list order, else the first called one, else nothing.
std::optional<qint64> nowServing(const QList<QueueEntry>& entries);

// The smallest waiting token number, whatever the list order; nothing when none waits.
std::optional<qint64> nextToCall(const QList<QueueEntry>& entries);

// lastTokenNumber + 1. RangeError for a negative number, and for the largest 64-bit
// number, which has no successor.
qint64 nextTokenNumber(qint64 lastTokenNumber);

// One more than the larger of the session's stored last number and the highest number
// already issued in the session, so a new token never repeats one. RangeError when
// highestIssued is negative; a negative sessionLast is simply outweighed.
qint64 nextTokenNumberFrom(qint64 sessionLast, qint64 highestIssued);

// The local calendar day (computer's time zone) of an instant in milliseconds since the
// epoch, as year-month-day text: the queue session's date.
QString sessionDateFor(qint64 instantMs);

} // namespace qv::domain
