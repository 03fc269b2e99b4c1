/*
 * Turns a caught exception into text by finding its ErrorFamily at run time and putting that
 * family's word before what().
 */
#include "domain/errors.h"

namespace qv::domain {

QString errorKindWord(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Database:
        return QStringLiteral("local database");
    case ErrorKind::Network:
        return QStringLiteral("network connection");
    case ErrorKind::Timeout:
        return QStringLiteral("timeout");
    case ErrorKind::Unauthorized:
        return QStringLiteral("unauthorized");
    case ErrorKind::Forbidden:
        return QStringLiteral("forbidden");
    case ErrorKind::Remote:
        return QStringLiteral("remote service");
    case ErrorKind::Cipher:
        return QStringLiteral("cipher");
    case ErrorKind::CredentialStore:
        return QStringLiteral("credential store");
    case ErrorKind::Session:
        return QStringLiteral("session");
    case ErrorKind::Format:
        return QStringLiteral("format");
    case ErrorKind::Rule:
        return QStringLiteral("rule");
    }
    // Reached only by a value outside the enumerators; with no default label, a compiler can warn
    // when a new kind lacks its case.
    return QStringLiteral("error");
}

const ErrorFamily* errorFamilyOf(const std::exception& error) noexcept {
    // A cast across to a sibling base; the pointer form gives null where a reference cast would
    // throw. The result points into the error and must not outlive it.
    return dynamic_cast<const ErrorFamily*>(&error);
}

QString errorText(const std::exception& error) {
    const QString what = QString::fromUtf8(error.what());
    if (const ErrorFamily* family = errorFamilyOf(error))
        return errorKindWord(family->errorKind()) + QStringLiteral(": ") + what;
    return what;
}

} // namespace qv::domain
