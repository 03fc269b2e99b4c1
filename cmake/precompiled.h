// Headers parsed once per library or test group and reused by every file in it: the Qt
// modules a target can see (found through its own include path) and the coroutine headers.
// Code still includes what it uses; this only saves the compiler from parsing them again.
#pragma once

#include <QtCore>
#if __has_include(<QtConcurrent>)
#include <QtConcurrent>
#endif
#if __has_include(<QtNetwork>)
#include <QtNetwork>
#endif
#if __has_include(<QtGui>)
#include <QtGui>
#endif
#if __has_include(<QtWidgets>)
#include <QtWidgets>
#endif
#if __has_include(<QtTest>)
#include <QtTest>
#endif
#if __has_include(<QCoroTask>)
#include <QCoroTask>
#endif
#if __has_include(<QCoroFuture>)
#include <QCoroFuture>
#endif

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>
