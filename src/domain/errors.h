#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace qv::domain {

// The family a failure belongs to. Screens phrase a failure for the staff from its family
// (and its message), never from the name of its C++ type, so every layer's exception types
// say their family by deriving from ErrorOfKind beside their std::exception base.
enum class ErrorKind {
    Database,        // the local database file: SQLite, a refused or unreadable row, a closed handle
    Network,         // the link to another machine could not be made or broke
    Timeout,         // the other side did not answer in time
    Unauthorized,    // the other side wants a fresh sign-in
    Forbidden,       // the account may not do this
    Remote,          // another machine refused the request with a reason of its own
    Cipher,          // sealing or opening a value, or the cryptographic library itself
    CredentialStore, // the operating system's credential store
    Session,         // a session token that is malformed, forged or expired
    Format,          // a text that is not in its expected encoding or form
    Rule,            // a value or a move that the clinic's rules do not allow
};

// The family's word in an error's text form ("local database: SQLite error 19: ..."). The
// words of the database, network, timeout, unauthorised and forbidden families carry the
// words by which the staff-facing sentences are chosen.
QString errorKindWord(ErrorKind kind);

// Which family a thrown error belongs to.
class ErrorFamily {
public:
    virtual ~ErrorFamily() = default;
    virtual ErrorKind errorKind() const noexcept = 0;

protected:
    ErrorFamily() = default;
    ErrorFamily(const ErrorFamily&) = default;
    ErrorFamily& operator=(const ErrorFamily&) = default;
};

// The base an exception type names to join a family:
//   class SqliteError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Database>
template <ErrorKind Kind> class ErrorOfKind : public ErrorFamily {
public:
    ErrorKind errorKind() const noexcept override { return Kind; }
};

// An error that carries the one sentence the staff must read, whatever they were doing when
// it reached them (a clinic file found damaged): screens show that sentence as it is, and
// never phrase it as a failure to try again.
class StaffSentence {
public:
    virtual ~StaffSentence() = default;
    virtual QString staffSentence() const = 0;

protected:
    StaffSentence() = default;
    StaffSentence(const StaffSentence&) = default;
    StaffSentence& operator=(const StaffSentence&) = default;
};

// The family of a caught error, or none for an error outside every family.
const ErrorFamily* errorFamilyOf(const std::exception& error) noexcept;

// The text form of a caught error: its family's word, ": " and what(); only what() for an
// error outside every family.
QString errorText(const std::exception& error);

// A refusal with the HTTP status a tablet is answered with, a stable code (upper-case words
// joined by underscores, "CANNOT_CANCEL") and the whole sentence the staff read. The
// reception's refusals and the LAN server's own are each a type of their own over it.
class CodedRefusal : public std::runtime_error, public ErrorOfKind<ErrorKind::Rule> {
public:
    CodedRefusal(int status, QString error, QString message)
        : std::runtime_error(message.toStdString())
        , m_status(status)
        , m_error(std::move(error))
        , m_message(std::move(message)) {}
    int status() const { return m_status; }
    const QString& error() const { return m_error; }
    const QString& message() const { return m_message; }

private:
    int m_status;
    QString m_error;
    QString m_message;
};

// A domain invariant was broken. The message ends with the offending value, so the
// caller's report shows what was refused.
class RangeError : public std::out_of_range, public ErrorOfKind<ErrorKind::Rule> {
public:
    explicit RangeError(const QString& message)
        : std::out_of_range(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

} // namespace qv::domain
