#pragma once

// CounterError: the refusal of a reception operation that the caller must see, with the
// HTTP status it is answered with, a stable code and the sentence for the staff. The LAN
// answers it through lanErrorOf; its own refusals are LanError.

#include "domain/errors.h"
#include "domain/text_bounds.h"

#include <QString>

#include <stdexcept>

namespace qv::services {

// status: 400, 404, 409 and so on; error: upper-case words joined by underscores
// ("CANNOT_CANCEL"); message: a whole sentence shown as it stands. A tablet is answered
// {"error": error, "message": message} with that status; the desktop shows the message.
class CounterError : public domain::CodedRefusal {
public:
    using CodedRefusal::CodedRefusal;
};

// Refuses a text past the bound of its kind (400 "TOO_LONG") or holding a character its kind
// refuses (400 "INVALID_CHARACTERS"), with domain::textFaultSentence; the label names the
// field to staff. Every service and the LAN's input bounds refuse through it, so both doors
// answer alike.
inline void checkText(const QString& text, domain::TextKind kind, const QString& label) {
    const std::optional<domain::TextFault> fault = domain::textFault(text, kind);
    if (!fault)
        return;
    throw CounterError(
        400, *fault == domain::TextFault::tooLong ? QStringLiteral("TOO_LONG") : QStringLiteral("INVALID_CHARACTERS"),
        domain::textFaultSentence(*fault, kind, label));
}

inline void checkText(const std::optional<QString>& text, domain::TextKind kind, const QString& label) {
    if (text)
        checkText(*text, kind, label);
}

// checkText, then the text as it is stored: trimmed (a secret as typed).
inline QString checkedText(const QString& text, domain::TextKind kind, const QString& label) {
    checkText(text, kind, label);
    return domain::storedForm(text, kind);
}

inline std::optional<QString> checkedText(const std::optional<QString>& text, domain::TextKind kind,
                                          const QString& label) {
    if (!text)
        return std::nullopt;
    return checkedText(*text, kind, label);
}

} // namespace qv::services
