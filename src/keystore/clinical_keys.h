#pragma once

// The clinic's key pair kept across restarts in the operating system's credential store,
// never in the database or a plain file: two entries per clinic, each the standard base64
// of one key.

#include "domain/errors.h"
#include "security/field_crypto.h"

#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qv::keystore {

// The credential store itself failed (locked, unavailable, refused a write).
class CredentialStoreError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::CredentialStore> {
public:
    CredentialStoreError(const QString& message, int code)
        : std::runtime_error(message.toStdString())
        , m_code(code) {}
    QString message() const { return QString::fromUtf8(what()); }
    // The store's own error code (QKeychain::Error for the system store).
    int code() const { return m_code; }

private:
    int m_code;
};

// No credential store answered within the time limit (a session without one, or one that
// waits for a password prompt nobody sees), or there is no session bus to ask one. Its
// family is the timeout one; its message is the sentence for the staff.
class CredentialStoreSilentError : public CredentialStoreError {
public:
    static constexpr int kCode = -1;
    CredentialStoreSilentError();
    domain::ErrorKind errorKind() const noexcept override { return domain::ErrorKind::Timeout; }
};

// How long one call into a credential store may take.
inline constexpr std::chrono::milliseconds kCredentialStoreLimit{10'000};

// Named text values of the current user: what a credential store offers.
class CredentialEntries {
public:
    virtual ~CredentialEntries() = default;
    // Absent when there is no entry of that name.
    virtual QCoro::Task<std::optional<QString>> readEntry(QString name) = 0;
    // Replaces any earlier value.
    virtual QCoro::Task<void> writeEntry(QString name, QString value) = 0;
    // No error when there is no entry of that name.
    virtual QCoro::Task<void> deleteEntry(QString name) = 0;
};

// The operating system's credential store through QtKeychain, under one fixed service
// name. The insecure fallback (a plain settings file) stays off.
class KeychainEntries : public CredentialEntries {
public:
    static const QString kServiceName;

    QCoro::Task<std::optional<QString>> readEntry(QString name) override;
    QCoro::Task<void> writeEntry(QString name, QString value) override;
    QCoro::Task<void> deleteEntry(QString name) override;
};

// Where the keys of a clinic are kept. All operations run on the UI loop.
class ClinicalKeyStore {
public:
    virtual ~ClinicalKeyStore() = default;
    // The pair written last; absent when either entry is missing. Entries that are present
    // but unacceptable raise the ClinicalCryptoError of parseIssuedKeys unchanged.
    virtual QCoro::Task<std::optional<security::TenantKeys>> read(QString tenantId) = 0;
    virtual QCoro::Task<void> write(QString tenantId, security::TenantKeys keys) = 0;
    // Deletes both entries; deleting what is not there is no error.
    virtual QCoro::Task<void> forget(QString tenantId) = 0;
    // Writes an entry of its own, reads it back and deletes it: whether the store can keep
    // the keys now. A CredentialStoreError says why not.
    virtual QCoro::Task<void> probe() = 0;
};

// The entry that probe() writes and deletes again.
extern const QString kProbeEntryName;

// "quorvanta.clinical." + tenantId + "." + label, label "data" or "index"; the tenant id
// is used as it is.
QString clinicalEntryName(const QString& tenantId, const QString& label);

// The key pair as two entries of any credential store: the data entry first, then the
// index entry. Every call into the entries ends within `limit`; past it the call fails with
// CredentialStoreSilentError, and whatever the store answers later is dropped. A call that
// ran past its limit is waited for (up to the limit again) before the next call on the same
// entry is made; still running then, that next call fails the same way without being made,
// so a late answer never lands over a newer one.
class EntryClinicalKeyStore : public ClinicalKeyStore {
public:
    explicit EntryClinicalKeyStore(std::shared_ptr<CredentialEntries> entries,
                                   std::chrono::milliseconds limit = kCredentialStoreLimit);

    QCoro::Task<std::optional<security::TenantKeys>> read(QString tenantId) override;
    // When the index entry cannot be written after the data entry was, the data entry is
    // deleted again and the original failure passed on, so no later read finds a new data
    // key beside an old index key.
    QCoro::Task<void> write(QString tenantId, security::TenantKeys keys) override;
    QCoro::Task<void> forget(QString tenantId) override;
    QCoro::Task<void> probe() override;

private:
    QCoro::Task<std::optional<QString>> readEntry(QString name);
    QCoro::Task<void> writeEntry(QString name, QString value);
    QCoro::Task<void> deleteEntry(QString name);
    // Waits for the call on that entry that outlived its limit, if any.
    QCoro::Task<void> untilEntryFree(QString name);
    void keepIfUnfinished(const QString& name, QFuture<void> callEnded);

    std::shared_ptr<CredentialEntries> m_entries;
    std::chrono::milliseconds m_limit;
    // By entry name: the end of a call that outlived its limit and may still be running.
    QHash<QString, QFuture<void>> m_unfinished;
};

// The key store of the application: the operating system's credential store.
class SecureClinicalKeyStore : public EntryClinicalKeyStore {
public:
    explicit SecureClinicalKeyStore(std::chrono::milliseconds limit = kCredentialStoreLimit);
};

} // namespace qv::keystore
