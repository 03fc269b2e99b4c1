#pragma once

// Owning and awaiting a network reply without deleting anything that is still at work: a
// reply can be finished by an abort from a timer or from a slot of one of its own signals,
// and whatever resumes then must not delete the reply, the timer or anything its callers own
// while those calls are on the stack.

#include <QNetworkReply>
#include <QObject>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace qv::sync {

// Lets a reply go with deleteLater(), never with delete.
struct ReplyDeleteLater {
    void operator()(QNetworkReply* reply) const {
        if (reply != nullptr)
            reply->deleteLater();
    }
};
using OwnedReply = std::unique_ptr<QNetworkReply, ReplyDeleteLater>;

// co_await ReplyFinished{reply}: waits until the reply has finished and resumes on a later
// turn of the event loop, never inside the call that finished it. The awaiting frame may then
// delete its timers, and its callers whatever they own, with none of it on the stack.
struct ReplyFinished {
    QNetworkReply* reply;

    bool await_ready() const { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle) const {
        QObject::connect(
            reply, &QNetworkReply::finished, reply, [handle] { QTimer::singleShot(0, [handle] { handle.resume(); }); },
            Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}
};

} // namespace qv::sync
