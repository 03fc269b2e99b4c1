#pragma once

// Medicines the pharmacy billed in place of the ones the doctor prescribed, found per
// visit so that a patient's history shows what the patient really received.

#include "db/database.h"
#include "security/field_crypto.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace qv::services {

// One changed medicine: the prescribed item's medicine and the bill line's description,
// both opened and trimmed.
struct Substitution {
    QString prescribed;
    QString dispensed;

    bool operator==(const Substitution&) const = default;
};

// Visit id to its substitutions, in bill line order; a visit without any has no entry.
using SubstitutionsByVisit = QHash<QString, QList<Substitution>>;

// Within a job: the substitutions of the given visits (duplicates allowed). A line is a
// substitution when it is live, belongs to a live bill of one of the visits that is not
// "CANCELLED", is linked to a prescription item (tombstoned items count) and its
// description differs from that item's medicine beyond case and surrounding space. A
// value that cannot be opened skips its line; only a database error fails the read.
SubstitutionsByVisit substitutionsIn(db::Transaction& tx, const db::ClinicDatabase& d, const security::TenantKeys& keys,
                                     const QStringList& visitIds);

// substitutionsIn as one job of its own.
QCoro::Task<SubstitutionsByVisit> substitutionsByVisit(db::ClinicDatabase& db, security::TenantKeys keys,
                                                       QStringList visitIds);

} // namespace qv::services
