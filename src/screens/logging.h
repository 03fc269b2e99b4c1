#pragma once

// The logging category of the screens: "qv.screens". A support call switches
// it on with QT_LOGGING_RULES="qv.screens.debug=true"; an error dropped on purpose is logged here once.

#include <QLoggingCategory>

namespace qv::screens {

Q_DECLARE_LOGGING_CATEGORY(lcScreens)

} // namespace qv::screens
