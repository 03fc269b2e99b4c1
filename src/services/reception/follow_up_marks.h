#pragma once

// FollowUpMarks: the reception's follow-up list and the marks reception sets on its entries.

#include "domain/follow_up.h"
#include "services/reception/reception_context.h"

#include <optional>

namespace qv::services {

class FollowUpMarks {
public:
    explicit FollowUpMarks(ReceptionContext& context);

    // The context's: an operation still waiting when the reception goes is ended without
    // resuming.
    const async::Lifetime& lifetime() const { return m_context.lifetime(); }

    // Marks the follow-up of a live visit whose follow-up date is a real day (its state
    // plays no part); else 404 NOT_FOUND. The mark row (id: the visit's) keeps its first
    // createdAt, is live again even when it had been tombstoned, and is queued as
    // "follow_up_mark"; the visit is re-read in the transaction that writes. Then
    // "visit.follow_up_marked" is recorded for the patient's code, with the mark's label.
    // The context's actor is the one who marked it.
    async::OwnedTask<void> markFollowUp(AuditContext context, QString visitId, domain::FollowUpMark mark);

    // The follow-ups due within [from, to] (canonical days; absent: open), with the
    // doctor's name when the doctor is a known user. A patient's value that cannot be
    // opened fails the list with ClinicalCryptoError.
    async::OwnedTask<QList<CounterFollowUp>> followUps(std::optional<QString> from, std::optional<QString> to);

private:
    ReceptionContext& m_context;
};

} // namespace qv::services
