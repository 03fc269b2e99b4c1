#pragma once

// The logging category of the widget kit and its helpers: "qv.ui". A support call switches
// it on with QT_LOGGING_RULES="qv.ui.debug=true"; an error dropped on purpose is logged here once.

#include <QLoggingCategory>

namespace qv::ui {

Q_DECLARE_LOGGING_CATEGORY(lcUi)

} // namespace qv::ui
