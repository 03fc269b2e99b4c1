// The signed-in workspace over real services and the stand-in cloud: its keys, back requests
// and rail, the Users tab's gate, the window's life cycle and the sync cadence, the day
// rollover in far zones and across clock changes at midnight, the debounced index rebuild,
// the update checks with their banner and installer, and signing out while work is pending.

#include "workspace_fixture.h"

#include "app/consultation_home.h"
#include "app/update_actions.h"
#include "domain/follow_up.h"
#include "screens/patient_search_screen.h"
#include "screens/settings_screen.h"
#include "screens/upcoming_visits_screen.h"
#include "screens/user_dialogs.h"
#include "services/follow_ups.h"
#include "services/patient_reader.h"
#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/brand.h"
#include "ui/follow_up_list.h"
#include "ui/rail.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <ctime>

using namespace qv;
using app::DoctorServices;
using app::SyncSchedule;
using app::Workspace;
using qv::test::WorkspaceFixture;

namespace {

// Tests that spell out "/download/quorvanta-9.0.1-setup.exe" and compare the release with "9.0.1"
// rest on this name, so a new version here has to be carried into those literals too.
const QString kInstaller = QStringLiteral("quorvanta-9.0.1-setup.exe");

// The strings carry a trailing Z, so they parse as UTC whatever TZ is in force. That matters in
// dayRollover, which converts its times while a far zone is set; without the Z they would be read
// as local time.
qint64 utc(const QString& iso) {
    return QDateTime::fromString(iso, Qt::ISODate).toMSecsSinceEpoch();
}

// The label is used unchecked, so the workspace must already be shown when this is called.
QString titleOf(const WorkspaceFixture& fx) {
    return fx.find<ui::QvElidedLabel>(QStringLiteral("workspace-title"))->text();
}

// Walks rail-item-0, rail-item-1 and so on until a number finds nothing, so it relies on the items
// being numbered from 0 without gaps. The order of the result is the order on the rail.
QStringList railLabels(const WorkspaceFixture& fx) {
    QStringList labels;
    for (int i = 0;; ++i) {
        auto* item = fx.workspace->rail()->findChild<QAbstractButton*>(QStringLiteral("rail-item-%1").arg(i));
        if (item == nullptr)
            return labels;
        labels.append(item->accessibleName());
    }
}

// The texts a row shows, or would show were it in sight.
QStringList rowTexts(const QWidget* row) {
    QStringList texts;
    // isVisibleTo looks at hidden flags between the label and the row and no further up. A row on
    // a tab that is out of sight therefore still gives its texts, while a label hidden inside the
    // row is left out.
    for (const QLabel* label : row->findChildren<QLabel*>())
        if (label->isVisibleTo(row))
            texts << label->text();
    return texts;
}

// QVERIFY returns from this helper, not from the test that called it: a null widget is recorded as
// a failure, but the calling test runs on to its next statement.
void click(QWidget* widget) {
    QVERIFY(widget != nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

// A newer installer in the cloud's list, and its bytes behind the download address.
void publishNewer(test::FakeCloud& cloud) {
    // 2 + 4094 makes 4096 bytes. The listed size below is taken from this same array, so the list
    // and the body served cannot disagree.
    const QByteArray bytes = QByteArray("MZ") + QByteArray(4094, 'q');
    const QJsonObject file{{"name", kInstaller}, {"sizeBytes", qint64(bytes.size())}};
    // The entry has no version field: the version a check reports can come from nothing here but
    // the file name.
    cloud.answer(
        "GET", "/downloads.json",
        test::CloudAnswer::json(QJsonArray{QJsonObject{{"app", "doctor"}, {"platform", "windows"}, {"file", file}}}));
    cloud.answer("GET", "/download/" + kInstaller.toLatin1(),
                 test::CloudAnswer{200, bytes, "application/octet-stream"});
}

// The cast keeps both sides of QCOMPARE the same type, as the macro does not compare an int
// literal with a container's size type.
int requestsTo(const test::FakeCloud& cloud, const char* path) {
    return static_cast<int>(cloud.requestsTo("GET", path).size());
}

// Sets TZ for the test and puts the old value back afterwards.
class ZoneScope {
public:
    // Both members are read in the initialiser list, before the body overwrites TZ; read any
    // later, they would hold the test's own zone.
    explicit ZoneScope(const QByteArray& tz)
        : m_old(qgetenv("TZ"))
        , m_had(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", tz);
        // Changing the variable is not enough by itself: tzset makes the C library read it again.
        tzset();
    }
    // Unsetting and setting to empty are different states for TZ, so a variable that was absent is
    // removed again instead of being left as an empty string.
    ~ZoneScope() {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_old;
    // qgetenv returns an empty array both for an unset variable and for one set to nothing; this
    // flag tells the two apart.
    bool m_had;
};

} // namespace

// Qt Test runs the private slots as tests and feeds those with a matching _data slot row by row.
// Each test builds its own fixture, so no state passes between them. Two clocks are at work:
// timers on fx.app.scheduler move when a test calls advance, while database reads, network answers
// and window events need the real event loop, which the QTRY macros and qWait keep turning. A test
// that mixes them must let the real work settle before it moves the scheduler.
class TestWorkspace : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the other slots. Test mode has to be on before anything asks for a standard
    // path, so that files land in the test locations and not in the user's own data.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        ui::qvInstallTheme(*qApp);
    }

    // ---- keys and back requests

    void keys_data() {
        // Tabs are given by number: 0 Consultation, 1 Patients, 2 Follow ups, 3 Users, 4 Settings.
        QTest::addColumn<int>("from");
        QTest::addColumn<QString>("key"); // a letter, "Escape", or "back" for a back request
        // Where a row expects the cadence to be set, this is the opposite of the expected value,
        // so a key that left the cadence alone would fail. Where nothing should happen, the two
        // are equal.
        QTest::addColumn<bool>("fastBefore");
        QTest::addColumn<int>("tab");
        QTest::addColumn<bool>("fast");
        // This and the next column are differences over the one key press, not totals since the
        // workspace opened.
        QTest::addColumn<int>("syncs");
        QTest::addColumn<int>("rebuilds");

        QTest::newRow("F: Follow ups, slow") << 0 << "F" << true << 2 << false << 1 << 0;
        // The one row that expects a rebuild: entering Patients starts it, while pressing P when
        // already there, as in a later row, does not.
        QTest::newRow("P: Patients, fast, index rebuilt") << 0 << "P" << false << 1 << true << 1 << 1;
        QTest::newRow("C: back to Consultation, fast") << 2 << "C" << false << 0 << true << 1 << 0;
        QTest::newRow("U: Users, slow") << 0 << "U" << true << 3 << false << 1 << 0;
        QTest::newRow("S: Settings, slow") << 2 << "S" << true << 4 << false << 1 << 0;
        QTest::newRow("the tab shown: nothing") << 2 << "F" << true << 2 << true << 0 << 0;
        QTest::newRow("P on Patients: no rebuild") << 1 << "P" << false << 1 << false << 0 << 0;
        QTest::newRow("Escape on Consultation: nothing") << 0 << "Escape" << false << 0 << false << 0 << 0;
        QTest::newRow("Escape elsewhere: Consultation, fast") << 3 << "Escape" << false << 0 << true << 1 << 0;
        QTest::newRow("back on Follow ups: Consultation, sync, fast") << 2 << "back" << false << 0 << true << 1 << 0;
        QTest::newRow("back on Consultation: let through") << 0 << "back" << false << 0 << false << 0 << 0;
    }

    void keys() {
        QFETCH(int, from);
        QFETCH(QString, key);
        QFETCH(bool, fastBefore);
        QFETCH(int, tab);
        QFETCH(bool, fast);
        QFETCH(int, syncs);
        QFETCH(int, rebuilds);

        WorkspaceFixture fx;
        Workspace* ws = fx.show();
        QTRY_VERIFY(ws->index().has_value());
        // The starting tab is chosen before the counters are read, because this move can itself
        // ask for a sync or, for Patients, a rebuild.
        ws->goToTab(from);
        // Waited for again because a row that starts on Patients has just set off another rebuild.
        QTRY_VERIFY(ws->index().has_value());
        // goToTab has set a cadence of its own, so the row's starting value is put in by hand
        // afterwards.
        fx.services->schedule().syncCadence(fastBefore);
        const int syncsBefore = ws->syncRequests();
        const int rebuildsBefore = ws->indexRebuilds();

        if (key == QLatin1String("back")) {
            // True means the workspace did not use the request and the caller may act on it, which
            // holds on Consultation alone. From Follow ups the answer is false, and the workspace
            // goes to tab 0 itself.
            QCOMPARE(ws->requestBack(), from == 0);
        } else {
            // A letter used in keys_data must also be listed here: value() gives key 0 for an
            // unknown name, and the row would then press nothing useful.
            static const QHash<QString, Qt::Key> keys{{"C", Qt::Key_C}, {"P", Qt::Key_P}, {"F", Qt::Key_F},
                                                      {"U", Qt::Key_U}, {"S", Qt::Key_S}, {"Escape", Qt::Key_Escape}};
            fx.press(keys.value(key));
        }

        QCOMPARE(ws->tab(), tab);
        QCOMPARE(titleOf(fx), QStringLiteral("Doctor - ") + Workspace::tabLabel(tab));
        QCOMPARE(fx.services->schedule().cadence(), fast ? SyncSchedule::kFastCadenceMs : SyncSchedule::kSlowCadenceMs);
        QCOMPARE(ws->syncRequests() - syncsBefore, syncs);
        QCOMPARE(ws->indexRebuilds() - rebuildsBefore, rebuilds);
        // Rail position and tab number agree here because the fixture's default account sees all
        // five tabs. Without Users they part: Settings is tab 4 but item 3.
        QCOMPARE(ws->rail()->selectedIndex(), tab);
        // Focus goes to the search field on arrival, so the row that presses P while already on
        // Patients is left out of this check.
        if (tab == Workspace::patientsTab && from != tab) {
            QTRY_VERIFY(ws->findChild<screens::PatientSearchScreen*>() != nullptr);
            QTRY_VERIFY(ws->findChild<screens::PatientSearchScreen*>()->searchField()->hasFocus());
        }
    }

    void lettersTypedInTheSearchFieldStayText() {
        WorkspaceFixture fx;
        Workspace* ws = fx.show();
        fx.press(Qt::Key_P);
        QTRY_VERIFY(ws->findChild<screens::PatientSearchScreen*>() != nullptr);
        QLineEdit* field = ws->findChild<screens::PatientSearchScreen*>()->searchField();
        QTRY_VERIFY(field->hasFocus());
        // Read after the move to Patients, whose own sync must not be counted against the typing.
        const int syncs = ws->syncRequests();
        QTest::keyClick(field, Qt::Key_P);
        // F is the telling key: P would change nothing on this tab even if it were taken as a
        // shortcut, whereas F would leave for Follow ups.
        QTest::keyClick(field, Qt::Key_F);
        // Lower case, because the keys are sent without Shift.
        QCOMPARE(field->text(), QStringLiteral("pf"));
        QCOMPARE(ws->tab(), int(Workspace::patientsTab));
        QCOMPARE(ws->syncRequests(), syncs);
        // Escape is no text: it goes home even from the field.
        QTest::keyClick(field, Qt::Key_Escape);
        QCOMPARE(ws->tab(), int(Workspace::consultationTab));
    }

    void theSignOutDialogSilencesTheKeysAndOnlyItsButtonSignsOut() {
        WorkspaceFixture fx;
        Workspace* ws = fx.show();
        ws->confirmSignOut();
        QTRY_VERIFY(fx.find(QStringLiteral("sign-out-dialog")) != nullptr);
        // With the dialog up, F must not reach the workspace; the same key a few lines on does
        // switch tabs, which shows that it was the dialog that held it back.
        fx.press(Qt::Key_F);
        QCOMPARE(ws->tab(), int(Workspace::consultationTab));
        click(fx.find(QStringLiteral("sign-out-stay")));
        // The dialog may take a few turns of the event loop to go, so its absence is waited for,
        // and only then is the sign-out count read.
        QTRY_COMPARE(fx.find(QStringLiteral("sign-out-dialog")), nullptr);
        QCOMPARE(fx.signOuts, 0);
        fx.press(Qt::Key_F);
        QCOMPARE(ws->tab(), int(Workspace::followUpsTab));

        ws->confirmSignOut();
        QTRY_VERIFY(fx.find(QStringLiteral("sign-out-dialog")) != nullptr);
        // Choosing a tab closes what lies over the workspace.
        ws->goToTab(Workspace::consultationTab);
        QTRY_COMPARE(fx.find(QStringLiteral("sign-out-dialog")), nullptr);
        QCOMPARE(fx.signOuts, 0);

        ws->confirmSignOut();
        QTRY_VERIFY(fx.find(QStringLiteral("sign-out-confirm")) != nullptr);
        click(fx.find(QStringLiteral("sign-out-confirm")));
        QTRY_COMPARE(fx.signOuts, 1);
    }

    // The Follow ups tab keeps its list for the session: opened again, it starts from the
    // kept list and reads only what changed meanwhile; signing out empties it before the
    // workspace goes.
    void theFollowUpsTabKeepsItsListForTheSession() {
        WorkspaceFixture fx;
        const QString day = fx.followUpDayIn(3);
        // Both calls use the same day, three days ahead, so the visits differ by patient and code
        // and not by where they fall in the list.
        const auto askedBack = [&fx, &day](const QString& visit, const QString& patient, const QString& code) {
            fx.clinic.patient(patient, code);
            fx.signedVisit(visit, patient, 100, day);
        };
        // Written before the workspace is shown, so the first whole read is the one that finds it.
        askedBack(QStringLiteral("v-1"), QStringLiteral("p-1"), QStringLiteral("QV-000001"));
        Workspace* ws = fx.show();
        // Read ahead once the patient index is ready, before the tab is ever opened.
        QTRY_VERIFY(ws->followUpKeeper());
        // The test takes its own share of the keeper. After sign-out the workspace lets go of its
        // pointer, and this copy is what allows the test to ask whether the list was emptied and
        // not merely dropped.
        const std::shared_ptr<services::FollowUpKeeper> keeper = ws->followUpKeeper();
        QTRY_COMPARE(services::keptEntriesOf(*keeper), 1);
        QCOMPARE(services::wholeReadsOf(*keeper), 1);
        // The tab's body is made meanwhile, out of sight, with its rows drawn: the first
        // opening shows those very rows, with the doctors' names.
        QTRY_VERIFY(fx.find(QStringLiteral("follow-up-v-1")) != nullptr);
        // Kept as a bare pointer to compare identity: after the tab opens, the same address must
        // come back, which a list built anew would not give.
        QWidget* madeAhead = fx.find(QStringLiteral("follow-up-v-1"));
        QVERIFY(!madeAhead->isVisible());
        ws->goToTab(Workspace::followUpsTab);
        QCOMPARE(ws->followUpKeeper(), keeper);
        QCOMPARE(fx.find(QStringLiteral("follow-up-v-1")), madeAhead);
        QVERIFY(madeAhead->isVisible());
        // Keys work in it at once: Tab reaches the row's buttons.
        QVERIFY(QTest::qWaitForWindowActive(fx.window.get()));
        bool reached = false;
        // Thirty presses bound the search, so a focus chain that never enters the row fails the
        // test instead of hanging it. isAncestorOf does not count the row itself, so the focus has
        // to be on something inside it.
        for (int i = 0; i < 30 && !reached; ++i) {
            fx.press(Qt::Key_Tab);
            reached = QApplication::focusWidget() != nullptr && madeAhead->isAncestorOf(QApplication::focusWidget());
        }
        QVERIFY(reached);
        QTRY_VERIFY(rowTexts(madeAhead).contains(QStringLiteral("QV-000001 \u00B7 Dr Meera Iyer")));
        // A second screen here would mean that opening the tab had built a body beside the one
        // made ahead.
        QCOMPARE(fx.window->findChildren<screens::UpcomingVisitsScreen*>().size(), 1);
        QCOMPARE(services::keptEntriesOf(*keeper), 1);

        ws->goToTab(Workspace::patientsTab);
        // Written while another tab is in front, so the row can appear only if reopening the tab
        // takes in what changed meanwhile.
        askedBack(QStringLiteral("v-2"), QStringLiteral("p-2"), QStringLiteral("QV-000002"));
        ws->goToTab(Workspace::followUpsTab);
        QCOMPARE(ws->followUpKeeper(), keeper);
        QTRY_VERIFY(fx.find(QStringLiteral("follow-up-v-2")) != nullptr);
        QVERIFY(fx.find(QStringLiteral("follow-up-v-1")) != nullptr);
        QCOMPARE(services::keptEntriesOf(*keeper), 2);
        // The entries went from 1 to 2 while the whole reads stayed at 1, so v-2 came in by
        // reading the change and not by reading the full list again.
        QCOMPARE(services::wholeReadsOf(*keeper), 1);

        ws->confirmSignOut();
        QTRY_VERIFY(fx.find(QStringLiteral("sign-out-confirm")) != nullptr);
        click(fx.find(QStringLiteral("sign-out-confirm")));
        QTRY_COMPARE(fx.signOuts, 1);
        // Zero entries in a keeper the test still holds: the list was cleared on purpose, not just
        // released with its last owner.
        QCOMPARE(services::keptEntriesOf(*keeper), 0);
        QVERIFY(!ws->followUpKeeper());
    }

    // ---- the Users tab

    // Rights are read again when accounts change: a right taken away during the session is
    // gone from the rail, and the Settings page built next holds what the fresh row allows.
    void aRightTakenAwayIsNoLongerOffered() {
        WorkspaceFixture fx;
        db::User account = fx.user();
        account.active = true;
        // The account is put in the table before the workspace opens with it, so the later update
        // has a row to change and the workspace a row to read again.
        test::waitFor(fx.clinic.db.insert(fx.clinic.db.users(), account));
        Workspace* ws = fx.show(account);
        QVERIFY(ws->showsUsersTab());
        QVERIFY(railLabels(fx).contains(QStringLiteral("Users")));

        db::UsersCompanion change;
        // The companion carries the roles column alone, so the other columns of the row keep their
        // values.
        change.roles = QStringLiteral("[\"DOCTOR\"]");
        db::ClinicDatabase& db = fx.clinic.db;
        test::waitFor(db.update(db.users(), change, db.users().id.eq(account.id)));
        // The update has finished, but the workspace hears of it and reads the row again in its
        // own time, so the change is waited for.
        QTRY_VERIFY(!ws->showsUsersTab());
        QCOMPARE(railLabels(fx), (QStringList{"Consultation", "Patients", "Follow ups", "Settings"}));
        QCOMPARE(ws->user().roles, QStringLiteral("[\"DOCTOR\"]"));
        // Taking the item off the rail is not enough: the shortcut must stop working too, and
        // leaves the workspace on Consultation.
        fx.press(Qt::Key_U);
        QCOMPARE(ws->tab(), int(Workspace::consultationTab));
        fx.press(Qt::Key_S);
        QCOMPARE(ws->tab(), int(Workspace::settingsTab));
        auto* settings = fx.window->findChild<screens::SettingsScreen*>();
        QVERIFY(settings != nullptr);
        QVERIFY(!settings->findChild<QWidget*>(QStringLiteral("open-whatsapp")));
    }

    void theUsersTabNeedsTheRightToManageUsers_data() {
        // The three text columns hold JSON arrays as they are stored on the account.
        QTest::addColumn<QString>("roles");
        QTest::addColumn<QString>("granted");
        QTest::addColumn<QString>("revoked");
        QTest::addColumn<bool>("shown");
        QTest::newRow("super admin") << test::kAdminRoles << "[]"
                                     << "[]" << true;
        QTest::newRow("doctor only") << test::kDoctorRoles << "[]"
                                     << "[]" << false;
        // A grant adds the right to an account whose roles do not bring it.
        QTest::newRow("doctor granted the right") << test::kDoctorRoles << R"(["MANAGE_USERS"])"
                                                  << "[]" << true;
        // A revocation outweighs the role: the super admin role alone shows the tab, as the first
        // row has it, and this entry takes it away.
        QTest::newRow("super admin with the right revoked") << test::kAdminRoles << "[]"
                                                            << R"(["MANAGE_USERS"])" << false;
        // Valid JSON but an object, not an array. It counts as no grant at all, although the name
        // of the right stands in it.
        QTest::newRow("a grant column that does not decode") << test::kDoctorRoles << R"({"MANAGE_USERS":1})"
                                                             << "[]" << false;
        // A bare word is not JSON, so the account ends up with no roles and the tab stays hidden
        // even though the text names the role that would show it.
        QTest::newRow("a roles column that does not decode") << "SUPER_ADMIN"
                                                             << "[]"
                                                             << "[]" << false;
    }

    void theUsersTabNeedsTheRightToManageUsers() {
        QFETCH(QString, roles);
        QFETCH(QString, granted);
        QFETCH(QString, revoked);
        QFETCH(bool, shown);
        WorkspaceFixture fx;
        const db::User account = fx.user(test::kDoctorId, roles, granted, revoked);
        // The rule is checked by itself first and then through the workspace, so a failure shows
        // whether the decision or its use is wrong.
        QCOMPARE(Workspace::mayManageUsers(account), shown);
        Workspace* ws = fx.show(account);
        QCOMPARE(ws->showsUsersTab(), shown);
        const QStringList all{"Consultation", "Patients", "Follow ups", "Users", "Settings"};
        QStringList expected = all;
        if (!shown)
            expected.removeAll(QStringLiteral("Users"));
        QCOMPARE(railLabels(fx), expected);

        fx.press(Qt::Key_U);
        QCOMPARE(ws->tab(), shown ? int(Workspace::usersTab) : int(Workspace::consultationTab));
        // Tabs keep their numbers: Settings is tab 4 either way, and its rail item is the last.
        fx.press(Qt::Key_S);
        QCOMPARE(ws->tab(), int(Workspace::settingsTab));
        // With Users there are five labels and Settings is item 4; without it there are four and
        // Settings is item 3. The tab number above is 4 in both cases.
        QCOMPARE(ws->rail()->selectedIndex(), static_cast<int>(expected.size()) - 1);
        QCOMPARE(titleOf(fx), QStringLiteral("Doctor - Settings"));
        if (!shown) {
            // A direct call is held to the same gate as the key. It is ignored, so the workspace
            // stays on Settings and does not fall back to Consultation.
            ws->goToTab(Workspace::usersTab);
            QCOMPARE(ws->tab(), int(Workspace::settingsTab));
        }
    }

    void railItemsSelectTabsByTheirNumbers() {
        WorkspaceFixture fx;
        Workspace* ws = fx.show(fx.user(test::kDoctorId, test::kDoctorRoles));
        // Without Users the fourth item is Settings.
        click(ws->rail()->findChild<QAbstractButton*>(QStringLiteral("rail-item-3")));
        QCOMPARE(ws->tab(), int(Workspace::settingsTab));
        // Items before the gap keep their number: item 2 is tab 2 with or without Users.
        click(ws->rail()->findChild<QAbstractButton*>(QStringLiteral("rail-item-2")));
        QCOMPARE(ws->tab(), int(Workspace::followUpsTab));
    }

    void refreshAsksForAPassAndSaysSoWhateverItFound() {
        WorkspaceFixture fx;
        Workspace* ws = fx.show();
        const int syncs = ws->syncRequests();
        click(ws->rail()->findChild<QAbstractButton*>(QStringLiteral("rail-action-0")));
        // The request is counted as soon as the click is handled, whereas the message below comes
        // once the pass has ended, hence the wait there.
        QCOMPARE(ws->syncRequests(), syncs + 1);
        // The stand-in knows no device token for this computer: the pass fails, the words stay.
        QTRY_COMPARE(fx.nav().currentSnackBar(), QStringLiteral("Checked for anything new."));
    }

    void theCompactHeaderGoesHome() {
        WorkspaceFixture fx;
        // At 599 wide the workspace uses its compact header with the back and home buttons; at
        // 1280, set at the end, it does not.
        Workspace* ws = fx.show(fx.addUser(), QSize(599, 800));
        auto* back = fx.find<QToolButton>(QStringLiteral("workspace-back"));
        auto* home = fx.find<QToolButton>(QStringLiteral("workspace-home"));
        QTRY_VERIFY(back->isVisible() && home->isVisible());
        ws->goToTab(Workspace::followUpsTab);
        // Read after the move to Follow ups, so the one extra sync belongs to the home button.
        const int syncs = ws->syncRequests();
        click(home);
        QCOMPARE(ws->tab(), int(Workspace::consultationTab));
        QCOMPARE(ws->syncRequests(), syncs + 1);
        ws->goToTab(Workspace::settingsTab);
        click(back);
        QCOMPARE(ws->tab(), int(Workspace::consultationTab));
        // Wide again, the buttons go: the rail is back.
        fx.window->resize(1280, 800);
        QTRY_VERIFY(!back->isVisible() && !home->isVisible());
    }

    // ---- life cycle and cadence

    void minimisingSlowsSyncAndRestoringCatchesUp() {
        WorkspaceFixture fx;
        Workspace* ws = fx.show();
        QCOMPARE(fx.services->schedule().cadence(), SyncSchedule::kFastCadenceMs);
        const QString today = ws->sessionDate();
        // The window system's word, as it reaches the workspace.
        QWindow* handle = fx.window->windowHandle();
        // The signal is sent by hand so that the order of states is fixed and does not hang on
        // what the window manager does or when it reports. The handle exists because the window
        // has already been shown.
        const auto becomes = [handle](QWindow::Visibility visibility) { emit handle->visibilityChanged(visibility); };

        becomes(QWindow::Minimized);
        // The pause takes effect within the signal itself, so nothing needs to be waited for.
        QVERIFY(ws->paused());
        QCOMPARE(fx.services->schedule().cadence(), SyncSchedule::kSlowCadenceMs);
        becomes(QWindow::Hidden);
        QCOMPARE(fx.services->schedule().cadence(), SyncSchedule::kSlowCadenceMs);

        // Past midnight while away, before the day timer is due: resuming rolls the day at once.
        const qint64 now = fx.app.scheduler.now();
        // The start of the next date is asked for instead of adding 24 hours to today's, so the
        // result holds on days when the clocks change.
        const qint64 midnight = QDateTime::fromMSecsSinceEpoch(now).date().addDays(1).startOfDay().toMSecsSinceEpoch();
        // Stops 500 ms into the new day. The day timer is due a full second after midnight, so the
        // old date still stands on the next line, and the change that follows can be credited to
        // resuming.
        fx.app.scheduler.advance(midnight + 500 - now);
        QCOMPARE(ws->sessionDate(), today);
        const int syncs = ws->syncRequests();
        becomes(QWindow::Maximized);
        QVERIFY(!ws->paused());
        QVERIFY(ws->sessionDate() != today);
        // Compared with the day worked out from the scheduler's clock, so the date has caught up
        // with the present and has not merely changed. The home page must have been told as well.
        QCOMPARE(ws->sessionDate(), domain::sessionDateFor(fx.app.scheduler.now()));
        QCOMPARE(ws->consultationHome()->sessionDate(), ws->sessionDate());
        // One resumption asks for one sync, even though the day changed in the same step.
        QCOMPARE(ws->syncRequests(), syncs + 1);
        QCOMPARE(fx.services->schedule().cadence(), SyncSchedule::kFastCadenceMs);
        // A change between two shown states is no resumption.
        becomes(QWindow::Windowed);
        QCOMPARE(ws->syncRequests(), syncs + 1);

        // Resumed on a slow tab, the slow cadence stays.
        fx.press(Qt::Key_F);
        // The tab in front, not the resumption, decides the cadence: Follow ups is a slow tab, so
        // coming back does not speed the sync up.
        becomes(QWindow::Minimized);
        becomes(QWindow::Windowed);
        QCOMPARE(fx.services->schedule().cadence(), SyncSchedule::kSlowCadenceMs);

        // Losing the keyboard focus is no pause.
        fx.press(Qt::Key_C);
        const int syncsAfter = ws->syncRequests();
        QApplication::setActiveWindow(nullptr);
        QEvent deactivate(QEvent::WindowDeactivate);
        // The focus loss is delivered both through the application and as an event to the window,
        // and the short wait after it lets any queued reaction run before the checks.
        QApplication::sendEvent(fx.window.get(), &deactivate);
        QTest::qWait(20);
        QCOMPARE(fx.services->schedule().cadence(), SyncSchedule::kFastCadenceMs);
        QCOMPARE(ws->syncRequests(), syncsAfter);
        QVERIFY(!ws->paused());

        // The real window's own minimising reaches the workspace too.
        fx.window->showMinimized();
        // The platform reports a real minimise in its own time, so unlike the signals sent by hand
        // this one has to be waited for.
        QTRY_VERIFY(ws->paused());
    }

    void dayRollover_data() {
        // POSIX zone strings count hours west of Greenwich, so the sign looks reversed: <+14>-14
        // is fourteen hours ahead of UTC. In the two clock-change rows M9.1.6/24 means 24:00 on
        // the first Saturday of September, which is Sunday midnight.
        QTest::addColumn<QByteArray>("tz");
        QTest::addColumn<QString>("start"); // UTC
        // Clocks forward: 03:30Z is 23:30 at -04, and midnight at 04:00Z jumps to 01:00, so the
        // day begins there. Clocks back: 02:30Z is 23:30 at -03; at 03:00Z the clock returns to
        // 23:00 on the old day, and the new one begins at 04:00Z. A timer set from the old offset
        // would fire an hour early.
        QTest::addColumn<QString>("fire");  // UTC: 1 s after the new day's first instant
        QTest::addColumn<QString>("oldDay");
        QTest::addColumn<QString>("newDay");
        // 09:58Z plus 14 hours is 23:58 on the 9th, so midnight falls at 10:00Z and the timer a
        // second later.
        QTest::newRow("UTC+14") << QByteArray("<+14>-14") << "2024-03-09T09:58:00Z"
                                << "2024-03-09T10:00:01Z"
                                << "2024-03-09"
                                << "2024-03-10";
        // 10:58Z less 11 hours is 23:58 on the 9th, although the UTC date is already the 10th.
        QTest::newRow("UTC-11") << QByteArray("<-11>+11") << "2024-03-10T10:58:00Z"
                                << "2024-03-10T11:00:01Z"
                                << "2024-03-09"
                                << "2024-03-10";
        // Summer time begins at midnight: the day starts at 01:00.
        QTest::newRow("clocks forward at midnight")
            << QByteArray("<-04>4<-03>,M9.1.6/24,M4.1.6/24") << "2024-09-08T03:30:00Z"
            << "2024-09-08T04:00:01Z"
            << "2024-09-07"
            << "2024-09-08";
        // Summer time ends at midnight: 23:00 comes twice, the day starts an hour later than
        // the old offset says.
        QTest::newRow("clocks back at midnight")
            << QByteArray("<-04>4<-03>,M9.1.6/24,M4.1.6/24") << "2024-04-07T02:30:00Z"
            << "2024-04-07T04:00:01Z"
            << "2024-04-06"
            << "2024-04-07";
    }

    void dayRollover() {
        QFETCH(QByteArray, tz);
        QFETCH(QString, start);
        QFETCH(QString, fire);
        QFETCH(QString, oldDay);
        QFETCH(QString, newDay);
        // Declared before the fixture, so the zone is in force while the fixture and its timers
        // are made, and is put back only after the fixture has been destroyed.
        ZoneScope zone(tz);
        WorkspaceFixture fx(utc(start));
        // The session belongs to the new day alone. The old day's queue is therefore empty, and
        // the single row numbered 4 can appear only after the rollover.
        fx.clinic.session(QStringLiteral("s-new"), test::kDoctorId, newDay);
        fx.clinic.patient(QStringLiteral("p-1"), QStringLiteral("P-1"));
        fx.clinic.token(QStringLiteral("t-1"), QStringLiteral("s-new"), 4, QStringLiteral("p-1"));
        // Asked back for the new day: the Follow ups tab, made ahead, counts it from today.
        fx.signedVisit(QStringLiteral("v-1"), QStringLiteral("p-1"), 100, newDay);
        Workspace* ws = fx.show();
        QCOMPARE(ws->sessionDate(), oldDay);
        QTRY_VERIFY(fx.find(QStringLiteral("follow-up-v-1")) != nullptr);
        QVERIFY(rowTexts(fx.find(QStringLiteral("follow-up-v-1"))).contains(QStringLiteral("Tomorrow")));
        QSignalSpy rolled(ws, &Workspace::sessionDateChanged);
        // Without this the empty queue checked below could simply mean that nothing had been read
        // yet.
        test::settleJobs(fx.clinic.db); // the old day's queue has been read
        QTest::qWait(20);
        QVERIFY(ws->consultationHome()->rows().isEmpty());

        // Moves to one millisecond before the expected moment, so the next step of 1 ms pins the
        // timer exactly. In the UTC+14 row that is 121,000 - 1 = 120,999 ms from the start.
        fx.app.scheduler.advance(utc(fire) - 1 - fx.app.scheduler.now());
        QCOMPARE(rolled.count(), 0);
        QCOMPARE(ws->sessionDate(), oldDay);
        fx.app.scheduler.advance(1);
        QCOMPARE(rolled.count(), 1);
        QCOMPARE(ws->sessionDate(), newDay);
        QTRY_COMPARE(ws->consultationHome()->rows().size(), 1);
        QCOMPARE(ws->consultationHome()->rows().first().number, 4);
        ws->goToTab(Workspace::followUpsTab);
        // The row may be replaced while the list is redrawn, so it is looked up afresh at each
        // try, and the null test comes first to keep rowTexts from being given nothing.
        QTRY_VERIFY(fx.find(QStringLiteral("follow-up-v-1")) != nullptr &&
                    rowTexts(fx.find(QStringLiteral("follow-up-v-1"))).contains(QStringLiteral("Today")));
        // One fire: the next is a day away.
        fx.app.scheduler.advance(3 * 3600 * 1000);
        QCOMPARE(rolled.count(), 1);
        // The next day, the shown list counts from it: the visit's day has passed.
        fx.app.scheduler.advance(23 * 3600 * 1000);
        // 3 + 23 hours puts the clock 26 hours after the first fire. The next day begins 24 hours
        // after the last one, or 23 where the clocks went forward, and the one after that is still
        // far off, so exactly one more fire is due in every row.
        QCOMPARE(rolled.count(), 2);
        QTRY_VERIFY(fx.find(QStringLiteral("follow-up-v-1")) == nullptr);
        auto* list = fx.window->findChild<ui::QvFollowUpList*>();
        QVERIFY(list != nullptr);
        // The view shown at first drops a visit once its day has passed, so the row has to be
        // looked for among the past ones.
        list->setView(ui::QvFollowUpView::past);
        QTRY_VERIFY(fx.find(QStringLiteral("follow-up-v-1")) != nullptr &&
                    rowTexts(fx.find(QStringLiteral("follow-up-v-1"))).contains(QStringLiteral("Yesterday")));
    }

    // ---- the patient index

    void aBurstOfPatientWritesRebuildsTheIndexOnce() {
        WorkspaceFixture fx;
        Workspace* ws = fx.show();
        QTRY_VERIFY(ws->index().has_value());
        const int before = ws->indexRebuilds();
        // The test's own watch on patient changes, declared before the spy so that it outlives it.
        std::unique_ptr<db::TableWatch> watch = services::patientChanges(fx.clinic.db);
        QSignalSpy changes(watch.get(), &db::TableWatch::changed);
        for (int i = 0; i < 10; ++i) {
            if (i > 0)
                fx.app.scheduler.advance(30); // ten writes within 270 ms
            fx.clinic.patient(QStringLiteral("p-%1").arg(i), QStringLiteral("P-%1").arg(i));
            // Each write must have been reported before the scheduler moves on; otherwise several
            // could merge into one report, or a late one could start its delay at the wrong time.
            QTRY_COMPARE(changes.count(), i + 1);
        }
        // The rebuild is due 400 ms after the last write. Were the delay counted from the first
        // write instead, it would run out 130 ms into this step, since 270 ms have already gone
        // by, and the next check would fail.
        fx.app.scheduler.advance(399);
        QCOMPARE(ws->indexRebuilds(), before);
        fx.app.scheduler.advance(1);
        QCOMPARE(ws->indexRebuilds(), before + 1);
        // The count rises when a rebuild starts, while the summaries arrive when it has finished
        // reading, so these are waited for.
        QTRY_COMPARE(ws->index()->summaries().size(), 10);
        // A long quiet stretch shows that no second rebuild was left waiting from the earlier
        // writes.
        fx.app.scheduler.advance(2000);
        QCOMPARE(ws->indexRebuilds(), before + 1);
    }

    // ---- updates

    void updatesAreCheckedAt20SecondsThenEverySixHours() {
        WorkspaceFixture fx;
        publishNewer(fx.cloud);
        Workspace* ws = fx.show();
        // One millisecond short of the first check. The network is settled and the loop run before
        // counting, so a request sent too early would have been seen.
        fx.app.scheduler.advance(app::UpdateActions::kFirstUpdateCheckMs - 1);
        fx.app.settleNetwork();
        QTest::qWait(100);
        QCOMPARE(requestsTo(fx.cloud, "/downloads.json"), 0);
        fx.app.scheduler.advance(1);
        QTRY_COMPARE(requestsTo(fx.cloud, "/downloads.json"), 1);
        QTRY_VERIFY(ws->updateActions().installerPath().has_value());
        // Read from the listed file's name, which is the one place the version stands.
        QCOMPARE(ws->updateActions().release()->toString(), QStringLiteral("9.0.1"));
        QTRY_VERIFY(fx.find<ui::QvUpdateNotice>(QStringLiteral("update-banner")) != nullptr);
        auto* banner = fx.find<ui::QvUpdateNotice>(QStringLiteral("update-banner"));
        QCOMPARE(banner->actionText(), QStringLiteral("Install now"));
        QCOMPARE(requestsTo(fx.cloud, "/download/quorvanta-9.0.1-setup.exe"), 1);

        // Dismissed, the banner stays away until a later download completes.
        click(fx.find(QStringLiteral("update-dismiss")));
        QTRY_COMPARE(fx.find(QStringLiteral("update-banner")), nullptr);
        QVERIFY(ws->updateActions().dismissed());

        // The next check is six hours after the workspace opened; the file on disk is reused.
        fx.app.scheduler.advance(app::UpdateActions::kUpdateCheckEveryMs - app::UpdateActions::kFirstUpdateCheckMs - 1);
        // The clock now stands one millisecond short of kUpdateCheckEveryMs since the opening: the
        // first check's delay had already passed and was subtracted. An interval counted from the
        // first check would fire later and fail below.
        fx.app.settleNetwork();
        QTest::qWait(100);
        QCOMPARE(requestsTo(fx.cloud, "/downloads.json"), 1);
        fx.app.scheduler.advance(1);
        QTRY_COMPARE(requestsTo(fx.cloud, "/downloads.json"), 2);
        QTRY_VERIFY(!ws->updateActions().dismissed());
        QTRY_VERIFY(fx.find(QStringLiteral("update-banner")) != nullptr);
        // Still one download after two checks: the second found the file on disk, yet it counts as
        // a completed download and brings the dismissed banner back.
        QCOMPARE(requestsTo(fx.cloud, "/download/quorvanta-9.0.1-setup.exe"), 1);
    }

    void aCheckDuringADownloadStartsNoSecondDownload() {
        WorkspaceFixture fx;
        publishNewer(fx.cloud);
        // The download is held until the second check has had its answer.
        fx.cloud.fault("GET", "/download/quorvanta-9.0.1-setup.exe", test::CloudFault::held());
        Workspace* ws = fx.show();
        ws->updateActions().checkNow();
        QTRY_VERIFY(ws->updateActions().downloading());
        // Before the download is done the banner offers the download page.
        QCOMPARE(fx.find<ui::QvUpdateNotice>(QStringLiteral("update-banner"))->actionText(), QStringLiteral("Get it"));
        // Set up after the first check has reported, so the one signal awaited below belongs to
        // the second check.
        QSignalSpy answered(&ws->updateActions(), &app::UpdateActions::changed);
        ws->updateActions().checkNow();
        // The second check has named the release, and so decided whether to download.
        QTRY_COMPARE(answered.size(), 1);
        // Two list requests prove that the second check really went out and was not skipped
        // because a download was running.
        QCOMPARE(requestsTo(fx.cloud, "/downloads.json"), 2);
        QVERIFY(ws->updateActions().downloading());
        fx.cloud.releaseHeld();
        QTRY_VERIFY(ws->updateActions().installerPath().has_value());
        fx.app.settleNetwork(); // a second download, had one started, has reached the stand-in
        QVERIFY(!ws->updateActions().downloading());
        QCOMPARE(requestsTo(fx.cloud, "/download/quorvanta-9.0.1-setup.exe"), 1);
    }

    void theBannerBeforeADownloadOpensTheDownloadPage() {
        WorkspaceFixture fx;
        // The listed file is an .msi. The check still names the release, but there is no download
        // and no installer path, so the banner has nothing to start.
        fx.cloud.answer("GET", "/downloads.json",
                        test::CloudAnswer::json(QJsonArray{QJsonObject{
                            {"app", "doctor"},
                            {"platform", "windows"},
                            {"file", QJsonObject{{"name", "quorvanta-9.0.1-setup.msi"}, {"sizeBytes", 10}}}}}));
        Workspace* ws = fx.show();
        ws->updateActions().checkNow();
        QTRY_VERIFY(ws->updateActions().release().has_value());
        fx.app.settleNetwork(); // a download the check would start has ended
        // Time for a download to show itself; without it the zero count below could just be early.
        QTest::qWait(50);
        QVERIFY(!ws->updateActions().installerPath());
        QCOMPARE(requestsTo(fx.cloud, "/download/quorvanta-9.0.1-setup.msi"), 0);
        click(fx.find(QStringLiteral("update-action")));
        // The whole list is compared, so the page must have been opened exactly once.
        QCOMPARE(fx.opened, QList<QUrl>{QUrl(fx.cloud.baseUrl())});
    }

    void installNowStartsTheInstallerClosesTheDatabaseAndExits() {
        WorkspaceFixture fx;
        publishNewer(fx.cloud);
        Workspace* ws = fx.show();
        ws->updateActions().checkNow();
        QTRY_VERIFY(ws->updateActions().installerPath().has_value());
        // Copied while the path is known to be set, so the program started at the end can be
        // compared with the file that was downloaded.
        const QString path = *ws->updateActions().installerPath();
        click(fx.find(QStringLiteral("update-action")));
        QTRY_VERIFY(fx.find(QStringLiteral("install-dialog")) != nullptr);
        QCOMPARE(fx.find<screens::UserDialogFrame>(QStringLiteral("install-dialog"))->title(),
                 QStringLiteral("Install version 9.0.1?"));
        click(fx.find(QStringLiteral("install-later")));
        QTRY_COMPARE(fx.find(QStringLiteral("install-dialog")), nullptr);
        // Putting the install off closes the dialog and starts nothing, and the banner's button
        // can be used again straight away.
        QVERIFY(fx.launcher->programs.isEmpty());

        click(fx.find(QStringLiteral("update-action")));
        QTRY_VERIFY(fx.find(QStringLiteral("install-now")) != nullptr);
        click(fx.find(QStringLiteral("install-now")));
        // One exit with code 0. The installer must have been started exactly once by then, with
        // the downloaded file.
        QTRY_COMPARE(fx.exits, QList<int>{0});
        QCOMPARE(fx.launcher->programs, QStringList{path});
        // The file is closed: later statements fail.
        QVERIFY_THROWS_EXCEPTION(std::exception, test::waitFor(fx.clinic.db.readState(QStringLiteral("x"))));
    }

    void aRefusedInstallerFallsBackToTheDownloadPage() {
        WorkspaceFixture fx;
        publishNewer(fx.cloud);
        // Makes the launcher report that the program did not start, which the workspace must
        // survive without exiting.
        fx.launcher->refuse = true;
        Workspace* ws = fx.show();
        ws->updateActions().checkNow();
        QTRY_VERIFY(ws->updateActions().installerPath().has_value());
        click(fx.find(QStringLiteral("update-action")));
        QTRY_VERIFY(fx.find(QStringLiteral("install-now")) != nullptr);
        click(fx.find(QStringLiteral("install-now")));
        QTRY_COMPARE(fx.nav().currentSnackBar(),
                     QStringLiteral("The update could not be started here. Opening the download page instead."));
        QCOMPARE(fx.opened, QList<QUrl>{QUrl(fx.cloud.baseUrl())});
        QVERIFY(fx.exits.isEmpty());
        // The path is forgotten after a refusal, which is why the banner goes back from "Install
        // now" to "Get it" and does not offer the same failing step again.
        QVERIFY(!ws->updateActions().installerPath());
        QCOMPARE(fx.find<ui::QvUpdateNotice>(QStringLiteral("update-banner"))->actionText(), QStringLiteral("Get it"));
        // The database stays open.
        QCOMPARE(test::waitFor(fx.clinic.db.readState(QStringLiteral("x"))), std::nullopt);
    }

    // ---- removal while work is pending

    void signingOutWhileWorkIsPendingTouchesNothing() {
        WorkspaceFixture fx;
        publishNewer(fx.cloud);
        // The list's answer takes 300 ms, so the check is still in flight when the workspace is
        // removed.
        fx.cloud.fault("GET", "/downloads.json", test::CloudFault::delayed(std::chrono::milliseconds(300)));
        const db::User account = fx.addUser();
        Workspace* ws = fx.show(account);
        // First show started the index build, the name load and a sync pass; now a check.
        ws->updateActions().checkNow();
        fx.window->navigator().setRoot(new QWidget); // the root screen after sign-out
        // Replacing the root destroys the workspace at once. From here ws points at nothing and
        // must not be used until show gives a new one.
        QVERIFY(fx.workspace.isNull());
        fx.app.settleNetwork();
        // Twice the 300 ms delay, so the late answer arrives while the test still runs and a
        // callback into the destroyed workspace would come to light.
        QTest::qWait(600);

        // And with a download under way.
        fx.cloud.reset("GET", "/downloads.json");
        // Clearing the delay also cleared the list's answer, so it is published again.
        publishNewer(fx.cloud);
        // Held, so the download is still under way however slow the machine.
        fx.cloud.fault("GET", "/download/quorvanta-9.0.1-setup.exe", test::CloudFault::held());
        ws = fx.show(account);
        ws->updateActions().checkNow();
        QTRY_VERIFY(ws->updateActions().downloading());
        fx.window->navigator().setRoot(new QWidget);
        QVERIFY(fx.workspace.isNull());
        // Let go only after the workspace has gone: the finished download must find nobody to
        // report to.
        fx.cloud.releaseHeld();
        fx.app.settleNetwork();
        QTest::qWait(600);
        // The timers ended with it.
        fx.app.scheduler.advance(app::UpdateActions::kUpdateCheckEveryMs);
        QTest::qWait(50);
        // One request from each of the two calls to checkNow. A timer that had outlived either
        // workspace would have added a third when the scheduler moved on six hours.
        QCOMPARE(requestsTo(fx.cloud, "/downloads.json"), 2);
    }

    // ---- pictures

    void pictures() {
        WorkspaceFixture fx;
        publishNewer(fx.cloud);
        // Taken from the scheduler's clock, not the computer's, so the session falls on the day
        // the workspace shows.
        const QString today = domain::sessionDateFor(fx.app.scheduler.now());
        fx.clinic.session(QStringLiteral("s-1"), test::kDoctorId, today);
        fx.clinic.patient(QStringLiteral("p-1"), QStringLiteral("SUN-0001"),
                          {.name = QStringLiteral("Asha Rao"), .ageYears = 34, .gender = QStringLiteral("FEMALE")});
        fx.clinic.patient(QStringLiteral("p-2"), QStringLiteral("SUN-0002"), {.name = QStringLiteral("Ravi Kumar")});
        fx.clinic.token(QStringLiteral("t-1"), QStringLiteral("s-1"), 1, QStringLiteral("p-1"),
                        QStringLiteral("IN_CONSULT"), QStringLiteral("Fever for three days"));
        fx.clinic.token(QStringLiteral("t-2"), QStringLiteral("s-1"), 2, QStringLiteral("p-2"),
                        QStringLiteral("WAITING"), QStringLiteral("Cough"));
        Workspace* ws = fx.show();
        ws->updateActions().checkNow();
        QTRY_VERIFY(ws->updateActions().installerPath().has_value());
        QTRY_COMPARE(ws->consultationHome()->rows().size(), 2);
        // The banner, the queue and the open record are all waited for, so the pictures do not
        // catch a screen that is half loaded.
        QTRY_VERIFY(ws->consultationHome()->record().has_value());
        test::savePicture(fx.window.get(), QStringLiteral("workspace-1280x800"), QSize(1280, 800));
        test::savePicture(fx.window.get(), QStringLiteral("workspace-599x800"), QSize(599, 800));
        // Taking the picture leaves the window at its size, so at 599 wide the compact header's
        // back button is in sight.
        QVERIFY(fx.find<QToolButton>(QStringLiteral("workspace-back"))->isVisible());
        ws->goToTab(Workspace::patientsTab);
        QTRY_VERIFY(ws->findChild<screens::PatientSearchScreen*>() != nullptr);
        test::savePicture(fx.window.get(), QStringLiteral("workspace-patients-1280x800"), QSize(1280, 800));
    }
};

// Supplies a main that creates the QApplication these widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestWorkspace)
#include "test_workspace.moc"
