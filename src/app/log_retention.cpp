/*
 * Deletes old routine rows from the audit table in batches, with the time of the last run kept in
 * the device state. pruneDiagnosticAudit builds one DELETE from the list in diagnosticAuditActions
 * and repeats it until a batch comes back short. The new time is written last, so a run that fails
 * or is called off is taken up again by the next call.
 */
#include "app/log_retention.h"

#include "db/database.h"
#include "db/state_keys.h"

#include <QTimer>

namespace qv::app {

namespace {

constexpr qint64 kOncePerMs = 86'400'000;
// Thirty times the day above: 30 × 86'400'000.
constexpr qint64 kOlderThanMs = 2'592'000'000;
constexpr qint64 kBatch = 2000;

// A zero-length pause: resumes at the event loop's next turn.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        QTimer::singleShot(0, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

} // namespace

QStringList diagnosticAuditActions() {
    return {QStringLiteral("sync.uploaded"),
            QStringLiteral("sync.downloaded"),
            QStringLiteral("sync.failed"),
            QStringLiteral("sync.recovered"),
            QStringLiteral("sync.held"),
            QStringLiteral("app.launched"),
            QStringLiteral("pharmacy.app_launched"),
            QStringLiteral("pharmacy.request_failed"),
            QStringLiteral("pharmacy.reach_changed"),
            QStringLiteral("counter.request_failed")};
}

QCoro::Task<int> pruneDiagnosticAudit(std::shared_ptr<db::ClinicDatabase> db, qint64 now, std::function<bool()> goOn) {
    const auto wanted = [&goOn] { return !goOn || goOn(); };
    const QString key = db::stateKeys::kAuditDiagnosticsPrunedAt;
    const std::optional<QString> stored = co_await db->readState(key);
    bool parsed = false;
    // Stored text that is not a number leaves parsed false and counts as never pruned.
    const qint64 last = stored ? stored->toLongLong(&parsed) : 0;
    // A time later than now means the clock was set back: the stored one no longer counts.
    if (parsed && last <= now && now - last < kOncePerMs)
        co_return 0;

    const QStringList actions = diagnosticAuditActions();
    QString marks;
    // One placeholder for each action. The arguments must follow the statement's order: age limit,
    // actions, batch size.
    for (qsizetype i = 0; i < actions.size(); ++i)
        marks += i == 0 ? QStringLiteral("?") : QStringLiteral(", ?");
    const QString sql = QStringLiteral("DELETE FROM clinical_audit_logs WHERE rowid IN (SELECT rowid FROM "
                                       "clinical_audit_logs WHERE at < ? AND action IN (%1) LIMIT ?)")
                            .arg(marks);
    db::DbValues args;
    args.append(db::DbValue(now - kOlderThanMs));
    for (const QString& action : actions)
        args.append(db::DbValue(action));
    args.append(db::DbValue(kBatch));

    const db::ClinicalAuditLogsTable* table = &db->clinicalAuditLogs();
    int total = 0;
    for (;;) {
        if (!wanted())
            co_return total;
        const db::ListOf<const db::TableBase*> changed{QList<const db::TableBase*>{table}};
        const int deleted = co_await db->rawWrite(sql, args, changed);
        total += deleted;
        // A short batch means nothing is left: 4500 old rows go as 2000, 2000 and 500, while
        // exactly 4000 need a third statement that deletes none.
        if (deleted < kBatch)
            break;
        NextTurn turn;
        co_await turn;
    }
    if (!wanted())
        co_return total;
    const QString stamp = QString::number(now);
    co_await db->writeState(key, stamp, now);
    co_return total;
}

} // namespace qv::app
