#pragma once

// Comparisons whose running time depends on the length of their inputs only, never on
// where they differ, so that a caller probing with guesses learns nothing from timing.

#include <QByteArray>
#include <QString>

namespace qv::security {

// Whether two byte strings of the same length are equal. Strings of different lengths
// are unequal at once (their length is not secret).
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

// Compares the UTF-8 forms of two texts with constantTimeEquals.
bool constantTimeEqualsString(const QString& a, const QString& b);

} // namespace qv::security
