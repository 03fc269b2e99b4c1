// The kit's fonts, palette, status styles, narrow-layout test and the buttons drawn by the
// application style sheet.

#include "ui/basic_components.h"
#include "ui/icons.h"
#include "ui/status_style.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace qv::ui;

// Checks the theme by what Qt really resolves and paints, not by what was asked for: fonts through
// QFontInfo and glyph runs, colours through pixels of grabbed widgets. initTestCase() installs the
// theme on the application once, and the later tests rely on the fonts, palette and style sheet it
// leaves there. Tables of words and names drive the status and script tests, while the button
// tests show a small white page and read single pixels from it.
class TestTheme : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qvInstallTheme(*qApp); }

    void poppinsResolves_data() {
        QTest::addColumn<int>("weight");
        QTest::addColumn<bool>("italic");
        for (int weight : {400, 500, 600, 700, 800})
            QTest::newRow(qPrintable(QString::number(weight))) << weight << false;
        // Italic is asked for at 400 alone; the other weights are checked upright.
        QTest::newRow("400 italic") << 400 << true;
    }

    void poppinsResolves() {
        QFETCH(int, weight);
        QFETCH(bool, italic);
        QFont font(kFontFamily);
        font.setPixelSize(15);
        font.setWeight(QFont::Weight(weight));
        font.setItalic(italic);
        // QFont gives back what was requested, whereas QFontInfo gives the font that was matched.
        // A missing weight or family would show here as a substitute.
        const QFontInfo info(font);
        QCOMPARE(info.family(), QString("Poppins"));
        QCOMPARE(info.weight(), weight);
        QCOMPARE(info.italic(), italic);
        QCOMPARE(QFontInfo(QApplication::font()).family(), QString("Poppins"));
    }

    void textStyles() {
        const QFont headline = qvFont(TextStyle::HeadlineSmall);
        QCOMPARE(headline.pixelSize(), 20);
        QCOMPARE(headline.weight(), QFont::Bold);
        QCOMPARE(headline.letterSpacingType(), QFont::AbsoluteSpacing);
        // QFont keeps spacing in 1/64 px.
        QVERIFY(std::abs(headline.letterSpacing() + 0.4) <= 1.0 / 64);
        const QFont section = qvFont(TextStyle::LabelSmall);
        QCOMPARE(section.pixelSize(), 12);
        // Taken to 64ths, 0.7 is 44.8, so what is kept is 44/64 or 45/64, and both lie within 1/64
        // of it. An exact comparison would fail.
        QVERIFY(std::abs(section.letterSpacing() - 0.7) <= 1.0 / 64);
        QVERIFY(qvFont(TextStyle::Hint).italic());
        // Goes through QFontInfo, so it proves that the semi-bold face is really there and not
        // just named in the style.
        QCOMPARE(QFontInfo(qvFont(TextStyle::LabelLarge)).weight(), 600);
    }

    void iconFontHoldsTheKitsGlyphs() {
        const QFont font = qvIconFont(24);
        QCOMPARE(QFontInfo(font).family(), QString(kIconFontFamily));
        const QFontMetrics metrics(font);
        // The glyph is turned into a whole code point first, since one beyond U+FFFF takes two
        // QChars and could not be looked up by its first half.
        for (IconName icon : {IconName::Search, IconName::WarningAmber, IconName::Download, IconName::PersonOff})
            QVERIFY(metrics.inFontUcs4(qvIconGlyph(icon).toUcs4().value(0)));
        const QImage drawn = qvIcon(IconName::Search, qvColour(Colour::Primary), 24).pixmap(24, 24).toImage();
        int inked = 0;
        // Each pixel adds 1 if it is more than half opaque and strongly blue. That leaves out the
        // faint pixels along the glyph's edge as well as a glyph drawn in black.
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                inked += qAlpha(drawn.pixel(x, y)) > 128 && drawn.pixelColor(x, y).blue() > 200;
        QVERIFY2(inked > 20, "the search glyph is drawn in primary blue");
    }

    // Names in every script of India are drawn: where Poppins has no glyph, the script's own
    // font that scripts/setup installs takes over, at every size and weight the screens use
    // for names, and Qt has nothing to say about it.
    void namesInTheScriptsOfIndia_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("Devanagari") << QString::fromUtf8("सुनीता शर्मा");
        QTest::newRow("Bengali") << QString::fromUtf8("সুমিতা দাস");
        QTest::newRow("Gurmukhi") << QString::fromUtf8("ਗੁਰਪ੍ਰੀਤ ਸਿੰਘ");
        QTest::newRow("Gujarati") << QString::fromUtf8("ભાવેશ પટેલ");
        QTest::newRow("Odia") << QString::fromUtf8("ସୁଭାଷ ମହାପାତ୍ର");
        QTest::newRow("Tamil") << QString::fromUtf8("முருகன் செல்வம்");
        QTest::newRow("Telugu") << QString::fromUtf8("శ్రీనివాస్ రావు");
        QTest::newRow("Kannada") << QString::fromUtf8("ರಮೇಶ್ ಗೌಡ");
        // Chillu letters written with a zero-width joiner, as phones type them.
        QTest::newRow("Malayalam") << QString::fromUtf8("അനില്‍ കുമാര്‍");
        // Two scripts in one name, so the layout may have to change fonts in the middle of the
        // line.
        QTest::newRow("Latin and Tamil") << QString::fromUtf8("Murugan முருகன்");
    }

    void namesInTheScriptsOfIndia() {
        QFETCH(QString, name);
        // Set before the layouts below, so a matching message that Qt logs while shaping them
        // fails the test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("OpenType support missing")));
        // The list's semi-bold name, the form's text, the small lines and the avatar's letters.
        const QList<QFont> fonts{qvSizedFont(TextStyle::TitleMedium, 13, 600), qvFont(TextStyle::BodyMedium),
                                 qvFont(TextStyle::BodySmall), qvSizedFont(TextStyle::LabelSmall, 12, 700)};
        for (const QFont& font : fonts) {
            QTextLayout layout(name, font);
            // Lines may be made only between beginLayout() and endLayout(). The single line is
            // given no width, so it takes the whole name.
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            // One run for each stretch drawn with a single font, so a name that needs a fallback
            // comes back with the fonts that were really used.
            const QList<QGlyphRun> runs = layout.glyphRuns();
            QVERIFY(!runs.isEmpty());
            QStringList families;
            for (const QGlyphRun& run : runs) {
                families << run.rawFont().familyName();
                const QList<quint32> glyphs = run.glyphIndexes();
                // Glyph 0 is the missing-glyph box in OpenType and TrueType fonts.
                QVERIFY2(!glyphs.contains(0u), qPrintable(QStringLiteral("%1 at %2 px draws a missing-glyph box in %3")
                                                              .arg(name)
                                                              .arg(font.pixelSize())
                                                              .arg(run.rawFont().familyName())));
            }
            // Walks UTF-16 units, which is enough here because the scripts in the table all lie
            // below U+10000.
            for (const QChar c : name) {
                // Blanks and format characters draw nothing. The zero-width joiner in the
                // Malayalam row is one of the latter, and a font need not have a glyph for it.
                if (c.isSpace() || c.category() == QChar::Other_Format)
                    continue;
                // One font that has the character is enough, since a mixed name is shared out
                // among several runs.
                const bool covered = std::any_of(runs.cbegin(), runs.cend(), [c](const QGlyphRun& run) {
                    return run.rawFont().supportsCharacter(c);
                });
                QVERIFY2(covered, qPrintable(QStringLiteral("U+%1 of %2 is in none of the fonts used (%3); "
                                                            "scripts/setup installs fonts-noto-core for it")
                                                 .arg(c.unicode(), 4, 16, QLatin1Char('0'))
                                                 .arg(name, families.join(QStringLiteral(", ")))));
            }
        }
    }

    // Only Qt's note about Poppins is kept out of the log: the same note about another font
    // means a script has no font at all, and is heard.
    void onlyTheKitFontsFallThroughIsQuiet() {
        // The pattern includes the quotation marks. The first message matches it, so the test
        // passes only if that message is dropped before Qt Test sees it.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\"Poppins\"")));
        qWarning("  OpenType support missing for \"Poppins\", script 17");
        // ignoreMessage() also demands: if the message never arrives, the test fails. That is how
        // a note about another font is shown to get through.
        QTest::ignoreMessage(QtWarningMsg, "  OpenType support missing for \"DejaVu Sans\", script 17");
        qWarning("  OpenType support missing for \"DejaVu Sans\", script 17");
        // Names Poppins but is not the script note, so it must be heard. It has no quotation
        // marks, so the pattern above does not catch it.
        QTest::ignoreMessage(QtWarningMsg, "Poppins could not be read");
        qWarning("Poppins could not be read");
    }

    void palette() {
        // The number reads alpha, red, green, blue: 2E, 05, 04, 19. An alpha of 0x2E is 46 of 255,
        // about 18 per cent.
        QCOMPARE(qvArgb(Colour::Hairline), 0x2E050419u);
        QCOMPARE(qvColour(Colour::Hairline).alpha(), 0x2E);
        QCOMPARE(qvColour(Colour::Hairline).red(), 0x05);
        QCOMPARE(qvCssColour(Colour::Hairline), QString("#2E050419"));
        // The text is read back by Qt's own parser, which takes eight digits as alpha first. A
        // helper that wrote the alpha last would give a different colour here.
        QCOMPARE(QColor::fromString(qvCssColour(Colour::FaintLine)).rgba(), 0x14101420u);
        QCOMPARE(QApplication::palette().color(QPalette::Text), qvColour(Colour::Ink));
    }

    void statusStyles_data() {
        QTest::addColumn<QString>("wire");
        QTest::addColumn<QString>("label");
        QTest::addColumn<uint>("foreground");
        QTest::addColumn<uint>("background");
        // Colours are written as 0xAARRGGBB, the form rgba() returns; the FF in front means fully
        // opaque.
        QTest::newRow("waiting") << "WAITING"
                                 << "Waiting" << 0xFF9A6206u << 0xFFFDF3E0u;
        // Case matters: "waiting" is not the status WAITING. The label comes out the same, but the
        // colours are the neutral pair that unknown words get.
        QTest::newRow("lower-case queue word") << "waiting"
                                               << "Waiting" << 0xFF5A6478u << 0xFFE5E8EFu;
        // An empty word has no letters to make a label from, so it gets one of its own.
        QTest::newRow("empty") << ""
                               << "Unknown" << 0xFF5A6478u << 0xFFE5E8EFu;
        // The label need not follow the word: TODAY reads "Due today".
        QTest::newRow("today") << "TODAY"
                               << "Due today" << 0xFF0A46C8u << 0xFFEDF2FFu;
        QTest::newRow("in consult") << "IN_CONSULT"
                                    << "In consult" << 0xFF0A6B69u << 0xFFE8FDFCu;
        QTest::newRow("cancelled") << "CANCELLED"
                                   << "Cancelled" << 0xFFC02718u << 0xFFFDECEAu;
        QTest::newRow("doctor role") << "DOCTOR"
                                     << "Doctor" << 0xFF5A6478u << 0xFFE5E8EFu;
        QTest::newRow("super admin role") << "SUPER_ADMIN"
                                          << "Super admin" << 0xFF0A46C8u << 0xFFEDF2FFu;
        // An unknown word is still made readable: underscores become blanks, and just the first
        // letter stays a capital.
        QTest::newRow("unknown word with underscores") << "NOT_DONE"
                                                       << "Not done" << 0xFF5A6478u << 0xFFE5E8EFu;
        QTest::newRow("one letter") << "x"
                                    << "X" << 0xFF5A6478u << 0xFFE5E8EFu;
    }

    void statusStyles() {
        QFETCH(QString, wire);
        QFETCH(QString, label);
        QFETCH(uint, foreground);
        QFETCH(uint, background);
        // Looked up afresh for each row, so label and colours are checked as one result for the
        // same word.
        const StatusStyle style = StatusStyle::of(wire);
        QCOMPARE(style.label, label);
        QCOMPARE(style.foreground.rgba(), foreground);
        QCOMPARE(style.background.rgba(), background);
    }

    void compact() {
        QVERIFY(qvIsCompactWidth(599.5));
        // The limit itself is not compact: 599.5 is under it and 600 is not.
        QVERIFY(!qvIsCompactWidth(600));
        // Comparisons with NaN are false, so a test written as "less than 600" answers no. One
        // written as "not at least 600" would answer yes.
        QVERIFY(!qvIsCompactWidth(std::numeric_limits<double>::quiet_NaN()));
        // A null widget is allowed and counts as not compact.
        QVERIFY(!qvIsCompact(nullptr));
        QWidget window;
        auto* child = new QLineEdit(&window);
        window.resize(599, 400);
        // The child's window decides, not the child, whose own width stays the same while the
        // answer changes with the window's.
        QVERIFY(qvIsCompact(child));
        window.resize(600, 400);
        QVERIFY(!qvIsCompact(child));
    }

    // The style sheet must read the hairline as alpha first: with the digits in CSS's
    // order the border would come out nearly black or clear.
    void outlinedButtonBorderIsTheHairline() {
        QWidget page;
        page.setAutoFillBackground(true);
        // The hairline is mostly transparent, so the page must be a known white for the blended
        // colour to be predicted.
        page.setPalette(QPalette(Qt::white));
        auto* layout = new QVBoxLayout(&page);
        auto* outlined = new QPushButton("Audit log");
        // Set before the page is shown, so the style sheet sees the variant when it first styles
        // the button. A later change would need the button to be styled again.
        outlined->setProperty("variant", "outlined");
        auto* filled = new QPushButton("Save");
        layout->addWidget(outlined);
        layout->addWidget(filled);
        // The border as drawn without the focus's ring.
        outlined->setFocusPolicy(Qt::NoFocus);
        filled->setFocusPolicy(Qt::NoFocus);
        page.resize(300, 200);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QImage image = page.grab().toImage();
        // Half-way down the left side, away from the corners. Widget positions are used directly
        // as image pixels, which holds at a device pixel ratio of 1.
        const QPoint edge = outlined->geometry().topLeft() + QPoint(0, outlined->height() / 2);
        const double alpha = 0x2E / 255.0;
        // Ordinary blending over white. For red, 5 × 46/255 + 209 rounds to 210; green also gives
        // 210, and blue gives 214.
        const auto over = [&](int channel) { return qRound(channel * alpha + 255 * (1 - alpha)); };
        const QColor seen = image.pixelColor(edge);
        // Two steps of slack in each channel allow for rounding in the painter.
        QVERIFY2(std::abs(seen.red() - over(0x05)) <= 2 && std::abs(seen.green() - over(0x04)) <= 2 &&
                     std::abs(seen.blue() - over(0x19)) <= 2,
                 qPrintable(seen.name()));
        // Three pixels in, the page's white shows again, so the line is thin and the button has no
        // fill.
        const QColor inside = image.pixelColor(edge + QPoint(3, 0));
        QCOMPARE(inside, QColor(Qt::white));
        QCOMPARE(outlined->height(), 44);
        QCOMPARE(filled->height(), 44);
        // Four pixels in from the left edge: past the border but clear of the label in the middle,
        // whose letters would spoil the comparison.
        QCOMPARE(image.pixelColor(filled->geometry().center() + QPoint(-filled->width() / 2 + 4, 0)),
                 qvColour(Colour::Primary));
    }

    // A button that removes or erases is red to its edge: a blue frame round it would look like
    // the keyboard's mark while another button has the keyboard.
    void aDangerButtonIsRedToItsEdge() {
        QWidget page;
        page.setAutoFillBackground(true);
        page.setPalette(QPalette(Qt::white));
        auto* layout = new QVBoxLayout(&page);
        auto* cancel = new QPushButton("Cancel");
        cancel->setProperty("variant", "text");
        auto* remove = new QPushButton("Remove");
        remove->setProperty("variant", "danger");
        layout->addWidget(cancel);
        layout->addWidget(remove);
        page.resize(300, 200);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Puts the keyboard on the other button, so whatever is seen round the red one is its own
        // edge and not a focus mark.
        cancel->setFocus();
        const QImage image = page.grab().toImage();
        // Its edge as drawn (softened a little against the page), and inside it.
        const QRect button = remove->geometry();
        // The middle of the left edge, the middle of the top edge, and a point 4 px inside. If the
        // edge had a frame of another colour, the first two would differ from the third.
        for (const QPoint& at :
             {button.topLeft() + QPoint(0, button.height() / 2), button.topLeft() + QPoint(button.width() / 2, 0),
              button.topLeft() + QPoint(4, button.height() / 2)}) {
            const QColor seen = image.pixelColor(at);
            // Aims at C02718. The slack of 8 in red and 16 in green and blue takes in the softened
            // edge, but not a blue frame, which would be far off in both red and blue.
            QVERIFY2(std::abs(seen.red() - 0xC0) <= 8 && std::abs(seen.green() - 0x27) <= 16 &&
                         std::abs(seen.blue() - 0x18) <= 16,
                     qPrintable(seen.name()));
        }
        // The same height as the outlined and filled buttons, so a row that mixes the variants
        // stays level.
        QCOMPARE(remove->height(), 44);
    }
};

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
