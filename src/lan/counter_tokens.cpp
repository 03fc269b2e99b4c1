// The counter's queue operations: issuing and cancelling tokens, one doctor's queue of a
// day.

#include "lan/counter.h"
#include "lan/counter_rows.h"

#include "domain/queue.h"
#include "sync/ids.h"
#include "sync/payload.h"

namespace qv::lan {

namespace {

// The entity names go with each queued outbox row; kTokenEntity also names the entity in the audit
// events below.
const QString kSessionEntity = QStringLiteral("queue_session");
const QString kTokenEntity = QStringLiteral("token");
const QString kOpen = QStringLiteral("OPEN");
const QString kReception = QStringLiteral("RECEPTION");

// A stored status that is none of the six words: the row cannot be trusted, nothing is
// written.
domain::TokenStatus storedStatus(const db::Token& token) {
    const std::optional<domain::TokenStatus> status = domain::tokenStatusFromWire(token.status);
    // The error passes through every caller here: an issue or a cancel ends before its token is
    // written, and a queue view fails as a whole over one such row.
    if (!status) {
        throw db::RowReadError(QStringLiteral("Token %1 holds the status \"%2\", which this computer does not know.")
                                   .arg(token.number)
                                   .arg(token.status));
    }
    return *status;
}

// A patient whose token has one of these statuses gets that token back from issueIn. Skipped,
// completed and cancelled tokens do not count, so such a patient gets a new number.
bool isActive(domain::TokenStatus status) {
    return status == domain::TokenStatus::waiting || status == domain::TokenStatus::called ||
           status == domain::TokenStatus::inConsult;
}

// Everything an issue needs, prepared on the UI loop before its job.
struct IssueRequest {
    QString tenantId;
    QString doctorUserId;
    QString actorUserId;
    QString patientId;
    QString sessionDate;
    // Stays unset when the complaint is blank after trimming.
    std::optional<QByteArray> sealedComplaint;
    // Drawn before it is known whether a new token is needed; it goes unused when the patient
    // already holds an active one.
    QString newTokenId;
    // One clock reading for the whole issue, so the session, the token and their outbox rows carry
    // the same time.
    qint64 now = 0;
};

// The read-check-write of one issue, inside its transaction.
IssuedToken issueIn(db::Transaction& tx, const db::ClinicDatabase& d, const sync::Enqueue& enqueue,
                    const IssueRequest& r) {
    const auto& sessions = d.queueSessions();
    const auto& tokens = d.tokens();
    // Should several live sessions exist for the doctor's day, the one opened first is taken, with
    // the id breaking a tie, so repeated issues keep landing in the same session.
    std::optional<db::QueueSession> session =
        tx.selectOptional(sessions, db::Query(sessions.doctorUserId.eq(r.doctorUserId) &&
                                                  sessions.sessionDate.eq(r.sessionDate) && sessions.deletedAt.isNull(),
                                              {sessions.openedAt.asc(), sessions.id.asc()}, 1));
    if (!session) {
        // The id is derived from tenant, doctor and date, not drawn at random, so another device
        // opening the same day arrives at the same session.
        const QString id = sessionIdFor(r.tenantId, r.doctorUserId, r.sessionDate);
        auto created = db::QueueSessionsCompanion::insert({.tenantId = r.tenantId,
                                                           .updatedAt = r.now,
                                                           .id = id,
                                                           .doctorUserId = r.doctorUserId,
                                                           .sessionDate = r.sessionDate,
                                                           .status = kOpen});
        // No number has been handed out yet; the numbering further down reads this value and
        // replaces it within the same transaction.
        created.lastTokenNumber = qint64(0);
        created.openedAt = r.now;
        tx.insert(sessions, created);
        queueRow(tx, enqueue, kSessionEntity, created, r.now);
        // Read back so that the rest of the method works on a complete stored row, whether the
        // session was found or has just been created.
        session = tx.selectOne(sessions, db::Query(sessions.id.eq(id)));
    }

    const QList<db::Token> held =
        tx.select(tokens, db::Query(tokens.sessionId.eq(session->id) && tokens.patientId.eq(r.patientId) &&
                                    tokens.deletedAt.isNull()));
    // All statuses are decoded before any is judged. With two held tokens, one waiting and one
    // with an unknown word, the issue is refused whichever of them is read first.
    QList<domain::TokenStatus> statuses;
    for (const db::Token& token : held)
        statuses << storedStatus(token);
    for (int i = 0; i < held.size(); ++i) {
        // Returning here leaves the session's number as it was and queues no token row; the
        // complaint passed in with this request is not stored.
        if (isActive(statuses[i]))
            return IssuedToken{held[i].id, held[i].number};
    }

    // Tombstoned tokens count: a number is never issued twice in a session.
    const qint64 highest = tx.maxOf(tokens, tokens.number, tokens.sessionId.eq(session->id)).value_or(0);
    // Both the session's own counter and the highest number among its stored tokens go into the
    // choice. A session without tokens has no maximum, so zero stands in for it.
    const qint64 number = domain::nextTokenNumberFrom(session->lastTokenNumber, highest);

    // Only the fields set on a companion are written, so the session's status and opening time
    // stay as they are.
    db::QueueSessionsCompanion numbered;
    numbered.lastTokenNumber = number;
    numbered.updatedAt = r.now;
    tx.update(sessions, numbered, sessions.id.eq(session->id));

    auto token = db::TokensCompanion::insert({.tenantId = r.tenantId,
                                              .updatedAt = r.now,
                                              .id = r.newTokenId,
                                              .sessionId = session->id,
                                              .number = number,
                                              .patientId = r.patientId,
                                              .status = domain::wireWord(domain::TokenStatus::waiting),
                                              .source = kReception,
                                              .createdAt = r.now});
    // Set apart from the required columns because it may be empty; it holds the sealed bytes,
    // never the plain text.
    token.complaintText = r.sealedComplaint;
    token.issuedByUserId = std::optional<QString>(r.actorUserId);
    tx.insert(tokens, token);

    // The local update needs two columns, but the queued change also names the session's tenant,
    // doctor, date and status. The first token of a day therefore queues three rows: the new
    // session with number 0, the session with its new number, and the token.
    db::QueueSessionsCompanion numberRow;
    numberRow.id = session->id;
    numberRow.tenantId = r.tenantId;
    numberRow.doctorUserId = session->doctorUserId;
    numberRow.sessionDate = session->sessionDate;
    numberRow.status = session->status;
    numberRow.lastTokenNumber = number;
    numberRow.updatedAt = r.now;
    queueRow(tx, enqueue, kSessionEntity, numberRow, r.now);
    // Queued after the session row that its sessionId points to; keep that order when adding rows.
    queueRow(tx, enqueue, kTokenEntity, token, r.now);
    return IssuedToken{r.newTokenId, number};
}

// Not coroutines: the job lambdas are made here and the callers await the tasks (g++ 12
// destroys the captures of a lambda passed inside a co_await expression twice).
QCoro::Task<IssuedToken> issueJob(db::ClinicDatabase& d, sync::Enqueue enqueue, IssueRequest request) {
    // The lambda holds a plain pointer to the database, which must outlive the job; enqueue and
    // request are copied into it, so it does not depend on the caller's variables.
    const db::ClinicDatabase* handle = &d;
    return d.transaction(
        [handle, enqueue, request](db::Transaction& tx) { return issueIn(tx, *handle, enqueue, request); });
}

// What cancelToken needs for its audit event once the transaction has ended.
struct Cancelled {
    qint64 number = 0;
    QString fromStatus; // the wire word read in the job
};

// Reads, checks, updates and queues within one transaction. Both refusals are thrown before the
// first write, so a refused cancel changes no row and queues nothing.
Cancelled cancelIn(db::Transaction& tx, const db::ClinicDatabase& d, const sync::Enqueue& enqueue,
                   const QString& tenantId, const QString& tokenId, const QString& reason, qint64 now) {
    const auto& tokens = d.tokens();
    const std::optional<db::Token> token =
        tx.selectOptional(tokens, db::Query(tokens.id.eq(tokenId) && tokens.deletedAt.isNull()));
    if (!token)
        throw CounterError(404, QStringLiteral("NOT_FOUND"), QStringLiteral("That token is not in today's queue."));
    const domain::TokenStatus status = storedStatus(*token);
    // The move is judged on the status read in this transaction, not on what the caller's screen
    // showed.
    if (!domain::canTransition(status, domain::TokenStatus::cancelled)) {
        throw CounterError(409, QStringLiteral("CANNOT_CANCEL"),
                           status == domain::TokenStatus::inConsult
                               ? QStringLiteral("The doctor is seeing this patient now.")
                               : QStringLiteral("This patient has already been seen."));
    }

    db::TokensCompanion change;
    change.status = domain::wireWord(domain::TokenStatus::cancelled);
    change.updatedAt = now;
    // An unset field is left out of the update, whereas setting an empty text would wipe a reason
    // stored earlier.
    if (!reason.isEmpty())
        change.cancelReason = std::optional<QString>(reason);
    tx.update(tokens, change, tokens.id.eq(tokenId));
    // Read again after the update so that the queued row carries what is now stored, including an
    // older cancel reason that this call left alone.
    const db::Token stored = tx.selectOne(tokens, db::Query(tokens.id.eq(tokenId)));

    db::TokensCompanion row;
    row.id = stored.id;
    row.tenantId = tenantId;
    row.sessionId = stored.sessionId;
    row.number = stored.number;
    row.patientId = stored.patientId;
    row.status = stored.status;
    row.source = stored.source;
    row.issuedByUserId = stored.issuedByUserId;
    row.cancelReason = stored.cancelReason;
    row.createdAt = stored.createdAt;
    row.updatedAt = stored.updatedAt;
    queueRow(tx, enqueue, kTokenEntity, row, now);
    // The status comes from the row read before the update; the one in stored already says
    // cancelled.
    return Cancelled{stored.number, token->status};
}

QCoro::Task<Cancelled> cancelJob(db::ClinicDatabase& d, sync::Enqueue enqueue, QString tenantId, QString tokenId,
                                 QString reason, qint64 now) {
    const db::ClinicDatabase* handle = &d;
    // Captured by value, since the job may run after this function has returned.
    return d.transaction([handle, enqueue, tenantId, tokenId, reason, now](db::Transaction& tx) {
        return cancelIn(tx, *handle, enqueue, tenantId, tokenId, reason, now);
    });
}

// What one queue view reads, in one job.
struct QueueRows {
    QList<db::Token> tokens;
    QHash<QString, db::Patient> patients;
    QHash<QString, db::Visit> signedVisits; // by token id; the last one read wins
};

// Goes from the doctor's sessions to their tokens, and from those to the patients and signed
// visits. Confidential columns are passed on still sealed; queueView opens them afterwards.
QCoro::Task<QueueRows> readQueue(db::ClinicDatabase& d, QString doctorUserId, QString sessionDate) {
    const db::ClinicDatabase* handle = &d;
    return d.run([handle, doctorUserId, sessionDate](db::Transaction& tx) {
        QueueRows rows;
        const auto& sessions = handle->queueSessions();
        // Every live session of the day is gathered, while issueIn settles on one. Two sessions
        // that each hold a number 4 would give two entries with that number.
        QStringList sessionIds;
        for (const db::QueueSession& session :
             tx.select(sessions, db::Query(sessions.doctorUserId.eq(doctorUserId) &&
                                           sessions.sessionDate.eq(sessionDate) && sessions.deletedAt.isNull())))
            sessionIds << session.id;
        // No session yet is an ordinary state: the view then has no entries and zero counts, not
        // an error.
        if (sessionIds.isEmpty())
            return rows;
        const auto& tokens = handle->tokens();
        // queueView keeps this order for its entries and for the list it gives to nowServing, and
        // does not sort again.
        rows.tokens = tx.select(
            tokens, db::Query(tokens.sessionId.in(sessionIds) && tokens.deletedAt.isNull(), {tokens.number.asc()}));
        QStringList tokenIds;
        QStringList patientIds;
        for (const db::Token& token : rows.tokens) {
            tokenIds << token.id;
            patientIds << token.patientId;
        }
        rows.patients = CounterService::patientsByIdIn(tx, *handle, patientIds);
        if (!tokenIds.isEmpty()) {
            const auto& visits = handle->visits();
            // tokenId may be empty on a visit, but this filter matches only visits whose tokenId
            // is in the list, so reading it below is sound. Visits not yet signed are left out, so
            // their diagnosis does not show in the queue.
            for (db::Visit& visit :
                 tx.select(visits, db::Query(visits.tokenId.in(tokenIds) && visits.deletedAt.isNull() &&
                                             visits.status.eq(QStringLiteral("SIGNED")))))
                rows.signedVisits.insert(*visit.tokenId, std::move(visit));
        }
        return rows;
    });
}

} // namespace

// Checks the ids, prepares the request, awaits the transaction and then records the event. Being a
// coroutine, it hands its refusals to the caller when the task is awaited.
QCoro::Task<IssuedToken> CounterService::issueToken(AuditContext context, QString doctorUserId, QString actorUserId,
                                                    QString patientId, QString sessionDate,
                                                    std::optional<QString> complaintText) {
    // A token for nobody, or in nobody's queue, is never what the counter meant.
    if (patientId.trimmed().isEmpty())
        throw CounterError(400, QStringLiteral("PATIENT_REQUIRED"),
                           QStringLiteral("Choose the patient for this token."));
    if (doctorUserId.trimmed().isEmpty())
        throw CounterError(400, QStringLiteral("DOCTOR_REQUIRED"), QStringLiteral("Which doctor’s queue?"));

    IssueRequest request;
    request.now = m_inputs.clock();
    request.tenantId = m_inputs.tenantId;
    request.doctorUserId = std::move(doctorUserId);
    // Copied, not moved like its neighbours, because the audit event still needs it after the job.
    request.actorUserId = actorUserId;
    request.patientId = std::move(patientId);
    request.sessionDate = std::move(sessionDate);
    // A missing complaint and one of blanks alone both end up empty and are not sealed; "  fever "
    // is sealed as "fever".
    const QString complaint = complaintText.value_or(QString()).trimmed();
    if (!complaint.isEmpty())
        request.sealedComplaint = security::sealField(m_inputs.keys, complaint);
    request.newTokenId = sync::randomId();

    // When the job throws, the lines below do not run, so a failed issue leaves no "token.issued"
    // event.
    const IssuedToken issued = co_await issueJob(*m_inputs.db, m_inputs.enqueue, std::move(request));

    AuditEvent event;
    event.action = QStringLiteral("token.issued");
    event.entity = kTokenEntity;
    // The event names the token by its queue number, "#7" for number 7, not by its row id.
    event.entityId = QStringLiteral("#") + QString::number(issued.number);
    event.actorUserId = actorOf(context, actorUserId);
    co_await audit(std::move(context), std::move(event));
    co_return issued;
}

QCoro::Task<void> CounterService::cancelToken(AuditContext context, QString tokenId, std::optional<QString> reason) {
    const QString trimmed = reason.value_or(QString()).trimmed();
    // Taken before the job starts, so updatedAt is the time of the request, not of the commit.
    const qint64 now = m_inputs.clock();
    const Cancelled cancelled =
        co_await cancelJob(*m_inputs.db, m_inputs.enqueue, m_inputs.tenantId, std::move(tokenId), trimmed, now);

    // No actor: the context's user stands.
    AuditEvent event;
    event.action = QStringLiteral("token.status_changed");
    event.entity = kTokenEntity;
    event.entityId = QStringLiteral("#") + QString::number(cancelled.number);
    // The first part is the status word the job read before its update, so the note shows what the
    // cancel replaced.
    event.note = cancelled.fromStatus + QStringLiteral(" → CANCELLED");
    co_await audit(std::move(context), std::move(event));
}

QCoro::Task<QJsonObject> CounterService::queueView(QString doctorUserId, QString sessionDate) {
    // One job fetches all rows; the loop below only decodes, opens and counts, with no further
    // query.
    const QueueRows rows = co_await readQueue(*m_inputs.db, std::move(doctorUserId), std::move(sessionDate));
    QJsonArray entries;
    qint64 waiting = 0;
    qint64 consulted = 0;
    QList<domain::QueueEntry> queue;
    for (const db::Token& token : rows.tokens) {
        const domain::TokenStatus status = storedStatus(token);
        queue << domain::QueueEntry(token.number, status);
        // Tokens of every status get an entry, but only two statuses are counted. Completed, in
        // consultation, waiting and cancelled tokens, one of each, give four entries with waiting
        // 1 and consulted 1.
        if (status == domain::TokenStatus::waiting)
            ++waiting;
        else if (status == domain::TokenStatus::completed)
            ++consulted;

        // Stays empty both when the patient row is missing and when the name cannot be opened;
        // either way the entry reads "Unknown patient".
        std::optional<QString> name;
        const auto patient = rows.patients.constFind(token.patientId);
        if (patient != rows.patients.constEnd())
            name = openOrNull(patient->name);
        // Both values stay JSON null unless a signed visit is found for the token, so every entry
        // has the same keys.
        QJsonValue consultedAt(QJsonValue::Null);
        QJsonValue diagnosis(QJsonValue::Null);
        const auto visit = rows.signedVisits.constFind(token.id);
        if (visit != rows.signedVisits.constEnd()) {
            // A signed visit may lack its time; consultedAt then stays null while the diagnosis is
            // still filled in.
            if (visit->signedAt)
                consultedAt = *visit->signedAt;
            // openOrNull gives nothing for bytes the cipher refuses, so one unreadable diagnosis
            // does not fail the whole queue.
            diagnosis = orNull(openOrNull(visit->diagnosis));
        }
        entries.append(QJsonObject{{QStringLiteral("tokenId"), token.id},
                                   {QStringLiteral("number"), token.number},
                                   {QStringLiteral("status"), token.status},
                                   {QStringLiteral("patientName"), name.value_or(QStringLiteral("Unknown patient"))},
                                   {QStringLiteral("consultedAt"), consultedAt},
                                   {QStringLiteral("diagnosis"), diagnosis}});
    }
    // Worked out from all tokens in number order, not just the waiting ones; when there is no
    // number to show, the answer carries null, which cannot be mistaken for a token number.
    const std::optional<qint64> serving = domain::nowServing(queue);
    co_return QJsonObject{
        {QStringLiteral("entries"), entries},
        {QStringLiteral("waiting"), waiting},
        {QStringLiteral("consulted"), consulted},
        {QStringLiteral("nowServing"), serving ? QJsonValue(*serving) : QJsonValue(QJsonValue::Null)}};
}

} // namespace qv::lan
