#pragma once

// A clinic file for the patient-file, history and follow-up screens, written through the
// real services: patients registered at the counter, visits opened, drafted, prescribed,
// signed and amended by the consultation service, bills opened, changed and paid at the
// counter, flags added by the flag service, follow-ups marked by the counter. Flags in
// words other writers use (a kind in lower case, "HIGH") and labels sealed under another
// clinic's keys are stored as rows, since no service of this computer writes them.

#include "services/clinic_fixture.h"
#include "services/consultation_service.h"
#include "services/patient_flags.h"
#include "services/patient_reader.h"
#include "services/reception/counter.h"
#include "sync/ids.h"
#include "sync/synced_write.h"

#include <QJsonArray>
#include <QJsonObject>

namespace qv::test {

inline const QString kDoctor = QStringLiteral("u-doc");
inline const QString kPharmacist = QStringLiteral("u-ph");

// One visit as the seed writes it.
struct VisitShape {
    std::optional<QString> complaint{};
    std::optional<QString> diagnosis{};
    std::optional<QString> vitals{};
    std::optional<QString> notes{};
    std::optional<QString> followUpDate{};
    std::optional<qint64> suggestedPaise{};
    QList<services::PrescribedLine> lines{};
    bool sign = true;
};

struct PatientFileSeed : ClinicFixture {
    qint64 now = 1'772'870'400'000; // 2026-03-07 08:00 UTC
    sync::Clock clock = [this] { return now; };
    sync::Enqueue enqueue{db, clock};
    sync::SyncedWrite writes{db, enqueue, clock};
    services::ReceptionServices counter{services::ReceptionInputs{.db = &db,
                                                                  .keys = clinicKeys(),
                                                                  .tenantId = kTenant,
                                                                  .clinicCode = QStringLiteral("SUN"),
                                                                  .clinicName = QStringLiteral("Sunrise Clinic"),
                                                                  .enqueue = enqueue,
                                                                  .clock = clock}};
    services::ConsultationService consultations{db, keys, kTenant, enqueue, clock};
    services::PatientFlagsService flags{db, keys, kTenant, writes, clock, sync::randomId};
    services::AuditContext context{kDoctor, std::nullopt};

    // Registers a patient at the desk (consent taken there); gives its id.
    QString patient(const QString& name, const QString& mobile = QStringLiteral("9876543210"),
                    std::optional<domain::ConsentMethod> consent = domain::ConsentMethod::reception) {
        services::NewPatient fresh{.name = name, .mobile = mobile, .ageYears = 41};
        return qv::test::waitFor(counter.patients.createPatient(context, fresh, consent)).id;
    }

    // One consultation from a new token; a minute later than the one before. Gives the
    // visit's id.
    QString visit(const QString& patientId, const VisitShape& shape = VisitShape()) {
        now += 60'000;
        const services::IssuedToken token =
            qv::test::waitFor(counter.tokens.issueToken(context, kDoctor, patientId, QStringLiteral("2026-03-07")));
        const services::OpenConsultation opened = qv::test::waitFor(consultations.open(context, token.id));
        services::ConsultationDraft draft;
        draft.chiefComplaint = shape.complaint;
        draft.diagnosis = shape.diagnosis;
        draft.vitals = shape.vitals;
        draft.notes = shape.notes;
        if (shape.followUpDate)
            draft.followUpDate = *shape.followUpDate;
        qv::test::waitFor(consultations.saveDraft(context, opened.visitId, draft));
        if (!shape.lines.isEmpty())
            qv::test::waitFor(consultations.savePrescription(context, opened.visitId, shape.lines));
        if (shape.sign)
            qv::test::waitFor(consultations.sign(context, opened.visitId, shape.suggestedPaise, token.id));
        return opened.visitId;
    }

    void amend(const QString& visitId, std::optional<qint64> paise) {
        now += 1'000;
        qv::test::waitFor(consultations.amend(context, visitId, paise));
    }

    // Bills the visit at the counter, the medicine `prescribed` given as `dispensed`
    // (matched without regard to case), each line at the price, and takes the payment.
    void payWithSubstitution(const QString& visitId, const QString& prescribed, const QString& dispensed,
                             qint64 pricePaise, const std::optional<QString>& remarks = std::nullopt) {
        now += 1'000;
        const QString billId = qv::test::waitFor(counter.bills.openBill(visitId, kPharmacist));
        const services::BillView bill = qv::test::waitFor(counter.bills.getBill(billId));
        QList<services::BillLineInput> lines;
        for (const services::BillLineView& old : bill.items) {
            QString description = old.description;
            if (description.compare(prescribed, Qt::CaseInsensitive) == 0)
                description = dispensed;
            lines.append(services::BillLineInput{.description = description,
                                                 .quantity = 1,
                                                 .unitPricePaise = pricePaise,
                                                 .linkedPrescriptionItemId = old.linkedPrescriptionItemId});
        }
        qv::test::waitFor(counter.bills.setLines(context, billId, lines));
        qv::test::waitFor(counter.payments.takePayment(context, billId, QStringLiteral("CASH"), std::nullopt, remarks));
    }

    QString addFlag(const QString& patientId, domain::PatientFlagKind kind, const QString& label,
                    domain::FlagSeverity severity) {
        return qv::test::waitFor(flags.add(context, patientId, kind, label, severity));
    }

    // A flag row in words no service of this computer writes, or sealed under other keys.
    void rawFlag(const QString& id, const QString& patientId, const QString& kind, const QString& label,
                 const QString& severity, bool readable = true, qint64 createdAt = 2) {
        auto row = syncedRow<db::PatientFlag>(id, std::nullopt);
        row.patientId = patientId;
        row.kind = kind;
        row.label = seal(label, readable ? keys : otherKeys());
        row.severity = severity;
        row.createdAt = createdAt;
        qv::test::waitFor(db.insert(db.patientFlags(), row));
    }

    void mark(const QString& visitId, domain::FollowUpMark mark) {
        qv::test::waitFor(counter.followUps.markFollowUp(context, visitId, mark));
    }

    services::PatientRecord record(const QString& patientId) {
        const std::optional<services::PatientRecord> read =
            qv::test::waitFor(services::readPatientRecord(db, keys, patientId));
        if (!read)
            throw std::runtime_error("no record for the patient");
        return *read;
    }
};

inline services::PrescribedLine medicine(const QString& name, std::optional<QString> timing = std::nullopt,
                                         std::optional<qint64> days = std::nullopt,
                                         std::optional<QString> meal = std::nullopt) {
    services::PrescribedLine line;
    line.medicine = name;
    line.quantity = 10;
    line.timing = std::move(timing);
    line.durationDays = days;
    line.meal = std::move(meal);
    return line;
}

} // namespace qv::test
