#pragma once

// The desktop's view of the day: one doctor's live queue for a session date, opened and
// ready to show, and the signed consultations that still wait for a paid bill (their
// number and their list). These readers only read.

#include "db/database.h"
#include "domain/queue.h"
#include "security/field_crypto.h"
#include "services/live_view.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv::services {

// One token of the queue.
struct QueueRow {
    QString tokenId;
    qint64 number = 0;
    domain::TokenStatus status = domain::TokenStatus::waiting;
    QString name; // opened
    QString patientCode;
    QString patientId;
    std::optional<QString> complaint; // opened and trimmed; absent when absent or blank
    std::optional<qint64> ageYears;   // as stored
    std::optional<QString> ageText;   // from the date of birth when it gives an age, else the stored age
    std::optional<QString> gender;    // as stored
    QStringList flagLabels;           // opened labels of the patient's live flags, in stored order

    // The age text; else the stored years and "y"; else nothing.
    std::optional<QString> ageLabel() const;

    bool operator==(const QueueRow&) const = default;
};

// One signed visit waiting for the pharmacy.
struct AwaitingConsultation {
    std::optional<QString> tokenId;
    QString doctorUserId;
    QString patientName;               // opened, or one of the two fixed texts below
    QString patientCode;               // empty when the patient row is not here
    std::optional<qint64> tokenNumber; // absent without a token or its row
    std::optional<qint64> suggestedAmountPaise;

    bool operator==(const AwaitingConsultation&) const = default;
};

// The patient row of a signed visit has not arrived on this computer yet.
inline const QString kPatientStillArriving = QStringLiteral("Patient record still arriving");
// The patient's name could not be opened with this computer's keys.
inline const QString kPatientCannotBeRead = QStringLiteral("Patient record cannot be read here");

// The condition on `visits` under which a visit awaits billing: live, "SIGNED", and no
// live bill of that visit has the status "PAID". Visits of every doctor count. The count,
// the list and the counter's billing queue all use this one condition.
db::Expr awaitsBilling(const db::VisitsTable& visits, const db::BillsTable& bills);

// The awaiting visits kept by the handle's connection, so that reading them walks no
// history. The set is built by one walk with awaitsBilling at the first read on a
// connection, then kept by triggers of the connection's own (in its temporary schema,
// never in the file) on every write of visits, bills, prescription items, patients or
// tokens, in the writing transaction: a write rolled back takes its change of the set with
// it. Each kept visit carries what the lists show of it (readKeptAwaiting), and each change
// of the set is numbered, so that a reader that kept what it read before takes only the
// visits changed since (readKeptAwaitingSince). A commit by another connection to the file
// is noticed (SQLite's data version) and the set is built again. Call inside a worker job.
void keepAwaitingSet(db::Transaction& tx, const db::ClinicDatabase& d);

// Where a kept visit stands in the orders readKeptAwaiting reads in.
struct KeptAwaitingKey {
    QString visitId;
    qint64 visitRow = 0; // the visit's row in the file: the awaiting list's order among equal signing times
    std::optional<qint64> signedAt;
    qint64 createdAt = 0;

    bool operator==(const KeptAwaitingKey&) const = default;
};

// One kept awaiting visit as stored: what the awaiting list and the pharmacy's billing queue
// show of it, its sealed values still sealed.
struct KeptAwaitingVisit {
    QString visitId;
    qint64 visitRow = 0;
    std::optional<qint64> signedAt;
    qint64 createdAt = 0;
    QString patientId;
    std::optional<QString> tokenId;
    QString doctorUserId;
    std::optional<qint64> suggestedAmountPaise;
    std::optional<QByteArray> diagnosis;
    std::optional<QByteArray> notes;
    std::optional<QString> followUpDate;
    qint64 medicineCount = 0;  // live prescription items
    bool patientKnown = false; // the patient's row is here (tombstoned or not)
    std::optional<QByteArray> patientName;
    QString patientCode;               // empty when the patient row is not here
    std::optional<qint64> tokenNumber; // absent without a token or its row

    KeptAwaitingKey key() const { return KeptAwaitingKey{visitId, visitRow, signedAt, createdAt}; }
    bool operator==(const KeptAwaitingVisit&) const = default;
};

// Who reads the kept visits. Both read oldest signing first. The awaiting list takes equal or
// missing signing times in the order of the visits' rows and leaves the diagnosis, notes,
// follow-up day and item count out; the billing queue orders them by creation, then id.
enum class AwaitingUse { awaitingList, billingQueue };

// The kept awaiting visits (keepAwaitingSet first), read from the kept entries alone: no
// visit, patient or token row is looked up, so a clinic with years of unbilled visits costs
// one walk of a table of those visits. Call inside a worker job.
QList<KeptAwaitingVisit> readKeptAwaiting(db::Transaction& tx, const db::ClinicDatabase& d, AwaitingUse use);

// How far a reader has taken the kept visits: the set's generation (a new one whenever the
// set is filled again whole) and the number of the last change it has taken.
struct KeptAwaitingMark {
    qint64 generation = 0;
    qint64 sequence = 0;

    bool operator==(const KeptAwaitingMark&) const = default;
};

// The kept visits as read for a reader at a mark.
struct KeptAwaitingChanges {
    KeptAwaitingMark mark; // where the reader stands once it has taken these
    // Every kept visit is in `visits`: the reader had no mark, or the set was filled again
    // since its mark (another connection committed), so its changes cannot be told apart.
    bool whole = true;
    QList<KeptAwaitingVisit> visits; // whole: every kept visit; else those written since the mark; in the use's order
    // Not whole: the entries that went since the mark, each as it stood then. An entry
    // written again went first, so every visit the reader holds that changed is here.
    QList<KeptAwaitingKey> removed;
};

// The kept visits changed since `since` (keepAwaitingSet first), or all of them when there
// is no mark or it cannot be trusted. Call inside a worker job.
KeptAwaitingChanges readKeptAwaitingSince(db::Transaction& tx, const db::ClinicDatabase& d, AwaitingUse use,
                                          std::optional<KeptAwaitingMark> since);

// Whether `a` comes before `b` in the order readKeptAwaiting gives for the use (the order of
// SQLite's values: a missing signing time first, ids by their UTF-8 bytes).
bool keptAwaitingBefore(const KeptAwaitingKey& a, const KeptAwaitingKey& b, AwaitingUse use);

// A run of a merged list of kept visits: the visits [begin, end) of the list read before,
// or the changes' visit at `begin`.
struct KeptAwaitingRun {
    bool changed = false;
    qsizetype begin = 0;
    qsizetype end = 0;

    bool operator==(const KeptAwaitingRun&) const = default;
};

// The list that a whole read would give now, as runs of the list read before (its size and
// each visit's key; read for the same use at some mark) and of `changes` (read since that
// mark, not whole): the visits that did not change, with the changed ones put in the use's
// order among them. Looks up only a few keys of the list read before, by halving, so that
// a long list costs little more than its runs.
QList<KeptAwaitingRun> mergeKeptAwaiting(qsizetype previousSize,
                                         const std::function<KeptAwaitingKey(qsizetype)>& previousKey,
                                         const KeptAwaitingChanges& changes, AwaitingUse use);

// The live tokens of the doctor's live sessions on that day (several sessions merge), in
// number order, each with its patient (a token whose patient row is not here is left
// out; a tombstoned patient is still shown). Ages are worked out at nowMs (default: the
// wall clock). Fails when a token holds an unknown status word or when a sealed value of
// the listed tokens or their patients (name, date of birth, complaint, flag labels) cannot
// be opened; the flags of patients outside this queue are not read.
QCoro::Task<QList<QueueRow>> readQueue(db::ClinicDatabase& db, security::TenantKeys keys, QString doctorUserId,
                                       QString sessionDate, std::optional<qint64> nowMs = std::nullopt);

// readQueue at once and after every change of tokens, patients, queue_sessions,
// patient_flags, visits, bills or bill_items (see live_view.h).
std::unique_ptr<LiveView<QList<QueueRow>>> watchQueue(db::ClinicDatabase& db, security::TenantKeys keys,
                                                      QString doctorUserId, QString sessionDate);

// The number of visits that await billing.
QCoro::Task<qint64> readAwaitingBilling(db::ClinicDatabase& db);

// readAwaitingBilling after every change of visits or bills, and at subscription one turn
// of the UI loop later, so that reads started in the same turn are queued before it.
std::unique_ptr<LiveView<qint64>> watchAwaitingBilling(db::ClinicDatabase& db);

// The visits that await billing, oldest signing first (equal or missing signing times in
// the database's order). Never fails for a missing or unreadable patient.
QCoro::Task<QList<AwaitingConsultation>> readAwaitingConsultations(db::ClinicDatabase& db, security::TenantKeys keys);

// readAwaitingConsultations kept between reads on the handle's connection: the first read
// takes every awaiting visit, each later one only the visits changed since the read before
// (the kept set's change numbers) and opens only their names, so a clinic with years of
// unbilled visits opens the list again as fast as one with three. After another
// connection's commit it reads whole again. Reads asked while one runs share it, unless a
// change the list shows was noticed between its start and their asking: those share the next
// read, so that no answer is older than its question. Used on the UI loop.
class AwaitingListKeeper {
public:
    AwaitingListKeeper(db::ClinicDatabase& db, security::TenantKeys keys);
    ~AwaitingListKeeper();
    AwaitingListKeeper(const AwaitingListKeeper&) = delete;
    AwaitingListKeeper& operator=(const AwaitingListKeeper&) = delete;

    QCoro::Task<QList<AwaitingConsultation>> read();

private:
    struct Kept;
    static QCoro::Task<QList<AwaitingConsultation>> readInto(std::shared_ptr<Kept> kept, db::ClinicDatabase* db,
                                                             security::TenantKeys keys);

    db::ClinicDatabase& m_db;
    security::TenantKeys m_keys;
    // Shared with a read under way, which may outlive the keeper.
    std::shared_ptr<Kept> m_kept;
    QMetaObject::Connection m_watching;
};

} // namespace qv::services
