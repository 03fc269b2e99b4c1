#pragma once

// ReceptionContext: what every reception service works over (the clinic database, its keys
// and identity, the synced writes, the clock, the audit writer, the patient-name cache, the
// patient index) and the lifetime that owns their operations. Built once per opening of the
// clinic; the reception services hold it by reference.

#include "async/lifetime.h"
#include "async/owned_task.h"
#include "db/database.h"
#include "security/field_crypto.h"
#include "services/latest_patient_index.h"
#include "services/reception/audit_event.h"
#include "services/reception/bill_values.h"
#include "services/reception/counter_error.h"
#include "services/reception/reception_values.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace qv::services {

// What the composition root gives the reception (built anew whenever the clinic is reopened).
struct ReceptionInputs {
    db::ClinicDatabase* db = nullptr;
    security::TenantKeys keys; // seals and opens the confidential columns
    QString tenantId;          // of every row written and every hand-built change
    QString clinicCode;        // clinic(), patient codes, bill numbers
    QString clinicName;        // clinic(), receipt headers
    sync::Enqueue enqueue;     // the sync client's enqueue function
    sync::Clock clock;         // ms since the epoch; every time stamp
    // The clinic's patient index that the patient searches answer from, shared with the
    // desktop; none: the reception keeps one of its own.
    services::LatestPatientIndex* patientIndex = nullptr;
};

class ReceptionContext {
public:
    explicit ReceptionContext(ReceptionInputs inputs);
    ReceptionContext(const ReceptionContext&) = delete;
    ReceptionContext& operator=(const ReceptionContext&) = delete;

    const QString& tenantId() const { return m_inputs.tenantId; }
    const QString& clinicCode() const { return m_inputs.clinicCode; }
    const QString& clinicName() const { return m_inputs.clinicName; }
    const security::TenantKeys& keys() const { return m_inputs.keys; }
    db::ClinicDatabase& database() const { return *m_inputs.db; }
    const sync::Enqueue& enqueue() const { return m_inputs.enqueue; }
    qint64 now() const { return m_inputs.clock(); }
    // Owns the reception's operations: one still waiting when the context goes is ended
    // without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    // The clinic's code and name, read from nothing.
    ClinicNames clinic() const;

    // The synced-write component over the same handle, enqueue and clock, made on first use.
    const sync::SyncedWrite& writes();

    // The shared patient index, or the reception's own, made on first use.
    services::LatestPatientIndex& patientIndex();

    // ---- audit: never fail

    // The LAN server's and the desktop shell's own events. Completes when the attempt has
    // ended.
    async::OwnedTask<void> recordEvent(AuditContext context, AuditEvent event);
    // The reception operations' events: the row in a transaction of its own, after the
    // operation's writes; at defaults to now; a failure is dropped (and logged). Gives
    // whether the row was written.
    async::OwnedTask<bool> audit(AuditContext context, AuditEvent event);
    // The same row inside the transaction that makes the operation's change, so that the
    // change and its row are stored together or not at all, whenever the caller goes: in a
    // savepoint of its own whose failure is dropped (and logged), so the change stands; at
    // defaults to the transaction's now.
    static void auditIn(sync::SyncedTx& tx, const AuditContext& context, const QString& tenantId,
                        const AuditEvent& event);

    // ---- reads that several reception services share

    // The opened text; null for null and for bytes the field cipher refuses.
    std::optional<QString> openOrNull(const std::optional<QByteArray>& sealed) const;
    // The same under the keys given; pure, so it may run on the pool.
    static std::optional<QString> openOrNull(const security::TenantKeys& keys, const std::optional<QByteArray>& sealed);

    // The patients of those ids, tombstoned ones included (a removed patient's name still
    // shows in old queues and bills); no ids, no query.
    async::OwnedTask<QHash<QString, db::Patient>> patientsById(QStringList ids);
    static QHash<QString, db::Patient> patientsByIdIn(db::Transaction& tx, const db::ClinicDatabase& d,
                                                      const QStringList& ids);

    // Each patient's live flags with a readable label, CRITICAL before WARNING before INFO
    // before any other word. A patient without a readable flag has no entry.
    async::OwnedTask<QHash<QString, QList<PatientFlagView>>> flagsByPatient(QStringList patientIds);
    // flagsByPatient of rows already read; pure, so it may run on the pool.
    static QHash<QString, QList<PatientFlagView>> flagViewsOf(const QList<db::PatientFlag>& rows,
                                                              const security::TenantKeys& keys);

    // Every user's id (tombstoned and inactive ones included) to the opened name, or the
    // empty text when it cannot be opened.
    async::OwnedTask<QHash<QString, QString>> userNames();

private:
    // Ended when the context goes; the reception's operations are never resumed after that.
    async::Lifetime m_life;
    ReceptionInputs m_inputs;
    std::unique_ptr<services::LatestPatientIndex> m_ownIndex;
    std::optional<sync::SyncedWrite> m_writes;
};

} // namespace qv::services
