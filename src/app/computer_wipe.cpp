#include "app/computer_wipe.h"
#include "async/start.h"

#include "app/lan_serving.h"
#include "app/sync_schedule.h"
#include "async/first_to_finish.h"
#include "db/database.h"
#include "db/device_state_store.h"
#include "domain/error_log.h"
#include "keystore/clinical_keys.h"
#include "ui/async.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <coroutine>
#include <functional>

namespace qv::app {

namespace {

Q_LOGGING_CATEGORY(lcWipe, "qv.app.wipe")

QCoro::Task<void> finishWithPass(QFuture<sync::SyncReport> pass, std::shared_ptr<async::FirstToFinish> race) {
    try {
        co_await pass;
    } catch (...) {
        // The wipe goes on without the last pass: what it could not send is counted before.
        qCInfo(lcWipe).noquote() << "The last sync pass before the wipe failed:"
                                 << domain::errorText(std::current_exception());
    }
    race->finish();
}

// What the job that empties the tables saw of the old clinic.
struct WipeFindings {
    QStringList receiptFiles;
};

// Only names of the receipt service's own form are removed: a row's storage key is synced
// text and must not reach anything else in the folder.
bool isReceiptFileName(const QString& name) {
    static const QRegularExpression form(QStringLiteral("\\Arcpt-[0-9a-f]{24}\\.txt\\z"));
    return form.match(name).hasMatch();
}

void removeReceiptFiles(const QString& folder, const QStringList& names) {
    if (folder.isEmpty())
        return;
    const QDir dir(folder);
    for (const QString& name : names) {
        if (!isReceiptFileName(name))
            continue;
        const QString path = dir.filePath(name);
        if (QFile::exists(path) && !QFile::remove(path))
            qCWarning(lcWipe) << "a receipt file could not be removed:" << path;
    }
}

QCoro::Task<qint64> countUnsent(db::ClinicDatabase& db) {
    QCoro::Task<qint64> counting = db.count(db.outbox());
    const qint64 count = co_await std::move(counting);
    co_return count;
}

// Empties every table, removes the old clinic's receipt files and forgets its keys and
// identity. Works on what it is given, not on the wipe: it ends what it began whatever goes
// meanwhile. The file's own handle: the composition's stamped one is refused once the tables
// are empty.
QCoro::Task<void> emptyAndForget(db::ClinicDatabase* file, std::shared_ptr<keystore::ClinicalKeyStore> keyStore,
                                 domain::Clock clock, QString receiptsFolder, std::optional<QString> tenantId,
                                 UnsentChanges unsent) {
    auto findings = std::make_shared<WipeFindings>();
    db::ReceiptsTable* receipts = &file->receipts();
    db::OutboxTable* outbox = &file->outbox();
    const std::function<void(db::Transaction&)> first = [findings, receipts, outbox, unsent](db::Transaction& tx) {
        if (unsent == UnsentChanges::refuse)
            if (const qint64 waiting = tx.count(*outbox); waiting > 0)
                throw UnsentChangesError(waiting);
        for (const db::Receipt& receipt : tx.select(*receipts, db::Query()))
            findings->receiptFiles.append(receipt.storageKey);
    };
    co_await file->emptyEveryTable(first);
    removeReceiptFiles(receiptsFolder, findings->receiptFiles);

    // The identity is forgotten whatever becomes of the keys; a removal that failed is told
    // after it, so the person erasing can try again while the old clinic's keys remain.
    bool keysRemain = false;
    if (tenantId && !tenantId->isEmpty() && keyStore) {
        try {
            co_await keyStore->forget(*tenantId);
        } catch (const std::exception& e) {
            qCWarning(lcWipe) << "the clinic's keys could not be removed:" << e.what();
            keysRemain = true;
        } catch (...) {
            qCWarning(lcWipe) << "the clinic's keys could not be removed";
            keysRemain = true;
        }
    }
    db::DeviceStateStore device(*file, clock);
    co_await device.forgetIdentity();
    if (keysRemain)
        throw KeysRemainError();
}

} // namespace

UnsentChangesError::UnsentChangesError(qint64 count)
    : std::runtime_error((QString::number(count) +
                          (count == 1 ? QStringLiteral(" change made on this computer has")
                                      : QStringLiteral(" changes made on this computer have")) +
                          QStringLiteral(" not reached Vostrel yet. Type the clinic code to confirm."))
                             .toStdString())
    , m_count(count) {}

KeysRemainError::KeysRemainError()
    : std::runtime_error(QStringLiteral("This computer’s records are erased, but the old clinic’s keys could not be "
                                        "removed from its credential store. Unlock this session’s keyring, then try "
                                        "again.")
                             .toStdString()) {}

ComputerWipe::ComputerWipe(Inputs inputs, QObject* parent)
    : QObject(parent)
    , m(std::move(inputs)) {}

QCoro::Task<void> ComputerWipe::wipeForNewClinic(UnsentChanges unsent) {
    // What the emptying works on, taken now: it is carried to its end also when this object
    // goes meanwhile.
    db::ClinicDatabase* file = m.file;
    const std::shared_ptr<keystore::ClinicalKeyStore> keyStore = m.keyStore;
    const domain::Clock clock = m.clock;
    const QString receiptsFolder = m.receiptsFolder;
    const std::optional<QString> tenantId = m.tenantId;
    co_await stopWhatStartsWork(unsent);
    co_await emptyAndForget(file, keyStore, clock, receiptsFolder, tenantId, unsent);
}

async::OwnedTask<void> ComputerWipe::stopWhatStartsWork(UnsentChanges unsent) {
    // Asked first, so that a refusal leaves the clinic running; the job that empties the
    // tables asks again, since a tablet may write until the server stops.
    if (unsent == UnsentChanges::refuse) {
        const qint64 waiting = co_await countUnsent(*m.file);
        if (waiting > 0)
            throw UnsentChangesError(waiting);
    }
    // From here no timed pass, retry, immediate pass, heartbeat or LAN server starts.
    m_began = true;
    m.schedule->stop();
    co_await m.lan->stop();

    // A pass under way is given a moment to end; one that does not is fenced off below all
    // the same, so the wait only spares it a refused write.
    const std::optional<QFuture<sync::SyncReport>> running = m.schedule->runningPass();
    if (running && !running->isFinished()) {
        auto race = std::make_shared<async::FirstToFinish>();
        async::TimerHandle limit = m.scheduler->singleShot(nullptr, kWipeWaitMs, [race] { race->finish(); });
        async::start(finishWithPass(*running, race));
        const async::FirstToFinishAwait finished{race};
        co_await finished;
        limit.cancel();
    }
}

} // namespace qv::app
