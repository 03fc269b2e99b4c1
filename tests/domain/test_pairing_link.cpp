/*
 * Checks the link text that PairingLink::encode builds from a code and a name, and the value
 * behaviour of the class. Each encoded link is compared with the expected text, then parsed with
 * QUrl and decoded again, so a row proves both the exact form and that the two values survive the
 * round trip. An empty name leaves its parameter out, while an empty code still writes "code=".
 */
#include "domain/pairing_link.h"

#include <QSet>
#include <QTest>
#include <QUrl>

using namespace qv::domain;

namespace {

// Undoes the query-component form: "+" is a space, %XX a byte of UTF-8.
QString decodeComponent(QString text) {
    // Must come before percent decoding. In "A%2BB" the %2B turns into a real plus, which a later
    // replacement would change to a space.
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    // The bytes are collected first and read as UTF-8 afterwards, because one character may span
    // several escapes, as %E2%80%99 does.
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toLatin1()));
}

} // namespace

class TestPairingLink : public QObject {
    Q_OBJECT

private slots:
    void encode_data();
    void encode();
    void valueForms();
};

void TestPairingLink::encode_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no name") << "ABC-123"
                             << ""
                             << "quorvanta://pair?code=ABC-123";
    QTest::newRow("spaces and an ampersand") << "ABC-123"
                                             << "Sunrise Clinic & Care"
                                             << "quorvanta://pair?code=ABC-123&name=Sunrise+Clinic+%26+Care";
    QTest::newRow("non-ASCII") << "K7Q2" << QString::fromUtf8("Dr. Rao’s Clinic — Pune")
                               << "quorvanta://pair?code=K7Q2&name=Dr.+Rao%E2%80%99s+Clinic+%E2%80%94+Pune";
    QTest::newRow("Devanagari")
        << "K7Q2" << QString::fromUtf8("आरोग्य")
        << "quorvanta://pair?code=K7Q2&name=%E0%A4%86%E0%A4%B0%E0%A5%8B%E0%A4%97%E0%A5%8D%E0%A4%"
           "AF";
    // One character, but two UTF-16 units in a QString. It must be escaped as a single four-byte
    // UTF-8 sequence, not unit by unit.
    QTest::newRow("outside the Basic Multilingual Plane")
        << "K7Q2" << QString::fromUtf8("\U0001F3E5") << "quorvanta://pair?code=K7Q2&name=%F0%9F%8F%A5";
    QTest::newRow("unreserved characters stay") << "a-Z_0.9~"
                                                << ""
                                                << "quorvanta://pair?code=a-Z_0.9~";
    // A literal plus has to be written %2B, since a bare one stands for a space.
    QTest::newRow("reserved characters escaped")
        << "A+B=C/D?E#F"
        << "x;y,z:@$!*'()[]%"
        << "quorvanta://pair?code=A%2BB%3DC%2FD%3FE%23F&name=x%3By%2Cz%3A%40%24%21%2A%27%28%29%5B%5D%25";
    // Only an empty name is left out; a single space is kept and written as "+".
    QTest::newRow("a blank name is not empty") << "ABC"
                                               << " "
                                               << "quorvanta://pair?code=ABC&name=+";
    QTest::newRow("empty code") << ""
                                << ""
                                << "quorvanta://pair?code=";
}

void TestPairingLink::encode() {
    QFETCH(QString, code);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    const QString link = PairingLink(code, name).encode();
    QCOMPARE(link, expected);

    // The scanning side reads the parameters back unchanged.
    const QUrl url(link, QUrl::StrictMode);
    // Strict mode rejects a malformed link instead of repairing it, so an escaping mistake shows
    // up here.
    QVERIFY2(url.isValid(), qPrintable(url.errorString()));
    QCOMPARE(url.scheme(), QStringLiteral("quorvanta"));
    // After "//" the word "pair" is the host, which leaves the path empty.
    QCOMPARE(url.host(), QStringLiteral("pair"));
    QCOMPARE(url.path(), QString());
    // Fully encoded text keeps %26 as it is, so splitting at "&" cuts between parameters and never
    // inside a name.
    const QStringList pairs = url.query(QUrl::FullyEncoded).split(QLatin1Char('&'));
    QCOMPARE(pairs.size(), name.isEmpty() ? 1 : 2);
    QVERIFY(pairs.at(0).startsWith(QLatin1String("code=")));
    // "code=" and "name=" are both five characters long.
    QCOMPARE(decodeComponent(pairs.at(0).mid(5)), code);
    if (!name.isEmpty()) {
        QVERIFY(pairs.at(1).startsWith(QLatin1String("name=")));
        QCOMPARE(decodeComponent(pairs.at(1).mid(5)), name);
    }
}

void TestPairingLink::valueForms() {
    const PairingLink link(QStringLiteral("ABC-123"), QStringLiteral("Sunrise"));
    QCOMPARE(link.toString(), QStringLiteral("PairingLink(ABC-123, Sunrise)"));
    QVERIFY(link == PairingLink(QStringLiteral("ABC-123"), QStringLiteral("Sunrise")));
    QVERIFY(link != PairingLink(QStringLiteral("ABC-123"), QString()));
    QCOMPARE(qHash(link), qHash(PairingLink(QStringLiteral("ABC-123"), QStringLiteral("Sunrise"))));
    // Two equal links and a different one leave two elements. The extra parentheses keep the
    // commas in the braces from splitting the macro arguments.
    QCOMPARE((QSet<PairingLink>{link, link, PairingLink(QStringLiteral("X"), QString())}).size(), 2);
}

QTEST_GUILESS_MAIN(TestPairingLink)
#include "test_pairing_link.moc"
