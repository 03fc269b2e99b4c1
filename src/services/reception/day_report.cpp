// Today's takings at the counter.

#include "services/reception/day_report.h"

#include <QDate>
#include <QDateTime>

#include <stdexcept>

namespace qv::services {

namespace {

// A half-open span in milliseconds since the epoch: start belongs to the day, end is already the
// next day's first moment. With start 1000 and end 2000, 1000 and 1999 are inside and 2000 is not,
// so a payment on the boundary falls into one day only. An absent time is in no day.
struct Day {
    qint64 start = 0;
    qint64 end = 0; // excluded
    bool contains(const std::optional<qint64>& at) const { return at && *at >= start && *at < end; }
};

// Local midnight of now's local date to the next day's local midnight, each taken from the
// local-time conversion of its own date (a daylight-saving day is 23 or 25 hours long).
Day localDayOf(qint64 now) {
    const QDate today = QDateTime::fromMSecsSinceEpoch(now, Qt::LocalTime).date();
    return Day{today.startOfDay(Qt::LocalTime).toMSecsSinceEpoch(),
               today.addDays(1).startOfDay(Qt::LocalTime).toMSecsSinceEpoch()};
}

// Sums of paise: an overflow fails the report rather than wrapping.
void addTo(qint64& sum, qint64 amount) {
    // sum may already hold a wrapped value when the overflow is reported, so it must not be used
    // after the throw; dayReport lets the exception end the whole report.
    if (qAddOverflow(sum, amount, &sum))
        throw std::overflow_error("day report sum out of range");
}

struct DayRows {
    QList<db::Bill> bills;
    QHash<QString, QString> doctorOfVisit; // the paid bills' visits, tombstoned ones too
    QList<db::Visit> signedVisits;
};

// The three reads share one transaction, so the bills, their visits and the signed visits belong
// together. The job holds the day by value but the database by pointer, so the database must
// outlive it.
QCoro::Task<DayRows> readDayRows(db::ClinicDatabase& d, Day day) {
    const db::ClinicDatabase* handle = &d;
    return d.run([handle, day](db::Transaction& tx) {
        DayRows rows;
        const auto& bills = handle->bills();
        // Either time brings a bill in: one made yesterday and paid today counts as a payment, one
        // made today and still open counts as unpaid. dayReport tells the two apart again.
        const db::Expr inDay = (bills.createdAt.ge(day.start) && bills.createdAt.lt(day.end)) ||
                               (bills.paidAt.ge(day.start) && bills.paidAt.lt(day.end));
        rows.bills = tx.select(
            bills, db::Query(bills.deletedAt.isNull() && bills.status.ne(QStringLiteral("CANCELLED")) && inDay));
        // Only bills paid today are credited to a doctor, so the visits of the others are not
        // looked up.
        QStringList visitIds;
        for (const db::Bill& bill : rows.bills) {
            if (bill.visitId && day.contains(bill.paidAt))
                visitIds.append(*bill.visitId);
        }
        const auto& visits = handle->visits();
        if (!visitIds.isEmpty()) {
            for (const db::Visit& visit : tx.select(visits, db::Query(visits.id.in(visitIds))))
                rows.doctorOfVisit.insert(visit.id, visit.doctorUserId);
        }
        // Signed visits are picked by their own time, whether or not a bill exists, so a doctor
        // can show consultations with nothing billed.
        rows.signedVisits = tx.select(visits, db::Query(visits.deletedAt.isNull() && visits.signedAt.ge(day.start) &&
                                                        visits.signedAt.lt(day.end)));
        return rows;
    });
}

// cash and digital add up to total: whatever is not CASH goes to digital, a paid bill without a
// payment mode included.
struct PharmacistFigures {
    qint64 bills = 0;
    qint64 cash = 0;
    qint64 digital = 0;
    qint64 total = 0;
};

struct DoctorFigures {
    qint64 consulted = 0;
    qint64 billed = 0;
    qint64 total = 0;
};

// Entries by user id in the order first met.
template <typename Figures> struct Entries {
    QStringList order;
    QHash<QString, Figures> byId;
    // The id has to go into order before byId[id] creates its zeroed figures, or contains would
    // already find it. The reference holds only until another new id is added to the same hash.
    Figures& at(const QString& id) {
        if (!byId.contains(id))
            order.append(id);
        return byId[id];
    }
};

} // namespace

DayReportService::DayReportService(ReceptionContext& context)
    : m_context(context) {}

async::OwnedTask<DayReport> DayReportService::dayReport() {
    // The clock is read once, so both ends of the day come from the same moment even when the
    // report runs across midnight.
    const Day day = localDayOf(m_context.now());
    const DayRows rows = co_await readDayRows(m_context.database(), day);
    const QHash<QString, QString> names = co_await m_context.userNames();

    qint64 created = 0;
    qint64 paid = 0;
    qint64 collected = 0;
    qint64 unpaid = 0;
    QStringList modeOrder;
    QHash<QString, qint64> byMode;
    auto addMode = [&](const QString& mode, qint64 amount) {
        if (!byMode.contains(mode))
            modeOrder.append(mode);
        addTo(byMode[mode], amount);
    };
    Entries<PharmacistFigures> pharmacists;
    Entries<DoctorFigures> doctors;

    // A bill of 50000 paise made yesterday and paid today in CASH leaves created alone and gives
    // paid 1, collected 50000 and CASH 50000. One of 30000 made today, with neither payment nor
    // mode, gives created 1, unpaid 30000 and UNPAID 30000. The modes then add up to 80000, which
    // is collected plus unpaid.
    for (const db::Bill& bill : rows.bills) {
        const qint64 amount = bill.totalPaise;
        const bool paidToday = day.contains(bill.paidAt);
        if (day.contains(bill.createdAt)) {
            ++created;
            if (!paidToday) {
                addTo(unpaid, amount);
                // A bill with status PAID but no payment time inside today counts as unpaid under
                // PAY_LATER; any other goes under its own mode when it has one.
                if (bill.status == QLatin1String("PAID"))
                    addMode(QStringLiteral("PAY_LATER"), amount);
                else
                    addMode(bill.paymentMode.value_or(QStringLiteral("UNPAID")), amount);
            }
        }
        if (!paidToday)
            continue;
        addMode(bill.paymentMode.value_or(QStringLiteral("UNKNOWN")), amount);
        // Bills without a pharmacist share one entry under the empty id, so the pharmacists'
        // totals still add up to collected.
        PharmacistFigures& pharmacist = pharmacists.at(bill.pharmacistUserId.value_or(QString()));
        ++pharmacist.bills;
        addTo(pharmacist.total, amount);
        addTo(bill.paymentMode == QStringLiteral("CASH") ? pharmacist.cash : pharmacist.digital, amount);
        if (bill.visitId) {
            const auto doctor = rows.doctorOfVisit.constFind(*bill.visitId);
            // A visit whose row was not found credits no doctor, but the bill still counts in paid
            // and collected.
            if (doctor != rows.doctorOfVisit.constEnd()) {
                DoctorFigures& figures = doctors.at(*doctor);
                ++figures.billed;
                addTo(figures.total, amount);
            }
        }
        ++paid;
        addTo(collected, amount);
    }
    // Runs after the bills, so doctors with paid bills come first in the list, followed by those
    // with signed visits only.
    for (const db::Visit& visit : rows.signedVisits)
        ++doctors.at(visit.doctorUserId).consulted;

    DayReport report{.bills = created, .paidBills = paid, .collectedPaise = collected, .unpaidPaise = unpaid};
    for (const QString& mode : modeOrder)
        report.byMode.append(ModeTakings{mode, byMode.value(mode)});
    for (const QString& id : pharmacists.order) {
        const PharmacistFigures& f = pharmacists.byId[id];
        // An id that names does not know keeps its entry, with an empty name.
        report.pharmacists.append(PharmacistTakings{.userId = id,
                                                    .name = names.value(id),
                                                    .bills = f.bills,
                                                    .cashPaise = f.cash,
                                                    .digitalPaise = f.digital,
                                                    .totalPaise = f.total});
    }
    for (const QString& id : doctors.order) {
        const DoctorFigures& f = doctors.byId[id];
        report.doctors.append(DoctorTakings{.userId = id,
                                            .name = names.value(id),
                                            .consulted = f.consulted,
                                            .billed = f.billed,
                                            .medicinesPaise = 0,
                                            .totalPaise = f.total});
    }
    co_return report;
}

} // namespace qv::services
