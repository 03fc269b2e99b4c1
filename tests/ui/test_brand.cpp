// The brand pieces: the mark's fit, the QR code as a reader sees it, the legal links, the
// update banner and the consent notice.

#include "domain/pairing_link.h"
#include "qv/build_info.h"
#include "support/test_support.h"
#include "ui/brand.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <cmath>

using namespace qv::ui;

namespace {

// The box of the pixels the mark painted (alpha above a quarter).
QRect paintedBox(const QImage& image) {
    // A null QRect united with a rectangle gives just that rectangle, so the box grows from the
    // first painted pixel and not from the corner of the picture. An empty picture returns the
    // null box, whose right is -1, and markFitsItsSquare then fails on the right edge.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 64)
                box |= QRect(x, y, 1, 1);
    return box;
}

// Unlike painted(), this keeps the background and the child widgets. The tests index the result
// with widget coordinates, which fits a device pixel ratio of 1, since grab() scales the picture
// by that ratio.
QImage grabbed(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// What the widget paints itself, over nothing (no window background).
QImage painted(QWidget& widget) {
    // A new QImage holds uninitialised memory, so the transparent fill has to come before
    // render(), or leftovers would count as paint.
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The empty flags replace the default ones, which would draw the window background and the
    // children. With a background every pixel would be opaque and paintedBox would return the
    // whole square.
    widget.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    // Leaving the premultiplied format gives a half-transparent edge pixel its own colour again,
    // not one darkened by its alpha.
    return image.convertToFormat(QImage::Format_ARGB32);
}

// A loose test, red above 144 with green and blue below 96, used to say that a border is not red.
// White fails it on green and blue. Where red is expected, the exact theme colour is compared
// instead.
bool isRed(const QColor& colour) {
    return colour.red() > 0x90 && colour.green() < 0x60 && colour.blue() < 0x60;
}

} // namespace

// Each slot builds its own widgets, so any one can be run alone. What they share is the theme from
// initTestCase and the temporary folder that decoded() writes its pictures to.
class TestBrand : public QObject {
    Q_OBJECT

    qv::test::TempFolder m_folder;

    // What zbarimg reads from the picture, or an error.
    QString decoded(const QImage& image, const QString& name) {
        // Trouble is returned as a text in brackets, since the caller compares the result with the
        // expected link: the comparison then fails and prints the reason.
        const QString reader = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
        if (reader.isEmpty())
            return QStringLiteral("(zbarimg is missing: scripts/setup installs zbar-tools)");
        const QString file = m_folder.file(name);
        if (!image.save(file, "PNG"))
            return QStringLiteral("(could not save the picture)");
        QProcess process;
        // With --raw the reader leaves out the symbology name it otherwise puts before the text,
        // so the output can be compared with the link as it is.
        process.start(reader, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
        // The wait lasts up to a minute and is also false when the process could not start.
        if (!process.waitForFinished(60000))
            return QStringLiteral("(zbarimg did not finish)");
        QString text = QString::fromUtf8(process.readAllStandardOutput());
        // Only one line end is removed. Were two codes read from the picture, the line end between
        // them would stay and the comparison would fail.
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        return text;
    }

private slots:
    void initTestCase() { qvInstallTheme(*qApp); }

    void markFitsItsSquare_data() {
        QTest::addColumn<int>("size");
        QTest::newRow("22") << 22;
        QTest::newRow("26") << 26;
        QTest::newRow("34") << 34;
    }

    void markFitsItsSquare() {
        QFETCH(int, size);
        QvMark mark(size);
        // The mark is neither resized nor placed in a layout here, so the constructor alone has to
        // give it its size.
        QCOMPARE(mark.size(), QSize(size, size));
        const QRect box = paintedBox(painted(mark));
        // The slanted squares are wider than tall: they touch the left and right edges and
        // leave equal room above and below.
        QCOMPARE(box.left(), 0);
        // QRect::right() is the last column inside the box, so a mark of 22 has to reach column
        // 21.
        QCOMPARE(box.right(), size - 1);
        QVERIFY2(box.height() < size, qPrintable(QString::number(box.height())));
        // For a mark of 22 painted on rows 3 to 17, top is 3 and the room below is 21 - 17 = 4.
        // The difference of 1 passes, because an odd number of spare rows cannot be shared
        // equally.
        QVERIFY2(std::abs(box.top() - (size - 1 - box.bottom())) <= 1,
                 qPrintable(QStringLiteral("%1 above, %2 below").arg(box.top()).arg(size - 1 - box.bottom())));
    }

    void markIsTheSamePictureAtEverySize() {
        QvMark small(22);
        QvMark large(34);
        const QImage a = painted(small);
        // Scaling the 34-pixel mark down to 22 puts both on one grid. A part drawn with a fixed
        // pixel size, and not in proportion to the mark, would come out thinner here and add to
        // the difference.
        const QImage b = painted(large).scaled(22, 22, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        long difference = 0;
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 22; ++x) {
                const QColor p = a.pixelColor(x, y);
                const QColor q = b.pixelColor(x, y);
                // Four channels are summed over 22 x 22 pixels, so the total is divided by 1936
                // below, and a limit of 10 a channel means a total under 19360.
                difference += std::abs(p.alpha() - q.alpha()) + std::abs(p.red() - q.red()) +
                              std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
            }
        // Equal up to the smoothing of edges: on average well under 10 levels a channel.
        QVERIFY2(difference / (22.0 * 22 * 4) < 10, qPrintable(QString::number(difference / (22.0 * 22 * 4))));
        // Blue behind, teal in front.
        int blue = 0;
        int teal = 0;
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 22; ++x) {
                const QColor p = a.pixelColor(x, y);
                // The && chain binds tighter than the ?:, so a pixel adds 1 only when all three
                // conditions hold. Blue needs green under 120 and teal needs it above 180, so no
                // pixel is counted as both.
                blue += p.alpha() == 255 && p.blue() > 200 && p.green() < 120 ? 1 : 0;
                teal += p.alpha() > 200 && p.green() > 180 && p.red() < 80 ? 1 : 0;
            }
        QVERIFY2(blue > 10 && teal > 10, qPrintable(QStringLiteral("%1 blue, %2 teal").arg(blue).arg(teal)));
    }

    void qrCodeReadsBackAsThePairingLink() {
        // The clinic name holds a space and an ampersand, which a query string has to escape: the
        // space becomes + and the ampersand %26. A bare & would end the name and start another
        // parameter.
        const QString link =
            qv::domain::PairingLink(QStringLiteral("K7P2QX9M"), QStringLiteral("Rao & Sons Clinic")).encode();
        QVERIFY(link.contains(QStringLiteral("Rao+%26+Sons")));
        QvQr qr(link, 180, QStringLiteral("Pairing code for the pharmacy tablet"));
        QCOMPARE(qr.size(), QSize(180, 180));
        QCOMPARE(qr.accessibleDescription(), QString("Pairing code for the pharmacy tablet"));
        // The smallest QR code has 21 modules a side, and modules() is 0 when nothing could be
        // encoded, so this also rules out an empty panel.
        QVERIFY(qr.modules() >= 21);
        const QImage image = grabbed(qr);
        QCOMPARE(decoded(image, QStringLiteral("pairing.png")), link);
        // Whole-pixel modules without smoothing: only black and the panel's white inside the
        // padding.
        for (int y = 12; y < 180 - 12; ++y)
            for (int x = 12; x < 180 - 12; ++x) {
                // The pixel is compared whole, with alpha 255 as qRgb gives it. One grey pixel
                // would mean that a module's edge fell between two pixels or was smoothed.
                const QRgb pixel = image.pixel(x, y);
                QVERIFY2(pixel == qRgb(0, 0, 0) || pixel == qRgb(255, 255, 255),
                         qPrintable(QString::number(pixel, 16)));
            }
        // Changed in place.
        qr.setData(QStringLiteral("quorvanta://pair?code=ABCD"));
        QCOMPARE(decoded(grabbed(qr), QStringLiteral("second.png")), QString("quorvanta://pair?code=ABCD"));
    }

    void qrCodeOfTooMuchDataIsAnEmptyPanel() {
        // A lower-case x needs the byte mode, where the largest QR code holds 2953 bytes, so 8000
        // of them cannot be encoded at any version.
        QvQr qr(QString(8000, QLatin1Char('x')), 180, QStringLiteral("Code"));
        QCOMPARE(qr.modules(), 0);
        // The two outermost pixels on each side are left out; from 2 to 177 each pixel has to be
        // white, so not even part of a code is drawn.
        const QImage image = grabbed(qr);
        for (int y = 2; y < 178; ++y)
            for (int x = 2; x < 178; ++x)
                QCOMPARE(image.pixel(x, y), qRgb(255, 255, 255));
    }

    void legalLinksOpenThePolicyPages() {
        // The list is declared before the links because their callback keeps a reference to it,
        // and locals are destroyed in reverse order.
        QStringList opened;
        QvLegalLinks links([&](const QString& address) { opened << address; });
        auto* privacy = links.findChild<QPushButton*>(QStringLiteral("privacy-policy"));
        auto* terms = links.findChild<QPushButton*>(QStringLiteral("terms-of-service"));
        QVERIFY(privacy && terms);
        QCOMPARE(privacy->text(), QString("Privacy policy"));
        QCOMPARE(terms->text(), QString("Terms of service"));
        QTest::mouseClick(privacy, Qt::LeftButton);
        QTest::mouseClick(terms, Qt::LeftButton);
        const QString base = QString::fromUtf8(qv::kCloudUrl);
        // The extra parentheses keep the preprocessor from splitting the braced list at its comma
        // into another macro argument.
        QCOMPARE(opened, (QStringList{base + "/privacy", base + "/terms"}));
    }

    void madeByIsALinkToTheMaker() {
        int taps = 0;
        QvMadeBy madeBy("2.1.72", [&] { ++taps; });
        QCOMPARE(madeBy.accessibleName(), QStringLiteral("Open ") + QString::fromUtf8(qv::kMakerUrl));
        // The widget is neither shown nor in a layout, so it is given its preferred size here
        // before the click point is worked out from its height.
        madeBy.resize(madeBy.sizeHint());
        QTest::mouseClick(&madeBy, Qt::LeftButton, {}, QPoint(10, madeBy.height() / 2));
        QCOMPARE(taps, 1);
        QStringList texts;
        for (const QLabel* label : madeBy.findChildren<QLabel*>())
            texts << label->text();
        QVERIFY2(texts.contains(QString("Quorvanta 2.1.72")), qPrintable(texts.join('|')));
    }

    void madeByShowsTheAddressInBlue() {
        QvMadeBy madeBy("2.1.72", [] {});
        madeBy.resize(madeBy.sizeHint());
        auto* address = madeBy.findChild<QLabel*>("made-by-address");
        QVERIFY(address != nullptr);
        // The label's geometry is in its parent's coordinates, so the crop fits as long as the
        // label is a direct child of madeBy.
        const QImage image = grabbed(madeBy).copy(address->geometry());
        // The strokes' full colour is primary blue; no pixel is as dark as ink.
        int blue = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                QVERIFY2(pixel.lightness() > 60, qPrintable(pixel.name()));
                // Pixels wholly inside a stroke match exactly. Smoothed edges are mixed with the
                // background and are not counted; they only have to be lighter than the limit
                // above.
                if (pixel.rgb() == qvColour(Colour::Primary).rgb())
                    ++blue;
            }
        // Without this count a label that paints no text would pass, as an empty background has no
        // dark pixel either.
        QVERIFY2(blue > 20, qPrintable(QString::number(blue)));
    }

    void updateNotice_data() {
        QTest::addColumn<bool>("downloaded");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("action");
        QTest::newRow("to download") << false << "Version 2.2.0 is ready to download."
                                     << "Get it";
        QTest::newRow("downloaded") << true << "Version 2.2.0 has been downloaded and is ready to install."
                                    << "Install now";
    }

    void updateNotice() {
        QFETCH(bool, downloaded);
        QFETCH(QString, message);
        QFETCH(QString, action);
        int actions = 0;
        int dismissals = 0;
        // The notice is built in the opposite state and then switched, so the texts compared below
        // come from the update and not from the constructor. The "downloaded" row, for example,
        // starts as "Get it" and has to end as "Install now".
        QvUpdateNotice notice(
            !downloaded, "2.2.0", [&] { ++actions; }, [&] { ++dismissals; });
        notice.setDownloaded(downloaded); // in place
        QCOMPARE(notice.message(), message);
        auto* button = notice.findChild<QPushButton*>(QStringLiteral("update-action"));
        auto* close = notice.findChild<QToolButton*>(QStringLiteral("update-dismiss"));
        QVERIFY(button && close);
        QCOMPARE(button->text(), action);
        QCOMPARE(close->toolTip(), QString("Not now"));
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(close, Qt::LeftButton);
        QCOMPARE(actions, 1);
        QCOMPARE(dismissals, 1);
    }

    void consentNotice() {
        QList<bool> changes;
        QvConsentNotice notice(
            false, [&](bool agreed) { changes << agreed; }, "The patient has been told the above and agrees to it");
        QCOMPARE(notice.objectName(), QString("consent-notice"));
        // heightForWidth() is -1 for a widget whose height does not depend on its width, and then
        // the size hint's height is used.
        notice.resize(480, notice.heightForWidth(480) > 0 ? notice.heightForWidth(480) : notice.sizeHint().height());
        // Each call grabs the notice afresh, so the same lambda can be used after every change.
        // Half way down the left edge the pixel lies on the straight side, away from the corners.
        const auto border = [&] { return grabbed(notice).pixelColor(0, notice.height() / 2); };
        QVERIFY2(!isRed(border()), qPrintable(border().name(QColor::HexArgb)));

        notice.setErrorText(QString("Tick the box once the patient agrees."));
        QCOMPARE(border().rgb(), qvColour(Colour::Red).rgb());
        // The notice itself is not shown, so isVisible() would be false for any label;
        // isVisibleTo() asks whether the label would show with it. last() relies on the error's
        // label coming last among the notice's labels.
        QVERIFY(notice.findChildren<QLabel*>().last()->isVisibleTo(&notice));
        notice.setErrorText(std::nullopt);
        QVERIFY(!isRed(border()));

        auto* tick = notice.findChild<QCheckBox*>(QStringLiteral("consent-tick"));
        QVERIFY(tick != nullptr);
        QTest::mouseClick(tick, Qt::LeftButton);
        QTest::mouseClick(tick, Qt::LeftButton);
        QCOMPARE(changes, (QList<bool>{true, false}));
        notice.setAgreed(true); // the owner's value: no call back
        QCOMPARE(changes.size(), 2);
        QVERIFY(notice.agreed());

        // The label ticks the box as the box's own text would.
        QTest::mouseClick(notice.findChild<QWidget*>("consent-tick-label"), Qt::LeftButton);
        // The box was ticked by setAgreed, so this click unticks it. The third entry shows that
        // the label goes the way of a user's click, which reports, and not that of setAgreed,
        // which does not.
        QCOMPARE(changes.size(), 3);
        QVERIFY(!notice.agreed());

        const QStringList points = QvConsentNotice::points();
        QCOMPARE(points.size(), 5);
        QVERIFY(points[4].startsWith(
            QStringLiteral("Complaints go to the clinic, or to Vostrel\u2019s Grievance Officer at ") +
            QString::fromUtf8(qv::kGrievanceEmail)));
    }

    void consentNoticeFitsANarrowWindow_data() {
        QTest::addColumn<QSize>("window");
        QTest::newRow("phone") << QSize(360, 1000);
        QTest::newRow("desk") << QSize(1280, 800);
    }

    void consentNoticeFitsANarrowWindow() {
        QFETCH(QSize, window);
        QWidget page;
        auto* layout = new QVBoxLayout(&page);
        layout->setContentsMargins(16, 16, 16, 16);
        // The raw pointers are not leaked: the layout belongs to the page, and adding the notice
        // to it makes the page its parent. The null callback is enough because nothing is clicked
        // here.
        auto* notice = new QvConsentNotice(false, nullptr, "The patient has been told the above and agrees to it",
                                           QString("Tell the patient the above and tick the box."));
        layout->addWidget(notice);
        layout->addStretch(1);
        page.resize(window);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // A layout that needs more than the window's width would push the window wider, and the
        // width comparisons below would then measure another size than the row asks for.
        QVERIFY2(layout->minimumSize().width() <= window.width(),
                 qPrintable(QString::number(layout->minimumSize().width())));
        QTRY_COMPARE(page.width(), window.width());
        // The margins take 16 on each side, so the notice is 328 wide in the phone's window and
        // 1248 in the desk's.
        QCOMPARE(notice->width(), window.width() - 32);
        auto* label = notice->findChild<QvClampedText*>("consent-tick-label");
        QVERIFY(label != nullptr);
        QVERIFY(label->geometry().right() < notice->width());
        if (window.width() < 600)
            QVERIFY2(label->shownText().contains('\n'), qPrintable(label->shownText())); // wrapped
        // Each line break stands where a space was, so putting the spaces back has to give the
        // full text. A shortened or dropped word would show up here.
        QCOMPARE(label->shownText().split('\n').join(' '), label->text());
        // Every point is given the height its lines need, and no line's ink touches its edges.
        const QList<QvClampedText*> shown = notice->findChildren<QvClampedText*>("consent-point");
        QCOMPARE(shown.size(), 5);
        for (QvClampedText* point : shown) {
            // A point squeezed by the layout would be lower than its lines need and cut off the
            // last one.
            QCOMPARE(point->height(), point->heightForWidth(point->width()));
            const QImage image = grabbed(*point);
            for (int y : {0, image.height() - 1})
                for (int x = 0; x < image.width(); ++x)
                    QVERIFY2(image.pixelColor(x, y).lightness() > 200,
                             qPrintable(QStringLiteral("ink at %1,%2 of %3").arg(x).arg(y).arg(point->text())));
        }
    }
};

// Widgets need the QApplication that QTEST_MAIN creates. The .moc include has to follow the class,
// because a Q_OBJECT class defined in a .cpp gets its meta-object code from there.
QTEST_MAIN(TestBrand)
#include "test_brand.moc"
