#pragma once

// A clinic database with paired tablets, a pairing service, a counter over it, session
// tokens, and a stand-in for the pipeline's audit recorder that keeps events in memory,
// for the LAN tests.

#include "lan/http/pipeline.h"
#include "lan/lan_server.h"
#include "lan/pairing.h"
#include "security/tokens.h"
#include "services/reception/counter.h"

#include "services/clinic_fixture.h"
#include "support/test_support.h"

#include <memory>

namespace qv::test {

struct RecordedAudit {
    services::AuditContext context;
    services::AuditEvent event;
};

inline QCoro::Task<void> keepAudit(std::shared_ptr<QList<RecordedAudit>> rows, services::AuditContext context,
                                   services::AuditEvent event) {
    rows->append({std::move(context), std::move(event)});
    co_return;
}

// Inserts a tablet paired a second before `now` (revoked just before it when asked) and
// gives its device token.
inline QString pairTabletIn(db::ClinicDatabase& db, const QByteArray& deviceKey, const QString& id, const QString& name,
                            qint64 now, bool revoked = false) {
    const QString token = security::issueToken(deviceKey, id, now - 1000, 315'360'000'000LL);
    auto row = db::PairedDevicesCompanion::insert(
        {.id = id, .name = name, .tokenSha256 = lan::pairing::sha256Hex(token), .pairedAt = now - 1000});
    if (revoked)
        row.revokedAt = now - 10;
    qv::test::waitFor(db.insert(db.pairedDevices(), row));
    return token;
}

struct LanFixture {
    static constexpr qint64 kNow = 1'760'000'000'000;

    LateResultsHandedOver lateResults; // destroyed after the database
    TempFolder folder;
    db::ClinicDatabase db{folder.file(QStringLiteral("clinic.sqlite"))};
    QByteArray deviceKey = QByteArray(32, 'd');
    QByteArray sessionKey = QByteArray(32, 's');
    lan::PairingService pairing{db, deviceKey};
    std::shared_ptr<QList<RecordedAudit>> audits = std::make_shared<QList<RecordedAudit>>();
    sync::Clock clock = [] { return kNow; };
    services::ReceptionServices counter{services::ReceptionInputs{.db = &db,
                                                                  .keys = clinicKeys(),
                                                                  .tenantId = kTenant,
                                                                  .clinicCode = QStringLiteral("SUN"),
                                                                  .clinicName = QStringLiteral("Sunrise Clinic"),
                                                                  .enqueue = sync::Enqueue(db, clock),
                                                                  .clock = clock}};

    // Keeps an event in audits, as the pipeline's recorder.
    std::function<QCoro::Task<void>(services::AuditContext, services::AuditEvent)> recorder() {
        return [rows = audits](services::AuditContext context, services::AuditEvent event) {
            return keepAudit(rows, std::move(context), std::move(event));
        };
    }

    // Inserts a paired tablet and gives its device token.
    QString pairTablet(const QString& id, const QString& name, bool revoked = false) {
        return pairTabletIn(db, deviceKey, id, name, kNow, revoked);
    }

    QString sessionFor(const QString& userId) const {
        return security::issueToken(sessionKey, userId, kNow - 1000, 50'400'000);
    }

    // What a LAN server over this fixture on 127.0.0.1 is given.
    lan::LanServerInputs serverInputs() {
        lan::LanServerInputs inputs;
        inputs.db = &db;
        inputs.useReception(counter);
        inputs.pairing = &pairing;
        inputs.sessionKey = sessionKey;
        inputs.now = [] { return kNow; };
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        return inputs;
    }

    lan::AuditStageInputs auditInputs() {
        lan::AuditStageInputs inputs;
        lan::PairingService* p = &pairing;
        inputs.verifyDevice = [p](std::optional<QString> token, qint64 now) {
            return p->verify(std::move(token), now);
        };
        inputs.sessionKey = sessionKey;
        inputs.now = [] { return kNow; };
        inputs.recordEvent = recorder();
        return inputs;
    }
};

} // namespace qv::test
