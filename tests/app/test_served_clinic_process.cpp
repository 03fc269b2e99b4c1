// The whole program serving a ready clinic to the tablets: a clinic onboarded through the
// stand-in cloud (the operating system's credential store, "lan.port" 0), the test build
// started offscreen on it, and curl on the port it prints, as a tablet would call it.

#include "db/database.h"
#include "db/device_state_store.h"
#include "db/sqlite_file.h"
#include "db/state_keys.h"
#include "keystore/clinical_keys.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"
#include "sync/api_client.h"
#include "sync/setup_service.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>

#include <sqlite3.h>

namespace {

const QString kUnderTest = QStringLiteral(QV_UNDER_TEST_PROGRAM);
// Applied to each wait on its own (start, port line, exit), so one test can take several times
// these 90 seconds before it fails.
constexpr int kStartMs = 90000;
// Given to verifyAndActivate() and used again at /auth/login: the sign-in succeeds only if the
// program finds the account that onboard() left in the file.
const QString kUsername = QStringLiteral("drasha");
const QString kPassword = QStringLiteral("Sunrise-2024");

// The status stays 0 when no status line could be read, for instance when nothing listens on the
// port, so a check for 200 fails plainly.
struct Reply {
    int status = 0;
    QMap<QString, QString> headers; // lower-case names
    QByteArray body;
    // A body that is not a JSON object gives an empty object, so lookups return undefined values
    // and empty strings instead of failing here.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// One curl call; headers as "Name: value" lines.
Reply curl(int port, const QString& method, const QString& path, const QStringList& headers = {},
           const QByteArray& body = {}) {
    // -i puts the status line and headers in front of the body on standard output, which the
    // parsing below depends on. curl gives up after 20 seconds, inside the 30 that
    // waitForFinished() allows, so a slow answer ends in curl and not in a killed process.
    QStringList arguments{"-s", "-i", "-X", method, "--max-time", "20"};
    for (const QString& header : headers)
        arguments << "-H" << header;
    // --data-binary sends the bytes unchanged, but curl reads a value starting with "@" as a file
    // name; the JSON objects passed here start with "{".
    if (!body.isEmpty())
        arguments << "-H"
                  << "Content-Type: application/json"
                  << "--data-binary" << QString::fromUtf8(body);
    // The path goes in last, so a percent escape inside it is not taken for a placeholder.
    arguments << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
    QProcess process;
    process.start(QStringLiteral("curl"), arguments);
    process.waitForFinished(30000);
    const QByteArray out = process.readAllStandardOutput();
    Reply reply;
    // The first blank line ends the headers; later ones belong to the body.
    const qsizetype split = out.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = out.left(split).split('\n');
    if (!lines.isEmpty()) {
        // "HTTP/1.1 200 OK" splits at the spaces into three parts, and the second gives 200.
        const QList<QByteArray> status = lines.first().trimmed().split(' ');
        if (status.size() > 1)
            reply.status = status.at(1).toInt();
    }
    // Starts at 1 to pass over the status line. Only the first colon divides name from value, so a
    // value may hold colons itself; trimming drops the leading space and the carriage return. A
    // header sent twice keeps its last value.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            reply.headers.insert(QString::fromLatin1(lines[i].left(colon)).toLower(),
                                 QString::fromUtf8(lines[i].mid(colon + 1).trimmed()));
    }
    reply.body = split < 0 ? QByteArray() : out.mid(split + 4);
    return reply;
}

// Onboards a clinic under the data folder through the stand-in cloud, its keys in the
// credential store, "lan.port" 0; false (with the store's words) when the store does not answer.
bool onboard(const QString& data, qv::test::FakeCloud& cloud, qv::keystore::ClinicalKeyStore& keyStore,
             QString& tenantId, QString& unanswered) {
    // The program must arrive at this same path from XDG_DATA_HOME, so the two change together.
    // The Quorvanta folder has to exist already; the tests create it before calling.
    qv::db::ClinicDatabase db(data + QStringLiteral("/Quorvanta/clinic.sqlite"));
    const std::function<qint64()> clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    qv::db::DeviceStateStore device(db, clock);
    qv::sync::ApiClient api(cloud.baseUrl());
    qv::sync::SetupService setup(db, api, device, keyStore, clock);
    // A code the counter takes as the prefix of patient codes.
    cloud.answer("POST", "/register",
                 qv::test::CloudAnswer::json(QJsonObject{{"tenantId", "tenant-served"}, {"clinicCode", "SUN"}}));
    qv::test::waitFor(setup.registerClinic("Sunrise Family Clinic", "desk@sunrise.in"), 30000);
    try {
        // Only a credential store failure becomes a skip. Any other exception leaves onboard() and
        // fails the test.
        qv::test::waitFor(setup.verifyAndActivate(kPassword, kUsername, "123456"), 60000);
    } catch (const qv::keystore::CredentialStoreError& e) {
        unanswered = QString::fromUtf8(e.what());
        qv::test::waitFor(db.close());
        return false;
    }
    // Read back from the activated device because the caller needs it to remove the keys from the
    // credential store at the end.
    tenantId = qv::test::waitFor(device.identity())->tenantId;
    qv::test::waitFor(db.writeState(QString(qv::db::stateKeys::kLanPort), QStringLiteral("0"), clock()));
    // Closed before returning, as on the failing path, so that the program, or the step that
    // damages the file, does not meet a connection still open here.
    qv::test::waitFor(db.close());
    return true;
}

} // namespace

class ServedClinicProcessTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qv::test::useTestPaths(); }

    void tabletsAreServedOnThePrintedPort() {
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            QSKIP("curl is not installed here");
        qv::test::TempFolder root;
        const QString data = root.file(QStringLiteral("data"));
        const QString home = root.file(QStringLiteral("home"));
        const QString runtime = root.file(QStringLiteral("run"));
        for (const QString& folder : {data + "/Quorvanta", home, runtime})
            QVERIFY(QDir().mkpath(folder));
        // The XDG specification wants the runtime folder open to its owner alone, mode 0700.
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        qv::test::FakeCloud cloud;
        auto keyStore = std::make_shared<qv::keystore::SecureClinicalKeyStore>();
        QString tenantId;
        QString unanswered;
        if (!onboard(data, cloud, *keyStore, tenantId, unanswered))
            QSKIP(qPrintable(QStringLiteral("the credential store does not answer here: ") + unanswered));

        QProcess program;
        // Starts from the test's own environment, so the session's other settings still reach the
        // program; only the four variables below are replaced.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QV_TEST_CLOUD_URL"), cloud.baseUrl());
        program.setProcessEnvironment(environment);
        // Kept in a file, for the message of a failed check.
        const QString errors = root.file(QStringLiteral("stderr.txt"));
        program.setStandardErrorFile(errors);
        // Reads the file afresh at each call, so a message holds what the program had written by
        // then.
        const auto errorText = [&errors] {
            QFile file(errors);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        program.start(kUnderTest, {});
        QVERIFY(program.waitForStarted(kStartMs));

        int port = 0;
        QByteArray output;
        QElapsedTimer waited;
        waited.start();
        static const QRegularExpression portLine(QStringLiteral("LAN port: ([0-9]+)"));
        // Ends when the port is found, the time is up or the program has stopped. The output is
        // gathered and searched as a whole each time, since a line can arrive in pieces.
        while (port == 0 && waited.elapsed() < kStartMs && program.state() == QProcess::Running) {
            program.waitForReadyRead(500);
            output += program.readAllStandardOutput();
            const QRegularExpressionMatch match = portLine.match(QString::fromUtf8(output));
            if (match.hasMatch())
                port = match.captured(1).toInt();
        }
        QVERIFY2(port > 0, output.constData());
        QVERIFY(output.contains("Outcome:") || program.waitForReadyRead(kStartMs));

        const Reply health = curl(port, "GET", "/health");
        QCOMPARE(health.status, 200);
        QCOMPARE(health.headers.value("x-content-type-options"), QString("nosniff"));
        QVERIFY(health.headers.contains("x-frame-options"));

        const Reply login =
            curl(port, "POST", "/auth/login", {},
                 QJsonDocument(
                     QJsonObject{{"username", kUsername}, {"password", kPassword}, {"deviceName", "Front desk tablet"}})
                     .toJson(QJsonDocument::Compact));
        QCOMPARE(login.status, 200);
        const QString deviceToken = login.json().value("deviceToken").toString();
        const QString session = login.json().value("token").toString();
        QVERIFY(!deviceToken.isEmpty());
        QVERIFY(!session.isEmpty());
        // The sign-in returns two tokens, one for the device and one for the session; the calls
        // below send both.
        const QStringList signedIn{"x-device-token: " + deviceToken, "Authorization: Bearer " + session};

        const Reply clinic = curl(port, "GET", "/clinic", signedIn);
        QCOMPARE(clinic.status, 200);
        QCOMPARE(clinic.json().value("whatsappEnabled"), QJsonValue(false));
        // Accepts the clinic's name in the "name" field or anywhere else in the body.
        QVERIFY(clinic.json().value("name").toString().contains("Sunrise") ||
                clinic.body.contains("Sunrise Family Clinic"));

        const Reply receipt = curl(port, "GET", "/receipts/no-such-receipt", signedIn);
        // An unknown receipt must be refused, with 404 for example, but 501 would mean that the
        // route is not implemented at all.
        QVERIFY2(receipt.status >= 400 && receipt.status != 501, receipt.body.constData());

        // Counted before the write, because the program may already have pushed something since
        // its start.
        const int pushesBefore = int(cloud.requestsTo("POST", "/sync").size());
        const Reply patient =
            curl(port, "POST", "/patients", signedIn,
                 QJsonDocument(QJsonObject{{"name", "Meera Iyer"}, {"mobile", "9800012345"}, {"ageYears", 34}})
                     .toJson(QJsonDocument::Compact));
        QVERIFY2(patient.status == 200 || patient.status == 201, (patient.body + '\n' + errorText()).constData());
        const QString patientId = patient.json().value("id").toString();
        QVERIFY(!patientId.isEmpty());
        // Sent by the pass the write asks for, long before the two-minute timer.
        const auto pushedPatient = [&cloud, &patientId] {
            // Looks for the entity and the id together, so another kind of record with the same id
            // does not count.
            for (const QJsonValue change : cloud.storedChanges()) {
                if (change.toObject().value("entity") == "patient" && change.toObject().value("id") == patientId)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(pushedPatient(), 30000);
        QVERIFY(cloud.requestsTo("POST", "/sync").size() > pushesBefore);
        // The program has no shutdown sequence: a pass still out at the stop would be left
        // suspended, so the stop waits for the pull that ends this one (on a slow machine it
        // may have come before the push was seen here).
        const auto pulledAfterPush = [&cloud, &patientId] {
            // Goes through the requests in the order the list gives them. With GET, POST without
            // the patient, POST with the patient, GET, only the last GET counts: the first came
            // before the push.
            bool pushed = false;
            for (const auto& request : cloud.requests()) {
                if (request.path != "/sync")
                    continue;
                if (request.method == "POST" && request.body.contains(patientId.toUtf8()))
                    pushed = true;
                else if (pushed && request.method == "GET")
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(pulledAfterPush(), 30000);
        // The listed request shows that the pull was asked for, not that the program has dealt
        // with the answer; the pause leaves it time for that.
        QTest::qWait(1500);

        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(kStartMs));
        // A process that SIGTERM kills outright is reported as CrashExit, so this and the exit
        // code of 0 show that the program handled the signal and returned by itself.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, errorText().left(5000).constData());
        // The credential store lies outside the temporary folder, so the keys have to be removed
        // by hand. The checks are done by now, and a failure to tidy up does not fail the test.
        try {
            qv::test::waitFor(keyStore->forget(tenantId), 30000);
        } catch (const std::exception&) {
        }
    }

    // An onboarded clinic whose file is damaged in pages the start would not read: with its
    // keys in the credential store or without them, the program names the file as damaged on
    // standard error, composes nothing (no outcome, no LAN port), ends with status 1, and
    // leaves every byte of the file as it was.
    void aClinicDamagedInsideIsNamedAndLeftAsItWas_data() {
        QTest::addColumn<bool>("keysKept");
        QTest::newRow("keys in the credential store") << true;
        QTest::newRow("keys gone from the credential store") << false;
    }
    void aClinicDamagedInsideIsNamedAndLeftAsItWas() {
        QFETCH(bool, keysKept);
        qv::test::TempFolder root;
        const QString data = root.file(QStringLiteral("data"));
        const QString runtime = root.file(QStringLiteral("run"));
        for (const QString& folder : {data + "/Quorvanta", runtime})
            QVERIFY(QDir().mkpath(folder));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qv::test::FakeCloud cloud;
        auto keyStore = std::make_shared<qv::keystore::SecureClinicalKeyStore>();
        QString tenantId;
        QString unanswered;
        if (!onboard(data, cloud, *keyStore, tenantId, unanswered))
            QSKIP(qPrintable(QStringLiteral("the credential store does not answer here: ") + unanswered));
        // Removed only after onboarding, so the clinic file is complete and the missing keys are
        // the only difference between the two rows.
        if (!keysKept)
            qv::test::waitFor(keyStore->forget(tenantId), 30000);

        const QString path = data + QStringLiteral("/Quorvanta/clinic.sqlite");
        {
            // The inner scope ends this object's hold on the file before its bytes are recorded
            // and the program opens it.
            qv::test::SqliteFile file(path);
            QList<int> pages;
            for (const QString& table : {"visit_revisions", "receipts", "patient_consents"})
                pages << file.pagesOf(table);
            // Without pages there would be nothing to damage, and the program would be started on
            // a sound file.
            QVERIFY(!pages.isEmpty());
            qv::test::damagePages(path, pages, file.pageSize());
        }
        // Taken after the damage and before the start, so the comparison at the end is with the
        // damaged file.
        const QByteArray before = qv::test::bytesOf(path);

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QV_TEST_CLOUD_URL"), cloud.baseUrl());
        program.setProcessEnvironment(environment);
        program.start(kUnderTest, {});
        QVERIFY(program.waitForStarted(kStartMs));
        // Built by the program's own function, so a new wording needs no change here; the path in
        // it must match the one the program opens.
        const QByteArray wanted = qv::db::damagedFileSentence(path, SQLITE_CORRUPT).toUtf8();
        QByteArray said;
        QByteArray output;
        QElapsedTimer waited;
        waited.start();
        // waitForReadyRead() watches standard output, the default read channel. A sentence on
        // standard error may not wake it, and is then picked up when the 500 ms run out.
        while (!said.contains(wanted) && waited.elapsed() < kStartMs && program.state() == QProcess::Running) {
            program.waitForReadyRead(500);
            said += program.readAllStandardError();
            output += program.readAllStandardOutput();
        }
        // A little longer, for anything the program would still do after the sentence.
        QTest::qWait(500);
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(kStartMs));
        // Adds what came after the loop, so that the checks for absent words cover the whole run.
        said += program.readAllStandardError();
        output += program.readAllStandardOutput();
        QVERIFY2(said.contains(wanted), said.constData());
        QVERIFY2(!said.contains("Nothing has been lost"), said.constData());
        QVERIFY2(!output.contains("Outcome:") && !output.contains("LAN port:"), output.constData());
        // Status 1 sets this ending apart from the ordinary stop in the other test, which gives 0.
        QCOMPARE(program.exitCode(), 1);
        QCOMPARE(qv::test::bytesOf(path), before);
        // In the other row the keys were already removed before the start.
        if (keysKept) {
            try {
                qv::test::waitFor(keyStore->forget(tenantId), 30000);
            } catch (const std::exception&) {
            }
        }
    }
};

// The test itself needs an event loop for its waits but no window; the program's interface runs
// offscreen in its own process.
QTEST_GUILESS_MAIN(ServedClinicProcessTest)
#include "test_served_clinic_process.moc"
