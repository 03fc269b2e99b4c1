/*
 * Reports libcrypto failures as exceptions and keeps the thread's error queue empty afterwards.
 */
#include "security/openssl_support.h"

#include <openssl/err.h>

#include <string>

namespace qv::security {

void throwOpenSslError(const char* action) {
    std::string message(action);
    // Takes the oldest queued entry; 0 means an empty queue, leaving the action as the whole
    // message.
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += ": ";
        message += reason;
    }
    ERR_clear_error();
    throw CryptoLibraryError(message);
}

void clearOpenSslErrors() {
    ERR_clear_error();
}

} // namespace qv::security
