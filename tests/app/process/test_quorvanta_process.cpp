// The real program as the clinic starts it, offscreen on a temporary data folder, inside a
// network namespace of its own (netns_run.sh) so that nothing it sends can leave the test:
// it reports its outcome, makes the clinic's file, keeps running, and ends cleanly (status 0,
// no sanitizer report) on SIGTERM and SIGINT; a second start on the same folder works; a
// clinic that cannot be composed is told in one sentence while the window stays open.

#include "db/database.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

const QString kQuorvanta = QStringLiteral(QV_QUORVANTA_PROGRAM);
const QString kUnderTest = QStringLiteral(QV_UNDER_TEST_PROGRAM);

// Time for a sanitizer build to start on a busy machine.
constexpr int kStartMs = 90000;

struct Folders {
    qv::test::TempFolder root;
    QString data = root.file(QStringLiteral("data"));
    QString home = root.file(QStringLiteral("home"));
    QString runtime = root.file(QStringLiteral("run"));
    Folders() {
        QDir().mkpath(data);
        QDir().mkpath(home);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QString databasePath() const { return data + QStringLiteral("/Quorvanta/clinic.sqlite"); }
};

class Run {
public:
    Run(const QString& program, const QString& dataHome, const Folders& folders,
        const QList<QPair<QString, QString>>& extra = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        environment.insert(QStringLiteral("HOME"), folders.home);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folders.runtime);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=1:max_free_fill_size=4096"));
        environment.insert(QStringLiteral("UBSAN_OPTIONS"), QStringLiteral("print_stacktrace=1"));
        for (const auto& [name, value] : extra)
            environment.insert(name, value);
        m_process.setProcessEnvironment(environment);
        m_process.start(program, {});
    }
    ~Run() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // Reads standard output until it holds text (false when the program ended or the time
    // ran out first).
    bool waitForOutput(const QString& text, int ms = kStartMs) {
        QElapsedTimer clock;
        clock.start();
        while (!m_out.contains(text)) {
            if (m_process.state() == QProcess::NotRunning || clock.elapsed() > ms)
                return false;
            m_process.waitForReadyRead(200);
            m_out += QString::fromUtf8(m_process.readAllStandardOutput());
            m_err += QString::fromUtf8(m_process.readAllStandardError());
        }
        return true;
    }
    bool waitForError(const QString& text, int ms = kStartMs) {
        QElapsedTimer clock;
        clock.start();
        while (!m_err.contains(text)) {
            if (m_process.state() == QProcess::NotRunning || clock.elapsed() > ms)
                return false;
            m_process.waitForReadyRead(200);
            m_out += QString::fromUtf8(m_process.readAllStandardOutput());
            m_err += QString::fromUtf8(m_process.readAllStandardError());
        }
        return true;
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    void signal(int number) { ::kill(static_cast<pid_t>(m_process.processId()), number); }
    bool finish() {
        const bool ended = m_process.waitForFinished(60000);
        m_out += QString::fromUtf8(m_process.readAllStandardOutput());
        m_err += QString::fromUtf8(m_process.readAllStandardError());
        return ended;
    }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    const QString& out() const { return m_out; }
    const QString& err() const { return m_err; }

private:
    QProcess m_process;
    QString m_out;
    QString m_err;
};

bool sanitizerSpoke(const QString& err) {
    return err.contains(QStringLiteral("AddressSanitizer")) || err.contains(QStringLiteral("LeakSanitizer")) ||
           err.contains(QStringLiteral("runtime error:"));
}

} // namespace

class QuorvantaProcessTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (qgetenv("QV_NETNS_TEST") != "1")
            QSKIP("runs only inside a network namespace of its own (tests/support/netns_run.sh)");
    }

    void startsNotActivatedAndStopsCleanly_data() {
        QTest::addColumn<int>("stop");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void startsNotActivatedAndStopsCleanly() {
        QFETCH(int, stop);
        Folders folders;
        // The second start finds the file the first one made.
        for (int start = 1; start <= 2; ++start) {
            Run run(kQuorvanta, folders.data, folders);
            QVERIFY2(run.waitForOutput(QStringLiteral("Outcome: NotReady.notActivated\n")),
                     qPrintable(run.out() + run.err()));
            QVERIFY(run.out().startsWith(QStringLiteral("Quorvanta 2.1.72\n")));
            QVERIFY(run.out().contains(QStringLiteral("Clinic database: ") + folders.databasePath() + u'\n'));
            QTest::qWait(300);
            QVERIFY(run.running());
            run.signal(stop);
            QVERIFY(run.finish());
            QCOMPARE(run.exitStatus(), QProcess::NormalExit);
            QVERIFY2(!sanitizerSpoke(run.err()), qPrintable(run.err()));
            QCOMPARE(run.exitCode(), 0);
        }

        qv::db::ClinicDatabase database(folders.databasePath());
        const auto version = qv::test::waitFor(database.rawSelect(QStringLiteral("PRAGMA user_version")));
        QCOMPARE(version.value(0).integer(QStringLiteral("user_version")), std::optional<qint64>(14));
        const auto launched = qv::test::waitFor(database.rawSelect(
            QStringLiteral("SELECT COUNT(*) AS n FROM clinical_audit_logs WHERE action = 'app.launched'")));
        QCOMPARE(launched.value(0).integer(QStringLiteral("n")), std::optional<qint64>(0));
    }

    // A data home that is a plain file: the clinic's folder cannot be made.
    void aClinicThatCannotBeComposedSaysWhyAndStaysOpen() {
        Folders folders;
        const QString blocked = folders.root.file(QStringLiteral("blocked"));
        QFile file(blocked);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        Run run(kQuorvanta, blocked, folders);
        // The sentence names the file whatever the failure.
        QVERIFY2(run.waitForError(blocked + QStringLiteral("/Quorvanta/clinic.sqlite")),
                 qPrintable(run.out() + run.err()));
        QVERIFY(!run.out().contains(QStringLiteral("Outcome:")));
        QTest::qWait(300);
        QVERIFY(run.running());
        run.signal(SIGTERM);
        QVERIFY(run.finish());
        QVERIFY2(!sanitizerSpoke(run.err()), qPrintable(run.err()));
        QCOMPARE(run.exitCode(), 1);
    }

    // The test build starts like the shipped one when it is given a loopback address.
    void theTestBuildStartsOnALoopbackCloud() {
        Folders folders;
        Run run(kUnderTest, folders.data, folders,
                {{QStringLiteral("QV_TEST_CLOUD_URL"), QStringLiteral("http://127.0.0.1:9")}});
        QVERIFY2(run.waitForOutput(QStringLiteral("Outcome: NotReady.notActivated\n")),
                 qPrintable(run.out() + run.err()));
        run.signal(SIGTERM);
        QVERIFY(run.finish());
        QVERIFY2(!sanitizerSpoke(run.err()), qPrintable(run.err()));
        QCOMPARE(run.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(QuorvantaProcessTest)
#include "test_quorvanta_process.moc"
