// The pharmacy's billing queue, kept between reads while nothing it shows has changed.

#include "services/reception/billing_queue.h"

#include "async/single_flight.h"
#include "services/queue_reader.h"

#include <QCoroFuture>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <memory>

namespace qv::services {

namespace {

// The file's data version: raised by every commit of another connection to the file.
qint64 dataVersionIn(db::Transaction& tx) {
    qint64 version = 0;
    tx.rawSelectEach(QStringLiteral("PRAGMA main.data_version"), {},
                     [&version](const db::RowCursor& row) { row.read(0, version); });
    return version;
}

QCoro::Task<qint64> dataVersion(db::ClinicDatabase& d) {
    return d.run([](db::Transaction& tx) { return dataVersionIn(tx); });
}

// What a rebuild of the billing queue asks of the worker besides the kept visits.
struct BillingAsk {
    std::optional<services::KeptAwaitingMark> since; // where the queue made before stands
    bool allFlags = true;                            // a flag may have changed since: read every live flag
    bool users = true;                               // a user may have changed since: read the users
};

// More patients than this among the changed visits have their flags found in one walk of the
// live flags rather than by a list of ids.
constexpr qsizetype kFlagsByPatient = 512;

// What one rebuild reads, in one worker job: one consistent reading, and the file's data
// version it was read at.
struct BillingRows {
    qint64 dataVersion = 0;
    services::KeptAwaitingChanges visits; // the kept visits changed since the queue made before, or all of them
    bool allFlags = false;                // `flags` holds every live flag; else those of the changed visits' patients
    QList<db::PatientFlag> flags;
    std::optional<QList<db::User>> users; // every user, when asked for or when the visits were read whole
};

BillingRows readBillingRows(db::Transaction& tx, const db::ClinicDatabase& d, const BillingAsk& ask) {
    BillingRows rows;
    rows.dataVersion = dataVersionIn(tx);
    // The visits come from the kept entries, with their patients' names and codes, their
    // tokens' numbers and their live items counted: no row of the clinic's history is read,
    // and after a change only the visits it touched.
    rows.visits = services::readKeptAwaitingSince(tx, d, services::AwaitingUse::billingQueue, ask.since);
    // Visits read whole may follow another connection's commit, which no notice here tells
    // of: its flags and users are read again too.
    const bool whole = rows.visits.whole;
    QStringList patientIds;
    if (!whole && !ask.allFlags) {
        QSet<QString> seen;
        for (const services::KeptAwaitingVisit& visit : rows.visits.visits) {
            if (!seen.contains(visit.patientId)) {
                seen.insert(visit.patientId);
                patientIds << visit.patientId;
            }
        }
    }
    rows.allFlags = whole || ask.allFlags || patientIds.size() > kFlagsByPatient;
    const auto& flags = d.patientFlags();
    // In the order of their rows, whichever way they are found, as flagViewsOf keeps it.
    const db::OrderTerm rowOrder{db::quoteName(flags.aliasedName()) + QStringLiteral(".rowid"), false};
    if (rows.allFlags)
        rows.flags = tx.select(flags, db::Query(flags.deletedAt.isNull(), {rowOrder}));
    else if (!patientIds.isEmpty())
        rows.flags =
            tx.select(flags, db::Query(flags.patientId.in(patientIds) && flags.deletedAt.isNull(), {rowOrder}));
    if (whole || ask.users)
        rows.users = tx.select(d.users());
    return rows;
}

QCoro::Task<BillingRows> billingRows(db::ClinicDatabase& d, BillingAsk ask) {
    const db::ClinicDatabase* handle = &d;
    return d.run([handle, ask](db::Transaction& tx) { return readBillingRows(tx, *handle, ask); });
}

// `_open` over the given keys: null for null and for bytes the field cipher refuses.
std::optional<QString> openedOrNull(const security::TenantKeys& keys, const std::optional<QByteArray>& sealed) {
    if (!sealed)
        return std::nullopt;
    try {
        return security::openField(keys, sealed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What every entry looks up, opened: the users' names and the patients' flags.
struct BillingLookups {
    QHash<QString, QString> names;
    QHash<QString, QList<PatientFlagView>> flags; // by patient, for every patient of the queue that has flags
};

// One visit's entry, its sealed values opened.
AwaitingBill billingEntryOf(const services::KeptAwaitingVisit& visit, const BillingLookups& lookups,
                            const security::TenantKeys& keys) {
    AwaitingBill entry;
    entry.visitId = visit.visitId;
    entry.patientId = visit.patientId;
    entry.patientName = visit.patientKnown
                            ? openedOrNull(keys, visit.patientName).value_or(services::kPatientCannotBeRead)
                            : services::kPatientStillArriving;
    entry.patientCode = visit.patientCode;
    entry.patientKnown = visit.patientKnown;
    entry.tokenNumber = visit.tokenNumber;
    entry.doctorUserId = visit.doctorUserId;
    entry.flags = lookups.flags.value(visit.patientId);
    entry.doctorName = lookups.names.value(visit.doctorUserId);
    entry.diagnosis = openedOrNull(keys, visit.diagnosis);
    entry.notes = openedOrNull(keys, visit.notes);
    entry.followUpDate = domain::parseFollowUpDate(visit.followUpDate);
    entry.suggestedAmountPaise = visit.suggestedAmountPaise;
    entry.signedAt = visit.signedAt;
    entry.medicineCount = visit.medicineCount;
    return entry;
}

// A queue as made: where it stands in the kept visits, the keeper's counts of flag and user
// notices before its rows were read, its lookups opened, each visit's entry, and the visits
// as last read whole.
struct MadeQueue {
    services::KeptAwaitingMark mark;
    quint64 flagChanges = 0;
    quint64 userChanges = 0;
    std::shared_ptr<const BillingLookups> lookups;
    std::shared_ptr<const QList<AwaitingBill>> entries; // in the queue's order
    // Each entry's visit's creation, which places it in the queue with its signing time and id.
    std::shared_ptr<const QList<qint64>> createdAt;
    // The visits as the last whole read gave them, and the ids of those changed since: when the
    // visits are read whole again (after another connection's commit), a visit as it was then
    // and not changed since keeps its entry.
    std::shared_ptr<const QList<services::KeptAwaitingVisit>> wholeVisits;
    std::shared_ptr<const QSet<QString>> changedSinceWhole;

    services::KeptAwaitingKey keyAt(qsizetype i) const {
        const AwaitingBill& entry = entries->at(i);
        services::KeptAwaitingKey key;
        key.visitId = entry.visitId;
        key.signedAt = entry.signedAt;
        key.createdAt = createdAt->at(i);
        return key;
    }
};

// The visits a queue has still to open, and their places in it.
struct FreshVisits {
    QList<qsizetype> places;
    QList<services::KeptAwaitingVisit> visits;
};

// The entries of the visits [begin, end) of `fresh`: pure work over values, run on the pool.
QList<AwaitingBill> billingEntriesOf(std::shared_ptr<const FreshVisits> fresh,
                                     std::shared_ptr<const BillingLookups> lookups, const security::TenantKeys& keys,
                                     qsizetype begin, qsizetype end) {
    QList<AwaitingBill> list;
    list.reserve(end - begin);
    for (qsizetype i = begin; i < end; ++i)
        list.append(billingEntryOf(fresh->visits.at(i), *lookups, keys));
    return list;
}

} // namespace

// The billing queue as last made, with what it was made from: the counts of change notices
// of the tables whose rows it shows (all of them, and the flags' and the users' own), and
// the file's data version.
class BillingQueueKeeper {
public:
    explicit BillingQueueKeeper(db::ClinicDatabase& d)
        : m_watched{d.visits().entityName(), d.bills().entityName(),    d.prescriptionItems().entityName(),
                    d.tokens().entityName(), d.patients().entityName(), d.patientFlags().entityName(),
                    d.users().entityName()}
        , m_flags(d.patientFlags().entityName())
        , m_users(d.users().entityName()) {
        // The keeper goes before the handle and ends the connection first.
        m_watching = QObject::connect(&d, &db::ClinicDatabase::tablesChanged, &d, [this](const QSet<QString>& tables) {
            if (tables.intersects(m_watched))
                m_making.changed();
            if (tables.contains(m_flags))
                ++m_flagChanges;
            if (tables.contains(m_users))
                ++m_userChanges;
        });
    }
    ~BillingQueueKeeper() { QObject::disconnect(m_watching); }
    BillingQueueKeeper(const BillingQueueKeeper&) = delete;
    BillingQueueKeeper& operator=(const BillingQueueKeeper&) = delete;

    using Kept = std::shared_ptr<const QList<AwaitingBill>>;

    // The kept queue when nothing it shows has changed since it was read.
    Kept ifCurrent(qint64 dataVersion) const {
        if (m_kept && m_keptChanges == changes() && m_keptVersion == dataVersion)
            return m_kept;
        return nullptr;
    }
    // Change notices so far: a queue is kept with the counts from before its rows were read,
    // so a notice that arrives meanwhile makes the next read take up what it may have missed.
    // The making counts them too: a poll asked after a notice never takes a queue whose
    // making started before it.
    quint64 changes() const { return m_making.generation(); }
    quint64 flagChanges() const { return m_flagChanges; }
    quint64 userChanges() const { return m_userChanges; }
    void keep(std::shared_ptr<const MadeQueue> made, quint64 changes, qint64 dataVersion) {
        m_made = std::move(made);
        m_kept = m_made->entries;
        m_keptChanges = changes;
        m_keptVersion = dataVersion;
    }
    // The queue last made, which the next one is made from; or none.
    std::shared_ptr<const MadeQueue> made() const { return m_made; }
    async::SingleFlight<Kept>& making() { return m_making; }

private:
    QSet<QString> m_watched;
    QString m_flags;
    QString m_users;
    QMetaObject::Connection m_watching;
    quint64 m_flagChanges = 0;
    quint64 m_userChanges = 0;
    Kept m_kept;
    std::shared_ptr<const MadeQueue> m_made;
    quint64 m_keptChanges = 0;
    qint64 m_keptVersion = 0;
    async::SingleFlight<Kept> m_making;
};

namespace {

// The part of the queue opened by one pool task.
constexpr qsizetype kOpenPart = 1024;

// A queue made from the one made before and the rows read since, on the pool: the entries of
// unchanged visits taken over, the others still to open when many.
struct MergedQueue {
    std::shared_ptr<MadeQueue> made;
    QList<AwaitingBill> list;
    std::shared_ptr<FreshVisits> fresh = std::make_shared<FreshVisits>();
};

// The lookups of the new queue: the names opened again when the users were read, the flags
// of the queue's patients opened again when every live flag was read, else those of the
// changed visits' patients put over the ones before.
std::shared_ptr<const BillingLookups> lookupsOf(const MadeQueue* previous, const BillingRows& rows,
                                                const QSet<QString>& patientIds, const security::TenantKeys& keys) {
    auto lookups = std::make_shared<BillingLookups>();
    if (rows.users) {
        for (const db::User& user : *rows.users)
            lookups->names.insert(user.id, openedOrNull(keys, user.name).value_or(QString()));
    } else {
        lookups->names = previous->lookups->names;
    }
    if (rows.allFlags) {
        QList<db::PatientFlag> flags = rows.flags;
        flags.removeIf([&patientIds](const db::PatientFlag& flag) { return !patientIds.contains(flag.patientId); });
        lookups->flags = ReceptionContext::flagViewsOf(flags, keys);
    } else {
        lookups->flags = previous->lookups->flags;
        const QHash<QString, QList<PatientFlagView>> changed = ReceptionContext::flagViewsOf(rows.flags, keys);
        for (const services::KeptAwaitingVisit& visit : rows.visits.visits) {
            const auto found = changed.constFind(visit.patientId);
            if (found != changed.cend())
                lookups->flags.insert(visit.patientId, *found);
            else
                lookups->flags.remove(visit.patientId);
        }
    }
    return lookups;
}

// An entry taken over, showing its patient's flags and its doctor's name as looked up now.
void lookUpAgain(AwaitingBill& entry, const BillingLookups& lookups) {
    entry.flags = lookups.flags.value(entry.patientId);
    entry.doctorName = lookups.names.value(entry.doctorUserId);
}

// The queue from every visit, read whole: a visit as the last whole read gave it and not
// changed since keeps its entry.
void mergeWhole(MergedQueue& merged, const MadeQueue* previous, const BillingRows& rows,
                const security::TenantKeys& keys) {
    MadeQueue& made = *merged.made;
    const QList<services::KeptAwaitingVisit>& visits = rows.visits.visits;
    QSet<QString> patientIds;
    patientIds.reserve(visits.size());
    for (const services::KeptAwaitingVisit& visit : visits)
        patientIds.insert(visit.patientId);
    made.lookups = lookupsOf(previous, rows, patientIds, keys);

    QHash<QString, qsizetype> wholeBefore;
    QHash<QString, qsizetype> entryBefore;
    if (previous && previous->wholeVisits) {
        wholeBefore.reserve(previous->wholeVisits->size());
        for (qsizetype i = 0; i < previous->wholeVisits->size(); ++i)
            wholeBefore.insert(previous->wholeVisits->at(i).visitId, i);
        entryBefore.reserve(previous->entries->size());
        for (qsizetype i = 0; i < previous->entries->size(); ++i)
            entryBefore.insert(previous->entries->at(i).visitId, i);
    }
    QList<qint64> createdAt;
    createdAt.reserve(visits.size());
    merged.list.resize(visits.size());
    for (qsizetype i = 0; i < visits.size(); ++i) {
        const services::KeptAwaitingVisit& visit = visits.at(i);
        createdAt.append(visit.createdAt);
        const auto was = wholeBefore.constFind(visit.visitId);
        const auto entry = entryBefore.constFind(visit.visitId);
        if (was != wholeBefore.cend() && entry != entryBefore.cend() &&
            !previous->changedSinceWhole->contains(visit.visitId) && previous->wholeVisits->at(*was) == visit) {
            merged.list[i] = previous->entries->at(*entry);
            lookUpAgain(merged.list[i], *made.lookups);
        } else {
            merged.fresh->places.append(i);
            merged.fresh->visits.append(visit);
        }
    }
    made.createdAt = std::make_shared<const QList<qint64>>(std::move(createdAt));
    made.wholeVisits = std::make_shared<const QList<services::KeptAwaitingVisit>>(visits);
    made.changedSinceWhole = std::make_shared<const QSet<QString>>();
}

// The queue made before with the changes read since: its unchanged entries in runs, the
// changed visits opened.
void mergeChanges(MergedQueue& merged, const MadeQueue& previous, const BillingRows& rows,
                  const security::TenantKeys& keys) {
    MadeQueue& made = *merged.made;
    const services::KeptAwaitingChanges& changes = rows.visits;
    const QList<services::KeptAwaitingRun> runs = services::mergeKeptAwaiting(
        previous.entries->size(), [&previous](qsizetype i) { return previous.keyAt(i); }, changes,
        services::AwaitingUse::billingQueue);
    qsizetype size = 0;
    for (const services::KeptAwaitingRun& run : runs)
        size += run.end - run.begin;

    QSet<QString> patientIds;
    if (rows.allFlags) {
        for (const services::KeptAwaitingRun& run : runs) {
            for (qsizetype i = run.begin; i < run.end; ++i)
                patientIds.insert(run.changed ? changes.visits.at(i).patientId : previous.entries->at(i).patientId);
        }
    }
    made.lookups = lookupsOf(&previous, rows, patientIds, keys);
    // Only when the users or every flag were read again can an unchanged visit's entry show
    // something new.
    const bool lookedUpAgain = rows.users || rows.allFlags;

    QList<qint64> createdAt;
    createdAt.reserve(size);
    merged.list.reserve(size);
    for (const services::KeptAwaitingRun& run : runs) {
        if (run.changed) {
            merged.fresh->places.append(merged.list.size());
            merged.fresh->visits.append(changes.visits.at(run.begin));
            merged.list.append(AwaitingBill());
            createdAt.append(changes.visits.at(run.begin).createdAt);
            continue;
        }
        for (qsizetype i = run.begin; i < run.end; ++i) {
            merged.list.append(previous.entries->at(i));
            if (lookedUpAgain)
                lookUpAgain(merged.list.last(), *made.lookups);
        }
        createdAt.append(previous.createdAt->mid(run.begin, run.end - run.begin));
    }
    made.createdAt = std::make_shared<const QList<qint64>>(std::move(createdAt));

    // What the last whole read gave stays, with the visits changed since it noted, as long as
    // those are fewer than the visits it gave.
    auto changed = std::make_shared<QSet<QString>>(*previous.changedSinceWhole);
    for (const services::KeptAwaitingKey& key : changes.removed)
        changed->insert(key.visitId);
    for (const services::KeptAwaitingVisit& visit : changes.visits)
        changed->insert(visit.visitId);
    if (previous.wholeVisits && changed->size() <= previous.wholeVisits->size()) {
        made.wholeVisits = previous.wholeVisits;
        made.changedSinceWhole = std::move(changed);
    } else {
        made.changedSinceWhole = std::make_shared<const QSet<QString>>();
    }
}

MergedQueue mergeQueue(std::shared_ptr<const MadeQueue> previous, std::shared_ptr<const BillingRows> rows,
                       security::TenantKeys keys, quint64 flagChanges, quint64 userChanges) {
    MergedQueue merged;
    merged.made = std::make_shared<MadeQueue>();
    merged.made->mark = rows->visits.mark;
    merged.made->flagChanges = flagChanges;
    merged.made->userChanges = userChanges;
    if (rows->visits.whole)
        mergeWhole(merged, previous.get(), *rows, keys);
    else
        mergeChanges(merged, *previous, *rows, keys);
    // A few changed visits are opened here; thousands (the first queue, or another
    // connection's commit that changed many) are left to parts side by side.
    if (merged.fresh->places.size() <= kOpenPart) {
        for (qsizetype i = 0; i < merged.fresh->places.size(); ++i)
            merged.list[merged.fresh->places.at(i)] =
                billingEntryOf(merged.fresh->visits.at(i), *merged.made->lookups, keys);
        merged.fresh = std::make_shared<FreshVisits>();
    }
    return merged;
}

// Makes the queue again from the one made before and keeps it: the worker reads only the
// visits changed since (all of them for the first queue, or after another connection's
// commit), and the flags and users only when a notice says they changed; only new and
// changed visits are opened. Everything that walks the whole queue runs on the pool, so that
// the UI loop goes on.
QCoro::Task<BillingQueueKeeper::Kept> makeBillingQueue(std::shared_ptr<BillingQueueKeeper> keeper,
                                                       db::ClinicDatabase* d, security::TenantKeys keys) {
    const quint64 changes = keeper->changes();
    const quint64 flagChanges = keeper->flagChanges();
    const quint64 userChanges = keeper->userChanges();
    std::shared_ptr<const MadeQueue> previous = keeper->made();
    BillingAsk ask;
    if (previous) {
        ask.since = previous->mark;
        ask.allFlags = previous->flagChanges != flagChanges;
        ask.users = previous->userChanges != userChanges;
    }
    BillingRows read = co_await billingRows(*d, ask);
    auto rows = std::make_shared<const BillingRows>(std::move(read));

    QFuture<MergedQueue> merging =
        QtConcurrent::run(QThreadPool::globalInstance(), &mergeQueue, previous, rows, keys, flagChanges, userChanges);
    co_await qCoro(merging).waitForFinished();
    MergedQueue merged = merging.takeResult();
    const qsizetype count = merged.fresh->places.size();
    if (count > 0) {
        const std::shared_ptr<const FreshVisits> fresh = merged.fresh;
        QList<QFuture<QList<AwaitingBill>>> parts;
        for (qsizetype begin = 0; begin < count; begin += kOpenPart)
            parts << QtConcurrent::run(QThreadPool::globalInstance(), &billingEntriesOf, fresh, merged.made->lookups,
                                       keys, begin, std::min(count, begin + kOpenPart));
        qsizetype at = 0;
        for (QFuture<QList<AwaitingBill>>& part : parts) {
            co_await qCoro(part).waitForFinished();
            for (AwaitingBill& entry : part.takeResult())
                merged.list[fresh->places.at(at++)] = std::move(entry);
        }
    }
    merged.made->entries = std::make_shared<const QList<AwaitingBill>>(std::move(merged.list));
    BillingQueueKeeper::Kept queue = merged.made->entries;
    keeper->keep(std::move(merged.made), changes, rows->dataVersion);
    // The queue made before, the rows read and the visits opened go on the pool: freeing
    // thousands of rows would hold the UI loop.
    std::shared_ptr<const FreshVisits> opened = std::move(merged.fresh);
    QThreadPool::globalInstance()->start(
        [gone = std::move(previous), done = std::move(rows), read = std::move(opened)]() mutable {
            gone.reset();
            done.reset();
            read.reset();
        });
    co_return queue;
}

} // namespace

BillingQueue::BillingQueue(ReceptionContext& context)
    : m_context(context) {}

async::OwnedTask<QList<AwaitingBill>> BillingQueue::awaitingBilling() {
    const std::shared_ptr<const QList<AwaitingBill>> kept = co_await keptAwaitingBilling();
    QList<AwaitingBill> list = *kept; // shares the kept list's data
    co_return list;
}

async::OwnedTask<std::shared_ptr<const QList<AwaitingBill>>> BillingQueue::keptAwaitingBilling() {
    if (!m_billingQueue)
        m_billingQueue = std::make_shared<BillingQueueKeeper>(m_context.database());
    std::shared_ptr<BillingQueueKeeper> keeper = m_billingQueue;
    // The question is asked now: whatever changed before it, as far as notices tell, is in
    // the answer, even when a making started earlier is still under way.
    const quint64 asked = keeper->changes();
    const qint64 version = co_await dataVersion(m_context.database());
    if (BillingQueueKeeper::Kept current = keeper->ifCurrent(version))
        co_return current;
    db::ClinicDatabase* d = &m_context.database();
    const security::TenantKeys keys = m_context.keys();
    QCoro::Task<BillingQueueKeeper::Kept> making =
        keeper->making().runAsOf(asked, [keeper, d, keys] { return makeBillingQueue(keeper, d, keys); });
    BillingQueueKeeper::Kept made = co_await std::move(making);
    co_return made;
}

} // namespace qv::services
