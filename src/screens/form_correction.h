#pragma once

// Messages of a form that fade as the user corrects: a field refused at saving shows its
// message only while it still holds the value it was refused for, and is judged afresh at
// the next save. Any form screen takes it on; CheckedForm is the form that uses it.

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLineEdit;

namespace qv::ui {
class QvField;
}

namespace qv::screens {

// A field's check: the sentence to show for the value, or nothing when it is acceptable.
using FieldCheck = std::function<std::optional<QString>(const std::optional<QString>& value)>;

class ClearsRefusalOnCorrection {
public:
    ClearsRefusalOnCorrection();

    // The check to give the field under the key: the field's own check while the field holds
    // the value it was refused for (or when nothing was refused yet, in which case a failure
    // records the value); no message once the value differs from the refused one. The
    // returned check shares this object's record and may outlive a redraw.
    FieldCheck untilCorrected(const QString& key, FieldCheck check);
    // Forgets every refused value; a save calls it before it judges the whole form again.
    void beforeRevalidating();

    // The value refused under the key, as recorded (tests and screens that explain a refusal).
    std::optional<QString> refusedValue(const QString& key) const;

private:
    struct Refused;
    std::shared_ptr<Refused> m_refused;
};

// A form's fields judged together: validate() runs every field's check and shows each
// message under its field; from the first validate() on, a field is checked again as the
// user edits it, so that a message goes as soon as its check (often a correction check
// above) says so.
class CheckedForm {
public:
    // The field shows the message; the edit gives the value (empty text counts as a value).
    void add(ui::QvField* field, QLineEdit* edit, FieldCheck check);
    // Replaces a field's check (a screen may build its checks anew).
    void setCheck(QLineEdit* edit, FieldCheck check);
    // True when every field passes; every failing field shows its message.
    bool validate();
    // Judges one field alone as validate() judges them all: it shows its message, and is
    // checked again as the user edits it from then on. The message, or nothing.
    std::optional<QString> validateField(QLineEdit* edit);
    // The first field, in the order added, that shows a message now; none when none does.
    QLineEdit* firstRefused() const;
    // True once a validate() ran: edits re-check their field.
    bool validating() const { return m_validating; }

private:
    struct Entry {
        ui::QvField* field;
        QLineEdit* edit;
        FieldCheck check;
        bool judged = false; // judged alone: re-checked on edits before the form is
    };
    void recheck(const Entry& entry) const;

    QList<std::shared_ptr<Entry>> m_entries;
    bool m_validating = false;
};

} // namespace qv::screens
