/*
 * Lets a test play the host of the consultation page. The page calls a lambda from
 * ConsultationHost, which records the arguments; for saving, signing and cancelling it also
 * returns a task that waits on a Pending's future until the test ends the promise. Host and page
 * share one list of prescription lines, so each draft or sign record copies the lines of its
 * moment. Set up the host first, then build ConsultationWindow, which asks for the callbacks once.
 * The host must outlive the window and stay at its address, because the lambdas capture its
 * pointer.
 */
#pragma once

// The consultation page in a window with its navigator, on a fake scheduler, and a host whose
// callbacks record what they are asked and wait until the test completes them (or fails
// them) by hand.

#include "async/scheduler.h"
#include "async/start.h"
#include "screens/consultation_screen.h"
#include "services/reception/counter_error.h"
#include "support/test_support.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFuture>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

namespace qv::test {

// Holds the future by value, so it lives in the coroutine while the task waits. Once resumed, the
// future has finished, so the second wait does not block: it returns or throws what the promise
// was given.
inline QCoro::Task<void> awaitVoid(QFuture<void> future) {
    co_await future;
    // QCoro hands back a void future without looking at its exception.
    future.waitForFinished();
}

// A nullopt here is a call that ended well with nothing to say; a failure is thrown out of
// co_await instead.
inline QCoro::Task<std::optional<QString>> awaitAnswer(QFuture<std::optional<QString>> future) {
    co_return co_await future;
}

// Whether a task started without waiting has finished.
struct Finished {
    bool done = false;
};
// The flag is set only on a normal end: an exception leaves at co_await and done stays false. The
// shared pointer keeps the flag alive even if the test drops its own.
inline QCoro::Task<void> noteEnd(QCoro::Task<void> task, std::shared_ptr<Finished> finished) {
    co_await std::move(task);
    finished->done = true;
}
// Turns a page's task into the void task that startTask() takes; exceptions still pass through.
inline QCoro::Task<void> ignoreResult(QCoro::Task<ui::PageResult> task) {
    co_await std::move(task);
}
// The handler ignores the exception, so a task that threw looks the same as one still waiting:
// done is false for both.
inline std::shared_ptr<Finished> startTask(QCoro::Task<void> task) {
    auto finished = std::make_shared<Finished>();
    async::start(noteEnd(std::move(task), finished), [](std::exception_ptr) {});
    return finished;
}

// A call the test completes: with nothing (or an answer), or with a failure.
template <typename T> struct Pending {
    QPromise<T> promise;
    // Marks the call as running from the start, so its future counts as in progress until
    // finish().
    Pending() { promise.start(); }
    // The exception goes in before finish(), since a finished promise accepts no more. No events
    // are run here; the call records below do that after calling it.
    void fail(const QString& message = QStringLiteral("disk I/O error")) {
        promise.setException(std::make_exception_ptr(std::runtime_error(message.toStdString())));
        promise.finish();
    }
};

struct ConsultationHost {
    struct DraftCall {
        screens::DraftValues values;
        QList<services::PrescribedLine> lines; // the shared lines at the time of the call
        // QPromise cannot be copied but QList needs copyable elements, hence the shared pointer. A
        // copy of the record completes the same call.
        std::shared_ptr<Pending<void>> pending;
        // The waiter hears of the finished future through the event loop, so events are run here
        // to give the page its turn before the test looks at it.
        void done() {
            pending->promise.finish();
            QCoreApplication::processEvents();
        }
        void fail() {
            pending->fail();
            QCoreApplication::processEvents();
        }
        // Ends the call with the service's own refusal, as a text past its bound gives.
        void refuse(const services::CounterError& refusal) {
            // The exception keeps the type CounterError, so a catch can tell it from the
            // runtime_error that fail() gives.
            pending->promise.setException(std::make_exception_ptr(refusal));
            pending->promise.finish();
            QCoreApplication::processEvents();
        }
    };
    struct SignCall {
        screens::SignValues values;
        QList<services::PrescribedLine> lines;
        std::shared_ptr<Pending<std::optional<QString>>> pending;
        // Adds a result even for nullopt, because awaitAnswer() reads one from the future.
        void answer(std::optional<QString> sentence = std::nullopt) {
            pending->promise.addResult(sentence);
            pending->promise.finish();
            QCoreApplication::processEvents();
        }
        void fail() {
            pending->fail();
            QCoreApplication::processEvents();
        }
    };

    // The window's constructor hands this same pointer to the page, so both sides see one list.
    std::shared_ptr<QList<screens::PrescriptionLine>> lines = std::make_shared<QList<screens::PrescriptionLine>>();
    QList<DraftCall> drafts;
    QList<SignCall> signs;
    int began = 0;
    QStringList numbersAsked;
    QList<services::PatientSummary> others;
    QList<services::PatientSummary> consulted;
    QStringList added;
    QList<services::PatientSummary> edited;
    // Null until the first cancel. Each further cancel replaces it, after which the earlier call
    // can no longer be completed from here.
    std::shared_ptr<Pending<void>> cancelPending;
    int cancels = 0;
    // Read once, when callbacks() runs, so set it before building the window. The throwing
    // switches below are read at each call and can change at any time.
    bool withCancel = true;
    bool beginThrows = false;
    bool consultThrows = false;
    bool addThrows = false;
    bool editThrows = false;

    QList<services::PrescribedLine> storedLines() const {
        QList<services::PrescribedLine> records;
        for (const screens::PrescriptionLine& line : *lines)
            records << line.toRecord();
        return records;
    }

    screens::ConsultationCallbacks callbacks() {
        screens::ConsultationCallbacks c;
        // Here and in the other throwing callbacks the call is recorded before the throw, so a
        // failed attempt counts too.
        c.onEditPatient = [this](const services::PatientSummary& p) {
            edited << p;
            if (editThrows)
                throw std::runtime_error("the patient is gone");
        };
        c.othersOnNumber = [this](const QString& mobile) {
            numbersAsked << mobile;
            return others;
        };
        c.onConsultOther = [this](const services::PatientSummary& p) {
            consulted << p;
            if (consultThrows)
                throw std::runtime_error("no such token");
        };
        c.onAddPatient = [this](const QString& mobile) {
            added << mobile;
            if (addThrows)
                throw std::runtime_error("the form is already open");
        };
        c.onSaveDraft = [this](screens::DraftValues values) {
            auto pending = std::make_shared<Pending<void>>();
            // The record is listed before the task is returned, so the test can complete it as
            // soon as the page has called. The list then keeps the promise alive.
            drafts << DraftCall{values, storedLines(), pending};
            return awaitVoid(pending->promise.future());
        };
        c.onSign = [this](screens::SignValues values) {
            auto pending = std::make_shared<Pending<std::optional<QString>>>();
            signs << SignCall{values, storedLines(), pending};
            return awaitAnswer(pending->promise.future());
        };
        c.onBeginConsulting = [this] {
            ++began;
            if (beginThrows)
                throw std::runtime_error("token is gone");
        };
        if (withCancel)
            c.onCancelNoShow = [this] {
                ++cancels;
                cancelPending = std::make_shared<Pending<void>>();
                return awaitVoid(cancelPending->promise.future());
            };
        return c;
    }
};

// A patient as the host opens the page for.
inline services::ConsultationPatient consultingPatient() {
    services::ConsultationPatient patient;
    patient.patientId = QStringLiteral("p-1");
    patient.name = QStringLiteral("Asha Verma");
    patient.patientCode = QStringLiteral("SUN-0042");
    patient.mobile = QStringLiteral("9876543210");
    patient.ageYears = 34;
    patient.gender = QStringLiteral("F");
    patient.said = QStringLiteral("Fever since two days");
    return patient;
}

// The page as root of a window's navigator, on its own fake scheduler.
struct ConsultationWindow {
    std::unique_ptr<async::FakeScheduler> scheduler;
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    ui::QvNavigator* nav = nullptr;
    // Becomes null by itself when the page is destroyed, so a test can check whether it is gone.
    QPointer<screens::ConsultationScreen> page;

    ConsultationWindow(screens::ConsultationValues values, ConsultationHost& host, QSize size = QSize(1280, 800),
                       qint64 now = 1'773'110'400'000 /* 2026-03-10 08:10 IST */)
        : scheduler(std::make_unique<async::FakeScheduler>(now)) {
        // Replaces any list the caller put in the values; without this, storedLines() would not
        // see the page's lines.
        values.lines = host.lines;
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ui::QvNavigator(*scheduler, window.get());
        layout->addWidget(nav);
        page = new screens::ConsultationScreen(std::move(values), host.callbacks(), *scheduler);
        nav->setRoot(page);
        window->resize(size);
        window->show();
        // Keyboard focus needs an active window: without one, setFocus() leaves
        // QApplication::focusWidget() unchanged.
        QApplication::setActiveWindow(window.get());
        (void)QTest::qWaitForWindowExposed(window.get());
        QCoreApplication::processEvents();
    }
    ~ConsultationWindow() {
        // The navigator and the page were given the scheduler by reference, so they go before it
        // does.
        window.reset();
        scheduler.reset();
    }
    // Gives null when no child has that name and type.
    template <typename T = QWidget> T* find(const QString& name) const { return window->findChild<T*>(name); }
    void advance(qint64 ms) {
        scheduler->advance(ms);
        QCoreApplication::processEvents();
    }
    // Closes the page as the host does after signing.
    void closePage() { nav->setRoot(new QWidget); }
    // Scrolls the page to its top or its foot, as the doctor may have left it.
    void scrollPage(bool toFoot) const {
        QScrollBar* bar = find<QScrollArea>(QStringLiteral("consult-scroll"))->verticalScrollBar();
        // The maximum is that of the current layout; content that grows later leaves the bar short
        // of the foot.
        bar->setValue(toFoot ? bar->maximum() : 0);
    }
};

inline screens::ConsultationValues draftValues() {
    screens::ConsultationValues values;
    values.patient = consultingPatient();
    values.visit = domain::DraftVisit();
    return values;
}

inline screens::ConsultationValues signedValues(bool paid) {
    screens::ConsultationValues values = draftValues();
    // The time is 10'400'000 ms, or 2 h 53 min 20 s, before the window's default now.
    values.visit = domain::SignedVisit(1'773'100'000'000, 60);
    values.paid = paid;
    values.diagnosis = QStringLiteral("Viral fever");
    values.suggestedAmountPaise = 50000;
    return values;
}

inline QPlainTextEdit* editor(const ConsultationWindow& w, const char* key) {
    return w.find<QPlainTextEdit>(QStringLiteral("field-") + QLatin1String(key));
}

inline QPushButton* signButton(const ConsultationWindow& w) {
    return w.find<QPushButton>(QStringLiteral("sign-button"));
}

// Keys are typed at the cursor, so text already in the field stays unless it is selected.
inline void typeInto(QWidget* field, const QString& text) {
    field->setFocus();
    QTest::keyClicks(field, text);
}

// The kit's form field holding the control: its label and its error line.
inline ui::QvField* formFieldOf(const QWidget* control) {
    // The search starts at the parent, so a control that is itself a QvField does not find itself.
    // A null control gives null.
    for (QWidget* up = control != nullptr ? control->parentWidget() : nullptr; up != nullptr; up = up->parentWidget())
        if (auto* field = qobject_cast<ui::QvField*>(up))
            return field;
    return nullptr;
}

// The panel of the dialog on top, when it is one of the page's questions.
inline QWidget* question(const ConsultationWindow& w) {
    // Several panels can carry this name at once, so hidden ones are passed over.
    for (QWidget* panel : w.window->findChildren<QWidget*>(QStringLiteral("consult-confirm")))
        if (panel->isVisible())
            return panel;
    return nullptr;
}

// Empty when no question is open.
inline QString questionTitle(const ConsultationWindow& w) {
    QWidget* panel = question(w);
    return panel ? panel->findChild<QLabel*>(QStringLiteral("consult-confirm-title"))->text() : QString();
}

// A failed QVERIFY returns from this helper only: the failure is recorded, but the calling test
// runs on.
inline void answer(const ConsultationWindow& w, const char* key) {
    QWidget* panel = question(w);
    QVERIFY(panel != nullptr);
    auto* button = panel->findChild<QPushButton*>(QLatin1String(key));
    QVERIFY(button != nullptr);
    button->click();
    QCoreApplication::processEvents();
}

inline services::PatientRecord recordFor(const QString& name) {
    services::PatientRecord record;
    // The same id as in consultingPatient(), so the record belongs to the patient on the page.
    record.summary.id = QStringLiteral("p-1");
    record.summary.name = name;
    record.summary.patientCode = QStringLiteral("SUN-0042");
    record.summary.mobile = QStringLiteral("9876543210");
    record.summary.ageYears = 34;
    record.summary.gender = QStringLiteral("F");
    record.summary.flags = {{QStringLiteral("f-1"), QStringLiteral("ALLERGY"), QStringLiteral("Penicillin"),
                             QStringLiteral("CRITICAL"), true}};
    services::VisitEntry visit;
    visit.id = QStringLiteral("v-0");
    // A little over seven days before the window's default now: 610'400'000 ms.
    visit.at = 1'772'500'000'000;
    visit.doctorUserId = QStringLiteral("u-doc");
    visit.status = QStringLiteral("SIGNED");
    visit.diagnosis = QStringLiteral("Seasonal cold");
    visit.vitals = QStringLiteral("BP 120/80");
    visit.tokenNumber = 4;
    visit.lines = {services::PrescribedLine{
        .medicine = QStringLiteral("Cetirizine 10mg"), .timing = QStringLiteral("0-0-1"), .durationDays = 5}};
    record.visits << visit;
    return record;
}

// Another patient on the same mobile number, for the family card.
inline services::PatientSummary otherOnTheNumber() {
    services::PatientSummary other;
    // Differs from the "p-1" of consultingPatient(), so a test can tell which patient a callback
    // was given.
    other.id = QStringLiteral("p-2");
    other.name = QStringLiteral("Ravi Verma");
    other.patientCode = QStringLiteral("SUN-0043");
    return other;
}

} // namespace qv::test
