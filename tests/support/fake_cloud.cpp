/*
 * Runs an HTTP server on a loopback port inside the test process and answers requests from scripts
 * or from an in-memory cloud service. A request passes through State::serve, which records it,
 * picks an answer by method and path, and then applies the fault set for that endpoint. Test
 * threads and server threads meet in State: its mutex guards the recordings and scripts, and one
 * condition variable ends the waits. The constructor returns once the accept loop runs, and stop()
 * has to wake the waiting threads before it joins the server's thread.
 */
#include "support/fake_cloud.h"

#include "qv/build_info.h"
#include "tools/local_cloud/cloud_service.h"

#include <httplib.h>

#include <QDir>
#include <QJsonDocument>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qv::test {

namespace {

using Key = std::pair<QByteArray, QByteArray>; // method, path

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Shuts down accepted connections of the server on localPort: the one from remotePort, or
// every one when remotePort is 0. The client then sees the connection closed without a
// byte of an answer, and a server thread waiting on it wakes at once. Sockets are found
// among this process's descriptors by their two ends; shutdown leaves the descriptor itself
// to the server, which closes it.
void shutDownConnections(int localPort, int remotePort) {
    // The entries here are links to names such as socket:[123], which are not paths on disk; QDir
    // lists such links only when System is asked for.
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& entry : entries) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        struct stat info {};
        // A descriptor may be gone by now, such as the one that was open to read this directory,
        // so fstat failing just skips the entry.
        if (!ok || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        // The server's own end has localPort as its local port. A client socket in this same
        // process has it as the peer port and so is left alone. The listening socket shares the
        // local port but has no peer, so getpeername fails and it is skipped too.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != localPort || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        if (remotePort == 0 || ntohs(peer.sin_port) == remotePort)
            ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace

bool RecordedRequest::hasHeader(const QByteArray& name) const {
    // State::serve stores header names in lower case, so only the name asked for needs converting.
    const QByteArray lower = name.toLower();
    for (const auto& header : headers)
        if (header.first == lower)
            return true;
    return false;
}

QByteArray RecordedRequest::header(const QByteArray& name) const {
    const QByteArray lower = name.toLower();
    for (const auto& header : headers)
        if (header.first == lower)
            return header.second;
    return {};
}

QJsonObject RecordedRequest::json() const {
    return QJsonDocument::fromJson(body).object();
}

QString RecordedRequest::queryValue(const QString& key) const {
    // Only percent sequences are decoded: a "+" in the query stays a plus sign.
    return QUrlQuery(QString::fromUtf8(query)).queryItemValue(key, QUrl::FullyDecoded);
}

CloudAnswer CloudAnswer::json(const QJsonObject& object, int status) {
    return {status, compact(object), "application/json; charset=utf-8"};
}

CloudAnswer CloudAnswer::json(const QJsonArray& array, int status) {
    return {status, QJsonDocument(array).toJson(QJsonDocument::Compact), "application/json; charset=utf-8"};
}

QByteArray FakeCloud::downloadBody() {
    QByteArray bytes(64 * 1024, '\0');
    // A fixed pattern, so that separate calls give equal bytes to compare: byte 0 is 7, byte 1 is
    // 38, byte 9 is 286 & 0xff = 30. As 31 is odd, 256 bytes in a row are all different, which
    // makes a shifted or lost piece show up.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return bytes;
}

struct FakeCloud::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    // Guards the fields below it except service, which is called without it. It is not recursive,
    // so code that holds it must not call a method that locks it again.
    mutable std::mutex mutex;
    // Shared by delayed, trickled and held requests, so wake it with notify_all: notify_one could
    // reach a thread whose condition has not changed.
    std::condition_variable wake;
    bool stopping = false;
    // Stays true once set; reset() does not clear it.
    bool heldReleased = false;

    QList<RecordedRequest> requests;
    // A queue that has been used up stays in the map empty, so a lookup must check for that as
    // well.
    std::map<Key, std::deque<CloudAnswer>> onceAnswers;
    std::map<Key, CloudHandler> handlers;
    std::map<Key, CloudAnswer> answers;
    std::map<Key, CloudFault> faults;

    // The endpoints themselves, as the local cloud answers them but open to any caller.
    std::unique_ptr<cloud::CloudService> service;
    // What the last /activate issued.
    QByteArray dataKey;
    QByteArray indexKey;
    QString deviceToken;
    // GET /sync answers these first.
    std::deque<QJsonObject> pullPages;

    // Waits for the given time or until the server stops; true when it stopped.
    bool waitOrStop(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
        // The lock is given up while waiting and held again on return. Only stopping ends the wait
        // early, so a notice from releaseHeld does not shorten a delay.
        return wake.wait_for(lock, wait, [this] { return stopping; });
    }

    void serve(const httplib::Request& req, httplib::Response& res);
    CloudAnswer defaultAnswer(const RecordedRequest& request); // without the mutex held
};

void FakeCloud::State::serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request;
    request.method = QByteArray::fromStdString(req.method);
    request.path = QByteArray::fromStdString(req.path);
    // The path comes without the query, so the raw text is cut from the target:
    // "/sync?since=5&limit=10" gives the query "since=5&limit=10".
    const auto mark = req.target.find('?');
    if (mark != std::string::npos)
        request.query = QByteArray::fromStdString(req.target.substr(mark + 1));
    for (const auto& [name, value] : req.headers) {
        // httplib adds the peer's address as a header of its own.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
            continue;
        request.headers.append({QByteArray::fromStdString(name).toLower(), QByteArray::fromStdString(value)});
    }
    request.body = QByteArray::fromStdString(req.body);

    const Key key{request.method, request.path};
    CloudHandler handler;
    std::optional<CloudAnswer> chosen;
    bool byDefault = false;
    CloudFault fault;
    {
        // The choice is made under the lock but run after it: a handler may call back into
        // FakeCloud, and defaultAnswer locks the mutex itself, so either would deadlock here.
        // Copies of the handler and the fault keep this request unaffected by scripts changed
        // meanwhile.
        std::lock_guard lock(mutex);
        // Recorded before any answer or fault, so dropped and still held requests also show up in
        // requests().
        requests.append(request);
        if (auto once = onceAnswers.find(key); once != onceAnswers.end() && !once->second.empty()) {
            chosen = once->second.front();
            once->second.pop_front();
        } else if (auto h = handlers.find(key); h != handlers.end()) {
            handler = h->second;
        } else if (auto a = answers.find(key); a != answers.end()) {
            chosen = a->second;
        } else {
            byDefault = true;
        }
        if (auto f = faults.find(key); f != faults.end())
            fault = f->second;
    }
    // The answer is worked out before the fault is applied. A push to /sync under a Drop fault
    // therefore still reaches the store, although the client never hears of it.
    if (byDefault)
        chosen = defaultAnswer(request);
    else if (!chosen)
        chosen = handler(request);

    std::unique_lock lock(mutex);
    switch (fault.kind) {
    case CloudFault::Kind::Drop:
        // Both ports are given so that only this request's connection is cut and other clients
        // stay connected.
        shutDownConnections(req.local_port, req.remote_port);
        res.status = 500;
        return;
    case CloudFault::Kind::Delay:
        if (waitOrStop(lock, fault.wait)) {
            shutDownConnections(req.local_port, req.remote_port);
            return;
        }
        break;
    case CloudFault::Kind::Held:
        // No time limit: only releaseHeld or stop ends this wait. Stopping is tested first
        // afterwards, so when both have happened the connection is closed unanswered.
        wake.wait(lock, [this] { return stopping || heldReleased; });
        if (stopping) {
            shutDownConnections(req.local_port, req.remote_port);
            return;
        }
        break;
    case CloudFault::Kind::Trickle: {
        // The provider below runs after serve has returned and takes the mutex itself, so the lock
        // must not be kept.
        lock.unlock();
        res.status = chosen->status;
        // Shared with the provider, because chosen is gone by the time the bytes are sent.
        auto body = std::make_shared<QByteArray>(chosen->body);
        const auto wait = fault.wait;
        // httplib calls this again with the next offset until the full size is written. One byte
        // goes out per call, so a 3-byte body at 100 ms takes about 300 ms. Returning false breaks
        // the answer off when the server stops.
        res.set_content_provider(static_cast<size_t>(body->size()), chosen->contentType.toStdString(),
                                 [this, body, wait](size_t offset, size_t, httplib::DataSink& sink) {
                                     std::unique_lock inner(mutex);
                                     if (waitOrStop(inner, wait))
                                         return false;
                                     inner.unlock();
                                     return sink.write(body->constData() + offset, 1);
                                 });
        return;
    }
    case CloudFault::Kind::None:
        break;
    }
    lock.unlock();
    // An answer with neither body nor content type goes out with its status alone; an empty body
    // with a content type still sends that header.
    res.status = chosen->status;
    if (!chosen->body.isEmpty() || !chosen->contentType.isEmpty())
        res.set_content(chosen->body.toStdString(), chosen->contentType.toStdString());
}

CloudAnswer FakeCloud::State::defaultAnswer(const RecordedRequest& request) {
    // A queued page is used up by one request and replaces the service's answer entirely; the
    // stored changes are not consulted.
    if (request.method == "GET" && request.path == "/sync") {
        std::lock_guard lock(mutex);
        if (!pullPages.empty()) {
            const QJsonObject page = pullPages.front();
            pullPages.pop_front();
            return CloudAnswer::json(page);
        }
    }
    cloud::CloudRequest asked;
    asked.method = request.method;
    asked.path = request.path;
    asked.query = request.query;
    asked.headers = request.headers;
    asked.body = request.body;
    const cloud::CloudReply reply = service->handle(asked);
    // Keys are noted only when the service itself issued them. A scripted /activate answer does
    // not pass through here, so the issued values stay as they were.
    if (request.method == "POST" && request.path == "/activate" && reply.status == 200) {
        const QJsonObject issued = QJsonDocument::fromJson(reply.body).object();
        const QJsonObject keys = issued.value("fieldKeys").toObject();
        std::lock_guard lock(mutex);
        dataKey = QByteArray::fromBase64(keys.value("data").toString().toLatin1());
        indexKey = QByteArray::fromBase64(keys.value("index").toString().toLatin1());
        deviceToken = issued.value("deviceToken").toString();
    }
    return {reply.status, reply.body, reply.contentType};
}

FakeCloud::FakeCloud()
    : m(std::make_unique<State>()) {
    cloud::CloudOptions options;
    options.strictness = cloud::Strictness::Open;
    // Pushes of many sealed rows run large; the stand-in takes whatever the client sends.
    options.maxBody = 256 * 1024 * 1024;
    const QString installer = QStringLiteral("Quorvanta-Setup-%1.exe").arg(QString::fromUtf8(kAppVersion));
    const QJsonObject file{{"name", installer}, {"sizeBytes", downloadBody().size()}};
    options.downloadsList =
        QJsonDocument(QJsonArray{QJsonObject{{"app", "doctor"}, {"platform", "windows"}, {"file", file}}})
            .toJson(QJsonDocument::Compact);
    // The same name and bytes as in the list above, so that the advertised name and size match
    // what the download gives.
    options.downloadFiles.insert(installer, downloadBody());
    m->service = std::make_unique<cloud::CloudService>(QString(), cloud::CodeSink{}, std::move(options));
    m->server.set_keep_alive_timeout(1);
    m->server.set_read_timeout(5);
    // httplib checks the size before the service sees the body, so this limit has to be raised
    // along with maxBody.
    m->server.set_payload_max_length(256u * 1024 * 1024);
    // Captures the State pointer, which stays valid because the destructor stops the server before
    // State is freed. The pattern matches any path, leaving unknown endpoints to the service; only
    // the four methods below have a route.
    auto serve = [state = m.get()](const httplib::Request& req, httplib::Response& res) { state->serve(req, res); };
    m->server.Get(".*", serve);
    m->server.Post(".*", serve);
    m->server.Put(".*", serve);
    m->server.Delete(".*", serve);
    // Bound before the thread starts, so the port is known and a failure can throw while there is
    // no thread to join.
    m->port = m->server.bind_to_any_port("127.0.0.1");
    if (m->port <= 0)
        throw std::runtime_error("the stand-in cloud could not listen on 127.0.0.1");
    // Set when the accept loop returns, so that the wait below also ends if listening fails at
    // once. Shared, as both the thread and the constructor use it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    m->thread = std::thread([state = m.get(), ended] {
        state->server.listen_after_bind();
        *ended = true;
    });
    // httplib's stop() does nothing before the accept loop runs, so a cloud stopped at once
    // would never stop: wait for the loop.
    while (!m->server.is_running() && !*ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
    stop();
}

void FakeCloud::stop() {
    {
        // Set under the mutex so that a thread between testing stopping and going to sleep cannot
        // miss the notice.
        std::lock_guard lock(m->mutex);
        if (m->stopping)
            return;
        m->stopping = true;
    }
    // Must come before the join: httplib waits for its worker threads, and one asleep in a delay
    // or a hold would keep it from finishing.
    m->wake.notify_all();
    m->server.stop();
    // Wakes the server threads that wait for a kept-alive connection's next request.
    shutDownConnections(m->port, 0);
    if (m->thread.joinable())
        m->thread.join();
}

QString FakeCloud::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m->port);
}

int FakeCloud::port() const {
    return m->port;
}

QList<RecordedRequest> FakeCloud::requests() const {
    // Returns a copy, so the caller can go through it while more requests arrive.
    std::lock_guard lock(m->mutex);
    return m->requests;
}

QList<RecordedRequest> FakeCloud::requestsTo(const QByteArray& method, const QByteArray& path) const {
    QList<RecordedRequest> matching;
    // requests() takes the lock and gives a copy, so this method must not hold the mutex itself.
    for (const auto& request : requests())
        if (request.method == method && request.path == path)
            matching.append(request);
    return matching;
}

std::optional<RecordedRequest> FakeCloud::lastRequest(const QByteArray& method, const QByteArray& path) const {
    const auto matching = requestsTo(method, path);
    if (matching.isEmpty())
        return std::nullopt;
    return matching.last();
}

void FakeCloud::clearRequests() {
    std::lock_guard lock(m->mutex);
    m->requests.clear();
}

void FakeCloud::answer(const QByteArray& method, const QByteArray& path, CloudAnswer reply) {
    std::lock_guard lock(m->mutex);
    // Replaces an earlier fixed answer and stays until reset(); a handler or a queued one-off
    // answer goes before it.
    m->answers[{method, path}] = std::move(reply);
}

void FakeCloud::answerOnce(const QByteArray& method, const QByteArray& path, CloudAnswer reply) {
    std::lock_guard lock(m->mutex);
    // Adds to the queue: two calls serve the next two requests in that order, and then the lasting
    // scripts apply again.
    m->onceAnswers[{method, path}].push_back(std::move(reply));
}

void FakeCloud::handle(const QByteArray& method, const QByteArray& path, CloudHandler handler) {
    std::lock_guard lock(m->mutex);
    m->handlers[{method, path}] = std::move(handler);
}

void FakeCloud::fault(const QByteArray& method, const QByteArray& path, CloudFault fault) {
    std::lock_guard lock(m->mutex);
    // Lasts for every later request to the endpoint until replaced or reset; a request already
    // being served keeps the fault it read.
    m->faults[{method, path}] = fault;
}

void FakeCloud::releaseHeld() {
    {
        std::lock_guard lock(m->mutex);
        m->heldReleased = true;
    }
    m->wake.notify_all();
}

// Leaves the recorded requests, queued pull pages and the service's stored data as they are.
void FakeCloud::reset(const QByteArray& method, const QByteArray& path) {
    std::lock_guard lock(m->mutex);
    const Key key{method, path};
    m->onceAnswers.erase(key);
    m->handlers.erase(key);
    m->answers.erase(key);
    m->faults.erase(key);
}

QByteArray FakeCloud::issuedDataKey() const {
    std::lock_guard lock(m->mutex);
    return m->dataKey;
}

QByteArray FakeCloud::issuedIndexKey() const {
    std::lock_guard lock(m->mutex);
    return m->indexKey;
}

QString FakeCloud::issuedDeviceToken() const {
    std::lock_guard lock(m->mutex);
    return m->deviceToken;
}

void FakeCloud::scriptOutcome(const QString& entity, const QString& id, SyncOutcome outcome) {
    // Goes to the service, so it has no effect on a POST /sync that a script answers.
    m->service->setPushOutcome(entity, id, {outcome.result, outcome.message});
}

qint64 FakeCloud::addRemoteChange(QJsonObject change) {
    return m->service->addChange(std::move(change));
}

QJsonArray FakeCloud::storedChanges() const {
    return m->service->changes();
}

qint64 FakeCloud::head() const {
    return m->service->head();
}

void FakeCloud::queuePullPage(QJsonObject page) {
    std::lock_guard lock(m->mutex);
    m->pullPages.push_back(std::move(page));
}

void FakeCloud::holdVisit(const QString& visitId) {
    m->service->holdVisit(visitId);
}

void FakeCloud::releaseVisit(const QString& visitId) {
    m->service->releaseVisit(visitId);
}

} // namespace qv::test
