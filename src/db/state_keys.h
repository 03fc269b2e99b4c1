#pragma once

// The keys of this computer's device_state store. Every key the program stores is named
// here and nowhere else; the subsystem that owns a key decides what its text means.

#include <QLatin1StringView>

#include <array>

namespace qv::db::stateKeys {

// The clinic's identity on this computer, saved after onboarding.
inline constexpr QLatin1StringView kClinicTenantId{"clinic.tenantId"};
inline constexpr QLatin1StringView kClinicCode{"clinic.code"};
inline constexpr QLatin1StringView kClinicName{"clinic.name"};

// The LAN server's port in decimal; missing or unreadable means the default port.
inline constexpr QLatin1StringView kLanPort{"lan.port"};

// Signing keys for device tokens and staff session tokens (base64 of 32 random bytes),
// made on first read.
inline constexpr QLatin1StringView kDeviceSecret{"device.secret"};
inline constexpr QLatin1StringView kSessionSecret{"session.secret"};

// What the cloud issued to this computer, and how it recognises it.
inline constexpr QLatin1StringView kDeviceToken{"device.token"};
inline constexpr QLatin1StringView kDeviceFingerprint{"device.fingerprint"};
inline constexpr QLatin1StringView kDeviceRootSecret{"device.rootSecret"};

// A clinic being registered or rejoined; all go when onboarding is abandoned.
inline constexpr QLatin1StringView kSetupPendingTenantId{"setup.pendingTenantId"};
inline constexpr QLatin1StringView kSetupPendingClinicName{"setup.pendingClinicName"};
inline constexpr QLatin1StringView kSetupPendingClinicCode{"setup.pendingClinicCode"};
inline constexpr QLatin1StringView kSetupPendingEmail{"setup.pendingEmail"};
inline constexpr QLatin1StringView kSetupPendingRejoin{"setup.pendingRejoin"};
// "yes" once the cloud accepted the pending clinic's e-mailed code: the set-up is finished
// without a code from then on.
inline constexpr QLatin1StringView kSetupCodeAccepted{"setup.codeAccepted"};

// "yes" while the pharmacy pairing prompt is still due.
inline constexpr QLatin1StringView kOnboardingPairingPending{"onboarding.pairingPending"};

// The user name whose password reset the cloud granted; the empty text for none.
inline constexpr QLatin1StringView kAuthResetGranted{"auth.resetGranted"};
// When that reset was claimed, in milliseconds since the epoch: a claim lapses 15 minutes on.
inline constexpr QLatin1StringView kAuthResetGrantedAt{"auth.resetGrantedAt"};
// JSON array of the ids of password resets already applied on this computer; the heartbeat
// reports them to the cloud.
inline constexpr QLatin1StringView kAuthCollectedResets{"auth.collectedResets"};
// The runs of wrong passwords typed at this computer, by account (the sign-in throttle's
// savedNames text), so that a lock outlasts a restart.
inline constexpr QLatin1StringView kAuthDeskRefusals{"auth.deskRefusals"};

// The cloud's change cursor; when it was last stored is read with readStateAt.
inline constexpr QLatin1StringView kSyncCursor{"sync.cursor"};
// Pulled changes that failed to apply, how many did not fit, and the first failure.
inline constexpr QLatin1StringView kSyncQuarantine{"sync.quarantine"};
inline constexpr QLatin1StringView kSyncQuarantineLost{"sync.quarantine.lost"};
inline constexpr QLatin1StringView kSyncQuarantineReason{"sync.quarantine.reason"};

// One-off markers: the version for which refused outbox rows were reset, the dispense-mark
// repair, and the last pruning of diagnostic audit rows.
inline constexpr QLatin1StringView kOutboxRetriedRefusedFor{"outbox.retriedRefusedFor"};
inline constexpr QLatin1StringView kRepairDispenseMarksV1{"repair.dispenseMarks.v1"};
inline constexpr QLatin1StringView kAuditDiagnosticsPrunedAt{"audit.diagnostics.prunedAt"};

// The keys of a pending onboarding, deleted together when it is abandoned.
inline constexpr std::array kPendingSetup{kSetupPendingTenantId, kSetupPendingClinicName, kSetupPendingClinicCode,
                                          kSetupPendingEmail,    kSetupPendingRejoin,     kSetupCodeAccepted};

// Every key above, so that no two owners can pick the same name unnoticed.
inline constexpr std::array kAll{
    kClinicTenantId,
    kClinicCode,
    kClinicName,
    kLanPort,
    kDeviceSecret,
    kSessionSecret,
    kDeviceToken,
    kDeviceFingerprint,
    kDeviceRootSecret,
    kSetupPendingTenantId,
    kSetupPendingClinicName,
    kSetupPendingClinicCode,
    kSetupPendingEmail,
    kSetupPendingRejoin,
    kSetupCodeAccepted,
    kOnboardingPairingPending,
    kAuthResetGranted,
    kAuthResetGrantedAt,
    kAuthCollectedResets,
    kAuthDeskRefusals,
    kSyncCursor,
    kSyncQuarantine,
    kSyncQuarantineLost,
    kSyncQuarantineReason,
    kOutboxRetriedRefusedFor,
    kRepairDispenseMarksV1,
    kAuditDiagnosticsPrunedAt,
};

} // namespace qv::db::stateKeys
