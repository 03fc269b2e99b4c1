#include "services/local_auth.h"

#include "domain/errors.h"
#include "security/codecs.h"
#include "security/password.h"

#include <QCoroFuture>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>

namespace qv::services {

namespace {

// The throwaway password behind the dummy hash starts with this; nobody types it.
const QString kDummyPrefix = QStringLiteral("qv-no-such-account:~");

// The dummy hash that an unknown username is verified against, so that it costs what a known
// one costs. Made once per process on the password pool at the first unknown username and
// kept in memory only; attempts arriving while it is being made await the same hashing.
struct DummyHash {
    std::optional<QFuture<QString>> making;
    int generation = 0; // which making a failed waiter may forget
};

DummyHash& dummyHash() {
    static DummyHash instance;
    return instance;
}

QCoro::Task<QString> awaitDummyHash() {
    DummyHash& dummy = dummyHash();
    if (!dummy.making) {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
        dummy.making = security::hashPasswordAsync(kDummyPrefix + QString::number(micros.count()));
        ++dummy.generation;
    }
    const QFuture<QString> making = *dummy.making;
    const int generation = dummy.generation;
    try {
        co_return co_await making;
    } catch (...) {
        // The next unknown username tries again rather than failing for the life of the process.
        if (dummy.generation == generation)
            dummy.making.reset();
        throw;
    }
}

// What one read of the users table tells a sign-in.
struct Lookup {
    std::optional<db::User> account;
    bool anyRow = false; // whether the table holds any row at all, tombstoned ones included
};

// A plain function rather than a lambda inside the coroutine: g++ 12 destroys the captures of
// a lambda passed inside a co_await expression twice.
QCoro::Task<Lookup> lookUp(db::ClinicDatabase& db, const QString& username, const std::optional<QString>& tenantId) {
    const db::UsersTable* users = &db.users();
    return db.run([users, username, tenantId](db::Transaction& tx) {
        Lookup found;
        found.account = accountForUsername(tx, *users, username, tenantId);
        found.anyRow =
            found.account || (tenantId ? tx.count(*users, users->tenantId.eq(*tenantId)) : tx.count(*users)) > 0;
        return found;
    });
}

// The wire words of one stored grant column, in stored order.
QStringList storedWords(const QString& column, const QString& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    const auto refuse = [&column] {
        return security::DecodingError(
            QStringLiteral("the %1 of a staff account are not a JSON array of texts").arg(column));
    };
    if (!document.isArray())
        throw refuse();
    QStringList words;
    for (const QJsonValue& element : document.array()) {
        if (!element.isString())
            throw refuse();
        words << element.toString();
    }
    return words;
}

template <typename E, typename FromWire> QList<E> known(const QStringList& words, FromWire fromWire) {
    QList<E> values;
    for (const QString& word : words) {
        if (const std::optional<E> value = fromWire(word))
            values << *value;
    }
    return values;
}

SignInResult refused(SignInFailure failure) {
    return SignInRefused{failure};
}

} // namespace

QString signInFailureText(SignInFailure failure) {
    switch (failure) {
    case SignInFailure::wrongCredentials:
        return QStringLiteral("SignInFailure.wrongCredentials");
    case SignInFailure::disabled:
        return QStringLiteral("SignInFailure.disabled");
    case SignInFailure::notOnThisDevice:
        return QStringLiteral("SignInFailure.notOnThisDevice");
    case SignInFailure::notADoctor:
        return QStringLiteral("SignInFailure.notADoctor");
    }
    return QStringLiteral("SignInFailure.unknown");
}

QString signInRefusalSentence(SignInFailure failure) {
    switch (failure) {
    case SignInFailure::wrongCredentials:
        return QStringLiteral("Username or password is incorrect.");
    case SignInFailure::disabled:
        return QStringLiteral("This account has been disabled. Ask your clinic administrator.");
    case SignInFailure::notOnThisDevice:
        return QStringLiteral("This computer has not seen that account yet. Connect to the internet once.");
    case SignInFailure::notADoctor:
        return QStringLiteral("This account is for the pharmacy counter. Sign in on the pharmacy app, or ask your "
                              "clinic administrator for a doctor account.");
    }
    return QStringLiteral("Username or password is incorrect.");
}

QString normalisedUsername(const QString& username) {
    return username.trimmed().toLower();
}

std::optional<db::User> accountForUsername(db::Transaction& tx, const db::UsersTable& users, const QString& username,
                                           const std::optional<QString>& tenantId) {
    db::Expr where = users.username.lower().eq(normalisedUsername(username)) && users.deletedAt.isNull();
    if (tenantId)
        where = where && users.tenantId.eq(*tenantId);
    const QList<db::User> rows = tx.select(users, db::Query(where, {users.createdAt.asc(), users.id.asc()}));
    for (const db::User& row : rows) {
        if (row.active)
            return row;
    }
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first();
}

QCoro::Task<bool> passwordMatches(QString password, QString storedHash) {
    try {
        co_return co_await security::verifyPasswordAsync(password, storedHash);
    } catch (const domain::RangeError&) {
        // Costs the verifier will not run: nobody can sign in with that hash, so it matches nothing.
        co_return false;
    }
}

LocalAuth::LocalAuth(db::ClinicDatabase& db, std::optional<QString> tenantId)
    : m_db(db)
    , m_tenantId(std::move(tenantId)) {}

QCoro::Task<SignInResult> LocalAuth::signIn(QString username, QString password,
                                            std::optional<domain::Permission> requiring) {
    const Lookup found = co_await lookUp(m_db, username, m_tenantId);
    if (!found.account) {
        // Spend what a known username spends; the answer is ignored.
        const QString dummy = co_await awaitDummyHash();
        co_await passwordMatches(password, dummy);
        co_return refused(found.anyRow ? SignInFailure::wrongCredentials : SignInFailure::notOnThisDevice);
    }
    const db::User& user = *found.account;
    QCoro::Task<bool> checking = passwordMatches(password, user.passwordHash);
    const bool matches = co_await checking;
    if (!matches)
        co_return refused(SignInFailure::wrongCredentials);
    // Only the right password learns that the account is disabled.
    if (!user.active)
        co_return refused(SignInFailure::disabled);
    if (requiring && !domain::effectivePermissions(grantsFor(user)).contains(*requiring))
        co_return refused(SignInFailure::notADoctor);
    co_return SignedIn{user, user.mustChangePassword};
}

domain::UserGrants LocalAuth::grantsFor(const db::User& user) {
    return domain::UserGrants(
        known<domain::Role>(storedWords(QStringLiteral("roles"), user.roles), domain::roleFromWire),
        known<domain::Permission>(storedWords(QStringLiteral("granted permissions"), user.granted),
                                  domain::permissionFromWire),
        known<domain::Permission>(storedWords(QStringLiteral("revoked permissions"), user.revoked),
                                  domain::permissionFromWire));
}

} // namespace qv::services
