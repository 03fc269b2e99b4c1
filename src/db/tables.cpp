/*
 * Defines the descriptor of each table declared in tables.h and builds the partial row for a
 * stored consent. Each macro use below becomes one RowClass::tableInfo() holding a function-local
 * static, which is built on the first call and then returned by reference. TableBase keeps a
 * pointer to it, which stays valid because the object is never rebuilt or moved. The partial-row
 * struct forwards to the same function, so whole rows, partial rows and table objects of one table
 * all read one descriptor.
 */
#include "db/tables.h"

namespace qv::db {

namespace {

// Makes the one-name key list that the definitions below pass on. It takes the SQL name, such as
// "tenant_id", not the field name tenantId, because primaryKey() and readRowIfPresent() look
// columns up by SQL name.
QStringList primaryKeyOn(const char* column) {
    return QStringList{QString::fromLatin1(column)};
}

// Present with the value when there is one; a null stays absent, so an upsert keeps the
// stored column instead of writing a null over it.
template <typename T> Value<std::optional<T>> presentUnlessNull(const std::optional<T>& v) {
    // The member type is itself an optional, so there are two levels. Wrapping an empty optional
    // directly would give a Value that is present and holds null, and companionValues would hand
    // that null on to be written. Thus a time of 1700 becomes present with 1700, while an empty
    // optional becomes absent.
    return v ? Value<std::optional<T>>(v) : Value<std::optional<T>>::absent();
}

} // namespace

// After the column list come the primary key, the unique keys and the flag for a rowid entry in
// the partial row's text form. Only outbox passes false, as its id is the row id. The tokens entry
// wraps its unique key in parentheses because braces do not shield commas from the preprocessor,
// which would otherwise split the list into extra macro arguments. The quoted table name and the
// key names are plain strings, so the compiler does not check them against the column list.
QV_DB_DEFINE_TABLE_INFO(Clinic, ClinicsCompanion, "clinics", QV_DB_CLINICS_COLUMNS, primaryKeyOn("tenant_id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(User, UsersCompanion, "users", QV_DB_USERS_COLUMNS, primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(DoctorProfile, DoctorProfilesCompanion, "doctor_profiles", QV_DB_DOCTOR_PROFILES_COLUMNS,
                        primaryKeyOn("user_id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(Patient, PatientsCompanion, "patients", QV_DB_PATIENTS_COLUMNS, primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(PatientFlag, PatientFlagsCompanion, "patient_flags", QV_DB_PATIENT_FLAGS_COLUMNS,
                        primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(PatientConsent, PatientConsentsCompanion, "patient_consents", QV_DB_PATIENT_CONSENTS_COLUMNS,
                        primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(QueueSession, QueueSessionsCompanion, "queue_sessions", QV_DB_QUEUE_SESSIONS_COLUMNS,
                        primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(Token, TokensCompanion, "tokens", QV_DB_TOKENS_COLUMNS, primaryKeyOn("id"),
                        (QList<QStringList>{{QStringLiteral("session_id"), QStringLiteral("number")}}), true)
QV_DB_DEFINE_TABLE_INFO(Visit, VisitsCompanion, "visits", QV_DB_VISITS_COLUMNS, primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(PrescriptionItem, PrescriptionItemsCompanion, "prescription_items",
                        QV_DB_PRESCRIPTION_ITEMS_COLUMNS, primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(VisitRevision, VisitRevisionsCompanion, "visit_revisions", QV_DB_VISIT_REVISIONS_COLUMNS,
                        primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(FollowUpMarkRow, FollowUpMarksCompanion, "follow_up_marks", QV_DB_FOLLOW_UP_MARKS_COLUMNS,
                        primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(Bill, BillsCompanion, "bills", QV_DB_BILLS_COLUMNS, primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(BillItem, BillItemsCompanion, "bill_items", QV_DB_BILL_ITEMS_COLUMNS, primaryKeyOn("id"), {},
                        true)
QV_DB_DEFINE_TABLE_INFO(Receipt, ReceiptsCompanion, "receipts", QV_DB_RECEIPTS_COLUMNS, primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(MedicineSuggestion, MedicineSuggestionsCompanion, "medicine_suggestions",
                        QV_DB_MEDICINE_SUGGESTIONS_COLUMNS, primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(ClinicalAuditLog, ClinicalAuditLogsCompanion, "clinical_audit_logs",
                        QV_DB_CLINICAL_AUDIT_LOGS_COLUMNS, primaryKeyOn("id"), {}, true)
QV_DB_DEFINE_TABLE_INFO(OutboxData, OutboxCompanion, "outbox", QV_DB_OUTBOX_COLUMNS, primaryKeyOn("id"), {}, false)
QV_DB_DEFINE_TABLE_INFO(DeviceStateData, DeviceStateCompanion, "device_state", QV_DB_DEVICE_STATE_COLUMNS,
                        primaryKeyOn("key"), {}, true)
QV_DB_DEFINE_TABLE_INFO(PairedDevice, PairedDevicesCompanion, "paired_devices", QV_DB_PAIRED_DEVICES_COLUMNS,
                        primaryKeyOn("id"), {}, true)

PatientConsentsCompanion toCompanion(const PatientConsent& row) {
    // Every member starts absent, and the lines below set all 13 columns in the order of the
    // column list. A column added to QV_DB_PATIENT_CONSENTS_COLUMNS needs its own line here;
    // without one the code still compiles, but the new column stays absent and its value is
    // dropped from the copy.
    PatientConsentsCompanion c;
    // Plain assignment makes a member present whatever its value, 0 included. It is used for the
    // columns that cannot be null, so those an insert requires are always supplied.
    c.tenantId = row.tenantId;
    c.updatedAt = row.updatedAt;
    // The nullable columns go through presentUnlessNull. Assigning the optional itself would
    // compile too, but would mark a null as a value to write.
    c.deletedAt = presentUnlessNull(row.deletedAt);
    c.syncSeq = row.syncSeq;
    c.id = row.id;
    c.patientId = row.patientId;
    c.method = row.method;
    c.noticeVersion = row.noticeVersion;
    c.givenAt = row.givenAt;
    // Stays absent when the row names no recording user. The two withdrawal members below behave
    // alike, so a consent that has not been withdrawn yields a partial row that says nothing about
    // withdrawal.
    c.recordedByUserId = presentUnlessNull(row.recordedByUserId);
    c.withdrawnAt = presentUnlessNull(row.withdrawnAt);
    c.withdrawnByUserId = presentUnlessNull(row.withdrawnByUserId);
    c.createdAt = row.createdAt;
    return c;
}

} // namespace qv::db
