// The LAN server's body readers, member readers, route shapes and path matching.

#include "lan/http/lan_http.h"
#include "lan/http/router.h"

#include "support/test_support.h"

#include <QtTest>

using namespace qv::lan;
using namespace qv::services;

namespace {

// Feeds hand-made bodies, JSON members and paths to the LAN helpers and compares what comes back.
// Body and member tests build a request with withBody, let readBody turn it into a JSON object,
// and take values out through the member readers. Table-driven tests pair a _data slot, which
// QtTest runs first to fill the rows, with the slot of the same name that fetches them. The tests
// share no fields, so their order does not matter; the routing test builds its own Router and
// waits for each dispatched task.
LanRequest withBody(const QByteArray& body, const QString& contentType = {}) {
    LanRequest request;
    request.body = body;
    // An empty type adds no header, so those rows exercise the reader's default charset rather
    // than an empty header value.
    if (!contentType.isEmpty())
        request.headers.append({QStringLiteral("content-type"), contentType});
    return request;
}

} // namespace

class TestLanHttp : public QObject {
    Q_OBJECT

private slots:
    void readsBodiesInTheirDeclaredCharset_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("name"); // the "name" member read back; "!" for a format error
        // An empty body reads as an object without members, not as a format error: "name" is
        // absent and value_or turns that into the empty text.
        QTest::newRow("empty body") << QByteArray() << ""
                                    << "";
        // é is the two bytes C3 A9 in UTF-8. The hex escape stops at n; a following letter from a
        // to f would be taken into it.
        QTest::newRow("UTF-8 by default") << QByteArray("{\"name\":\"R\xC3\xA9nu\"}") << ""
                                          << "Rénu";
        QTest::newRow("latin-1 declared")
            << QByteArray("{\"name\":\"R\xE9nu\"}") << "application/json; charset=ISO-8859-1"
            << "Rénu";
        QTest::newRow("quoted charset") << QByteArray("{\"name\":\"x\"}") << "application/json; charset=\"utf-8\""
                                        << "x";
        // E9 opens a three-byte sequence in UTF-8 and n cannot continue it, so the body is refused
        // instead of being read with a replacement character.
        QTest::newRow("latin-1 bytes sent as UTF-8") << QByteArray("{\"name\":\"R\xE9nu\"}") << ""
                                                     << "!";
        // C0 AF spells the slash, 2F, in two bytes where one is enough; UTF-8 forbids such forms.
        QTest::newRow("overlong UTF-8") << QByteArray("{\"name\":\"\xC0\xAF\"}") << ""
                                        << "!";
        // The body itself is valid, so the charset alone causes the error.
        QTest::newRow("unknown charset") << QByteArray("{}") << "application/json; charset=klingon"
                                         << "!";
        QTest::newRow("array") << QByteArray("[]") << ""
                               << "!";
        QTest::newRow("string") << QByteArray("\"x\"") << ""
                                << "!";
        QTest::newRow("trailing garbage") << QByteArray("{} x") << ""
                                          << "!";
        QTest::newRow("nested too deep") << QByteArray(3000, '[') + QByteArray(3000, ']') << ""
                                         << "!";
    }
    void readsBodiesInTheirDeclaredCharset() {
        QFETCH(QByteArray, body);
        QFETCH(QString, contentType);
        QFETCH(QString, name);
        // Error rows leave before the comparison, where the exception would escape and fail the
        // test.
        if (name == QLatin1String("!")) {
            QVERIFY_THROWS_EXCEPTION(FormatError, readBody(withBody(body, contentType)));
            return;
        }
        QCOMPARE(textMember(readBody(withBody(body, contentType)), QStringLiteral("name")).value_or(QString()), name);
    }

    void memberReadersKeepAbsentNullAndWrongTypesApart() {
        const QJsonObject body = readBody(withBody(R"({"t":"x","n":12.9,"l":[1],"o":{},"z":null,"neg":-3.7})"));
        QCOMPARE(textMember(body, "t"), QStringLiteral("x"));
        // A missing member and a null one both read as nullopt, while a present member of another
        // type throws MemberTypeError.
        QCOMPARE(textMember(body, "missing"), std::nullopt);
        QCOMPARE(textMember(body, "z"), std::nullopt);
        // The fraction is cut toward zero: 12.9 gives 12, and -3.7 gives -3 where rounding down
        // would give -4.
        QCOMPARE(wholeNumberMember(body, "n"), 12);
        QCOMPARE(wholeNumberMember(body, "neg"), -3);
        QCOMPARE(listMember(body, "l")->size(), 1);
        QVERIFY(objectMember(body, "o").has_value());
        QVERIFY_THROWS_EXCEPTION(MemberTypeError, textMember(body, "n"));
        QVERIFY_THROWS_EXCEPTION(MemberTypeError, numberMember(body, "t"));
        QVERIFY_THROWS_EXCEPTION(MemberTypeError, listMember(body, "o"));
        QVERIFY_THROWS_EXCEPTION(MemberTypeError, objectMember(body, "l"));
    }

    void wholeNumbersAreRangeChecked_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<qint64>("cut");
        QTest::addColumn<bool>("exact"); // exactWholeNumber accepts it
        QTest::newRow("largest 64-bit") << QByteArray("9223372036854775807") << true << qint64(9223372036854775807LL)
                                        << true;
        // 2^53 + 1 has no double of its own. Read through a double it would become
        // 9007199254740992, so this row catches a lost integer path.
        QTest::newRow("beyond 2^53 kept exact")
            << QByteArray("9007199254740993") << true << qint64(9007199254740993LL) << true;
        // One more than qint64 can hold, so the reader has to throw; cut is not looked at when
        // fits is false.
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << false << qint64(0) << false;
        QTest::newRow("1e300") << QByteArray("1e300") << false << qint64(0) << false;
        QTest::newRow("-2^63") << QByteArray("-9223372036854775808") << true << qint64(LLONG_MIN) << true;
        // The two readers differ here: wholeNumberMember cuts 7.5 to 7, exactWholeNumber gives
        // nothing.
        QTest::newRow("fraction") << QByteArray("7.5") << true << qint64(7) << false;
    }
    void wholeNumbersAreRangeChecked() {
        QFETCH(QByteArray, json);
        QFETCH(bool, fits);
        QFETCH(qint64, cut);
        QFETCH(bool, exact);
        // The number is spliced in as text so that the parser sees these exact digits, not a value
        // already converted by C++.
        const QJsonObject body = readBody(withBody("{\"n\":" + json + "}"));
        if (fits)
            QCOMPARE(wholeNumberMember(body, "n"), cut);
        else
            QVERIFY_THROWS_EXCEPTION(MemberTypeError, wholeNumberMember(body, "n"));
        QCOMPARE(exactWholeNumber(body.value("n")).has_value(), exact);
    }

    void integersAreWrittenAsIntegers() {
        const LanResponse response =
            jsonResponse(QJsonObject{{"at", qint64(1760000000123LL)}, {"big", qint64(9007199254740993LL)}});
        QVERIFY2(response.body.contains("\"at\":1760000000123"), response.body.constData());
        // A value that passed through a double on its way out would end in 992 here.
        QVERIFY2(response.body.contains("\"big\":9007199254740993"), response.body.constData());
    }

    void routeShapesHideIdentifiers_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("shape");
        QTest::newRow("uuid") << "bills/3f2a9c1e-77aa-4b1c-9d0e-0a1b2c3d4e5f/payment"
                              << "bills/:id/payment";
        // Three digits in a row are enough to hide a segment, however short it is.
        QTest::newRow("three digits") << "receipts/r123"
                                      << "receipts/:id";
        QTest::newRow("two digits kept") << "tokens/t12/cancel"
                                         << "tokens/t12/cancel";
        QTest::newRow("fifteen characters kept") << "patients/abcdefghijklmno"
                                                 << "patients/abcdefghijklmno";
        // Without digits the length decides: 15 letters stay, 16 are replaced.
        QTest::newRow("sixteen characters") << "patients/abcdefghijklmnop"
                                            << "patients/:id";
        // This segment holds three digits, but no two are adjacent; they must form a run to count.
        QTest::newRow("digits apart") << "bills/1a2b3c"
                                      << "bills/1a2b3c";
    }
    void routeShapesHideIdentifiers() {
        QFETCH(QString, path);
        QFETCH(QString, shape);
        QCOMPARE(routeShape(path), shape);
    }

    void patternsMatchWholeSegments_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("params"); // empty and "no" first: no match
        QTest::newRow("one parameter") << "/patients/<id>"
                                       << "/patients/p1" << QStringList{"p1"};
        QTest::newRow("not a longer path") << "/patients/<id>"
                                           << "/patients/x/remove" << QStringList{"no"};
        QTest::newRow("the longer pattern") << "/patients/<id>/remove"
                                            << "/patients/x/remove" << QStringList{"x"};
        // The final slash leaves an empty last segment, and a parameter does not accept one.
        QTest::newRow("empty segment") << "/patients/<id>"
                                       << "/patients/" << QStringList{"no"};
        QTest::newRow("trailing slash") << "/health"
                                        << "/health/" << QStringList{"no"};
        QTest::newRow("two parameters") << "/bills/<id>/items/<itemId>/dispense"
                                        << "/bills/b/items/i/dispense" << QStringList{"b", "i"};
        // The path is split before it is decoded. Decoding first would give the three segments
        // patients, a and b, and the pattern would no longer match.
        QTest::newRow("encoded slash stays in the segment") << "/patients/<id>"
                                                            << "/patients/a%2Fb" << QStringList{"a/b"};
        QTest::newRow("case matters") << "/health"
                                      << "/Health" << QStringList{"no"};
    }
    void patternsMatchWholeSegments() {
        QFETCH(QString, pattern);
        QFETCH(QString, path);
        QFETCH(QStringList, params);
        QList<QString> got;
        // The pattern is handed over already split, the path whole; got receives the parameters in
        // pattern order.
        const bool matched = Router::matches(pattern.split('/'), path, &got);
        if (params == QStringList{"no"}) {
            QVERIFY(!matched);
            return;
        }
        QVERIFY(matched);
        QCOMPARE(QStringList(got), params);
    }

    void theFirstMatchingRouteServesAndGetServesHead() {
        Router router;
        // This pattern also matches /a/b, with x as "b", and was added first, so a GET there does
        // not reach the exact route below.
        router.add("GET", "/a/<x>",
                   [](LanRequest r) { return readyResponse(textResponse("first " + r.pathParams[0])); });
        router.add("GET", "/a/b", [](LanRequest) { return readyResponse(textResponse("second")); });
        router.add("POST", "/a/b", [](LanRequest) { return readyResponse(textResponse("post")); });
        auto serve = [&](const QString& method, const QString& path) {
            LanRequest request;
            request.method = method;
            request.path = path;
            return qv::test::waitFor(router.dispatch(std::move(request)));
        };
        QCOMPARE(serve("GET", "/a/b").body, QByteArray("first b"));
        // No HEAD route was added; the GET route answers.
        QCOMPARE(serve("HEAD", "/a/b").status, 200);
        // Method and path must both fit: the earlier GET routes match this path but are passed
        // over.
        QCOMPARE(serve("POST", "/a/b").body, QByteArray("post"));
        // A known path with an unserved method gets the same 404 and text as an unknown path, not
        // a 405.
        const LanResponse wrongMethod = serve("PUT", "/a/b");
        QCOMPARE(wrongMethod.status, 404);
        QCOMPARE(wrongMethod.body, QByteArray("Route not found"));
    }
};

QTEST_GUILESS_MAIN(TestLanHttp)
#include "test_lan_http.moc"
