// The kit's small components: what they show, their colours, and what a click reports.

#include "support/pictures.h"
#include "ui/basic_components.h"
#include "ui/filter_bar.h"
#include "ui/flow_layout.h"
#include "ui/text_format.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <QtTest>

#include <cmath>

using namespace qv::ui;

namespace {

// The colour most pixels of the image have, ignoring the given colour.
QColor mostCommon(const QImage& image, const QColor& ignore) {
    // Pixels are counted by their exact 32-bit value, so antialiased edge shades each get small
    // counts of their own and a flat fill wins. On a tie the winner depends on the hash's order,
    // so callers should expect one clearly dominant colour.
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != ignore)
                ++counts[image.pixel(x, y)];
    // With no pixel left to count, best stays 0 and the result is a fully transparent black, which
    // no opaque theme colour equals.
    QRgb best = 0;
    int bestCount = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > bestCount)
            best = it.key(), bestCount = it.value();
    return QColor::fromRgba(best);
}

// A see-through colour blended over white, as a top-level grab draws it.
QColor overWhite(quint32 argb) {
    // Plain source-over on a 255 backdrop: a black channel at alpha 0x80 gives 0 * 0.502 + 255 *
    // 0.498 = 127. The result is opaque, since the three-argument QColor sets alpha to 255.
    const double alpha = qAlpha(argb) / 255.0;
    const auto mix = [&](int channel) { return qRound(channel * alpha + 255 * (1 - alpha)); };
    return QColor(mix(qRed(argb)), mix(qGreen(argb)), mix(qBlue(argb)));
}

// The first and last column of the rows [top, bottom) holding a dark pixel; (-1, -1) for none.
std::pair<int, int> inkColumns(const QImage& image, int top, int bottom) {
    // Columns are scanned from left to right, so the first hit fixes first and each later hit
    // moves last. The caller must keep top and bottom inside the image; bottom itself is not read.
    int first = -1;
    int last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = top; y < bottom; ++y)
            if (image.pixelColor(x, y).alpha() > 128 && image.pixelColor(x, y).lightness() < 128) {
                if (first < 0)
                    first = x;
                last = x;
                // One dark pixel settles the column, so the rest of its rows need no look.
                break;
            }
    return {first, last};
}

// Allows 2 steps per channel for rounding in the blend, and ignores alpha. A red of 200 matches
// 198 to 202.
bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

// Two-word names in the nine scripts of India and in Latin letters (one of them wide), and
// whether each avatar (the person chip's, the patient list's, the users list's) shows both
// initials ('w'), the first alone ('f'), or either as its font measures ('?').
struct AvatarName {
    const char* script;
    const char* name;
    // One letter for each entry of kAvatarSizes, in that order;
    // avatarInitialsFitTheirCircle_data() indexes both with the same number, so a string shorter
    // than three letters would be read past its text.
    const char* shows;
};
constexpr AvatarName kAvatarNames[] = {
    {"Latin", "Kavya Nair", "www"},  {"Latin wide", "Mohammed Wasim", "www"}, {"Devanagari", "अनीता शर्मा", "www"},
    {"Bengali", "সুমিতা বসু", "www"},  {"Gurmukhi", "ਹਰਪ੍ਰੀਤ ਸਿੰਘ", "www"},       {"Gujarati", "ભાવિકા પટેલ", "www"},
    {"Odia", "ସୁଶ୍ରୀ ମହାନ୍ତି", "www"},   {"Tamil", "கொண்டல் ராஜ்", "fff"},           {"Telugu", "శ్రీనివాస్ రెడ్డి", "www"},
    {"Kannada", "ಕೃಷ್ಣ ಮೂರ್ತಿ", "??w"}, {"Malayalam", "ഗോപിക മേനോൻ", "fff"},
};

// The round avatars the screens draw: circle, initials size and weight.
struct AvatarSize {
    const char* name;
    int diameter;
    int pixelSize;
    int weight;
};
// The order is tied to the letters in AvatarName::shows: reordering or adding sizes here means
// changing each of those strings and the loops that count to 3.
constexpr AvatarSize kAvatarSizes[] = {{"chip", 26, 10, 700}, {"patient list", 32, 12, 600}, {"users", 40, 14, 600}};

// The initials drawn in black on a clear square with the circle in its middle, a margin of 8
// round it where ink outside the circle would show.
QImage avatarInk(const QString& initials, const QFont& font, int diameter, QRectF* circle) {
    // A diameter of 26 gives a 42 by 42 image with the circle from 8 to 34 and its middle at (21,
    // 21).
    QImage image(diameter + 16, diameter + 16, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels. The fit test takes any pixel with alpha as ink, so the
    // square must be cleared first.
    image.fill(Qt::transparent);
    *circle = QRectF(8, 8, diameter, diameter);
    QPainter painter(&image);
    painter.setPen(Qt::black);
    // The drawing gets the avatar's own font and the full initials, not a result of
    // qvAvatarInitials(), so the image shows whatever fitting the drawing function does by itself.
    qvDrawAvatarInitials(painter, *circle, initials, font);
    return image;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row. The tests share no members,
// so each builds its own widgets and can be run alone.
class TestBasicComponents : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test. The colours and fonts compared below come from the theme,
    // so it has to be installed before any widget is built.
    void initTestCase() { qvInstallTheme(*qApp); }

    void badge_data() {
        // The columns must match what badge() fetches, in name and type, and each row must stream
        // its values in this order. The colours carry a u suffix because the column type is uint.
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<uint>("foreground");
        QTest::addColumn<uint>("background");
        // Colours are written as 0xAARRGGBB, so the leading FF means opaque. The null QString
        // stands for "no own label".
        QTest::newRow("signed") << "SIGNED" << QString() << "Signed" << 0xFF157F4Fu << 0xFFE6F6ECu;
        QTest::newRow("unknown word") << "NO_SHOW" << QString() << "No show" << 0xFF5A6478u << 0xFFE5E8EFu;
        // An own label replaces the words only; the colours expected here are still those of the
        // status.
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
        // The test is for null, not for empty: an empty but non-null string would be passed on as
        // a real label.
        QvBadge badge(status, label.isNull() ? std::nullopt : std::optional<QString>(label));
        QCOMPARE(badge.shownLabel(), shown);
        QCOMPARE(badge.foreground().rgba(), foreground);
        // The badge is never shown, so no layout sizes it. It takes its hint before the grab, or
        // the sampled pixel would lie on a widget of arbitrary size.
        badge.resize(badge.sizeHint());
        const QImage image = badge.grab().toImage();
        // Row 2 in the middle lies above the letters, so it samples the fill and not the text.
        QCOMPARE(image.pixelColor(image.width() / 2, 2).rgba(), background);
        // Updated in place.
        badge.setStatus("CANCELLED");
        // Without an own label the text follows the status again, which the next check reads back.
        badge.setLabel(std::nullopt);
        QCOMPARE(badge.shownLabel(), QString("Cancelled"));
        // Sized for its label, the pill draws all of it: the tall "d" closing "Cancelled"
        // reaches the pill's right inset (an ellipsis in its place has no ascender).
        badge.resize(badge.sizeHint());
        // Only the top two fifths are searched, where an ascender has ink and an ellipsis on the
        // baseline has none. Ink means red above 0x90 with green below 0x80, which picks the
        // reddish letters from the pale fill.
        const QImage redrawn = badge.grab().toImage();
        int rightmostInk = 0;
        for (int x = 0; x < redrawn.width(); ++x)
            for (int y = 0; y < redrawn.height() * 2 / 5; ++y)
                if (redrawn.pixelColor(x, y).red() > 0xC0 - 0x30 && redrawn.pixelColor(x, y).green() < 0x80)
                    rightmostInk = x;
        // The 12 is the inset and the 3 a tolerance for the letter's own side space and soft edge.
        // In a pill 80 wide, ink must reach at least column 65.
        QVERIFY2(rightmostInk >= redrawn.width() - 12 - 3, qPrintable(QString::number(rightmostInk)));
    }

    void sectionHeadIsInCapitals() {
        QvSectionHead head("History · 3 visits", new QPushButton("Full screen"));
        QCOMPARE(head.shownTitle(), QString("HISTORY · 3 VISITS"));
        // The setter has to apply the same capitals as the constructor, so the new title is given
        // in small letters.
        head.setTitle("flags");
        QCOMPARE(head.shownTitle(), QString("FLAGS"));
    }

    void cardDrawsItsBorderAndFill() {
        // Created on the heap because the card becomes its parent, as checked below, and a Qt
        // parent deletes its children.
        auto* inside = new QLabel("Nothing here yet.");
        QvCard card(inside, QMargins(16, 16, 16, 16), qvColour(Colour::PaleAmber));
        card.resize(240, 80);
        QCOMPARE(card.child(), inside);
        QCOMPARE(inside->parentWidget(), &card);
        const QImage image = card.grab().toImage();
        // Row 6 lies inside the top margin of 16, so neither the label nor the border can touch
        // the sampled pixel.
        QCOMPARE(image.pixelColor(120, 6), qvColour(Colour::PaleAmber));
        // The 1-px hairline at the left edge, blended once over the white page behind it.
        QVERIFY2(near(image.pixelColor(0, 40), overWhite(qvArgb(Colour::Hairline))),
                 qPrintable(image.pixelColor(0, 40).name()));
        // Column 1 is already pure fill, which proves the border one pixel wide and not blurred
        // over two.
        QCOMPARE(image.pixelColor(1, 40), qvColour(Colour::PaleAmber));
        // Taking the colour away brings back white, in the same card.
        card.setColour(std::nullopt);
        QCOMPARE(card.grab().toImage().pixelColor(120, 6), QColor(Qt::white));
    }

    void token() {
        QvToken token(7, true);
        QCOMPARE(token.size(), QSize(48, 48));
        // The fill covers more pixels than the number or the soft edges do, so the most common
        // colour is the token's background. Transparent pixels are left out so that an empty
        // surround could not win.
        QCOMPARE(mostCommon(token.grab().toImage(), QColor(Qt::transparent)), qvColour(Colour::Primary));
        token.setHighlighted(false);
        token.setNumber(12);
        // The accessible name has to follow setNumber(), or a screen reader would go on reading 7.
        QCOMPARE(token.accessibleName(), QString("12"));
        QCOMPARE(mostCommon(token.grab().toImage(), QColor(Qt::transparent)), qvColour(Colour::LightGrey));
    }

    void revealPassword() {
        QList<bool> reported;
        // The callback only records the wish and deliberately does not call setRevealed(), so the
        // test can see whether the button changes state by itself.
        QvRevealPassword button(false, [&](bool revealed) { reported << revealed; });
        QCOMPARE(button.toolTip(), QString("Show password"));
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(reported, QList<bool>{true});
        // The owner decides: until it sets the state, a click reports the same wish again.
        QTest::mouseClick(&button, Qt::LeftButton);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(reported, (QList<bool>{true, true}));
        button.setRevealed(true);
        QCOMPARE(button.toolTip(), QString("Hide password"));
        QTest::mouseClick(&button, Qt::LeftButton);
        // The button reports the opposite of its current state: true while hidden, false once
        // setRevealed(true) has been called.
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
        // Built with the opposite severity, so the colours below are right only if setSevere()
        // updates a flag that already exists.
        QvFlag flag("Allergic to penicillin", !severe);
        flag.setSevere(severe);
        flag.resize(320, flag.sizeHint().height());
        QCOMPARE(flag.foreground().rgba(), foreground);
        const QImage strip = flag.grab().toImage();
        // Sampled 4 in from the right edge and 4 down, where the short text does not reach at a
        // width of 320.
        QCOMPARE(strip.pixelColor(strip.width() - 4, 4).rgba(), background);
        // 8 below the strip show the page.
        QCOMPARE(strip.pixelColor(strip.width() / 2, strip.height() - 3), QColor(Qt::white));

        // The chip goes through the same change of severity and must end with the same pair of
        // colours as the strip.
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

    // A flag chip is never cut: narrower than its label it wraps the label onto further lines,
    // and a flow of chips gives it the height it needs.
    void aFlagChipWrapsInsteadOfCutting() {
        const QString label = QStringLiteral("Penicillin allergy — anaphylaxis in 2019");
        QWidget row;
        // Given the row as parent, the flow becomes its layout, and widgets added to it become the
        // row's children and go with it.
        auto* flow = new QvFlowLayout(4, 4, &row);
        flow->setContentsMargins(0, 0, 0, 0);
        auto* chip = new QvFlagChip(label, true);
        auto* other = new QvFlagChip(QStringLiteral("Sulfa drugs"), false);
        flow->addWidget(chip);
        flow->addWidget(other);
        // Taken before the row is laid out, as the measure of an unwrapped chip.
        const int oneLine = chip->sizeHint().height();
        // The first width holds the label on one line; the narrower two are meant to force
        // wrapping. The branch below compares with the chip's own hint instead of trusting fixed
        // numbers, as text widths depend on the font.
        for (int width : {1000, 160, 90}) {
            // The row is given just the height the flow asks for, so an answer that is too small
            // shows up as a chip reaching below the row.
            row.resize(width, flow->heightForWidth(width));
            row.show();
            QCoreApplication::processEvents();
            QCOMPARE(chip->text(), label);
            // A chip may stick out only when it is already at its minimum width and can get no
            // narrower. QRect::right() is the last column inside, hence the strict comparison.
            QVERIFY(chip->geometry().right() < width || chip->width() <= chip->minimumSizeHint().width());
            if (width < chip->sizeHint().width())
                QVERIFY2(chip->height() > oneLine, qPrintable(QString::number(width)));
            else
                QCOMPARE(chip->height(), oneLine);
            // Every chip lies inside the row's height.
            QVERIFY(other->geometry().bottom() < row.height() + 1);
            // Checks the labels inside the chip too: a chip of the right height could still hold a
            // label too low for its wrapped text.
            for (QLabel* text : chip->findChildren<QLabel*>())
                if (!text->text().isEmpty())
                    QVERIFY(text->height() >= text->heightForWidth(text->width()));
        }
    }

    void elidedLabel() {
        QvElidedLabel label("Dr. Asha Rao, consultant physician");
        label.resize(60, label.sizeHint().height());
        // 0x2026 is the ellipsis character. text() must still return the whole string, which the
        // next line relies on for its comparison.
        QVERIFY(label.shownText().endsWith(QChar(0x2026)));
        QVERIFY(label.shownText().size() < label.text().size());
        // The hint has to come from the full text, not from the shortened one; otherwise a label
        // once cut could not ask for enough room to show everything again.
        label.resize(label.sizeHint());
        QCOMPARE(label.shownText(), label.text());
    }

    void statShrinksAWideValueAsAWhole() {
        QvStat stat("1,23,45,678", "Awaiting billing");
        const int natural = stat.sizeHint().width();
        stat.resize(natural, stat.sizeHint().height());
        QCOMPARE(stat.valueScale(), 1.0);
        // The figure stands in the upper half and the caption below it, so stopping at half the
        // height keeps the caption's ink out of the measurement.
        const auto [fullFirst, fullLast] = inkColumns(stat.grab().toImage(), 0, stat.height() / 2);
        const int fullInkWidth = fullLast - fullFirst;

        stat.resize(natural / 2, stat.sizeHint().height());
        // At half the natural width the scale must fall to about a half; 0.6 leaves room for space
        // that does not shrink with the text.
        QVERIFY(stat.valueScale() < 0.6);
        const QImage narrow = stat.grab().toImage();
        // One line, nothing cut: the figure's ink ends inside the column, and it is about
        // half as wide as drawn at full size (the whole text shrank, not a part of it).
        const auto [first, last] = inkColumns(narrow, 0, stat.height() / 2);
        QVERIFY2(first >= 0 && last < narrow.width() - 1, qPrintable(QString::number(last)));
        // With full ink from column 0 to 179 the expected width is 179 / 2 = 89, and 85 to 93
        // pass. A figure cut off at full size would fill nearly the whole column, but one
        // shortened further would fall below the range.
        QVERIFY2(std::abs((last - first) - fullInkWidth / 2) <= 4,
                 qPrintable(QStringLiteral("%1 of %2").arg(last - first).arg(fullInkWidth)));
        // Scaling the figure must not change the height the stat asks for, or neighbouring stats
        // would stop lining up.
        QCOMPARE(stat.height(), stat.sizeHint().height());
        // A short value fits at full size, so setValue() has to work out the scale again without
        // waiting for a resize.
        stat.setValue("7");
        QCOMPARE(stat.valueScale(), 1.0);
        QCOMPARE(stat.label(), QString("Awaiting billing"));
    }

    void aSqueezedStatKeepsItsCaption() {
        // A column given less height than it asks for, as a page placed by hand may be.
        QWidget host;
        auto* column = new QWidget(&host);
        auto* layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* stat = new QvStat("12", "In the queue");
        auto* below = new QWidget;
        // The fixed height makes the stat the only widget that can give way, so the whole shortage
        // lands on it.
        below->setFixedHeight(40);
        layout->addWidget(stat);
        layout->addWidget(below);
        const int full = stat->sizeHint().height();
        // 18 less than both need: if the stat asks for 60, the column gets 82 and leaves it 42.
        // The host has no layout, so this geometry stays as set.
        column->setGeometry(0, 0, 200, full + 40 - 18);
        host.resize(200, full + 40);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The layout hands out the new sizes through events, so the test polls until the stat has
        // shrunk before it measures anything.
        QTRY_VERIFY(stat->height() < full);
        auto* caption = stat->findChild<QvElidedLabel*>();
        // The caption keeps its full height and the figure pays for the shortage; the scale below
        // 1 that follows is due to height alone, since 200 is wide enough for "12".
        QCOMPARE(caption->height(), caption->sizeHint().height());
        QVERIFY2(caption->geometry().bottom() < stat->height(),
                 qPrintable(QStringLiteral("%1 in %2").arg(caption->geometry().bottom()).arg(stat->height())));
        QVERIFY(stat->valueScale() < 1.0);
        // The shrunk figure's ink stays above the caption.
        const QImage image = stat->grab().toImage();
        int lowestInk = -1;
        for (int y = 0; y < caption->y(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > 128 && image.pixelColor(x, y).lightness() < 128)
                    lowestInk = y;
        // Fails when no ink was found (-1), so a figure that vanished cannot pass as one that
        // fits.
        QVERIFY(lowestInk > 0);
        // At its full height the caption sits 2 under the figure's line.
        column->setGeometry(0, 0, 200, full + 40);
        QTRY_COMPARE(stat->height(), full);
        QCOMPARE(stat->valueScale(), 1.0);
        // QRect::bottom() is y + height - 1, so full - 1 means the caption ends on the stat's last
        // row.
        QCOMPARE(caption->geometry().bottom(), full - 1);
    }

    void personChip_data() {
        QTest::addColumn<bool>("tappable");
        QTest::newRow("with onTap") << true;
        QTest::newRow("without onTap") << false;
    }

    void personChip() {
        QFETCH(bool, tappable);
        int taps = 0;
        // The lambda is wrapped in std::function so that both branches of the choice have a common
        // type; nullptr then becomes an empty function, meaning the chip has no tap.
        QvPersonChip chip("Dr. Asha Rao", QString("Consultant physician"),
                          tappable ? std::function<void()>([&] { ++taps; }) : nullptr);
        chip.resize(chip.sizeHint());
        // The title "Dr." is left out of the initials, so they come from the first name and the
        // surname.
        QCOMPARE(chip.initials(), QString("AR"));
        // The sum is 174 and caps the chip however long the name is; 26 is the chip's circle from
        // kAvatarSizes.
        QVERIFY(chip.width() <= 8 + 26 + 8 + 116 + 16);
        const QImage image = chip.grab().toImage();
        // Drawn as a pill either way: white inside, the faint outline at its left end.
        QCOMPARE(image.pixelColor(chip.width() - 20, 3), QColor(Qt::white));
        QVERIFY(image.pixelColor(0, chip.height() / 2) != QColor(Qt::white));
        QTest::mouseClick(&chip, Qt::LeftButton);
        // The click is sent in both cases, so the row without a callback also proves that a click
        // on such a chip does no harm.
        QCOMPARE(taps, tappable ? 1 : 0);
    }

    // Every avatar keeps its initials' ink inside its circle, at its own size or the legible
    // one, never smaller: both initials where they fit, else the first alone.
    void avatarInitialsFitTheirCircle_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("diameter");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<int>("weight");
        QTest::addColumn<QChar>("shows");
        // Eleven names at three sizes make 33 rows, named like "Tamil, chip"; the one added after
        // the loop makes 34.
        for (const AvatarName& person : kAvatarNames)
            for (int i = 0; i < 3; ++i) {
                const AvatarSize& size = kAvatarSizes[i];
                QTest::addRow("%s, %s", person.script, size.name)
                    << QString::fromUtf8(person.name) << size.diameter << size.pixelSize << size.weight
                    << QChar::fromLatin1(person.shows[i]);
            }
        // The font asked for here is smaller than the legible size, so the fitted one must be
        // raised to it and both initials must still fit.
        QTest::newRow("a font under the legible size") << "Kavya Nair" << 26 << 8 << 700 << QChar('w');
    }
    void avatarInitialsFitTheirCircle() {
        QFETCH(QString, name);
        QFETCH(int, diameter);
        QFETCH(int, pixelSize);
        QFETCH(int, weight);
        QFETCH(QChar, shows);
        const QString initials = qvInitials(name);
        QFont font = qvSizedFont(TextStyle::BodySmall, pixelSize, weight);
        const QvAvatarInitials shown = qvAvatarInitials(initials, font, diameter);
        QVERIFY(shown.font.pixelSize() >= std::max(pixelSize, kQvLegibleInitialsSize));
        // Takes the first whole grapheme, not the first QChar: in the Indian scripts a letter and
        // its vowel signs are several code units but one visible character, and left(1) would tear
        // them apart.
        const QString first =
            initials.left(QTextBoundaryFinder(QTextBoundaryFinder::Grapheme, initials).toNextBoundary());
        if (shows == 'w')
            QCOMPARE(shown.text, initials);
        else if (shows == 'f')
            QCOMPARE(shown.text, first);
        else
            QVERIFY(shown.text == initials || shown.text == first);
        // Only the first initial alone ever gives up the avatar's weight.
        if (shown.text == initials)
            QCOMPARE(shown.font.weight(), font.weight());

        QRectF circle;
        const QImage ink = avatarInk(initials, font, diameter, &circle);
        int inked = 0;
        for (int y = 0; y < ink.height(); ++y)
            for (int x = 0; x < ink.width(); ++x) {
                // Any alpha above 0 counts as ink, so even the faintest antialiased edge has to
                // stay inside the circle.
                if (qAlpha(ink.pixel(x, y)) == 0)
                    continue;
                ++inked;
                // Measured from the pixel's middle. For a diameter of 26, pixel (21, 8) is 12.51
                // from the centre and passes the limit of 13, while pixel (21, 7) is 13.51 away
                // and fails.
                const double distance = QLineF(circle.center(), QPointF(x + 0.5, y + 0.5)).length();
                QVERIFY2(distance <= diameter / 2.0,
                         qPrintable(QStringLiteral("ink at %1,%2, %3 from the middle").arg(x).arg(y).arg(distance)));
            }
        // Without this, an avatar that draws nothing at all would pass the loop above.
        QVERIFY(inked > 0);
    }

    // A sheet of the avatars of every script at every size, on their own grey, for a person
    // to look at: each also four times as large.
    void avatarSheet() {
        // Has to be larger than the biggest circle: one of 40 gets 4 of space on each side, the
        // chip's 26 gets 11.
        const int cell = 48;
        QImage sheet(cell * 3, cell * int(std::size(kAvatarNames)), QImage::Format_ARGB32_Premultiplied);
        sheet.fill(Qt::white);
        QPainter painter(&sheet);
        painter.setRenderHint(QPainter::Antialiasing);
        for (int row = 0; row < int(std::size(kAvatarNames)); ++row)
            for (int column = 0; column < 3; ++column) {
                const AvatarSize& size = kAvatarSizes[column];
                const QRectF circle(column * cell + (cell - size.diameter) / 2.0,
                                    row * cell + (cell - size.diameter) / 2.0, size.diameter, size.diameter);
                // The circle is filled without an outline, which would make it look larger than
                // the area the initials must fit. The pen is then set again for the text.
                painter.setPen(Qt::NoPen);
                painter.setBrush(qvColour(Colour::LightGrey));
                painter.drawEllipse(circle);
                painter.setPen(qvColour(Colour::Ink));
                qvDrawAvatarInitials(painter, circle, qvInitials(QString::fromUtf8(kAvatarNames[row].name)),
                                     qvSizedFont(TextStyle::BodySmall, size.pixelSize, size.weight));
            }
        // The painter has to let go of the sheet before it is saved and scaled.
        painter.end();
        const QDir folder(qv::test::picturesFolder());
        QVERIFY(sheet.save(folder.filePath("avatars.png")));
        // scaled() uses the fast transformation by default, so each pixel becomes a sharp 4 by 4
        // block and single ink pixels can be judged by eye.
        QVERIFY(sheet.scaled(sheet.size() * 4).save(folder.filePath("avatars-x4.png")));
    }

    void pageHead_data() {
        QTest::addColumn<bool>("withBack");
        QTest::addColumn<bool>("withActions");
        QTest::newRow("plain") << false << false;
        QTest::newRow("back") << true << false;
        QTest::newRow("actions") << false << true;
        QTest::newRow("both") << true << true;
    }

    void pageHead() {
        QFETCH(bool, withBack);
        QFETCH(bool, withActions);
        int backs = 0;
        QList<QWidget*> actions;
        if (withActions)
            actions = {new QPushButton("Print"), new QPushButton("Edit")};
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // An empty callback means no back button and an empty list no actions; the test runs all
        // four combinations because each moves a different edge of the title.
        auto* head = new QvPageHead("Asha Rao", QString("Token 7"), nullptr, actions,
                                    withBack ? std::function<void()>([&] { ++backs; }) : nullptr);
        layout->addWidget(head);
        // The stretch takes the spare height, so the head is not pulled taller than it wants.
        layout->addStretch(1);
        window.resize(900, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!head->compact());

        auto* title = head->findChild<QvElidedLabel*>();
        QVERIFY(title != nullptr);
        // Mapped into the head's coordinates because the title may sit in a nested widget, where
        // its own x says nothing about the head's insets.
        const QRect titleBox(title->mapTo(head, QPoint(0, 0)), title->size());
        // Without a back button the title starts at the inset; with it, after the button and 8.
        if (withBack) {
            QVERIFY(head->backButton()->isVisible());
            QCOMPARE(head->backButton()->toolTip(), QString("Back"));
            QCOMPARE(titleBox.left(), 24 + head->backButton()->width() + 8);
            QTest::mouseClick(head->backButton(), Qt::LeftButton);
            QCOMPARE(backs, 1);
        } else {
            QVERIFY(!head->backButton()->isVisible());
            QCOMPARE(titleBox.left(), 24);
        }
        // Without actions the title runs to the right inset; with them, 16 before them.
        if (withActions) {
            const QRect box(head->actionsBox()->mapTo(head, QPoint(0, 0)), head->actionsBox()->size());
            // The actions box starts right where the title ends; the gap of 16 lies inside the
            // box, as the first button's x shows. The + 1 is needed because QRect::right() is the
            // last column within the rectangle.
            QCOMPARE(box.left(), titleBox.right() + 1);
            QCOMPARE(actions[0]->x(), 16);
            QCOMPARE(actions[1]->x(), actions[0]->x() + actions[0]->width() + 8);
            // In a head 900 wide the last column used is 900 - 24 - 1 = 875.
            QCOMPARE(box.right(), head->width() - 24 - 1);
        } else {
            QVERIFY(!head->actionsBox()->isVisible());
            QCOMPARE(titleBox.right(), head->width() - 24 - 1);
        }

        // A compact window narrows the insets in place.
        window.resize(500, 300);
        // The same head must switch when its window changes size, which reaches it through events,
        // so these checks poll.
        QTRY_VERIFY(head->compact());
        QTRY_COMPARE(title->mapTo(head, QPoint(0, 0)).x(), withBack ? 16 + head->backButton()->width() + 8 : 16);
        // Removing the callback has to free the button's space as well: the title moves back to
        // the compact inset of 16.
        head->setOnBack(nullptr);
        QTRY_COMPARE(title->mapTo(head, QPoint(0, 0)).x(), 16);
    }

    void pageHeadSubtitle_data() {
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("cut");
        QTest::newRow("one line") << "Token 7" << 1 << false;
        QTest::newRow("two lines") << "Token 7 · walked in at 10:42 am with fever for three days and a dry cough" << 2
                                   << false;
        // Four copies are far more than two lines can hold at this width, so the text must be cut.
        QTest::newRow("longer") << QString("Token 7 · walked in at 10:42 am with fever for three days, ").repeated(4)
                                << 2 << true;
    }

    void pageHeadSubtitle() {
        QFETCH(QString, subtitle);
        QFETCH(int, lines);
        QFETCH(bool, cut);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // The callback does nothing, but being there it gives the head a back button, as on a real
        // page.
        auto* head = new QvPageHead("Asha Rao", subtitle, nullptr, {}, [] {});
        layout->addWidget(head);
        layout->addStretch(1);
        window.resize(360, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(head->compact());
        // Found by object name, so renaming "page-subtitle" in the head breaks this test.
        auto* shown = head->findChild<QvClampedText*>("page-subtitle");
        QVERIFY(shown != nullptr);
        // The drawn text comes as lines joined by newlines, so the number of parts is the number
        // of lines.
        const QStringList drawn = shown->shownText().split('\n');
        QCOMPARE(drawn.size(), lines);
        // Works both ways: the last line must end in an ellipsis when the text was cut, and must
        // not when it fits.
        QCOMPARE(drawn.last().endsWith(QChar(0x2026)), cut);
        if (!cut)
            QCOMPARE(drawn.join(' '), subtitle);
        // Every line drawn has its full height under the gap of 8.
        const int lineHeight = QFontMetrics(shown->font()).lineSpacing();
        // The gap is part of the widget's own height: two lines of 20 make 8 + 40 = 48.
        QCOMPARE(shown->height(), 8 + lines * lineHeight);
        for (const QString& line : drawn)
            QVERIFY(QFontMetrics(shown->font()).horizontalAdvance(line) <= shown->contentsRect().width());
    }

    void filterOptionText_data() {
        QTest::addColumn<int>("count"); // -1: none
        QTest::addColumn<QString>("text");
        QTest::newRow("no count") << -1 << "Overdue";
        QTest::newRow("zero") << 0 << "Overdue  0";
        QTest::newRow("some") << 12 << "Overdue  12";
    }

    void filterOptionText() {
        QFETCH(int, count);
        QFETCH(QString, text);
        // Zero is a real count and is shown; only the table's -1 becomes "no count".
        const auto option = QvFilterOption::of(1, "Overdue", count < 0 ? std::nullopt : std::optional<int>(count));
        QCOMPARE(option.text(), text);
        QvFilterBar bar({option}, 1, nullptr);
        // The chip has to show the option's text unchanged, including the two spaces before the
        // count.
        QCOMPARE(bar.chips().at(0)->text(), text);
    }

    void filterBar_data() {
        QTest::addColumn<bool>("wrap");
        QTest::newRow("one line") << false;
        QTest::newRow("wrapping") << true;
    }

    void filterBar() {
        QFETCH(bool, wrap);
        enum class View { Today, Overdue, Upcoming, Attended };
        QList<QVariant> chosen;
        const QList<QvFilterOption> options = {
            QvFilterOption::of(View::Today, "Today", 3),
            QvFilterOption::of(View::Overdue, "Overdue", 0),
            QvFilterOption::of(View::Upcoming, "Upcoming"),
            QvFilterOption::of(View::Attended, "Attended"),
        };
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* bar = new QvFilterBar(
            options, QVariant::fromValue(View::Overdue), [&](const QVariant& value) { chosen << value; }, wrap);
        layout->addWidget(bar);
        layout->addStretch(1);
        // Narrow on purpose, so that the two modes of the bar must place the chips differently.
        window.resize(220, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // These pointers are kept to prove later that the bar updates its chips and does not build
        // new ones.
        const QList<QvFilterChip*> chips = bar->chips();
        QCOMPARE(chips.size(), 4);
        QCOMPARE(chips[1]->selected(), true);
        QCOMPARE(chips[0]->selected() || chips[2]->selected() || chips[3]->selected(), false);
        // The selected chip is primary blue; the others white.
        QCOMPARE(mostCommon(chips[1]->grab().toImage(), QColor(Qt::transparent)), qvColour(Colour::Primary));
        QCOMPARE(mostCommon(chips[0]->grab().toImage(), QColor(Qt::transparent)), QColor(Qt::white));

        QTest::mouseClick(chips[2], Qt::LeftButton);
        QTest::mouseClick(chips[1], Qt::LeftButton); // the selected chip reports too
        // Compares values and order, so a click reported twice or not at all fails here too.
        QCOMPARE(chosen, (QList<QVariant>{QVariant::fromValue(View::Upcoming), QVariant::fromValue(View::Overdue)}));
        // The bar never selects by itself; the owner does, in place.
        QVERIFY(chips[1]->selected());
        bar->setSelected(QVariant::fromValue(View::Upcoming));
        QVERIFY(chips[2]->selected() && !chips[1]->selected());
        // Compares the pointers: changing the selection must leave the same chip widgets in place.
        QCOMPARE(bar->chips(), chips);

        // Four chips do not fit in 220: wrapped they take several lines 8 apart, otherwise
        // one line.
        if (wrap) {
            QVERIFY(chips[3]->y() > chips[0]->y());
            QCOMPARE(chips[0]->x(), 0);
            int lineBreaks = 0;
            for (int i = 1; i < chips.size(); ++i) {
                // A change of y marks a new line. It must start at x 0, 8 below the chip before
                // it; a chip on the same line must instead start 8 after its neighbour's right
                // edge.
                if (chips[i]->y() != chips[i - 1]->y()) {
                    ++lineBreaks;
                    QCOMPARE(chips[i]->y(), chips[i - 1]->y() + chips[i - 1]->height() + 8);
                    QCOMPARE(chips[i]->x(), 0);
                } else {
                    QCOMPARE(chips[i]->x(), chips[i - 1]->x() + chips[i - 1]->width() + 8);
                }
            }
            QVERIFY(lineBreaks >= 1);
            QVERIFY(bar->height() >= chips.last()->geometry().bottom());
        } else {
            for (int i = 1; i < chips.size(); ++i) {
                QCOMPARE(chips[i]->y(), chips[0]->y());
                QCOMPARE(chips[i]->x(), chips[i - 1]->x() + chips[i - 1]->width() + 8);
            }
            // The last chip runs past the bar's right edge, so a bar on one line keeps its chips
            // at full width instead of squeezing them.
            QVERIFY(chips.last()->x() + chips.last()->width() > bar->width());
        }

        // New options reuse the chips in place; fewer options drop the chips at the end.
        bar->setOptions(options.mid(0, 2));
        QCOMPARE(bar->chips().size(), 2);
        QCOMPARE(bar->chips()[0], chips[0]);
        QTest::mouseClick(bar->chips()[0], Qt::LeftButton);
        // The callback given to the constructor has to survive setOptions() and report the value
        // of the option now shown.
        QCOMPARE(chosen.last(), QVariant::fromValue(View::Today));
    }

    void flowLayoutHeightFollowsWidth() {
        QWidget box;
        auto* flow = new QvFlowLayout(8, 8, &box);
        for (int i = 0; i < 3; ++i) {
            auto* item = new QWidget;
            item->setFixedSize(50, 20);
            flow->addWidget(item);
        }
        // Three items and two gaps need exactly 166, so they just fit on one line; with 165 the
        // third wraps and the height becomes 48. A width of 50 gives each item its own line, 76 in
        // all.
        QCOMPARE(flow->heightForWidth(50 * 3 + 16), 20);
        QCOMPARE(flow->heightForWidth(50 * 3 + 15), 20 + 8 + 20);
        QCOMPARE(flow->heightForWidth(50), 3 * 20 + 2 * 8);
        // The hint is that of a single unwrapped line, whatever widths were asked about before.
        QCOMPARE(flow->sizeHint(), QSize(166, 20));
    }
};

// Supplies main() with a QApplication, which the widgets and initTestCase() need. The moc file is
// included after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestBasicComponents)
#include "test_basic_components.moc"
