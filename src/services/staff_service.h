#pragma once

// The clinic's staff accounts: listing them, adding one with a temporary password, editing
// names and roles, enabling and disabling, resetting and setting passwords, and a user's own
// password change. Every change is a synced write of the users row (and of a doctor's profile)
// followed by an audit row about the user. Accounts are never deleted: disabling retires one,
// and the last active account that can manage users can neither be disabled nor lose that.

#include "db/database.h"
#include "domain/errors.h"
#include "domain/permissions.h"
#include "security/field_crypto.h"
#include "services/audit_context.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace qv::services {

// A refusal the user must see: `code` is an upper-case word ("USERNAME_TAKEN"), what() and
// message() the sentence the screens show. The LAN server answers it with status 400, the code
// as "error" and the sentence as "message". NOT_ALLOWED is in the forbidden family, every other
// code in the rule family.
class StaffError : public std::runtime_error, public domain::ErrorFamily {
public:
    StaffError(QString code, const QString& message);

    const QString& code() const { return m_code; }
    QString message() const { return QString::fromUtf8(what()); }
    domain::ErrorKind errorKind() const noexcept override;

    static StaffError nameRequired();                         // NAME_REQUIRED
    static StaffError usernameTooShort();                     // USERNAME_TOO_SHORT
    static StaffError roleRequired();                         // ROLE_REQUIRED
    static StaffError usernameTaken(const QString& username); // USERNAME_TAKEN, the stored form
    static StaffError lastAdministrator();                    // LAST_ADMINISTRATOR
    static StaffError tooShort();                             // TOO_SHORT
    static StaffError samePassword();                         // SAME_PASSWORD
    static StaffError wrongPassword();                        // WRONG_PASSWORD
    static StaffError noSuchUser(const QString& typed);       // NO_SUCH_USER, the username as typed
    static StaffError disabled();                             // DISABLED
    static StaffError notAllowed();                           // NOT_ALLOWED

private:
    QString m_code;
};

// One account as the users screen shows it.
struct StaffMember {
    QString id{};
    QString name{}; // opened, or "(cannot be read on this computer)"
    QString username{};
    QList<domain::Role> roles{};
    QList<domain::Permission> granted{};
    QList<domain::Permission> revoked{};
    bool active = true;
    bool mustChangePassword = false;
    std::optional<qint64> lastSeenAt{};  // ms since the epoch
    std::optional<QString> department{}; // from the account's doctor profile

    bool operator==(const StaffMember&) const = default;

    // What the account may do (roles' grants, plus granted, minus revoked).
    QList<domain::Permission> permissions() const;
    // See staffInitials.
    QString initials() const;
};

// The name's initials for an avatar: trimmed and split at runs of white space; no word gives
// "?", one word its first character, more the first characters of the first and the last
// word; a character is one as a reader sees it, with its vowel signs and marks
// (domain::nameInitials); upper-cased.
QString staffInitials(const QString& name);

// A temporary password: five decimal digits, each drawn on its own from the secure random
// source; a leading zero stays, so it is always five characters.
QString makeTemporaryPassword();

class StaffService {
public:
    // keys: the clinic's (names are sealed with its data key); clock: ms since the epoch.
    StaffService(db::ClinicDatabase& db, security::TenantKeys keys, QString tenantId, sync::Clock clock,
                 sync::SyncedWrite writes);

    // The live accounts: active ones first, then by name in UTF-16 code-unit order (every
    // capital before every small letter). A name that cannot be opened shows as
    // "(cannot be read on this computer)" instead of failing the list.
    QCoro::Task<QList<StaffMember>> list();

    // The operations that change someone else's account refuse, inside their write job, unless
    // the context's actor has a live row with manage-users among its effective permissions
    // (a context without an actor is refused too): StaffError NOT_ALLOWED, with nothing
    // written or recorded. Each operation
    // records its audit row ("user.created", ...) after its change has committed, with the
    // caller's context as actor and device; an audit failure is dropped.

    // Adds an account that must change its password, with a doctor profile when the roles hold
    // the doctor role (department may be null), and gives its temporary password: five digits,
    // returned this once (only its hash is stored). Refuses, in this order: NAME_REQUIRED (the
    // name trimmed is empty), USERNAME_TOO_SHORT (the username trimmed is under three
    // characters), ROLE_REQUIRED, then in the write job NOT_ALLOWED and USERNAME_TAKEN (any live
    // account with that username, disabled ones too). The username is stored trimmed and
    // lower-cased.
    QCoro::Task<QString> create(AuditContext context, QString name, QList<domain::Role> roles, QString username,
                                std::optional<QString> department);

    // Rewrites the name (trimmed, sealed) and roles; with a department, also writes the doctor
    // profile (a blank department clears the stored one). LAST_ADMINISTRATOR when the new roles with the stored grants
    // lose manage-users and no other active account has it. An unknown id fails with db::RowReadError.
    QCoro::Task<void> update(AuditContext context, QString userId, std::optional<QString> department, QString name,
                             QList<domain::Role> roles);

    // Enables or disables an account; disabling needs another active account that can manage
    // users (LAST_ADMINISTRATOR). An unknown id fails with db::RowReadError, nothing recorded.
    QCoro::Task<void> setActive(AuditContext context, QString userId, bool active);

    // Gives the account a new temporary password (returned once) that it must change.
    QCoro::Task<QString> resetPassword(AuditContext context, QString userId);

    // An administrator sets a password (at least five characters, not trimmed: TOO_SHORT); the
    // account need not change it.
    QCoro::Task<void> setPassword(AuditContext context, QString userId, QString password);

    // After the cloud has authorised a reset: the account a username names (as sign-in picks
    // it) gets the password. TOO_SHORT, NO_SUCH_USER (with the username as typed), DISABLED.
    QCoro::Task<void> setPasswordAfterReset(AuditContext context, QString password, QString username);

    // The signed-in user (the context's actor) changes their own password; the desktop and the
    // LAN sign-in call it. Refuses NOT_ALLOWED for a context naming nobody, TOO_SHORT (next
    // under five characters) and SAME_PASSWORD (next equal to current) before reading
    // anything, then WRONG_PASSWORD when current does not match the stored hash (a stored hash
    // the verifier cannot check counts as not matching). An unknown actor fails with
    // db::RowReadError.
    QCoro::Task<void> changeOwnPassword(AuditContext context, QString current, QString next);

    // Whether any live account, active or not, has the pharmacist role.
    QCoro::Task<bool> hasPharmacist();

private:
    // Records an event about a user; every failure is dropped.
    QCoro::Task<void> audit(AuditContext context, QString action, QString userId,
                            std::optional<QString> note = std::nullopt);
    QByteArray sealedName(const QString& name) const;

    db::ClinicDatabase& m_db;
    security::TenantKeys m_keys;
    QString m_tenantId;
    sync::Clock m_clock;
    sync::SyncedWrite m_writes;
};

} // namespace qv::services
