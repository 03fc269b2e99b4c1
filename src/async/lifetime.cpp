/*
 * Recognises a RequestCut by rethrowing the stored error and catching it by type.
 */
#include "async/lifetime.h"

#include <exception>

namespace qv::async {

bool isCut(const std::exception_ptr& error) noexcept {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const RequestCut&) {
        return true;
    } catch (...) {
        return false;
    }
}

void rethrowIfCut() {
    // With no exception being handled, the pointer is null and nothing is thrown.
    if (isCut(std::current_exception()))
        throw;
}

} // namespace qv::async
