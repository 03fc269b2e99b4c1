// The settings page over the real settings service, the paired tablets' rows and the stand-in cloud:
// which cards each account sees, the billing switch written on the stored settings, the
// sync panel and its failures, the device list merged by id, the internet code's countdown,
// removing a tablet, the answers to its buttons shown where the person looks, and the gallery
// pages.

#include "domain/pairing_link.h"
#include "settings_fixture.h"
#include "support/in_view.h"
#include "support/keyboard.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/human_error.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

using namespace qv::screens;
using qv::test::SettingsClinic;

namespace {

using qv::test::focusedName;
using qv::test::tabTo;

// Compared in full with the problem the page gives, so a change to the wording on the page has to
// be made here too.
const QString kRightSentence = QStringLiteral("Only someone who manages the clinic's settings can change them.");
constexpr qint64 kMinute = 60'000;
constexpr qint64 kHour = 60 * kMinute;

// Searches the whole tree below the root and answers null when nothing matches. The tests use the
// null to check that a card is absent, so a result that is used directly needs an earlier wait or
// check for that name.
template <typename T = QWidget> T* find(QWidget* root, const QString& name) {
    return root->findChild<T*>(name);
}

QString textOf(QWidget* root, const QString& name) {
    auto* label = find<QLabel>(root, name);
    return label ? label->text() : QStringLiteral("<none>");
}

// The labels shown in a device row, in order.
QStringList rowTexts(QWidget* row) {
    QStringList texts;
    // isVisibleTo(row) asks whether the label would show if the row did. Labels hidden inside the
    // row are left out, while a row whose window is not showing still gives its texts.
    for (QLabel* label : row->findChildren<QLabel*>())
        if (label->isVisibleTo(row))
            texts << label->text();
    return texts;
}

// A screen shown in a window of its own, over the clinic; waits for the page and the lists.
struct Shown {
    // A reference, so the clinic has to be declared before the Shown that uses it and then
    // outlives it. The members are also in a needed order: the window is built from the screen.
    SettingsClinic& clinic;
    SettingsScreen* screen;
    qv::test::NavigatorWindow window;
    Shown(SettingsClinic& clinic, SettingsScreen::Inputs inputs, QSize size = QSize(1280, 900))
        : clinic(clinic)
        , screen(new SettingsScreen(*clinic.clock, std::move(inputs)))
        , window(screen, size) {}
    // The body runs before the members are destroyed, so the window and the screen are still there
    // while the calls finish. After five seconds it goes on whatever the count is.
    ~Shown() {
        // The device lists' cloud calls end before the clinic's client goes.
        (void)QTest::qWaitFor([this] { return *clinic.cloudCalls == 0; }, 5000);
    }
    // Meant for polling. It stays false when the device list fails, because loaded() does, so
    // tests of failures wait for a named widget instead.
    bool settled() const {
        QWidget* page = find(screen, QStringLiteral("settings-page"));
        return page && page->isVisible() && screen->loaded();
    }
};

// Holds the task until the test opens the gate, so the page can be looked at while the work is
// out. The exception comes only after the gate. The gate is held by pointer and must outlive the
// task.
QCoro::Task<void> waitAtGate(qv::test::Gate* gate, bool fail) {
    co_await qv::test::Gate::Await{gate};
    if (fail)
        throw std::runtime_error("Connection refused");
}

// A pass that ends with the cloud out of reach: the shell hands its status in as it ends.
QCoro::Task<void> passAtGate(qv::test::Gate* gate, bool fail, QPointer<SettingsScreen>* screen, qint64 now) {
    // The screen is given as a pointer to the caller's QPointer because the callback is made
    // before the screen exists. It is read only after the gate opens, by which time the test has
    // filled it in. When the pass fails, no status is handed over at all.
    co_await qv::test::Gate::Await{gate};
    if (fail)
        throw std::runtime_error("Connection refused");
    (*screen)->setSyncStatus({.at = now, .error = "Connection refused"});
}

// A refusal is a value here and not an exception: no code, an expiry of 0 and the sentence to
// show. A success carries the code and an expiry 600,000 ms, ten minutes, after now.
QCoro::Task<PairingCode> codeAtGate(qv::test::Gate* gate, bool fail, qint64 now) {
    co_await qv::test::Gate::Await{gate};
    if (fail)
        co_return PairingCode{std::nullopt, 0, QStringLiteral("Could not reach Vostrel to create a code.")};
    co_return PairingCode{QStringLiteral("482913"), now + 600'000, std::nullopt};
}

// A failure is thrown before the database is touched, so the tablet's row stays as it was. The id
// is taken by value, as the task goes on using it after the call has returned.
QCoro::Task<void> revokeAtGate(qv::test::Gate* gate, bool fail, qv::db::ClinicDatabase* db, QString id, qint64 now) {
    co_await qv::test::Gate::Await{gate};
    if (fail)
        throw std::runtime_error("database is locked");
    co_await qv::test::revokeIn(db, std::move(id), now);
}

// The page scrolled so that the control shows, as it is when the pointer is on it.
void scrollToShow(QScrollArea* scroll, QWidget* control) {
    QScrollBar* bar = scroll->verticalScrollBar();
    // The control's top in the coordinates of the scrolled content, which do not change with
    // scrolling. Taking off half the viewport puts that top in the middle: at 1000 in a viewport
    // 400 high gives 800. Near the top the result is negative and the scroll bar holds it at its
    // minimum.
    const int at = control->mapTo(scroll->widget(), QPoint(0, 0)).y();
    bar->setValue(at - scroll->viewport()->height() / 2);
}

} // namespace

// Each test builds a clinic, takes the inputs for one of its accounts, replaces the callbacks it
// wants to control and then shows the screen. Inputs are handed to the screen when it is made, so
// changes to them have to come before Shown. The clinic's clock stands still until a test advances
// it, while reads and cloud calls need the event loop and are waited for by polling.
class SettingsScreenTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        qv::test::useTestPaths();
        qv::ui::qvInstallTheme(*qApp);
    }

    // Hidden, never disabled: what the account's effective permissions allow is all it sees.
    void eachAccountSeesWhatItsRightsAllow_data() {
        // The three texts are the JSON kept with the user: the roles, then the rights given and
        // taken away one by one.
        QTest::addColumn<QString>("roles");
        QTest::addColumn<QString>("granted");
        QTest::addColumn<QString>("revoked");
        QTest::addColumn<bool>("manage");     // billing, the internet code, "Remove"
        QTest::addColumn<bool>("administer"); // the WhatsApp and delete cards
        QTest::newRow("doctor") << "[\"DOCTOR\"]"
                                << "[]"
                                << "[]" << false << false;
        QTest::newRow("super admin") << "[\"SUPER_ADMIN\"]"
                                     << "[]"
                                     << "[]" << true << true;
        // Taking the one right away from a super admin also removes the WhatsApp and delete cards,
        // so the role alone is not enough for them.
        QTest::newRow("super admin without the right") << "[\"SUPER_ADMIN\"]"
                                                       << "[]"
                                                       << "[\"MANAGE_CLINIC_SETTINGS\"]" << false << false;
        // The reverse case: the right alone opens billing, the internet code and "Remove", but not
        // the two cards that also need the role.
        QTest::newRow("doctor granted the right") << "[\"DOCTOR\"]"
                                                  << "[\"MANAGE_CLINIC_SETTINGS\"]"
                                                  << "[]" << true << false;
        // The closing bracket is missing, so the text is not valid JSON. Roles that cannot be read
        // must give no rights.
        QTest::newRow("corrupt roles") << "[\"SUPER_ADMIN\""
                                       << "[]"
                                       << "[]" << false << false;
        // Valid JSON, but an object where a list belongs. The account loses even what its intact
        // super admin role would give, so damaged permissions close the page's controls and do not
        // fall back to the role.
        QTest::newRow("corrupt grants") << "[\"SUPER_ADMIN\"]"
                                        << "{}"
                                        << "[]" << false << false;
    }
    void eachAccountSeesWhatItsRightsAllow() {
        QFETCH(QString, roles);
        QFETCH(QString, granted);
        QFETCH(QString, revoked);
        QFETCH(bool, manage);
        QFETCH(bool, administer);
        SettingsClinic clinic;
        // Without a paired tablet there would be no "Remove" button for any account, and its
        // absence would prove nothing.
        clinic.addLanDevice({.id = "dev-1", .name = "Counter 1", .pairedAt = clinic.clock->now() - kHour});
        const qv::db::User user = clinic.addUser("u1", roles, granted, revoked);
        // The rights are checked as a value first, so a failure here points to the permissions and
        // one further down to the page.
        QCOMPARE(settingsRightsFor(user), (SettingsRights{manage, administer}));

        SettingsScreen::Inputs inputs = clinic.inputsFor(user);
        // Handed over whatever the rights: the page itself must still hide them.
        inputs.whatsapp = WhatsAppActions{};
        inputs.deleteClinic = DeleteClinicActions{};
        Shown shown(clinic, inputs);
        QTRY_VERIFY(shown.settled());
        QCOMPARE(find(shown.screen, "billing-card") != nullptr, manage);
        QCOMPARE(find(shown.screen, "internet-code-button") != nullptr, manage);
        QCOMPARE(find(shown.screen, "device-remove-dev-1") != nullptr, manage);
        QCOMPARE(find(shown.screen, "whatsapp-card") != nullptr, administer);
        QCOMPARE(find(shown.screen, "delete-clinic-card") != nullptr, administer);
        // The audit log and the device rows are there for every row of the table, whatever the
        // rights.
        QVERIFY(find(shown.screen, "open-audit-log"));
        QVERIFY(find(shown.screen, "device-dev-1"));
    }

    void onlyTheSpinnerShowsUntilTheSettingsAreRead() {
        SettingsClinic clinic;
        auto* screen = new SettingsScreen(*clinic.clock, clinic.inputsFor(clinic.addUser("u1", qv::test::kSuperRoles)));
        // Checked before the window exists and before the event loop has run, so the constructor
        // itself has to put the spinner up.
        QVERIFY(find(screen, "settings-progress"));
        QVERIFY(!find(screen, "clinic-card"));
        qv::test::NavigatorWindow window(screen);
        QTRY_VERIFY(find(screen, "clinic-card"));
        QVERIFY(!find(screen, "settings-progress"));
        QCOMPARE(textOf(screen, "settings-clinic-code"), QString("ASHA42"));
        QTRY_VERIFY(screen->loaded());
        // This test does not use Shown, so it waits by itself for the cloud calls to end before
        // the clinic goes.
        QTRY_COMPARE(*clinic.cloudCalls, 0);
    }

    void anUnreadableSettingsStoreShowsItsSentenceInsteadOfTheSpinner() {
        SettingsClinic clinic;
        // Done before the screen is made, so the page's first read of the settings already fails.
        qv::test::waitFor(clinic.db.rawStatement("DROP TABLE clinics"));
        Shown shown(clinic, clinic.inputsFor(clinic.addUser("u1", qv::test::kSuperRoles)));
        // Waits for the spinner to go, as the clinic card does not come in this case.
        QTRY_VERIFY(!find(shown.screen, "settings-progress"));
        QVERIFY(shown.screen->problem().has_value());
        auto* notice = find<qv::ui::QvNotice>(shown.screen, "settings-problem");
        QVERIFY(notice);
        QTRY_VERIFY(notice->isVisible());
        // The notice has to carry the same sentence that problem() gives, so the two cannot drift
        // apart.
        QCOMPARE(notice->message(), *shown.screen->problem());
        QVERIFY(!find(shown.screen, "clinic-card"));
    }

    // The switch changes its own field of what is stored when it moves, not of what the
    // page read when it opened.
    void theBillingSwitchKeepsWhatWasStoredMeanwhile() {
        SettingsClinic clinic;
        const qv::db::User admin = clinic.addUser("u1", qv::test::kSuperRoles);
        Shown shown(clinic, clinic.inputsFor(admin));
        QTRY_VERIFY(find(shown.screen, "billing-switch"));
        auto* billing = find<QAbstractButton>(shown.screen, "billing-switch");
        QVERIFY(billing->isChecked());

        // Written after the page has read the settings. If the switch saved the page's own copy,
        // these two values would be lost; the checks at the end look for them in the store.
        qv::domain::ClinicSettings elsewhere;
        elsewhere.whatsappEnabled = true;
        elsewhere.editWindowMinutes = 15;
        qv::test::waitFor(clinic.settings.write(qv::services::AuditContext{admin.id, std::nullopt}, elsewhere));

        // Taken relative to the screen before the click, to be compared once the "Saved" label
        // shows.
        const int switchAt = billing->mapTo(shown.screen, QPoint(0, 0)).y();
        billing->click();
        QVERIFY(billing->isChecked()); // moves only once stored
        QTRY_VERIFY(shown.screen->saved());
        QVERIFY(!billing->isChecked());
        QVERIFY(find(shown.screen, "settings-saved")->isVisible());
        // "Saved" shows in room kept for it: the switch stays under the pointer.
        QCoreApplication::processEvents();
        QCOMPARE(billing->mapTo(shown.screen, QPoint(0, 0)).y(), switchAt);
        // Read back from the service and not from the page: the switch's false stands beside the
        // true and the 15 written elsewhere.
        const qv::domain::ClinicSettings stored = qv::test::waitFor(clinic.settings.read());
        QCOMPARE(stored.doctorMayEnterAmount, false);
        QCOMPARE(stored.whatsappEnabled, true);
        QCOMPARE(stored.editWindowMinutes, 15);
    }

    void aRefusedSwitchKeepsItsValueAndShowsTheSentence() {
        SettingsClinic clinic;
        const qv::db::User admin = clinic.addUser("u1", qv::test::kSuperRoles);
        Shown shown(clinic, clinic.inputsFor(admin));
        QTRY_VERIFY(find(shown.screen, "billing-switch"));
        auto* billing = find<QAbstractButton>(shown.screen, "billing-switch");
        // This first save goes through, which leaves the switch off and "Saved" showing. The
        // refused click below therefore has something to clear and a value to keep.
        billing->click();
        QTRY_VERIFY(shown.screen->saved());

        clinic.revokeRight(admin.id); // the right taken away on another device
        // The switch is still on the page, because the page was opened with the right. The refusal
        // comes only as an answer to this click.
        billing->click();
        QVERIFY(!shown.screen->saved()); // cleared as the save starts
        QTRY_COMPARE(shown.screen->problem(), std::optional<QString>(kRightSentence));
        QVERIFY(billing->isEnabled());
        // Off is the value from the first save. Had the refused click been taken over, the switch
        // would be on and the store would hold true.
        QVERIFY(!billing->isChecked());
        QVERIFY(!find(shown.screen, "settings-saved")->isVisible());
        QCOMPARE(qv::test::waitFor(clinic.settings.read()).doctorMayEnterAmount, false);
    }

    void theLastSyncReadsItsAge_data() {
        QTest::addColumn<qint64>("ago");
        QTest::addColumn<QString>("text");
        // "Just now" lasts until 90 seconds, not 60. From there whole minutes are counted with the
        // rest dropped, so 119,999 ms is still 1 minute and 120,000 ms is 2.
        QTest::newRow("89 s") << qint64(89'000) << "just now";
        QTest::newRow("90 s") << qint64(90'000) << "1 minute ago";
        QTest::newRow("119 s") << qint64(119'999) << "1 minute ago";
        QTest::newRow("2 min") << qint64(2 * kMinute) << "2 minutes ago";
        QTest::newRow("59 min 59 s") << qint64(kHour - 1000) << "59 minutes ago";
        // From a full hour on, the clock time replaces the age: 15:30 less one hour is 14:30.
        QTest::newRow("1 h") << qint64(kHour) << "at 14:30";
        // A time ahead of now, as when two clocks disagree, must not give a negative age.
        QTest::newRow("in the future") << qint64(-5000) << "just now";
    }
    void theLastSyncReadsItsAge() {
        QFETCH(qint64, ago);
        QFETCH(QString, text);
        // Has to stand before the dates are made, because QDateTime without a zone uses local
        // time, and the text for an hour or more is in local time too.
        const qv::test::TimeZoneScope zone("Asia/Kolkata");
        // 14:30 in Kolkata is 09:00 UTC.
        const qint64 now = QDateTime(QDate(2026, 3, 2), QTime(15, 30)).toMSecsSinceEpoch();
        const qint64 at = now - ago;
        QCOMPARE(settings_page::when(ago >= kHour ? now - kHour : at, now), text);
    }

    void thePanelShowsHeldRecordsAndTheLastError() {
        SettingsClinic clinic;
        SettingsScreen::Inputs inputs = clinic.inputsFor(clinic.addUser("u1", qv::test::kDoctorRoles));
        // Fields left out keep their defaults, so this status has one held record, no error and no
        // time of a last sync, which reads as "Not synced yet".
        inputs.syncStatus = {.at = std::nullopt, .held = 1};
        Shown shown(clinic, inputs);
        QTRY_VERIFY(shown.settled());
        QCOMPARE(textOf(shown.screen, "sync-last"), QString("Not synced yet"));
        auto* held = find<qv::ui::QvFlag>(shown.screen, "sync-held");
        QVERIFY(held->isVisible());
        QVERIFY(held->findChild<QLabel*>(QString(), Qt::FindChildrenRecursively) != nullptr);
        QVERIFY(rowTexts(held).contains("1 record could not be stored on this computer. It is kept and will be "
                                        "applied by a later version — tell support."));
        QVERIFY(!find(shown.screen, "sync-error")->isVisible());

        // Each call replaces the whole status and the panel follows at once, so the checks after
        // it need no waiting. The held count goes from 1 to 2 to reach the plural sentence.
        shown.screen->setSyncStatus(
            {.at = clinic.clock->now() - 5 * kMinute, .error = "Connection refused", .held = 2});
        QCOMPARE(textOf(shown.screen, "sync-last"), QString("Last synced 5 minutes ago"));
        QVERIFY(rowTexts(held).contains("2 records could not be stored on this computer. They are kept and will be "
                                        "applied by a later version — tell support."));
        auto* error = find<qv::ui::QvFlag>(shown.screen, "sync-error");
        QVERIFY(error->isVisible());
        // The panel shows the sentence made from the error, not the raw text. The same function
        // builds the expected value, so the test does not depend on its wording.
        QVERIFY(rowTexts(error).contains(qv::ui::humanError(QStringLiteral("Connection refused"))));

        // Changes of this computer held back from the cloud are shown apart from those held
        // on their way in.
        auto* unsent = find<qv::ui::QvFlag>(shown.screen, "sync-unsent");
        QVERIFY(!unsent->isVisible());
        // This status leaves out the held count, so it is 0 again and the held flag has to hide
        // while the unsent one appears.
        shown.screen->setSyncStatus({.at = clinic.clock->now(), .unsent = 1});
        QVERIFY(unsent->isVisible());
        QVERIFY(!held->isVisible());
        QVERIFY(rowTexts(unsent).contains("1 change could not be sent to the cloud. It is kept on this computer — "
                                          "tell support."));
        shown.screen->setSyncStatus({.at = clinic.clock->now(), .unsent = 3});
        QVERIFY(rowTexts(unsent).contains("3 changes could not be sent to the cloud. They are kept on this computer — "
                                          "tell support."));
    }

    void checkNowWaitsForThePassAndAFailureShowsItsSentence_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("the pass completes") << false;
        QTest::newRow("the pass throws") << true;
    }
    void checkNowWaitsForThePassAndAFailureShowsItsSentence() {
        QFETCH(bool, fails);
        SettingsClinic clinic;
        // Declared before Shown, so that it is still there while the screen and its waiting pass
        // are taken down.
        qv::test::Gate gate;
        int passes = 0;
        SettingsScreen::Inputs inputs = clinic.inputsFor(clinic.addUser("u1", qv::test::kDoctorRoles));
        inputs.syncNow = [&gate, &passes, fails] {
            ++passes;
            return waitAtGate(&gate, fails);
        };
        Shown shown(clinic, inputs);
        QTRY_VERIFY(find(shown.screen, "sync-check-now"));
        auto* check = find<QPushButton>(shown.screen, "sync-check-now");
        // The new text and the disabled state must come with the click itself. The second click
        // then falls on a disabled button, which Qt ignores, and the count of passes stays at 1.
        check->click();
        QCOMPARE(check->text(), QString("Checking…"));
        QVERIFY(!check->isEnabled());
        check->click();
        QCOMPARE(passes, 1);

        // Either way the pass ends, the button has to come back with its first text; only the
        // problem differs.
        gate.open();
        QTRY_VERIFY(check->isEnabled());
        QCOMPARE(check->text(), QString("Check now"));
        // The expected sentence is made from an equal exception with the same context "sync", so
        // both have to match what the page passes on.
        if (fails)
            QCOMPARE(shown.screen->problem(),
                     std::optional<QString>(qv::ui::humanError(
                         std::make_exception_ptr(std::runtime_error("Connection refused")), QStringLiteral("sync"))));
        else
            QVERIFY(!shown.screen->problem());
    }

    // A pass run from another tab reaches the panel; the code and "Saved" stay.
    void aNewStatusChangesOnlyThePanel() {
        SettingsClinic clinic;
        Shown shown(clinic, clinic.inputsFor(clinic.addUser("u1", qv::test::kSuperRoles)));
        QTRY_VERIFY(shown.settled());
        find<QAbstractButton>(shown.screen, "billing-switch")->click();
        QTRY_VERIFY(shown.screen->saved());
        find<QPushButton>(shown.screen, "internet-code-button")->click();
        QTRY_VERIFY(shown.screen->code().has_value());
        // Kept as it is shown and compared with itself later, so the test does not depend on which
        // code the clinic's cloud hands out.
        const QString code = textOf(shown.screen, "internet-code");

        // The checks follow without waiting, so a page rebuilt by the new status would show up as
        // a lost code or a lost "Saved".
        shown.screen->setSyncStatus({.at = clinic.clock->now() - 3 * kMinute});
        QCOMPARE(textOf(shown.screen, "sync-last"), QString("Last synced 3 minutes ago"));
        QVERIFY(shown.screen->saved());
        QCOMPARE(textOf(shown.screen, "internet-code"), code);
        QVERIFY(find(shown.screen, "settings-saved")->isVisible());
    }

    void devicesMergeByIdNeverByName_data() {
        QTest::addColumn<QList<LanDevice>>("lan");
        QTest::addColumn<QList<InternetDevice>>("internet");
        QTest::addColumn<QList<MergedDevice>>("lines");
        const LanDevice counter{.address = "192.168.1.31", .id = "dev-1", .name = "Counter 1", .pairedAt = 5000};
        // The line keeps the name and address of the LAN side, and "Counter (cloud)" is dropped.
        // The pairing time is the smaller of 5000 and 3000.
        QTest::newRow("the same id joins the LAN line, earlier pairing kept")
            << QList<LanDevice>{counter} << QList<InternetDevice>{{"dev-1", "Counter (cloud)", 3000}}
            << QList<MergedDevice>{{.id = "dev-1",
                                    .name = "Counter 1",
                                    .address = "192.168.1.31",
                                    .lan = true,
                                    .internet = true,
                                    .pairedAt = 3000,
                                    .revokeId = "dev-1"}};
        // Equal names do not join: two lines come out, 9000 before 5000. The line known only from
        // the internet has no revokeId, so there is nothing on this computer to remove.
        QTest::newRow("the same name with another id is a line of its own")
            << QList<LanDevice>{counter} << QList<InternetDevice>{{"cloud-9", "Counter 1", 9000}}
            << QList<MergedDevice>{{.id = "cloud-9", .name = "Counter 1", .internet = true, .pairedAt = 9000},
                                   {.id = "dev-1",
                                    .name = "Counter 1",
                                    .address = "192.168.1.31",
                                    .lan = true,
                                    .pairedAt = 5000,
                                    .revokeId = "dev-1"}};
        // The ids match, so the lines join and the earlier time, 1000, is kept. The revokeId stays
        // empty because the LAN pairing is already revoked.
        QTest::newRow("a revoked LAN line keeps its internet pairing, with nothing to remove")
            << QList<LanDevice>{{.id = "dev-2", .name = "Front desk", .pairedAt = 1000, .revoked = true}}
            << QList<InternetDevice>{{"dev-2", "Front desk", 2000}}
            << QList<MergedDevice>{{.id = "dev-2",
                                    .name = "Front desk",
                                    .lan = true,
                                    .internet = true,
                                    .pairedAt = 1000,
                                    .revoked = true}};
        // The order runs across both lists: the internet device paired at 2 goes between the LAN
        // devices paired at 3 and 1.
        QTest::newRow("latest pairing first")
            << QList<LanDevice>{{.id = "a", .name = "A", .pairedAt = 1}, {.id = "b", .name = "B", .pairedAt = 3}}
            << QList<InternetDevice>{{"c", "C", 2}}
            << QList<MergedDevice>{{.id = "b", .name = "B", .lan = true, .pairedAt = 3, .revokeId = "b"},
                                   {.id = "c", .name = "C", .internet = true, .pairedAt = 2},
                                   {.id = "a", .name = "A", .lan = true, .pairedAt = 1, .revokeId = "a"}};
    }
    void devicesMergeByIdNeverByName() {
        QFETCH(QList<LanDevice>, lan);
        QFETCH(QList<InternetDevice>, internet);
        QFETCH(QList<MergedDevice>, lines);
        // The lists are compared line by line in order, so a wrong order fails just as a wrong
        // field does.
        QCOMPARE(settings_page::merged(lan, internet), lines);
    }

    void aDeviceLineSaysWhereItStands_data() {
        QTest::addColumn<MergedDevice>("device");
        QTest::addColumn<QString>("status");
        // Ten days in milliseconds. The test function passes the same number to status(), and the
        // ages in the rows are right only while the two agree.
        const qint64 now = 10 * 86'400'000LL;
        QTest::newRow("revoked") << MergedDevice{.lan = true, .pairedAt = 0, .revoked = true}
                                 << "Removed from the local Wi-Fi";
        // Being revoked comes before any age, and the internet pairing that is left is added to
        // the same line.
        QTest::newRow("revoked, still on the internet")
            << MergedDevice{.lan = true, .internet = true, .pairedAt = 0, .revoked = true}
            << "Removed from the local Wi-Fi · still paired through the internet";
        // With no lastSeenAt the age is taken from the pairing; the row after it shows that a
        // lastSeenAt, where there is one, is used instead.
        QTest::newRow("never used") << MergedDevice{.internet = true, .pairedAt = now - 3 * kHour}
                                    << "Paired 3 hours ago, not used yet";
        QTest::newRow("seen") << MergedDevice{.lan = true, .lastSeenAt = now - 5 * kMinute, .pairedAt = 0}
                              << "Last connected 5 min ago";
    }
    void aDeviceLineSaysWhereItStands() {
        QFETCH(MergedDevice, device);
        QFETCH(QString, status);
        QCOMPARE(settings_page::status(device, 10 * 86'400'000LL), status);
    }

    void agesKindsAndCountdowns_data() {
        // One table serves three functions. This column picks the one to call, and value or
        // platform is left at zero or empty where that function does not use it.
        QTest::addColumn<QString>("function");
        QTest::addColumn<qint64>("value");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("text"); // "<none>" for no kind
        // The value is an age, which the test takes off its own now. A negative one therefore
        // stands for a moment in the future.
        const auto ago = [](const char* name, qint64 e, const char* text) {
            QTest::newRow(name) << "ago" << e << QString() << QString(text);
        };
        // Each unit is rounded down: 59,999 ms is not yet a minute, 23 h 59 min is 23 hours, and 5
        // ms past three days is still 3 days. The singular is used for exactly one hour or day.
        ago("ago: 59 s", 59'999, "just now");
        ago("ago: 1 min", kMinute, "1 min ago");
        ago("ago: 59 min", 59 * kMinute, "59 min ago");
        ago("ago: 1 h", kHour, "1 hour ago");
        ago("ago: 23 h 59 min", 24 * kHour - kMinute, "23 hours ago");
        ago("ago: 24 h", 24 * kHour, "1 day ago");
        ago("ago: 3 days", 3 * 24 * kHour + 5, "3 days ago");
        ago("ago: the future", -kHour, "just now");
        const auto kind = [](const char* name, const char* platform, const char* text) {
            QTest::newRow(name) << "kind" << qint64(0) << QString(platform) << QString(text);
        };
        // The kind is found from part of the platform text, so "MacIntel" gives macOS and "Mobile
        // Safari" gives Android. A text that fits none of them comes back with the spaces around
        // it cut off.
        kind("kind: Android tablet", "Android tablet", "Android");
        kind("kind: Windows 11", "Windows 11", "Windows");
        kind("kind: iPadOS", "iPadOS 17", "iOS");
        kind("kind: macOS", "MacIntel", "macOS");
        kind("kind: a phone", "Mobile Safari", "Android");
        kind("kind: Linux is itself", "  Linux  ", "Linux");
        kind("kind: spaces give none", "   ", "<none>");
        const auto mmss = [](const char* name, qint64 ms, const char* text) {
            QTest::newRow(name) << "mmss" << ms << QString() << QString(text);
        };
        // The countdown rounds up to whole seconds: 1 ms shows as 0:01 and 59,001 ms as 60
        // seconds, 1:00. So 0:00 is not shown while time is left.
        mmss("mmss: 10 min", 600'000, "10:00");
        mmss("mmss: 1 ms", 1, "0:01");
        mmss("mmss: 59.001 s", 59'001, "1:00");
        mmss("mmss: 61 s", 61'000, "1:01");
    }
    void agesKindsAndCountdowns() {
        QFETCH(QString, function);
        QFETCH(qint64, value);
        QFETCH(QString, platform);
        QFETCH(QString, text);
        // A hundred days, far more than the largest age in the table, so now less the age stays
        // above zero.
        const qint64 now = 100 * 86'400'000LL;
        if (function == "ago")
            QCOMPARE(settings_page::ago(now - value, now), text);
        else if (function == "kind")
            QCOMPARE(settings_page::kind(platform).value_or("<none>"), text);
        else
            QCOMPARE(settings_page::mmss(value), text);
        // Independent of the row: a device without any platform has no kind, the same as one whose
        // platform is only spaces.
        QCOMPARE(settings_page::kind(std::nullopt), std::optional<QString>());
    }

    void theListShowsTagsAndConnectionState() {
        SettingsClinic clinic;
        const qint64 now = clinic.clock->now();
        // Seen exactly 120,000 ms ago and still "Connected". The second tablet was seen 1 ms
        // earlier and is "Offline", so the two rows hold the limit from both sides.
        clinic.addLanDevice({.id = "dev-near",
                             .name = "Counter 1",
                             .pairedAt = now - 2 * 86'400'000LL,
                             .lastSeenAt = now - 120'000,
                             .platform = "Android tablet",
                             .address = "192.168.1.31"});
        clinic.addLanDevice(
            {.id = "dev-far", .name = "Counter 2", .pairedAt = now - kHour, .lastSeenAt = now - 120'001});
        // The first entry joins the LAN tablet by its id. The second has the same name but another
        // id and no pairing time, and makes a line of its own, so three devices are listed.
        clinic.setInternetDevices(QJsonArray{QJsonObject{{"id", "dev-near"}, {"name", "Counter 1"}, {"pairedAt", 5}},
                                             QJsonObject{{"id", "cloud-3"}, {"name", "Counter 1"}}});
        Shown shown(clinic, clinic.inputsFor(clinic.addUser("u1", qv::test::kSuperRoles)));
        QTRY_VERIFY(shown.settled());
        QCOMPARE(shown.screen->devices().size(), 3);

        const QStringList near = rowTexts(find(shown.screen, "device-dev-near"));
        for (const char* shownText : {"Counter 1", "Android", "Local Wi-Fi", "Internet", "Connected", "IP",
                                      "192.168.1.31", "dev-near", "Last connected 2 min ago"})
            QVERIFY2(near.contains(shownText), shownText);
        QVERIFY(rowTexts(find(shown.screen, "device-dev-far")).contains("Offline"));
        const QStringList cloudOnly = rowTexts(find(shown.screen, "device-cloud-3"));
        QVERIFY(cloudOnly.contains("Pharmacy counter") || cloudOnly.contains("Counter 1"));
        QVERIFY(cloudOnly.contains("Internet"));
        QVERIFY(!cloudOnly.contains("Local Wi-Fi"));
        // Only the local network tells whether a tablet is connected, so a line known from the
        // internet alone shows neither state.
        QVERIFY(!cloudOnly.contains("Offline") && !cloudOnly.contains("Connected"));
        // The account may remove tablets, yet this line has no pairing on this computer to revoke.
        QVERIFY(!find(shown.screen, "device-remove-cloud-3"));
        QVERIFY(find(shown.screen, "lan-address"));
    }

    void noDeviceAndAFailingListEachSaySo() {
        {
            // Each case has its own block, so the first screen and clinic are gone before the
            // second pair is built.
            SettingsClinic clinic;
            Shown shown(clinic, clinic.inputsFor(clinic.addUser("u1", qv::test::kSuperRoles)));
            QTRY_VERIFY(shown.settled());
            QVERIFY(find(shown.screen, "devices-empty"));
        }
        {
            SettingsClinic clinic;
            SettingsScreen::Inputs inputs = clinic.inputsFor(clinic.addUser("u1", qv::test::kSuperRoles));
            inputs.lanDevices = []() -> QCoro::Task<std::optional<QList<LanDevice>>> {
                throw std::runtime_error("database is locked");
                // Not reached, but it makes the lambda a coroutine. The exception is then kept in
                // the task and thrown where the page awaits it, not out of the call itself.
                co_return std::nullopt;
            };
            Shown shown(clinic, inputs);
            // settled() would not come true here, since the lists do not finish loading, so the
            // test waits for the label that stays in the list's place.
            QTRY_VERIFY(find(shown.screen, "devices-looking"));
            QCOMPARE(shown.screen->problem(), std::optional<QString>(qv::ui::humanError(
                                                  std::make_exception_ptr(std::runtime_error("database is locked")),
                                                  QStringLiteral("list the paired devices"))));
            QTRY_VERIFY(find(shown.screen, "settings-problem")->isVisible());
            QVERIFY(!shown.screen->loaded());
        }
    }

    void removeRevokesTheTabletsRowAndReloads() {
        SettingsClinic clinic;
        clinic.addLanDevice({.id = "dev-1", .name = "Counter 1", .pairedAt = clinic.clock->now() - kHour});
        // Paired through the internet as well, so the row has to stay after the removal with only
        // its local pairing marked as gone.
        clinic.setInternetDevices(QJsonArray{QJsonObject{{"id", "dev-1"}, {"name", "Counter 1"}, {"pairedAt", 1}}});
        Shown shown(clinic, clinic.inputsFor(clinic.addUser("u1", qv::test::kSuperRoles)));
        QTRY_VERIFY(shown.settled());
        find<QPushButton>(shown.screen, "device-remove-dev-1")->click();
        // The row is looked up again on each try, as the list is loaded anew after the removal.
        QTRY_VERIFY(!find(shown.screen, "device-remove-dev-1"));
        QTRY_VERIFY(rowTexts(find(shown.screen, "device-dev-1"))
                        .contains("Removed from the local Wi-Fi · still paired through the internet"));
        // The tablet's row is still in the database, with a revocation time set; removing does not
        // delete it.
        const QList<qv::db::PairedDevice> rows = qv::test::waitFor(clinic.db.select(clinic.db.pairedDevices()));
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows[0].revokedAt.has_value());
    }

    void aFailingRemoveShowsItsSentenceAndKeepsTheList() {
        SettingsClinic clinic;
        clinic.addLanDevice({.id = "dev-1", .name = "Counter 1", .pairedAt = 1});
        SettingsScreen::Inputs inputs = clinic.inputsFor(clinic.addUser("u1", qv::test::kSuperRoles));
        inputs.revokeDevice = [](QString) -> QCoro::Task<void> {
            throw std::runtime_error("database is locked");
            // As in the failing list above, this line is there to make the lambda a coroutine, so
            // that the failure comes through the task.
            co_return;
        };
        Shown shown(clinic, inputs);
        QTRY_VERIFY(shown.settled());
        find<QPushButton>(shown.screen, "device-remove-dev-1")->click();
        QTRY_VERIFY(shown.screen->problem().has_value());
        // Looked up afresh on each try instead of keeping a pointer, which would dangle if the
        // list were built again. The null check comes first, so a try without the button simply
        // counts as not yet.
        QTRY_VERIFY(find<QPushButton>(shown.screen, "device-remove-dev-1") &&
                    find<QPushButton>(shown.screen, "device-remove-dev-1")->isEnabled());
    }

    void theCodeCountsDownToItsExpiryThenAsksForANewOne() {
        SettingsClinic clinic;
        // The answer is fixed before the screen is made and counts from the fake clock, so the
        // code has exactly ten minutes. JSON numbers are doubles, hence the cast.
        clinic.cloud.answer("POST", "/pairing/codes",
                            qv::test::CloudAnswer::json(
                                QJsonObject{{"code", "482913"}, {"expiresAt", double(clinic.clock->now() + 600'000)}}));
        Shown shown(clinic, clinic.inputsFor(clinic.addUser("u1", qv::test::kSuperRoles)));
        QTRY_VERIFY(shown.settled());
        auto* ask = find<QPushButton>(shown.screen, "internet-code-button");
        QCOMPARE(ask->text(), QString("Show an internet code"));
        ask->click();
        QTRY_COMPARE(textOf(shown.screen, "internet-code"), QString("482913"));
        QCOMPARE(textOf(shown.screen, "internet-code-expiry"), QString("Expires in 10:00. Single use."));
        auto* qr = find<qv::ui::QvQr>(shown.screen, "internet-code-qr");
        // The picture holds the pairing link, built from the code and the clinic's name, and not
        // the bare digits.
        QCOMPARE(qr->data(), qv::domain::PairingLink("482913", "Asha Family Clinic").encode());

        // Advancing the fake clock runs the countdown within the call, so the text is checked at
        // once: 599,000 ms left reads 9:59.
        clinic.clock->advance(1000);
        QCOMPARE(textOf(shown.screen, "internet-code-expiry"), QString("Expires in 9:59. Single use."));
        // Together with the first second this makes 600,000 ms, the very moment of expiry, which
        // already counts as expired.
        clinic.clock->advance(599'000);
        QCOMPARE(textOf(shown.screen, "internet-code-expiry"), QString("This code has expired. Show a new one."));
        QVERIFY(find(shown.screen, "internet-code-expiry")->property("expired").toBool());

        // Fetched again, since the button may have been replaced while the code was showing.
        ask = find<QPushButton>(shown.screen, "internet-code-button");
        QCOMPARE(ask->text(), QString("Show a new internet code"));
        ask->click();
        QTRY_COMPARE(clinic.codeRequests->size(), 2);
        // The flag goes along with each request: false for the first code, true when a new one is
        // asked for after it.
        QCOMPARE(*clinic.codeRequests, (QList<bool>{false, true}));
    }

    void aCodeRefusalRemovesTheCodeAndShowsTheReason() {
        SettingsClinic clinic;
        Shown shown(clinic, clinic.inputsFor(clinic.addUser("u1", qv::test::kSuperRoles)));
        QTRY_VERIFY(shown.settled());
        find<QPushButton>(shown.screen, "internet-code-button")->click();
        QTRY_VERIFY(shown.screen->code().has_value());
        // Replaces the answer for the same route, so only the second request fails. The cloud's
        // own message, "x", is not what the person reads.
        clinic.cloud.answer("POST", "/pairing/codes", qv::test::CloudAnswer::json(QJsonObject{{"message", "x"}}, 500));
        find<QPushButton>(shown.screen, "internet-code-button")->click();
        // The old code has to go as well, or the page would show a code beside the sentence saying
        // that none could be made.
        QTRY_VERIFY(!shown.screen->code().has_value());
        QCOMPARE(shown.screen->problem(), std::optional<QString>("Could not reach Vostrel to create a code."));
        QVERIFY(!find(shown.screen, "internet-code"));
    }

    // The answer to a button of a long page comes into view where the page was left while
    // it was out: the button keeps the keyboard where the two are seen together, else the
    // sentence holds it; a removed tablet's row says so itself, holding it.
    void anAnswerComesIntoViewWhereThePageWasLeft_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("click");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("leftAtTheBottom"); // else at the top
        // The widget that must hold the keyboard at the end. The next column names the widget that
        // carries the answer; the two differ where the button keeps the focus.
        QTest::addColumn<QString>("focused");
        QTest::addColumn<QString>("answer");
        QTest::newRow("Check now refused, keys, seen together")
            << "sync-check-now" << false << true << 900 << true << "sync-check-now"
            << "settings-problem";
        // At a height of 420 the button and the sentence do not fit together, so the sentence
        // takes the focus. The row before has the same failure at 900, where the button keeps it.
        QTest::newRow("Check now refused, clicked, a short window")
            << "sync-check-now" << true << true << 420 << true << "settings-problem"
            << "settings-problem";
        // The pass ends without an exception but hands in a status with an error. The answer is
        // then in the sync panel, near enough to the button for both to show even at 420.
        QTest::newRow("Check now done, clicked: the pass's error")
            << "sync-check-now" << true << false << 420 << true << "sync-check-now"
            << "sync-error";
        QTest::newRow("internet code refused, keys")
            << "internet-code-button" << false << true << 900 << false << "settings-problem"
            << "settings-problem";
        QTest::newRow("internet code shown, clicked")
            << "internet-code-button" << true << false << 900 << false << "internet-code-button"
            << "internet-code-display";
        QTest::newRow("Remove refused, clicked")
            << "device-remove-dev-1" << true << true << 900 << false << "settings-problem"
            << "settings-problem";
        // The pressed button goes away with the removal, so the focus moves to the status text of
        // the tablet's row.
        QTest::newRow("Remove done, keys") << "device-remove-dev-1" << false << false << 900 << false << "device-status"
                                           << "device-status";
    }
    void anAnswerComesIntoViewWhereThePageWasLeft() {
        QFETCH(QString, button);
        QFETCH(bool, click);
        QFETCH(bool, fails);
        QFETCH(int, height);
        QFETCH(bool, leftAtTheBottom);
        QFETCH(QString, focused);
        QFETCH(QString, answer);
        SettingsClinic clinic;
        const qint64 now = clinic.clock->now();
        clinic.addLanDevice({.id = "dev-1", .name = "Counter 1", .pairedAt = now - kHour});
        const qv::db::User admin = clinic.addUser("u1", qv::test::kSuperRoles);
        qv::test::Gate gate;
        // Captured by reference while still empty, and filled in once the screen exists. The pass
        // reads it only after the gate opens, so that order is enough.
        QPointer<SettingsScreen> held;
        SettingsScreen::Inputs inputs = clinic.inputsFor(admin);
        inputs.onChangeMyPassword = [] {};
        inputs.syncNow = [&gate, &held, fails, now] { return passAtGate(&gate, fails, &held, now); };
        inputs.cloudCode = [&gate, fails, now](bool) { return codeAtGate(&gate, fails, now); };
        inputs.revokeDevice = [&gate, &clinic, fails, now](QString id) {
            return revokeAtGate(&gate, fails, &clinic.db, std::move(id), now);
        };
        Shown shown(clinic, inputs, QSize(1280, height));
        held = shown.screen;
        // Needed before any key or focus check, because only an active window has a focus widget.
        QVERIFY(QTest::qWaitForWindowActive(shown.window.window.get()));
        QTRY_VERIFY(shown.settled());
        auto* scroll = find<QScrollArea>(shown.screen, "settings-scroll");
        auto* pressed = find<QAbstractButton>(shown.screen, button);
        QVERIFY(pressed);
        if (click) {
            // Once the page has placed its rows, as the person sees it.
            QTRY_VERIFY([&] {
                scrollToShow(scroll, pressed);
                return qv::test::wholeInView(pressed);
            }());
            QTest::mouseClick(pressed, Qt::LeftButton);
        } else {
            // The keyboard rows go through the tab order to the button, so they also fail if it
            // cannot be reached that way.
            QVERIFY(tabTo(pressed));
            QTest::keyClick(pressed, Qt::Key_Space);
        }
        // The person reads on while the answer is out.
        QCoreApplication::processEvents();
        // The page is moved while the gate still holds the answer back. Done after the gate opens,
        // it could undo the scrolling that brings the answer into view.
        scroll->verticalScrollBar()->setValue(leftAtTheBottom ? scroll->verticalScrollBar()->maximum() : 0);
        gate.open();

        QTRY_COMPARE(focusedName(), focused);
        // Being focused is not enough: the whole widget must be inside the visible part of the
        // page. On failure the message says what cuts it off.
        QTRY_VERIFY2(qv::test::wholeInView(QApplication::focusWidget()),
                     qPrintable(qv::test::cutOffBy(QApplication::focusWidget())));
        // Looked up only now, as the label or the device row may have been made when the answer
        // came.
        QWidget* shownAnswer = find(shown.screen, answer);
        QVERIFY(shownAnswer && shownAnswer->isVisible());
        QVERIFY2(qv::test::wholeInView(shownAnswer), qPrintable(qv::test::cutOffBy(shownAnswer)));
        // One row is also kept as a picture, the one where the window is too short for the button
        // and the sentence together.
        if (QTest::currentDataTag() == QLatin1String("Check now refused, clicked, a short window"))
            qv::test::savePicture(shown.window.window.get(), QStringLiteral("settings-check-now-refused-1280x420"),
                                  QSize(1280, height));
    }

    void gallery() {
        // Fixes the local time zone, so clock times in the pictures do not depend on the machine.
        const qv::test::TimeZoneScope zone("Asia/Kolkata");
        // One round per account, each with a clinic of its own: the first with the administrator's
        // cards and a sync panel in trouble, the second with a plain doctor's page.
        for (const bool admin : {true, false}) {
            SettingsClinic clinic;
            const qint64 now = clinic.clock->now();
            clinic.addLanDevice({.id = "dev-7f3a",
                                 .name = "Counter 1",
                                 .pairedAt = now - 3 * 86'400'000LL,
                                 .lastSeenAt = now - 30'000,
                                 .platform = "Android tablet",
                                 .address = "192.168.1.31"});
            clinic.addLanDevice({.id = "dev-19bc",
                                 .name = "Back office",
                                 .pairedAt = now - 20 * 86'400'000LL,
                                 .lastSeenAt = now - 5 * 86'400'000LL,
                                 .platform = "Windows 11",
                                 .revokedAt = now - 86'400'000LL});
            clinic.setInternetDevices(QJsonArray{
                QJsonObject{{"id", "dev-7f3a"}, {"name", "Counter 1"}, {"pairedAt", double(now - kHour)}},
                QJsonObject{
                    {"id", "cloud-88"}, {"name", "Pharmacy at Main Road"}, {"pairedAt", double(now - 2 * kHour)}}});
            // Gives the code a fixed text and a full ten minutes, so the picture comes out the
            // same on each run.
            clinic.cloud.answer(
                "POST", "/pairing/codes",
                qv::test::CloudAnswer::json(QJsonObject{{"code", "482913"}, {"expiresAt", double(now + 600'000)}}));
            SettingsScreen::Inputs inputs =
                clinic.inputsFor(clinic.addUser("u1", admin ? qv::test::kSuperRoles : qv::test::kDoctorRoles));
            inputs.onChangeMyPassword = [] {};
            if (admin) {
                inputs.whatsapp = WhatsAppActions{};
                inputs.deleteClinic = DeleteClinicActions{};
                inputs.syncStatus = {.at = now - 4 * kMinute, .error = "Connection refused", .held = 3, .unsent = 1};
            } else {
                inputs.syncStatus = {.at = now - 30'000};
            }
            Shown shown(clinic, inputs);
            QTRY_VERIFY(shown.settled());
            // The doctor's page has no button for the code, so only the administrator's round may
            // press it.
            if (admin) {
                find<QPushButton>(shown.screen, "internet-code-button")->click();
                QTRY_VERIFY(shown.screen->code().has_value());
            }
            const QString who = admin ? QStringLiteral("super-admin") : QStringLiteral("doctor");
            for (const int width : {1280, 590}) {
                QWidget* window = shown.window.window.get();
                window->resize(width, 800);
                // Lets the resize reach the layout before the page is measured for the new width.
                QCoreApplication::processEvents();
                auto* page = find(shown.screen, "settings-page");
                // The height the page needs at this width, plus a little room, so the picture
                // takes in the whole page without scrolling. A narrow page wraps and grows taller;
                // a short one is still pictured at 800.
                const int tall = page->layout()->totalHeightForWidth(width) + 8;
                const QString path = qv::test::savePicture(window, QStringLiteral("settings-%1-%2").arg(who).arg(width),
                                                           QSize(width, std::max(tall, 800)));
                QVERIFY(QFileInfo::exists(path));
            }
        }
    }
};

QTEST_MAIN(SettingsScreenTest)
#include "test_settings_screen.moc"
