#pragma once

// Who acted and from which device, and this computer's own device label: what every audit
// row names beside its action.

#include <QString>

#include <optional>

namespace qv::services {

// Who acts and from which device, handed down explicitly from the LAN request (the signed-in
// staff member, "Pharmacy · <tablet> · via LAN") or the desktop caller (usually empty) to
// every service operation that audits. It is a plain value: requests interleave on the UI
// loop and rows are written on the database worker, so nothing is kept per thread.
struct AuditContext {
    std::optional<QString> actorUserId;
    std::optional<QString> device;

    // The acting user, or nothing when the request names none.
    std::optional<QString> currentActor() const { return actorUserId; }
    // The context's own device when it has one, else this computer's label (defaultDevice).
    QString currentDevice() const;

    // This computer's label; set once at start-up by the composition root (to
    // auditDeviceLabel()), before any service is built, and again to the same value when the
    // clinic is reopened. Until it is set, auditDeviceLabel() itself.
    static QString defaultDevice();
    static void setDefaultDevice(const QString& label);
};

// This computer's device label: "Doctor", "windows" (the platform word the cloud and the
// tablets know, kept on every platform), the host name (left out when empty) and the
// version, joined with " · ".
QString auditDeviceLabel(const QString& hostName);
// The same with this computer's host name.
QString auditDeviceLabel();

} // namespace qv::services
