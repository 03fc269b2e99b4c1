#pragma once

// The one form in which a patient's name or code and a typed query are compared, so that a
// name is found however it was typed, and at every key while it is typed. Indian keyboards
// and pasted text give the same letters in more than one spelling: a Tamil or Kannada vowel
// sign as one character or as its two parts, a Devanagari nukta letter whole or as letter +
// nukta, a Malayalam chillu as its own character or as consonant + virama + zero-width
// joiner. Each draws the same, so each must match. Many keyboards type a two-part vowel sign
// as its two halves, one key each: in the decomposed form the first half alone is already
// the start of the whole sign, so the patient stays listed between the two keys. Blanks are
// slips of the thumb: two spaces, a tab or a no-break space between words count as one.
// Only search keys are folded: stored and synced texts stay as typed.

#include <QString>

namespace qv::domain {

// The text in Unicode normal form D, each atomic Malayalam chillu (U+0D54-U+0D56,
// U+0D7A-U+0D7F) written as its consonant and virama, the zero-width joiner and non-joiner
// dropped, case folded as Unicode's full case folding does ("Straße" and "STRASSE" meet),
// white space trimmed and each run of it inside (spaces, tabs, no-break spaces, any Unicode
// white space) made one space. A text that is already its own key comes back as itself
// (the same shared text, nothing copied): most names in lower-case ASCII or in a script
// without capitals, with single spaces.
QString searchKey(const QString& text);

} // namespace qv::domain
