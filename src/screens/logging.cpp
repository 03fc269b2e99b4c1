/*
 * Defines the screens' log category, silent below info level by default.
 */
#include "screens/logging.h"

namespace qv::screens {

Q_LOGGING_CATEGORY(lcScreens, "qv.screens", QtInfoMsg)

} // namespace qv::screens
