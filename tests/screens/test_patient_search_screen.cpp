// The patient search over an index built from a clinic file of sealed patients, in a time
// zone far from UTC: keys and selection, what a row shows, the empty notices, the optional
// callbacks, and removal through the counter service. Saves the gallery pictures.

#include "screen_fixture.h"
#include "screens/patient_search_screen.h"
#include "support/pictures.h"

#include <QDateTime>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

using namespace qv;
using namespace qv::screens;
using qv::test::CounterFixture;
using qv::test::NavigatorWindow;
using qv::test::PatientShape;
using services::PatientFilter;
using services::PatientIndex;
using services::PatientSummary;

namespace {

// The text must carry its own zone, as the Z does here: kNow is worked out before main runs, so
// before initTestCase changes the process time zone, and must not depend on it.
qint64 at(const char* iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

// Nobody has been seen in the thirty days before this.
const qint64 kNow = at("2026-06-01T10:00:00Z");

// What the screen's callbacks were called with.
struct Calls {
    // The first three lists hold patient ids in the order of the calls. The callbacks write here
    // through a reference, so a Calls object is declared before the window that holds the screen
    // and outlives it.
    QStringList opened;
    QStringList alt;
    QStringList history;
    QStringList added; // "<none>" for a call without a number
    QStringList removed;
};

// The clinic: Asha (seen 6 Mar, 12:00 UTC: 7 Mar on Kiritimati), Ravi (seen in February),
// Meera (never seen, three flags, one critical) and a patient sealed under another clinic's
// keys (unreadable).
struct Clinic : CounterFixture {
    // The tests rest on this data. From kNow, thirty days back is 2 May 2026, and the latest visit
    // here is in March, so the seenThisMonth filter keeps nobody. A later visit added here would
    // break the tests that need that empty result.
    Clinic() {
        patient("p1", "QV-000101",
                PatientShape{.name = "Asha Rao", .mobile = "9876543210", .ageYears = 34, .gender = "FEMALE"});
        patient("p2", "QV-000102", PatientShape{.name = "Ravi Kumar", .mobile = "+91 91234 56789", .gender = "MALE"});
        patient("p3", "QV-000103", PatientShape{.name = "Meera Iyer", .mobile = "9811122233", .ageYears = 61});
        // Sealed under keys other than the fixture's, so the index still counts this patient but
        // its name, mobile and age cannot be shown. It is the last of the four rows.
        patient("p4", "QV-000104", PatientShape{.name = "Hidden", .sealedUnder = qv::test::otherKeys()});
        visit("v1", "p1", "SIGNED", at("2026-03-06T12:00:00Z"));
        visit("v2", "p2", "SIGNED", at("2026-02-01T12:00:00Z"));
        flagOf("f1", "p3", "Diabetes", "CHRONIC", "CRITICAL");
        flagOf("f2", "p3", "Penicillin allergy", "ALLERGY", "WARNING");
        flagOf("f3", "p3", "Hard of hearing", "ALERT", "INFO");
        // Gives the flags filter a second patient: it keeps p2 and p3, so one press of down lands
        // on p3.
        flagOf("f4", "p2", "Asthma", "CHRONIC", "WARNING");
    }
    // Only the label is sealed; kind and severity are stored as plain text. The insert is waited
    // for, so the flag is in the database before index() reads it.
    void flagOf(const QString& id, const QString& patientId, const QString& label, const QString& kind,
                const QString& severity) {
        auto row = qv::test::syncedRow<db::PatientFlag>(id, std::nullopt);
        row.patientId = patientId;
        row.kind = kind;
        row.label = seal(label);
        row.severity = severity;
        // The same for every flag, so the time of creation cannot decide which chips a row shows
        // first.
        row.createdAt = 1;
        qv::test::waitFor(db.insert(db.patientFlags(), row));
    }
    // Builds from what the database holds at the moment of the call, so all rows must be inserted
    // before it.
    PatientIndex index() { return qv::test::waitFor(PatientIndex::build(db, keys)); }
};

// The co_return after the throw is never reached, but it makes this function a coroutine. The
// exception is then kept in the task and raised where the task is awaited; without it the throw
// would leave the call itself.
QCoro::Task<std::optional<QString>> failingRemoval(QString) {
    throw std::runtime_error("disk I/O error");
    co_return std::nullopt;
}

// The index is taken by value, so each screen gets its own and m_index is left for the next test.
// With optional false the add and edit callbacks stay unset, and removal too unless the test
// passes its own. The caller hands the returned screen to a NavigatorWindow.
PatientSearchScreen* makeScreen(PatientIndex index, Calls& calls, bool optional = true,
                                RemovePatient onRemove = nullptr) {
    // Gives the id, not the name, so the recorded lists read "p1", "p2" and so on.
    auto name = [](const PatientSummary& p) { return p.id; };
    AddPatient onAdd;
    SavePatientEdit onEdit;
    if (optional) {
        onAdd = [&calls](std::optional<QString> mobile) { calls.added << mobile.value_or(QStringLiteral("<none>")); };
        // The outer lambda is an ordinary function that starts a coroutine without captures. The
        // coroutine therefore needs nothing from a lambda object that may be gone before it ends.
        onEdit = [](QString, PatientDetails) -> QCoro::Task<std::optional<QString>> {
            return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
        };
        if (!onRemove)
            onRemove = [&calls](QString id) {
                // Recorded in the outer lambda, before the coroutine starts, so the coroutine
                // itself never touches the captured reference.
                calls.removed << id;
                return []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }();
            };
    }
    // The last argument is the clock. It is fixed at kNow, so ages, visit dates and the month
    // filter come out the same on any day the test runs.
    return new PatientSearchScreen(
        std::move(index), [&calls, name](const PatientSummary& p) { calls.opened << name(p); },
        [&calls, name](const PatientSummary& p) { calls.alt << name(p); },
        [&calls, name](const PatientSummary& p) { calls.history << name(p); }, onAdd, onEdit, onRemove, nullptr,
        [] { return kNow; });
}

// Sends the events straight to the field, handled before this returns and without need of focus.
// Building them by hand allows the auto-repeat mark, which tells a held key from separate presses.
// The events carry no text, so they cannot type anything into the field.
void press(QWidget* field, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers, QString(), repeat);
    QApplication::sendEvent(field, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, QString(), repeat);
    QApplication::sendEvent(field, &up);
}

// Keeps the order of the rows, so a comparison checks the sorting as well as who was found.
QStringList idsOf(const services::PatientRows& rows) {
    QStringList ids;
    for (const PatientSummary& s : rows)
        ids << s.id;
    return ids;
}

} // namespace

// The clinic and its index are made once and shared by the tests, which must leave them as they
// were. A test that changes stored data makes its own Clinic, as removalThroughTheCounter does.
class TestPatientSearchScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::test::TimeZoneScope> m_zone;
    std::unique_ptr<Clinic> m_clinic;
    PatientIndex m_index;

private slots:
    void initTestCase() {
        ui::qvInstallTheme(*qApp);
        // Set before any data or screen is made, so every local date in the tests is worked out in
        // this zone, fourteen hours ahead of UTC.
        m_zone = std::make_unique<qv::test::TimeZoneScope>("Pacific/Kiritimati");
        m_clinic = std::make_unique<Clinic>();
        m_index = m_clinic->index();
        // The unreadable patient counts too. The row numbers used throughout depend on these four.
        QCOMPARE(m_index.summaries().size(), 4);
    }
    void cleanupTestCase() {
        // The clinic goes first, while the zone it was made in still holds.
        m_clinic.reset();
        m_zone.reset();
    }

    // Each row of data is a script of keys with the state expected once all of them are handled.
    // Steps are split at "|", so typed text cannot contain that sign.
    void keys_data() {
        QTest::addColumn<int>("filter");
        QTest::addColumn<QString>("script"); // D down, U up, R a repeat of down, E enter, K keypad enter,
                                             // C control+enter, M meta+enter, t:text typed
        QTest::addColumn<int>("selected");
        QTest::addColumn<QStringList>("opened");
        QTest::addColumn<QStringList>("alt");
        QTest::addColumn<QStringList>("added");
        // The filter travels through the table as an int, and keys() casts it back.
        const int all = int(PatientFilter::all);
        const QStringList none;
        QTest::newRow("enter opens the first row") << all << "E" << 0 << QStringList{"p1"} << none << none;
        // With four rows the selection goes 0, 1, 2, 3 and back to 0.
        QTest::newRow("down past the last wraps to the first") << all << "D|D|D|D" << 0 << none << none << none;
        QTest::newRow("up from the first wraps to the last") << all << "U|E" << 3 << QStringList{"p4"} << none << none;
        QTest::newRow("enter opens the selected row") << all << "D|E" << 1 << QStringList{"p2"} << none << none;
        QTest::newRow("keypad enter") << all << "D|K" << 1 << QStringList{"p2"} << none << none;
        QTest::newRow("control enter opens the other way") << all << "D|C" << 1 << none << QStringList{"p2"} << none;
        QTest::newRow("meta enter too") << all << "M" << 0 << none << QStringList{"p1"} << none;
        // Three repeats after one press would make four moves and wrap to row 0 if they counted,
        // so ending on row 1 shows that they were ignored.
        QTest::newRow("a held arrow moves once") << all << "D|R|R|R" << 1 << none << none << none;
        // "ra" leaves two rows. Row 1 still exists and stays selected; in the next case row 2 does
        // not, and the selection falls back to 0.
        QTest::newRow("selection kept while within the shorter result") << all << "D|t:ra" << 1 << none << none << none;
        QTest::newRow("selection reset when beyond it") << all << "D|D|t:ra" << 0 << none << none << none;
        // Wrapping must cope with a count of zero: the selection stays at 0.
        QTest::newRow("arrows with no rows") << all << "t:zzz|D|U" << 0 << none << none << none;
        // Enter with no rows asks for a new patient. The text goes along when it looks like a
        // mobile number, with the outer blanks trimmed and the inner one kept.
        QTest::newRow("no rows, ten digits with a blank")
            << all << "t: 90000 00000 |E" << 0 << none << none << QStringList{"90000 00000"};
        QTest::newRow("no rows, a name") << all << "t:zzz|E" << 0 << none << none << QStringList{"<none>"};
        // One digit short of the six that looksLikeMobile wants, so the call comes without a
        // number.
        QTest::newRow("no rows, five digits") << all << "t:55555|E" << 0 << none << none << QStringList{"<none>"};
        // The list is empty because of the filter, not because a search failed, so enter neither
        // opens nor adds anyone.
        QTest::newRow("no rows, blank query")
            << int(PatientFilter::seenThisMonth) << "t:  |E" << 0 << none << none << none;
        QTest::newRow("flags filter, then down")
            << int(PatientFilter::withFlags) << "D|E" << 1 << QStringList{"p3"} << none << none;
    }

    void keys() {
        QFETCH(int, filter);
        QFETCH(QString, script);
        QFETCH(int, selected);
        QFETCH(QStringList, opened);
        QFETCH(QStringList, alt);
        QFETCH(QStringList, added);
        Calls calls;
        auto* screen = makeScreen(m_index, calls);
        NavigatorWindow window(screen);
        // Set before the script runs, so that every step acts on the filtered rows.
        screen->setFilter(PatientFilter(filter));
        QLineEdit* field = screen->searchField();
        // A step that matches no branch does nothing and fails nothing, so a new letter in the
        // scripts needs a branch here.
        for (const QString& step : script.split(u'|')) {
            // Everything after the prefix is typed as it stands, leading and trailing blanks
            // included; the cases on trimming rely on this.
            if (step.startsWith(QLatin1String("t:")))
                QTest::keyClicks(field, step.mid(2));
            else if (step == "D")
                press(field, Qt::Key_Down);
            else if (step == "U")
                press(field, Qt::Key_Up);
            else if (step == "R")
                press(field, Qt::Key_Down, Qt::NoModifier, true);
            else if (step == "E")
                press(field, Qt::Key_Return);
            else if (step == "K")
                press(field, Qt::Key_Enter, Qt::KeypadModifier);
            else if (step == "C")
                press(field, Qt::Key_Return, Qt::ControlModifier);
            else if (step == "M")
                press(field, Qt::Key_Return, Qt::MetaModifier);
        }
        // Checked once, after the whole script. Comparing all the lists also shows that no other
        // callback ran: an enter that opened a row must leave alt and added empty.
        QCOMPARE(screen->selectedRow(), selected);
        QCOMPARE(calls.opened, opened);
        QCOMPARE(calls.alt, alt);
        QCOMPARE(calls.added, added);
        // Keys the screen takes never reach the text.
        QVERIFY(!field->text().contains(u'\n'));
    }

    // The first half checks the texts of a row straight from the index, without a screen; the
    // second half checks what the screen adds around the rows.
    void cells() {
        const services::PatientSearchResult result = m_index.search(QString(), kNow);
        QCOMPARE(idsOf(result.rows), (QStringList{"p1", "p2", "p3", "p4"}));
        const PatientRowTexts asha = patientRowTexts(result.rows.at(0), kNow);
        // The visit at 12:00 UTC falls at 02:00 the next day on Kiritimati. A date formatted in
        // UTC would fail here.
        QCOMPARE(asha.lastVisit, "7 Mar 2026"); // 6 Mar in UTC
        // The expected text is built from the summary's own age label, so this checks how age and
        // sex are joined, not how the age is counted.
        QCOMPARE(asha.ageSex, *result.rows.at(0).ageLabel(kNow) + " · FEMALE");
        QCOMPARE(asha.code, "QV-000101");
        QCOMPARE(asha.mobile, result.rows.at(0).maskedMobile());
        QVERIFY(asha.chips.isEmpty()); // painted as "—"
        const PatientRowTexts meera = patientRowTexts(result.rows.at(2), kNow);
        QCOMPARE(meera.lastVisit, "Never");
        // Three flags but two chips: the INFO flag is the one left out. The second value of each
        // pair is true for a critical flag.
        QCOMPARE(meera.chips.size(), 2);
        QCOMPARE(meera.chips.at(0), (std::pair<QString, bool>{"Diabetes", true}));
        QCOMPARE(meera.chips.at(1), (std::pair<QString, bool>{"Penicillin allergy", false}));
        const PatientRowTexts hidden = patientRowTexts(result.rows.at(3), kNow);
        QCOMPARE(hidden.name, services::kCannotBeReadHere);
        QCOMPARE(hidden.mobile, "—");
        QCOMPARE(hidden.ageSex, "—");
        // A summary with nothing filled in: a missing patient code shows as a dash too.
        PatientSummary bare;
        QCOMPARE(patientRowTexts(bare, kNow).code, "—");

        Calls calls;
        auto* screen = makeScreen(m_index, calls);
        NavigatorWindow window(screen);
        // The search time differs from run to run, so only its form is checked: digits, a point
        // and one decimal.
        QVERIFY(QRegularExpression("^4 of 4 patients · searched on this computer in \\d+\\.\\d ms$")
                    .match(screen->footerText())
                    .hasMatch());
        QCOMPARE(screen->rowActions(0), (QList<RowAction>{RowAction::history, RowAction::edit, RowAction::more}));
        // The unreadable patient has nothing to correct.
        QCOMPARE(screen->rowActions(3), (QList<RowAction>{RowAction::history, RowAction::more}));
        QVERIFY(window.find<QPushButton>("new-patient") != nullptr);
        // Rao and Ravi begin with "ra". Meera holds the same letters only at the end of her name
        // and is not counted, so a search matches from the start of a word.
        QTest::keyClicks(screen->searchField(), "ra");
        QVERIFY(screen->footerText().startsWith("2 of 4 patients"));
    }

    void rowClicks() {
        Calls calls;
        auto* screen = makeScreen(m_index, calls);
        NavigatorWindow window(screen);
        // Mouse events of a list go to its viewport, and the row and action rectangles are used in
        // the viewport's coordinates.
        QWidget* viewport = screen->listView()->viewport();
        // The point lies 300 pixels left of the row's centre and must count as a tap on the row,
        // not on one of its actions.
        qv::test::clickAt(viewport, screen->listView()->rowRect(1).center() - QPoint(300, 0));
        QCOMPARE(calls.opened, QStringList{"p2"});
        QCOMPARE(screen->selectedRow(), 0); // a tap does not move the selection
        qv::test::clickAt(viewport, screen->actionRect(2, RowAction::history).center());
        QCOMPARE(calls.history, QStringList{"p3"});
        qv::test::clickAt(viewport, screen->actionRect(0, RowAction::edit).center());
        // The dialog may appear only after the event loop has run, so the check is repeated until
        // it does.
        QTRY_VERIFY(window.find("edit-patient-dialog") != nullptr);
        QCOMPARE(window.find<QLineEdit>("edit-name")->text(), "Asha Rao");
    }

    void withoutOptionalCallbacks() {
        Calls calls;
        auto* screen = makeScreen(m_index, calls, false);
        NavigatorWindow window(screen);
        QCOMPARE(window.find<QPushButton>("new-patient"), nullptr);
        // Edit and more depend on their callbacks, so history is the only action left, on the
        // readable rows and the unreadable one alike.
        for (int row = 0; row < 4; ++row)
            QCOMPARE(screen->rowActions(row), QList<RowAction>{RowAction::history});
        QCOMPARE(window.find("patient-search-footer")->layout()->contentsMargins().right(), 0);
        // These ten digits match nobody, which would ask for a new patient if there were an add
        // callback. With none set, enter must do nothing rather than call it.
        QTest::keyClicks(screen->searchField(), "9000000000");
        press(screen->searchField(), Qt::Key_Return);
        QVERIFY(calls.added.isEmpty() && calls.opened.isEmpty());
    }

    // Goes through the three notices in turn. Each step changes one cause of an empty list, so the
    // order matters: the text is cleared before the filter is set, or the notice would still be
    // about the search.
    void emptyNotices() {
        Calls calls;
        auto* screen = makeScreen(m_index, calls);
        NavigatorWindow window(screen);
        // An empty title means that there are rows to show.
        QCOMPARE(screen->emptyTitle(), QString());
        // The blanks around the query are left out of the notice.
        QTest::keyClicks(screen->searchField(), " zzz ");
        QCOMPARE(screen->emptyTitle(), "Nobody matches “zzz”.");
        QVERIFY(window.find("patient-search-empty")->isVisible());
        QVERIFY(!screen->listView()->isVisible());
        screen->searchField()->clear();
        screen->setFilter(PatientFilter::seenThisMonth);
        QCOMPARE(screen->emptyTitle(), "No patients match this filter.");
        // The month filter is still on, yet the notice is about the empty index: having no
        // patients at all comes before a filter that keeps nobody.
        screen->setIndex(PatientIndex::fromSummaries({}));
        QCOMPARE(screen->emptyTitle(), "No patients yet.");
        screen->setIndex(m_index);
        // Needed to bring the rows back, since the month filter would keep nobody in the restored
        // index either.
        screen->setFilter(PatientFilter::all);
        QVERIFY(screen->listView()->isVisible());
    }

    void removalThroughTheCounter() {
        // A clinic of its own, because the removal below marks p3 as deleted in the database and
        // the shared one must keep its four patients. Declared first, so it outlives the window
        // and the callback that points to its counter.
        Clinic clinic;
        Calls calls;
        services::ReceptionServices* counter = &clinic.counter;
        // Counts how often the screen really asked for a removal, so that cancelling can be shown
        // to ask for none.
        int asked = 0;
        auto* screen = makeScreen(clinic.index(), calls, true, [counter, &asked](QString id) {
            ++asked;
            return qv::test::removeVia(counter, std::move(id));
        });
        NavigatorWindow window(screen);
        // Opens the dialog through the row's more action and presses the named button.
        auto confirm = [&](int row, const char* button) {
            screen->runAction(row, RowAction::more);
            QTRY_VERIFY(window.find("remove-patient-dialog") != nullptr);
            auto* b = window.find<QPushButton>(button);
            // A failed check inside a lambda leaves only the lambda, not the test, so a missing
            // button must be caught here before it is used.
            if (b == nullptr)
                return;
            b->click();
        };
        // Asha has been seen: the counter refuses, and says why.
        confirm(0, "remove-confirm");
        // The removal runs as a task, so both its call and the message that follows are waited
        // for.
        QTRY_COMPARE(asked, 1);
        QTRY_VERIFY(!window.nav->currentSnackBar().isEmpty());
        QVERIFY2(window.nav->currentSnackBar().contains("seen") || window.nav->currentSnackBar().contains("record"),
                 qPrintable(window.nav->currentSnackBar()));
        QVERIFY(!window.nav->currentSnackBar().endsWith("removed."));
        window.scheduler->advance(5000);
        // Cancel, and a click beside the dialog, call nothing.
        confirm(2, "remove-cancel");
        // The old dialog must be gone before the next is opened, or the next search by name could
        // find the old one.
        QTRY_COMPARE(window.find("remove-patient-dialog"), nullptr);
        screen->runAction(2, RowAction::more);
        QTRY_VERIFY(window.find("qv-dialog-barrier") != nullptr);
        // A point in the corner of the barrier, away from the dialog itself.
        qv::test::clickAt(window.find("qv-dialog-barrier"), QPoint(3, 3));
        QTRY_COMPARE(window.find("remove-patient-dialog"), nullptr);
        // Still the single call from the attempt on Asha.
        QCOMPARE(asked, 1);
        // Meera has never been seen: removed.
        confirm(2, "remove-confirm");
        QTRY_COMPARE(window.nav->currentSnackBar(), "Meera Iyer removed.");
        // A stored name is never read as markup.
        QCOMPARE(window.find<QLabel>("qv-snack-bar")->textFormat(), Qt::PlainText);
        // The removal keeps the row and sets deletedAt, so the check reads the patient back from
        // the table instead of expecting it to be gone.
        const auto& patients = clinic.db.patients();
        const db::Patient row = qv::test::waitFor(clinic.db.selectOne(patients, db::Query(patients.id.eq("p3"))));
        QVERIFY(row.deletedAt.has_value());
    }

    // The other way a removal can go wrong: the task ends in an exception, where the counter's
    // refusal above is an ordinary answer. The text of the exception must reach the user through
    // humanError, worded for this action.
    void aFailedRemovalIsASnackBar() {
        Calls calls;
        auto* screen = makeScreen(m_index, calls, true, [](QString id) { return failingRemoval(std::move(id)); });
        NavigatorWindow window(screen);
        screen->runAction(2, RowAction::more);
        QTRY_VERIFY(window.find<QPushButton>("remove-confirm") != nullptr);
        window.find<QPushButton>("remove-confirm")->click();
        QTRY_COMPARE(window.nav->currentSnackBar(),
                     ui::humanError(QStringLiteral("disk I/O error"), QStringLiteral("remove the patient")));
    }

    // Nothing clinical is cut at any width: every chip shows its whole label (wrapped when it
    // must be), a critical flag is shown whatever its place, names and the age and sex take a
    // second line, and the row grows to hold them. Widths are the list's at windows of 600,
    // 800, 1024 and 1920.
    void nothingClinicalIsCut_data() {
        // Each width is the window's less 142, as 600 gives 458 and 1920 gives 1778. The step from
        // cards to table lies between 658 and 882.
        QTest::addColumn<int>("width");
        QTest::newRow("600 window: cards") << 458;
        QTest::newRow("800 window: cards") << 658;
        QTest::newRow("1024 window: table") << 882;
        QTest::newRow("1920 window: table") << 1778;
        QTest::newRow("a card narrower than a chip") << 360;
    }
    void nothingClinicalIsCut() {
        QFETCH(int, width);
        PatientSummary patient;
        patient.id = "p9";
        patient.patientCode = "QV-000109";
        patient.name = "Lakshmi Venkataraghavan Subramaniam";
        patient.ageYears = 35;
        patient.ageMonths = 9;
        patient.gender = "FEMALE";
        // The critical flag is put last on purpose: taking simply the first two would leave it
        // out.
        patient.flags = {{"f1", "ALLERGY", "Penicillin allergy — anaphylaxis in 2019", "WARNING"},
                         {"f2", "ALLERGY", "Sulfa drugs", "WARNING"},
                         {"f3", "CHRONIC", "Insulin-dependent diabetes", "CRITICAL"}};
        PatientRowDelegate delegate(true, true, [] { return kNow; });
        // No screen is involved here, so the test picks the layout itself, by comparing the width
        // with the delegate's own limit.
        delegate.setCompact(width < PatientRowDelegate::kTableMinWidth);
        const PatientRowDelegate::Shown shown = delegate.shownAt(patient, width);
        // Wrapping puts line breaks where blanks were, so all white space is removed from both
        // sides: "Sulfa" and "drugs" on two lines equal "Sulfa drugs" on one. A lost letter or an
        // added ellipsis still shows up as a difference.
        const auto squeezed = [](QString text) { return text.remove(QRegularExpression("\\s")); };
        // The critical flag is shown although it is third; two chips in all.
        QCOMPARE(shown.chips.size(), 2);
        QCOMPARE(squeezed(shown.chips[0]), squeezed(patient.flags[0].label));
        QCOMPARE(squeezed(shown.chips[1]), squeezed(patient.flags[2].label));
        // U+2026 is the ellipsis that marks a shortened text.
        QVERIFY2(!shown.name.contains(QChar(0x2026)), qPrintable(shown.name));
        if (!delegate.compact()) {
            QVERIFY2(shown.ageSex.contains("FEMALE") && !shown.ageSex.contains(QChar(0x2026)),
                     qPrintable(shown.ageSex));
        }
        // The row holds every line it shows.
        const int lines = std::max<qsizetype>(shown.name.count('\n'), shown.chips[0].count('\n')) + 1;
        QVERIFY(delegate.heightFor(patient, width) >= delegate.rowHeight());
        if (lines > 1)
            QVERIFY(delegate.heightFor(patient, width) > delegate.rowHeight());
    }

    void looksLikeMobile_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("mobile");
        QTest::newRow("six digits") << "987654" << true;
        QTest::newRow("five digits") << "98765" << false;
        // The digits are 9, 1, 9, 8, 7 and 6, exactly six once the sign, the blank and the hyphen
        // are passed over.
        QTest::newRow("signs and blanks ignored") << "+91 98-76" << true;
        QTest::newRow("a letter") << "98765432x0" << false;
        // The first character is the Devanagari digit nine. The six digits after it are enough by
        // themselves.
        QTest::newRow("non-Latin letter does not stop it") << QString::fromUtf8("९ 987654") << true;
    }
    void looksLikeMobile() {
        QFETCH(QString, text);
        QFETCH(bool, mobile);
        QCOMPARE(qv::screens::looksLikeMobile(text), mobile);
    }

    // Patients named in the scripts of India: each name is drawn whole from the fonts
    // scripts/setup installs, without a word from Qt about missing tables, with whole
    // letters for initials; typing the start of a name in its own script finds it, in
    // another spelling of the same letters too.
    void namesInTheScriptsOfIndia() {
        // Set before anything is drawn, since it only catches warnings that come after it: from
        // here on such a warning fails the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("OpenType support missing")));
        // The position in this list becomes the patient's id, and the checks below name p5 (Tamil)
        // and p8 (Malayalam). A name put in before them would shift both.
        const QStringList names{QString::fromUtf8("सुनीता शर्मा"),
                                QString::fromUtf8("সুমিতা দাস"),
                                QString::fromUtf8("ਗੁਰਪ੍ਰੀਤ ਸਿੰਘ"),
                                QString::fromUtf8("ભાવેશ પટેલ"),
                                QString::fromUtf8("ସୁଭାଷ ମହାପାତ୍ର"),
                                QString::fromUtf8("முருகன் செல்வம்"),
                                QString::fromUtf8("శ్రీనివాస్ రావు"),
                                QString::fromUtf8("ರಮೇಶ್ ಗೌಡ"),
                                QString::fromUtf8("അനില്‍ കുമാര്‍"),
                                QStringLiteral("Asha Rao"),
                                QString::fromUtf8("عمران خان"),
                                QString::fromUtf8("கீதா")};
        QList<PatientSummary> patients;
        for (qsizetype i = 0; i < names.size(); ++i) {
            PatientSummary patient;
            patient.id = QStringLiteral("p%1").arg(i);
            // Padded with zeros to six digits: the sixth name, at position 5, gets QV-000205.
            patient.patientCode = QStringLiteral("QV-%1").arg(200 + i, 6, 10, QLatin1Char('0'));
            patient.name = names.at(i);
            patient.mobile = QStringLiteral("98765432%1").arg(10 + i);
            patient.ageYears = 30 + i;
            patient.gender = i % 2 ? QStringLiteral("MALE") : QStringLiteral("FEMALE");
            // Positions 0, 3, 6, 9 and 11 get a visit as many days before kNow as their position,
            // 86,400,000 milliseconds to a day. The others stay never seen.
            if (i % 3 == 0 || i == names.size() - 1) // the one-word name in the first screenful
                patient.lastVisitAt = kNow - i * 86'400'000;
            patients << patient;
        }
        Calls calls;
        auto* screen = makeScreen(PatientIndex::fromSummaries(patients), calls);
        NavigatorWindow window(screen, QSize(1366, 768));
        PatientRowDelegate delegate(true, true, [] { return kNow; });
        // Equality rules out both an ellipsis and a line break in the name at this width.
        for (const PatientSummary& patient : patients)
            QCOMPARE(delegate.shownAt(patient, 1200).name, patient.name);
        // Saving the picture draws the names in every script, which is what could bring up the
        // warning about missing tables. An empty result means that no picture was saved.
        QVERIFY(
            !qv::test::savePicture(window.window.get(), "patient-search-scripts-of-india", QSize(1366, 768)).isEmpty());
        qv::test::savePicture(window.window.get(), "patient-search-scripts-of-india-compact", QSize(590, 900));
        // The characters are sent as the text of key events, because keyClicks is made for Latin
        // keys. Each letter and vowel sign here fits in one QChar, so none is split.
        for (const QChar c : QString::fromUtf8("முரு"))
            QTest::sendKeyEvent(QTest::Click, screen->searchField(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTRY_COMPARE(idsOf(screen->result().rows), QStringList{"p5"});
        // An initial is a letter together with its vowel sign, taken from each of the two words;
        // the bare first character would lose the sign.
        QCOMPARE(patients.at(5).initials(), QString::fromUtf8("முசெ"));
        QCOMPARE(patients.at(8).initials(), QString::fromUtf8("അകു"));
        // Stored with the chillu as letter + virama + joiner, typed with the atomic chillu
        // that current Malayalam keyboards give.
        screen->searchField()->clear();
        // The last character is the atomic chillu. Unicode normalisation does not make it equal to
        // the stored sequence, so the search has to treat the two as the same by itself.
        for (const QChar c : QString::fromUtf16(u"\u0D05\u0D28\u0D3F\u0D7D"))
            QTest::sendKeyEvent(QTest::Click, screen->searchField(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTRY_COMPARE(idsOf(screen->result().rows), QStringList{"p8"});
        qv::test::savePicture(window.window.get(), "patient-search-scripts-of-india-found", QSize(1366, 768));
    }

    // The screen searches at every key, so a name typed key by key, a two-part vowel sign as
    // its two halves and a slip of a doubled space among them, keeps its patient listed
    // after each key: never "Nobody matches" between the halves of a letter.
    void aNameTypedKeyByKeyStaysListed_data() {
        // In the rows with a vowel sign, the stored name has it as one character and the typed
        // text as its parts. After the first part the query holds a different sign from the stored
        // one, and the patient must still be found.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");
        QTest::newRow("Tamil o") << QString::fromUtf16(u"\u0B95\u0BCA\u0B9F\u0BBF \u0BAE\u0BBE\u0BB2\u0BBE")
                                 << QString::fromUtf16(u"\u0B95\u0BC6\u0BBE\u0B9F\u0BBF \u0BAE\u0BBE\u0BB2\u0BBE");
        QTest::newRow("Malayalam oo") << QString::fromUtf16(u"\u0D17\u0D4B\u0D2A\u0D3E\u0D32\u0D7B")
                                      << QString::fromUtf16(u"\u0D17\u0D47\u0D3E\u0D2A\u0D3E\u0D32\u0D7B");
        // Three parts mean two unfinished states in a row, after the first part and after the
        // second.
        QTest::newRow("Kannada oo in three parts")
            << QString::fromUtf16(u"\u0C97\u0CCB\u0CAA\u0CBE\u0CB2\u0CCD")
            << QString::fromUtf16(u"\u0C97\u0CC6\u0CC2\u0CD5\u0CAA\u0CBE\u0CB2\u0CCD");
        QTest::newRow("Telugu ai") << QString::fromUtf16(u"\u0C36\u0C48\u0C32\u0C1C")
                                   << QString::fromUtf16(u"\u0C36\u0C46\u0C56\u0C32\u0C1C");
        QTest::newRow("Bengali au, a doubled space")
            << QString::fromUtf16(u"\u09AE\u09CC\u09B8\u09C1\u09AE\u09C0 \u09A6\u09BE\u09B8")
            << QString::fromUtf16(u"\u09AE\u09C7\u09D7\u09B8\u09C1\u09AE\u09C0  \u09A6\u09BE\u09B8");
        QTest::newRow("Odia o") << QString::fromUtf16(u"\u0B17\u0B4B\u0B2A\u0B3E\u0B33")
                                << QString::fromUtf16(u"\u0B17\u0B47\u0B3E\u0B2A\u0B3E\u0B33");
        // The typed text is in small letters too, so case must not matter either.
        QTest::newRow("a doubled space") << QStringLiteral("Anil Kumar") << QStringLiteral("anil  kumar");
    }
    void aNameTypedKeyByKeyStaysListed() {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QList<PatientSummary> patients;
        // The second patient shows that the search really narrows: a list that simply kept
        // everyone would fail at the first key.
        for (const auto& [id, name] : {std::pair{QStringLiteral("p-named"), stored},
                                       std::pair{QStringLiteral("p-other"), QStringLiteral("Ravi Iyer")}}) {
            PatientSummary patient;
            patient.id = id;
            // The size is read before the patient is appended, so the codes are QV-000300 and
            // QV-000301 and the mobile numbers differ in their last digit.
            patient.patientCode = QStringLiteral("QV-%1").arg(patients.size() + 300, 6, 10, QLatin1Char('0'));
            patient.name = name;
            patient.mobile = QStringLiteral("98765432%1").arg(patients.size() + 10);
            patients << patient;
        }
        Calls calls;
        auto* screen = makeScreen(PatientIndex::fromSummaries(patients), calls);
        NavigatorWindow window(screen);
        QLineEdit* field = screen->searchField();
        field->setFocus();
        // A widget has the keyboard focus only in an active window, so typing waits for that.
        QVERIFY(QTest::qWaitForWindowActive(window.window.get()));
        for (const QChar c : typed) {
            QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
            // Compared at once, without retrying: the result must be right as soon as the key has
            // been handled. On failure the message gives the text so far and the notice shown.
            QVERIFY2(
                idsOf(screen->result().rows) == QStringList{"p-named"},
                qPrintable(QStringLiteral("after \"") + field->text() + QStringLiteral("\": ") + screen->emptyTitle()));
        }
        // The field keeps what was typed, the split vowel signs and the doubled space included;
        // any evening out of spellings belongs to the search alone.
        QCOMPARE(field->text(), typed);
        QCOMPARE(screen->emptyTitle(), QString());
    }

    void gallery() {
        // Each picture gets a new screen and window, so the second does not inherit the selection
        // of the first.
        for (const auto& [name, size] : {std::pair{QStringLiteral("patient-search-wide"), QSize(1280, 800)},
                                         std::pair{QStringLiteral("patient-search-compact"), QSize(590, 800)}}) {
            Calls calls;
            auto* screen = makeScreen(m_index, calls);
            NavigatorWindow window(screen, size);
            // Moves the selection to the second row, so the picture shows a selection that is not
            // simply the starting one.
            press(screen->searchField(), Qt::Key_Down);
            qv::test::savePicture(window.window.get(), name, size);
        }
        Calls calls;
        auto* screen = makeScreen(m_index, calls);
        NavigatorWindow window(screen);
        QTest::keyClicks(screen->searchField(), "zzz");
        qv::test::savePicture(window.window.get(), "patient-search-nobody-matches", QSize(1280, 800));
        // Cleared first, so that the next picture shows the notice about the filter and not the
        // one about the search.
        screen->searchField()->clear();
        screen->setFilter(PatientFilter::seenThisMonth);
        qv::test::savePicture(window.window.get(), "patient-search-filter-keeps-nobody", QSize(1280, 800));
        screen->setIndex(PatientIndex::fromSummaries({}));
        qv::test::savePicture(window.window.get(), "patient-search-no-patients", QSize(590, 800));
    }
};

// The test class is defined in a source file, so the moc output for it has to be included after
// the class, as the next line does.
QTEST_MAIN(TestPatientSearchScreen)
#include "test_patient_search_screen.moc"
