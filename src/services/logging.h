#pragma once

// The logging category of the clinic services, the audit writer and the read models: "qv.services". A support call
// switches it on with QT_LOGGING_RULES="qv.services.debug=true"; an error dropped on purpose is logged here once.

#include <QLoggingCategory>

namespace qv::services {

Q_DECLARE_LOGGING_CATEGORY(lcServices)

} // namespace qv::services
