#pragma once

// The patient index: every live patient of the clinic, opened once at build time and kept
// in memory, so that the patient search runs as the user types without touching the
// database or the field cipher. An index is a value: it never changes after build; the
// shell builds a new one on every patientChanges notice and swaps it in.

#include "db/database.h"
#include "security/field_crypto.h"
#include "services/patient_summary.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <memory>

namespace qv::services {

// "All patients", "Seen this month" (a signed visit in the last 30 days), "With chronic
// flags" (any live flag).
enum class PatientFilter { all, seenThisMonth, withFlags };

struct PatientSearchResult {
    QList<PatientSummary> rows; // newest last visit first; never-seen patients last
    qint64 total = 0;           // patients in the whole index, whatever matched
    qint64 elapsed = 0;         // microseconds the search took
};

class PatientIndex {
public:
    PatientIndex();

    // Reads the live patients, their live flags and the latest signing time of each
    // patient's live visits (three queries), and opens every sealed value off the UI loop.
    // A value that cannot be opened takes its fallback (see patientSummaryOf); a database
    // error fails the build as a whole.
    static QCoro::Task<PatientIndex> build(db::ClinicDatabase& db, security::TenantKeys keys);

    // Every live patient in the order the database gave them.
    const QList<PatientSummary>& summaries() const;

    // The patients that pass the filter and match the query (trimmed, lower-cased; empty
    // matches everyone): the code contains it; or it has three or more digits and the
    // mobile's digits contain them as one run; or the name, or a later word of it,
    // starts with it. Never fails.
    PatientSearchResult search(const QString& query, qint64 nowMs, PatientFilter filter = PatientFilter::all) const;

    // Makes an index of given summaries (tests and tools; build() is the way in use).
    static PatientIndex fromSummaries(QList<PatientSummary> summaries);

    // What the search compares, prepared once per patient at build time.
    struct SearchKey {
        QString code;           // lower-cased
        QString name;           // lower-cased
        QStringList laterWords; // the lower-cased name's words after the first
        QString mobileDigits;   // ASCII digits of the mobile
    };

private:
    struct Data;
    std::shared_ptr<const Data> m_data;
};

} // namespace qv::services
