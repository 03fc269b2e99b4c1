#include "support/fake_cloud.h"

#include "qv/build_info.h"

#include <httplib.h>

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QMap>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

QByteArray randomBytes(int size) {
    QByteArray bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        const quint32 word = QRandomGenerator::system()->generate();
        bytes.append(reinterpret_cast<const char*>(&word), std::min<qsizetype>(4, size - bytes.size()));
    }
    return bytes;
}

QString randomHex(int bytes) {
    return QString::fromLatin1(randomBytes(bytes).toHex());
}

// Shuts down accepted connections of the server on localPort: the one from remotePort, or
// every one when remotePort is 0. The client then sees the connection closed without a
// byte of an answer, and a server thread waiting on it wakes at once. Sockets are found
// among this process's descriptors by their two ends; shutdown leaves the descriptor itself
// to the server, which closes it.
void shutDownConnections(int localPort, int remotePort) {
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& entry : entries) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        struct stat info {};
        if (!ok || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != localPort || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        if (remotePort == 0 || ntohs(peer.sin_port) == remotePort)
            ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace

bool RecordedRequest::hasHeader(const QByteArray& name) const {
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
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return bytes;
}

struct FakeCloud::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;

    QList<RecordedRequest> requests;
    std::map<Key, std::deque<CloudAnswer>> onceAnswers;
    std::map<Key, CloudHandler> handlers;
    std::map<Key, CloudAnswer> answers;
    std::map<Key, CloudFault> faults;

    // Onboarding.
    QMap<QString, QJsonObject> clinicsByEmail;
    int clinicCount = 0;
    QByteArray dataKey;
    QByteArray indexKey;
    QString deviceToken;
    QJsonObject whatsapp{{"enabled", false}, {"senderNumber", QJsonValue::Null}, {"reminders", false}};

    // Sync.
    QJsonArray store;
    std::map<std::pair<QString, QString>, SyncOutcome> outcomes;
    std::deque<QJsonObject> pullPages;

    // Claims.
    QStringList held;

    // Waits for the given time or until the server stops; true when it stopped.
    bool waitOrStop(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
        return wake.wait_for(lock, wait, [this] { return stopping; });
    }

    void serve(const httplib::Request& req, httplib::Response& res);
    CloudAnswer defaultAnswer(const RecordedRequest& request); // with the mutex held
    CloudAnswer pushChanges(const RecordedRequest& request);
    CloudAnswer pullPage(const RecordedRequest& request);
};

void FakeCloud::State::serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request;
    request.method = QByteArray::fromStdString(req.method);
    request.path = QByteArray::fromStdString(req.path);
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
    CloudFault fault;
    {
        std::lock_guard lock(mutex);
        requests.append(request);
        if (auto once = onceAnswers.find(key); once != onceAnswers.end() && !once->second.empty()) {
            chosen = once->second.front();
            once->second.pop_front();
        } else if (auto h = handlers.find(key); h != handlers.end()) {
            handler = h->second;
        } else if (auto a = answers.find(key); a != answers.end()) {
            chosen = a->second;
        } else {
            chosen = defaultAnswer(request);
        }
        if (auto f = faults.find(key); f != faults.end())
            fault = f->second;
    }
    if (!chosen)
        chosen = handler(request);

    std::unique_lock lock(mutex);
    switch (fault.kind) {
    case CloudFault::Kind::Drop:
        shutDownConnections(req.local_port, req.remote_port);
        res.status = 500;
        return;
    case CloudFault::Kind::Delay:
        if (waitOrStop(lock, fault.wait)) {
            shutDownConnections(req.local_port, req.remote_port);
            return;
        }
        break;
    case CloudFault::Kind::Trickle: {
        lock.unlock();
        res.status = chosen->status;
        auto body = std::make_shared<QByteArray>(chosen->body);
        const auto wait = fault.wait;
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
    res.status = chosen->status;
    if (!chosen->body.isEmpty() || !chosen->contentType.isEmpty())
        res.set_content(chosen->body.toStdString(), chosen->contentType.toStdString());
}

CloudAnswer FakeCloud::State::defaultAnswer(const RecordedRequest& request) {
    const QByteArray& method = request.method;
    const QByteArray& path = request.path;
    const QJsonObject body = request.json();
    auto ok = [](const QJsonObject& object) { return CloudAnswer::json(object); };

    if (method == "POST" && path == "/register") {
        ++clinicCount;
        const QJsonObject clinic{{"tenantId", QStringLiteral("tenant-%1").arg(randomHex(6))},
                                 {"clinicName", body.value("clinicName").toString()},
                                 {"clinicCode", QStringLiteral("QV%1").arg(1000 + clinicCount)}};
        clinicsByEmail.insert(body.value("superAdminEmail").toString(), clinic);
        return ok({{"tenantId", clinic.value("tenantId")}, {"clinicCode", clinic.value("clinicCode")}});
    }
    if (method == "POST" && path == "/rejoin") {
        const auto found = clinicsByEmail.constFind(body.value("superAdminEmail").toString());
        if (found == clinicsByEmail.constEnd())
            return CloudAnswer::json(
                QJsonObject{{"error", "NOT_FOUND"}, {"message", "No clinic is set up with that email."}}, 404);
        return ok(*found);
    }
    if (method == "POST" && path == "/verify")
        return ok({});
    if (method == "POST" && path == "/activate") {
        dataKey = randomBytes(32);
        indexKey = randomBytes(32);
        deviceToken = QStringLiteral("dt-") + randomHex(16);
        return ok({{"fieldKeys", QJsonObject{{"data", QString::fromLatin1(dataKey.toBase64())},
                                             {"index", QString::fromLatin1(indexKey.toBase64())}}},
                   {"deviceToken", deviceToken},
                   {"rootSecret", QString::fromLatin1(randomBytes(32).toBase64())}});
    }
    if (method == "POST" && path == "/heartbeat") {
        const QString token = deviceToken.isEmpty() ? body.value("deviceToken").toString() : deviceToken;
        return ok({{"deviceToken", token}, {"passwordResets", QJsonArray{}}});
    }
    if (method == "POST" && path == "/pairing/codes") {
        const qint64 expiresAt = QDateTime::currentMSecsSinceEpoch() + 10 * 60 * 1000;
        return ok({{"code", QString::number(100000 + QRandomGenerator::global()->bounded(900000))},
                   {"expiresAt", expiresAt}});
    }
    if (method == "GET" && path == "/pairing/devices")
        return ok({{"devices", QJsonArray{}}});
    if (path == "/clinic/whatsapp" && method == "GET")
        return ok(whatsapp);
    if (path == "/clinic/whatsapp" && method == "PUT") {
        for (auto it = body.begin(); it != body.end(); ++it)
            whatsapp.insert(it.key(), it.value());
        return ok(whatsapp);
    }
    if (method == "POST" && path == "/clinic/whatsapp/test")
        return ok({});
    if (method == "POST" && path == "/password/reset/email")
        return ok({{"sentTo", "o***@clinic.example"}});
    if (method == "POST" && path == "/password/reset/claim")
        return ok({{"username", "reception"}});
    if (method == "POST" && path == "/clinic/delete/options")
        return ok({{"backupOffered", true}});
    if (method == "POST" && path == "/clinic/delete/email")
        return ok({{"sentTo", "o***@clinic.example"}});
    auto archive = [] {
        return QJsonObject{{"archive", QJsonObject{{"blob", QString::fromLatin1(randomBytes(48).toBase64())}}},
                           {"filename", "clinic archive.zip"}};
    };
    if (method == "POST" && path == "/clinic/archive")
        return ok(archive());
    if (method == "POST" && path == "/clinic/delete")
        return ok(body.value("keepBackup").toBool() ? archive() : QJsonObject{});
    if (method == "POST" && path == "/sync")
        return pushChanges(request);
    if (method == "GET" && path == "/sync")
        return pullPage(request);
    if (method == "GET" && path == "/sync/summary") {
        QJsonObject counts;
        for (const auto& change : store) {
            const QString entity = change.toObject().value("entity").toString();
            counts.insert(entity, counts.value(entity).toInteger() + 1);
        }
        return ok({{"head", static_cast<qint64>(store.size())}, {"total", store.size()}, {"counts", counts}});
    }
    if (method == "GET" && path == "/health")
        return ok({{"status", "ok"}});
    if (method == "GET" && path == "/downloads.json") {
        const QJsonObject file{{"name", QStringLiteral("Quorvanta-Setup-%1.exe").arg(QString::fromUtf8(kAppVersion))},
                               {"sizeBytes", downloadBody().size()}};
        return CloudAnswer::json(QJsonArray{QJsonObject{{"app", "doctor"}, {"platform", "windows"}, {"file", file}}});
    }
    if (method == "GET" && path.startsWith("/download/"))
        return {200, downloadBody(), "application/octet-stream"};
    if (method == "POST" && path == "/billing/claim") {
        if (held.contains(body.value("visitId").toString()))
            return CloudAnswer::json(
                QJsonObject{{"error", "CLAIMED"},
                            {"message", "Another counter is already dispensing for this patient."}},
                409);
        return ok({{"ok", true}});
    }
    if (method == "POST" && path == "/billing/release")
        return ok({{"ok", true}});
    if (method == "GET" && path == "/billing/claims")
        return ok({{"held", QJsonArray::fromStringList(held)}});
    return {404, {}, {}};
}

CloudAnswer FakeCloud::State::pushChanges(const RecordedRequest& request) {
    const QJsonValue changes = request.json().value("changes");
    if (!changes.isArray())
        return CloudAnswer::json(QJsonObject{{"error", "BAD_REQUEST"}, {"message", "changes must be a list"}}, 400);
    QJsonArray results;
    for (const auto& value : changes.toArray()) {
        QJsonObject change = value.toObject();
        const QString entity = change.value("entity").toString();
        const QString id = change.value("id").toString();
        QJsonObject outcome{{"entity", entity}, {"id", id}};
        const auto scripted = outcomes.find({entity, id});
        if (scripted == outcomes.end()) {
            change.insert("seq", static_cast<qint64>(store.size() + 1));
            store.append(change);
            outcome.insert("result", "APPLIED");
        } else {
            outcome.insert("result", scripted->second.result);
            if (!scripted->second.message.isEmpty())
                outcome.insert("message", scripted->second.message);
        }
        results.append(outcome);
    }
    return CloudAnswer::json(QJsonObject{{"outcomes", results}});
}

CloudAnswer FakeCloud::State::pullPage(const RecordedRequest& request) {
    if (!pullPages.empty()) {
        const QJsonObject page = pullPages.front();
        pullPages.pop_front();
        return CloudAnswer::json(page);
    }
    bool sinceOk = false;
    bool limitOk = false;
    const qint64 since = request.queryValue("since").toLongLong(&sinceOk);
    const qint64 limit = request.queryValue("limit").toLongLong(&limitOk);
    if (!sinceOk || since < 0 || !limitOk || limit <= 0)
        return CloudAnswer::json(QJsonObject{{"error", "BAD_REQUEST"}, {"message", "since and limit are required"}},
                                 400);
    const qint64 head = store.size();
    QJsonArray changes;
    qint64 cursor = since;
    for (qint64 seq = since + 1; seq <= head && changes.size() < limit; ++seq) {
        changes.append(store.at(seq - 1));
        cursor = seq;
    }
    return CloudAnswer::json(
        QJsonObject{{"changes", changes}, {"head", head}, {"cursor", cursor}, {"hasMore", cursor < head}});
}

FakeCloud::FakeCloud()
    : m(std::make_unique<State>()) {
    m->server.set_keep_alive_timeout(1);
    m->server.set_read_timeout(5);
    m->server.set_payload_max_length(256u * 1024 * 1024);
    auto serve = [state = m.get()](const httplib::Request& req, httplib::Response& res) { state->serve(req, res); };
    m->server.Get(".*", serve);
    m->server.Post(".*", serve);
    m->server.Put(".*", serve);
    m->server.Delete(".*", serve);
    m->port = m->server.bind_to_any_port("127.0.0.1");
    if (m->port <= 0)
        throw std::runtime_error("the stand-in cloud could not listen on 127.0.0.1");
    m->thread = std::thread([state = m.get()] { state->server.listen_after_bind(); });
    // A stop before the accept loop runs would be missed and leave it running for ever.
    for (int waited = 0; !m->server.is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
    stop();
}

void FakeCloud::stop() {
    {
        std::lock_guard lock(m->mutex);
        if (m->stopping)
            return;
        m->stopping = true;
    }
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
    std::lock_guard lock(m->mutex);
    return m->requests;
}

QList<RecordedRequest> FakeCloud::requestsTo(const QByteArray& method, const QByteArray& path) const {
    QList<RecordedRequest> matching;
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
    m->answers[{method, path}] = std::move(reply);
}

void FakeCloud::answerOnce(const QByteArray& method, const QByteArray& path, CloudAnswer reply) {
    std::lock_guard lock(m->mutex);
    m->onceAnswers[{method, path}].push_back(std::move(reply));
}

void FakeCloud::handle(const QByteArray& method, const QByteArray& path, CloudHandler handler) {
    std::lock_guard lock(m->mutex);
    m->handlers[{method, path}] = std::move(handler);
}

void FakeCloud::fault(const QByteArray& method, const QByteArray& path, CloudFault fault) {
    std::lock_guard lock(m->mutex);
    m->faults[{method, path}] = fault;
}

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
    std::lock_guard lock(m->mutex);
    m->outcomes[{entity, id}] = std::move(outcome);
}

qint64 FakeCloud::addRemoteChange(QJsonObject change) {
    std::lock_guard lock(m->mutex);
    const qint64 seq = m->store.size() + 1;
    change.insert("seq", seq);
    m->store.append(change);
    return seq;
}

QJsonArray FakeCloud::storedChanges() const {
    std::lock_guard lock(m->mutex);
    return m->store;
}

qint64 FakeCloud::head() const {
    std::lock_guard lock(m->mutex);
    return m->store.size();
}

void FakeCloud::queuePullPage(QJsonObject page) {
    std::lock_guard lock(m->mutex);
    m->pullPages.push_back(std::move(page));
}

void FakeCloud::holdVisit(const QString& visitId) {
    std::lock_guard lock(m->mutex);
    if (!m->held.contains(visitId))
        m->held.append(visitId);
}

void FakeCloud::releaseVisit(const QString& visitId) {
    std::lock_guard lock(m->mutex);
    m->held.removeAll(visitId);
}

} // namespace qv::test
