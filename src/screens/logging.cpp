#include "screens/logging.h"

namespace qv::screens {

Q_LOGGING_CATEGORY(lcScreens, "qv.screens")

} // namespace qv::screens
