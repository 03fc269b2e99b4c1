#pragma once

// A coroutine that works for an owner and stops with it: the guard is taken once, when the
// operation starts, and checked after every wait by the coroutine itself.
//
//     async::OwnedTask<void> Screen::load(QPointer<Screen> self) {
//         const Rows rows = co_await self->m_reader.rows(); // plain awaits
//         self->m_table->show(rows);                        // self is alive here
//     }
//
// Where the owner comes from, in this order:
//   - the first parameter of type async::Owner (a Lifetime, a QPointer, or any test);
//   - else the first parameter of a type that names its owner through an ownerOf() found by
//     argument-dependent lookup (ui::Shown: a page that is still shown);
//   - else the first QPointer parameter: the operation lasts while that object does;
//   - else, for a member coroutine, the object's lifetime() (an async::Lifetime), or the
//     object itself while it exists when it is a QObject.
//
// When a wait ends after the owner is gone, the body is not resumed: the coroutine's frame is
// destroyed where it waited (its locals' destructors run; no statement after the await runs,
// no catch block sees anything). Whoever awaits the operation gets RequestCut; an owned
// caller whose own owner is gone is cut in turn without resuming; start() drops a cut in
// silence. Errors thrown by the body or by what it awaits reach the awaiting caller as ever.
//
// Rules: the first statements (before the first await) run at once, while the caller still
// holds the owner. An OwnedTask is awaited or handed to start(); one dropped unawaited runs
// on to its end on its own. Awaiting an awaitable stored in the frame is fine; the wait on a
// QCoro::Task, a Scheduler delay or any awaitable with await_ready/await_suspend/await_resume
// goes through the check.

#include "async/lifetime.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qv::async {

// What an operation checks after each wait: whether its owner still lives.
class Owner {
public:
    Owner(const Lifetime& life)
        : m_token(life.token()) {}
    Owner(std::shared_ptr<const bool> token)
        : m_token(std::move(token)) {}
    Owner(QObject* object)
        : m_object(object)
        , m_byObject(true) {}
    template <typename T>
    Owner(const QPointer<T>& object)
        : Owner(static_cast<QObject*>(object.data())) {}
    // Any other test, e.g. "the widget is still in its window".
    explicit Owner(std::function<bool()> alive)
        : m_test(std::move(alive)) {}

    bool alive() const;

private:
    std::shared_ptr<const bool> m_token;
    QPointer<QObject> m_object;
    bool m_byObject = false;
    std::function<bool()> m_test;
};

template <typename T> class OwnedTask;

namespace detail {

template <typename T> QCoro::Task<T> awaitOwned(OwnedTask<T> task);

// What the task object and the coroutine's frame share: it outlives the frame.
struct OwnedState {
    std::coroutine_handle<> frame; // empty once destroyed
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    bool done = false;
    bool cut = false;
    bool detached = false;
};

template <typename T> struct ValueState : OwnedState { std::optional<T> value; };
template <> struct ValueState<void> : OwnedState {};

template <typename T> struct IsQPointer : std::false_type {};
template <typename T> struct IsQPointer<QPointer<T>> : std::true_type {};

// How a parameter names the owner: 1 an Owner, 2 a type with an ownerOf() found by
// argument-dependent lookup, 3 a QPointer; 0 not at all. The lowest rank present wins.
template <typename T> constexpr int ownerRank() {
    using Plain = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Plain, Owner>)
        return 1;
    else if constexpr (requires(const Plain& value) { ownerOf(value); })
        return 2;
    else if constexpr (IsQPointer<Plain>::value)
        return 3;
    else
        return 0;
}

template <typename... Args> constexpr int bestRank() {
    int best = 0;
    for (const int rank : {ownerRank<Args>()...})
        if (rank != 0 && (best == 0 || rank < best))
            best = rank;
    return best;
}

template <int Rank, typename First, typename... Rest> Owner pick(First& first, Rest&... rest) {
    if constexpr (ownerRank<First>() != Rank)
        return pick<Rank>(rest...);
    else if constexpr (Rank == 1)
        return first;
    else if constexpr (Rank == 2)
        return ownerOf(first);
    else
        return Owner(first);
}

// The owner of a coroutine called with these arguments (the object first, for a member).
template <typename First, typename... Rest> Owner ownerAmong(First& first, Rest&... rest) {
    constexpr int rank = bestRank<First, Rest...>();
    if constexpr (rank != 0)
        return pick<rank>(first, rest...);
    else if constexpr (requires { first.lifetime(); })
        return Owner(first.lifetime());
    else if constexpr (std::is_base_of_v<QObject, First>)
        return Owner(static_cast<QObject*>(&first));
    else
        static_assert(sizeof(First) == 0, "an OwnedTask needs an owner among its parameters, or to be a member of "
                                          "an object with lifetime()");
}

class PromiseBase {
public:
    explicit PromiseBase(Owner owner)
        : m_owner(std::move(owner)) {}

    std::suspend_never initial_suspend() const noexcept { return {}; }

    struct Final {
        PromiseBase* promise;
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> frame) const noexcept;
        void await_resume() const noexcept {}
    };
    Final final_suspend() noexcept { return Final{this}; }
    void unhandled_exception() noexcept { m_state->error = std::current_exception(); }

    // Every await in the body: the wait resumes a small relay, which resumes the body only
    // while the owner lives.
    template <typename Awaitable> auto await_transform(Awaitable&& awaitable) {
        using Inner = decltype(awaiterOf(std::forward<Awaitable>(awaitable)));
        return Checked<Inner>{awaiterOf(std::forward<Awaitable>(awaitable)), this};
    }

    // Called by the relay: resumes the body, or ends the operation without resuming it.
    void resumeOrCut(std::coroutine_handle<> frame);
    // The same for a wait that did not pause: the frame to run next (the body while the owner
    // lives, else whoever awaits the operation, now cut).
    std::coroutine_handle<> resumeOrCutAt(std::coroutine_handle<> frame);

protected:
    std::shared_ptr<OwnedState> m_state;

private:
    template <typename Awaitable> static decltype(auto) awaiterOf(Awaitable&& awaitable) {
        if constexpr (requires { std::forward<Awaitable>(awaitable).operator co_await(); })
            return std::forward<Awaitable>(awaitable).operator co_await();
        else if constexpr (requires { operator co_await(std::forward<Awaitable>(awaitable)); })
            return operator co_await(std::forward<Awaitable>(awaitable));
        else
            return std::remove_cvref_t<Awaitable>(std::forward<Awaitable>(awaitable));
    }

    // The coroutine handle that the awaited thing resumes: a relay frame of its own, made for
    // this one wait, that calls resumeOrCut.
    static std::coroutine_handle<> relay(PromiseBase* promise, std::coroutine_handle<> frame);

    template <typename Inner> struct Checked {
        Inner inner;
        PromiseBase* promise;
        // A wait that ends at once (the awaited thing was already done, or finished while it
        // was called) is checked too: what ran meanwhile may have freed the owner.
        bool await_ready() { return inner.await_ready() && promise->m_owner.alive(); }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> frame) {
            if (inner.await_ready())
                return promise->resumeOrCutAt(frame);
            const std::coroutine_handle<> relayed = relay(promise, frame);
            using Result = decltype(inner.await_suspend(relayed));
            if constexpr (std::is_void_v<Result>) {
                inner.await_suspend(relayed);
                return std::noop_coroutine();
            } else if constexpr (std::is_same_v<Result, bool>) {
                if (inner.await_suspend(relayed))
                    return std::noop_coroutine();
                relayed.destroy();
                return promise->resumeOrCutAt(frame);
            } else {
                return inner.await_suspend(relayed);
            }
        }
        decltype(auto) await_resume() { return inner.await_resume(); }
    };

    Owner m_owner;
};

template <typename T> class Promise : public PromiseBase {
public:
    template <typename... Args>
    explicit Promise(Args&... args)
        : PromiseBase(ownerAmong(args...)) {
        m_state = std::make_shared<ValueState<T>>();
        m_state->frame = std::coroutine_handle<Promise>::from_promise(*this);
    }
    OwnedTask<T> get_return_object() noexcept { return OwnedTask<T>(std::static_pointer_cast<ValueState<T>>(m_state)); }
    template <typename U> void return_value(U&& value) {
        static_cast<ValueState<T>*>(m_state.get())->value.emplace(std::forward<U>(value));
    }
};

template <> class Promise<void> : public PromiseBase {
public:
    template <typename... Args>
    explicit Promise(Args&... args)
        : PromiseBase(ownerAmong(args...)) {
        m_state = std::make_shared<ValueState<void>>();
        m_state->frame = std::coroutine_handle<Promise>::from_promise(*this);
    }
    OwnedTask<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

// Ends a frame when its task object goes: destroys a finished one, lets a running one finish.
void release(OwnedState& state) noexcept;
// Throws what the operation ended with: RequestCut when it was cut, else its error, if any.
void rethrowOutcome(const OwnedState& state);

} // namespace detail

template <typename T> class OwnedTask {
public:
    using promise_type = detail::Promise<T>;

    OwnedTask(OwnedTask&& other) noexcept = default;
    OwnedTask& operator=(OwnedTask&&) = delete;
    ~OwnedTask() {
        if (m_state)
            detail::release(*m_state);
    }

    // For callers that keep a QCoro::Task (a std::function, a stored task): one more frame.
    operator QCoro::Task<T>() && { return detail::awaitOwned(std::move(*this)); }

    auto operator co_await() const noexcept {
        struct Awaiter {
            detail::ValueState<T>* state;
            bool await_ready() const noexcept { return state->done || state->cut; }
            void await_suspend(std::coroutine_handle<> waiting) const noexcept { state->continuation = waiting; }
            T await_resume() const {
                detail::rethrowOutcome(*state);
                if constexpr (!std::is_void_v<T>)
                    return std::move(*state->value);
            }
        };
        return Awaiter{m_state.get()};
    }

private:
    friend class detail::Promise<T>;
    explicit OwnedTask(std::shared_ptr<detail::ValueState<T>> state)
        : m_state(std::move(state)) {}
    std::shared_ptr<detail::ValueState<T>> m_state;
};

inline OwnedTask<void> detail::Promise<void>::get_return_object() noexcept {
    return OwnedTask<void>(std::static_pointer_cast<ValueState<void>>(m_state));
}

template <typename T> QCoro::Task<T> detail::awaitOwned(OwnedTask<T> task) {
    co_return co_await std::move(task);
}

// The per-await guard of code not yet written as owned operations, for an owned one.
template <typename T> QCoro::Task<T> guarded(std::shared_ptr<const bool> alive, OwnedTask<T> task) {
    return guarded(std::move(alive), QCoro::Task<T>(std::move(task)));
}

} // namespace qv::async
