#pragma once

// Turning a failure of libcrypto into an exception that names what was being done.

#include "domain/errors.h"

#include <stdexcept>

namespace qv::security {

// libcrypto itself failed (allocation, random source, a missing algorithm).
class CryptoLibraryError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Cipher> {
public:
    using std::runtime_error::runtime_error;
};

// Throws CryptoLibraryError with the action and libcrypto's latest reason, and empties
// the thread's error queue so the reason does not leak into a later report.
[[noreturn]] void throwOpenSslError(const char* action);

// Empties the thread's libcrypto error queue after a failure that is reported otherwise.
void clearOpenSslErrors();

} // namespace qv::security
