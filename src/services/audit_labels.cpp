/*
 * Turns audit action names into labels and tells which are problems or diagnostic, all from one
 * constant table. Lookups by name go through a hash built from that table on first use, while the
 * diagnostic list is collected by walking the table itself. An action the table lacks still gets a
 * label, made from its words, and does not count as a problem. Matching is exact, so case and
 * surrounding spaces matter.
 */
#include "services/audit_labels.h"

#include <QHash>

#include <array>

namespace qv::services {

namespace {

// The two flags are independent: "sync.refused" is a problem but not diagnostic, "app.launched" is
// diagnostic but no problem, and "sync.held" is both.
struct ActionLabel {
    // The lookup key, to be kept unique in the table: with a duplicate the later entry would win
    // in the index, yet diagnosticAuditActions would still look at both.
    const char* action;
    const char* label;
    bool problem;
    bool diagnostic;
};

// Every action this computer records, the ones the tablets report and the LAN server
// records for them, and the ones that only arrive with audit rows pulled from the cloud.
constexpr std::array<ActionLabel, 63> kActionLabels{{
    {"app.launched", "App opened", false, true},
    {"setup.registered", "Clinic registered", false, false},
    {"setup.activated", "Clinic set up", false, false},
    {"auth.signed_in", "Signed in", false, false},
    {"auth.signed_out", "Signed out", false, false},
    {"auth.password_changed", "Password changed", false, false},
    {"device.paired", "Pharmacy tablet paired", false, false},
    {"device.revoked", "Pharmacy tablet revoked", false, false},
    {"patient.registered", "Patient registered", false, false},
    {"token.issued", "Token issued", false, false},
    {"visit.signed", "Consultation signed", false, false},
    {"bill.opened", "Bill opened", false, false},
    {"bill.paid", "Bill paid", false, false},
    {"bill.medicines_issued", "Medicines issued", false, false},
    {"bill.dispense_marked", "Dispense status marked", false, false},
    {"bill.remark_added", "Pharmacist remark added", false, false},
    {"pharmacy.app_launched", "Pharmacy app opened", false, true},
    {"pharmacy.signed_in", "Pharmacy signed in", false, false},
    {"pharmacy.signed_out", "Pharmacy signed out", false, false},
    {"pharmacy.bill_paid", "Pharmacy took payment", false, false},
    {"pharmacy.remark_added", "Pharmacy remark added", false, false},
    {"pharmacy.dispense_marked", "Pharmacy marked dispense", false, false},
    {"patient.updated", "Patient details edited", false, false},
    {"patient.removed", "Patient removed", false, false},
    {"patient.flag_added", "Patient flag added", false, false},
    {"patient.flag_removed", "Patient flag removed", false, false},
    {"patient.consent_withdrawn", "Patient withdrew consent", false, false},
    {"token.status_changed", "Token moved", false, false},
    {"visit.opened", "Consultation opened", false, false},
    {"visit.released", "Consultation put back in queue", false, false},
    {"visit.amended", "Consultation amended", false, false},
    {"visit.follow_up_set", "Next visit set", false, false},
    {"visit.follow_up_marked", "Follow-up marked", false, false},
    {"visit.prescription_saved", "Prescription saved", false, false},
    {"bill.lines_set", "Bill lines priced", false, false},
    {"bill.amount_set", "Bill amount set", false, false},
    {"bill.settled", "Owed bill settled", false, false},
    {"bill.cancelled", "Bill cancelled", false, false},
    {"bill.claimed", "Bill opened at a counter", false, false},
    {"whatsapp.configured", "WhatsApp settings changed", false, false},
    {"whatsapp.sent", "WhatsApp message sent to a patient", false, false},
    {"whatsapp.failed", "WhatsApp message could not be sent", false, false},
    {"bill.released", "Bill let go by a counter", false, false},
    {"user.created", "User added", false, false},
    {"user.updated", "User edited", false, false},
    {"user.enabled", "User enabled", false, false},
    {"user.disabled", "User disabled", false, false},
    {"user.password_reset", "Password reset", false, false},
    {"user.password_set", "Password set by admin", false, false},
    {"settings.changed", "Clinic settings changed", false, false},
    {"pairing.code_shown", "Pairing code shown", false, false},
    {"sync.uploaded", "Reached the cloud", false, true},
    {"sync.refused", "Refused by the cloud", true, false},
    {"sync.downloaded", "Pulled from the cloud", false, true},
    {"sync.held", "Could not store a pulled row", true, true},
    {"sync.failed", "Sync failed", true, true},
    {"pharmacy.reach_changed", "Pharmacy switched path", false, true},
    {"pharmacy.lan_adopted", "Pharmacy joined the clinic Wi-Fi", false, false},
    {"pharmacy.sign_in_refused", "Pharmacy sign-in refused", false, false},
    {"pharmacy.account_disabled", "Pharmacy account disabled lock", false, false},
    {"pharmacy.request_failed", "Pharmacy request failed", true, true},
    {"pharmacy.patient_opened", "Pharmacy opened a patient", false, false},
    {"counter.request_failed", "Counter request failed", true, true},
}};

// The one diagnostic action without a label of its own.
constexpr const char* kUnlabelledDiagnostic = "sync.recovered";

// The values point into kActionLabels, which lives as long as the program, so no entry is copied.
// The static is initialised once even when several threads arrive together, and is only read
// afterwards.
const QHash<QString, const ActionLabel*>& labelIndex() {
    static const QHash<QString, const ActionLabel*> index = [] {
        QHash<QString, const ActionLabel*> built;
        for (const ActionLabel& entry : kActionLabels)
            built.insert(QString::fromLatin1(entry.action), &entry);
        return built;
    }();
    return index;
}

// The piece with its first character (a whole surrogate pair, when it starts with one) in
// upper case and the rest unchanged.
QString capitalised(const QString& piece) {
    // A pair must reach toUpper whole, since half of one has no upper case. A lone surrogate or a
    // one-unit piece takes a head of 1, as does ordinary text: "signed" splits into "s" and
    // "igned".
    const qsizetype head = piece.size() > 1 && piece[0].isHighSurrogate() && piece[1].isLowSurrogate() ? 2 : 1;
    return piece.left(head).toUpper() + piece.mid(head);
}

} // namespace

QString auditLabel(const QString& action) {
    // value gives a null pointer for an action the table lacks, which sends it on to the
    // word-building below.
    if (const ActionLabel* entry = labelIndex().value(action))
        return QString::fromUtf8(entry->label);
    QStringList words;
    // With underscores turned into dots, one split finds all the words: "lab.result_added" becomes
    // "lab.result.added" and then "Lab Result Added". Empty pieces are dropped, so doubled or
    // trailing separators add no spaces, and an empty action gives an empty label.
    QString dotted = action;
    dotted.replace(QLatin1Char('_'), QLatin1Char('.'));
    for (const QString& piece : dotted.split(QLatin1Char('.'), Qt::SkipEmptyParts))
        words << capitalised(piece);
    return words.join(QLatin1Char(' '));
}

bool isProblemAction(const QString& action) {
    const ActionLabel* entry = labelIndex().value(action);
    // The null test must come first: an unknown action has no entry, and the answer for it is
    // false.
    return entry && entry->problem;
}

const QStringList& diagnosticAuditActions() {
    // Built once, in table order, and then handed out by reference, so callers share one list. The
    // nine flagged entries and the extra one make ten.
    static const QStringList actions = [] {
        QStringList built;
        for (const ActionLabel& entry : kActionLabels) {
            if (entry.diagnostic)
                built << QString::fromLatin1(entry.action);
        }
        // Appended here and not put in the table, so auditLabel still forms its label from its
        // words and isProblemAction answers false for it.
        built << QString::fromLatin1(kUnlabelledDiagnostic);
        return built;
    }();
    return actions;
}

} // namespace qv::services
