#pragma once

// The plain values the reception service answers with for its queue, patient and follow-up
// operations: what the desktop uses and what the LAN routes turn into the tablets' JSON.

#include "domain/follow_up.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace qv::services {

// A token handed out by issueToken.
struct IssuedToken {
    QString id;
    qint64 number = 0;
    // Issued new by this call; false when the patient's active token was handed back.
    bool created = false;
    bool operator==(const IssuedToken&) const = default;
};

// One token of a doctor's queue as the queue view shows it.
struct QueueViewEntry {
    QString tokenId;
    qint64 number = 0;
    QString status;                      // the stored wire word
    QString patientName;                 // "Unknown patient" when no name opens
    std::optional<qint64> consultedAt{}; // the signed visit's time
    std::optional<QString> diagnosis{};  // the signed visit's, when it opens
    bool operator==(const QueueViewEntry&) const = default;
};

// One doctor's queue of a day.
struct QueueView {
    QList<QueueViewEntry> entries; // in number order
    qint64 waiting = 0;
    qint64 consulted = 0;
    std::optional<qint64> nowServing{};
    bool operator==(const QueueView&) const = default;
};

// A doctor the counter can queue patients for.
struct DoctorEntry {
    QString id;
    QString name;
    std::optional<QString> department{};
    bool operator==(const DoctorEntry&) const = default;
};

// The clinic's code and name.
struct ClinicNames {
    QString code;
    QString name;
    bool operator==(const ClinicNames&) const = default;
};

// A stored patient as reception sees it; `removable` when the patient has no live token and
// no live visit (always true for one just registered or edited).
struct RegisteredPatient {
    QString id;
    QString patientCode;
    QString name;
    QString mobile;
    std::optional<QString> gender{};
    std::optional<qint64> ageYears{}; // worked out from the date of birth when it opens
    std::optional<qint64> ageMonths{};
    std::optional<QString> dob{};
    std::optional<QString> address{};
    bool removable = true;
    bool operator==(const RegisteredPatient&) const = default;
};

// A follow-up due, as the counter lists it.
struct CounterFollowUp {
    QString visitId;
    QString patientId;
    QString patientCode;
    QString patientName;
    QString patientMobile;
    std::optional<QString> patientAge{}; // printed at the time of the read
    QString doctorUserId;
    std::optional<QString> doctorName{}; // when the doctor is a known user
    QString followUpDate;                // canonical year-month-day
    std::optional<domain::FollowUpMark> mark{};
    std::optional<qint64> markedAt{};
    bool operator==(const CounterFollowUp&) const = default;
};

} // namespace qv::services
