#pragma once

// CounterService: the business logic behind the clinic's LAN API and the reception actions
// of the desktop: queue tokens here (counter.cpp, counter_tokens.cpp); patients, follow-up
// marks, bills and the day report add files of their own to the same class. It keeps no
// cache: every operation reads and writes the clinic database, queues its synced changes
// in the outbox and records its audit event after its own writes have committed. The one
// thing it keeps is the pharmacy's billing queue, while nothing it shows has changed.

#include "async/lifetime.h"
#include "async/owned_task.h"
#include "db/database.h"
#include "domain/consent.h"
#include "domain/follow_up.h"
#include "security/field_crypto.h"
#include "services/latest_patient_index.h"
#include "services/reception/audit_event.h"
#include "services/reception/bill_values.h"
#include "services/reception/counter_error.h"
#include "services/reception/counter_patients.h"
#include "services/reception/reception_values.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <optional>

namespace qv::services {

// What the composition root gives the counter (built anew whenever the clinic is reopened).
struct CounterInputs {
    db::ClinicDatabase* db = nullptr;
    security::TenantKeys keys; // seals and opens the confidential columns
    QString tenantId;          // of every row written and every hand-built change
    QString clinicCode;        // clinic(), patient codes, bill numbers
    QString clinicName;        // clinic(), receipt headers
    sync::Enqueue enqueue;     // the sync client's enqueue function
    sync::Clock clock;         // ms since the epoch; every time stamp
    // The clinic's patient index that the patient searches answer from, shared with the
    // desktop; none: the counter keeps one of its own.
    services::LatestPatientIndex* patientIndex = nullptr;
};

// "qs:" + tenant id + ":" + doctor's user id + ":" + session date: every device that opens
// the same doctor's day names the same session.
QString sessionIdFor(const QString& tenantId, const QString& doctorUserId, const QString& sessionDate);

// The refusals every bill operation shares: 404 UNKNOWN_BILL, 409 BILL_NOT_OPEN.
CounterError unknownBill();
CounterError billNotOpen();

// The bill states and the amount sources as stored and sent.
inline const QString kBillDraft = QStringLiteral("DRAFT");
inline const QString kBillPaid = QStringLiteral("PAID");
inline const QString kBillCancelled = QStringLiteral("CANCELLED");
inline const QString kFromDoctor = QStringLiteral("DOCTOR");
inline const QString kFromPharmacy = QStringLiteral("PHARMACY");

// The billing queue kept between reads (counter_follow_ups.cpp).
class BillingQueueKeeper;

class CounterService {
public:
    explicit CounterService(CounterInputs inputs);

    const QString& tenantId() const { return m_inputs.tenantId; }
    const QString& clinicCode() const { return m_inputs.clinicCode; }
    const QString& clinicName() const { return m_inputs.clinicName; }
    const security::TenantKeys& keys() const { return m_inputs.keys; }
    db::ClinicDatabase& database() const { return *m_inputs.db; }
    qint64 now() const { return m_inputs.clock(); }
    // Owns its operations: one still waiting when the service goes is ended without resuming.
    const async::Lifetime& lifetime() const { return m_life; }

    // ---- queue tokens (counter_tokens.cpp)

    // The patient's token in the doctor's session of sessionDate: the patient's active
    // (waiting, called or in consultation) token when there is one, else a new waiting
    // token with the next number, the session being opened when this is the doctor's first
    // token of that day. The complaint is trimmed and sealed; blank means none. Session,
    // token and their outbox rows are written in one transaction; "token.issued" is
    // recorded afterwards, for a returned active token too (`created` tells the two apart;
    // the tablets' answer does not carry it). The context's actor is the token's issuer. A
    // blank doctor or patient id is refused (400) before anything is written; the date's
    // form is not checked.
    async::OwnedTask<IssuedToken> issueToken(AuditContext context, QString doctorUserId, QString patientId,
                                             QString sessionDate, std::optional<QString> complaintText = std::nullopt);

    // Cancels a waiting, called or skipped token: 404 NOT_FOUND for no live token of that
    // id, 409 CANNOT_CANCEL for one in consultation, completed or already cancelled. The
    // token is read and checked inside the transaction that writes, so a move landing
    // meanwhile is never overwritten. A blank reason keeps the stored one.
    async::OwnedTask<void> cancelToken(AuditContext context, QString tokenId,
                                       std::optional<QString> reason = std::nullopt);

    // The doctor's live sessions of that date: their tokens in number order, how many wait,
    // how many were seen, and the number now served.
    async::OwnedTask<QueueView> queueView(QString doctorUserId, QString sessionDate);

    // Active, live users holding the DOCTOR role, sorted by name in UTF-16 code units. A
    // name that cannot be opened reads "(cannot be read on this computer)" rather than
    // failing the list.
    async::OwnedTask<QList<DoctorEntry>> doctors();

    // The clinic's code and name, read from nothing.
    ClinicNames clinic() const;

    // ---- reception-side patients (counter_patients.cpp)

    // Registers a patient: checks the name (400 NAME_REQUIRED), the mobile number (400
    // MOBILE_REQUIRED) and the age (400 INVALID_AGE) before anything is written, then in one
    // transaction gives the next sequence (one more than the largest ever given, removed
    // patients included), stores the sealed row and, when a consent method is given, a
    // consent row, both made by the context's actor. Records "patient.registered". Gives
    // the stored patient.
    async::OwnedTask<RegisteredPatient> createPatient(AuditContext context, NewPatient patient,
                                                      std::optional<domain::ConsentMethod> consentMethod,
                                                      std::optional<QString> noticeVersion = std::nullopt);

    // Rewrites a stored patient (live or removed; a removed one stays removed) from the
    // edit, keeping what it marks as kept. 404 NOT_FOUND for no such id. Records
    // "patient.updated" under the context's user. Gives the stored patient.
    async::OwnedTask<RegisteredPatient> updatePatient(AuditContext context, QString id, PatientEdit edit);

    // Removes (tombstones) a patient that has no live token and no live visit: 404
    // NOT_FOUND, 409 HAS_RECORDS. The records are counted in the transaction that writes
    // the tombstone. Records "patient.removed" under the context's user.
    async::OwnedTask<void> removePatient(AuditContext context, QString id);

    // The live patients whose mobile number is that number, however it is written. Both
    // searches answer from the clinic's patient index, opened already: only whether the
    // found patients have records is read from the database.
    async::OwnedTask<QList<RegisteredPatient>> findByMobile(QString mobile);

    // The live patients whose code or name matches the text (case ignored), best match
    // first, newest first within a rank, at most 50. Fewer than two characters: none.
    // A stored name that cannot be opened fails the search.
    async::OwnedTask<QList<RegisteredPatient>> findByNameOrCode(QString text);

    // Withdraws every open consent of the patient in the name of the context's actor: false
    // when there was none.
    async::OwnedTask<bool> withdrawConsent(AuditContext context, QString patientId);

    // The age a patient is stored with. A blank date of birth counts as none;
    // a given one must pass the date-of-birth check and then decides the age. Without one,
    // years must lie in 0..130 and months in 0..11 when either is given. Throws 400
    // INVALID_AGE with the sentence for the first problem.
    static SettledAge settleAge(std::optional<QString> dob, std::optional<qint64> ageYears,
                                std::optional<qint64> ageMonths, qint64 nowMs);

    // The stored row as reception sees it; the age is worked out from the date of birth
    // when it opens. A name or mobile that cannot be opened throws ClinicalCryptoError.
    RegisteredPatient patientValue(const db::Patient& patient, bool removable = true) const;

    // Those of the ids that have a live token or a live visit.
    async::OwnedTask<QSet<QString>> idsWithRecords(QStringList patientIds);
    static QSet<QString> idsWithRecordsIn(db::Transaction& tx, const QStringList& patientIds);
    // ---- bills, lines and amounts (counter_bills.cpp)

    // The visit's live bill's id, in any state, with nothing written; else a new "DRAFT"
    // bill numbered in the UTC year of now, with one line per live prescription item of the
    // visit and its totals worked out, all in one job (so parallel openings of one visit
    // give one bill, and openings of one year never share a sequence). 404 UNKNOWN_VISIT
    // for no visit of that id, tombstoned or not.
    async::OwnedTask<QString> openBill(QString visitId, std::optional<QString> pharmacistUserId);

    // The bill: its live lines (each with its prescription item's details when linked to a
    // live one), the visit's texts, the patient's flags, mobile and age, and whether the
    // prescription changed since the bill was opened. 404 UNKNOWN_BILL. Line descriptions
    // and prescription texts that cannot be opened fail the read.
    async::OwnedTask<BillView> getBill(QString billId);

    // 404 UNKNOWN_BILL, 409 BILL_NOT_OPEN unless the bill is "DRAFT"; writes nothing.
    async::OwnedTask<void> assertBillOpen(QString billId);

    // Replaces the lines of an open bill with new ones made from the entries, carrying the
    // old lines' dispense marks over by prescription link or description, and works the
    // totals out again, in one job that also checks the bill is "DRAFT". The bill is
    // checked (404, 409) before the entries; a negative quantity or an amount out of range
    // fails the whole call and leaves the old lines and totals. Records "bill.lines_set".
    async::OwnedTask<BillView> setLines(AuditContext context, QString billId, QList<BillLineInput> lines);

    // Sets the total of an open bill by hand ("PHARMACY"); records "bill.amount_set". The
    // next setLines works the total out again.
    async::OwnedTask<BillView> overrideTotal(AuditContext context, QString billId, qint64 totalPaise);

    // Sets the total of an open bill to the visit's suggested amount ("DOCTOR"); without
    // one nothing is written and nothing refused. Records nothing.
    async::OwnedTask<BillView> useDoctorAmount(QString billId);

    // The receipts' guard: 404 UNKNOWN_BILL, 409 BILL_NOT_CLOSED unless the bill is "PAID"
    // (an owed bill passes).
    async::OwnedTask<void> assertBillClosed(QString billId);

    // ---- payment, settlement, dispensing, remarks and closed bills (counter_payments.cpp)
    // Each change below is written with its audit row in one transaction (auditIn).

    // Closes an open bill: "PAID" in "CASH", "CARD" or "UPI" at now, or owed with
    // "PAY_LATER" (no payment time). The remarks given replace the stored ones (none given
    // clears them); the instructions are trimmed, blank being none. 400
    // UNKNOWN_PAYMENT_MODE before anything is read; 404 UNKNOWN_BILL; 409 BILL_NOT_OPEN,
    // checked in the job that writes, so of parallel payments one wins. Records "bill.paid".
    async::OwnedTask<BillView> takePayment(AuditContext context, QString billId, QString mode,
                                           std::optional<QString> instructions = std::nullopt,
                                           std::optional<QString> remarks = std::nullopt);

    // Settles an owed bill in "CASH", "CARD" or "UPI" at now; remarks given replace the
    // stored ones, none keeps them. 400 UNKNOWN_PAYMENT_MODE ("PAY_LATER" too), 404
    // UNKNOWN_BILL, 409 BILL_NOT_OWED. Records "bill.settled".
    async::OwnedTask<BillView> settlePayment(AuditContext context, QString billId, QString mode,
                                             std::optional<QString> remarks = std::nullopt);

    // Marks the bill's medicines handed over by the context's actor, the first time only
    // (recording "bill.medicines_issued"); later calls change nothing. 404 BILL_NOT_FOUND,
    // 409 BILL_CANCELLED.
    async::OwnedTask<BillView> markMedicinesIssued(AuditContext context, QString billId);

    // Sets (null: removes) the dispense mark of the bill's line itemId, live or tombstoned;
    // an id that is no line of the bill changes nothing. Records "bill.dispense_marked"
    // either way. 404 BILL_NOT_FOUND, 409 BILL_CANCELLED.
    async::OwnedTask<BillView> setDispenseStatus(AuditContext context, QString billId, QString itemId,
                                                 std::optional<QString> status);

    // Adds the text to the bill's remarks on a new line (unreadable or blank remarks are
    // replaced); the row's time always moves forward, by 1 ms when the clock has not.
    // Records "bill.remark_added". 404 BILL_NOT_FOUND, 409 BILL_CANCELLED.
    async::OwnedTask<BillView> appendRemark(AuditContext context, QString billId, QString text);

    // The live "PAID" bills, owed ones included and dated by their creation, others by
    // their payment, within [from, to) when given, latest first; each with its patient,
    // doctor, token, pharmacist, medicines and remarks. Unreadable values never fail it.
    async::OwnedTask<QList<ClosedBill>> closedBills(std::optional<qint64> from = std::nullopt,
                                                    std::optional<qint64> to = std::nullopt);

    // The changes to make to a bill, from the bill as just read inside the writing job.
    // Runs on the database worker: it captures by value and seals nothing.
    using BillChange = std::function<db::BillsCompanion(const db::Bill&)>;

    // In one synced job, reads the bill (404 UNKNOWN_BILL), refuses it
    // unless "DRAFT" (409 BILL_NOT_OPEN), writes change(bill) and queues the stored row;
    // then answers the bill.
    async::OwnedTask<BillView> changeOpenBill(QString billId, BillChange change);

    // The in-transaction cores of the bill operations, for the jobs of every bill file.
    // The bill of that id, tombstoned or not.
    static std::optional<db::Bill> billIn(db::Transaction& tx, const db::ClinicDatabase& d, const QString& billId);
    // changeOpenBill's read, check and write on a running transaction; the stored row.
    static db::Bill changeOpenBillIn(sync::SyncedTx& tx, const QString& billId, const BillChange& change);
    // Writes the partial row over the bill and queues the stored row, with no
    // check of its state; the stored row.
    static db::Bill writeBillIn(sync::SyncedTx& tx, const QString& billId, db::BillsCompanion change);
    // ---- follow-up marks and the billing queue (counter_follow_ups.cpp)

    // Marks the follow-up of a live visit whose follow-up date is a real day (its state
    // plays no part); else 404 NOT_FOUND. The mark row (id: the visit's) keeps its first
    // createdAt, is live again even when it had been tombstoned, and is queued as
    // "follow_up_mark"; the visit is re-read in the transaction that writes. Then
    // "visit.follow_up_marked" is recorded for the patient's code, with the mark's label.
    // The context's actor is the one who marked it.
    async::OwnedTask<void> markFollowUp(AuditContext context, QString visitId, domain::FollowUpMark mark);

    // The follow-ups due within [from, to] (canonical days; absent: open), with the
    // doctor's name when the doctor is a known user. A patient's value that cannot be
    // opened fails the list with ClinicalCryptoError.
    async::OwnedTask<QList<CounterFollowUp>> followUps(std::optional<QString> from, std::optional<QString> to);

    // Every visit that awaits billing, oldest signed first; no value that cannot be opened
    // fails the list. Unfiltered: the LAN server leaves out visits claimed elsewhere itself.
    async::OwnedTask<QList<AwaitingBill>> awaitingBilling();
    // awaitingBilling as last made, shared: it is made again only once a table it shows
    // (visits, bills, prescription items, tokens, patients, their flags, users) has changed
    // or another connection has committed to the file, so that counters polling an unchanged
    // clinic cost one look at the file's version each. Made off the UI loop: rows in one
    // worker job, values opened on the pool; callers asking while it is made share that run.
    async::OwnedTask<std::shared_ptr<const QList<AwaitingBill>>> keptAwaitingBilling();

    // ---- day report (counter_day_report.cpp)

    // Today's takings by the clock's local calendar day (local midnight to the next local
    // midnight, so a 23- or 25-hour day counts whole): bills made and paid, the sums
    // collected and unpaid, by mode, by pharmacist and by doctor. Live bills only,
    // cancelled ones nowhere; entries keep the order in which they were first met.
    async::OwnedTask<DayReport> dayReport();

    // ---- audit: never fail

    // The LAN server's and the desktop shell's own events. Completes when the attempt has
    // ended.
    async::OwnedTask<void> recordEvent(AuditContext context, AuditEvent event);
    // The counter operations' events: the row in a transaction of its
    // own, after the operation's writes; at defaults to now; a failure is dropped (and
    // logged). Gives whether the row was written.
    async::OwnedTask<bool> audit(AuditContext context, AuditEvent event);
    // The same row inside the transaction that makes the operation's change, so that the
    // change and its row are stored together or not at all, whenever the caller goes: in a
    // savepoint of its own whose failure is dropped (and logged), so the change stands; at
    // defaults to the transaction's now.
    static void auditIn(sync::SyncedTx& tx, const AuditContext& context, const QString& tenantId,
                        const AuditEvent& event);

    // ---- helpers that every counter operation shares

    // The opened text; null for null and for bytes the field cipher refuses.
    std::optional<QString> openOrNull(const std::optional<QByteArray>& sealed) const;
    // openOrNull for patient names shown again and again (the queue view): each sealed value
    // is opened once and kept (a few thousand at most).
    std::optional<QString> openNameOrNull(const std::optional<QByteArray>& sealed);

    // The patients of those ids, tombstoned ones included (a removed
    // patient's name still shows in old queues and bills); no ids, no query.
    async::OwnedTask<QHash<QString, db::Patient>> patientsById(QStringList ids);
    static QHash<QString, db::Patient> patientsByIdIn(db::Transaction& tx, const db::ClinicDatabase& d,
                                                      const QStringList& ids);

    // Each patient's live flags with a readable label, CRITICAL before
    // WARNING before INFO before any other word. A patient without a readable flag has no
    // entry.
    async::OwnedTask<QHash<QString, QList<PatientFlagView>>> flagsByPatient(QStringList patientIds);
    // flagsByPatient of rows already read; pure, so it may run on the pool.
    static QHash<QString, QList<PatientFlagView>> flagViewsOf(const QList<db::PatientFlag>& rows,
                                                              const security::TenantKeys& keys);

    // Every user's id (tombstoned and inactive ones included) to the opened
    // name, or the empty text when it cannot be opened.
    async::OwnedTask<QHash<QString, QString>> userNames();

    // `writes`: the synced-write component over the same handle, enqueue and clock, made
    // on first use.
    const sync::SyncedWrite& writes();

private:
    // Ended when the service goes; its operations are never resumed after that.
    async::Lifetime m_life;
    // The shared patient index, or the counter's own.
    services::LatestPatientIndex& patientIndex();

    CounterInputs m_inputs;
    std::unique_ptr<services::LatestPatientIndex> m_ownIndex;
    std::optional<sync::SyncedWrite> m_writes;
    std::shared_ptr<BillingQueueKeeper> m_billingQueue;      // made on first use
    QHash<QByteArray, std::optional<QString>> m_openedNames; // by sealed bytes
};

} // namespace qv::services
