#pragma once

// A LAN server listening on 127.0.0.1 over the LAN fixture's clinic file, with a clock the
// test moves, staff accounts and paired tablets, and raw HTTP clients that call it from
// other threads while the test's event loop serves.

#include "lan/lan_server.h"

#include "lan_fixture.h"
#include "support/lan_client.h"

#include <QJsonDocument>
#include <QtConcurrent>

namespace qv::test {

struct ServedLan : LanFixture {
    std::shared_ptr<qint64> clock = std::make_shared<qint64>(kNow);
    std::unique_ptr<lan::LanServer> server;

    // Stops the server and lets the work it started without waiting (device touches, audit
    // rows) end before the services it uses go.
    ~ServedLan() {
        if (server)
            server->stop();
        qv::test::waitFor(db.count(db.users()));
        server.reset();
    }

    // Starts a server on a free loopback port; adjust may change the inputs first.
    void serve(const std::function<void(lan::LanServerInputs&)>& adjust = {}) {
        lan::LanServerInputs inputs;
        inputs.db = &db;
        inputs.useReception(counter);
        inputs.pairing = &pairing;
        inputs.sessionKey = sessionKey;
        inputs.now = [c = clock] { return *c; };
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        if (adjust)
            adjust(inputs);
        server = std::make_unique<lan::LanServer>(std::move(inputs));
        server->start(0);
    }

    void addUser(const QString& id, const QString& roles = QStringLiteral("[\"PHARMACIST\"]")) {
        auto row = db::UsersCompanion::insert({.tenantId = kTenant,
                                               .updatedAt = 1,
                                               .id = id,
                                               .name = *security::sealField(clinicKeys(), id),
                                               .username = id,
                                               .passwordHash = QStringLiteral("x"),
                                               .createdAt = 1});
        row.roles = roles;
        qv::test::waitFor(db.insert(db.users(), row));
    }

    // A tablet's header lines: its device token (none when empty) and a session of the user
    // (none when empty).
    QList<QByteArray> headers(const QString& deviceToken, const QString& userId = {}) const {
        QList<QByteArray> lines;
        if (!deviceToken.isEmpty())
            lines.append("x-device-token: " + deviceToken.toUtf8());
        if (!userId.isEmpty())
            lines.append("authorization: Bearer " + sessionFor(userId).toUtf8());
        return lines;
    }

    // Sends the request from another thread; the caller's event loop must run until it ends.
    QFuture<RawReply> callLater(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& lines,
                                const QJsonObject& body = {}, int timeoutMs = 10000) const {
        const QByteArray bytes =
            requestBytes(method, path, lines, body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson());
        const int port = server->port();
        return QtConcurrent::run([=] { return exchange(port, bytes, timeoutMs); });
    }
    RawReply call(const QByteArray& method, const QByteArray& path, const QList<QByteArray>& lines,
                  const QJsonObject& body = {}) const {
        return qv::test::waitFor(callLater(method, path, lines, body), 20000);
    }

    static QJsonObject jsonOf(const RawReply& reply) { return QJsonDocument::fromJson(reply.body).object(); }
    static QJsonArray listOf(const RawReply& reply) { return QJsonDocument::fromJson(reply.body).array(); }

    // Audit rows of an action (every action when empty) as {action, at, actor, device,
    // entity, entityId, note}, nulls as absent members, in writing order.
    QList<QJsonObject> auditRows(const QString& action = {}) {
        QString sql = QStringLiteral("SELECT action, at, actor_user_id, device, entity, entity_id, note "
                                     "FROM clinical_audit_logs");
        db::DbValues args;
        if (!action.isEmpty()) {
            sql += QStringLiteral(" WHERE action = ?");
            args.append(action);
        }
        sql += QStringLiteral(" ORDER BY rowid");
        QList<QJsonObject> rows;
        for (const db::ResultRow& row : qv::test::waitFor(db.rawSelect(sql, args))) {
            QJsonObject object;
            const QList<QPair<const char*, const char*>> names{{"action", "action"},      {"actor_user_id", "actor"},
                                                               {"device", "device"},      {"entity", "entity"},
                                                               {"entity_id", "entityId"}, {"note", "note"}};
            for (const auto& [column, member] : names) {
                const db::DbValue& value = row.value(QString::fromLatin1(column));
                if (!db::isNull(value))
                    object.insert(QLatin1String(member), std::get<QString>(value));
            }
            object.insert(QStringLiteral("at"), std::get<qint64>(row.value(QStringLiteral("at"))));
            rows.append(object);
        }
        return rows;
    }
};

} // namespace qv::test
