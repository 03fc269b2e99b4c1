#pragma once

// Coroutine helpers that need widgets: starting work when a widget is first shown, and the
// owner of an operation that lasts while a widget stays in its window.

#include "async/owned_task.h"

#include <QPointer>

#include <functional>

class QWidget;

namespace qv::ui {

// Runs start when the widget is first shown, not when it is made, so that a screen made
// ahead of time loads nothing until it appears; later shows run nothing.
void qvOnFirstShow(QWidget* widget, std::function<void()> start);

// An owner for an operation of a page or dialog: alive while the widget exists and lies in a
// page or dialog of its navigator (see QvStillShown), as found at each check.
async::Owner whileShown(QWidget* widget);

// A pointer to a page or dialog that, as a parameter of an owned operation, makes the page
// its owner while it is shown: async::OwnedTask<void> save(ui::Shown<Screen> self, ...).
// Made from a QPointer or a plain pointer; read as a QPointer.
template <typename T> class Shown : public QPointer<T> {
public:
    Shown(const QPointer<T>& pointer)
        : QPointer<T>(pointer) {}
    Shown(T* pointer)
        : QPointer<T>(pointer) {}
    friend async::Owner ownerOf(const Shown& shown) { return whileShown(shown.data()); }
};

} // namespace qv::ui
