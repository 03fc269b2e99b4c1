#pragma once

// A window holding a navigator whose root page is the widget under test, so that dialogs,
// pushed pages and snack bars behave as in the application.

#include "async/scheduler.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace qv::test {

struct NavigatorHost {
    async::RealScheduler scheduler;
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    ui::QvNavigator* nav = nullptr;

    explicit NavigatorHost(QWidget* root, QSize size = QSize(1000, 700)) {
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ui::QvNavigator(scheduler, window.get());
        layout->addWidget(nav);
        nav->setRoot(root);
        window->resize(size);
        window->show();
        QApplication::processEvents();
    }
    ~NavigatorHost() {
        // The navigator's pages go first, while the scheduler still exists.
        window.reset();
    }
    NavigatorHost(const NavigatorHost&) = delete;
    NavigatorHost& operator=(const NavigatorHost&) = delete;
};

// The kit's look, once per program.
inline void installTheme() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        ui::qvInstallTheme(*app);
}

} // namespace qv::test
