#include "app/sync_schedule.h"
#include "async/first_to_finish.h"
#include "async/start.h"

#include "app/log_retention.h"
#include "app/password_resets.h"
#include "db/database.h"
#include "domain/error_log.h"

#include <QLoggingCategory>
#include <QPointer>

#include <array>
#include <coroutine>

namespace qv::app {

namespace {

Q_LOGGING_CATEGORY(lcSchedule, "qv.app.sync")

constexpr std::array<qint64, 4> kRetryDelaysMs{5'000, 15'000, 30'000, 60'000};

QCoro::Task<void> passThenFinish(std::shared_ptr<sync::SyncClient> sync, std::shared_ptr<async::FirstToFinish> race) {
    try {
        co_await sync->syncOnce();
    } catch (...) {
        // The race ends either way; a failed pass shows in the next report, not here.
        qCInfo(lcSchedule).noquote() << "A raced sync pass failed:" << domain::errorText(std::current_exception());
    }
    race->finish();
}

// Runs on without being awaited; the client stays alive until it is done, and its failure
// is of no consequence.
QCoro::Task<void> retryRefusals(std::shared_ptr<sync::SyncClient> sync) {
    try {
        co_await sync->retryRefusalsTheCloudNowAccepts();
    } catch (...) {
        // The refused rows stay held; the next pass offers them again.
        qCInfo(lcSchedule).noquote() << "Retrying the refused rows failed:"
                                     << domain::errorText(std::current_exception());
    }
}

} // namespace

SyncSchedule::SyncSchedule(Inputs inputs, QObject* parent)
    : QObject(parent)
    , m(std::move(inputs)) {}

SyncSchedule::~SyncSchedule() {
    stopTimers();
}

void SyncSchedule::stopTimers() {
    m_syncTimer.cancel();
    m_retryTimer.cancel();
}

void SyncSchedule::stop() {
    m_stopped = true;
    m_syncing = false;
    stopTimers();
}

std::optional<QFuture<sync::SyncReport>> SyncSchedule::runningPass() const {
    if (!m.sync)
        return std::nullopt;
    return m.sync->runningPass();
}

void SyncSchedule::startSyncing() {
    if (!m.sync || m_stopped)
        return;
    m_cadence = kSlowCadenceMs;
    async::start(retryRefusals(m.sync));
    m_syncing = true;
    startTimedPass();
    armSync();
}

void SyncSchedule::armSync() {
    m_syncTimer.cancel();
    if (!m_syncing)
        return;
    m_syncTimer = m.scheduler->periodic(this, m_cadence, [this] { startTimedPass(); });
}

void SyncSchedule::syncCadence(bool fast) {
    const qint64 wanted = fast ? kFastCadenceMs : kSlowCadenceMs;
    if (wanted == m_cadence)
        return;
    m_cadence = wanted;
    armSync();
}

void SyncSchedule::startTimedPass() {
    // One timed pass at a time: a tick or a retry that finds one running starts none.
    if (!m_syncing || m_timedPassRunning)
        return;
    async::start(timedPass(), [](std::exception_ptr) {});
}

async::OwnedTask<void> SyncSchedule::timedPass() {
    m_timedPassRunning = true;
    // The pass keeps what it works through alive: this object may be dropped at any wait
    // below, and the pass then ends there, without a freed handle under what it awaited.
    const std::shared_ptr<db::ClinicDatabase> handle = m.handle;
    const std::shared_ptr<sync::SyncClient> client = m.sync;
    // Asked by the pruning between its batches.
    const QPointer<SyncSchedule> self(this);
    const auto wanted = [self] { return !self.isNull() && !self->m_stopped; };
    try {
        co_await heartbeat();
        co_await refreshHeld();
        try {
            co_await pruneDiagnosticAudit(handle, m.clock(), wanted);
        } catch (const std::exception& e) {
            qCDebug(lcSchedule) << "pruning the audit log failed:" << e.what();
        }
        // A pass that sent a full page and left rows waiting is followed at once by another,
        // so a backlog drains at the speed of the push; any failure ends the run and arms the
        // retry as for a single pass.
        for (;;) {
            // A wipe meanwhile: no pass for a clinic that is no longer here.
            if (m_stopped) {
                m_timedPassRunning = false;
                co_return;
            }
            const sync::SyncReport report = co_await client->syncOnce();
            if (!report.error)
                m_failures = 0;
            else
                retrySoon();
            setLastReport(report);
            setLastSyncAt(m.clock());
            setPendingCount(report.pending);
            const std::optional<qint64> pulledAt = co_await handle->readStateAt();
            setLastPulledAt(pulledAt);
            co_await refreshHeld();
            const bool backlog = !report.error && report.fullPage && report.pushed > 0 && report.pending > 0;
            if (!backlog)
                break;
        }
    } catch (const std::exception& e) {
        qCDebug(lcSchedule) << "a timed sync pass failed:" << e.what();
        retrySoon();
    } catch (...) {
        retrySoon();
    }
    m_timedPassRunning = false;
}

void SyncSchedule::retrySoon() {
    if (!m_syncing)
        return;
    const qint64 delay = kRetryDelaysMs[std::clamp(m_failures, 0, 3)];
    if (m_failures < 3)
        ++m_failures;
    if (delay >= m_cadence)
        return; // the periodic timer retries
    m_retryTimer.cancel();
    m_retryTimer = m.scheduler->singleShot(this, delay, [this] { startTimedPass(); });
}

async::OwnedTask<std::optional<sync::SyncReport>> SyncSchedule::syncNow() {
    if (m_stopped)
        co_return std::nullopt;
    if (!m.sync) {
        setHeldRows(0);
        co_return std::nullopt;
    }
    const std::shared_ptr<db::ClinicDatabase> handle = m.handle;
    const std::shared_ptr<sync::SyncClient> client = m.sync;
    std::optional<sync::SyncReport> report;
    try {
        report = co_await client->syncOnce();
        setLastReport(report);
        setLastSyncAt(m.clock());
        const std::optional<qint64> pulledAt = co_await handle->readStateAt();
        setLastPulledAt(pulledAt);
    } catch (...) {
        report.reset();
    }
    co_await refreshHeld();
    co_return report;
}

async::OwnedTask<void> SyncSchedule::refreshHeld() {
    if (!m.sync) {
        setHeldRows(0);
        co_return;
    }
    const std::shared_ptr<sync::SyncClient> client = m.sync;
    try {
        const qint64 held = co_await client->skippedRows();
        setHeldRows(held);
    } catch (...) {
        // The count shown stays as it was until the next pass reads it again.
        qCInfo(lcSchedule).noquote() << "The held rows could not be counted:"
                                     << domain::errorText(std::current_exception());
    }
}

async::OwnedTask<void> SyncSchedule::waitForAccounts() {
    if (!m.sync)
        co_return;
    const std::shared_ptr<db::ClinicDatabase> handle = m.handle;
    const std::shared_ptr<sync::SyncClient> client = m.sync;
    const qint64 users = co_await handle->count(handle->users());
    if (users > 0)
        co_return;
    auto race = std::make_shared<async::FirstToFinish>();
    async::TimerHandle limit = m.scheduler->singleShot(nullptr, kAccountsWaitMs, [race] { race->finish(); });
    async::start(passThenFinish(client, race));
    const async::FirstToFinishAwait finished{race};
    co_await finished;
    limit.cancel();
}

QCoro::Task<std::optional<sync::CloudHoldings>> SyncSchedule::cloudHoldings() {
    if (!m.sync)
        co_return std::nullopt;
    const std::shared_ptr<sync::SyncClient> client = m.sync;
    try {
        const sync::CloudHoldings holdings = co_await client->holdings();
        co_return holdings;
    } catch (...) {
        co_return std::nullopt;
    }
}

async::OwnedTask<void> SyncSchedule::restoreFromCloud(std::function<void(qint64, qint64)> progress) {
    if (!m.sync)
        co_return;
    const std::shared_ptr<sync::SyncClient> client = m.sync;
    qint64 total = 0;
    for (int pass = 0; pass < kRestorePasses; ++pass) {
        const sync::SyncReport report = co_await client->syncOnce();
        total += report.applied;
        if (progress)
            progress(total, total);
        if (!report.error && report.cursor >= report.head)
            break;
    }
}

QCoro::Task<void> SyncSchedule::startAtPresent(qint64 head) {
    if (!m.sync)
        co_return;
    const std::shared_ptr<sync::SyncClient> client = m.sync;
    co_await client->startAtPresent(head);
}

QCoro::Task<void> SyncSchedule::heartbeat() {
    if (m.resets && !m_stopped)
        co_await m.resets->heartbeat();
}

void SyncSchedule::setLastReport(std::optional<sync::SyncReport> report) {
    if (report == m_lastReport)
        return;
    m_lastReport = std::move(report);
    emit lastReportChanged();
}

void SyncSchedule::setLastPulledAt(std::optional<qint64> at) {
    if (at == m_lastPulledAt)
        return;
    m_lastPulledAt = at;
    emit lastPulledAtChanged();
}

void SyncSchedule::setPendingCount(qint64 count) {
    if (count == m_pendingCount)
        return;
    m_pendingCount = count;
    emit pendingCountChanged();
}

void SyncSchedule::setLastSyncAt(std::optional<qint64> at) {
    if (at == m_lastSyncAt)
        return;
    m_lastSyncAt = at;
    emit lastSyncAtChanged();
}

void SyncSchedule::setHeldRows(qint64 count) {
    if (count == m_heldRows)
        return;
    m_heldRows = count;
    emit heldRowsChanged();
}

} // namespace qv::app
