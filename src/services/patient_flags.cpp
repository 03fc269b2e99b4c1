/*
 * Stores changes to a patient's flags in two steps: one synced job writes the flag, then a
 * separate write records the audit row. Labels are checked and sealed before the job starts, so
 * the jobs handle only sealed bytes. The edit and removal jobs hand back the patient's id, because
 * their callers know only the flag's. A failed job throws before the audit step is reached, while
 * a failed audit leaves the stored change in place.
 */
#include "services/patient_flags.h"

#include "domain/error_log.h"
#include "services/logging.h"

#include "services/audit.h"
#include "services/reception/counter_error.h"
#include "services/service_errors.h"

namespace qv::services {

namespace {

// Both puts and the tombstone name their entity by this word, so it must stay the same for all
// three.
const QString kFlagEntity = QStringLiteral("patient_flag");

// The label trimmed; a blank one is refused, and so is one past a line's bound.
QString checkedLabel(const QString& label) {
    const QString trimmed = label.trimmed();
    if (trimmed.isEmpty())
        throw InvalidArgumentError(QStringLiteral("label"), label, QStringLiteral("a flag with no words is a colour"));
    // The trimmed text is what gets measured, so spaces around the words do not count towards the
    // bound.
    return checkedText(trimmed, domain::TextKind::line, QStringLiteral("flag"));
}

QString kindAndSeverity(const QString& kind, const QString& severity) {
    return kind + QStringLiteral(" · ") + severity;
}

// What the audit row of a change needs to know about the flag it changed.
struct ChangedFlag {
    QString patientId;
    QString kind;
    QString severity;
};

// The synced jobs of the operations. Plain functions rather than parts of the coroutines:
// g++ 12 destroys the captures of a lambda passed inside a co_await expression twice.

QCoro::Task<void> putFlag(const sync::SyncedWrite& writes, const db::PatientFlagsCompanion& row) {
    return writes.run([row](sync::SyncedTx& tx) { tx.put(kFlagEntity, row); });
}

// Rewrites a live flag's label and severity in one job, so that a removal in between cannot
// be undone; gives the flag's patient, or nothing when there is no live flag.
QCoro::Task<std::optional<QString>> rewriteFlag(const sync::SyncedWrite& writes, const db::PatientFlagsTable& flags,
                                                const QString& flagId, const QByteArray& sealedLabel,
                                                const QString& severity, qint64 now) {
    // The table is captured by pointer and must outlive the job; the other values are copied into
    // it.
    return writes.run([flags = &flags, flagId, sealedLabel, severity, now](sync::SyncedTx& tx) {
        const std::optional<db::PatientFlag> stored = tx.tx().selectOptional(*flags, db::Query(flags->id.eq(flagId)));
        // The query does not filter out tombstones, so a removed flag is found here and has to be
        // turned away by its deletedAt.
        if (!stored || stored->deletedAt)
            return std::optional<QString>();
        // Only the id and the changed columns are set; patient, kind, creation time and recorder
        // keep their stored values.
        db::PatientFlagsCompanion row;
        row.id = flagId;
        row.label = sealedLabel;
        row.severity = severity;
        row.updatedAt = now;
        tx.put(kFlagEntity, row);
        return std::optional<QString>(stored->patientId);
    });
}

QCoro::Task<ChangedFlag> tombstoneFlag(const sync::SyncedWrite& writes, const db::PatientFlagsTable& flags,
                                       const QString& flagId) {
    return writes.run([flags = &flags, flagId](sync::SyncedTx& tx) {
        tx.tombstone(kFlagEntity, flagId); // fails for an unknown id, before anything is kept
        // A tombstoned row can still be read, and reading it in the same job ties the audit
        // details to the row just removed.
        const db::PatientFlag stored = tx.tx().selectOne(*flags, db::Query(flags->id.eq(flagId)));
        return ChangedFlag{stored.patientId, stored.kind, stored.severity};
    });
}

} // namespace

// The database is kept by reference and must outlive the service.
PatientFlagsService::PatientFlagsService(db::ClinicDatabase& db, security::TenantKeys keys, QString tenantId,
                                         sync::SyncedWrite writes, sync::Clock clock, std::function<QString()> newId)
    : m_db(db)
    , m_keys(std::move(keys))
    , m_tenantId(std::move(tenantId))
    , m_writes(std::move(writes))
    , m_clock(std::move(clock))
    , m_newId(std::move(newId)) {}

QByteArray PatientFlagsService::sealedLabel(const QString& label) const {
    return *security::sealField(m_keys, label);
}

QCoro::Task<QString> PatientFlagsService::add(AuditContext context, QString patientId, domain::PatientFlagKind kind,
                                              QString label, domain::FlagSeverity severity) {
    // Checked first, so a refused label throws before an id is made or anything is stored.
    const QString trimmed = checkedLabel(label);
    const QString id = m_newId();
    // A single clock reading serves both times, so a new flag has equal updatedAt and createdAt.
    const qint64 now = m_clock();
    db::PatientFlagsCompanion row = db::PatientFlagsCompanion::insert({.tenantId = m_tenantId,
                                                                       .updatedAt = now,
                                                                       .id = id,
                                                                       .patientId = patientId,
                                                                       .kind = kind.wire(),
                                                                       .label = sealedLabel(trimmed),
                                                                       .severity = severity.wire(),
                                                                       .createdAt = now});
    // Has to be read before the context is moved into the audit call below.
    row.recordedByUserId = context.currentActor();
    co_await putFlag(m_writes, row);
    QCoro::Task<void> auditing = audit(std::move(context), QStringLiteral("patient.flag_added"), patientId,
                                       kindAndSeverity(kind.wire(), severity.wire()));
    co_await std::move(auditing);
    co_return id;
}

QCoro::Task<bool> PatientFlagsService::edit(AuditContext context, QString flagId, QString label,
                                            domain::FlagSeverity severity) {
    // A blank label throws even when the flag does not exist, because the check comes before the
    // lookup.
    const QByteArray sealed = sealedLabel(checkedLabel(label));
    const QString severityWord = severity.wire();
    const qint64 now = m_clock();
    const std::optional<QString> patientId =
        co_await rewriteFlag(m_writes, m_db.patientFlags(), flagId, sealed, severityWord, now);
    if (!patientId)
        co_return false;
    // Shares its action with add; only the note tells them apart, "edited" here against the kind
    // and severity there.
    QCoro::Task<void> auditing =
        audit(std::move(context), QStringLiteral("patient.flag_added"), *patientId, QStringLiteral("edited"));
    co_await std::move(auditing);
    co_return true;
}

QCoro::Task<void> PatientFlagsService::remove(AuditContext context, QString flagId) {
    // A flag that was already removed passes through here too, and so gets a further audit row.
    const ChangedFlag removed = co_await tombstoneFlag(m_writes, m_db.patientFlags(), flagId);
    QCoro::Task<void> auditing = audit(std::move(context), QStringLiteral("patient.flag_removed"), removed.patientId,
                                       kindAndSeverity(removed.kind, removed.severity));
    co_await std::move(auditing);
}

QCoro::Task<void> PatientFlagsService::audit(AuditContext context, QString action, QString patientId, QString note) {
    const qint64 now = m_clock();
    // Starts as the id and is replaced only after a successful read: for id "p1" with code "C-7"
    // the row names "C-7", or "p1" if no patient is found.
    QString entityId = patientId;
    // The flag change is already stored by now, so a failed read must not reach the caller as a
    // failed change.
    try {
        const db::PatientsTable& patients = m_db.patients();
        const db::Query byId(patients.id.eq(patientId));
        // Tombstoned patients included: the event still names who it was about.
        QCoro::Task<std::optional<db::Patient>> reading = m_db.selectOptional(patients, byId);
        const std::optional<db::Patient> patient = co_await reading;
        if (patient)
            entityId = patient->patientCode;
    } catch (const std::exception& error) {
        // The row still names the patient, by id.
        qCInfo(lcServices).noquote() << "A flag's patient was not read for its audit row:" << domain::errorText(error);
    }
    // Stands after the handler because it must run whether or not the read succeeded, and C++
    // allows no co_await inside a catch block. The event is filed under the patient; the flag's id
    // is not passed on.
    QCoro::Task<void> auditing = recordAuditQuietly(
        m_writes, std::move(context), action, now, QStringLiteral("patient"), m_tenantId, std::nullopt, entityId, note);
    co_await std::move(auditing);
}

} // namespace qv::services
