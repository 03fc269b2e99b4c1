#pragma once

// CounterService: the business logic behind the clinic's LAN API and the reception actions
// of the desktop: queue tokens here (counter.cpp, counter_tokens.cpp); patients, follow-up
// marks, bills and the day report add files of their own to the same class. It keeps no
// cache: every operation reads and writes the clinic database, queues its synced changes
// in the outbox and records its audit event after its own writes have committed.

#include "db/database.h"
#include "lan/audit_event.h"
#include "lan/counter_error.h"
#include "security/field_crypto.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv::lan {

// What the composition root gives the counter (built anew whenever the clinic is reopened).
struct CounterInputs {
    db::ClinicDatabase* db = nullptr;
    security::TenantKeys keys; // seals and opens the confidential columns
    QString tenantId;          // of every row written and every hand-built change
    QString clinicCode;        // clinic(), patient codes, bill numbers
    QString clinicName;        // clinic(), receipt headers
    sync::Enqueue enqueue;     // the sync client's enqueue function
    sync::Clock clock;         // ms since the epoch; every time stamp
};

// A token handed out by issueToken.
struct IssuedToken {
    QString id;
    qint64 number = 0;
    bool operator==(const IssuedToken&) const = default;
};

// "qs:" + tenant id + ":" + doctor's user id + ":" + session date: every device that opens
// the same doctor's day names the same session.
QString sessionIdFor(const QString& tenantId, const QString& doctorUserId, const QString& sessionDate);

class CounterService {
public:
    explicit CounterService(CounterInputs inputs);

    const QString& tenantId() const { return m_inputs.tenantId; }
    const QString& clinicCode() const { return m_inputs.clinicCode; }
    const QString& clinicName() const { return m_inputs.clinicName; }
    const security::TenantKeys& keys() const { return m_inputs.keys; }
    db::ClinicDatabase& database() const { return *m_inputs.db; }
    qint64 now() const { return m_inputs.clock(); }

    // ---- queue tokens (counter_tokens.cpp)

    // The patient's token in the doctor's session of sessionDate: the patient's active
    // (waiting, called or in consultation) token when there is one, else a new waiting
    // token with the next number, the session being opened when this is the doctor's first
    // token of that day. The complaint is trimmed and sealed; blank means none. Session,
    // token and their outbox rows are written in one transaction; "token.issued" is
    // recorded afterwards, for a returned active token too. A blank doctor or patient id is
    // refused (400) before anything is written; the date's form is not checked.
    QCoro::Task<IssuedToken> issueToken(AuditContext context, QString doctorUserId, QString actorUserId,
                                        QString patientId, QString sessionDate,
                                        std::optional<QString> complaintText = std::nullopt);

    // Cancels a waiting, called or skipped token: 404 NOT_FOUND for no live token of that
    // id, 409 CANNOT_CANCEL for one in consultation, completed or already cancelled. The
    // token is read and checked inside the transaction that writes, so a move landing
    // meanwhile is never overwritten. A blank reason keeps the stored one.
    QCoro::Task<void> cancelToken(AuditContext context, QString tokenId, std::optional<QString> reason = std::nullopt);

    // {"entries": [...], "waiting", "consulted", "nowServing"} for the doctor's live sessions
    // of that date; each entry {tokenId, number, status, patientName, consultedAt, diagnosis}
    // in number order.
    QCoro::Task<QJsonObject> queueView(QString doctorUserId, QString sessionDate);

    // Active, live users holding the DOCTOR role as {id, name, department}, sorted by name
    // in UTF-16 code units. A name that cannot be opened reads
    // "(cannot be read on this computer)" rather than failing the list.
    QCoro::Task<QJsonArray> doctors();

    // {"code", "name"}: a new object on every call, read from nothing.
    QJsonObject clinic() const;

    // ---- day report (counter_day_report.cpp)

    // Today's takings by the clock's local calendar day (local midnight to the next local
    // midnight, so a 23- or 25-hour day counts whole): {bills, paidBills, collectedPaise,
    // unpaidPaise, byMode, pharmacists, doctors}, amounts in integer paise. Live bills only,
    // cancelled ones nowhere; entries keep the order in which they were first met.
    QCoro::Task<QJsonObject> dayReport();

    QCoro::Task<void> assertBillClosed(QString billId); // SCRATCH

    // ---- audit: never fail

    // The LAN server's and the desktop shell's own events. Completes when the attempt has
    // ended.
    QCoro::Task<void> recordEvent(AuditContext context, AuditEvent event);
    // The counter operations' events (the `_audit` helper): the row in a transaction of its
    // own, after the operation's writes; at defaults to now; a failure is dropped.
    QCoro::Task<void> audit(AuditContext context, AuditEvent event);

    // ---- helpers that every counter operation shares

    // `_open`: the opened text; null for null and for bytes the field cipher refuses.
    std::optional<QString> openOrNull(const std::optional<QByteArray>& sealed) const;

    // `_patientsById`: the patients of those ids, tombstoned ones included (a removed
    // patient's name still shows in old queues and bills); no ids, no query.
    QCoro::Task<QHash<QString, db::Patient>> patientsById(QStringList ids);
    static QHash<QString, db::Patient> patientsByIdIn(db::Transaction& tx, const db::ClinicDatabase& d,
                                                      const QStringList& ids);

    // `_flagsByPatient`: each patient's live flags with a readable label as
    // {id, kind, label, severity}, CRITICAL before WARNING before INFO before any other
    // word. A patient without a readable flag has no entry.
    QCoro::Task<QHash<QString, QJsonArray>> flagsByPatient(QStringList patientIds);

    // `_userNames`: every user's id (tombstoned and inactive ones included) to the opened
    // name, or the empty text when it cannot be opened.
    QCoro::Task<QHash<QString, QString>> userNames();

    // `writes`: the synced-write component over the same handle, enqueue and clock, made
    // on first use.
    const sync::SyncedWrite& writes();

private:
    CounterInputs m_inputs;
    std::optional<sync::SyncedWrite> m_writes;
};

} // namespace qv::lan
