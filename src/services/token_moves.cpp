/*
 * Moves queue tokens between statuses, keeping the row change, its queued sync payload and its
 * audit row in one transaction. The public operations read the clock and pass a kind to movesJob,
 * which chooses the steps from the stored status; walkTokenIn instead works inside a caller's
 * transaction and leads a token to completed. Both take each step through moveTokenIn, which
 * checks the transition before writing, and then auditMoveIn, whose failure does not undo the
 * move.
 */
#include "services/token_moves.h"

#include "services/audit.h"
#include "services/logging.h"
#include "sync/payload.h"

namespace qv::services {

namespace {

const QString kTokenEntity = QStringLiteral("token");
const QString kStatusChanged = QStringLiteral("token.status_changed");

// The status of a stored token; db::RowReadError naming a word this computer does not know.
domain::TokenStatus storedStatus(const db::Token& token) {
    if (const std::optional<domain::TokenStatus> status = domain::tokenStatusFromWire(token.status))
        return *status;
    throw db::RowReadError(
        QStringLiteral("Token #%1 holds the status \u201c%2\u201d, which this computer does not know.")
            .arg(token.number)
            .arg(token.status));
}

// The stored token as its queued payload: every column but deleted_at, sync_seq and
// cancel_reason, under the clinic's tenant id.
QJsonObject tokenPayload(const db::Token& token, const QString& tenantId) {
    QMap<QString, db::DbValue> columns = token.toColumns();
    columns.remove(QStringLiteral("deleted_at"));
    columns.remove(QStringLiteral("sync_seq"));
    columns.remove(QStringLiteral("cancel_reason"));
    // The insert comes last and replaces any value under that key, so the payload carries the
    // caller's tenant id.
    columns.insert(QStringLiteral("tenant_id"), tenantId);
    return sync::columnsPayload(columns);
}

} // namespace

TokenMoves::TokenMoves(db::ClinicDatabase& db, QString tenantId, sync::SyncedWrite writes, sync::Clock clock)
    : m_db(db)
    , m_tenantId(std::move(tenantId))
    , m_writes(std::move(writes))
    , m_clock(std::move(clock)) {}

// The audit log names a token by its queue number, so number 12 is recorded as "#12" and not by
// its row id.
QString TokenMoves::TokenMove::entityId() const {
    return QLatin1Char('#') + QString::number(number);
}

QString TokenMoves::TokenMove::note() const {
    return domain::wireWord(from) + QStringLiteral(" \u2192 ") + domain::wireWord(to);
}

// Breadth-first search over the allowed transitions, from the given status to completed. The
// result leaves out the start and ends with completed. If the rules led only from waiting to
// called, to inConsult, to completed, waiting would give those last three. It is empty when there
// is no route, and also when the start is completed already.
QList<domain::TokenStatus> TokenMoves::shortestPath(domain::TokenStatus from) {
    QList<QList<domain::TokenStatus>> queue{{from}};
    QList<domain::TokenStatus> visited{from};
    while (!queue.isEmpty()) {
        const QList<domain::TokenStatus> path = queue.takeFirst();
        for (const domain::TokenStatus next : domain::allTokenStatuses()) {
            // A status is marked when it is queued, so transitions that lead back, such as called
            // to waiting, cannot keep the search going.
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

// Makes one step: read, check, write, queue for sync. A missing token gives nothing, while an
// unknown stored status throws. The caller is left to record the audit row.
std::optional<TokenMoves::TokenMove> TokenMoves::moveTokenIn(sync::SyncedTx& tx, const QString& tenantId,
                                                             const QString& tokenId, domain::TokenStatus target) {
    const db::TokensTable& tokens = tx.database().tokens();
    const std::optional<db::Token> token = tx.tx().selectOptional(tokens, db::Query(tokens.id.eq(tokenId)));
    if (!token)
        return std::nullopt;
    const domain::TokenStatus from = storedStatus(*token);
    // The check precedes the update, so a refused transition writes and queues nothing for this
    // step.
    domain::assertTransition(from, target);

    const qint64 now = tx.now();
    db::TokensCompanion row;
    row.status = domain::wireWord(target);
    row.updatedAt = now;
    // Nothing here clears calledAt: a token sent back to waiting keeps its earlier time until a
    // second call replaces it.
    if (target == domain::TokenStatus::called)
        row.calledAt = std::optional<qint64>(now);
    if (target == domain::TokenStatus::completed)
        row.completedAt = std::optional<qint64>(now);
    tx.tx().update(tokens, row, tokens.id.eq(tokenId));

    // The row is read again because the payload needs every column with its new value, and the
    // copy read above still holds the old status and times.
    const db::Token moved = tx.tx().selectOne(tokens, db::Query(tokens.id.eq(tokenId)));
    tx.enqueue(
        sync::OutgoingChange{kTokenEntity, tokenId, tokenPayload(moved, tenantId), std::nullopt, moved.updatedAt});
    return TokenMove{token->number, from, target};
}

// Walks a token to completed by the shortest allowed route, inside the caller's transaction. No
// id, no row, an unknown status, a token already completed or no route all give an empty list
// without an error, unlike storedStatus, which throws on an unknown word.
QList<TokenMoves::TokenMove> TokenMoves::walkTokenIn(sync::SyncedTx& tx, const QString& tenantId,
                                                     const std::optional<QString>& tokenId,
                                                     const AuditContext& context) {
    if (!tokenId)
        return {};
    const db::TokensTable& tokens = tx.database().tokens();
    const std::optional<db::Token> token = tx.tx().selectOptional(tokens, db::Query(tokens.id.eq(*tokenId)));
    if (!token)
        return {};
    const std::optional<domain::TokenStatus> from = domain::tokenStatusFromWire(token->status);
    if (!from || *from == domain::TokenStatus::completed)
        return {};
    QList<TokenMove> moves;
    // The route is worked out once from the first status; moveTokenIn then reads the row afresh
    // and checks the transition at each step.
    for (const domain::TokenStatus next : shortestPath(*from)) {
        const std::optional<TokenMove> move = moveTokenIn(tx, tenantId, *tokenId, next);
        if (!move)
            break;
        moves << *move;
        auditMoveIn(tx, tenantId, context, *move);
    }
    return moves;
}

void TokenMoves::auditMoveIn(sync::SyncedTx& tx, const QString& tenantId, const AuditContext& context,
                             const TokenMove& move) {
    try {
        // The savepoint confines a failed audit write: its own changes are undone, and the outer
        // transaction can go on to commit the move.
        tx.savepoint([&](sync::SyncedTx& inner) {
            recordAuditIn(inner, context, kStatusChanged, inner.now(), kTokenEntity, tenantId, std::nullopt,
                          move.entityId(), move.note());
        });
    } catch (const std::exception& error) {
        // The move stands without its audit row, as a move audited after its commit would.
        qCWarning(lcServices, "A token move was not recorded in the audit log: %s", error.what());
    }
}

// Runs one kind of move as a single transaction and gives the moves made, in order. The target
// counts only for set and visitId only for abandon; the other kinds ignore them. The caller's
// single clock reading stamps every step. The job holds the service by pointer, so the service
// must outlive it.
QCoro::Task<QList<TokenMoves::TokenMove>> TokenMoves::movesJob(MoveKind kind, AuditContext context, QString tokenId,
                                                               domain::TokenStatus target, QString visitId,
                                                               qint64 now) const {
    return m_db.transaction([this, kind, context, tokenId, target, visitId, now](db::Transaction& tx) {
        sync::SyncedTx synced = m_writes.over(tx, now);
        QList<TokenMove> moves;
        // Each move's audit row commits with it: no caller that goes away can leave a move
        // unrecorded.
        const auto move = [&](domain::TokenStatus to) {
            // An unknown token id adds no move and raises no error, so set on such an id ends
            // quietly.
            if (const std::optional<TokenMove> made = moveTokenIn(synced, m_tenantId, tokenId, to)) {
                moves << *made;
                auditMoveIn(synced, m_tenantId, context, *made);
            }
        };
        if (kind == MoveKind::set) {
            move(target);
            return moves;
        }
        const db::TokensTable& tokens = m_db.tokens();
        // This copy is read once, before any move, so the conditions below test the status the
        // token started with, even after a move has changed the row.
        const std::optional<db::Token> token = tx.selectOptional(tokens, db::Query(tokens.id.eq(tokenId)));
        if (!token)
            return moves;
        switch (kind) {
        case MoveKind::begin: {
            const domain::TokenStatus from = storedStatus(*token);
            // A token already in consultation is left alone, with no write and no audit row.
            if (from == domain::TokenStatus::inConsult)
                break;
            // A waiting token goes through called first, which stamps calledAt and gives two moves
            // and two audit rows. Any other status tries inConsult directly and is subject to the
            // transition check.
            if (from == domain::TokenStatus::waiting)
                move(domain::TokenStatus::called);
            move(domain::TokenStatus::inConsult);
            break;
        }
        case MoveKind::release:
            // The words are compared as stored, so a status this computer does not know leaves the
            // token untouched here instead of throwing.
            if (token->status == domain::wireWord(domain::TokenStatus::inConsult) ||
                token->status == domain::wireWord(domain::TokenStatus::called))
                move(domain::TokenStatus::waiting);
            break;
        case MoveKind::abandon: {
            if (token->status != domain::wireWord(domain::TokenStatus::inConsult))
                break;
            const db::VisitsTable& visits = m_db.visits();
            const std::optional<db::Visit> visit = tx.selectOptional(visits, db::Query(visits.id.eq(visitId)));
            if (!visit)
                break;
            const db::PrescriptionItemsTable& items = m_db.prescriptionItems();
            // Empty means an unsigned draft with none of these fields filled and no live
            // prescription item. One diagnosis, or one item not tombstoned, is enough to keep the
            // visit.
            const bool empty = visit->status == QLatin1String("DRAFT") && !visit->signedAt && !visit->chiefComplaint &&
                               !visit->vitals && !visit->diagnosis && !visit->notes && !visit->followUpDate &&
                               tx.count(items, items.visitId.eq(visitId) && items.deletedAt.isNull()) == 0;
            // Both outcomes pass through waiting. A visit with content ends there, its token back
            // in the queue; an empty one goes on to cancelled, and then token and visit are both
            // tombstoned.
            move(domain::TokenStatus::waiting);
            if (empty) {
                move(domain::TokenStatus::cancelled);
                synced.tombstone(kTokenEntity, tokenId);
                synced.tombstone(QStringLiteral("visit"), visitId);
            }
            break;
        }
        case MoveKind::noShow:
            // Back to waiting first, as the queue rules ask, then out of the queue: both or
            // neither, since a token left waiting would call a patient who is not there.
            if (token->status == domain::wireWord(domain::TokenStatus::inConsult) ||
                token->status == domain::wireWord(domain::TokenStatus::called))
                move(domain::TokenStatus::waiting);
            // A waiting token gets this one move, a called one gets two. From other statuses the
            // transition check decides.
            move(domain::TokenStatus::cancelled);
            break;
        case MoveKind::set:
            break;
        }
        return moves;
    });
}

// The list of moves is dropped, but an exception from the job, such as one for an unreadable
// stored status, reaches whoever awaits this.
QCoro::Task<void> TokenMoves::setTokenStatus(AuditContext context, QString tokenId, domain::TokenStatus target) {
    const qint64 now = m_clock();
    QCoro::Task<QList<TokenMove>> moving = movesJob(MoveKind::set, std::move(context), tokenId, target, QString(), now);
    co_await std::move(moving);
}

QCoro::Task<void> TokenMoves::beginConsulting(AuditContext context, QString tokenId) {
    const qint64 now = m_clock();
    QCoro::Task<QList<TokenMove>> moving =
        movesJob(MoveKind::begin, std::move(context), tokenId, domain::TokenStatus::inConsult, QString(), now);
    co_await std::move(moving);
}

QCoro::Task<void> TokenMoves::releaseConsultation(AuditContext context, QString tokenId) {
    const qint64 now = m_clock();
    QCoro::Task<QList<TokenMove>> moving =
        movesJob(MoveKind::release, std::move(context), tokenId, domain::TokenStatus::waiting, QString(), now);
    co_await std::move(moving);
}

// The visit id goes along because the job judges the visit's content and retires the token in the
// same transaction.
QCoro::Task<void> TokenMoves::abandonWalkIn(AuditContext context, QString tokenId, QString visitId) {
    const qint64 now = m_clock();
    QCoro::Task<QList<TokenMove>> moving =
        movesJob(MoveKind::abandon, std::move(context), tokenId, domain::TokenStatus::cancelled, visitId, now);
    co_await std::move(moving);
}

QCoro::Task<void> TokenMoves::cancelNoShow(AuditContext context, QString tokenId) {
    const qint64 now = m_clock();
    QCoro::Task<QList<TokenMove>> moving =
        movesJob(MoveKind::noShow, std::move(context), tokenId, domain::TokenStatus::cancelled, QString(), now);
    co_await std::move(moving);
}

} // namespace qv::services
