#pragma once

// Onboarding of this computer: registering a new clinic or rejoining an
// existing one with the cloud, the e-mailed code, activation (the clinic's
// keys, the device token, the first account) and fetching lost keys again. All
// progress lives in device-state keys, so a half-finished registration survives
// a restart.

#include "db/database.h"
#include "db/device_state_store.h"
#include "domain/errors.h"
#include "keystore/clinical_keys.h"
#include "sync/api_client.h"
#include "sync/outbox.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

namespace qv::sync {

enum class SetupStage {
    fresh,        // nothing started
    awaitingCode, // a registration or rejoin waits for its e-mailed code
    done,         // this computer has a clinic identity
};

// A step refused; the message is a whole sentence shown to the user unchanged.
class ActivationError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Rule> {
public:
    explicit ActivationError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// A step refused for something nothing typed can mend: the credential store, a reply without what
// it must hold, this computer's own state. Its sentence says what to do instead.
class ActivationWayError : public ActivationError {
public:
    using ActivationError::ActivationError;
};

// The clinic a registration or rejoin is waiting on.
struct PendingClinic {
    QString code;
    QString email;
    QString name;

    bool operator==(const PendingClinic&) const = default;
};

// Every step throws ActivationError for what the user can correct, passes the
// cloud client's OfflineException and ApiException and the key parser's
// ClinicalCryptoError on unchanged, and throws MalformedReplyError for a reply
// value of the wrong type. The device token and root secret are stored, never
// logged or shown.
class SetupService {
public:
    // The store, the key store and the client must outlive the service.
    SetupService(db::ClinicDatabase& db, ApiClient& api, db::DeviceStateStore& state, keystore::ClinicalKeyStore& keys,
                 Clock clock);

    QCoro::Task<SetupStage> stage();
    // None unless the pending code, e-mail and name are all stored.
    QCoro::Task<std::optional<PendingClinic>> pending();
    // Whether the pending clinic is one this computer rejoins.
    QCoro::Task<bool> isRejoin();
    // Whether the cloud already accepted the pending clinic's code: activating or joining is
    // then finished without one (the code is ignored), after an interruption at any later
    // step.
    QCoro::Task<bool> codeAccepted();

    // Registers a new clinic and waits for its code. Refuses a clinic whose
    // e-mail already has one.
    QCoro::Task<void> registerClinic(QString clinicName, QString email);
    // Asks which clinic the e-mail belongs to and waits for its code; gives the
    // clinic's name.
    QCoro::Task<QString> rejoin(QString email);
    // Activates the registered clinic: its keys, the clinic row, the first
    // account (unless a live super-administrator exists), their outbox rows and
    // "setup.activated", the device token and the identity. Before the code goes to
    // the cloud the credential store must keep a probe entry; when it cannot, the
    // step stops with its sentence and the code unused.
    QCoro::Task<void> verifyAndActivate(QString password, QString username, QString code);
    // Activates this computer for the rejoined clinic; its rows arrive by sync.
    QCoro::Task<void> completeRejoin(QString code);
    // Fetches the clinic's keys (and a new device token) again for a set-up
    // computer.
    QCoro::Task<void> recoverKeys();
    // Forgets the pending registration or rejoin.
    QCoro::Task<void> abandon();
    // This computer's fingerprint, made once per database.
    QCoro::Task<QString> fingerprint();

private:
    struct Activation;
    // The key store's probe; its failure as an ActivationError whose sentence
    // ends with `after` (what that means for the step).
    QCoro::Task<void> checkKeyStore(QString after);
    // /verify (unless the cloud accepted the code before), then /activate; the
    // reply's keys parsed and its optional texts checked.
    QCoro::Task<Activation> verifyAndFetch(QString tenantId, std::optional<QString> code, QString missingKeysSentence);
    QCoro::Task<Activation> fetchKeys(QString tenantId, QString missingKeysSentence);
    // Stores the device token and root secret the activation holds as text.
    QCoro::Task<void> storeDeviceCredentials(Activation activation);

    db::ClinicDatabase& m_db;
    ApiClient& m_api;
    db::DeviceStateStore& m_state;
    keystore::ClinicalKeyStore& m_keys;
    Clock m_clock;
    Enqueue m_enqueue;
};

} // namespace qv::sync
