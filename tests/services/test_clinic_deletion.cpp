// Clinic deletion against the stand-in cloud on loopback: what each call sends, the
// sentences of every failure, when this computer is wiped, and where and how the clinic's
// archive is saved (never outside its folder, byte for byte as the cloud sent it).

#include "services/clinic_deletion.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>

#include <stdexcept>

using namespace std::chrono_literals;
using qv::services::ClinicDeletion;
using qv::services::DeletionResult;
using qv::test::CloudAnswer;
using qv::test::CloudFault;

namespace {

// Each test scripts the fake cloud's replies, runs ClinicDeletion, mostly through DeletionFixture,
// and then looks at the result, the requests the cloud recorded, the wipe counter and the files in
// a temporary folder. With a backup, the archive is fetched and saved before the deletion is
// requested. The wipe follows only a deletion that the cloud confirmed. Failures before that point
// must leave this computer's data alone, and their reasons are compared word for word because they
// tell the user what did and did not happen.
const QString kClinicCode = QStringLiteral("QV1001");
const QString kActor = QStringLiteral("user-9");

// The signed-in account that asks.
qv::services::AuditContext acting() {
    // The requests take their actorUserId from here. The tenant and device headers come from the
    // values given to the ClinicDeletion constructor, so no device is needed.
    return qv::services::AuditContext{.actorUserId = kActor, .device = std::nullopt};
}
// The promise that nothing was deleted holds only for calls made before the deletion request. An
// unanswered deletion has other sentences, since the cloud may have carried it out.
const QString kUnreachable = QStringLiteral(
    "This computer could not reach Vostrel. Deleting the clinic needs the internet. Nothing was deleted.");
// Expected when a reply arrives but cannot be used, because it is not readable JSON or a member
// has the wrong type.
const QString kNotThrough = QStringLiteral("That did not go through. Try again.");

// Takes the folder by value, so the coroutine owns its text and does not depend on the lambda or
// string it was called with.
QCoro::Task<QString> folderTask(QString folder) {
    co_return folder;
}

// Shared by a test and its wipe callback: the test reads count to see how often the wipe ran, and
// sets fail to make it throw.
struct Wipes {
    int count = 0;
    bool fail = false;
};

QCoro::Task<void> wipeTask(Wipes* wipes) {
    // Counted before the throw, so a wipe that fails still shows up as one attempt.
    ++wipes->count;
    if (wipes->fail)
        throw std::runtime_error("the database is locked");
    // This makes the function a coroutine, so the exception above is kept in the task and reaches
    // whoever awaits it instead of leaving at the call.
    co_return;
}

// A file that is missing or cannot be opened reads as empty, so a comparison with an archive's
// bytes fails in the test that made it.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file under root, relative to it.
QStringList filesUnder(const QString& root) {
    QStringList files;
    // Hidden and system files are listed too, so a leftover temporary file would show up in the
    // exact lists compared below.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    // QDirIterator promises no order, so the list is sorted before it is compared.
    files.sort();
    return files;
}

CloudAnswer jsonAnswer(const QJsonObject& object, int status = 200) {
    return CloudAnswer::json(object, status);
}

// Sends the bytes unchanged, for replies whose exact spacing matters or that are not valid JSON at
// all.
CloudAnswer raw(const QByteArray& body, int status = 200) {
    return {status, body, "application/json; charset=utf-8"};
}

// The order of the members matters. The folder is built from root, and deletion needs the cloud's
// address, the folder and the address of wipes, so it comes last and is destroyed first. The wipe
// callback points into this object, so a fixture must not be moved or copied while deletion is in
// use.
struct DeletionFixture {
    qv::test::FakeCloud cloud;
    qv::test::TempFolder root;
    // Missing at first, parents included: saving an archive makes it.
    QString folder = root.file(QStringLiteral("Documents/Quorvanta backups"));
    Wipes wipes;
    ClinicDeletion deletion{
        std::make_unique<qv::sync::ApiClient>(cloud.baseUrl(), nullptr, qv::sync::ApiTimeouts{20s, 20s}),
        QStringLiteral("tenant-7"),
        QStringLiteral("token-abc"),
        kClinicCode,
        [dir = folder] { return folderTask(dir); },
        [w = &wipes] { return wipeTask(w); }};

    // The defaults describe a deletion that succeeds: the right clinic code and a backup kept. A
    // test changes only the argument it is about.
    DeletionResult remove(const QString& typed = kClinicCode, bool keepBackup = true,
                          const QString& code = QStringLiteral("123456")) {
        return qv::test::waitFor(deletion.deleteClinic(acting(), code, typed, keepBackup), 30000);
    }
    QString path(const QString& name) const { return QDir(folder).filePath(name); }
    // Counts the deletion call alone. The options, e-mail and archive calls have other paths, so 0
    // means that the cloud was never asked to delete.
    int deleteRequests() const { return int(cloud.requestsTo("POST", "/clinic/delete").size()); }
};

// The cloud's answer to one call, scripted per row.
enum class Reply { Answer, Offline };

// Offline drops the connection in place of a reply, and answer is then ignored. Such rows pass an
// empty CloudAnswer just to fill the column. Call this before the deletion code runs, so that the
// reply is in place when the request arrives.
void script(qv::test::FakeCloud& cloud, const QByteArray& path, Reply kind, const CloudAnswer& answer) {
    if (kind == Reply::Offline)
        cloud.fault("POST", path, CloudFault::dropped());
    else
        cloud.answer("POST", path, answer);
}

// Adds the two columns that script needs. They come first, so a row streams its kind and answer
// before the values of the test's own columns.
void addReplyColumns() {
    QTest::addColumn<Reply>("kind");
    QTest::addColumn<CloudAnswer>("answer");
}

} // namespace

// Both types are used in test data columns, which need them to be known as meta-types.
Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(CloudAnswer)

class ClinicDeletionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qv::test::useTestPaths(); }

    // The calls carry the tenant and device headers and a JSON body: the options an empty
    // object; the deletion the trimmed code, the typed clinic code trimmed but not
    // upper-cased, and keepBackup as a boolean.
    void sendsWhatTheCloudExpects() {
        // No reply is scripted, so the fake cloud's own answers serve the four calls, and the
        // masked address below is one of them.
        DeletionFixture f;
        QVERIFY(qv::test::waitFor(f.deletion.backupOffered()));
        QCOMPARE(qv::test::waitFor(f.deletion.emailCode(acting())).sentTo,
                 std::optional(QStringLiteral("o***@clinic.example")));
        // The lower-case code with spaces passes the local check, yet it is sent as qv1001: case
        // is ignored for the comparison, not changed in the value.
        QVERIFY(f.remove(QStringLiteral("  qv1001 "), true, QStringLiteral(" 654321 ")).deleted);

        const QList<qv::test::RecordedRequest> requests = f.cloud.requests();
        QCOMPARE(requests.size(), 4);
        // The order of the list is part of the check. The archive request has to come before the
        // deletion, because after it there may be nothing left to fetch.
        const QList<QPair<QByteArray, QJsonObject>> expected{
            {"/clinic/delete/options", QJsonObject{}},
            {"/clinic/delete/email", QJsonObject{{"actorUserId", kActor}}},
            {"/clinic/archive", QJsonObject{{"actorUserId", kActor}}},
            {"/clinic/delete",
             QJsonObject{
                 {"actorUserId", kActor}, {"code", "654321"}, {"confirmClinicCode", "qv1001"}, {"keepBackup", true}}},
        };
        for (int i = 0; i < requests.size(); ++i) {
            const qv::test::RecordedRequest& request = requests[i];
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.path, expected[i].first);
            QCOMPARE(request.header("x-tenant-id"), QByteArray("tenant-7"));
            QCOMPARE(request.header("x-device-token"), QByteArray("token-abc"));
            QCOMPARE(request.header("content-type"), QByteArray("application/json"));
            // Parsing an empty body also yields an empty QJsonObject, which is just what the
            // options call expects, so this checks that an object was really sent.
            QVERIFY(QJsonDocument::fromJson(request.body).isObject());
            QCOMPARE(request.json(), expected[i].second);
        }
        QVERIFY(requests[3].json().value("keepBackup").isBool());

        // The same fixture is used for a second deletion. Clearing the record first leaves the
        // checks below with that deletion's requests alone.
        f.cloud.clearRequests();
        QVERIFY(f.remove(kClinicCode, false).deleted);
        const auto withoutBackup = f.cloud.lastRequest("POST", "/clinic/delete");
        QVERIFY(withoutBackup);
        QCOMPARE(withoutBackup->json().value("keepBackup"), QJsonValue(false));
        QCOMPARE(f.cloud.requests().size(), 1); // no archive asked for
    }

    // The whole flow a clinic goes through, many times over in one process, each time with
    // a fresh client: asking whether a backup is offered, e-mailing the code, deleting with
    // the backup kept. Run under the address sanitizer this shows a freed or uninitialised
    // coroutine frame, or a reply's text that is never freed.
    void wholeFlowRepeatedly() {
        // The cloud and the root folder last for all rounds, while the client, the wipe counter
        // and the archive folder are new in each. So a round expects one wipe, and the cloud's own
        // count reaches 12 at the end.
        qv::test::FakeCloud cloud;
        qv::test::TempFolder root;
        for (int round = 0; round < 12; ++round) {
            const QString folder = root.file(QStringLiteral("round-%1").arg(round));
            Wipes wipes;
            ClinicDeletion deletion{
                std::make_unique<qv::sync::ApiClient>(cloud.baseUrl(), nullptr, qv::sync::ApiTimeouts{20s, 20s}),
                QStringLiteral("tenant-7"),
                QStringLiteral("token-abc"),
                kClinicCode,
                [folder] { return folderTask(folder); },
                [w = &wipes] { return wipeTask(w); }};
            QVERIFY(qv::test::waitFor(deletion.backupOffered()));
            QVERIFY(qv::test::waitFor(deletion.emailCode(acting())).sentTo);
            const DeletionResult result =
                qv::test::waitFor(deletion.deleteClinic(acting(), QStringLiteral("123456"), kClinicCode, true), 30000);
            // A reason may be absent, so value_or puts an empty text into the message instead of
            // reading an empty optional.
            QVERIFY2(result.deleted, qPrintable(result.reason.value_or(QString())));
            QVERIFY(result.savedTo);
            // Each round has a folder of its own, so a file saved by an earlier round cannot pass
            // for this one's.
            QCOMPARE(QFileInfo(*result.savedTo).path(), folder);
            QVERIFY(QFileInfo::exists(*result.savedTo));
            QCOMPARE(wipes.count, 1);
        }
        QCOMPARE(cloud.requestsTo("POST", "/clinic/delete").size(), 12);
    }

    void typedClinicCodeIsCheckedFirst_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("exact") << kClinicCode << true;
        QTest::newRow("lower case with spaces") << QStringLiteral("  qv1001\t") << true;
        // The whole code has to match; one that merely begins with QV1001 is refused.
        QTest::newRow("extra character") << QStringLiteral("QV10011") << false;
        QTest::newRow("empty") << QString() << false;
        // Trimming touches only the ends, so a space inside the code still makes it different.
        QTest::newRow("inner space") << QStringLiteral("QV 1001") << false;
    }
    void typedClinicCodeIsCheckedFirst() {
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        // Both paths are tried because they start with different requests: with a backup an
        // archive request would go out first, without one the deletion itself. The check has to
        // stand ahead of both.
        for (const bool keepBackup : {false, true}) {
            DeletionFixture f;
            const DeletionResult result = f.remove(typed, keepBackup);
            QCOMPARE(result.deleted, accepted);
            // The checks below describe a refusal, so they do not apply to an accepted code.
            if (accepted)
                continue;
            QCOMPARE(result.reason,
                     std::optional(QStringLiteral("Type the clinic code exactly as shown (QV1001) to confirm.")));
            QVERIFY(f.cloud.requests().isEmpty());
            QCOMPARE(f.wipes.count, 0);
        }
    }

    void backupOffered_data() {
        addReplyColumns();
        QTest::addColumn<bool>("offered");
        QTest::newRow("offered") << Reply::Answer << jsonAnswer({{"backupOffered", true}}) << true;
        QTest::newRow("not offered") << Reply::Answer << jsonAnswer({{"backupOffered", false}}) << false;
        // Only the JSON value true makes an offer. The text "true" is a string and is not
        // converted.
        QTest::newRow("text, not true") << Reply::Answer << jsonAnswer({{"backupOffered", "true"}}) << false;
        QTest::newRow("absent") << Reply::Answer << CloudAnswer::json(QJsonObject{}) << false;
        // The question has no way to report an error: a refusal, a lost connection and an
        // unreadable reply each come back as not offered.
        QTest::newRow("refused") << Reply::Answer << jsonAnswer({{"message", "No."}}, 403) << false;
        QTest::newRow("offline") << Reply::Offline << CloudAnswer{} << false;
        // Valid JSON, but an array and not an object, so there is no member to read.
        QTest::newRow("malformed") << Reply::Answer << raw("[true]") << false;
    }
    void backupOffered() {
        QFETCH(Reply, kind);
        QFETCH(CloudAnswer, answer);
        QFETCH(bool, offered);
        DeletionFixture f;
        script(f.cloud, "/clinic/delete/options", kind, answer);
        QCOMPARE(qv::test::waitFor(f.deletion.backupOffered(), 30000), offered);
    }

    void emailCode_data() {
        addReplyColumns();
        // A row expects either an address or a reason, never both and never neither.
        QTest::addColumn<std::optional<QString>>("sentTo");
        QTest::addColumn<std::optional<QString>>("reason");
        QTest::newRow("sent") << Reply::Answer << jsonAnswer({{"sentTo", "d***@sunrise.example"}})
                              << std::optional(QStringLiteral("d***@sunrise.example")) << std::optional<QString>();
        // A missing address is read as "no code was sent", while the number in the next row is a
        // reply that cannot be used. The two get different sentences.
        QTest::newRow("no address") << Reply::Answer << CloudAnswer::json(QJsonObject{}) << std::optional<QString>()
                                    << std::optional(QStringLiteral("Vostrel did not send a code. Try again."));
        QTest::newRow("address not text")
            << Reply::Answer << jsonAnswer({{"sentTo", 7}}) << std::optional<QString>() << std::optional(kNotThrough);
        // When the cloud gives a message with its refusal, the user sees that message unchanged.
        QTest::newRow("refused") << Reply::Answer
                                 << jsonAnswer({{"message", "Too many codes today. Try tomorrow."}}, 429)
                                 << std::optional<QString>()
                                 << std::optional(QStringLiteral("Too many codes today. Try tomorrow."));
        QTest::newRow("offline") << Reply::Offline << CloudAnswer{} << std::optional<QString>()
                                 << std::optional(kUnreachable);
        QTest::newRow("malformed") << Reply::Answer << raw("not json") << std::optional<QString>()
                                   << std::optional(kNotThrough);
    }
    // Who deletes the clinic is the signed-in account: a context naming nobody asks the cloud
    // nothing and empties nothing.
    void aContextNamingNobodyAsksNothing() {
        // No replies are scripted, as no request may go out. Both calls are expected to give the
        // same reason, so its exact wording is left open here.
        DeletionFixture f;
        const auto emailed = qv::test::waitFor(f.deletion.emailCode(qv::services::AuditContext{}), 30000);
        QVERIFY(!emailed.sentTo);
        QVERIFY(emailed.reason);
        // The right clinic code is passed, so the refusal can come only from the missing actor.
        // Without that check, keepBackup true would fetch an archive and false would go straight
        // to the deletion.
        for (const bool keepBackup : {true, false}) {
            const DeletionResult deleted =
                qv::test::waitFor(f.deletion.deleteClinic(qv::services::AuditContext{}, QStringLiteral("123456"),
                                                          kClinicCode, keepBackup),
                                  30000);
            QVERIFY(!deleted.deleted);
            QCOMPARE(deleted.reason, emailed.reason);
        }
        QVERIFY(f.cloud.requests().isEmpty());
        QCOMPARE(f.wipes.count, 0);
    }

    void emailCode() {
        QFETCH(Reply, kind);
        QFETCH(CloudAnswer, answer);
        QFETCH(std::optional<QString>, sentTo);
        QFETCH(std::optional<QString>, reason);
        DeletionFixture f;
        script(f.cloud, "/clinic/delete/email", kind, answer);
        const auto result = qv::test::waitFor(f.deletion.emailCode(acting()), 30000);
        QCOMPARE(result.sentTo, sentTo);
        QCOMPARE(result.reason, reason);
    }

    // Without a backup: success wipes once; every failure is its sentence and wipes nothing.
    void deleteWithoutBackup_data() {
        addReplyColumns();
        QTest::addColumn<std::optional<QString>>("reason");
        QTest::newRow("deleted") << Reply::Answer << CloudAnswer::json(QJsonObject{}) << std::optional<QString>();
        // A 204 has no body, and that counts as success. The malformed row below also fails to
        // give a JSON object but has content that cannot be read, so it is a failure.
        QTest::newRow("empty 204") << Reply::Answer << CloudAnswer{204, {}, {}} << std::optional<QString>();
        QTest::newRow("refused") << Reply::Answer << jsonAnswer({{"message", "That code has expired."}}, 400)
                                 << std::optional(QStringLiteral("That code has expired."));
        // No answer does not mean that no request arrived. The cloud may have deleted the clinic,
        // so the sentence leaves the outcome open, and this computer is not wiped.
        QTest::newRow("offline") << Reply::Offline << CloudAnswer{}
                                 << std::optional(QStringLiteral("Vostrel did not answer. The clinic may or may not "
                                                                 "have been deleted. Try again in a minute."));
        QTest::newRow("malformed") << Reply::Answer << raw("<html>") << std::optional(kNotThrough);
    }
    void deleteWithoutBackup() {
        QFETCH(Reply, kind);
        QFETCH(CloudAnswer, answer);
        QFETCH(std::optional<QString>, reason);
        DeletionFixture f;
        script(f.cloud, "/clinic/delete", kind, answer);
        const DeletionResult result = f.remove(kClinicCode, false);
        // The reason also tells which outcome a row expects: without one the clinic is deleted and
        // the wipe runs once, with one neither happens.
        QCOMPARE(result.deleted, !reason);
        QCOMPARE(result.reason, reason);
        QCOMPARE(result.savedTo, std::optional<QString>());
        QCOMPARE(f.wipes.count, reason ? 0 : 1);
        // The folder is made when an archive is saved, so without a backup it must not appear at
        // all.
        QVERIFY(!QFileInfo::exists(f.folder));
    }

    // The archive as the cloud sent it, byte for byte, under the names made from its file
    // name; the before-deletion file goes once the final one is written.
    void savesArchivesAsSent() {
        DeletionFixture f;
        // Braces, brackets and escaped quotes sit inside strings here, and the spacing is uneven.
        // Counting brackets without regard to strings would cut the archive in the wrong place,
        // and parsing it and writing it again would change the spacing.
        const QByteArray before = "{ \"blob\" : \"YWJj\\\"}{\", \"meta\": {\"n\": [1, {\"x\": \"]\"}], \"é\": \"ü\"} }";
        // The key z stands before blob. QJsonObject sorts its keys, so an archive that had been
        // through it would come out in another order.
        const QByteArray after = R"({"z":1,"blob":"ZGVm"})";
        f.cloud.answer("POST", "/clinic/archive",
                       raw(R"({"filename" : "Sunrise Clinic 2026.zip", "archive" : )" + before + "}"));
        // Look at the folder between the two calls.
        const QString beforePath = f.path(QStringLiteral("SunriseClinic2026-before-deletion.qvarchive"));
        QStringList seenAtDeletion;
        QByteArray savedBefore;
        // The handler runs while the deletion request is being answered, so it sees the folder
        // after the first save and before the second. The locals it captures by reference live
        // until the end of the test, well past the call that triggers it.
        f.cloud.handle("POST", "/clinic/delete", [&](const qv::test::RecordedRequest&) {
            seenAtDeletion = filesUnder(f.folder);
            savedBefore = readFile(beforePath);
            // The archive comes ahead of the file name here, the reverse of the first reply, so
            // neither member may be tied to a position.
            return raw(R"({"archive":)" + after + R"(, "filename": "Sunrise Clinic 2026.zip"})");
        });

        const DeletionResult result = f.remove();
        QVERIFY(result.deleted);
        QCOMPARE(seenAtDeletion, QStringList{QStringLiteral("SunriseClinic2026-before-deletion.qvarchive")});
        QCOMPARE(savedBefore, before);
        QCOMPARE(result.savedTo, std::optional(f.path(QStringLiteral("SunriseClinic2026.qvarchive"))));
        QCOMPARE(readFile(*result.savedTo), after);
        // An exact list shows that the before-deletion file is gone and also that no temporary
        // file was left beside the final one.
        QCOMPARE(filesUnder(f.folder), QStringList{QStringLiteral("SunriseClinic2026.qvarchive")});
        QCOMPARE(f.wipes.count, 1);
    }

    // When the deletion brings no archive, or its file cannot be written, the archive saved
    // before the deletion is the one kept.
    void keepsTheEarlierArchive_data() {
        QTest::addColumn<QByteArray>("deleteReply");
        QTest::addColumn<bool>("blockFinalFile");
        QTest::newRow("no archive in the reply") << QByteArray("{}") << false;
        // An archive object without blob counts as no archive, so it must not replace the good one
        // saved earlier.
        QTest::newRow("archive without blob") << QByteArray(R"({"archive":{"data":"x"}})") << false;
        QTest::newRow("final file cannot be written") << QByteArray(R"({"archive":{"blob":"new"}})") << true;
    }
    void keepsTheEarlierArchive() {
        QFETCH(QByteArray, deleteReply);
        QFETCH(bool, blockFinalFile);
        DeletionFixture f;
        const QByteArray archive = R"({"blob":"b2xk"})";
        // This reply names no file, so both file names are built from the clinic code, as
        // quorvanta-QV1001.
        f.cloud.answer("POST", "/clinic/archive", raw(R"({"archive":)" + archive + "}"));
        f.cloud.answer("POST", "/clinic/delete", raw(deleteReply));
        // A folder that already has the final file's name makes writing that file fail, while the
        // before-deletion file, with its longer name, can still be saved.
        if (blockFinalFile)
            QVERIFY(QDir().mkpath(f.path(QStringLiteral("quorvanta-QV1001.qvarchive"))));

        const DeletionResult result = f.remove();
        // By now the cloud has deleted the clinic, so a missing or unwritable final archive does
        // not turn the result into a failure. The wipe still runs, and savedTo names the earlier
        // file.
        QVERIFY(result.deleted);
        QCOMPARE(result.savedTo, std::optional(f.path(QStringLiteral("quorvanta-QV1001-before-deletion.qvarchive"))));
        QCOMPARE(readFile(*result.savedTo), archive);
        QCOMPARE(f.wipes.count, 1);
    }

    // Names from the cloud never lead outside the archive folder.
    void hostileNamesStayInTheFolder_data() {
        // The column holds a QJsonValue rather than a text, so that the last row can send a number
        // as the name.
        QTest::addColumn<QJsonValue>("filename");
        QTest::addColumn<QString>("base");
        QTest::newRow("parent parts") << QJsonValue("../../../escape.zip") << "escape";
        // Backslashes separate folders as forward slashes do, so only evil.exe is left, and its
        // extension goes too.
        QTest::newRow("backslashes") << QJsonValue("..\\..\\Windows\\evil.exe") << "evil";
        QTest::newRow("absolute") << QJsonValue("/etc/passwd") << "passwd";
        // The drive goes with the part before the backslash. From a:b*c?.zip the extension is
        // taken off and the characters : * ? are dropped, which leaves abc.
        QTest::newRow("drive and colon") << QJsonValue("C:\\a:b*c?.zip") << "abc";
        // Nothing usable is left of such a name, so the base becomes "clinic". A name that is not
        // text at all, as in the last row, uses the clinic code instead.
        QTest::newRow("only dots") << QJsonValue("...") << "clinic";
        QTest::newRow("dot dot") << QJsonValue("..") << "clinic";
        // What counts is the part after the last separator. Here it is empty, so "backups" is not
        // used in its place.
        QTest::newRow("trailing separator") << QJsonValue("backups/") << "clinic";
        QTest::newRow("empty") << QJsonValue("") << "clinic";
        // Letters outside ASCII are dropped, not replaced: without the Ü, the ï and the last two
        // characters, "ncode" remains.
        QTest::newRow("non-ASCII") << QJsonValue("Ünïcode名前.json") << "ncode";
        QTest::newRow("only non-ASCII") << QJsonValue("名前.json") << "clinic";
        // The base is cut to 120 characters. The suffix and the extension are added after the cut,
        // so a long name cannot push them off.
        QTest::newRow("very long") << QJsonValue(QString(5000, u'x') + ".zip") << QString(120, u'x');
        QTest::newRow("not text") << QJsonValue(42) << "quorvanta-QV1001";
    }
    void hostileNamesStayInTheFolder() {
        QFETCH(QJsonValue, filename);
        QFETCH(QString, base);
        DeletionFixture f;
        const QJsonObject reply{{"archive", QJsonObject{{"blob", "YWJj"}}}, {"filename", filename}};
        f.cloud.answer("POST", "/clinic/archive", CloudAnswer::json(reply));
        f.cloud.answer("POST", "/clinic/delete", CloudAnswer::json(QJsonObject{}));

        const DeletionResult result = f.remove();
        QVERIFY(result.deleted);
        const QString name = base + QStringLiteral("-before-deletion.qvarchive");
        QCOMPARE(result.savedTo, std::optional(f.path(name)));
        QCOMPARE(QFileInfo(*result.savedTo).absolutePath(), QFileInfo(f.folder).absoluteFilePath());
        // Listed from the root, two levels above the archive folder, so a file that climbed one or
        // two levels up would show here.
        QCOMPARE(filesUnder(f.root.path()), QStringList{QStringLiteral("Documents/Quorvanta backups/") + name});
    }

    // The archive step fails before anything is deleted: its sentence, no deletion request,
    // no wipe, no file.
    void archiveFailuresDeleteNothing_data() {
        addReplyColumns();
        QTest::addColumn<QString>("reason");
        const QString noArchive = QStringLiteral("The backup could not be saved on this computer, so nothing was "
                                                 "deleted. (Vostrel did not send the archive.)");
        // The request succeeded, so the sentence blames the missing archive, not the connection.
        // An archive of the wrong type, or one whose blob is absent or not text, is treated in the
        // same way.
        QTest::newRow("no archive") << Reply::Answer << jsonAnswer({{"filename", "a.zip"}}) << noArchive;
        QTest::newRow("archive is text") << Reply::Answer << jsonAnswer({{"archive", "YWJj"}}) << noArchive;
        QTest::newRow("blob not text") << Reply::Answer << jsonAnswer({{"archive", QJsonObject{{"blob", 5}}}})
                                       << noArchive;
        QTest::newRow("blob absent") << Reply::Answer << jsonAnswer({{"archive", QJsonObject{}}}) << noArchive;
        QTest::newRow("refused") << Reply::Answer << jsonAnswer({{"message", "Archive unavailable."}}, 503)
                                 << QStringLiteral("Archive unavailable.");
        QTest::newRow("offline") << Reply::Offline << CloudAnswer{} << kUnreachable;
    }
    void archiveFailuresDeleteNothing() {
        QFETCH(Reply, kind);
        QFETCH(CloudAnswer, answer);
        QFETCH(QString, reason);
        DeletionFixture f;
        script(f.cloud, "/clinic/archive", kind, answer);
        const DeletionResult result = f.remove();
        QVERIFY(!result.deleted);
        QCOMPARE(result.reason, std::optional(reason));
        QCOMPARE(result.savedTo, std::optional<QString>());
        QCOMPARE(f.deleteRequests(), 0);
        QCOMPARE(f.wipes.count, 0);
        // filesUnder lists files and not folders, so this says that no file was written, not that
        // the archive folder was never made.
        QVERIFY(filesUnder(f.root.path()).isEmpty());
    }

    // A folder that cannot be made (a file stands in its way) stops the deletion.
    void unwritableFolderDeletesNothing() {
        DeletionFixture f;
        // Only the parent is made as a folder. The file opened next takes the archive folder's own
        // name, which leaves nowhere to create it.
        QVERIFY(QDir().mkpath(f.root.file(QStringLiteral("Documents"))));
        QFile blocker(f.folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const DeletionResult result = f.remove();
        QVERIFY(!result.deleted);
        // Only the start of the sentence is compared, which leaves what follows "Could not create"
        // open.
        QVERIFY2(result.reason->startsWith(QStringLiteral(
                     "The backup could not be saved on this computer, so nothing was deleted. (Could not create")),
                 qPrintable(*result.reason));
        QCOMPARE(f.deleteRequests(), 0);
        QCOMPARE(f.wipes.count, 0);
    }

    // After the archive is saved, a deletion that fails keeps the file and wipes nothing; an
    // unanswered one names the file.
    void deletionFailuresKeepTheBackup_data() {
        addReplyColumns();
        QTest::addColumn<QString>("reason"); // "%1": the saved file's path
        // Unlike an unanswered deletion without a backup, this sentence tells the user where the
        // archive is, because the clinic may already be gone from the cloud.
        QTest::newRow("dropped") << Reply::Offline << CloudAnswer{}
                                 << "Vostrel did not answer. A complete backup is saved at %1. Try again in a minute.";
        // The cloud answered that it did not delete, so its message stands alone. The saved file
        // is still reported through savedTo.
        QTest::newRow("refused") << Reply::Answer << jsonAnswer({{"message", "Wrong code."}}, 400) << "Wrong code.";
        QTest::newRow("malformed") << Reply::Answer << raw("{") << kNotThrough;
    }
    void deletionFailuresKeepTheBackup() {
        QFETCH(Reply, kind);
        QFETCH(CloudAnswer, answer);
        QFETCH(QString, reason);
        DeletionFixture f;
        script(f.cloud, "/clinic/delete", kind, answer);
        const DeletionResult result = f.remove();
        // These rows script only the deletion. The base clinicarchive comes from the name in the
        // fake cloud's own archive reply, as a reply without a name would give quorvanta-QV1001.
        const QString saved = f.path(QStringLiteral("clinicarchive-before-deletion.qvarchive"));
        QVERIFY(!result.deleted);
        // arg is called only on the row that has a marker to fill, since QString warns when it
        // finds none.
        QCOMPARE(result.reason, std::optional(reason.contains(QStringLiteral("%1")) ? reason.arg(saved) : reason));
        QCOMPARE(result.savedTo, std::optional(saved));
        QCOMPARE(f.wipes.count, 0);
        QVERIFY(QFileInfo::exists(saved));
        // The path is shown to the user, so it has to make sense without knowing the program's
        // working folder.
        QVERIFY(QFileInfo(saved).isAbsolute());
    }

    // A wipe that fails after the cloud deleted the clinic is not reported as success.
    void failingWipe_data() {
        QTest::addColumn<bool>("keepBackup");
        QTest::newRow("without backup") << false;
        QTest::newRow("with backup") << true;
    }
    void failingWipe() {
        QFETCH(bool, keepBackup);
        DeletionFixture f;
        f.wipes.fail = true;
        const DeletionResult result = f.remove(kClinicCode, keepBackup);
        // deleted stands for the whole job, cloud and computer. It is false here although the
        // clinic is gone from the cloud, and the reason tells the two halves apart.
        QVERIFY(!result.deleted);
        // One attempt: a failed wipe is not tried again within the same call.
        QCOMPARE(f.wipes.count, 1);
        QString reason = QStringLiteral(
            "Vostrel deleted the clinic, but this computer could not be emptied (the database is locked).");
        if (keepBackup) {
            // The final archive is already in place when the wipe fails, so the result names that
            // file and not the before-deletion one.
            const QString saved = f.path(QStringLiteral("clinicarchive.qvarchive"));
            reason += QStringLiteral(" A complete backup is saved at ") + saved + QLatin1Char('.');
            QCOMPARE(result.savedTo, std::optional(saved));
            QVERIFY(QFileInfo::exists(saved));
        } else {
            QCOMPARE(result.savedTo, std::optional<QString>());
        }
        QCOMPARE(result.reason, std::optional(reason));
    }

    void archiveFileNames_data() {
        QTest::addColumn<std::optional<QString>>("cloudName");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");
        const QString before = QStringLiteral("-before-deletion");
        // The spaces are dropped, the zip extension is taken off, and the suffix goes between the
        // base and the new extension.
        QTest::newRow("spaces, other extension") << std::optional(QStringLiteral("Sunrise Clinic 2026.zip")) << before
                                                 << "SunriseClinic2026-before-deletion.qvarchive";
        QTest::newRow("final") << std::optional(QStringLiteral("Sunrise Clinic 2026.zip")) << QString()
                               << "SunriseClinic2026.qvarchive";
        QTest::newRow("no name") << std::optional<QString>() << QString() << "quorvanta-QV1001.qvarchive";
        QTest::newRow("no name, before") << std::optional<QString>() << before
                                         << "quorvanta-QV1001-before-deletion.qvarchive";
        // Dots inside a name are allowed, so a.tar.gz loses .gz and keeps a.tar.
        QTest::newRow("only the last extension goes")
            << std::optional(QStringLiteral("a.tar.gz")) << QString() << "a.tar.qvarchive";
        QTest::newRow("no extension") << std::optional(QStringLiteral("archive_1-x")) << QString()
                                      << "archive_1-x.qvarchive";
        // Taking the extension off .zip leaves an empty base, which becomes "clinic". A missing
        // name is a different case and uses the clinic code.
        QTest::newRow("hidden name") << std::optional(QStringLiteral(".zip")) << QString() << "clinic.qvarchive";
    }
    void archiveFileNames() {
        QFETCH(std::optional<QString>, cloudName);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        QCOMPARE(qv::services::archiveFileName(cloudName, kClinicCode, suffix), expected);
    }

    void memberText_data() {
        QTest::addColumn<QString>("object");
        // The expected member is a piece of the source text and not a parsed value, which is what
        // lets an archive be saved byte for byte.
        QTest::addColumn<std::optional<QString>>("member");
        // The brace in the value of a, and the escaped quote and brace in blob, are inside strings
        // and must not change the depth. The member ends at the brace that closes archive, without
        // the space before the comma.
        QTest::newRow("nested and strings with brackets")
            << "{\"a\":\"}\",\"archive\" : {\"blob\":\"x\\\"}\",\"n\":[{\"y\":\"]\"}]} ,\"b\":1}"
            << std::optional(QStringLiteral("{\"blob\":\"x\\\"}\",\"n\":[{\"y\":\"]\"}]}"));
        QTest::newRow("escaped key") << "{\"\\u0061rchive\":{\"blob\":\"q\"}}"
                                     << std::optional(QStringLiteral(R"({"blob":"q"})"));
        // Only keys of the outermost object count. The same word as a key further in, or as part
        // of a string, is passed over.
        QTest::newRow("key only inside a value")
            << "{\"x\":{\"archive\":{\"blob\":\"q\"}},\"y\":\"\\\"archive\\\":1\"}" << std::optional<QString>();
        QTest::newRow("repeated: the last")
            << R"({"archive":{"blob":"1"},"archive":{"blob":"2"}})" << std::optional(QStringLiteral(R"({"blob":"2"})"));
        // The number ends before the space and keeps its own notation instead of turning into
        // 12500.
        QTest::newRow("scalar member") << R"({ "archive" : 12.5e3 })" << std::optional(QStringLiteral("12.5e3"));
        QTest::newRow("empty object") << "{ }" << std::optional<QString>();
    }
    void memberText() {
        QFETCH(QString, object);
        QFETCH(std::optional<QString>, member);
        QCOMPARE(qv::services::jsonMemberText(object, QStringLiteral("archive")), member);
    }

    void defaultFolderIsInDocuments() {
        // Asked from Qt at run time, since the documents folder depends on the account and the
        // system.
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        QCOMPARE(qv::services::clinicArchiveFolder(), QDir(documents).filePath(QStringLiteral("Quorvanta backups")));
    }
};

QTEST_GUILESS_MAIN(ClinicDeletionTest)
#include "test_clinic_deletion.moc"
