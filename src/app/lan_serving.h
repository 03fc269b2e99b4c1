#pragma once

// The LAN side of the clinic computer: the server the tablets talk to, its mDNS
// announcement, and the pairing operations behind the pairing screen and the settings. Built
// in every outcome of the composition; the server starts only for a ready clinic.

#include "async/owned_task.h"
#include "db/device_state_store.h"
#include "db/tables.h"
#include "domain/clock.h"
#include "domain/errors.h"
#include "domain/permissions.h"
#include "screens/pair_pharmacy_screen.h"
#include "security/field_crypto.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

namespace qv::db {
class ClinicDatabase;
}

namespace qv::lan {
class LanHost;
class LanServer;
class MdnsResponder;
class PairingService;
} // namespace qv::lan

namespace qv::services {
struct ReceptionServices;
class LocalAuth;
class ReceiptService;
class SettingsService;
class StaffService;
} // namespace qv::services

namespace qv::sync {
class ApiClient;
}

namespace qv::app {

class SyncSchedule;

// The pairing code the desktop shows, and the device lists the pairing and settings screens
// take, in the screens' own types.
using ShowCloudCode = screens::PairingCode;
using PairedPharmacy = screens::PairedPharmacy;
using AnnouncedPharmacy = screens::AnnouncedPharmacy;

// A counter paired through the internet, as the cloud lists it.
struct InternetDevice {
    QString id;
    QString name;
    qint64 pairedAt = 0; // ms since the epoch; 0 when the cloud gave none
    bool operator==(const InternetDevice&) const = default;
};

// A pairing code handed to a tablet, with the clinic it pairs with.
struct TabletPairingCode {
    QString code;
    QString tenantId;
};

// A desktop action the signed-in account may not take; message() is the sentence shown.
class NotAllowedError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Forbidden> {
public:
    explicit NotAllowedError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

class LanServing : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kCodeLifetimeMs = 600'000;

    // Every pointer outlives this object; the services are absent unless the clinic is ready.
    struct Inputs {
        // The composition's own handle.
        db::ClinicDatabase* db = nullptr;
        db::DeviceStateStore* device = nullptr;
        sync::ApiClient* cloud = nullptr;
        domain::Clock clock;
        // Where the claim relay reaches the cloud, without a trailing "/".
        QString cloudUrl;
        // Where the server listens, and whether the clinic is announced by mDNS.
        QHostAddress lanAddress{QHostAddress::AnyIPv4};
        bool mdns = true;
        std::optional<db::ClinicIdentity> identity;
        std::optional<security::TenantKeys> keys;
        services::ReceptionServices* reception = nullptr;
        lan::PairingService* pairing = nullptr;
        services::LocalAuth* auth = nullptr;
        services::StaffService* staff = nullptr;
        services::ReceiptService* receipts = nullptr;
        services::SettingsService* settings = nullptr;
        // Asked for a pass after each tablet's write; the tablet is not kept waiting for it.
        SyncSchedule* schedule = nullptr;
    };

    explicit LanServing(Inputs inputs, QObject* parent = nullptr);
    // The announcement ends first, then the server, then the claim bridge its routes use.
    ~LanServing() override;

    // Every operation below works for this object: one still waiting when it goes is ended
    // without resuming, and whoever awaits it gets async::RequestCut.

    // Starts the LAN server and announces the clinic; nothing unless the clinic is ready.
    async::OwnedTask<void> serveCounter();
    // Stops the server, the claim bridge and the announcement for good (the computer is being
    // wiped) and forgets the cached pairing code; nothing starts again afterwards. Requests
    // under way are cut.
    async::OwnedTask<void> stop();
    // Frees the clinic's port and name for the composition that replaces this one (a
    // reopen): the server stops listening and the announcement ends, while the requests the
    // server already began are still answered. Nothing starts again afterwards.
    async::OwnedTask<void> handOver();

    // Without a bound port the LAN features are absent: no addresses, no tablets.
    lan::LanServer* lan() const;
    lan::MdnsResponder* mdns() const;
    // The port the LAN server listens on; none while it does not run.
    std::optional<int> lanPort() const;
    // The internet pairing code: the cached one while it is fresh and not handed to a
    // tablet, else a new one from the cloud. Never fails: no code comes with a reason.
    async::OwnedTask<ShowCloudCode> cloudCode(bool forceNew = false);
    // cloudCode, marked as handed out so that the next request fetches another.
    async::OwnedTask<std::optional<TabletPairingCode>> cloudCodeForPairedTablet();
    // Every paired-device row, revoked ones included; empty without a pairing service.
    QCoro::Task<QList<db::PairedDevice>> pairedDevices();
    // The counters paired through the internet; empty on any failure.
    async::OwnedTask<QList<InternetDevice>> internetDevices();
    // The unrevoked LAN devices, then the internet-paired counters.
    async::OwnedTask<QList<PairedPharmacy>> pharmaciesPaired();
    // Tablets asking to be paired in the last 15 minutes, newest first.
    QList<AnnouncedPharmacy> announcedPharmacies();
    // "address:port" for each address the clinic is announced on; empty without a LAN server.
    QCoro::Task<QStringList> lanAddresses();
    // Revokes a paired device for the acting user, whose live, active row must hold
    // manage-clinic-settings when this runs (NotAllowedError otherwise); recorded as
    // "device.revoked". Pairing failures reach the caller.
    async::OwnedTask<void> revokeDevice(QString deviceId, QString actorUserId);
    // Whether the account's live, active row holds the permission now.
    QCoro::Task<bool> mayNow(QString userId, domain::Permission permission);

private:
    std::optional<QString> tenantId() const;

    Inputs m;
    bool m_stopped = false;

    // The last internet pairing code fetched.
    struct CachedCode {
        QString code;
        qint64 expiresAt = 0;
        bool used = false; // handed to a tablet
    };
    std::optional<CachedCode> m_cachedCode;

    // The server, its claim bridge and the announcement; none unless serving.
    std::unique_ptr<lan::LanHost> m_host;
};

} // namespace qv::app
