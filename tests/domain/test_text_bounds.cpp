// The one text rule: which texts each kind keeps, how their length is counted, how the
// desktop's fields clean what is typed or pasted, and what reaches a receipt printer.

#include "domain/text_bounds.h"

#include <QTest>

using namespace qv::domain;

// QVariant carries the tables' values, so these types are declared to Qt's meta-type system. The
// macro specialises a template and has to stand outside any namespace.
Q_DECLARE_METATYPE(TextKind)
Q_DECLARE_METATYPE(FieldShape)
Q_DECLARE_METATYPE(std::optional<TextFault>)

namespace {

// One character as text; QString::fromUcs4 would take a leading U+FEFF for a byte-order mark.
QString ch(char32_t code) {
    // Above U+FFFF a character takes two UTF-16 units: U+1F600 becomes D83D DE00. A single
    // char16_t could not hold it.
    if (code > 0xFFFF)
        return QString::fromUcs4(&code, 1);
    return QString(QChar(char16_t(code)));
}

// Strings at file scope are built in the order written, so the joiners must stay above the two
// words made from them.
const QString kZwj = ch(0x200D);
const QString kZwnj = ch(0x200C);
const QString kSmile = ch(0x1F600);
// "Avan" in Malayalam with its chillu written the older way, with the joiner, and the
// Devanagari half form of ksha, held apart by the non-joiner.
const QString kMalayalam = QStringLiteral("\u0D05\u0D35\u0D28\u0D4D") + kZwj;
const QString kDevanagari = QStringLiteral("\u0915\u094D") + kZwnj + QStringLiteral("\u0937");

} // namespace

// The cleaning checks lean on the rule for faults: typedTextIsCleaned passes its cleaned text back
// to textFault, so a change to what a kind keeps can fail there as well as in faults.
// printableText is checked on its own and takes no kind or shape.
class TextBoundsTest : public QObject {
    Q_OBJECT

private slots:
    void faults_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<TextKind>("kind");
        QTest::addColumn<std::optional<TextFault>>("fault");
        // An empty optional means no fault. The three values are typed as optionals because a
        // row's value must have exactly its column's type; a bare TextFault would not match.
        const std::optional<TextFault> kept;
        const std::optional<TextFault> tooLong = TextFault::tooLong;
        const std::optional<TextFault> refused = TextFault::controlCharacter;
        QTest::newRow("a plain name") << "Asha Rao" << TextKind::name << kept;
        QTest::newRow("a tab in a name") << "Asha\tRao" << TextKind::name << refused;
        QTest::newRow("a tab in a line") << "Paracetamol\t500" << TextKind::line << refused;
        QTest::newRow("a tab in free text") << "Paracetamol\t500" << TextKind::text << kept;
        QTest::newRow("line breaks in free text") << "12 Lake Road\r\nNear the temple" << TextKind::text << kept;
        QTest::newRow("a line break in a line") << "98765\n43210" << TextKind::line << refused;
        // Joined from pieces, since a NUL inside a plain C string would end the text at the a.
        QTest::newRow("NUL in free text")
            << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << TextKind::text << refused;
        QTest::newRow("DEL") << "a\x7F" << TextKind::text << refused;
        // U+0085 comes from ch, as the lone byte 85 in a narrow string is not valid UTF-8.
        QTest::newRow("a C1 next-line") << QStringLiteral("a") + ch(0x85) + QStringLiteral("b") << TextKind::text
                                        << refused;
        QTest::newRow("a line separator in a line") << "a" + ch(0x2028) + "b" << TextKind::line << refused;
        QTest::newRow("a line separator in free text") << "a" + ch(0x2028) + "b" << TextKind::text << kept;
        // Each mark is tried in free text, the kind that keeps tabs and line breaks, and between
        // plain letters, so the refusal can come from the mark alone.
        for (const char32_t mark : {0x200E, 0x200F, 0x061C, 0xFEFF, 0x200B, 0x00AD, 0x202A, 0x202E, 0x2066, 0x2069})
            QTest::addRow("format character U+%04X", unsigned(mark))
                << "Asha" + ch(mark) + "Rao" << TextKind::text << refused;
        // Stored as the pair DB40 DC41: the check has to join the halves before it can see a
        // format character.
        QTest::newRow("a tag character outside the BMP") << "a" + ch(0xE0041) << TextKind::text << refused;
        QTest::newRow("half of a broken pair") << QStringLiteral("a") + QChar(0xD83D) << TextKind::name << refused;
        // U+200D and U+200C are format characters like those refused above, yet they are kept,
        // because spelling in these scripts, and joined emoji, depend on them.
        QTest::newRow("Malayalam with the joiner") << kMalayalam << TextKind::name << kept;
        QTest::newRow("Devanagari with the non-joiner") << kDevanagari << TextKind::name << kept;
        QTest::newRow("an emoji family joined by joiners")
            << ch(0x1F468) + kZwj + ch(0x1F469) + kZwj + ch(0x1F467) << TextKind::name << kept;
        // The bound itself is allowed: 300 is kept and 301 is refused.
        QTest::newRow("a line of 300") << QString(300, 'a') << TextKind::line << kept;
        QTest::newRow("a line of 301") << QString(301, 'a') << TextKind::line << tooLong;
        // Each letter takes three bytes in UTF-8, so 600 bytes still pass as 200 characters.
        QTest::newRow("a Tamil name of 200 letters") << QString(200, QChar(0x0B95)) << TextKind::name << kept;
        QTest::newRow("a Tamil name of 201 letters") << QString(201, QChar(0x0B95)) << TextKind::name << tooLong;
        // That is 400 UTF-16 units: length is counted in characters, not by QString::size().
        QTest::newRow("200 emoji count 200") << kSmile.repeated(200) << TextKind::name << kept;
        QTest::newRow("201 emoji") << kSmile.repeated(201) << TextKind::name << tooLong;
        // 253 characters in all, trimmed to 200 before the check. The tab at the end goes the same
        // way; inside a name it would be refused.
        QTest::newRow("spaces around a name at its bound")
            << QString(50, ' ') + QString(200, 'a') + QStringLiteral("\t \n") << TextKind::name << kept;
        QTest::newRow("line breaks around free text at its bound")
            << QStringLiteral("\n\n") + QString(4000, 'a') + QStringLiteral("\n") << TextKind::text << kept;
        QTest::newRow("free text of 4001") << QString(4001, 'a') << TextKind::text << tooLong;
        QTest::newRow("an identifier of 64") << QString(64, 'i') << TextKind::id << kept;
        QTest::newRow("an identifier of 65") << QString(65, 'i') << TextKind::id << tooLong;
        QTest::newRow("a password with a tab") << "pass\tword" << TextKind::secret << kept;
        // Trimmed, this would be empty and pass; untrimmed, its 1025 characters are over the
        // bound.
        QTest::newRow("a password of spaces is not trimmed") << QString(1025, ' ') << TextKind::secret << tooLong;
        QTest::newRow("a text far past its bound") << QString(900'000, 'n') << TextKind::text << tooLong;
    }
    void faults() {
        QFETCH(QString, text);
        QFETCH(TextKind, kind);
        QFETCH(std::optional<TextFault>, fault);
        QCOMPARE(textFault(text, kind), fault);
    }

    void storedFormIsTrimmedExceptASecret() {
        QCOMPARE(storedForm(QStringLiteral("  Asha Rao \t\n"), TextKind::name), QStringLiteral("Asha Rao"));
        QCOMPARE(storedForm(QStringLiteral(" pass "), TextKind::secret), QStringLiteral(" pass "));
        // Eight UTF-16 units, three pairs and two letters, count as five characters.
        QCOMPARE(charCount(kSmile.repeated(3) + QStringLiteral("ab")), 5);
        QCOMPARE(charCount(QStringLiteral("a") + QChar(0xD83D)), 2); // a broken pair's half counts
    }

    // The number in the sentence follows the kind, 300 for a line and 4000 for free text, while
    // the field's name goes in as given: the caller writes "notes field" in full, as the sentence
    // does not add the word field.
    void sentencesNameTheFieldAndTheBound() {
        QCOMPARE(textFaultSentence(TextFault::tooLong, TextKind::line, QStringLiteral("medicine")),
                 QStringLiteral("The medicine is too long: keep it to 300 characters."));
        QCOMPARE(textFaultSentence(TextFault::tooLong, TextKind::text, QStringLiteral("notes field")),
                 QStringLiteral("The notes field is too long: keep it to 4000 characters."));
        QCOMPARE(textFaultSentence(TextFault::controlCharacter, TextKind::name, QStringLiteral("name")),
                 QStringLiteral("The name holds characters that cannot be kept. Type it again."));
    }

    // A desktop field cleans what is typed or pasted into text its kind keeps: a line turns
    // tabs and line breaks into spaces, a box of lines keeps its breaks and turns tabs into
    // spaces, free text keeps both; invisible characters go, the joiners stay.
    void typedTextIsCleaned_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<FieldShape>("shape");
        QTest::addColumn<QString>("cleaned");
        QTest::newRow("tabs pasted into a line")
            << "Paracetamol\t500 mg\t1-0-1" << FieldShape::line << "Paracetamol 500 mg 1-0-1";
        // The pair CR LF gives one space, not two.
        QTest::newRow("CR LF pasted into a line") << "Asha\r\nRao" << FieldShape::line << "Asha Rao";
        QTest::newRow("a line feed into a line") << "Asha\nRao" << FieldShape::line << "Asha Rao";
        QTest::newRow("a line separator into a line") << "Asha" + ch(0x2028) + "Rao" << FieldShape::line << "Asha Rao";
        QTest::newRow("a prescription pasted from a sheet")
            << "Paracetamol\t500 mg\r\nCetirizine\t10 mg" << FieldShape::lines
            << "Paracetamol 500 mg\nCetirizine 10 mg";
        // Both kinds of break end as a single line feed, so no CR is left in the text.
        QTest::newRow("CR LF and a lone CR in free text") << "a\r\nb\rc" << FieldShape::text << "a\nb\nc";
        QTest::newRow("tabs and line feeds kept in free text") << "a\tb\nc" << FieldShape::text << "a\tb\nc";
        QTest::newRow("a paragraph separator in free text") << "a" + ch(0x2029) + "b" << FieldShape::text << "a\nb";
        QTest::newRow("marks dropped") << ch(0x200E) + "Asha" + ch(0xFEFF) + ch(0x200B) + " Rao" + ch(0x200F)
                                       << FieldShape::line << "Asha Rao";
        QTest::newRow("an override dropped from free text")
            << "BP " + ch(0x202E) + "08/021" << FieldShape::text << "BP 08/021";
        // The two control characters go, but the printable rest of the escape sequence, [2J, stays
        // as typed.
        QTest::newRow("control characters dropped") << QStringLiteral("a\x01\x1B[2Jb") << FieldShape::text << "a[2Jb";
        QTest::newRow("joiners kept") << kMalayalam + " " + kDevanagari << FieldShape::line
                                      << kMalayalam + " " + kDevanagari;
        QTest::newRow("an emoji kept whole") << "ok " + kSmile << FieldShape::lines << "ok " + kSmile;
        // DE00 is the second half of the emoji in the row above; without its first half it is
        // dropped.
        QTest::newRow("half of a broken pair dropped")
            << QStringLiteral("a") + QChar(0xDE00) + QStringLiteral("b") << FieldShape::line << "ab";
    }
    void typedTextIsCleaned() {
        QFETCH(QString, typed);
        QFETCH(FieldShape, shape);
        QFETCH(QString, cleaned);
        QCOMPARE(typedText(typed, shape), cleaned);
        // What a field leaves is what its kind keeps, line by line for a box of lines, and
        // cleaning it again changes nothing.
        const QStringList lines = shape == FieldShape::lines ? cleaned.split('\n') : QStringList{cleaned};
        // Lines from a box are judged one at a time as TextKind::line, which refuses line breaks:
        // the prescription row, checked whole, would fail on its line feed.
        for (const QString& line : lines)
            QCOMPARE(textFault(line, shape == FieldShape::text ? TextKind::text : TextKind::line),
                     std::optional<TextFault>());
        QCOMPARE(typedText(cleaned, shape), cleaned);
    }

    // A receipt prints no control character and no invisible mark; joiners and letters
    // outside the BMP print as they are.
    void printableTextShowsOnlyWhatPrints_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("printed");
        QTest::newRow("a tab becomes a space") << "Paracetamol\t500"
                                               << "Paracetamol 500";
        // The escape leaves a space here, where typedText drops it without one.
        QTest::newRow("an escape becomes a space") << "Strip\x1B[5m"
                                                   << "Strip [5m";
        QTest::newRow("a C1 control becomes a space") << "a" + ch(0x85) + "b"
                                                      << "a b";
        QTest::newRow("a line separator becomes a space") << "a" + ch(0x2028) + "b"
                                                          << "a b";
        // Invisible marks leave no gap, unlike controls, which become a space.
        QTest::newRow("direction marks go") << ch(0x200F) + "Asha" + ch(0x200E) + ch(0x061C) << "Asha";
        QTest::newRow("width marks go") << "Asha" + ch(0x200B) + ch(0xFEFF) + ch(0x00AD) + "Rao"
                                        << "AshaRao";
        // The letters keep their stored order, oaR; the marks go and nothing is reversed.
        QTest::newRow("overrides and isolates go")
            << ch(0x202E) + "oaR" + ch(0x202C) + ch(0x2067) + "x" + ch(0x2069) << "oaRx";
        QTest::newRow("joiners stay") << kMalayalam + kDevanagari << kMalayalam + kDevanagari;
        QTest::newRow("an emoji stays") << "ok " + kSmile << "ok " + kSmile;
        QTest::newRow("half of a broken pair goes") << QStringLiteral("a") + QChar(0xD83D) << "a";
    }
    void printableTextShowsOnlyWhatPrints() {
        QFETCH(QString, text);
        QFETCH(QString, printed);
        QCOMPARE(printableText(text), printed);
    }
};

// The moc output for a class declared in a source file has to be included there, after the class.
QTEST_GUILESS_MAIN(TextBoundsTest)
#include "test_text_bounds.moc"
