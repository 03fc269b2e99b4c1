#include "lan/cloud_claim_bridge.h"

#include "domain/error_log.h"
#include "lan/logging.h"

#include "sync/cloud_request.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace qv::lan {

namespace {

QByteArray relayBody(const QString& visitId) {
    const QJsonObject body{{QStringLiteral("visitId"), visitId}, {QStringLiteral("relay"), true}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// The visit ids of a 200 answer's `held` list; entries that are not texts are skipped, and
// anything but a JSON object gives none.
QSet<QString> heldIn(const sync::CloudReply& reply) {
    QSet<QString> held;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    if (!document.isObject())
        return held;
    for (const QJsonValue entry : document.object().value(QStringLiteral("held")).toArray()) {
        if (entry.isString())
            held.insert(entry.toString());
    }
    return held;
}

// The relay headers for the acting user, or none when this computer has no cloud device
// token (then nothing is sent). A reader that fails counts as no token.
QCoro::Task<std::optional<sync::HeaderList>> relayHeaders(std::function<QCoro::Task<std::optional<QString>>()> reader,
                                                          QString tenantId, QString actorUserId) {
    std::optional<QString> token;
    try {
        if (reader)
            token = co_await reader();
    } catch (...) {
        token.reset();
    }
    if (!token || token->isEmpty())
        co_return std::nullopt;
    co_return sync::HeaderList{{"content-type", "application/json"},
                               {"x-tenant-id", tenantId.toUtf8()},
                               {"x-device-token", token->toUtf8()},
                               {"x-actor-user-id", actorUserId.toUtf8()}};
}

} // namespace

// One fetch of the held list and the queue reads waiting for it.
struct CloudClaimBridge::Fetch {
    bool done = false;
    QSet<QString> result;
    std::vector<std::coroutine_handle<>> waiters;

    // A plain pointer: the waiting coroutine keeps the fetch alive, and g++ 12 may destroy
    // a temporary awaiter twice.
    struct Join {
        Fetch* fetch;
        bool await_ready() const noexcept { return fetch->done; }
        void await_suspend(std::coroutine_handle<> handle) const { fetch->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
};

CloudClaimBridge::CloudClaimBridge(CloudClaimBridgeInputs inputs)
    : m_inputs(std::move(inputs))
    , m_network(std::make_unique<QNetworkAccessManager>())
    , m_lastFetch(-m_inputs.refreshMs) {
    // Cloud calls are bounded by the deadline alone; Qt's own transfer time-out stays off.
    m_network->setTransferTimeout(0);
}

CloudClaimBridge::~CloudClaimBridge() {
    m_life.end();
    // Queue reads waiting for a fetch that will never report resume to nothing.
    // Resumed from the event loop, not from inside this destructor.
    if (const std::shared_ptr<Fetch> running = std::exchange(m_inFlight, nullptr)) {
        running->done = true;
        std::vector<std::coroutine_handle<>> waiters = std::exchange(running->waiters, {});
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [waiters] {
                for (std::coroutine_handle<> waiter : waiters)
                    waiter.resume();
            },
            Qt::QueuedConnection);
    }
    // Replies that went with the network manager would never report, and their calls would
    // wait for ever: ended here, each call resumes and unwinds as cut.
    for (QNetworkReply* reply : m_network->findChildren<QNetworkReply*>())
        reply->abort();
}

async::OwnedTask<sync::CloudReply> CloudClaimBridge::send(QByteArray method, QString path, sync::HeaderList headers,
                                                          std::optional<QByteArray> body) {
    sync::CloudRequest request;
    request.method = std::move(method);
    request.url = QUrl(m_inputs.base + path);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeout = m_inputs.deadline;
    ++m_calls;
    try {
        QCoro::Task<sync::CloudReply> sending = sync::sendCloudRequest(*m_network, std::move(request));
        sync::CloudReply reply = co_await sending;
        --m_calls;
        co_return reply;
    } catch (...) {
        --m_calls;
        throw;
    }
}

async::OwnedTask<bool> CloudClaimBridge::claim(QString visitId, QString actorUserId) {
    const std::optional<sync::HeaderList> headers =
        co_await relayHeaders(m_inputs.deviceToken, m_inputs.tenantId, actorUserId);
    if (!headers)
        co_return true;
    try {
        const sync::CloudReply reply =
            co_await send("POST", QStringLiteral("/billing/claim"), *headers, relayBody(visitId));
        if (reply.status == 409) {
            // Held elsewhere: hidden from this computer's queue at once, without a new fetch.
            m_held.insert(visitId);
            m_lastFetch = m_inputs.now();
            co_return false;
        }
    } catch (const std::exception& error) {
        qCInfo(lcLan).noquote() << "The cloud did not take the claim of" << visitId << "-" << error.what();
    }
    co_return true;
}

async::OwnedTask<void> CloudClaimBridge::release(QString visitId, QString actorUserId) {
    try {
        const std::optional<sync::HeaderList> headers =
            co_await relayHeaders(m_inputs.deviceToken, m_inputs.tenantId, actorUserId);
        if (!headers)
            co_return;
        co_await send("POST", QStringLiteral("/billing/release"), *headers, relayBody(visitId));
    } catch (...) {
        // The cloud lets a claim lapse on its own; a lost release changes nothing here.
        qCInfo(lcLan).noquote() << "A claim's release did not reach the cloud:"
                                << domain::errorText(std::current_exception());
    }
}

async::OwnedTask<QSet<QString>> CloudClaimBridge::heldElsewhere(QString actorUserId) {
    // Copies: QCoro's Task moves from any non-const lvalue given to co_return, and the
    // list and a shared fetch's result must stay for the next reader.
    if (m_inputs.now() - m_lastFetch < m_inputs.refreshMs)
        co_return QSet<QString>(m_held);
    if (m_inFlight) {
        const std::shared_ptr<Fetch> running = m_inFlight;
        co_await Fetch::Join{running.get()};
        co_return QSet<QString>(running->result);
    }
    const auto mine = std::make_shared<Fetch>();
    m_inFlight = mine;
    // A cut fetch leaves the waiters to the destructor, which has resumed them already.
    mine->result = co_await fetch(std::move(actorUserId));
    m_inFlight.reset();
    mine->done = true;
    for (std::coroutine_handle<> waiter : std::exchange(mine->waiters, {}))
        waiter.resume();
    co_return QSet<QString>(mine->result);
}

async::OwnedTask<QSet<QString>> CloudClaimBridge::fetch(QString actorUserId) {
    const std::optional<sync::HeaderList> headers =
        co_await relayHeaders(m_inputs.deviceToken, m_inputs.tenantId, actorUserId);
    if (!headers) {
        m_held.clear();
        co_return QSet<QString>();
    }
    QSet<QString> held;
    try {
        const sync::CloudReply reply = co_await send("GET", QStringLiteral("/billing/claims"), *headers, std::nullopt);
        if (reply.status == 200)
            held = heldIn(reply);
    } catch (const std::exception& error) {
        qCInfo(lcLan).noquote() << "The cloud's list of claimed visits could not be read -" << error.what();
    }
    m_held = held;
    m_lastFetch = m_inputs.now();
    co_return held;
}

} // namespace qv::lan
