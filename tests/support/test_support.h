#pragma once

// What every test needs: a temporary folder, the test-mode known folders, a pinned time
// zone, and waiting on asynchronous work with a time limit.

#include <QCoroTask>
#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QTimer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qv::async {
template <typename T> class OwnedTask;
} // namespace qv::async

namespace qv::test {

// Puts QStandardPaths into test mode and empties its folders, so a test never touches
// the real per-user folders.
void useTestPaths();

// Sets TZ for this process and applies it at once (tzset). Returns the previous value.
QByteArray pinTimeZone(const QByteArray& tz);

// Restores a time zone taken from pinTimeZone when it goes out of scope.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const QByteArray& tz)
        : m_previous(pinTimeZone(tz)) {}
    ~TimeZoneScope() { pinTimeZone(m_previous); }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    QByteArray m_previous;
};

// A temporary folder removed with its contents at the end of the test.
class TempFolder {
public:
    TempFolder();
    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

// Declared before a fixture's database, so destroyed after it: the closed database has
// posted the results of its last jobs to the UI loop, and this hands them to the coroutines
// still waiting for them (a last-seen write a timer started, say), which then end. Without
// it a test whose last function leaves such a wait ends the program with their frames held.
class LateResultsHandedOver {
public:
    LateResultsHandedOver() = default;
    ~LateResultsHandedOver();
    LateResultsHandedOver(const LateResultsHandedOver&) = delete;
    LateResultsHandedOver& operator=(const LateResultsHandedOver&) = delete;
};

// Runs `cut` (ending an operation's owner) just before the n-th queued call made from then
// on reaches the application object, counting from 1. The database hands each job's result
// to the UI loop as such a call, so with n = 1, 2, … an operation is cut at each of its waits
// on the database in turn: after that job has run, before its caller resumes.
class CutBeforeResult : public QObject {
public:
    CutBeforeResult(int n, std::function<void()> cut);
    ~CutBeforeResult() override;
    // Whether the n-th call came and `cut` ran.
    bool cut() const { return m_done; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int m_left;
    std::function<void()> m_cut;
    bool m_done = false;
};

// Thrown when waited-on work did not finish within its time limit.
class WaitTimeout : public std::runtime_error {
public:
    WaitTimeout()
        : std::runtime_error("timed out waiting for asynchronous work") {}
};

namespace detail {

template <typename T> struct WaitState {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
};

template <typename T> QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<WaitState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}

template <typename T> void spin(const std::shared_ptr<WaitState<T>>& state, int timeoutMs) {
    if (!state->done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &state->loop, &QEventLoop::quit);
        timer.start(timeoutMs);
        state->loop.exec();
    }
    if (!state->done)
        throw WaitTimeout();
    if (state->error)
        std::rethrow_exception(state->error);
}

} // namespace detail

// Call these qualified (qv::test::waitFor): QCoro has a waitFor of its own that argument-
// dependent lookup would also find.

// Runs the event loop until the task finishes (its result or its exception) or the time
// limit passes (WaitTimeout). The limit only ends a wait that would hang: it is generous, so
// that a machine other work keeps busy never fails a step that was merely slow.
template <typename T> T waitFor(QCoro::Task<T> task, int timeoutMs = 60000) {
    auto state = std::make_shared<detail::WaitState<T>>();
    detail::drive<T>(std::move(task), state);
    detail::spin(state, timeoutMs);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

// The same for an operation that stops with its owner.
template <typename T> T waitFor(async::OwnedTask<T> task, int timeoutMs = 60000) {
    return waitFor(QCoro::Task<T>(std::move(task)), timeoutMs);
}

// The same for a QFuture.
template <typename T> T waitFor(QFuture<T> future, int timeoutMs = 60000) {
    QFutureWatcher<T> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished()) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!future.isFinished())
        throw WaitTimeout();
    if constexpr (std::is_void_v<T>)
        future.waitForFinished(); // rethrows a stored exception
    else
        return future.result(); // rethrows a stored exception
}

} // namespace qv::test
