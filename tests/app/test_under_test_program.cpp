// The test build of the program talks only to a stand-in cloud on this computer: any other
// address, or none, ends it at once with a sentence and status 2, before anything starts.

#include <QProcess>
#include <QtTest>

class UnderTestProgramTest : public QObject {
    Q_OBJECT

private slots:
    void refusesAnyAddressButLoopback_data() {
        QTest::addColumn<std::optional<QString>>("address");
        QTest::newRow("unset") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
        QTest::newRow("https") << std::optional<QString>(QStringLiteral("https://127.0.0.1:8080"));
        QTest::newRow("no port") << std::optional<QString>(QStringLiteral("http://127.0.0.1"));
        QTest::newRow("port 0") << std::optional<QString>(QStringLiteral("http://127.0.0.1:0"));
        QTest::newRow("port too big") << std::optional<QString>(QStringLiteral("http://127.0.0.1:70000"));
        QTest::newRow("localhost") << std::optional<QString>(QStringLiteral("http://localhost:8080"));
        QTest::newRow("another computer") << std::optional<QString>(QStringLiteral("http://10.0.0.1:8080"));
        QTest::newRow("a path after the port") << std::optional<QString>(QStringLiteral("http://127.0.0.1:8080/x"));
        QTest::newRow("user part") << std::optional<QString>(QStringLiteral("http://127.0.0.1:80@cloud.example"));
        QTest::newRow("the build's own cloud") << std::optional<QString>(QStringLiteral("https://cloud.example"));
    }
    void refusesAnyAddressButLoopback() {
        QFETCH(std::optional<QString>, address);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QV_TEST_CLOUD_URL"));
        if (address)
            environment.insert(QStringLiteral("QV_TEST_CLOUD_URL"), *address);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(QV_UNDER_TEST_PROGRAM), {});
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
        const QString said = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(said.contains(QStringLiteral("QV_TEST_CLOUD_URL to http://127.0.0.1:<port>.")), qPrintable(said));
    }
};

QTEST_GUILESS_MAIN(UnderTestProgramTest)
#include "test_under_test_program.moc"
