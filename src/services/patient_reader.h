#pragma once

// Readers of one patient's file: the record the desktop screens show (summary, latest
// consent, every visit with its lines, amendments, token, bill outcome and substitutions),
// its live form, and the notice that the patients or their flags changed.

#include "db/database.h"
#include "security/field_crypto.h"
#include "services/live_view.h"
#include "services/patient_summary.h"
#include "services/prescribed_line.h"
#include "services/substitutions.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace qv::services {

// The patient's latest consent; the method word is kept as stored ("RECEPTION", "COUNTER",
// "PATIENT_QR", ...).
struct ConsentEntry {
    QString method;
    qint64 givenAt = 0;
    std::optional<qint64> withdrawnAt;

    bool operator==(const ConsentEntry&) const = default;
};

// One amendment of a signed visit; only how many there are is shown.
struct VisitAmendment {
    bool operator==(const VisitAmendment&) const = default;
};

// One live visit of the record. Opened texts are absent when stored absent or unreadable.
struct VisitEntry {
    QString id;    // the visit's id: screens keep per-visit state across records by it
    qint64 at = 0; // signing time, else creation time
    QString doctorUserId;
    QString status; // the stored word, "DRAFT" or "SIGNED"
    std::optional<QString> complaint;
    std::optional<QString> vitals;
    std::optional<QString> diagnosis;
    std::optional<QString> notes;
    std::optional<QString> followUpDate; // as stored, unparsed
    std::optional<qint64> tokenNumber;   // tombstoned tokens keep their number
    std::optional<qint64> paidTotalPaise;
    std::optional<QString> pharmacistRemarks;
    std::optional<qint64> suggestedAmountPaise;
    QList<PrescribedLine> lines;
    QList<VisitAmendment> amendments;
    QList<Substitution> substitutions;

    bool isSigned() const { return status == QLatin1String("SIGNED"); }

    bool operator==(const VisitEntry&) const = default;
};

// The follow-up day the record asks for, and the visit that asked.
struct NextVisit {
    bool fromOlderVisit = false; // asked by a visit older than the newest one
    QString day;                 // canonical year-month-day
    VisitEntry visit;

    bool operator==(const NextVisit&) const = default;
};

struct PatientRecord {
    PatientSummary summary; // lastVisitAt: the newest visit's `at`, drafts included
    std::optional<ConsentEntry> consent;
    QList<VisitEntry> visits; // newest created first

    // The first visit, newest first, whose follow-up date is a real day; nothing when none.
    std::optional<NextVisit> nextVisit() const;

    bool operator==(const PatientRecord&) const = default;
};

// The record of the live patient with that id, read in one worker job so that it shows
// one state of the file; absent when there is no such live patient. Unreadable values
// fall back (medicine and name to kCannotBeReadHere, mobile to empty, other texts absent)
// and never fail the read; a database error does.
QCoro::Task<std::optional<PatientRecord>> readPatientRecord(db::ClinicDatabase& db, security::TenantKeys keys,
                                                            QString patientId);

// readPatientRecord at once and after every change of visits, prescription_items,
// visit_revisions, bills, bill_items, patient_flags, patient_consents or patients (see
// live_view.h). Token changes are not watched.
std::unique_ptr<LiveView<std::optional<PatientRecord>>>
watchPatientRecord(db::ClinicDatabase& db, security::TenantKeys keys, QString patientId);

// The tables whose writes change what the patient index holds: patients, patient_flags,
// and visits (the latest signing time of a patient's live visits is the last visit).
QSet<QString> indexedTables(const db::ClinicDatabase& db);

// Emits changed() once for every write that touches one of indexedTables (local, from the
// LAN server or applied by sync, raw writes that mark a table changed included), and
// nothing at creation. The shell rebuilds its patient index on it.
std::unique_ptr<db::TableWatch> patientChanges(db::ClinicDatabase& db);

} // namespace qv::services
