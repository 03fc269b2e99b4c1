#include "keystore/clinical_keys.h"

#include "security/codecs.h"

#include <QFuture>
#include <QPromise>
#include <QVariantMap>
#include <qcorofuture.h>
#include <qt6keychain/keychain.h>

#include <exception>

namespace qv::keystore {

namespace {

const QString kData = QStringLiteral("data");
const QString kIndex = QStringLiteral("index");

// Runs a keychain job to its end. The job may finish inside start() (a backend that
// fails at once), so the completion is connected before the job starts.
QCoro::Task<void> runJob(QKeychain::Job* job) {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    QObject::connect(job, &QKeychain::Job::finished, job, [promise] { promise->finish(); });
    job->start();
    co_await done;
}

template <typename JobType> std::unique_ptr<JobType> newJob(const QString& name) {
    auto job = std::make_unique<JobType>(KeychainEntries::kServiceName);
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(name);
    return job;
}

[[noreturn]] void throwJobError(const QKeychain::Job& job, const char* action, const QString& name) {
    throw CredentialStoreError(QStringLiteral("The credential store could not %1 \"%2\": %3")
                                   .arg(QLatin1String(action), name, job.errorString()),
                               job.error());
}

} // namespace

const QString KeychainEntries::kServiceName = QStringLiteral("quorvanta");

QCoro::Task<std::optional<QString>> KeychainEntries::readEntry(QString name) {
    const auto job = newJob<QKeychain::ReadPasswordJob>(name);
    co_await runJob(job.get());
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throwJobError(*job, "read", name);
    co_return job->textData();
}

QCoro::Task<void> KeychainEntries::writeEntry(QString name, QString value) {
    const auto job = newJob<QKeychain::WritePasswordJob>(name);
    job->setTextData(value);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError)
        throwJobError(*job, "write", name);
}

QCoro::Task<void> KeychainEntries::deleteEntry(QString name) {
    const auto job = newJob<QKeychain::DeletePasswordJob>(name);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throwJobError(*job, "delete", name);
}

QString clinicalEntryName(const QString& tenantId, const QString& label) {
    return QStringLiteral("quorvanta.clinical.") + tenantId + u'.' + label;
}

EntryClinicalKeyStore::EntryClinicalKeyStore(std::shared_ptr<CredentialEntries> entries)
    : m_entries(std::move(entries)) {}

QCoro::Task<std::optional<security::TenantKeys>> EntryClinicalKeyStore::read(QString tenantId) {
    const std::optional<QString> data = co_await m_entries->readEntry(clinicalEntryName(tenantId, kData));
    const std::optional<QString> index = co_await m_entries->readEntry(clinicalEntryName(tenantId, kIndex));
    if (!data || !index)
        co_return std::nullopt;
    co_return security::parseIssuedKeys(QVariantMap{{kData, *data}, {kIndex, *index}});
}

QCoro::Task<void> EntryClinicalKeyStore::write(QString tenantId, security::TenantKeys keys) {
    const QString dataName = clinicalEntryName(tenantId, kData);
    co_await m_entries->writeEntry(dataName, security::base64Encode(keys.dataKey()));
    std::exception_ptr failure;
    try {
        co_await m_entries->writeEntry(clinicalEntryName(tenantId, kIndex), security::base64Encode(keys.indexKey()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    try {
        co_await m_entries->deleteEntry(dataName);
    } catch (...) {
        // The caller needs the failure that stopped the write; the store is already
        // failing, so a second report would only hide it.
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> EntryClinicalKeyStore::forget(QString tenantId) {
    co_await m_entries->deleteEntry(clinicalEntryName(tenantId, kData));
    co_await m_entries->deleteEntry(clinicalEntryName(tenantId, kIndex));
}

SecureClinicalKeyStore::SecureClinicalKeyStore()
    : EntryClinicalKeyStore(std::make_shared<KeychainEntries>()) {}

} // namespace qv::keystore
