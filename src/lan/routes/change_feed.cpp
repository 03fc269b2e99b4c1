// The change feed (GET /changes).

#include "lan/routes/change_feed.h"

#include "db/database.h"

#include <QTimer>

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

} // namespace

ChangeFeed::ChangeFeed(const async::Lifetime& life, RouteAccess& access, db::ClinicDatabase* db,
                       ChangeFeedLimits limits, QObject* parent)
    : QObject(parent)
    , m_life(life)
    , m_access(access)
    , m_db(db)
    , m_limits(limits) {}

ChangeFeed::~ChangeFeed() {
    end();
}

// One held GET /changes: released by a rise, by the hold limit or by the end of the feed,
// whichever comes first; later releases do nothing.
struct ChangeFeed::Waiter {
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
        Waiter* waiter;
        bool await_ready() const noexcept { return waiter->released; }
        void await_suspend(std::coroutine_handle<> waiting) const noexcept { waiter->handle = waiting; }
        void await_resume() const noexcept {}
    };
};

void ChangeFeed::bump() {
    ++m_revision;
    // Emptied first: a released request that resumes here removes itself from nothing.
    const QList<std::shared_ptr<Waiter>> released = std::exchange(m_waiters, {});
    for (const std::shared_ptr<Waiter>& waiter : released)
        waiter->release();
}

void ChangeFeed::begin() {
    if (m_tableSubscription || !m_db)
        return;
    m_tableSubscription = connect(m_db, &db::ClinicDatabase::tablesChanged, this, [this](const QSet<QString>& tables) {
        if (tables.intersects(watchedTables()))
            bump();
    });
}

void ChangeFeed::end() {
    if (m_tableSubscription)
        disconnect(m_tableSubscription);
    m_tableSubscription = {};
    const QList<std::shared_ptr<Waiter>> held = std::exchange(m_waiters, {});
    for (const std::shared_ptr<Waiter>& waiter : held)
        waiter->release(true);
}

async::OwnedTask<LanResponse> ChangeFeed::changes(LanRequest request) {
    co_await m_access.requireUser(request);
    const QString device = co_await m_access.deviceId(request);
    const std::optional<qint64> since = wholeNumberText(request.queryValue(QStringLiteral("since")));
    // Compared and registered without a suspension in between, so no rise falls between.
    if (since && *since == m_revision) {
        // A held poll keeps a transport thread: past the limits it is turned away at once.
        if (m_waiters.size() >= m_limits.maxHeld || m_heldByDevice.value(device) >= m_limits.maxHeldPerDevice)
            throw LanError(429, QStringLiteral("BUSY"),
                           QStringLiteral("The clinic computer is busy. Try again in a moment."));
        const auto waiter = std::make_shared<Waiter>();
        m_waiters.append(waiter);
        ++m_heldByDevice[device];
        const std::weak_ptr<Waiter> weak = waiter;
        QTimer::singleShot(std::chrono::milliseconds(m_limits.holdMs), this, [weak] {
            if (const std::shared_ptr<Waiter> held = weak.lock())
                held->release();
        });
        const Waiter::Wait released{waiter.get()};
        co_await released;
        m_waiters.removeOne(waiter);
        if (--m_heldByDevice[device] <= 0)
            m_heldByDevice.remove(device);
        // The server stopped while it was held: cut as the transport cuts.
        if (waiter->feedEnded)
            throw async::RequestCut{};
    }
    co_return jsonResponse(QJsonObject{{QStringLiteral("revision"), m_revision}});
}

} // namespace qv::lan
