#pragma once

// The clock every timed part of the program takes: milliseconds since the
// epoch, now.

#include <QtGlobal>

#include <functional>

namespace qv::domain {

using Clock = std::function<qint64()>;

} // namespace qv::domain
