// The gallery program draws every page into a PNG of the asked size, and refuses an
// unknown page by listing the pages.

#include "support/test_support.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

class TestGallery : public QObject {
    Q_OBJECT

    qv::test::TempFolder m_folder;

    static QProcess* run(QProcess& process, const QStringList& args) {
        process.start(QStringLiteral(QV_GALLERY_PROGRAM), args);
        process.waitForFinished(120000);
        return &process;
    }

    QStringList pages() {
        QProcess process;
        run(process, {"no-such-page", m_folder.file("x.png")});
        const QString err = QString::fromUtf8(process.readAllStandardError());
        const QRegularExpressionMatch match = QRegularExpression("Pages: ([^\n]*)").match(err);
        return match.hasMatch() ? match.captured(1).split(' ', Qt::SkipEmptyParts) : QStringList();
    }

private slots:
    void unknownPageListsThePages() {
        QProcess process;
        run(process, {"no-such-page", m_folder.file("x.png")});
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY(process.exitCode() != 0);
        QVERIFY(!QFile::exists(m_folder.file("x.png")));
        const QStringList names = pages();
        QVERIFY2(names.contains("theme") && names.contains("badges"), qPrintable(names.join(',')));
    }

    void everyPageRendersAtTheAskedSize() {
        const QStringList names = pages();
        QVERIFY(!names.isEmpty());
        for (const QString& name : names) {
            for (const QSize size : {QSize(1000, 720), QSize(420, 300)}) {
                const QString out = m_folder.file(QStringLiteral("%1-%2.png").arg(name).arg(size.width()));
                QProcess process;
                run(process, {name, out, QString::number(size.width()), QString::number(size.height())});
                QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
                const QImage image(out);
                QCOMPARE(image.size(), size);
            }
        }
    }

    void badSizeIsRefused() {
        QProcess process;
        run(process, {"theme", m_folder.file("y.png"), "wide", "10"});
        QVERIFY(process.exitCode() != 0);
        QVERIFY(!QFile::exists(m_folder.file("y.png")));
    }
};

QTEST_GUILESS_MAIN(TestGallery)
#include "test_gallery.moc"
