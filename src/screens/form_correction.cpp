#include "screens/form_correction.h"

namespace qv::screens {

namespace {

QString asKey(const std::optional<QString>& value) {
    return value.value_or(QString());
}

} // namespace

FieldCheck ClearsRefusalOnCorrection::untilCorrected(const QString& key, FieldCheck check) {
    return [this, key, check = std::move(check)](const std::optional<QString>& value) -> std::optional<QString> {
        const std::optional<QString> problem = check(value);
        const auto refused = m_refused.constFind(key);
        if (refused != m_refused.constEnd())
            return asKey(value) == *refused ? problem : std::nullopt;
        if (problem)
            m_refused.insert(key, asKey(value));
        return problem;
    };
}

void ClearsRefusalOnCorrection::beforeRevalidating() {
    m_refused.clear();
}

} // namespace qv::screens
