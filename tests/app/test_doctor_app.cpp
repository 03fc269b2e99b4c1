// The program's window: its title, locale and root page for each outcome and for a clinic
// that could not be composed, and the sentence such a failure is told in.

#include "app_fixture.h"

#include "app/doctor_app.h"
#include "app/entry.h"
#include "db/open.h"
#include "support/pictures.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QtTest>

#include <stdexcept>

using namespace qv;
using namespace qv::app;
using qv::test::AppFixture;

namespace {

QString labelText(const QWidget* window, const char* key) {
    const auto* label = window->findChild<QLabel*>(QString::fromLatin1(key));
    return label != nullptr ? label->text() : QStringLiteral("<none>");
}

} // namespace

class DoctorAppTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        qv::test::useTestPaths();
        ui::qvInstallTheme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    }

    // The window's root page is the root screen, which opens on the page of the outcome;
    // the console line still names the outcome.
    void theWindowOpensOnTheOutcomesPage_data() {
        QTest::addColumn<int>("stage"); // 0 not activated, 1 identity only, 2 ready
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("line");
        QTest::newRow("not-activated") << 0 << int(RootScreen::Page::onboarding) << "NotReady.notActivated";
        QTest::newRow("no-clinical-keys") << 1 << int(RootScreen::Page::keyRecovery) << "NotReady.noClinicalKeys";
        QTest::newRow("ready") << 2 << int(RootScreen::Page::signIn) << "ready: Sunrise Family Clinic";
    }
    void theWindowOpensOnTheOutcomesPage() {
        QFETCH(int, stage);
        QFETCH(int, page);
        QFETCH(QString, line);
        AppFixture f;
        if (stage >= 1)
            f.saveIdentity();
        if (stage >= 2)
            f.storeKeys();
        const auto services = f.open();
        QCOMPARE(outcomeLine(*services), line);

        DoctorApp window(*services);
        QCOMPARE(window.windowTitle(), QStringLiteral("Quorvanta"));
        QCOMPARE(window.locale(), QLocale(QLocale::English, QLocale::UnitedStates));
        QCOMPARE(window.navigator().depth(), 0);
        QCOMPARE(window.navigator().topPage(), window.root());
        QCOMPARE(int(window.root()->page()), page);
    }

    // The window opens at 1200×800 where the screen's free area holds it, else as large as
    // that area less the title bar, and never below the size at which every page stays whole.
    void theFirstSizeFitsTheScreen_data() {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("first");
        QTest::newRow("large screen") << QSize(1920, 1040) << QSize(1200, 800);
        QTest::newRow("laptop 1366x768") << QSize(1366, 738) << QSize(1200, 698);
        QTest::newRow("narrow") << QSize(1024, 900) << QSize(1024, 800);
        QTest::newRow("small") << QSize(640, 480) << QSize(640, 520);
        QTest::newRow("smaller than the minimum") << QSize(400, 300) << DoctorApp::kMinimumSize;
        QTest::newRow("unknown") << QSize() << QSize(1200, 800);
    }
    void theFirstSizeFitsTheScreen() {
        QFETCH(QSize, available);
        QFETCH(QSize, first);
        QCOMPARE(DoctorApp::firstSize(available), first);
    }

    void theWindowKeepsItsMinimumSize() {
        async::FakeScheduler scheduler;
        DoctorApp window(scheduler, QStringLiteral("Something went wrong."));
        QCOMPARE(window.minimumSize(), DoctorApp::kMinimumSize);
        window.resize(300, 200);
        QCOMPARE(window.size(), DoctorApp::kMinimumSize);
        const QSize first = DoctorApp::firstSize(QGuiApplication::primaryScreen()->availableGeometry().size());
        DoctorApp fresh(scheduler, QStringLiteral("Something went wrong."));
        QCOMPARE(fresh.size(), first);
    }

    void aFailedCompositionShowsItsSentence() {
        async::FakeScheduler scheduler;
        const QString sentence = composingFailure(std::make_exception_ptr(std::runtime_error("disk I/O error")),
                                                  QStringLiteral("/home/asha/.local/share/Quorvanta/clinic.sqlite"));
        DoctorApp window(scheduler, sentence);
        QCOMPARE(window.windowTitle(), QStringLiteral("Quorvanta"));
        QCOMPARE(labelText(&window, "start-text"), sentence);
        QCOMPARE(labelText(&window, "start-heading"), QStringLiteral("<none>"));
        qv::test::savePicture(&window, QStringLiteral("doctor-app-failure"), QSize(1200, 800));
    }

    void theFailureSentenceNamesTheFile_data() {
        QTest::addColumn<int>("kind"); // 0 plain error, 1 database error, 2 no path known
        QTest::addColumn<QString>("sentence");
        const QString path = QStringLiteral("/srv/Quorvanta/clinic.sqlite");
        QTest::newRow("unrecognised error")
            << 0 << "Could not open the clinic at " + path + ". Nothing has been lost \u2014 try again.";
        QTest::newRow("database error")
            << 1
            << "This computer could not save that. Nothing has been lost \u2014 try again, and if it keeps "
               "happening, restart the app. (" +
                   path + ")";
        QTest::newRow("no path") << 2 << "Could not open the clinic. Nothing has been lost \u2014 try again.";
    }
    void theFailureSentenceNamesTheFile() {
        QFETCH(int, kind);
        QFETCH(QString, sentence);
        const QString path = kind == 2 ? QString() : QStringLiteral("/srv/Quorvanta/clinic.sqlite");
        const std::exception_ptr error = kind == 1 ? std::make_exception_ptr(db::NoDataFolderError())
                                                   : std::make_exception_ptr(std::runtime_error("bad things"));
        QCOMPARE(composingFailure(error, path), sentence);
    }
};

QTEST_MAIN(DoctorAppTest)
#include "test_doctor_app.moc"
