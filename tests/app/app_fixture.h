#pragma once

// A clinic file in a temporary folder, a fake scheduler, a key store in memory and the
// environment the composition root is opened with, for the tests of the application core.

#include "app/doctor_services.h"
#include "async/scheduler.h"
#include "db/database.h"
#include "db/device_state_store.h"
#include "keystore/memory_clinical_keys.h"
#include "services/clinic_fixture.h"
#include "support/test_support.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

#include <memory>

namespace qv::test {

inline const db::ClinicIdentity kClinic{QStringLiteral("tenant-1"), QStringLiteral("SUN"),
                                        QStringLiteral("Sunrise Family Clinic")};

struct AppFixture {
    TempFolder folder;
    db::ClinicDatabase db{folder.file(QStringLiteral("clinic.sqlite"))};
    async::FakeScheduler scheduler;
    QNetworkAccessManager network;
    std::shared_ptr<keystore::MemoryClinicalKeyStore> keyStore = std::make_shared<keystore::MemoryClinicalKeyStore>();
    // The store the composition is given in place of keyStore, when set (one over it, say).
    std::shared_ptr<keystore::ClinicalKeyStore> keyStoreInUse;
    // Nothing listens there: a test that needs the cloud starts the stand-in and sets it.
    QString cloudUrl = QStringLiteral("http://127.0.0.1:9");
    QString hostName = QStringLiteral("Reception PC");

    app::DoctorEnvironment environment() {
        app::DoctorEnvironment environment;
        environment.scheduler = &scheduler;
        environment.keyStore = keyStoreInUse ? keyStoreInUse : keyStore;
        environment.cloudUrl = cloudUrl;
        environment.network = &network;
        environment.hostName = hostName;
        environment.receiptsFolder = folder.file(QStringLiteral("receipts"));
        environment.lanAddress = QHostAddress(QHostAddress::LocalHost);
        environment.mdns = false;
        return environment;
    }

    // A reply still on the wire when the network goes is never answered, and the frames of
    // the calls awaiting it leak: a composition is dropped only once its cloud calls landed.
    void settleNetwork() {
        (void)QTest::qWaitFor([this] { return network.findChildren<QNetworkReply*>().isEmpty(); }, 15000);
    }

    std::unique_ptr<app::DoctorServices> open() {
        return qv::test::waitFor(app::DoctorServices::open(db, environment()));
    }

    void saveIdentity(const db::ClinicIdentity& identity = kClinic) {
        db::DeviceStateStore store(db, [] { return qint64(1); });
        qv::test::waitFor(store.saveIdentity(identity));
    }
    void storeKeys() { qv::test::waitFor(keyStore->write(kClinic.tenantId, clinicKeys())); }
    // A clinic that opens ready.
    void makeReady() {
        saveIdentity();
        storeKeys();
    }

    void writeState(QLatin1StringView key, const QString& value, qint64 at = 1) {
        qv::test::waitFor(db.writeState(QString(key), value, at));
    }
    std::optional<QString> readState(QLatin1StringView key) { return qv::test::waitFor(db.readState(QString(key))); }

    // One outbox row; a refused one carries the cloud's refusal.
    void queueChange(const QString& entityId, std::optional<QString> refusal = std::nullopt, qint64 attempts = 0) {
        auto row = db::OutboxCompanion::insert(
            {.entity = "patient", .entityId = entityId, .payload = "{}", .updatedAt = 5, .queuedAt = 5});
        row.attempts = attempts;
        row.lastError = refusal;
        qv::test::waitFor(db.insert(db.outbox(), row));
    }
    QList<db::OutboxData> outbox() {
        return qv::test::waitFor(db.select(db.outbox(), db::Query({}, QList<db::OrderTerm>{db.outbox().id.asc()})));
    }
    QList<db::ClinicalAuditLog> auditRows() { return qv::test::waitFor(db.select(db.clinicalAuditLogs())); }
};

// A patient row as the cloud sends it in a pull page, its sealed columns opaque.
inline QJsonObject patientChange(const QString& id) {
    const QJsonObject row{{"tenantId", "tenant-1"},    {"sequence", 1},
                          {"patientCode", "QV-" + id}, {"mobile", QJsonObject{{"$b64", "AAE="}}},
                          {"mobileBi", "bi-" + id},    {"name", QJsonObject{{"$b64", "AAE="}}},
                          {"source", "CLOUD"},         {"createdAt", 1}};
    return QJsonObject{{"entity", "patient"}, {"id", id}, {"updatedAt", 10}, {"row", row}};
}

} // namespace qv::test
