/*
 * Defines lcSync, with debug messages off until a logging rule enables them.
 */
#include "sync/logging.h"

namespace qv::sync {

Q_LOGGING_CATEGORY(lcSync, "qv.sync", QtInfoMsg)

} // namespace qv::sync
