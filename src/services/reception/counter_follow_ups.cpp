// The counter's follow-up marks, its follow-up list and the pharmacy's billing queue.

#include "services/reception/counter.h"

#include "async/single_flight.h"
#include "services/follow_ups.h"
#include "services/queue_reader.h"

#include <QCoroFuture>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <memory>

namespace qv::services {

namespace {

const QString kMarkEntity = QStringLiteral("follow_up_mark");

CounterError notOnTheList() {
    return CounterError(404, QStringLiteral("NOT_FOUND"),
                        QStringLiteral("That patient is no longer on the follow-up list."));
}

// Everything a mark needs, prepared on the UI loop before its job.
struct MarkRequest {
    QString tenantId;
    QString visitId;
    QString status; // the mark's wire word
    std::optional<QString> actorUserId;
};

// The read-check-write of one mark, inside its transaction; gives the patient's code, or
// nothing when the patient row is not here.
std::optional<QString> markIn(sync::SyncedTx& synced, const MarkRequest& r) {
    db::Transaction& tx = synced.tx();
    const db::ClinicDatabase& d = synced.database();
    const auto& visits = d.visits();
    const std::optional<db::Visit> visit =
        tx.selectOptional(visits, db::Query(visits.id.eq(r.visitId) && visits.deletedAt.isNull()));
    if (!visit || !domain::parseFollowUpDate(visit->followUpDate))
        throw notOnTheList();

    const auto& marks = d.followUpMarks();
    const std::optional<db::FollowUpMarkRow> existing = tx.selectOptional(marks, db::Query(marks.id.eq(visit->id)));
    const qint64 now = synced.now();
    db::FollowUpMarksCompanion row;
    row.tenantId = r.tenantId;
    row.updatedAt = now;
    // A mark set again over a tombstoned one is live: otherwise the mark would be stored
    // and queued, and still never show.
    row.deletedAt = std::optional<qint64>();
    row.id = visit->id;
    row.visitId = visit->id;
    row.patientId = visit->patientId;
    row.status = r.status;
    row.markedAt = now;
    row.markedByUserId = r.actorUserId;
    row.createdAt = existing ? existing->createdAt : now;
    synced.put(kMarkEntity, row);

    const auto& patients = d.patients();
    const std::optional<db::Patient> patient = tx.selectOptional(patients, db::Query(patients.id.eq(visit->patientId)));
    if (!patient)
        return std::nullopt;
    return patient->patientCode;
}

// Not a coroutine: the job lambda is made here and the caller awaits the task (g++ 12
// destroys the captures of a lambda passed inside a co_await expression twice).
QCoro::Task<std::optional<QString>> markJob(const sync::SyncedWrite& writes, MarkRequest request) {
    return writes.run([request](sync::SyncedTx& synced) { return markIn(synced, request); });
}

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
// notices before its rows were read, its visits as stored with their lookups opened, and each
// visit's entry.
struct MadeQueue {
    services::KeptAwaitingMark mark;
    quint64 flagChanges = 0;
    quint64 userChanges = 0;
    std::shared_ptr<const QList<services::KeptAwaitingVisit>> visits; // in the queue's order
    std::shared_ptr<const BillingLookups> lookups;
    std::shared_ptr<const QList<AwaitingBill>> entries; // one for each visit, in the same order
};

// The entries of the visits at places [begin, end) of `places`: pure work over values, run
// on the pool.
QList<AwaitingBill> billingEntriesOf(std::shared_ptr<const MadeQueue> made, const security::TenantKeys& keys,
                                     std::shared_ptr<const QList<qsizetype>> places, qsizetype begin, qsizetype end) {
    QList<AwaitingBill> list;
    list.reserve(end - begin);
    for (qsizetype i = begin; i < end; ++i)
        list.append(billingEntryOf(made->visits->at(places->at(i)), *made->lookups, keys));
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
                ++m_changes;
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
        if (m_kept && m_keptChanges == m_changes && m_keptVersion == dataVersion)
            return m_kept;
        return nullptr;
    }
    // Change notices so far: a queue is kept with the counts from before its rows were read,
    // so a notice that arrives meanwhile makes the next read take up what it may have missed.
    quint64 changes() const { return m_changes; }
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
    quint64 m_changes = 0;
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
    std::shared_ptr<QList<qsizetype>> fresh = std::make_shared<QList<qsizetype>>(); // places still to open
};

// The lookups of the new queue: the names opened again when the users were read, the flags
// of the queue's patients opened again when every live flag was read, else those of the
// changed visits' patients put over the ones before.
std::shared_ptr<const BillingLookups> lookupsOf(const MadeQueue* previous, const BillingRows& rows,
                                                const QList<services::KeptAwaitingVisit>& visits,
                                                const security::TenantKeys& keys) {
    auto lookups = std::make_shared<BillingLookups>();
    if (rows.users) {
        for (const db::User& user : *rows.users)
            lookups->names.insert(user.id, openedOrNull(keys, user.name).value_or(QString()));
    } else {
        lookups->names = previous->lookups->names;
    }
    if (rows.allFlags) {
        QSet<QString> patientIds;
        patientIds.reserve(visits.size());
        for (const services::KeptAwaitingVisit& visit : visits)
            patientIds.insert(visit.patientId);
        QList<db::PatientFlag> flags = rows.flags;
        flags.removeIf([&patientIds](const db::PatientFlag& flag) { return !patientIds.contains(flag.patientId); });
        lookups->flags = CounterService::flagViewsOf(flags, keys);
    } else {
        lookups->flags = previous->lookups->flags;
        const QHash<QString, QList<PatientFlagView>> changed = CounterService::flagViewsOf(rows.flags, keys);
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

MergedQueue mergeQueue(std::shared_ptr<const MadeQueue> previous, std::shared_ptr<const BillingRows> rows,
                       security::TenantKeys keys, quint64 flagChanges, quint64 userChanges) {
    MergedQueue merged;
    merged.made = std::make_shared<MadeQueue>();
    MadeQueue& made = *merged.made;
    made.mark = rows->visits.mark;
    made.flagChanges = flagChanges;
    made.userChanges = userChanges;

    // Each visit of the new queue, and the place of its entry in the queue before when it
    // did not change.
    QList<services::KeptAwaitingVisit> visits;
    QList<qsizetype> kept;
    if (rows->visits.whole) {
        visits = rows->visits.visits;
        QHash<QString, qsizetype> placeBefore;
        if (previous) {
            placeBefore.reserve(previous->visits->size());
            for (qsizetype i = 0; i < previous->visits->size(); ++i)
                placeBefore.insert(previous->visits->at(i).visitId, i);
        }
        kept.reserve(visits.size());
        for (const services::KeptAwaitingVisit& visit : visits) {
            const auto was = placeBefore.constFind(visit.visitId);
            kept.append(was != placeBefore.cend() && previous->visits->at(*was) == visit ? *was : -1);
        }
    } else {
        const QList<services::KeptAwaitingPlace> places =
            services::mergeKeptAwaiting(*previous->visits, rows->visits, services::AwaitingUse::billingQueue);
        visits.reserve(places.size());
        kept.reserve(places.size());
        for (const services::KeptAwaitingPlace& place : places) {
            visits.append(place.changed ? rows->visits.visits.at(place.index) : previous->visits->at(place.index));
            kept.append(place.changed ? -1 : place.index);
        }
    }
    made.lookups = lookupsOf(previous.get(), *rows, visits, keys);
    made.visits = std::make_shared<const QList<services::KeptAwaitingVisit>>(std::move(visits));

    // An entry taken over shows its patient's flags and its doctor's name as looked up now,
    // whenever those were read again.
    const bool lookedUpAgain = rows->users || rows->allFlags;
    merged.list.resize(made.visits->size());
    for (qsizetype i = 0; i < made.visits->size(); ++i) {
        if (kept.at(i) < 0) {
            merged.fresh->append(i);
            continue;
        }
        AwaitingBill entry = previous->entries->at(kept.at(i));
        if (lookedUpAgain) {
            entry.flags = made.lookups->flags.value(entry.patientId);
            entry.doctorName = made.lookups->names.value(entry.doctorUserId);
        }
        merged.list[i] = std::move(entry);
    }
    // A few changed visits are opened here; thousands (the first queue, or another
    // connection's commit that changed many) are left to parts side by side.
    if (merged.fresh->size() <= kOpenPart) {
        for (qsizetype i : *merged.fresh)
            merged.list[i] = billingEntryOf(made.visits->at(i), *made.lookups, keys);
        merged.fresh->clear();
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
    const std::shared_ptr<const QList<qsizetype>> places = merged.fresh;
    if (!places->isEmpty()) {
        const std::shared_ptr<const MadeQueue> made = merged.made;
        QList<QFuture<QList<AwaitingBill>>> parts;
        for (qsizetype begin = 0; begin < places->size(); begin += kOpenPart)
            parts << QtConcurrent::run(QThreadPool::globalInstance(), &billingEntriesOf, made, keys, places, begin,
                                       std::min(places->size(), begin + kOpenPart));
        qsizetype at = 0;
        for (QFuture<QList<AwaitingBill>>& part : parts) {
            co_await qCoro(part).waitForFinished();
            for (AwaitingBill& entry : part.takeResult())
                merged.list[places->at(at++)] = std::move(entry);
        }
    }
    merged.made->entries = std::make_shared<const QList<AwaitingBill>>(std::move(merged.list));
    BillingQueueKeeper::Kept queue = merged.made->entries;
    keeper->keep(std::move(merged.made), changes, rows->dataVersion);
    // The queue made before and the rows read go on the pool: freeing thousands of rows would
    // hold the UI loop.
    QThreadPool::globalInstance()->start([gone = std::move(previous), done = std::move(rows)]() mutable {
        gone.reset();
        done.reset();
    });
    co_return queue;
}

} // namespace

async::OwnedTask<void> CounterService::markFollowUp(AuditContext context, QString visitId, domain::FollowUpMark mark) {
    MarkRequest request{m_inputs.tenantId, visitId, mark.wire(), context.actorUserId};
    const std::optional<QString> patientCode = co_await markJob(writes(), std::move(request));
    AuditEvent event;
    event.action = QStringLiteral("visit.follow_up_marked");
    event.entity = QStringLiteral("patient");
    event.entityId = patientCode;
    event.note = mark.label();
    co_await audit(std::move(context), std::move(event));
}

async::OwnedTask<QList<CounterFollowUp>> CounterService::followUps(std::optional<QString> from,
                                                                   std::optional<QString> to) {
    const QHash<QString, QString> names = co_await userNames();
    const qint64 now = m_inputs.clock();
    const QList<services::UpcomingVisit> upcoming =
        co_await services::readUpcoming(*m_inputs.db, m_inputs.keys, std::move(from), std::move(to));
    QList<CounterFollowUp> list;
    for (const services::UpcomingVisit& entry : upcoming) {
        CounterFollowUp due;
        due.visitId = entry.visitId;
        due.patientId = entry.patientId;
        due.patientCode = entry.patientCode;
        due.patientName = entry.patientName;
        due.patientMobile = entry.patientMobile;
        due.patientAge = entry.age(now);
        due.doctorUserId = entry.doctorUserId;
        if (const auto name = names.constFind(entry.doctorUserId); name != names.constEnd())
            due.doctorName = *name;
        due.followUpDate = entry.followUpDate;
        due.mark = entry.mark;
        due.markedAt = entry.markedAt;
        list.append(std::move(due));
    }
    co_return list;
}

async::OwnedTask<QList<AwaitingBill>> CounterService::awaitingBilling() {
    const std::shared_ptr<const QList<AwaitingBill>> kept = co_await keptAwaitingBilling();
    QList<AwaitingBill> list = *kept; // shares the kept list's data
    co_return list;
}

async::OwnedTask<std::shared_ptr<const QList<AwaitingBill>>> CounterService::keptAwaitingBilling() {
    if (!m_billingQueue)
        m_billingQueue = std::make_shared<BillingQueueKeeper>(*m_inputs.db);
    std::shared_ptr<BillingQueueKeeper> keeper = m_billingQueue;
    const qint64 version = co_await dataVersion(*m_inputs.db);
    if (BillingQueueKeeper::Kept current = keeper->ifCurrent(version))
        co_return current;
    db::ClinicDatabase* d = m_inputs.db;
    const security::TenantKeys keys = m_inputs.keys;
    QCoro::Task<BillingQueueKeeper::Kept> making =
        keeper->making().run([keeper, d, keys] { return makeBillingQueue(keeper, d, keys); });
    BillingQueueKeeper::Kept made = co_await std::move(making);
    co_return made;
}

} // namespace qv::services
