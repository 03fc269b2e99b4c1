#pragma once

// Runs the event loop by turns of posted work instead of by the clock, so a test waits for
// what was posted however few events a loaded machine gets through in a millisecond.

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <memory>

namespace qv::test {

namespace detail {
inline void postTurn(std::shared_ptr<int> left) {
    QTimer::singleShot(0, qApp, [left] {
        if (--*left > 0)
            postTurn(left);
    });
}
} // namespace detail

// Runs the event loop until what was posted before the call has run, and what that posted in
// its turn, `turns` deep. The focus is brought into view two turns after it moves, once the
// layouts it set off are redone. False when the turns did not come within the limit.
[[nodiscard]] inline bool runPostedTurns(int turns, int timeoutMs = 10000) {
    auto left = std::make_shared<int>(turns);
    detail::postTurn(left);
    return QTest::qWaitFor([left] { return *left == 0; }, timeoutMs);
}

} // namespace qv::test
