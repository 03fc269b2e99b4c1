// The WhatsApp card and page against the stand-in cloud: what a load shows, the change a
// save sends (the token left out when blank), the clinic switch stored once through the real
// settings service, failures that send nothing, a refused test message shown as the page's
// problem, each answer shown with what puts it right, the access token kept out of every log
// line, and the gallery pages.

#include "settings_fixture.h"
#include "support/in_view.h"
#include "support/keyboard.h"
#include "support/pictures.h"
#include "ui/form_inputs.h"
#include "ui/theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

using namespace qv::screens;
using qv::test::SettingsClinic;

namespace {

using qv::test::focusedName;
using qv::test::tabTo;

// Two tests depend on parts of this value: the hint test expects its last four characters, and the
// log test searches for its middle part. Change it together with them.
const QString kToken = QStringLiteral("EAAG-secret-token-7731");

// Finds a descendant by object name and type and gives null when either doesn't match. Most
// callers use the result directly, so a renamed control crashes the test.
template <typename T = QWidget> T* find(QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
}

// The load action of the page. Exactly one half of the answer is set: the view on success, the
// error's text on failure. The arguments are taken by value because the coroutine goes on after
// its caller has returned; the client is a bare pointer and must outlive the call.
QCoro::Task<WhatsAppAnswer> loadVia(qv::sync::ApiClient* client, QString actor) {
    try {
        const QJsonObject view = co_await client->whatsapp({qv::test::kSettingsTenant, qv::test::kDeviceToken}, actor);
        co_return WhatsAppAnswer{std::nullopt, view};
    } catch (const std::exception& error) {
        // No exception gets past this point, so the page receives a refusal as text to show.
        co_return WhatsAppAnswer{QString::fromUtf8(error.what()), std::nullopt};
    }
}

// Like loadVia, but the view returned is the cloud's answer to the change. The change is held by
// value, since the request is still under way after the caller's object is gone.
QCoro::Task<WhatsAppAnswer> saveVia(qv::sync::ApiClient* client, QString actor, QJsonObject change) {
    try {
        const QJsonObject view =
            co_await client->saveWhatsapp({qv::test::kSettingsTenant, qv::test::kDeviceToken}, actor, change);
        co_return WhatsAppAnswer{std::nullopt, view};
    } catch (const std::exception& error) {
        co_return WhatsAppAnswer{QString::fromUtf8(error.what()), std::nullopt};
    }
}

// Here the value is the problem: an empty result means that the test message was accepted, the
// reverse of what an optional often says.
QCoro::Task<std::optional<QString>> testVia(qv::sync::ApiClient* client, QString actor, QString mobile) {
    try {
        co_await client->testWhatsapp({qv::test::kSettingsTenant, qv::test::kDeviceToken}, actor, mobile);
    } catch (const std::exception& error) {
        co_return QString::fromUtf8(error.what());
    }
    // Reached only when the call above didn't throw.
    co_return std::nullopt;
}

// Stores the clinic's own switch through the real settings service under the actor's name. Unlike
// the cloud calls it catches nothing, so an error goes on to whoever awaits it.
QCoro::Task<void> enabledVia(qv::services::SettingsService* settings, QString actor, bool enabled) {
    co_await settings->writeSwitches(qv::services::AuditContext{actor, std::nullopt}, {.whatsappEnabled = enabled});
}

// The cloud's view: the token only as a masked hint.
QJsonObject storedView() {
    // The view is partial: "kinds" names two kinds, one recent message has no number, and another
    // has neither number nor time. The load test uses these gaps to check what the page shows for
    // a missing value.
    return QJsonObject{{"enabled", true},
                       {"phoneNumberId", "109876543210"},
                       {"accessToken", "EAAG…7731"},
                       {"language", "en_US"},
                       {"templates", QJsonObject{{"welcome", "clinic_welcome"}, {"token", "token_booked"}}},
                       {"kinds", QJsonObject{{"welcome", true}, {"token", false}}},
                       {"verifiedName", "Asha Family Clinic"},
                       {"displayPhone", "+91 98470 12345"},
                       {"variables", QJsonObject{{"welcome", QJsonArray{"name", "clinic"}}}},
                       {"recent", QJsonArray{QJsonObject{{"status", "SENT"},
                                                         {"kind", "welcome"},
                                                         {"createdAt", 1'700'000'000'000.0},
                                                         {"toLast4", "4321"}},
                                             QJsonObject{{"status", "FAILED"},
                                                         {"kind", "token"},
                                                         {"createdAt", 1'700'000'100'000.0},
                                                         {"error", "Template not approved"}},
                                             QJsonObject{{"status", "QUEUED"}, {"kind", "reminder"}}}}};
}

struct WhatsAppPage {
    SettingsClinic clinic;
    qv::db::User admin = clinic.addUser("u1", qv::test::kSuperRoles);
    WhatsAppActions actions;
    WhatsAppSettingsScreen* page = nullptr;
    std::unique_ptr<qv::test::NavigatorWindow> window;

    WhatsAppPage() {
        actions.load = [this] { return loadVia(&clinic.client, admin.id); };
        // The change is moved into the coroutine's own parameter and so lives as long as the
        // request does.
        actions.save = [this](QJsonObject change) { return saveVia(&clinic.client, admin.id, std::move(change)); };
        actions.test = [this](QString mobile) { return testVia(&clinic.client, admin.id, std::move(mobile)); };
        actions.onEnabledChanged = [this](bool on) { return enabledVia(&clinic.settings, admin.id, on); };
        // The cloud keeps the token and answers only its hint.
        clinic.cloud.handle("PUT", "/clinic/whatsapp", [](const qv::test::RecordedRequest& request) {
            QJsonObject view = request.json();
            // A save with a blank token carries no such key. Without the check, inserting would
            // create one and the page would believe that a token is stored.
            if (view.contains("accessToken"))
                view.insert("accessToken", "EAAG…" + view.value("accessToken").toString().right(4));
            return qv::test::CloudAnswer::json(view);
        });
    }
    // The window and its page go first, while the actions and the client are still there.
    ~WhatsAppPage() { window.reset(); }
    // Returns once the load has ended, whether it succeeded or not. A timeout fails the test but
    // leaves just this method, so the caller's next lines still run.
    void open(QSize size = QSize(1280, 900)) {
        page = new WhatsAppSettingsScreen(actions);
        window = std::make_unique<qv::test::NavigatorWindow>(page, size);
        QTRY_VERIFY(!page->loading());
    }
    // Replaces the field's whole text and keeps spaces as given, which the trimming checks rely
    // on.
    void type(const QString& name, const QString& text) { find<QLineEdit>(page, name)->setText(text); }
    // Needs a save that has already reached the cloud, because the result is used without a check.
    // Wait for puts() first.
    QJsonObject lastPut() const { return clinic.cloud.lastRequest("PUT", "/clinic/whatsapp")->json(); }
    // Counts requests that arrived, not those answered. A test that needs the result also waits
    // for saving() to turn false.
    int puts() const { return clinic.cloud.requestsTo("PUT", "/clinic/whatsapp").size(); }
};

// Starts with the widget itself and climbs through its parents to the nearest scroll area. Null
// means that there is none.
QScrollArea* scrollOf(QWidget* widget) {
    for (QWidget* up = widget; up != nullptr; up = up->parentWidget())
        if (auto* scroll = qobject_cast<QScrollArea*>(up))
            return scroll;
    return nullptr;
}

void scrollTo(QScrollArea* scroll, bool bottom) {
    scroll->verticalScrollBar()->setValue(bottom ? scroll->verticalScrollBar()->maximum() : 0);
}

// Counts the clinic rows in the outbox, one for each stored change of the settings. Setting up a
// clinic may add rows too, so tests compare with a count taken beforehand and not with a fixed
// number.
int settingsWrites(SettingsClinic& clinic) {
    int writes = 0;
    for (const qv::db::OutboxData& row : qv::test::waitFor(clinic.db.select(clinic.db.outbox())))
        writes += row.entity == "clinic" ? 1 : 0;
    return writes;
}

} // namespace

// Each test makes its own WhatsAppPage or window, so no cloud answers, settings or typed text pass
// from one to the next. The usual path is to script the cloud, open the page, type or press, wait
// for the request and for saving to end, and then compare the page, the request body and the
// clinic's settings. Waiting is done with the QTRY macros, which run the event loop that the
// coroutines need to go on.
class WhatsAppSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        qv::test::useTestPaths();
        qv::ui::qvInstallTheme(*qApp);
    }

    void theCardSaysWhetherMessagingIsOnAndOpensThePage() {
        for (const bool on : {true, false}) {
            WhatsAppActions actions;
            // Opening the page starts a load, so the card needs an action even though this test
            // has no cloud. The coroutine captures nothing that could go away while it runs.
            actions.load = []() -> QCoro::Task<WhatsAppAnswer> { co_return WhatsAppAnswer{"offline", std::nullopt}; };
            auto* card = new WhatsAppCard(actions, on);
            qv::test::NavigatorWindow window(card);
            // The card's text follows the switch passed to it and not the cloud, which would
            // answer "offline" here.
            QCOMPARE(find<QLabel>(card, "whatsapp-card-status")->text(),
                     on ? QString("On. Patients get their welcome, token, the doctor’s call and their prescription "
                                  "on WhatsApp.")
                        : QString("Off. Connect your clinic’s WhatsApp Business number to message patients."));
            find<QPushButton>(card, "open-whatsapp")->click();
            // The page is pushed over the card, so one level is added and the card stays
            // underneath.
            QCOMPARE(window.nav->depth(), 1);
            QVERIFY(qobject_cast<WhatsAppSettingsScreen*>(window.nav->topPage()));
        }
    }

    void aLoadShowsTheStoredViewAndLeavesTheTokenEmpty() {
        WhatsAppPage f;
        // Has to be set before open(), because the page loads as soon as it is shown.
        f.clinic.cloud.answer("GET", "/clinic/whatsapp", qv::test::CloudAnswer::json(storedView()));
        f.open();
        auto* token = find<QLineEdit>(f.page, "wa-token");
        QCOMPARE(token->echoMode(), QLineEdit::Password);
        // The view does carry a hint, but it must not land in the field, where the next save would
        // send it as the new token.
        QVERIFY(token->text().isEmpty());
        QVERIFY(find<QAbstractButton>(f.page, "wa-enabled")->isChecked());
        QCOMPARE(find<QLineEdit>(f.page, "wa-phone-id")->text(), QString("109876543210"));
        QCOMPARE(find<QLineEdit>(f.page, "wa-language")->text(), QString("en_US"));
        QCOMPARE(find<QLineEdit>(f.page, "wa-template-welcome")->text(), QString("clinic_welcome"));
        QCOMPARE(find<QLabel>(f.page, "wa-connected")->text(),
                 QString("Connected: Asha Family Clinic · +91 98470 12345"));
        // Placeholders count from 1, so the first variable in the list becomes {{1}}.
        QCOMPARE(find<QLabel>(f.page, "wa-variables-welcome")->text(), QString("{{1}} name · {{2}} clinic"));
        // A kind the view leaves out: on, except the reminder.
        QVERIFY(find<QAbstractButton>(f.page, "wa-kind-welcome")->isChecked());
        // The view says no for this kind. The two checks after it are for kinds it doesn't
        // mention: "called" falls back to on, the reminder to off.
        QVERIFY(!find<QAbstractButton>(f.page, "wa-kind-token")->isChecked());
        QVERIFY(find<QAbstractButton>(f.page, "wa-kind-called")->isChecked());
        QVERIFY(!find<QAbstractButton>(f.page, "wa-kind-reminder")->isChecked());
        QStringList recent;
        for (QLabel* line : f.page->findChildren<QLabel*>("wa-recent-line"))
            recent << line->text();
        QCOMPARE(recent.size(), 3);
        // Each line starts with a time, which depends on the machine's zone, so just the part
        // after it is compared.
        QVERIFY(recent[0].contains(" · Welcome · ••4321 · SENT"));
        // Without a number in the message a dash takes the place of the last four digits.
        QVERIFY(recent[1].contains(" · Token · ••— · FAILED"));
        QVERIFY(recent[2].endsWith(" · Visit reminder · ••— · QUEUED"));
        QVERIFY(find<QPushButton>(f.page, "wa-save")->isEnabled());
    }

    // Opened over the settings in the first window's size, the page hands the focus from the
    // back arrow to its first control once the form shows, read or not.
    void thePageOpensOnItsFirstControl_data() {
        QTest::addColumn<bool>("read");
        QTest::newRow("settings read") << true;
        QTest::newRow("the cloud refused") << false;
    }
    void thePageOpensOnItsFirstControl() {
        QFETCH(bool, read);
        WhatsAppPage f;
        f.clinic.cloud.answer(
            "GET", "/clinic/whatsapp",
            read ? qv::test::CloudAnswer::json(storedView())
                 : qv::test::CloudAnswer::json(QJsonObject{{"message", "Only the super admin may."}}, 403));
        // A plain page comes first, so the settings page is pushed over something, and the window
        // must be active before any widget in it can hold the focus.
        qv::test::NavigatorWindow window(new QWidget, QSize(1200, 728));
        QVERIFY(QTest::qWaitForWindowActive(window.window.get()));
        auto* page = new WhatsAppSettingsScreen(f.actions);
        // Keeps the result of the push, so that the end of the test can tell whether the page was
        // closed.
        auto closed = qv::test::start(window.nav->push(page));
        QTRY_VERIFY(!page->loading());
        // The focus may be nowhere for a moment, which the empty string covers, and it can arrive
        // after loading has ended, so the comparison is repeated.
        QTRY_COMPARE(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString(),
                     QString("wa-enabled"));
        // Typing at once acts on it: Space turns messaging over.
        const bool before = find<QAbstractButton>(page, "wa-enabled")->isChecked();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(find<QAbstractButton>(page, "wa-enabled")->isChecked(), !before);
        // The space key turned the switch and didn't press the back arrow, which would have closed
        // the page.
        QVERIFY(!closed->done);
    }

    // The hint under the token shows at most its last four characters, whatever the cloud
    // answers in its place (a cloud that sent the token itself included).
    void theTokenHintShowsAtMostFourCharacters_data() {
        QTest::addColumn<QString>("answered");
        QTest::addColumn<QString>("help");
        QTest::newRow("masked") << "EAAG…7731"
                                << "Saved: ••••7731 — leave blank to keep it";
        // The same help as for the masked value: the page takes the last four characters itself
        // and doesn't rely on the cloud having masked them.
        QTest::newRow("the token itself") << kToken << "Saved: ••••7731 — leave blank to keep it";
        // With nothing but dots there are no characters to show, so the dots aren't doubled.
        QTest::newRow("dots only") << "••••"
                                   << "Saved: •••• — leave blank to keep it";
    }
    void theTokenHintShowsAtMostFourCharacters() {
        QFETCH(QString, answered);
        QFETCH(QString, help);
        WhatsAppPage f;
        QJsonObject view = storedView();
        // Replaces the hint in this copy of the view; the rest stays as stored.
        view.insert("accessToken", answered);
        f.clinic.cloud.answer("GET", "/clinic/whatsapp", qv::test::CloudAnswer::json(view));
        f.open();
        auto* field = f.page->findChild<qv::ui::QvField*>("wa-token-field");
        QVERIFY(field != nullptr);
        QTRY_COMPARE(field->message(), help);
    }

    // What "Save" sends: trimmed fields, no token when the field is blank.
    void theChangeSentOnSave_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("tokenSent");
        QTest::addColumn<QString>("languageSent");
        // Spaces around both values are dropped, so " ml " is sent as "ml".
        QTest::newRow("a new token") << "  " + kToken + " "
                                     << " ml " << true << "ml";
        QTest::newRow("blank") << ""
                               << "" << false << "en";
        // Spaces alone count as blank: no token is sent and the language falls back to "en".
        // Sending the spaces would replace a stored token with nothing usable.
        QTest::newRow("spaces only") << "    "
                                     << "  " << false << "en";
    }
    void theChangeSentOnSave() {
        QFETCH(QString, token);
        QFETCH(QString, language);
        QFETCH(bool, tokenSent);
        QFETCH(QString, languageSent);
        WhatsAppPage f;
        f.open();
        f.type("wa-phone-id", " 1098 ");
        f.type("wa-token", token);
        f.type("wa-language", language);
        f.type("wa-template-called", "  doctor_ready ");
        // One template with spaces around its name and, below, one of spaces alone. The first is
        // sent trimmed and the second is left out, so "templates" has a single entry.
        f.type("wa-template-token", "   ");
        // The reminder is the one kind that starts off, so this click makes all five true in the
        // change.
        find<QAbstractButton>(f.page, "wa-kind-reminder")->click();
        find<QPushButton>(f.page, "wa-save")->click();
        QTRY_COMPARE(f.puts(), 1);
        // The request is counted on arrival, before its answer is handled. The checks on the field
        // and the notice need the save to be over.
        QTRY_VERIFY(!f.page->saving());

        const QJsonObject sent = f.lastPut();
        QCOMPARE(sent.value("phoneNumberId").toString(), QString("1098"));
        // A missing key tells the cloud to keep its token. An empty string would be a different
        // message, so the test asks whether the key is there and not what it holds.
        QCOMPARE(sent.contains("accessToken"), tokenSent);
        // A failed QCOMPARE would print both values, the token among them. This form prints just
        // the expression.
        QVERIFY(!tokenSent || sent.value("accessToken").toString() == kToken); // never printed
        QCOMPARE(sent.value("language").toString(), languageSent);
        QCOMPARE(sent.value("templates").toObject(), (QJsonObject{{"called", "doctor_ready"}}));
        QCOMPARE(
            sent.value("kinds").toObject(),
            (QJsonObject{
                {"welcome", true}, {"token", true}, {"called", true}, {"prescription", true}, {"reminder", true}}));
        QCOMPARE(sent.value("enabled").toBool(), false);
        // Once saved, the token leaves the field, so a second save doesn't send it again.
        QVERIFY(find<QLineEdit>(f.page, "wa-token")->text().isEmpty());
        QCOMPARE(f.page->notice(), std::optional<QString>("Saved. WhatsApp messages are off."));
    }

    void aFailedLoadShowsTheReasonAndSendsNothing() {
        WhatsAppPage f;
        f.clinic.cloud.answer("GET", "/clinic/whatsapp",
                              qv::test::CloudAnswer::json(QJsonObject{{"message", "Only the super admin may."}}, 403));
        f.open();
        QVERIFY(f.page->problem().has_value());
        QCOMPARE(*f.page->problem(), QString("Only the super admin may."));
        QTRY_VERIFY(find<QLabel>(f.page, "wa-problem")->isVisible());
        auto* save = find<QPushButton>(f.page, "wa-save");
        QVERIFY(!save->isEnabled());
        // A click on a disabled button does nothing. The short wait then gives a request sent by
        // mistake time to arrive before the count.
        save->click();
        QTest::qWait(50);
        QCOMPARE(f.puts(), 0);
        // After a failed load the form shows its defaults, language "en" and messaging off. Saving
        // must stay blocked, or these defaults would replace the settings the page couldn't read.
        QCOMPARE(find<QLineEdit>(f.page, "wa-language")->text(), QString("en"));
        QVERIFY(!find<QAbstractButton>(f.page, "wa-enabled")->isChecked());
    }

    // The clinic switch follows the cloud's answer, stored once; the same value again writes
    // nothing.
    void switchingOffStoresTheClinicSettingOnce() {
        WhatsAppPage f;
        f.clinic.cloud.answer("GET", "/clinic/whatsapp", qv::test::CloudAnswer::json(storedView()));
        // The clinic's switch starts on, so turning it off is a real change. The count is taken
        // after this write and so doesn't include it.
        qv::test::waitFor(f.clinic.settings.writeSwitches(qv::services::AuditContext{f.admin.id, std::nullopt},
                                                          {.whatsappEnabled = true}));
        const int before = settingsWrites(f.clinic);
        f.open();
        // The loaded view has messaging on, so one click turns it off.
        find<QAbstractButton>(f.page, "wa-enabled")->click();
        find<QPushButton>(f.page, "wa-save")->click();
        QTRY_VERIFY(f.page->notice().has_value());
        QCOMPARE(*f.page->notice(), QString("Saved. WhatsApp messages are off."));
        // The notice is already showing, and the count is compared without waiting, so the setting
        // has to be stored before the notice appears.
        QCOMPARE(settingsWrites(f.clinic), before + 1);
        QCOMPARE(qv::test::waitFor(f.clinic.settings.read()).whatsappEnabled, false);

        // Saves again with nothing changed. The cloud is asked a second time, but the clinic's
        // switch already has the value, so no second row is written.
        find<QPushButton>(f.page, "wa-save")->click();
        QTRY_COMPARE(f.puts(), 2);
        QTRY_VERIFY(!f.page->saving());
        QCOMPARE(settingsWrites(f.clinic), before + 1);
    }

    void theSwitchFollowsTheCloudEvenWhenThePageGoesDuringTheSave() {
        WhatsAppPage f;
        f.clinic.cloud.answer("GET", "/clinic/whatsapp", qv::test::CloudAnswer::json(storedView()));
        qv::test::waitFor(f.clinic.settings.writeSwitches(qv::services::AuditContext{f.admin.id, std::nullopt},
                                                          {.whatsappEnabled = true}));
        const int before = settingsWrites(f.clinic);
        f.open();
        find<QAbstractButton>(f.page, "wa-enabled")->click();
        find<QPushButton>(f.page, "wa-save")->click();
        // Makes sure that the request is still under way when the window goes; otherwise the test
        // would check an ordinary save.
        QVERIFY(f.page->saving());
        // The window closes while the cloud is still being asked.
        f.window.reset();
        // The page is gone, but the clinic, the client and the actions live on in f, so the save
        // can finish and store the switch. If it were dropped, the cloud would say off and the
        // clinic on.
        QTRY_COMPARE(settingsWrites(f.clinic), before + 1);
        QCOMPARE(qv::test::waitFor(f.clinic.settings.read()).whatsappEnabled, false);
        QCOMPARE(f.puts(), 1);
    }

    void aFailedSaveKeepsWhatWasTyped() {
        WhatsAppPage f;
        f.clinic.cloud.answer("GET", "/clinic/whatsapp", qv::test::CloudAnswer::json(storedView()));
        f.open();
        // Replaces the handler from the constructor, which would accept the save.
        f.clinic.cloud.handle("PUT", "/clinic/whatsapp", [](const qv::test::RecordedRequest&) {
            return qv::test::CloudAnswer::json(QJsonObject{{"message", "WhatsApp refused the token."}}, 400);
        });
        f.type("wa-phone-id", "5555");
        find<QPushButton>(f.page, "wa-save")->click();
        // Read right after the click, before the event loop runs again, so the button must change
        // within the click itself. Being disabled at once also stops a second press.
        QCOMPARE(find<QPushButton>(f.page, "wa-save")->text(), QString("Checking with WhatsApp…"));
        QVERIFY(!find<QPushButton>(f.page, "wa-save")->isEnabled());
        QTRY_VERIFY(!f.page->saving());
        QCOMPARE(f.page->problem(), std::optional<QString>("WhatsApp refused the token."));
        QCOMPARE(find<QLineEdit>(f.page, "wa-phone-id")->text(), QString("5555"));
        // The typed number stays in the field, while the page's view still holds the last one the
        // cloud confirmed.
        QCOMPARE(f.page->view()->value("phoneNumberId").toString(), QString("109876543210"));
    }

    void aTestMessageSaysWhatWhatsAppAnswered() {
        WhatsAppPage f;
        // The stand-in sends no WhatsApp message: WhatsApp accepting the test is scripted.
        f.clinic.cloud.answer("POST", "/clinic/whatsapp/test", qv::test::CloudAnswer::json(QJsonObject{}));
        f.open();
        // The spaces are expected to be gone from the number that the cloud receives.
        f.type("wa-test-mobile", " 9847012345 ");
        find<QPushButton>(f.page, "wa-test")->click();
        QTRY_VERIFY(f.page->notice().has_value());
        QVERIFY(f.page->notice()->startsWith("WhatsApp accepted the test message."));
        QCOMPARE(f.clinic.cloud.lastRequest("POST", "/clinic/whatsapp/test")->json().value("mobile").toString(),
                 QString("9847012345"));

        f.clinic.cloud.answer("POST", "/clinic/whatsapp/test",
                              qv::test::CloudAnswer::json(QJsonObject{{"message", "Not on the recipient list."}}, 400));
        find<QPushButton>(f.page, "wa-test")->click();
        QTRY_COMPARE(f.page->problem(), std::optional<QString>("Not on the recipient list."));
        // The acceptance from the first press must not stay on the page next to the refusal of the
        // second.
        QVERIFY(!f.page->notice());
    }

    // The stand-in answers a test as the local cloud does, from what the page saved into it:
    // the refusal's sentence is the page's problem, in red, and the green notice never shows.
    void aRefusedTestShowsTheCloudsSentenceNeverTheNotice_data() {
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("switched off")
            << false << QString() << "No test message was sent: WhatsApp messages are switched off for this clinic.";
        QTest::newRow("no access token") << true << QString()
                                         << "No test message was sent: the access token is not saved yet.";
        QTest::newRow("all set") << true << kToken
                                 << "No test message was sent: this local cloud sends no WhatsApp messages.";
    }
    void aRefusedTestShowsTheCloudsSentenceNeverTheNotice() {
        QFETCH(bool, save);
        QFETCH(QString, token);
        QFETCH(QString, sentence);
        WhatsAppPage f;
        f.clinic.cloud.reset("PUT", "/clinic/whatsapp"); // stored by the stand-in itself
        f.open();
        if (save) {
            find<QAbstractButton>(f.page, "wa-enabled")->click();
            f.type("wa-phone-id", "109876543210");
            // In the row without a token this types nothing, so the save goes through without one.
            f.type("wa-token", token);
            f.type("wa-template-welcome", "clinic_welcome");
            find<QPushButton>(f.page, "wa-save")->click();
            QTRY_VERIFY(!f.page->saving());
            QCOMPARE(f.page->notice(), std::optional<QString>("Saved. Patients are messaged from now on."));
        }
        f.type("wa-test-mobile", "9847012345");
        find<QPushButton>(f.page, "wa-test")->click();
        QTRY_COMPARE(f.page->problem(), std::optional<QString>(sentence));
        // After a save its notice was showing, so this also checks that the test's refusal takes
        // it away.
        QCOMPARE(f.page->notice(), std::nullopt);
        auto* problem = find<QLabel>(f.page, "wa-problem");
        QCOMPARE(problem->text(), sentence);
        QTRY_VERIFY(problem->isVisible());
        QVERIFY(!find<QLabel>(f.page, "wa-notice")->isVisible());
    }

    // The answer to "Save" or "Send test" shows where the page was left while it was out: a
    // refusal that names fields of the page hands the keyboard to the first of them down the
    // page, its sentence beside it (or under the field, where the two are far apart); any
    // other answer comes into view by the button, which keeps the keyboard. A field past its
    // length refuses the press in place, and nothing is sent.
    void anAnswerComesIntoViewWithWhatMendsIt_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("click");
        QTest::addColumn<QString>("tooLong"); // a field filled past its length, or ""
        QTest::addColumn<int>("status");      // the cloud's answer; 200 accepts
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<bool>("leftAtTheBottom"); // else at the top
        QTest::addColumn<QString>("focused");
        QTest::addColumn<QString>("answer"); // whole in view; "field" for the focused field's own line
        // The sentence mentions the token, so the keyboard goes from the button to that field. The
        // rows below whose sentence names no field keep it on the button.
        QTest::newRow("Save refused over the token, keys")
            << "wa-save" << false << "" << 400 << "WhatsApp refused the token." << true << "wa-token"
            << "field";
        QTest::newRow("Save refused, clicked")
            << "wa-save" << true << "" << 502 << "Meta did not answer. Try again." << false << "wa-save"
            << "wa-problem";
        QTest::newRow("Save accepted, keys") << "wa-save" << false << "" << 200 << "" << false << "wa-save"
                                             << "wa-notice";
        // The field is refused on the page itself, so the status is of no use here and the
        // sentence is empty: the field shows its own error.
        QTest::newRow("a phone number ID too long, keys")
            << "wa-save" << false << "wa-phone-id" << 200 << "" << true << "wa-phone-id"
            << "field";
        QTest::newRow("a template name too long, clicked")
            << "wa-save" << true << "wa-template-called" << 200 << "" << true << "wa-template-called"
            << "field";
        // The sentence names the token and the welcome template. The token is higher on the page,
        // so it gets the keyboard.
        QTest::newRow("test refused over fields not saved, clicked")
            << "wa-test" << true << "" << 409
            << "No test message was sent: the access token and the welcome template’s name are not saved yet." << false
            << "wa-token"
            << "field";
        QTest::newRow("test refused, keys")
            << "wa-test" << false << "" << 400 << "Not on the recipient list." << true << "wa-test"
            << "wa-problem";
    }
    void anAnswerComesIntoViewWithWhatMendsIt() {
        QFETCH(QString, button);
        QFETCH(bool, click);
        QFETCH(QString, tooLong);
        QFETCH(int, status);
        QFETCH(QString, sentence);
        QFETCH(bool, leftAtTheBottom);
        QFETCH(QString, focused);
        QFETCH(QString, answer);
        WhatsAppPage f;
        f.clinic.cloud.answer("GET", "/clinic/whatsapp", qv::test::CloudAnswer::json(storedView()));
        const QByteArray path = button == "wa-save" ? "/clinic/whatsapp" : "/clinic/whatsapp/test";
        const QByteArray method = button == "wa-save" ? "PUT" : "POST";
        // A refusal is scripted for one request. An accepted save needs nothing here, because the
        // handler from the constructor answers it.
        if (status != 200)
            f.clinic.cloud.answerOnce(method, path,
                                      qv::test::CloudAnswer::json(QJsonObject{{"message", sentence}}, status));
        else if (method == "POST")
            f.clinic.cloud.answer(method, path, qv::test::CloudAnswer::json(QJsonObject{}));
        // Holds the answer back until releaseHeld(), so the page can be scrolled while the request
        // is out.
        f.clinic.cloud.fault(method, path, qv::test::CloudFault::held());
        f.open(QSize(1280, 720));
        // The focus checks below, and reaching the button by Tab, need an active window.
        QVERIFY(QTest::qWaitForWindowActive(f.window->window.get()));
        // Filled in for each row, so a press on "Send test" has a number to send.
        f.type("wa-test-mobile", "9847012345");
        // 301 characters are more than either of the two fields used by the rows accepts.
        if (!tooLong.isEmpty())
            f.type(tooLong, QString(301, QLatin1Char('7')));
        QCoreApplication::processEvents();
        auto* pressed = find<QPushButton>(f.page, button);
        QScrollArea* scroll = scrollOf(pressed);
        QVERIFY(scroll);
        scrollTo(scroll, leftAtTheBottom);
        if (click) {
            // A mouse click lands on a place in the window, so the button has to be in view. This
            // may move the page from where it was just put, which is why it is scrolled again
            // before the answer.
            scroll->ensureWidgetVisible(pressed);
            QTest::mouseClick(pressed, Qt::LeftButton);
        } else {
            // Reaches the button as a keyboard user does, so the focus is on it when it is
            // pressed.
            QVERIFY(tabTo(pressed));
            QTest::keyClick(pressed, Qt::Key_Space);
        }
        if (tooLong.isEmpty()) {
            // The person reads on while the cloud is asked.
            QTRY_COMPARE(f.clinic.cloud.requestsTo(method, path).size(), 1);
            scrollTo(scroll, leftAtTheBottom);
            f.clinic.cloud.releaseHeld();
            QTRY_VERIFY(f.page->problem() || f.page->notice());
        } else {
            // A press refused on the page has no answer to wait for. Pending events are handled
            // first, so that a request sent by mistake has its chance to go out.
            QCoreApplication::processEvents();
            QCOMPARE(f.clinic.cloud.requestsTo(method, path).size(), 0);
        }

        // The focus can move after the answer has been shown, so the name is compared until it
        // fits.
        QTRY_COMPARE(focusedName(), focused);
        QWidget* focus = QApplication::focusWidget();
        QTRY_VERIFY2(qv::test::wholeInView(focus), qPrintable(qv::test::cutOffBy(focus)));
        if (answer == "field") {
            // The input sits directly inside its QvField, which also holds the line of help or
            // error. Both have to be whole in view, not just the input.
            auto* field = qobject_cast<qv::ui::QvField*>(focus->parentWidget());
            QVERIFY(field);
            QTRY_VERIFY2(qv::test::wholeInView(field), qPrintable(qv::test::cutOffBy(field)));
            auto* problem = find<QLabel>(f.page, "wa-problem");
            // The cloud's sentence beside the field, or under it where the two are far apart.
            if (!sentence.isEmpty() && !qv::test::wholeInView(problem))
                QCOMPARE(field->message(), sentence);
            else if (sentence.isEmpty())
                QVERIFY(field->error().has_value());
        } else {
            auto* shownAnswer = find<QLabel>(f.page, answer);
            QVERIFY(shownAnswer->isVisible());
            QTRY_VERIFY2(qv::test::wholeInView(shownAnswer), qPrintable(qv::test::cutOffBy(shownAnswer)));
        }
        // One picture is enough, so just the row named here saves it. Renaming that row would
        // silently end the picture.
        if (QTest::currentDataTag() == QLatin1String("Save refused over the token, keys"))
            qv::test::savePicture(f.window->window.get(), QStringLiteral("whatsapp-token-refused-1280x720"),
                                  QSize(1280, 720));
    }

    // Nothing the page, the client or the services log carries the token.
    void theTokenIsNeverLogged() {
        // A Qt message handler is a plain function pointer, so the lambda can't capture anything.
        // A static list can be used without a capture.
        static QStringList captured;
        captured.clear();
        // From here to the restoring call each message goes to the list and not to the console.
        // The earlier handler is kept so that it can be put back.
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& message) { captured << message; });
        {
            // The inner block destroys the page and the clinic while messages are still captured,
            // so lines written during their closing are searched too.
            WhatsAppPage f;
            f.open();
            f.type("wa-token", kToken);
            find<QPushButton>(f.page, "wa-save")->click();
            QTRY_COMPARE(f.puts(), 1);
            QTRY_VERIFY(!f.page->saving());
            // One line that is sure to be written. Without it an empty list could mean that
            // capturing failed and the search would pass for nothing.
            qWarning("a line to show that capturing works");
        }
        qInstallMessageHandler(previous);
        QVERIFY(!captured.isEmpty());
        // Searches for the whole token and for its middle part, so a shortened copy is found as
        // well. The failure text is fixed and doesn't quote the line, which would print the token.
        for (const QString& line : captured)
            QVERIFY2(!line.contains(kToken) && !line.contains("secret-token"), "a log line carries the token");
    }

    void gallery() {
        {
            // Each block has its own page, so the loaded and the failed picture don't share a
            // cloud.
            WhatsAppPage f;
            f.clinic.cloud.answer("GET", "/clinic/whatsapp", qv::test::CloudAnswer::json(storedView()));
            f.open();
            // A wide and a narrow window, both 2300 high so that much more of the form fits into
            // one picture than on a screen.
            for (const int width : {1280, 590})
                QVERIFY(QFileInfo::exists(qv::test::savePicture(
                    f.window->window.get(), QStringLiteral("whatsapp-loaded-%1").arg(width), QSize(width, 2300))));
        }
        {
            WhatsAppPage f;
            // The connection is dropped instead of answered, so the load fails without a sentence
            // from the cloud. The page must still name a problem, which is checked before the
            // picture is taken.
            f.clinic.cloud.fault("GET", "/clinic/whatsapp", qv::test::CloudFault::dropped());
            f.open();
            QVERIFY(f.page->problem().has_value());
            QVERIFY(QFileInfo::exists(qv::test::savePicture(f.window->window.get(),
                                                            QStringLiteral("whatsapp-failed-1280"), QSize(1280, 900))));
        }
    }
};

// Makes the application object and runs the private slots in the order they are declared. Slots
// ending in _data feed rows to the test of the same name.
QTEST_MAIN(WhatsAppSettingsTest)
#include "test_whatsapp_settings.moc"
