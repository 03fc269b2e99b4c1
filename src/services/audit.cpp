/*
 * Builds audit rows and offers three ways to write them, all taking their content from auditRow.
 * recordAudit posts a job of its own, recordAuditIn adds the row to a transaction the caller
 * already holds, and recordAuditQuietly awaits recordAudit and turns its failure into a warning.
 * Device and note pass through clip first, while action, entity, tenantId and entityId are stored
 * as given.
 */
#include "services/audit.h"

#include "services/logging.h"

#include "domain/errors.h"
#include "sync/ids.h"

#include <QDebug>

#include <exception>

namespace qv::services {

namespace {

constexpr qsizetype kClipLength = 200;

// Trimmed; blank becomes nothing; longer than 200 code units is cut, never between the two
// halves of a surrogate pair.
std::optional<QString> clip(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    if (trimmed.size() <= kClipLength)
        return trimmed;
    // Only text of 201 units or more gets here, so index 199 exists. If it holds the first half of
    // a pair, the second half sits at index 200 and would be lost, so the cut moves back to 199.
    const qsizetype cut = trimmed[kClipLength - 1].isHighSurrogate() ? kClipLength - 1 : kClipLength;
    return trimmed.left(cut);
}

} // namespace

db::ClinicalAuditLogsCompanion auditRow(const AuditContext& context, const QString& action, qint64 at,
                                        const std::optional<QString>& entity, const QString& tenantId,
                                        const std::optional<QString>& device, const std::optional<QString>& entityId,
                                        const std::optional<QString>& note) {
    db::ClinicalAuditLogsCompanion row = db::ClinicalAuditLogsCompanion::insert(
        {.tenantId = tenantId, .updatedAt = at, .id = sync::randomId(), .action = action, .at = at});
    row.actorUserId = context.currentActor();
    // The explicit device is clipped before the fallback is chosen, so one made only of spaces
    // counts as absent and gives way to the context's, which is clipped in its turn.
    std::optional<QString> clippedDevice = clip(device);
    row.device = clippedDevice ? clippedDevice : clip(context.currentDevice());
    row.entity = entity;
    row.entityId = entityId;
    row.note = clip(note);
    return row;
}

// Not a coroutine: g++ 12 destroys the captures of a lambda passed inside a co_await
// expression twice, so the job is made here and the caller awaits the task.
QCoro::Task<void> recordAudit(sync::SyncedWrite writes, AuditContext context, QString action, qint64 at,
                              std::optional<QString> entity, QString tenantId, std::optional<QString> device,
                              std::optional<QString> entityId, std::optional<QString> note) {
    const db::ClinicalAuditLogsCompanion row = auditRow(context, action, at, entity, tenantId, device, entityId, note);
    qCDebug(lcServices).noquote() << "Recording" << action;
    // The lambda owns a copy of the row, since the job may run after this function has returned
    // and its parameters are gone.
    return writes.run([row](sync::SyncedTx& tx) { tx.put(QString::fromLatin1(kAuditLogEntity), row); });
}

void recordAuditIn(sync::SyncedTx& tx, const AuditContext& context, const QString& action, qint64 at,
                   const std::optional<QString>& entity, const QString& tenantId, const std::optional<QString>& device,
                   const std::optional<QString>& entityId, const std::optional<QString>& note) {
    tx.put(QString::fromLatin1(kAuditLogEntity),
           auditRow(context, action, at, entity, tenantId, device, entityId, note));
}

QCoro::Task<void> recordAuditQuietly(sync::SyncedWrite writes, AuditContext context, QString action, qint64 at,
                                     std::optional<QString> entity, QString tenantId, std::optional<QString> device,
                                     std::optional<QString> entityId, std::optional<QString> note) {
    // The call sits inside the try as well as the await: recordAudit is a plain function and can
    // throw while it builds the row, before there is a task to await.
    try {
        // action is copied, not moved, because both handlers below still print it.
        QCoro::Task<void> recording =
            recordAudit(std::move(writes), std::move(context), action, at, std::move(entity), std::move(tenantId),
                        std::move(device), std::move(entityId), std::move(note));
        co_await recording;
    } catch (const std::exception& error) {
        qCWarning(lcServices).noquote() << "The audit row" << action << "was not written:" << domain::errorText(error);
    } catch (...) {
        qCWarning(lcServices).noquote() << "The audit row" << action << "was not written.";
    }
}

} // namespace qv::services
