/*
 * Turns the text rows of the device-state table into typed settings. Stored text is not taken on
 * faith: the port and the secrets go through strict parsers, and what they reject gives way to the
 * default port or a newly made secret. Keys are read and written one await at a time, so an
 * operation over several keys can stop between them.
 */
#include "db/device_state_store.h"

#include "db/state_keys.h"

#include <QRandomGenerator>

#include <array>

namespace qv::db {

DeviceStateStore::DeviceStateStore(ClinicDatabase& db, std::function<qint64()> clock)
    : m_db(db)
    , m_clock(std::move(clock)) {}

QCoro::Task<std::optional<ClinicIdentity>> DeviceStateStore::identity() {
    const std::optional<QString> tenantId = co_await m_db.readState(stateKeys::kClinicTenantId);
    const std::optional<QString> code = co_await m_db.readState(stateKeys::kClinicCode);
    const std::optional<QString> name = co_await m_db.readState(stateKeys::kClinicName);
    // A first save that stopped after one or two writes therefore reads as no identity.
    if (!tenantId || !code || !name)
        co_return std::nullopt;
    co_return ClinicIdentity{*tenantId, *code, *name};
}

QCoro::Task<void> DeviceStateStore::saveIdentity(ClinicIdentity identity) {
    co_await m_db.writeState(stateKeys::kClinicTenantId, identity.tenantId, m_clock());
    co_await m_db.writeState(stateKeys::kClinicCode, identity.code, m_clock());
    co_await m_db.writeState(stateKeys::kClinicName, identity.name, m_clock());
}

QCoro::Task<void> DeviceStateStore::forgetIdentity() {
    co_await m_db.clearState(stateKeys::kClinicTenantId);
    co_await m_db.clearState(stateKeys::kClinicCode);
    co_await m_db.clearState(stateKeys::kClinicName);
}

std::optional<int> parseLanPort(const QString& text) {
    // Five digits are enough for 65535, and the cap keeps the sum below at 99999 or less, so it
    // cannot overflow.
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    int port = 0;
    for (const QChar c : text) {
        // Signs, spaces and the digits of other scripts all fail here.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // "8443" grows as 8, 84, 844, 8443; leading zeros are accepted, so "00080" gives 80.
        port = port * 10 + (c.unicode() - u'0');
    }
    if (port > 65535)
        return std::nullopt;
    return port;
}

QCoro::Task<int> DeviceStateStore::lanPort() {
    const std::optional<QString> stored = co_await m_db.readState(stateKeys::kLanPort);
    const std::optional<int> port = stored ? parseLanPort(*stored) : std::nullopt;
    co_return port.value_or(kDefaultLanPort);
}

QCoro::Task<void> DeviceStateStore::saveLanPort(int port) {
    co_await m_db.writeState(stateKeys::kLanPort, QString::number(port), m_clock());
}

std::optional<QByteArray> parseSecret(const QString& text) {
    // 32 bytes take 44 characters with one "=" of padding; the round trip rules out
    // non-canonical last characters.
    if (text.size() != 44)
        return std::nullopt;
    const QByteArray latin = text.toLatin1();
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(latin, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // The size check is needed besides the 44 characters: without padding they decode to 33 bytes,
    // with "==" to 31.
    if (!decoded || decoded.decoded.size() != DeviceStateStore::kSecretBytes || decoded.decoded.toBase64() != latin)
        return std::nullopt;
    return decoded.decoded;
}

QCoro::Task<QByteArray> DeviceStateStore::secret(QString key) {
    const std::optional<QString> stored = co_await m_db.readState(key);
    if (stored) {
        if (std::optional<QByteArray> bytes = parseSecret(*stored))
            co_return *bytes;
    }
    // The generator fills whole 32-bit words, here 32 / 4 = 8, so kSecretBytes must stay a
    // multiple of 4.
    std::array<quint32, kSecretBytes / 4> words;
    QRandomGenerator::system()->generate(words.begin(), words.end());
    const QByteArray fresh(reinterpret_cast<const char*>(words.data()), kSecretBytes);
    // Stored before it is returned, so that a later call with this key finds the same bytes.
    co_await m_db.writeState(key, QString::fromLatin1(fresh.toBase64()), m_clock());
    co_return fresh;
}

} // namespace qv::db
