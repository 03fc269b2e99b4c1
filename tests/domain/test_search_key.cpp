// The key names and queries are compared as: one form for every spelling that draws the
// same, case ignored, and nothing copied for a name that is its own key.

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
        QTest::newRow("Latin accent in parts is composed") << text(u"Ze\u0301nia") << text(u"z\u00E9nia");
        QTest::newRow("Latin capital outside ASCII") << text(u"\u00C5NG") << text(u"\u00E5ng");
        QTest::newRow("Tamil vowel sign in parts is composed")
            << text(u"\u0B95\u0BC7\u0BBE\u0BAA\u0BBE") << text(u"\u0B95\u0BCB\u0BAA\u0BBE");
        QTest::newRow("Kannada oo in three parts is composed")
            << text(u"\u0C97\u0CC6\u0CC2\u0CD5") << text(u"\u0C97\u0CCB");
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
        QTest::newRow("letter outside the basic plane lower-cased")
            << text(u"\U00010400 Bob") << text(u"\U00010428 bob");
    }
    void key() {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QCOMPARE(searchKey(text), key);
        // A key is its own key: folding a query twice changes nothing.
        QCOMPARE(searchKey(key), key);
    }

    // A clinic's index holds a key per patient: an ASCII name in lower case is shared, not
    // copied.
    void ownKeyIsShared() {
        const QString name = QStringLiteral("asha rao");
        QCOMPARE(searchKey(name).constData(), name.constData());
        const QString tamil = text(u"\u0BAE\u0BC1\u0BB0\u0BC1\u0B95\u0BA9\u0BCD");
        QCOMPARE(searchKey(tamil).constData(), tamil.constData());
    }
};

QTEST_GUILESS_MAIN(TestSearchKey)
#include "test_search_key.moc"
