#pragma once

#include <QString>
#include <stdexcept>

namespace qv::domain {

// A domain invariant was broken. The message ends with the offending value, so the
// caller's report shows what was refused.
class RangeError : public std::out_of_range {
public:
    explicit RangeError(const QString& message)
        : std::out_of_range(message.toStdString())
    {}
    QString message() const { return QString::fromUtf8(what()); }
};

} // namespace qv::domain
