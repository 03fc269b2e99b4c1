#include "lan/pairing.h"

#include "security/tokens.h"

#include <QCryptographicHash>

namespace qv::lan {

QString pairing::sha256Hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

PairingService::PairingService(db::ClinicDatabase& db, QByteArray deviceKey)
    : m_db(db)
    , m_deviceKey(std::move(deviceKey)) {}

QCoro::Task<std::optional<db::PairedDevice>> PairingService::rowForToken(QString token) {
    auto& table = m_db.pairedDevices();
    co_return co_await m_db.selectOptional(table, db::Query(table.tokenSha256.eq(pairing::sha256Hex(token)), {}, 1));
}

QCoro::Task<std::optional<db::PairedDevice>> PairingService::verify(std::optional<QString> token, qint64 now) {
    if (!token || token->isEmpty())
        co_return std::nullopt;
    try {
        security::verifyToken(m_deviceKey, *token, now);
    } catch (const security::TokenInvalidError&) {
        co_return std::nullopt;
    }
    auto row = co_await rowForToken(*token);
    if (!row || row->revokedAt)
        co_return std::nullopt;
    co_return row;
}

QCoro::Task<bool> PairingService::wasRevoked(std::optional<QString> token) {
    if (!token || token->isEmpty())
        co_return false;
    const auto row = co_await rowForToken(*token);
    co_return row && row->revokedAt.has_value();
}

QCoro::Task<void> PairingService::pair(QString code) {
    Q_UNUSED(code);
    throw PairingError(QStringLiteral("PAIRING_REFUSED"),
                       QStringLiteral("That code did not work. Ask the clinic to show a new one."));
    co_return;
}

} // namespace qv::lan
