// The rail in a wide window, its pull tab and sheet in a compact one, and the desk's
// margins.

#include "async/start.h"
#include "ui/navigator.h"
#include "ui/rail.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QtTest>

#include <memory>

using namespace qv::ui;

namespace {

// Positions are the widget's as it was when the drag began: a dragged widget moves under
// the pointer.
void sendMouse(QWidget* widget, QEvent::Type type, QPointF pos, quint64 time, QPointF origin) {
    // buttons() lists what is still down after the event, so a release reports none, while the
    // press and the moves report the left button.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    const QPointF global = origin + pos;
    // The local position is worked out afresh from the global one. Once the widget has followed
    // the pointer, pos no longer matches its own coordinates, though the global point still does.
    QMouseEvent event(type, widget->mapFromGlobal(global), global, Qt::LeftButton, held, Qt::NoModifier);
    // A hand-built mouse event has no time of its own, so it takes the clock that drag() counts.
    event.setTimestamp(time);
    QApplication::sendEvent(widget, &event);
}

// A press at from, moves in steps of 10 ms to `to`, and a release there.
void drag(QWidget* widget, QPointF from, QPointF to, int steps = 5) {
    // Static, so time runs on from one drag to the next. The first drag presses at 2000, moves at
    // 2010 to 2050 and releases at 2060; a second one presses at 3060, well clear of the first.
    static quint64 clock = 1000;
    clock += 1000;
    // Read once, before the press. Read again after a move, it would add the widget's own travel
    // to the pointer's.
    const QPointF origin = widget->mapToGlobal(QPointF(0, 0));
    sendMouse(widget, QEvent::MouseButtonPress, from, clock, origin);
    for (int i = 1; i <= steps; ++i) {
        clock += 10;
        // The last step, with i equal to steps, lands exactly on `to`, so the release adds no
        // movement. From y 50 to -101 in five steps, each move goes up 30.2 px.
        sendMouse(widget, QEvent::MouseMove, from + (to - from) * i / steps, clock, origin);
    }
    clock += 10;
    sendMouse(widget, QEvent::MouseButtonRelease, to, clock, origin);
}

// Awaits a page's task and drops its PageResult, which leaves the Task<void> that the dialog test
// hands to start().
QCoro::Task<void> ignore(QCoro::Task<PageResult> task) {
    co_await std::move(task);
}

} // namespace

// Runs the rail inside a real navigator and desk, and reads the outcome from widget geometry,
// object names and two recorders: m_selected for chosen entries and m_refreshed for the action.
// init() builds a fresh tree for each test or data row and cleanup() tears it down, so no test
// sees another's sheet or tab position. A test first calls showAt() to pick the wide or compact
// layout, then clicks or drags.
class TestRail : public QObject {
    Q_OBJECT

    std::unique_ptr<qv::async::FakeScheduler> m_scheduler;
    // Holds a reference to the scheduler, so it must go first. Being declared after the scheduler
    // gives that order on destruction, and cleanup() gives it between tests.
    std::unique_ptr<QvNavigator> m_nav;
    // The rail and the desk are plain pointers into the navigator's widget tree, good until
    // cleanup() resets m_nav.
    QvRail* m_rail = nullptr;
    QvDesk* m_desk = nullptr;
    QList<int> m_selected;
    int m_refreshed = 0;

    // The size is set before the first show, so the window comes up in the layout under test.
    // Later calls just resize, and processing events lets the new layout settle before the test
    // looks.
    void showAt(int width, int height) {
        m_nav->resize(width, height);
        if (!m_nav->isVisible()) {
            m_nav->show();
            QApplication::setActiveWindow(m_nav.get());
            QVERIFY(QTest::qWaitForWindowActive(m_nav.get()));
        }
        QCoreApplication::processEvents();
    }
    // Counts by object name in the navigator's tree. A sheet that is merely hidden or waiting for
    // deletion there would still count, so 0 means it has left the tree.
    int sheets() const { return m_nav->findChildren<QWidget*>("qv-rail-sheet").size(); }

private slots:
    void init() {
        m_scheduler = std::make_unique<qv::async::FakeScheduler>();
        m_nav = std::make_unique<QvNavigator>(*m_scheduler);
        m_selected.clear();
        m_refreshed = 0;
        auto* content = new QWidget;
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(new QLabel("queue"), 1);
        // The 1 after the entries is the index selected at the start, which is why rail-item-1 is
        // found checked. The callbacks capture this and write to the recorders cleared above.
        m_rail = new QvRail(
            {{"Consultation", "c", IconName::Home},
             {"Patients", "p", IconName::Person},
             {"Settings", "s", IconName::Settings}},
            1, [this](int index) { m_selected.append(index); }, [] { return new QLabel("Q"); },
            {{IconName::Refresh, "Refresh", [this] { ++m_refreshed; }}}, "2.1.72");
        row->addWidget(m_rail);
        m_desk = new QvDesk(new QvWindow(content));
        m_nav->setRoot(m_desk);
    }
    // Runs after a failed test too, so the navigator is gone before init() replaces the scheduler
    // it refers to.
    void cleanup() { m_nav.reset(); }

    void wideShowsTheColumn() {
        showAt(1200, 700);
        auto* version = m_nav->findChild<QLabel*>("rail-version");
        QVERIFY(version && version->isVisible());
        // The rail puts the "v" in front; the constructor was given "2.1.72".
        QCOMPARE(version->text(), QString("v2.1.72"));
        QCOMPARE(m_rail->width(), QvRail::kWidth);
        QVERIFY(!m_rail->pullTab());
        QCOMPARE(m_desk->margin(), 12);
        auto* patients = m_rail->findChild<QAbstractButton*>("rail-item-1");
        // The hint is the label, two blanks and the shortcut in capitals, so "p" reads as (P).
        QCOMPARE(patients->toolTip(), QString("Patients  (P)"));
        QVERIFY(patients->isChecked());
        QTest::mouseClick(m_rail->findChild<QAbstractButton*>("rail-item-2"), Qt::LeftButton);
        QCOMPARE(m_selected, QList<int>{2});
        // Choosing in the column must not count as the background tap that opens the sheet.
        QVERIFY(!m_rail->sheet());
        // A tap on the rail's background opens the sheet.
        QTest::mouseClick(m_rail, Qt::LeftButton, {}, QPoint(38, 200));
        QVERIFY(m_rail->sheet());
    }

    void compactShowsThePullTabHalfWayDown() {
        // 599 is one pixel under 600, the first width that compact() in test_theme.cpp finds not
        // compact.
        showAt(599, 700);
        QTRY_VERIFY(m_rail->pullTab());
        // The column is hidden, not deleted: the label is still found, and its width is given back
        // to the desk.
        QVERIFY(!m_nav->findChild<QLabel*>("rail-version")->isVisible());
        QCOMPARE(m_rail->width(), 0);
        QCOMPARE(m_desk->margin(), 8);
        QWidget* tab = m_rail->pullTab();
        QCOMPARE(tab->accessibleName(), QString("Open the menu"));
        // Flush with the right edge and centred: x is 599 - 52 = 547 and y is (700 - 96) / 2 =
        // 302.
        QCOMPARE(tab->geometry(), QRect(599 - 52, (700 - 96) / 2, 52, 96));
        // Widening removes the tab.
        showAt(1000, 700);
        QVERIFY(!m_rail->pullTab());
        QVERIFY(m_nav->findChild<QLabel*>("rail-version")->isVisible());
    }

    void draggingTheTabStopsAtBothEnds() {
        showAt(500, 700);
        QTRY_VERIFY(m_rail->pullTab());
        QWidget* tab = m_rail->pullTab();
        // The tab starts at y 302 and is pulled up 950 px, so it must be held at the top and not
        // leave the window.
        drag(tab, QPointF(30, 50), QPointF(30, -900));
        QCOMPARE(m_rail->tabFraction(), 0.0);
        QCOMPARE(tab->y(), 0);
        drag(tab, QPointF(30, 50), QPointF(30, 2000));
        QCOMPARE(m_rail->tabFraction(), 1.0);
        QCOMPARE(tab->y(), 700 - 96);
        // The travel is 700 - 96 = 604. From the bottom end, 151 px up leaves y at 453, and 453 /
        // 604 is 0.75.
        drag(tab, QPointF(30, 50), QPointF(30, 50 - 151));
        QCOMPARE(m_rail->tabFraction(), 0.75);
        QVERIFY(!m_rail->sheet()); // a drag is no tap
    }

    void aShortWindowGivesTheTabNoTravel() {
        showAt(500, 90);
        QTRY_VERIFY(m_rail->pullTab());
        // The window is 6 px shorter than the tab, so the travel is held at 0 and not -6.
        QCOMPARE(m_rail->tabTravel(), 0);
        QCOMPARE(m_rail->pullTab()->y(), 0);
        drag(m_rail->pullTab(), QPointF(30, 50), QPointF(30, 80));
        // With no travel there is nothing to divide a drag by, so the fraction keeps its starting
        // half.
        QCOMPARE(m_rail->tabFraction(), 0.5);
        QCOMPARE(m_rail->pullTab()->y(), 0);
    }

    void theSheetOpensOnceAndClosesOnChoosing() {
        showAt(500, 700);
        QTRY_VERIFY(m_rail->pullTab());
        QWidget* tab = m_rail->pullTab();
        QTest::mouseClick(tab, Qt::LeftButton, {}, QPoint(30, 50));
        // mouseClick hands the event straight to the tab, even if the sheet now lies over it. Two
        // clicks and a direct call must still leave one sheet.
        QTest::mouseClick(tab, Qt::LeftButton, {}, QPoint(30, 50));
        m_rail->openSheet();
        QCOMPARE(sheets(), 1);
        QWidget* sheet = m_rail->sheet();
        QCOMPARE(sheet->width(), QvRail::kSheetWidth);
        // Searched for inside the sheet, because the hidden column has a button of the same name.
        auto* selected = sheet->findChild<QAbstractButton*>("rail-item-1");
        QVERIFY(selected->toolTip().isEmpty());
        QTest::mouseClick(selected, Qt::LeftButton);
        // Entry 1 was selected already; choosing it again is still reported and still closes the
        // sheet.
        QCOMPARE(m_selected, QList<int>{1});
        QCOMPARE(sheets(), 0);
        // An action closes the sheet first, then runs.
        m_rail->openSheet();
        QTest::mouseClick(m_rail->sheet()->findChild<QAbstractButton*>("rail-action-0"), Qt::LeftButton);
        QCOMPARE(m_refreshed, 1);
        QCOMPARE(sheets(), 0);
        // A click on the barrier closes it too.
        m_rail->openSheet();
        QTest::mouseClick(m_nav->findChild<QWidget*>("qv-rail-sheet-barrier"), Qt::LeftButton, {}, QPoint(10, 10));
        QCOMPARE(sheets(), 0);
    }

    void swipes_data() {
        QTest::addColumn<bool>("onTab");
        QTest::addColumn<int>("dx");
        QTest::addColumn<bool>("openAfter");
        QTest::newRow("leftward on the tab opens") << true << -60 << true;
        QTest::newRow("rightward on the tab does not") << true << 60 << false;
        QTest::newRow("rightward on the sheet closes") << false << 80 << false;
        QTest::newRow("leftward on the sheet does not") << false << -80 << true;
    }
    void swipes() {
        QFETCH(bool, onTab);
        QFETCH(int, dx);
        QFETCH(bool, openAfter);
        showAt(500, 700);
        QTRY_VERIFY(m_rail->pullTab());
        if (onTab) {
            // The 2 px of vertical drift, like the 5 px on the sheet below, makes the swipe
            // slightly slanted, as a hand would.
            drag(m_rail->pullTab(), QPointF(40, 50), QPointF(40 + dx, 52));
        } else {
            m_rail->openSheet();
            drag(m_rail->sheet(), QPointF(100, 300), QPointF(100 + dx, 305));
            QCoreApplication::processEvents();
        }
        // Retries for a while, so a sheet that closes a little after the release still passes.
        QTRY_COMPARE(sheets(), openAfter ? 1 : 0);
    }

    void wideningLeavesAnOpenSheet() {
        showAt(500, 700);
        QTRY_VERIFY(m_rail->pullTab());
        m_rail->openSheet();
        showAt(1200, 700);
        QVERIFY(!m_rail->pullTab());
        // The change of layout takes the tab away but not a sheet in use, which stays until it is
        // closed.
        QCOMPARE(sheets(), 1);
        m_rail->closeSheet();
        QCOMPARE(sheets(), 0);
    }

    void aDialogCoversTheTabAndTheSheet() {
        showAt(500, 700);
        QTRY_VERIFY(m_rail->pullTab());
        QWidget* tab = m_rail->pullTab();
        const QPoint middle = tab->geometry().center() + QPoint(12, 0); // in the visible part
        // grab() paints the navigator with its children, so a barrier lying over the tab shows in
        // the pixel. Lightness runs from 0 for black to 255 for white.
        const auto whiteness = [this](QPoint at) { return m_nav->grab().toImage().pixelColor(at).lightness(); };
        QCOMPARE(whiteness(QPoint(middle.x(), tab->y() + 2)), 255);
        auto* panel = new QLabel("Sign out?");
        // Started and not awaited, since the test has to go on while the dialog is open.
        qv::async::start(ignore(m_nav->showDialog(panel)));
        QCoreApplication::processEvents();
        // The barrier dims the tab and takes the click meant for it.
        QVERIFY(whiteness(QPoint(middle.x(), tab->y() + 2)) < 160);
        QWidget* hit = m_nav->childAt(middle);
        // childAt() gives the deepest child at the point, so a label or icon inside the tab has to
        // be ruled out as well as the tab.
        QVERIFY(hit != tab && !tab->isAncestorOf(hit));
        QCOMPARE(hit->objectName(), QString("qv-dialog-barrier"));
        // A sheet opened while the dialog shows stays under it too.
        m_rail->openSheet();
        QVERIFY(m_rail->sheet());
        QCOMPARE(m_nav->childAt(QPoint(500 - 100, 300))->objectName(), QString("qv-dialog-barrier"));
        m_rail->closeSheet();
        // `middle` is in the navigator's coordinates and mouseClick wants the barrier's own, hence
        // the mapping.
        QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(m_nav.get(), middle));
        QCOMPARE(sheets(), 0);
        QCOMPARE(m_nav->depth(), 0); // the click fell on the barrier and closed the dialog
        // With the dialog gone the tab answers again.
        QCOMPARE(m_nav->childAt(middle), tab);
    }

    void theRailTakesItsEntriesAlong() {
        showAt(500, 700);
        QTRY_VERIFY(m_rail->pullTab());
        m_rail->openSheet();
        // Deleting the rail also takes it out of its parent, so cleanup() does not delete it
        // twice. The tab and the open sheet live in the navigator's tree, so the rail itself has
        // to remove them.
        delete m_rail;
        QCOMPARE(sheets(), 0);
        QVERIFY(!m_nav->findChild<QWidget*>("qv-rail-tab"));
    }
};

QTEST_MAIN(TestRail)
#include "test_rail.moc"
