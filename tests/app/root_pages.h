#pragma once

// Following a window through its reopenings: after the clinic is set up, joined or
// recovered, the root first shown hands over to a fresh root over a fresh composition inside
// its reopening page. Tests that drive the window by hand ask these which one is in charge.

#include "app/doctor_app.h"
#include "app/root_screen.h"
#include "app/start_pages.h"

#include <QtGlobal>

namespace qv::test {

// The root now in charge of the window: after a reopen, the one inside the reopening page.
inline app::RootScreen* rootInCharge(const app::DoctorApp& window) {
    app::RootScreen* root = window.root();
    while (root != nullptr && root->reopened() != nullptr)
        root = root->reopened();
    return root;
}

// The composition the root in charge runs on: `first` (the one the window was made over)
// until the clinic was reopened, then the reopening page's.
inline app::DoctorServices& servicesInCharge(const app::DoctorApp& window, app::DoctorServices& first) {
    app::RootScreen* inner = rootInCharge(window);
    if (inner == window.root())
        return first;
    auto* page = qobject_cast<app::ReopeningPage*>(inner->parentWidget());
    Q_ASSERT(page != nullptr && page->services() != nullptr);
    return *page->services();
}

} // namespace qv::test
