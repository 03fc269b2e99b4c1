// The program's window: its title, locale and root page for each outcome and for a clinic
// that could not be composed, and the sentence such a failure is told in.

#include "app_fixture.h"

#include "app/doctor_app.h"
#include "app/entry.h"
#include "db/open.h"
#include "db/sqlite_file.h"
#include "db/state_keys.h"
#include "screens/sign_in_screen.h"
#include "security/field_crypto.h"
#include "support/pictures.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QtTest>

#include <stdexcept>

#include <sqlite3.h>

using namespace qv;
using namespace qv::app;
using qv::test::AppFixture;

namespace {

QString labelText(const QWidget* window, const char* key) {
    const auto* label = window->findChild<QLabel*>(QString::fromLatin1(key));
    return label != nullptr ? label->text() : QStringLiteral("<none>");
}

// Every text the window shows in a label, joined.
QString shownText(const QWidget* window) {
    QStringList texts;
    for (const QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisibleTo(window))
            texts << label->text();
    return texts.join(u'\n');
}

// A live bill line that lost the dispense mark of the line it replaced: the repair gives it
// back.
void addLineNeedingRepair(AppFixture& f, const QString& bill) {
    for (const bool tombstoned : {true, false}) {
        db::BillItem line;
        line.tenantId = qv::test::kClinic.tenantId;
        line.id = bill + (tombstoned ? QStringLiteral("-old") : QStringLiteral("-new"));
        line.billId = bill;
        line.seq = 1;
        line.description = *security::sealField(qv::test::clinicKeys(), QStringLiteral("Paracetamol 500"));
        line.updatedAt = tombstoned ? 10 : 20;
        if (tombstoned) {
            line.deletedAt = 10;
            line.dispenseStatus = QStringLiteral("DISPENSED");
        }
        qv::test::waitFor(f.db.insert(f.db.billItems(), line));
    }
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

    // The window of a start stands at once over "Opening the clinic…"; the composition's
    // root follows, and the one-off repair the composition left runs only once the window has
    // painted, in the background: a clinic that still needs it paints first.
    void theWindowPaintsBeforeTheClinicOpensAndBeforeTheRepair() {
        AppFixture f;
        f.makeReady();
        f.writeState(db::stateKeys::kOnboardingPairingPending, QStringLiteral("no"));
        addLineNeedingRepair(f, QStringLiteral("bill-1"));

        DoctorApp window(f.scheduler);
        std::optional<bool> repairedAtFirstPaint;
        window.whenFirstPainted([&] {
            const db::BillItem line = qv::test::waitFor(
                f.db.selectOne(f.db.billItems(), db::Query(f.db.billItems().id.eq(QStringLiteral("bill-1-new")))));
            repairedAtFirstPaint = line.dispenseStatus.has_value();
        });
        window.show();
        QCOMPARE(labelText(&window, "progress-text"), QStringLiteral("Opening the clinic…"));
        QVERIFY(!window.root());
        QVERIFY(!window.services());

        std::unique_ptr<DoctorServices> services = f.open();
        // The composition itself no longer waits for the repair.
        QCOMPARE(f.readState(db::stateKeys::kRepairDispenseMarksV1), std::nullopt);
        QTRY_VERIFY(repairedAtFirstPaint.has_value());
        QCOMPARE(*repairedAtFirstPaint, false);

        DoctorServices* adopted = services.get();
        window.adopt(std::move(services));
        QCOMPARE(window.services(), adopted);
        QVERIFY(window.root());
        QCOMPARE(window.root()->page(), RootScreen::Page::signIn);
        QTRY_COMPARE(f.readState(db::stateKeys::kRepairDispenseMarksV1), std::optional(QStringLiteral("done")));
        QTRY_VERIFY(!adopted->upkeepRunning());
        const db::BillItem repaired = qv::test::waitFor(
            f.db.selectOne(f.db.billItems(), db::Query(f.db.billItems().id.eq(QStringLiteral("bill-1-new")))));
        QCOMPARE(repaired.dispenseStatus, std::optional(QStringLiteral("DISPENSED")));
    }

    // The clinic file damaged while the window shows the sign-in: signing in meets the damage,
    // answers the damaged file's sentence (never "Nothing has been lost" or "try again"), and
    // the window shows that sentence alone in place of every page; later writes are refused
    // with it and the file's bytes stay as they were when it was damaged.
    void aFileDamagedWhileShownReplacesEveryPageWithItsSentence() {
        AppFixture f;
        f.makeReady();
        f.writeState(db::stateKeys::kOnboardingPairingPending, QStringLiteral("no"));
        const QString path = f.db.path();
        DoctorApp window(f.scheduler);
        window.show();
        window.adopt(f.open());
        QCOMPARE(window.root()->page(), RootScreen::Page::signIn);
        // The upkeep's last write lands before the damage does.
        QTRY_COMPARE(f.readState(db::stateKeys::kRepairDispenseMarksV1), std::optional(QStringLiteral("done")));
        {
            qv::test::SqliteFile file(path);
            qv::test::damagePages(path, file.pagesOf(QStringLiteral("users")), file.pageSize());
        }
        const QByteArray damaged = qv::test::bytesOf(path);
        const QString sentence = db::damagedFileSentence(path, SQLITE_CORRUPT);

        QPointer<screens::SignInScreen> screen = window.findChild<screens::SignInScreen*>();
        QVERIFY(screen);
        window.findChild<QLineEdit*>(QStringLiteral("sign-in-username"))->setText(QStringLiteral("asha"));
        window.findChild<QLineEdit*>(QStringLiteral("sign-in-password"))->setText(QStringLiteral("secret-1"));
        screen->submit();
        QTRY_COMPARE(window.failure(), std::optional(sentence));
        if (screen)
            QCOMPARE(screen->message(), std::optional(sentence));
        QVERIFY(!window.root());
        QVERIFY(!window.services());
        QCOMPARE(labelText(&window, "start-text"), sentence);
        const QString shown = shownText(&window);
        QVERIFY2(!shown.contains(QStringLiteral("Nothing has been lost")), qPrintable(shown));
        QVERIFY2(!shown.contains(QStringLiteral("try again"), Qt::CaseInsensitive), qPrintable(shown));
        // The retired composition goes once nothing of it is under way.
        QTRY_COMPARE(window.retiring(), 0);

        QVERIFY_THROWS_EXCEPTION(db::DamagedFileError,
                                 qv::test::waitFor(f.db.writeState(QStringLiteral("clinic.note"), "x", 9)));
        QCOMPARE(qv::test::bytesOf(path), damaged);

        qv::test::savePicture(&window, QStringLiteral("doctor-app-damaged-file-1200"), QSize(1200, 800));
        qv::test::savePicture(&window, QStringLiteral("doctor-app-damaged-file-560"), QSize(560, 520));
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
