/*
 * Decides what an account may do by merging the fixed grants of its roles with its own grants and
 * then taking away its revocations. Two constant tables tie each role and permission to its stored
 * word and debug name, and the free functions read from them. The lists are kept in order
 * throughout, because the order of the result is visible to its readers and equality and hashing
 * of an account's grants depend on it.
 */
#include "domain/permissions.h"

#include "domain/wire_words.h"

#include <QHashFunctions>
#include <QStringList>

namespace qv::domain {

namespace {

// Index order; the wire words are a stored format and must never change.
constexpr WireRow<Role> kRoleRows[] = {
    {Role::superAdmin, "SUPER_ADMIN", "superAdmin"}, {Role::doctor, "DOCTOR", "doctor"},
    {Role::pharmacist, "PHARMACIST", "pharmacist"},  {Role::accountant, "ACCOUNTANT", "accountant"},
    {Role::reception, "RECEPTION", "reception"},
};
constexpr auto kRoles = wireTable("Role", kRoleRows);

constexpr WireRow<Permission> kPermissionRows[] = {
    {Permission::onboardPatients, "ONBOARD_PATIENTS", "onboardPatients"},
    {Permission::manageQueue, "MANAGE_QUEUE", "manageQueue"},
    {Permission::viewClinicalRecords, "VIEW_CLINICAL_RECORDS", "viewClinicalRecords"},
    {Permission::writePrescriptions, "WRITE_PRESCRIPTIONS", "writePrescriptions"},
    {Permission::amendVisits, "AMEND_VISITS", "amendVisits"},
    {Permission::createBills, "CREATE_BILLS", "createBills"},
    {Permission::overrideAmounts, "OVERRIDE_AMOUNTS", "overrideAmounts"},
    {Permission::viewFinancialReports, "VIEW_FINANCIAL_REPORTS", "viewFinancialReports"},
    {Permission::manageUsers, "MANAGE_USERS", "manageUsers"},
    {Permission::manageClinicSettings, "MANAGE_CLINIC_SETTINGS", "manageClinicSettings"},
};
constexpr auto kPermissions = wireTable("Permission", kPermissionRows);

// Calls text on each value for its printed form; an empty list gives "[]".
template <typename T, typename F> QString listText(const QList<T>& values, F text) {
    QStringList parts;
    for (const T& value : values)
        parts.append(text(value));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

QList<Role> allRoles() {
    return kRoles.values();
}

QList<Permission> allPermissions() {
    return kPermissions.values();
}

QString wireWord(Role role) {
    return kRoles.wire(role);
}

QString wireWord(Permission permission) {
    return kPermissions.wire(permission);
}

std::optional<Role> roleFromWire(const QString& word) {
    return kRoles.fromWire(word);
}

std::optional<Permission> permissionFromWire(const QString& word) {
    return kPermissions.fromWire(word);
}

QString debugText(Role role) {
    return kRoles.debugText(role);
}

QString debugText(Permission permission) {
    return kPermissions.debugText(permission);
}

QList<Permission> roleGrants(Role role) {
    using P = Permission;
    // There is no default case, so a compiler can warn when a new role is left out. A number that
    // matches no enumerator falls through to the empty list and grants nothing.
    switch (role) {
    case Role::superAdmin:
        // Taken from the table and not listed by hand, so a permission added there reaches this
        // role without a change here.
        return allPermissions();
    case Role::doctor:
        // Not the financial reports, and none of the clinic's administration.
        return {P::onboardPatients, P::manageQueue, P::viewClinicalRecords, P::writePrescriptions,
                P::amendVisits,     P::createBills, P::overrideAmounts};
    case Role::pharmacist:
        return {P::onboardPatients, P::manageQueue, P::createBills, P::overrideAmounts};
    case Role::accountant:
        // The order counts: effectivePermissions keeps it in its result.
        return {P::viewFinancialReports, P::createBills};
    case Role::reception:
        return {P::onboardPatients, P::manageQueue};
    }
    return {};
}

QString UserGrants::toString() const {
    auto roleText = [](Role role) { return debugText(role); };
    auto permissionText = [](Permission permission) { return debugText(permission); };
    return QStringLiteral("UserGrants(") + listText(m_roles, roleText) + QStringLiteral(", ") +
           listText(m_granted, permissionText) + QStringLiteral(", ") + listText(m_revoked, permissionText) +
           QLatin1Char(')');
}

size_t qHash(const UserGrants& grants, size_t seed) noexcept {
    // Reduces the enumerators to their numbers in list order. Two accounts with the same roles in
    // a different order are unequal, and so may hash differently.
    auto indexes = [](const auto& values) {
        QList<int> result;
        for (const auto& value : values)
            result.append(static_cast<int>(value));
        return result;
    };
    return qHashMulti(seed, indexes(grants.roles()), indexes(grants.granted()), indexes(grants.revoked()));
}

// Roles reception and accountant, granted manageQueue and manageUsers, revoked createBills: the
// roles give onboardPatients, manageQueue, viewFinancialReports and createBills; the grants add
// only manageUsers, since manageQueue is already in; the revocation then removes createBills.
QList<Permission> effectivePermissions(const UserGrants& grants) {
    QList<Permission> result;
    auto add = [&result](Permission permission) {
        // A second grant is dropped and not moved to the end, which is what keeps the first
        // position of each permission.
        if (!result.contains(permission))
            result.append(permission);
    };
    for (Role role : grants.roles()) {
        for (Permission permission : roleGrants(role))
            add(permission);
    }
    // Explicit grants have to be added before the revocations run, or a permission both granted
    // and revoked would survive.
    for (Permission permission : grants.granted())
        add(permission);
    // Revocation wins over every grant, whether it came from a role or was explicit.
    for (Permission permission : grants.revoked())
        result.removeAll(permission);
    return result;
}

} // namespace qv::domain
