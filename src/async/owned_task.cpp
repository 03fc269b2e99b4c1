#include "async/owned_task.h"

#include <QtDebug>

namespace qv::async {

bool Owner::alive() const {
    if (m_token)
        return *m_token;
    if (m_byObject)
        return !m_object.isNull();
    if (m_test)
        return m_test();
    return true;
}

namespace detail {

namespace {

// A coroutine frame made for one wait: resumed by what the body awaited, it hands over to
// resumeOrCut and ends (it frees itself at its end).
struct Relay {
    struct promise_type {
        Relay get_return_object() noexcept { return Relay{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

Relay relayTo(PromiseBase* promise, std::coroutine_handle<> frame) {
    promise->resumeOrCut(frame);
    co_return;
}

} // namespace

std::coroutine_handle<> PromiseBase::relay(PromiseBase* promise, std::coroutine_handle<> frame) {
    return relayTo(promise, frame).handle;
}

void PromiseBase::resumeOrCut(std::coroutine_handle<> frame) {
    resumeOrCutAt(frame).resume();
}

std::coroutine_handle<> PromiseBase::resumeOrCutAt(std::coroutine_handle<> frame) {
    if (m_owner.alive())
        return frame;
    // The frame (and this promise with it) goes; the state stays with whoever holds the task.
    const std::shared_ptr<OwnedState> state = m_state;
    state->cut = true;
    state->frame = {};
    const std::coroutine_handle<> continuation = state->detached ? std::coroutine_handle<>() : state->continuation;
    frame.destroy();
    return continuation ? continuation : std::noop_coroutine();
}

std::coroutine_handle<> PromiseBase::Final::await_suspend(std::coroutine_handle<> frame) const noexcept {
    const std::shared_ptr<OwnedState> state = promise->m_state;
    state->done = true;
    if (!state->detached)
        return state->continuation ? state->continuation : std::noop_coroutine();
    // Nobody holds the task: the frame ends here, and an error has nobody to reach.
    if (state->error)
        qWarning("An operation nobody waited for failed; the error is dropped.");
    state->frame = {};
    frame.destroy();
    return std::noop_coroutine();
}

void release(OwnedState& state) noexcept {
    if (!state.frame)
        return;
    if (state.done)
        std::exchange(state.frame, {}).destroy();
    else
        state.detached = true;
}

void rethrowOutcome(const OwnedState& state) {
    if (state.cut)
        throw RequestCut{};
    if (state.error)
        std::rethrow_exception(state.error);
}

} // namespace detail

} // namespace qv::async
