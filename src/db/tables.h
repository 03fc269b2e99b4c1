/*
 * Describes the clinic database's schema as macro lists that are expanded several times, so one
 * list yields struct members, column objects and descriptors that agree. Generic code pairs a
 * field with its descriptor purely by position, which makes the order of the X entries part of the
 * contract. The shared sync columns are nested into a list by passing the same callback on.
 * tableInfo() is only declared by these expansions and is defined in tables.cpp, so a new table
 * needs a column list, a declaration, a definition there and an entry in QV_DB_ALL_TABLES to be
 * listed with the others.
 */
#pragma once

// The clinic's tables: each declared once as a column list, from which its row struct,
// partial-row struct and table class are made (see table.h).

#include "db/table.h"

namespace qv::db {

// The four columns that open every synced table: the clinic, the time of the last change
// (local or pulled), the tombstone time, and the cloud's sequence number of the row.
#define QV_DB_SYNCED_COLUMNS(X)                                                                                        \
    X(tenantId, tenant_id, TEXT, REQUIRED)                                                                             \
    X(updatedAt, updated_at, INTEGER, REQUIRED)                                                                        \
    X(deletedAt, deleted_at, INTEGER, NULLABLE)                                                                        \
    X(syncSeq, sync_seq, INTEGER, DEFAULT_INT(0))

// ---- Clinic and staff --------------------------------------------------------------------

// The clinic this computer serves; its settings are one JSON object, and the tenant id is
// also the key.
#define QV_DB_CLINICS_COLUMNS(X)                                                                                       \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(config, config, TEXT, DEFAULT_TEXT("{}"))                                                                        \
    X(createdAt, created_at, INTEGER, REQUIRED)
// Expands the list into Clinic, ClinicsCompanion and ClinicsTable. ClinicsCompanion::insert asks
// for tenantId, updatedAt and createdAt, the REQUIRED columns, in that order, and leaves
// deletedAt, syncSeq and config absent. The "{}" default belongs to the column descriptor, not to
// the struct: a new Clinic starts with an empty QString in config, and since a whole-row insert
// supplies every column, code that fills a Clinic must set config itself.
QV_DB_DECLARE_TABLE(ClinicsTable, Clinic, ClinicsCompanion, QV_DB_CLINICS_COLUMNS)

// Staff accounts. Names and e-mail addresses are sealed; roles, grants and revocations
// are JSON arrays of wire words. User names are kept unique by the staff service, not here.
#define QV_DB_USERS_COLUMNS(X)                                                                                         \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(name, name, BLOB, REQUIRED)                                                                                      \
    X(username, username, TEXT, REQUIRED)                                                                              \
    X(email, email, BLOB, NULLABLE)                                                                                    \
    X(passwordHash, password_hash, TEXT, REQUIRED)                                                                     \
    X(roles, roles, TEXT, DEFAULT_TEXT("[]"))                                                                          \
    X(granted, granted, TEXT, DEFAULT_TEXT("[]"))                                                                      \
    X(revoked, revoked, TEXT, DEFAULT_TEXT("[]"))                                                                      \
    X(active, active, FLAG, DEFAULT_INT(1))                                                                            \
    X(mustChangePassword, must_change_password, FLAG, DEFAULT_INT(0))                                                  \
    X(createdByUserId, created_by_user_id, TEXT, NULLABLE)                                                             \
    X(createdAt, created_at, INTEGER, REQUIRED)                                                                        \
    X(lastSeenAt, last_seen_at, INTEGER, NULLABLE)
QV_DB_DECLARE_TABLE(UsersTable, User, UsersCompanion, QV_DB_USERS_COLUMNS)

// A doctor's extra details, keyed by the account. It syncs, but its tenant and sync
// columns sit among its own rather than first.
#define QV_DB_DOCTOR_PROFILES_COLUMNS(X)                                                                               \
    X(userId, user_id, TEXT, REQUIRED)                                                                                 \
    X(tenantId, tenant_id, TEXT, REQUIRED)                                                                             \
    X(department, department, TEXT, NULLABLE)                                                                          \
    X(registrationNo, registration_no, TEXT, NULLABLE)                                                                 \
    X(room, room, TEXT, NULLABLE)                                                                                      \
    X(updatedAt, updated_at, INTEGER, REQUIRED)                                                                        \
    X(deletedAt, deleted_at, INTEGER, NULLABLE)                                                                        \
    X(syncSeq, sync_seq, INTEGER, DEFAULT_INT(0))
QV_DB_DECLARE_TABLE(DoctorProfilesTable, DoctorProfile, DoctorProfilesCompanion, QV_DB_DOCTOR_PROFILES_COLUMNS)

// ---- Patients ----------------------------------------------------------------------------

// The patient register. Mobile, name, date of birth and address are sealed; the mobile's
// blind index is what lookups by number compare. Nothing here makes the code or the
// sequence unique: registration numbers them inside its own transaction.
#define QV_DB_PATIENTS_COLUMNS(X)                                                                                      \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(sequence, sequence, INTEGER, REQUIRED)                                                                           \
    X(patientCode, patient_code, TEXT, REQUIRED)                                                                       \
    X(mobile, mobile, BLOB, REQUIRED)                                                                                  \
    X(mobileBi, mobile_bi, TEXT, REQUIRED)                                                                             \
    X(name, name, BLOB, REQUIRED)                                                                                      \
    X(gender, gender, TEXT, NULLABLE)                                                                                  \
    X(ageYears, age_years, INTEGER, NULLABLE)                                                                          \
    X(ageMonths, age_months, INTEGER, NULLABLE)                                                                        \
    X(dob, dob, BLOB, NULLABLE)                                                                                        \
    X(address, address, BLOB, NULLABLE)                                                                                \
    X(bloodGroup, blood_group, TEXT, NULLABLE)                                                                         \
    X(source, source, TEXT, REQUIRED)                                                                                  \
    X(createdByUserId, created_by_user_id, TEXT, NULLABLE)                                                             \
    X(createdAt, created_at, INTEGER, REQUIRED)
QV_DB_DECLARE_TABLE(PatientsTable, Patient, PatientsCompanion, QV_DB_PATIENTS_COLUMNS)

// Warning flags on a patient. Kind and severity carry no CHECK: pulled rows may hold
// words this computer does not know, and readers parse them leniently.
#define QV_DB_PATIENT_FLAGS_COLUMNS(X)                                                                                 \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(patientId, patient_id, TEXT, REQUIRED)                                                                           \
    X(kind, kind, TEXT, REQUIRED)                                                                                      \
    X(label, label, BLOB, REQUIRED)                                                                                    \
    X(severity, severity, TEXT, REQUIRED)                                                                              \
    X(recordedByUserId, recorded_by_user_id, TEXT, NULLABLE)                                                           \
    X(createdAt, created_at, INTEGER, REQUIRED)
QV_DB_DECLARE_TABLE(PatientFlagsTable, PatientFlag, PatientFlagsCompanion, QV_DB_PATIENT_FLAGS_COLUMNS)

// Each occasion a patient agreed to the data notice, with its withdrawal.
#define QV_DB_PATIENT_CONSENTS_COLUMNS(X)                                                                              \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(patientId, patient_id, TEXT, REQUIRED)                                                                           \
    X(method, method, TEXT, REQUIRED)                                                                                  \
    X(noticeVersion, notice_version, TEXT, REQUIRED)                                                                   \
    X(givenAt, given_at, INTEGER, REQUIRED)                                                                            \
    X(recordedByUserId, recorded_by_user_id, TEXT, NULLABLE)                                                           \
    X(withdrawnAt, withdrawn_at, INTEGER, NULLABLE)                                                                    \
    X(withdrawnByUserId, withdrawn_by_user_id, TEXT, NULLABLE)                                                         \
    X(createdAt, created_at, INTEGER, REQUIRED)
QV_DB_DECLARE_TABLE(PatientConsentsTable, PatientConsent, PatientConsentsCompanion, QV_DB_PATIENT_CONSENTS_COLUMNS)

// The partial row that holds a stored consent: every non-null column present with its
// value, null columns absent, so that upserting it unchanged rewrites only what the row
// already holds. A withdrawal sets its three fields on it before the upsert.
PatientConsentsCompanion toCompanion(const PatientConsent& row);

// ---- Queue and follow-ups ----------------------------------------------------------------

// One doctor's queue on one local calendar day.
#define QV_DB_QUEUE_SESSIONS_COLUMNS(X)                                                                                \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(doctorUserId, doctor_user_id, TEXT, REQUIRED)                                                                    \
    X(sessionDate, session_date, TEXT, REQUIRED)                                                                       \
    X(status, status, TEXT, REQUIRED)                                                                                  \
    X(lastTokenNumber, last_token_number, INTEGER, DEFAULT_INT(0))                                                     \
    X(openedAt, opened_at, INTEGER, NULLABLE)                                                                          \
    X(closedAt, closed_at, INTEGER, NULLABLE)
// In a QueueSession, openedAt and closedAt are std::optional<qint64> and start empty, while
// lastTokenNumber is a plain qint64 starting at 0. QueueSessionsCompanion::insert takes six
// values: tenantId, updatedAt, id, doctorUserId, sessionDate and status. The descriptor for this
// table names id as its key and lists no unique key over doctor and date, so uniqueKeys() returns
// nothing for it and code that opens a session cannot rely on the descriptor to tell it that the
// pair is taken.
QV_DB_DECLARE_TABLE(QueueSessionsTable, QueueSession, QueueSessionsCompanion, QV_DB_QUEUE_SESSIONS_COLUMNS)

// One patient's place in a session. The unique (session, number) pair holds tombstoned
// rows too, so a number is never called twice within a session.
#define QV_DB_TOKENS_COLUMNS(X)                                                                                        \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(sessionId, session_id, TEXT, REQUIRED)                                                                           \
    X(number, number, INTEGER, REQUIRED)                                                                               \
    X(patientId, patient_id, TEXT, REQUIRED)                                                                           \
    X(status, status, TEXT, REQUIRED)                                                                                  \
    X(source, source, TEXT, REQUIRED)                                                                                  \
    X(complaintText, complaint_text, BLOB, NULLABLE)                                                                   \
    X(issuedByUserId, issued_by_user_id, TEXT, NULLABLE)                                                               \
    X(createdAt, created_at, INTEGER, REQUIRED)                                                                        \
    X(calledAt, called_at, INTEGER, NULLABLE)                                                                          \
    X(completedAt, completed_at, INTEGER, NULLABLE)                                                                    \
    X(cancelReason, cancel_reason, TEXT, NULLABLE)
QV_DB_DECLARE_TABLE(TokensTable, Token, TokensCompanion, QV_DB_TOKENS_COLUMNS)

// ---- Visits and prescriptions ------------------------------------------------------------

// One consultation. The four clinical texts are sealed; the chief complaint starts as the
// token's sealed bytes, copied unchanged.
#define QV_DB_VISITS_COLUMNS(X)                                                                                        \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(tokenId, token_id, TEXT, NULLABLE)                                                                               \
    X(patientId, patient_id, TEXT, REQUIRED)                                                                           \
    X(doctorUserId, doctor_user_id, TEXT, REQUIRED)                                                                    \
    X(chiefComplaint, chief_complaint, BLOB, NULLABLE)                                                                 \
    X(vitals, vitals, BLOB, NULLABLE)                                                                                  \
    X(diagnosis, diagnosis, BLOB, NULLABLE)                                                                            \
    X(notes, notes, BLOB, NULLABLE)                                                                                    \
    X(followUpDate, follow_up_date, TEXT, NULLABLE)                                                                    \
    X(suggestedAmountPaise, suggested_amount_paise, INTEGER, NULLABLE)                                                 \
    X(status, status, TEXT, REQUIRED)                                                                                  \
    X(signedAt, signed_at, INTEGER, NULLABLE)                                                                          \
    X(editWindowMinutes, edit_window_minutes, INTEGER, NULLABLE)                                                       \
    X(lockedAt, locked_at, INTEGER, NULLABLE)                                                                          \
    X(createdAt, created_at, INTEGER, REQUIRED)
QV_DB_DECLARE_TABLE(VisitsTable, Visit, VisitsCompanion, QV_DB_VISITS_COLUMNS)

// One medicine line of a visit's prescription; a re-saved prescription gets new lines.
#define QV_DB_PRESCRIPTION_ITEMS_COLUMNS(X)                                                                            \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(visitId, visit_id, TEXT, REQUIRED)                                                                               \
    X(seq, seq, INTEGER, REQUIRED)                                                                                     \
    X(medicine, medicine, BLOB, REQUIRED)                                                                              \
    X(quantity, quantity, INTEGER, NULLABLE)                                                                           \
    X(timing, timing, TEXT, NULLABLE)                                                                                  \
    X(mealRelation, meal_relation, TEXT, NULLABLE)                                                                     \
    X(durationDays, duration_days, INTEGER, NULLABLE)                                                                  \
    X(instructions, instructions, BLOB, NULLABLE)
QV_DB_DECLARE_TABLE(PrescriptionItemsTable, PrescriptionItem, PrescriptionItemsCompanion,
                    QV_DB_PRESCRIPTION_ITEMS_COLUMNS)

// One signing or amendment of a visit.
#define QV_DB_VISIT_REVISIONS_COLUMNS(X)                                                                               \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(visitId, visit_id, TEXT, REQUIRED)                                                                               \
    X(editedByUserId, edited_by_user_id, TEXT, NULLABLE)                                                               \
    X(editedAt, edited_at, INTEGER, REQUIRED)                                                                          \
    X(action, action, TEXT, REQUIRED)                                                                                  \
    X(diff, diff, BLOB, NULLABLE)
QV_DB_DECLARE_TABLE(VisitRevisionsTable, VisitRevision, VisitRevisionsCompanion, QV_DB_VISIT_REVISIONS_COLUMNS)

// The mark set on a visit's follow-up; its id is the visit's, so a visit has one mark.
// The row is FollowUpMarkRow because FollowUpMark is the mark itself.
#define QV_DB_FOLLOW_UP_MARKS_COLUMNS(X)                                                                               \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(visitId, visit_id, TEXT, REQUIRED)                                                                               \
    X(patientId, patient_id, TEXT, REQUIRED)                                                                           \
    X(status, status, TEXT, REQUIRED)                                                                                  \
    X(markedAt, marked_at, INTEGER, REQUIRED)                                                                          \
    X(markedByUserId, marked_by_user_id, TEXT, NULLABLE)                                                               \
    X(createdAt, created_at, INTEGER, REQUIRED)
QV_DB_DECLARE_TABLE(FollowUpMarksTable, FollowUpMarkRow, FollowUpMarksCompanion, QV_DB_FOLLOW_UP_MARKS_COLUMNS)

// ---- Billing -----------------------------------------------------------------------------

// One bill per visit. Money is integer paise; remarks and instructions are sealed. Bill
// numbers are formed by the counter, not enforced here.
#define QV_DB_BILLS_COLUMNS(X)                                                                                         \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(visitId, visit_id, TEXT, NULLABLE)                                                                               \
    X(patientId, patient_id, TEXT, REQUIRED)                                                                           \
    X(billNumber, bill_number, TEXT, REQUIRED)                                                                         \
    X(year, year, INTEGER, REQUIRED)                                                                                   \
    X(sequence, sequence, INTEGER, REQUIRED)                                                                           \
    X(pharmacistUserId, pharmacist_user_id, TEXT, NULLABLE)                                                            \
    X(subtotalPaise, subtotal_paise, INTEGER, DEFAULT_INT(0))                                                          \
    X(discountPaise, discount_paise, INTEGER, DEFAULT_INT(0))                                                          \
    X(totalPaise, total_paise, INTEGER, DEFAULT_INT(0))                                                                \
    X(amountSource, amount_source, TEXT, REQUIRED)                                                                     \
    X(status, status, TEXT, REQUIRED)                                                                                  \
    X(paymentMode, payment_mode, TEXT, NULLABLE)                                                                       \
    X(paidAt, paid_at, INTEGER, NULLABLE)                                                                              \
    X(medicinesIssuedAt, medicines_issued_at, INTEGER, NULLABLE)                                                       \
    X(medicinesIssuedByUserId, medicines_issued_by_user_id, TEXT, NULLABLE)                                            \
    X(pharmacistRemarks, pharmacist_remarks, BLOB, NULLABLE)                                                           \
    X(patientInstructions, patient_instructions, BLOB, NULLABLE)                                                       \
    X(createdAt, created_at, INTEGER, REQUIRED)
QV_DB_DECLARE_TABLE(BillsTable, Bill, BillsCompanion, QV_DB_BILLS_COLUMNS)

// One line of a bill; the description is sealed.
#define QV_DB_BILL_ITEMS_COLUMNS(X)                                                                                    \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(billId, bill_id, TEXT, REQUIRED)                                                                                 \
    X(seq, seq, INTEGER, REQUIRED)                                                                                     \
    X(description, description, BLOB, REQUIRED)                                                                        \
    X(quantity, quantity, INTEGER, DEFAULT_INT(1))                                                                     \
    X(unitPricePaise, unit_price_paise, INTEGER, DEFAULT_INT(0))                                                       \
    X(amountPaise, amount_paise, INTEGER, DEFAULT_INT(0))                                                              \
    X(linkedPrescriptionItemId, linked_prescription_item_id, TEXT, NULLABLE)                                           \
    X(dispenseStatus, dispense_status, TEXT, NULLABLE)
QV_DB_DECLARE_TABLE(BillItemsTable, BillItem, BillItemsCompanion, QV_DB_BILL_ITEMS_COLUMNS)

// A receipt issued for a paid bill; its text lives in a file checked against the digest.
#define QV_DB_RECEIPTS_COLUMNS(X)                                                                                      \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(billId, bill_id, TEXT, REQUIRED)                                                                                 \
    X(format, format, TEXT, REQUIRED)                                                                                  \
    X(sha256, sha256, TEXT, REQUIRED)                                                                                  \
    X(bytes, bytes, INTEGER, REQUIRED)                                                                                 \
    X(storageKey, storage_key, TEXT, REQUIRED)                                                                         \
    X(createdAt, created_at, INTEGER, REQUIRED)
QV_DB_DECLARE_TABLE(ReceiptsTable, Receipt, ReceiptsCompanion, QV_DB_RECEIPTS_COLUMNS)

// A remembered medicine text. Its field is medicineText although the column is `text`.
#define QV_DB_MEDICINE_SUGGESTIONS_COLUMNS(X)                                                                          \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(medicineText, text, TEXT, REQUIRED)                                                                              \
    X(useCount, use_count, INTEGER, DEFAULT_INT(1))                                                                    \
    X(lastUsedAt, last_used_at, INTEGER, REQUIRED)
QV_DB_DECLARE_TABLE(MedicineSuggestionsTable, MedicineSuggestion, MedicineSuggestionsCompanion,
                    QV_DB_MEDICINE_SUGGESTIONS_COLUMNS)

// ---- Audit, outbox, device state and paired devices --------------------------------------

// The audit log, one row per recorded event; read newest first by `at` through its index.
#define QV_DB_CLINICAL_AUDIT_LOGS_COLUMNS(X)                                                                           \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(actorUserId, actor_user_id, TEXT, NULLABLE)                                                                      \
    X(action, action, TEXT, REQUIRED)                                                                                  \
    X(entity, entity, TEXT, NULLABLE)                                                                                  \
    X(entityId, entity_id, TEXT, NULLABLE)                                                                             \
    X(detail, detail, BLOB, NULLABLE)                                                                                  \
    X(at, at, INTEGER, REQUIRED)                                                                                       \
    X(device, device, TEXT, NULLABLE)                                                                                  \
    X(note, note, TEXT, NULLABLE)
QV_DB_DECLARE_TABLE(ClinicalAuditLogsTable, ClinicalAuditLog, ClinicalAuditLogsCompanion,
                    QV_DB_CLINICAL_AUDIT_LOGS_COLUMNS)

// Outgoing changes waiting for the cloud. The key is SQLite's AUTOINCREMENT row id, so an
// id is never handed out twice, even after the newest rows are deleted; being the row id
// itself, the partial row has no separate rowid member.
#define QV_DB_OUTBOX_COLUMNS(X)                                                                                        \
    X(id, id, INTEGER, AUTO_INCREMENT)                                                                                 \
    X(entity, entity, TEXT, REQUIRED)                                                                                  \
    X(entityId, entity_id, TEXT, REQUIRED)                                                                             \
    X(payload, payload, TEXT, REQUIRED)                                                                                \
    X(updatedAt, updated_at, INTEGER, REQUIRED)                                                                        \
    X(deletedAt, deleted_at, INTEGER, NULLABLE)                                                                        \
    X(queuedAt, queued_at, INTEGER, REQUIRED)                                                                          \
    X(attempts, attempts, INTEGER, DEFAULT_INT(0))                                                                     \
    X(lastError, last_error, TEXT, NULLABLE)
QV_DB_DECLARE_TABLE(OutboxTable, OutboxData, OutboxCompanion, QV_DB_OUTBOX_COLUMNS)

// This computer's own settings and markers, as text under dotted keys (see state_keys.h).
// It never syncs.
#define QV_DB_DEVICE_STATE_COLUMNS(X)                                                                                  \
    X(key, key, TEXT, REQUIRED)                                                                                        \
    X(value, value, TEXT, REQUIRED)                                                                                    \
    X(updatedAt, updated_at, INTEGER, REQUIRED)
QV_DB_DECLARE_TABLE(DeviceStateTable, DeviceStateData, DeviceStateCompanion, QV_DB_DEVICE_STATE_COLUMNS)

// Tablets admitted to the LAN API. Only a digest of the device token is kept.
#define QV_DB_PAIRED_DEVICES_COLUMNS(X)                                                                                \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(name, name, TEXT, REQUIRED)                                                                                      \
    X(fingerprint, fingerprint, TEXT, NULLABLE)                                                                        \
    X(platform, platform, TEXT, NULLABLE)                                                                              \
    X(lastAddress, last_address, TEXT, NULLABLE)                                                                       \
    X(tokenSha256, token_sha256, TEXT, REQUIRED)                                                                       \
    X(pairedAt, paired_at, INTEGER, REQUIRED)                                                                          \
    X(lastSeenAt, last_seen_at, INTEGER, NULLABLE)                                                                     \
    X(revokedAt, revoked_at, INTEGER, NULLABLE)
QV_DB_DECLARE_TABLE(PairedDevicesTable, PairedDevice, PairedDevicesCompanion, QV_DB_PAIRED_DEVICES_COLUMNS)

// Every table, in creation order: X(accessor, TableClass). A new file is built in this
// order and the wipe of the computer empties the tables in it.
#define QV_DB_ALL_TABLES(X)                                                                                            \
    X(clinics, ClinicsTable)                                                                                           \
    X(users, UsersTable)                                                                                               \
    X(doctorProfiles, DoctorProfilesTable)                                                                             \
    X(patients, PatientsTable)                                                                                         \
    X(patientFlags, PatientFlagsTable)                                                                                 \
    X(patientConsents, PatientConsentsTable)                                                                           \
    X(queueSessions, QueueSessionsTable)                                                                               \
    X(tokens, TokensTable)                                                                                             \
    X(visits, VisitsTable)                                                                                             \
    X(prescriptionItems, PrescriptionItemsTable)                                                                       \
    X(visitRevisions, VisitRevisionsTable)                                                                             \
    X(followUpMarks, FollowUpMarksTable)                                                                               \
    X(bills, BillsTable)                                                                                               \
    X(billItems, BillItemsTable)                                                                                       \
    X(receipts, ReceiptsTable)                                                                                         \
    X(medicineSuggestions, MedicineSuggestionsTable)                                                                   \
    X(clinicalAuditLogs, ClinicalAuditLogsTable)                                                                       \
    X(outbox, OutboxTable)                                                                                             \
    X(deviceState, DeviceStateTable)                                                                                   \
    X(pairedDevices, PairedDevicesTable)

} // namespace qv::db
