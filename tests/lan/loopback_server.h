#pragma once

// A LAN server on 127.0.0.1 over a LanFixture, with staff accounts, one paired tablet and
// requests sent as that tablet with a signed-in user's session.

#include "lan/lan_server.h"

#include "lan_fixture.h"
#include "support/lan_client.h"

namespace qv::test {

struct LoopbackServer {
    LanFixture& fx;
    std::unique_ptr<lan::LanServer> server;
    QByteArray deviceHeader;

    // Pairs a tablet and starts the server; `adjust` may add inputs (services) first.
    explicit LoopbackServer(LanFixture& fixture, const std::function<void(lan::LanServerInputs&)>& adjust = {})
        : fx(fixture) {
        deviceHeader = "x-device-token: " + fx.pairTablet(QStringLiteral("tab-1"), QStringLiteral("Counter")).toUtf8();
        lan::LanServerInputs inputs;
        inputs.db = &fx.db;
        inputs.useReception(fx.counter);
        inputs.pairing = &fx.pairing;
        inputs.sessionKey = fx.sessionKey;
        inputs.keys = clinicKeys();
        inputs.now = [] { return LanFixture::kNow; };
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        if (adjust)
            adjust(inputs);
        server = std::make_unique<lan::LanServer>(std::move(inputs));
        server->start(0);
    }
    ~LoopbackServer() { server->stop(); }

    // An active account holding the roles (a JSON array of role words).
    void addUser(const QString& id, const QString& roles) {
        auto row = syncedRow<db::User>(id, std::nullopt);
        row.name = *security::sealField(clinicKeys(), QStringLiteral("Name of ") + id);
        row.username = id;
        row.passwordHash = QStringLiteral("x");
        row.roles = roles;
        row.granted = QStringLiteral("[]");
        row.revoked = QStringLiteral("[]");
        row.active = true;
        row.createdAt = 1;
        qv::test::waitFor(fx.db.insert(fx.db.users(), row));
    }

    // A bill of patient "p-1" paid in cash by "ph-1" just before now.
    void addPaidBill(const QString& id, qint64 totalPaise) {
        auto bill = syncedRow<db::Bill>(id, std::nullopt);
        bill.patientId = QStringLiteral("p-1");
        bill.billNumber = QStringLiteral("SUN-2025-0001");
        bill.year = 2025;
        bill.sequence = 1;
        bill.pharmacistUserId = QStringLiteral("ph-1");
        bill.subtotalPaise = totalPaise;
        bill.totalPaise = totalPaise;
        bill.amountSource = QStringLiteral("DOCTOR");
        bill.status = QStringLiteral("PAID");
        bill.paymentMode = QStringLiteral("CASH");
        bill.paidAt = LanFixture::kNow - 1000;
        bill.createdAt = LanFixture::kNow - 2000;
        qv::test::waitFor(fx.db.insert(fx.db.bills(), bill));
    }

    // The request as the paired tablet, signed in as userId.
    RawReply send(const QByteArray& method, const QByteArray& path, const QString& userId) {
        return exchangeAsync(
            server->port(),
            requestBytes(method, path, {deviceHeader, "Authorization: Bearer " + fx.sessionFor(userId).toUtf8()}));
    }
};

} // namespace qv::test
