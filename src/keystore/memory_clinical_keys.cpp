/*
 * Keeps credential entries in a hash and runs the ordinary entry-based key store over them; the
 * entry calls wait on nothing.
 */
#include "keystore/memory_clinical_keys.h"

namespace qv::keystore {

QCoro::Task<std::optional<QString>> MemoryCredentialEntries::readEntry(QString name) {
    const auto it = m_values.constFind(name);
    if (it == m_values.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> MemoryCredentialEntries::writeEntry(QString name, QString value) {
    m_values.insert(name, value);
    co_return;
}

QCoro::Task<void> MemoryCredentialEntries::deleteEntry(QString name) {
    m_values.remove(name);
    co_return;
}

MemoryClinicalKeyStore::MemoryClinicalKeyStore()
    : MemoryClinicalKeyStore(std::make_shared<MemoryCredentialEntries>()) {}

// The base copies the pointer before the move empties it, so memory() reaches the same entries the
// store uses.
MemoryClinicalKeyStore::MemoryClinicalKeyStore(std::shared_ptr<MemoryCredentialEntries> memory)
    : EntryClinicalKeyStore(memory)
    , m_memory(std::move(memory)) {}

} // namespace qv::keystore
