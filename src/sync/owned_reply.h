#pragma once

// Owning and awaiting a network reply without deleting anything that is still at work: a
// reply can be finished by an abort from a timer or from a slot of one of its own signals,
// and whatever resumes then must not delete the reply, the timer or anything its callers own
// while those calls are on the stack. A reply can also go with its manager (an owner that
// aborts its calls and then drops its manager); its waiter then resumes all the same and
// finds it gone.

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <utility>

namespace qv::sync {

// Owns a reply and lets it go with deleteLater(), never with delete; get() is null once the
// reply went with its manager.
class OwnedReply {
public:
    explicit OwnedReply(QNetworkReply* reply)
        : m_reply(reply) {}
    ~OwnedReply() {
        if (m_reply)
            m_reply->deleteLater();
    }
    OwnedReply(const OwnedReply&) = delete;
    OwnedReply& operator=(const OwnedReply&) = delete;

    QNetworkReply* get() const { return m_reply.data(); }
    QNetworkReply* operator->() const { return m_reply.data(); }
    explicit operator bool() const { return !m_reply.isNull(); }

private:
    QPointer<QNetworkReply> m_reply;
};

// co_await ReplyFinished{reply}: waits until the reply has finished, or went before it did,
// and resumes on a later turn of the event loop, never inside the call that finished it. The
// awaiting frame may then delete its timers, and its callers whatever they own, with none of
// it on the stack; it checks that the reply is still there before reading it.
struct ReplyFinished {
    QNetworkReply* reply;

    bool await_ready() const { return reply == nullptr || reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) const {
        auto resumed = std::make_shared<bool>(false);
        const auto resumeLater = [handle, resumed] {
            if (std::exchange(*resumed, true))
                return;
            QTimer::singleShot(0, [handle] { handle.resume(); });
        };
        // Plain connections and a flag of their own: Qt 6.4 can free a single-shot
        // connection's functor before it calls it.
        QObject::connect(reply, &QNetworkReply::finished, reply, resumeLater);
        QObject::connect(reply, &QObject::destroyed, resumeLater);
    }
    void await_resume() const noexcept {}
};

} // namespace qv::sync
