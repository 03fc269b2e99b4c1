// The key names and queries are compared as: one decomposed form for every spelling that
// draws the same, case folded, runs of blanks one space, and nothing copied for a name
// that is its own key.

#include "domain/search_key.h"

#include <QTest>

using namespace qv::domain;

namespace {

QString text(const char16_t* units) {
    return QString::fromUtf16(units);
}

} // namespace

class TestSearchKey : public QObject {
    Q_OBJECT

private slots:
    void key_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::newRow("ASCII lower case") << "asha rao-12"
                                          << "asha rao-12";
        QTest::newRow("ASCII capitals") << "Asha RAO QV-0001"
                                        << "asha rao qv-0001";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("Latin accent whole is decomposed") << text(u"Z\u00E9nia") << text(u"ze\u0301nia");
        QTest::newRow("Latin accent in parts stays in parts") << text(u"Ze\u0301nia") << text(u"ze\u0301nia");
        QTest::newRow("Latin capital outside ASCII") << text(u"\u00C5NG") << text(u"a\u030Ang");
        QTest::newRow("Angstrom sign is the letter") << text(u"\u212Bngstr\u00F6m") << text(u"a\u030Angstro\u0308m");
        QTest::newRow("Tamil vowel sign whole is decomposed")
            << text(u"\u0B95\u0BCB\u0BAA\u0BBE") << text(u"\u0B95\u0BC7\u0BBE\u0BAA\u0BBE");
        QTest::newRow("Tamil vowel sign in parts stays in parts")
            << text(u"\u0B95\u0BC7\u0BBE\u0BAA\u0BBE") << text(u"\u0B95\u0BC7\u0BBE\u0BAA\u0BBE");
        QTest::newRow("Kannada oo whole into three parts")
            << text(u"\u0C97\u0CCB") << text(u"\u0C97\u0CC6\u0CC2\u0CD5");
        QTest::newRow("Kannada oo as o and length mark")
            << text(u"\u0C97\u0CCA\u0CD5") << text(u"\u0C97\u0CC6\u0CC2\u0CD5");
        QTest::newRow("Telugu ai whole") << text(u"\u0C36\u0C48") << text(u"\u0C36\u0C46\u0C56");
        QTest::newRow("Bengali au whole") << text(u"\u09AE\u09CC") << text(u"\u09AE\u09C7\u09D7");
        QTest::newRow("Odia o whole") << text(u"\u0B17\u0B4B") << text(u"\u0B17\u0B47\u0B3E");
        // A nukta letter is left out of composition: both spellings meet in the parts.
        QTest::newRow("Devanagari nukta letter whole") << text(u"\u0958\u093E") << text(u"\u0915\u093C\u093E");
        QTest::newRow("atomic chillu spelled out")
            << text(u"\u0D05\u0D28\u0D3F\u0D7D") << text(u"\u0D05\u0D28\u0D3F\u0D32\u0D4D");
        QTest::newRow("joiner after a virama dropped")
            << text(u"\u0D05\u0D28\u0D3F\u0D32\u0D4D\u200D") << text(u"\u0D05\u0D28\u0D3F\u0D32\u0D4D");
        QTest::newRow("non-joiner dropped") << text(u"\u0915\u094D\u200C\u0937") << text(u"\u0915\u094D\u0937");
        QTest::newRow("every chillu") << text(u"\u0D54\u0D55\u0D56\u0D7A\u0D7B\u0D7C\u0D7D\u0D7E\u0D7F")
                                      << text(u"\u0D2E\u0D4D\u0D2F\u0D4D\u0D34\u0D4D\u0D23\u0D4D\u0D28\u0D4D"
                                              u"\u0D30\u0D4D\u0D32\u0D4D\u0D33\u0D4D\u0D15\u0D4D");
        // Without the joiner the virama and the nukta meet, and stand in their canonical
        // order: as the same letters typed without a joiner.
        QTest::newRow("marks a dropped joiner brings together are ordered")
            << text(u"\u0915\u094D\u200D\u093C") << text(u"\u0915\u093C\u094D");
        QTest::newRow("letter outside the basic plane case folded")
            << text(u"\U00010400 Bob") << text(u"\U00010428 bob");
        // Case folding, not lower-casing: letters that fold to two, and the Greek final
        // sigma, which lower-casing leaves apart from the sigma.
        QTest::newRow("sharp s folds to ss") << text(u"Stra\u00DFe") << "strasse";
        QTest::newRow("capitals of sharp s") << "STRASSE"
                                             << "strasse";
        QTest::newRow("capital sharp s") << text(u"STRA\u1E9EE") << "strasse";
        QTest::newRow("ligature fi") << text(u"\uFB01roz") << "firoz";
        QTest::newRow("Greek final sigma") << text(u"\u039F\u03B4\u03BF\u03C2") << text(u"\u03BF\u03B4\u03BF\u03C3");
        QTest::newRow("Greek capitals") << text(u"\u039F\u0394\u039F\u03A3") << text(u"\u03BF\u03B4\u03BF\u03C3");
        QTest::newRow("iota subscript folds to iota") << text(u"\u1F88") << text(u"\u03B1\u0313\u03B9");
        QTest::newRow("iota subscript after an accent") << text(u"\u03B1\u0345\u0301") << text(u"\u03B1\u0301\u03B9");
        QTest::newRow("capital I with dot") << text(u"\u0130nci") << text(u"i\u0307nci");
        QTest::newRow("Kelvin sign") << text(u"\u212A") << "k";
        // Blanks: trimmed, and a run of them inside one space, whatever white space it is.
        QTest::newRow("doubled space") << "anil  kumar"
                                       << "anil kumar";
        QTest::newRow("blanks round") << "  Suresh   Babu "
                                      << "suresh babu";
        QTest::newRow("tabs") << "\tanil\t\tkumar\t"
                              << "anil kumar";
        QTest::newRow("line breaks") << "anil\r\nkumar"
                                     << "anil kumar";
        QTest::newRow("only blanks") << " \t  "
                                     << "";
        QTest::newRow("leading space alone") << " anil"
                                             << "anil";
        QTest::newRow("trailing space alone") << "anil "
                                              << "anil";
        QTest::newRow("no-break space") << text(u"anil\u00A0kumar") << "anil kumar";
        QTest::newRow("no-break space beside a space") << text(u"anil \u00A0kumar") << "anil kumar";
        QTest::newRow("em and ideographic spaces") << text(u"\u3000Anil\u2003Kumar\u202F") << "anil kumar";
        QTest::newRow("Tamil words with a doubled space")
            << text(u"\u0B95\u0BCA\u0B9F\u0BBF  \u0BAE\u0BBE\u0BB2\u0BBE")
            << text(u"\u0B95\u0BC6\u0BBE\u0B9F\u0BBF \u0BAE\u0BBE\u0BB2\u0BBE");
        QTest::newRow("joiner between blanks") << text(u"anil \u200D kumar") << "anil kumar";
        QTest::newRow("joiner after the last blank") << text(u"anil \u200D") << "anil";
        QTest::newRow("zero-width space is no blank") << text(u"anil\u200Bkumar") << text(u"anil\u200Bkumar");
    }
    void key() {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QCOMPARE(searchKey(text), key);
        // A key is its own key: folding a query twice changes nothing.
        QCOMPARE(searchKey(key), key);
    }

    // A clinic's index holds a key per patient: a name that is its own key is shared, not
    // copied.
    void ownKeyIsShared_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("ASCII lower case") << QStringLiteral("asha rao");
        QTest::newRow("ASCII with digits and signs") << QStringLiteral("qv-000101");
        QTest::newRow("Tamil") << text(u"\u0BAE\u0BC1\u0BB0\u0BC1\u0B95\u0BA9\u0BCD \u0B9A\u0BC6\u0BB2\u0BCD");
        QTest::newRow("Tamil vowel sign in parts") << text(u"\u0B95\u0BC6\u0BBE\u0B9F\u0BBF");
        QTest::newRow("Devanagari") << text(u"\u0938\u0941\u0928\u0940\u0924\u093E");
        QTest::newRow("Latin accent in parts") << text(u"ze\u0301nia");
    }
    void ownKeyIsShared() {
        QFETCH(QString, name);
        QCOMPARE(searchKey(name), name);
        QCOMPARE(searchKey(name).constData(), name.constData());
    }
};

QTEST_GUILESS_MAIN(TestSearchKey)
#include "test_search_key.moc"
