#pragma once

// The doctor's side of a consultation: opening the visit of a queue token, saving the
// draft and the prescription, remembering the medicines the clinic prescribes, and
// refusing to change a signed consultation once the pharmacy has been paid for it.
//
// Each operation prepares on the UI loop what is not SQL (sealing, ids, the clock), then
// reads, checks and writes in one transaction job, and records its audit rows after the
// commit (a failed audit write never fails the operation). The steps several operations
// share inside their job are synchronous "cores" over the job's synced transaction.
// The token's own queue moves are TokenMoves' (services/token_moves.h); a signature walks
// the token to completed with its cores, inside the signing's transaction.

#include "domain/errors.h"
#include "domain/prescription.h"
#include "domain/queue.h"
#include "domain/visit.h"
#include "security/field_crypto.h"
#include "services/audit_context.h"
#include "services/consultation_patient.h"
#include "services/prescribed_line.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

namespace qv::services {

// A change to a signed consultation whose bill the pharmacy has already been paid for.
class ConsultationPaidError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Rule> {
public:
    ConsultationPaidError();
    // The sentence shown to the doctor.
    QString message() const { return QString::fromUtf8(what()); }
    // "ConsultationPaidError: " followed by the message.
    QString toString() const;
};

// A draft store aimed at a signed consultation: its changes go through an amendment only.
class ConsultationSignedError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Rule> {
public:
    ConsultationSignedError();
    QString message() const { return QString::fromUtf8(what()); }
};

// What open gives the consultation screen.
struct OpenConsultation {
    QString visitId;
    domain::Visit visit;
    ConsultationPatient patient;
    bool paid = false; // signed, and a live bill of it is "PAID"
    std::optional<QString> diagnosis;
    std::optional<QString> vitals;
    std::optional<QString> notes;
    std::optional<qint64> suggestedAmountPaise;
    std::optional<QString> followUpDate; // year-month-day; nothing when the stored text is no real day
    QList<PrescribedLine> lines;         // the live items in line order
    QList<domain::MedicineSuggestion> suggestions;
};

// A column a draft save may leave alone, clear or set.
template <typename T> class DraftField {
public:
    DraftField() = default; // not given: the column is kept
    DraftField(std::optional<T> value)
        : m_given(true)
        , m_value(std::move(value)) {}
    DraftField(T value)
        : m_given(true)
        , m_value(std::move(value)) {}
    static DraftField kept() { return {}; }
    static DraftField cleared() { return DraftField(std::optional<T>()); }

    bool given() const { return m_given; }
    const std::optional<T>& value() const { return m_value; }

private:
    bool m_given = false;
    std::optional<T> m_value;
};

// The doctor's draft. Each text is sealed as given (an empty text too); nothing clears it.
struct ConsultationDraft {
    std::optional<QString> chiefComplaint;
    std::optional<QString> diagnosis;
    std::optional<QString> notes;
    std::optional<QString> vitals;
    DraftField<QString> followUpDate; // canonicalised; a text that is no real day clears it
    DraftField<qint64> suggestedAmountPaise;
    // The prescription as typed so far; nothing leaves the stored lines alone. A draft's
    // medicines are not learned: a half-typed word is no suggestion.
    std::optional<QList<PrescribedLine>> lines;
};

// The texts of a signed consultation that an amendment changes along with its amount and
// lines. Each text is sealed as given; nothing clears it.
struct AmendedTexts {
    std::optional<QString> diagnosis;
    std::optional<QString> vitals;
    std::optional<QString> notes;
    DraftField<QString> followUpDate; // canonicalised; a text that is no real day clears it
};

// The clinical texts of a visit, each bounded as free text.
enum class VisitText { complaint, diagnosis, vitals, notes };
// The text as stored (trimmed), or a CounterError (400 "TOO_LONG" or "INVALID_CHARACTERS")
// with the bound's sentence naming the field as the consultation page does.
std::optional<QString> checkedVisitText(const std::optional<QString>& text, VisitText which);

class ConsultationService {
public:
    // The clinic's edit window in minutes, or nothing when it has none.
    using EditWindowProvider = std::function<QCoro::Task<std::optional<double>>()>;

    ConsultationService(db::ClinicDatabase& db, security::TenantKeys keys, QString tenantId, sync::Enqueue enqueue,
                        sync::Clock clock, EditWindowProvider editWindow = {}, qint64 defaultEditWindow = 60);

    // Opens the visit of a token: its earliest live visit, or a new draft for the context's
    // actor as doctor (inserted and queued in one transaction), and records "visit.opened".
    // A context without an actor is refused (InvalidArgumentError) before anything is read. A missing
    // token or patient fails (db::RowReadError) with nothing written; a sealed value that
    // cannot be opened fails it too (security::ClinicalCryptoError).
    QCoro::Task<OpenConsultation> open(AuditContext context, QString tokenId);

    // Seals and stores the draft and queues the visit, in one transaction that first
    // refuses a signed visit (ConsultationPaidError when its bill is paid, else
    // ConsultationSignedError: only amend changes a signed visit) and replaces the
    // prescription when the draft carries lines that differ from the stored ones. Records
    // "visit.follow_up_set" when a given follow-up day changes the stored one.
    QCoro::Task<void> saveDraft(AuditContext context, QString visitId, ConsultationDraft draft);

    // Replaces the visit's prescription when the lines (blank medicines left out) differ
    // from the stored ones, learning each medicine; records "visit.prescription_saved".
    // Lines equal to the stored ones write nothing. A signed visit is refused as by saveDraft.
    QCoro::Task<void> savePrescription(AuditContext context, QString visitId, QList<PrescribedLine> lines);

    // A live bill of the visit is "PAID".
    QCoro::Task<bool> isBillPaid(QString visitId);

    // The visit state of a stored visit row.
    static domain::Visit domainVisit(const db::Visit& row);

    // ---- signing and amending (consultation_signing.cpp)

    // Signs the visit in one transaction: the paid test (ConsultationPaidError), the
    // prescription replaced when lines are given and differ from the stored ones, the
    // signing columns (no amount clears a stored one), the visit queued, a "SIGNED"
    // revision, the token walked to completed, each move audited inside the transaction
    // (a failed move audit is dropped), and one more use of each signed medicine, whether
    // the lines changed or not. After the commit "visit.prescription_saved" when the lines
    // changed, then "visit.signed"; the context's actor signs the revision and every row. The edit window stamped
    // is the provider's when it is a whole number from 0 to 1440, else the default. A
    // missing visit fails with nothing written.
    QCoro::Task<void> sign(AuditContext context, QString visitId, std::optional<qint64> suggestedAmountPaise,
                           std::optional<QString> tokenId, std::optional<QList<PrescribedLine>> lines = std::nullopt);
    // In one transaction, before any write, refuses a signed visit whose bill is paid
    // (ConsultationPaidError); then replaces the prescription when lines are given and
    // differ, stores the texts when given, the amount when one is given (none keeps the
    // stored one: a clinic whose doctors do not enter it shows no amount to amend), queues
    // the visit and puts an "AMENDED" revision. After the commit: "visit.prescription_saved"
    // when the lines changed, "visit.follow_up_set" when the next visit changed,
    // "visit.amended", and then one more use of each medicine of replaced lines (a failure
    // there is dropped). A missing visit fails (db::RowReadError) with nothing written.
    QCoro::Task<void> amend(AuditContext context, QString visitId, std::optional<qint64> suggestedAmountPaise,
                            std::optional<QList<PrescribedLine>> lines = std::nullopt,
                            std::optional<AmendedTexts> texts = std::nullopt);

private:
    // One kept line of a prescription being saved, sealed and given its ids before the job.
    struct SavedLine {
        PrescribedLine line;  // as given
        QString medicine;     // trimmed
        QString instructions; // trimmed; empty for none
        QByteArray sealedMedicine;
        std::optional<QByteArray> sealedInstructions;
        QString itemId;
        QString suggestionId;
    };

    // ---- cores: synchronous, on the worker, inside the caller's transaction
    bool billPaidIn(db::Transaction& tx, const QString& visitId) const;
    // ConsultationPaidError when the bill of the visit is paid.
    void assertUnpaidIn(db::Transaction& tx, const QString& visitId) const;
    // A stored "SIGNED" visit is refused: ConsultationPaidError when paid, else
    // ConsultationSignedError. A draft or a missing visit passes.
    void assertDraftIn(db::Transaction& tx, const QString& visitId) const;
    // Reads the visit (RowReadError when missing) and queues its 17-key "visit" row.
    void pushVisitIn(sync::SyncedTx& tx, const QString& visitId) const;
    // Replaces the live items of the visit with the lines unless they are equal to them
    // (true when it wrote); learns each line's medicine when asked.
    bool replaceLinesIn(sync::SyncedTx& tx, const QString& visitId, const QList<SavedLine>& lines, bool learn) const;
    // One more use of each medicine the visit's live items name (an unreadable one is skipped).
    void learnLiveItemsIn(sync::SyncedTx& tx, const QString& visitId, qint64 now) const;
    // Counts one more use of a medicine: the live suggestion whose text matches apart from
    // case, else a new one with newId; queues the hand-built "medicine_suggestion" row.
    void learnIn(sync::SyncedTx& tx, const QString& medicine, qint64 now, const QString& newId) const;
    // The most used medicines, those differing only in case merged.
    QList<domain::MedicineSuggestion> suggestionsIn(db::Transaction& tx) const;
    std::optional<db::Visit> visitIn(db::Transaction& tx, const QString& visitId) const;

    // Puts a revision row of the visit.
    void putRevisionIn(sync::SyncedTx& tx, const QString& visitId, const QString& action,
                       const std::optional<QString>& actingUserId, const QString& revisionId) const;
    // The edit window to stamp on a visit being signed.
    QCoro::Task<qint64> windowToStamp() const;
    // Trims, drops blank medicines, seals and gives ids, before a job.
    QList<SavedLine> prepareLines(const QList<PrescribedLine>& lines) const;
    // Each gives whether the prescription was replaced.
    QCoro::Task<bool> signJob(AuditContext context, QString visitId, std::optional<qint64> amount,
                              std::optional<QString> tokenId, qint64 window, QString revisionId, qint64 now,
                              std::optional<QList<SavedLine>> lines) const;
    struct Amended {
        bool linesReplaced = false;
        bool dayChanged = false;
    };
    QCoro::Task<Amended> amendJob(QString visitId, std::optional<QString> actingUserId, db::VisitsCompanion update,
                                  bool followUpGiven, std::optional<QString> followUpDate, QString revisionId,
                                  qint64 now, std::optional<QList<SavedLine>> lines) const;
    // One more use of each medicine, in a transaction of its own; a failure is dropped.
    QCoro::Task<void> learnAfter(QList<SavedLine> lines, qint64 now) const;
    // Records "visit.prescription_saved" for a replaced prescription.
    QCoro::Task<void> auditLinesSaved(AuditContext context, QString visitId, qsizetype count) const;

    struct OpenedRows;
    // The jobs: plain functions returning the job's task, so that no lambda is built inside
    // a co_await expression (g++ 12 destroys such captures twice).
    QCoro::Task<OpenedRows> openJob(QString actingUserId, QString tokenId, QString newVisitId, qint64 now) const;
    QCoro::Task<bool> saveDraftJob(QString visitId, db::VisitsCompanion update, bool followUpGiven,
                                   std::optional<QString> followUpDate, qint64 now,
                                   std::optional<QList<SavedLine>> lines) const;
    QCoro::Task<bool> savePrescriptionJob(QString visitId, QList<SavedLine> lines, qint64 now) const;

    // Records an event after its change committed; every failure is dropped.
    QCoro::Task<void> audit(AuditContext context, QString action, QString entity, QString entityId,
                            std::optional<QString> note, std::optional<qint64> at = std::nullopt) const;

    std::optional<QString> opened(const std::optional<QByteArray>& sealed) const;
    // A stored row as a hand-built payload: every column but deleted_at, sync_seq and those
    // left out, under the service's tenant id.
    QJsonObject handBuiltRow(QMap<QString, db::DbValue> columns, const QStringList& leftOut) const;

    db::ClinicDatabase& m_db;
    security::TenantKeys m_keys;
    QString m_tenantId;
    sync::Clock m_clock;
    sync::SyncedWrite m_writes;
    EditWindowProvider m_editWindow;
    qint64 m_defaultEditWindow;
};

} // namespace qv::services
