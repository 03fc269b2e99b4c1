// The follow-up list: how items split and sort, the table and the cards by the list's own
// width, the reminder box, the buttons and their callbacks, and updates in place.

#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/follow_up_list.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QtMath>
#include <QtTest>

#include <memory>

using namespace qv::ui;
using qv::domain::FollowUpMark;

namespace {

// Only the history callback is set. Calls, messages, marks, age, note and doctor stay unset, so a
// test adds just what it examines, and withoutOnMarkTheColumnStaysEmpty depends on that. The date
// is kept as text, unchecked, so that unreadable ones can be passed too.
QvFollowUpItem item(const QString& id, const QString& date, const QString& name = QString()) {
    QvFollowUpItem it;
    it.id = id;
    it.patientName = name.isEmpty() ? QStringLiteral("Patient ") + id : name;
    it.details = QStringLiteral("P-") + id;
    it.mobile = QStringLiteral("98765 43210");
    it.followUpDate = date;
    it.onHistory = [] {};
    return it;
}

// Items hold callbacks, which cannot be compared for equality, so the tests compare the ids in
// their order.
QStringList ids(const QList<QvFollowUpItem>& items) {
    QStringList out;
    for (const auto& it : items)
        out << it.id;
    return out;
}

// A clinic's long list: days in order, seven follow-ups a day, every callback given, notes
// and ages on some, so that rows differ in height and content.
QList<QvFollowUpItem> clinicItems(int count, const QDate& first) {
    // The integer division i / 7 gives seven items a day: counted from 5 June, items 63 to 69 fall
    // on 14 June and item 70 on 15 June. Each id is the item's place, which placeOf() and the
    // checks of long lists need.
    QList<QvFollowUpItem> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        QvFollowUpItem it = item(QString::number(i), first.addDays(i / 7).toString(Qt::ISODate));
        // Every fifth item has no age, so a row reused for another item would show a wrong age, or
        // one where there should be none.
        if (i % 5 != 0)
            it.age = QStringLiteral("%1y").arg(i % 90);
        if (i % 3 == 1)
            it.note = QStringLiteral("Type 2 diabetes; check fasting sugar and HbA1c, adjust metformin if needed");
        it.onCall = it.onWhatsApp = [] {};
        it.onMark = [](FollowUpMark) {};
        items << it;
    }
    return items;
}

// The rows made so far, and each one's place in a list whose ids are their places.
QList<QWidget*> madeRows(QWidget* list) {
    // Digits alone may follow the prefix, so the header and a row's own parts, such as
    // follow-up-call-3, do not match. Hidden rows are found as well, so this counts what was made
    // and not what is in sight.
    return list->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^follow-up-\\d+$")));
}

// For follow-up-42 this gives 42. toInt() gives 0 for an id that is not a number, so it has to be
// used only with lists whose ids are numbers.
int placeOf(const QWidget* row) {
    return row->objectName().mid(QStringLiteral("follow-up-").size()).toInt();
}

// isVisible() is true only when the widget and all its parents are shown, so the list has to be
// shown first. A widget that does not exist counts as not shown, so a false result does not tell
// the two apart.
bool shown(QWidget* root, const QString& key) {
    auto* widget = root->findChild<QWidget*>(key);
    return widget != nullptr && widget->isVisible();
}

bool shownButton(QWidget* root, const QString& key) {
    auto* button = root->findChild<QAbstractButton*>(key);
    return button != nullptr && button->isVisible();
}

} // namespace

// The day each list counts from is passed in as text, so no result depends on the clock. Every
// test builds its own lists. Row and button names are made from the item's id, and the tests find
// their widgets by them.
class TestFollowUpList : public QObject {
    Q_OBJECT

private slots:
    void splitAndSort_data() {
        QTest::addColumn<QList<QvFollowUpItem>>("items");
        QTest::addColumn<QStringList>("upcoming");
        QTest::addColumn<QStringList>("past");
        // The day itself, 15 June, counts as upcoming; the past begins with the day before.
        QTest::newRow("today, tomorrow, yesterday")
            << QList{item("y", "2024-06-14"), item("m", "2024-06-16"), item("t", "2024-06-15")} << QStringList{"t", "m"}
            << QStringList{"y"};
        // 30 February does not exist and a blank is no date. Both items are left out of both lists
        // and do not fall to one end of the order.
        QTest::newRow("an unreadable date goes nowhere")
            << QList{item("bad", "2024-02-30"), item("blank", ""), item("ok", "2024-07-01")} << QStringList{"ok"}
            << QStringList{};
        // Upcoming dates run forward and past dates backward. From 15 June, the 1st of June is 14
        // days back and comes before the date in 2023.
        QTest::newRow("nearest first both ways") << QList{item("far", "2025-01-01"), item("old", "2023-01-01"),
                                                          item("near", "2024-06-20"), item("recent", "2024-06-01")}
                                                 << QStringList{"near", "far"} << QStringList{"recent", "old"};
        // The past list runs backward by date but not within a date: c and d share 10 June and
        // stay in the order they were given. Simply reversing an ascending sort would turn them
        // round.
        QTest::newRow("one date keeps the given order")
            << QList{item("b", "2024-06-20"), item("a", "2024-06-20"), item("c", "2024-06-10"), item("d", "2024-06-10")}
            << QStringList{"b", "a"} << QStringList{"c", "d"};
        // Past dates nearest first, the items of a day in their given order, however they come.
        QTest::newRow("ascending input") << QList{item("a1", "2024-06-01"), item("a2", "2024-06-01"),
                                                  item("b1", "2024-06-10"), item("b2", "2024-06-10"),
                                                  item("c", "2024-06-14"),  item("t1", "2024-06-15"),
                                                  item("t2", "2024-06-15"), item("u", "2024-06-20")}
                                         << QStringList{"t1", "t2", "u"} << QStringList{"c", "b1", "b2", "a1", "a2"};
        // Within each day the number shows the given order: b1 stands before b2 and a1 before a2
        // in the input, with other days between them, and the result has to keep that.
        QTest::newRow("shuffled input") << QList{item("b1", "2024-06-10"), item("u", "2024-06-20"),
                                                 item("a1", "2024-06-01"), item("c", "2024-06-14"),
                                                 item("t1", "2024-06-15"), item("b2", "2024-06-10"),
                                                 item("a2", "2024-06-01"), item("t2", "2024-06-15")}
                                        << QStringList{"t1", "t2", "u"} << QStringList{"c", "b1", "b2", "a1", "a2"};
        QTest::newRow("descending input")
            << QList{item("c", "2024-06-14"), item("b1", "2024-06-10"), item("b2", "2024-06-10"),
                     item("a1", "2024-06-01"), item("a2", "2024-06-01")}
            << QStringList{} << QStringList{"c", "b1", "b2", "a1", "a2"};
        // The two items of 1 June are separated by a later day, so a split that only turned round
        // runs of equal dates would leave a1 and a2 apart.
        QTest::newRow("a day come back after a later one") << QList{item("a1", "2024-06-01"), item("b", "2024-06-10"),
                                                                    item("a2", "2024-06-01"), item("c", "2024-06-14")}
                                                           << QStringList{} << QStringList{"c", "b", "a1", "a2"};
        // Month 13 is unreadable and t is upcoming. Neither reaches the past list, yet both
        // interrupt the run of 1 June, whose three items still have to come out together and in
        // order.
        QTest::newRow("a day broken by an unreadable one or by upcoming ones")
            << QList{item("a1", "2024-06-01"), item("bad", "2024-13-01"), item("a2", "2024-06-01"),
                     item("t", "2024-06-15"),  item("a3", "2024-06-01"),  item("b", "2024-06-10")}
            << QStringList{"t"} << QStringList{"b", "a1", "a2", "a3"};
        // The same rule for the forward order: the two dates change places, while u1 stays before
        // u2 and v1 before v2.
        QTest::newRow("upcoming out of order, ties kept") << QList{item("v1", "2024-07-01"), item("u1", "2024-06-20"),
                                                                   item("v2", "2024-07-01"), item("u2", "2024-06-20")}
                                                          << QStringList{"u1", "u2", "v1", "v2"} << QStringList{};
    }
    void splitAndSort() {
        QFETCH(QList<QvFollowUpItem>, items);
        // The call takes the day as text and needs no widget, so the order can be checked apart
        // from the rows that show it.
        const QvFollowUpSplit split = qvSplitFollowUps(items, "2024-06-15");
        QTEST(ids(split.upcoming), "upcoming");
        QTEST(ids(split.past), "past");
    }

    void relativeDays_data() {
        QTest::addColumn<qint64>("days");
        QTest::addColumn<QString>("text");
        // The casts match the column's type: test data is checked against the type given to
        // addColumn, and a plain int would not be accepted for qint64.
        QTest::newRow("today") << qint64(0) << "Today";
        QTest::newRow("tomorrow") << qint64(1) << "Tomorrow";
        QTest::newRow("later") << qint64(5) << "in 5 days";
        QTest::newRow("yesterday") << qint64(-1) << "Yesterday";
        // The sign chooses the wording and is not shown, so -12 reads as 12 days. One day either
        // way has a word of its own instead of a number.
        QTest::newRow("earlier") << qint64(-12) << "12 days ago";
    }
    void relativeDays() {
        QFETCH(qint64, days);
        QTEST(qvFollowUpRelative(days), "text");
    }

    void tableFromItsOwnWidth_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("table");
        // The two rows are the last width on each side of the change, so a shift of the limit by a
        // single pixel fails one of them.
        QTest::newRow("820 is a table") << 820 << true;
        QTest::newRow("819 is cards") << 819 << false;
    }
    void tableFromItsOwnWidth() {
        QFETCH(int, width);
        QFETCH(bool, table);
        QvFollowUpList list({item("a", "2024-06-16")}, "2024-06-15");
        list.resize(width, 600);
        list.show();
        // The header belongs to the table alone, while the item's row is shown in both forms.
        QCOMPARE(list.wide(), table);
        QCOMPARE(shown(&list, "follow-up-header"), table);
        QVERIFY(shown(&list, "follow-up-a"));
    }

    void theTableAt820KeepsEachCellOnItsLine() {
        // The widths compared below depend on the theme's fonts. The theme applies to the whole
        // application, which is why its style sheet is taken off again at the end of this test.
        qvInstallTheme(*qApp);
        QList<QvFollowUpItem> items;
        for (const QString& id : {"a", "b", "c", "d"}) {
            // The list grows by one each time round, so the dates run from 16 to 19 June, all
            // upcoming.
            QvFollowUpItem it = item(id, QStringLiteral("2024-06-%1").arg(16 + items.size()));
            it.patientName = "Imran Qureshi";
            it.age = QStringLiteral("34y 2m");
            it.doctorName = QStringLiteral("Dr. Meera Iyer");
            it.mobile = QStringLiteral("+91 91234 56780");
            it.onCall = [] {};
            it.onWhatsApp = [] {};
            it.onMark = [](qv::domain::FollowUpMark) {};
            items << it;
        }
        QvFollowUpList list(items, "2024-06-15");
        list.resize(QvFollowUpList::kTableWidth, 300); // short: the rows scroll
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QVERIFY(list.wide());
        QCoreApplication::processEvents();
        // The text is measured in the label's own font. A text wider than its label would have to
        // wrap or be cut.
        const auto oneLine = [](QLabel* label) {
            return label != nullptr && QFontMetrics(label->font()).horizontalAdvance(label->text()) <= label->width();
        };
        for (const QString& id : {"a", "b", "c", "d"}) {
            auto* age = list.findChild<QLabel*>("follow-up-age-" + id);
            auto* day = list.findChild<QLabel*>("follow-up-day-" + id);
            QVERIFY2(oneLine(age), qPrintable(QString::number(age->width())));
            QVERIFY2(oneLine(day), qPrintable(QString::number(day->width())));
            // The phone's buttons stay beside the number, inside the row.
            auto* mobile = list.findChild<QLabel*>("follow-up-mobile-" + id);
            for (const char* key : {"follow-up-call-", "follow-up-whatsapp-", "follow-up-history-"}) {
                auto* button = list.findChild<QWidget*>(key + id);
                // A button that had dropped below the number would start at least one line further
                // down, so its top has to lie within the number's first line.
                QVERIFY(button->y() < mobile->y() + QFontMetrics(mobile->font()).lineSpacing());
                // x + width - 1 is the number's last column, so the button has to start beyond it.
                // Both positions are relative to the parent, so they compare only while the number
                // and the buttons share one.
                QVERIFY(button->x() > mobile->x() + mobile->width() - 1);
            }
            auto* row = list.findChild<QWidget*>("follow-up-" + id);
            // A row wider than the viewport would put its last column out of sight or need
            // sideways scrolling.
            QVERIFY2(row->width() <= list.scrollArea()->viewport()->width(), qPrintable(QString::number(row->width())));
        }
        // The header's columns start where the rows' do.
        auto* header = list.findChild<QWidget*>("follow-up-header");
        auto* ageTitle = header->findChildren<QLabel*>().at(1);
        QCOMPARE(ageTitle->text(), QString("Age"));
        // The header and the row have different parents, so both corners are mapped to the list
        // before their x is compared.
        QCOMPARE(ageTitle->mapTo(&list, QPoint()).x(),
                 list.findChild<QLabel*>("follow-up-age-a")->mapTo(&list, QPoint()).x());
        // The kit's scroll bar: thin, on white, without arrows.
        QScrollBar* bar = list.scrollArea()->verticalScrollBar();
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->width(), kScrollBarWidth);
        // Without the ring round the scrolling list where it holds the focus.
        if (QWidget* focused = QApplication::focusWidget())
            focused->clearFocus();
        const QImage image = list.grab().toImage();
        // The list is still at its top, so the bar's handle is at the other end, and this point
        // near the foot shows the bare track.
        const QPoint foot = bar->mapTo(&list, QPoint(bar->width() / 2, bar->height() - 2));
        QCOMPARE(image.pixelColor(foot), QColor(Qt::white));
        // Left in place, the style sheet would go on applying to the widgets of every test that
        // runs after this one.
        qApp->setStyleSheet(QString());
    }

    void tomorrowIsMarkedUntilTheNextDay() {
        QvFollowUpList list({item("a", "2024-06-16"), item("b", "2024-06-20")}, "2024-06-15");
        list.resize(900, 600);
        list.show();
        QVERIFY(list.findChild<QWidget*>("follow-up-tomorrow-a"));
        QVERIFY(!list.findChild<QWidget*>("follow-up-tomorrow-b"));
        // The 16th turns from tomorrow into today. The mark has to go while the row stays, and b,
        // four days off by now, gets no mark from the change.
        list.setToday("2024-06-16");
        QVERIFY(!list.findChild<QWidget*>("follow-up-tomorrow-a"));
        QVERIFY(list.findChild<QWidget*>("follow-up-a"));
        bool today = false;
        for (QLabel* label : list.findChild<QWidget*>("follow-up-a")->findChildren<QLabel*>())
            today = today || (label->text() == "Today" && label->font().weight() == QFont::Bold);
        QVERIFY(today);
    }

    void onlyTheBusyItemsButtonsRest() {
        // Declared before the items and the list because every onMark callback keeps a reference
        // to it.
        QList<std::pair<QString, FollowUpMark>> marks;
        QList<QvFollowUpItem> items{item("a", "2024-06-16"), item("b", "2024-06-17")};
        for (auto& it : items)
            it.onMark = [&marks, id = it.id](FollowUpMark mark) { marks.append({id, mark}); };
        items[1].mark = FollowUpMark::done;
        // The third argument holds the ids of the busy items, so a starts with its buttons at rest
        // and b does not.
        QvFollowUpList list(items, "2024-06-15", {"a"});
        list.resize(900, 600);
        list.show();
        auto* doneA = list.findChild<QAbstractButton*>("follow-up-done-a");
        auto* notDoneA = list.findChild<QAbstractButton*>("follow-up-not_done-a");
        auto* doneB = list.findChild<QAbstractButton*>("follow-up-done-b");
        auto* notDoneB = list.findChild<QAbstractButton*>("follow-up-not_done-b");
        QVERIFY(doneA && notDoneA && doneB && notDoneB);
        QVERIFY(!doneA->isEnabled() && !notDoneA->isEnabled());
        QVERIFY(doneB->isEnabled() && notDoneB->isEnabled());
        // The current mark can be pressed again.
        QTest::mouseClick(doneB, Qt::LeftButton);
        QTest::mouseClick(notDoneB, Qt::LeftButton);
        // Both presses are reported, though the first repeats the mark b already had.
        QCOMPARE(marks.size(), 2);
        QCOMPARE(marks[0].first, QString("b"));
        QVERIFY(marks[0].second == FollowUpMark::done);
        QVERIFY(marks[1].second == FollowUpMark::notDone);
        list.setBusy({});
        // The same buttons, now active.
        QCOMPARE(list.findChild<QAbstractButton*>("follow-up-done-a"), doneA);
        QVERIFY(doneA->isEnabled());
    }

    void withoutOnMarkTheColumnStaysEmpty() {
        QvFollowUpList list({item("a", "2024-06-16")}, "2024-06-15");
        list.resize(900, 600);
        list.show();
        QVERIFY(!shownButton(&list, "follow-up-done-a"));
        QVERIFY(!shownButton(&list, "follow-up-not_done-a"));
        auto* done = list.findChild<QAbstractButton*>("follow-up-done-a");
        // The buttons are hidden but the cell that holds them stays at the column's width, so that
        // this row's other columns remain in line with rows that do have buttons.
        QVERIFY(done->parentWidget()->isVisible());
        QCOMPARE(done->parentWidget()->width(), QvFollowUpList::kMarkColumn);
        // At 500 the list shows cards, where there is no column to hold open, so the empty cell
        // goes too.
        list.resize(500, 600);
        QVERIFY(!done->parentWidget()->isVisible());
    }

    void phoneButtonsFollowTheirCallbacks() {
        int calls = 0;
        int messages = 0;
        int histories = 0;
        QvFollowUpItem withCall = item("a", "2024-06-16");
        // This item has a call callback but no number, and b has a number but no call callback.
        // Together they show that a button is enabled by its callback and not by the text of the
        // number.
        withCall.mobile.clear();
        withCall.onCall = [&] { ++calls; };
        withCall.onHistory = [&] { ++histories; };
        QvFollowUpItem withMessage = item("b", "2024-06-16");
        withMessage.onWhatsApp = [&] { ++messages; };
        // Set back to null because item() gives every item a history callback.
        withMessage.onHistory = nullptr;
        QvFollowUpList list({withCall, withMessage}, "2024-06-15");
        list.resize(700, 600);
        list.show();
        bool noNumber = false;
        for (QLabel* label : list.findChild<QWidget*>("follow-up-a")->findChildren<QLabel*>())
            noNumber = noNumber || label->text() == "No number";
        QVERIFY(noNumber);
        QVERIFY(list.findChild<QAbstractButton*>("follow-up-call-a")->isEnabled());
        QVERIFY(!list.findChild<QAbstractButton*>("follow-up-whatsapp-a")->isEnabled());
        // Buttons without a callback are found but disabled, so they keep their place in the row.
        QVERIFY(!list.findChild<QAbstractButton*>("follow-up-call-b")->isEnabled());
        QVERIFY(list.findChild<QAbstractButton*>("follow-up-whatsapp-b")->isEnabled());
        QVERIFY(!list.findChild<QAbstractButton*>("follow-up-history-b")->isEnabled());
        QTest::mouseClick(list.findChild<QAbstractButton*>("follow-up-call-a"), Qt::LeftButton);
        QTest::mouseClick(list.findChild<QAbstractButton*>("follow-up-whatsapp-b"), Qt::LeftButton);
        QTest::mouseClick(list.findChild<QAbstractButton*>("follow-up-history-a"), Qt::LeftButton);
        QCOMPARE(calls, 1);
        QCOMPARE(messages, 1);
        QCOMPARE(histories, 1);
    }

    void theChosenViewOutlivesNewItems() {
        QvFollowUpList list({item("t", "2024-06-15"), item("y", "2024-06-14")}, "2024-06-15");
        list.resize(900, 600);
        list.show();
        QVERIFY(shown(&list, "follow-up-t"));
        // The list opens on the upcoming view, so yesterday's item is not shown yet.
        QVERIFY(!shown(&list, "follow-up-y"));
        list.setView(QvFollowUpView::past);
        QVERIFY(shown(&list, "follow-up-y"));
        QVERIFY(!shown(&list, "follow-up-t"));
        list.setItems({item("t", "2024-06-15"), item("y", "2024-06-14"), item("z", "2024-06-01")});
        QCOMPARE(list.view(), QvFollowUpView::past);
        QVERIFY(shown(&list, "follow-up-z"));
        list.setItems({item("t", "2024-06-15")});
        // No past item is left, yet the view does not jump back to upcoming; it shows its own
        // empty message instead.
        QCOMPARE(list.view(), QvFollowUpView::past);
        auto* empty = list.findChild<QLabel*>("follow-up-empty");
        QVERIFY(empty->isVisible());
        QCOMPARE(empty->text(), QString("No follow-up dates have passed."));
        // findChild also finds hidden widgets, so the row has to be gone by now or no longer carry
        // this name.
        QVERIFY(!list.findChild<QWidget*>("follow-up-y"));
    }

    void theChipsSwitchTheView() {
        QvFollowUpList list({item("t", "2024-06-15"), item("y", "2024-06-14"), item("bad", "soon")}, "2024-06-15");
        list.resize(900, 600);
        list.show();
        QAbstractButton* past = nullptr;
        // The chip is found by its full text, which also checks the count: the item dated "soon"
        // is in neither view, so the past has 1.
        for (auto* button : list.findChildren<QAbstractButton*>())
            if (button->text() == "Past dates  1")
                past = button;
        QVERIFY(past);
        QTest::mouseClick(past, Qt::LeftButton);
        QCOMPARE(list.view(), QvFollowUpView::past);
    }

    void theScrollPositionSurvivesAnUpdate() {
        QList<QvFollowUpItem> items;
        for (int i = 0; i < 30; ++i)
            items << item(QString::number(i), QStringLiteral("2024-07-%1").arg(i + 1, 2, 10, QLatin1Char('0')));
        QvFollowUpList list(items, "2024-06-15");
        list.resize(900, 400);
        list.show();
        QScrollBar* bar = list.scrollArea()->verticalScrollBar();
        // setValue() clamps to the maximum, so in a shorter list the position would not be 200 to
        // begin with and the last comparison would say nothing.
        QVERIFY(bar->maximum() > 200);
        bar->setValue(200);
        items[3].patientName = "Renamed";
        list.setItems(items);
        list.setBusy({"4"});
        // All dates are in July, so moving the day on changes the wording of the rows but moves no
        // item to the other view.
        list.setToday("2024-06-16");
        QCOMPARE(bar->value(), 200);
    }

    // A long list makes rows for what is scrolled to, not for every item: the screen in
    // view is covered wherever it is scrolled, the end is reached, and the columns still
    // fit items no row was made for yet.
    void aLongListMakesRowsWhereItIsScrolled() {
        QList<QvFollowUpItem> items;
        // Twenty items a day from 1 July spread the 400 over twenty days.
        for (int i = 0; i < 400; ++i)
            items << item(QString::number(i), QDate(2024, 7, 1).addDays(i / 20).toString(Qt::ISODate));
        QvFollowUpList list(items, "2024-06-15");
        list.resize(900, 600);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        const auto made = [&list] {
            return list.findChildren<QWidget*>(QRegularExpression(QStringLiteral("^follow-up-\\d+$"))).size();
        };
        QVERIFY2(made() > 0 && made() < 100, qPrintable(QString::number(made())));
        QScrollBar* bar = list.scrollArea()->verticalScrollBar();
        QWidget* content = list.scrollArea()->widget();
        const auto rowInViewAt = [&](int y) -> QWidget* {
            // childAt() gives the innermost widget at the point, usually a label or a button, so
            // the loop climbs its parents until one has a row's name. The scroll value turns a
            // height in the viewport into one in the content. A point in the gap between rows
            // gives null.
            for (QWidget* w = content->childAt(QPoint(40, bar->value() + y)); w != nullptr; w = w->parentWidget())
                if (QRegularExpression(QStringLiteral("^follow-up-\\d+$")).match(w->objectName()).hasMatch())
                    return w;
            return nullptr;
        };
        // First half way down, then back up to a third, so rows are needed in both directions.
        for (const int share : {2, 3}) {
            bar->setValue(bar->maximum() / share);
            const int viewport = list.scrollArea()->viewport()->height();
            // Both the upper part and the foot of the viewport have to be covered. The condition
            // is tried again for a while, as rows may be made only after the scrolling has been
            // handled.
            QTRY_VERIFY(rowInViewAt(viewport / 4) != nullptr && rowInViewAt(viewport - 20) != nullptr);
        }
        QVERIFY(made() < 400);
        // The end shows the last rows without making the ones between.
        bar->setValue(bar->maximum());
        QTRY_VERIFY(bar->value() == bar->maximum() && rowInViewAt(list.scrollArea()->viewport()->height() - 40) ==
                                                          list.findChild<QWidget*>("follow-up-399"));
        // Still under 100 after visits to the top, the middle, a third and the end: rows left
        // behind are given up or used again and do not pile up.
        QVERIFY2(made() < 100, qPrintable(QString::number(made())));

        // An age wider than any other, on an item far down the view.
        QList<QvFollowUpItem> wider = items;
        wider.last().age = QStringLiteral("104y 11m");
        // The two lists have the same size and differ in a single age, so a difference in the age
        // column can come from nothing else.
        QvFollowUpList widerList(wider, "2024-06-15");
        QvFollowUpList plainList(items, "2024-06-15");
        for (QvFollowUpList* l : {&widerList, &plainList}) {
            l->resize(1000, 600);
            l->show();
        }
        QTRY_VERIFY(!widerList.columnWidths().isEmpty() && !plainList.columnWidths().isEmpty());
        // The last item has no row yet, so the column's width must have been worked out from the
        // items and not by measuring the rows made.
        QVERIFY(!widerList.findChild<QWidget*>("follow-up-399"));
        QVERIFY2(widerList.columnWidths()[1] > plainList.columnWidths()[1],
                 qPrintable(QString::number(widerList.columnWidths()[1])));
    }

    // Thousands of follow-ups: rows are made only near what is in sight, wherever the list is
    // taken (the middle, page by page, its end, back to its start), and the rows in sight are
    // the view's items in order, each showing its own item.
    void aLongListMakesOnlyTheRowsNearWhatIsInSight_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("table") << 1100;
        QTest::newRow("cards") << 500;
    }
    void aLongListMakesOnlyTheRowsNearWhatIsInSight() {
        QFETCH(int, width);
        // The first date is the list's own day, so all 5000 items are upcoming and a row's place
        // in the view equals its id.
        const QList<QvFollowUpItem> items = clinicItems(5000, QDate(2024, 6, 15));
        QvFollowUpList list(items, "2024-06-15");
        list.resize(width, 720);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QScrollArea* area = list.scrollArea();
        QScrollBar* bar = area->verticalScrollBar();
        QWidget* viewport = area->viewport();
        auto* header = list.findChild<QWidget*>("follow-up-header");
        // Scrolled to the top, the first row starts under the header in the table and at 0 among
        // the cards, where the header is hidden.
        const auto rowsStart = [header] { return header->isVisible() ? header->height() : 0; };
        const auto rowTop = [&](const QString& id) {
            auto* row = list.findChild<QWidget*>("follow-up-" + id);
            // A row that was not made gets a position no comparison expects, so the test fails
            // with a number and does not follow a null pointer.
            return row == nullptr ? -100000 : row->mapTo(viewport, QPoint()).y();
        };
        // Gives an empty string when all is well and otherwise says where and what went wrong, so
        // that comparing it with QString() prints the fault. Events are handled first because the
        // list may still have to place its rows after a scroll.
        const auto check = [&](const QString& where) {
            QCoreApplication::processEvents();
            const QList<QWidget*> made = madeRows(&list);
            if (made.isEmpty() || made.size() >= 100)
                return where + QStringLiteral(": %1 rows made").arg(made.size());
            QList<QWidget*> inSight;
            for (QWidget* row : made) {
                const int top = row->mapTo(viewport, QPoint()).y();
                // A row counts as in sight when any part of it is: one 40 high with its top at -30
                // does, one with its top at -40 does not.
                if (top < viewport->height() && top + row->height() > 0)
                    inSight << row;
                // The row's name leads to the item it stands for, and the age it shows is compared
                // with that item's, so a reused row that kept another patient's text is caught. In
                // the table a missing age is a dash, on a card it is empty.
                const QvFollowUpItem& it = items[placeOf(row)];
                const QString age = list.findChild<QLabel*>("follow-up-age-" + it.id)->text();
                // A table's cell, or beside the name on a card.
                const QString expected = list.wide() ? it.age.value_or(QStringLiteral("\u2014"))
                                                     : (it.age ? QStringLiteral("  ") + *it.age : QString());
                if (age != expected)
                    return where + QStringLiteral(": row %1 shows the age %2").arg(it.id, age);
            }
            // findChildren returns rows in the order of the child list, which reuse can leave
            // unlike their order on the screen.
            std::sort(inSight.begin(), inSight.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
            if (inSight.size() < 3)
                return where + QStringLiteral(": %1 rows in sight").arg(inSight.size());
            for (qsizetype i = 1; i < inSight.size(); ++i) {
                // bottom() is the last pixel inside, so 1 is added: a row at 0 with a height of 60
                // has its bottom at 59, and the next one at 68 is 68 - 60 = 8 away.
                const int gap = inSight[i]->y() - (inSight[i - 1]->geometry().bottom() + 1);
                if (placeOf(inSight[i]) != placeOf(inSight[i - 1]) + 1 || gap != 8)
                    return where + QStringLiteral(": %1 then %2, %3 apart")
                                       .arg(inSight[i - 1]->objectName(), inSight[i]->objectName())
                                       .arg(gap);
            }
            // Nothing but rows from the first one in sight to the foot of the viewport.
            const int end = inSight.last()->mapTo(viewport, QPoint()).y() + inSight.last()->height();
            // Rows have to reach the foot of the viewport, except when the last item of all is in
            // sight, since nothing follows it.
            if (placeOf(inSight.last()) != 4999 && end < viewport->height())
                return where + QStringLiteral(": the rows in sight end at %1").arg(end);
            return QString();
        };

        QCOMPARE(check("at the top"), QString());
        QCOMPARE(rowTop("0"), rowsStart());
        bar->setValue(bar->maximum() / 2);
        QCOMPARE(check("half way"), QString());
        for (int page = 0; page < 3; ++page)
            QTest::keyClick(area, Qt::Key_PageDown);
        QCOMPARE(check("three pages on"), QString());
        // End and Home, as the scroll bar takes them.
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        QCOMPARE(check("at the end"), QString());
        // The maximum is read again after the rows at the end were made, so the list has to be at
        // the end as it is now and not as it was when the jump began.
        QCOMPARE(bar->value(), bar->maximum());
        // The last row's foot at the viewport's, but for the list's margin below it.
        QTRY_COMPARE(rowTop("4999") + list.findChild<QWidget*>("follow-up-4999")->height(), viewport->height() - 8);
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
        QCOMPARE(check("back at the top"), QString());
        QCOMPARE(rowTop("0"), rowsStart());
        // Dragged to the bottom, as a hand does it.
        bar->setSliderDown(true);
        // While the slider is held down, setting its position moves the list as a drag would;
        // releasing it afterwards ends the drag.
        bar->setSliderPosition(bar->maximum());
        bar->setSliderDown(false);
        QCOMPARE(check("dragged to the end"), QString());
        QCOMPARE(rowTop("4999") + list.findChild<QWidget*>("follow-up-4999")->height(), viewport->height() - 8);
    }

    // Entries read in place, as a clinic of many years hands them: an item is made only for a
    // row, wherever the list is taken, while the views and the columns still cover every entry.
    void entriesInPlaceMakeItemsOnlyForTheirRows() {
        // Counts how often the list asks for an item and otherwise leaves the work to the base
        // class. The counter is mutable because item() is const. The test keeps its own shared
        // pointer to the entries so that it can read the counter while the list uses them.
        class Counted final : public QvFollowUpItemEntries {
        public:
            using QvFollowUpItemEntries::QvFollowUpItemEntries;
            QvFollowUpItem item(qsizetype place) const override {
                ++made;
                return QvFollowUpItemEntries::item(place);
            }
            mutable int made = 0;
        };
        // Ten days past and the rest to come; the longest age and number lie deep in the list.
        QList<QvFollowUpItem> items = clinicItems(5000, QDate(2024, 6, 5));
        items[3000].age = QStringLiteral("104y 11m");
        items[3001].mobile = QStringLiteral("+91 98765 4321098");
        auto entries = std::make_shared<Counted>(items);
        QvFollowUpList list({}, "2024-06-15");
        list.resize(QvFollowUpList::kTableWidth, 720);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // The list was shown empty, so all items made so far come from this call and the layout
        // after it.
        list.setPrepared(QvFollowUpList::prepare(entries, "2024-06-15"));
        QCoreApplication::processEvents();
        // Fewer than 100 of the 5000 items were built, although the columns compared below already
        // fit texts from entries 3000 and 3001.
        QVERIFY2(entries->made > 0 && entries->made < 100, qPrintable(QString::number(entries->made)));
        // Seven a day from 5 June puts 0 to 69 in the past and 70 on the 15th, the first of the
        // upcoming view.
        QVERIFY(list.findChild<QWidget*>("follow-up-70"));
        QVERIFY(!list.findChild<QWidget*>("follow-up-69")); // the past view's nearest

        const QFontMetricsF metrics(qvSizedFont(TextStyle::BodyMedium, 15, 400));
        // The text's width is rounded up, then 1 and 8 are added: a text of 61.3 gives 62 + 1 + 8
        // = 71.
        QCOMPARE(list.columnWidths()[1], qCeil(metrics.horizontalAdvance("104y 11m")) + 1 + 8);
        // The number may break at its spaces, so only its widest group counts, here the seven
        // digits at the end. The three buttons take 3 * (4 + 32) = 108, so a group of 56.2 gives
        // 57 + 1 + 108 + 8 = 174.
        QCOMPARE(list.columnWidths()[3], qCeil(metrics.horizontalAdvance("4321098")) + 1 + 3 * (4 + 32) + 8);

        QScrollBar* bar = list.scrollArea()->verticalScrollBar();
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        QCoreApplication::processEvents();
        QVERIFY(list.findChild<QWidget*>("follow-up-4999"));
        list.setView(QvFollowUpView::past);
        QCoreApplication::processEvents();
        QVERIFY(list.findChild<QWidget*>("follow-up-69"));
        // The count covers three places together: the start of the upcoming view, its end, and the
        // past view.
        QVERIFY2(entries->made < 300, qPrintable(QString::number(entries->made)));
    }

    // Tab goes from row to row in the view's order, past the rows first made, and back.
    void tabWalksTheRowsInOrder() {
        QvFollowUpList list(clinicItems(2000, QDate(2024, 6, 15)), "2024-06-15");
        list.resize(1100, 720);
        list.show();
        list.activateWindow();
        // Keyboard focus is given only within the active window, so the Tab presses have to wait
        // for it.
        QVERIFY(QTest::qWaitForWindowActive(&list));
        list.findChild<QWidget*>("follow-up-call-0")->setFocus(Qt::TabFocusReason);
        const QRegularExpression key(QStringLiteral("^follow-up-(call|whatsapp|history|done|not_done)-(\\d+)$"));
        QWidget* viewport = list.scrollArea()->viewport();
        int place = 0;
        // Presses Tab once and returns an empty string if the focus moved properly. It updates
        // place, which the next press starts from, so the order of the calls matters.
        const auto step = [&](Qt::KeyboardModifiers modifiers) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
            QWidget* focus = QApplication::focusWidget();
            const auto match = key.match(focus == nullptr ? QString() : focus->objectName());
            if (!match.hasMatch())
                return QStringLiteral("focus on %1").arg(focus == nullptr ? QString() : focus->objectName());
            const int now = match.captured(2).toInt();
            const int next = modifiers == Qt::NoModifier ? place + 1 : place - 1;
            // The focus may stay in its row or go to the neighbouring one in the direction of
            // travel. Skipping a row, or turning back, is reported.
            if (now != place && now != next)
                return QStringLiteral("from row %1 to %2").arg(place).arg(now);
            place = now;
            const int top = focus->mapTo(viewport, QPoint()).y();
            // The focused button has to be wholly inside the viewport, so the list must scroll
            // along with the focus.
            if (top < 0 || top + focus->height() > viewport->height())
                return QStringLiteral("%1 out of sight at %2").arg(focus->objectName()).arg(top);
            return QString();
        };
        for (int press = 0; press < 300; ++press)
            QCOMPARE(step(Qt::NoModifier), QString());
        // The walk starts on the first stop of row 0, so 300 presses lead to stop 300, the first
        // of row 300 / 5 = 60.
        QCOMPARE(place, 60); // five stops a row
        QVERIFY2(madeRows(&list).size() < 100, qPrintable(QString::number(madeRows(&list).size())));
        for (int press = 0; press < 40; ++press)
            QCOMPARE(step(Qt::ShiftModifier), QString());
        // Forty presses back from stop 300 give stop 260, and 260 / 5 = 52.
        QCOMPARE(place, 52);
    }

    // The row holding the focus is kept for its item while the list scrolls away: a key pressed
    // then marks that patient, not whoever took the row's place.
    void theFocusedRowKeepsItsItemOutOfSight() {
        QList<std::pair<QString, FollowUpMark>> marks;
        QList<QvFollowUpItem> items = clinicItems(3000, QDate(2024, 6, 15));
        for (auto& it : items)
            it.onMark = [&marks, id = it.id](FollowUpMark mark) { marks.append({id, mark}); };
        QvFollowUpList list(items, "2024-06-15");
        list.resize(1100, 720);
        list.show();
        list.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&list));
        // The pointer is kept through the whole test: comparing it later shows whether the very
        // same button still serves item 3.
        auto* done = list.findChild<QAbstractButton*>("follow-up-done-3");
        done->setFocus(Qt::TabFocusReason);
        QScrollBar* bar = list.scrollArea()->verticalScrollBar();
        // Dividing by 2 and then by 1 goes to the middle and on to the end.
        for (const int share : {2, 1}) {
            bar->setValue(bar->maximum() / share);
            QCOMPARE(QApplication::focusWidget(), done);
            // A row handed on to another item would take that item's name, so an unchanged name
            // shows that this one was held back.
            QCOMPARE(done->objectName(), QString("follow-up-done-3"));
            // Holding on to one row must not make the list keep the others it scrolled past.
            QVERIFY(madeRows(&list).size() < 100);
        }
        QTest::keyClick(done, Qt::Key_Space);
        QCOMPARE(marks.size(), 1);
        // The key went to a button out of sight, and its callback still carries the id of item 3.
        QCOMPARE(marks[0].first, QString("3"));
        // New items while it is away: still its own.
        items[3].age = QStringLiteral("77y");
        list.setItems(items);
        QCOMPARE(QApplication::focusWidget(), done);
        QCOMPARE(list.findChild<QLabel*>("follow-up-age-3")->text(), QString("77y"));
        bar->setValue(0);
        QCOMPARE(list.findChild<QAbstractButton*>("follow-up-done-3"), done);
        QVERIFY(done->hasFocus());
        // Its item gone, the focus goes with it rather than to another patient's button.
        bar->setValue(bar->maximum() / 2);
        // From here on the ids no longer equal the places, so the rows are looked up by name and
        // not through placeOf().
        items.removeAt(3);
        list.setItems(items);
        QVERIFY(!list.findChild<QWidget*>("follow-up-3"));
        // The focus may be nowhere or on a widget outside the rows. Any name beginning like a
        // row's part would mean that the next key press could mark someone else.
        const QString focus =
            QApplication::focusWidget() == nullptr ? QString() : QApplication::focusWidget()->objectName();
        QVERIFY2(!focus.startsWith("follow-up-"), qPrintable(focus));
    }

    // At the table's least width the phone column is as wide as the widest group of digits on
    // one line (as the font shapes it) with the three buttons beside it, whichever item far
    // down the view holds that group.
    void thePhoneColumnFitsTheWidestNumber_data() {
        QTest::addColumn<QStringList>("mobiles");
        QTest::newRow("narrow digits") << QStringList{"11111 11111", "+91 17171 71717"};
        QTest::newRow("wide digits far down")
            << QStringList{"11111 11111", "12345 67890", "+91 98765 43210", "00000 99999"};
        // Without a space there is no place to break, so the whole number, plus sign included, is
        // one group.
        QTest::newRow("one long group") << QStringList{"98765 43210", "+919876543210"};
        QTest::newRow("not only digits") << QStringList{"98765 43210", "(0484) 2345-678", "", "ext 12"};
    }
    void thePhoneColumnFitsTheWidestNumber() {
        QFETCH(QStringList, mobiles);
        QList<QvFollowUpItem> items = clinicItems(400, QDate(2024, 6, 15));
        // Puts the numbers at the very end of the list: four of them go to 396, 397, 398 and 399.
        for (int i = 0; i < mobiles.size(); ++i)
            items[399 - mobiles.size() + 1 + i].mobile = mobiles[i];
        // The other items lose the number from clinicItems, whose five-digit groups could
        // otherwise be the widest. A lone 1 is narrower than any group under test.
        for (int i = 0; i < 400 - mobiles.size(); ++i)
            items[i].mobile = QStringLiteral("1 1");
        QvFollowUpList list(items, "2024-06-15");
        list.resize(QvFollowUpList::kTableWidth, 600);
        list.show();
        QTRY_VERIFY(!list.columnWidths().isEmpty());
        // The last item has no row yet, so its number was measured without one.
        QVERIFY(!list.findChild<QWidget*>("follow-up-399"));
        const QFontMetricsF metrics(qvSizedFont(TextStyle::BodyMedium, 15, 400));
        int widest = 0;
        // An empty number is shown as "No number", which breaks like any other text into two
        // groups, and the wider of them takes part in the comparison.
        for (const QString& mobile : mobiles)
            for (const QString& group :
                 (mobile.isEmpty() ? QString("No number") : mobile).split(' ', Qt::SkipEmptyParts))
                widest = std::max(widest, qCeil(metrics.horizontalAdvance(group)) + 1);
        // widest already includes the spare pixel. A widest group of 48 gives 48 + 108 for the
        // buttons + 8 = 164.
        QCOMPARE(list.columnWidths()[3], widest + 3 * (4 + 32) + 8);
    }

    // A row kept for its item shows the item's new age, details and note.
    void anUpdatedItemShowsInItsRow() {
        QvFollowUpItem it = item("a", "2024-06-16");
        it.age = QStringLiteral("34y");
        it.note = QStringLiteral("Fever");
        QvFollowUpList list({it}, "2024-06-15");
        list.resize(900, 600);
        list.show();
        QWidget* row = list.findChild<QWidget*>("follow-up-a");
        it.age = QStringLiteral("35y");
        it.note.reset();
        // The doctor is shown on the same line as the details, joined by a middle dot, so this
        // changes a label that was there before, while the reset note has to make one disappear.
        it.doctorName = QStringLiteral("Dr. Rao");
        list.setItems({it});
        // The row is the same object, so the new texts were put into it and it was not replaced.
        QCOMPARE(list.findChild<QWidget*>("follow-up-a"), row);
        QCOMPARE(list.findChild<QLabel*>("follow-up-age-a")->text(), QString("35y"));
        QStringList texts;
        // A hidden label may still hold its old text, so only the visible ones are collected.
        for (QLabel* label : row->findChildren<QLabel*>())
            if (label->isVisible())
                texts << label->text();
        QVERIFY2(texts.contains("P-a \u00B7 Dr. Rao") && !texts.contains("Fever"), qPrintable(texts.join('|')));
    }

    // A clinic's thousand follow-ups as staff see them: the table at the top and half way
    // down, the past dates, and the cards.
    void pictures() {
        // This test compares nothing itself; it saves pictures for someone to look at. The names
        // and notes include long ones, so that wrapping shows.
        const QStringList names{
            "Asha Menon", "Ravi Das", "Meera Subramaniam Iyer-Venkataraman", "Kavya Nair", "Mohammed Abdul Rahman",
            "Lakshmi"};
        const QStringList notes{"", "Viral fever, review after the course",
                                "Type 2 diabetes; check fasting sugar and HbA1c, adjust metformin if needed", ""};
        QList<QvFollowUpItem> items;
        const QDate today(2024, 6, 15);
        for (int i = 0; i < 1000; ++i) {
            // i % 90 - 20 runs from 20 days before to 69 days after, from 26 May to 23 August, so
            // both views are filled and the items arrive out of date order.
            QvFollowUpItem it =
                item(QString::number(i), today.addDays(i % 90 - 20).toString(Qt::ISODate), names[i % names.size()]);
            it.details = QStringLiteral("QV-%1").arg(i + 1, 6, 10, QLatin1Char('0'));
            if (i % 3 != 0)
                it.doctorName = QStringLiteral("Dr. Mehta");
            if (i % 4 != 1)
                it.age = QStringLiteral("%1y").arg(20 + i % 60);
            it.note = notes[i % notes.size()];
            // Every seventh item has no number. Adding 10000 keeps the second group at five digits
            // for all 1000 items.
            it.mobile = i % 7 == 0 ? QString() : QStringLiteral("98765 %1").arg(10000 + i);
            // Multiples of 10 are marked done, the other multiples of 5 not done, and the rest
            // carry no mark, so all three states appear.
            if (i % 5 == 0)
                it.mark = i % 10 == 0 ? FollowUpMark::done : FollowUpMark::notDone;
            it.onMark = [](FollowUpMark) {};
            // Items without a number get neither callback, so their call and message buttons are
            // drawn disabled.
            if (!it.mobile.isEmpty())
                it.onCall = it.onWhatsApp = [] {};
            items << it;
        }
        // Item 22 is dated 22 - 20 = 2 days ahead, so the busy row belongs to the upcoming view.
        QvFollowUpList list(items, today.toString(Qt::ISODate), {QStringLiteral("22")});
        qv::test::savePicture(&list, "follow-ups-1000-top", QSize(1068, 720));
        QScrollBar* bar = list.scrollArea()->verticalScrollBar();
        bar->setValue(bar->maximum() / 2);
        qv::test::savePicture(&list, "follow-ups-1000-half-way", QSize(1068, 720));
        bar->setValue(bar->maximum());
        qv::test::savePicture(&list, "follow-ups-1000-end", QSize(1068, 720));
        // Back to the top before the view changes, so the past dates are pictured from their
        // nearest one.
        bar->setValue(0);
        list.setView(QvFollowUpView::past);
        qv::test::savePicture(&list, "follow-ups-1000-past", QSize(1068, 720));
        list.setView(QvFollowUpView::upcoming);
        // 500 is below the table's least width, so the same list changes to cards for this
        // picture.
        qv::test::savePicture(&list, "follow-ups-1000-cards", QSize(500, 900));
    }
};

QTEST_MAIN(TestFollowUpList)
#include "test_follow_up_list.moc"
