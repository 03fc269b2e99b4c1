// The DNS codec: exact bytes of what the responder writes, checked once by an independent
// decoder; the questions it reads; and datagrams from anyone on the network that must
// never make the reader crash, loop or throw.

#include "lan/mdns/dns_message.h"

#include "lan/mdns/dns_query.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QTest>

#include <random>

using namespace qv::lan;
using qv::test::dnsHeader;
using qv::test::dnsQuestion;
using qv::test::u16;

namespace {

// The top two bits of the first byte mark a compression pointer and the low 14 bits hold an offset
// from the start of the message, so pointer(12) gives c0 0c. The target must stay at or below
// 0x3fff, since higher bits are lost in the marker or in the cast.
QByteArray pointer(int target) {
    return u16(static_cast<quint16>(0xc000 | target));
}

// A query of three questions: the service name, its instance through a pointer to the
// service name, and the host name with the unicast-response bit.
QByteArray sampleQuery() {
    QByteArray q = dnsHeader(0x1234, 0, 3);
    // The header takes 12 bytes, so this name starts at 12, which is the offset the next question
    // points to. The name takes 23 bytes and its type and class 4, so the second question starts
    // at 39.
    q += dnsQuestion(encodeName({"_quorvanta", "_tcp", "local"}), dns::kTypePtr, false); // name at 12
    // The literal is split after \x09 because a hex escape would otherwise swallow the C that
    // follows. The length 10 is the length byte plus nine characters, and the dot stays inside
    // this one label. There is no closing zero, because the pointer ends the name.
    const QByteArray instance = QByteArray("\x09"
                                           "Clinic.A1",
                                           10) +
                                pointer(12);
    q += dnsQuestion(instance, dns::kTypeTxt, false);
    q += dnsQuestion(encodeName({"quorvanta-a1", "local"}), dns::kTypeAny, true);
    return q;
}

// Walks a response written by buildResponse and tells whether any name in it, owner
// names and the names inside PTR and SRV data, holds a compression pointer.
bool responseUsesPointers(const QByteArray& bytes) {
    // Moves `at` past the closing zero of a name without a pointer. It also returns true when the
    // name runs off the end, so a broken name fails the caller's check just as a pointer does.
    auto nameHasPointer = [&](qsizetype& at) {
        while (at < bytes.size()) {
            const quint8 length = static_cast<quint8>(bytes[at]);
            if (length == 0) {
                ++at;
                return false;
            }
            if (length >= 0xc0)
                return true;
            at += 1 + length;
        }
        return true;
    };
    auto readU16 = [&](qsizetype at) {
        return static_cast<quint16>((static_cast<quint8>(bytes[at]) << 8) | static_cast<quint8>(bytes[at + 1]));
    };
    // Adds the answer, authority and additional counts. The question count at offset 4 is left
    // out, so the walk from offset 12 holds for responses without questions, which is what
    // buildResponse writes.
    const int records = readU16(6) + readU16(8) + readU16(10);
    qsizetype at = 12;
    for (int i = 0; i < records; ++i) {
        if (nameHasPointer(at))
            return true;
        // Once the owner name is passed, `at` stands on the type. The class follows at +2, the TTL
        // at +4, the data length at +8 and the data itself at +10.
        const quint16 type = readU16(at);
        const quint16 length = readU16(at + 8);
        qsizetype data = at + 10;
        if (type == dns::kTypePtr && nameHasPointer(data))
            return true;
        // SRV data opens with priority, weight and port, two bytes each, so its target name starts
        // six bytes into the data, at +16.
        data = at + 16;
        if (type == dns::kTypeSrv && nameHasPointer(data))
            return true;
        // Steps by the written data length and not by where the name walk ended. A wrong length
        // therefore throws off the records after it or the final size check.
        at += 10 + length;
    }
    // Leftover or overrun bytes also count as true, so a false result means both that no pointer
    // was found and that the records fill the message exactly.
    return at != bytes.size();
}

// Builds names of a chosen wire size, where a label costs its bytes plus one and the name one more
// for the closing zero. Three labels of 63 and one of 61 give 3 * 64 + 62 + 1 = 255 bytes.
QStringList lengthLabels(int count, const QString& text) {
    QStringList labels;
    for (int i = 0; i < count; ++i)
        labels.append(text);
    return labels;
}

// Feeds one input to the reader; false (with the input printed) when it threw or broke
// the reader's promises.
bool survives(const QByteArray& input, const char* kind) {
    // The exception is caught here so that the input can be printed as hex before the test fails.
    // A crash or an endless loop is not turned into false; it ends or stalls the whole run.
    try {
        const std::optional<Message> message = parseMessage(input);
        // A decoded message must hold exactly as many questions as bytes 4 and 5 announce, because
        // the reader gives none and not a partial list. Those bytes are looked at after a
        // successful decode, which needs at least the 12 header bytes.
        if (message &&
            message->questions.size() != (static_cast<quint8>(input[4]) << 8 | static_cast<quint8>(input[5]))) {
            qWarning("%s input decoded to the wrong number of questions: %s", kind, input.toHex().constData());
            return false;
        }
        return true;
    } catch (...) {
        qWarning("%s input made the reader throw: %s", kind, input.toHex().constData());
        return false;
    }
}

} // namespace

// The reading tests build most of their names with encodeName, so a change there shows up in them
// too. encodesNamesAsGiven compares that function with literal bytes and is the one to look at
// first when many slots fail together.
class DnsMessageTest : public QObject {
    Q_OBJECT

private slots:
    // The `names` column of a refused row is left empty and is not compared, because the test
    // returns once it has seen that there is no message.
    void decodesHeaderAndQuestions_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QList<QStringList>>("names");

        // Nine bytes on the wire: 1 and "a", 5 and "local", then the closing zero. After the
        // header it covers offsets 12 to 20, and a type and class would end at 25.
        const QByteArray local = encodeName({"a", "local"});
        QTest::newRow("11 bytes") << dnsHeader(1, 0, 0).left(11) << false << QList<QStringList>{};
        QTest::newRow("header only") << dnsHeader(1, 0, 0) << true << QList<QStringList>{};
        // The name is complete but the type and class are missing, so the question and with it the
        // whole message is refused.
        QTest::newRow("name ends at the last byte") << dnsHeader(1, 0, 1) + local << false << QList<QStringList>{};
        QTest::newRow("class cut short") << dnsHeader(1, 0, 1) + local + u16(1) + QByteArray(1, char(0)) << false
                                         << QList<QStringList>{};
        QTest::newRow("bytes after the last question are not read")
            << dnsHeader(1, 0, 1) + dnsQuestion(local, 1, false) + "\xc0\xff\x07" << true
            << QList<QStringList>{{"a", "local"}};
        // One good question does not save the message: the header counts two, and the result is
        // none and not a list of one.
        QTest::newRow("fewer questions than counted")
            << dnsHeader(1, 0, 2) + dnsQuestion(local, 1, false) << false << QList<QStringList>{};
        // The expected list holds one name with no labels. That differs from the empty list of
        // "header only", which means no question at all.
        QTest::newRow("root name") << dnsHeader(1, 0, 1) + dnsQuestion(QByteArray(1, '\0'), 1, false) << true
                                   << QList<QStringList>{QStringList{}};
        // DNS allows labels of up to 63 bytes, but this reader takes lengths below 0xc0 as plain
        // labels. 191 in the next row is 0xbf, the last value before the pointer marker.
        QTest::newRow("length 100 read as a label")
            << dnsHeader(1, 0, 1) + dnsQuestion(QByteArray(1, char(100)) + QByteArray(100, 'x') + '\0', 1, false)
            << true << QList<QStringList>{{QString(100, u'x')}};
        QTest::newRow("length 191 read as a label")
            << dnsHeader(1, 0, 1) + dnsQuestion(QByteArray(1, char(191)) + QByteArray(191, 'y') + '\0', 1, false)
            << true << QList<QStringList>{{QString(191, u'y')}};
        QTest::newRow("label runs past the end")
            << dnsHeader(1, 0, 1) + "\x05" + "abc" << false << QList<QStringList>{};
        // The label itself is whole here, unlike in the row before, and the message ends where the
        // next length byte should be.
        QTest::newRow("no closing zero") << dnsHeader(1, 0, 1) + "\x03" + "abc" << false << QList<QStringList>{};
        // 0xff cannot occur in UTF-8, so it becomes U+FFFD and the letters around it survive. The
        // literal is split so that the hex escapes do not take in "a" and "b", and the size 5
        // keeps the closing zero.
        QTest::newRow("malformed UTF-8 replaced") << dnsHeader(1, 0, 1) + dnsQuestion(QByteArray("\x03"
                                                                                                 "a\xff"
                                                                                                 "b\x00",
                                                                                                 5),
                                                                                      1, false)
                                                  << true << QList<QStringList>{{QStringLiteral("a\uFFFDb")}};
        QTest::newRow("pointer to itself")
            << dnsHeader(1, 0, 1) + pointer(12) + u16(1) + u16(1) << false << QList<QStringList>{};
        // The target at 14 holds a perfectly good name, and the bytes after the pointer could
        // serve as type and class. The row is refused for the direction alone: a pointer must lead
        // to an earlier offset.
        QTest::newRow("pointer forward") << dnsHeader(1, 0, 1) + pointer(14) + local + u16(1) + u16(1) << false
                                         << QList<QStringList>{};
        // Offset 0 is the high byte of the id, here zero, which reads as the closing zero of a
        // root name. The reader does not demand that a target lie behind the header.
        QTest::newRow("pointer into the header reads what is there")
            << dnsHeader(0, 0, 1) + pointer(0) + u16(1) + u16(1) << true << QList<QStringList>{QStringList{}};
        QTest::newRow("pointer missing its second byte")
            << dnsHeader(1, 0, 1) + "\xc0" << false << QList<QStringList>{};
        QTest::newRow("pointer beyond the message")
            << dnsHeader(1, 0, 1) + pointer(0x3fff) + u16(1) + u16(1) << false << QList<QStringList>{};
        // 4 labels of 63 bytes make 257 bytes in wire form, over the 255 that DNS allows.
        QTest::newRow("name of 255 bytes")
            << dnsHeader(1, 0, 1) +
                   dnsQuestion(encodeName(lengthLabels(3, QString(63, u'n')) << QString(61, u'm')), 1, false)
            << true << QList<QStringList>{lengthLabels(3, QString(63, u'n')) << QString(61, u'm')};
        QTest::newRow("name of 257 bytes")
            << dnsHeader(1, 0, 1) + dnsQuestion(encodeName(lengthLabels(4, QString(63, u'n'))), 1, false) << false
            << QList<QStringList>{};
        // The count claims 65535 questions while the bytes hold one, so reading has to stop at the
        // end of the message and give none.
        QTest::newRow("question count far above the message")
            << dnsHeader(1, 0, 0xffff) + dnsQuestion(local, 1, false) << false << QList<QStringList>{};
    }

    // Compares the id and the names. Types and the unicast-response bit are left to
    // readsQuestionsWithTypesBitsAndPointers.
    void decodesHeaderAndQuestions() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, decodes);
        QFETCH(QList<QStringList>, names);
        const std::optional<Message> message = parseMessage(bytes);
        QCOMPARE(message.has_value(), decodes);
        if (!message)
            return;
        QCOMPARE(message->id,
                 static_cast<quint16>((static_cast<quint8>(bytes[0]) << 8) | static_cast<quint8>(bytes[1])));
        QList<QStringList> read;
        for (const Question& q : message->questions)
            read.append(q.name);
        QCOMPARE(read, names);
    }

    void readsQuestionsWithTypesBitsAndPointers() {
        const std::optional<Message> message = parseMessage(sampleQuery());
        QVERIFY(message);
        QCOMPARE(message->id, quint16(0x1234));
        QVERIFY(!message->isResponse);
        // The dot in "Clinic.A1" does not split the label, and the pointer has been replaced by
        // the labels it refers to. The third class was written as 0x8001, and its top bit comes
        // back as the flag.
        const QList<Question> expected{
            {{"_quorvanta", "_tcp", "local"}, dns::kTypePtr, false},
            {{"Clinic.A1", "_quorvanta", "_tcp", "local"}, dns::kTypeTxt, false},
            {{"quorvanta-a1", "local"}, dns::kTypeAny, true},
        };
        QCOMPARE(message->questions, expected);

        QByteArray response = sampleQuery();
        // Byte 2 is the high byte of the flags. 0x84 sets the response bit 0x80 and the
        // authoritative bit 0x04, and the questions after it are still read.
        response[2] = char(0x84);
        QVERIFY(parseMessage(response)->isResponse);
    }

    // The name at 12 takes 12 bytes, so `at` is 24. There "v1" takes three bytes and the pointer
    // two, and reading must go on at 29, behind the pointer, and not at 24, where the pointed-to
    // name ended. Confusing the two would read the type and class from the wrong place.
    void pointerGivesFullNameAndPositionAfterIt() {
        QByteArray bytes = dnsHeader(0, 0, 0);
        bytes += encodeName({"host", "local"}); // at 12
        const qsizetype at = bytes.size();
        bytes += "\x02v1" + pointer(12) + "tail";
        const std::optional<NameRead> name = readName(bytes, at);
        QVERIFY(name);
        QCOMPARE(name->labels, QStringList({"v1", "host", "local"}));
        QCOMPARE(name->next, at + 3 + 2);

        const std::optional<NameRead> plain = readName(bytes, 12);
        QVERIFY(plain);
        QCOMPARE(plain->next, qsizetype(24));
    }

    // The rows sit on both sides of the limit, so an off-by-one change in the reader's count fails
    // one of them.
    void followsAtMostSixteenPointers_data() {
        QTest::addColumn<int>("pointers");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("1") << 1 << true;
        QTest::newRow("16") << 16 << true;
        QTest::newRow("17") << 17 << false;
    }

    void followsAtMostSixteenPointers() {
        QFETCH(int, pointers);
        QFETCH(bool, decodes);
        // Each pointer refers to the one before it; the first to the name at 12.
        QByteArray bytes = dnsHeader(0, 0, 0) + encodeName({"end", "local"});
        // The name fills 12 to 22, so the pointers lie at 23, 25, 27 and so on. All of them lead
        // backward to valid bytes, which leaves their number as the sole reason to refuse the row
        // with 17.
        qsizetype previous = 12;
        for (int i = 0; i < pointers; ++i) {
            const qsizetype here = bytes.size();
            bytes += pointer(static_cast<int>(previous));
            previous = here;
        }
        // Reading starts at the last pointer written, so the number of jumps equals `pointers`.
        // The position after the name is still two bytes on, however long the chain is.
        const std::optional<NameRead> name = readName(bytes, previous);
        QCOMPARE(name.has_value(), decodes);
        if (name) {
            QCOMPARE(name->labels, QStringList({"end", "local"}));
            QCOMPARE(name->next, previous + 2);
        }
    }

    // Case and dots are written unchanged, and an empty list gives the root name, a single zero.
    // Lengths count UTF-8 bytes and not characters: 31 letters of two bytes and one "a" make 63,
    // and the length byte and closing zero bring the name to 65.
    void encodesNamesAsGiven() {
        QCOMPARE(encodeName({"Clinic.One", "Local"}), QByteArray("\x0a"
                                                                 "Clinic.One"
                                                                 "\x05"
                                                                 "Local\x00",
                                                                 18));
        QCOMPARE(encodeName({}), QByteArray(1, '\0'));
        QCOMPARE(encodeName({QString(63, u'a')}).size(), 65);
        // 32 two-byte letters: 64 bytes.
        QCOMPARE(encodeName({QString(31, u'é') + u'a'}).size(), 65);
    }

    // `kind` picks the writer that gets the text: 0 is a label for encodeName, 1 a TXT value under
    // the key "k", 2 an address for aData.
    void refusesWhatCannotBeWritten_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        const QString long64 = QString(64, u'b');
        const QString accented = QString(32, u'é');
        QTest::newRow("64-byte label") << 0 << long64 << QStringLiteral("label too long for DNS: \"%1\"").arg(long64);
        QTest::newRow("64 bytes of two-byte letters")
            << 0 << accented << QStringLiteral("label too long for DNS: \"%1\"").arg(accented);
        // A zero length byte ends a name, so an empty label in the middle would cut off the labels
        // after it.
        QTest::newRow("empty label") << 0 << QString() << QStringLiteral("empty label in a DNS name");
        // "k=" and 254 bytes of value: 256 bytes.
        QTest::newRow("256-byte TXT entry") << 1 << QString(254, u'v') << QStringLiteral("TXT entry too long: \"k\"");
        QTest::newRow("three parts") << 2 << QStringLiteral("10.0.1") << QStringLiteral("not an IPv4 address: 10.0.1");
        QTest::newRow("five parts") << 2 << QStringLiteral("10.0.0.1.2")
                                    << QStringLiteral("not an IPv4 address: 10.0.0.1.2");
        QTest::newRow("part above 255") << 2 << QStringLiteral("10.0.256.1")
                                        << QStringLiteral("not an IPv4 address: 10.0.256.1");
        QTest::newRow("wraps to a byte") << 2 << QStringLiteral("10.0.0.257")
                                         << QStringLiteral("not an IPv4 address: 10.0.0.257");
        QTest::newRow("empty part") << 2 << QStringLiteral("10..0.1") << QStringLiteral("not an IPv4 address: 10..0.1");
        // This row and the three after it hold forms that a general number parser may accept: a
        // sign, a space, a hex prefix and a digit outside ASCII.
        QTest::newRow("sign") << 2 << QStringLiteral("10.+1.0.1") << QStringLiteral("not an IPv4 address: 10.+1.0.1");
        QTest::newRow("space") << 2 << QStringLiteral("10. 1.0.1") << QStringLiteral("not an IPv4 address: 10. 1.0.1");
        QTest::newRow("hex") << 2 << QStringLiteral("0x1.0.0.1") << QStringLiteral("not an IPv4 address: 0x1.0.0.1");
        QTest::newRow("Arabic-Indic digit")
            << 2 << QStringLiteral("10.٣.0.1") << QStringLiteral("not an IPv4 address: 10.٣.0.1");
        // The last part does not fit in 64 bits either, so a failed conversion must be refused
        // like a value that is too large.
        QTest::newRow("huge part") << 2 << QStringLiteral("10.0.0.99999999999999999999")
                                   << QStringLiteral("not an IPv4 address: 10.0.0.99999999999999999999");
    }

    void refusesWhatCannotBeWritten() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(QString, error);
        try {
            // The bad text comes second, behind a valid label or entry, which shows that the
            // writers check past the first item and name the one at fault.
            if (kind == 0)
                encodeName({"ok", text});
            else if (kind == 1)
                txtData({{"a", "b"}, {"k", text}});
            else
                aData(text);
            QFAIL("no error");
        } catch (const DnsFormatError& e) {
            QCOMPARE(e.message(), error);
            QCOMPARE(e.errorKind(), qv::domain::ErrorKind::Format);
        }
    }

    void writesRecordData() {
        QCOMPARE(aData("192.168.1.20"), QByteArray("\xc0\xa8\x01\x14", 4));
        QCOMPARE(aData("0.0.0.0"), QByteArray(4, '\0'));
        QCOMPARE(aData("255.255.255.255"), QByteArray(4, '\xff'));
        // Leading zeros are allowed and the parts are read as decimal: 010 gives 0x0a, which is
        // 10, and not the octal 8.
        QCOMPARE(aData("010.001.0.1"), QByteArray("\x0a\x01\x00\x01", 4));
        // Priority and weight are zero, then comes the port, 8443 = 0x20fb, high byte first, then
        // the target name. That is 6 + 9 = 15 bytes.
        QCOMPARE(srvData(8443, {"h", "local"}), QByteArray("\0\0\0\0\x20\xfb\x01h\x05local\0", 15));
        // TXT data without entries is one empty string, written as a single zero length, and not
        // zero bytes of data.
        QCOMPARE(txtData({}), QByteArray(1, '\0'));
        // Entries keep the order given and are not sorted by key, and an empty value still gets
        // its equals sign. The literal is split after \x02 because "a" would be read as another
        // hex digit.
        QCOMPARE(txtData({{"z", "1"}, {"a", ""}, {"port", "8443"}}), QByteArray("\x03z=1\x02"
                                                                                "a=\x09port=8443"));
        // "k=" and 253 bytes: exactly 255.
        QCOMPARE(txtData({{"k", QString(253, u'v')}}).size(), 256);
        QCOMPARE(txtData({{"k", QString(253, u'v')}}).at(0), '\xff');
    }

    // Case is ignored outside ASCII too. Labels are compared one by one, so a dot inside a label
    // does not match a label boundary, and an extra empty label makes a different name.
    void comparesNamesIgnoringCase_data() {
        QTest::addColumn<QStringList>("a");
        QTest::addColumn<QStringList>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("case") << QStringList{"Host", "LOCAL"} << QStringList{"host", "local"} << true;
        QTest::newRow("non-ASCII case") << QStringList{"Ärzte"} << QStringList{"ärzte"} << true;
        QTest::newRow("both empty") << QStringList{} << QStringList{} << true;
        QTest::newRow("different label") << QStringList{"host", "local"} << QStringList{"hosts", "local"} << false;
        QTest::newRow("one label more") << QStringList{"host", "local"} << QStringList{"host", "local", ""} << false;
        QTest::newRow("dot inside a label") << QStringList{"a.b"} << QStringList{"a", "b"} << false;
    }

    void comparesNamesIgnoringCase() {
        QFETCH(QStringList, a);
        QFETCH(QStringList, b);
        QFETCH(bool, same);
        // Both orders are checked, because a comparison that stops at the end of the shorter list
        // could give a different answer when the names change places.
        QCOMPARE(sameName(a, b), same);
        QCOMPARE(sameName(b, a), same);
    }

    void writesHeaderAndRecordsExactly() {
        // The last field of a record sets the top bit of its class, the cache-flush bit of
        // multicast DNS: true writes 0x8001 and false 0x0001.
        const Record ptr{{"_s", "local"}, dns::kTypePtr, 4500, encodeName({"I", "_s", "local"}), false};
        const Record a{{"H", "local"}, dns::kTypeA, 120, aData("10.1.2.3"), true};
        const QByteArray bytes = buildResponse({ptr, a});
        QCOMPARE(bytes.left(12), QByteArray::fromHex("000084000000000200000000"));
        // After the name come type 1, class 0x8001, TTL 0x78 = 120 and data length 4.
        const QByteArray aBytes = QByteArray("\x01H\x05local\x00", 9) + QByteArray::fromHex("00018001000000780004") +
                                  QByteArray("\x0a\x01\x02\x03");
        QVERIFY(bytes.endsWith(aBytes));
        // Type 12, class 1, TTL 0x1194 = 4500 and data length 12, the size of the encoded name
        // that follows.
        const QByteArray ptrBytes = QByteArray("\x02_s\x05local\x00", 10) +
                                    QByteArray::fromHex("000c000100001194000c") + encodeName({"I", "_s", "local"});
        QCOMPARE(bytes, dnsHeader(0, 0x8400, 0).left(6) + u16(2) + u16(0) + u16(0) + ptrBytes + aBytes);

        // The additional record raises the last header count and not the answer count, and the id
        // goes into the first two bytes. Without an id argument the message carries 0.
        const QByteArray withId = buildResponse({ptr}, {a}, 0xbeef);
        QCOMPARE(withId.left(12), QByteArray::fromHex("beef84000000000100000001"));
        QCOMPARE(buildResponse({}), QByteArray::fromHex("000084000000000000000000"));
    }

    // An independent decoder (dnslib) reads a response with every kind of record the
    // responder writes.
    void independentDecoderReadsTheResponse() {
        const QStringList service{"_quorvanta", "_tcp", "local"};
        const QStringList instance = QStringList{"Dr. Rao's Clinic"} + service;
        const QStringList host{"quorvanta-ab-12", "local"};
        const QList<Record> answers{
            {service, dns::kTypePtr, 4500, encodeName(instance), false},
            {instance, dns::kTypeSrv, 120, srvData(8443, host), true},
        };
        const QList<Record> additional{
            {instance, dns::kTypeTxt, 4500,
             txtData({{"code", "AB_12"}, {"version", "2.1.72"}, {"port", "8443"}, {"api", "/health"}}), true},
            {host, dns::kTypeA, 120, aData("192.168.1.20"), true},
            {host, dns::kTypeA, 0, aData("10.0.0.7"), false},
        };
        const QByteArray bytes = buildResponse(answers, additional, 77);
        // Checked on the raw bytes, because a decoder follows pointers and its output would look
        // the same with or without them.
        QVERIFY(!responseUsesPointers(bytes));

        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(bytes);
        // Closing flushes the bytes to disk before the script opens the file. The object has to
        // live until the process has finished, since its destructor deletes the file.
        file.close();
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(QV_LAN_TEST_DIR "/decode_dns_response.py"), file.fileName()});
        // This is false when the interpreter could not be started as well as when it takes longer
        // than 30 seconds.
        QVERIFY(python.waitForFinished(30000));
        const QByteArray errors = python.readAllStandardError();
        QVERIFY2(python.exitCode() == 0, errors.constData());
        const QJsonObject read = QJsonDocument::fromJson(python.readAllStandardOutput()).object();

        const QJsonObject expectedHeader{{"id", 77},     {"qr", 1},      {"aa", 1},      {"opcode", 0}, {"rcode", 0},
                                         {"qdcount", 0}, {"ancount", 2}, {"nscount", 0}, {"arcount", 3}};
        // Goes through the expected keys, so further header fields printed by the script do not
        // fail the test.
        for (auto it = expectedHeader.begin(); it != expectedHeader.end(); ++it)
            QCOMPARE(read.value(it.key()), it.value());

        auto labels = [](const QStringList& l) { return QJsonArray::fromStringList(l); };
        // The types are raw numbers: 12 is PTR, 33 SRV, 16 TXT and 1 A. The class is raw as well,
        // so 0x8001 shows that the cache-flush bit was written.
        const QJsonArray expected{
            QJsonObject{{"section", "answer"},
                        {"name", labels(service)},
                        {"type", 12},
                        {"class", 1},
                        {"ttl", 4500},
                        {"data", QJsonObject{{"target", labels(instance)}}}},
            QJsonObject{
                {"section", "answer"},
                {"name", labels(instance)},
                {"type", 33},
                {"class", 0x8001},
                {"ttl", 120},
                {"data", QJsonObject{{"priority", 0}, {"weight", 0}, {"port", 8443}, {"target", labels(host)}}}},
            QJsonObject{{"section", "additional"},
                        {"name", labels(instance)},
                        {"type", 16},
                        {"class", 0x8001},
                        {"ttl", 4500},
                        {"data", QJsonObject{{"strings", QJsonArray{"code=AB_12", "version=2.1.72", "port=8443",
                                                                    "api=/health"}}}}},
            QJsonObject{{"section", "additional"},
                        {"name", labels(host)},
                        {"type", 1},
                        {"class", 0x8001},
                        {"ttl", 120},
                        {"data", QJsonObject{{"address", "192.168.1.20"}}}},
            QJsonObject{{"section", "additional"},
                        {"name", labels(host)},
                        {"type", 1},
                        {"class", 1},
                        {"ttl", 0},
                        {"data", QJsonObject{{"address", "10.0.0.7"}}}},
        };
        const QJsonArray records = read.value("records").toArray();
        // The sizes are compared first because the loop indexes `records` by the positions of
        // `expected`.
        QCOMPARE(records.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i)
            QCOMPARE(records[i].toObject(), expected[i].toObject());
    }

    // Anyone on the network can send the responder anything: every input gives none or a
    // message, never an exception, a crash or a hang.
    void survivesRandomAndBrokenDatagrams() {
        const quint32 seed = qEnvironmentVariableIsSet("QV_FUZZ_SEED") ? qEnvironmentVariableIntValue("QV_FUZZ_SEED")
                                                                       : QRandomGenerator::global()->generate();
        qInfo("fuzz seed %u (set QV_FUZZ_SEED to repeat)", seed);
        // The output of mt19937 is fixed by the C++ standard. `below` reduces it with a plain
        // remainder, because the standard distributions may give other numbers with another
        // library.
        std::mt19937 random(seed);
        // Gives 0 to n - 1, so n must be above zero. The slight bias of the remainder does not
        // matter for picking inputs.
        auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        auto randomBytes = [&](int n) {
            QByteArray bytes(n, Qt::Uninitialized);
            for (char& b : bytes)
                b = static_cast<char>(random());
            return bytes;
        };

        const QByteArray valid = sampleQuery();
        int inputs = 0;
        auto feed = [&](const QByteArray& input, const char* kind) {
            ++inputs;
            return survives(input, kind);
        };

        // Every cut of a valid query.
        for (qsizetype n = 0; n <= valid.size(); ++n)
            QVERIFY(feed(valid.left(n), "cut"));

        for (int round = 0; round < 40000; ++round) {
            // Random datagrams, with a header that asks for a few questions in half of them.
            QByteArray noise = randomBytes(below(601));
            // Bytes 4 and 5 are the question count. Left random, it is mostly in the thousands, so
            // nearly all noise would be refused; a count of 0 to 7 gives random bytes a chance to
            // decode.
            if (noise.size() >= 12 && below(2) == 0) {
                noise[4] = 0;
                noise[5] = static_cast<char>(below(8));
            }
            QVERIFY(feed(noise, "random"));

            // Flipped bytes.
            QByteArray flipped = valid;
            for (int k = 1 + below(4); k > 0; --k)
                flipped[below(static_cast<int>(flipped.size()))] = static_cast<char>(random());
            QVERIFY(feed(flipped, "flipped"));

            // A pointer written anywhere after the header: loops, forward and out of range.
            QByteArray pointed = valid;
            // The valid query has 79 bytes, so `at` lies between 12 and 77 and the two replaced
            // bytes end at the last byte at most. The size of the message does not change.
            const int at = 12 + below(static_cast<int>(valid.size()) - 13);
            pointed.replace(at, 2, pointer(below(0x4000)));
            QVERIFY(feed(pointed, "pointer"));
            // The target is the pointer itself or one of the two bytes before it, so following it
            // may lead straight back to the same pointer.
            pointed.replace(at, 2, pointer(at - below(3)));
            QVERIFY(feed(pointed, "pointer loop"));

            // A label length running past the end.
            QByteArray running = valid.left(12 + below(static_cast<int>(valid.size()) - 12));
            // The length stops at 191 because 0xc0 and above would mark a pointer. At most seven
            // bytes follow, so a length of 8 or more cannot be satisfied.
            running += static_cast<char>(1 + below(191));
            running += randomBytes(below(8));
            QVERIFY(feed(running, "label past the end"));

            // A question count far above what the message holds.
            QByteArray many = valid;
            // Gives a count of 4 to 65535, always more than the three questions that are there.
            many.replace(4, 2, u16(static_cast<quint16>(4 + below(0xfffc))));
            QVERIFY(feed(many, "many questions"));

            // A chain of pointers, each to the one before, ending in a name or a loop.
            QByteArray chain = dnsHeader(0, 0, 1) + encodeName({"x"});
            // The name "x" takes 12 to 14, so the first pointer is written at 15. One time in four
            // it starts from its own offset, a loop; otherwise it refers to the name at 12.
            qsizetype previous = below(4) == 0 ? chain.size() : 12;
            // Counting down to and including 0 writes 1 to 40 pointers.
            for (int k = below(40); k >= 0; --k) {
                const qsizetype here = chain.size();
                chain += pointer(static_cast<int>(previous));
                previous = here;
            }
            chain += u16(1) + u16(1);
            // Set last, over the count of 1 in the header. The first question is the "x" at 12,
            // with the four bytes after it as type and class, so a count of 2 or 3 carries reading
            // on to offset 19.
            chain.replace(4, 2, u16(static_cast<quint16>(1 + below(3))));
            QVERIFY(feed(chain, "pointer chain"));
        }
        // A full run reports 280080 inputs: 80 cuts, from 0 to 79 bytes, and seven inputs in each
        // of 40000 rounds. Reaching this line means that none of them failed.
        qInfo("%d inputs", inputs);
    }
};

QTEST_GUILESS_MAIN(DnsMessageTest)
#include "test_dns_message.moc"
