#include "db/logging.h"

namespace qv::db {

Q_LOGGING_CATEGORY(lcDb, "qv.db")

} // namespace qv::db
