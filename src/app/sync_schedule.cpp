// When sync passes run, and the status values they keep: the timed pass (heartbeat, pruning,
// then a pass, with retries after failures), the immediate pass the screens and the LAN ask
// for, and the passes of onboarding.

#include "app/doctor_services.h"

#include "app/first_to_finish.h"
#include "app/log_retention.h"
#include "db/database.h"
#include "ui/async.h"

#include <QLoggingCategory>
#include <QPointer>

#include <array>
#include <coroutine>

namespace qv::app {

namespace {

Q_LOGGING_CATEGORY(lcSchedule, "qv.app.sync")

constexpr std::array<qint64, 4> kRetryDelaysMs{5'000, 15'000, 30'000, 60'000};

QCoro::Task<void> passThenFinish(sync::SyncClient* sync, std::shared_ptr<FirstToFinish> race) {
    try {
        co_await sync->syncOnce();
    } catch (...) {
    }
    race->finish();
}

} // namespace

void DoctorServices::startSyncing() {
    if (!m_sync || m_wiped)
        return;
    m_cadence = kSlowCadenceMs;
    ui::qvStart(m_sync->retryRefusalsTheCloudNowAccepts().then([](qint64) {}), [](std::exception_ptr) {});
    m_syncing = true;
    startTimedPass();
    armSync();
}

void DoctorServices::armSync() {
    m_syncTimer.cancel();
    if (!m_syncing)
        return;
    m_syncTimer = scheduler().periodic(this, m_cadence, [this] { startTimedPass(); });
}

void DoctorServices::syncCadence(bool fast) {
    const qint64 wanted = fast ? kFastCadenceMs : kSlowCadenceMs;
    if (wanted == m_cadence)
        return;
    m_cadence = wanted;
    armSync();
}

void DoctorServices::startTimedPass() {
    // One timed pass at a time: a tick or a retry that finds one running starts none.
    if (!m_syncing || m_timedPassRunning)
        return;
    ui::qvStart(timedPass(), [](std::exception_ptr) {});
}

QCoro::Task<void> DoctorServices::timedPass() {
    QPointer<DoctorServices> self(this);
    m_timedPassRunning = true;
    try {
        co_await heartbeat();
        if (!self)
            co_return;
        co_await refreshHeld();
        if (!self)
            co_return;
        try {
            co_await pruneDiagnosticAudit(m_db, m_clock());
        } catch (const std::exception& e) {
            qCDebug(lcSchedule) << "pruning the audit log failed:" << e.what();
        }
        if (!self)
            co_return;
        // A wipe meanwhile: no pass for a clinic that is no longer here.
        if (m_wiped) {
            m_timedPassRunning = false;
            co_return;
        }
        const sync::SyncReport report = co_await m_sync->syncOnce();
        if (!self)
            co_return;
        if (!report.error)
            m_failures = 0;
        else
            retrySoon();
        setLastReport(report);
        setLastSyncAt(m_clock());
        setPendingCount(report.pending);
        const std::optional<qint64> pulledAt = co_await m_db.readStateAt();
        if (!self)
            co_return;
        setLastPulledAt(pulledAt);
        co_await refreshHeld();
        if (!self)
            co_return;
    } catch (const std::exception& e) {
        qCDebug(lcSchedule) << "a timed sync pass failed:" << e.what();
        if (!self)
            co_return;
        retrySoon();
    } catch (...) {
        if (!self)
            co_return;
        retrySoon();
    }
    m_timedPassRunning = false;
}

void DoctorServices::retrySoon() {
    if (!m_syncing)
        return;
    const qint64 delay = kRetryDelaysMs[std::clamp(m_failures, 0, 3)];
    if (m_failures < 3)
        ++m_failures;
    if (delay >= m_cadence)
        return; // the periodic timer retries
    m_retryTimer.cancel();
    m_retryTimer = scheduler().singleShot(this, delay, [this] { startTimedPass(); });
}

QCoro::Task<std::optional<sync::SyncReport>> DoctorServices::syncNow() {
    if (m_wiped)
        co_return std::nullopt;
    if (!m_sync) {
        setHeldRows(0);
        co_return std::nullopt;
    }
    QPointer<DoctorServices> self(this);
    std::optional<sync::SyncReport> report;
    try {
        report = co_await m_sync->syncOnce();
        if (!self)
            co_return report;
        setLastReport(report);
        setLastSyncAt(m_clock());
        const std::optional<qint64> pulledAt = co_await m_db.readStateAt();
        if (!self)
            co_return report;
        setLastPulledAt(pulledAt);
    } catch (...) {
        report.reset();
    }
    if (!self)
        co_return report;
    co_await refreshHeld();
    co_return report;
}

QCoro::Task<void> DoctorServices::refreshHeld() {
    if (!m_sync) {
        setHeldRows(0);
        co_return;
    }
    QPointer<DoctorServices> self(this);
    try {
        const qint64 held = co_await m_sync->skippedRows();
        if (self)
            setHeldRows(held);
    } catch (...) {
    }
}

QCoro::Task<void> DoctorServices::waitForAccounts() {
    if (!m_sync)
        co_return;
    const qint64 users = co_await m_db.count(m_db.users());
    if (users > 0)
        co_return;
    auto race = std::make_shared<FirstToFinish>();
    ui::TimerHandle limit = scheduler().singleShot(nullptr, kAccountsWaitMs, [race] { race->finish(); });
    ui::qvStart(passThenFinish(m_sync.get(), race));
    const FirstToFinishAwait finished{race};
    co_await finished;
    limit.cancel();
}

QCoro::Task<std::optional<sync::CloudHoldings>> DoctorServices::cloudHoldings() {
    if (!m_sync)
        co_return std::nullopt;
    try {
        const sync::CloudHoldings holdings = co_await m_sync->holdings();
        co_return holdings;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> DoctorServices::restoreFromCloud(std::function<void(qint64, qint64)> progress) {
    if (!m_sync)
        co_return;
    QPointer<DoctorServices> self(this);
    qint64 total = 0;
    for (int pass = 0; pass < kRestorePasses; ++pass) {
        const sync::SyncReport report = co_await m_sync->syncOnce();
        if (!self)
            co_return;
        total += report.applied;
        if (progress)
            progress(total, total);
        if (!report.error && report.cursor >= report.head)
            break;
    }
}

QCoro::Task<void> DoctorServices::startAtPresent(qint64 head) {
    if (m_sync)
        co_await m_sync->startAtPresent(head);
}

QCoro::Task<void> DoctorServices::heartbeat() {
    if (m_resets && !m_wiped)
        co_await m_resets->heartbeat();
}

} // namespace qv::app
