#pragma once

// A counter fixture with the rows a bill is made from (visits with prescriptions) and the
// reads of what the bill operations stored, for the counter's bill tests.

#include "services/reception/counter_fixture.h"
#include "services/reception/reception_printing.h"

#include <QTest>

namespace qv::test {

// A line as the pharmacy enters it, naming no dispense mark.
inline services::BillLineInput line(const QString& description, qint64 quantity = 1, qint64 price = 0,
                                    std::optional<QString> link = std::nullopt) {
    return services::BillLineInput{.description = description,
                                   .quantity = quantity,
                                   .unitPricePaise = price,
                                   .linkedPrescriptionItemId = std::move(link)};
}

// A line that names its dispense mark ("NONE" or none: no mark).
inline services::BillLineInput markedLine(const QString& description, std::optional<QString> mark,
                                          std::optional<QString> link = std::nullopt) {
    services::BillLineInput entry = line(description, 1, 0, std::move(link));
    entry.dispenseStatusGiven = true;
    entry.dispenseStatus = std::move(mark);
    return entry;
}

struct BillFixture : CounterFixture {
    BillFixture() { patient(QStringLiteral("p-1"), QStringLiteral("SUN-000001")); }

    void prescribe(const QString& id, const QString& visitId, qint64 seq, const QString& medicine,
                   std::optional<qint64> quantity = std::nullopt, std::optional<qint64> deletedAt = std::nullopt) {
        auto row = syncedRow<db::PrescriptionItem>(id, deletedAt);
        row.visitId = visitId;
        row.seq = seq;
        row.medicine = seal(medicine);
        row.quantity = quantity;
        row.timing = QStringLiteral("1-0-1");
        row.mealRelation = QStringLiteral("AFTER_FOOD");
        row.durationDays = 5;
        qv::test::waitFor(db.insert(db.prescriptionItems(), row));
    }

    // A visit of p-1 with a doctor's suggested amount (or none).
    void billableVisit(const QString& id, std::optional<qint64> suggested = std::nullopt) {
        visit(id, QStringLiteral("p-1"), QStringLiteral("SIGNED"), 1, std::nullopt, std::nullopt, suggested);
    }

    QString open(const QString& visitId) {
        return qv::test::waitFor(counter.bills.openBill(visitId, QStringLiteral("u-pharm")));
    }
    services::BillView read(const QString& billId) { return qv::test::waitFor(counter.bills.getBill(billId)); }
    services::BillView setLines(const QString& billId, QList<services::BillLineInput> lines) {
        return qv::test::waitFor(counter.bills.setLines(services::AuditContext{}, billId, std::move(lines)));
    }
    // A bill operation's answer.
    static services::BillView value(QCoro::Task<services::BillView> task) { return qv::test::waitFor(std::move(task)); }

    db::Bill billRow(const QString& id) {
        const auto& bills = db.bills();
        return qv::test::waitFor(db.selectOne(bills, db::Query(bills.id.eq(id))));
    }
    QList<db::BillItem> liveLines(const QString& billId) {
        const auto& items = db.billItems();
        return qv::test::waitFor(db.select(items, db::Query(items.billId.eq(billId) && items.deletedAt.isNull(),
                                                            QList<db::OrderTerm>{items.seq.asc()})));
    }
    QString opened(const QByteArray& sealed) const { return *security::openField(keys, sealed); }

    // Sets a stored bill's status (and mode) as a change from elsewhere would.
    void setStatus(const QString& billId, const QString& status, std::optional<QString> mode = std::nullopt) {
        db::BillsCompanion change;
        change.status = status;
        if (mode)
            change.paymentMode = mode;
        qv::test::waitFor(db.update(db.bills(), change, db.bills().id.eq(billId)));
    }
};

} // namespace qv::test
