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
// word its first letter, more the first letters of the first and the last word, upper-cased
// where the script has case. A letter is what a reader takes as one (see leadingCharacters):
// "முசெ" for முருகன் செல்வம், never the bare consonants "மச".
QString nameInitials(const QString& name);

// The first `count` characters of the text as a reader sees them, or all of it when it has
// fewer: each an extended grapheme cluster, so a letter keeps its vowel signs and marks and
// a conjunct stays whole.
QString leadingCharacters(const QString& text, int count);

} // namespace qv::domain
