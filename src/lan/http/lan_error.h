#pragma once

// LanError: a refusal of the LAN server itself (its guards, its input bounds, a route's own
// check of the request), and lanErrorOf, the one place where an error thrown by the services
// below becomes the answer a tablet reads.

#include "domain/errors.h"

#include <QString>

#include <exception>
#include <stdexcept>

namespace qv::lan {

// status: the HTTP status (400, 401, 403, 409, 429, 501...); error: upper-case words joined
// by underscores ("DEVICE_NOT_PAIRED"); message: the whole sentence the tablet shows. The
// error stage answers it as {"error": error, "message": message} with that status.
class LanError : public domain::CodedRefusal {
public:
    using CodedRefusal::CodedRefusal;
};

// What the error stage answers for a thrown error: a LanError as it stands; the counter's
// and the text rule's refusals (services::CounterError) with their own status; a staff
// refusal 400 with its code; a pairing refusal 403; an unreadable body 400 "BAD_REQUEST";
// a write that found the disk full 507 "DISK_FULL"; anything else, a body member of the
// wrong type, a damaged clinic file or a cipher failure included, 500 "INTERNAL". A request
// cut (async::RequestCut) is no answer: it is thrown again.
LanError lanErrorOf(const std::exception_ptr& error);

// 500 "INTERNAL": what went wrong stays on the clinic computer.
LanError internalError();

} // namespace qv::lan
