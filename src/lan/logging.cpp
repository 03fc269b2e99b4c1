/*
 * Defines the LAN log category; debug messages start switched off.
 */
#include "lan/logging.h"

namespace qv::lan {

Q_LOGGING_CATEGORY(lcLan, "qv.lan", QtInfoMsg)

} // namespace qv::lan
