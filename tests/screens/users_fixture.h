#pragma once

// The users screen over a real staff service and a temporary clinic file, shown as the root
// of a navigator with a fake scheduler, and ways to reach its dialogs and menus.

#include "async/scheduler.h"
#include "screens/user_dialogs.h"
#include "screens/users_screen.h"
#include "services/staff_fixture.h"
#include "ui/navigator.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

namespace qv::test {

// The dialog of that type the navigator shows now, or none.
template <typename Dialog> Dialog* shownDialog(QWidget* navigator) {
    for (Dialog* dialog : navigator->findChildren<Dialog*>())
        if (dialog->isVisible())
            return dialog;
    return nullptr;
}

inline QPushButton* button(QWidget* in, const QString& key) {
    return in == nullptr ? nullptr : in->findChild<QPushButton*>(key);
}

struct UsersFixture : StaffFixture {
    async::FakeScheduler scheduler;
    services::StaffService staff{db, keys, kTenant, clock, writes};
    ui::QvNavigator navigator{scheduler};
    screens::UsersScreen* screen = nullptr;
    int changed = 0;

    // The acting account, a super administrator.
    UsersFixture() {
        account({.id = "u-admin", .username = "admin", .roles = "[\"SUPER_ADMIN\"]", .name = "Asha Admin"});
    }

    // Builds the screen as the navigator's root and shows it; the first read is started.
    void show(QSize size = QSize(1200, 800)) {
        screen = new screens::UsersScreen(staff, QStringLiteral("u-admin"), [this] { ++changed; });
        navigator.setRoot(screen);
        navigator.resize(size);
        navigator.show();
    }

    QStringList menuEntries(const QString& userId) const {
        QStringList texts;
        auto* menuButton = screen->findChild<QToolButton*>(QStringLiteral("account-menu-") + userId);
        if (menuButton == nullptr || menuButton->menu() == nullptr)
            return texts;
        for (QAction* action : menuButton->menu()->actions())
            texts << action->text();
        return texts;
    }

    // Chooses a menu entry as a click on it would.
    bool choose(const QString& userId, const QString& entry) const {
        auto* menuButton = screen->findChild<QToolButton*>(QStringLiteral("account-menu-") + userId);
        if (menuButton == nullptr || menuButton->menu() == nullptr)
            return false;
        for (QAction* action : menuButton->menu()->actions()) {
            if (action->text() == entry) {
                action->trigger();
                return true;
            }
        }
        return false;
    }
};

} // namespace qv::test
