#include "db/upgrades.h"

#include "db/database.h"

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

} // namespace qv::db
