#pragma once

// Starting a coroutine without waiting for it: from a click, a timer or a signal.

#include <QCoroTask>

#include <exception>
#include <functional>

namespace qv::async {

template <typename T> class OwnedTask;

using ErrorHandler = std::function<void(std::exception_ptr)>;

// Starts the task and returns at its first wait. Every exception the task throws reaches
// onError (never the event loop, which would end the program); without onError it is logged
// as a warning. A task cut because its owner went (RequestCut) ends in silence: onError
// usually speaks to that owner.
void start(QCoro::Task<void> task, ErrorHandler onError = nullptr);
void start(OwnedTask<void> task, ErrorHandler onError = nullptr);

} // namespace qv::async
