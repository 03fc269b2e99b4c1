#pragma once

// The opened forms of a patient and of a patient's flags that the patient index, the
// patient record and the clinical screens list, and the one way of building them from
// stored rows.

#include "db/tables.h"
#include "security/field_crypto.h"

#include <QList>
#include <QString>

#include <optional>

namespace qv::services {

// What a read model shows in place of a name, flag label or medicine whose sealed value
// cannot be opened with this computer's keys.
inline const QString kCannotBeReadHere = QStringLiteral("(cannot be read on this computer)");

// One live flag of a patient; kind and severity are the stored words as stored.
struct PatientFlagSummary {
    QString id;
    QString kind;
    QString label; // opened, or kCannotBeReadHere
    QString severity;
    // False when the stored label could not be opened: the label shown is the placeholder
    // and must never be saved back.
    bool readable = true;

    bool operator==(const PatientFlagSummary&) const = default;
};

// One patient, opened.
struct PatientSummary {
    QString id;
    QString patientCode;
    QString name;   // opened, or kCannotBeReadHere
    QString mobile; // opened, or empty when it cannot be opened
    std::optional<qint64> ageYears;
    std::optional<qint64> ageMonths;
    std::optional<QString> dob;     // absent when not stored or unreadable
    std::optional<QString> address; // absent when not stored or unreadable
    std::optional<QString> gender;  // as stored
    std::optional<qint64> lastVisitAt;
    QList<PatientFlagSummary> flags;
    // False when any stored sealed value (name, mobile, date of birth, address) could not
    // be opened: what is shown holds placeholders, so no edit may write it back.
    bool readable = true;

    // "?" without a word; else the first letter of the first word, then that of the last
    // word when there are two or more, upper-cased. A letter is one as a reader sees it,
    // with its vowel signs and marks (domain::nameInitials).
    QString initials() const;
    // The printed age from the date of birth, else the stored years and months, at nowMs
    // (default: the wall clock).
    std::optional<QString> ageLabel(std::optional<qint64> nowMs = std::nullopt) const;
    // The mobile number with its middle digits hidden.
    QString maskedMobile() const;

    bool operator==(const PatientSummary&) const = default;
};

// A flag row opened, its label falling back to kCannotBeReadHere.
PatientFlagSummary flagSummaryOf(const db::PatientFlag& flag, const security::TenantKeys& keys);

// A patient row opened with its fallbacks (name kCannotBeReadHere, mobile empty, date of
// birth and address absent), with the flags and last-visit time the caller chose.
PatientSummary patientSummaryOf(const db::Patient& patient, QList<PatientFlagSummary> flags,
                                std::optional<qint64> lastVisitAt, const security::TenantKeys& keys);

} // namespace qv::services
