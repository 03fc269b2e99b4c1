#pragma once

// Lets a field refused at saving keep its message only until the user changes it: the field
// stays quiet while it is being corrected and is judged again at the next save. A form screen
// owns one and wraps each field's check with it.

#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace qv::screens {

// A field's check: the sentence to show for the value, or nothing when it is acceptable.
using FieldCheck = std::function<std::optional<QString>(const std::optional<QString>& value)>;

class ClearsRefusalOnCorrection {
public:
    ClearsRefusalOnCorrection() = default;
    // The checks it hands out refer to it.
    ClearsRefusalOnCorrection(const ClearsRefusalOnCorrection&) = delete;
    ClearsRefusalOnCorrection& operator=(const ClearsRefusalOnCorrection&) = delete;

    // The check to give the field under key: silent while the field holds anything other than
    // the value it was refused for; a failing value with nothing recorded is recorded.
    FieldCheck untilCorrected(const QString& key, FieldCheck check);
    // Forgets every refused value; called at the start of each save, before the whole form is
    // validated again.
    void beforeRevalidating();

private:
    QMap<QString, QString> m_refused; // field key -> the value it was refused for
};

} // namespace qv::screens
