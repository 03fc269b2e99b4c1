/*
 * Defines the services' logging category, with debug messages off by default.
 */
#include "services/logging.h"

namespace qv::services {

Q_LOGGING_CATEGORY(lcServices, "qv.services", QtInfoMsg)

} // namespace qv::services
