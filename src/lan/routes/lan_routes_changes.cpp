// The change feed (GET /changes) and the tablets' own audit events (POST /audit/ingest).

#include "lan/http/pipeline.h"
#include "lan/lan_server.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <coroutine>

namespace qv::lan {

namespace {

// The tables whose changes a tablet shows: queue, patients and billing.
const QSet<QString>& watchedTables() {
    static const QSet<QString> tables{QStringLiteral("tokens"),         QStringLiteral("visits"),
                                      QStringLiteral("bills"),          QStringLiteral("bill_items"),
                                      QStringLiteral("queue_sessions"), QStringLiteral("patients"),
                                      QStringLiteral("patient_flags")};
    return tables;
}

// The pharmacy tablets' own events; every other action is skipped.
const QSet<QString>& pharmacyActions() {
    static const QSet<QString> actions{
        QStringLiteral("pharmacy.app_launched"),    QStringLiteral("pharmacy.signed_out"),
        QStringLiteral("pharmacy.reach_changed"),   QStringLiteral("pharmacy.lan_adopted"),
        QStringLiteral("pharmacy.sign_in_refused"), QStringLiteral("pharmacy.account_disabled"),
        QStringLiteral("pharmacy.request_failed"),  QStringLiteral("pharmacy.patient_opened")};
    return actions;
}

constexpr qsizetype kIngestBatch = 50;
constexpr qint64 kEventsBackMs = 2'592'000'000; // 30 days
constexpr qint64 kEventsAheadMs = 86'400'000;   // 1 day

// An event's time: a whole JSON number clamped into [now - 30 days, now + 1 day], compared
// as a double before it becomes an integer, so a number past the 64-bit range clamps too;
// a fraction, another type or no value: now.
qint64 eventTime(const QJsonValue& at, qint64 now) {
    const qint64 earliest = now - kEventsBackMs;
    const qint64 latest = now + kEventsAheadMs;
    if (const std::optional<qint64> exact = exactWholeNumber(at))
        return std::clamp(*exact, earliest, latest);
    if (!at.isDouble())
        return now;
    const double number = at.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return now;
    const double clamped = std::clamp(number, static_cast<double>(earliest), static_cast<double>(latest));
    return std::clamp(static_cast<qint64>(clamped), earliest, latest);
}

} // namespace

// One held GET /changes: released by a rise, by the hold limit or by the end of the feed,
// whichever comes first; later releases do nothing.
struct LanServer::ChangeWaiter {
    bool released = false;
    bool feedEnded = false; // released by the end of the feed: the request is cut
    std::coroutine_handle<> handle;

    void release(bool ending = false) {
        if (released)
            return;
        released = true;
        feedEnded = ending;
        if (std::coroutine_handle<> waiting = std::exchange(handle, {}))
            waiting.resume();
    }

    // A plain pointer: the held request keeps its waiter alive, and g++ 12 may destroy a
    // temporary awaiter twice.
    struct Wait {
        ChangeWaiter* waiter;
        bool await_ready() const noexcept { return waiter->released; }
        void await_suspend(std::coroutine_handle<> waiting) const noexcept { waiter->handle = waiting; }
        void await_resume() const noexcept {}
    };
};

void LanServer::bumpRevision() {
    ++m_revision;
    // Emptied first: a released request that resumes here removes itself from nothing.
    const QList<std::shared_ptr<ChangeWaiter>> released = std::exchange(m_waiters, {});
    for (const std::shared_ptr<ChangeWaiter>& waiter : released)
        waiter->release();
}

void LanServer::subscribeToTables() {
    if (m_tableSubscription || !m_inputs.db)
        return;
    m_tableSubscription =
        connect(m_inputs.db, &db::ClinicDatabase::tablesChanged, this, [this](const QSet<QString>& tables) {
            if (tables.intersects(watchedTables()))
                bumpRevision();
        });
}

void LanServer::endChangeFeed() {
    if (m_tableSubscription)
        disconnect(m_tableSubscription);
    m_tableSubscription = {};
    const QList<std::shared_ptr<ChangeWaiter>> held = std::exchange(m_waiters, {});
    for (const std::shared_ptr<ChangeWaiter>& waiter : held)
        waiter->release(true);
}

async::OwnedTask<LanResponse> LanServer::changes(LanRequest request) {
    co_await requireUser(request);
    const QString device = co_await deviceId(request);
    const std::optional<qint64> since = wholeNumberText(request.queryValue(QStringLiteral("since")));
    // Compared and registered without a suspension in between, so no rise falls between.
    if (since && *since == m_revision) {
        // A held poll keeps a transport thread: past the limits it is turned away at once.
        if (m_waiters.size() >= m_inputs.maxHeldChanges ||
            m_heldByDevice.value(device) >= m_inputs.maxHeldChangesPerDevice)
            throw CounterError(429, QStringLiteral("BUSY"),
                               QStringLiteral("The clinic computer is busy. Try again in a moment."));
        const auto waiter = std::make_shared<ChangeWaiter>();
        m_waiters.append(waiter);
        ++m_heldByDevice[device];
        const std::weak_ptr<ChangeWaiter> weak = waiter;
        QTimer::singleShot(std::chrono::milliseconds(m_inputs.changesHoldMs), this, [weak] {
            if (const std::shared_ptr<ChangeWaiter> held = weak.lock())
                held->release();
        });
        co_await ChangeWaiter::Wait{waiter.get()};
        m_waiters.removeOne(waiter);
        if (--m_heldByDevice[device] <= 0)
            m_heldByDevice.remove(device);
        // The server stopped while it was held: cut as the transport cuts.
        if (waiter->feedEnded)
            throw async::RequestCut{};
    }
    co_return jsonResponse(QJsonObject{{QStringLiteral("revision"), m_revision}});
}

async::OwnedTask<bool> LanServer::userExists(QString userId) {
    const auto& users = m_inputs.db->users();
    const qint64 found = co_await m_inputs.db->count(users, users.id.eq(userId));
    co_return found > 0;
}

async::OwnedTask<LanResponse> LanServer::ingestAudit(LanRequest request) {
    const qint64 now = m_inputs.now();
    std::optional<QString> token = request.header(QStringLiteral("x-device-token"));
    if (token)
        token = token->trimmed();
    const auto device = co_await m_inputs.pairing->verify(token, now);
    if (!device) {
        // Kept in a local first: g++ 12 destroys a thrown co_await result twice.
        const CounterError refusal =
            co_await deviceRefusal(token, QStringLiteral("This tablet is not paired with this clinic computer."));
        throw refusal;
    }

    const QJsonObject body = readBody(request);
    const QJsonArray events = listMember(body, QStringLiteral("events")).value_or(QJsonArray());
    // The user of a session that verified with the request, if any.
    const std::optional<QString> sessionUser = request.audit.actorUserId;
    const QString tablet = request.audit.device.value_or(tabletDeviceLabel(device->name));

    qint64 accepted = 0;
    const qsizetype considered = std::min(events.size(), kIngestBatch);
    for (qsizetype i = 0; i < considered; ++i) {
        const QJsonValue entry = events.at(i);
        if (!entry.isObject())
            continue;
        const QJsonObject fields = entry.toObject();
        const QJsonValue action = fields.value(QStringLiteral("action"));
        if (!action.isString() || !pharmacyActions().contains(action.toString()))
            continue;

        AuditEvent event;
        event.action = action.toString();
        event.at = eventTime(fields.value(QStringLiteral("at")), now);
        event.entity = textMember(fields, QStringLiteral("entity"));
        event.entityId = textMember(fields, QStringLiteral("entityId"));
        event.note = textMember(fields, QStringLiteral("note"));
        std::optional<QString> named = textMember(fields, QStringLiteral("actorUserId"));
        if (named && named->trimmed().isEmpty())
            named.reset();

        // A signed-in tablet reports for its own user only; without a session, an actor is
        // kept only when it names a known account.
        std::optional<QString> actor = sessionUser;
        if (named) {
            if (sessionUser) {
                if (*named != *sessionUser)
                    continue;
            } else {
                const bool known = co_await userExists(*named);
                if (known)
                    actor = named;
            }
        }
        AuditContext context{.actorUserId = std::move(actor), .device = tablet};
        event.device = tablet;
        const bool written = co_await m_inputs.counter->audit(std::move(context), std::move(event));
        if (written)
            ++accepted;
    }
    co_return jsonResponse(QJsonObject{{QStringLiteral("accepted"), accepted}});
}

} // namespace qv::lan
