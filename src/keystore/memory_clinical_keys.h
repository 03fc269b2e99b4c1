#pragma once

// A key store held in memory, for tests of the layers that use the clinic's keys. It keeps
// the same entries, in the same text form, as the credential store would.

#include "keystore/clinical_keys.h"

#include <QHash>

namespace qv::keystore {

// Named text values in a hash; nothing outlives the object.
class MemoryCredentialEntries : public CredentialEntries {
public:
    QCoro::Task<std::optional<QString>> readEntry(QString name) override;
    QCoro::Task<void> writeEntry(QString name, QString value) override;
    QCoro::Task<void> deleteEntry(QString name) override;

    // Every entry by name, for a test to inspect or damage.
    QHash<QString, QString>& values() { return m_values; }

private:
    QHash<QString, QString> m_values;
};

class MemoryClinicalKeyStore : public EntryClinicalKeyStore {
public:
    MemoryClinicalKeyStore();
    MemoryCredentialEntries& memory() const { return *m_memory; }

private:
    MemoryClinicalKeyStore(std::shared_ptr<MemoryCredentialEntries> memory);
    std::shared_ptr<MemoryCredentialEntries> m_memory;
};

} // namespace qv::keystore
