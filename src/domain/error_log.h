#pragma once

// The text of any caught error for a log line, whatever its type.

#include <QString>

#include <exception>

namespace qv::domain {

// errorText's form for a std::exception; "an error of an unknown type" for anything else;
// "no error" for an empty pointer. Never throws.
QString errorText(const std::exception_ptr& error) noexcept;

} // namespace qv::domain
