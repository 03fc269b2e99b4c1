#pragma once

// The logging category of the cloud client, synced writes, push and pull, set-up: "qv.sync". A support call switches
// it on with QT_LOGGING_RULES="qv.sync.debug=true"; an error dropped on purpose is logged here once.

#include <QLoggingCategory>

namespace qv::sync {

Q_DECLARE_LOGGING_CATEGORY(lcSync)

} // namespace qv::sync
