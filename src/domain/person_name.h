#pragma once

// Whether a typed name of a person or place is acceptable. Returns the sentence to show,
// or nothing; never throws.

#include <QString>

#include <optional>

namespace qv::domain {

// noun names the field as the user sees it ("full name", "clinic name"); it is shown in
// lower case inside the sentence.
std::optional<QString> personNameProblem(const std::optional<QString>& text, const QString& noun);

// The name's initials for an avatar: split at runs of white space; no word gives "?", one
// word its first letter, more the first letters of the first and the last word. A letter is
// a whole code point, upper-cased on its own.
QString nameInitials(const QString& name);

} // namespace qv::domain
