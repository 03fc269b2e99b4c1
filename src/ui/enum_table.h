#pragma once

// For the kit's tables indexed by a scoped enumeration: checks at compile time that row i
// holds the enumeration's value i and that the last row holds its last value, so a lookup
// by index is the lookup by value. Included by the kit's source files only.

#include <array>
#include <cstddef>

namespace qv::ui::detail {

template <typename Row, std::size_t N, typename E>
constexpr bool rowsInEnumOrder(const std::array<Row, N>& rows, E Row::*key, E last) {
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(rows[i].*key) != i)
            return false;
    return N > 0 && rows[N - 1].*key == last;
}

} // namespace qv::ui::detail
