#pragma once

// Waiting for whichever ends first of a piece of work and a time limit: both hold the race,
// the first to call finish() resumes the waiter, and the other finds it already done. The
// work goes on after the limit; only the waiting ends.

#include <coroutine>
#include <memory>
#include <utility>

namespace qv::async {

struct FirstToFinish {
    bool done = false;
    std::coroutine_handle<> waiter;
    void finish() {
        if (done)
            return;
        done = true;
        if (waiter)
            std::exchange(waiter, {}).resume();
    }
};

struct FirstToFinishAwait {
    std::shared_ptr<FirstToFinish> race;
    bool await_ready() const noexcept { return race->done; }
    void await_suspend(std::coroutine_handle<> handle) const { race->waiter = handle; }
    void await_resume() const noexcept {}
};

} // namespace qv::async
