// The counter's day report: how each bill of the day is sorted into the figures, the local
// day's bounds (daylight-saving days included) and the pharmacist and doctor entries.

#include "services/reception/counter_fixture.h"
#include "services/reception/reception_printing.h"

#include <QMap>
#include <QtTest>

using namespace qv;
using namespace qv::services;
using qv::test::CounterFixture;

namespace {

// A report's headline figures, its modes by name.
struct Headline {
    // Bills created in the day, while paidBills goes by the day of payment. Neither contains the
    // other: a bill of yesterday paid today gives 0 here and 1 there.
    qint64 bills = 0;
    qint64 paidBills = 0;
    qint64 collectedPaise = 0;
    qint64 unpaidPaise = 0;
    // A sorted map makes the comparison independent of the order in which the report lists its
    // modes, and prints them in a steady order.
    QMap<QString, qint64> byMode;
    bool operator==(const Headline&) const = default;
};

// QCOMPARE finds this overload through the argument's namespace and prints both sides with it when
// they differ. QtTest frees the returned buffer with delete[].
char* toString(const Headline& h) {
    QStringList modes;
    for (auto it = h.byMode.cbegin(); it != h.byMode.cend(); ++it)
        modes << it.key() + QLatin1Char('=') + QString::number(it.value());
    return printed(members({}, "bills", h.bills, "paidBills", h.paidBills, "collectedPaise", h.collectedPaise,
                           "unpaidPaise", h.unpaidPaise) +
                   QStringLiteral(" byMode ") + modes.join(QLatin1Char(' ')));
}

// Four neighbouring arguments share one type, so a swapped pair still compiles; the order is that
// of the fields in Headline.
Headline figures(qint64 bills, qint64 paid, qint64 collected, qint64 unpaid, QMap<QString, qint64> modes) {
    return Headline{bills, paid, collected, unpaid, std::move(modes)};
}

Headline headline(const DayReport& report) {
    // The pharmacist and doctor lists are left behind here, so a test that cares about them has to
    // compare them on the report itself.
    Headline h{report.bills, report.paidBills, report.collectedPaise, report.unpaidPaise, {}};
    // A mode met twice shows as a name of its own, so that no comparison passes over it.
    for (const ModeTakings& mode : report.byMode)
        h.byMode.insert(h.byMode.contains(mode.mode) ? mode.mode + QStringLiteral(" again") : mode.mode, mode.paise);
    return h;
}

// The entries of a list by their user id.
template <typename Takings> QHash<QString, Takings> byUser(const QList<Takings>& list) {
    // A second entry for the same user replaces the first, so a repeated user can be seen in the
    // size of the list but not in the hash. An entry without a user is found under QString().
    QHash<QString, Takings> out;
    for (const Takings& entry : list)
        out.insert(entry.userId, entry);
    return out;
}

// In the POSIX form of a zone the sign is the offset to add to reach UTC, so -5:30 means five and
// a half hours ahead of UTC.
const QByteArray kIndia = QByteArrayLiteral("IST-5:30");
// Clocks go forward on the second Sunday of March and back on the first Sunday of November, which
// in 2026 are 8 March and 1 November.
const QByteArray kNewYork = QByteArrayLiteral("EST5EDT,M3.2.0,M11.1.0");

// An instant given as local wall time in the pinned zone.
qint64 local(int year, int month, int day, int hour, int minute = 0, int second = 0, int ms = 0) {
    // Qt::LocalTime is resolved at the moment of the call, so the zone has to be pinned before any
    // instant is computed.
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::LocalTime).toMSecsSinceEpoch();
}

// The defaults describe a bill with status PAID but no payment time. Designated initialisers must
// name the fields in the order declared here.
struct BillSeed {
    qint64 createdAt = 0;
    // This, and not the status, separates collected from owed: a PAID bill without a payment time
    // is expected among the unpaid paise.
    std::optional<qint64> paidAt{};
    QString status = QStringLiteral("PAID");
    // Without a mode, an unpaid bill is expected under UNPAID and a paid one under UNKNOWN.
    std::optional<QString> mode{};
    qint64 total = 0;
    std::optional<QString> pharmacist{};
    std::optional<QString> visitId{};
    std::optional<qint64> deletedAt{};
};

struct DayReportFixture : CounterFixture {
    // Raised before each use, so the first bill is bill-1 with sequence 1, and id, bill number and
    // sequence stay unique within one fixture.
    int bills = 0;

    void addBill(const BillSeed& seed) {
        const QString id = QStringLiteral("bill-") + QString::number(++bills);
        auto row = qv::test::syncedRow<db::Bill>(id, seed.deletedAt);
        row.visitId = seed.visitId;
        row.patientId = QStringLiteral("p-1");
        row.billNumber = QStringLiteral("SUN-2026-") + QString::number(bills);
        row.year = 2026;
        row.sequence = bills;
        row.pharmacistUserId = seed.pharmacist;
        row.subtotalPaise = seed.total;
        // Subtotal and total are equal, so the seed's amount is exactly what the report should add
        // up.
        row.totalPaise = seed.total;
        row.amountSource = QStringLiteral("DOCTOR");
        row.status = seed.status;
        row.paymentMode = seed.mode;
        row.paidAt = seed.paidAt;
        row.createdAt = seed.createdAt;
        // The insert is waited for, so a report asked for afterwards finds the row.
        qv::test::waitFor(db.insert(db.bills(), row));
    }
    void addVisit(const QString& id, const QString& doctor, std::optional<qint64> signedAt,
                  std::optional<qint64> deletedAt = std::nullopt) {
        auto row = qv::test::syncedRow<db::Visit>(id, deletedAt);
        row.patientId = QStringLiteral("p-1");
        row.doctorUserId = doctor;
        // The status follows from the signing time, so a seeded visit cannot be signed without a
        // time or a draft with one.
        row.status = signedAt ? QStringLiteral("SIGNED") : QStringLiteral("DRAFT");
        row.signedAt = signedAt;
        // One millisecond after the epoch lies far from the days tested, so a visit can belong to
        // the day through its signing time alone.
        row.createdAt = 1;
        qv::test::waitFor(db.insert(db.visits(), row));
    }
    // No day is passed in: the report's day follows the fixture's `now`, which a test must set
    // first.
    DayReport report() { return qv::test::waitFor(counter.dayReport.dayReport()); }
};

} // namespace

// Needed for Headline to be a column of test data. The macro has to stand at global scope, after
// the complete type.
Q_DECLARE_METATYPE(Headline)

class TestDayReport : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::test::TimeZoneScope> zone;
    // Declared after the zone and so destroyed before it: the fixture never outlives the zone it
    // was built under.
    std::unique_ptr<DayReportFixture> f;

    // Midday of 10 March 2026 in India.
    void startInIndia() {
        // The zone comes first because local() below depends on it. cleanup() has emptied both
        // pointers by then; otherwise the new scope would be built while the old one still
        // existed, and the old one's destructor would run last.
        zone = std::make_unique<qv::test::TimeZoneScope>(kIndia);
        f = std::make_unique<DayReportFixture>();
        f->now = local(2026, 3, 10, 12);
    }

private slots:
    // QtTest calls this after each test function and after each data row, also when one has
    // failed. The fixture goes before the zone, as in the destruction order.
    void cleanup() {
        f.reset();
        zone.reset();
    }

    void emptyDay() {
        startInIndia();
        // A bill of another day and a visit signed yesterday do not make the day busy.
        f->addBill({.createdAt = local(2026, 3, 9, 10), .status = QStringLiteral("DRAFT"), .total = 500});
        f->addVisit(QStringLiteral("v-old"), QStringLiteral("doc-1"), local(2026, 3, 9, 11));
        // The whole report is compared, not just its headline, so a stray pharmacist or doctor
        // entry would fail here too.
        QCOMPARE(f->report(), DayReport{});
    }

    // Each row is one bill alone in the day; amounts are 500 paise.
    void billSorting_data() {
        // The values streamed into a row must follow the order and the types of these columns, and
        // QFETCH looks them up by the same names.
        QTest::addColumn<int>("created"); // days from today
        QTest::addColumn<int>("paid");    // days from today; 99 = never paid
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("mode"); // "" = none
        QTest::addColumn<bool>("tombstoned");
        QTest::addColumn<Headline>("expected");
        QTest::newRow("open today") << 0 << 99 << "DRAFT"
                                    << "" << false << figures(1, 0, 0, 500, {{"UNPAID", 500}});
        // A chosen mode names the takings line even though nothing is collected: the 500 stay
        // unpaid but stand under UPI instead of UNPAID.
        QTest::newRow("open today with a mode chosen") << 0 << 99 << "DRAFT"
                                                       << "UPI" << false << figures(1, 0, 0, 500, {{"UPI", 500}});
        // The status says PAID, yet without a payment time the amount is owed: it counts in
        // unpaidPaise and not in paidBills.
        QTest::newRow("owed today") << 0 << 99 << "PAID"
                                    << "PAY_LATER" << false << figures(1, 0, 0, 500, {{"PAY_LATER", 500}});
        QTest::newRow("created and paid today") << 0 << 0 << "PAID"
                                                << "CASH" << false << figures(1, 1, 500, 0, {{"CASH", 500}});
        // The creation day decides `bills` and the payment day decides `paidBills`, hence 0 and 1.
        QTest::newRow("created yesterday, paid today") << -1 << 0 << "PAID"
                                                       << "CARD" << false << figures(0, 1, 500, 0, {{"CARD", 500}});
        QTest::newRow("paid today without a mode") << -1 << 0 << "PAID"
                                                   << "" << false << figures(0, 1, 500, 0, {{"UNKNOWN", 500}});
        QTest::newRow("owed bill of yesterday settled today")
            << -1 << 0 << "PAID"
            << "UPI" << false << figures(0, 1, 500, 0, {{"UPI", 500}});
        QTest::newRow("created yesterday, still open") << -1 << 99 << "DRAFT"
                                                       << "" << false << figures(0, 0, 0, 0, {});
        // Both dates fall in the day, so the tombstone alone keeps this bill out.
        QTest::newRow("tombstoned") << 0 << 0 << "PAID"
                                    << "CASH" << true << figures(0, 0, 0, 0, {});
        // The payment time and mode are still on the row; the CANCELLED status outweighs them.
        QTest::newRow("paid today, then cancelled by a pulled change") << 0 << 0 << "CANCELLED"
                                                                       << "CASH" << false << figures(0, 0, 0, 0, {});
        QTest::newRow("cancelled while open") << 0 << 99 << "CANCELLED"
                                              << "" << false << figures(0, 0, 0, 0, {});
    }
    void billSorting() {
        QFETCH(int, created);
        QFETCH(int, paid);
        QFETCH(QString, status);
        QFETCH(QString, mode);
        QFETCH(bool, tombstoned);
        QFETCH(Headline, expected);
        startInIndia();
        // The visit is unsigned, so its doctor can enter the report through the bill alone.
        f->addVisit(QStringLiteral("v-1"), QStringLiteral("doc-1"), std::nullopt);
        // Offsets are added to the 10th: created -1 gives 9 March at 09:00, paid 0 gives 10 March
        // at 11:00. The value 99 is tested before it can be added to a day.
        f->addBill({.createdAt = local(2026, 3, 10 + created, 9),
                    .paidAt = paid == 99 ? std::nullopt : std::optional<qint64>(local(2026, 3, 10 + paid, 11)),
                    .status = status,
                    .mode = mode.isEmpty() ? std::nullopt : std::optional<QString>(mode),
                    .total = 500,
                    .pharmacist = QStringLiteral("ph-1"),
                    .visitId = QStringLiteral("v-1"),
                    .deletedAt = tombstoned ? std::optional<qint64>(5) : std::nullopt});
        const DayReport report = f->report();
        QCOMPARE(headline(report), expected);
        // A bill counted as paid makes the pharmacist's and the doctor's entries; no other does.
        QCOMPARE(report.pharmacists.size(), expected.paidBills);
        // Sizes can be compared with paidBills because a row holds a single bill, so both are 0 or
        // 1.
        QCOMPARE(report.doctors.size(), expected.paidBills);
    }

    // Distinct amounts tell which bills were counted.
    void dayBoundsInIndia() {
        startInIndia();
        // The three paid bills were created the day before, so they add to the paid figures and
        // nothing to `bills`.
        f->addBill({.createdAt = local(2026, 3, 9, 9),
                    .paidAt = local(2026, 3, 10, 23, 59),
                    .mode = QStringLiteral("CASH"),
                    .total = 1});
        // The last millisecond of the day still counts.
        f->addBill({.createdAt = local(2026, 3, 9, 9),
                    .paidAt = local(2026, 3, 10, 23, 59, 59, 999),
                    .mode = QStringLiteral("CASH"),
                    .total = 2});
        // Midnight at the end belongs to the next day, so the 4 must be missing from the collected
        // sum.
        f->addBill({.createdAt = local(2026, 3, 9, 9),
                    .paidAt = local(2026, 3, 11, 0),
                    .mode = QStringLiteral("CASH"),
                    .total = 4});
        // 02:00 in India is still the day before in UTC.
        f->addBill({.createdAt = local(2026, 3, 10, 2), .status = QStringLiteral("DRAFT"), .total = 10});
        // Midnight at the start belongs to the day: the range includes its start and excludes its
        // end.
        f->addBill({.createdAt = local(2026, 3, 10, 0), .status = QStringLiteral("DRAFT"), .total = 20});
        f->addBill({.createdAt = local(2026, 3, 9, 23), .status = QStringLiteral("DRAFT"), .total = 40});
        // Guards the case above: 02:00 in India is 20:30 UTC on 9 March. Were the zone not in
        // force, the test could pass without trying the difference.
        QVERIFY(QDateTime::fromMSecsSinceEpoch(local(2026, 3, 10, 2), Qt::UTC).date() == QDate(2026, 3, 9));
        // Collected is 1 + 2 and unpaid is 10 + 20; the 4 and the 40 lie outside the day.
        QCOMPARE(headline(f->report()), figures(2, 2, 3, 30, {{"CASH", 3}, {"UNPAID", 30}}));
    }

    // The clock at midday of a day of 23 or 25 hours: bills in its first and last local
    // hour count, those of the neighbouring days' edge hours do not.
    void dayBoundsOnDaylightSavingDays_data() {
        QTest::addColumn<QDate>("day");
        QTest::newRow("23-hour day (clocks forward)") << QDate(2026, 3, 8);
        QTest::newRow("25-hour day (clocks back)") << QDate(2026, 11, 1);
    }
    void dayBoundsOnDaylightSavingDays() {
        QFETCH(QDate, day);
        zone = std::make_unique<qv::test::TimeZoneScope>(kNewYork);
        f = std::make_unique<DayReportFixture>();
        // Takes a QDate, unlike local(), so that addDays() can cross a month's end: the day before
        // 1 November is 31 October.
        const auto at = [](QDate d, int hour, int minute) {
            return QDateTime(d, QTime(hour, minute), Qt::LocalTime).toMSecsSinceEpoch();
        };
        // Midday lies after the clock change and midnight before it, so the two have different UTC
        // offsets. A start of day worked out with midday's offset would be an hour wrong.
        f->now = at(day, 12, 0);
        const qint64 start = at(day, 0, 0);
        const qint64 end = at(day.addDays(1), 0, 0);
        // Makes sure that the pinned zone really changes its clocks on this day: the length is
        // 82,800,000 or 90,000,000 ms, not the 86,400,000 of 24 hours.
        QVERIFY(end - start != 86'400'000);
        f->addBill({.createdAt = at(day, 0, 30), .status = QStringLiteral("DRAFT"), .total = 1});
        // On the 25-hour day, start plus 24 hours is 23:00, which would lose this bill.
        f->addBill({.createdAt = at(day, 23, 30), .status = QStringLiteral("DRAFT"), .total = 2});
        f->addBill({.createdAt = at(day.addDays(-1), 23, 30), .status = QStringLiteral("DRAFT"), .total = 4});
        // On the 23-hour day, start plus 24 hours is 01:00 of the next day, which would wrongly
        // take this bill in.
        f->addBill({.createdAt = at(day.addDays(1), 0, 30), .status = QStringLiteral("DRAFT"), .total = 8});
        QCOMPARE(headline(f->report()), figures(2, 0, 0, 3, {{"UNPAID", 3}}));
    }

    void pharmacistEntries() {
        startInIndia();
        f->user(QStringLiteral("ph-1"), QStringLiteral("Ravi Kumar"), QStringLiteral("[\"PHARMACIST\"]"));
        const qint64 paid = local(2026, 3, 10, 11);
        const qint64 created = local(2026, 3, 10, 9);
        f->addBill({.createdAt = created,
                    .paidAt = paid,
                    .mode = QStringLiteral("CASH"),
                    .total = 100,
                    .pharmacist = QStringLiteral("ph-1")});
        f->addBill({.createdAt = created,
                    .paidAt = paid,
                    .mode = QStringLiteral("CARD"),
                    .total = 250,
                    .pharmacist = QStringLiteral("ph-1")});
        f->addBill({.createdAt = created,
                    .paidAt = paid,
                    .mode = QStringLiteral("CASH"),
                    .total = 40,
                    .pharmacist = QStringLiteral("ph-1")});
        // Paid without a pharmacist: the takings are kept in an entry with an empty user id and
        // name.
        f->addBill({.createdAt = created, .paidAt = paid, .mode = QStringLiteral("UPI"), .total = 7});
        // Owed bills of the day are not the pharmacist's takings.
        f->addBill({.createdAt = created,
                    .mode = QStringLiteral("PAY_LATER"),
                    .total = 1000,
                    .pharmacist = QStringLiteral("ph-2")});
        const QHash<QString, PharmacistTakings> entries = byUser(f->report().pharmacists);
        // The two are ph-1 and the empty id; ph-2, with nothing but an owed bill, gets no entry.
        QCOMPARE(entries.size(), 2);
        // Cash is 100 + 40, digital is the card's 250, and the total of 390 is their sum.
        QCOMPARE(entries.value(QStringLiteral("ph-1")), (PharmacistTakings{.userId = QStringLiteral("ph-1"),
                                                                           .name = QStringLiteral("Ravi Kumar"),
                                                                           .bills = 3,
                                                                           .cashPaise = 140,
                                                                           .digitalPaise = 250,
                                                                           .totalPaise = 390}));
        // UPI counts as digital, as the card does. Were the entry missing, value() would return a
        // default one, which differs in its bill count.
        QCOMPARE(entries.value(QString()),
                 (PharmacistTakings{
                     .userId = QString(), .name = QString(), .bills = 1, .digitalPaise = 7, .totalPaise = 7}));
    }

    void doctorEntries() {
        startInIndia();
        f->user(QStringLiteral("doc-1"), QStringLiteral("Meera Iyer"), QStringLiteral("[\"DOCTOR\"]"));
        // The account is removed, yet its name is still expected in the report.
        f->user(QStringLiteral("doc-2"), QStringLiteral("Arjun Das"), QStringLiteral("[\"DOCTOR\"]"), true, 5);
        // The name is sealed with other keys, so the entry is expected with its id and an empty
        // name.
        f->user(QStringLiteral("doc-3"), QStringLiteral("Sealed Elsewhere"), QStringLiteral("[\"DOCTOR\"]"), true,
                std::nullopt, qv::test::otherKeys());
        const qint64 today = local(2026, 3, 10, 10);
        // doc-1: two signed visits today, no paid bill; one yesterday and one tombstoned.
        f->addVisit(QStringLiteral("v-1a"), QStringLiteral("doc-1"), today);
        // A minute later, the same doctor's second visit: consulted counts visits, so doc-1
        // reaches 2.
        f->addVisit(QStringLiteral("v-1b"), QStringLiteral("doc-1"), today + 60'000);
        f->addVisit(QStringLiteral("v-1c"), QStringLiteral("doc-1"), local(2026, 3, 9, 10));
        f->addVisit(QStringLiteral("v-1d"), QStringLiteral("doc-1"), today, 7);
        // doc-2 (a removed account): a paid bill whose visit is tombstoned.
        f->addVisit(QStringLiteral("v-2"), QStringLiteral("doc-2"), local(2026, 3, 9, 10), 7);
        // The tombstoned visit still leads from the bill to its doctor, but, signed yesterday, it
        // adds no consultation.
        f->addBill({.createdAt = today,
                    .paidAt = today,
                    .mode = QStringLiteral("CASH"),
                    .total = 300,
                    .visitId = QStringLiteral("v-2")});
        // doc-3, whose name cannot be opened here, and an id with no account: one paid bill each.
        f->addVisit(QStringLiteral("v-3"), QStringLiteral("doc-3"), std::nullopt);
        f->addBill({.createdAt = today,
                    .paidAt = today,
                    .mode = QStringLiteral("UPI"),
                    .total = 50,
                    .visitId = QStringLiteral("v-3")});
        // No user is created for doc-x, so the id is all the report can show.
        f->addVisit(QStringLiteral("v-4"), QStringLiteral("doc-x"), std::nullopt);
        f->addBill({.createdAt = today,
                    .paidAt = today,
                    .mode = QStringLiteral("UPI"),
                    .total = 60,
                    .visitId = QStringLiteral("v-4")});
        // A bill whose visit is not on this computer has no doctor.
        f->addBill({.createdAt = today,
                    .paidAt = today,
                    .mode = QStringLiteral("UPI"),
                    .total = 70,
                    .visitId = QStringLiteral("v-gone")});
        // An open bill's visit does not make its doctor billed.
        f->addVisit(QStringLiteral("v-5"), QStringLiteral("doc-5"), std::nullopt);
        f->addBill(
            {.createdAt = today, .status = QStringLiteral("DRAFT"), .total = 80, .visitId = QStringLiteral("v-5")});

        const QList<DoctorTakings> doctors = f->report().doctors;
        // These are doc-2, doc-3, doc-x and doc-1. The bill of v-gone and the open bill of doc-5
        // add no entry, and the list itself is measured because the hash would hide a repeated
        // doctor.
        QCOMPARE(doctors.size(), 4);
        // Doctors met through bills come before those met only through signed visits.
        QCOMPARE(doctors.last().userId, QStringLiteral("doc-1"));
        const QHash<QString, DoctorTakings> entries = byUser(doctors);
        // The three numbers are consulted, billed and total paise, in that order.
        const auto entry = [](const QString& id, const QString& name, qint64 consulted, qint64 billed, qint64 total) {
            return DoctorTakings{
                .userId = id, .name = name, .consulted = consulted, .billed = billed, .totalPaise = total};
        };
        // Counted are v-1a and v-1b; v-1c was signed yesterday and v-1d is tombstoned.
        QCOMPARE(entries.value(QStringLiteral("doc-1")),
                 entry(QStringLiteral("doc-1"), QStringLiteral("Meera Iyer"), 2, 0, 0));
        QCOMPARE(entries.value(QStringLiteral("doc-2")),
                 entry(QStringLiteral("doc-2"), QStringLiteral("Arjun Das"), 0, 1, 300));
        QCOMPARE(entries.value(QStringLiteral("doc-3")), entry(QStringLiteral("doc-3"), QString(), 0, 1, 50));
        QCOMPARE(entries.value(QStringLiteral("doc-x")), entry(QStringLiteral("doc-x"), QString(), 0, 1, 60));
    }
};

// Runs the tests under a QCoreApplication, without a GUI. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDayReport)
#include "test_day_report.moc"
