// The test session must give us a working credential store: write a secret, read it
// back, delete it, and find it gone.

#include "support/test_support.h"

#include <QEventLoop>
#include <QTest>
#include <QUuid>
#include <qt6keychain/keychain.h>

namespace {

const QString kService = QStringLiteral("quorvanta.tests.harness");

// Runs a keychain job to its end and returns it for inspection.
template <typename Job> void runJob(Job& job)
{
    job.setAutoDelete(false);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

} // namespace

class CredentialStoreTest : public QObject {
    Q_OBJECT

private slots:
    void roundTripsASecret()
    {
        const QString key = QStringLiteral("probe.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QByteArray secret = QByteArray::fromHex("00ff10203040506070");

        QKeychain::WritePasswordJob write(kService);
        write.setInsecureFallback(false);
        write.setKey(key);
        write.setBinaryData(secret);
        runJob(write);
        QCOMPARE(write.error(), QKeychain::NoError);

        QKeychain::ReadPasswordJob read(kService);
        read.setKey(key);
        runJob(read);
        QCOMPARE(read.error(), QKeychain::NoError);
        QCOMPARE(read.binaryData(), secret);

        QKeychain::DeletePasswordJob remove(kService);
        remove.setKey(key);
        runJob(remove);
        QCOMPARE(remove.error(), QKeychain::NoError);

        QKeychain::ReadPasswordJob again(kService);
        again.setKey(key);
        runJob(again);
        QCOMPARE(again.error(), QKeychain::EntryNotFound);
    }
};

QTEST_GUILESS_MAIN(CredentialStoreTest)
#include "test_credential_store.moc"
