#include "services/dispense_mark_repair.h"

#include "db/state_keys.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace qv::services {

namespace {

const QString kBillItemEntity = QStringLiteral("bill_item");
const QString kDone = QStringLiteral("done");

// What identifies a line's medicine within its bill: the linked prescription item, else its
// opened description trimmed and lower-cased. A description that cannot be opened gives no
// key: two unreadable lines are not known to be the same medicine.
std::optional<QString> lineKey(const db::BillItem& line, const security::TenantKeys& keys) {
    if (line.linkedPrescriptionItemId)
        return *line.linkedPrescriptionItemId;
    std::optional<QString> opened;
    try {
        opened = security::openField(keys, line.description);
    } catch (const std::exception&) {
        opened.reset();
    }
    if (!opened)
        return std::nullopt;
    return QStringLiteral("text:") + opened->trimmed().toLower();
}

struct Restore {
    QString lineId;
    QString status;
};

// The tombstoned line of the same bill and key, deleted no later than the live line's last
// change, with the latest deletion; its mark (none: leave the live line alone).
std::optional<QString> markToRestore(const db::BillItem& live, const std::optional<QString>& key,
                                     const QList<db::BillItem>& lines, const QList<std::optional<QString>>& keys) {
    if (!key)
        return std::nullopt;
    const db::BillItem* latest = nullptr;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const db::BillItem& line = lines[i];
        if (!line.deletedAt || *line.deletedAt > live.updatedAt || keys[i] != key)
            continue;
        if (!latest || *line.deletedAt > *latest->deletedAt)
            latest = &line;
    }
    if (!latest)
        return std::nullopt;
    return latest->dispenseStatus;
}

// Every missing mark that a tombstoned line can give back, bills in the order first met and
// lines in stored order.
QList<Restore> findRestores(const QList<db::BillItem>& rows, const security::TenantKeys& keys) {
    QList<QString> billOrder;
    QHash<QString, QList<db::BillItem>> byBill;
    for (const db::BillItem& row : rows) {
        auto found = byBill.find(row.billId);
        if (found == byBill.end()) {
            billOrder << row.billId;
            found = byBill.insert(row.billId, {});
        }
        found->append(row);
    }

    QList<Restore> restores;
    for (const QString& billId : billOrder) {
        const QList<db::BillItem>& lines = byBill[billId];
        const bool anyTombstoned = std::any_of(lines.begin(), lines.end(),
                                               [](const db::BillItem& line) { return line.deletedAt.has_value(); });
        if (!anyTombstoned)
            continue;
        QList<std::optional<QString>> lineKeys;
        lineKeys.reserve(lines.size());
        for (const db::BillItem& line : lines)
            lineKeys << lineKey(line, keys);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const db::BillItem& live = lines[i];
            if (live.deletedAt || live.dispenseStatus)
                continue;
            if (const std::optional<QString> mark = markToRestore(live, lineKeys[i], lines, lineKeys))
                restores << Restore{live.id, *mark};
        }
    }
    return restores;
}

// The bill lines are read in steps of bounded size, each a job of its own, so that the jobs
// of screens and tablets queued meanwhile run between them and the memory held stays small
// however large the clinic's history is.
constexpr qint64 kRowWindow = 20000; // rowids looked through per job for tombstoned lines
constexpr int kBillsPerRead = 64;    // bills whose lines one job reads

// The highest rowid of bill_items; 0 when the table is empty.
QCoro::Task<qint64> lastLineRowid(db::ClinicDatabase& db) {
    return db.run([](db::Transaction& tx) {
        qint64 last = 0;
        tx.rawSelectEach(QStringLiteral("SELECT max(rowid) FROM bill_items"), {}, [&last](const db::RowCursor& row) {
            if (!row.isNull(0))
                row.read(0, last);
        });
        return last;
    });
}

// The bills of the tombstoned lines whose rowids lie in (after, after + kRowWindow], in
// stored order.
QCoro::Task<QList<QString>> billsWithTombstonesAfter(db::ClinicDatabase& db, qint64 after) {
    return db.run([after](db::Transaction& tx) {
        QList<QString> bills;
        tx.rawSelectEach(QStringLiteral("SELECT bill_id FROM bill_items WHERE rowid > ? AND rowid <= ? AND "
                                        "deleted_at IS NOT NULL ORDER BY rowid"),
                         {after, after + kRowWindow}, [&bills](const db::RowCursor& row) {
                             QString bill;
                             row.read(0, bill);
                             bills << bill;
                         });
        return bills;
    });
}

// Every line of the given bills, tombstoned ones included, in stored order.
QCoro::Task<QList<db::BillItem>> linesOf(db::ClinicDatabase& db, QList<QString> bills) {
    const db::BillItemsTable* items = &db.billItems();
    return db.run([items, bills](db::Transaction& tx) {
        // Stored order: the order in which the lines were written.
        return tx.select(*items, db::Query(items->billId.in(bills), {db::OrderTerm{QStringLiteral("rowid"), false}}));
    });
}

// Sets the mark on a line that is still live and unmarked, stamped now or its stored time
// plus one when that is later, and queues it with that time. False when the line changed
// since it was read.
QCoro::Task<bool> restoreLine(const sync::SyncedWrite& writes, const Restore& restore, qint64 now) {
    const db::BillItemsTable* items = &writes.database().billItems();
    return writes.run([items, restore, now](sync::SyncedTx& tx) {
        const std::optional<db::BillItem> stored =
            tx.tx().selectOptional(*items, db::Query(items->id.eq(restore.lineId)));
        if (!stored || stored->deletedAt || stored->dispenseStatus)
            return false;
        db::BillItemsCompanion row;
        row.id = restore.lineId;
        row.dispenseStatus = std::optional<QString>(restore.status);
        row.updatedAt = stored->updatedAt < now ? now : stored->updatedAt + 1;
        tx.put(kBillItemEntity, row);
        return true;
    });
}

} // namespace

QCoro::Task<int> restoreDispenseMarks(db::ClinicDatabase& db, sync::SyncedWrite writes, security::TenantKeys keys,
                                      qint64 now) {
    const QString marker(db::stateKeys::kRepairDispenseMarksV1);
    const std::optional<QString> state = co_await db.readState(marker);
    if (state == kDone)
        co_return 0;

    // Only bills with a tombstoned line can have a mark to give back: find them first, then
    // read their lines a few bills at a time.
    const qint64 last = co_await lastLineRowid(db);
    QList<QString> bills;
    QSet<QString> seen;
    for (qint64 after = 0; after < last; after += kRowWindow) {
        const QList<QString> found = co_await billsWithTombstonesAfter(db, after);
        for (const QString& bill : found) {
            if (!seen.contains(bill)) {
                seen.insert(bill);
                bills << bill;
            }
        }
    }
    int restored = 0;
    for (qsizetype first = 0; first < bills.size(); first += kBillsPerRead) {
        const QList<db::BillItem> rows = co_await linesOf(db, bills.mid(first, kBillsPerRead));
        const QList<Restore> restores = findRestores(rows, keys);
        for (const Restore& restore : restores) {
            QCoro::Task<bool> restoring = restoreLine(writes, restore, now);
            const bool done = co_await restoring;
            if (done)
                ++restored;
        }
    }
    co_await db.writeState(marker, kDone, now);
    co_return restored;
}

} // namespace qv::services
