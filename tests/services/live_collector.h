#pragma once

// What the live-view tests share: a subscriber that keeps what a view delivers, and a way
// to let every queued database job and its notice come through.

#include "clinic_fixture.h"
#include "services/live_view.h"
#include "support/gates.h"

#include <QCoreApplication>
#include <QObject>
#include <QStringList>

namespace qv::test {

// Collects what a view delivers.
template <typename T> struct Collector : QObject {
    QList<T> values;
    QStringList errors;
    void attach(services::LiveView<T>& view) {
        view.subscribe(
            this, [this](const T& v) { values << v; }, [this](const QString& e) { errors << e; });
    }
};

// Lets the worker finish everything queued so far and the UI loop take its results, then
// waits until nothing waits on the worker or the pool: a view's read that notices started
// (its rows opened on the pool, its later jobs) has then delivered, however slow the machine.
// A check after it that something did not happen looks once everything that could have made
// it happen has run.
inline void settle(ClinicFixture& f) {
    for (int i = 0; i < 3; ++i) {
        qv::test::waitFor(f.db.count(f.db.users()));
        QCoreApplication::processEvents();
    }
    if (!qv::test::waitForQuiet(f.db))
        QTest::qFail("the database's worker and the pool did not go quiet", __FILE__, __LINE__);
}

} // namespace qv::test
