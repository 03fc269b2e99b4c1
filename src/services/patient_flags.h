#pragma once

// Adds, edits and removes the short remarks attached to a patient (a chronic condition, an
// allergy, an alert or other, with a severity). Each change is a synced write of a
// patient_flags row, its label sealed, followed by an audit row about the patient.

#include "domain/patient_flag.h"
#include "security/field_crypto.h"
#include "services/audit_context.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace qv::services {

class PatientFlagsService {
public:
    // newId makes the flags' ids (sync::randomId in the application).
    PatientFlagsService(db::ClinicDatabase& db, security::TenantKeys keys, QString tenantId, sync::SyncedWrite writes,
                        sync::Clock clock, std::function<QString()> newId);

    // Stores a new flag with its label trimmed and sealed, recorded by the context's actor,
    // and records "patient.flag_added" with that context. Gives the new flag's id. A blank label is refused
    // (InvalidArgumentError) before anything is written.
    QCoro::Task<QString> add(AuditContext context, QString patientId, domain::PatientFlagKind kind, QString label,
                             domain::FlagSeverity severity);

    // Rewrites a live flag's label and severity, keeping everything else, and records
    // "patient.flag_added" with the note "edited". False, with nothing written or recorded,
    // when there is no such flag or it has been removed. A blank label is refused as in add.
    QCoro::Task<bool> edit(AuditContext context, QString flagId, QString label, domain::FlagSeverity severity);

    // Tombstones the flag (again, with a new time, when it already is) and records
    // "patient.flag_removed". An unknown id fails with db::RowReadError; nothing is written
    // or recorded then.
    QCoro::Task<void> remove(AuditContext context, QString flagId);

private:
    // Records an event about a patient, named by patient code (by the patient id when the
    // patient row is missing or cannot be read); every failure is dropped.
    QCoro::Task<void> audit(AuditContext context, QString action, QString patientId, QString note);
    QByteArray sealedLabel(const QString& label) const;

    db::ClinicDatabase& m_db;
    security::TenantKeys m_keys;
    QString m_tenantId;
    sync::SyncedWrite m_writes;
    sync::Clock m_clock;
    std::function<QString()> m_newId;
};

} // namespace qv::services
