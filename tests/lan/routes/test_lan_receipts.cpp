// The receipt routes over loopback: issuing a paid bill's receipt and reading its text back
// as the file holds it, with the permission check and the refusal of an unknown receipt.

#include "services/reception/receipt_service.h"

#include "lan/lan_server.h"
#include "lan/loopback_server.h"

#include <QFile>
#include <QJsonDocument>
#include <QtTest>

#include <openssl/sha.h>

using namespace qv;
using namespace qv::lan;
using namespace qv::services;

namespace {

// SHA-256 through OpenSSL, not the service's own hashing.
QString opensslSha256Hex(const QByteArray& bytes) {
    // The digest is 32 raw bytes that may include zeros, so the array is built with an explicit
    // length instead of being read as a C string. The result is 64 lower-case hex digits.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()), digest);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH).toHex());
}

// Reads in binary, without the Text flag, so line endings stay as stored and the result can be
// compared byte for byte with a reply. A file that cannot be opened gives an empty array, which
// shows up as a mismatch in the caller.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

class TestLanReceipts : public QObject {
    Q_OBJECT

private slots:
    void routesOverLoopback() {
        qv::test::useTestPaths();
        qv::test::LanFixture lf;
        const QString folder = lf.folder.file(QStringLiteral("receipts"));
        // A clock fixed at kNow, shared by the service, the sync queue and the synced write, so
        // all three work from one time.
        sync::Clock clock = [] { return qv::test::LanFixture::kNow; };
        ReceiptService service(lf.db, lf.counter.context, lf.counter.bills, folder, clock,
                               sync::SyncedWrite(lf.db, sync::Enqueue(lf.db, clock), clock));
        // The server is given only a pointer to the service. The service is declared first and so
        // outlives the server, as locals are destroyed in reverse order.
        qv::test::LoopbackServer loopback(lf, [&service](LanServerInputs& inputs) { inputs.receipts = &service; });
        loopback.addUser(QStringLiteral("ph-1"), QStringLiteral("[\"PHARMACIST\"]"));
        loopback.addUser(QStringLiteral("rc-1"), QStringLiteral("[\"RECEPTION\"]"));
        // A paid bill of a patient with nothing else on record.
        auto patient = qv::test::syncedRow<db::Patient>(QStringLiteral("p-1"), std::nullopt);
        patient.sequence = 1;
        patient.patientCode = QStringLiteral("SUN-0001");
        patient.mobile = *security::sealField(qv::test::clinicKeys(), QStringLiteral("9876543210"));
        patient.mobileBi = QStringLiteral("bi");
        // The name mixes Latin and Devanagari letters, so the text check further down would fail
        // if the receipt lost its UTF-8 encoding.
        patient.name =
            *security::sealField(qv::test::clinicKeys(), QStringLiteral("Kavya \u0936\u0930\u094D\u092E\u093E"));
        patient.source = QStringLiteral("DESKTOP");
        patient.createdAt = 1;
        qv::test::waitFor(lf.db.insert(lf.db.patients(), patient));
        loopback.addPaidBill(QStringLiteral("b-1"), 50000);

        const qv::test::RawReply issued = loopback.send("POST", "/bills/b-1/receipt", QStringLiteral("ph-1"));
        QVERIFY2(issued.status == 200, issued.body.constData());
        // A body that is not a JSON object yields an empty id, which the prefix check below
        // catches.
        const QString id = QJsonDocument::fromJson(issued.body).object().value(QStringLiteral("id")).toString();
        QVERIFY(id.startsWith(QStringLiteral("rcpt-")));
        // The 5 characters of "rcpt-" plus 24 hex digits. The length has to be pinned here because
        // the hash check below would also pass for an id with nothing after its prefix.
        QCOMPARE(id.size(), 29);

        const qv::test::RawReply text = loopback.send("GET", "/receipts/" + id.toUtf8(), QStringLiteral("ph-1"));
        QCOMPARE(text.status, 200);
        QCOMPARE(text.header("content-type"), QByteArray("text/plain; charset=utf-8"));
        // The file is found by the id alone, under the folder handed to the service, and the reply
        // must equal it exactly.
        QCOMPARE(text.body, fileBytes(folder + QLatin1Char('/') + id + QStringLiteral(".txt")));
        // The id's digits are the first 24 of the SHA-256 of the text, so an id is tied to its
        // content: changing one byte of the receipt's wording changes the id.
        QVERIFY(opensslSha256Hex(text.body).startsWith(id.mid(5)));
        QVERIFY(QString::fromUtf8(text.body).contains(QStringLiteral("Kavya \u0936\u0930\u094D\u092E\u093E")));

        // The same id that was just served, so the 403 can only come from the user's role and not
        // from a missing receipt.
        const qv::test::RawReply refused = loopback.send("GET", "/receipts/" + id.toUtf8(), QStringLiteral("rc-1"));
        QCOMPARE(refused.status, 403);
        QCOMPARE(QJsonDocument::fromJson(refused.body).object().value(QStringLiteral("error")).toString(),
                 QStringLiteral("NOT_ALLOWED"));
        // Asked by the user who may read receipts, so the permission check passes and the unknown
        // id decides the answer.
        const qv::test::RawReply unknown = loopback.send("GET", "/receipts/rcpt-none", QStringLiteral("ph-1"));
        QCOMPARE(unknown.status, 404);
        QCOMPARE(QJsonDocument::fromJson(unknown.body).object().value(QStringLiteral("error")).toString(),
                 QStringLiteral("UNKNOWN_RECEIPT"));
    }
};

QTEST_GUILESS_MAIN(TestLanReceipts)
#include "test_lan_receipts.moc"
