#pragma once

// The one form in which a patient's name or code and a typed query are compared, so that a
// name is found however it was typed. Indian keyboards and pasted text give the same
// letters in more than one spelling: a Tamil or Kannada vowel sign as one character or as
// its two parts, a Devanagari nukta letter whole or as letter + nukta, a Malayalam chillu as
// its own character or as consonant + virama + zero-width joiner. Each draws the same, so
// each must match. Only search keys are folded: stored and synced texts stay as typed.

#include <QString>

namespace qv::domain {

// The text in Unicode normal form C, each atomic Malayalam chillu (U+0D54-U+0D56,
// U+0D7A-U+0D7F) written as its consonant and virama, the zero-width joiner and non-joiner
// dropped, then lower-cased. An ASCII text already in lower case comes back as itself (the
// same shared text, nothing copied); other ASCII is only lower-cased.
QString searchKey(const QString& text);

} // namespace qv::domain
