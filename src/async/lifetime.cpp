#include "async/lifetime.h"

#include <exception>

namespace qv::async {

void rethrowIfCut() {
    try {
        throw;
    } catch (const RequestCut&) {
        throw;
    } catch (...) {
    }
}

} // namespace qv::async
