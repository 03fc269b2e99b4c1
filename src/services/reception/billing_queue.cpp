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

// Everything the billing queue shows, as stored, read in one worker job: one consistent
// reading, and the file's data version it was read at.
struct BillingRows {
    qint64 dataVersion = 0;
    QList<services::KeptAwaitingVisit> visits; // oldest signed first
    QList<db::PatientFlag> flags;              // live flags of those visits' patients
    QList<db::User> users;                     // every user
};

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

BillingRows readBillingRows(db::Transaction& tx, const db::ClinicDatabase& d) {
    BillingRows rows;
    rows.dataVersion = dataVersionIn(tx);
    // The visits come from the kept entries, with their patients' names and codes, their
    // tokens' numbers and their live items counted: no row of the clinic's history is read.
    rows.visits = services::readKeptAwaiting(tx, d, services::AwaitingUse::billingQueue);
    if (rows.visits.isEmpty())
        return rows;
    QSet<QString> patientIds;
    for (const services::KeptAwaitingVisit& visit : rows.visits)
        patientIds.insert(visit.patientId);
    // The clinic's live flags in one walk, rather than a look-up for each of thousands of
    // patients.
    const auto& flags = d.patientFlags();
    rows.flags = tx.select(flags, db::Query(flags.deletedAt.isNull()));
    rows.flags.removeIf([&patientIds](const db::PatientFlag& flag) { return !patientIds.contains(flag.patientId); });
    rows.users = tx.select(d.users());
    return rows;
}

QCoro::Task<BillingRows> billingRows(db::ClinicDatabase& d) {
    const db::ClinicDatabase* handle = &d;
    return d.run([handle](db::Transaction& tx) { return readBillingRows(tx, *handle); });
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
    QHash<QString, QList<PatientFlagView>> flags;
};

BillingLookups billingLookupsOf(std::shared_ptr<const BillingRows> all, const security::TenantKeys& keys) {
    const BillingRows& rows = *all;
    BillingLookups lookups;
    for (const db::User& user : rows.users)
        lookups.names.insert(user.id, openedOrNull(keys, user.name).value_or(QString()));
    lookups.flags = ReceptionContext::flagViewsOf(rows.flags, keys);
    return lookups;
}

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

// The entries of the visits at places [begin, end) of `places`: pure work over values, run
// on the pool.
QList<AwaitingBill> billingEntriesOf(std::shared_ptr<const BillingRows> rows,
                                     std::shared_ptr<const BillingLookups> lookups, const security::TenantKeys& keys,
                                     std::shared_ptr<const QList<qsizetype>> places, qsizetype begin, qsizetype end) {
    QList<AwaitingBill> list;
    list.reserve(end - begin);
    for (qsizetype i = begin; i < end; ++i)
        list.append(billingEntryOf(rows->visits.at(places->at(i)), *lookups, keys));
    return list;
}

// A queue as made: the rows it was made from, their lookups opened, and each visit's entry.
struct MadeQueue {
    std::shared_ptr<const BillingRows> rows;
    std::shared_ptr<const BillingLookups> lookups;
    std::shared_ptr<const QList<AwaitingBill>> entries;
    QHash<QString, qsizetype> placeOf; // by visit id
};

} // namespace

// The billing queue as last made, with what it was made from: the count of change notices of
// the tables whose rows it shows, and the file's data version.
class BillingQueueKeeper {
public:
    explicit BillingQueueKeeper(db::ClinicDatabase& d)
        : m_watched{d.visits().entityName(), d.bills().entityName(),    d.prescriptionItems().entityName(),
                    d.tokens().entityName(), d.patients().entityName(), d.patientFlags().entityName(),
                    d.users().entityName()} {
        // The keeper goes before the handle and ends the connection first.
        m_watching = QObject::connect(&d, &db::ClinicDatabase::tablesChanged, &d, [this](const QSet<QString>& tables) {
            if (tables.intersects(m_watched))
                ++m_changes;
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
    // Change notices so far: a queue is kept with the count from before its rows were read,
    // so a notice that arrives meanwhile makes the next read a fresh one.
    quint64 changes() const { return m_changes; }
    void keep(std::shared_ptr<const MadeQueue> made, quint64 changes, qint64 dataVersion) {
        m_made = std::move(made);
        m_kept = m_made->entries;
        m_keptChanges = changes;
        m_keptVersion = dataVersion;
    }
    // The queue last made, whose unchanged entries the next one takes as they are; or none.
    std::shared_ptr<const MadeQueue> made() const { return m_made; }
    async::SingleFlight<Kept>& making() { return m_making; }

private:
    QSet<QString> m_watched;
    QMetaObject::Connection m_watching;
    quint64 m_changes = 0;
    Kept m_kept;
    std::shared_ptr<const MadeQueue> m_made;
    quint64 m_keptChanges = 0;
    qint64 m_keptVersion = 0;
    async::SingleFlight<Kept> m_making;
};

namespace {

// The part of the queue opened by one pool task.
constexpr qsizetype kOpenPart = 1024;

// Reads the queue afresh and keeps it. A visit whose kept row, and the users and flags, are
// as when the last queue was made keeps its entry: only new and changed visits are opened,
// on the pool when they are many.
// A queue merged with the one made before it, on the pool: the entries of unchanged visits
// taken over, the others still to open when many.
struct MergedQueue {
    std::shared_ptr<MadeQueue> made;
    QList<AwaitingBill> list;
    std::shared_ptr<QList<qsizetype>> fresh = std::make_shared<QList<qsizetype>>(); // places still to open
};

MergedQueue mergeQueue(std::shared_ptr<const MadeQueue> previous, std::shared_ptr<const BillingRows> rows,
                       const security::TenantKeys& keys) {
    MergedQueue merged;
    merged.made = std::make_shared<MadeQueue>();
    MadeQueue& made = *merged.made;
    made.rows = rows;
    const bool sameLookups = previous && previous->rows->users == rows->users && previous->rows->flags == rows->flags;
    made.lookups =
        sameLookups ? previous->lookups : std::make_shared<const BillingLookups>(billingLookupsOf(rows, keys));
    merged.list.resize(rows->visits.size());
    made.placeOf.reserve(rows->visits.size());
    for (qsizetype i = 0; i < rows->visits.size(); ++i) {
        const services::KeptAwaitingVisit& visit = rows->visits.at(i);
        made.placeOf.insert(visit.visitId, i);
        if (sameLookups) {
            const auto was = previous->placeOf.constFind(visit.visitId);
            if (was != previous->placeOf.cend() && previous->rows->visits.at(*was) == visit) {
                merged.list[i] = previous->entries->at(*was);
                continue;
            }
        }
        merged.fresh->append(i);
    }
    // A few changed visits are opened here; thousands (the first queue, a user or a flag
    // changed) are left to parts side by side.
    if (merged.fresh->size() <= kOpenPart) {
        for (qsizetype i : *merged.fresh)
            merged.list[i] = billingEntryOf(rows->visits.at(i), *made.lookups, keys);
        merged.fresh->clear();
    }
    return merged;
}

// Reads the queue afresh and keeps it. A visit whose kept row, and the users and flags, are
// as when the last queue was made keeps its entry: only new and changed visits are opened.
// Everything that walks the whole queue runs on the pool, so that the UI loop goes on.
QCoro::Task<BillingQueueKeeper::Kept> makeBillingQueue(std::shared_ptr<BillingQueueKeeper> keeper,
                                                       db::ClinicDatabase* d, security::TenantKeys keys) {
    const quint64 changes = keeper->changes();
    std::shared_ptr<const MadeQueue> previous = keeper->made();
    BillingRows read = co_await billingRows(*d);
    auto rows = std::make_shared<const BillingRows>(std::move(read));

    QFuture<MergedQueue> merging = QtConcurrent::run(QThreadPool::globalInstance(), &mergeQueue, previous, rows, keys);
    co_await qCoro(merging).waitForFinished();
    MergedQueue merged = merging.takeResult();
    const std::shared_ptr<const QList<qsizetype>> places = merged.fresh;
    if (!places->isEmpty()) {
        QList<QFuture<QList<AwaitingBill>>> parts;
        for (qsizetype begin = 0; begin < places->size(); begin += kOpenPart)
            parts << QtConcurrent::run(QThreadPool::globalInstance(), &billingEntriesOf, rows, merged.made->lookups,
                                       keys, places, begin, std::min(places->size(), begin + kOpenPart));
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
    // The queue made before goes on the pool: freeing thousands of rows would hold the UI loop.
    rows.reset();
    if (previous)
        QThreadPool::globalInstance()->start([gone = std::move(previous)]() mutable { gone.reset(); });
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
    const qint64 version = co_await dataVersion(m_context.database());
    if (BillingQueueKeeper::Kept current = keeper->ifCurrent(version))
        co_return current;
    db::ClinicDatabase* d = &m_context.database();
    const security::TenantKeys keys = m_context.keys();
    QCoro::Task<BillingQueueKeeper::Kept> making =
        keeper->making().run([keeper, d, keys] { return makeBillingQueue(keeper, d, keys); });
    BillingQueueKeeper::Kept made = co_await std::move(making);
    co_return made;
}

} // namespace qv::services
