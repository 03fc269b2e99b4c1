// The gallery program draws every page into a PNG of the asked size, laid out at that size;
// it refuses a size a page cannot lay out at by naming the width the page needs, and an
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

    // Each page at a desk's size and at the narrow widths its components switch at: below 600
    // every screen is compact, 360 is a phone-sized window, and the follow-up list turns
    // from a table (820 of its own, 836 of page) into cards. Heights are what the page needs
    // at that width; a page is never drawn larger and shrunk.
    static QMap<QString, QList<QSize>> pageSizes() {
        const QSize desk(1280, 800);
        return {
            {"theme", {desk, {360, 1500}}},
            {"badges", {desk, {360, 800}}},
            {"components", {desk, {360, 800}}},
            {"figures", {desk, {360, 1000}}},
            {"marks", {desk, {360, 800}}},
            {"qr", {desk, {360, 800}}},
            {"notices", {desk, {360, 1100}}},
            {"dialog", {desk, {599, 720}, {360, 640}}},
            {"snack-bar", {desk, {360, 640}}},
            {"rail", {desk, {599, 720}, {360, 640}}},
            {"rail-sheet", {desk, {599, 720}, {360, 640}}},
            {"age", {desk, {360, 1400}}},
            {"follow-ups", {desk, {836, 800}, {835, 800}, {360, 800}}},
            {"network-warning", {desk, {360, 640}}},
        };
    }

    void everyPageRendersAtItsSizes() {
        const QStringList names = pages();
        QVERIFY(!names.isEmpty());
        const auto sizes = pageSizes();
        for (const QString& name : names) {
            QVERIFY2(sizes.contains(name), qPrintable("No sizes are listed for the page " + name));
            for (const QSize size : sizes[name]) {
                const QString out =
                    m_folder.file(QStringLiteral("%1-%2x%3.png").arg(name).arg(size.width()).arg(size.height()));
                QProcess process;
                run(process, {name, out, QString::number(size.width()), QString::number(size.height())});
                // A page that needs more room says how much; that sentence is the failure.
                QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
                const QImage image(out);
                QCOMPARE(image.size(), size);
            }
        }
    }

    void aPageTooWideForTheSizeIsRefused() {
        QProcess process;
        const QString out = m_folder.file("narrow.png");
        run(process, {"theme", out, "200", "3000"});
        QVERIFY(process.exitCode() != 0);
        QVERIFY(!QFile::exists(out));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        const QRegularExpressionMatch match =
            QRegularExpression("The page \"theme\" cannot be laid out 200 wide: it needs at least (\\d+)\\.")
                .match(err);
        QVERIFY2(match.hasMatch(), qPrintable(err));
        // At the width it names, the page lays out.
        const QString least = match.captured(1);
        QVERIFY(least.toInt() > 200);
        QProcess again;
        run(again, {"theme", out, least, "3000"});
        QVERIFY2(again.exitCode() == 0, again.readAllStandardError().constData());
        QCOMPARE(QImage(out).size(), QSize(least.toInt(), 3000));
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
