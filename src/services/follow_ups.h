#pragma once

// The follow-ups reader: the patients whose latest consultation, signed, asked them to
// come back on a day, with the mark reception or the doctor set on it. The counter reads
// it by a range of days for the tablets; the desktop's follow-ups tab watches it whole.

#include "db/database.h"
#include "domain/follow_up.h"
#include "security/field_crypto.h"
#include "services/live_view.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace qv::services {

struct UpcomingVisit {
    QString visitId;
    QString patientId;
    QString patientCode;
    QString patientName;
    QString patientMobile;
    QString doctorUserId;
    QString followUpDate;             // canonical year-month-day
    std::optional<QString> diagnosis; // only the watched list opens it
    std::optional<qint64> ageYears;
    std::optional<qint64> ageMonths;
    std::optional<QString> dob;
    std::optional<domain::FollowUpMark> mark; // absent when unmarked or the stored word is unknown
    std::optional<qint64> markedAt;

    // The printed age at nowMs (date of birth first, else the stored years and months).
    std::optional<QString> age(qint64 nowMs) const;

    bool operator==(const UpcomingVisit&) const = default;
};

// The follow-ups whose day lies within [from, to] (canonical days; an absent bound does
// not limit), in the order of the stored day text and then of the visits' creation. Only
// the newest live visits of live patients count, when signed with a follow-up date; a
// date that is not a real day is left out. The diagnosis is not opened. A name, mobile or
// date of birth that cannot be opened fails the read with ClinicalCryptoError.
QCoro::Task<QList<UpcomingVisit>> readUpcoming(db::ClinicDatabase& db, security::TenantKeys keys,
                                               std::optional<QString> from = std::nullopt,
                                               std::optional<QString> to = std::nullopt);

// The watched list of follow-ups with what it was read from, kept in memory between
// reads, and between the views of one signed-in session when they are given the same
// keeper. It holds opened clinical values: whoever keeps it drops it at sign-out.
class FollowUpKeeper;
std::shared_ptr<FollowUpKeeper> keepFollowUps();
// The whole reads (of every follow-up, not only of those that changed) taken in so far.
int wholeReadsOf(const FollowUpKeeper& keeper);
// The entries it holds now.
qsizetype keptEntriesOf(const FollowUpKeeper& keeper);
// Empties it for good: its entries go now, and a read into it later keeps nothing and
// delivers an empty list.
void forgetFollowUps(FollowUpKeeper& keeper);

// Reads every follow-up into keeper unless it holds a list already, so that the first view
// given it reads only what changed since. A view that starts meanwhile waits for this read
// rather than making its own.
QCoro::Task<void> readFollowUpsAhead(db::ClinicDatabase& db, security::TenantKeys keys,
                                     std::shared_ptr<FollowUpKeeper> keeper);

// Every follow-up, diagnosis opened, at once and after every change of visits, patients
// or follow_up_marks (see live_view.h); a value that cannot be opened is an error event.
// The list is kept (in keeper when given, else in a keeper of the view's own): after the
// first read it reads again only the patients whose rows changed on this connection (a
// commit by another connection to the file makes the next read a whole one), with the
// same entries and order as a whole read. A new view given the keeper of an earlier one
// starts from its list. The keeper must have been used with these keys only.
std::unique_ptr<LiveView<QList<UpcomingVisit>>> watchUpcoming(db::ClinicDatabase& db, security::TenantKeys keys,
                                                              std::shared_ptr<FollowUpKeeper> keeper = nullptr);

} // namespace qv::services
