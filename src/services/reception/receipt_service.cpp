/*
 * Turns a closed bill into a text receipt kept as a file, with a database row describing it, and
 * reads it back for reprinting. issue returns the bill's live receipt when there is one; otherwise
 * it gathers the rows, opens the sealed fields, renders the text, writes the file and only then
 * stores the row. The SHA-256 of the text ties file and row together: its first 24 digits make the
 * id and the file name, and read compares the whole digest before giving the text out. Failing
 * file operations surface as ReceiptStorageError, refusals to the caller as CounterError.
 */
#include "services/reception/receipt_service.h"

#include "domain/prescription.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::services {

namespace {

// Stored in each row and part of issue's search for an existing receipt: with another value here,
// bills already issued would get a second receipt.
const QString kFormat = QStringLiteral("THERMAL_80");

CounterError unknownReceipt() {
    return CounterError(404, QStringLiteral("UNKNOWN_RECEIPT"),
                        QStringLiteral("That receipt is not on this computer."));
}
CounterError receiptMissing() {
    return CounterError(404, QStringLiteral("RECEIPT_MISSING"),
                        QStringLiteral("That receipt is no longer stored on this computer."));
}
CounterError receiptCorrupt() {
    return CounterError(409, QStringLiteral("RECEIPT_CORRUPT"),
                        QStringLiteral("That receipt file has changed since it was issued, so it cannot be reprinted. "
                                       "Raise a duplicate from the bill instead."));
}

// Gives 64 lower-case digits. isReceiptFileName accepts lower case only, so a change of case here
// would make new receipts unreadable.
QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Only names of the form this service writes are ever opened: a row from elsewhere naming
// a path or another file is treated as a receipt without its file.
bool isReceiptFileName(const QString& key) {
    // \A and \z tie the pattern to the whole name, and \z, unlike $, does not let a trailing line
    // break through. With only hex digits between the fixed parts, no slash or ".." can match.
    static const QRegularExpression form(QStringLiteral("\\Arcpt-[0-9a-f]{24}\\.txt\\z"));
    return form.match(key).hasMatch();
}

// errno is copied first because building the message may change it. Call this straight after the
// failing call, or set errno by hand when a check failed without a system error.
[[noreturn]] void storageFailure(const QString& what) {
    const int code = errno;
    throw ReceiptStorageError(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code)));
}

// An open descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same number twice, the second time perhaps hitting a file opened
    // since.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor to the caller, who must close it; the -1 left behind keeps the
    // destructor from doing so.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// The receipts folder, opened without following a symbolic link at its own name. Kept only
// when it is a directory of the user running the application, and made 0700. Missing: made
// (parents as needed) when `create`, else nothing.
std::optional<int> openFolder(const QString& path, bool create) {
    const QByteArray native = QFile::encodeName(path);
    if (create && ::mkdir(native.constData(), 0700) != 0) {
        // ENOENT means a parent is missing: mkpath makes the parents, and only the last folder is
        // made here with 0700. If mkpath fails, the second mkdir reports it.
        if (errno == ENOENT) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            // EEXIST is accepted here too, as another process may have made the folder in between;
            // the checks on the opened folder below decide whether it is usable.
            if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
                storageFailure(QStringLiteral("cannot create the receipts folder"));
        } else if (errno != EEXIST) {
            storageFailure(QStringLiteral("cannot create the receipts folder"));
        }
    }
    Fd folder(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        // Nothing is returned only when create is false, so a caller passing true gets a
        // descriptor or an exception.
        if (errno == ENOENT && !create)
            return std::nullopt;
        storageFailure(QStringLiteral("the receipts folder is not a usable folder"));
    }
    // The checks and the mode change work on the open descriptor, not the path, so they concern
    // the very folder that is used afterwards.
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0)
        storageFailure(QStringLiteral("cannot inspect the receipts folder"));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        // fstat succeeded, so errno says nothing about this refusal; EPERM gives the message a
        // fitting reason.
        errno = EPERM;
        storageFailure(QStringLiteral("the receipts folder belongs to another user"));
    }
    // The mask 07777 takes in the set-id and sticky bits as well, so 0755 and 01700 are both
    // brought to 0700.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0)
        storageFailure(QStringLiteral("cannot restrict the receipts folder"));
    return folder.release();
}

// write may take fewer bytes than asked. For 5000 bytes, if the first call takes 4096, the next
// starts at offset 4096 with 904 left. A call interrupted by a signal is simply repeated.
void writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            storageFailure(QStringLiteral("cannot write a receipt file"));
        }
        done += n;
    }
}

// Writes the bytes to a temporary file in the folder, flushes them to the disk and renames
// the file over `name`, so a reader never sees a half-written receipt.
void writeAtomically(int folder, const QString& name, const QByteArray& bytes) {
    const QByteArray target = QFile::encodeName(name);
    // The temporary file sits in the same folder because a rename is atomic only within one file
    // system. Its leading dot and random part keep it from matching isReceiptFileName, and O_EXCL
    // refuses a name that already exists.
    const QByteArray temporary =
        "." + target + "." + QByteArray::number(QRandomGenerator::system()->generate64(), 16) + ".tmp";
    Fd file(::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        storageFailure(QStringLiteral("cannot create a receipt file"));
    // Starts only after the file was created, so the cleanup below removes nothing but this call's
    // own temporary file.
    try {
        if (::fchmod(file.get(), 0600) != 0)
            storageFailure(QStringLiteral("cannot restrict a receipt file"));
        writeAll(file.get(), bytes);
        // Must come before the rename: otherwise a power loss could leave the final name pointing
        // at missing or partial contents.
        if (::fsync(file.get()) != 0)
            storageFailure(QStringLiteral("cannot flush a receipt file"));
        // Released first, so that Fd does not close the number again. close is checked because it
        // can still report a write error.
        if (::close(file.release()) != 0)
            storageFailure(QStringLiteral("cannot close a receipt file"));
        if (::renameat(folder, temporary.constData(), folder, target.constData()) != 0)
            storageFailure(QStringLiteral("cannot store a receipt file"));
    } catch (...) {
        ::unlinkat(folder, temporary.constData(), 0);
        throw;
    }
    ::fsync(folder); // the rename itself; a failure here loses nothing already written
}

// The file's bytes, or nothing when there is no such file.
std::optional<QByteArray> readFile(int folder, const QString& name) {
    Fd file(::openat(folder, QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // Only a missing file gives nothing. A symbolic link under the name fails the open with
    // another error and is thrown as a storage failure.
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        storageFailure(QStringLiteral("cannot open a receipt file"));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        storageFailure(QStringLiteral("a receipt file is not a plain file"));
    }
    QByteArray bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            storageFailure(QStringLiteral("cannot read a receipt file"));
        }
        // Zero bytes mark the end of the file; a short read does not, so the loop goes on until
        // then.
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

struct BillRows {
    db::Bill bill;
    std::optional<db::Patient> patient;
    QList<db::BillItem> items;
    std::optional<db::User> doctor;
    std::optional<db::User> pharmacist;
    std::optional<db::Clinic> clinic;
    QList<db::PrescriptionItem> prescription;
};

QCoro::Task<BillRows> readBillRows(db::ClinicDatabase& d, QString billId) {
    const db::ClinicDatabase* handle = &d;
    // One transaction covers all the reads, so the receipt's parts belong together. Patient, visit
    // and users are read without a deletedAt test, so a receipt can still name people whose rows
    // were tombstoned; bill items and prescription items must be live.
    return d.run([handle, billId](db::Transaction& tx) {
        BillRows rows;
        const auto& bills = handle->bills();
        rows.bill = tx.selectOne(bills, db::Query(bills.id.eq(billId), {}, 1));
        const auto& patients = handle->patients();
        rows.patient = tx.selectOptional(patients, db::Query(patients.id.eq(rows.bill.patientId), {}, 1));
        const auto& items = handle->billItems();
        rows.items =
            tx.select(items, db::Query(items.billId.eq(billId) && items.deletedAt.isNull(), {items.seq.asc()}));
        const auto& users = handle->users();
        if (rows.bill.visitId) {
            const auto& visits = handle->visits();
            const auto visit = tx.selectOptional(visits, db::Query(visits.id.eq(*rows.bill.visitId), {}, 1));
            if (visit)
                rows.doctor = tx.selectOptional(users, db::Query(users.id.eq(visit->doctorUserId), {}, 1));
        }
        if (rows.bill.pharmacistUserId)
            rows.pharmacist = tx.selectOptional(users, db::Query(users.id.eq(*rows.bill.pharmacistUserId), {}, 1));
        rows.clinic = tx.selectOptional(handle->clinics(), db::Query({}, {}, 1));
        // Left unsorted because dataFor looks these items up by id; the order of the receipt's
        // lines comes from seq of the bill items.
        if (rows.bill.visitId) {
            const auto& prescription = handle->prescriptionItems();
            rows.prescription = tx.select(prescription, db::Query(prescription.visitId.eq(*rows.bill.visitId) &&
                                                                  prescription.deletedAt.isNull()));
        }
        return rows;
    });
}

// "address" or "phone" of the clinic settings: text, or none when absent or null.
std::optional<QString> settingText(const QJsonObject& settings, const QString& key) {
    const QJsonValue value = settings.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    // A value of another type is an error, not converted: a phone stored as the number 12345
    // throws, while "12345" is printed.
    if (!value.isString())
        throw std::invalid_argument("the clinic setting \"" + key.toStdString() + "\" is not text");
    return value.toString();
}

QJsonObject clinicSettings(const std::optional<db::Clinic>& clinic) {
    // No clinic row gives empty settings, so address and phone are left out; unreadable settings
    // throw, and issue then stops before writing anything.
    if (!clinic)
        return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(clinic->config.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw std::invalid_argument("the clinic settings are not a JSON object");
    return doc.object();
}

// The oldest receipt wins, and the id settles equal creation times, so repeated calls pick the
// same row.
QCoro::Task<std::optional<db::Receipt>> liveReceipt(db::ClinicDatabase& d, db::Expr which) {
    const auto& receipts = d.receipts();
    return d.selectOptional(
        receipts, db::Query(receipts.deletedAt.isNull() && which, {receipts.createdAt.asc(), receipts.id.asc()}, 1));
}

// Made in a plain function: g++ 12 destroys the captures of a lambda written inside a
// co_await expression twice.
QCoro::Task<void> putReceipt(const sync::SyncedWrite& writes, db::Receipt row) {
    return writes.run([row](sync::SyncedTx& tx) { tx.put(QStringLiteral("receipt"), row); });
}

} // namespace

ReceiptService::ReceiptService(db::ClinicDatabase& db, ReceptionContext& reception, CounterBills& bills, QString folder,
                               sync::Clock clock, sync::SyncedWrite writes)
    : m_db(db)
    , m_reception(reception)
    , m_bills(bills)
    , m_folder(std::move(folder))
    , m_clock(std::move(clock))
    , m_writes(std::move(writes)) {}

// issue builds its id by the same rule from the digest it already has, and isReceiptFileName
// expects exactly these 24 digits; the three must change together.
QString ReceiptService::idFor(const QByteArray& utf8) {
    return QStringLiteral("rcpt-") + sha256Hex(utf8).left(24);
}

async::OwnedTask<QString> ReceiptService::issue(QString billId) {
    // Comes before everything else, so a refusal here leaves neither file nor row behind.
    co_await m_bills.assertBillClosed(billId);
    const auto& receipts = m_db.receipts();
    const db::Expr ofBill = receipts.billId.eq(billId) && receipts.format.eq(kFormat);
    const std::optional<db::Receipt> existing = co_await liveReceipt(m_db, ofBill);
    // Asking again gives the same id without rendering anew, so later changes to the clinic
    // settings or a name do not alter an issued receipt.
    if (existing)
        co_return existing->id;

    const ReceiptData data = co_await dataFor(billId);
    const QByteArray bytes = renderThermalReceipt(data).toUtf8();
    const QString digest = sha256Hex(bytes);
    // The id follows from the contents: if an earlier attempt wrote the file but not the row, the
    // same text gives the same name and replaces that file.
    const QString id = QStringLiteral("rcpt-") + digest.left(24);
    const qint64 now = m_clock();

    const QString fileName = id + QStringLiteral(".txt");
    {
        // The dereference relies on openFolder returning a value whenever create is true. The
        // block closes the folder before the coroutine waits again.
        const Fd folder(*openFolder(m_folder, true));
        writeAtomically(folder.get(), fileName, bytes);
    }

    db::Receipt row;
    row.tenantId = m_reception.tenantId();
    row.updatedAt = now;
    row.id = id;
    row.billId = billId;
    row.format = kFormat;
    row.sha256 = digest;
    // Counts UTF-8 bytes, not characters: a name with one "é" adds two for that letter.
    row.bytes = bytes.size();
    row.storageKey = fileName;
    row.createdAt = now;
    // Stored last, so a row never refers to a file that has not been completely written.
    co_await putReceipt(m_writes, row);
    co_return id;
}

async::OwnedTask<QString> ReceiptService::read(QString receiptId) {
    const std::optional<db::Receipt> row = co_await liveReceipt(m_db, m_db.receipts().id.eq(receiptId));
    if (!row)
        throw unknownReceipt();
    if (!isReceiptFileName(row->storageKey))
        throw receiptMissing();
    // Reading does not create the folder; without it the receipt counts as missing.
    const std::optional<int> folderFd = openFolder(m_folder, false);
    if (!folderFd)
        throw receiptMissing();
    const Fd folder(*folderFd);
    const std::optional<QByteArray> bytes = readFile(folder.get(), row->storageKey);
    if (!bytes)
        throw receiptMissing();
    // The digest covers each byte of the file, so even one changed space refuses the reprint.
    if (sha256Hex(*bytes) != row->sha256)
        throw receiptCorrupt();
    co_return QString::fromUtf8(*bytes);
}

async::OwnedTask<ReceiptData> ReceiptService::dataFor(QString billId) {
    const BillRows rows = co_await readBillRows(m_db, billId);
    // The patient is the one related row a receipt cannot do without; a missing doctor, pharmacist
    // or clinic row only leaves its part empty.
    if (!rows.patient)
        throw std::runtime_error("the bill's patient is not on this computer");
    const security::TenantKeys& keys = m_reception.keys();
    const auto open = [&keys](const std::optional<QByteArray>& sealed) { return security::openField(keys, sealed); };

    // Keyed by prescription item id for the bill lines below; an item that gives no detail text is
    // not entered.
    QHash<QString, QString> details;
    for (const db::PrescriptionItem& item : rows.prescription) {
        const std::optional<QString> detail = domain::formatPrescriptionDetail(
            item.durationDays, open(item.instructions), item.mealRelation, item.timing);
        if (detail)
            details.insert(item.id, *detail);
    }

    const db::Bill& bill = rows.bill;
    const QJsonObject settings = clinicSettings(rows.clinic);
    ReceiptData data;
    data.billNumber = bill.billNumber;
    // The time of payment is printed, or the bill's creation time when no payment time is stored.
    data.at = bill.paidAt.value_or(bill.createdAt);
    data.clinic = {m_reception.clinicName(), settingText(settings, QStringLiteral("address")),
                   settingText(settings, QStringLiteral("phone"))};
    data.patient = {open(rows.patient->name).value_or(QString()), rows.patient->patientCode, rows.patient->ageYears,
                    rows.patient->gender};
    if (rows.doctor)
        data.doctorName = open(rows.doctor->name);
    for (const db::BillItem& item : rows.items) {
        ReceiptLine line;
        line.description = open(item.description).value_or(QString());
        // A link to a prescription item that was tombstoned or belongs to another visit finds
        // nothing, and the line is printed without detail.
        if (item.linkedPrescriptionItemId) {
            const auto detail = details.constFind(*item.linkedPrescriptionItemId);
            if (detail != details.constEnd())
                line.detail = *detail;
        }
        line.quantity = item.quantity;
        line.unitPrice = domain::Paise(item.unitPricePaise);
        line.amount = domain::Paise(item.amountPaise);
        data.lines.append(line);
    }
    // Subtotal, discount and total are taken as stored and not added up from the lines, so the
    // receipt shows the bill's own figures.
    data.subtotal = domain::Paise(bill.subtotalPaise);
    data.discount = domain::Paise(bill.discountPaise);
    data.total = domain::Paise(bill.totalPaise);
    data.paymentMode = bill.paymentMode;
    data.billedBy = rows.pharmacist ? open(rows.pharmacist->name).value_or(QString()) : QString();
    co_return data;
}

} // namespace qv::services
