#pragma once

// ReceiptService: issues a paid bill's thermal receipt once, stores its text as a file in
// the receipts folder and records a synced `receipts` row naming it by the text's digest;
// reads a stored receipt back only while the file still matches that digest.

#include "async/owned_task.h"
#include "services/reception/counter_bills.h"
#include "services/reception/receipt_text.h"

#include <QCoroTask>
#include <QString>

#include <stdexcept>

namespace qv::services {

// The receipts folder could not be made safe, or a receipt file could not be created,
// written or read. Answered as a general failure.
class ReceiptStorageError : public std::runtime_error {
public:
    explicit ReceiptStorageError(const QString& reason)
        : std::runtime_error(reason.toStdString()) {}
};

class ReceiptService {
public:
    // folder: where receipt files live (the application passes the system temporary
    // folder's path + "/quorvanta-receipts").
    ReceiptService(db::ClinicDatabase& db, ReceptionContext& reception, CounterBills& bills, QString folder,
                   sync::Clock clock, sync::SyncedWrite writes);

    // The receipt id of a paid bill: the live THERMAL_80 receipt's when there is one (nothing
    // is rendered or written then), else a new receipt. 404 UNKNOWN_BILL, 409 BILL_NOT_CLOSED.
    async::OwnedTask<QString> issue(QString billId);

    // The stored text of a live receipt. 404 UNKNOWN_RECEIPT, 404 RECEIPT_MISSING (no file,
    // or a row whose file name is not one this service writes), 409 RECEIPT_CORRUPT.
    async::OwnedTask<QString> read(QString receiptId);

    // "rcpt-" + the first 24 lower-case hex digits of the bytes' SHA-256.
    static QString idFor(const QByteArray& utf8);

    const QString& folder() const { return m_folder; }
    // Owns its operations: one still waiting when the service goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

private:
    // Ended when the service goes; its operations are never resumed after that.
    async::Lifetime m_life;
    async::OwnedTask<ReceiptData> dataFor(QString billId);

    db::ClinicDatabase& m_db;
    ReceptionContext& m_reception;
    CounterBills& m_bills;
    QString m_folder;
    sync::Clock m_clock;
    sync::SyncedWrite m_writes;
};

} // namespace qv::services
