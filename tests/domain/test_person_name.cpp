/*
 * Checks the message for an unusable person or clinic name and the initials made from a name.
 * personNameProblem is expected to test in a fixed order: nothing entered, then too short, then no
 * letters; an acceptable name gives nothing. nameInitials is expected to take the first letter of
 * the first and last words, where a letter carries its marks and conjuncts along. Rows in many
 * scripts guard against treating one UTF-16 code unit as one letter.
 */
#include "domain/person_name.h"

#include "domain/shown.h"

#include <QTest>

using namespace qv::domain;
using qv::test::kNothing;
using qv::test::shown;

class TestPersonName : public QObject {
    Q_OBJECT

private slots:
    void problem_data();
    void problem();
    void absentTextNeedsEntering();
    void initials_data();
    void initials();
};

void TestPersonName::problem_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("noun");
    QTest::addColumn<QString>("expected");

    const QString fullName = QStringLiteral("Full name");
    QTest::newRow("empty") << "" << fullName << "Enter the full name.";
    QTest::newRow("only blanks") << " \t " << fullName << "Enter the full name.";
    // The blanks do not count towards the length: two spaces, A and a space are trimmed to one
    // code unit, which is too short.
    QTest::newRow("one letter inside blanks")
        << "  A " << fullName << QString::fromUtf8("That full name looks too short — please check it.");
    // A single digit is both too short and without letters; the length message wins, so that check
    // has to come first.
    QTest::newRow("one digit") << "7"
                               << "Clinic name"
                               << QString::fromUtf8("That clinic name looks too short — please check it.");
    // One character outside the Basic Multilingual Plane is two UTF-16 code units: not too
    // short, and a letter.
    QTest::newRow("one non-BMP letter") << QString::fromUtf8("\U0001D400") << fullName << kNothing;
    // Two code units pass the length check, but an emoji is not a letter, so the text fails the
    // next check.
    QTest::newRow("one non-BMP symbol") << QString::fromUtf8("\U0001F600") << fullName
                                        << "A full name needs letters in it, not only numbers.";
    QTest::newRow("digits only") << "12345" << fullName << "A full name needs letters in it, not only numbers.";
    QTest::newRow("punctuation only") << "- . -" << fullName << "A full name needs letters in it, not only numbers.";
    // Digits of other scripts are still not letters, so a test for ASCII digits alone would let
    // this text through.
    QTest::newRow("non-ASCII digits only")
        << QString::fromUtf8("१२३") << fullName << "A full name needs letters in it, not only numbers.";
    QTest::newRow("letters with a digit") << "Ravi 2" << fullName << kNothing;
    QTest::newRow("Devanagari") << QString::fromUtf8("रवि कुमार") << fullName << kNothing;
    QTest::newRow("Tamil with combining marks") << QString::fromUtf8("கீதா") << fullName << kNothing;
    QTest::newRow("two letters") << "Al" << fullName << kNothing;
    // The noun is put in lower case within the sentence, so "Full name" and "clinic name" both
    // read naturally there.
    QTest::newRow("noun already lower case") << ""
                                             << "clinic name"
                                             << "Enter the clinic name.";
}

void TestPersonName::problem() {
    QFETCH(QString, text);
    QFETCH(QString, noun);
    QFETCH(QString, expected);
    QCOMPARE(shown(personNameProblem(text, noun)), expected);
}

void TestPersonName::absentTextNeedsEntering() {
    // An absent text gets the same message as an empty one.
    QCOMPARE(shown(personNameProblem(std::nullopt, QStringLiteral("Full name"))),
             QStringLiteral("Enter the full name."));
}

// A name's initials are whole letters as a reader of its script writes them: the letter with
// its vowel signs and marks (a conjunct whole), one for a one-word name, upper-cased where
// the script has case.
void TestPersonName::initials_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("initials");
    // The middle word is skipped and the double blank makes no empty word: asha, b, rao gives A
    // and R.
    QTest::newRow("Latin") << "asha  b rao"
                           << "AR";
    QTest::newRow("Latin, one word") << "asha"
                                     << "A";
    // The accent is a code point of its own after the e. It has to stay with the letter when that
    // is upper-cased, giving E, the accent, then R.
    QTest::newRow("Latin accent in parts") << QString::fromUtf16(u"e\u0301lan roy") << QString::fromUtf16(u"E\u0301R");
    // With no word to take a letter from, a question mark stands in, so the result is not empty.
    QTest::newRow("blank") << " \t "
                           << "?";
    QTest::newRow("Devanagari") << QString::fromUtf8("सुनीता शर्मा") << QString::fromUtf8("सुश");
    // The conjunct is several code points joined by a virama. Cutting after the first consonant
    // would show a different letter.
    QTest::newRow("Devanagari conjunct") << QString::fromUtf8("क्षमा त्रिपाठी") << QString::fromUtf8("क्षत्रि");
    QTest::newRow("Bengali") << QString::fromUtf8("সুমিতা দাস") << QString::fromUtf8("সুদা");
    QTest::newRow("Gurmukhi") << QString::fromUtf8("ਗੁਰਪ੍ਰੀਤ ਸਿੰਘ") << QString::fromUtf8("ਗੁਸਿੰ");
    QTest::newRow("Gujarati") << QString::fromUtf8("ભાવેશ પટેલ") << QString::fromUtf8("ભાપ");
    QTest::newRow("Odia") << QString::fromUtf8("ସୁଭାଷ ମହାପାତ୍ର") << QString::fromUtf8("ସୁମ");
    QTest::newRow("Tamil") << QString::fromUtf8("முருகன் செல்வம்") << QString::fromUtf8("முசெ");
    QTest::newRow("Tamil, one word") << QString::fromUtf8("கீதா") << QString::fromUtf8("கீ");
    // One vowel sign is written here as two code points, one drawn before and one after the
    // consonant. Both belong to the first letter; the next consonant ends it.
    QTest::newRow("Tamil sign in two parts") << QString::fromUtf16(u"\u0B95\u0BC7\u0BBE\u0BAA\u0BBE\u0BB2\u0BCD")
                                             << QString::fromUtf16(u"\u0B95\u0BC7\u0BBE");
    QTest::newRow("Telugu") << QString::fromUtf8("శ్రీనివాస్ రావు") << QString::fromUtf8("శ్రీరా");
    QTest::newRow("Kannada") << QString::fromUtf8("ರಮೇಶ್ ಗೌಡ") << QString::fromUtf8("ರಗೌ");
    QTest::newRow("Malayalam, atomic chillus") << QString::fromUtf8("അനിൽ കുമാർ") << QString::fromUtf8("അകു");
    // The same name as the row above with its chillus spelled as consonant, virama and zero-width
    // joiner. Both spellings must give the same initials.
    QTest::newRow("Malayalam, chillus with a joiner")
        << QString::fromUtf16(u"\u0D05\u0D28\u0D3F\u0D32\u0D4D\u200D \u0D15\u0D41\u0D2E\u0D3E\u0D30\u0D4D\u200D")
        << QString::fromUtf8("അകു");
    // The script has no case, so upper-casing must leave the letters as they are.
    QTest::newRow("Urdu") << QString::fromUtf8("عمران خان") << QString::fromUtf8("عخ");
}

void TestPersonName::initials() {
    QFETCH(QString, name);
    QFETCH(QString, initials);
    QCOMPARE(nameInitials(name), initials);
}

QTEST_GUILESS_MAIN(TestPersonName)
#include "test_person_name.moc"
