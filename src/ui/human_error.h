#pragma once

// One sentence for the clinic staff about a failure that reached a screen. The error's own
// text is never shown: a few families of failure are recognised by words in its text form,
// otherwise the sentence is phrased from the action that failed ("save the patient").

#include <QString>

#include <exception>

namespace qv::ui {

// From an error's text form; a blank doing phrase counts as none. Never throws, never
// empty.
QString humanError(const QString& errorText, const QString& doing = QString()) noexcept;
// A caught error: its text form is its family's word and what() (domain::errorText). An
// error that carries its own sentence for the staff (domain::StaffSentence) gives that one,
// and so does a refusal with its own sentence (domain::CodedRefusal, the text rule's among
// them).
QString humanError(const std::exception& error, const QString& doing = QString()) noexcept;
// Any thrown value; one that is not a std::exception has an empty text form.
QString humanError(const std::exception_ptr& error, const QString& doing = QString()) noexcept;

} // namespace qv::ui
