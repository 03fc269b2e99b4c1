#pragma once

// A patient's standing flags (chronic conditions, allergies, others and alerts) in their
// fixed sections, read-only or editable through the owner's callbacks, and the dialog that
// adds a flag or changes one. Nothing here calls a service: the owner's callbacks do, and
// the change comes back as a new flag list.

#include "domain/patient_flag.h"
#include "services/patient_summary.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace qv::screens {

// The owner's flag operations. Each is awaited: add and change while their dialog stays
// open, whose failure the dialog shows under the label and stays open with; a removal's
// failure is shown as a snack bar with the staff sentence, never thrown on.
using FlagAdd =
    std::function<QCoro::Task<void>(domain::PatientFlagKind kind, QString label, domain::FlagSeverity severity)>;
using FlagEdit = std::function<QCoro::Task<void>(QString flagId, QString label, domain::FlagSeverity severity)>;
using FlagRemove = std::function<QCoro::Task<void>(QString flagId)>;

struct FlagCallbacks {
    FlagAdd onAdd;
    FlagEdit onEdit;
    FlagRemove onRemove;
};

// "chronic condition", "allergy", "alert", "tag".
QString flagNounFor(domain::PatientFlagKind kind);
// "Add a chronic condition", "Add an allergy", "Add an alert", "Add a tag".
QString addLabelFor(domain::PatientFlagKind kind);
// The section a stored kind word belongs to: the word trimmed and upper-cased against the
// four wire words; any other word is an alert.
domain::PatientFlagKind flagSectionOf(const QString& kindWord);

// The four flag sections: chronic conditions beside allergies, others under them, alerts
// last and only when a flag falls under them. Without callbacks it is read-only (no add
// buttons, no remove crosses, chips that do not react). Object names: "flag-section-" and
// the kind's wire word in lower case; chips "flag-" + id, crosses "flag-remove-" + id, add
// buttons "flag-add-" + the kind's wire word in lower case.
class PatientBrief : public QWidget {
    Q_OBJECT
public:
    explicit PatientBrief(QList<services::PatientFlagSummary> flags, FlagCallbacks callbacks = {},
                          QWidget* parent = nullptr);
    ~PatientBrief() override;

    // Redraws the sections from a new list, reusing the chips of flags still there.
    void setFlags(QList<services::PatientFlagSummary> flags);
    const QList<services::PatientFlagSummary>& flags() const { return m_flags; }
    bool editable() const;

private:
    class Section;
    QList<services::PatientFlagSummary> m_flags;
    FlagCallbacks m_callbacks;
    QHash<int, Section*> m_sections; // by PatientFlagKind::Value
};

// Shows the dialog that adds a flag of the kind (no existing flag) or changes the existing
// one, over the navigator of `context`, and completes when it has closed. Submitted, the
// dialog awaits the callback while it stays open and closes once it has finished; the label
// is passed on trimmed. A blank label ("Type the " and the noun), one past a line's bound and
// the callback's failure keep the dialog open with what was typed, the keyboard in the
// label and the sentence under it. Without a navigator nothing is shown.
QCoro::Task<void> editFlagDialog(QWidget* context, domain::PatientFlagKind kind,
                                 std::optional<services::PatientFlagSummary> existing = std::nullopt,
                                 FlagAdd onAdd = nullptr, FlagEdit onEdit = nullptr);

} // namespace qv::screens
