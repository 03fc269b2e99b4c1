// The audit-log viewer over the real audit reader: paging by time and id, the filters with
// their pause after typing, reads that end after a later filter change, record links, the
// entry texts, failures, and the pictures.

#include "async/scheduler.h"
#include "screens/audit_log_screen.h"
#include "support/gates.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "ui/human_error.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <cstdlib>
#include <ctime>

using namespace qv::screens;
using qv::db::ClinicalAuditLog;
using qv::services::AuditEntry;

namespace {

// Five neighbouring parameters have the same optional type, and entityId and actor come before
// entity, so a swapped pair still compiles. The one time given fills both updatedAt and at.
ClinicalAuditLog logRow(const QString& id, const QString& action, qint64 at, std::optional<QString> device = {},
                        std::optional<QString> entityId = {}, std::optional<QString> actor = {},
                        std::optional<QString> entity = {}, std::optional<QString> note = {}) {
    ClinicalAuditLog row;
    row.tenantId = "t1";
    row.updatedAt = at;
    row.id = id;
    row.actorUserId = std::move(actor);
    row.action = action;
    row.entity = std::move(entity);
    row.entityId = std::move(entityId);
    row.note = std::move(note);
    row.at = at;
    row.device = std::move(device);
    return row;
}

// Keeps the order of the entries, so comparing the result checks sorting as well as content.
QStringList idsOf(const QList<AuditEntry>& entries) {
    QStringList ids;
    for (const AuditEntry& entry : entries)
        ids << entry.id;
    return ids;
}

// 1 Mar 2026, 10:00 UTC.
constexpr qint64 kBase = 1'772'359'200'000;

// Members are destroyed in reverse order: the navigator goes before the scheduler, the database
// and the folder, which its page still uses.
struct AuditFixture {
    qv::test::TempFolder folder;
    qv::db::ClinicDatabase db{folder.file("clinic.sqlite")};
    qv::async::FakeScheduler scheduler;
    qv::ui::QvNavigator navigator{scheduler};
    AuditLogScreen* screen = nullptr;

    void insert(const QList<ClinicalAuditLog>& rows) {
        qv::db::ClinicDatabase* database = &db;
        // One transaction holds the whole list. The function keeps its own copy of the rows, and
        // waiting for the end here keeps the database pointer good while it runs.
        qv::test::waitFor(db.transaction([database, rows](qv::db::Transaction& tx) {
            for (const ClinicalAuditLog& row : rows)
                tx.insert(database->clinicalAuditLogs(), row);
        }));
    }

    // The screen as a page pushed over a root, as the settings screen opens it.
    void show(int pageSize = AuditLogScreen::kDefaultPageSize, QSize size = QSize(1200, 800)) {
        // The root has to be set first so the screen is a page above it. The method returns while
        // the first read is still out, so a test waits for entries() and for loading() to end
        // before it checks what is shown.
        navigator.setRoot(new QWidget);
        screen = new AuditLogScreen(db, pageSize, scheduler);
        (void)navigator.push(screen);
        navigator.resize(size);
        navigator.show();
    }

    QLineEdit* device() const { return screen->findChild<QLineEdit*>("audit-device"); }
    QLineEdit* record() const { return screen->findChild<QLineEdit*>("audit-record"); }
    QPushButton* older() const { return screen->findChild<QPushButton*>("audit-load-older"); }
    // Asks whether the button would show within the screen, so the answer does not depend on the
    // window itself being visible.
    bool offersOlder() const { return older()->isVisibleTo(screen); }
    // Gives an empty list both before a first result and for a result with no entries; a test that
    // must tell them apart checks entries() itself.
    QStringList shownIds() const { return screen->entries() ? idsOf(*screen->entries()) : QStringList(); }
};

} // namespace

// Each test builds its own AuditFixture, so rows, filters and clock do not carry over from one
// test to the next. Database reads finish in real time and are waited for with QTRY; the typing
// pause runs on the fake scheduler and passes only when a test advances it.
class TestAuditLogScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The expected dates are local ones, so the zone is fixed before any test runs; tzset
        // makes the C library take up the changed variable. In India kBase is 15:30 on 1 March.
        qputenv("TZ", "Asia/Kolkata");
        tzset();
        qv::ui::qvInstallTheme(*qApp);
    }

    // Opened over the settings in the first window's size, the page's focus is on its first
    // control, the kind of action, not on the back arrow: the arrow keys choose at once.
    void thePageOpensOnItsFirstControl() {
        // The steps of show() are written out here because the window has to be active before the
        // page is pushed; otherwise the focus the page takes on opening could not be checked.
        AuditFixture f;
        f.navigator.setRoot(new QWidget);
        f.navigator.resize(1200, 728);
        f.navigator.show();
        QApplication::setActiveWindow(&f.navigator);
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        f.screen = new AuditLogScreen(f.db, AuditLogScreen::kDefaultPageSize, f.scheduler);
        (void)f.navigator.push(f.screen);
        QTRY_VERIFY(f.screen->entries().has_value());
        auto* actions = f.screen->findChild<QComboBox*>("audit-action");
        QCOMPARE(QApplication::focusWidget(), actions);
        QTest::keyClick(actions, Qt::Key_Down);
        // The box starts on "Everything", so one press of Down moves to the second choice, whose
        // value is "patient.".
        QCOMPARE(f.screen->actionChoice(), QString("patient."));
    }

    void timeTexts_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("stamp");
        QTest::addColumn<QString>("date");
        // 4 Mar 2026, 20:37:03 UTC.
        const qint64 late = 1'772'656'623'000;
        // 20:37:03 UTC plus 5 hours 30 is 02:07:03 on the next day, so both the hour and the date
        // must come from the local zone.
        QTest::newRow("India, the next day") << QByteArray("Asia/Kolkata") << late << "5 Mar, 02:07:03"
                                             << "5 Mar 2026";
        // Los Angeles is still 8 hours behind UTC on 4 March, before summer time begins, which
        // gives 12:37:03 on the same day.
        QTest::newRow("Los Angeles") << QByteArray("America/Los_Angeles") << late << "4 Mar, 12:37:03"
                                     << "4 Mar 2026";
        // The hour, minute and second are padded to two digits, but the day is not.
        QTest::newRow("UTC, single digits") << QByteArray("UTC") << qint64(1'767'229'509'000) << "1 Jan, 01:05:09"
                                            << "1 Jan 2026";
    }
    void timeTexts() {
        QFETCH(QByteArray, zone);
        QFETCH(qint64, ms);
        QFETCH(QString, stamp);
        QFETCH(QString, date);
        qputenv("TZ", zone);
        tzset();
        QCOMPARE(AuditLogScreen::stamp(ms), stamp);
        QCOMPARE(AuditLogScreen::date(ms), date);
        // The zone belongs to the whole process, so India is put back for the tests that follow.
        qputenv("TZ", "Asia/Kolkata");
        tzset();
    }

    void actionChoicesInOrder() {
        AuditFixture f;
        f.show();
        auto* box = f.screen->findChild<QComboBox*>("audit-action");
        QCOMPARE(box->count(), 13);
        QCOMPARE(box->itemText(0), QString("Everything"));
        QCOMPARE(box->itemText(6), QString("Refused by the cloud"));
        // The box and actionChoices() share one index, so entry 6 is checked for its text in the
        // one and its value in the other. Choosing by number, as chooseAction(2) does in a later
        // test, relies on this order.
        QCOMPARE(AuditLogScreen::actionChoices()[6].second, QString("sync.refused"));
        QCOMPARE(box->itemText(12), QString("Paired devices"));
        QCOMPARE(AuditLogScreen::actionChoices()[7].second, QString("counter.request_failed"));
    }

    // A few hundred entries with several in one millisecond across each page edge: every one
    // is shown exactly once, in order.
    void loadOlderShowsEachEntryOnce() {
        AuditFixture f;
        QList<ClinicalAuditLog> rows;
        QStringList expected;
        // 20 entries in one millisecond, newest first by id: the first page (of 7) ends inside them.
        for (int i = 0; i < 260; ++i) {
            // After the first 20 the integer division groups the entries: i = 20 and 21 fall on
            // kBase - 1, i = 22 to 24 on kBase - 2, and so on in threes down to i = 259, alone on
            // kBase - 81. Page edges therefore often fall between entries with equal times, where
            // only the id can tell what was already shown.
            const qint64 at = i < 20 ? kBase : kBase - (i - 19) / 3 - 1;
            // Ids run from e-999 down to e-740, so within one millisecond the newest-first order
            // is the descending id order, and the rows are already in the order expected on
            // screen.
            rows << logRow(QString("e-%1").arg(999 - i, 3, 10, QChar('0')), "token.issued", at);
        }
        f.insert(rows);
        for (const ClinicalAuditLog& row : rows)
            expected << row.id;
        f.show(7);
        QTRY_VERIFY(f.screen->entries().has_value() && !f.screen->loading());
        QCOMPARE(f.shownIds().size(), 7);
        // At 7 a page, 260 entries take the first read and 37 more, the last bringing a single
        // entry. The limit of 100 ends the loop if the button does not go away.
        for (int reads = 0; reads < 100 && f.offersOlder(); ++reads) {
            f.older()->click();
            QTRY_VERIFY(!f.screen->loading());
        }
        QVERIFY(!f.offersOlder());
        // Comparing the full list catches a skipped entry, a repeated one and a wrong order at
        // once.
        QCOMPARE(f.shownIds(), expected);
        // The holdings cover the whole log: 260 entries, the oldest at kBase - 81.
        QCOMPARE(f.screen->holdings(), (qv::services::AuditHoldings{260, rows.last().at}));
    }

    // Pressed from the keyboard, "Load older" keeps the keyboard while it reads; once nothing
    // older is left it goes, handing the keyboard to the filter row's last field.
    void exactlyAPageOffersOlderOnce() {
        AuditFixture f;
        QList<ClinicalAuditLog> rows;
        for (int i = 0; i < 200; ++i)
            rows << logRow(QString("e-%1").arg(i, 3, 10, QChar('0')), "bill.paid", kBase + i);
        f.insert(rows);
        f.show();
        QApplication::setActiveWindow(&f.navigator);
        QVERIFY(QTest::qWaitForWindowActive(&f.navigator));
        QTRY_VERIFY(f.screen->entries().has_value() && !f.screen->loading());
        QCOMPARE(f.shownIds().size(), 200);
        // The 200 rows fill the first page exactly, so the page cannot yet know that nothing older
        // exists and still offers the button. The next read finds nothing and takes it away.
        QVERIFY(f.offersOlder());
        QCOMPARE(f.older()->text(), QString("Load older"));
        f.older()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(f.older(), Qt::Key_Space);
        // Checked right after the key press, before the event loop can deliver the answer, so the
        // button is seen in its loading state.
        QCOMPARE(f.older()->text(), QString("Loading…"));
        QVERIFY(!f.older()->isEnabled());
        // Qt by itself moves the focus off a widget that gets disabled, so the page has to keep it
        // here on purpose.
        QCOMPARE(QApplication::focusWidget(), f.older());
        QTRY_VERIFY(!f.screen->loading());
        QCOMPARE(f.shownIds().size(), 200);
        QVERIFY(!f.offersOlder());
        // The hidden button can no longer hold the focus, and the record field is where keyboard
        // use goes on.
        QCOMPARE(QApplication::focusWidget(), f.record());
        QCOMPARE(f.screen->findChild<QLabel*>("audit-holdings")->text(),
                 QString("200 entries on this computer, since 1 Mar 2026."));
    }

    // The first read (which also reads the holdings) is still out when a filter is typed: what
    // shows is the filter's result, never the first page.
    void filterTypedDuringTheFirstRead() {
        AuditFixture f;
        QList<ClinicalAuditLog> rows;
        for (int i = 0; i < 50; ++i)
            rows << logRow(QString("e-%1").arg(i, 3, 10, QChar('0')), "token.issued", kBase + i,
                           i == 10 ? QString("Pharmacy · Redmi · via LAN") : QString("Doctor · windows"));
        f.insert(rows);
        f.show();
        // The test means something only if the first read is still out at this point, so that is
        // checked before typing.
        QVERIFY(f.screen->loading());
        f.device()->setFocus();
        QTest::keyClicks(f.device(), "Redmi");
        QTRY_VERIFY(!f.screen->loading());
        QVERIFY(!f.screen->entries().has_value()); // the first page was not stored
        // Only now does the typing pause end and the filtered read start; until here the fake
        // clock has not moved.
        f.scheduler.advance(AuditLogScreen::kTypingPauseMs);
        QTRY_VERIFY(!f.screen->loading());
        QCOMPARE(f.shownIds(), QStringList({"e-010"}));
        QVERIFY(f.screen->holdings().has_value());
        // The count is that of the whole log, 50, and not of the one entry the filter lets
        // through.
        QCOMPARE(f.screen->holdings()->count, 50);
    }

    void typingReadsOnceAfterThePause() {
        AuditFixture f;
        f.insert({logRow("a", "token.issued", kBase, QString("DESKTOP-1")),
                  logRow("b", "token.issued", kBase + 1, QString("Redmi 9"))});
        f.show();
        QTRY_VERIFY(f.screen->entries().has_value() && !f.screen->loading());
        f.device()->setFocus();
        // Each key comes 100 ms after the one before and starts the pause anew. A pause counted
        // from the first key would have ended inside this loop, which the check after it rules
        // out.
        for (const char* key : {"D", "E", "S", "K"}) {
            QTest::keyClicks(f.device(), key);
            f.scheduler.advance(100);
        }
        QVERIFY(!f.screen->loading());
        QCOMPARE(f.shownIds(), QStringList({"b", "a"}));
        // The loop already advanced 100 ms after the last key, so 199 more makes 299 with no read
        // yet, and the next millisecond completes 300 and starts it.
        f.scheduler.advance(199);
        QVERIFY(!f.screen->loading());
        f.scheduler.advance(1);
        QVERIFY(f.screen->loading());
        QTRY_VERIFY(!f.screen->loading());
        QCOMPARE(f.shownIds(), QStringList({"a"}));
        // Pauses cut short by a later key must not stay behind in the scheduler, where they would
        // start further reads.
        QCOMPARE(f.scheduler.pending(), 0);
    }

    void deviceFilterTexts_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("empty");
        // In an SQL LIKE pattern % stands for any text, so an unescaped "50%" would also find
        // "Counter 500 axb".
        QTest::newRow("percent matches itself") << "50%" << QStringList({"pct"}) << "";
        // An unescaped _ stands for any one character, and "a_b" would then also find "axb" in the
        // plain row.
        QTest::newRow("underscore matches itself") << "a_b" << QStringList({"under"}) << "";
        // Spaces let each row through, yet the field counts as filled: filtered() is true and the
        // clear button shows.
        QTest::newRow("spaces filter nothing but count") << "   " << QStringList({"under", "plain", "pct"}) << "";
        QTest::newRow("nothing matches") << "iPhone" << QStringList() << "Nothing matches.";
    }
    void deviceFilterTexts() {
        QFETCH(QString, typed);
        QFETCH(QStringList, shown);
        QFETCH(QString, empty);
        AuditFixture f;
        f.insert({logRow("pct", "token.issued", kBase, QString("Counter 50% off")),
                  logRow("plain", "token.issued", kBase + 1, QString("Counter 500 axb")),
                  logRow("under", "token.issued", kBase + 2, QString("Tab a_b"))});
        f.show();
        QTRY_VERIFY(f.screen->entries().has_value() && !f.screen->loading());
        QVERIFY(!f.screen->findChild<QPushButton*>("audit-clear")->isVisibleTo(f.screen));
        f.device()->setFocus();
        QTest::keyClicks(f.device(), typed);
        f.scheduler.advance(AuditLogScreen::kTypingPauseMs);
        QTRY_VERIFY(!f.screen->loading());
        QCOMPARE(f.shownIds(), shown);
        QVERIFY(f.screen->filtered());
        QVERIFY(f.screen->findChild<QPushButton*>("audit-clear")->isVisibleTo(f.screen));
        auto* emptyLabel = f.screen->findChild<QLabel*>("audit-empty");
        // A hidden label counts as an empty text, so one comparison covers both the rows that show
        // the sentence and those that must not.
        QCOMPARE(emptyLabel->isVisibleTo(f.screen) ? emptyLabel->text() : QString(), empty);

        // The clock is not advanced after this click, so clearing has to read at once instead of
        // waiting for the typing pause.
        f.screen->findChild<QPushButton*>("audit-clear")->click();
        QTRY_VERIFY(!f.screen->loading());
        QCOMPARE(f.shownIds().size(), 3);
        QVERIFY(!f.screen->filtered());
        QCOMPARE(f.device()->text(), QString());
    }

    // A record link shows that record under every kind of action and keeps the device filter.
    void recordLinkKeepsTheDeviceFilter() {
        AuditFixture f;
        f.insert(
            {logRow("a", "patient.registered", kBase, QString("Counter 1"), QString("P-7"), {}, QString("patient")),
             logRow("b", "token.issued", kBase + 1, QString("Counter 1"), QString("P-7"), {}, QString("patient")),
             logRow("c", "token.issued", kBase + 2, QString("Desk"), QString("P-7"), {}, QString("patient")),
             logRow("d", "token.issued", kBase + 3, QString("Counter 1"), QString("P-8"), {}, QString("patient"))});
        f.show();
        QTRY_VERIFY(f.screen->entries().has_value() && !f.screen->loading());
        // Choosing an action reads without a pause. It drops "a", the only entry that is not a
        // token.
        f.screen->chooseAction(2); // queue tokens
        QTRY_VERIFY(!f.screen->loading());
        QCOMPARE(f.shownIds(), QStringList({"d", "c", "b"}));
        f.device()->setFocus();
        // Typed in lower case, the word still finds "Counter 1", so the match ignores case; "c"
        // goes because its device is "Desk".
        QTest::keyClicks(f.device(), "counter");
        f.scheduler.advance(AuditLogScreen::kTypingPauseMs);
        QTRY_VERIFY(!f.screen->loading());
        QCOMPARE(f.shownIds(), QStringList({"d", "b"}));

        // A click on the second entry's link ("patient P-7").
        auto* list = f.screen->findChild<QListView*>("audit-entries");
        // Index 1 counts among the entries now shown, "d" and "b", so this is the link of "b" to
        // P-7.
        const QRect link = f.screen->linkRect(1);
        QVERIFY(link.isValid());
        // The click goes to the viewport, since that is the widget in a Qt item view that gets the
        // mouse events and whose coordinates its items use.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, link.center());
        QTRY_COMPARE(f.record()->text(), QString("P-7"));
        QTRY_VERIFY(!f.screen->loading());
        QCOMPARE(f.screen->actionChoice(), QString());
        QCOMPARE(f.device()->text(), QString("counter"));
        // "a" comes back because the link resets the kind of action. "c" has the same record but
        // stays out by its device, and "d" belongs to P-8.
        QCOMPARE(f.shownIds(), QStringList({"b", "a"}));
    }

    void entryTexts() {
        AuditFixture f;
        qv::db::User user;
        user.tenantId = "t1";
        user.updatedAt = 1;
        user.id = "u-1";
        user.name = QByteArray("sealed");
        user.username = "asha";
        user.passwordHash = "x";
        user.roles = "[]";
        user.granted = "[]";
        user.revoked = "[]";
        user.createdAt = 1;
        // Only u-1 gets a user row; u-404 is left without one, so the two entries show both ways
        // of naming who acted.
        qv::test::waitFor(f.db.insert(f.db.users(), user));
        f.insert({logRow("known", "user.updated", kBase, {}, {}, QString("u-1")),
                  logRow("gone", "user.updated", kBase + 1, QString("Desk"), {}, QString("u-404"))});
        f.show();
        QTRY_VERIFY(f.screen->entries().has_value() && !f.screen->loading());
        const QList<AuditEntry> entries = *f.screen->entries();
        // The newest entry comes first, so index 0 is "gone". Its actor has no user row, the name
        // stays empty, and the device text falls back to the id u-404.
        QCOMPARE(entries[0].actorName, std::optional<QString>());
        // The name shown is the username; the sealed name column is not used for it.
        QCOMPARE(entries[1].actorName, std::optional<QString>("asha"));
        QCOMPARE(AuditLogScreen::deviceText(entries[0]), QString("Desk · u-404"));
        QCOMPARE(AuditLogScreen::deviceText(entries[1]), QString("device not recorded · asha"));
        // An entry without a record has no link, and an empty rectangle says so.
        QCOMPARE(f.screen->linkRect(0), QRect());
        QCOMPARE(f.screen->findChild<QLabel*>("audit-holdings")->text(),
                 QString("2 entries on this computer, since 1 Mar 2026."));
    }

    void failedReadShowsTheSentence() {
        AuditFixture f;
        // Without its table the read fails inside the database, which gives a real failure and not
        // a made-up one.
        qv::test::waitFor(f.db.rawStatement("DROP TABLE clinical_audit_logs"));
        f.show();
        QTRY_VERIFY(f.screen->error().has_value() && !f.screen->loading());
        // The expected sentence is built with the same helper the application uses, so a change in
        // its wording does not break this test.
        QCOMPARE(*f.screen->error(), qv::ui::humanError(QStringLiteral("sqlite"), "read the audit log"));
        auto* notice = f.screen->findChild<QWidget*>("audit-error");
        QVERIFY(notice->isVisibleTo(f.screen));
        // Refresh has to stay usable after a failure, as it is the way to try again.
        QVERIFY(f.screen->findChild<QToolButton*>("audit-refresh")->isEnabled());
        qv::test::savePicture(&f.navigator, "audit-failed", QSize(1200, 600));
    }

    // The page leaves, and goes, while its first read waits: the read's answer or failure
    // touches nothing (under the address sanitizer a touch of the freed page stops the test).
    void aPageGoneWhileItReadsIsLeftAlone_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("the read answers") << false;
        QTest::newRow("the read fails") << true;
    }
    void aPageGoneWhileItReadsIsLeftAlone() {
        QFETCH(bool, fails);
        AuditFixture f;
        f.insert({logRow("a", "token.issued", kBase)});
        if (fails)
            qv::test::waitFor(f.db.rawStatement("DROP TABLE clinical_audit_logs"));
        f.show();
        // If the read had already ended, deleting the page would prove nothing, so this makes sure
        // it is still waiting.
        QVERIFY(f.screen->loading());
        f.navigator.pop();
        // Deleted at once and not by a later event, so the page is surely gone when the answer
        // arrives. The pointer is then cleared because the fixture's helpers would follow it.
        delete f.screen;
        f.screen = nullptr;
        // Every step the read would take has ended, whatever it waits on.
        QVERIFY(qv::test::waitForQuiet(f.db));
        QVERIFY(f.navigator.isVisible());
    }

    void holdingsLine_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("line");
        // One entry needs the singular, and an empty log gets a sentence without a date because it
        // has no oldest entry.
        QTest::newRow("none") << 0 << "Nothing recorded yet.";
        QTest::newRow("one") << 1 << "1 entry on this computer, since 1 Mar 2026.";
        QTest::newRow("two") << 2 << "2 entries on this computer, since 1 Mar 2026.";
    }
    void holdingsLine() {
        QFETCH(int, count);
        QFETCH(QString, line);
        AuditFixture f;
        for (int i = 0; i < count; ++i)
            f.insert({logRow(QString("e%1").arg(i), "app.launched", kBase + i)});
        f.show();
        QTRY_VERIFY(f.screen->entries().has_value() && !f.screen->loading());
        QCOMPARE(f.screen->findChild<QLabel*>("audit-holdings")->text(), line);
        auto* empty = f.screen->findChild<QLabel*>("audit-empty");
        // The label in the list shows only for the empty log. With no filter set it says that
        // nothing is recorded, where a filter without a match says "Nothing matches."
        QCOMPARE(empty->isVisibleTo(f.screen), count == 0);
        if (count == 0)
            QCOMPARE(empty->text(), QString("Nothing recorded yet."));
    }

    void pictures() {
        {
            AuditFixture f;
            // The five rows cover the layouts an entry can need: a plain one, a refusal with a
            // note, an actor without a user row, an entry with neither device nor record but a
            // long note, and one with a record link.
            f.insert({
                logRow("a1", "app.launched", kBase, QString("Doctor · windows · DESKTOP-7 · 2.1.72"), {}, {}),
                logRow("a2", "sync.refused", kBase + 60'000, QString("Doctor · windows · DESKTOP-7 · 2.1.72"),
                       QString("c0ffee-12"), {}, QString("visit"), QString("The cloud refused this change: stale")),
                logRow("a3", "token.issued", kBase + 120'000, QString("Pharmacy · Redmi 9 · via LAN"), QString("T-14"),
                       QString("u-404"), QString("token")),
                logRow("a4", "counter.request_failed", kBase + 180'000, {}, {}, {}, {},
                       QString("POST /bills timed out after 20 s while the counter waited for the doctor's computer")),
                logRow("a5", "patient.registered", kBase + 240'000, QString("Doctor · windows · DESKTOP-7 · 2.1.72"),
                       QString("P-0042"), {}, QString("patient")),
            });
            f.show(AuditLogScreen::kDefaultPageSize, QSize(1200, 800));
            QTRY_VERIFY(f.screen->entries().has_value() && !f.screen->loading());
            qv::test::savePicture(&f.navigator, "audit-problems", QSize(1200, 800));
            // The same page is pictured again at 560 wide, where the filters and the long note
            // have much less room.
            qv::test::savePicture(&f.navigator, "audit-problems-narrow", QSize(560, 800));

            f.device()->setFocus();
            QTest::keyClicks(f.device(), "iPhone");
            f.scheduler.advance(AuditLogScreen::kTypingPauseMs);
            QTRY_VERIFY(!f.screen->loading());
            qv::test::savePicture(&f.navigator, "audit-nothing-matches", QSize(1200, 600));
        }
        {
            AuditFixture f;
            QList<ClinicalAuditLog> rows;
            for (int i = 0; i < 5; ++i)
                rows << logRow(QString("b%1").arg(i), "bill.paid", kBase + i * 1000, QString("Pharmacy · Counter 1"),
                               QString("B-10%1").arg(i), QString("u-9"), QString("bill"));
            f.insert(rows);
            // With 3 to a page and 5 rows, two entries remain unread, so the button is there to be
            // pictured.
            f.show(3, QSize(900, 700));
            QTRY_VERIFY(f.screen->entries().has_value() && !f.screen->loading());
            QVERIFY(f.offersOlder());
            qv::test::savePicture(&f.navigator, "audit-load-older", QSize(900, 700));
        }
    }
};

// Makes the QApplication that initTestCase uses through qApp, then runs the slots. The moc include
// after it is needed because a class with Q_OBJECT is declared in this .cpp and not in a header.
QTEST_MAIN(TestAuditLogScreen)
#include "test_audit_log_screen.moc"
