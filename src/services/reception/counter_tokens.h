#pragma once

// CounterTokens: the reception's queue: issuing and cancelling tokens, one doctor's queue of
// a day, and the doctors a patient can be queued for.

#include "services/reception/reception_context.h"

#include <functional>
#include <optional>

namespace qv::services {

// "qs:" + tenant id + ":" + doctor's user id + ":" + session date: every device that opens
// the same doctor's day names the same session.
QString sessionIdFor(const QString& tenantId, const QString& doctorUserId, const QString& sessionDate);

class CounterTokens {
public:
    explicit CounterTokens(ReceptionContext& context);

    // The context's: an operation still waiting when the reception goes is ended without
    // resuming.
    const async::Lifetime& lifetime() const { return m_context.lifetime(); }

    // The patient's token in the doctor's session of sessionDate: the patient's active
    // (waiting, called or in consultation) token when there is one, else a new waiting
    // token with the next number, the session being opened when this is the doctor's first
    // token of that day. The complaint is trimmed and sealed; blank means none. Session,
    // token and their outbox rows are written in one transaction; "token.issued" is
    // recorded afterwards, for a returned active token too (`created` tells the two apart;
    // the tablets' answer does not carry it). The context's actor is the token's issuer. A
    // blank doctor or patient id is refused (400) before anything is written; the date's
    // form is not checked.
    async::OwnedTask<IssuedToken> issueToken(AuditContext context, QString doctorUserId, QString patientId,
                                             QString sessionDate, std::optional<QString> complaintText = std::nullopt);

    // Cancels a waiting, called or skipped token: 404 NOT_FOUND for no live token of that
    // id, 409 CANNOT_CANCEL for one in consultation, completed or already cancelled. The
    // token is read and checked inside the transaction that writes, so a move landing
    // meanwhile is never overwritten. A blank reason keeps the stored one. Records
    // "token.status_changed" afterwards.
    async::OwnedTask<void> cancelToken(AuditContext context, QString tokenId,
                                       std::optional<QString> reason = std::nullopt);

    // The doctor's live sessions of that date: their tokens in number order, how many wait,
    // how many were seen, and the number now served. The names are opened on the pool.
    async::OwnedTask<QueueView> queueView(QString doctorUserId, QString sessionDate);
    // The same view handed to `write` on the pool, in the task that makes it, and what that
    // gives: the view's bytes for a reader that sends them, made with one trip off the loop.
    async::OwnedTask<QByteArray> writtenQueueView(QString doctorUserId, QString sessionDate,
                                                  std::function<QByteArray(const QueueView&)> write);

    // Active, live users holding the DOCTOR role, sorted by name in UTF-16 code units. A
    // name that cannot be opened reads "(cannot be read on this computer)" rather than
    // failing the list.
    async::OwnedTask<QList<DoctorEntry>> doctors();

private:
    ReceptionContext& m_context;
};

} // namespace qv::services
