#pragma once

// What the patient told the counter, as the consultation shows it.

#include <QString>

#include <optional>

namespace qv::services {

// The text trimmed; nothing when it is nothing or blank.
std::optional<QString> saidOrNull(const std::optional<QString>& text);

} // namespace qv::services
