/*
 * Takes this computer from no clinic to a saved identity, in steps that can resume after a
 * restart. registerClinic or rejoin stores a pending clinic in device state; verifyAndActivate or
 * completeRejoin then has the e-mailed code accepted, fetches the keys and saves the identity
 * last. Progress is read back from the database, not kept in members. The credential store is
 * probed before a code is sent, and a stored mark lets an interrupted activation go on without
 * one. recoverKeys repeats the fetch for a computer that already has its identity.
 */
#include "sync/setup_service.h"

#include "domain/error_log.h"
#include "sync/logging.h"

#include "db/state_keys.h"
#include "security/codecs.h"
#include "security/field_crypto.h"
#include "security/password.h"
#include "sync/ids.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <array>

namespace qv::sync {

namespace keys = db::stateKeys;

namespace {

const QString kNotRegistered = QStringLiteral("This computer has not been registered yet. Start again.");
const QString kCodeSixDigits = QStringLiteral("The code from the email is six digits.");
// Thrown by fetchKeys before the keys, the clinic row or the identity are written, which is what
// lets the sentence say that nothing has been set up.
const QString kNoKeysOnActivation = QStringLiteral("Vostrel did not send this clinic’s keys, so patient "
                                                   "records could not be read. Nothing has been "
                                                   "set up. Contact Vostrel before trying again.");
const QString kNoKeysOnRecovery = QStringLiteral("Vostrel did not send this clinic’s keys. Nothing has "
                                                 "changed on this computer. Contact Vostrel before trying "
                                                 "again.");
// The value that marks in device state hold. isRejoin and codeAccepted compare with exactly this
// text, so an absent key or another value reads as no.
const QString kYes = QStringLiteral("yes");
// This sentence and the next are endings for checkKeyStore: this one while a code is still to be
// sent, the next when no code is at stake.
const QString kCodeUnused = QStringLiteral("The code from the email has not been used.");
const QString kNothingChanged = QStringLiteral("Nothing has changed on this computer.");
// The roles of a new clinic's first account, as stored and sent.
const QString kFirstAccountRoles = QStringLiteral("[\"SUPER_ADMIN\",\"DOCTOR\"]");

// registerClinic and rejoin both pass the address through here, so capitals or stray spaces cannot
// make one address look like two.
QString normalisedEmail(const QString& email) {
    return email.trimmed().toLower();
}

bool looksLikeEmail(const QString& email) {
    // Text before and after one "@", no white space (Unicode's too), a dot after
    // the "@".
    static const QRegularExpression pattern(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    // The address must have a dot with text on both sides after the "@", so one ending in
    // "@clinic" is refused. This checks the form only, not that the mailbox exists.
    return pattern.match(email).hasMatch();
}

// The trimmed code when it is exactly six ASCII digits.
QString checkedCode(const QString& code) {
    const QString trimmed = code.trimmed();
    // Compares with '0' to '9' because QChar::isDigit() would also accept the digits of other
    // scripts.
    if (trimmed.size() != 6 ||
        !std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        throw ActivationError(kCodeSixDigits);
    // Stays text, so " 012345 " gives "012345" with its leading zero.
    return trimmed;
}

// A reply member that must be text when present: none when absent (or null).
std::optional<QString> optionalText(const QJsonObject& reply, const QString& key) {
    const QJsonValue value = reply.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    // A number or an object is an error rather than "absent", so a reply of the wrong shape cannot
    // pass for one that leaves the member out.
    if (!value.isString())
        throw MalformedReplyError(QStringLiteral("The cloud's reply holds %1 that is not text.").arg(key));
    return value.toString();
}

// A reply member that must be non-empty text; otherwise the step is refused
// with sentence.
QString requiredText(const QJsonObject& reply, const QString& key, const QString& sentence) {
    // Absent, null and empty all end in the caller's sentence; a member of the wrong type never
    // gets that far, as optionalText throws MalformedReplyError first.
    const std::optional<QString> text = optionalText(reply, key);
    if (!text || text->isEmpty())
        throw ActivationWayError(sentence);
    return *text;
}

// What the job of a new clinic's activation writes, all made before it.
struct ActivationRows {
    QString tenantId;
    QString config;
    qint64 now = 0;
    QString accountId;
    QString username;
    QByteArray sealedName;
    QString passwordHash;
    QString auditId;
};

// The activation in one transaction: the clinic row, the first account unless a
// live super-administrator exists (checked here, inside the job), their outbox
// rows and the "setup.activated" audit row.
void writeActivation(db::Transaction& tx, const db::ClinicDatabase& db, const Enqueue& enqueue,
                     const ActivationRows& rows) {
    const db::UsersTable& users = db.users();
    // Looks inside the stored JSON text of the roles, so ["SUPER_ADMIN","DOCTOR"] matches; rows
    // with a deletion time do not count. When an activation is retried after its job was
    // committed, this finds the account made the first time and no second one is added.
    const bool hasSuperAdmin =
        tx.count(users, users.deletedAt.isNull() && users.roles.like(QStringLiteral("%SUPER_ADMIN%"))) > 0;
    const qint64 now = rows.now;

    db::ClinicsCompanion clinic =
        db::ClinicsCompanion::insert({.tenantId = rows.tenantId, .updatedAt = now, .createdAt = now});
    clinic.config = rows.config;
    // A retry meets the clinic row written by the attempt before it, so the row is replaced where
    // a plain insert would fail on a duplicate key.
    tx.insertOrReplace(db.clinics(), clinic);
    // Queued in the same transaction as the row: either both are kept or neither, so the cloud is
    // not sent a clinic that was rolled back here.
    enqueue(
        tx,
        {.entity = QStringLiteral("clinic"),
         .entityId = rows.tenantId,
         .row =
             QJsonObject{{"tenantId", rows.tenantId}, {"config", rows.config}, {"createdAt", now}, {"updatedAt", now}},
         .deletedAt = std::nullopt,
         .updatedAt = now},
        now);
    if (hasSuperAdmin)
        return;

    db::UsersCompanion account = db::UsersCompanion::insert({.tenantId = rows.tenantId,
                                                             .updatedAt = now,
                                                             .id = rows.accountId,
                                                             .name = rows.sealedName,
                                                             .username = rows.username,
                                                             .passwordHash = rows.passwordHash,
                                                             .createdAt = now});
    account.roles = kFirstAccountRoles;
    // The user has just chosen this password in verifyAndActivate, so there is no handed-out one
    // to replace.
    account.mustChangePassword = false;
    tx.insert(users, account);
    // The payload is built by hand and must agree with the account row above. The sealed name is
    // bytes and travels as {"$b64": ...}, the form payloadValue gives to bytes, while the roles
    // stay a string of JSON text and do not become an array.
    enqueue(tx,
            {.entity = QStringLiteral("user"),
             .entityId = rows.accountId,
             .row = QJsonObject{{"id", rows.accountId},
                                {"tenantId", rows.tenantId},
                                {"name", QJsonObject{{"$b64", security::base64Encode(rows.sealedName)}}},
                                {"username", rows.username},
                                {"passwordHash", rows.passwordHash},
                                {"roles", kFirstAccountRoles},
                                {"mustChangePassword", false},
                                {"active", true},
                                {"createdAt", now},
                                {"updatedAt", now}},
             .deletedAt = std::nullopt,
             .updatedAt = now},
            now);

    // Named once and used for both the audit row and its outgoing payload, so the two cannot drift
    // apart.
    const QString action = QStringLiteral("setup.activated");
    const QString entity = QStringLiteral("clinic");
    db::ClinicalAuditLogsCompanion audit = db::ClinicalAuditLogsCompanion::insert(
        {.tenantId = rows.tenantId, .updatedAt = now, .id = rows.auditId, .action = action, .at = now});
    // The new account is recorded as the actor of its own clinic's activation; it was inserted
    // earlier in this same transaction.
    audit.actorUserId = rows.accountId;
    audit.entity = entity;
    audit.entityId = rows.tenantId;
    tx.insert(db.clinicalAuditLogs(), audit);
    enqueue(tx,
            {.entity = QStringLiteral("audit_log"),
             .entityId = rows.auditId,
             .row = QJsonObject{{"id", rows.auditId},
                                {"tenantId", rows.tenantId},
                                {"action", action},
                                {"at", now},
                                {"actorUserId", rows.accountId},
                                {"entity", entity},
                                {"entityId", rows.tenantId},
                                {"updatedAt", now}},
             .deletedAt = std::nullopt,
             .updatedAt = now},
            now);
}

// The activation as one job. A plain function: g++ 12 destroys the captures of
// a lambda passed inside a co_await expression twice.
QCoro::Task<void> runActivation(db::ClinicDatabase& db, const Enqueue& enqueue, const ActivationRows& rows) {
    // The job copies this pointer, the enqueue function and the rows, so it does not depend on the
    // references passed in; the database itself must outlive the job.
    const db::ClinicDatabase* handle = &db;
    return db.transaction(
        [handle, enqueue, rows](db::Transaction& tx) { writeActivation(tx, *handle, enqueue, rows); });
}

} // namespace

// What one activation reply yields after parsing. The keys must be there for this to be built at
// all; the two texts may be absent, and storeDeviceCredentials then leaves the stored values
// alone.
struct SetupService::Activation {
    security::TenantKeys keys;
    std::optional<QString> deviceToken;
    std::optional<QString> rootSecret;
};

namespace {

// The keys of a pending clinic and their values.
using PendingValues = QList<std::pair<QString, QString>>;

// Clears every key of an earlier pending set-up (its rejoin and accepted-code marks too) and
// writes the new values, in one transaction: an interruption leaves the old set-up whole or
// the new one, never a mark of one beside the other.
QCoro::Task<void> replacePending(db::ClinicDatabase& d, PendingValues values, qint64 now) {
    const db::DeviceStateTable* table = &d.deviceState();
    return d.transaction([table, values, now](db::Transaction& tx) {
        // Clearing comes first: after the writes it would remove the new values again, since they
        // are stored under the same pending keys.
        for (const QLatin1StringView key : keys::kPendingSetup)
            db::clearState(tx, *table, QString(key));
        // With an empty list only the clearing is left, which is how abandon uses this function.
        for (const auto& [key, value] : values)
            db::writeState(tx, *table, key, value, now);
    });
}

} // namespace

// The clock is copied into m_clock and only then moved into m_enqueue. That relies on m_clock
// being declared before m_enqueue, because members are initialised in the order of declaration.
SetupService::SetupService(db::ClinicDatabase& db, ApiClient& api, db::DeviceStateStore& state,
                           keystore::ClinicalKeyStore& keys, Clock clock)
    : m_db(db)
    , m_api(api)
    , m_state(state)
    , m_keys(keys)
    , m_clock(clock)
    , m_enqueue(db, std::move(clock)) {}

// A saved identity outranks pending keys, so values left from a set-up cannot bring a finished
// computer back to awaitingCode. The pending tenant id alone decides between the other two stages.
QCoro::Task<SetupStage> SetupService::stage() {
    // Awaited into locals: g++ 12 mishandles co_await inside a condition.
    const std::optional<db::ClinicIdentity> identity = co_await m_state.identity();
    if (identity)
        co_return SetupStage::done;
    const std::optional<QString> pendingTenant = co_await m_db.readState(keys::kSetupPendingTenantId);
    co_return pendingTenant ? SetupStage::awaitingCode : SetupStage::fresh;
}

// Asks for other keys than stage() does: it needs the code, e-mail and name but not the tenant id.
QCoro::Task<std::optional<PendingClinic>> SetupService::pending() {
    const std::optional<QString> code = co_await m_db.readState(keys::kSetupPendingClinicCode);
    const std::optional<QString> email = co_await m_db.readState(keys::kSetupPendingEmail);
    const std::optional<QString> name = co_await m_db.readState(keys::kSetupPendingClinicName);
    if (!code || !email || !name)
        co_return std::nullopt;
    co_return PendingClinic{*code, *email, *name};
}

QCoro::Task<bool> SetupService::isRejoin() {
    const std::optional<QString> rejoin = co_await m_db.readState(keys::kSetupPendingRejoin);
    co_return rejoin == kYes;
}

QCoro::Task<bool> SetupService::codeAccepted() {
    const std::optional<QString> accepted = co_await m_db.readState(keys::kSetupCodeAccepted);
    co_return accepted == kYes;
}

// Run before a code goes to the cloud, because a store that fails afterwards would cost the user a
// code with no keys kept. The two credential-store errors become one ActivationWayError; other
// exceptions pass through unchanged.
QCoro::Task<void> SetupService::checkKeyStore(QString after) {
    std::optional<QString> problem;
    try {
        co_await m_keys.probe();
    } catch (const keystore::CredentialStoreSilentError& e) {
        // This error's own message is used as it stands, without the advice about unlocking the
        // keyring that the next handler adds.
        problem = e.message();
    } catch (const keystore::CredentialStoreError& e) {
        problem = QStringLiteral("This computer’s credential store could not keep the clinic’s keys (") + e.message() +
                  QStringLiteral("). Unlock this session’s keyring, then try again.");
    }
    // The sentences are joined with a space, for instance "... then try again. The code from the
    // email has not been used."
    if (problem)
        throw ActivationWayError(*problem + u' ' + after);
}

// Local checks come first, then the question whether the clinic exists, then the registration, and
// the pending keys last. A failure at any point before the last leaves an earlier pending set-up
// as it was. The arguments are taken by value because the coroutine still reads them after it has
// been suspended.
QCoro::Task<void> SetupService::registerClinic(QString clinicName, QString email) {
    const QString name = clinicName.trimmed();
    const QString address = normalisedEmail(email);
    if (name.isEmpty())
        throw ActivationError(QStringLiteral("Enter the clinic’s name."));
    if (!looksLikeEmail(address))
        throw ActivationError(QStringLiteral("Enter a working email address for the clinic."));

    // Any failure of the check (a refusal, no connection) reads as "no clinic
    // yet".
    bool established = false;
    // The rejoin request serves as the existence check: success means that a clinic has this
    // address. Its reply is not used and nothing is stored from it.
    try {
        co_await m_api.rejoin(address);
        established = true;
    } catch (...) {
        // Any failure of the check reads as "no clinic yet": the set-up goes on.
        qCInfo(lcSync).noquote() << "The check for an existing clinic failed:"
                                 << domain::errorText(std::current_exception());
    }
    // Thrown outside the try block on purpose: inside it, catch (...) would swallow this refusal
    // and the registration would go ahead.
    if (established)
        throw ActivationError(QStringLiteral("A clinic is already set up with this email. Go back "
                                             "and choose “Add this computer to my clinic” to add "
                                             "this computer to it instead."));

    const QJsonObject reply = co_await m_api.registerClinic(name, address);
    // Both texts are checked before anything is stored, so a reply that lacks one cannot leave
    // half a pending clinic behind.
    const QString tenantId = requiredText(reply, QStringLiteral("tenantId"),
                                          QStringLiteral("Vostrel did not return a clinic id. Try again in a moment."));
    const QString code = requiredText(reply, QStringLiteral("clinicCode"),
                                      QStringLiteral("Vostrel did not return a clinic code. Try again in a moment."));

    // Holds no rejoin mark. As replacePending clears the old one, isRejoin answers no for this
    // clinic even after an abandoned rejoin.
    PendingValues values{{QString(keys::kSetupPendingTenantId), tenantId},
                         {QString(keys::kSetupPendingClinicName), name},
                         {QString(keys::kSetupPendingClinicCode), code},
                         {QString(keys::kSetupPendingEmail), address}};
    co_await replacePending(m_db, std::move(values), m_clock());
}

// Does not check the form of the address; the cloud's answer decides. Unlike the check in
// registerClinic, a refusal or a lost connection reaches the caller here.
QCoro::Task<QString> SetupService::rejoin(QString email) {
    const QString address = normalisedEmail(email);
    const QJsonObject reply = co_await m_api.rejoin(address);
    const QString unknown = QStringLiteral("Vostrel did not say which clinic that is. Try again in a moment.");
    // The three members share one sentence, since lacking any of them leaves the clinic just as
    // unknown to the user.
    const QString tenantId = requiredText(reply, QStringLiteral("tenantId"), unknown);
    const QString name = requiredText(reply, QStringLiteral("clinicName"), unknown);
    const QString code = requiredText(reply, QStringLiteral("clinicCode"), unknown);

    // The same four keys as a registration, with the name taken from the cloud's reply instead of
    // from the user, and the mark that isRejoin reads.
    PendingValues values{{QString(keys::kSetupPendingTenantId), tenantId},
                         {QString(keys::kSetupPendingClinicName), name},
                         {QString(keys::kSetupPendingClinicCode), code},
                         {QString(keys::kSetupPendingEmail), address},
                         {QString(keys::kSetupPendingRejoin), kYes}};
    co_await replacePending(m_db, std::move(values), m_clock());
    co_return name;
}

// Order matters throughout: typed values are checked first, then the credential store, then the
// code is sent, and the local writes follow with the identity at the end. A failure before the
// code is sent leaves it unused; one after it was accepted can be retried without a code, because
// verifyAndFetch has stored the mark by then.
QCoro::Task<void> SetupService::verifyAndActivate(QString password, QString username, QString code) {
    const std::optional<QString> tenantId = co_await m_db.readState(keys::kSetupPendingTenantId);
    const std::optional<QString> name = co_await m_db.readState(keys::kSetupPendingClinicName);
    const std::optional<QString> clinicCode = co_await m_db.readState(keys::kSetupPendingClinicCode);
    const std::optional<QString> email = co_await m_db.readState(keys::kSetupPendingEmail);
    // The e-mail is not demanded here: it goes only into the clinic's config, which can do without
    // it.
    if (!tenantId || !name || !clinicCode)
        throw ActivationWayError(kNotRegistered);
    // Measured after trimming and lower-casing, so " DRX " becomes "drx" and passes with three
    // characters, while " DX " is refused.
    const QString user = username.trimmed().toLower();
    if (user.size() < 3)
        throw ActivationError(QStringLiteral("Choose a username of at least three characters."));
    // The password is not trimmed: spaces at its ends count towards the five characters and are
    // part of what is hashed.
    if (password.size() < 5)
        throw ActivationError(QStringLiteral("Use at least five characters."));
    const bool accepted = co_await codeAccepted();
    // With the mark set the typed code is not even checked for its form, so an empty field is
    // accepted when an activation is resumed. No code tells verifyAndFetch to skip the
    // verification.
    const std::optional<QString> typedCode = accepted ? std::nullopt : std::optional<QString>(checkedCode(code));

    // Last step before the network. The ending must match the state: after an accepted code it
    // would be untrue to say that the code has not been used.
    co_await checkKeyStore(accepted ? kNothingChanged : kCodeUnused);
    const Activation issued = co_await verifyAndFetch(*tenantId, typedCode, kNoKeysOnActivation);

    ActivationRows rows;
    rows.tenantId = *tenantId;
    // Gives {"email":"..."}, or {"email":null} when no address is stored, so the member is there
    // in both cases.
    rows.config = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"email", email ? QJsonValue(*email) : QJsonValue(QJsonValue::Null)}})
            .toJson(QJsonDocument::Compact));
    // Awaited here because the database job is a plain function and cannot wait for the hash.
    rows.passwordHash = co_await security::hashPasswordAsync(password);
    // The account starts with the username as its name, sealed with the keys just issued; this can
    // therefore not be done before verifyAndFetch has returned.
    rows.sealedName = *security::sealField(issued.keys, user);
    rows.username = user;
    rows.auditId = randomId();
    // One reading for the whole activation: the clinic, the account, the audit row and their
    // queued changes carry the same time.
    rows.now = m_clock();
    // Built from rows.now, so it has to follow that line: "user-" and 23 characters of local time
    // down to the millisecond, 28 in all.
    rows.accountId = QStringLiteral("user-") + QDateTime::fromMSecsSinceEpoch(rows.now).toLocalTime().toString(
                                                   QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));

    // The keys go first: should the key store fail, nothing has been written and
    // the code can be entered again. Should the job fail, the retry stores them
    // again.
    co_await m_keys.write(*tenantId, issued.keys);
    co_await runActivation(m_db, m_enqueue, rows);
    // Like the two writes after it, this is a statement of its own outside the activation job. If
    // one fails, the identity is still missing and the whole step can be run again.
    co_await storeDeviceCredentials(issued);
    co_await m_db.writeState(keys::kOnboardingPairingPending, kYes, m_clock());
    // A named value: g++ 12 destroys a braced temporary inside a co_await expression twice.
    const db::ClinicIdentity identity{*tenantId, *clinicCode, *name};
    // Must stay last. stage() reports done as soon as an identity exists, so saving it earlier
    // would make an interrupted activation look finished, with the device credentials or the
    // pairing mark perhaps missing.
    co_await m_state.saveIdentity(identity);
}

// The shorter sibling of verifyAndActivate: the same checks on the pending clinic, the code and
// the credential store, but no username, password, database rows or queued changes, as the clinic
// already has them.
QCoro::Task<void> SetupService::completeRejoin(QString code) {
    const std::optional<QString> tenantId = co_await m_db.readState(keys::kSetupPendingTenantId);
    const std::optional<QString> name = co_await m_db.readState(keys::kSetupPendingClinicName);
    const std::optional<QString> clinicCode = co_await m_db.readState(keys::kSetupPendingClinicCode);
    if (!tenantId || !name || !clinicCode)
        throw ActivationWayError(kNotRegistered);
    const bool accepted = co_await codeAccepted();
    const std::optional<QString> typedCode = accepted ? std::nullopt : std::optional<QString>(checkedCode(code));

    // As in verifyAndActivate, the probe has to come before the code is sent.
    co_await checkKeyStore(accepted ? kNothingChanged : kCodeUnused);
    const Activation issued = co_await verifyAndFetch(*tenantId, typedCode, kNoKeysOnActivation);
    co_await m_keys.write(*tenantId, issued.keys);
    co_await storeDeviceCredentials(issued);
    // A named value: g++ 12 destroys a braced temporary inside a co_await expression twice.
    const db::ClinicIdentity identity{*tenantId, *clinicCode, *name};
    // Saved after the keys and credentials for the same reason as in verifyAndActivate: until then
    // stage() still answers awaitingCode and the step can be repeated.
    co_await m_state.saveIdentity(identity);
}

// Needs no code, only a saved identity, and activates again with the fingerprint this computer
// already has. A reply without keys throws inside fetchKeys, before the key store is written. The
// identity and the clinic's rows are left alone.
QCoro::Task<void> SetupService::recoverKeys() {
    const std::optional<db::ClinicIdentity> identity = co_await m_state.identity();
    if (!identity)
        throw ActivationWayError(QStringLiteral("This computer is not set up yet."));
    co_await checkKeyStore(kNothingChanged);
    const Activation issued = co_await fetchKeys(identity->tenantId, kNoKeysOnRecovery);
    co_await m_keys.write(identity->tenantId, issued.keys);
    co_await storeDeviceCredentials(issued);
}

// Clears the accepted-code mark as well, so the next pending clinic needs a code of its own. The
// cloud is not told.
QCoro::Task<void> SetupService::abandon() {
    co_await replacePending(m_db, PendingValues(), m_clock());
}

// The first call stores what it makes and later calls return that same text, so repeated
// activations present one fingerprint to the cloud.
QCoro::Task<QString> SetupService::fingerprint() {
    const std::optional<QString> stored = co_await m_db.readState(keys::kDeviceFingerprint);
    if (stored)
        co_return *stored;
    // Six words of four bytes. In base64 24 bytes make 32 characters with nothing to pad, so the
    // text is "dev-" and 32 more, 36 in all.
    std::array<quint32, 6> words; // 24 bytes
    QRandomGenerator::system()->generate(words.begin(), words.end());
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), int(sizeof words));
    const QString made = QStringLiteral("dev-") + security::base64UrlNoPad(bytes);
    // Stored before it is returned, so a fingerprint that could not be kept is never sent to the
    // cloud.
    co_await m_db.writeState(keys::kDeviceFingerprint, made, m_clock());
    co_return made;
}

QCoro::Task<SetupService::Activation> SetupService::verifyAndFetch(QString tenantId, std::optional<QString> code,
                                                                   QString missingKeysSentence) {
    // No code means that the cloud accepted one earlier. When verify throws, the mark is not
    // written and the next attempt asks for a code again.
    if (code) {
        co_await m_api.verify(tenantId, *code);
        // From here a restart finishes the set-up without a code: this one is spent.
        co_await m_db.writeState(keys::kSetupCodeAccepted, kYes, m_clock());
    }
    // If this fails, the mark above stays, and the next attempt starts here without a code.
    co_return co_await fetchKeys(tenantId, missingKeysSentence);
}

// Shared by activation, rejoin and recovery; the caller's sentence tells the user what missing
// keys mean in each case. It stores nothing of the reply: callers write the keys and credentials
// themselves.
QCoro::Task<SetupService::Activation> SetupService::fetchKeys(QString tenantId, QString missingKeysSentence) {
    const QString fingerprintText = co_await fingerprint();
    const QJsonObject reply = co_await m_api.activate(tenantId, fingerprintText);
    const QJsonValue fieldKeys = reply.value(QStringLiteral("fieldKeys"));
    if (!fieldKeys.isObject())
        throw ActivationWayError(missingKeysSentence);
    security::TenantKeys keys = security::parseIssuedKeys(fieldKeys.toObject());
    // The optional texts are checked here, before any caller writes the keys, so a token of the
    // wrong type fails the step with the key store untouched.
    co_return Activation{std::move(keys), optionalText(reply, QStringLiteral("deviceToken")),
                         optionalText(reply, QStringLiteral("rootSecret"))};
}

// A text that the reply left out does not erase the one stored before. That matters for
// recoverKeys, which runs on a computer that may already hold both.
QCoro::Task<void> SetupService::storeDeviceCredentials(Activation activation) {
    if (activation.deviceToken)
        co_await m_db.writeState(keys::kDeviceToken, *activation.deviceToken, m_clock());
    if (activation.rootSecret)
        co_await m_db.writeState(keys::kDeviceRootSecret, *activation.rootSecret, m_clock());
}

} // namespace qv::sync
