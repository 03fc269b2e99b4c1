#pragma once

// A guard of an object's lifetime for the coroutines that work for it. An object whose
// operations are OwnedTasks (the LAN server, the counter, a route group) holds a Lifetime
// and hands it out as lifetime(); the operation takes it as its owner when it starts and,
// after each wait, is resumed only while the object lives: otherwise its frame is destroyed
// where it waited and its caller gets RequestCut (see owned_task.h).

#include <exception>
#include <memory>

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

// Whether the error is a RequestCut.
bool isCut(const std::exception_ptr& error) noexcept;

// Throws again when the exception being handled is a RequestCut; call inside a catch block.
void rethrowIfCut();

} // namespace qv::async
