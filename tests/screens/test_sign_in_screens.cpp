// The sign-in, change-password and password-help screens over recorder callbacks that the
// test completes by hand (or fails): what each screen hands its callbacks, its enabling rules
// and texts, the steps of the reset by e-mail, Escape, and what happens when a callback
// throws or completes after its screen went away. The sign-in screen also runs once over the
// real local sign-in. Saves the pictures of every state at 1000 and 599 wide.

#include "screen_fixture.h"
#include "screens/change_password_screen.h"
#include "screens/password_help_screen.h"
#include "screens/sign_in_screen.h"
#include "services/staff_fixture.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/email_sentence.h"
#include "ui/form_inputs.h"
#include "ui/human_error.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>

#include <coroutine>
#include <stdexcept>

Q_DECLARE_METATYPE(qv::screens::PasswordHelpStep)

using namespace qv;
using namespace qv::screens;
using qv::test::NavigatorWindow;

namespace {

const qint64 kNow = QDateTime::fromString("2026-06-01T10:00:00Z", Qt::ISODate).toMSecsSinceEpoch();
constexpr qint64 kHour = 3'600'000;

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

QCoro::Task<Answer> answerNone() {
    co_return std::nullopt;
}

template <typename T = QWidget> T* child(QWidget* root, const char* name) {
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr)
        qFatal("no child named %s", name);
    return found;
}

void type(QWidget* root, const char* name, const QString& text) {
    auto* edit = child<QLineEdit>(root, name);
    edit->setText(text);
}

void settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// ---- the sign-in screen

struct SignInHost {
    Recorder<Answer> signIn;
    QStringList forgot;
    int newClinic = 0;
    SignInScreen* screen = nullptr;
    std::unique_ptr<NavigatorWindow> window;

    explicit SignInHost(std::optional<qint64> lastCaughtUpAt = std::nullopt,
                        std::optional<QString> clinicName = QStringLiteral("Sunrise Clinic"), qint64 now = kNow) {
        screen = new SignInScreen(
            [this](QString u, QString p) {
                return signIn.call({u, p});
            },
            clinicName, lastCaughtUpAt, [this](QString typed) { forgot.append(typed); }, [this] { ++newClinic; },
            [now] { return now; });
        window = std::make_unique<NavigatorWindow>(screen);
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
                      std::optional<QString> initial = QStringLiteral("asha")) {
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
        window = std::make_unique<NavigatorWindow>(screen);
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

} // namespace

class TestSignInScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        ui::qvInstallTheme(*qApp);
    }

    void signInEnabling_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("both typed") << "asha"
                                    << "secret" << true;
        QTest::newRow("username of spaces") << "   "
                                            << "secret" << false;
        QTest::newRow("empty password") << "asha"
                                        << "" << false;
        QTest::newRow("password of spaces counts") << "asha"
                                                   << "  " << true;
    }
    void signInEnabling() {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, enabled);
        SignInHost host;
        type(host.screen, "sign-in-username", username);
        type(host.screen, "sign-in-password", password);
        QCOMPARE(host.button("sign-in-submit")->isEnabled(), enabled);
        // Enter in the password field does nothing unless the button could be pressed.
        emit child<QLineEdit>(host.screen, "sign-in-password")->returnPressed();
        QCOMPARE(host.signIn.count(), enabled ? 1 : 0);
    }

    // The username goes trimmed, the password exactly as typed; while the sign-in is out the
    // button is disabled and says so, the other two buttons stay usable, and the refusal
    // lands under the password with both fields kept.
    void signInHandsOverAndShowsTheRefusal() {
        SignInHost host;
        type(host.screen, "sign-in-username", QStringLiteral("  Asha "));
        type(host.screen, "sign-in-password", QStringLiteral(" pass word "));
        host.button("sign-in-submit")->click();
        QCOMPARE(host.signIn.args, (QList<QStringList>{{"Asha", " pass word "}}));
        QVERIFY(host.screen->busy());
        QCOMPARE(host.button("sign-in-submit")->text(), QStringLiteral("Signing in…"));
        QVERIFY(!host.button("sign-in-submit")->isEnabled());
        QVERIFY(host.button("sign-in-forgot")->isEnabled());
        QVERIFY(host.button("sign-in-new-clinic")->isEnabled());
        host.button("sign-in-forgot")->click();
        host.button("sign-in-new-clinic")->click();
        QCOMPARE(host.forgot, QStringList{"Asha"});
        QCOMPARE(host.newClinic, 1);

        host.signIn.last().answer(QStringLiteral("Username or password is incorrect."));
        QVERIFY(!host.screen->busy());
        QCOMPARE(host.button("sign-in-submit")->text(), QStringLiteral("Sign in"));
        QVERIFY(host.button("sign-in-submit")->isEnabled());
        QCOMPARE(host.passwordError(), QStringLiteral("Username or password is incorrect."));
        QCOMPARE(child<QLineEdit>(host.screen, "sign-in-password")->text(), QStringLiteral(" pass word "));
        // The next try clears the message while it is out.
        host.button("sign-in-submit")->click();
        QCOMPARE(host.passwordError(), QString());
        host.signIn.last().answer(std::nullopt);
        QCOMPARE(host.screen->message(), std::nullopt);
    }

    // The username field has the focus at the start and Enter there moves to the password;
    // the change-password screen starts in the old password.
    void focusAtTheStart() {
        SignInHost host;
        auto* username = child<QLineEdit>(host.screen, "sign-in-username");
        QTRY_COMPARE(QApplication::focusWidget(), username);
        type(host.screen, "sign-in-username", QStringLiteral("asha"));
        QTest::keyClick(username, Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(host.screen, "sign-in-password"));
        QCOMPARE(host.signIn.count(), 0);
        host.window.reset();
        ChangeHost change(false);
        QTRY_COMPARE(QApplication::focusWidget(), child<QLineEdit>(change.screen, "old-password"));
    }

    void signInWarnsWhenBehind_data() {
        QTest::addColumn<std::optional<qint64>>("lastCaughtUpAt");
        QTest::addColumn<QString>("shown");
        QTest::newRow("never caught up: no warning") << std::optional<qint64>() << "";
        QTest::newRow("47 hours") << std::optional<qint64>(kNow - 47 * kHour) << "";
        QTest::newRow("48 hours") << std::optional<qint64>(kNow - 48 * kHour) << "2 days ago";
        QTest::newRow("ten and a half days") << std::optional<qint64>(kNow - 252 * kHour) << "10 days ago";
        QTest::newRow("in the future") << std::optional<qint64>(kNow + 72 * kHour) << "";
        QTest::newRow("far in the future") << std::optional<qint64>(kNow + 4000 * kHour) << "";
    }
    void signInWarnsWhenBehind() {
        QFETCH(std::optional<qint64>, lastCaughtUpAt);
        QFETCH(QString, shown);
        SignInHost host(lastCaughtUpAt);
        auto* flag = child<ui::QvFlag>(host.screen, "sign-in-behind");
        QCOMPARE(host.screen->behindFor().value_or(QString()), shown);
        QCOMPARE(flag->isVisible(), !shown.isEmpty());
        if (!shown.isEmpty()) {
            const QString text = flag->findChildren<QLabel*>().last()->text();
            QCOMPARE(text, "This computer last caught up with the clinic " + shown +
                               ". Somebody added since then, or a password changed on another computer, may not "
                               "have reached it yet.");
        }
    }

    void signInWithoutClinicNameShowsNoLine() {
        SignInHost named;
        QCOMPARE(child<QLabel>(named.screen, "sign-in-clinic")->text(), QStringLiteral("Sunrise Clinic"));
        SignInHost unnamed(std::nullopt, std::nullopt);
        QVERIFY(unnamed.screen->findChild<QLabel*>("sign-in-clinic") == nullptr);
    }

    // A callback that throws, rather than answering a sentence, still ends the wait.
    void signInThatThrowsEndsWithASentence() {
        SignInHost host;
        type(host.screen, "sign-in-username", QStringLiteral("asha"));
        type(host.screen, "sign-in-password", QStringLiteral("secret"));
        host.button("sign-in-submit")->click();
        host.signIn.last().fail();
        QVERIFY(!host.screen->busy());
        QVERIFY(host.button("sign-in-submit")->isEnabled());
        QCOMPARE(host.passwordError(),
                 ui::humanError(std::runtime_error("the disk went away"), QStringLiteral("sign in")));
    }

    // Answers that arrive after each screen was replaced touch nothing (run under ASan).
    void answersAfterTheScreenWentAwayTouchNothing() {
        {
            SignInHost host;
            type(host.screen, "sign-in-username", QStringLiteral("asha"));
            type(host.screen, "sign-in-password", QStringLiteral("secret"));
            host.button("sign-in-submit")->click();
            host.window->nav->setRoot(new QWidget);
            settle();
            host.signIn.last().answer(QStringLiteral("Username or password is incorrect."));
        }
        {
            ChangeHost host(true);
            host.fill("12345", "fresh-one", "fresh-one");
            host.save()->click();
            host.window->nav->setRoot(new QWidget);
            settle();
            host.change.last().fail();
        }
        {
            HelpHost host;
            host.toChoosing();
            type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
            type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
            host.button("help-set-password")->click();
            host.window->nav->setRoot(new QWidget);
            settle();
            host.complete.last().answer(QStringLiteral("That password could not be set. Try again."));
        }
        {
            HelpHost host;
            host.window->nav->setRoot(new QWidget);
            settle();
            host.pending.last().answer(QStringLiteral("asha"));
        }
    }

    // The callbacks that leave a screen may replace it at once, as the root does.
    void leavingCallbacksMayDeleteTheScreen() {
        {
            HelpHost host;
            host.noneHeld();
            QPointer<QWidget> screen = host.screen;
            host.onLeave = [&host] { host.window->nav->setRoot(new QWidget); };
            host.button("help-back")->click();
            QVERIFY(screen.isNull());
            QCOMPARE(host.abandons, 1);
        }
        {
            std::unique_ptr<NavigatorWindow> window;
            int cancels = 0;
            auto* screen = ChangePasswordScreen::chosenForm(
                [](QString, QString) -> QCoro::Task<Answer> { return answerNone(); }, std::nullopt,
                [&window, &cancels] {
                    ++cancels;
                    window->nav->setRoot(new QWidget);
                });
            window = std::make_unique<NavigatorWindow>(screen);
            QPointer<QWidget> guard = screen;
            child<QPushButton>(screen, "change-password-cancel")->click();
            QVERIFY(guard.isNull());
            QCOMPARE(cancels, 1);
        }
    }

    // Over the real local sign-in on a clinic file, as the root wires it.
    void signInOverLocalAuth() {
        test::StaffFixture clinic;
        clinic.account({.id = "u-doc", .username = "asha"});
        clinic.account({.id = "u-ph", .username = "ravi", .roles = "[\"PHARMACIST\"]"});
        services::LocalAuth auth(clinic.db);
        QStringList signedIn;
        auto wired = [&auth, &signedIn](QString username, QString password) -> QCoro::Task<Answer> {
            return signInVia(&auth, &signedIn, std::move(username), std::move(password));
        };
        auto* screen = new SignInScreen(wired, QStringLiteral("Sunrise Clinic"), std::nullopt, nullptr, nullptr,
                                        [] { return kNow; });
        NavigatorWindow window(screen);
        auto* submit = child<QPushButton>(screen, "sign-in-submit");

        type(screen, "sign-in-username", QStringLiteral(" ravi "));
        type(screen, "sign-in-password", test::kRightPassword);
        submit->click();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), test::kPasswordWaitMs);
        QCOMPARE(screen->message(), signInRefusalSentence(services::SignInFailure::notADoctor));

        type(screen, "sign-in-username", QStringLiteral("asha"));
        type(screen, "sign-in-password", test::kRightPassword + " ");
        submit->click();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), test::kPasswordWaitMs);
        QCOMPARE(screen->message(), signInRefusalSentence(services::SignInFailure::wrongCredentials));

        type(screen, "sign-in-password", test::kRightPassword);
        submit->click();
        QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), test::kPasswordWaitMs);
        QCOMPARE(screen->message(), std::nullopt);
        QCOMPARE(signedIn, QStringList{"u-doc"});
    }

    void changeRules_data() {
        QTest::addColumn<QString>("old");
        QTest::addColumn<QString>("fresh");
        QTest::addColumn<QString>("again");
        QTest::addColumn<QList<bool>>("met");
        QTest::addColumn<bool>("ready");
        QTest::newRow("all met") << "12345"
                                 << "fresh"
                                 << "fresh" << QList<bool>{true, true, true} << true;
        QTest::newRow("empty old password") << ""
                                            << "fresh"
                                            << "fresh" << QList<bool>{true, true, true} << false;
        QTest::newRow("four characters") << "12345"
                                         << "four"
                                         << "four" << QList<bool>{false, true, true} << false;
        QTest::newRow("empty new, empty old") << ""
                                              << ""
                                              << "" << QList<bool>{false, false, false} << false;
        QTest::newRow("empty new") << "12345"
                                   << ""
                                   << "" << QList<bool>{false, false, false} << false;
        QTest::newRow("same as given") << "12345"
                                       << "12345"
                                       << "12345" << QList<bool>{true, false, true} << false;
        QTest::newRow("entries differ") << "12345"
                                        << "fresh"
                                        << "fresh!" << QList<bool>{true, true, false} << false;
        // Nothing is trimmed: a trailing space makes a different, matching password.
        QTest::newRow("space makes it differ") << "12345"
                                               << "12345 "
                                               << "12345 " << QList<bool>{true, true, true} << true;
        QTest::newRow("repeat differs by a space") << "12345"
                                                   << "fresh"
                                                   << "fresh " << QList<bool>{true, true, false} << false;
    }
    void changeRules() {
        QFETCH(QString, old);
        QFETCH(QString, fresh);
        QFETCH(QString, again);
        QFETCH(QList<bool>, met);
        QFETCH(bool, ready);
        ChangeHost host(true);
        host.fill(old, fresh, again);
        QList<bool> shown;
        for (const PasswordRule& rule : host.screen->requirements())
            shown.append(rule.met);
        QCOMPARE(shown, met);
        const QStringList rows{"rule-length", "rule-different", "rule-match"};
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(child(host.screen, qPrintable(rows[i]))->findChild<QLabel*>()->property("met").toBool(), met[i]);
        QCOMPARE(host.save()->isEnabled(), ready);
        emit child<QLineEdit>(host.screen, "repeat-password")->returnPressed();
        QCOMPARE(host.change.count(), ready ? 1 : 0);
        if (ready)
            QCOMPARE(host.change.args.first(), (QStringList{old, fresh}));
    }

    void changeSavesAndShowsTheRefusal() {
        ChangeHost host(true);
        QCOMPARE(child<QLabel>(host.screen, "change-password-lead")->text(),
                 QStringLiteral("The password you were given is temporary. Choose your own before seeing patients — "
                                "every prescription and bill is recorded against the person who made it."));
        host.fill(" 12345", "fresh one ", "fresh one ");
        host.save()->click();
        QCOMPARE(host.change.args, (QList<QStringList>{{" 12345", "fresh one "}}));
        QCOMPARE(host.save()->text(), QStringLiteral("Saving…"));
        QVERIFY(!host.save()->isEnabled());
        auto* signOut = child<QPushButton>(host.screen, "change-password-sign-out");
        QVERIFY(signOut->isEnabled());
        host.change.last().answer(QStringLiteral("That is not your current password."));
        QCOMPARE(host.shownMessage(), QStringLiteral("That is not your current password."));
        QCOMPARE(host.save()->text(), QStringLiteral("Set my password"));
        QVERIFY(host.save()->isEnabled());
        // Editing keeps the message until the next save starts.
        type(host.screen, "old-password", QStringLiteral("54321"));
        QCOMPARE(host.shownMessage(), QStringLiteral("That is not your current password."));
        host.save()->click();
        QCOMPARE(host.shownMessage(), QString());
        host.change.last().fail();
        QVERIFY(!host.screen->busy());
        QCOMPARE(host.shownMessage(),
                 ui::humanError(std::runtime_error("the disk went away"), QStringLiteral("change your password")));
        signOut->click();
        QCOMPARE(host.signOuts, 1);
    }

    // Each use says what fits it: from the settings the page speaks of the current password
    // (not of one that was given) and sends a reset to the Users tab; after a temporary
    // password, of the one given. In the first window's size every button of the page shows
    // without scrolling, and the help is in view once Tab reaches the last of them.
    void eachUseSaysWhatFitsIt_data() {
        QTest::addColumn<bool>("forced");
        QTest::addColumn<QString>("oldLabel");
        QTest::addColumn<QString>("different");
        QTest::addColumn<QString>("way"); // the button besides "Set my password"
        QTest::newRow("from the settings") << false << "Current password"
                                           << "Different from your current password"
                                           << "change-password-cancel";
        QTest::newRow("after a temporary password") << true << "Old password"
                                                    << "Different from the one you were given"
                                                    << "change-password-sign-out";
    }
    void eachUseSaysWhatFitsIt() {
        QFETCH(bool, forced);
        QFETCH(QString, oldLabel);
        QFETCH(QString, different);
        QFETCH(QString, way);
        ChangeHost host(forced, QSize(1200, 728));
        QVERIFY(QTest::qWaitForWindowActive(host.window->window.get()));
        QVERIFY(!qv::test::savePicture(host.window->window.get(),
                                       forced ? "change-password-forced-1200x728" : "change-password-chosen-1200x728",
                                       QSize(1200, 728))
                     .isEmpty());
        QStringList labels;
        for (QLabel* label : host.screen->findChildren<QLabel*>())
            if (label->isVisible())
                labels << label->text();
        QVERIFY2(labels.contains(oldLabel), qPrintable(labels.join(" | ")));
        QCOMPARE(host.screen->requirements().at(1).label, different);
        QVERIFY2(labels.contains(different), qPrintable(labels.join(" | ")));
        const QString help = child<QLabel>(host.screen, "change-password-help")->text();
        QVERIFY2(help.contains(QStringLiteral("Users tab")) && !help.contains(QStringLiteral("Settings")),
                 qPrintable(help));
        // Seen at once, without scrolling.
        for (const QString& name : {QStringLiteral("set-password"), way})
            QVERIFY2(qv::test::wholeInView(child(host.screen, qPrintable(name))),
                     qPrintable(qv::test::cutOffBy(child(host.screen, qPrintable(name)))));
        // And reached from the keyboard: Tab from the last field comes to it.
        child<QLineEdit>(host.screen, "repeat-password")->setFocus();
        for (int i = 0; i < 6 && QApplication::focusWidget()->objectName() != way; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), way);
    }

    // Escape cancels only the chosen form, from a focused field and while saving too; the
    // forced form has no Cancel, the chosen one no "Sign in as somebody else".
    void escapeOnlyInTheChosenForm() {
        {
            ChangeHost forced(true);
            QVERIFY(forced.screen->findChild<QPushButton*>("change-password-cancel") == nullptr);
            child<QLineEdit>(forced.screen, "old-password")->setFocus();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QCOMPARE(forced.signOuts, 0);
            QCOMPARE(forced.screen->isVisible(), true);
        }
        ChangeHost chosen(false);
        QCOMPARE(child<QLabel>(chosen.screen, "change-password-lead")->text(),
                 QStringLiteral("Your current password is needed to change it."));
        QVERIFY(chosen.screen->findChild<QPushButton*>("change-password-sign-out") == nullptr);
        child<QLineEdit>(chosen.screen, "new-password")->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(chosen.cancels, 1);
        chosen.fill("12345", "fresh", "fresh");
        chosen.save()->click();
        QVERIFY(!child<QPushButton>(chosen.screen, "change-password-cancel")->isEnabled());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(chosen.cancels, 2);
    }

    void helpWithoutEmailOrAuthorisers() {
        HelpHost host(false);
        QVERIFY(host.screen->findChild<QWidget*>("help-email") == nullptr);
        QCOMPARE(host.pending.count(), 0);
        QVERIFY(child(host.screen, "help-no-authorisers")->isVisible());
        QVERIFY(child<QLabel>(host.screen, "help-clinic-id")->text().endsWith(" Quote clinic ID SUN-4821."));
        host.button("help-back")->click();
        QCOMPARE(host.backs, 1);
    }

    void helpListsTheAuthorisersInOrder() {
        HelpHost host(true, {{"Meera Iyer", "Super admin"}, {"Arjun Rao", "Doctor"}, {"Zoya Khan", std::nullopt}});
        host.noneHeld();
        QVERIFY(host.screen->findChild<QWidget*>("help-no-authorisers") == nullptr);
        QStringList names;
        for (auto* chip : child(host.screen, "help-authorisers")->findChildren<ui::QvPersonChip*>())
            names.append(chip->name());
        QCOMPARE(names, (QStringList{"Meera Iyer", "Arjun Rao", "Zoya Khan"}));
    }

    // The whole reset by e-mail: a blank username asks nothing, the code step keeps its
    // address through a failed resend, an empty code is still asked about, unequal entries
    // are caught here, a refusal keeps the step while the reset is still held, and success
    // ends at done.
    void helpStepsThroughTheReset() {
        HelpHost host(true, {}, QStringLiteral("asha"));
        QCOMPARE(host.pending.count(), 1);
        host.noneHeld();
        QCOMPARE(host.screen->step(), PasswordHelpStep::idle);
        QCOMPARE(child<QLineEdit>(host.screen, "help-username")->text(), QStringLiteral("asha"));

        type(host.screen, "help-username", QStringLiteral("   "));
        host.button("help-send")->click();
        QCOMPARE(host.shownMessage(), QStringLiteral("Type the username you sign in with."));
        QCOMPARE(host.email.count(), 0);

        type(host.screen, "help-username", QStringLiteral(" asha "));
        host.button("help-send")->click();
        QCOMPARE(host.email.args, (QList<QStringList>{{"asha"}}));
        QVERIFY(host.screen->busy());
        QCOMPARE(host.shownMessage(), QString());
        QCOMPARE(host.button("help-send")->text(), QStringLiteral("Sending…"));
        QVERIFY(!child<QLineEdit>(host.screen, "help-username")->isEnabled());
        host.email.last().answer({QStringLiteral("Vostrel did not send a code. Try again."), std::nullopt});
        QCOMPARE(host.screen->step(), PasswordHelpStep::idle);
        QCOMPARE(host.shownMessage(), QStringLiteral("Vostrel did not send a code. Try again."));

        host.button("help-send")->click();
        host.email.last().answer({std::nullopt, QStringLiteral("a•••@sunrise.in")});
        QCOMPARE(host.screen->step(), PasswordHelpStep::code);
        QCOMPARE(child<ui::QvEmailSentence>(host.screen, "help-sent-to")->sentence(),
                 QStringLiteral("A code is on its way to a•••@sunrise.in. It expires in ten minutes."));

        host.button("help-send-again")->click();
        QCOMPARE(host.email.args.last(), QStringList{"asha"});
        host.email.last().answer({QStringLiteral("This computer could not reach Vostrel. A reset by email needs the "
                                                 "internet, on this machine, once."),
                                  std::nullopt});
        QCOMPARE(host.screen->step(), PasswordHelpStep::code);
        QCOMPARE(host.screen->sentTo(), QStringLiteral("a•••@sunrise.in"));

        host.button("help-claim")->click();
        QCOMPARE(host.claim.args.last(), QStringList{""});
        QCOMPARE(host.button("help-claim")->text(), QStringLiteral("Checking…"));
        host.claim.last().answer({QStringLiteral("That code did not work."), std::nullopt});
        QCOMPARE(host.screen->step(), PasswordHelpStep::code);
        QCOMPARE(host.shownMessage(), QStringLiteral("That code did not work."));

        type(host.screen, "help-code", QStringLiteral(" 1234 "));
        host.button("help-claim")->click();
        QCOMPARE(host.claim.args.last(), QStringList{"1234"});
        host.claim.last().answer({std::nullopt, QStringLiteral("Asha")});
        QCOMPARE(host.screen->step(), PasswordHelpStep::choosing);
        QCOMPARE(child<QLabel>(host.screen, "help-choose-for")->text(),
                 QStringLiteral("Choose a new password for Asha. Nobody at Vostrel sees it — it is set on this "
                                "computer."));

        type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
        type(host.screen, "help-repeat-password", QStringLiteral("fresh-two"));
        host.button("help-set-password")->click();
        QCOMPARE(host.shownMessage(), QStringLiteral("Those two do not match."));
        QCOMPARE(host.complete.count(), 0);

        type(host.screen, "help-new-password", QStringLiteral(" abc"));
        type(host.screen, "help-repeat-password", QStringLiteral(" abc"));
        host.button("help-set-password")->click();
        QCOMPARE(host.complete.args.last(), QStringList{" abc"});
        QCOMPARE(host.button("help-set-password")->text(), QStringLiteral("Setting…"));
        host.complete.last().answer(QStringLiteral("A password needs at least five characters."));
        // The refusal asks again whether the reset is still held; it is.
        QVERIFY(host.screen->busy());
        host.pending.last().answer(QStringLiteral("asha"));
        QCOMPARE(host.screen->step(), PasswordHelpStep::choosing);
        QCOMPARE(host.shownMessage(), QStringLiteral("A password needs at least five characters."));

        type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
        type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
        host.button("help-set-password")->click();
        host.complete.last().answer(std::nullopt);
        QCOMPARE(host.screen->step(), PasswordHelpStep::done);
        QCOMPARE(child<QLabel>(host.screen, "help-done")->text(),
                 QStringLiteral("Done. Sign in as Asha with the password you just chose."));
        // The keyboard went with the step, to the one way on.
        QTRY_COMPARE(QApplication::focusWidget(), host.button("help-done-back"));
        host.button("help-done-back")->click();
        QCOMPARE(host.backs, 1);
        QCOMPARE(host.abandons, 1);
    }

    // A claim that lapsed while the password was being chosen: the refusal comes back and,
    // with no reset held any more, the screen returns to the username step.
    void helpRefusalAfterTheClaimLapsed() {
        HelpHost host;
        host.toChoosing();
        type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
        type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
        host.button("help-set-password")->click();
        host.complete.last().answer(QStringLiteral("This computer is not holding a reset open. Ask for a new code."));
        host.pending.last().answer(std::nullopt);
        QCOMPARE(host.screen->step(), PasswordHelpStep::idle);
        QVERIFY(!host.screen->busy());
        QVERIFY(child(host.screen, "help-username")->isVisible());
        QTRY_COMPARE(QApplication::focusWidget(), child(host.screen, "help-username"));
        QCOMPARE(host.shownMessage(), QStringLiteral("This computer is not holding a reset open. Ask for a new code."));
    }

    void helpResumesAHeldReset_data() {
        QTest::addColumn<std::optional<QString>>("held");
        QTest::addColumn<PasswordHelpStep>("step");
        QTest::newRow("held for another user") << std::optional<QString>("ravi") << PasswordHelpStep::choosing;
        QTest::newRow("none held, or lapsed") << std::optional<QString>() << PasswordHelpStep::idle;
        QTest::newRow("empty name") << std::optional<QString>("") << PasswordHelpStep::idle;
    }
    void helpResumesAHeldReset() {
        QFETCH(std::optional<QString>, held);
        QFETCH(PasswordHelpStep, step);
        HelpHost host(true, {}, QStringLiteral("asha"));
        host.pending.last().answer(held);
        QCOMPARE(host.screen->step(), step);
        if (step == PasswordHelpStep::choosing)
            QCOMPARE(host.screen->grantedUsername(), held);
    }

    // Escape and "Back to sign in" leave from every step, also while a request is out, and
    // let go of the reset held open.
    void helpBackAndEscapeWhileBusy() {
        HelpHost host;
        host.toChoosing();
        type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
        type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
        host.button("help-set-password")->click();
        QVERIFY(host.screen->busy());
        child<QLineEdit>(host.screen, "help-code")->setFocus();
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : host.window->window.get(),
                        Qt::Key_Escape);
        QCOMPARE(host.backs, 1);
        QCOMPARE(host.abandons, 1);
        host.button("help-back")->click();
        QCOMPARE(host.backs, 2);
        QCOMPARE(host.abandons, 2);
    }

    void helpCallbacksThatThrow() {
        HelpHost host;
        host.pending.last().fail();
        QCOMPARE(host.screen->step(), PasswordHelpStep::idle);
        host.button("help-send")->click();
        host.email.last().fail();
        QVERIFY(!host.screen->busy());
        QCOMPARE(host.shownMessage(),
                 ui::humanError(std::runtime_error("the disk went away"), QStringLiteral("email you a code")));
        host.button("help-send")->click();
        host.email.last().answer({std::nullopt, QStringLiteral("a•••@sunrise.in")});
        host.button("help-claim")->click();
        host.claim.last().fail();
        QVERIFY(!host.screen->busy());
        QCOMPARE(host.screen->step(), PasswordHelpStep::code);
        QVERIFY(!host.shownMessage().isEmpty());
        type(host.screen, "help-code", QStringLiteral("123456"));
        host.button("help-claim")->click();
        host.claim.last().answer({std::nullopt, QStringLiteral("asha")});
        type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
        type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
        host.button("help-set-password")->click();
        host.complete.last().fail();
        host.pending.last().fail();
        QVERIFY(!host.screen->busy());
        QCOMPARE(host.screen->step(), PasswordHelpStep::choosing);
        QCOMPARE(host.shownMessage(),
                 ui::humanError(std::runtime_error("the disk went away"), QStringLiteral("set your password")));
    }

    void pictures() {
        for (const int width : {1000, 599}) {
            const QString w = QString::number(width);
            const QSize size(width, 900);
            {
                SignInHost host(kNow - 250 * kHour);
                type(host.screen, "sign-in-username", QStringLiteral("asha"));
                type(host.screen, "sign-in-password", QStringLiteral("wrong"));
                host.button("sign-in-submit")->click();
                qv::test::savePicture(host.window->window.get(), "sign-in-busy-" + w, size);
                host.signIn.last().answer(QStringLiteral("Username or password is incorrect."));
                qv::test::savePicture(host.window->window.get(), "sign-in-refused-" + w, size);
            }
            {
                ChangeHost forced(true);
                forced.fill("12345", "fresh", "fres");
                qv::test::savePicture(forced.window->window.get(), "change-password-forced-" + w, size);
                ChangeHost chosen(false);
                chosen.fill("12345", "fresh", "fresh");
                chosen.save()->click();
                chosen.change.last().answer(QStringLiteral("That is not your current password."));
                qv::test::savePicture(chosen.window->window.get(), "change-password-chosen-" + w, size);
            }
            {
                HelpHost host(true, {{"Meera Iyer", "Super admin"}, {"Arjun Rao", "Doctor"}});
                host.noneHeld();
                qv::test::savePicture(host.window->window.get(), "password-help-idle-" + w, QSize(width, 1200));
                host.button("help-send")->click();
                host.email.last().answer({std::nullopt, QStringLiteral("a•••@sunrise.in")});
                type(host.screen, "help-code", QStringLiteral("4821"));
                host.button("help-claim")->click();
                host.claim.last().answer({QStringLiteral("That code did not work."), std::nullopt});
                qv::test::savePicture(host.window->window.get(), "password-help-code-" + w, QSize(width, 1200));
                type(host.screen, "help-code", QStringLiteral("482193"));
                host.button("help-claim")->click();
                host.claim.last().answer({std::nullopt, QStringLiteral("asha")});
                qv::test::savePicture(host.window->window.get(), "password-help-choosing-" + w, QSize(width, 1200));
                type(host.screen, "help-new-password", QStringLiteral("fresh-one"));
                type(host.screen, "help-repeat-password", QStringLiteral("fresh-one"));
                host.button("help-set-password")->click();
                host.complete.last().answer(std::nullopt);
                qv::test::savePicture(host.window->window.get(), "password-help-done-" + w, QSize(width, 1200));
            }
            {
                HelpHost host(false);
                qv::test::savePicture(host.window->window.get(), "password-help-no-email-" + w, size);
            }
        }
    }

private:
    static QCoro::Task<Answer> signInVia(services::LocalAuth* auth, QStringList* signedIn, QString username,
                                         QString password) {
        const services::SignInResult result =
            co_await auth->signIn(std::move(username), std::move(password), domain::Permission::viewClinicalRecords);
        if (const auto* refused = std::get_if<services::SignInRefused>(&result))
            co_return services::signInRefusalSentence(refused->failure);
        signedIn->append(std::get<services::SignedIn>(result).user.id);
        co_return std::nullopt;
    }
};

QTEST_MAIN(TestSignInScreens)
#include "test_sign_in_screens.moc"
