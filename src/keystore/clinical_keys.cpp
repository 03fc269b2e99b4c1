#include "keystore/clinical_keys.h"

#include "domain/error_log.h"

#include "security/codecs.h"

#include <QFuture>
#include <QLoggingCategory>
#include <QPromise>
#include <QRandomGenerator>
#include <QTimer>
#include <QVariantMap>
#include <qcorofuture.h>
#include <qt6keychain/keychain.h>

#include <array>
#include <coroutine>
#include <exception>
#include <utility>

namespace qv::keystore {

namespace {

Q_LOGGING_CATEGORY(lcKeystore, "qv.keystore", QtInfoMsg)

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
    // No session bus to ask (none set, or none that could be started): no store can answer,
    // as when one never does.
    if (job.error() == QKeychain::NoBackendAvailable || job.errorString().contains(QLatin1String("D-Bus")) ||
        job.errorString().contains(QLatin1String("dbus-launch")))
        throw CredentialStoreSilentError();
    throw CredentialStoreError(QStringLiteral("The credential store could not %1 \"%2\": %3")
                                   .arg(QLatin1String(action), name, job.errorString()),
                               job.error());
}

// What a call that answers nothing gives back once it has ended.
struct Done {};

// One call into a credential store racing its time limit. The call and the timer both hold
// the race; the first to settle it resumes the waiter, and the other finds it settled.
template <typename T> struct Race {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiter;
    QTimer limit;
    // Finished when the call itself has ended, also long after the limit settled the race.
    QPromise<void> callEnded;

    void settle() {
        if (done)
            return;
        done = true;
        limit.stop();
        if (waiter)
            std::exchange(waiter, {}).resume();
    }
};

template <typename T> struct RaceAwait {
    std::shared_ptr<Race<T>> race;
    bool await_ready() const noexcept { return race->done; }
    void await_suspend(std::coroutine_handle<> handle) const { race->waiter = handle; }
    void await_resume() const noexcept {}
};

// Awaits the call and settles the race with its outcome; an outcome after the limit is
// dropped. The entries stay alive while their call runs.
template <typename T>
QCoro::Task<void> settleWith(QCoro::Task<T> call, std::shared_ptr<CredentialEntries> entries,
                             std::shared_ptr<Race<T>> race) {
    try {
        if constexpr (std::is_same_v<T, Done>) {
            co_await std::move(call);
        } else {
            T value = co_await std::move(call);
            if (!race->done)
                race->value.emplace(std::move(value));
        }
    } catch (...) {
        if (!race->done)
            race->error = std::current_exception();
    }
    entries.reset();
    race->callEnded.finish();
    race->settle();
}

template <typename T>
std::shared_ptr<Race<T>> startRace(QCoro::Task<T> call, std::shared_ptr<CredentialEntries> entries,
                                   std::chrono::milliseconds limit) {
    auto race = std::make_shared<Race<T>>();
    race->callEnded.start();
    race->limit.setSingleShot(true);
    // A coarse timer may end the wait up to a twentieth early: the store gets all its time.
    race->limit.setTimerType(Qt::PreciseTimer);
    std::weak_ptr<Race<T>> weak = race;
    QObject::connect(&race->limit, &QTimer::timeout, [weak] {
        // Held here: the waiter may drop its share while this runs.
        if (const std::shared_ptr<Race<T>> held = weak.lock()) {
            if (held->done)
                return;
            held->error = std::make_exception_ptr(CredentialStoreSilentError());
            held->settle();
        }
    });
    race->limit.start(limit);
    // Dropping the returned task leaves it running to its end.
    settleWith(std::move(call), std::move(entries), race);
    return race;
}

QCoro::Task<Done> asValue(QCoro::Task<void> call) {
    co_await std::move(call);
    co_return Done{};
}

QCoro::Task<Done> untilEnded(QFuture<void> ended) {
    co_await ended;
    co_return Done{};
}

QString randomText() {
    std::array<quint32, 4> words;
    QRandomGenerator::system()->generate(words.begin(), words.end());
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words.data()), int(sizeof words)).toBase64());
}

} // namespace

CredentialStoreSilentError::CredentialStoreSilentError()
    : CredentialStoreError(
          QStringLiteral("No credential store answered on this computer, so the clinic’s keys cannot be kept here. "
                         "Unlock this session’s keyring, or start Quorvanta with scripts/run, which starts one when "
                         "the session has none; then try again."),
          kCode) {}

const QString kProbeEntryName = QStringLiteral("quorvanta.probe");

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

EntryClinicalKeyStore::EntryClinicalKeyStore(std::shared_ptr<CredentialEntries> entries,
                                             std::chrono::milliseconds limit)
    : m_entries(std::move(entries))
    , m_limit(limit) {}

QCoro::Task<void> EntryClinicalKeyStore::untilEntryFree(QString name) {
    const auto found = m_unfinished.constFind(name);
    if (found == m_unfinished.constEnd())
        co_return;
    const QFuture<void> earlier = *found;
    if (!earlier.isFinished()) {
        // Given the same time as a call of its own; still running past it, the store is taken
        // for silent, and the next call is not made, so the earlier one cannot land after it.
        const auto race = startRace(untilEnded(earlier), std::shared_ptr<CredentialEntries>(), m_limit);
        RaceAwait<Done> racing{race};
        co_await racing;
        if (race->error)
            std::rethrow_exception(race->error);
    }
    m_unfinished.remove(name);
}

void EntryClinicalKeyStore::keepIfUnfinished(const QString& name, QFuture<void> callEnded) {
    if (!callEnded.isFinished())
        m_unfinished.insert(name, std::move(callEnded));
}

QCoro::Task<std::optional<QString>> EntryClinicalKeyStore::readEntry(QString name) {
    co_await untilEntryFree(name);
    const auto race = startRace(m_entries->readEntry(name), m_entries, m_limit);
    co_await RaceAwait<std::optional<QString>>{race};
    keepIfUnfinished(name, race->callEnded.future());
    if (race->error)
        std::rethrow_exception(race->error);
    std::optional<QString> value = *race->value;
    co_return value;
}

QCoro::Task<void> EntryClinicalKeyStore::writeEntry(QString name, QString value) {
    co_await untilEntryFree(name);
    const auto race = startRace(asValue(m_entries->writeEntry(name, std::move(value))), m_entries, m_limit);
    RaceAwait<Done> racing{race};
    co_await racing;
    keepIfUnfinished(name, race->callEnded.future());
    if (race->error)
        std::rethrow_exception(race->error);
}

QCoro::Task<void> EntryClinicalKeyStore::deleteEntry(QString name) {
    co_await untilEntryFree(name);
    const auto race = startRace(asValue(m_entries->deleteEntry(name)), m_entries, m_limit);
    RaceAwait<Done> racing{race};
    co_await racing;
    keepIfUnfinished(name, race->callEnded.future());
    if (race->error)
        std::rethrow_exception(race->error);
}

QCoro::Task<std::optional<security::TenantKeys>> EntryClinicalKeyStore::read(QString tenantId) {
    const std::optional<QString> data = co_await readEntry(clinicalEntryName(tenantId, kData));
    const std::optional<QString> index = co_await readEntry(clinicalEntryName(tenantId, kIndex));
    if (!data || !index)
        co_return std::nullopt;
    co_return security::parseIssuedKeys(QVariantMap{{kData, *data}, {kIndex, *index}});
}

QCoro::Task<void> EntryClinicalKeyStore::write(QString tenantId, security::TenantKeys keys) {
    const QString dataName = clinicalEntryName(tenantId, kData);
    co_await writeEntry(dataName, security::base64Encode(keys.dataKey()));
    std::exception_ptr failure;
    try {
        co_await writeEntry(clinicalEntryName(tenantId, kIndex), security::base64Encode(keys.indexKey()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    try {
        co_await deleteEntry(dataName);
    } catch (...) {
        // The caller needs the failure that stopped the write; the store is already
        // failing, so a second report would only hide it.
        qCWarning(lcKeystore).noquote() << "A half-written key was not taken back:"
                                        << domain::errorText(std::current_exception());
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> EntryClinicalKeyStore::forget(QString tenantId) {
    co_await deleteEntry(clinicalEntryName(tenantId, kData));
    co_await deleteEntry(clinicalEntryName(tenantId, kIndex));
}

QCoro::Task<void> EntryClinicalKeyStore::probe() {
    const QString written = randomText();
    co_await writeEntry(kProbeEntryName, written);
    const std::optional<QString> read = co_await readEntry(kProbeEntryName);
    co_await deleteEntry(kProbeEntryName);
    if (read != written)
        throw CredentialStoreError(QStringLiteral("The credential store did not give back the value just written to "
                                                  "it, so it cannot keep the clinic’s keys."),
                                   -2);
}

SecureClinicalKeyStore::SecureClinicalKeyStore(std::chrono::milliseconds limit)
    : EntryClinicalKeyStore(std::make_shared<KeychainEntries>(), limit) {}

} // namespace qv::keystore
