#pragma once

// The plain text of a receipt for an 80 mm thermal printer: 42 columns, one line per
// printed row. Pure functions of their arguments (and, for dates, of the local time zone):
// no clock, files, database or locale settings. Widths count UTF-16 code units.

#include "domain/money.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv::services {

inline constexpr qsizetype kReceiptWidth = 42;

struct ReceiptClinic {
    QString name;
    std::optional<QString> address;
    std::optional<QString> phone;
};

struct ReceiptPatient {
    QString name;
    QString patientCode;
    std::optional<qint64> ageYears;
    std::optional<QString> gender; // as stored, e.g. "MALE"
};

struct ReceiptLine {
    QString description;
    std::optional<QString> detail; // the prescribed dose, on one line
    qint64 quantity = 0;
    domain::Paise unitPrice{0};
    domain::Paise amount{0};
};

struct ReceiptData {
    QString billNumber;
    qint64 at = 0; // ms since the epoch: the time printed
    ReceiptClinic clinic;
    ReceiptPatient patient;
    std::optional<QString> doctorName;
    QList<ReceiptLine> lines;
    domain::Paise subtotal{0};
    domain::Paise discount{0};
    domain::Paise total{0};
    std::optional<QString> paymentMode; // "CASH", "CARD", "UPI", "PAY_LATER" as stored
    QString billedBy;                   // may be empty
};

// The whole receipt: its lines joined with "\n", ending with exactly one line feed. No
// other control character is in it: those of the stored texts print as blanks.
QString renderThermalReceipt(const ReceiptData& data);

// The words of text (split at runs of Unicode white space) filled greedily into lines of
// at most 42; a longer word stands alone, unbroken. No words, no lines.
QStringList wrap(const QString& text);

// left, max(1, 42 - both lengths) blanks, right.
QString pad(const QString& left, const QString& right);

// "3 March 2026 at 02:05 pm" in the computer's local time; English month names always.
QString formatReceiptDate(qint64 msSinceEpoch);

// The patient's code, "<age> years" and the gender in title case, joined with " · ".
QString patientLine(const ReceiptPatient& patient);

} // namespace qv::services
