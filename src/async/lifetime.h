#pragma once

// A guard of an object's lifetime for the coroutines that work for it. A request handler
// suspends on database jobs, password checks and timers that may finish after the server
// or a service it uses is gone; each such wait goes through guarded(), which resumes the
// handler only while the object lives and otherwise throws RequestCut, so the handler's
// frames unwind without reading a member, answering or writing.

#include <QCoroTask>

#include <memory>
#include <type_traits>
#include <utility>

namespace qv::async {

// Ends a request without an answer of its handler: thrown into a coroutine resumed after
// its object is gone, and into a held request when the server stops. Deliberately not a
// std::exception: the stages that turn errors into answers let it pass (rethrowIfCut), and
// the transport cuts the request as a stop does.
struct RequestCut {};

// Owned by the guarded object as a member; end() is called first thing in its destructor.
class Lifetime {
public:
    Lifetime()
        : m_alive(std::make_shared<bool>(true)) {}
    ~Lifetime() { end(); }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    void end() { *m_alive = false; }
    bool alive() const { return *m_alive; }
    // What a suspended coroutine keeps to learn whether the object still lives.
    std::shared_ptr<const bool> token() const { return m_alive; }

private:
    std::shared_ptr<bool> m_alive;
};

// Awaits the task; throws RequestCut when the object of the token died meanwhile.
template <typename T> QCoro::Task<T> guarded(std::shared_ptr<const bool> alive, QCoro::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        if (!*alive)
            throw RequestCut{};
    } else {
        T value = co_await std::move(task);
        if (!*alive)
            throw RequestCut{};
        co_return value;
    }
}

// Throws again when the exception being handled is a RequestCut; call inside a catch block.
void rethrowIfCut();

} // namespace qv::async
