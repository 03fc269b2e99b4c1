/*
 * Serves the reception services with shared database reads, audit rows and two helpers built on
 * demand. Look-ups by id drop duplicate ids and skip the database when none are left. Sealed texts
 * are opened after the rows are read, and one that cannot be opened turns into null, an empty text
 * or a skipped entry, so a single unreadable value does not fail the whole read. An audit row is
 * written either by a separate synced write after the operation or within the caller's own
 * transaction; in both cases a failure is logged rather than thrown on.
 */
#include "services/reception/reception_context.h"

#include "services/logging.h"

#include "services/audit.h"

#include <QDebug>
#include <QSet>

#include <algorithm>

namespace qv::services {

namespace {

// Keeps the first occurrence of each id in its original order: b, a, b gives b, a.
QStringList distinct(const QStringList& ids) {
    QStringList out;
    QSet<QString> seen;
    for (const QString& id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            out << id;
        }
    }
    return out;
}

int severityRank(const QString& severity) {
    if (severity == QLatin1String("CRITICAL"))
        return 0;
    if (severity == QLatin1String("WARNING"))
        return 1;
    if (severity == QLatin1String("INFO"))
        return 2;
    // Words are compared exactly, so "critical" in lower case also ranks here, after INFO.
    return 9;
}

// The jobs are made in plain functions and awaited by the caller: g++ 12 destroys the
// captures of a lambda passed inside a co_await expression twice.

QCoro::Task<QHash<QString, db::Patient>> readPatients(db::ClinicDatabase& d, QStringList ids) {
    // The task can outlive this call, so the job copies the ids; the database is held by pointer,
    // as capturing d by value would ask for a copy of it.
    const db::ClinicDatabase* handle = &d;
    return d.run([handle, ids](db::Transaction& tx) { return ReceptionContext::patientsByIdIn(tx, *handle, ids); });
}

QCoro::Task<QList<db::PatientFlag>> readFlags(db::ClinicDatabase& d, QStringList patientIds) {
    const auto& flags = d.patientFlags();
    // Removed flags are filtered out here; flagViewsOf does not look at deletedAt, so other
    // sources of its rows must filter as well.
    return d.select(flags, db::Query(flags.patientId.in(patientIds) && flags.deletedAt.isNull()));
}

} // namespace

// inputs.db must be non-null and outlive the context, since the methods dereference it directly.
// Neither the index nor the synced writes are made yet.
ReceptionContext::ReceptionContext(ReceptionInputs inputs)
    : m_inputs(std::move(inputs)) {}

services::LatestPatientIndex& ReceptionContext::patientIndex() {
    if (m_inputs.patientIndex)
        return *m_inputs.patientIndex;
    // No lock guards this check, so calls belong on one thread. Once made, the index stays for the
    // context's life and references to it remain valid.
    if (!m_ownIndex)
        m_ownIndex = std::make_unique<services::LatestPatientIndex>(*m_inputs.db, m_inputs.keys);
    return *m_ownIndex;
}

const sync::SyncedWrite& ReceptionContext::writes() {
    // Built in place once and not replaced, so a reference handed to a job stays valid as long as
    // the context does.
    if (!m_writes)
        m_writes.emplace(*m_inputs.db, m_inputs.enqueue, m_inputs.clock);
    return *m_writes;
}

ClinicNames ReceptionContext::clinic() const {
    return ClinicNames{m_inputs.clinicCode, m_inputs.clinicName};
}

async::OwnedTask<void> ReceptionContext::recordEvent(AuditContext context, AuditEvent event) {
    // Drops the result of audit, so a caller of this method learns of a failed row through the log
    // alone.
    co_await audit(std::move(context), std::move(event));
}

async::OwnedTask<bool> ReceptionContext::audit(AuditContext context, AuditEvent event) {
    // Nothing here may fail the operation: reading the clock, building the row and the
    // write itself are all caught, and the caller only learns whether the row is stored.
    const QString action = event.action;
    try {
        // A time set in the event wins over the clock, so a row can carry the moment something
        // happened rather than the moment it is stored.
        const qint64 at = event.at ? *event.at : m_inputs.clock();
        QCoro::Task<void> recording =
            services::recordAudit(writes(), std::move(context), event.action, at, event.entity, m_inputs.tenantId,
                                  event.device, event.entityId, event.note);
        co_await recording;
        co_return true;
    } catch (const std::exception& error) {
        qCWarning(lcServices).noquote() << "The audit row" << action << "was not written:" << domain::errorText(error);
    } catch (...) {
        qCWarning(lcServices).noquote() << "The audit row" << action << "was not written.";
    }
    // Reached just through the two handlers above; success has already returned true.
    co_return false;
}

void ReceptionContext::auditIn(sync::SyncedTx& tx, const AuditContext& context, const QString& tenantId,
                               const AuditEvent& event) {
    // The try stands outside the savepoint, so an exception passes through savepoint before it is
    // swallowed here. Caught inside the lambda, it would look like success and a partly written
    // row could be kept.
    try {
        tx.savepoint([&](sync::SyncedTx& inner) {
            recordAuditIn(inner, context, event.action, event.at.value_or(inner.now()), event.entity, tenantId,
                          event.device, event.entityId, event.note);
        });
    } catch (const std::exception& error) {
        // The change stands without its audit row, as one audited after its commit would.
        qCWarning(lcServices).noquote() << "The audit row" << event.action
                                        << "was not written:" << domain::errorText(error);
    }
}

std::optional<QString> ReceptionContext::openOrNull(const std::optional<QByteArray>& sealed) const {
    return openOrNull(m_inputs.keys, sealed);
}

std::optional<QString> ReceptionContext::openOrNull(const security::TenantKeys& keys,
                                                    const std::optional<QByteArray>& sealed) {
    if (!sealed)
        return std::nullopt;
    try {
        return security::openField(keys, sealed);
    } catch (const std::exception&) {
        // The same answer as for an absent value. A caller that must tell the two apart checks
        // sealed itself, as updatePatient does for the date of birth.
        return std::nullopt;
    }
}

QHash<QString, db::Patient> ReceptionContext::patientsByIdIn(db::Transaction& tx, const db::ClinicDatabase& d,
                                                             const QStringList& ids) {
    QHash<QString, db::Patient> byId;
    const QStringList wanted = distinct(ids);
    if (wanted.isEmpty())
        return byId;
    const auto& patients = d.patients();
    // An id without a row gets no entry, so callers must expect the hash to hold fewer patients
    // than they asked for.
    for (db::Patient& patient : tx.select(patients, db::Query(patients.id.in(wanted))))
        byId.insert(patient.id, std::move(patient));
    return byId;
}

async::OwnedTask<QHash<QString, db::Patient>> ReceptionContext::patientsById(QStringList ids) {
    // This test merely avoids a needless transaction; the full list is passed on, and
    // patientsByIdIn removes the duplicates.
    if (distinct(ids).isEmpty())
        co_return QHash<QString, db::Patient>();
    co_return co_await readPatients(*m_inputs.db, std::move(ids));
}

async::OwnedTask<QHash<QString, QList<PatientFlagView>>> ReceptionContext::flagsByPatient(QStringList patientIds) {
    QHash<QString, QList<PatientFlagView>> byPatient;
    const QStringList wanted = distinct(patientIds);
    if (wanted.isEmpty())
        co_return byPatient;
    // Awaits the de-duplicated list, because readFlags puts the ids into its query as they come.
    const QList<db::PatientFlag> rows = co_await readFlags(*m_inputs.db, wanted);
    byPatient = flagViewsOf(rows, m_inputs.keys);
    co_return byPatient;
}

QHash<QString, QList<PatientFlagView>> ReceptionContext::flagViewsOf(const QList<db::PatientFlag>& rows,
                                                                     const security::TenantKeys& keys) {
    QHash<QString, QList<PatientFlagView>> byPatient;
    for (const db::PatientFlag& flag : rows) {
        std::optional<QString> label;
        try {
            label = security::openField(keys, flag.label);
        } catch (const std::exception&) {
            continue; // a label this computer cannot open is left out, as openOrNull does
        }
        if (!label)
            continue;
        // operator[] creates the patient's entry, so it comes after the label checks; earlier, it
        // would leave empty lists for patients without a readable flag.
        byPatient[flag.patientId].append(PatientFlagView{flag.id, flag.kind, *label, flag.severity});
    }
    for (auto it = byPatient.begin(); it != byPatient.end(); ++it) {
        // Stable, so flags of equal severity keep the order of the rows: INFO x, CRITICAL y, INFO
        // z becomes y, x, z.
        std::stable_sort(it->begin(), it->end(), [](const PatientFlagView& a, const PatientFlagView& b) {
            return severityRank(a.severity) < severityRank(b.severity);
        });
    }
    return byPatient;
}

async::OwnedTask<QHash<QString, QString>> ReceptionContext::userNames() {
    const QList<db::User> users = co_await m_inputs.db->select(m_inputs.db->users());
    QHash<QString, QString> names;
    // Each user read gets an entry even without a readable name, so a missing key means an unknown
    // id and an empty text a known user.
    for (const db::User& user : users)
        names.insert(user.id, openOrNull(user.name).value_or(QString()));
    co_return names;
}

} // namespace qv::services
