#include "db/upgrades.h"

#include "db/database.h"

#include <QSet>
#include <utility>

namespace qv::db {

namespace {

void create(Transaction& tx, const TableBase& table) {
    tx.rawStatement(table.tableInfo().createStatement());
}

void add(Transaction& tx, const TableBase& table, const char* column) {
    tx.rawStatement(table.tableInfo().addColumnStatement(QString::fromLatin1(column)));
}

} // namespace

// Each step brings what one version introduced, with today's definitions. The steps run
// newest first; the few that depend on an older table's presence say so in their condition.
void upgradeSchema(Transaction& tx, const ClinicDatabase& db, int from, int /*to*/) {
    if (from < 14)
        create(tx, db.followUpMarks());
    if (from < 13)
        create(tx, db.patientConsents());
    if (from < 12)
        add(tx, db.bills(), "patient_instructions");
    if (from < 11) {
        const IndexInfo& index = db.clinicalAuditLogsAt();
        tx.rawStatement(QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON clinical_audit_logs (at)").arg(index.name));
    }
    if (from < 10) {
        add(tx, db.clinicalAuditLogs(), "device");
        add(tx, db.clinicalAuditLogs(), "note");
    }
    if (from < 9)
        add(tx, db.patients(), "age_months");
    if (from < 8)
        add(tx, db.billItems(), "dispense_status");
    if (from < 7)
        add(tx, db.bills(), "pharmacist_remarks");
    if (from >= 2 && from <= 5)
        add(tx, db.pairedDevices(), "last_address");
    if (from < 5)
        add(tx, db.tokens(), "cancel_reason");
    if (from < 2)
        create(tx, db.pairedDevices()); // with every column it has today
    if (from < 4) {
        add(tx, db.bills(), "medicines_issued_at");
        add(tx, db.bills(), "medicines_issued_by_user_id");
    }
    if (from == 2) {
        add(tx, db.pairedDevices(), "fingerprint");
        add(tx, db.pairedDevices(), "platform");
    }
}

QString ReadingIndex::createStatement() const {
    QStringList quoted;
    for (const QString& column : columns)
        quoted << quoteName(column);
    return QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
        .arg(quoteName(name), quoteName(table), quoted.join(QStringLiteral(", ")));
}

const QList<ReadingIndex>& readingIndexes() {
    static const QList<ReadingIndex> indexes = [] {
        // (table, columns); the name follows from them.
        const QList<std::pair<QString, QStringList>> wanted{
            {QStringLiteral("patients"), {QStringLiteral("mobile_bi")}},
            {QStringLiteral("patient_flags"), {QStringLiteral("patient_id")}},
            {QStringLiteral("patient_consents"), {QStringLiteral("patient_id")}},
            {QStringLiteral("queue_sessions"), {QStringLiteral("session_date")}},
            {QStringLiteral("tokens"), {QStringLiteral("patient_id")}},
            // The record's visits newest first, and whether a newer visit of the patient
            // exists (the follow-ups).
            {QStringLiteral("visits"), {QStringLiteral("patient_id"), QStringLiteral("created_at")}},
            {QStringLiteral("visits"), {QStringLiteral("token_id")}},
            // Signed visits in signing order (awaiting billing), and signed visits by their
            // follow-up day (the follow-ups).
            {QStringLiteral("visits"), {QStringLiteral("status"), QStringLiteral("signed_at")}},
            {QStringLiteral("visits"), {QStringLiteral("status"), QStringLiteral("follow_up_date")}},
            {QStringLiteral("prescription_items"), {QStringLiteral("visit_id"), QStringLiteral("seq")}},
            {QStringLiteral("visit_revisions"), {QStringLiteral("visit_id")}},
            // Whether a visit has a paid bill, read per visit.
            {QStringLiteral("bills"), {QStringLiteral("visit_id"), QStringLiteral("status")}},
            {QStringLiteral("bill_items"), {QStringLiteral("bill_id")}},
        };
        QList<ReadingIndex> list;
        for (const auto& [table, columns] : wanted)
            list << ReadingIndex{QStringLiteral("qv_") + table + u'_' + columns.join(u'_'), table, columns};
        return list;
    }();
    return indexes;
}

void addReadingIndexes(Transaction& tx) {
    QSet<QString> present;
    for (const ResultRow& row : tx.rawSelect(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index'")))
        present.insert(row.text(QStringLiteral("name")).value_or(QString()));
    QList<const ReadingIndex*> missing;
    for (const ReadingIndex& index : readingIndexes()) {
        if (!present.contains(index.name))
            missing << &index;
    }
    if (missing.isEmpty())
        return;
    tx.transaction([&missing](Transaction& inner) {
        for (const ReadingIndex* index : missing)
            inner.rawStatement(index->createStatement());
    });
}

} // namespace qv::db
