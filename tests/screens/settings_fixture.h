/*
 * Gives a settings screen what it asks for, with answers from a database and a cloud that the test
 * controls. A test builds a SettingsClinic, puts users, tablets and cloud answers into it, and
 * passes the Inputs from inputsFor to the screen. The callbacks in those Inputs run the free
 * coroutines above the struct, which read or change rows or call the cloud through the client. The
 * services and the revoke callback take their time from one fake clock. The clinic has to outlive
 * the screen and any running call, because the Inputs point into it.
 */
#pragma once

// The settings tab's screens over real services: a clinic database in a temporary folder
// with the settings service and the paired tablets' rows, the stand-in cloud on loopback for
// internet pairing, WhatsApp and deletion, and a window with its navigator on a fake
// scheduler. The callbacks are what the workspace hands the screens, written here over those
// services and rows.

#include "screen_fixture.h"
#include "screens/settings_screen.h"
#include "services/settings_service.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"
#include "sync/api_client.h"
#include "sync/outbox.h"
#include "sync/synced_write.h"

#include <QJsonArray>

#include <memory>

namespace qv::test {

// User rows, the settings service and the cloud calls share this tenant id; a row added under
// another tenant would not belong to the clinic the service is built for.
inline const QString kSettingsTenant = QStringLiteral("t1");
inline const QString kDeviceToken = QStringLiteral("device-token-1");
// Role lists are JSON arrays kept as text, in the form the roles column of a user row takes.
inline const QString kSuperRoles = QStringLiteral("[\"SUPER_ADMIN\",\"DOCTOR\"]");
inline const QString kDoctorRoles = QStringLiteral("[\"DOCTOR\"]");

// The tablets paired on the local Wi-Fi are the paired_devices rows, revoked ones included.
inline QCoro::Task<std::optional<QList<screens::LanDevice>>> lanDevicesIn(db::ClinicDatabase* database) {
    const QList<db::PairedDevice> rows = co_await database->select(database->pairedDevices());
    QList<screens::LanDevice> devices;
    // Revoked rows are kept in the list with their flag set: a row with any revokedAt gives true,
    // a row without one gives false.
    for (const db::PairedDevice& row : rows)
        devices.append({.address = row.lastAddress,
                        .id = row.id,
                        .lastSeenAt = row.lastSeenAt,
                        .name = row.name,
                        .pairedAt = row.pairedAt,
                        .platform = row.platform,
                        .revoked = row.revokedAt.has_value()});
    co_return devices;
}

// The cloud's counters; an empty list when the cloud cannot be asked.
inline QCoro::Task<std::optional<QList<screens::InternetDevice>>> internetVia(sync::ApiClient* client,
                                                                              std::shared_ptr<int> inFlight) {
    ++*inFlight;
    // A shared_ptr made with a deleter runs it even for a null pointer, so the count goes down on
    // each way out of the coroutine, the caught failure included. The lambda holds its own share
    // of the counter.
    const std::shared_ptr<void> done(nullptr, [inFlight](void*) { --*inFlight; });
    QList<screens::InternetDevice> devices;
    try {
        const QJsonObject reply = co_await client->pairedCounters({kSettingsTenant, kDeviceToken});
        // A reply without a "devices" array gives an empty array here, so the loop does not run
        // and the result is an empty list.
        for (const QJsonValue& value : reply.value(QStringLiteral("devices")).toArray()) {
            const QJsonObject d = value.toObject();
            // An entry that is not an object, or whose id is missing or not a string, is left out,
            // since revoking goes by id.
            if (!d.value(QStringLiteral("id")).isString())
                continue;
            devices.append({d.value(QStringLiteral("id")).toString(),
                            d.value(QStringLiteral("name")).toString(QStringLiteral("Pharmacy counter")),
                            static_cast<qint64>(d.value(QStringLiteral("pairedAt")).toDouble(0))});
        }
    } catch (...) {
        // This fills the optional with an empty list; it does not return nullopt.
        co_return QList<screens::InternetDevice>();
    }
    co_return devices;
}

// Turns the cloud's reply into a code with its expiry, or into a sentence with no code and expiry
// 0. No failure of the call gets out as an exception.
inline QCoro::Task<screens::PairingCode> cloudCodeVia(sync::ApiClient* client, std::shared_ptr<QList<bool>> asked,
                                                      std::shared_ptr<int> inFlight, bool forceNew) {
    // Noted before the call is made, so a request that later fails is recorded too. The flag goes
    // only into this record and is not passed to the client.
    asked->append(forceNew);
    ++*inFlight;
    const std::shared_ptr<void> done(nullptr, [inFlight](void*) { --*inFlight; });
    try {
        const QJsonObject reply = co_await client->showPairingCode({kSettingsTenant, kDeviceToken});
        if (!reply.value(QStringLiteral("code")).isString())
            co_return screens::PairingCode{std::nullopt, 0, QStringLiteral("Vostrel did not send a code.")};
        co_return screens::PairingCode{reply.value(QStringLiteral("code")).toString(),
                                       static_cast<qint64>(reply.value(QStringLiteral("expiresAt")).toDouble()),
                                       std::nullopt};
    } catch (...) {
        co_return screens::PairingCode{std::nullopt, 0, QStringLiteral("Could not reach Vostrel to create a code.")};
    }
}

// Revoking a tablet marks its row revoked at now; the row stays.
inline QCoro::Task<void> revokeIn(db::ClinicDatabase* database, QString deviceId, qint64 now) {
    // The device id is a by-value parameter, so the coroutine's frame keeps it alive while the
    // update is awaited.
    auto& table = database->pairedDevices();
    db::PairedDevicesCompanion change;
    change.revokedAt = std::optional<qint64>(now);
    co_await database->update(table, change, table.id.eq(deviceId));
}

// Members are built from top to bottom and destroyed in reverse, so the order matters: the folder
// comes before the database file in it, the database before the services that use it, and the
// cloud before the client that needs its address.
struct SettingsClinic {
    TempFolder folder;
    db::ClinicDatabase db{folder.file(QStringLiteral("clinic.sqlite"))};
    std::unique_ptr<async::FakeScheduler> clock = std::make_unique<async::FakeScheduler>();
    // The clock function holds this fixture's address, and the services are given it too, so a
    // SettingsClinic must stay where it was built.
    sync::Clock now = [this] { return clock->now(); };
    sync::SyncedWrite writes{db, sync::Enqueue(db, now), now};
    services::SettingsService settings{db, kSettingsTenant, writes, now};
    FakeCloud cloud;
    sync::ApiClient client{cloud.baseUrl()};
    std::shared_ptr<QList<bool>> codeRequests = std::make_shared<QList<bool>>();
    // Calls to the cloud under way: a test waits for none before the client goes.
    std::shared_ptr<int> cloudCalls = std::make_shared<int>(0);

    SettingsClinic() { useTestPaths(); }

    // The id doubles as the username. The user is read back after the insert, so the caller gets
    // the row the database holds, ready for inputsFor.
    db::User addUser(const QString& id, const QString& roles, const QString& granted = QStringLiteral("[]"),
                     const QString& revoked = QStringLiteral("[]")) {
        db::UsersCompanion user = db::UsersCompanion::insert({.tenantId = kSettingsTenant,
                                                              .updatedAt = 1,
                                                              .id = id,
                                                              .name = QByteArray("sealed"),
                                                              .username = id,
                                                              .passwordHash = QStringLiteral("h"),
                                                              .createdAt = 1});
        user.roles = roles;
        user.granted = granted;
        user.revoked = revoked;
        qv::test::waitFor(db.insert(db.users(), user));
        return qv::test::waitFor(db.selectOne(db.users(), db::Query(db.users().id.eq(id))));
    }
    // Replaces the whole revoked list rather than adding to it. A User value read earlier keeps
    // its old list, so rights worked out from that value do not change.
    void revokeRight(const QString& userId) {
        db::UsersCompanion change;
        change.revoked = QStringLiteral("[\"MANAGE_CLINIC_SETTINGS\"]");
        qv::test::waitFor(db.update(db.users(), change, db.users().id.eq(userId)));
    }

    struct DeviceShape {
        QString id;
        QString name;
        qint64 pairedAt = 0;
        std::optional<qint64> lastSeenAt{};
        std::optional<QString> platform{};
        std::optional<QString> address{};
        std::optional<qint64> revokedAt{};
    };
    void addLanDevice(const DeviceShape& d) {
        // The token hash is made from the id, so "tab-1" gets "sha-tab-1" and tablets with
        // different ids get different hashes.
        db::PairedDevicesCompanion row = db::PairedDevicesCompanion::insert(
            {.id = d.id, .name = d.name, .tokenSha256 = QStringLiteral("sha-") + d.id, .pairedAt = d.pairedAt});
        row.platform = d.platform;
        row.lastAddress = d.address;
        row.lastSeenAt = d.lastSeenAt;
        row.revokedAt = d.revokedAt;
        qv::test::waitFor(db.insert(db.pairedDevices(), row));
    }
    void setInternetDevices(const QJsonArray& devices) {
        // The list is wrapped under "devices", the key internetVia looks up.
        cloud.answer("GET", "/pairing/devices", CloudAnswer::json(QJsonObject{{"devices", devices}}));
    }

    // What the workspace hands the screen for this account.
    screens::SettingsScreen::Inputs inputsFor(const db::User& user) {
        screens::SettingsScreen::Inputs in;
        in.onOpenAuditLog = [] {};
        in.settings = &settings;
        in.context = qv::services::AuditContext{.actorUserId = user.id, .device = std::nullopt};
        // Rights are worked out once, from the row passed in; a later change in the database does
        // not reach these Inputs.
        in.rights = screens::settingsRightsFor(user);
        in.clinicName = QStringLiteral("Asha Family Clinic");
        in.clinicCode = QStringLiteral("ASHA42");
        // This lambda and the device ones below are plain functions that start a coroutine with
        // its arguments copied in, so the running task does not depend on the lambda's captures
        // staying alive.
        in.cloudCode = [this](bool forceNew) { return cloudCodeVia(&client, codeRequests, cloudCalls, forceNew); };
        in.lanAddresses = []() -> QCoro::Task<std::optional<QStringList>> {
            co_return QStringList{QStringLiteral("192.168.1.20:8080")};
        };
        in.lanDevices = [this] { return lanDevicesIn(&db); };
        in.internetDevices = [this] { return internetVia(&client, cloudCalls); };
        // The time is read when the callback runs, so a test can move the clock first and find
        // that time in the row.
        in.revokeDevice = [this](QString id) { return revokeIn(&db, std::move(id), clock->now()); };
        in.syncNow = []() -> QCoro::Task<void> { co_return; };
        return in;
    }
};

} // namespace qv::test
