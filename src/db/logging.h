#pragma once

// The logging category of the database handle, its worker and the clinic file: "qv.db". A support call switches
// it on with QT_LOGGING_RULES="qv.db.debug=true"; an error dropped on purpose is logged here once.

#include <QLoggingCategory>

namespace qv::db {

Q_DECLARE_LOGGING_CATEGORY(lcDb)

} // namespace qv::db
