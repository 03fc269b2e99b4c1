#include "ui/async.h"

#include "ui/navigator.h"

#include <QEvent>
#include <QWidget>

namespace qv::ui {

namespace {

// Watches its parent for the first show, runs start then, and goes.
class FirstShow : public QObject {
public:
    FirstShow(QWidget* widget, std::function<void()> start)
        : QObject(widget)
        , m_start(std::move(start)) {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            deleteLater();
            if (const std::function<void()> start = std::exchange(m_start, nullptr))
                start();
        }
        return false;
    }

private:
    std::function<void()> m_start;
};

} // namespace

void qvOnFirstShow(QWidget* widget, std::function<void()> start) {
    new FirstShow(widget, std::move(start));
}

async::Owner whileShown(QWidget* widget) {
    // Asked at each check, not at the start: a page may start work before it is placed.
    return async::Owner([widget = QPointer<QWidget>(widget)] { return static_cast<bool>(QvStillShown(widget)); });
}

} // namespace qv::ui
