#pragma once

// A clinic file with staff accounts written straight into the users table, for the sign-in
// and staff-service tests. Password hashes are made once per test program: each one is a
// full key derivation.

#include "audit_fixture.h"
#include "clinic_fixture.h"
#include "security/password.h"

#include <optional>

namespace qv::test {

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
struct AccountSpec {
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

    db::User account(const AccountSpec& spec) {
        auto row = syncedRow<db::User>(spec.id, spec.deletedAt);
        row.name = *security::sealField(spec.sealedUnder ? *spec.sealedUnder : keys, spec.name);
        row.username = spec.username;
        row.passwordHash = spec.passwordHash ? *spec.passwordHash : rightHash();
        row.roles = spec.roles;
        row.granted = spec.granted;
        row.revoked = spec.revoked;
        row.active = spec.active;
        row.mustChangePassword = spec.mustChangePassword;
        row.createdAt = spec.createdAt;
        row.lastSeenAt = spec.lastSeenAt;
        qv::test::waitFor(db.insert(db.users(), row));
        return row;
    }

    std::optional<db::User> storedUser(const QString& id) {
        return qv::test::waitFor(db.selectOptional(db.users(), db::Query(db.users().id.eq(id))));
    }
    qint64 userCount() { return qv::test::waitFor(db.count(db.users())); }
};

} // namespace qv::test
