#include "app/password_resets.h"

#include "async/single_flight.h"
#include "db/database.h"
#include "db/device_state_store.h"
#include "db/state_keys.h"
#include "domain/error_log.h"
#include "services/audit_context.h"
#include "services/staff_service.h"
#include "sync/api_client.h"
#include "sync/synced_write.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>

namespace qv::app {

namespace {

Q_LOGGING_CATEGORY(lcResets, "qv.app.resets", QtInfoMsg)

const QString kNotActivatedForCode =
    QStringLiteral("This computer is not activated with Vostrel yet, so it cannot ask for a code.");
const QString kNoCodeSent = QStringLiteral("Vostrel did not send a code. Try again.");
const QString kOfflineForCode = QStringLiteral(
    "This computer could not reach Vostrel. A reset by email needs the internet, on this machine, once.");
const QString kNotThrough = QStringLiteral("That did not go through. Try again.");
const QString kNotActivated = QStringLiteral("This computer is not activated.");
const QString kCodeDidNotWork = QStringLiteral("That code did not work.");
const QString kOffline = QStringLiteral("This computer could not reach Vostrel. Try again.");
const QString kNoResetOpen = QStringLiteral("This computer is not holding a reset open. Ask for a new code.");
const QString kPasswordNotSet = QStringLiteral("That password could not be set. Try again.");

// The clinic's tenant id and this computer's device token, when both are there.
struct Caller {
    QString tenantId;
    QString deviceToken;
};

QCoro::Task<std::optional<Caller>> callerOf(db::ClinicDatabase& db, domain::Clock clock) {
    db::DeviceStateStore store(db, clock);
    const std::optional<db::ClinicIdentity> identity = co_await store.identity();
    const std::optional<QString> token = co_await db.readState(db::stateKeys::kDeviceToken);
    if (!identity || !token || token->isEmpty())
        co_return std::nullopt;
    co_return Caller{identity->tenantId, *token};
}

// The sentences a call shows when this computer is not activated, when the cloud cannot be
// reached, for any other failure, and when the reply lacks the text asked for.
struct CallSentences {
    QString notActivated;
    QString offline;
    QString otherwise;
    QString noText;
};

// A cloud request made with this computer's credentials, through the client it is given.
using DeviceCall = std::function<QCoro::Task<QJsonObject>(sync::ApiClient& client, sync::CloudDevice device)>;

// Asks the cloud as this computer and takes the text under key from its reply. Works on
// copies of the inputs, so the resets object may go while the call is out.
QCoro::Task<ResetAnswer> askForText(PasswordResets::Inputs inputs, DeviceCall request, QString key,
                                    CallSentences sentences) {
    QJsonObject reply;
    try {
        const std::optional<Caller> caller = co_await callerOf(*inputs.db, inputs.clock);
        if (!caller)
            co_return ResetAnswer{sentences.notActivated, std::nullopt};
        sync::ApiClient client(inputs.baseUrl, inputs.network);
        QCoro::Task<QJsonObject> asking = request(client, sync::CloudDevice{caller->tenantId, caller->deviceToken});
        reply = co_await std::move(asking);
    } catch (...) {
        co_return ResetAnswer{
            sync::cloudFailureSentence(std::current_exception(), sentences.offline, sentences.otherwise), std::nullopt};
    }
    const QJsonValue text = reply.value(key);
    if (!text.isString())
        co_return ResetAnswer{sentences.noText, std::nullopt};
    co_return ResetAnswer{std::nullopt, text.toString()};
}

} // namespace

PasswordResets::PasswordResets(Inputs inputs, QObject* parent)
    : QObject(parent)
    , m(std::move(inputs)) {}

QCoro::Task<void> PasswordResets::heartbeat() {
    try {
        const std::shared_ptr<async::SingleFlight<bool>> flights = m_heartbeat;
        QCoro::Task<bool> flight = flights->run([this] { return sendHeartbeat(); });
        co_await flight;
    } catch (...) {
        // The heartbeat never reports anything; the next timed pass sends another.
        qCInfo(lcResets).noquote() << "A reset heartbeat failed:" << domain::errorText(std::current_exception());
    }
}

async::OwnedTask<bool> PasswordResets::sendHeartbeat() {
    // An owned task of this object: none of the reads below resumes once it is gone (the
    // heartbeat then ends as cut, which heartbeat() drops like any failure).
    const std::shared_ptr<db::ClinicDatabase> database = m.db;
    try {
        db::DeviceStateStore store(*database, m.clock);
        const std::optional<db::ClinicIdentity> identity = co_await store.identity();
        const std::optional<QString> token = co_await database->readState(db::stateKeys::kDeviceToken);
        const std::optional<QString> fingerprint = co_await database->readState(db::stateKeys::kDeviceFingerprint);
        if (!identity || !token || token->isEmpty() || !fingerprint || fingerprint->isEmpty())
            co_return false;
        const QStringList collected = co_await collectedResets();

        sync::ApiClient client(m.baseUrl, m.network);
        const QJsonObject reply = co_await client.heartbeat(identity->tenantId, *fingerprint, *token, collected);
        const QJsonValue rotated = reply.value(QStringLiteral("deviceToken"));
        if (rotated.isString() && !rotated.toString().isEmpty() && rotated.toString() != *token) {
            const QString fresh = rotated.toString();
            co_await database->writeState(db::stateKeys::kDeviceToken, fresh, m.clock());
        }
        const QJsonValue resets = reply.value(QStringLiteral("passwordResets"));
        if (resets.isArray()) {
            const QJsonArray list = resets.toArray();
            co_await applyPasswordResets(list);
        }
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<QStringList> PasswordResets::collectedResets() {
    const std::shared_ptr<db::ClinicDatabase> database = m.db;
    const std::optional<QString> stored = co_await database->readState(db::stateKeys::kAuthCollectedResets);
    if (!stored)
        co_return QStringList();
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    if (!document.isArray())
        co_return QStringList();
    QStringList ids;
    for (const QJsonValue& value : document.array()) {
        if (!value.isString())
            co_return QStringList();
        ids << value.toString();
    }
    co_return ids;
}

async::OwnedTask<void> PasswordResets::applyPasswordResets(QJsonArray resets) {
    if (resets.isEmpty())
        co_return;
    const std::shared_ptr<db::ClinicDatabase> database = m.db;
    const std::optional<sync::SyncedWrite> writes = m.writes;
    QStringList applied = co_await collectedResets();
    // Each usable reset: the account names it reaches, in delivery order, each id once.
    QStringList names;
    for (const QJsonValue& value : resets) {
        const QJsonObject reset = value.toObject();
        const QJsonValue id = reset.value(QStringLiteral("id"));
        const QJsonValue username = reset.value(QStringLiteral("username"));
        if (!value.isObject() || !id.isString() || !username.isString() || applied.contains(id.toString()))
            continue;
        applied << id.toString();
        names << username.toString().trimmed().toLower();
    }

    const qint64 now = m.clock();
    const auto mark = [names, now](db::Transaction& tx, const db::ClinicDatabase& d) {
        QList<db::User> changed;
        const db::UsersTable& users = d.users();
        for (db::User user : tx.select(users, db::Query(users.deletedAt.isNull()))) {
            if (!names.contains(user.username.toLower()))
                continue;
            user.mustChangePassword = true;
            user.updatedAt = now;
            changed << user;
        }
        return changed;
    };
    if (!names.isEmpty()) {
        // Each task is made first and awaited after: no lambda inside the await itself.
        if (writes) {
            QCoro::Task<void> writing = writes->run([mark](sync::SyncedTx& tx) {
                for (const db::User& user : mark(tx.tx(), tx.database()))
                    tx.put(QStringLiteral("user"), user);
            });
            co_await writing;
        } else {
            const db::ClinicDatabase* d = database.get();
            QCoro::Task<void> writing = database->transaction([mark, d](db::Transaction& tx) {
                for (const db::User& user : mark(tx, *d))
                    tx.replace(d->users(), user);
            });
            co_await writing;
        }
    }
    const QString text =
        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(applied)).toJson(QJsonDocument::Compact));
    co_await database->writeState(db::stateKeys::kAuthCollectedResets, text, now);
}

QCoro::Task<ResetAnswer> PasswordResets::emailPasswordResetCode(QString username) {
    DeviceCall request = [username](sync::ApiClient& client, sync::CloudDevice device) {
        return client.requestPasswordReset(std::move(device), username);
    };
    QCoro::Task<ResetAnswer> asking =
        askForText(m, std::move(request), QStringLiteral("sentTo"),
                   CallSentences{kNotActivatedForCode, kOfflineForCode, kNotThrough, kNoCodeSent});
    const ResetAnswer answer = co_await std::move(asking);
    co_return answer;
}

QCoro::Task<ResetAnswer> PasswordResets::claimPasswordResetCode(QString code) {
    QPointer<PasswordResets> self(this);
    const std::shared_ptr<db::ClinicDatabase> database = m.db;
    DeviceCall request = [code](sync::ApiClient& client, sync::CloudDevice device) {
        return client.claimPasswordReset(std::move(device), code);
    };
    QCoro::Task<ResetAnswer> asking =
        askForText(m, std::move(request), QStringLiteral("username"),
                   CallSentences{kNotActivated, kOffline, kCodeDidNotWork, kCodeDidNotWork});
    const ResetAnswer claimed = co_await std::move(asking);
    if (!claimed.value)
        co_return claimed;
    const QString username = *claimed.value;
    // Checked by hand, not owned: the help screen is answered even when this object has gone.
    if (!self)
        co_return ResetAnswer{kCodeDidNotWork, std::nullopt};
    // A heartbeat already on its way may have left before the claim: send one of our own
    // after it, so the reply carries this reset.
    if (m_heartbeat->running()) {
        co_await heartbeat();
        if (!self)
            co_return ResetAnswer{kCodeDidNotWork, std::nullopt};
    }
    co_await heartbeat();
    if (!self)
        co_return ResetAnswer{kCodeDidNotWork, std::nullopt};
    try {
        const qint64 now = m.clock();
        QCoro::Task<void> granting = database->writeState(db::stateKeys::kAuthResetGranted, username.trimmed(), now);
        co_await std::move(granting);
        if (!self)
            co_return ResetAnswer{kCodeDidNotWork, std::nullopt};
        QCoro::Task<void> stamping =
            database->writeState(db::stateKeys::kAuthResetGrantedAt, QString::number(now), now);
        co_await std::move(stamping);
    } catch (...) {
        co_return ResetAnswer{kCodeDidNotWork, std::nullopt};
    }
    co_return ResetAnswer{std::nullopt, username};
}

QCoro::Task<std::optional<QString>> PasswordResets::pendingPasswordReset() {
    QPointer<PasswordResets> self(this);
    const std::shared_ptr<db::ClinicDatabase> database = m.db;
    try {
        const std::optional<QString> granted = co_await database->readState(db::stateKeys::kAuthResetGranted);
        // Checked by hand, not owned: the caller is answered "no claim" when this object has gone.
        if (!self || !granted || granted->isEmpty())
            co_return std::nullopt;
        const std::optional<QString> at = co_await database->readState(db::stateKeys::kAuthResetGrantedAt);
        if (!self)
            co_return std::nullopt;
        bool ok = false;
        const qint64 claimedAt = at ? at->toLongLong(&ok) : 0;
        const qint64 now = m.clock();
        if (!ok || claimedAt > now || now - claimedAt >= kClaimLifetimeMs) {
            co_await clearClaim();
            co_return std::nullopt;
        }
        const QString name = *granted;
        co_return name;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QString>> PasswordResets::completePasswordReset(QString password) {
    QPointer<PasswordResets> self(this);
    const std::optional<QString> username = co_await pendingPasswordReset();
    // Checked by hand, not owned: the help screen is answered even when this object has gone.
    if (!self || !username || !m.staff)
        co_return kNoResetOpen;
    // Kept alive by this call while it sets the password, whatever happens to its owner.
    const std::shared_ptr<services::StaffService> staff = m.staff;
    try {
        QCoro::Task<void> setting = staff->setPasswordAfterReset(services::AuditContext(), password, *username);
        co_await std::move(setting);
        if (!self)
            co_return std::nullopt;
        co_await clearClaim();
        co_return std::nullopt;
    } catch (const services::StaffError& e) {
        co_return e.message();
    } catch (...) {
        co_return kPasswordNotSet;
    }
}

QCoro::Task<void> PasswordResets::abandonPasswordReset() {
    try {
        co_await clearClaim();
    } catch (...) {
        // An abandoned reset leaves a claim that the cloud lets lapse on its own.
        qCInfo(lcResets).noquote() << "An abandoned reset's claim was not cleared:"
                                   << domain::errorText(std::current_exception());
    }
}

QCoro::Task<void> PasswordResets::clearClaim() {
    QPointer<PasswordResets> self(this);
    const std::shared_ptr<db::ClinicDatabase> database = m.db;
    const qint64 now = m.clock();
    QCoro::Task<void> clearing = database->writeState(db::stateKeys::kAuthResetGranted, QString(), now);
    co_await std::move(clearing);
    // Checked by hand, not owned: a cut would reach the calls above, which answer even when this
    // object has gone ("set" must not turn into "not set").
    if (self)
        co_await database->clearState(db::stateKeys::kAuthResetGrantedAt);
}

} // namespace qv::app
