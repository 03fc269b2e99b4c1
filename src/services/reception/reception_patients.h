#pragma once

// ReceptionPatients: the patients as reception sees them: registering, editing, removing,
// finding by mobile number or by name or code, and withdrawing consent.

#include "domain/consent.h"
#include "services/reception/counter_patients.h"
#include "services/reception/reception_context.h"

#include <QSet>

#include <optional>

namespace qv::services {

class ReceptionPatients {
public:
    explicit ReceptionPatients(ReceptionContext& context);

    // The context's: an operation still waiting when the reception goes is ended without
    // resuming.
    const async::Lifetime& lifetime() const { return m_context.lifetime(); }

    // Registers a patient: checks the name (400 NAME_REQUIRED), the mobile number (400
    // MOBILE_REQUIRED) and the age (400 INVALID_AGE) before anything is written, then in one
    // transaction gives the next sequence (one more than the largest ever given, removed
    // patients included), stores the sealed row and, when a consent method is given, a
    // consent row, both made by the context's actor. Records "patient.registered". Gives
    // the stored patient.
    async::OwnedTask<RegisteredPatient> createPatient(AuditContext context, NewPatient patient,
                                                      std::optional<domain::ConsentMethod> consentMethod,
                                                      std::optional<QString> noticeVersion = std::nullopt);

    // Rewrites a stored patient (live or removed; a removed one stays removed) from the
    // edit, keeping what it marks as kept. 404 NOT_FOUND for no such id. Records
    // "patient.updated" under the context's user. Gives the stored patient.
    async::OwnedTask<RegisteredPatient> updatePatient(AuditContext context, QString id, PatientEdit edit);

    // Removes (tombstones) a patient that has no live token and no live visit: 404
    // NOT_FOUND, 409 HAS_RECORDS. The records are counted in the transaction that writes
    // the tombstone. Records "patient.removed" under the context's user.
    async::OwnedTask<void> removePatient(AuditContext context, QString id);

    // The live patients whose mobile number is that number, however it is written. Both
    // searches answer from the clinic's patient index, opened already: only whether the
    // found patients have records is read from the database.
    async::OwnedTask<QList<RegisteredPatient>> findByMobile(QString mobile);

    // The live patients whose code or name matches the text (compared as search keys, so
    // case, runs of blanks and the spelling of equivalent Indian letters do not count),
    // best match first, newest first within a rank, at most 50. Fewer than two characters:
    // none. A stored name that cannot be opened fails the search.
    async::OwnedTask<QList<RegisteredPatient>> findByNameOrCode(QString text);

    // Withdraws every open consent of the patient in the name of the context's actor: false
    // when there was none.
    async::OwnedTask<bool> withdrawConsent(AuditContext context, QString patientId);

    // Those of the ids that have a live token or a live visit (what makes a found patient
    // not removable).
    async::OwnedTask<QSet<QString>> idsWithRecords(QStringList patientIds);

    // The age a patient is stored with. A blank date of birth counts as none;
    // a given one must pass the date-of-birth check and then decides the age. Without one,
    // years must lie in 0..130 and months in 0..11 when either is given. Throws 400
    // INVALID_AGE with the sentence for the first problem.
    static SettledAge settleAge(std::optional<QString> dob, std::optional<qint64> ageYears,
                                std::optional<qint64> ageMonths, qint64 nowMs);

private:
    // The stored row as reception sees it; the age is worked out from the date of birth
    // when it opens. A name or mobile that cannot be opened throws ClinicalCryptoError.
    RegisteredPatient patientValue(const db::Patient& patient) const;

    ReceptionContext& m_context;
};

} // namespace qv::services
