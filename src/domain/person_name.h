#pragma once

// Whether a typed name of a person or place is acceptable. Returns the sentence to show,
// or nothing; never throws.

#include <QString>

#include <optional>

namespace qv::domain {

// noun names the field as the user sees it ("full name", "clinic name"); it is shown in
// lower case inside the sentence.
std::optional<QString> personNameProblem(const std::optional<QString>& text, const QString& noun);

} // namespace qv::domain
