#pragma once

// When sync passes run, and the status values they keep: the timed pass (heartbeat, pruning,
// then a pass, with retries after failures), the immediate pass the screens and the LAN ask
// for, and the passes of onboarding. Built in every outcome of the composition; without a
// sync client no pass runs.

#include "async/owned_task.h"
#include "async/scheduler.h"
#include "domain/clock.h"
#include "sync/sync_client.h"

#include <QCoroTask>
#include <QFuture>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace qv::db {
class ClinicDatabase;
}

namespace qv::app {

class PasswordResets;

class SyncSchedule : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kSlowCadenceMs = 120'000;
    static constexpr qint64 kFastCadenceMs = 12'000;
    static constexpr qint64 kAccountsWaitMs = 25'000;
    static constexpr int kRestorePasses = 10;

    struct Inputs {
        // Arms every timer; outlives this object.
        async::Scheduler* scheduler = nullptr;
        domain::Clock clock;
        // Shared with every timed pass, pruning and immediate pass under way, each of which
        // may outlive this object.
        std::shared_ptr<db::ClinicDatabase> handle;
        // Absent unless the clinic is ready. Shared: a pass under way keeps its client alive.
        std::shared_ptr<sync::SyncClient> sync;
        // The heartbeat; outlives this object.
        PasswordResets* resets = nullptr;
    };

    explicit SyncSchedule(Inputs inputs, QObject* parent = nullptr);
    // The timers end with it.
    ~SyncSchedule() override;

    // Starts the periodic sync pass; nothing without a sync client.
    void startSyncing();
    // 12 s while someone works in the clinic's live screens, 120 s otherwise.
    void syncCadence(bool fast);
    qint64 cadence() const { return m_cadence; }
    // The operations below that wait work for this object: one still waiting when it goes
    // is ended without resuming, and whoever awaits it gets async::RequestCut.

    // One pass now: no heartbeat, no pruning, no retry. None without a sync client or when
    // the pass threw. Never fails.
    async::OwnedTask<std::optional<sync::SyncReport>> syncNow();
    async::OwnedTask<void> refreshHeld();
    // After a reopen: one pass, at most 25 s, when the clinic has no accounts yet.
    async::OwnedTask<void> waitForAccounts();
    QCoro::Task<std::optional<sync::CloudHoldings>> cloudHoldings();
    // Brings the clinic down from the cloud in at most ten passes; `progress` gets the running
    // total of changes stored (as both numbers). A failing pass reaches the caller.
    async::OwnedTask<void> restoreFromCloud(std::function<void(qint64, qint64)> progress);
    QCoro::Task<void> startAtPresent(qint64 head);
    // Failed timed passes in a row (at most 3).
    int failures() const { return m_failures; }
    bool timedPassRunning() const { return m_timedPassRunning; }
    // One heartbeat, unless the schedule was stopped.
    QCoro::Task<void> heartbeat();

    // Ends the schedule for good (the computer is being wiped): the timers are cancelled and
    // no timed pass, retry, immediate pass or heartbeat starts any more.
    void stop();
    bool stopped() const { return m_stopped; }
    // Cancels the periodic timer and any retry.
    void stopTimers();
    // The pass the sync client is running now, if any.
    std::optional<QFuture<sync::SyncReport>> runningPass() const;

    // ---- status values; each setter notifies only when the value really changes
    const std::optional<sync::SyncReport>& lastReport() const { return m_lastReport; }
    void setLastReport(std::optional<sync::SyncReport> report);
    // When the sync cursor was last stored (ms).
    std::optional<qint64> lastPulledAt() const { return m_lastPulledAt; }
    void setLastPulledAt(std::optional<qint64> at);
    // Outbox rows waiting to be sent.
    qint64 pendingCount() const { return m_pendingCount; }
    void setPendingCount(qint64 count);
    // When the last sync pass completed (ms).
    std::optional<qint64> lastSyncAt() const { return m_lastSyncAt; }
    void setLastSyncAt(std::optional<qint64> at);
    // Pulled changes that could not be stored.
    qint64 heldRows() const { return m_heldRows; }
    void setHeldRows(qint64 count);

signals:
    void lastReportChanged();
    void lastPulledAtChanged();
    void pendingCountChanged();
    void lastSyncAtChanged();
    void heldRowsChanged();

private:
    void armSync();
    void startTimedPass();
    async::OwnedTask<void> timedPass();
    void retrySoon();

    Inputs m;

    std::optional<sync::SyncReport> m_lastReport;
    std::optional<qint64> m_lastPulledAt;
    qint64 m_pendingCount = 0;
    std::optional<qint64> m_lastSyncAt;
    qint64 m_heldRows = 0;

    async::TimerHandle m_syncTimer;
    async::TimerHandle m_retryTimer;
    qint64 m_cadence = kSlowCadenceMs;
    bool m_syncing = false; // startSyncing ran: timed passes may start
    bool m_timedPassRunning = false;
    int m_failures = 0;
    bool m_stopped = false;
};

} // namespace qv::app
