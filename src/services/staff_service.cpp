/*
 * Creates, changes and lists the clinic's staff accounts and sets their passwords. A changing
 * method first checks its texts and hashes any password, then hands a job to one of the plain
 * functions at the top, which checks rights and current rows and puts the new row inside one
 * synced transaction. Refusals leave as StaffError, from the early checks or from inside the job.
 * The audit entry is a separate write made after the change is stored, so a refused change is not
 * audited. Names are stored sealed under the tenant's keys and opened again only for the list.
 */
#include "services/staff_service.h"

#include "domain/person_name.h"
#include "domain/text_bounds.h"

#include "security/openssl_support.h"
#include "security/password.h"
#include "services/audit.h"
#include "services/local_auth.h"
#include "services/patient_summary.h"
#include "sync/ids.h"

#include <QCoroFuture>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <openssl/rand.h>

#include <algorithm>
#include <functional>

namespace qv::services {

namespace {

// The text as stored (trimmed), or the refusal the LAN's bounds give it, as a StaffError
// with the same code and sentence.
QString boundedText(const QString& text, domain::TextKind kind, const QString& label) {
    if (const std::optional<domain::TextFault> fault = domain::textFault(text, kind))
        throw StaffError(*fault == domain::TextFault::tooLong ? QStringLiteral("TOO_LONG")
                                                              : QStringLiteral("INVALID_CHARACTERS"),
                         domain::textFaultSentence(*fault, kind, label));
    return domain::storedForm(text, kind);
}

// An absent text stays absent and is not refused, which lets update tell a department that was not
// given from one given blank.
std::optional<QString> boundedText(const std::optional<QString>& text, domain::TextKind kind, const QString& label) {
    if (!text)
        return std::nullopt;
    return boundedText(*text, kind, label);
}

const QString kUserEntity = QStringLiteral("user");
const QString kDoctorProfileEntity = QStringLiteral("doctor_profile");
// StaffError::tooShort and usernameTooShort spell these two minimums out in words, so the
// sentences have to change together with the numbers.
constexpr int kMinimumPasswordLength = 5;
constexpr int kMinimumUsernameLength = 3;
// Generated passwords are not tested against kMinimumPasswordLength, so this must not fall below
// it.
constexpr int kTemporaryPasswordDigits = 5;

// The form the roles column holds, a compact JSON array of wire words. hasPharmacist searches this
// text, so a change of form reaches that query too.
QString rolesText(const QList<domain::Role>& roles) {
    QJsonArray words;
    for (const domain::Role role : roles)
        words.append(domain::wireWord(role));
    return QString::fromUtf8(QJsonDocument(words).toJson(QJsonDocument::Compact));
}

// Serves only as the note of the audit entry create writes; the stored roles come from rolesText.
QString rolesNote(const QList<domain::Role>& roles) {
    QStringList words;
    for (const domain::Role role : roles)
        words << domain::wireWord(role);
    return words.join(QStringLiteral(", "));
}

// Judged on the effective permissions, so an account's own granted and revoked lists are weighed
// along with its roles.
bool grantsManageUsers(const domain::UserGrants& grants) {
    return domain::effectivePermissions(grants).contains(domain::Permission::manageUsers);
}

// ---- checks inside a write job

// The acting user's live row must have manage-users among its effective permissions; a
// context that names no actor is refused like an actor without the right.
void requireManageUsers(db::Transaction& tx, const db::UsersTable& users, const std::optional<QString>& actor) {
    if (!actor)
        throw StaffError::notAllowed();
    // Read in the write's own transaction, so a right withdrawn or an account removed since the
    // caller opened the screen is already seen here.
    const std::optional<db::User> acting =
        tx.selectOptional(users, db::Query(users.id.eq(*actor) && users.deletedAt.isNull()));
    if (!acting || !grantsManageUsers(LocalAuth::grantsFor(*acting)))
        throw StaffError::notAllowed();
}

// Disabling or demoting an account needs some other active live account that can manage
// users, whether or not this one can today. The rule reads no names, so an account whose name
// cannot be opened here still counts.
void assertNotLastAdministrator(db::Transaction& tx, const db::UsersTable& users, const QString& userId,
                                bool keepsManageUsers) {
    // The flag describes the account after the change. When it will still manage users, the change
    // cannot cost the clinic its last administrator.
    if (keepsManageUsers)
        return;
    // With administrators A and B, disabling A passes because B is found; disabling B afterwards
    // finds nobody and throws. The rows are read in the same transaction as the change, so the
    // answer still holds when the row is put.
    for (const db::User& other : tx.select(users, db::Query(users.deletedAt.isNull()))) {
        if (other.id != userId && other.active && grantsManageUsers(LocalAuth::grantsFor(other)))
            return;
    }
    throw StaffError::lastAdministrator();
}

// ---- the write jobs. Plain functions rather than lambdas inside the coroutines: g++ 12
// destroys the captures of a lambda passed inside a co_await expression twice.

// Checks and changes a stored users row on the worker (it may throw to refuse).
using AccountChange = std::function<void(db::Transaction&, db::User&)>;

// Whose right the write job checks before it changes an account.
enum class Right {
    manageUsers, // the context's actor must be able to manage users
    ownAccount,  // the account's own holder: no right is needed
};

// In one synced transaction: the acting user's right (when the change needs it), the
// account's row (db::RowReadError when there is none), the change, then the whole row put
// with updated_at = now and queued; then the doctor profile, when one is given.
QCoro::Task<void> changeAccount(const sync::SyncedWrite& writes, const db::UsersTable& users, Right right,
                                std::optional<QString> actor, QString userId, AccountChange change,
                                std::optional<db::DoctorProfilesCompanion> profile = std::nullopt) {
    // The job can run after this function has handed back its task, so it captures copies of its
    // arguments. The table is captured by address and has to outlive the task.
    return writes.run([users = &users, right, actor, userId, change, profile](sync::SyncedTx& tx) {
        // Tested before the account is read, so an actor without the right gets the same refusal
        // whether or not the id exists.
        if (right == Right::manageUsers)
            requireManageUsers(tx.tx(), *users, actor);
        db::User row = tx.tx().selectOne(*users, db::Query(users->id.eq(userId)));
        // The change may throw to refuse. Nothing has been put by then, so the account and the
        // profile both stay as they were.
        change(tx.tx(), row);
        row.updatedAt = tx.now();
        // The whole row goes back, so fields the change left alone carry the values just read in
        // this transaction rather than older ones held by the caller.
        tx.put(kUserEntity, row);
        if (profile)
            tx.put(kDoctorProfileEntity, *profile);
    });
}

// The row arrives complete, with its id and times already set. Its username must already be
// normalised, because the search for a holder lowers only the stored side. The search and the put
// share one transaction, so the name is tested against the accounts as they stand when the row is
// written.
QCoro::Task<void> insertAccount(const sync::SyncedWrite& writes, const db::UsersTable& users,
                                std::optional<QString> actor, db::User row,
                                std::optional<db::DoctorProfilesCompanion> profile) {
    return writes.run([users = &users, actor, row, profile](sync::SyncedTx& tx) {
        requireManageUsers(tx.tx(), *users, actor);
        // A disabled holder keeps the name; a tombstoned one gave it up.
        if (tx.tx().count(*users, users->username.lower().eq(row.username) && users->deletedAt.isNull()) > 0)
            throw StaffError::usernameTaken(row.username);
        tx.put(kUserEntity, row);
        if (profile)
            tx.put(kDoctorProfileEntity, *profile);
    });
}

// The account a username names gets a new password hash; gives the account's id.
QCoro::Task<QString> setHashByUsername(const sync::SyncedWrite& writes, const db::UsersTable& users, QString username,
                                       QString passwordHash) {
    return writes.run([users = &users, username, passwordHash](sync::SyncedTx& tx) {
        std::optional<db::User> row = accountForUsername(tx.tx(), *users, username);
        if (!row)
            throw StaffError::noSuchUser(username);
        if (!row->active)
            throw StaffError::disabled();
        row->passwordHash = passwordHash;
        // Lifts the demand that create and resetPassword set along with a temporary password.
        row->mustChangePassword = false;
        row->updatedAt = tx.now();
        tx.put(kUserEntity, *row);
        // The caller knows only the username, while the audit entry needs the id.
        return row->id;
    });
}

// What list reads, in one job.
struct StoredAccounts {
    QList<db::User> users;
    QHash<QString, std::optional<QString>> departments; // by user id
};

QCoro::Task<StoredAccounts> readAccounts(db::ClinicDatabase& db) {
    const db::UsersTable* users = &db.users();
    const db::DoctorProfilesTable* profiles = &db.doctorProfiles();
    // Both tables are read in one transaction, so accounts and departments belong to the same
    // state of the database.
    return db.run([users, profiles](db::Transaction& tx) {
        StoredAccounts stored;
        stored.users = tx.select(*users, db::Query(users->deletedAt.isNull()));
        // Profiles are taken without a filter; one whose account is not among the users is simply
        // never looked up.
        for (const db::DoctorProfile& profile : tx.select(*profiles))
            stored.departments.insert(profile.userId, profile.department);
        return stored;
    });
}

// A plain read outside any write job. Whatever a caller concludes from the row has to be tested
// again when it writes, as changeOwnPassword does with the hash.
QCoro::Task<db::User> readAccount(db::ClinicDatabase& db, const QString& userId) {
    return db.selectOne(db.users(), db::Query(db.users().id.eq(userId)));
}

db::DoctorProfilesCompanion profileRow(const QString& userId, const QString& tenantId,
                                       const std::optional<QString>& department, qint64 now) {
    db::DoctorProfilesCompanion profile =
        db::DoctorProfilesCompanion::insert({.userId = userId, .tenantId = tenantId, .updatedAt = now});
    // Assigned even when it is nothing, which is how update takes a stored department away.
    profile.department = department;
    return profile;
}

} // namespace

// Draws one random byte per digit from OpenSSL and keeps its remainder by ten: 137 gives 7. Bytes
// from 250 to 255 are drawn again, since they would give the digits 0 to 5 one chance more than
// the others. The result is text, so leading zeros are kept.
QString makeTemporaryPassword() {
    QString digits;
    while (digits.size() < kTemporaryPasswordDigits) {
        unsigned char byte = 0;
        // A failed draw throws; carrying on would turn the untouched zero byte into a digit.
        if (RAND_bytes(&byte, 1) != 1)
            security::throwOpenSslError("drawing a temporary password");
        if (byte < 250) // 250 = 25 × 10: every digit equally likely
            digits += QChar(u'0' + byte % 10);
    }
    return digits;
}

// ---- StaffError

StaffError::StaffError(QString code, const QString& message)
    : std::runtime_error(message.toStdString())
    , m_code(std::move(code)) {}

// Decided by the code's text, so the code in notAllowed and the one here have to stay equal. Every
// other code counts as a broken rule.
domain::ErrorKind StaffError::errorKind() const noexcept {
    return m_code == QLatin1String("NOT_ALLOWED") ? domain::ErrorKind::Forbidden : domain::ErrorKind::Rule;
}

StaffError StaffError::nameRequired() {
    return StaffError(QStringLiteral("NAME_REQUIRED"), QStringLiteral("Enter a name."));
}
StaffError StaffError::usernameTooShort() {
    return StaffError(QStringLiteral("USERNAME_TOO_SHORT"),
                      QStringLiteral("A username needs at least three characters."));
}
StaffError StaffError::roleRequired() {
    return StaffError(QStringLiteral("ROLE_REQUIRED"), QStringLiteral("Give this person at least one role."));
}
// insertAccount passes the normalised username, so the sentence can show it spelled differently
// from what was typed.
StaffError StaffError::usernameTaken(const QString& username) {
    return StaffError(QStringLiteral("USERNAME_TAKEN"), QStringLiteral("Somebody already signs in with \u201C") +
                                                            username + QStringLiteral("\u201D. Choose another."));
}
StaffError StaffError::lastAdministrator() {
    return StaffError(QStringLiteral("LAST_ADMINISTRATOR"),
                      QStringLiteral("This is the only account left that can manage users. Give somebody else that "
                                     "access first, or the clinic will be locked out of its own settings."));
}
StaffError StaffError::tooShort() {
    return StaffError(QStringLiteral("TOO_SHORT"), QStringLiteral("Use at least five characters."));
}
StaffError StaffError::samePassword() {
    return StaffError(QStringLiteral("SAME_PASSWORD"),
                      QStringLiteral("Choose a different password from the one you were given."));
}
StaffError StaffError::wrongPassword() {
    return StaffError(QStringLiteral("WRONG_PASSWORD"), QStringLiteral("That current password is not right."));
}
StaffError StaffError::noSuchUser(const QString& typed) {
    return StaffError(QStringLiteral("NO_SUCH_USER"),
                      QStringLiteral("There is no account called ") + typed + QStringLiteral(" on this computer."));
}
StaffError StaffError::disabled() {
    return StaffError(QStringLiteral("DISABLED"),
                      QStringLiteral("That account is disabled. An administrator has to enable it first."));
}
StaffError StaffError::notAllowed() {
    return StaffError(QStringLiteral("NOT_ALLOWED"),
                      QStringLiteral("Only someone who manages staff accounts can do that."));
}

// ---- StaffMember

QList<domain::Permission> StaffMember::permissions() const {
    // Worked out anew at each call from the three lists, so a member whose roles were edited
    // answers for the edited ones.
    return domain::effectivePermissions(domain::UserGrants(roles, granted, revoked));
}

QString StaffMember::initials() const {
    return staffInitials(name);
}

QString staffInitials(const QString& name) {
    return domain::nameInitials(name);
}

// ---- StaffService

StaffService::StaffService(db::ClinicDatabase& db, security::TenantKeys keys, QString tenantId, sync::Clock clock,
                           sync::SyncedWrite writes)
    : m_db(db)
    , m_keys(std::move(keys))
    , m_tenantId(std::move(tenantId))
    , m_clock(std::move(clock))
    , m_writes(std::move(writes)) {}

QByteArray StaffService::sealedName(const QString& name) const {
    // The bounds apply to the readable text, so they are checked before sealing, and a refused
    // name leaves as a StaffError with nothing sealed.
    return *security::sealField(m_keys, boundedText(name, domain::TextKind::name, QStringLiteral("name")));
}

QCoro::Task<QList<StaffMember>> StaffService::list() {
    const StoredAccounts stored = co_await readAccounts(m_db);
    QList<StaffMember> members;
    members.reserve(stored.users.size());
    for (const db::User& user : stored.users) {
        const domain::UserGrants grants = LocalAuth::grantsFor(user);
        // A name that cannot be opened is shown as kCannotBeReadHere instead of failing the whole
        // list. An account without a profile gets no department, as value() then gives an empty
        // optional.
        members << StaffMember{.id = user.id,
                               .name = *security::openFieldOr(m_keys, user.name, kCannotBeReadHere),
                               .username = user.username,
                               .roles = grants.roles(),
                               .granted = grants.granted(),
                               .revoked = grants.revoked(),
                               .active = user.active,
                               .mustChangePassword = user.mustChangePassword,
                               .lastSeenAt = user.lastSeenAt,
                               .department = stored.departments.value(user.id)};
    }
    // Active accounts come first, each group ordered by name. The database cannot sort by name
    // because it holds only sealed ones, so it happens here after opening. QString's comparison
    // goes by character code, which puts "Zoe" before "adam"; equal names keep the order they were
    // read in.
    std::stable_sort(members.begin(), members.end(), [](const StaffMember& a, const StaffMember& b) {
        if (a.active != b.active)
            return a.active;
        return a.name < b.name;
    });
    co_return members;
}

// Gives back the temporary password in the clear. Only its hash is stored, so the caller has to
// show it now; nothing here can recover it later.
QCoro::Task<QString> StaffService::create(AuditContext context, QString name, QList<domain::Role> roles,
                                          QString username, std::optional<QString> department) {
    const QString trimmedName = name.trimmed();
    const QString storedUsername = normalisedUsername(username);
    // Tested after trimming, so a name made of spaces counts as missing.
    if (trimmedName.isEmpty())
        throw StaffError::nameRequired();
    if (storedUsername.size() < kMinimumUsernameLength)
        throw StaffError::usernameTooShort();
    // Called for its refusal alone, as sealedName applies the same bounds again later. Checking
    // here turns a bad name away before any password is hashed.
    boundedText(trimmedName, domain::TextKind::name, QStringLiteral("name"));
    boundedText(storedUsername, domain::TextKind::line, QStringLiteral("username"));
    department = boundedText(department, domain::TextKind::line, QStringLiteral("department"));
    if (roles.isEmpty())
        throw StaffError::roleRequired();

    const QString password = makeTemporaryPassword();
    // Hashed before the write job starts, so the transaction does not stay open for it.
    const QString hash = co_await security::hashPasswordAsync(password);
    // One reading of the clock serves the account's creation and update times and the profile, so
    // the three agree.
    const qint64 now = m_clock();
    db::User row;
    row.tenantId = m_tenantId;
    row.updatedAt = now;
    // Chosen here rather than in the job, because the profile and the audit entry refer to the
    // same id.
    row.id = sync::randomId();
    row.name = sealedName(trimmedName);
    row.username = storedUsername;
    row.passwordHash = hash;
    row.roles = rolesText(roles);
    // Empty JSON arrays: a new account starts with the permissions of its roles and no individual
    // exceptions.
    row.granted = QStringLiteral("[]");
    row.revoked = QStringLiteral("[]");
    row.active = true;
    row.mustChangePassword = true;
    row.createdAt = now;
    std::optional<db::DoctorProfilesCompanion> profile;
    // Only a doctor gets a profile row. A department given for somebody without that role is
    // checked above but not stored.
    if (roles.contains(domain::Role::doctor))
        profile = profileRow(row.id, m_tenantId, department, now);

    // Throws when the actor lacks the right or the username is taken; the audit entry is then
    // skipped and the password never handed out.
    co_await insertAccount(m_writes, m_db.users(), context.currentActor(), row, profile);
    QCoro::Task<void> auditing = audit(std::move(context), QStringLiteral("user.created"), row.id, rolesNote(roles));
    co_await std::move(auditing);
    co_return password;
}

QCoro::Task<void> StaffService::update(AuditContext context, QString userId, std::optional<QString> department,
                                       QString name, QList<domain::Role> roles) {
    // Sealing and the department check come before the job, so a refused text opens no
    // transaction.
    const QByteArray sealed = sealedName(name);
    department = boundedText(department, domain::TextKind::line, QStringLiteral("department"));
    const QString rolesWords = rolesText(roles);
    // Without a department given, this stays empty and changeAccount leaves the stored profile
    // alone.
    std::optional<db::DoctorProfilesCompanion> profile;
    // A blank department takes the stored one away: the profile is written with none.
    if (department)
        profile =
            profileRow(userId, m_tenantId,
                       department->trimmed().isEmpty() ? std::nullopt : std::optional<QString>(*department), m_clock());
    AccountChange change = [userId, sealed, rolesWords, roles, users = &m_db.users()](db::Transaction& tx,
                                                                                      db::User& row) {
        const domain::UserGrants stored = LocalAuth::grantsFor(row);
        // Only the roles are replaced, so the new roles are judged together with the stored
        // grants. Somebody who loses an administrator's role but holds manageUsers as an
        // individual grant still keeps it, and no second administrator is needed.
        const bool keeps = grantsManageUsers(domain::UserGrants(roles, stored.granted(), stored.revoked()));
        assertNotLastAdministrator(tx, *users, userId, keeps);
        // Name and roles are all that changes on the row; username, password and individual grants
        // stay as stored.
        row.name = sealed;
        row.roles = rolesWords;
    };
    QCoro::Task<void> changing = changeAccount(m_writes, m_db.users(), Right::manageUsers, context.currentActor(),
                                               userId, std::move(change), profile);
    co_await std::move(changing);
    QCoro::Task<void> auditing = audit(std::move(context), QStringLiteral("user.updated"), userId);
    co_await std::move(auditing);
}

QCoro::Task<void> StaffService::setActive(AuditContext context, QString userId, bool active) {
    AccountChange change = [userId, active, users = &m_db.users()](db::Transaction& tx, db::User& row) {
        // A disabled account does not count as an administrator whatever its roles, hence the
        // fixed false. Enabling one cannot reduce their number and needs no test.
        if (!active)
            assertNotLastAdministrator(tx, *users, userId, false);
        row.active = active;
    };
    QCoro::Task<void> changing =
        changeAccount(m_writes, m_db.users(), Right::manageUsers, context.currentActor(), userId, std::move(change));
    co_await std::move(changing);
    QCoro::Task<void> auditing =
        audit(std::move(context), active ? QStringLiteral("user.enabled") : QStringLiteral("user.disabled"), userId);
    co_await std::move(auditing);
}

// Works like create for an existing account: the clear password is returned only once the hash has
// been stored, and a refused change throws instead. The old password stops matching from then on.
QCoro::Task<QString> StaffService::resetPassword(AuditContext context, QString userId) {
    const QString password = makeTemporaryPassword();
    const QString hash = co_await security::hashPasswordAsync(password);
    AccountChange change = [hash](db::Transaction&, db::User& row) {
        row.passwordHash = hash;
        // Has to be set together with the hash, so that a drawn password is marked as one to be
        // replaced.
        row.mustChangePassword = true;
    };
    QCoro::Task<void> changing =
        changeAccount(m_writes, m_db.users(), Right::manageUsers, context.currentActor(), userId, std::move(change));
    co_await std::move(changing);
    QCoro::Task<void> auditing = audit(std::move(context), QStringLiteral("user.password_reset"), userId);
    co_await std::move(auditing);
    co_return password;
}

QCoro::Task<void> StaffService::setPassword(AuditContext context, QString userId, QString password) {
    // size() counts UTF-16 units, so a character outside the basic plane counts as two.
    if (password.size() < kMinimumPasswordLength)
        throw StaffError::tooShort();
    // Only the refusal matters here. The result is dropped and the password hashed exactly as
    // given, so that what was typed is what later matches.
    boundedText(password, domain::TextKind::secret, QStringLiteral("password"));
    const QString hash = co_await security::hashPasswordAsync(password);
    AccountChange change = [hash](db::Transaction&, db::User& row) {
        row.passwordHash = hash;
        // The password was chosen rather than drawn, so unlike resetPassword this asks for no
        // further change.
        row.mustChangePassword = false;
    };
    QCoro::Task<void> changing =
        changeAccount(m_writes, m_db.users(), Right::manageUsers, context.currentActor(), userId, std::move(change));
    co_await std::move(changing);
    QCoro::Task<void> auditing = audit(std::move(context), QStringLiteral("user.password_set"), userId);
    co_await std::move(auditing);
}

// Names the account by username instead of id and, unlike setPassword, checks no manage-users
// right of an acting user. An unknown or disabled account is refused by the write job, after the
// hashing.
QCoro::Task<void> StaffService::setPasswordAfterReset(AuditContext context, QString password, QString username) {
    if (password.size() < kMinimumPasswordLength)
        throw StaffError::tooShort();
    boundedText(password, domain::TextKind::secret, QStringLiteral("password"));
    // The account is looked up and checked in the write job itself, so an account disabled
    // meanwhile is not given the password.
    const QString hash = co_await security::hashPasswordAsync(password);
    const QString userId = co_await setHashByUsername(m_writes, m_db.users(), username, hash);
    // Shares its action word with changeOwnPassword; the note is what tells the two apart in the
    // audit.
    QCoro::Task<void> auditing =
        audit(std::move(context), QStringLiteral("auth.password_changed"), userId, QStringLiteral("after a reset"));
    co_await std::move(auditing);
}

QCoro::Task<void> StaffService::changeOwnPassword(AuditContext context, QString current, QString next) {
    // Whose password changes is whoever acts: no second id can name another account.
    const std::optional<QString> actor = context.currentActor();
    if (!actor)
        throw StaffError::notAllowed();
    // The tests that need no database come first, so a short, unfit or unchanged password is
    // refused before the row is read or a hash computed.
    const QString userId = *actor;
    if (next.size() < kMinimumPasswordLength)
        throw StaffError::tooShort();
    boundedText(next, domain::TextKind::secret, QStringLiteral("new password"));
    // Compares the two typed texts, before current has been verified. A wrong current password
    // that equals the new one is therefore reported as the same password.
    if (next == current)
        throw StaffError::samePassword();
    // This row is a snapshot: its hash serves to check current and is remembered for comparison
    // inside the write job.
    const db::User account = co_await readAccount(m_db, userId);
    QCoro::Task<bool> checking = passwordMatches(current, account.passwordHash);
    const bool matches = co_await checking;
    if (!matches)
        throw StaffError::wrongPassword();
    const QString hash = co_await security::hashPasswordAsync(next);
    // The hash that current was checked against must still be the stored one: a reset or
    // another change in the meantime makes current stale.
    AccountChange change = [verified = account.passwordHash, hash](db::Transaction&, db::User& row) {
        // If an administrator resets the password while the new one is being hashed, the stored
        // hash differs from the remembered one. The change is refused and the reset stands.
        if (row.passwordHash != verified)
            throw StaffError::wrongPassword();
        row.passwordHash = hash;
        row.mustChangePassword = false;
    };
    // No actor is passed, because ownAccount skips the manage-users test, which would refuse a
    // missing actor. What entitles the holder is the current password checked above.
    QCoro::Task<void> changing =
        changeAccount(m_writes, m_db.users(), Right::ownAccount, std::nullopt, userId, std::move(change));
    co_await std::move(changing);
    QCoro::Task<void> auditing = audit(std::move(context), QStringLiteral("auth.password_changed"), userId);
    co_await std::move(auditing);
}

QCoro::Task<bool> StaffService::hasPharmacist() {
    const db::UsersTable& users = m_db.users();
    // Looks for the word inside the JSON text of the roles column. Disabled accounts count as
    // well, since only removed ones are filtered out. A new role whose wire word contained
    // PHARMACIST would match too, so such a word needs another query.
    QCoro::Task<qint64> counting = m_db.count(users, users.deletedAt.isNull() && users.roles.like("%PHARMACIST%"));
    const qint64 count = co_await std::move(counting);
    co_return count > 0;
}

// Shared last step of the changing methods, which fixes the entity and tenant for them. The change
// is already stored when this runs, so nothing here can take it back. The time is read from
// m_clock at this point and can be later than the row's own updatedAt.
QCoro::Task<void> StaffService::audit(AuditContext context, QString action, QString userId,
                                      std::optional<QString> note) {
    QCoro::Task<void> recording =
        recordAuditQuietly(m_writes, std::move(context), std::move(action), m_clock(), kUserEntity, m_tenantId,
                           std::nullopt, std::move(userId), std::move(note));
    co_await std::move(recording);
}

} // namespace qv::services
