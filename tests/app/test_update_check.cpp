// The update check against the stand-in cloud: reading the installer list, refusing unsafe
// names before any request, downloading into the updates folder (reuse, retries, every way a
// download can go wrong leaving no partial file), the launcher's arguments, and the probe.

#include "app/doctor_app.h"
#include "app/network_probe.h"
#include "app/update_check.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"
#include "ui/navigator.h"
#include "ui/network_quality.h"

#include "qv/build_info.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QtTest>

using namespace qv::app;
using qv::test::CloudAnswer;
using qv::test::CloudFault;
using qv::test::FakeCloud;

namespace {

// With nullopt the "file" key is left out altogether, which is not the same as a key holding null.
QJsonObject entry(const char* app, const char* platform, std::optional<QJsonValue> file) {
    QJsonObject o{{"app", app}, {"platform", platform}};
    if (file)
        o.insert("file", *file);
    return o;
}

// Both parameters are JSON values and not a string and a number, so that a row can pass the wrong
// type, as fileOf(12, 10) does for the name.
QJsonObject fileOf(QJsonValue name, QJsonValue size) {
    return QJsonObject{{"name", name}, {"sizeBytes", size}};
}

// Begins with "MZ", the mark of a Windows executable, then fills with letters chosen by position:
// the byte at index 2 is 'a' + 2, so 'c'. The same size always gives the same bytes, and a longer
// result begins with the shorter one. The final cut matters only for sizes below 2.
QByteArray installerBytes(int size) {
    QByteArray bytes = "MZ";
    while (bytes.size() < size)
        bytes += char('a' + bytes.size() % 26);
    return bytes.left(size);
}

// Keeps what it was asked to start and starts nothing, so the arguments can be compared without
// running a program.
class RecordingLauncher : public InstallerLauncher {
public:
    QString program;
    QStringList arguments;
    void launch(const QString& p, const QStringList& a) override {
        program = p;
        arguments = a;
    }
};

} // namespace

// The data tables carry these two types as columns, which needs them known to Qt's meta-type
// system. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(qv::test::CloudAnswer)
Q_DECLARE_METATYPE(qv::test::CloudFault)

class TestUpdateCheck : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeCloud> m_cloud;
    // Shared by all tests and not renewed by init(), unlike the cloud and the folder. Sources and
    // probes borrow its address, so none of them may delete it.
    QNetworkAccessManager m_network;
    std::unique_ptr<qv::test::TempFolder> m_temp;

    // Limits a busy machine meets on every answer the stand-in gives in time: a check that
    // should pass never waits for them.
    UpdateSource source() const {
        UpdateSource s;
        // source() is const, which makes the member const here, while UpdateSource holds a pointer
        // it can send requests through.
        s.network = const_cast<QNetworkAccessManager*>(&m_network);
        s.baseUrl = m_cloud->baseUrl();
        s.listTimeout = std::chrono::milliseconds(30000);
        s.beginTimeout = std::chrono::milliseconds(30000);
        s.stallTimeout = std::chrono::milliseconds(30000);
        return s;
    }
    // Short limits, for the downloads meant to run past them: a late or trickling answer
    // misses them however slow the machine is, since slowness only makes it later.
    UpdateSource impatientSource() const {
        // Only the two download limits are shortened; the list keeps its 30 seconds. The late
        // answer comes after 2000 ms against 600 here, and the trickled one uses 800 ms against
        // 400.
        UpdateSource s = source();
        s.beginTimeout = std::chrono::milliseconds(600);
        s.stallTimeout = std::chrono::milliseconds(400);
        return s;
    }
    // Names the path without making the folder. A test that needs it there beforehand creates it
    // itself.
    QString folder() const { return m_temp->file("updates"); }
    // The release is 9.0.0 whatever the file name says, since the download tests turn on name,
    // size and digest. Without a digest, only the size and the content's opening bytes are left to
    // judge the file by.
    PendingUpdate update(const QString& name, qint64 size, std::optional<QByteArray> sha = std::nullopt) const {
        return PendingUpdate{qv::domain::Release(9, 0, 0), name, size, std::move(sha)};
    }
    // Hidden files are listed too, so a leftover cannot go unnoticed. A folder that was never made
    // gives an empty list, which counts as nothing left.
    QStringList filesInFolder() const { return QDir(folder()).entryList(QDir::Files | QDir::Hidden); }

private slots:
    void init() {
        // Qt Test calls init() before each data row, so each row starts with an empty request log
        // and an empty temporary folder.
        m_cloud = std::make_unique<FakeCloud>();
        m_temp = std::make_unique<qv::test::TempFolder>();
    }
    void cleanup() {
        m_cloud.reset();
        m_temp.reset();
    }

    void theList_data() {
        QTest::addColumn<CloudAnswer>("answer");
        QTest::addColumn<QString>("name"); // "" when none is expected
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("sha");
        // JSON numbers may have a fraction. The rows that accept this entry expect 1234, so the
        // size is cut down and not rounded to 1235.
        const QJsonObject newer = fileOf("quorvanta-9.0.1-setup.exe", 1234.9);
        QTest::newRow("not 200") << CloudAnswer::json(QJsonArray{entry("doctor", "windows", newer)}, 503) << ""
                                 << qint64(0) << QByteArray();
        QTest::newRow("not an array") << CloudAnswer::json(QJsonObject{{"file", newer}}) << "" << qint64(0)
                                      << QByteArray();
        // The last entry is the one wanted. Before it come a matching entry with no file, another
        // app, another platform and a bare number that is no object, and none of them may end the
        // search.
        QTest::newRow("first entry without a file is passed over")
            << CloudAnswer::json(QJsonArray{entry("doctor", "windows", std::nullopt),
                                            entry("pharmacy", "windows", newer), entry("doctor", "android", newer), 7,
                                            entry("doctor", "windows", newer)})
            << "quorvanta-9.0.1-setup.exe" << qint64(1234) << QByteArray();
        QTest::newRow("name of the wrong type")
            << CloudAnswer::json(QJsonArray{entry("doctor", "windows", fileOf(12, 10))}) << "" << qint64(0)
            << QByteArray();
        QTest::newRow("size of the wrong type")
            << CloudAnswer::json(QJsonArray{entry("doctor", "windows", fileOf("quorvanta-9.0.1-setup.exe", "10"))})
            << "" << qint64(0) << QByteArray();
        // Built from the running version, so the row stays right when that version changes. An
        // equal version is not newer.
        QTest::newRow("the running version")
            << CloudAnswer::json(QJsonArray{
                   entry("doctor", "windows", fileOf(QString("quorvanta-%1-setup.exe").arg(qv::kAppVersion), 10))})
            << "" << qint64(0) << QByteArray();
        QTest::newRow("an older version")
            << CloudAnswer::json(QJsonArray{entry("doctor", "windows", fileOf("quorvanta-1.0.0-setup.exe", 10))}) << ""
            << qint64(0) << QByteArray();
        // The list carries the digest as 64 hex characters, while the update found must hold the
        // 32 raw bytes.
        const QByteArray digest = QCryptographicHash::hash("x", QCryptographicHash::Sha256);
        QJsonObject withSha = newer;
        withSha.insert("sha256", QString::fromLatin1(digest.toHex()));
        QTest::newRow("a newer one keeps its SHA-256")
            << CloudAnswer::json(QJsonArray{entry("doctor", "windows", withSha)}) << "quorvanta-9.0.1-setup.exe"
            << qint64(1234) << digest;
        // A digest that cannot be read rejects the whole entry. Dropping just the digest would let
        // the download go ahead unchecked.
        QJsonObject badSha = newer;
        badSha.insert("sha256", "abc");
        QTest::newRow("a malformed SHA-256")
            << CloudAnswer::json(QJsonArray{entry("doctor", "windows", badSha)}) << "" << qint64(0) << QByteArray();
        // A qint64 ends near 9.2e18, and converting a larger double to it is undefined in C++, so
        // the range has to be checked before the conversion.
        QTest::newRow("a size no file has")
            << CloudAnswer::json(QJsonArray{entry("doctor", "windows", fileOf("quorvanta-9.0.1-setup.exe", 1e300))})
            << "" << qint64(0) << QByteArray();
    }

    void theList() {
        QFETCH(CloudAnswer, answer);
        QFETCH(QString, name);
        QFETCH(qint64, size);
        QFETCH(QByteArray, sha);
        m_cloud->answer("GET", "/downloads.json", answer);
        const std::optional<PendingUpdate> found = qv::test::waitFor(newerInstaller(source()));
        // An empty expected name marks the rows that must find nothing. The remaining columns mean
        // nothing for them.
        if (name.isEmpty()) {
            QVERIFY(!found);
            return;
        }
        QVERIFY(found);
        QCOMPARE(found->name, name);
        QCOMPARE(found->sizeBytes, size);
        // The release is read from the file name: each row that finds an installer names
        // quorvanta-9.0.1-setup.exe.
        QCOMPARE(found->release, qv::domain::Release(9, 0, 1));
        // A missing digest becomes an empty array here, which is what the rows without one expect.
        QCOMPARE(found->sha256.value_or(QByteArray()), sha);
        QVERIFY(found->installable());
    }

    void aDroppedListAnswersNone() {
        m_cloud->fault("GET", "/downloads.json", CloudFault::dropped());
        QVERIFY(!qv::test::waitFor(newerInstaller(source())));
    }

    void unsafeNamesMakeNoRequest_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("slash") << "a/b.exe" << false;
        QTest::newRow("backslash") << "a\\b.exe" << false;
        QTest::newRow("colon") << "c:b.exe" << false;
        // It has no separator and the right extension, so the two dots alone must refuse it.
        QTest::newRow("dot dot") << "..setup.exe" << false;
        QTest::newRow("another extension") << "setup.msi" << false;
        // Accepted, so the extension is compared without regard to case.
        QTest::newRow("upper-case extension") << "SETUP-9.0.1.EXE" << true;
    }

    void unsafeNamesMakeNoRequest() {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        const QByteArray bytes = installerBytes(64);
        // The cloud would serve a well-formed installer under each of these names, so a refusal
        // can only come from the check on the name.
        m_cloud->answer("GET", "/download/" + name.toUtf8(), CloudAnswer{200, bytes, "application/octet-stream"});
        const auto path = qv::test::waitFor(downloadInstaller(source(), update(name, bytes.size()), folder()));
        QCOMPARE(bool(path), accepted);
        if (!accepted)
            QVERIFY(m_cloud->requests().isEmpty());
    }

    void aDownloadLandsWholeAndIsReused() {
        const QByteArray bytes = installerBytes(300000);
        const QString name = "quorvanta-9.0.1-setup.exe";
        m_cloud->answer("GET", "/download/" + name.toUtf8(), CloudAnswer{200, bytes, "application/octet-stream"});
        QDir().mkpath(folder());
        // An installer from an earlier update, there to show that the download clears the folder
        // of other files.
        QFile stale(QDir(folder()).filePath("quorvanta-8.0.0-setup.exe"));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();

        const QByteArray sha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        const auto path = qv::test::waitFor(downloadInstaller(source(), update(name, bytes.size(), sha), folder()));
        QCOMPARE(path, QDir(folder()).filePath(name));
        QFile file(*path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), bytes);
        QCOMPARE(filesInFolder(), QStringList{name}); // the other file went first, no ".part" left
        // In Qt's permission flags 0x0070 is the group and 0x0007 is everyone else. The folder was
        // made above with default permissions, so the download itself has to narrow them.
        QCOMPARE(QFile::permissions(folder()) & 0x0077, QFileDevice::Permissions()); // only the owner

        // Empties the log so that the next check sees only the second call. With name, size and
        // digest all matching the file on disk, that call must not ask the cloud.
        m_cloud->clearRequests();
        QCOMPARE(qv::test::waitFor(downloadInstaller(source(), update(name, bytes.size(), sha), folder())), path);
        QVERIFY(m_cloud->requests().isEmpty());

        // A file of another size is fetched again.
        const QByteArray longer = installerBytes(300001);
        m_cloud->answer("GET", "/download/" + name.toUtf8(), CloudAnswer{200, longer, "application/octet-stream"});
        // No digest is given this time, so the size alone, 300001 against 300000 on disk, has to
        // show that the old file does not fit.
        QCOMPARE(qv::test::waitFor(downloadInstaller(source(), update(name, longer.size()), folder())), path);
        QCOMPARE(m_cloud->requests().size(), 1);
    }

    void failedDownloadsLeaveNothing_data() {
        QTest::addColumn<CloudAnswer>("answer");
        QTest::addColumn<CloudFault>("fault");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("wrongSha");
        // The download makes a client of its own, which goes with it (the workspace's checks).
        QTest::addColumn<bool>("ownClient");
        const QByteArray bytes = installerBytes(2000);
        const CloudAnswer good{200, bytes, "application/octet-stream"};
        // The body is the complete, correct installer, so only the status can make this one fail.
        const CloudAnswer notFound{404, bytes, "application/octet-stream"};
        const CloudFault late = CloudFault::delayed(std::chrono::milliseconds(2000));
        const CloudFault stall = CloudFault::trickled(std::chrono::milliseconds(800));
        // The cloud sends 2000 bytes where the update promises 1999.
        QTest::newRow("wrong size") << good << CloudFault{} << qint64(1999) << false << false;
        // Swapping the first two letters keeps the length at 2000, so the size check passes and
        // only the opening mark is wrong.
        QTest::newRow("no MZ") << CloudAnswer{200, "ZM" + bytes.mid(2), "application/octet-stream"} << CloudFault{}
                               << qint64(2000) << false << false;
        QTest::newRow("wrong SHA-256") << good << CloudFault{} << qint64(2000) << true << false;
        QTest::newRow("404") << notFound << CloudFault{} << qint64(2000) << false << false;
        QTest::newRow("late start") << good << late << qint64(2000) << false << false;
        QTest::newRow("stall") << good << stall << qint64(2000) << false << false;
        QTest::newRow("dropped") << good << CloudFault::dropped() << qint64(2000) << false << false;
        QTest::newRow("404, own client") << notFound << CloudFault{} << qint64(2000) << false << true;
        QTest::newRow("late start, own client") << good << late << qint64(2000) << false << true;
        QTest::newRow("stall, own client") << good << stall << qint64(2000) << false << true;
    }

    void failedDownloadsLeaveNothing() {
        QFETCH(CloudAnswer, answer);
        QFETCH(CloudFault, fault);
        QFETCH(qint64, size);
        QFETCH(bool, wrongSha);
        QFETCH(bool, ownClient);
        const QString name = "quorvanta-9.0.1-setup.exe";
        m_cloud->answer("GET", "/download/" + name.toUtf8(), answer);
        m_cloud->fault("GET", "/download/" + name.toUtf8(), fault);
        std::optional<QByteArray> sha;
        if (wrongSha)
            sha = QCryptographicHash::hash("other", QCryptographicHash::Sha256);
        UpdateSource from = impatientSource();
        // Without a manager the download has to create its own client and clean it up, also when
        // the answer is late or stalls.
        if (ownClient)
            from.network = nullptr;
        QVERIFY(!qv::test::waitFor(downloadInstaller(from, update(name, size, sha), folder())));
        QVERIFY2(filesInFolder().isEmpty(), qPrintable(filesInFolder().join(',')));
        m_cloud->stop();
    }

    void aLinkedFolderIsNotUsed() {
        // The target is a real, writable folder, so the download would succeed if it followed the
        // link. The refusal must come from noticing the link itself.
        QDir().mkpath(m_temp->file("elsewhere"));
        QVERIFY(QFile::link(m_temp->file("elsewhere"), folder()));
        const QByteArray bytes = installerBytes(100);
        QVERIFY(!qv::test::waitFor(downloadInstaller(source(), update("setup-9.0.1.exe", bytes.size()), folder())));
        // The cloud has no answer set for this name, so a failed download alone would prove
        // little. The empty log shows the refusal came before any request.
        QVERIFY(m_cloud->requests().isEmpty());
    }

    void aPartialFileThatIsALinkIsReplacedNotFollowed() {
        const QString name = "quorvanta-9.0.1-setup.exe";
        const QByteArray bytes = installerBytes(500);
        m_cloud->answer("GET", "/download/" + name.toUtf8(), CloudAnswer{200, bytes, "application/octet-stream"});
        QDir().mkpath(folder());
        QFile::setPermissions(folder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString victim = m_temp->file("victim");
        QFile v(victim);
        QVERIFY(v.open(QIODevice::WriteOnly));
        v.write("keep");
        v.close();
        // The link sits at the name the download writes to before the file is complete. Opened
        // through the link, that write would replace "keep" in the victim with installer bytes.
        QVERIFY(QFile::link(victim, QDir(folder()).filePath(name + ".part")));
        QVERIFY(qv::test::waitFor(downloadInstaller(source(), update(name, bytes.size()), folder())));
        QVERIFY(v.open(QIODevice::ReadOnly));
        QCOMPARE(v.readAll(), QByteArray("keep"));
    }

    void theLauncherGetsFiveArgumentsInOrder() {
        RecordingLauncher launcher;
        startInstaller("/tmp/Quorvanta-updates/setup.exe", launcher);
        QCOMPARE(launcher.program, QString("/tmp/Quorvanta-updates/setup.exe"));
        // Lists compare element by element, so a changed order fails as well as a missing
        // argument.
        QCOMPARE(launcher.arguments,
                 (QStringList{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/RELAUNCH=1"}));
    }

    void thisComputersLauncherRefusesAWindowsInstaller() {
        // A file that would run if it were started: nothing may start it.
        const QString marker = m_temp->file("ran");
        const QString script = m_temp->file("setup.exe");
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The kernel goes by the first line and not the .exe ending, so this would run as a shell
        // script and leave the marker behind.
        f.write(QString("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        SystemInstallerLauncher launcher;
        QVERIFY_THROWS_EXCEPTION(InstallerLaunchError, startInstaller(script, launcher));
        // A process started in spite of the exception would run on its own, so it gets a moment to
        // create the marker before the check.
        QTest::qWait(200);
        QVERIFY(!QFile::exists(marker));
    }

    // Only the last part of the path is compared, since the folder above it depends on the
    // computer.
    void updatesFolderName() { QCOMPARE(QFileInfo(updatesDirectory()).fileName(), QString("Quorvanta-updates")); }

    void theProbe_data() {
        QTest::addColumn<CloudAnswer>("answer");
        QTest::addColumn<CloudFault>("fault");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("ownClient"); // the probe makes a client of its own and drops it
        const CloudAnswer ok = CloudAnswer::json(QJsonObject{{"status", "ok"}});
        // The answers that come are given a deadline no busy machine misses; the held one
        // never comes, so a short deadline runs out on any machine.
        QTest::newRow("200") << ok << CloudFault{} << 30000 << true << false;
        // An answer that arrives with an error status counts as no answer, just like a dropped
        // connection.
        QTest::newRow("503") << CloudAnswer::json(QJsonObject{}, 503) << CloudFault{} << 30000 << false << false;
        QTest::newRow("dropped") << ok << CloudFault::dropped() << 30000 << false << false;
        QTest::newRow("past the deadline") << ok << CloudFault::held() << 500 << false << false;
        QTest::newRow("past the deadline, own client") << ok << CloudFault::held() << 500 << false << true;
    }

    void theProbe() {
        QFETCH(CloudAnswer, answer);
        QFETCH(CloudFault, fault);
        QFETCH(int, deadlineMs);
        QFETCH(bool, answered);
        QFETCH(bool, ownClient);
        m_cloud->answer("GET", "/health", answer);
        m_cloud->fault("GET", "/health", fault);
        // The result is empty on failure and otherwise holds the time taken, so its presence is
        // compared with the expected outcome.
        const auto elapsed = qv::test::waitFor(probeCloud(ownClient ? nullptr : &m_network, m_cloud->baseUrl(),
                                                          std::chrono::milliseconds(deadlineMs)));
        QCOMPARE(bool(elapsed), answered);
        if (elapsed)
            QVERIFY(elapsed->count() > 0);
        m_cloud->stop();
        // The manager handed in stays usable.
        FakeCloud again;
        QVERIFY(qv::test::waitFor(probeCloud(&m_network, again.baseUrl(), std::chrono::milliseconds(30000))));
    }

    // The card of a window whose cloud keeps failing appears at the second measurement.
    void aFailingCloudShowsTheWarningAtTheSecondTick() {
        m_cloud->answer("GET", "/health", CloudAnswer::json(QJsonObject{}, 503));
        qv::async::FakeScheduler scheduler;
        // Declared after the scheduler and so destroyed before it: the window never outlives the
        // clock it was given.
        DoctorApp window(scheduler, QStringLiteral("This computer could not open the clinic."));
        window.show();
        window.startNetworkProbe(scheduler, &m_network, m_cloud->baseUrl());
        window.startNetworkProbe(scheduler, &m_network, m_cloud->baseUrl()); // one flag per window
        qv::ui::NetworkQuality* quality = window.networkQuality();
        QCOMPARE(window.findChildren<qv::ui::NetworkQuality*>().size(), 1);
        auto* overlay = window.findChild<qv::ui::QvNetworkWarningOverlay*>();
        QVERIFY(overlay != nullptr);
        // Only the clock is faked. The request goes over a real local connection, so the event
        // loop must run until the answer arrives.
        QTRY_VERIFY(!quality->measuring());
        // The first measurement starts at once, without moving the clock, and the repeated start
        // above must not have sent another.
        QCOMPARE(m_cloud->requestsTo("GET", "/health").size(), 1);
        QVERIFY(!quality->poor());
        // One full interval starts the second measurement within this call. Its failure, the
        // second in a row, is what turns the quality poor.
        scheduler.advance(qv::ui::NetworkQuality::kIntervalMs);
        QVERIFY(quality->measuring());
        QTRY_VERIFY(quality->poor());
        QVERIFY(overlay->cardShown());
    }
};

// The last test shows a window, which needs a GUI application object that a guiless main would not
// create.
QTEST_MAIN(TestUpdateCheck)
#include "test_update_check.moc"
