#pragma once

// The plain values the counter's bill, payment, billing-queue and day-report operations
// answer with: Qt value types only, so the desktop and the LAN read the same facts and each
// shows them its own way.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv::services {

// A patient's live flag with a readable label.
struct PatientFlagView {
    QString id;
    QString kind;
    QString label;
    QString severity; // "CRITICAL", "WARNING", "INFO" or another word
    bool operator==(const PatientFlagView&) const = default;
};

// What a bill line shows of the live prescription item it is linked to; its texts opened.
struct PrescribedDetails {
    QString prescribed; // the medicine
    std::optional<QString> timing;
    std::optional<QString> mealRelation;
    std::optional<qint64> durationDays;
    std::optional<QString> instructions;
    std::optional<QString> detail; // the dose on one line
    bool operator==(const PrescribedDetails&) const = default;
};

// A live line of a bill.
struct BillLineView {
    QString id;
    QString description;
    qint64 quantity = 0;
    qint64 unitPricePaise = 0;
    qint64 amountPaise = 0;
    std::optional<QString> linkedPrescriptionItemId;
    std::optional<QString> dispenseStatus;
    // Only for a line linked to a prescription item that is still live.
    std::optional<PrescribedDetails> prescribed;
    bool operator==(const BillLineView&) const = default;
};

// A bill as the counter shows it: the bill, its live lines, the visit's texts, the patient's
// flags, mobile and age, and whether the prescription changed since the bill was opened.
struct BillView {
    QString id;
    QString billNumber;
    // The visit's texts; none for a bill without a visit or a text that cannot be opened.
    std::optional<QString> complaint;
    std::optional<QString> diagnosis;
    std::optional<QString> notes;
    std::optional<QString> followUpDate; // a canonical day
    QList<PatientFlagView> flags;
    bool prescriptionChanged = false;
    // The visit's live medicines in order; told only when the prescription changed.
    std::optional<QStringList> prescribedNow;
    std::optional<qint64> medicinesIssuedAt;
    std::optional<QString> medicinesIssuedByUserId;
    std::optional<QString> patientMobile;
    std::optional<qint64> patientAgeYears;
    std::optional<qint64> patientAgeMonths;
    std::optional<QString> patientGender;
    qint64 subtotalPaise = 0;
    qint64 discountPaise = 0;
    qint64 totalPaise = 0;
    QString amountSource; // "DOCTOR" or "PHARMACY"
    QString status;       // "DRAFT", "PAID" or "CANCELLED"
    std::optional<QString> paymentMode;
    std::optional<qint64> paidAt;
    std::optional<QString> pharmacistRemarks;
    std::optional<QString> patientInstructions;
    QList<BillLineView> items;
    bool operator==(const BillView&) const = default;
};

// One line of a new list of lines, as the caller gives it. setLines checks the amounts.
struct BillLineInput {
    QString description;
    qint64 quantity = 1;
    qint64 unitPricePaise = 0;
    std::optional<QString> linkedPrescriptionItemId;
    // Whether the line names its dispense status (even as none): a line that does not
    // carries the old line's mark over.
    bool dispenseStatusGiven = false;
    std::optional<QString> dispenseStatus; // "NONE" counts as none
    bool operator==(const BillLineInput&) const = default;
};

// A closed ("PAID", owed ones included) bill in the list of closed bills.
struct ClosedBill {
    QString id;
    QString billNumber;
    QString patientId;
    QString patientName; // empty when unknown or unreadable
    QString patientCode;
    QString doctorName;
    std::optional<qint64> tokenNumber;
    qint64 totalPaise = 0;
    std::optional<QString> paymentMode;
    std::optional<qint64> paidAt;
    qint64 createdAt = 0;
    QString pharmacistName;
    QStringList medicines; // consultation charges left out
    // Beside each medicine: its dispense mark, none for unmarked.
    QList<std::optional<QString>> medicineStatuses;
    std::optional<QString> pharmacistRemarks;
    bool operator==(const ClosedBill&) const = default;
};

// A signed visit waiting to be billed, as the pharmacy's queue shows it.
struct AwaitingBill {
    QString visitId;
    QString patientId;
    QString patientName;
    QString patientCode;
    bool patientKnown = false; // the patient's row has arrived on this computer
    std::optional<qint64> tokenNumber;
    QString doctorUserId;
    QList<PatientFlagView> flags;
    QString doctorName;
    std::optional<QString> diagnosis;
    std::optional<QString> notes;
    std::optional<QString> followUpDate;
    std::optional<qint64> suggestedAmountPaise;
    std::optional<qint64> signedAt;
    qint64 medicineCount = 0;
    bool operator==(const AwaitingBill&) const = default;
};

// Today's takings of one pharmacist.
struct PharmacistTakings {
    QString userId;
    QString name;
    qint64 bills = 0;
    qint64 cashPaise = 0;
    qint64 digitalPaise = 0;
    qint64 totalPaise = 0;
    bool operator==(const PharmacistTakings&) const = default;
};

// Today's figures of one doctor.
struct DoctorTakings {
    QString userId;
    QString name;
    qint64 consulted = 0;
    qint64 billed = 0;
    qint64 medicinesPaise = 0; // not counted apart: always 0
    qint64 totalPaise = 0;
    bool operator==(const DoctorTakings&) const = default;
};

// A payment mode's sum in the day report.
struct ModeTakings {
    QString mode; // "CASH", "CARD", "UPI", "PAY_LATER", "UNPAID", "UNKNOWN" or as stored
    qint64 paise = 0;
    bool operator==(const ModeTakings&) const = default;
};

// Today's takings; amounts in integer paise, entries in the order first met.
struct DayReport {
    qint64 bills = 0;     // created today
    qint64 paidBills = 0; // paid today
    qint64 collectedPaise = 0;
    qint64 unpaidPaise = 0;
    QList<ModeTakings> byMode;
    QList<PharmacistTakings> pharmacists;
    QList<DoctorTakings> doctors;
    bool operator==(const DayReport&) const = default;
};

} // namespace qv::services
