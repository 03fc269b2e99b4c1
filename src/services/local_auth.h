#pragma once

// Staff sign in with a username and password against this computer's users table; no call
// reaches the cloud. Two callers use it: the desktop sign-in (which requires the permission
// to view clinical records, so only clinical accounts use the desktop) and the LAN sign-in of
// the tablets (which requires nothing). Both show a refusal by signInRefusalSentence.

#include "db/database.h"
#include "domain/permissions.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <variant>

namespace qv::services {

// Why a sign-in was refused. Callers switch on it; it has no wire form.
enum class SignInFailure {
    wrongCredentials, // unknown username, wrong password, or a stored hash that cannot be checked
    disabled,         // the right password for an account that has been disabled
    notOnThisDevice,  // this computer holds no account at all yet (accounts arrive by sync)
    notADoctor,       // the account lacks the permission the caller required
};

// "SignInFailure.wrongCredentials" and so on; for logs and test output, never shown.
QString signInFailureText(SignInFailure failure);

// The sentence both the desktop and the LAN sign-in show for a refusal (the LAN answers it
// with status 401 and the error code "SIGN_IN_REFUSED"):
//   wrongCredentials  "Username or password is incorrect."
//   disabled          "This account has been disabled. Ask your clinic administrator."
//   notOnThisDevice   "This computer has not seen that account yet. Connect to the internet once."
//   notADoctor        "This account is for the pharmacy counter. Sign in on the pharmacy app, or ask
//                     your clinic administrator for a doctor account."
QString signInRefusalSentence(SignInFailure failure);

struct SignedIn {
    db::User user;
    bool mustChangePassword = false; // the shell asks for a new password first when set
};

struct SignInRefused {
    SignInFailure failure;
};

using SignInResult = std::variant<SignedIn, SignInRefused>;

// Holds only the database handle and the clinic's tenant id, so the composition root builds it
// in every state, also before a clinic is set up. Refusals are values; signIn throws only when the database cannot
// be read or a stored grant column cannot be decoded. A sign-in writes nothing and records no
// audit row: the callers record "auth.signed_in" (and the LAN its own events).
class LocalAuth {
public:
    // With a tenant id, only that clinic's accounts exist for sign-in: rows another clinic left
    // in the file are refused as unknown usernames are. Without one (no clinic yet), every
    // live account counts.
    explicit LocalAuth(db::ClinicDatabase& db, std::optional<QString> tenantId = std::nullopt);

    // Finds the live account whose username equals `username` trimmed and lower-cased (of
    // several live rows with that name, the first active one, else the first; "first" by
    // created_at, then id, so every computer picks the same), verifies `password` exactly as
    // typed, then checks that the account is active and, when `requiring` is given, that its
    // effective permissions hold it. An unknown username costs one full verification too, so
    // the answer's timing does not tell which usernames exist. Every verification runs on the
    // shared password pool and is awaited; none runs on the UI loop.
    QCoro::Task<SignInResult> signIn(QString username, QString password,
                                     std::optional<domain::Permission> requiring = std::nullopt);

    // The roles, granted and revoked permissions stored on a users row, each a JSON array of
    // wire words: words that name no value are skipped, repeats kept, stored order kept. A
    // column that is not a JSON array of texts throws security::DecodingError.
    static domain::UserGrants grantsFor(const db::User& user);

private:
    db::ClinicDatabase& m_db;
    std::optional<QString> m_tenantId;
};

// ---- shared with the staff service

// A typed username as it is stored and looked up: trimmed and lower-cased.
QString normalisedUsername(const QString& username);

// Inside a job: the account a username names, as sign-in picks it (live rows only, of the
// clinic `tenantId` when given; the first active one by created_at then id, else the first),
// or nothing when no such row has it.
std::optional<db::User> accountForUsername(db::Transaction& tx, const db::UsersTable& users, const QString& username,
                                           const std::optional<QString>& tenantId = std::nullopt);

// Whether the password matches the stored hash, verified on the shared password pool and
// awaited. A stored hash whose costs the verifier refuses (such hashes arrive by sync) is a
// mismatch, like a malformed one; every other failure reaches the caller.
QCoro::Task<bool> passwordMatches(QString password, QString storedHash);

} // namespace qv::services
