// The reception's queue routes: the doctors, one doctor's queue of a day, issuing and
// cancelling tokens. Each checks its guard before it reads the request.
//
// The tablets poll one doctor's queue again and again while nothing in it changes: its reply
// is kept per doctor and day and answered as made until a change notice names a table the
// reply shows. A poll asked after such a notice never gets a reply whose read was asked before
// it; polls asked together share one making, which reads on the database's worker and opens
// the names and writes the JSON on the pool.

#include "lan/routes/queue_routes.h"
#include "lan/routes/reception_json.h"

#include "db/database.h"
#include "domain/queue.h"

#include <coroutine>
#include <exception>
#include <optional>
#include <vector>

namespace qv::lan {

namespace {

// Queues kept at most (a few doctors, a few days asked for); past it the one asked least
// lately goes.
constexpr qsizetype kMostKept = 32;

// The reply's bytes: written on the pool, in the task that makes the view.
QByteArray queueReplyBytes(const services::QueueView& view) {
    return jsonResponse(toJson(view)).body;
}

} // namespace

// One making of a queue reply, shared by the polls of that queue asked before any change
// that came after it began.
struct QueueRoutes::Making {
    quint64 startedAt = 0; // the count of changes when its read was asked
    std::optional<LanResponse> reply;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;

    void finish() {
        done = true;
        for (std::coroutine_handle<> waiter : std::exchange(waiters, {}))
            waiter.resume();
    }

    // A plain pointer: the joining poll keeps the making alive, and g++ 12 may destroy a
    // temporary awaiter twice.
    struct Join {
        Making* making;
        bool await_ready() const noexcept { return making->done; }
        void await_suspend(std::coroutine_handle<> handle) const { making->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
};

QueueRoutes::QueueRoutes(const async::Lifetime& life, RouteAccess& access, services::CounterTokens* tokens,
                         db::ClinicDatabase* db, std::function<qint64()> now, std::function<void()> afterWrite)
    : m_life(life)
    , m_access(access)
    , m_tokens(tokens)
    , m_now(std::move(now))
    , m_afterWrite(std::move(afterWrite)) {
    if (!db)
        return;
    // What the reply shows: the doctor's sessions of the day, their tokens, the patients'
    // names and the signed visits. A change elsewhere (bills, flags, users) leaves it as it is.
    const QSet<QString> shown{db->queueSessions().entityName(), db->tokens().entityName(), db->patients().entityName(),
                              db->visits().entityName()};
    m_subscription =
        QObject::connect(db, &db::ClinicDatabase::tablesChanged, [this, shown](const QSet<QString>& tables) {
            if (!tables.intersects(shown))
                return;
            ++m_changes;
            m_kept.clear();
        });
}

QueueRoutes::~QueueRoutes() {
    QObject::disconnect(m_subscription);
    // The server is gone: polls still waiting for a making are cut as the transport cuts
    // (their makers are never resumed).
    for (const std::shared_ptr<Making>& making : std::exchange(m_unfinished, {})) {
        making->error = std::make_exception_ptr(async::RequestCut{});
        making->finish();
    }
}

async::OwnedTask<LanResponse> QueueRoutes::doctors(LanRequest request) {
    co_await m_access.require(std::move(request), domain::Permission::manageQueue);
    const QList<services::DoctorEntry> list = co_await m_tokens->doctors();
    co_return jsonResponse(toJson(list));
}

async::OwnedTask<LanResponse> QueueRoutes::queue(LanRequest request) {
    // Every poll is checked; only the reply is kept.
    co_await m_access.require(request, domain::Permission::manageQueue);
    // Taken as sent: an id is never trimmed into another one.
    const QString doctorUserId = request.queryValue(QStringLiteral("doctorUserId")).value_or(QString());
    if (doctorUserId.isEmpty())
        throw LanError(400, QStringLiteral("DOCTOR_REQUIRED"), QStringLiteral("Which doctor’s queue?"));
    const QString sessionDate =
        request.queryValue(QStringLiteral("sessionDate")).value_or(domain::sessionDateFor(m_now()));
    LanResponse reply = co_await queueReply(QueueKey(doctorUserId, sessionDate));
    co_return reply;
}

async::OwnedTask<LanResponse> QueueRoutes::queueReply(QueueKey key) {
    if (!m_subscription) {
        LanResponse made = co_await makeQueueReply(key);
        co_return made;
    }
    if (const auto kept = m_kept.find(key); kept != m_kept.end()) {
        kept->lastUse = ++m_uses;
        LanResponse reply = kept->reply;
        co_return reply;
    }
    std::shared_ptr<Making> making = m_making.value(key);
    if (making && making->startedAt == m_changes) {
        co_await Making::Join{making.get()};
        if (making->error)
            std::rethrow_exception(making->error);
        // A copy: the other polls of this making take it too.
        LanResponse shared = *making->reply;
        co_return shared;
    }
    // None, or one begun before a change this poll was asked after: what it read may be older
    // than the question, so a new one is made.
    making = std::make_shared<Making>();
    making->startedAt = m_changes;
    m_making.insert(key, making);
    m_unfinished.append(making);
    try {
        LanResponse made = co_await makeQueueReply(key);
        making->reply = std::move(made);
    } catch (...) {
        making->error = std::current_exception();
    }
    if (m_making.value(key) == making)
        m_making.remove(key);
    m_unfinished.removeOne(making);
    // Kept only when no change came while it was made.
    if (making->reply && making->startedAt == m_changes)
        keep(key, *making->reply);
    making->finish();
    if (making->error)
        std::rethrow_exception(making->error);
    LanResponse reply = *making->reply;
    co_return reply;
}

async::OwnedTask<LanResponse> QueueRoutes::makeQueueReply(QueueKey key) {
    ++m_made;
    QByteArray body = co_await m_tokens->writtenQueueView(key.first, key.second, &queueReplyBytes);
    // The headers of any JSON reply, round the bytes already written.
    LanResponse reply = jsonResponse(QJsonObject());
    reply.body = std::move(body);
    co_return reply;
}

void QueueRoutes::keep(const QueueKey& key, const LanResponse& reply) {
    if (!m_kept.contains(key) && m_kept.size() >= kMostKept) {
        auto oldest = m_kept.begin();
        for (auto kept = m_kept.begin(); kept != m_kept.end(); ++kept) {
            if (kept->lastUse < oldest->lastUse)
                oldest = kept;
        }
        m_kept.erase(oldest);
    }
    m_kept.insert(key, Kept{reply, ++m_uses});
}

async::OwnedTask<LanResponse> QueueRoutes::issueToken(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::manageQueue);
    const QJsonObject body = readBody(request);
    const QString patientId = textMember(body, QStringLiteral("patientId")).value_or(QString());
    const QString doctorUserId = textMember(body, QStringLiteral("doctorUserId")).value_or(QString());
    const QString sessionDate =
        textMember(body, QStringLiteral("sessionDate")).value_or(domain::sessionDateFor(m_now()));
    const std::optional<QString> complaint = textMember(body, QStringLiteral("complaintText"));
    const services::IssuedToken issued = co_await m_tokens->issueToken(RouteAccess::actingAs(request, user),
                                                                       doctorUserId, patientId, sessionDate, complaint);
    if (m_afterWrite)
        m_afterWrite();
    co_return jsonResponse(toJson(issued));
}

async::OwnedTask<LanResponse> QueueRoutes::cancelToken(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::manageQueue);
    const QJsonObject body = readBody(request);
    const std::optional<QString> reason = textMember(body, QStringLiteral("reason"));
    co_await m_tokens->cancelToken(RouteAccess::actingAs(request, user), request.pathParams.value(0), reason);
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

} // namespace qv::lan
