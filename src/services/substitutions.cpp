/*
 * Narrows down in three reads within one transaction: the bills of the visits, those bills' lines
 * linked to a prescription item, then the items themselves. Each read takes its ids from the one
 * before, and an empty result from either of the first two ends the search. The medicine and
 * description texts are then opened with the clinic's keys and compared in memory.
 */
#include "services/substitutions.h"

#include "services/chunked_select.h"

#include <QSet>

#include <algorithm>

namespace qv::services {

namespace {

const QString kCancelled = QStringLiteral("CANCELLED");

// The opened text, or nothing when it is absent or cannot be opened.
std::optional<QString> openOrSkip(const security::TenantKeys& keys, const QByteArray& sealed) {
    // Only a crypto failure turns into nothing; other exceptions pass through and fail the read.
    try {
        return security::openField(keys, sealed);
    } catch (const security::ClinicalCryptoError&) {
        return std::nullopt;
    }
}

} // namespace

SubstitutionsByVisit substitutionsIn(db::Transaction& tx, const db::ClinicDatabase& d, const security::TenantKeys& keys,
                                     const QStringList& visitIds) {
    // Repeats go and first-seen order stays: A, B, A becomes A, B, so a visit named twice does not
    // bring its bills in twice.
    QStringList distinct;
    QSet<QString> seen;
    for (const QString& id : visitIds) {
        if (!seen.contains(id)) {
            seen.insert(id);
            distinct << id;
        }
    }
    if (distinct.isEmpty())
        return {};

    const auto& bills = d.bills();
    QHash<QString, QString> visitOfBill;
    // Each bill's position in the read, which the sort below needs because a line knows only its
    // bill's id.
    QHash<QString, qsizetype> billOrder;
    QStringList billIds;
    for (const db::Bill& bill :
         selectWhereIn(tx, bills, bills.visitId, distinct, bills.deletedAt.isNull() && bills.status.ne(kCancelled))) {
        visitOfBill.insert(bill.id, bill.visitId.value_or(QString()));
        billOrder.insert(bill.id, billIds.size());
        billIds << bill.id;
    }
    if (billIds.isEmpty())
        return {};

    const auto& lines = d.billItems();
    QList<db::BillItem> linked = selectWhereIn(tx, lines, lines.billId, billIds,
                                               lines.deletedAt.isNull() && lines.linkedPrescriptionItemId.isNotNull());
    if (linked.isEmpty())
        return {};
    // The bills' order as read, then each bill's line order.
    std::stable_sort(linked.begin(), linked.end(), [&billOrder](const db::BillItem& a, const db::BillItem& b) {
        if (a.billId != b.billId)
            return billOrder.value(a.billId) < billOrder.value(b.billId);
        return a.seq < b.seq;
    });

    QStringList itemIds;
    QSet<QString> linkedIds;
    for (const db::BillItem& line : linked) {
        // Several lines may be linked to one item, which is then read once. The dereference relies
        // on the read above having kept only lines with a link.
        if (!linkedIds.contains(*line.linkedPrescriptionItemId)) {
            linkedIds.insert(*line.linkedPrescriptionItemId);
            itemIds << *line.linkedPrescriptionItemId;
        }
    }
    const auto& items = d.prescriptionItems();
    QHash<QString, QString> prescribed;
    for (const db::PrescriptionItem& item : selectWhereIn(tx, items, items.id, itemIds)) {
        // An item that cannot be opened gets no entry, so the loop below passes over its lines
        // just as for an item that was not found.
        if (const std::optional<QString> medicine = openOrSkip(keys, item.medicine))
            prescribed.insert(item.id, medicine->trimmed());
    }

    SubstitutionsByVisit result;
    for (const db::BillItem& line : linked) {
        const auto medicine = prescribed.constFind(*line.linkedPrescriptionItemId);
        if (medicine == prescribed.constEnd())
            continue;
        const std::optional<QString> description = openOrSkip(keys, line.description);
        if (!description)
            continue;
        const QString dispensed = description->trimmed();
        // Case is ignored for the comparison only; the texts stored in the result keep their own.
        if (dispensed.toLower() == medicine->toLower())
            continue;
        // The subscript creates the visit's entry at its first substitution, so the result never
        // holds an empty list.
        result[visitOfBill.value(line.billId)] << Substitution{*medicine, dispensed};
    }
    return result;
}

QCoro::Task<SubstitutionsByVisit> substitutionsByVisit(db::ClinicDatabase& db, security::TenantKeys keys,
                                                       QStringList visitIds) {
    const db::ClinicDatabase* d = &db;
    // The job holds its own copies of the keys and ids because it can outlast this call; the
    // database is held by pointer and must outlive it.
    return db.run([d, keys, visitIds](db::Transaction& tx) { return substitutionsIn(tx, *d, keys, visitIds); });
}

} // namespace qv::services
