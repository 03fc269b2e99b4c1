/*
 * Reduces optional free text to its trimmed form, so absent and whitespace-only input both give
 * nullopt.
 */
#include "services/said.h"

namespace qv::services {

std::optional<QString> saidOrNull(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

} // namespace qv::services
