#pragma once

// Indian mobile numbers as people type them: reduced to the ten subscriber digits and
// checked. The checks return the sentence to show, or nothing; none throws.

#include <QString>

#include <optional>

namespace qv::domain {

// The ASCII digits of the text, less a leading country code 91 of a twelve-digit number
// or a leading trunk 0 of an eleven-digit number. Any other count stands unchanged.
QString subscriberDigits(const QString& text);

// optional: an empty entry is acceptable (the field may be left blank).
std::optional<QString> mobileNumberProblem(const std::optional<QString>& text, bool optional = false);

bool isMobileNumber(const QString& text);

} // namespace qv::domain
