#pragma once

// A clinic file with staff accounts written straight into the users table, for the sign-in
// and staff-service tests. Password hashes are made once per test program: each one is a
// full key derivation.

#include "audit_fixture.h"
#include "clinic_fixture.h"
#include "security/password.h"
#include "services/local_auth.h"

#include <optional>

namespace qv::test {

// How long a test waits for password work on a loaded machine.
inline constexpr int kPasswordWaitMs = 120000;

// A sign-in's result as one comparable text: the refusal's name, or "signed in", the account's
// id and whether it must change its password.
inline QString signInOutcome(const services::SignInResult& result) {
    if (const auto* refused = std::get_if<services::SignInRefused>(&result))
        return services::signInFailureText(refused->failure);
    const auto& signedIn = std::get<services::SignedIn>(result);
    return QStringLiteral("signed in ") + signedIn.user.id +
           (signedIn.mustChangePassword ? QStringLiteral(" (must change)") : QString());
}

// The password of every account a test writes, and its hash.
inline const QString kRightPassword = QStringLiteral("right-pass");
inline const QString& rightHash() {
    static const QString hash = security::hashPassword(kRightPassword);
    return hash;
}

// Stored hashes the verifier will not check: not the hash form at all, a cost that is not a
// power of two, and a cost of 1 GiB of memory.
inline const QString kMalformedHash = QStringLiteral("scrypt$32768$8$1$c2FsdA==");
inline const QString kRefusedCostHash = QStringLiteral("scrypt$1000$8$1$c2FsdHNhbHRzYWx0c2FsdA==$a2V5a2V5a2V5a2V5");
inline const QString kOverCapHash = QStringLiteral("scrypt$1048576$8$1$c2FsdHNhbHRzYWx0c2FsdA==$a2V5a2V5a2V5a2V5");

// One account; designated initializers pick what a case needs.
struct AccountShape {
    QString id{};
    QString username{};
    QString roles = QStringLiteral("[\"DOCTOR\"]");
    QString granted = QStringLiteral("[]");
    QString revoked = QStringLiteral("[]");
    bool active = true;
    std::optional<qint64> deletedAt{};
    qint64 createdAt = 1;
    bool mustChangePassword = false;
    QString name = QStringLiteral("Staff Member");
    std::optional<QString> passwordHash{}; // rightHash() when not given
    std::optional<security::TenantKeys> sealedUnder{};
    std::optional<qint64> lastSeenAt{};
};

struct StaffFixture : AuditFixture {
    security::TenantKeys keys = clinicKeys();

    db::User account(const AccountShape& shape) {
        auto row = syncedRow<db::User>(shape.id, shape.deletedAt);
        row.name = *security::sealField(shape.sealedUnder ? *shape.sealedUnder : keys, shape.name);
        row.username = shape.username;
        row.passwordHash = shape.passwordHash ? *shape.passwordHash : rightHash();
        row.roles = shape.roles;
        row.granted = shape.granted;
        row.revoked = shape.revoked;
        row.active = shape.active;
        row.mustChangePassword = shape.mustChangePassword;
        row.createdAt = shape.createdAt;
        row.lastSeenAt = shape.lastSeenAt;
        qv::test::waitFor(db.insert(db.users(), row));
        return row;
    }

    std::optional<db::User> storedUser(const QString& id) {
        return qv::test::waitFor(db.selectOptional(db.users(), db::Query(db.users().id.eq(id))));
    }
    qint64 userCount() { return qv::test::waitFor(db.count(db.users())); }
};

} // namespace qv::test
