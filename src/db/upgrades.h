#pragma once

// The steps that bring a file of an older schema version to the current one.

#include "db/connection.h"

namespace qv::db {

class ClinicDatabase;

// Runs every step from version `from` to version `to` inside the opening's transaction.
void upgradeSchema(Transaction& tx, const ClinicDatabase& db, int from, int to);

} // namespace qv::db
