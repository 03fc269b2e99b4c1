#pragma once

// What the sign-in, change-password and password-help screen tests share: callbacks the test
// answers (or fails) by hand, each screen shown over them in an active window, and the checks
// of where a refusal leaves the keyboard.

#include "screen_fixture.h"
#include "screens/change_password_screen.h"
#include "screens/password_help_screen.h"
#include "screens/sign_in_screen.h"
#include "support/in_view.h"
#include "support/posted_turns.h"
#include "ui/form_inputs.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace qv::test::password_screens {

using namespace qv::screens;

inline const qint64 kNow = QDateTime::fromString("2026-06-01T10:00:00Z", Qt::ISODate).toMSecsSinceEpoch();
inline constexpr qint64 kHour = 3'600'000;

// One call of a callback, answered (or failed) by the test.
template <typename T> struct Pending {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiting;
    void finish() {
        done = true;
        if (std::coroutine_handle<> handle = std::exchange(waiting, {}))
            handle.resume();
    }
    void answer(T v) {
        value = std::move(v);
        finish();
    }
    void fail() {
        error = std::make_exception_ptr(std::runtime_error("the disk went away"));
        finish();
    }
    struct Await {
        Pending* pending;
        bool await_ready() const noexcept { return pending->done; }
        void await_suspend(std::coroutine_handle<> handle) const { pending->waiting = handle; }
        T await_resume() const {
            if (pending->error)
                std::rethrow_exception(pending->error);
            return *pending->value;
        }
    };
};

template <typename T> QCoro::Task<T> answerOf(std::shared_ptr<Pending<T>> pending) {
    T value = co_await typename Pending<T>::Await{pending.get()};
    co_return value;
}

// Records each call's arguments; every call waits for the test. Calls still out when the
// recorder goes are answered with an empty value, so no coroutine is left hanging.
template <typename T> struct Recorder {
    QList<QStringList> args;
    QList<std::shared_ptr<Pending<T>>> calls;
    ~Recorder() {
        for (const auto& pending : calls)
            if (!pending->done)
                pending->answer(T{});
    }
    QCoro::Task<T> call(QStringList a) {
        args.append(std::move(a));
        auto pending = std::make_shared<Pending<T>>();
        calls.append(pending);
        return answerOf(pending);
    }
    Pending<T>& last() { return *calls.last(); }
    int count() const { return static_cast<int>(calls.size()); }
};

using Answer = std::optional<QString>;

inline QCoro::Task<Answer> answerNone() {
    co_return std::nullopt;
}

template <typename T = QWidget> T* child(QWidget* root, const char* name) {
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr)
        qFatal("no child named %s", name);
    return found;
}

inline void type(QWidget* root, const char* name, const QString& text) {
    auto* edit = child<QLineEdit>(root, name);
    edit->setText(text);
}

inline void settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// The page left scrolled to its top or its bottom, as a person may leave it before acting.
inline void scrollPage(QWidget* screen, bool toBottom) {
    // What typing brought into view, two turns after it, is over first.
    QVERIFY(qv::test::runPostedTurns(2));
    QScrollBar* bar = screen->findChild<QScrollArea*>()->verticalScrollBar();
    bar->setValue(toBottom ? bar->maximum() : bar->minimum());
}

// The kit's form field around a control, or none.
inline ui::QvField* fieldAround(QWidget* control) {
    for (QWidget* up = control; up != nullptr; up = up->parentWidget())
        if (auto* field = qobject_cast<ui::QvField*>(up))
            return field;
    return nullptr;
}

// After a refusal: the keyboard on `focused`, whole in view with its label, and the sentence
// seen beside it, on the page's notice or, too far from it, on the field's own error line.
inline void checkRefusalBeside(QWidget* focused, QWidget* notice, const QString& sentence) {
    QTRY_COMPARE(QApplication::focusWidget(), focused);
    ui::QvField* field = fieldAround(focused);
    QWidget* whole = field != nullptr ? static_cast<QWidget*>(field) : focused;
    QVERIFY2(qv::test::wholeInView(whole), qPrintable(qv::test::cutOffBy(whole)));
    QVERIFY2(qv::test::wholeInView(notice) || (field != nullptr && field->message() == sentence),
             qPrintable(qv::test::cutOffBy(notice)));
}

// A refused entry typed again (a password, a code) is selected whole: the next typing
// replaces it.
inline void checkSelectedAndReplaced(QLineEdit* edit, const QString& typed) {
    QCOMPARE(edit->selectedText(), typed);
    QTest::keyClicks(QApplication::focusWidget(), "n");
    QCOMPARE(edit->text(), QStringLiteral("n"));
}

// ---- the sign-in screen

struct SignInHost {
    Recorder<Answer> signIn;
    QStringList forgot;
    int newClinic = 0;
    SignInScreen* screen = nullptr;
    std::unique_ptr<NavigatorWindow> window;

    explicit SignInHost(std::optional<qint64> lastCaughtUpAt = std::nullopt,
                        std::optional<QString> clinicName = QStringLiteral("Sunrise Clinic"), qint64 now = kNow,
                        QSize size = QSize(1280, 800)) {
        screen = new SignInScreen(
            [this](QString u, QString p) {
                return signIn.call({u, p});
            },
            clinicName, lastCaughtUpAt, [this](QString typed) { forgot.append(typed); }, [this] { ++newClinic; },
            [now] { return now; });
        window = std::make_unique<NavigatorWindow>(screen, size);
    }
    ~SignInHost() { window.reset(); }
    QPushButton* button(const char* name) { return child<QPushButton>(screen, name); }
    QString passwordError() { return child<ui::QvField>(screen, "sign-in-password-field")->message(); }
};

// ---- the change-password screen

struct ChangeHost {
    Recorder<Answer> change;
    int signOuts = 0;
    int cancels = 0;
    ChangePasswordScreen* screen = nullptr;
    std::unique_ptr<NavigatorWindow> window;

    explicit ChangeHost(bool forced, QSize size = QSize(1280, 800)) {
        ChangePassword call = [this](QString current, QString replacement) {
            return change.call({current, replacement});
        };
        screen = forced
                     ? ChangePasswordScreen::forcedForm(call, QStringLiteral("Sunrise Clinic"), [this] { ++signOuts; })
                     : ChangePasswordScreen::chosenForm(call, QStringLiteral("Sunrise Clinic"), [this] { ++cancels; });
        window = std::make_unique<NavigatorWindow>(screen, size);
    }
    ~ChangeHost() { window.reset(); }
    void fill(const QString& old, const QString& fresh, const QString& again) {
        type(screen, "old-password", old);
        type(screen, "new-password", fresh);
        type(screen, "repeat-password", again);
    }
    QPushButton* save() { return child<QPushButton>(screen, "set-password"); }
    QString shownMessage() {
        auto* line = child<QLabel>(screen, "change-password-message");
        return line->isVisible() ? line->text() : QString();
    }
};

// ---- the password-help screen

struct HelpHost {
    Recorder<ResetCodeSent> email;
    Recorder<ResetCodeClaim> claim;
    Recorder<Answer> complete;
    Recorder<Answer> pending;
    int abandons = 0;
    int backs = 0;
    std::function<void()> onLeave; // runs after counting a way back
    PasswordHelpScreen* screen = nullptr;
    std::unique_ptr<NavigatorWindow> window;

    explicit HelpHost(bool withEmail = true, QList<ResetAuthoriser> authorisers = {},
                      std::optional<QString> initial = QStringLiteral("asha"), QSize size = QSize(1280, 800)) {
        EmailResetCode emailCall;
        if (withEmail)
            emailCall = [this](QString u) { return email.call({u}); };
        screen = new PasswordHelpScreen(
            initial, emailCall, [this](QString c) { return claim.call({c}); },
            [this](QString p) { return complete.call({p}); }, [this] { return pending.call({}); },
            [this]() -> QCoro::Task<void> {
                ++abandons;
                return QCoro::Task<void>(noop());
            },
            QStringLiteral("Sunrise Clinic"), QStringLiteral("SUN-4821"), authorisers,
            [this] {
                ++backs;
                if (onLeave)
                    onLeave();
            });
        window = std::make_unique<NavigatorWindow>(screen, size);
    }
    ~HelpHost() { window.reset(); }
    static QCoro::Task<void> noop() { co_return; }
    // Answers the question asked at the start: no reset held open.
    void noneHeld() { pending.last().answer(std::nullopt); }
    QString shownMessage() {
        auto* line = child<QLabel>(screen, "help-message");
        return line->isVisible() ? line->text() : QString();
    }
    QPushButton* button(const char* name) { return child<QPushButton>(screen, name); }
    // Up to the choosing step for "asha".
    void toChoosing() {
        noneHeld();
        button("help-send")->click();
        email.last().answer({std::nullopt, QStringLiteral("a•••@sunrise.in")});
        type(screen, "help-code", QStringLiteral("123456"));
        button("help-claim")->click();
        claim.last().answer({std::nullopt, QStringLiteral("asha")});
    }
};

} // namespace qv::test::password_screens
