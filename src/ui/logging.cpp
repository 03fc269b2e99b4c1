#include "ui/logging.h"

namespace qv::ui {

Q_LOGGING_CATEGORY(lcUi, "qv.ui")

} // namespace qv::ui
