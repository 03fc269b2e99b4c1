// Waiting outbox rows as the synced writes queue them, shared by the sync benchmarks: two
// patients for every visit, their sealed columns the sizes real ones have.
#pragma once

#include "db/database.h"
#include "sync/outbox.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QRandomGenerator>

namespace qv::bench {

using sync::OutgoingChange;

// Makes a repeatable batch of outbox rows in memory, then queues it in a database. waitingChanges
// builds the list from a row count and a start time, filling encrypted-looking columns with random
// bytes from sealed, and queueAll writes such a list through sync::insertOutboxRow in one
// transaction. The two steps are separate, so a benchmark can prepare its rows before it starts a
// timer. Nothing is really encrypted here: only the length and the JSON shape of the values are
// realistic.
inline QJsonObject sealed(QRandomGenerator& random, int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = char(random.bounded(256));
    // Base64 turns every 3 bytes into 4 characters, padded at the end, so 38 bytes travel as 52
    // characters.
    return QJsonObject{{QStringLiteral("$b64"), QString::fromLatin1(bytes.toBase64())}};
}

// Two patients for every visit; the sealed values are the sizes a sealed name, mobile,
// address or clinical text has (nonce, text, tag).
inline QList<OutgoingChange> waitingChanges(int rows, qint64 start) {
    // The fixed seed gives the same bytes on every call with the same arguments, so runs can be
    // compared.
    QRandomGenerator random(17);
    QList<OutgoingChange> changes;
    changes.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        const qint64 at = start + i;
        OutgoingChange change;
        change.updatedAt = at;
        // Rows 0 and 1 are patients, row 2 is a visit, and so on: 6 rows make 4 patients and 2
        // visits.
        if (i % 3 != 2) {
            change.entity = QStringLiteral("patient");
            change.entityId = QStringLiteral("patient-%1").arg(i, 6, 10, QLatin1Char('0'));
            change.row = QJsonObject{{"sequence", i + 1},
                                     {"patientCode", QStringLiteral("QV-%1").arg(i + 1, 6, 10, QLatin1Char('0'))},
                                     {"mobile", sealed(random, 38)},
                                     {"mobileBi", QString::fromLatin1(QByteArray(32, 'b').toHex())},
                                     {"name", sealed(random, 28 + i % 24)},
                                     {"gender", i % 2 ? "F" : "M"},
                                     {"ageYears", 20 + i % 60},
                                     {"ageMonths", QJsonValue::Null},
                                     {"dob", i % 2 ? QJsonValue(sealed(random, 38)) : QJsonValue()},
                                     {"address", i % 2 ? QJsonValue(sealed(random, 80)) : QJsonValue()},
                                     {"bloodGroup", QJsonValue::Null},
                                     {"source", "RECEPTION"},
                                     {"createdByUserId", "user-1"},
                                     {"createdAt", at}};
        } else {
            change.entity = QStringLiteral("visit");
            change.entityId = QStringLiteral("visit-%1").arg(i, 6, 10, QLatin1Char('0'));
            // A visit sits at i % 3 == 2, so row i - 1 is a patient already in the list:
            // visit-000005 belongs to patient-000004.
            change.row = QJsonObject{{"tokenId", QJsonValue::Null},
                                     {"patientId", QStringLiteral("patient-%1").arg(i - 1, 6, 10, QLatin1Char('0'))},
                                     {"doctorUserId", "user-2"},
                                     {"chiefComplaint", sealed(random, 60)},
                                     {"vitals", sealed(random, 70)},
                                     {"diagnosis", sealed(random, 90)},
                                     {"status", "SIGNED"},
                                     {"createdAt", at}};
        }
        // The columns every synced row has.
        change.row.insert("tenantId", "tenant-1");
        change.row.insert("updatedAt", at);
        change.row.insert("syncSeq", 0);
        // The row repeats the id and update time held beside it in the change, so the two must
        // stay equal.
        change.row.insert("id", change.entityId);
        changes << change;
    }
    return changes;
}

inline QCoro::Task<void> queueAll(db::ClinicDatabase& db, const QList<OutgoingChange>& changes, qint64 queuedAt) {
    // This is no coroutine: it returns the task at once, so the job holds its own copy of the list
    // and a pointer to the table instead of references to locals. The database must outlive the
    // task.
    const db::OutboxTable* outbox = &db.outbox();
    return db.transaction([outbox, changes, queuedAt](db::Transaction& tx) {
        for (const OutgoingChange& change : changes)
            sync::insertOutboxRow(tx, *outbox, change, queuedAt);
    });
}

} // namespace qv::bench
