// The kit's small components: what they show, their colours, and what a click reports.

#include "ui/basic_components.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include <cmath>

using namespace qv::ui;

namespace {

// The colour most pixels of the image have, ignoring the given colour.
QColor mostCommon(const QImage& image, const QColor& ignore) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != ignore)
                ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int bestCount = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > bestCount)
            best = it.key(), bestCount = it.value();
    return QColor::fromRgba(best);
}

// A see-through colour blended over white, as a top-level grab draws it.
QColor overWhite(quint32 argb) {
    const double alpha = qAlpha(argb) / 255.0;
    const auto mix = [&](int channel) { return qRound(channel * alpha + 255 * (1 - alpha)); };
    return QColor(mix(qRed(argb)), mix(qGreen(argb)), mix(qBlue(argb)));
}

bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

} // namespace

class TestBasicComponents : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qvInstallTheme(*qApp); }

    void badge_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<uint>("foreground");
        QTest::addColumn<uint>("background");
        QTest::newRow("signed") << "SIGNED" << QString() << "Signed" << 0xFF157F4Fu << 0xFFE6F6ECu;
        QTest::newRow("unknown word") << "NO_SHOW" << QString() << "No show" << 0xFF5A6478u << 0xFFE5E8EFu;
        QTest::newRow("own label") << "OVERDUE"
                                   << "3 days late"
                                   << "3 days late" << 0xFF9A6206u << 0xFFFDF3E0u;
    }

    void badge() {
        QFETCH(QString, status);
        QFETCH(QString, label);
        QFETCH(QString, shown);
        QFETCH(uint, foreground);
        QFETCH(uint, background);
        QvBadge badge(status, label.isNull() ? std::nullopt : std::optional<QString>(label));
        QCOMPARE(badge.shownLabel(), shown);
        QCOMPARE(badge.foreground().rgba(), foreground);
        badge.resize(badge.sizeHint());
        const QImage image = badge.grab().toImage();
        QCOMPARE(image.pixelColor(image.width() / 2, 2).rgba(), background);
        // Updated in place.
        badge.setStatus("CANCELLED");
        badge.setLabel(std::nullopt);
        QCOMPARE(badge.shownLabel(), QString("Cancelled"));
        // Sized for its label, the pill draws all of it: the tall "d" closing "Cancelled"
        // reaches the pill's right inset (an ellipsis in its place has no ascender).
        badge.resize(badge.sizeHint());
        const QImage redrawn = badge.grab().toImage();
        int rightmostInk = 0;
        for (int x = 0; x < redrawn.width(); ++x)
            for (int y = 0; y < redrawn.height() * 2 / 5; ++y)
                if (redrawn.pixelColor(x, y).red() > 0xC0 - 0x30 && redrawn.pixelColor(x, y).green() < 0x80)
                    rightmostInk = x;
        QVERIFY2(rightmostInk >= redrawn.width() - 12 - 3, qPrintable(QString::number(rightmostInk)));
    }

    void sectionHeadIsInCapitals() {
        QvSectionHead head("History · 3 visits", new QPushButton("Full screen"));
        QCOMPARE(head.shownTitle(), QString("HISTORY · 3 VISITS"));
        head.setTitle("flags");
        QCOMPARE(head.shownTitle(), QString("FLAGS"));
    }

    void cardDrawsItsBorderAndFill() {
        auto* inside = new QLabel("Nothing here yet.");
        QvCard card(inside, QMargins(16, 16, 16, 16), qvColour(Colour::PaleAmber));
        card.resize(240, 80);
        QCOMPARE(card.child(), inside);
        QCOMPARE(inside->parentWidget(), &card);
        const QImage image = card.grab().toImage();
        QCOMPARE(image.pixelColor(120, 6), qvColour(Colour::PaleAmber));
        // The 1-px hairline at the left edge, blended once over the white page behind it.
        QVERIFY2(near(image.pixelColor(0, 40), overWhite(qvArgb(Colour::Hairline))),
                 qPrintable(image.pixelColor(0, 40).name()));
        QCOMPARE(image.pixelColor(1, 40), qvColour(Colour::PaleAmber));
        card.setColour(std::nullopt);
        QCOMPARE(card.grab().toImage().pixelColor(120, 6), QColor(Qt::white));
    }

    void token() {
        QvToken token(7, true);
        QCOMPARE(token.size(), QSize(48, 48));
        QCOMPARE(mostCommon(token.grab().toImage(), QColor(Qt::transparent)), qvColour(Colour::Primary));
        token.setHighlighted(false);
        token.setNumber(12);
        QCOMPARE(token.accessibleName(), QString("12"));
        QCOMPARE(mostCommon(token.grab().toImage(), QColor(Qt::transparent)), qvColour(Colour::LightGrey));
    }

    void revealPassword() {
        QList<bool> reported;
        QvRevealPassword button(false, [&](bool revealed) { reported << revealed; });
        QCOMPARE(button.toolTip(), QString("Show password"));
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(reported, QList<bool>{true});
        // The owner decides: until it sets the state, a click reports the same wish again.
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(reported, (QList<bool>{true, true}));
        button.setRevealed(true);
        QCOMPARE(button.toolTip(), QString("Hide password"));
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(reported.last(), false);
        QVERIFY(!button.icon().isNull());
    }

    void flags_data() {
        QTest::addColumn<bool>("severe");
        QTest::addColumn<uint>("foreground");
        QTest::addColumn<uint>("background");
        QTest::newRow("severe") << true << 0xFFC02718u << 0xFFFDECEAu;
        QTest::newRow("not severe") << false << 0xFF9A6206u << 0xFFFDF3E0u;
    }

    void flags() {
        QFETCH(bool, severe);
        QFETCH(uint, foreground);
        QFETCH(uint, background);
        QvFlag flag("Allergic to penicillin", !severe);
        flag.setSevere(severe);
        flag.resize(320, flag.sizeHint().height());
        QCOMPARE(flag.foreground().rgba(), foreground);
        const QImage strip = flag.grab().toImage();
        QCOMPARE(strip.pixelColor(strip.width() - 4, 4).rgba(), background);
        // 8 below the strip show the page.
        QCOMPARE(strip.pixelColor(strip.width() / 2, strip.height() - 3), QColor(Qt::white));

        QvFlagChip chip("Diabetic", !severe);
        chip.setSevere(severe);
        chip.resize(chip.sizeHint());
        QCOMPARE(chip.foreground().rgba(), foreground);
        const QImage pill = chip.grab().toImage();
        QCOMPARE(pill.pixelColor(pill.width() / 2, 1).rgba(), background);
    }

    void notice() {
        QvNotice notice("Only a super admin can add staff.");
        QCOMPARE(notice.message(), QString("Only a super admin can add staff."));
        notice.setMessage("Saved.");
        QCOMPARE(notice.message(), QString("Saved."));
        QCOMPARE(notice.layout()->contentsMargins(), QMargins(17, 17, 17, 17));
    }

    void elidedLabel() {
        QvElidedLabel label("Dr. Asha Rao, consultant physician");
        label.resize(60, label.sizeHint().height());
        QVERIFY(label.shownText().endsWith(QChar(0x2026)));
        QVERIFY(label.shownText().size() < label.text().size());
        label.resize(label.sizeHint());
        QCOMPARE(label.shownText(), label.text());
    }
};

QTEST_MAIN(TestBasicComponents)
#include "test_basic_components.moc"
