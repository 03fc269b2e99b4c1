/*
 * Lets a catch-all handler pass RequestCut on and keep handling anything else itself.
 */
#include "lan/http/lifetime.h"

#include <exception>

namespace qv::lan {

void rethrowIfCut() {
    try {
        // Needs an exception being handled; without one, a bare throw ends in std::terminate.
        throw;
    } catch (const RequestCut&) {
        throw;
    } catch (...) {
    }
}

} // namespace qv::lan
