#pragma once

// Staff password hashes: "scrypt$N$r$p$salt$key", self-describing so that hashes made with
// other parameters (or on other computers, arriving through sync) still verify.

#include <QFuture>
#include <QString>

namespace qv::security {

// Hashes with scrypt (N 32768, r 8, p 1) and a fresh 16-byte salt. A password shorter
// than 5 UTF-16 code units throws qv::domain::RangeError. Slow: about 32 MiB of memory
// and a noticeable fraction of a second, so never call it on the UI loop.
QString hashPassword(const QString& password);

// Whether password matches the stored hash, re-deriving with the parameters, salt and
// key length written in it and comparing in constant time. A malformed stored text is
// false. Parameters that scrypt refuses, or that would cost more than a stored hash may
// ask for (128·r·N over 256 MiB, p over 16, a key over 64 bytes), throw
// qv::domain::RangeError. Slow, like hashPassword.
bool verifyPassword(const QString& password, const QString& stored);

// The same on a small pool of background threads, to be awaited from the UI loop.
// Exceptions arrive through the future with their own types.
QFuture<QString> hashPasswordAsync(const QString& password);
QFuture<bool> verifyPasswordAsync(const QString& password, const QString& stored);

} // namespace qv::security
