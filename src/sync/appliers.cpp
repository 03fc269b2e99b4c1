#include "sync/appliers.h"

namespace qv::sync::appliers {

QList<SyncedTable> tablesFor(const db::ClinicDatabase& db) {
    const QList<std::pair<const char*, const db::TableBase*>> kinds{
        {"clinic", &db.clinics()},
        {"user", &db.users()},
        {"doctor_profile", &db.doctorProfiles()},
        {"patient", &db.patients()},
        {"patient_flag", &db.patientFlags()},
        {"patient_consent", &db.patientConsents()},
        {"queue_session", &db.queueSessions()},
        {"token", &db.tokens()},
        {"visit", &db.visits()},
        {"prescription_item", &db.prescriptionItems()},
        {"visit_revision", &db.visitRevisions()},
        {"follow_up_mark", &db.followUpMarks()},
        {"bill", &db.bills()},
        {"bill_item", &db.billItems()},
        {"receipt", &db.receipts()},
        {"medicine_suggestion", &db.medicineSuggestions()},
        {"audit_log", &db.clinicalAuditLogs()},
    };
    QList<SyncedTable> tables;
    tables.reserve(kinds.size());
    for (const auto& [kind, table] : kinds)
        tables << SyncedTable{QString::fromLatin1(kind), table, table->tableInfo().primaryKey.value(0)};
    return tables;
}

std::optional<SyncedTable> tableFor(const db::ClinicDatabase& db, const QString& kind) {
    for (const SyncedTable& table : tablesFor(db)) {
        if (table.kind == kind)
            return table;
    }
    return std::nullopt;
}

QString camelCase(const QString& name) {
    const QStringList pieces = name.split(QLatin1Char('_'));
    QString out = pieces.first();
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString& piece = pieces[i];
        if (!piece.isEmpty())
            out += piece.first(1).toUpper() + piece.sliced(1);
    }
    return out;
}

} // namespace qv::sync::appliers
