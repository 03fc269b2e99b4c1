#pragma once

// CounterError: the refusal of a counter operation or a LAN handler that the caller must
// see, with the HTTP status, a stable code and the sentence for the staff.

#include "domain/errors.h"

#include <QString>

#include <stdexcept>

namespace qv::lan {

// status: 400, 404, 409 and so on; error: upper-case words joined by underscores
// ("CANNOT_CANCEL"); message: a whole sentence shown as it stands. The LAN answers it as
// {"error": error, "message": message} with that status; the desktop shows the message.
class CounterError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Rule> {
public:
    CounterError(int status, QString error, QString message)
        : std::runtime_error(message.toStdString())
        , m_status(status)
        , m_error(std::move(error))
        , m_message(std::move(message)) {}
    int status() const { return m_status; }
    const QString& error() const { return m_error; }
    const QString& message() const { return m_message; }

private:
    int m_status;
    QString m_error;
    QString m_message;
};

} // namespace qv::lan
