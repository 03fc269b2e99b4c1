#pragma once

// The token's moves through today's queue as the doctor's desk makes them: one move the
// queue rules allow, starting a consultation, putting the token back, abandoning an empty
// walk-in and the no-show. Each reads, checks and writes in one transaction, so a move
// another writer made meanwhile is seen, never overwritten; each move records
// "token.status_changed" in that same transaction (entity id "#" and the number, note
// "FROM → TO", no actor of its own). A missing token: nothing. A stored status word this
// computer does not know fails with db::RowReadError naming it.
//
// The walk to completed that a signature makes runs inside the signing's own transaction:
// walkTokenIn, moveTokenIn and auditMoveIn are the in-transaction cores, static so that the
// consultation service composes them in its job.

#include "domain/queue.h"
#include "services/audit_context.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace qv::services {

class TokenMoves {
public:
    // db, writes: outlive the service. tenantId: stamped on every queued token row and
    // audit row.
    TokenMoves(db::ClinicDatabase& db, QString tenantId, sync::SyncedWrite writes, sync::Clock clock);

    // Moves the token when the queue rules allow it, else domain::InvalidTransitionError
    // with nothing written.
    QCoro::Task<void> setTokenStatus(AuditContext context, QString tokenId, domain::TokenStatus target);
    // Waiting → called → in consultation, called → in consultation; in consultation stays;
    // any other start is refused (InvalidTransitionError) with nothing written.
    QCoro::Task<void> beginConsulting(AuditContext context, QString tokenId);
    // A called or in-consultation token goes back to waiting; any other is left alone.
    QCoro::Task<void> releaseConsultation(AuditContext context, QString tokenId);
    // For a token in consultation whose visit exists: an empty draft (no complaint, vitals,
    // diagnosis, notes, follow-up day, signing time or live item) releases, cancels and
    // tombstones the token and the visit; any other visit only releases the token.
    QCoro::Task<void> abandonWalkIn(AuditContext context, QString tokenId, QString visitId);
    // The patient did not turn up: a called or in-consultation token goes back to waiting and
    // then to cancelled, a waiting or skipped one straight to cancelled, both moves and their
    // audit rows in one transaction. A move the queue rules refuse (a completed or cancelled
    // token) fails with InvalidTransitionError and nothing written.
    QCoro::Task<void> cancelNoShow(AuditContext context, QString tokenId);

    // The moves from a status to completed that the queue rules allow, fewest first found
    // (the start left out); empty when completed cannot be reached.
    static QList<domain::TokenStatus> shortestPath(domain::TokenStatus from);

    // ---- the in-transaction cores, over a job's synced transaction. tenantId is the one
    // stamped on the queued token row and the audit row.

    // One token move, as its audit row names it.
    struct TokenMove {
        qint64 number = 0;
        domain::TokenStatus from = domain::TokenStatus::waiting;
        domain::TokenStatus to = domain::TokenStatus::waiting;
        QString entityId() const;
        QString note() const;
    };

    // Reads the token, checks the move, writes it and queues the 13-key "token" row;
    // nothing when the token is missing.
    static std::optional<TokenMove> moveTokenIn(sync::SyncedTx& tx, const QString& tenantId, const QString& tokenId,
                                                domain::TokenStatus target);
    // Moves the token along shortestPath to completed, each move's audit row in a savepoint
    // of its own whose failure is dropped. Nothing for no token, a missing one, an unknown
    // status word or a completed token.
    static QList<TokenMove> walkTokenIn(sync::SyncedTx& tx, const QString& tenantId,
                                        const std::optional<QString>& tokenId, const AuditContext& context);
    // The move's "token.status_changed" row in a savepoint of its own, whose failure is
    // dropped (logged): the move stands.
    static void auditMoveIn(sync::SyncedTx& tx, const QString& tenantId, const AuditContext& context,
                            const TokenMove& move);

private:
    enum class MoveKind { set, begin, release, abandon, noShow };
    // The moves of one kind, each with its audit row, in one transaction.
    QCoro::Task<QList<TokenMove>> movesJob(MoveKind kind, AuditContext context, QString tokenId,
                                           domain::TokenStatus target, QString visitId, qint64 now) const;

    db::ClinicDatabase& m_db;
    QString m_tenantId;
    sync::SyncedWrite m_writes;
    sync::Clock m_clock;
};

} // namespace qv::services
