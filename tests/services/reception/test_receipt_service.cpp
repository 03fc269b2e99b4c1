// The receipts service: issuing once per bill from the stored bill, the file and its row,
// reading back only what still matches the digest, the receipts folder's safety, and
// failures that leave nothing behind.

#include "services/reception/receipt_service.h"

#include "receipt_golden.h"
#include "services/reception/counter_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QtTest>

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv;
using namespace qv::services;
using qv::test::CounterFixture;

namespace {

// Drives a real ReceiptService over stored rows and a scratch folder, then checks what it returns,
// writes and refuses. Each test starts with a fixed time zone and a new ReceiptFixture; most then
// call seedGoldenBill, bend one row with setBill or a direct insert, and issue or read. The zone
// has to be set before a receipt is laid out, because the printed time depends on it. Results are
// compared with the golden text, a digest computed apart from the service, and the receipt, outbox
// and folder contents. Refusals are compared by code through refusalOf.
const QByteArray kIndia = QByteArrayLiteral("IST-5:30");
// POSIX zone strings count hours west of Greenwich, so IST-5:30 above is UTC+5:30 and EST5EDT is
// UTC-5 in winter. The rules start daylight time on the second Sunday of March and end it on the
// first Sunday of November.
const QByteArray kNewYork = QByteArrayLiteral("EST5EDT,M3.2.0,M11.1.0");

// SHA-256 through OpenSSL, not the service's own hashing.
QString opensslSha256Hex(const QByteArray& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()), digest);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH).toHex());
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// set-id and sticky bits as well as the permissions, so a comparison with 0700 also fails on a
// stray special bit. A path that cannot be examined gives -1, which equals no mode.
int modeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// A file that cannot be opened reads as empty, the same as an empty file, so callers should
// compare with bytes that are not empty.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// QVERIFY leaves only this helper when the open fails: the failure is recorded, but the calling
// test runs on. The QFile closes on return, so the bytes are written out before the caller reads
// them back.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The error code of a refusal, "" for any other failure, "none" when nothing was thrown.
template <typename T> QString refusalOf(QCoro::Task<T> task) {
    // Three outcomes stay distinct: a coded refusal gives its code, another exception gives an
    // empty string, and success gives "none". A test expecting QString() therefore fails both when
    // the call succeeds and when it is refused with a code.
    try {
        qv::test::waitFor(std::move(task));
    } catch (const CounterError& e) {
        return e.error();
    } catch (const std::exception&) {
        return QString();
    }
    return QStringLiteral("none");
}

// The service's owned tasks are moved into a plain QCoro task so that both kinds share the one
// mapping above.
template <typename T> QString refusalOf(async::OwnedTask<T> task) {
    return refusalOf(QCoro::Task<T>(std::move(task)));
}

// The clinic settings of the golden receipt, with a setting the receipt does not use.
const QString kGoldenConfig =
    QStringLiteral("{\"address\": \"  12\\u00a0MG Road,\\tnear the  old bus stand,\\u3000Bengaluru 560001 Karnataka \","
                   " \"phone\": \"080 2345 6789\", \"other\": 5}");

// Adds the receipts service to the counter fixture, with helpers that store the rows a receipt is
// made from. Members are initialised in the order declared, so receiptsFolder must stay above
// receipts, which is built from it.
struct ReceiptFixture : CounterFixture {
    QString receiptsFolder = folder.file(QStringLiteral("tmp/quorvanta-receipts"));
    ReceiptService receipts{
        db, counter.context, counter.bills, receiptsFolder, clock, sync::SyncedWrite(db, enqueue, clock)};

    // The clock stands a minute after the golden bill's paidAt. A receipt that printed the clock's
    // time instead of the bill's would show another minute and miss the golden text.
    ReceiptFixture() { now = qv::test::kGoldenAt + 60'000; }

    void clinicConfig(const QString& config) {
        auto row = db::ClinicsCompanion::insert({.tenantId = qv::test::kTenant, .updatedAt = 1, .createdAt = 1});
        row.config = config;
        qv::test::waitFor(db.insert(db.clinics(), row));
    }
    // The visit belongs to patient "p-1", the patient paidBill uses too.
    void doctorVisit(const QString& id, const QString& doctor) {
        auto row = qv::test::syncedRow<db::Visit>(id, std::nullopt);
        row.patientId = QStringLiteral("p-1");
        row.doctorUserId = doctor;
        row.status = QStringLiteral("SIGNED");
        row.createdAt = 1;
        qv::test::waitFor(db.insert(db.visits(), row));
    }
    // Passing deletedAt stores the item as a tombstone: the row is there but counts as removed.
    // The instructions are sealed as given, outer blanks included.
    void prescribed(const QString& id, const QString& visitId, const QString& instructions,
                    std::optional<qint64> deletedAt = std::nullopt) {
        auto row = qv::test::syncedRow<db::PrescriptionItem>(id, deletedAt);
        row.visitId = visitId;
        row.seq = 1;
        row.medicine = seal(QStringLiteral("Medicine"));
        row.instructions = seal(instructions);
        qv::test::waitFor(db.insert(db.prescriptionItems(), row));
    }
    // Only builds the row; store() writes it. The amounts agree with each other: 123459289 - 1289
    // = 123458000 paise. createdAt is an hour before paidAt, so a test can tell from the printed
    // time which of the two was used.
    db::Bill paidBill(const QString& id, std::optional<QString> visitId) {
        auto row = qv::test::syncedRow<db::Bill>(id, std::nullopt);
        row.visitId = visitId;
        row.patientId = QStringLiteral("p-1");
        row.billNumber = QStringLiteral("SUN-2026-0042");
        row.year = 2026;
        row.sequence = 42;
        row.pharmacistUserId = QStringLiteral("ph-1");
        row.subtotalPaise = 123459289;
        row.discountPaise = 1289;
        row.totalPaise = 123458000;
        row.amountSource = QStringLiteral("PHARMACY");
        row.status = QStringLiteral("PAID");
        row.paymentMode = QStringLiteral("UPI");
        row.paidAt = qv::test::kGoldenAt;
        row.createdAt = qv::test::kGoldenAt - 3'600'000;
        return row;
    }
    // Replaces a row with the same id, which lets setBill write a changed bill back.
    void store(const db::Bill& bill) { qv::test::waitFor(db.insertOrReplace(db.bills(), bill)); }
    // The amount is taken as given, not worked out from quantity and unit price, so a caller must
    // pass figures that agree.
    void line(const QString& id, const QString& billId, qint64 seq, const QString& description, qint64 quantity,
              qint64 unit, qint64 amount, std::optional<QString> linked = std::nullopt,
              std::optional<qint64> deletedAt = std::nullopt) {
        auto row = qv::test::syncedRow<db::BillItem>(id, deletedAt);
        row.billId = billId;
        row.seq = seq;
        row.description = seal(description);
        row.quantity = quantity;
        row.unitPricePaise = unit;
        row.amountPaise = amount;
        row.linkedPrescriptionItemId = linked;
        qv::test::waitFor(db.insert(db.billItems(), row));
    }

    // Everything the golden receipt is made from, as stored rows of bill "b-1".
    void seedGoldenBill(const QString& config = kGoldenConfig) {
        patient(QStringLiteral("p-1"), QStringLiteral("SUN-0007"),
                {.name = QStringLiteral("Asha Rao"), .ageYears = 34, .gender = QStringLiteral("FEMALE")});
        user(QStringLiteral("doc-1"), QStringLiteral("Meera Iyer"), QStringLiteral("[\"DOCTOR\"]"));
        user(QStringLiteral("ph-1"), QStringLiteral("Ravi Kumar"), QStringLiteral("[\"PHARMACIST\"]"));
        clinicConfig(config);
        doctorVisit(QStringLiteral("v-1"), QStringLiteral("doc-1"));
        doctorVisit(QStringLiteral("v-2"), QStringLiteral("doc-1"));
        prescribed(QStringLiteral("rx-1"), QStringLiteral("v-1"), QStringLiteral(" Twice daily, after food, 5 days "));
        // Removed by its deletedAt of 9, though it belongs to the bill's own visit; line i-3 links
        // to it.
        prescribed(QStringLiteral("rx-gone"), QStringLiteral("v-1"), QStringLiteral("Removed dose"), 9);
        // Still live, but it belongs to visit v-2 while the bill is for v-1; line i-2 links to it.
        // Together with rx-gone this covers both reasons for a link to give no detail.
        prescribed(QStringLiteral("rx-other"), QStringLiteral("v-2"), QStringLiteral("Another visit's dose"));
        store(paidBill(QStringLiteral("b-1"), QStringLiteral("v-1")));
        // Stored out of order, with a removed line and links that give no detail.
        line(QStringLiteral("i-3"), QStringLiteral("b-1"), 3, QStringLiteral("Follow-up advice"), 1, 0, 0,
             QStringLiteral("rx-gone"));
        line(QStringLiteral("i-1"), QStringLiteral("b-1"), 1, QStringLiteral("Paracetamol 500 mg tablet"), 10, 250,
             2500, QStringLiteral("rx-1"));
        line(QStringLiteral("i-0"), QStringLiteral("b-1"), 0, QStringLiteral("Removed line"), 1, 100, 100, std::nullopt,
             9);
        // The live lines add up to the bill's subtotal: 2500 + 123456789 + 0 = 123459289 paise.
        // The removed line's 100 is not part of it, so counting that line would show as a
        // difference.
        line(QStringLiteral("i-2"), QStringLiteral("b-1"), 2,
             QStringLiteral("Amoxicillin and clavulanate potassium 625 mg tablets, strip of ten"), 1, 123456789,
             123456789, QStringLiteral("rx-other"));
    }

    QString issue(const QString& billId) { return qv::test::waitFor(receipts.issue(billId)); }
    QString read(const QString& id) { return qv::test::waitFor(receipts.read(id)); }
    QString fileOf(const QString& id) const { return receiptsFolder + QLatin1Char('/') + id + QStringLiteral(".txt"); }
    QList<db::Receipt> receiptRows() { return qv::test::waitFor(db.select(db.receipts())); }
    // Hidden and system entries are listed too, so a leftover temporary file or a dangling link
    // would be noticed. A folder that does not exist also gives an empty list; a test that must
    // tell the two apart checks for existence itself.
    QStringList folderEntries() const {
        return QDir(receiptsFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    // Reads the whole stored row, lets the caller change it and writes it back, so fields the
    // caller leaves alone keep their values.
    void setBill(const QString& id, const std::function<void(db::Bill&)>& change) {
        const auto& bills = db.bills();
        db::Bill row = qv::test::waitFor(db.selectOne(bills, db::Query(bills.id.eq(id))));
        change(row);
        store(row);
    }
};

} // namespace

class TestReceiptService : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::test::TimeZoneScope> zone;
    std::unique_ptr<ReceiptFixture> f;

private slots:
    // Qt Test calls this before each test function and again for each data row, so no rows, files
    // or clock changes carry over from one case to the next.
    void init() {
        zone = std::make_unique<qv::test::TimeZoneScope>(kIndia);
        f = std::make_unique<ReceiptFixture>();
    }
    void cleanup() {
        // The fixture goes first, so it is taken down while its time zone still holds.
        f.reset();
        zone.reset();
    }

    void issuesTheGoldenReceipt() {
        f->seedGoldenBill();
        const QString id = f->issue(QStringLiteral("b-1"));
        const QByteArray golden = qv::test::goldenReceiptText().toUtf8();
        const QString digest = opensslSha256Hex(golden);
        // The id is "rcpt-" and the first 24 of the digest's 64 hex digits. It follows from the
        // text alone: the same text gives the same id, and any change in layout gives another.
        QCOMPARE(id, QStringLiteral("rcpt-") + digest.left(24));
        QCOMPARE(ReceiptService::idFor(golden), id);
        QCOMPARE(fileBytes(f->fileOf(id)), golden);
        // Exactly one entry also shows that writing the receipt left no temporary file beside it.
        QCOMPARE(f->folderEntries(), QStringList{id + QStringLiteral(".txt")});

        const QList<db::Receipt> rows = f->receiptRows();
        QCOMPARE(rows.size(), 1);
        const db::Receipt& row = rows.first();
        QCOMPARE(row.id, id);
        QCOMPARE(row.billId, QStringLiteral("b-1"));
        QCOMPARE(row.format, QStringLiteral("THERMAL_80"));
        QCOMPARE(row.sha256, digest);
        QCOMPARE(row.bytes, qint64(golden.size()));
        QCOMPARE(row.storageKey, id + QStringLiteral(".txt"));
        QCOMPARE(row.createdAt, f->now);
        QCOMPARE(row.updatedAt, f->now);
        QCOMPARE(row.tenantId, qv::test::kTenant);
        QVERIFY(!row.deletedAt);

        // One queued change, and no audit row.
        const QList<db::OutboxData> queued = f->outboxRows();
        QCOMPARE(queued.size(), 1);
        QCOMPARE(queued.first().entity, QStringLiteral("receipt"));
        QCOMPARE(queued.first().entityId, id);
        QVERIFY(f->auditRows().isEmpty());

        QCOMPARE(f->read(id).toUtf8(), golden);
        // The folder is the user's alone, and so is the file.
        QCOMPARE(modeOf(f->receiptsFolder), 0700);
        QCOMPARE(modeOf(f->fileOf(id)), 0600);
    }

    void issuesOnceWhateverChanges() {
        f->seedGoldenBill();
        const QString id = f->issue(QStringLiteral("b-1"));
        // With the file gone, a second issue that wrote it again would be seen in the folder.
        QFile::remove(f->fileOf(id));
        // The new total and payment mode would print another text, and so give another id, if the
        // receipt were laid out again. Getting the first id back shows that the bill's existing
        // row decides.
        f->setBill(QStringLiteral("b-1"), [](db::Bill& bill) {
            bill.totalPaise = 1;
            bill.paymentMode = QStringLiteral("CASH");
        });
        f->now += 5000;
        QCOMPARE(f->issue(QStringLiteral("b-1")), id);
        // Nothing written: no file again, no second row, no second change.
        QVERIFY(f->folderEntries().isEmpty());
        QCOMPARE(f->receiptRows().size(), 1);
        QCOMPARE(f->outboxRows().size(), 1);
    }

    // A patient stored with control characters in the name (from before names were
    // checked, or pulled from another computer) prints without them: the receipt's text
    // holds no control character but its own line feeds, and no invisible direction or
    // width mark.
    void controlCharactersNeverReachTheReceipt() {
        f->seedGoldenBill();
        const auto& patients = f->db.patients();
        db::Patient asha =
            qv::test::waitFor(f->db.selectOne(patients, db::Query(patients.id.eq(QStringLiteral("p-1")))));
        // Invisible marks too: direction marks, the Arabic letter mark, a byte-order mark and
        // a zero-width space, none of which a printer shows as anything.
        const QString name = QChar(0xFEFF) + QStringLiteral("Asha") + QChar(0x200E) + QChar(0) + QStringLiteral(" Ra") +
                             QChar(0x200B) + QStringLiteral("o") + QChar(0x1B) + QStringLiteral("[2J") + QChar(0x202E) +
                             QChar(0x061C) + QStringLiteral("x") + QChar(0x200F) + QChar(0x07) + QChar(0x9B);
        asha.name = f->seal(name);
        qv::test::waitFor(f->db.insertOrReplace(patients, asha));
        f->setBill(QStringLiteral("b-1"), [](db::Bill& bill) { bill.paymentMode = QStringLiteral("CASH\r\x0c"); });

        const QString text = f->read(f->issue(QStringLiteral("b-1")));
        for (const QChar ch : text) {
            const char16_t unit = ch.unicode();
            const bool control = (unit < 0x20 && unit != u'\n') || (unit >= 0x7F && unit <= 0x9F);
            // The zero-width non-joiner and joiner (U+200C, U+200D) are let through although they
            // are format characters, because Indian scripts need them to shape letters. The other
            // format characters count as failures.
            const bool direction = (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069) ||
                                   (ch.category() == QChar::Other_Format && unit != 0x200C && unit != 0x200D);
            QVERIFY2(!control && !direction,
                     qPrintable(QStringLiteral("U+%1").arg(int(unit), 4, 16, QLatin1Char('0'))));
        }
        // The line feeds on both sides pin the whole line, including the trailing spaces, which
        // are not trimmed.
        QVERIFY(text.contains(QStringLiteral("\nAsha  Rao [2Jx  \n")));
        QVERIFY(text.contains(QStringLiteral("\nCASH  \n")));
    }

    void owedBillPrintsCreationAndPayLater() {
        f->seedGoldenBill();
        f->setBill(QStringLiteral("b-1"), [](db::Bill& bill) {
            bill.paymentMode = QStringLiteral("PAY_LATER");
            // Without a paidAt the receipt prints the bill's creation time.
            bill.paidAt = std::nullopt;
        });
        const QString id = f->issue(QStringLiteral("b-1"));
        const QString text = f->read(id);
        // Created an hour before the golden time.
        QVERIFY(text.contains(QStringLiteral("\n3 March 2026 at 01:05 pm\n")));
        QVERIFY(text.contains(QStringLiteral("\nPAY_LATER\n")));

        // Paying a day later (86,400,000 ms) must not alter a receipt already issued: the id and
        // the text stay those of the owed bill.
        f->setBill(QStringLiteral("b-1"), [](db::Bill& bill) {
            bill.paymentMode = QStringLiteral("CASH");
            bill.paidAt = qv::test::kGoldenAt + 86'400'000;
        });
        QCOMPARE(f->issue(QStringLiteral("b-1")), id);
        QCOMPARE(f->read(id), text);
    }

    void receiptArrivedWithoutItsFile() {
        f->seedGoldenBill();
        const QString id = QStringLiteral("rcpt-0123456789abcdef01234567");
        auto row = qv::test::syncedRow<db::Receipt>(id, std::nullopt);
        row.billId = QStringLiteral("b-1");
        row.format = QStringLiteral("THERMAL_80");
        // No text stands behind this digest or the id. Only the row exists, as when a receipt is
        // synced from another computer.
        row.sha256 = QString(64, QLatin1Char('0'));
        row.bytes = 10;
        row.storageKey = id + QStringLiteral(".txt");
        row.createdAt = 1;
        qv::test::waitFor(f->db.insert(f->db.receipts(), row));
        QCOMPARE(refusalOf(f->receipts.read(id)), QStringLiteral("RECEIPT_MISSING"));
        // The live row is enough for issue to answer with its id, even though its file cannot be
        // read here.
        QCOMPARE(f->issue(QStringLiteral("b-1")), id);
        QCOMPARE(refusalOf(f->receipts.read(QStringLiteral("rcpt-ffffffffffffffffffffffff"))),
                 QStringLiteral("UNKNOWN_RECEIPT"));
    }

    void changedFileIsRefusedUntilRestored() {
        f->seedGoldenBill();
        const QString id = f->issue(QStringLiteral("b-1"));
        const QByteArray stored = fileBytes(f->fileOf(id));
        QByteArray changed = stored;
        // Flipping one bit keeps the length the same, so the stored byte count cannot reveal the
        // change and the digest has to.
        changed[10] = char(changed[10] ^ 0x01);
        writeFile(f->fileOf(id), changed);
        QCOMPARE(refusalOf(f->receipts.read(id)), QStringLiteral("RECEIPT_CORRUPT"));
        writeFile(f->fileOf(id), stored);
        // A refusal is not remembered: once the right bytes are back, the same row reads again.
        QCOMPARE(f->read(id).toUtf8(), stored);
    }

    void tombstonedReceiptIsInvisible() {
        f->seedGoldenBill();
        const QString first = f->issue(QStringLiteral("b-1"));
        // Only deletedAt is set, so the update leaves the row's other columns as they were.
        auto tombstone = db::ReceiptsCompanion();
        tombstone.deletedAt = std::optional<qint64>(f->now);
        qv::test::waitFor(f->db.update(f->db.receipts(), tombstone, f->db.receipts().id.eq(first)));
        QCOMPARE(refusalOf(f->receipts.read(first)), QStringLiteral("UNKNOWN_RECEIPT"));

        // Issued anew; laid out in another zone the same bill prints another time, so it
        // gets another id.
        const qv::test::TimeZoneScope newYork(kNewYork);
        const QString second = f->issue(QStringLiteral("b-1"));
        QVERIFY(second != first);
        // The golden time is 2:05 pm in India, which is 08:35 UTC and 3:35 am in New York. On 3
        // March 2026 daylight time has not begun there; it starts on 8 March.
        QVERIFY(f->read(second).contains(QStringLiteral("\n3 March 2026 at 03:35 am\n")));
        QCOMPARE(f->receiptRows().size(), 2);
    }

    void billMustBePaid_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("billId");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("draft") << "DRAFT"
                               << "b-1"
                               << "BILL_NOT_CLOSED";
        QTest::newRow("cancelled") << "CANCELLED"
                                   << "b-1"
                                   << "BILL_NOT_CLOSED";
        // Here b-1 stays paid and a bill that was never stored is asked for, so the refusal can
        // only come from the id.
        QTest::newRow("unknown bill") << "PAID"
                                      << "b-none"
                                      << "UNKNOWN_BILL";
    }
    void billMustBePaid() {
        QFETCH(QString, status);
        QFETCH(QString, billId);
        QFETCH(QString, refusal);
        f->seedGoldenBill();
        f->setBill(QStringLiteral("b-1"), [status](db::Bill& bill) { bill.status = status; });
        QCOMPARE(refusalOf(f->receipts.issue(billId)), refusal);
        // The refusal comes before the receipts folder is even created.
        QVERIFY(!QFileInfo::exists(f->receiptsFolder));
        QVERIFY(f->receiptRows().isEmpty());
    }

    void billWithoutVisitHasNoDoctorOrDetails() {
        f->seedGoldenBill();
        f->setBill(QStringLiteral("b-1"), [](db::Bill& bill) {
            bill.visitId = std::nullopt;
            bill.pharmacistUserId = std::nullopt;
        });
        const QString text = f->read(f->issue(QStringLiteral("b-1")));
        QVERIFY(!text.contains(QStringLiteral("Dr: ")));
        QVERIFY(!text.contains(QStringLiteral("Twice daily")));
        // The quantity follows straight after the description. Line i-1 still links to the live
        // rx-1, but without a visit on the bill the link gives no dosage line.
        QVERIFY(text.contains(QStringLiteral("\nParacetamol 500 mg tablet\n  10 x ")));
        // With no pharmacist the label is still printed, with nothing after its space.
        QVERIFY(text.contains(QStringLiteral("\nBilled by \n")));
    }

    // Failures before the file is written leave no file and no row.
    void failuresLeaveNothingBehind_data() {
        QTest::addColumn<int>("fault");
        QTest::newRow("patient missing") << 0;
        QTest::newRow("patient name sealed elsewhere") << 1;
        QTest::newRow("line description sealed elsewhere") << 2;
        QTest::newRow("amount out of range") << 3;
        QTest::newRow("address is a number") << 4;
        QTest::newRow("phone is a list") << 5;
    }
    void failuresLeaveNothingBehind() {
        QFETCH(int, fault);
        switch (fault) {
        case 0:
            f->seedGoldenBill();
            f->setBill(QStringLiteral("b-1"), [](db::Bill& bill) { bill.patientId = QStringLiteral("p-gone"); });
            break;
        case 1:
            // The name is sealed under keys the service does not hold, so the patient is found but
            // the name cannot be opened.
            f->patient(QStringLiteral("p-9"), QStringLiteral("SUN-0009"), {.sealedUnder = qv::test::otherKeys()});
            f->seedGoldenBill();
            f->setBill(QStringLiteral("b-1"), [](db::Bill& bill) { bill.patientId = QStringLiteral("p-9"); });
            break;
        case 2: {
            f->seedGoldenBill();
            auto row = qv::test::syncedRow<db::BillItem>(QStringLiteral("i-9"), std::nullopt);
            row.billId = QStringLiteral("b-1");
            row.seq = 9;
            // The golden lines are still there and readable; one line that cannot be opened fails
            // the whole receipt instead of being left out.
            row.description = f->seal(QStringLiteral("Elsewhere"), qv::test::otherKeys());
            qv::test::waitFor(f->db.insert(f->db.billItems(), row));
            break;
        }
        case 3:
            f->seedGoldenBill();
            // One paisa above the largest amount allowed, the nearest value that must fail.
            f->setBill(QStringLiteral("b-1"), [](db::Bill& bill) { bill.totalPaise = domain::kMaxSafePaise + 1; });
            break;
        default:
            f->seedGoldenBill(fault == 4 ? QStringLiteral("{\"address\": 12}") : QStringLiteral("{\"phone\": [1]}"));
            break;
        }
        // An empty string means the failure carried no refusal code, unlike the bill refusals in
        // billMustBePaid.
        QCOMPARE(refusalOf(f->receipts.issue(QStringLiteral("b-1"))), QString());
        QVERIFY(f->folderEntries().isEmpty());
        QVERIFY(f->receiptRows().isEmpty());
        QVERIFY(f->outboxRows().isEmpty());
    }

    // Only the file names this service writes are opened: a row naming anything else is a
    // receipt without its file, even when a matching file sits at that name.
    void storageKeyOutsideTheForm_data() {
        QTest::addColumn<QString>("key");
        QTest::newRow("another name") << "planted.txt";
        // From the receipts folder this leads to tmp/outside, where the test puts a file with the
        // matching digest, so following the path would succeed and fail the test.
        QTest::newRow("a path out of the folder") << "../outside/rcpt-0123456789abcdef01234567.txt";
        QTest::newRow("an absolute path") << "/etc/hostname";
        QTest::newRow("upper-case digits") << "rcpt-0123456789ABCDEF01234567.txt";
        // 23 hex digits where an id has 24.
        QTest::newRow("too few digits") << "rcpt-0123456789abcdef0123456.txt";
        // In many regular expressions "$" also matches before a final line feed, so a loosely
        // anchored pattern would accept this name.
        QTest::newRow("trailing line feed") << "rcpt-0123456789abcdef01234567.txt\n";
    }
    void storageKeyOutsideTheForm() {
        QFETCH(QString, key);
        const QByteArray planted = "planted receipt\n";
        QVERIFY(QDir().mkpath(f->receiptsFolder));
        QVERIFY(QDir().mkpath(f->folder.file(QStringLiteral("tmp/outside"))));
        writeFile(f->receiptsFolder + QStringLiteral("/planted.txt"), planted);
        writeFile(f->folder.file(QStringLiteral("tmp/outside/rcpt-0123456789abcdef01234567.txt")), planted);
        auto row = qv::test::syncedRow<db::Receipt>(QStringLiteral("rcpt-x"), std::nullopt);
        row.billId = QStringLiteral("b-1");
        row.format = QStringLiteral("THERMAL_80");
        // The digest and size fit the planted files, so for the first two rows nothing but the
        // form of the name can cause the refusal.
        row.sha256 = opensslSha256Hex(planted);
        row.bytes = planted.size();
        row.storageKey = key;
        row.createdAt = 1;
        qv::test::waitFor(f->db.insert(f->db.receipts(), row));
        QCOMPARE(refusalOf(f->receipts.read(QStringLiteral("rcpt-x"))), QStringLiteral("RECEIPT_MISSING"));
    }

    void folderPlantedAsSymbolicLinkIsRefused() {
        f->seedGoldenBill();
        const QString elsewhere = f->folder.file(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        // The parent has to exist before the link can be made in it.
        QVERIFY(QDir().mkpath(f->folder.file(QStringLiteral("tmp"))));
        QVERIFY(QFile::link(elsewhere, f->receiptsFolder));
        QCOMPARE(refusalOf(f->receipts.issue(QStringLiteral("b-1"))), QString());
        // Nothing was written through the link, and the check below shows that the link itself was
        // not replaced by a real folder.
        QVERIFY(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        QVERIFY(f->receiptRows().isEmpty());
        QVERIFY(QFileInfo(f->receiptsFolder).isSymLink());

        // Reading through the link fails too, even with the file the row names placed there.
        const QByteArray planted = "planted receipt\n";
        const QString name = QStringLiteral("rcpt-0123456789abcdef01234567");
        writeFile(elsewhere + QLatin1Char('/') + name + QStringLiteral(".txt"), planted);
        auto row = qv::test::syncedRow<db::Receipt>(name, std::nullopt);
        row.billId = QStringLiteral("b-1");
        row.format = QStringLiteral("THERMAL_80");
        // The name has the proper form and the digest and size match, so the link is the only
        // thing left to make the read fail.
        row.sha256 = opensslSha256Hex(planted);
        row.bytes = planted.size();
        row.storageKey = name + QStringLiteral(".txt");
        row.createdAt = 1;
        qv::test::waitFor(f->db.insert(f->db.receipts(), row));
        // The failure has no code: a linked folder is not reported as RECEIPT_MISSING.
        QCOMPARE(refusalOf(f->receipts.read(name)), QString());
    }

    void folderOfAnotherUserIsRefused() {
        // Root could write into the folder whatever its owner or mode, so the failure below must
        // come from a check of the owner and not from a denied write.
        if (::geteuid() != 0)
            QSKIP("giving the folder to another user needs root");
        f->seedGoldenBill();
        QVERIFY(QDir().mkpath(f->receiptsFolder));
        QVERIFY(::chown(QFile::encodeName(f->receiptsFolder).constData(), 65534, 65534) == 0);
        const int mode = modeOf(f->receiptsFolder);
        QCOMPARE(refusalOf(f->receipts.issue(QStringLiteral("b-1"))), QString());
        QVERIFY(f->folderEntries().isEmpty());
        QVERIFY(f->receiptRows().isEmpty());
        // The mode is unchanged: another user's folder is refused as it stands, not tightened the
        // way the user's own is in the next test.
        QCOMPARE(modeOf(f->receiptsFolder), mode);
    }

    void existingFolderIsRestricted() {
        f->seedGoldenBill();
        QVERIFY(QDir().mkpath(f->receiptsFolder));
        // Set by chmod because mkpath's mode depends on the umask; this makes sure the folder
        // starts out open to others.
        QVERIFY(::chmod(QFile::encodeName(f->receiptsFolder).constData(), 0755) == 0);
        const QString id = f->issue(QStringLiteral("b-1"));
        QCOMPARE(modeOf(f->receiptsFolder), 0700);
        QCOMPARE(modeOf(f->fileOf(id)), 0600);
    }
};

// Runs with a QCoreApplication, so the tasks have an event loop and no display is needed.
QTEST_GUILESS_MAIN(TestReceiptService)
#include "test_receipt_service.moc"
