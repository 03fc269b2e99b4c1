#pragma once

// What the onboarding and pairing screen tests share: a fake clock and a navigator made again
// for each test function, requests that answer a fixed time later, and children found by name.

#include "async/scheduler.h"
#include "screens/onboarding_page.h"
#include "ui/form_inputs.h"
#include "ui/navigator.h"

#include <QCoroTask>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <stdexcept>

namespace qv::test {

inline constexpr qint64 kReplyMs = 100;

// The cloud refusing what was typed, and a failure of the way there, as a host tells them.
inline screens::StepFailure refusal(const QString& sentence) {
    return {sentence, screens::StepFailure::Kind::entry};
}
inline screens::StepFailure wayFailure(const QString& sentence) {
    return {sentence, screens::StepFailure::Kind::way};
}

// A request's answer kReplyMs later on the fake clock; a throwing one fails then instead.
inline QCoro::Task<std::optional<screens::StepFailure>>
answerLater(async::FakeScheduler* scheduler, std::optional<screens::StepFailure> answer, bool throws) {
    co_await scheduler->delay(kReplyMs);
    if (throws)
        throw std::runtime_error("the request went wrong");
    co_return answer;
}

// The fields of the window marked as refused (an error on the form field, or its edit flagged
// "error"), by the edit's name.
inline QStringList markedFields(const QWidget* window) {
    QStringList marked;
    for (const ui::QvField* field : window->findChildren<ui::QvField*>())
        if (field->error())
            marked << field->edit()->objectName();
    for (const QLineEdit* edit : window->findChildren<QLineEdit*>())
        if (edit->property("error").toBool())
            marked << edit->objectName();
    marked.removeDuplicates();
    return marked;
}

// How many lines on show in the window say the sentence.
inline int timesShown(const QWidget* window, const QString& sentence) {
    int times = 0;
    for (const QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisible() && label->text().contains(sentence))
            ++times;
    return times;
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
