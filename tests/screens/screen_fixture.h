#pragma once

// A main window with its navigator for the screen tests, and the patient operations the
// workspace hands the patient screens, run here over a real counter service.

#include "async/scheduler.h"
#include "async/start.h"
#include "screens/patient_details.h"
#include "services/patient_index.h"
#include "services/reception/counter_fixture.h"
#include "support/posted_turns.h"
#include "ui/human_error.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace qv::test {

// A window holding a navigator, shown offscreen.
struct NavigatorWindow {
    std::unique_ptr<async::FakeScheduler> scheduler = std::make_unique<async::FakeScheduler>();
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    ui::QvNavigator* nav = nullptr;

    explicit NavigatorWindow(QWidget* root, QSize size = QSize(1280, 800)) {
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ui::QvNavigator(*scheduler, window.get());
        layout->addWidget(nav);
        nav->setRoot(root);
        window->resize(size);
        window->show();
        QApplication::setActiveWindow(window.get());
        (void)QTest::qWaitForWindowExposed(window.get());
    }
    ~NavigatorWindow() {
        window.reset();
        scheduler.reset();
    }
    // The panel of the dialog on top, found by its object name.
    template <typename T = QWidget> T* find(const QString& name) const { return window->findChild<T*>(name); }
};

inline void clickAt(QWidget* widget, QPoint pos) {
    QMouseEvent press(QEvent::MouseButtonPress, pos, widget->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, pos, widget->mapToGlobal(pos), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

inline const QString kDoctor = QStringLiteral("doctor-1");
// The doctor at the clinic computer, as the workspace acts.
inline const services::AuditContext kDoctorAtDesk{kDoctor, std::nullopt};

// The workspace's save of a new patient: the counter registers it with the consent taken at
// reception; a refusal gives its sentence, any other failure the fixed one.
inline QCoro::Task<std::optional<QString>> registerVia(services::ReceptionServices* counter,
                                                       screens::PatientDetails d) {
    try {
        services::NewPatient patient{.name = d.name,
                                     .mobile = d.mobile,
                                     .gender = d.gender,
                                     .ageYears = d.ageYears,
                                     .ageMonths = d.ageMonths,
                                     .dob = d.dob,
                                     .address = d.address};
        co_await counter->patients.createPatient(kDoctorAtDesk, std::move(patient), domain::ConsentMethod::reception);
    } catch (const services::CounterError& error) {
        co_return error.message();
    } catch (...) {
        co_return QStringLiteral("That patient could not be added. Try again.");
    }
    co_return std::nullopt;
}

inline QCoro::Task<std::optional<QString>> editVia(services::ReceptionServices* counter, QString id,
                                                   screens::PatientDetails d) {
    try {
        services::PatientEdit edit{.name = d.name,
                                   .mobile = d.mobile,
                                   .gender = d.gender,
                                   .ageYears = d.ageYears,
                                   .ageMonths = d.ageMonths,
                                   .dob = d.dob,
                                   .address = d.address};
        co_await counter->patients.updatePatient(kDoctorAtDesk, std::move(id), std::move(edit));
    } catch (const services::CounterError& error) {
        co_return error.message();
    } catch (const std::exception& error) {
        co_return ui::humanError(error, QStringLiteral("save the patient"));
    }
    co_return std::nullopt;
}

inline QCoro::Task<std::optional<QString>> removeVia(services::ReceptionServices* counter, QString id) {
    try {
        co_await counter->patients.removePatient(kDoctorAtDesk, std::move(id));
    } catch (const services::CounterError& error) {
        co_return error.message();
    }
    co_return std::nullopt;
}

} // namespace qv::test

#include <coroutine>
#include <utility>

namespace qv::test {

// A door a slow callback waits at until the test opens it.
struct Gate {
    bool opened = false;
    std::coroutine_handle<> waiting;
    void open() {
        opened = true;
        if (std::coroutine_handle<> handle = std::exchange(waiting, {}))
            handle.resume();
    }
    struct Await {
        Gate* gate;
        bool await_ready() const noexcept { return gate->opened; }
        void await_suspend(std::coroutine_handle<> handle) const { gate->waiting = handle; }
        void await_resume() const noexcept {}
    };
};

inline QCoro::Task<std::optional<QString>> waitAt(Gate* gate, std::optional<QString> answer) {
    if (gate != nullptr)
        co_await Gate::Await{gate};
    co_return answer;
}

// Where a page's or dialog's result lands once it closes.
template <typename T> struct Landing {
    bool done = false;
    T value{};
};
template <typename T> QCoro::Task<void> land(QCoro::Task<T> task, std::shared_ptr<Landing<T>> landing) {
    landing->value = co_await std::move(task);
    landing->done = true;
}
template <typename T> std::shared_ptr<Landing<T>> start(QCoro::Task<T> task) {
    auto landing = std::make_shared<Landing<T>>();
    async::start(land(std::move(task), landing));
    return landing;
}

} // namespace qv::test
