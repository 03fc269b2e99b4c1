#include "lan/http/http_transport.h"

#include "async/lifetime.h"
#include "db/worker.h"
#include "lan/http/pipeline.h"

#include <QByteArray>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>

#include <httplib.h>

#include <linux/futex.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv::lan {

namespace {

// A decoded body this far past the limit is no longer drained: the connection is cut.
constexpr qint64 kDrainBytes = 64LL * 1024 * 1024;
// A request's head (request line and header lines) is looked at whole before the library
// parses it; one larger than this is refused. The library itself takes an address of up to
// 8 KiB and header lines of up to 8 KiB each.
constexpr size_t kMostHeadBytes = 64 * 1024;
// A body the library does not read (on a GET, say) is read away up to this size; a larger
// one is refused.
constexpr size_t kMostUnreadBodyBytes = 1024 * 1024;
// After a refused head, at most this much more of the request is read away before closing.
constexpr size_t kMostDrainedAfterRefusal = 1024 * 1024;

// ---- the transport threads -----------------------------------------------------------

// One thread per open connection: grows while connections are held, lets threads above
// the minimum go after a quiet spell, never more than the maximum.
class ElasticPool : public httplib::TaskQueue {
public:
    ElasticPool(int minThreads, int maxThreads)
        : m_state(std::make_shared<State>()) {
        m_state->minThreads = minThreads;
        m_state->maxThreads = maxThreads;
    }
    ~ElasticPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(m_state->mutex);
        // Each job is a connection, which a thread admits or refuses at once; while that many
        // wait, the listener stops accepting and new connections wait in the kernel's queue.
        m_state->room.wait(lock, [this] { return m_state->stopping || std::ssize(m_state->jobs) < kMostQueued; });
        m_state->jobs.push_back(std::move(fn));
        // Idle threads already woken for earlier jobs may not have taken them yet: a new
        // thread is due whenever jobs outnumber the idle threads, or a connection would wait
        // for another to end.
        const bool due = threadDue(m_state);
        m_state->wake.notify_one();
        lock.unlock();
        if (due)
            std::thread(&ElasticPool::work, m_state).detach();
    }

    void shutdown() override {
        std::unique_lock lock(m_state->mutex);
        m_state->stopping = true;
        m_state->wake.notify_all();
        m_state->room.notify_all();
        m_state->gone.wait(lock, [this] { return m_state->live == 0; });
    }

private:
    static constexpr int kMostQueued = 256;
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable gone;
        std::condition_variable room;
        std::deque<std::function<void()>> jobs;
        int minThreads = 0;
        int maxThreads = 0;
        int live = 0;
        int idle = 0;
        bool stopping = false;
    };

    // Under the state's lock: whether a new thread is due (counted live already). It is
    // started after the lock is let go, since starting a thread takes a while.
    static bool threadDue(const std::shared_ptr<State>& state) {
        if (std::ssize(state->jobs) > state->idle && state->live < state->maxThreads) {
            ++state->live;
            return true;
        }
        return false;
    }

    static void work(std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            ++state->idle;
            const bool woken = state->wake.wait_for(lock, std::chrono::seconds(10),
                                                    [&] { return state->stopping || !state->jobs.empty(); });
            --state->idle;
            if (!state->jobs.empty()) {
                auto job = std::move(state->jobs.front());
                state->jobs.pop_front();
                state->room.notify_one();
                // A burst of connections: new threads start new threads too, since starting one
                // takes a while and the listener alone would start them one after another.
                const bool due = threadDue(state);
                lock.unlock();
                if (due)
                    std::thread(&ElasticPool::work, state).detach();
                job();
                job = nullptr;
                lock.lock();
                continue;
            }
            if (state->stopping || (!woken && state->live > state->minThreads))
                break;
        }
        --state->live;
        state->gone.notify_all();
    }

    std::shared_ptr<State> m_state;
};

// ---- requests waiting for the UI loop ------------------------------------------------

enum PendingState : int { kWaiting = 0, kAnswered = 1, kCut = 2 };

// One request on its way to the UI loop and back. The transport thread sleeps on state
// (a futex: an answer wakes only its own thread, and no lock is shared with the loop).
struct Pending {
    std::atomic<int> state{kWaiting};
    LanResponse response; // written on the UI loop before state becomes kAnswered
    size_t servingAt = 0; // UI loop only: its place in Shared::serving
};
// The state word is handed to the kernel's futex calls as a plain int.
static_assert(std::atomic<int>::is_always_lock_free && sizeof(std::atomic<int>) == sizeof(int));

struct Inbound {
    std::shared_ptr<Pending> pending;
    LanRequest request;
};

// Shared between the transport threads and the UI loop; outlives both sides' use.
struct Shared {
    std::mutex mutex;
    bool stopped = false;            // under mutex
    std::atomic<bool> cut{false};    // stopped, readable without the lock
    std::vector<Inbound> inbox;      // under mutex: posted, not yet taken by the loop
    bool drainPosted = false;        // under mutex: one event is on its way to take the inbox
    std::atomic<bool> queued{false}; // inbox is not empty, readable without the lock
    QPointer<QObject> context;       // read on transport threads only to post, under mutex
    Handler handler;                 // used on the UI loop only
    std::vector<Pending*> serving;   // UI loop only: taken, not yet answered
};

// The transport thread sleeps in the kernel at once: std::atomic::wait first spins and
// yields, which on a busy machine takes the processor from the threads doing the work.
void sleepWhileWaiting(std::atomic<int>& state) {
    while (state.load(std::memory_order_acquire) == kWaiting)
        ::syscall(SYS_futex, reinterpret_cast<int*>(&state), FUTEX_WAIT_PRIVATE, int(kWaiting), nullptr, nullptr, 0);
}

void wake(Pending& pending, PendingState to) {
    int waiting = kWaiting;
    if (pending.state.compare_exchange_strong(waiting, to, std::memory_order_acq_rel))
        ::syscall(SYS_futex, reinterpret_cast<int*>(&pending.state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void startServing(Shared& shared, Pending& pending) {
    pending.servingAt = shared.serving.size();
    shared.serving.push_back(&pending);
}

void stopServing(Shared& shared, Pending& pending) {
    const size_t at = pending.servingAt;
    if (at >= shared.serving.size() || shared.serving[at] != &pending)
        return; // stop() has let it go
    shared.serving[at] = shared.serving.back();
    shared.serving[at]->servingAt = at;
    shared.serving.pop_back();
}

QCoro::Task<void> serveOnLoop(std::shared_ptr<Shared> shared, std::shared_ptr<Pending> pending, LanRequest request) {
    LanResponse response;
    try {
        QCoro::Task<LanResponse> handling = shared->handler(std::move(request));
        response = co_await handling;
    } catch (const async::RequestCut&) {
        // Its server is gone or stopped: the transport answers as for a request cut.
        stopServing(*shared, *pending);
        wake(*pending, kCut);
        co_return;
    } catch (...) {
        response = errorResponse(internalError());
    }
    stopServing(*shared, *pending);
    if (pending->state.load(std::memory_order_acquire) == kWaiting) {
        pending->response = std::move(response);
        wake(*pending, kAnswered);
    }
}

// Runs on the UI loop: takes every request posted since the last drain and starts each, and
// goes on with those posted meanwhile, for up to a few milliseconds. Under load this saves
// a trip through the event loop (and its system calls) per batch; other events wait no
// longer than that.
void drain(const std::shared_ptr<Shared>& shared) {
    constexpr auto kDrainFor = std::chrono::milliseconds(2);
    constexpr auto kLookFor = std::chrono::microseconds(50);
    const auto started = std::chrono::steady_clock::now();
    std::vector<Inbound> taken;
    for (;;) {
        // Connections kept alive send their next request soon after their answer: looking
        // for it a moment costs less than a trip through the event loop and a wake-up.
        const auto lookUntil = std::chrono::steady_clock::now() + kLookFor;
        while (!shared->queued.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < lookUntil)
            db::spinPause();
        {
            std::lock_guard lock(shared->mutex);
            taken.swap(shared->inbox);
            shared->queued.store(false, std::memory_order_relaxed);
            if (taken.empty() || std::chrono::steady_clock::now() - started > kDrainFor) {
                // Requests still queued are taken by the next drain, posted now.
                const bool more = !taken.empty();
                if (more) {
                    shared->inbox.swap(taken);
                    shared->queued.store(true, std::memory_order_relaxed);
                }
                shared->drainPosted =
                    more && QMetaObject::invokeMethod(
                                shared->context.data(), [shared] { drain(shared); }, Qt::QueuedConnection);
                return;
            }
        }
        for (Inbound& inbound : taken) {
            startServing(*shared, *inbound.pending);
            serveOnLoop(shared, std::move(inbound.pending), std::move(inbound.request));
        }
        taken.clear();
    }
}

QString fromStd(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

LanRequest copyRequest(const httplib::Request& req) {
    LanRequest request;
    request.method = fromStd(req.method);
    const std::string& target = req.target;
    const auto question = target.find('?');
    request.path = QString::fromUtf8(target.data(), static_cast<qsizetype>(std::min(question, target.size())));
    for (const auto& [name, value] : req.params)
        request.query.append({fromStd(name), fromStd(value)});
    for (const auto& [name, value] : req.headers) {
        // The transport's own notes of the peer are not headers the client sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT")
            continue;
        request.headers.append({fromStd(name).toLower(), fromStd(value)});
    }
    if (!req.remote_addr.empty())
        request.remoteAddress = fromStd(req.remote_addr);
    return request;
}

// The protective headers in the library's own strings, made once.
const std::vector<std::pair<std::string, std::string>>& securityHeaderLines() {
    static const std::vector<std::pair<std::string, std::string>> lines = [] {
        LanResponse headers;
        addSecurityHeaders(headers);
        std::vector<std::pair<std::string, std::string>> made;
        for (const auto& [name, value] : headers.headers)
            made.emplace_back(name.toStdString(), value.toStdString());
        return made;
    }();
    return lines;
}

void setSecurityHeaders(httplib::Response& res) {
    for (const auto& [name, value] : securityHeaderLines()) {
        res.headers.erase(name);
        res.headers.emplace(name, value);
    }
}

std::string contentTypeOf(const LanResponse& response) {
    return response.header(QStringLiteral("content-type")).value_or(QStringLiteral("text/plain")).toStdString();
}

void copyHeaders(const LanResponse& response, httplib::Response& res) {
    // Content type and length are the library's to write; the protective headers are set on
    // every answer after routing.
    static const std::array<QString, 6> setElsewhere = [] {
        std::array<QString, 6> names{QStringLiteral("content-type"), QStringLiteral("content-length")};
        size_t at = 2;
        for (const auto& [name, value] : securityHeaderLines())
            names.at(at++) = QString::fromStdString(name);
        return names;
    }();
    for (const auto& [name, value] : response.headers) {
        if (std::find(setElsewhere.begin(), setElsewhere.end(), name) != setElsewhere.end())
            continue;
        res.set_header(name.toStdString(), value.toStdString());
    }
}

// Set on a transport thread while an answer that must end its connection is made; the
// connection's loop reads it once the library has written the answer, since not every
// answer the library writes itself reports the failure below.
thread_local bool t_closeAfterAnswer = false;

// Writes the answer and then closes the connection (the connection's loop reads the flag).
// The body is the answer's content, not a content provider: the library writes a provider's
// body only while the server listens, and an answer made after a stop must arrive whole.
void answerAndClose(httplib::Response& res, const LanResponse& response) {
    t_closeAfterAnswer = true;
    res.status = response.status;
    copyHeaders(response, res);
    res.set_header("Connection", "close");
    res.set_content(response.body.toStdString(), contentTypeOf(response));
}

void answer(httplib::Response& res, const LanResponse& response) {
    res.status = response.status;
    copyHeaders(response, res);
    res.set_content(response.body.toStdString(), contentTypeOf(response));
}

// ---- connections -------------------------------------------------------------------------

// The addresses paired tablets were last seen at; written on the UI loop, read by the
// transport threads as each connection is admitted. Kept across restarts of the listener.
class KnownAddresses {
public:
    void add(const std::string& address) {
        std::lock_guard lock(m_mutex);
        // A bound on memory, far above a clinic's tablets: start again when reached.
        if (m_addresses.size() >= kMost)
            m_addresses.clear();
        m_addresses.insert(address);
    }
    bool contains(const std::string& address) const {
        std::lock_guard lock(m_mutex);
        return m_addresses.contains(address);
    }

private:
    static constexpr size_t kMost = 4096;
    mutable std::mutex m_mutex;
    std::unordered_set<std::string> m_addresses;
};

// The open connections, in all and by remote address.
class ConnectionCount {
public:
    ConnectionCount(const TransportLimits& limits, std::shared_ptr<const KnownAddresses> known)
        : m_most(limits.maxConnections)
        , m_mostPerAddress(limits.maxConnectionsPerAddress)
        , m_reserved(limits.reservedConnections)
        , m_knownReserve(limits.knownReserve)
        , m_known(std::move(known)) {}

    bool admit(const std::string& address) {
        const bool known = m_known->contains(address);
        std::lock_guard lock(m_mutex);
        int& mine = m_byAddress[address];
        // Paired tablets may take every slot; other addresses leave the known reserve, and
        // near its edge only those holding few connections get one.
        const int most = known ? m_most : m_most - m_knownReserve;
        const bool inReserve = !known && m_open >= most - m_reserved;
        if (m_open >= most || mine >= m_mostPerAddress || (inReserve && mine >= kFewInReserve)) {
            if (mine == 0)
                m_byAddress.erase(address);
            return false;
        }
        ++mine;
        ++m_open;
        return true;
    }

    void release(const std::string& address) {
        std::lock_guard lock(m_mutex);
        const auto found = m_byAddress.find(address);
        if (found != m_byAddress.end() && --found->second <= 0)
            m_byAddress.erase(found);
        --m_open;
    }

private:
    static constexpr int kFewInReserve = 2;
    std::mutex m_mutex;
    int m_most;
    int m_mostPerAddress;
    int m_reserved;
    int m_knownReserve;
    std::shared_ptr<const KnownAddresses> m_known;
    int m_open = 0;
    std::unordered_map<std::string, int> m_byAddress;
};

std::string peerAddress(int sock) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    std::array<char, NI_MAXHOST> host{};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host.data(), host.size(), nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return {};
    return host.data();
}

int millisecondsUntil(std::chrono::steady_clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<qint64>(left.count(), 0, std::numeric_limits<int>::max()));
}

// Waits until the socket can be read (or written) for up to timeoutMs; false on time-out or error.
bool waitFor(int sock, short events, int timeoutMs) {
    pollfd watched{sock, events, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

// A connection's byte stream with a deadline over each request's reading: however slowly
// the bytes come, the head and body must be in by then. Reads are buffered, since the
// library reads a request's head a byte at a time. One stream serves all of a connection's
// requests, so bytes of a request sent before the previous one was answered (pipelining)
// stay buffered for it and are answered in order.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(int sock, const TransportLimits& limits)
        : m_sock(sock)
        , m_readTimeoutMs(limits.readTimeoutSeconds * 1000)
        , m_writeTimeoutMs(limits.writeTimeoutSeconds * 1000)
        , m_buffer(kReceiveBytes) {}

    void startRequest(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }
    // Bytes handed out by read() since the connection began.
    size_t consumed() const { return m_consumed; }
    bool buffered() const { return m_at < m_filled; }

    enum class Head { complete, closed, tooLarge };
    // Receives until the next request's whole head (through its empty line) is buffered;
    // gives its bytes in head. Nothing is taken from the buffer.
    Head peekHead(size_t most, std::string_view& head) {
        for (;;) {
            const std::string_view pending(m_buffer.data() + m_at, m_filled - m_at);
            const size_t end = pending.find("\n\r\n");
            if (end != std::string_view::npos) {
                head = pending.substr(0, end + 3);
                return Head::complete;
            }
            if (pending.size() >= most)
                return Head::tooLarge;
            if (!receive())
                return Head::closed;
        }
    }

    // Reads away that many bytes (within the request's deadline); false when they did not come.
    bool skip(size_t bytes) {
        std::array<char, 4096> away{};
        while (bytes > 0) {
            const ssize_t got = read(away.data(), std::min(bytes, away.size()));
            if (got <= 0)
                return false;
            bytes -= static_cast<size_t>(got);
        }
        return true;
    }

    bool is_readable() const override {
        if (buffered())
            return true;
        const int left = millisecondsUntil(m_deadline);
        return left > 0 && waitFor(m_sock, POLLIN, std::min(m_readTimeoutMs, left));
    }
    bool is_writable() const override { return waitFor(m_sock, POLLOUT, m_writeTimeoutMs); }

    ssize_t read(char* ptr, size_t size) override {
        if (!buffered()) {
            m_at = 0;
            m_filled = 0;
            if (!receive())
                return m_closed ? 0 : -1;
        }
        const size_t taken = std::min(size, m_filled - m_at);
        std::memcpy(ptr, m_buffer.data() + m_at, taken);
        m_at += taken;
        m_consumed += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        ssize_t sent = 0;
        do
            sent = ::send(m_sock, ptr, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(true, ip, port); }
    socket_t socket() const override { return m_sock; }

private:
    static constexpr size_t kReceiveBytes = 4096;

    // Appends what the socket has (waiting up to the deadline) behind the buffered bytes;
    // false when nothing came (time-out, error, or the peer closed: m_closed).
    bool receive() {
        if (m_at > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_at, m_filled - m_at);
            m_filled -= m_at;
            m_at = 0;
        }
        if (m_buffer.size() - m_filled < kReceiveBytes)
            m_buffer.resize(m_filled + kReceiveBytes);
        const int left = millisecondsUntil(m_deadline);
        if (left <= 0 || !waitFor(m_sock, POLLIN, std::min(m_readTimeoutMs, left)))
            return false;
        ssize_t got = 0;
        do
            got = ::recv(m_sock, m_buffer.data() + m_filled, m_buffer.size() - m_filled, 0);
        while (got < 0 && errno == EINTR);
        if (got <= 0) {
            m_closed = got == 0;
            return false;
        }
        m_filled += static_cast<size_t>(got);
        return true;
    }

    void addressOf(bool local, std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int got = local ? ::getsockname(m_sock, reinterpret_cast<sockaddr*>(&address), &length)
                              : ::getpeername(m_sock, reinterpret_cast<sockaddr*>(&address), &length);
        if (got != 0)
            return;
        std::array<char, NI_MAXHOST> host{};
        std::array<char, NI_MAXSERV> service{};
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host.data(), host.size(), service.data(),
                          service.size(), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host.data();
            port = std::atoi(service.data());
        }
    }

    int m_sock;
    int m_readTimeoutMs;
    int m_writeTimeoutMs;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::vector<char> m_buffer;
    size_t m_at = 0;
    size_t m_filled = 0;
    size_t m_consumed = 0;
    bool m_closed = false;
};

// How many body bytes a request head (request line, header lines, empty line) announces
// that our handlers do not read, or nothing when its framing is unsound: a line not ending
// in CR LF, a folded or nameless header line, a Content-Length that is not a number,
// Content-Lengths that differ, Content-Length beside Transfer-Encoding, a Transfer-Encoding
// other than chunked alone, or chunked on a method whose body is not read. Bodies are read
// for POST, PUT, PATCH and (with a length) DELETE; what is left of any other body after the
// answer is read away, so it is never taken for the next request.
std::optional<size_t> bodyLeftUnread(std::string_view head) {
    const auto lower = [](std::string_view text) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return out;
    };
    const auto trimmed = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        return text;
    };
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < head.size();) {
        const size_t end = head.find('\n', at);
        if (end == std::string_view::npos || end == at || head[end - 1] != '\r')
            return std::nullopt;
        lines.push_back(head.substr(at, end - 1 - at));
        at = end + 1;
    }
    if (lines.size() < 2 || !lines.back().empty())
        return std::nullopt;
    const std::string_view requestLine = lines.front();
    const std::string method(requestLine.substr(0, requestLine.find(' ')));

    std::optional<std::string> length;
    std::string encoding;
    bool encoded = false;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos || colon == 0 ||
            line[colon - 1] == ' ' || line[colon - 1] == '\t')
            return std::nullopt;
        const std::string name = lower(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            // A list of equal values is one length; any other difference is a conflict.
            size_t at = 0;
            while (at <= value.size()) {
                const size_t comma = std::min(value.find(',', at), value.size());
                const std::string_view part = trimmed(value.substr(at, comma - at));
                if (part.empty() || part.size() > 18 ||
                    !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return std::nullopt;
                if (length && *length != part)
                    return std::nullopt;
                length = std::string(part);
                at = comma + 1;
            }
        } else if (name == "transfer-encoding") {
            encoding += (encoded ? "," : "") + lower(value);
            encoded = true;
        }
    }
    if (encoded && (length || trimmed(encoding) != "chunked"))
        return std::nullopt;
    const size_t declared = length ? static_cast<size_t>(std::stoll(*length)) : 0;
    if (method == "POST" || method == "PUT" || method == "PATCH" || (method == "DELETE" && !encoded))
        return 0;
    if (encoded || declared > kMostUnreadBodyBytes)
        return std::nullopt;
    return declared;
}

// An answer written by the transport itself, before the library has read the request, with
// the protective headers and "Connection: close".
std::string closingAnswer(const char* statusLine, const LanResponse& answer) {
    std::string head = std::string("HTTP/1.1 ") + statusLine +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.body.size()) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : securityHeaderLines())
        head += name + ": " + value + "\r\n";
    return head + "\r\n" + answer.body.toStdString();
}

// The 503 a connection past the limits gets, written without waiting, then closed.
void refuse(int sock) {
    static const std::string bytes =
        closingAnswer("503 Service Unavailable",
                      errorResponse(503, QStringLiteral("BUSY"),
                                    QStringLiteral("The clinic computer is busy. Try again in a moment.")));
    (void)::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The 400 a request whose framing is unsound (or whose head is too large to look at) gets;
// the connection is closed after it, since where the next request would begin is unknown.
void refuseFraming(DeadlineStream& stream, bool tooLarge) {
    static const std::string unsound =
        closingAnswer("400 Bad Request", errorResponse(400, QStringLiteral("BAD_REQUEST"),
                                                       QStringLiteral("That request could not be read.")));
    static const std::string large = closingAnswer(
        "431 Request Header Fields Too Large",
        errorResponse(431, QStringLiteral("BAD_REQUEST"), QStringLiteral("That request could not be read.")));
    const std::string& bytes = tooLarge ? large : unsound;
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t wrote = stream.write(bytes.data() + sent, bytes.size() - sent);
        if (wrote <= 0)
            return;
        sent += static_cast<size_t>(wrote);
    }
    // What the client still sends is read away for a moment: closing with it unread would
    // reset the connection, and the client could lose the answer with it.
    ::shutdown(stream.socket(), SHUT_WR);
    std::array<char, 16 * 1024> away{};
    for (size_t drained = 0; drained < kMostDrainedAfterRefusal && waitFor(stream.socket(), POLLIN, 200);) {
        const ssize_t got = ::recv(stream.socket(), away.data(), away.size(), 0);
        if (got <= 0)
            break;
        drained += static_cast<size_t>(got);
    }
}

// The library's server with the connection limits and the reading deadline: each accepted
// connection is admitted or refused here before anything is read.
class GuardedServer : public httplib::Server {
public:
    GuardedServer(const TransportLimits& limits, std::shared_ptr<const KnownAddresses> known)
        : m_limits(limits)
        , m_count(limits, std::move(known)) {}

private:
    bool process_and_close_socket(socket_t sock) override {
        const std::string address = peerAddress(sock);
        bool served = false;
        if (m_count.admit(address)) {
            served = serveConnection(sock);
            m_count.release(address);
        } else {
            refuse(sock);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return served;
    }

    // Waits for the first byte of the next request for up to the keep-alive time; false
    // when none comes or the server stops.
    bool nextRequest(int sock, const DeadlineStream& stream) const {
        if (stream.buffered())
            return svr_sock_ != INVALID_SOCKET;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET) {
            const int left = millisecondsUntil(until);
            if (left <= 0)
                return false;
            pollfd watched{sock, POLLIN, 0};
            const int ready = ::poll(&watched, 1, std::min(left, 50));
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
        return false;
    }

    bool serveConnection(int sock) {
        bool served = false;
        // Requests are answered in the order they came. An answer the library makes itself
        // (a request it could not parse, an address too long) closes the connection, so
        // bytes left of such a request are never taken for the next one.
        DeadlineStream stream(sock, m_limits);
        for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            if (!nextRequest(sock, stream))
                break;
            stream.startRequest(std::chrono::steady_clock::now() + m_limits.requestReadDeadline);
            std::string_view head;
            const DeadlineStream::Head seen = stream.peekHead(kMostHeadBytes, head);
            if (seen == DeadlineStream::Head::closed)
                break;
            const std::optional<size_t> unread =
                seen == DeadlineStream::Head::complete ? bodyLeftUnread(head) : std::nullopt;
            if (!unread) {
                refuseFraming(stream, seen == DeadlineStream::Head::tooLarge);
                break;
            }
            // Where the body begins: whatever of it the library did not take is read away.
            const size_t bodyAt = stream.consumed() + head.size();
            bool closed = false;
            t_closeAfterAnswer = false;
            served = process_request(stream, left == 1, closed, nullptr);
            if (!served || closed || t_closeAfterAnswer)
                break;
            const size_t taken = stream.consumed() > bodyAt ? stream.consumed() - bodyAt : 0;
            if (taken < *unread && !stream.skip(*unread - taken))
                break;
        }
        return served;
    }

    TransportLimits m_limits;
    ConnectionCount m_count;
};

LanResponse unreadable(int status) {
    if (status == 413)
        return errorResponse(status, QStringLiteral("PAYLOAD_TOO_LARGE"),
                             QStringLiteral("That request could not be read."));
    return errorResponse(status, QStringLiteral("BAD_REQUEST"), QStringLiteral("That request could not be read."));
}

LanResponse stopping() {
    return errorResponse(503, QStringLiteral("STOPPED"), QStringLiteral("The clinic computer stopped serving."));
}

} // namespace

struct HttpTransport::Impl {
    QObject* uiContext;
    TransportLimits limits;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<httplib::Server> server;
    std::thread listener;
    int boundPort = 0;
    std::vector<std::weak_ptr<Shared>> stopped; // the shared state of earlier listeners
    std::shared_ptr<KnownAddresses> known = std::make_shared<KnownAddresses>();

    // Runs on a transport thread.
    static void serve(const std::shared_ptr<Shared>& shared, qint64 maxBody, const httplib::Request& req,
                      httplib::Response& res, const httplib::ContentReader* reader) {
        LanRequest request = copyRequest(req);
        // A request with neither a length nor chunked framing has no body (the library
        // would read one until the client closes).
        const bool framed = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
        if (reader && framed) {
            std::string body;
            qint64 decoded = 0;
            bool over = false;
            const bool read = (*reader)([&](const char* data, size_t length) {
                decoded += static_cast<qint64>(length);
                if (decoded > maxBody) {
                    // Counted and dropped; a body far past the limit is cut off.
                    over = true;
                    return decoded <= kDrainBytes;
                }
                body.append(data, length);
                return true;
            });
            if (over || (!read && res.status == 413)) {
                answerAndClose(res, unreadable(413));
                return;
            }
            if (!read) {
                answerAndClose(res, unreadable(400));
                return;
            }
            request.body = QByteArray(body.data(), static_cast<qsizetype>(body.size()));
        }

        auto pending = std::make_shared<Pending>();
        {
            std::lock_guard lock(shared->mutex);
            QObject* context = shared->context.data();
            if (shared->stopped || !context) {
                pending->state.store(kCut, std::memory_order_relaxed);
            } else {
                shared->inbox.push_back({pending, std::move(request)});
                shared->queued.store(true, std::memory_order_release);
                // One event takes every request queued until it runs.
                if (!shared->drainPosted) {
                    shared->drainPosted = QMetaObject::invokeMethod(
                        context, [shared] { drain(shared); }, Qt::QueuedConnection);
                    if (!shared->drainPosted) {
                        shared->inbox.pop_back();
                        pending->state.store(kCut, std::memory_order_relaxed);
                    }
                }
            }
        }
        sleepWhileWaiting(pending->state);
        // An answer the handler made goes out, also when a stop came meanwhile: the tablet
        // must learn that a write it asked for was done.
        if (pending->state.load(std::memory_order_acquire) != kAnswered) {
            answerAndClose(res, stopping());
            return;
        }
        if (shared->cut.load(std::memory_order_acquire))
            answerAndClose(res, pending->response);
        else
            answer(res, pending->response);
    }
};

HttpTransport::HttpTransport(QObject* uiContext, TransportLimits limits)
    : d(std::make_unique<Impl>()) {
    d->uiContext = uiContext;
    d->limits = limits;
}

HttpTransport::~HttpTransport() {
    cutAll();
}

int HttpTransport::start(const QString& host, int port, Handler handler) {
    stop();
    auto shared = std::make_shared<Shared>();
    shared->context = d->uiContext;
    shared->handler = std::move(handler);

    const TransportLimits limits = d->limits;
    auto server = std::make_shared<GuardedServer>(limits, d->known);
    server->new_task_queue = [limits] { return new ElasticPool(limits.minThreads, limits.maxThreads); };
    server->set_payload_max_length(static_cast<size_t>(limits.maxBodyBytes));
    server->set_read_timeout(limits.readTimeoutSeconds, 0);
    server->set_write_timeout(limits.writeTimeoutSeconds, 0);
    server->set_keep_alive_timeout(limits.keepAliveSeconds);
    server->set_keep_alive_max_count(1000);
    // Headers and body go out in two writes; with Nagle's delay each answer would wait for
    // the client's delayed acknowledgement (about 40 ms).
    server->set_tcp_nodelay(true);
    // Address reuse only: the library's default also shares the port, which would let a
    // second listener bind a port in use.
    auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
    server->set_socket_options([listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
        *listening = sock;
    });

    const qint64 maxBody = limits.maxBodyBytes;
    const std::string everything = ".*";
    auto plain = [shared, maxBody](const httplib::Request& req, httplib::Response& res) {
        Impl::serve(shared, maxBody, req, res, nullptr);
    };
    auto withBody = [shared, maxBody](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
        Impl::serve(shared, maxBody, req, res, &reader);
    };
    server->Get(everything, plain);
    server->Options(everything, plain);
    server->Post(everything, withBody);
    server->Put(everything, withBody);
    server->Patch(everything, withBody);
    server->Delete(everything, withBody);
    // Every answer carries the protective headers, the transport's own refusals included.
    server->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { setSecurityHeaders(res); });
    // An error answer without a body is the library's own (a request it could not parse, an
    // address too long, a method it does not know): the JSON error form, and the connection
    // closed after it, since the rest of such a request may still be on its way.
    server->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.has_header("Content-Type"))
            return httplib::Server::HandlerResponse::Unhandled;
        answerAndClose(res, res.status == 414 ? errorResponse(414, QStringLiteral("URI_TOO_LONG"),
                                                              QStringLiteral("That request's address is too long."))
                                              : unreadable(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        answerAndClose(res, errorResponse(internalError()));
    });

    int bound = 0;
    errno = 0;
    if (port == 0) {
        bound = server->bind_to_any_port(host.toStdString());
    } else {
        bound = server->bind_to_port(host.toStdString(), port) ? port : -1;
    }
    if (bound <= 0) {
        const int error = errno;
        const QString reason = error ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("unknown error");
        throw TransportError(QStringLiteral("Could not listen on %1 port %2: %3").arg(host).arg(port).arg(reason));
    }
    // The library listens with a queue of 5 connections; tablets connecting together would
    // wait for retries. A second listen() on the bound socket widens it.
    ::listen(*listening, SOMAXCONN);
    d->shared = shared;
    d->server = server;
    d->boundPort = bound;
    d->listener = std::thread([server] { server->listen_after_bind(); });
    // stop() only reaches a listener that has begun to run.
    while (!server->is_running())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return bound;
}

void HttpTransport::cutAll() {
    stop();
    // Runs on the UI loop, which alone starts and ends the serving of a request; the
    // requests begun before earlier stops are cut too.
    for (const std::weak_ptr<Shared>& earlier : std::exchange(d->stopped, {})) {
        if (const std::shared_ptr<Shared> shared = earlier.lock()) {
            for (Pending* pending : std::exchange(shared->serving, {}))
                wake(*pending, kCut);
        }
    }
}

void HttpTransport::stop() {
    if (!d->server)
        return;
    // Runs on the UI loop, which alone starts and ends the serving of a request. Requests
    // begun stay in serving and are answered by their handlers.
    std::vector<Inbound> queued;
    {
        std::lock_guard lock(d->shared->mutex);
        d->shared->stopped = true;
        d->shared->cut.store(true, std::memory_order_release);
        queued.swap(d->shared->inbox);
    }
    for (Inbound& inbound : queued)
        wake(*inbound.pending, kCut);
    d->server->stop();
    // The listener thread ends once its connections have; it is joined elsewhere so the
    // UI loop never waits for a transport thread.
    std::thread([server = std::move(d->server), listener = std::move(d->listener)]() mutable {
        listener.join();
    }).detach();
    // Kept to be cut by cutAll while requests begun are still being served.
    std::erase_if(d->stopped, [](const std::weak_ptr<Shared>& earlier) { return earlier.expired(); });
    d->stopped.push_back(std::exchange(d->shared, {}));
    d->boundPort = 0;
}

void HttpTransport::addKnownAddress(const QString& address) {
    if (!address.isEmpty())
        d->known->add(address.toStdString());
}

int HttpTransport::port() const {
    return d->boundPort;
}

} // namespace qv::lan
