/*
 * Rethrows the held exception to learn its type, which an exception_ptr does not reveal, and
 * passes a std::exception to the other errorText.
 */
#include "domain/error_log.h"

#include "domain/errors.h"

namespace qv::domain {

QString errorText(const std::exception_ptr& error) noexcept {
    if (!error)
        return QStringLiteral("no error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("an error of an unknown type");
    }
}

} // namespace qv::domain
