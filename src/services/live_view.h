#pragma once

// LiveView<T>: a read that is run again whenever the database reports that one of its
// tables changed, and whose results go to one subscriber. Every
// watched reader of the clinic services returns one (the queue, the awaiting-billing
// count, patient records, follow-ups).
//
// How it behaves:
// - Nothing is read before subscribe(). subscribe() runs the read once at once; after
//   that, a change notice of the database that names one of the view's tables queues one
//   more read.
// - Reads run strictly one at a time. A notice that arrives while a read runs or waits
//   queues one read after it; the notices that arrive while that read is still queued
//   join it. So no notice is lost: after the last notice a complete fresh read always
//   starts and its result is delivered, and a burst of writes costs one or two reads
//   instead of one each (each read is as costly as the clinic is large).
// - Each result goes to onValue. A read that throws goes to onError with the error's
//   message (what()), and the view goes on with the next notice.
// - One subscriber per view; a second subscribe() throws std::logic_error. Each watch
//   call of a reader makes a new view.
// - The view ends when the subscriber (a QObject) is destroyed, when end() is called, or
//   when the view itself is destroyed, at any moment, also while a read is in flight: the
//   read then finishes on its own and its result is dropped; nothing is delivered late
//   and nothing freed is touched.
// - The callbacks run on the UI loop. They may end or destroy the view; they must not
//   throw.
//
// The view is a QObject owned by the caller (a std::unique_ptr, or a QObject parent such
// as the subscriber itself). The database must outlive it. The read is a plain function
// (not a coroutine lambda) that calls a coroutine taking its arguments by value:
//
//     auto view = services::watchQueue(db, keys, doctorId, day);
//     view->subscribe(screen, [screen](const QList<QueueRow>& rows) { screen->show(rows); },
//                     [screen](const QString& message) { screen->showError(message); });
//
// db::WatchedSelect does not fit here: it merges the notices that arrive during a read.

#include "async/owned_task.h"
#include "db/database.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv::services {

// The notice queue and the subscriber's lifetime, shared by every LiveView<T>.
class LiveViewBase : public QObject {
public:
    ~LiveViewBase() override;

    // Whether a subscriber is attached and the view has not ended.
    bool isActive() const { return m_subscribed && !m_ended; }
    // Ends the view: no further read starts and nothing more is delivered.
    void end();

protected:
    LiveViewBase(db::ClinicDatabase& db, QSet<QString> tables, QObject* parent);

    // Throws std::logic_error unless this is the first subscriber and not null.
    void checkSubscriber(QObject* subscriber) const;
    // Attaches the subscriber and starts the first read.
    void attach(QObject* subscriber);
    // Whether a finished read may still be delivered.
    bool deliverable() const { return isActive() && m_subscriber; }
    // Runs the read once and delivers its result or its error (when still deliverable). Stops
    // unresumed when the view goes while the read waits.
    virtual async::OwnedTask<void> readOnce() = 0;

private:
    void onTablesChanged(const QSet<QString>& changed);
    void kick();
    async::OwnedTask<void> pump();

    db::ClinicDatabase& m_db;
    QSet<QString> m_tables;
    QPointer<QObject> m_subscriber;
    QMetaObject::Connection m_notices;
    QMetaObject::Connection m_subscriberGone;
    qint64 m_pending = 0;
    bool m_running = false;
    bool m_subscribed = false;
    bool m_ended = false;
};

template <typename T> class LiveView final : public LiveViewBase {
public:
    using Read = std::function<QCoro::Task<T>()>;
    using OnValue = std::function<void(const T&)>;
    using OnError = std::function<void(const QString&)>;

    // tables: SQL table names whose change notices lead to a fresh read.
    LiveView(db::ClinicDatabase& db, QSet<QString> tables, Read read, QObject* parent = nullptr)
        : LiveViewBase(db, std::move(tables), parent)
        , m_read(std::move(read)) {}

    // Attaches the one subscriber and starts reading. The callbacks are dropped when the
    // subscriber is destroyed. Throws std::logic_error on a second call.
    void subscribe(QObject* subscriber, OnValue onValue, OnError onError) {
        checkSubscriber(subscriber);
        m_onValue = std::move(onValue);
        m_onError = std::move(onError);
        attach(subscriber);
    }

protected:
    async::OwnedTask<void> readOnce() override {
        std::optional<T> value;
        QString failure;
        try {
            value.emplace(co_await m_read());
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("The view could not be read.");
        }
        if (!deliverable())
            co_return;
        if (value) {
            if (m_onValue)
                m_onValue(*value);
        } else if (m_onError) {
            m_onError(failure);
        }
    }

private:
    Read m_read;
    OnValue m_onValue;
    OnError m_onError;
};

// A view of `read` over the given tables (SQL names), not yet subscribed.
template <typename T>
std::unique_ptr<LiveView<T>> makeLiveView(db::ClinicDatabase& db, QSet<QString> tables,
                                          std::function<QCoro::Task<T>()> read) {
    return std::make_unique<LiveView<T>>(db, std::move(tables), std::move(read));
}

} // namespace qv::services
