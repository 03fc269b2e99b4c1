#pragma once

// Staff roles, single permissions, the fixed table of what each role grants, and the one
// rule that decides what an account may do.

#include <QList>
#include <QString>

#include <optional>

namespace qv::domain {

// Stored in the users table's roles list as its wire word.
enum class Role { superAdmin, doctor, pharmacist, accountant, reception };

// Stored in the users table's granted and revoked lists and sent by the LAN API as wire words.
enum class Permission {
    onboardPatients,
    manageQueue,
    viewClinicalRecords,
    writePrescriptions,
    amendVisits,
    createBills,
    overrideAmounts,
    viewFinancialReports,
    manageUsers,
    manageClinicSettings,
};

// Every value in index order.
QList<Role> allRoles();
QList<Permission> allPermissions();

// The upper-case words that storage and the wire carry ("SUPER_ADMIN", "MANAGE_QUEUE").
QString wireWord(Role role);
QString wireWord(Permission permission);

// The value whose wire word equals the text exactly (case-sensitive); nothing for any other
// text. Readers decide what an unknown word means; it is never mapped to a default.
std::optional<Role> roleFromWire(const QString& word);
std::optional<Permission> permissionFromWire(const QString& word);

// Diagnostic forms ("Role.superAdmin", "Permission.manageUsers"); never stored or sent.
QString debugText(Role role);
QString debugText(Permission permission);

// The permissions a role grants, in the table's order. The table is fixed in the build.
QList<Permission> roleGrants(Role role);

// One account's roles and its explicit grants and revocations, each in stored order.
class UserGrants {
public:
    UserGrants() = default;
    UserGrants(QList<Role> roles, QList<Permission> granted, QList<Permission> revoked)
        : m_roles(std::move(roles))
        , m_granted(std::move(granted))
        , m_revoked(std::move(revoked)) {}

    const QList<Role>& roles() const { return m_roles; }
    const QList<Permission>& granted() const { return m_granted; }
    const QList<Permission>& revoked() const { return m_revoked; }

    bool operator==(const UserGrants&) const = default;

    // "UserGrants([Role.doctor], [Permission.manageUsers], [])".
    QString toString() const;

private:
    QList<Role> m_roles;
    QList<Permission> m_granted;
    QList<Permission> m_revoked;
};

size_t qHash(const UserGrants& grants, size_t seed = 0) noexcept;

// What the account may do: its roles' grants (roles in list order, each in table order),
// then its explicit grants, minus every revoked permission. No permission appears twice;
// each keeps the place where it was first added, and the LAN API sends them in that order.
QList<Permission> effectivePermissions(const UserGrants& grants);

} // namespace qv::domain
