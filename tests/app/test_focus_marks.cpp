// Whoever works the workspace from the keyboard sees where the focus is, and sees only that:
// Tab through the consultation home, the Patients tab, the Settings tab, the awaiting-billing
// dialog and the new-patient page in the program's shown, active window, and at every stop
// the window differs from itself without the focus only on the focused control and in a ring
// just outside it; the ring covers none of the control's own pixels and shows on all four
// sides. A letter that changes the tab takes the keyboard to the new tab, and the workspace
// opens with the keyboard, marked, on the shown tab. Pictures of each walk for a person to
// look at.

#include "workspace_fixture.h"

#include "app/patient_actions.h"
#include "support/pictures.h"
#include "ui/focus_mark.h"
#include "ui/theme.h"

#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyleHints>
#include <QtTest>

using namespace qv;
using app::Workspace;
using qv::test::WorkspaceFixture;

namespace {

const QString kAsha = QStringLiteral("p-asha");

QString nameOf(const QWidget* widget) {
    if (widget == nullptr)
        return QStringLiteral("nothing");
    return QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" ") + widget->objectName();
}

QString text(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QImage pictureOf(QWidget* window) {
    QCoreApplication::processEvents();
    return window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Every pixel that differs between the two pictures of the same size.
QList<QPoint> differences(const QImage& a, const QImage& b) {
    QList<QPoint> points;
    for (int y = 0; y < a.height(); ++y) {
        const auto* one = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* two = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        if (std::equal(one, one + a.width(), two))
            continue;
        for (int x = 0; x < a.width(); ++x)
            if (one[x] != two[x])
                points.append(QPoint(x, y));
    }
    return points;
}

// A control's own pixel this faint (the last shade of its rounded edge) is not what it shows.
constexpr int kUnseen = 8;

QString changedIn(const QImage& a, const QImage& b) {
    QRect box;
    for (const QPoint& p : differences(a, b))
        box |= QRect(p, QSize(1, 1));
    return text(box);
}

QWidget* markOn(QWidget* window) {
    for (QWidget* mark : window->findChildren<QWidget*>(QStringLiteral("qv-focus-mark"), Qt::FindDirectChildrenOnly))
        if (mark->isVisible())
            return mark;
    return nullptr;
}

// A clinic with Asha waiting on today's token 2, and a signed visit of hers on token 1 not yet
// paid at the pharmacy, in the program's window made active.
struct Desk {
    WorkspaceFixture fx;
    Workspace* ws = nullptr;

    explicit Desk(QSize size = QSize(1280, 800)) {
        fx.seedSeenToday(kAsha);
        fx.clinic.token(QStringLiteral("t-1"), QStringLiteral("s-1"), 2, kAsha);
        ws = fx.show(fx.addUser(), size);
        QApplication::setActiveWindow(fx.window.get());
        [this] { QVERIFY(QTest::qWaitForWindowActive(fx.window.get())); }();
        [this] { QTRY_VERIFY(ws->index().has_value()); }();
    }
    template <typename T = QWidget> T* shown(const QString& name) const { return fx.shown<T>(name); }
    // Waits until the sync pass the workspace began on opening has ended (the settings page
    // shows when it did) and what the pages have asked of the database is answered and shown:
    // the database works through its jobs in turn, so an answer to a later question comes
    // after theirs (twice, for a page that asks again from a first answer). The window then
    // looks the same from one picture to the next.
    void settle() {
        (void)test::waitFor(fx.services->schedule().syncNow()); // shares the pass under way
        for (int round = 0; round < 3; ++round)
            (void)test::waitFor(fx.clinic.db.select(fx.clinic.db.users()));
        // A field's caret blinks: the keyboard stands aside meanwhile.
        const QPointer<QWidget> focus = QApplication::focusWidget();
        if (focus)
            focus->clearFocus();
        const auto back = qScopeGuard([&] {
            if (focus)
                focus->setFocus(Qt::OtherFocusReason);
        });
        // Two pictures alike in a row, taken once each: a retrying check would take a third
        // and compare it with a picture it had already passed.
        QImage last;
        QImage now;
        const bool still = QTest::qWaitFor(
            [&] {
                last = std::exchange(now, pictureOf(fx.window.get()));
                return last == now;
            },
            20000);
        QVERIFY2(still, qPrintable(changedIn(last, now)));
    }
};

// The focused control against itself unfocused, in the whole window: what changes lies on the
// control and in the ring round it; the ring changes none of the control's own pixels and
// shows on each of its sides; the control looks focused at all.
void checkStop(QWidget* window, QWidget* focus) {
    const QRect control(focus->mapTo(window, QPoint(0, 0)), focus->size());
    const int reach = ui::kFocusMarkReach;
    const QRect around = control.adjusted(-reach, -reach, reach, reach);
    const QImage focused = pictureOf(window);
    QWidget* mark = markOn(window);
    QVERIFY2(mark != nullptr, qPrintable(nameOf(focus) + " shows no mark"));
    mark->hide();
    const QImage bare = pictureOf(window);
    mark->show();
    // Unfocused: the window put aside (a dialog would take the focus straight back).
    QApplication::setActiveWindow(nullptr);
    QTRY_VERIFY(!focus->hasFocus());
    const QImage plain = pictureOf(window);
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTRY_VERIFY(focus->hasFocus());

    const QList<QPoint> changed = differences(focused, plain);
    QVERIFY2(!changed.isEmpty(), qPrintable(nameOf(focus) + " looks the same focused"));
    for (const QPoint& p : changed)
        QVERIFY2(around.contains(p), qPrintable(nameOf(focus) + " at " + text(control) + " changes the window at " +
                                                QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
    const QList<QPoint> ringed = differences(focused, bare);
    // What the control paints itself (a round control leaves the corners of its rectangle
    // see-through): the mark may cross only what it leaves see-through, or all but.
    QImage own(focus->size(), QImage::Format_ARGB32_Premultiplied);
    own.fill(Qt::transparent);
    focus->render(&own, QPoint(), QRegion(), QWidget::DrawChildren);
    bool sides[4] = {};
    for (const QPoint& p : ringed) {
        // Read only the control's own pixels: the message is made for every point.
        const bool onControl = control.contains(p);
        const QRgb under = onControl ? own.pixel(p - control.topLeft()) : 0;
        QVERIFY2(!onControl || qAlpha(under) <= kUnseen,
                 qPrintable(nameOf(focus) + "'s mark covers it at " +
                            QStringLiteral("%1,%2 %3").arg(p.x()).arg(p.y()).arg(under, 8, 16)));
        sides[0] = sides[0] || p.x() < control.left();
        sides[1] = sides[1] || p.x() > control.right();
        sides[2] = sides[2] || p.y() < control.top();
        sides[3] = sides[3] || p.y() > control.bottom();
    }
    QVERIFY2(sides[0] && sides[1] && sides[2] && sides[3],
             qPrintable(nameOf(focus) + " at " + text(control) + " is marked on some sides only"));
}

} // namespace

class TestFocusMarks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        ui::qvInstallTheme(*qApp);
        // A blinking caret would change a field between two pictures taken a moment apart on
        // a busy machine: it stays lit.
        QGuiApplication::styleHints()->setCursorFlashTime(0);
    }

    void tabMarksOnlyTheFocusedControl_data() {
        QTest::addColumn<QString>("place");
        QTest::newRow("consultation home") << "home";
        QTest::newRow("patients") << "patients";
        QTest::newRow("settings") << "settings";
        QTest::newRow("awaiting billing") << "awaiting-billing-dialog";
        QTest::newRow("new patient") << "new-patient-screen";
    }
    void tabMarksOnlyTheFocusedControl() {
        QFETCH(QString, place);
        Desk d;
        QWidget* window = d.fx.window.get();
        // The walk goes round the place's own controls; in a tab, from the rail's first button
        // round the window's whole chain back to it.
        QWidget* within = window;
        QWidget* first = d.shown(QStringLiteral("rail-item-0"));
        QVERIFY(first);
        if (place == QLatin1String("patients") || place == QLatin1String("settings")) {
            d.ws->goToTab(place == QLatin1String("patients") ? Workspace::patientsTab : Workspace::settingsTab);
            QTRY_VERIFY(d.shown(place == QLatin1String("patients") ? QStringLiteral("patient-filters")
                                                                   : QStringLiteral("settings-screen")));
        } else if (place == QLatin1String("awaiting-billing-dialog")) {
            QWidget* tap = nullptr;
            QTRY_VERIFY((tap = d.shown(QStringLiteral("awaiting-billing-tap"))) != nullptr);
            tap->setFocus(Qt::TabFocusReason);
            QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
            QTRY_VERIFY((within = d.shown(place)) != nullptr);
            QTRY_VERIFY(within->isAncestorOf(QApplication::focusWidget()));
            first = QApplication::focusWidget();
        } else if (place == QLatin1String("new-patient-screen")) {
            d.ws->patientActions().addPatient(std::nullopt);
            QTRY_VERIFY((within = d.shown(place)) != nullptr);
            QTRY_VERIFY(within->isAncestorOf(QApplication::focusWidget()));
            first = QApplication::focusWidget();
            // A new number opens the rest of the form.
            QTest::keyClicks(nullptr, QStringLiteral("9876543210"));
            QTRY_VERIFY(d.shown(QStringLiteral("patient-name"))->isEnabled());
        }
        d.settle();
        first->setFocus(Qt::TabFocusReason);

        QList<QWidget*> seen;
        QWidget* focus = first;
        do {
            QVERIFY2(focus != nullptr && within->isAncestorOf(focus), qPrintable("the focus went to " + nameOf(focus)));
            QVERIFY2(!seen.contains(focus), qPrintable("Tab came back to " + nameOf(focus)));
            seen.append(focus);
            QVERIFY(pictureOf(window).save(
                test::picturesFolder() +
                QStringLiteral("/walk-%1-%2.png").arg(place).arg(seen.size(), 2, 10, QLatin1Char('0'))));
            checkStop(window, focus);
            if (QTest::currentTestFailed())
                return;
            QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
            focus = QApplication::focusWidget();
        } while (focus != first);
        // Tab went from control to control, not round one alone.
        QVERIFY2(seen.size() > 1, qPrintable(QString::number(seen.size())));
    }

    // A tab's letter (and Escape back to the first tab) pressed while the rail's button holds
    // the keyboard: the keyboard goes to the new tab's first control, the search field on
    // Patients, and leaves the rail.
    void aTabKeyTakesTheKeyboardToTheTab_data() {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("keyPressed");
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("stop");
        QTest::newRow("P") << int(Workspace::consultationTab) << int(Qt::Key_P) << int(Workspace::patientsTab)
                           << "patient-search";
        QTest::newRow("F") << int(Workspace::consultationTab) << int(Qt::Key_F) << int(Workspace::followUpsTab) << "";
        QTest::newRow("U") << int(Workspace::consultationTab) << int(Qt::Key_U) << int(Workspace::usersTab) << "";
        QTest::newRow("S") << int(Workspace::consultationTab) << int(Qt::Key_S) << int(Workspace::settingsTab) << "";
        QTest::newRow("C") << int(Workspace::settingsTab) << int(Qt::Key_C) << int(Workspace::consultationTab) << "";
        QTest::newRow("Escape") << int(Workspace::followUpsTab) << int(Qt::Key_Escape)
                                << int(Workspace::consultationTab) << "";
    }
    void aTabKeyTakesTheKeyboardToTheTab() {
        QFETCH(int, from);
        QFETCH(int, keyPressed);
        QFETCH(int, tab);
        QFETCH(QString, stop);
        Desk d;
        d.ws->goToTab(from);
        QWidget* railButton = d.shown(QStringLiteral("rail-item-%1").arg(from));
        QVERIFY(railButton);
        railButton->setFocus(Qt::TabFocusReason);
        QTest::keyClick(static_cast<QWidget*>(nullptr), static_cast<Qt::Key>(keyPressed));
        QCOMPARE(d.ws->tab(), tab);
        QWidget* body = d.shown(QStringLiteral("workspace-body"));
        QVERIFY(body);
        QTRY_VERIFY2(body->isAncestorOf(QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        QWidget* focus = QApplication::focusWidget();
        if (!stop.isEmpty())
            QCOMPARE(focus->objectName(), stop);
        // The mark went with the keyboard.
        if (QWidget* mark = markOn(d.fx.window.get()))
            QCOMPARE(mark->geometry(), QRect(focus->mapTo(d.fx.window.get(), QPoint(0, 0)), focus->size())
                                           .adjusted(-ui::kFocusMarkReach, -ui::kFocusMarkReach, ui::kFocusMarkReach,
                                                     ui::kFocusMarkReach));
        // The first control of the tab: nothing in the tab comes before it.
        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Backtab);
        QVERIFY2(!body->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == focus,
                 qPrintable(nameOf(focus) + " is not the tab's first control: Shift+Tab goes to " +
                            nameOf(QApplication::focusWidget())));
    }

    // The workspace opens (after signing in) with the keyboard on the first control of the
    // shown tab, and its mark round it.
    void theWorkspaceOpensWithTheKeyboardMarked() {
        Desk d;
        QWidget* body = d.shown(QStringLiteral("workspace-body"));
        QVERIFY(body);
        QTRY_VERIFY2(body->isAncestorOf(QApplication::focusWidget()), qPrintable(nameOf(QApplication::focusWidget())));
        d.settle();
        QWidget* focus = QApplication::focusWidget();
        QWidget* mark = markOn(d.fx.window.get());
        QVERIFY2(mark != nullptr, qPrintable(nameOf(focus)));
        checkStop(d.fx.window.get(), focus);
    }

    // On a real screen under a window manager (the x11 run of this program), Tab through the
    // new-patient page: at each stop the screen shows every text field's outline as the field
    // paints it afresh, so no field keeps a focused outline after the keyboard has left it.
    void theScreenShowsTheFocusedOutlineOnTheFocusedFieldOnly() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs a real X server: the x11 run of this program");
        Desk d(QSize(1280, 800));
        d.ws->patientActions().addPatient(std::nullopt);
        QWidget* page = nullptr;
        QTRY_VERIFY((page = d.shown(QStringLiteral("new-patient-screen"))) != nullptr);
        QTRY_VERIFY(page->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClicks(nullptr, QStringLiteral("9876543210"));
        QTRY_VERIFY(d.shown(QStringLiteral("patient-name"))->isEnabled());
        QList<QLineEdit*> fields;
        for (QLineEdit* field : page->findChildren<QLineEdit*>())
            if (field->isVisible())
                fields.append(field);
        QVERIFY(fields.size() >= 3);
        QScreen* screen = d.fx.window->screen();
        for (int stop = 1; stop <= 6; ++stop) {
            QWidget* focus = QApplication::focusWidget();
            QImage shown;
            QString stale;
            // The outline's straight parts (the corners show the page through them).
            const auto outlineDiffers = [](const QImage& a, const QImage& b, QPoint at) {
                const int w = b.width();
                const int h = b.height();
                for (int y = 4; y < h - 4; ++y)
                    for (int x : {0, 1, w - 2, w - 1})
                        if (a.pixel(at + QPoint(x, y)) != b.pixel(x, y))
                            return true;
                for (int x = 4; x < w - 4; ++x)
                    for (int y : {0, 1, h - 2, h - 1})
                        if (a.pixel(at + QPoint(x, y)) != b.pixel(x, y))
                            return true;
                return false;
            };
            const auto onScreenAsPainted = [&] {
                shown = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
                stale.clear();
                for (QLineEdit* field : std::as_const(fields)) {
                    // Only what is in sight: the form scrolls under the page's header.
                    if (field->visibleRegion() != QRegion(field->rect()))
                        continue;
                    const QImage fresh = field->grab().toImage().convertToFormat(QImage::Format_RGB32);
                    const QPoint at = field->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft();
                    if (!shown.rect().contains(QRect(at, fresh.size())) || outlineDiffers(shown, fresh, at))
                        stale += field->objectName() + QLatin1Char(' ');
                }
                return stale.isEmpty();
            };
            // A person looks at the screen as it stands, also when the check fails.
            const bool asPainted = QTest::qWaitFor(onScreenAsPainted, 10000);
            QVERIFY(shown.save(test::picturesFolder() + QStringLiteral("/screen-new-patient-%1.png").arg(stop)));
            QVERIFY2(asPainted, qPrintable(QStringLiteral("with the keyboard on %1, the screen shows another outline "
                                                          "on: %2")
                                               .arg(nameOf(focus), stale)));
            QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        }
    }

    // The rail with the focus on a tab and on an action, a chip selected and not, and a text
    // button of the Settings tab, for a person to look at.
    void pictures() {
        Desk d(QSize(1200, 800));
        QWidget* window = d.fx.window.get();
        const auto save = [&](QWidget* control, const QString& name, int room) {
            control->setFocus(Qt::TabFocusReason);
            QVERIFY(control->hasFocus());
            const QRect area = QRect(control->mapTo(window, QPoint(0, 0)), control->size())
                                   .adjusted(-room, -room, room, room)
                                   .intersected(window->rect());
            QVERIFY(pictureOf(window).copy(area).save(test::picturesFolder() + QStringLiteral("/focus-") + name +
                                                      QStringLiteral(".png")));
        };
        for (const QString& name : {QStringLiteral("rail-item-1"), QStringLiteral("rail-action-1")})
            save(d.shown(name), name, 40);
        QWidget* home = nullptr;
        QTRY_VERIFY((home = d.shown(QStringLiteral("awaiting-billing-tap"))) != nullptr);
        save(home, QStringLiteral("home"), 60);
        d.ws->goToTab(Workspace::patientsTab);
        QWidget* filters = nullptr;
        QTRY_VERIFY((filters = d.shown(QStringLiteral("patient-filters"))) != nullptr);
        const QList<QAbstractButton*> chips = filters->findChildren<QAbstractButton*>();
        QVERIFY(chips.size() >= 2);
        save(chips.at(0), QStringLiteral("chip-selected"), 30);
        save(chips.at(1), QStringLiteral("chip"), 30);
        d.ws->goToTab(Workspace::settingsTab);
        QTRY_VERIFY(d.shown(QStringLiteral("settings-screen")));
        for (QPushButton* button : window->findChildren<QPushButton*>()) {
            if (button->isVisible() && button->property("variant").toString() == QLatin1String("text")) {
                save(button, QStringLiteral("text-button"), 30);
                break;
            }
        }
    }
};

QTEST_MAIN(TestFocusMarks)
#include "test_focus_marks.moc"
