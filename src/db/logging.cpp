#include "db/logging.h"

namespace qv::db {

Q_LOGGING_CATEGORY(lcDb, "qv.db", QtInfoMsg)

} // namespace qv::db
