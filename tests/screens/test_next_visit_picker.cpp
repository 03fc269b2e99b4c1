// The next-visit picker: the chips, the typed date and its sentences, what it reports, and
// how it shows a day when the visit can no longer be changed.

#include "screens/next_visit_picker.h"
#include "support/pictures.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace qv;
using namespace qv::screens;

namespace {

// A fixed today, so the sentences that count days come out the same whenever the tests run. The
// other dates are placed around it: 13 and 17 March are 3 and 7 days on and match chips, 1 March
// is 9 days back.
const QString kToday = QStringLiteral("2026-03-10");

// A picker whose actions note what they were asked, and which takes the value it reports as
// the page does.
struct Picked {
    QList<int> presets;
    QStringList set;
    int picks = 0;
    int clears = 0;
    int errorChanges = 0;
    // Declared last, so it is destroyed first: its lambdas and the errorChanged connection write
    // into the lists and counters above, which must still exist while the picker goes.
    std::unique_ptr<NextVisitPicker> picker;

    // The lambdas hold this, so a Picked has to stay where it was built. The day in today is
    // captured by value, because onSet uses it after the constructor has returned.
    explicit Picked(std::optional<QString> value, bool locked = false, QString today = kToday) {
        picker = std::make_unique<NextVisitPicker>(value, today, locked,
                                                   NextVisitActions{.onPreset = [this](int days) { presets << days; },
                                                                    .onSet =
                                                                        [this, today](const QString& day) {
                                                                            set << day;
                                                                            // Of the four actions only this one hands the day
                                                                            // back to the picker. onPreset just notes the
                                                                            // number, which is how chips() can show that a
                                                                            // clicked chip stays unselected until setValue is
                                                                            // called.
                                                                            picker->setValue(day, today);
                                                                        },
                                                                    .onPick = [this] { ++picks; },
                                                                    .onClear = [this] { ++clears; }});
        QObject::connect(picker.get(), &NextVisitPicker::errorChanged, [this] { ++errorChanges; });
        picker->show();
    }
    // Adds to what the field holds at its cursor, so a test that wants to replace a shown day
    // selects it first. Not for a locked picker, whose typedField() is null. It can be const
    // because the pointed-to picker changes and not the pointer.
    void type(const QString& keys) const {
        picker->typedField()->setFocus();
        QTest::keyClicks(picker->typedField(), keys);
    }
};

} // namespace

// The tests build their own Picked, so no state passes from one to the next. The usual path: keys
// or clicks go to the picker, its actions fill the lists and counters, and the test compares those
// together with what the picker shows.
class TestNextVisitPicker : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
            ui::qvInstallTheme(*app);
    }

    void chips() {
        QCOMPARE(NextVisitPicker::presetLabel(3), QStringLiteral("3 days"));
        QCOMPARE(NextVisitPicker::presetLabel(7), QStringLiteral("1 week"));
        QCOMPARE(NextVisitPicker::presetLabel(14), QStringLiteral("2 weeks"));
        QCOMPARE(NextVisitPicker::presetLabel(30), QStringLiteral("1 month"));
        Picked p(QStringLiteral("2026-03-17"));
        for (int days : {3, 7, 14, 30}) {
            QPushButton* chip = p.picker->chip(days);
            QCOMPARE(chip->isChecked(), days == 7);
            // Out of the Tab chain.
            QVERIFY(!(chip->focusPolicy() & Qt::TabFocus));
        }
        QVERIFY(!(p.picker->typedField()->focusPolicy() & Qt::TabFocus));
        // The selected chip chosen again reports again and stays selected.
        p.picker->chip(7)->click();
        QCOMPARE(p.presets, QList<int>{7});
        QVERIFY(p.picker->chip(7)->isChecked());
        // An unselected chip does not select itself: the page's value decides.
        p.picker->chip(3)->click();
        QCOMPARE(p.presets, (QList<int>{7, 3}));
        QVERIFY(!p.picker->chip(3)->isChecked());
        // The test plays the page here: 10 March plus 3 days is 13 March, so the selection moves
        // from the 7 chip to the 3 chip, and the field turns the ISO day into day/month/year.
        p.picker->setValue(QStringLiteral("2026-03-13"), kToday);
        QVERIFY(p.picker->chip(3)->isChecked());
        QVERIFY(!p.picker->chip(7)->isChecked());
        QCOMPARE(p.picker->typedField()->text(), QStringLiteral("13/03/2026"));
        p.picker->findChild<QToolButton*>(QStringLiteral("next-visit-clear"))->click();
        p.picker->findChild<QToolButton*>(QStringLiteral("next-visit-pick"))->click();
        QCOMPARE(p.clears, 1);
        QCOMPARE(p.picks, 1);
    }

    // Choosing a day shows its line in room kept for it: the chips and the typed date stay
    // where the pointer found them.
    void choosingADayMovesNothing() {
        Picked p(std::nullopt);
        // The picker is given its natural height while no day is set. Were the day's line to take
        // extra room later, the layout would have to shift the chips or ask for more height, and
        // the comparisons below would show it.
        p.picker->resize(600, p.picker->sizeHint().height());
        QCoreApplication::processEvents();
        const int chipsAt = p.picker->chip(3)->mapTo(p.picker.get(), QPoint(0, 0)).y();
        const int height = p.picker->sizeHint().height();
        p.picker->setValue(QStringLiteral("2026-03-13"), kToday);
        QCoreApplication::processEvents();
        QVERIFY(p.picker->findChild<QLabel*>(QStringLiteral("next-visit-day"))->isVisible());
        QCOMPARE(p.picker->chip(3)->mapTo(p.picker.get(), QPoint(0, 0)).y(), chipsAt);
        QCOMPARE(p.picker->sizeHint().height(), height);
    }

    // Typed dates are bare digits; the field adds the slashes. Empty text in the error column
    // means no sentence, and in the set column that nothing is reported to onSet. A row fills at
    // most one of the two, as a refused date is not reported.
    void typedDates_data() {
        QTest::addColumn<QString>("today");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("set");
        const QString none;
        QTest::newRow("a week ahead") << kToday << QStringLiteral("17032026") << none << QStringLiteral("2026-03-17");
        QTest::newRow("today") << kToday << QStringLiteral("10032026") << none << QStringLiteral("2026-03-10");
        QTest::newRow("yesterday") << kToday << QStringLiteral("09032026") << QStringLiteral("That date has passed")
                                   << none;
        QTest::newRow("31 February") << kToday << QStringLiteral("31022026") << QStringLiteral("There is no such date")
                                     << none;
        QTest::newRow("31 April") << kToday << QStringLiteral("31042026") << QStringLiteral("There is no such date")
                                  << none;
        QTest::newRow("29 February of a common year")
            << kToday << QStringLiteral("29022027") << QStringLiteral("There is no such date") << none;
        // 29 February 2028 is 721 days after 10 March 2026, within the limit of 730, so the row
        // tests the calendar and not the limit.
        QTest::newRow("29 February of a leap year")
            << kToday << QStringLiteral("29022028") << none << QStringLiteral("2028-02-29");
        // Two years ahead across 29 February 2028 are 731 days, not 730.
        QTest::newRow("730 days across a leap day")
            << kToday << QStringLiteral("09032028") << none << QStringLiteral("2028-03-09");
        // 10 March 2027 is 365 days ahead and 10 March 2028 another 366, 731 together. The same
        // date two years on is therefore refused here, as the limit counts days and not calendar
        // years.
        QTest::newRow("731 days across a leap day")
            << kToday << QStringLiteral("10032028") << QStringLiteral("More than two years ahead") << none;
        QTest::newRow("unfinished") << kToday << QStringLiteral("1703202") << none << none;
    }
    void typedDates() {
        QFETCH(QString, today);
        QFETCH(QString, typed);
        QFETCH(QString, error);
        QFETCH(QString, set);
        Picked p(std::nullopt, false, today);
        p.type(typed);
        QCOMPARE(p.picker->error().value_or(QString()), error);
        // Compares the whole list, so a valid date reported twice fails as much as one not
        // reported.
        QCOMPARE(p.set, set.isEmpty() ? QStringList() : QStringList{set});
    }

    void deletingADigitKeepsTheDay() {
        Picked p(QStringLiteral("2026-03-17"));
        QCOMPARE(p.picker->typedField()->text(), QStringLiteral("17/03/2026"));
        p.picker->typedField()->setFocus();
        // Puts the cursor behind the last digit without selecting, so that Backspace takes one
        // digit and not the whole date.
        p.picker->typedField()->end(false);
        QTest::keyClick(p.picker->typedField(), Qt::Key_Backspace);
        QCOMPARE(p.picker->typedField()->text(), QStringLiteral("17/03/202"));
        QVERIFY(p.set.isEmpty());
        QVERIFY(p.picker->chip(7)->isChecked());
        // A wrong date and then a deleted digit: the sentence goes, the day stays.
        QTest::keyClicks(p.picker->typedField(), QStringLiteral("5"));
        QCOMPARE(p.picker->error(), std::optional<QString>(QStringLiteral("That date has passed")));
        QTest::keyClick(p.picker->typedField(), Qt::Key_Backspace);
        QCOMPARE(p.picker->error(), std::nullopt);
        // The page hears of the sentence coming and going, and of nothing else typed.
        QCOMPARE(p.errorChanges, 2);
        QVERIFY(p.set.isEmpty());
        QVERIFY(p.picker->dayText().startsWith(QStringLiteral("Tue 17 Mar")));
    }

    // A day chosen by a chip, the calendar or removal replaces a wrong date typed before,
    // and its sentence, even when it is the day chosen already; the page's own refreshes
    // leave what is typed alone.
    void aChoiceReplacesAWrongTypedDate_data() {
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<std::optional<QString>>("chosen");
        QTest::newRow("the day chosen already") << std::optional<QString>(QStringLiteral("2026-03-17"))
                                                << std::optional<QString>(QStringLiteral("2026-03-17"));
        QTest::newRow("another day") << std::optional<QString>()
                                     << std::optional<QString>(QStringLiteral("2026-03-13"));
        QTest::newRow("none") << std::optional<QString>(QStringLiteral("2026-03-17")) << std::optional<QString>();
    }
    void aChoiceReplacesAWrongTypedDate() {
        QFETCH(std::optional<QString>, value);
        QFETCH(std::optional<QString>, chosen);
        Picked p(value);
        // Without the selection the digits would be added to the day already shown. In the row
        // that starts with no day there is nothing to select.
        p.picker->typedField()->selectAll();
        p.type(QStringLiteral("31042027"));
        QCOMPARE(p.picker->error(), std::optional<QString>(QStringLiteral("There is no such date")));
        // A refresh from the page with an unchanged value: the text, the sentence and the count of
        // signals have to stay as they were.
        p.picker->setValue(value, kToday);
        QCOMPARE(p.picker->typedField()->text(), QStringLiteral("31/04/2027"));
        QCOMPARE(p.errorChanges, 1);
        // choose() differs from setValue() in that it rewrites the field even when the day equals
        // the present value, as in the first row. The sentence goes with the text, which gives the
        // second errorChanged.
        p.picker->choose(chosen, kToday);
        QCOMPARE(p.picker->typedField()->text(), NextVisitPicker::display(chosen));
        QCOMPARE(p.picker->error(), std::nullopt);
        QCOMPARE(p.errorChanges, 2);
    }

    void typingTheDayOfAChipSelectsIt() {
        Picked p(std::nullopt);
        // The eighth digit completes the date, onSet passes it back through setValue, and 17 March
        // being 7 days ahead selects that chip. The same setValue must not disturb the text just
        // typed.
        p.type(QStringLiteral("17032026"));
        QCOMPARE(p.set, QStringList{QStringLiteral("2026-03-17")});
        QVERIFY(p.picker->chip(7)->isChecked());
        // A valid date typed stays as typed.
        QCOMPARE(p.picker->typedField()->text(), QStringLiteral("17/03/2026"));
    }

    void lockedShowsOnly_data() {
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("overdue");
        QTest::newRow("old day") << std::optional<QString>(QStringLiteral("2026-03-01"))
                                 << QStringLiteral("Sun 1 Mar · 9 days overdue") << true;
        QTest::newRow("coming day") << std::optional<QString>(QStringLiteral("2026-03-12"))
                                    << QStringLiteral("Thu 12 Mar · in 2 days") << false;
        QTest::newRow("none") << std::optional<QString>() << QStringLiteral("None set") << false;
    }
    void lockedShowsOnly() {
        QFETCH(std::optional<QString>, value);
        QFETCH(QString, shown);
        QFETCH(bool, overdue);
        Picked p(value, true);
        QCOMPARE(p.picker->dayText(), shown);
        // A locked picker has no chips or typed field to give out, so their accessors return null,
        // while the clear button exists but is hidden. Code that may meet a locked picker has to
        // check for null.
        QVERIFY(p.picker->chip(7) == nullptr);
        QVERIFY(p.picker->typedField() == nullptr);
        QVERIFY(p.picker->findChild<QToolButton*>(QStringLiteral("next-visit-clear"))->isHidden());
        // The badge is looked for by its class name among the picker's child widgets, and it has
        // to be visible as well: one that exists but is hidden counts as not shown.
        auto badges = p.picker->findChildren<QWidget*>();
        bool badgeShown = false;
        for (QWidget* w : badges)
            if (QByteArray(w->metaObject()->className()) == "qv::ui::QvBadge" && w->isVisible())
                badgeShown = true;
        QCOMPARE(badgeShown, overdue);
    }

    void pictures() {
        for (const auto& [name, value, locked] :
             {std::tuple{"picker-empty", std::optional<QString>(), false},
              std::tuple{"picker-chosen", std::optional<QString>(QStringLiteral("2026-03-17")), false},
              std::tuple{"picker-overdue-locked", std::optional<QString>(QStringLiteral("2026-03-01")), true}}) {
            Picked p(value, locked);
            test::savePicture(p.picker.get(), QString::fromLatin1(name), QSize(420, 220));
        }
        Picked wrong(std::nullopt);
        wrong.type(QStringLiteral("31022026"));
        test::savePicture(wrong.picker.get(), QStringLiteral("picker-no-such-date"), QSize(420, 240));
    }
};

QTEST_MAIN(TestNextVisitPicker)
#include "test_next_visit_picker.moc"
