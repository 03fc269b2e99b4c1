/*
 * Builds a small clinic on a real database file and runs the consultation service and the token
 * moves against it. The constructor and the add helpers insert rows directly through the database;
 * a test then calls service or moves and reads the result back through the lower helpers. Both
 * share one database and one clock, so their effects land in the same tables under a time the test
 * controls. The helpers wait for their database work before returning, so a test can be written as
 * plain sequential steps.
 */
#pragma once

// A clinic database with one patient and one waiting token, the consultation service and the
// token moves over it, and readers of what they leave behind (rows, outbox entries, audit
// rows).

#include "db/database.h"
#include "security/field_crypto.h"
#include "services/audit_context.h"
#include "services/consultation_service.h"
#include "services/token_moves.h"
#include "support/test_support.h"
#include "sync/outbox.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

namespace consultation_test {

using namespace qv::db;
using Text = std::optional<QString>;
using Number = std::optional<qint64>;

inline const QString kThisComputer = "Doctor · windows · consult-host · 9.9.9";

// The key bytes are fixed, so each call yields the same keys and a test can open what the fixture
// sealed.
inline qv::security::TenantKeys testKeys() {
    return qv::security::parseIssuedKeys(QVariantMap{{"data", QString::fromLatin1(QByteArray(32, 'd').toBase64())},
                                                     {"index", QString::fromLatin1(QByteArray(32, 'i').toBase64())}});
}

// A payload's member names in sorted order (member order is not part of any format).
inline QStringList sortedKeys(const QJsonObject& object) {
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

// One outbox entry with its payload parsed.
struct Queued {
    QString entity;
    QString entityId;
    QJsonObject payload;
    Number deletedAt;
};

// Member order matters: the folder must exist before the database opens in it, and keys, clock and
// database before the service and moves that are built from them. Destruction runs in reverse, so
// the folder goes last. The lambdas capture this, so a copied fixture would still read the time
// and edit window of the first one.
struct ConsultationFixture {
    qv::test::TempFolder folder;
    ClinicDatabase db{folder.file("clinic.sqlite")};
    qint64 now = 1'700'000'000'000;
    qv::sync::Clock clock = [this] { return now; };
    qv::security::TenantKeys keys = testKeys();
    // Nothing is assigned here. The service gets a lambda that looks this up at each call, so a
    // test can set or change it after construction, and must set it before a path that asks for
    // the edit window.
    qv::services::ConsultationService::EditWindowProvider editWindow;
    int bills = 0;
    qv::services::ConsultationService service{
        db, keys, "t1", qv::sync::Enqueue(db, clock), clock, [this] { return editWindow(); }, 60};
    qv::services::TokenMoves moves{db, "t1", qv::sync::SyncedWrite(db, qv::sync::Enqueue(db, clock), clock), clock};

    // Leaves patient p1 and waiting token tok1, number 7. The default complaint keeps its outer
    // spaces when sealed, so a test can see what the service does with them; passing std::nullopt
    // gives a token without a complaint.
    explicit ConsultationFixture(const Text& complaint = QString(" headache  ")) {
        Patient patient;
        patient.tenantId = "t1";
        patient.updatedAt = 1;
        patient.id = "p1";
        patient.sequence = 1;
        patient.patientCode = "ABC-000001";
        patient.mobile = seal("9876543210");
        patient.mobileBi = "bi";
        patient.name = seal("Asha Rao");
        patient.gender = "FEMALE";
        patient.ageYears = 34;
        patient.source = "COUNTER";
        patient.createdAt = 1;
        qv::test::waitFor(db.insert(db.patients(), patient));
        // The explicit optional type is needed because a QByteArray and std::nullopt have no
        // common type for the conditional.
        addToken("tok1", 7, "WAITING", complaint ? std::optional<QByteArray>(seal(*complaint)) : std::nullopt);
    }

    QByteArray seal(const QString& text) const { return *qv::security::sealField(keys, text); }
    Text open(const std::optional<QByteArray>& sealed) const { return qv::security::openField(keys, sealed); }

    // The complaint must already be sealed, unlike the texts given to addItem. Tokens belong to
    // session "s1", for which the fixture inserts no row.
    void addToken(const QString& id, qint64 number, const QString& status,
                  const std::optional<QByteArray>& complaint = std::nullopt, const QString& patientId = "p1") {
        Token token;
        token.tenantId = "t1";
        token.updatedAt = 1;
        token.id = id;
        token.sessionId = "s1";
        token.number = number;
        token.patientId = patientId;
        token.status = status;
        token.source = "COUNTER";
        token.complaintText = complaint;
        token.createdAt = 1;
        qv::test::waitFor(db.insert(db.tokens(), token));
    }
    // createdAt also sets updatedAt. The patient is p1 whatever patient the token names, and the
    // returned value is what was inserted, not a fresh read.
    Visit addVisit(const QString& id, const QString& tokenId, const QString& status = "DRAFT", qint64 createdAt = 10) {
        Visit visit;
        visit.tenantId = "t1";
        visit.updatedAt = createdAt;
        visit.id = id;
        visit.tokenId = tokenId;
        visit.patientId = "p1";
        visit.doctorUserId = "u-doc";
        visit.status = status;
        visit.createdAt = createdAt;
        qv::test::waitFor(db.insert(db.visits(), visit));
        return visit;
    }
    void addBill(const QString& visitId, const QString& status, Number deletedAt = std::nullopt) {
        Bill bill;
        bill.tenantId = "t1";
        bill.updatedAt = 1;
        bill.deletedAt = deletedAt;
        // The counter gives bill-1, bill-2 and so on. Only the id is made distinct; bill number,
        // year and sequence repeat from call to call.
        bill.id = "bill-" + QString::number(++bills);
        bill.visitId = visitId;
        bill.patientId = "p1";
        bill.billNumber = "ABC-2026-0001";
        bill.year = 2026;
        bill.sequence = 1;
        bill.amountSource = "DOCTOR";
        bill.status = status;
        bill.createdAt = 1;
        qv::test::waitFor(db.insert(db.bills(), bill));
    }
    void addItem(const QString& id, const QString& visitId, qint64 seq, const QString& medicine,
                 const Text& instructions = std::nullopt) {
        PrescriptionItem item;
        item.tenantId = "t1";
        item.updatedAt = 1;
        item.id = id;
        item.visitId = visitId;
        item.seq = seq;
        item.medicine = seal(medicine);
        item.quantity = 10;
        item.timing = "1-0-1";
        item.mealRelation = "AFTER_FOOD";
        item.durationDays = 5;
        item.instructions = qv::security::sealField(keys, instructions);
        qv::test::waitFor(db.insert(db.prescriptionItems(), item));
    }
    void addSuggestion(const QString& id, const QString& text, qint64 count, qint64 lastUsed,
                       Number deletedAt = std::nullopt) {
        MedicineSuggestion row;
        row.tenantId = "t1";
        row.updatedAt = 1;
        row.deletedAt = deletedAt;
        row.id = id;
        // Stored as plain text, whereas addItem seals the medicine name.
        row.medicineText = text;
        row.useCount = count;
        row.lastUsedAt = lastUsed;
        qv::test::waitFor(db.insert(db.medicineSuggestions(), row));
    }
    // Makes later inserts into the table fail, including those of the add helpers, so set up rows
    // first. The default condition "1" is true for any row; one such as NEW.seq = 2 refuses only
    // matching rows. ABORT undoes just the failing statement, so earlier writes vanish only if the
    // surrounding transaction rolls back. The trigger is named after the table, so a second call
    // for the same table fails.
    void raiseOn(const QString& table, const QString& when = "1") {
        qv::test::waitFor(db.rawStatement("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " WHEN " +
                                          when + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }

    Visit visit(const QString& id) {
        return qv::test::waitFor(db.selectOne(db.visits(), Query(db.visits().id.eq(id))));
    }
    Token token(const QString& id) {
        return qv::test::waitFor(db.selectOne(db.tokens(), Query(db.tokens().id.eq(id))));
    }
    QList<Visit> visits() { return qv::test::waitFor(db.select(db.visits())); }
    // Covers the items of all visits. With liveOnly false the filter is an empty expression, and
    // rows with deletedAt set come back too.
    QList<PrescriptionItem> items(bool liveOnly) {
        const PrescriptionItemsTable& t = db.prescriptionItems();
        return qv::test::waitFor(
            db.select(t, Query(liveOnly ? t.deletedAt.isNull() : Expr(), QList<OrderTerm>{t.seq.asc()})));
    }
    QList<MedicineSuggestion> suggestionRows() {
        const MedicineSuggestionsTable& t = db.medicineSuggestions();
        return qv::test::waitFor(db.select(t, Query({}, QList<OrderTerm>{t.id.asc()})));
    }
    // The clock stands still unless a test moves it, so audit rows can share a time. Ordering by
    // rowid gives the order of insertion instead; the ids are read that way first, then each row
    // is loaded by its id.
    QList<ClinicalAuditLog> auditRows() {
        const QList<ResultRow> order =
            qv::test::waitFor(db.rawSelect("SELECT id FROM clinical_audit_logs ORDER BY rowid"));
        QList<ClinicalAuditLog> rows;
        for (const ResultRow& r : order)
            rows << qv::test::waitFor(
                db.selectOne(db.clinicalAuditLogs(), Query(db.clinicalAuditLogs().id.eq(*r.text("id")))));
        return rows;
    }
    // A row without a note still ends in a colon and a space, which expected texts have to
    // include.
    QStringList auditNotes() {
        QStringList notes;
        for (const ClinicalAuditLog& row : auditRows())
            notes << row.action + ": " + row.note.value_or("");
        return notes;
    }
    QList<Queued> outbox() {
        const Query ordered({}, QList<OrderTerm>{db.outbox().id.asc()});
        QList<Queued> queued;
        // A payload that does not parse as a JSON object shows up as an empty object, not as an
        // error.
        for (const OutboxData& row : qv::test::waitFor(db.select(db.outbox(), ordered)))
            queued << Queued{row.entity, row.entityId, QJsonDocument::fromJson(row.payload.toUtf8()).object(),
                             row.deletedAt};
        return queued;
    }
    // Repeated entities stay in the list, so both the number of entries and their queue order can
    // be compared.
    QStringList outboxEntities() {
        QStringList entities;
        for (const Queued& q : outbox())
            entities << q.entity;
        return entities;
    }
};

} // namespace consultation_test
