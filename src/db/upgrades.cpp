#include "db/upgrades.h"

#include <sqlite3.h>

namespace qv::db {

void upgradeSchema(Transaction& /*tx*/, const ClinicDatabase& /*db*/, int from, int to) {
    throw SqliteError(SQLITE_ERROR, SQLITE_ERROR,
                      QStringLiteral("A clinic file of version %1 cannot be brought to version %2.").arg(from).arg(to));
}

} // namespace qv::db
