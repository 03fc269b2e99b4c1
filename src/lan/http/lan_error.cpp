/*
 * Turns a caught exception into the status, code and sentence a tablet gets, by rethrowing it and
 * letting the first matching handler choose; errors with no handler of their own, and database
 * errors other than a full disk, end as the general 500.
 */
#include "lan/http/lan_error.h"

#include "async/lifetime.h"
#include "db/values.h"
#include "lan/http/lan_http.h"
#include "lan/pairing.h"
#include "services/reception/counter_error.h"
#include "services/staff_service.h"

namespace qv::lan {

LanError internalError() {
    return LanError(500, QStringLiteral("INTERNAL"), QStringLiteral("Something went wrong on the clinic computer."));
}

LanError lanErrorOf(const std::exception_ptr& error) {
    // std::rethrow_exception must not be given a null pointer, so that case is answered first.
    if (!error)
        return internalError();
    try {
        std::rethrow_exception(error);
    } catch (const LanError& e) {
        return e;
    } catch (const services::CounterError& e) {
        return LanError(e.status(), e.error(), e.message());
    } catch (const services::StaffError& e) {
        return LanError(400, e.code(), e.message());
    } catch (const PairingError& e) {
        return LanError(403, e.error(), e.message());
    } catch (const FormatError&) {
        // The FormatError's own text, such as an unknown charset, is dropped here.
        return LanError(400, QStringLiteral("BAD_REQUEST"), QStringLiteral("That request could not be read."));
    } catch (const db::SqliteError& e) {
        // The tablet's staff cannot mend that, but they can tell the clinic what is wrong.
        if (e.isDiskFull())
            return LanError(507, QStringLiteral("DISK_FULL"),
                            QStringLiteral("The clinic computer's disk is full. Ask the clinic to free some space on "
                                           "it, then try again."));
        return internalError();
    } catch (...) {
        // Must come before the general answer: a cut request leaves this function as an exception
        // here instead of becoming a 500.
        async::rethrowIfCut();
        return internalError();
    }
}

} // namespace qv::lan
