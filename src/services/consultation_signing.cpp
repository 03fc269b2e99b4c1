// The consultation service's signing and amending.

#include "domain/follow_up.h"

#include "services/consultation_service.h"
#include "services/logging.h"
#include "services/token_moves.h"
#include "sync/ids.h"

#include <cmath>

namespace qv::services {

namespace {

// Signs and amends visits. Each public call reads the clock, prepares the prescription lines and
// then hands one database transaction to a job, signJob or amendJob, which checks the stored visit
// before it writes anything. The job changes the visit row, queues it for sync and adds a
// revision, so these stand or fall together. Its result tells the caller which audit entries to
// write afterwards, outside the transaction. Signing counts the medicines as suggestions inside
// its transaction, while amending does so last, in a separate write that may fail without failing
// the amendment.
const QString kVisitEntity = QStringLiteral("visit");
constexpr double kLongestEditWindow = 1440; // a day, in minutes

} // namespace

// Adds one history row through the caller's synced transaction, so a revision cannot outlive a
// visit change that is rolled back. The id comes from the caller, and both times are the
// transaction's own now.
void ConsultationService::putRevisionIn(sync::SyncedTx& tx, const QString& visitId, const QString& action,
                                        const std::optional<QString>& actingUserId, const QString& revisionId) const {
    db::VisitRevision row;
    row.tenantId = m_tenantId;
    row.updatedAt = tx.now();
    row.id = revisionId;
    row.visitId = visitId;
    row.editedByUserId = actingUserId;
    row.editedAt = tx.now();
    row.action = action;
    tx.put(QStringLiteral("visit_revision"), row);
}

// Gives the edit window, in minutes, that a signature stores on the visit. With no reader set, a
// reader that throws, or a value that fails the test below, the default window is used, so a bad
// setting never stops a signing.
QCoro::Task<qint64> ConsultationService::windowToStamp() const {
    std::optional<double> minutes;
    if (m_editWindow) {
        try {
            minutes = co_await m_editWindow();
        } catch (const std::exception& error) {
            qCWarning(lcServices, "The clinic's edit window could not be read: %s", error.what());
            minutes.reset();
        }
    }
    // Whole minutes from 0 to 1440 pass, both ends included: 30 gives 30, while 12.5, -1, 1441 and
    // NaN give the default. The test comes before the cast, so qint64 receives only a whole number
    // in range.
    if (minutes && std::isfinite(*minutes) && std::floor(*minutes) == *minutes && *minutes >= 0 &&
        *minutes <= kLongestEditWindow)
        co_return qint64(*minutes);
    co_return m_defaultEditWindow;
}

// Not a coroutine itself: it returns the transaction's task, which may outlast these parameters,
// so the lambda captures them by copy. The result says whether the lines were replaced, which sign
// needs for its audit.
QCoro::Task<bool> ConsultationService::signJob(AuditContext context, QString visitId, std::optional<qint64> amount,
                                               std::optional<QString> tokenId, qint64 window, QString revisionId,
                                               qint64 now, std::optional<QList<SavedLine>> lines) const {
    return m_db.transaction(
        [this, context, visitId, amount, tokenId, window, revisionId, now, lines](db::Transaction& tx) {
            // Only the visit's own token is moved: a token the caller names that is not the
            // visit's (another patient's) is refused like a missing visit, before any write.
            const std::optional<db::Visit> visit = visitIn(tx, visitId);
            if (!visit)
                throw db::RowReadError(QStringLiteral("There is no visit %1 on this computer.").arg(visitId));
            if (tokenId && visit->tokenId != tokenId) {
                throw db::RowReadError(
                    QStringLiteral("There is no visit %1 for the token %2 on this computer.").arg(visitId, *tokenId));
            }
            // The paid test and the lines share the signature's transaction, so a payment
            // landing meanwhile never leaves the visit signed with lines it refused.
            if (visit->status == QLatin1String("SIGNED"))
                assertUnpaidIn(tx, visitId);
            sync::SyncedTx synced = m_writes.over(tx, now);
            // Absent lines skip the call and leave the stored prescription alone; an empty list is
            // still passed on, so the two must not be confused.
            const bool replaced = lines && replaceLinesIn(synced, visitId, *lines, false);
            db::VisitsCompanion row;
            row.status = QStringLiteral("SIGNED");
            row.signedAt = std::optional<qint64>(now);
            row.editWindowMinutes = std::optional<qint64>(window);
            row.suggestedAmountPaise = amount; // nothing clears a stored amount
            row.updatedAt = now;
            // This update goes through the plain transaction, and pushVisitIn is handed just the
            // id, so the push has to follow it.
            tx.update(m_db.visits(), row, m_db.visits().id.eq(visitId));
            pushVisitIn(synced, visitId);
            putRevisionIn(synced, visitId, QStringLiteral("SIGNED"), context.currentActor(), revisionId);
            // A token named here has already been matched to this visit above.
            TokenMoves::walkTokenIn(synced, m_tenantId, tokenId, context);
            // A signature is what makes a prescription real: each medicine on it counts
            // once here, whether the lines came with it or from an earlier draft.
            learnLiveItemsIn(synced, visitId, now);
            return replaced;
        });
}

// Applies the fields amend has prepared, leaving status, signing time and edit window as they
// were. It returns two flags because only this transaction sees the stored visit that they depend
// on.
QCoro::Task<ConsultationService::Amended>
ConsultationService::amendJob(QString visitId, std::optional<QString> actingUserId, db::VisitsCompanion update,
                              bool followUpGiven, std::optional<QString> followUpDate, QString revisionId, qint64 now,
                              std::optional<QList<SavedLine>> lines) const {
    return m_db.transaction([this, visitId, actingUserId, update, followUpGiven, followUpDate, revisionId, now,
                             lines](db::Transaction& tx) {
        const std::optional<db::Visit> visit = visitIn(tx, visitId);
        if (!visit)
            throw db::RowReadError(QStringLiteral("There is no visit %1 on this computer.").arg(visitId));
        // The paid test comes before every write of the amendment and shares its
        // transaction: a payment taken meanwhile refuses all of it.
        if (visit->status == QLatin1String("SIGNED"))
            assertUnpaidIn(tx, visitId);
        sync::SyncedTx synced = m_writes.over(tx, now);
        Amended amended;
        amended.linesReplaced = lines && replaceLinesIn(synced, visitId, *lines, false);
        // An empty followUpDate can mean "not given" or "cleared", so followUpGiven tells them
        // apart. The comparison is with the row read before the update: giving the stored day
        // again is no change, clearing a stored day is one.
        amended.dayChanged = followUpGiven && visit->followUpDate != followUpDate;
        tx.update(m_db.visits(), update, m_db.visits().id.eq(visitId));
        pushVisitIn(synced, visitId);
        putRevisionIn(synced, visitId, QStringLiteral("AMENDED"), actingUserId, revisionId);
        return amended;
    });
}

QCoro::Task<void> ConsultationService::learnAfter(QList<SavedLine> lines, qint64 now) const {
    try {
        QCoro::Task<void> learning = m_writes.run([this, lines, now](sync::SyncedTx& tx) {
            for (const SavedLine& line : lines)
                learnIn(tx, line.medicine, now, line.suggestionId);
        });
        co_await std::move(learning);
    } catch (const std::exception& error) {
        // The amendment stands; the suggestions only miss one use.
        qCWarning(lcServices, "The amended medicines were not counted as suggestions: %s", error.what());
    }
}

// The clock is read once, before the first wait, so the signature and its audit entry carry the
// same time. Lines are prepared before the transaction opens, so a failure there writes nothing. A
// signing that throws leaves no visit.signed entry.
QCoro::Task<void> ConsultationService::sign(AuditContext context, QString visitId,
                                            std::optional<qint64> suggestedAmountPaise, std::optional<QString> tokenId,
                                            std::optional<QList<PrescribedLine>> lines) {
    const qint64 now = m_clock();
    const qint64 window = co_await windowToStamp();
    const QString revisionId = sync::randomId();
    std::optional<QList<SavedLine>> saved;
    if (lines)
        saved = prepareLines(*lines);
    const qsizetype count = saved ? saved->size() : 0;
    const bool replaced =
        co_await signJob(context, visitId, suggestedAmountPaise, tokenId, window, revisionId, now, saved);
    if (replaced)
        co_await auditLinesSaved(context, visitId, count);
    QCoro::Task<void> auditing =
        audit(std::move(context), QStringLiteral("visit.signed"), kVisitEntity, visitId, std::nullopt, now);
    co_await std::move(auditing);
}

QCoro::Task<void> ConsultationService::amend(AuditContext context, QString visitId,
                                             std::optional<qint64> suggestedAmountPaise,
                                             std::optional<QList<PrescribedLine>> lines,
                                             std::optional<AmendedTexts> texts) {
    const qint64 now = m_clock();
    const QString revisionId = sync::randomId();
    std::optional<QList<SavedLine>> saved;
    if (lines)
        saved = prepareLines(*lines);
    const qsizetype count = saved ? saved->size() : 0;

    // Fields left unassigned here keep their stored values. Signing differs for the amount:
    // signJob assigns it even when none is given.
    db::VisitsCompanion update;
    update.updatedAt = now;
    // The amendment page may not show the amount at all: none keeps what the pharmacy sees.
    if (suggestedAmountPaise)
        update.suggestedAmountPaise = suggestedAmountPaise;
    bool followUpGiven = false;
    std::optional<QString> day;
    if (texts) {
        // The three texts are checked and sealed together before the job starts, so a refused text
        // stops the amendment before any write.
        update.diagnosis = security::sealField(m_keys, checkedVisitText(texts->diagnosis, VisitText::diagnosis));
        update.vitals = security::sealField(m_keys, checkedVisitText(texts->vitals, VisitText::vitals));
        update.notes = security::sealField(m_keys, checkedVisitText(texts->notes, VisitText::notes));
        // There are three cases: a date not given keeps the stored day, a given one that parses
        // sets it, and a given one that yields no day clears it.
        if (texts->followUpDate.given()) {
            followUpGiven = true;
            day = domain::parseFollowUpDate(texts->followUpDate.value());
            update.followUpDate = day;
        }
    }

    QCoro::Task<Amended> amending =
        amendJob(visitId, context.currentActor(), std::move(update), followUpGiven, day, revisionId, now, saved);
    const Amended amended = co_await std::move(amending);
    if (amended.linesReplaced) {
        QCoro::Task<void> auditing = auditLinesSaved(context, visitId, count);
        co_await std::move(auditing);
    }
    // Giving 2031-04-09 over another day is noted as "next visit 2031-04-09"; the visit.amended
    // entry below is written either way.
    if (amended.dayChanged) {
        const QString note = day ? QStringLiteral("next visit ") + *day : QStringLiteral("next visit cleared");
        QCoro::Task<void> auditing = audit(context, QStringLiteral("visit.follow_up_set"), kVisitEntity, visitId, note);
        co_await std::move(auditing);
    }
    QCoro::Task<void> auditing =
        audit(std::move(context), QStringLiteral("visit.amended"), kVisitEntity, visitId, std::nullopt);
    co_await std::move(auditing);
    // Replaced lines imply that saved holds a value. It can be moved from here because count was
    // taken earlier and nothing reads the list afterwards.
    if (amended.linesReplaced) {
        QCoro::Task<void> learning = learnAfter(std::move(*saved), now);
        co_await std::move(learning);
    }
}

} // namespace qv::services
