// The consultation service's token moves: one move, the compound moves of starting,
// releasing and abandoning a consultation, and the walk to completed that signing uses.

#include "services/audit.h"

#include "services/consultation_service.h"
#include "services/logging.h"

namespace qv::services {

namespace {

const QString kTokenEntity = QStringLiteral("token");
const QString kStatusChanged = QStringLiteral("token.status_changed");

// The status of a stored token; db::RowReadError naming a word this computer does not know.
domain::TokenStatus storedStatus(const db::Token& token) {
    // Throws rather than picking a default, since a move from an unknown status could not be
    // checked. walkTokenIn reads the status itself because it wants to skip such tokens quietly.
    if (const std::optional<domain::TokenStatus> status = domain::tokenStatusFromWire(token.status))
        return *status;
    throw db::RowReadError(
        QStringLiteral("Token #%1 holds the status \u201c%2\u201d, which this computer does not know.")
            .arg(token.number)
            .arg(token.status));
}

} // namespace

// The audit rows name a token by its number, such as #12, while the sync changes carry its
// database id.
QString ConsultationService::TokenMove::entityId() const {
    return QLatin1Char('#') + QString::number(number);
}

QString ConsultationService::TokenMove::note() const {
    return domain::wireWord(from) + QStringLiteral(" \u2192 ") + domain::wireWord(to);
}

// A breadth-first search whose queue holds whole paths, the starting status included. Shorter
// paths leave the queue first, so the first one that can step to completed is a shortest one;
// mid(1) then drops the start. If waiting led just to called, called to inConsult and that to
// completed, the result from waiting would be those last three. Marking a status as visited when
// it is queued keeps cycles from running on. Empty when completed cannot be reached or is the
// start.
QList<domain::TokenStatus> ConsultationService::shortestPath(domain::TokenStatus from) {
    QList<QList<domain::TokenStatus>> queue{{from}};
    QList<domain::TokenStatus> visited{from};
    while (!queue.isEmpty()) {
        const QList<domain::TokenStatus> path = queue.takeFirst();
        for (const domain::TokenStatus next : domain::allTokenStatuses()) {
            if (visited.contains(next) || !domain::canTransition(path.last(), next))
                continue;
            if (next == domain::TokenStatus::completed)
                return path.mid(1) << next;
            visited << next;
            queue << (QList<domain::TokenStatus>(path) << next);
        }
    }
    return {};
}

// Makes one checked move inside the caller's transaction and queues it for sync, without writing
// an audit row: that is left to the caller, who gets the numbers and words for it in the
// TokenMove. A token that does not exist gives none.
std::optional<ConsultationService::TokenMove>
ConsultationService::moveTokenIn(sync::SyncedTx& tx, const QString& tokenId, domain::TokenStatus target) const {
    const db::TokensTable& tokens = m_db.tokens();
    const std::optional<db::Token> token = tx.tx().selectOptional(tokens, db::Query(tokens.id.eq(tokenId)));
    if (!token)
        return std::nullopt;
    const domain::TokenStatus from = storedStatus(*token);
    // Stands before the first write, so a forbidden move changes nothing here.
    domain::assertTransition(from, target);

    const qint64 now = tx.now();
    db::TokensCompanion row;
    row.status = domain::wireWord(target);
    row.updatedAt = now;
    // Calling a token again overwrites the earlier time. The same reading of the clock goes into
    // updatedAt.
    if (target == domain::TokenStatus::called)
        row.calledAt = std::optional<qint64>(now);
    if (target == domain::TokenStatus::completed)
        row.completedAt = std::optional<qint64>(now);
    tx.tx().update(tokens, row, tokens.id.eq(tokenId));

    // Read back after the update, so that the queued change carries the row as stored, with the
    // columns this move did not set.
    const db::Token moved = tx.tx().selectOne(tokens, db::Query(tokens.id.eq(tokenId)));
    tx.enqueue(sync::OutgoingChange{kTokenEntity, tokenId,
                                    handBuiltRow(moved.toColumns(), {QStringLiteral("cancel_reason")}), std::nullopt,
                                    moved.updatedAt});
    return TokenMove{token->number, from, target};
}

// Walks the token to completed inside the caller's transaction, one permitted step at a time. No
// id, no such token, an unknown status or a token already completed gives an empty list instead of
// an error. An exception from a move itself is not caught and reaches the caller.
QList<ConsultationService::TokenMove> ConsultationService::walkTokenIn(sync::SyncedTx& tx,
                                                                       const std::optional<QString>& tokenId,
                                                                       const AuditContext& context) const {
    if (!tokenId)
        return {};
    const db::TokensTable& tokens = m_db.tokens();
    const std::optional<db::Token> token = tx.tx().selectOptional(tokens, db::Query(tokens.id.eq(*tokenId)));
    if (!token)
        return {};
    const std::optional<domain::TokenStatus> from = domain::tokenStatusFromWire(token->status);
    if (!from || *from == domain::TokenStatus::completed)
        return {};
    QList<TokenMove> moves;
    for (const domain::TokenStatus next : shortestPath(*from)) {
        const std::optional<TokenMove> move = moveTokenIn(tx, *tokenId, next);
        if (!move)
            break;
        moves << *move;
        try {
            // The savepoint confines a failed audit write, so that undoing it leaves the move and
            // the rest of the transaction in place.
            tx.savepoint([&](sync::SyncedTx& inner) {
                recordAuditIn(inner, context, kStatusChanged, inner.now(), kTokenEntity, m_tenantId, std::nullopt,
                              move->entityId(), move->note());
            });
        } catch (const std::exception& error) {
            // The move stands without its audit row, as a move audited after its commit would.
            qCWarning(lcServices, "A token move was not recorded in the audit log: %s", error.what());
        }
    }
    return moves;
}

// Runs one kind of move in a single transaction and returns the moves made, so that the caller can
// audit them afterwards. target matters for set alone and visitId for abandon alone. An exception
// inside leaves the whole group undone.
QCoro::Task<QList<ConsultationService::TokenMove>> ConsultationService::movesJob(MoveKind kind, QString tokenId,
                                                                                 domain::TokenStatus target,
                                                                                 QString visitId, qint64 now) const {
    return m_db.transaction([this, kind, tokenId, target, visitId, now](db::Transaction& tx) {
        sync::SyncedTx synced = m_writes.over(tx, now);
        QList<TokenMove> moves;
        const auto move = [&](domain::TokenStatus to) {
            if (const std::optional<TokenMove> made = moveTokenIn(synced, tokenId, to))
                moves << *made;
        };
        // Leaves before the lookup below, because moveTokenIn reads the token itself.
        if (kind == MoveKind::set) {
            move(target);
            return moves;
        }
        const db::TokensTable& tokens = m_db.tokens();
        const std::optional<db::Token> token = tx.selectOptional(tokens, db::Query(tokens.id.eq(tokenId)));
        if (!token)
            return moves;
        switch (kind) {
        case MoveKind::begin: {
            const domain::TokenStatus from = storedStatus(*token);
            // Beginning twice is harmless: the list stays empty, so nothing is audited either.
            if (from == domain::TokenStatus::inConsult)
                break;
            // Goes through called so that calledAt is set and both steps are audited. From other
            // statuses the direct move is tried, and assertTransition judges it.
            if (from == domain::TokenStatus::waiting)
                move(domain::TokenStatus::called);
            move(domain::TokenStatus::inConsult);
            break;
        }
        case MoveKind::release:
            // Compares the stored words, so a status unknown here is left alone, where
            // storedStatus would throw.
            if (token->status == domain::wireWord(domain::TokenStatus::inConsult) ||
                token->status == domain::wireWord(domain::TokenStatus::called))
                move(domain::TokenStatus::waiting);
            break;
        case MoveKind::abandon: {
            if (token->status != domain::wireWord(domain::TokenStatus::inConsult))
                break;
            const std::optional<db::Visit> visit = visitIn(tx, visitId);
            if (!visit)
                break;
            const db::PrescriptionItemsTable& items = m_db.prescriptionItems();
            // Decided in the same transaction as the deletion, so nothing can be added to the
            // visit in between. A draft with one live prescription item counts 1 and is kept; if
            // that item is deleted, the count is 0 and the visit can go.
            const bool empty = visit->status == QLatin1String("DRAFT") && !visit->signedAt && !visit->chiefComplaint &&
                               !visit->vitals && !visit->diagnosis && !visit->notes && !visit->followUpDate &&
                               tx.count(items, items.visitId.eq(visitId) && items.deletedAt.isNull()) == 0;
            // A visit with content stops here, with its token back in the queue. An empty one goes
            // on to cancelled, giving two moves, and then token and visit are tombstoned together.
            move(domain::TokenStatus::waiting);
            if (empty) {
                move(domain::TokenStatus::cancelled);
                synced.tombstone(kTokenEntity, tokenId);
                synced.tombstone(QStringLiteral("visit"), visitId);
            }
            break;
        }
        // Handled before the switch; the case is here so that the switch names each kind.
        case MoveKind::set:
            break;
        }
        return moves;
    });
}

// Called once the moves' transaction is finished, so a failure here cannot undo them. Rows are
// written one after another, in the order of the moves.
QCoro::Task<void> ConsultationService::auditMoves(AuditContext context, QList<TokenMove> moves) const {
    for (const TokenMove& move : moves) {
        QCoro::Task<void> auditing = audit(context, kStatusChanged, kTokenEntity, move.entityId(), move.note());
        co_await std::move(auditing);
    }
}

// The clock is read once, before the job starts, and the moves come back as plain values for
// auditing. The three methods below follow the same pattern.
QCoro::Task<void> ConsultationService::setTokenStatus(AuditContext context, QString tokenId,
                                                      domain::TokenStatus target) {
    const qint64 now = m_clock();
    QCoro::Task<QList<TokenMove>> moving = movesJob(MoveKind::set, tokenId, target, QString(), now);
    QList<TokenMove> moves = co_await std::move(moving);
    QCoro::Task<void> auditing = auditMoves(std::move(context), std::move(moves));
    co_await std::move(auditing);
}

QCoro::Task<void> ConsultationService::beginConsulting(AuditContext context, QString tokenId) {
    const qint64 now = m_clock();
    QCoro::Task<QList<TokenMove>> moving =
        movesJob(MoveKind::begin, tokenId, domain::TokenStatus::inConsult, QString(), now);
    QList<TokenMove> moves = co_await std::move(moving);
    QCoro::Task<void> auditing = auditMoves(std::move(context), std::move(moves));
    co_await std::move(auditing);
}

QCoro::Task<void> ConsultationService::releaseConsultation(AuditContext context, QString tokenId) {
    const qint64 now = m_clock();
    QCoro::Task<QList<TokenMove>> moving =
        movesJob(MoveKind::release, tokenId, domain::TokenStatus::waiting, QString(), now);
    QList<TokenMove> moves = co_await std::move(moving);
    QCoro::Task<void> auditing = auditMoves(std::move(context), std::move(moves));
    co_await std::move(auditing);
}

// The cancelled passed here is not read by the abandon branch, which decides from the visit
// whether the token ends as waiting or cancelled.
QCoro::Task<void> ConsultationService::abandonWalkIn(AuditContext context, QString tokenId, QString visitId) {
    const qint64 now = m_clock();
    QList<TokenMove> moves =
        co_await movesJob(MoveKind::abandon, tokenId, domain::TokenStatus::cancelled, visitId, now);
    QCoro::Task<void> auditing = auditMoves(std::move(context), std::move(moves));
    co_await std::move(auditing);
}

} // namespace qv::services
