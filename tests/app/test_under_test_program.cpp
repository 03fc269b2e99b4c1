// The test build of the program talks only to a stand-in cloud on this computer: any other
// address, or none, ends it at once with a sentence and status 2, before anything starts.
// A clinic file that cannot be opened is named with its cause, and left as it was.

#include "db/database.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QtTest>

namespace {

// Every byte under a path (a file, or each file in a folder), to tell that none changed.
QByteArray fingerprintOf(const QString& path) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (QFileInfo(path).isDir()) {
        // The names go into the hash along with the bytes, so adding, removing or renaming even an
        // empty file changes the result. Hidden files and subfolders are walked too.
        QDirIterator files(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString name = files.next();
            hash.addData(name.toUtf8());
            QFile file(name);
            if (file.open(QIODevice::ReadOnly))
                hash.addData(file.readAll());
        }
        // A hex digest holds no colon, so a folder never compares equal to a plain file that took
        // its place.
        return "folder:" + hash.result().toHex();
    }
    QFile file(path);
    // A missing file also ends here. The word is no hex digest, so a file that was readable before
    // and is gone afterwards shows up as changed.
    if (!file.open(QIODevice::ReadOnly))
        return "unreadable";
    hash.addData(file.readAll());
    return hash.result().toHex();
}

} // namespace

class UnderTestProgramTest : public QObject {
    Q_OBJECT

private slots:
    void refusesAnyAddressButLoopback_data() {
        // The optional keeps two cases apart: nullopt leaves the variable out of the environment,
        // while an empty string sets it with no value.
        QTest::addColumn<std::optional<QString>>("address");
        QTest::newRow("unset") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
        QTest::newRow("https") << std::optional<QString>(QStringLiteral("https://127.0.0.1:8080"));
        QTest::newRow("no port") << std::optional<QString>(QStringLiteral("http://127.0.0.1"));
        QTest::newRow("port 0") << std::optional<QString>(QStringLiteral("http://127.0.0.1:0"));
        // The largest TCP port is 65535. Cut to 16 bits, 70000 would become 4464 and look like a
        // usable port.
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
        // The test inherits the environment of whoever runs it. Without this removal, a value set
        // there would reach the "unset" row.
        environment.remove(QStringLiteral("QV_TEST_CLOUD_URL"));
        if (address)
            environment.insert(QStringLiteral("QV_TEST_CLOUD_URL"), *address);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(QV_UNDER_TEST_PROGRAM), {});
        // A program that accepted the address and kept running would fail here after 60 seconds,
        // since a refusal has to end it.
        QVERIFY(program.waitForFinished(60000));
        // The exit code means something only after a normal exit, so this comes before the check
        // for 2.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
        QCOMPARE(program.readAllStandardOutput(), QByteArray());
        const QString said = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(said.contains(QStringLiteral("QV_TEST_CLOUD_URL to http://127.0.0.1:<port>.")), qPrintable(said));
    }

    // Each way the clinic file can fail the start gets its own sentence naming the file, on
    // standard error (and in the window, which shows the same sentence); the file's bytes stay.
    void aClinicFileThatCannotOpenIsNamedWithItsCause_data() {
        QTest::addColumn<QString>("kind");
        // The text follows the path directly in the expected sentence, so each cause begins with a
        // space. The words in brackets after "SQLite:" are that library's own error messages.
        QTest::addColumn<QString>("cause");
        QTest::newRow("a folder") << "folder"
                                  << " is a folder, not a file, so the clinic cannot open.";
        QTest::newRow("not a database")
            << "junk"
            << " is not a database (SQLite: file is not a database), so the clinic cannot open.";
        QTest::newRow("damaged") << "damaged"
                                 << " is damaged (SQLite: database disk image is malformed), so the clinic cannot "
                                    "open.";
    }
    void aClinicFileThatCannotOpenIsNamedWithItsCause() {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        qv::test::TempFolder home;
        const QString folder = home.file("data/Quorvanta");
        QVERIFY(QDir().mkpath(folder));
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString path = folder + "/clinic.sqlite";
        if (kind == "folder") {
            // Making "inside" also makes clinic.sqlite itself, as a folder. The note gives the
            // fingerprint some bytes to compare.
            QVERIFY(QDir().mkpath(path + "/inside"));
            QFile note(path + "/inside/note.txt");
            QVERIFY(note.open(QIODevice::WriteOnly));
            note.write("kept");
        } else if (kind == "junk") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 46 bytes repeated 200 times give 9200, well past SQLite's 100-byte file header, and
            // they do not begin with its signature. Leaving the branch closes the file, so the
            // bytes are on disk before the fingerprint is taken.
            file.write(QByteArray("These are the clinic's notes, not a database.\n").repeated(200));
        } else {
            {
                // The damage needs a real database to start from. Waiting for both the write and
                // the close, and then leaving the block, makes sure no connection is still writing
                // when the byte below is changed.
                qv::db::ClinicDatabase db(path);
                qv::test::waitFor(db.writeState(QLatin1StringView("clinic.name"), "Sunrise", 1));
                qv::test::waitFor(db.close());
            }
            // The first page's b-tree header (after the file's own 100 bytes): an unknown page
            // type makes the schema unreadable.
            QFile file(path);
            // ReadWrite keeps the existing content, where WriteOnly would empty the file first.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(100));
            // One byte is overwritten and the length stays. The file header before it is
            // untouched, so SQLite still recognises a database and reports damage rather than a
            // foreign file.
            file.write(QByteArray(1, char(0x07)));
        }
        // A folder also needs the execute bit, or nothing inside it could be reached, by the
        // program or by fingerprintOf.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner |
                                        (kind == "folder" ? QFile::ExeOwner : QFile::Permissions()));
        const QByteArray before = fingerprintOf(path);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A loopback address with a port gets past the address check, so the start goes on to the
        // clinic file. This test runs no cloud behind it.
        environment.insert(QStringLiteral("QV_TEST_CLOUD_URL"), QStringLiteral("http://127.0.0.1:9"));
        // This makes the program look under the temporary home, where data/Quorvanta/clinic.sqlite
        // was prepared above, and not in the user's own data.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.file("data"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(QV_UNDER_TEST_PROGRAM), {});
        // The loop below runs only while the state is Running. Entered while the process was still
        // starting, it would stop at once with nothing read.
        QVERIFY(program.waitForStarted(60000));
        QByteArray said;
        const QByteArray wanted = (QStringLiteral("The clinic file ") + path + cause).toUtf8();
        // At most 120 rounds of 500 ms, so about 60 seconds, ending early once the sentence is
        // there or the program has gone. The output is gathered across rounds because the sentence
        // may arrive in pieces.
        for (int waited = 0; waited < 120 && !said.contains(wanted) && program.state() == QProcess::Running; ++waited) {
            program.waitForReadyRead(500);
            said += program.readAllStandardError();
        }
        // A program still showing its window has to be asked to end. The status 1 expected below
        // must then come from the program itself.
        program.terminate();
        QVERIFY(program.waitForFinished(60000));
        said += program.readAllStandardError();
        QVERIFY2(said.contains(wanted), said.constData());
        QVERIFY2(said.contains("Nothing in it was changed."), said.constData());
        QCOMPARE(program.exitCode(), 1);
        // Compared only after the program has ended, so a write made while it was closing would be
        // noticed too.
        QCOMPARE(fingerprintOf(path), before);
    }
};

QTEST_GUILESS_MAIN(UnderTestProgramTest)
#include "test_under_test_program.moc"
