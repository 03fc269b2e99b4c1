// The welcome choice: each row runs its own callback once, the first is the highlighted one.

#include "screens/welcome_screen.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "ui/basic_components.h"
#include "ui/theme.h"

#include <QApplication>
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
