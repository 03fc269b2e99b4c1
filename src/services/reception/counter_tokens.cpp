// The reception's queue: issuing and cancelling tokens, one doctor's queue of a day, the
// doctors.

#include "services/reception/counter_tokens.h"
#include "services/reception/counter_rows.h"

#include "domain/queue.h"
#include "sync/ids.h"
#include "sync/payload.h"

#include <QCoroFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>

namespace qv::services {

namespace {

// The entity words for sessions and tokens go into the outbox rows queued here, and the token's
// also into the audit events, so changing one changes what is sent and recorded, not just a label.
const QString kSessionEntity = QStringLiteral("queue_session");
const QString kTokenEntity = QStringLiteral("token");
const QString kOpen = QStringLiteral("OPEN");
const QString kReception = QStringLiteral("RECEPTION");
// Stands in for a doctor's name that cannot be opened. As "(" comes before the letters in UTF-16
// order, such an entry sorts ahead of names that begin with a letter.
const QString kUnreadableName = QStringLiteral("(cannot be read on this computer)");

// Whether a stored roles text (a JSON array of role words) names the role.
bool hasRole(const QString& rolesJson, const QString& role) {
    // Text that is not valid JSON parses to a null document, which is no array, so a damaged roles
    // value means "has no role" and raises no error.
    const QJsonDocument doc = QJsonDocument::fromJson(rolesJson.toUtf8());
    if (!doc.isArray())
        return false;
    for (const QJsonValue& value : doc.array()) {
        // The match is exact: for the role "DOCTOR", ["DOCTOR"] passes while ["doctor"] and [1] do
        // not.
        if (value.isString() && value.toString() == role)
            return true;
    }
    return false;
}

// The two tables are read in one job and joined in memory by doctors(), through the user id that
// keys the profiles.
struct DoctorRows {
    QList<db::User> users;
    QHash<QString, db::DoctorProfile> profiles;
};

// Only users that are active and not tombstoned are read, whatever their roles, because the role
// sits inside JSON text and is checked later by hasRole. The profiles are read unfiltered; one
// whose user is not listed is simply never looked up. The job keeps a bare pointer to the
// database, which must outlive it.
QCoro::Task<DoctorRows> readDoctorRows(db::ClinicDatabase& d) {
    const db::ClinicDatabase* handle = &d;
    return d.run([handle](db::Transaction& tx) {
        DoctorRows rows;
        const auto& users = handle->users();
        rows.users = tx.select(users, db::Query(users.deletedAt.isNull() && users.active.eq(true)));
        for (db::DoctorProfile& profile : tx.select(handle->doctorProfiles()))
            rows.profiles.insert(profile.userId, std::move(profile));
        return rows;
    });
}

// A stored status that is none of the six words: the row cannot be trusted, nothing is
// written.
domain::TokenStatus storedStatus(qint64 number, const QString& stored) {
    const std::optional<domain::TokenStatus> status = domain::tokenStatusFromWire(stored);
    if (!status) {
        throw db::RowReadError(QStringLiteral("Token %1 holds the status \"%2\", which this computer does not know.")
                                   .arg(number)
                                   .arg(stored));
    }
    return *status;
}

// Reads the status of a full token row through the same check as the queue view, so both refuse an
// unknown word with the same error.
domain::TokenStatus storedStatus(const db::Token& token) {
    return storedStatus(token.number, token.status);
}

// These are the states in which a patient still holds a place in the queue. issueIn answers such a
// token in place of making a second one; a completed or cancelled token does not stop a new one.
bool isActive(domain::TokenStatus status) {
    return status == domain::TokenStatus::waiting || status == domain::TokenStatus::called ||
           status == domain::TokenStatus::inConsult;
}

// Everything an issue needs, prepared on the UI loop before its job.
struct IssueRequest {
    QString tenantId;
    QString doctorUserId;
    std::optional<QString> actorUserId;
    QString patientId;
    QString sessionDate;
    std::optional<QByteArray> sealedComplaint;
    QString newTokenId;
    qint64 now = 0;
};

// The read-check-write of one issue, inside its transaction.
IssuedToken issueIn(db::Transaction& tx, const db::ClinicDatabase& d, const sync::Enqueue& enqueue,
                    const IssueRequest& r) {
    const auto& sessions = d.queueSessions();
    const auto& tokens = d.tokens();
    // Should a doctor have several live sessions for the date, the one opened first is taken, with
    // the id deciding ties, so repeated issues settle on the same session and its counter.
    std::optional<db::QueueSession> session =
        tx.selectOptional(sessions, db::Query(sessions.doctorUserId.eq(r.doctorUserId) &&
                                                  sessions.sessionDate.eq(r.sessionDate) && sessions.deletedAt.isNull(),
                                              {sessions.openedAt.asc(), sessions.id.asc()}, 1));
    if (!session) {
        const QString id = sessionIdFor(r.tenantId, r.doctorUserId, r.sessionDate);
        auto created = db::QueueSessionsCompanion::insert({.tenantId = r.tenantId,
                                                           .updatedAt = r.now,
                                                           .id = id,
                                                           .doctorUserId = r.doctorUserId,
                                                           .sessionDate = r.sessionDate,
                                                           .status = kOpen});
        // The counter and the opening time are set before the insert so that the stored row and
        // the row queued from the same companion both carry them.
        created.lastTokenNumber = qint64(0);
        created.openedAt = r.now;
        tx.insert(sessions, created);
        queueRow(tx, enqueue, kSessionEntity, created, r.now);
        // Read back so that the steps below work from a stored row whether the session was found
        // or has just been made.
        session = tx.selectOne(sessions, db::Query(sessions.id.eq(id)));
    }

    const QList<db::Token> held =
        tx.select(tokens, db::Query(tokens.sessionId.eq(session->id) && tokens.patientId.eq(r.patientId) &&
                                    tokens.deletedAt.isNull()));
    // Every held token's status is read before one is chosen, so an unknown word in any of them
    // ends the issue even if another token is active.
    QList<domain::TokenStatus> statuses;
    for (const db::Token& token : held)
        statuses << storedStatus(token);
    // An active token is answered as it stands, with false as the last value to say that none was
    // made. Asking twice for the same patient in one session therefore gives the same number, and
    // the prepared token id goes unused.
    for (int i = 0; i < held.size(); ++i) {
        if (isActive(statuses[i]))
            return IssuedToken{held[i].id, held[i].number, false};
    }

    // Tombstoned tokens count: a number is never issued twice in a session.
    const qint64 highest = tx.maxOf(tokens, tokens.number, tokens.sessionId.eq(session->id)).value_or(0);
    // Both the session's own counter and the highest number among its tokens are handed over,
    // since the stored counter alone need not cover each token present. A session made just now
    // with no tokens passes 0 and 0.
    const qint64 number = domain::nextTokenNumberFrom(session->lastTokenNumber, highest);

    // Only the counter and the time are set, so the update leaves the session's other columns
    // alone. It shares the transaction with the token's insert: the counter cannot move without
    // the token, nor the token be stored without the counter.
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
    token.complaintText = r.sealedComplaint;
    token.issuedByUserId = r.actorUserId;
    tx.insert(tokens, token);

    // A second companion is needed for the outbox: the one used for the update has no id, which
    // queueRow reads, nor the columns that say whose session this is. Only columns set here go
    // into the payload.
    db::QueueSessionsCompanion numberRow;
    numberRow.id = session->id;
    numberRow.tenantId = r.tenantId;
    numberRow.doctorUserId = session->doctorUserId;
    numberRow.sessionDate = session->sessionDate;
    numberRow.status = session->status;
    numberRow.lastTokenNumber = number;
    numberRow.updatedAt = r.now;
    // The session is queued before the token whose sessionId names it.
    queueRow(tx, enqueue, kSessionEntity, numberRow, r.now);
    queueRow(tx, enqueue, kTokenEntity, token, r.now);
    return IssuedToken{r.newTokenId, number, true};
}

// Not coroutines: the job lambdas are made here and the callers await the tasks (g++ 12
// destroys the captures of a lambda passed inside a co_await expression twice).
QCoro::Task<IssuedToken> issueJob(db::ClinicDatabase& d, sync::Enqueue enqueue, IssueRequest request) {
    const db::ClinicDatabase* handle = &d;
    // The lambda copies the queueing function and the request, so the job does not depend on this
    // call's parameters, which are gone once the function returns its task.
    return d.transaction(
        [handle, enqueue, request](db::Transaction& tx) { return issueIn(tx, *handle, enqueue, request); });
}

// What the audit event needs from a finished cancellation, carried out of the job because the
// token is read only there.
struct Cancelled {
    qint64 number = 0;
    QString fromStatus; // the wire word read in the job
};

// Reads, checks and changes the token in one transaction, so the state that was checked is the
// state that is changed. An id that is unknown or tombstoned gives 404, a state that may not move
// to cancelled gives 409, and in both cases the throw comes before the first write.
Cancelled cancelIn(db::Transaction& tx, const db::ClinicDatabase& d, const sync::Enqueue& enqueue,
                   const QString& tenantId, const QString& tokenId, const QString& reason, qint64 now) {
    const auto& tokens = d.tokens();
    const std::optional<db::Token> token =
        tx.selectOptional(tokens, db::Query(tokens.id.eq(tokenId) && tokens.deletedAt.isNull()));
    if (!token)
        throw CounterError(404, QStringLiteral("NOT_FOUND"), QStringLiteral("That token is not in today's queue."));
    const domain::TokenStatus status = storedStatus(*token);
    if (!domain::canTransition(status, domain::TokenStatus::cancelled)) {
        throw CounterError(409, QStringLiteral("CANNOT_CANCEL"),
                           status == domain::TokenStatus::inConsult
                               ? QStringLiteral("The doctor is seeing this patient now.")
                               : QStringLiteral("This patient has already been seen."));
    }

    db::TokensCompanion change;
    change.status = domain::wireWord(domain::TokenStatus::cancelled);
    change.updatedAt = now;
    // With no reason the column is left out of the update, so whatever it held stays; it is not
    // set to null.
    if (!reason.isEmpty())
        change.cancelReason = std::optional<QString>(reason);
    tx.update(tokens, change, tokens.id.eq(tokenId));
    // The row is read again after the update so that the queued copy carries the new status,
    // reason and time as stored.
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
    // The status comes from the copy read before the update, so it is still the old word; the
    // re-read row would say cancelled.
    return Cancelled{stored.number, token->status};
}

QCoro::Task<Cancelled> cancelJob(db::ClinicDatabase& d, sync::Enqueue enqueue, QString tenantId, QString tokenId,
                                 QString reason, qint64 now) {
    const db::ClinicDatabase* handle = &d;
    return d.transaction([handle, enqueue, tenantId, tokenId, reason, now](db::Transaction& tx) {
        return cancelIn(tx, *handle, enqueue, tenantId, tokenId, reason, now);
    });
}

// One token of a queue view: the columns the view shows.
struct QueueToken {
    QString id;
    qint64 number = 0;
    QString status;
    domain::TokenStatus known = domain::TokenStatus::waiting; // the status word, read in the job
    std::optional<QByteArray> sealedName;                     // the patient's; nothing when no patients row has the id
};

// Either value may be null in the visits row, hence the optionals. The diagnosis is still sealed
// here and is opened only when the view is made.
struct SignedVisit {
    std::optional<qint64> signedAt;
    std::optional<QByteArray> diagnosis;
};

// What one queue view reads, in one job.
struct QueueRows {
    QList<QueueToken> tokens;
    QHash<QString, SignedVisit> signedVisits; // by token id; the last one read wins
};

// One doctor's sessions of a day, and their tokens; removed ones left out.
#define QV_QUEUE_SESSIONS                                                                                              \
    "SELECT id FROM queue_sessions WHERE doctor_user_id = ?1 AND session_date = ?2 AND deleted_at IS NULL"
// Both statements below embed the session query and use the numbered parameters ?1 and ?2, so one
// argument list serves them both.
#define QV_QUEUE_TOKENS "SELECT id FROM tokens WHERE deleted_at IS NULL AND session_id IN (" QV_QUEUE_SESSIONS ")"

// Only the columns the view shows: the tokens in number order with their patients' sealed
// names, then the signed visits of those tokens.
QCoro::Task<QueueRows> readQueue(db::ClinicDatabase& d, QString doctorUserId, QString sessionDate) {
    return d.run([doctorUserId, sessionDate](db::Transaction& tx) {
        // The left join keeps a token whose patient row is absent, with a null name. Tombstoned
        // patients are not filtered out, so their tokens still show a name.
        static const QString tokensSql =
            QStringLiteral("SELECT t.id, t.number, t.status, p.name FROM tokens t LEFT JOIN patients p "
                           "ON p.id = t.patient_id WHERE t.deleted_at IS NULL AND t.session_id IN (" QV_QUEUE_SESSIONS
                           ") ORDER BY t.number ASC");
        // In SQLite a unary + keeps a term from being matched to an index, so the planner is
        // steered to find visits by token_id rather than walk the signed ones. Removing it leaves
        // the result the same but may change the cost.
        static const QString visitsSql =
            QStringLiteral("SELECT token_id, signed_at, diagnosis FROM visits WHERE token_id IN (" QV_QUEUE_TOKENS
                           ") AND deleted_at IS NULL AND +status = 'SIGNED'"); // by token, not status
        // The order is fixed by the SQL: the doctor is ?1 and the date ?2.
        const QList<db::DbValue> args{doctorUserId, sessionDate};
        QueueRows rows;
        tx.rawSelectEach(tokensSql, args, [&rows](const db::RowCursor& row) {
            QueueToken token;
            token.id = row.required<QString>(0);
            token.number = row.required<qint64>(1);
            token.status = row.required<QString>(2);
            // Known here, so that a word this computer does not know fails the read as itself
            // and the view is then made from values that cannot fail.
            token.known = storedStatus(token.number, token.status);
            row.read(3, token.sealedName);
            rows.tokens.append(std::move(token));
        });
        // Without tokens there can be no visits to match, so the second query is skipped.
        if (rows.tokens.isEmpty())
            return rows;
        tx.rawSelectEach(visitsSql, args, [&rows](const db::RowCursor& row) {
            if (row.isNull(0))
                return;
            SignedVisit visit;
            row.read(1, visit.signedAt);
            row.read(2, visit.diagnosis);
            rows.signedVisits.insert(row.required<QString>(0), std::move(visit));
        });
        return rows;
    });
}

// The view of rows read: pure, so it runs on the pool, where opening every name costs the UI
// loop nothing.
QueueView queueViewOf(const QueueRows& rows, const security::TenantKeys& keys) {
    QueueView view;
    QList<domain::QueueEntry> queue;
    for (const QueueToken& token : rows.tokens) {
        queue << domain::QueueEntry(token.number, token.known);
        if (token.known == domain::TokenStatus::waiting)
            ++view.waiting;
        else if (token.known == domain::TokenStatus::completed)
            ++view.consulted;

        QueueViewEntry entry;
        entry.tokenId = token.id;
        entry.number = token.number;
        entry.status = token.status;
        // The fallback covers both a token with no patient row and a name that cannot be opened,
        // so one bad name does not cost the whole queue.
        entry.patientName =
            ReceptionContext::openOrNull(keys, token.sealedName).value_or(QStringLiteral("Unknown patient"));
        // A token without a signed visit keeps its consultation time and diagnosis unset, even if
        // its status is completed.
        const auto visit = rows.signedVisits.constFind(token.id);
        if (visit != rows.signedVisits.constEnd()) {
            entry.consultedAt = visit->signedAt;
            entry.diagnosis = ReceptionContext::openOrNull(keys, visit->diagnosis);
        }
        view.entries.append(std::move(entry));
    }
    view.nowServing = domain::nowServing(queue);
    return view;
}

// The caller's write function runs here on a pool thread, so it must not use objects that belong
// to the UI loop.
QByteArray writtenViewOf(const QueueRows& rows, const security::TenantKeys& keys,
                         const std::function<QByteArray(const QueueView&)>& write) {
    return write(queueViewOf(rows, keys));
}

#undef QV_QUEUE_TOKENS
#undef QV_QUEUE_SESSIONS

} // namespace

// Tenant "t1", doctor "u7" and date text D give "qs:t1:u7:D". The same three parts always give the
// same id, which is stored as the session's key; the date goes in exactly as passed.
QString sessionIdFor(const QString& tenantId, const QString& doctorUserId, const QString& sessionDate) {
    return QStringLiteral("qs:") + tenantId + QLatin1Char(':') + doctorUserId + QLatin1Char(':') + sessionDate;
}

CounterTokens::CounterTokens(ReceptionContext& context)
    : m_context(context) {}

async::OwnedTask<IssuedToken> CounterTokens::issueToken(AuditContext context, QString doctorUserId, QString patientId,
                                                        QString sessionDate, std::optional<QString> complaintText) {
    // A token for nobody, or in nobody's queue, is never what the counter meant.
    if (patientId.trimmed().isEmpty())
        throw CounterError(400, QStringLiteral("PATIENT_REQUIRED"),
                           QStringLiteral("Choose the patient for this token."));
    // Trimming serves the test only; the id itself goes on unchanged.
    if (doctorUserId.trimmed().isEmpty())
        throw CounterError(400, QStringLiteral("DOCTOR_REQUIRED"), QStringLiteral("Which doctor’s queue?"));

    IssueRequest request;
    // The clock is read once, so a new session, the token and their queued rows all bear the same
    // time.
    request.now = m_context.now();
    request.tenantId = m_context.tenantId();
    request.doctorUserId = std::move(doctorUserId);
    // Copied, not moved, because the whole audit context is still needed for the event after the
    // job.
    request.actorUserId = context.actorUserId;
    request.patientId = std::move(patientId);
    request.sessionDate = std::move(sessionDate);
    const QString complaint =
        checkedText(complaintText.value_or(QString()), domain::TextKind::text, QStringLiteral("complaint"));
    // The complaint is sealed before the job, so the database worker receives neither the plain
    // text nor the keys. An empty complaint stays unset and the column is null.
    if (!complaint.isEmpty())
        request.sealedComplaint = security::sealField(m_context.keys(), complaint);
    request.newTokenId = sync::randomId();

    const IssuedToken issued = co_await issueJob(m_context.database(), m_context.enqueue(), std::move(request));

    // The event can be built only now, because the number is settled inside the job. The entity id
    // is that number as shown at the counter, such as "#7", not the token's row id.
    AuditEvent event;
    event.action = QStringLiteral("token.issued");
    event.entity = kTokenEntity;
    event.entityId = QStringLiteral("#") + QString::number(issued.number);
    co_await m_context.audit(std::move(context), std::move(event));
    co_return issued;
}

async::OwnedTask<void> CounterTokens::cancelToken(AuditContext context, QString tokenId,
                                                  std::optional<QString> reason) {
    const QString trimmed = checkedText(reason.value_or(QString()), domain::TextKind::text, QStringLiteral("reason"));
    const qint64 now = m_context.now();
    // The refusals of cancelIn surface at this await, so a token that was not cancelled leaves no
    // audit event.
    const Cancelled cancelled = co_await cancelJob(m_context.database(), m_context.enqueue(), m_context.tenantId(),
                                                   std::move(tokenId), trimmed, now);

    AuditEvent event;
    event.action = QStringLiteral("token.status_changed");
    event.entity = kTokenEntity;
    event.entityId = QStringLiteral("#") + QString::number(cancelled.number);
    // Pairs the word read in the job with the new state, so the trail shows what the token was
    // before.
    event.note = cancelled.fromStatus + QStringLiteral(" → CANCELLED");
    co_await m_context.audit(std::move(context), std::move(event));
}

async::OwnedTask<QueueView> CounterTokens::queueView(QString doctorUserId, QString sessionDate) {
    const QueueRows rows = co_await readQueue(m_context.database(), std::move(doctorUserId), std::move(sessionDate));
    // QtConcurrent::run keeps its own copies of the rows and keys, so the pool work stays sound
    // even if this coroutine is ended while it waits.
    QFuture<QueueView> making = QtConcurrent::run(QThreadPool::globalInstance(), &queueViewOf, rows, m_context.keys());
    // Awaiting lets the UI loop go on while the names are opened; takeResult then moves the view
    // out and may be called only once.
    co_await qCoro(making).waitForFinished();
    QueueView view = making.takeResult();
    co_return view;
}

async::OwnedTask<QByteArray> CounterTokens::writtenQueueView(QString doctorUserId, QString sessionDate,
                                                             std::function<QByteArray(const QueueView&)> write) {
    // Reads as queueView does, but builds and writes the view in one pool task, so only the
    // finished bytes come back to the UI loop.
    const QueueRows rows = co_await readQueue(m_context.database(), std::move(doctorUserId), std::move(sessionDate));
    QFuture<QByteArray> writing =
        QtConcurrent::run(QThreadPool::globalInstance(), &writtenViewOf, rows, m_context.keys(), std::move(write));
    co_await qCoro(writing).waitForFinished();
    QByteArray written = writing.takeResult();
    co_return written;
}

// Filters by role, opens the names and sorts here, since the database holds the names sealed and
// cannot order by them. The sort is stable, so doctors with equal names keep the order in which
// they were read; "Zed" comes before "adam".
async::OwnedTask<QList<DoctorEntry>> CounterTokens::doctors() {
    const DoctorRows rows = co_await readDoctorRows(m_context.database());
    QList<DoctorEntry> listed;
    for (const db::User& user : rows.users) {
        if (!hasRole(user.roles, QStringLiteral("DOCTOR")))
            continue;
        // One doctor's name sealed under another clinic's keys must not stop the counter.
        const QString name = m_context.openOrNull(user.name).value_or(kUnreadableName);
        // Stays empty when the doctor has no profile row; the doctor is listed all the same.
        std::optional<QString> department;
        const auto profile = rows.profiles.constFind(user.id);
        if (profile != rows.profiles.constEnd())
            department = profile->department;
        listed.append(DoctorEntry{user.id, name, department});
    }
    // QString's operator< compares UTF-16 code units, so case matters.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const DoctorEntry& a, const DoctorEntry& b) { return a.name < b.name; });
    co_return listed;
}

} // namespace qv::services
