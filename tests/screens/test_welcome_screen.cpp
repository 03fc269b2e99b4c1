// The welcome choice: each row runs its own callback once, the first is the highlighted one
// and holds the focus when the page opens, so the keyboard takes it at once.

#include "async/scheduler.h"
#include "screens/welcome_screen.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "ui/basic_components.h"
#include "ui/focus_mark.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QtTest>

using qv::screens::WelcomeScreen;

class TestWelcomeScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        qv::test::useTestPaths();
        qv::ui::qvInstallTheme(*qApp);
    }

    void eachChoiceRunsItsCallbackOnce_data() {
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("newClinic");
        QTest::addColumn<int>("registered");
        QTest::newRow("new clinic") << "welcome-new-clinic" << 1 << 0;
        QTest::newRow("already registered") << "welcome-already-registered" << 0 << 1;
    }
    void eachChoiceRunsItsCallbackOnce() {
        QFETCH(QString, row);
        QFETCH(int, newClinic);
        QFETCH(int, registered);
        int newCalls = 0;
        int registeredCalls = 0;
        WelcomeScreen screen([&] { ++newCalls; }, [&] { ++registeredCalls; });
        screen.resize(1000, 700);
        screen.show();
        auto* choice = screen.findChild<qv::ui::QvTapArea*>(row);
        QVERIFY(choice != nullptr);
        QTest::mouseClick(choice, Qt::LeftButton, Qt::NoModifier, choice->rect().center());
        QCOMPARE(newCalls, newClinic);
        QCOMPARE(registeredCalls, registered);
    }

    // Opened in a window already in use (as after "Back" from the set-up), the page's first
    // choice holds the focus, ringed, and the first key pressed takes it; Tab moves on to the
    // second choice.
    void theFirstChoiceTakesTheFirstKey_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void theFirstChoiceTakesTheFirstKey() {
        QFETCH(int, key);
        qv::async::FakeScheduler scheduler;
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* nav = new qv::ui::QvNavigator(scheduler, &window);
        layout->addWidget(nav);
        nav->setRoot(new QWidget);
        window.resize(1000, 700);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));

        int newCalls = 0;
        int registeredCalls = 0;
        nav->setRoot(new WelcomeScreen([&] { ++newCalls; }, [&] { ++registeredCalls; }));
        QWidget* focused = QApplication::focusWidget();
        QVERIFY(focused != nullptr);
        QCOMPARE(focused->objectName(), QStringLiteral("welcome-new-clinic"));
        // The ring is drawn: round the focused row the window differs from itself unfocused.
        const QRect around = QRect(focused->mapTo(&window, QPoint(0, 0)), focused->size())
                                 .adjusted(-qv::ui::kFocusMarkReach, -qv::ui::kFocusMarkReach,
                                           qv::ui::kFocusMarkReach, qv::ui::kFocusMarkReach);
        const QImage ringed = window.grab(around).toImage();
        QTest::keyClick(static_cast<QWidget*>(nullptr), static_cast<Qt::Key>(key));
        QCOMPARE(newCalls, 1);
        QCOMPARE(registeredCalls, 0);

        QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("welcome-already-registered"));
        QVERIFY(window.grab(around).toImage() != ringed);
        QTest::keyClick(static_cast<QWidget*>(nullptr), static_cast<Qt::Key>(key));
        QCOMPARE(newCalls, 1);
        QCOMPARE(registeredCalls, 1);
    }

    // The first row is highlighted at every width: a pale-blue fill under a blue border; the
    // card is never wider than the window.
    void theNewClinicRowIsHighlighted() {
        WelcomeScreen screen([] {}, [] {});
        for (int width : {1000, 599, 360}) {
            const QString path =
                qv::test::savePicture(&screen, QStringLiteral("welcome-%1").arg(width), QSize(width, 700));
            const QImage picture(path);
            for (const char* name : {"welcome-new-clinic", "welcome-already-registered"}) {
                auto* row = screen.findChild<QWidget*>(QString::fromLatin1(name));
                // The card takes at most the window's width: every row whole.
                QVERIFY2(row->mapTo(&screen, QPoint(row->width(), 0)).x() <= width, name);
                // A point inside the row, clear of its text: just inside the left edge.
                const QPoint inside = row->mapTo(&screen, QPoint(6, row->height() / 2));
                const QColor expected = QString::fromLatin1(name) == QLatin1String("welcome-new-clinic")
                                            ? qv::ui::qvColour(qv::ui::Colour::PaleBlue)
                                            : QColor(Qt::white);
                QCOMPARE(picture.pixelColor(inside * picture.devicePixelRatio()).name(), expected.name());
            }
        }
    }
};

QTEST_MAIN(TestWelcomeScreen)
#include "test_welcome_screen.moc"
