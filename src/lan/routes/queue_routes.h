#pragma once

// The reception's queue routes: the doctors, one doctor's queue of a day, issuing and
// cancelling tokens.

#include "lan/routes/route_access.h"
#include "services/reception/counter_tokens.h"

#include <QHash>
#include <QMetaObject>

#include <functional>
#include <memory>
#include <utility>

namespace qv::db {
class ClinicDatabase;
} // namespace qv::db

namespace qv::lan {

class QueueRoutes {
public:
    // `now` is the server's clock (today's session when a request names no day);
    // `afterWrite` asks for a sync pass after a token is issued (may be empty). The change
    // notices of `db` tell when a queue reply kept for the tablets' polls has grown old;
    // without one (null) every poll reads the queue anew.
    QueueRoutes(const async::Lifetime& life, RouteAccess& access, services::CounterTokens* tokens,
                db::ClinicDatabase* db, std::function<qint64()> now, std::function<void()> afterWrite);
    ~QueueRoutes();
    QueueRoutes(const QueueRoutes&) = delete;
    QueueRoutes& operator=(const QueueRoutes&) = delete;

    // The server's: a handler still waiting when the server goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    async::OwnedTask<LanResponse> doctors(LanRequest request);
    async::OwnedTask<LanResponse> queue(LanRequest request);
    async::OwnedTask<LanResponse> issueToken(LanRequest request);
    async::OwnedTask<LanResponse> cancelToken(LanRequest request);

    // Queue replies made (read and written) since the start: polls answered from a kept
    // reply or by joining one being made add nothing.
    qint64 queueRepliesMade() const { return m_made; }

private:
    // One doctor's queue of one day: the doctor's id and the session date.
    using QueueKey = std::pair<QString, QString>;
    struct Kept {
        LanResponse reply;
        quint64 lastUse = 0;
    };
    struct Making;

    // The reply to a poll of that queue asked now: a kept one when no change came since it
    // began to be made, else one being made that began after the last change, else a new one.
    async::OwnedTask<LanResponse> queueReply(QueueKey key);
    // Reads the queue and writes its JSON, off the UI loop.
    async::OwnedTask<LanResponse> makeQueueReply(QueueKey key);
    void keep(const QueueKey& key, const LanResponse& reply);

    const async::Lifetime& m_life;
    RouteAccess& m_access;
    services::CounterTokens* m_tokens;
    std::function<qint64()> m_now;
    std::function<void()> m_afterWrite;

    // Rises with every change notice naming a table the queue reply shows.
    quint64 m_changes = 0;
    quint64 m_uses = 0;
    qint64 m_made = 0;
    QHash<QueueKey, Kept> m_kept;                      // made since the last change, and only those
    QHash<QueueKey, std::shared_ptr<Making>> m_making; // the newest making of each queue
    QList<std::shared_ptr<Making>> m_unfinished;       // every making under way
    QMetaObject::Connection m_subscription;
};

} // namespace qv::lan
