#pragma once

// The one maker of random identifiers that every service and onboarding use.

#include <QString>

namespace qv::sync {

// A new version-4 UUID from the system's secure random source, in lower-case hex grouped
// 8-4-4-4-12, e.g. "3f2b8c1e-9a4d-4e6f-b1c2-0d9e8f7a6b5c".
QString randomId();

} // namespace qv::sync
