#pragma once

// What the onboarding and pairing screen tests share: a fake clock and a navigator made again
// for each test function, requests that answer a fixed time later, and children found by name.

#include "async/scheduler.h"
#include "ui/navigator.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <stdexcept>

namespace qv::test {

inline constexpr qint64 kReplyMs = 100;

// A request's answer kReplyMs later on the fake clock; a throwing one fails then instead.
inline QCoro::Task<std::optional<QString>> answerLater(async::FakeScheduler* scheduler, std::optional<QString> answer,
                                                       bool throws) {
    co_await scheduler->delay(kReplyMs);
    if (throws)
        throw std::runtime_error("the request went wrong");
    co_return answer;
}

// The screen's child with that object name; the test stops when there is none.
template <typename T> T* child(QWidget* screen, const char* name) {
    T* found = screen->findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr)
        qFatal("no child named %s", name);
    return found;
}

// The fake clock and the navigator a screen is shown in.
struct ScreenStage {
    std::unique_ptr<async::FakeScheduler> scheduler;
    std::unique_ptr<ui::QvNavigator> nav;

    void start() {
        scheduler = std::make_unique<async::FakeScheduler>();
        nav = std::make_unique<ui::QvNavigator>(*scheduler);
    }
    template <typename Screen> Screen* show(Screen* screen, QSize size) {
        nav->setRoot(screen);
        nav->resize(size);
        nav->show();
        return screen;
    }
    // Requests still out end now, on screens that are gone.
    void finish() {
        nav.reset();
        scheduler->advance(kReplyMs);
        scheduler.reset();
    }
};

} // namespace qv::test
