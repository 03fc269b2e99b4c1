#pragma once

// Readers of one patient's file, and the notice that the patients or their flags changed.

#include "db/database.h"

#include <memory>

namespace qv::services {

// Emits changed() once for every write that touches the patients or patient_flags table
// (local, from the LAN server or applied by sync, raw writes that mark a table changed
// included), and nothing at creation. The shell rebuilds its patient index on it.
std::unique_ptr<db::TableWatch> patientChanges(db::ClinicDatabase& db);

} // namespace qv::services
