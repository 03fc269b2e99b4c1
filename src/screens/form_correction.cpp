/*
 * Judges form fields and decides when their messages show. CheckedForm runs the checks and hands
 * the results to the fields, first at validate() or validateField(), then on later edits.
 * ClearsRefusalOnCorrection wraps a check so that it remembers the first value refused under a key
 * and keeps quiet while the field holds another. A save using both must call beforeRevalidating()
 * before validate(), or a changed but still wrong value passes against the old record.
 */
#include "screens/form_correction.h"

#include "ui/form_inputs.h"

#include <QHash>
#include <QLineEdit>
#include <QObject>

namespace qv::screens {

namespace {

// A missing value and an empty one count as the same value.
QString asKey(const std::optional<QString>& value) {
    return value.value_or(QString());
}

} // namespace

struct ClearsRefusalOnCorrection::Refused {
    QHash<QString, QString> values; // field key -> the value it was refused for
};

ClearsRefusalOnCorrection::ClearsRefusalOnCorrection()
    : m_refused(std::make_shared<Refused>()) {}

FieldCheck ClearsRefusalOnCorrection::untilCorrected(const QString& key, FieldCheck check) {
    return [refused = m_refused, key, check = std::move(check)](const std::optional<QString>& value) {
        const std::optional<QString> message = check ? check(value) : std::nullopt;
        const auto at = refused->values.constFind(key);
        // Say "12" was refused: "123" gives no message even if the check fails it, and going back
        // to "12" gives the check's present answer. The record stays as it is until
        // beforeRevalidating().
        if (at != refused->values.constEnd())
            return asKey(value) == *at ? message : std::nullopt;
        if (message)
            refused->values.insert(key, asKey(value));
        return message;
    };
}

void ClearsRefusalOnCorrection::beforeRevalidating() {
    m_refused->values.clear();
}

std::optional<QString> ClearsRefusalOnCorrection::refusedValue(const QString& key) const {
    const auto at = m_refused->values.constFind(key);
    return at != m_refused->values.constEnd() ? std::optional<QString>(*at) : std::nullopt;
}

void CheckedForm::add(ui::QvField* field, QLineEdit* edit, FieldCheck check) {
    auto entry = std::make_shared<Entry>(Entry{field, edit, std::move(check)});
    m_entries << entry;
    std::weak_ptr<Entry> weak = entry;
    QObject::connect(edit, &QLineEdit::textChanged, field, [this, weak] {
        // The lock comes before any use of this: once the form and its entries are gone it yields
        // null and the edit is ignored.
        if (const auto e = weak.lock(); e && (m_validating || e->judged))
            recheck(*e);
    });
}

void CheckedForm::setCheck(QLineEdit* edit, FieldCheck check) {
    for (const auto& entry : m_entries)
        if (entry->edit == edit)
            entry->check = check;
}

bool CheckedForm::validate() {
    m_validating = true;
    bool valid = true;
    for (const auto& entry : m_entries) {
        const std::optional<QString> message = entry->check ? entry->check(entry->edit->text()) : std::nullopt;
        entry->field->setError(message);
        // No early exit, so fields after a failing one get their messages too.
        valid = valid && !message;
    }
    return valid;
}

std::optional<QString> CheckedForm::validateField(QLineEdit* edit) {
    for (const auto& entry : m_entries) {
        if (entry->edit != edit)
            continue;
        entry->judged = true;
        const std::optional<QString> message = entry->check ? entry->check(edit->text()) : std::nullopt;
        entry->field->setError(message);
        return message;
    }
    return std::nullopt;
}

QLineEdit* CheckedForm::firstRefused() const {
    for (const auto& entry : m_entries)
        if (entry->field->error())
            return entry->edit;
    return nullptr;
}

void CheckedForm::recheck(const Entry& entry) const {
    entry.field->setError(entry.check ? entry.check(entry.edit->text()) : std::nullopt);
}

} // namespace qv::screens
