#include "ui/logging.h"

namespace qv::ui {

Q_LOGGING_CATEGORY(lcUi, "qv.ui", QtInfoMsg)

} // namespace qv::ui
