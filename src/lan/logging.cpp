#include "lan/logging.h"

namespace qv::lan {

Q_LOGGING_CATEGORY(lcLan, "qv.lan")

} // namespace qv::lan
