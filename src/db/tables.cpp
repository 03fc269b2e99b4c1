#include "db/tables.h"

namespace qv::db {

QV_DB_DEFINE_TABLE_INFO(User, UsersCompanion, "users", QV_DB_USERS_COLUMNS, QStringList{QStringLiteral("id")}, {}, true)

} // namespace qv::db
