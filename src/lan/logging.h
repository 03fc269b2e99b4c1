#pragma once

// The logging category of the LAN server, its transport, routes, pairing and mDNS: "qv.lan". A support call switches
// it on with QT_LOGGING_RULES="qv.lan.debug=true"; an error dropped on purpose is logged here once.

#include <QLoggingCategory>

namespace qv::lan {

Q_DECLARE_LOGGING_CATEGORY(lcLan)

} // namespace qv::lan
