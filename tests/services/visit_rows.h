#pragma once

// Whole rows of visits and what hangs off them (prescription lines, revisions, bills, bill
// lines, consents, follow-up marks), with plain defaults a test overrides before storing.

#include "clinic_fixture.h"

namespace qv::test {

inline db::Visit visitRow(const QString& id, const QString& patientId, const QString& status, qint64 createdAt,
                          std::optional<qint64> signedAt = std::nullopt) {
    auto row = syncedRow<db::Visit>(id, std::nullopt);
    row.patientId = patientId;
    row.doctorUserId = QStringLiteral("doc-1");
    row.status = status;
    row.signedAt = signedAt;
    row.createdAt = createdAt;
    return row;
}

inline db::PrescriptionItem itemRow(const QString& id, const QString& visitId, qint64 seq, const QByteArray& medicine) {
    auto row = syncedRow<db::PrescriptionItem>(id, std::nullopt);
    row.visitId = visitId;
    row.seq = seq;
    row.medicine = medicine;
    return row;
}

inline db::VisitRevision revisionRow(const QString& id, const QString& visitId, const QString& action,
                                     qint64 editedAt) {
    auto row = syncedRow<db::VisitRevision>(id, std::nullopt);
    row.visitId = visitId;
    row.action = action;
    row.editedAt = editedAt;
    return row;
}

inline db::Bill billRow(const QString& id, const QString& visitId, const QString& status, qint64 createdAt = 1) {
    auto row = syncedRow<db::Bill>(id, std::nullopt);
    row.visitId = visitId;
    row.patientId = QStringLiteral("p-any");
    row.billNumber = QStringLiteral("SUN-2026-") + id;
    row.year = 2026;
    row.sequence = 1;
    row.amountSource = QStringLiteral("DOCTOR");
    row.status = status;
    row.createdAt = createdAt;
    return row;
}

inline db::BillItem billLineRow(const QString& id, const QString& billId, qint64 seq, const QByteArray& description,
                                std::optional<QString> linkedItemId) {
    auto row = syncedRow<db::BillItem>(id, std::nullopt);
    row.billId = billId;
    row.seq = seq;
    row.description = description;
    row.linkedPrescriptionItemId = linkedItemId;
    return row;
}

inline db::PatientConsent consentRow(const QString& id, const QString& patientId, const QString& method,
                                     qint64 givenAt) {
    auto row = syncedRow<db::PatientConsent>(id, std::nullopt);
    row.patientId = patientId;
    row.method = method;
    row.noticeVersion = QStringLiteral("v1");
    row.givenAt = givenAt;
    row.createdAt = givenAt;
    return row;
}

inline db::FollowUpMarkRow markRow(const QString& visitId, const QString& patientId, const QString& status,
                                   qint64 markedAt) {
    auto row = syncedRow<db::FollowUpMarkRow>(visitId, std::nullopt);
    row.visitId = visitId;
    row.patientId = patientId;
    row.status = status;
    row.markedAt = markedAt;
    row.createdAt = markedAt;
    return row;
}

// Stores a whole row and waits for it.
template <typename T, typename R> void store(db::ClinicDatabase& db, const T& table, const R& row) {
    qv::test::waitFor(db.insert(table, row));
}

// A plain patient of a long list, its name and mobile sealed under keys, to be stored with
// many others by storeAtOnce.
inline db::Patient bulkPatientRow(const QString& id, const QString& code, const QString& name,
                                  const security::TenantKeys& keys) {
    auto row = syncedRow<db::Patient>(id, std::nullopt);
    row.patientCode = code;
    row.mobile = *security::sealField(keys, QStringLiteral("9876543210"));
    row.mobileBi = QStringLiteral("bi-") + id;
    row.name = *security::sealField(keys, name);
    row.source = QStringLiteral("DESKTOP");
    row.createdAt = 1;
    return row;
}

// Stores thousands of patients and visits in one transaction, so that seeding a long list
// costs one commit and one notice. Given as long as a loaded machine needs for that.
inline void storeAtOnce(db::ClinicDatabase& db, const QList<db::Patient>& patients, const QList<db::Visit>& visits) {
    const db::ClinicDatabase* d = &db;
    QCoro::Task<void> storing = db.transaction([d, patients, visits](db::Transaction& tx) {
        for (const db::Patient& row : patients)
            tx.insert(d->patients(), row);
        for (const db::Visit& row : visits)
            tx.insert(d->visits(), row);
    });
    qv::test::waitFor(std::move(storing), 120'000);
}

} // namespace qv::test
