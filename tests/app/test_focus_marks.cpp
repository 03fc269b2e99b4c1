// Whoever works the workspace from the keyboard sees where the focus is: Tab through the
// consultation home, the Patients tab and the Settings tab in the program's shown, active
// window, and every control it reaches looks different focused than unfocused; a focused
// button is marked over its whole width and height, not round its text. Pictures of the rail
// with the focus on it, for a person to look at.

#include "workspace_fixture.h"

#include "domain/queue.h"
#include "support/pictures.h"
#include "ui/theme.h"

#include <QImage>
#include <QPushButton>
#include <QStandardPaths>
#include <QtTest>

using namespace qv;
using app::Workspace;
using qv::test::WorkspaceFixture;

namespace {

QString nameOf(const QWidget* widget) {
    if (widget == nullptr)
        return QStringLiteral("nothing");
    return QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" ") + widget->objectName();
}

QImage pictureOf(QWidget* widget) {
    return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The smallest rectangle holding every pixel that differs between the two pictures.
QRect changed(const QImage& a, const QImage& b) {
    QRect box;
    if (a.size() != b.size())
        return QRect(QPoint(0, 0), a.size());
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                box = box.united(QRect(x, y, 1, 1));
    return box;
}

} // namespace

class TestFocusMarks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        ui::qvInstallTheme(*qApp);
    }

    void everyControlTabReachesShowsTheFocus_data() {
        QTest::addColumn<int>("tab");
        QTest::newRow("consultation home") << int(Workspace::consultationTab);
        QTest::newRow("patients") << int(Workspace::patientsTab);
        QTest::newRow("settings") << int(Workspace::settingsTab);
    }
    void everyControlTabReachesShowsTheFocus() {
        QFETCH(int, tab);
        WorkspaceFixture fx;
        fx.clinic.patient(QStringLiteral("p-asha"), QStringLiteral("SUN-0001"),
                          {.name = QStringLiteral("Asha Rao"), .ageYears = 35, .gender = QStringLiteral("FEMALE")});
        const QString today = domain::sessionDateFor(fx.app.scheduler.now());
        fx.clinic.session(QStringLiteral("s-1"), test::kDoctorId, today);
        fx.clinic.token(QStringLiteral("t-1"), QStringLiteral("s-1"), 1, QStringLiteral("p-asha"));
        Workspace* ws = fx.show();
        QApplication::setActiveWindow(fx.window.get());
        QVERIFY(QTest::qWaitForWindowActive(fx.window.get()));
        QTRY_VERIFY(ws->index().has_value());
        ws->goToTab(tab);
        // The tab's reads have ended and its controls are all there.
        test::settleJobs(fx.clinic.db);
        QTest::qWait(200);

        // From the rail's first button round the window's whole chain back to it.
        QWidget* first = fx.find(QStringLiteral("rail-item-0"));
        QVERIFY(first);
        first->setFocus(Qt::TabFocusReason);
        QList<QWidget*> seen;
        QWidget* focus = first;
        do {
            QVERIFY2(focus != nullptr, "the focus went nowhere");
            QVERIFY2(seen.size() < 300, "Tab never came back to the rail");
            seen.append(focus);
            // The same control without the focus (the window keeps no other focus meanwhile).
            const QImage focused = pictureOf(focus);
            focus->clearFocus();
            QCoreApplication::processEvents();
            const QImage plain = pictureOf(focus);
            focus->setFocus(Qt::TabFocusReason);
            const QRect marked = changed(focused, plain);
            QVERIFY2(!marked.isEmpty(), qPrintable(nameOf(focus) + " looks the same focused"));
            if (auto* button = qobject_cast<QPushButton*>(focus)) {
                // Marked all round, not only round its text.
                const QRect whole = QRect(QPoint(0, 0), focused.size() / focused.devicePixelRatio());
                QVERIFY2(marked.left() <= whole.left() + 3 && marked.right() >= whole.right() - 3 &&
                             marked.top() <= whole.top() + 3 && marked.bottom() >= whole.bottom() - 3,
                         qPrintable(nameOf(button) + " is marked only at " +
                                    QStringLiteral("%1,%2 %3x%4")
                                        .arg(marked.x())
                                        .arg(marked.y())
                                        .arg(marked.width())
                                        .arg(marked.height())));
            }
            QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
            focus = QApplication::focusWidget();
        } while (focus != first);
        // The page's own controls were reached, not only the rail's.
        QVERIFY2(seen.size() > 8, qPrintable(QString::number(seen.size())));
    }

    // The rail with the focus on a tab and on an action, for a person to look at.
    void railPictures() {
        WorkspaceFixture fx;
        Workspace* ws = fx.show(fx.addUser(), QSize(1200, 800));
        QApplication::setActiveWindow(fx.window.get());
        QVERIFY(QTest::qWaitForWindowActive(fx.window.get()));
        QTRY_VERIFY(ws->index().has_value());
        for (const QString& name : {QStringLiteral("rail-item-1"), QStringLiteral("rail-action-1")}) {
            QWidget* button = fx.find(name);
            QVERIFY(button);
            button->setFocus(Qt::TabFocusReason);
            QTest::qWait(50);
            QVERIFY(button->hasFocus());
            const QString path = test::picturesFolder() + QStringLiteral("/focus-") + name + QStringLiteral(".png");
            QVERIFY(fx.find(QStringLiteral("qv-rail"))->grab().save(path));
        }
        QWidget* home = fx.find(QStringLiteral("awaiting-billing-tap"));
        if (home != nullptr) {
            home->setFocus(Qt::TabFocusReason);
            QTest::qWait(50);
        }
        QVERIFY(fx.window->grab().save(test::picturesFolder() + QStringLiteral("/focus-home.png")));
        // A text button of the Settings tab, marked over its whole width.
        ws->goToTab(Workspace::settingsTab);
        test::settleJobs(fx.clinic.db);
        QTest::qWait(200);
        for (QPushButton* button : fx.window->findChildren<QPushButton*>()) {
            if (!button->isVisible() || button->property("variant").toString() != QLatin1String("text"))
                continue;
            button->setFocus(Qt::TabFocusReason);
            QTest::qWait(50);
            QWidget* around = button->parentWidget();
            QVERIFY(around->grab().save(test::picturesFolder() + QStringLiteral("/focus-text-button.png")));
            break;
        }
    }
};

QTEST_MAIN(TestFocusMarks)
#include "test_focus_marks.moc"
