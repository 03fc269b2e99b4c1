// Reception's patient routes over loopback with a paired tablet and a signed-in session:
// the handlers' own refusals, what they pass to the counter, and the sync nudge after a
// registration.

#include "lan/lan_server.h"

#include "domain/text_bounds.h"

#include "lan/lan_fixture.h"
#include "support/lan_client.h"

#include <QJsonDocument>
#include <QUrl>
#include <QtTest>

using namespace qv;
using namespace qv::lan;
using namespace qv::services;
using qv::test::LanFixture;
using qv::test::RawReply;

namespace {

const QString kReceptionist = QStringLiteral("u-reception");
// A signed-in account without the reception role, for the rows that expect NOT_ALLOWED.
const QString kAccountant = QStringLiteral("u-accounts");

// A body that is no JSON object turns into an empty object, so a lookup in it yields an empty
// value and the comparison fails with a readable message instead of a crash.
QJsonObject objectOf(const RawReply& reply) {
    return QJsonDocument::fromJson(reply.body).object();
}
// An error reply, being an object, also comes out as an empty array. Check the status before
// taking an empty result to mean that nothing was found.
QJsonArray arrayOf(const RawReply& reply) {
    return QJsonDocument::fromJson(reply.body).array();
}

} // namespace

// Every test function, and every row of the two data tables, gets a new database, server and nudge
// counter from init(). Requests go through send() or post() with the paired tablet's token, and
// the outcome is checked in three places: the reply, the rows left in the database, and the number
// of sync nudges.
class TestLanPatients : public QObject {
    Q_OBJECT

    std::unique_ptr<LanFixture> f;
    // Declared after the fixture whose database and pairing it points to, so that it is destroyed
    // first.
    std::unique_ptr<LanServer> server;
    // Shared with the server's afterWrite callback, which holds its own copy of the pointer, so
    // the count stays valid whichever of the two goes away first.
    std::shared_ptr<int> syncNudges;
    // Set by the pairing in init() and sent with every request, including the one made without a
    // session.
    QString deviceToken;

    // Inserts the row directly, so preparing accounts does not pass through the server and cannot
    // add to the nudge count.
    void addUser(const QString& id, const QString& roles) {
        auto row = db::UsersCompanion::insert({.tenantId = qv::test::kTenant,
                                               .updatedAt = 1,
                                               .id = id,
                                               .name = *security::sealField(qv::test::clinicKeys(), id),
                                               .username = id,
                                               .passwordHash = QStringLiteral("x"),
                                               .createdAt = 1});
        row.roles = roles;
        qv::test::waitFor(f->db.insert(f->db.users(), row));
    }

    // An empty user leaves out the authorization header while the device token still goes, which
    // is how the "not signed in" row is made. A body brings its content-type with it; without one
    // neither is sent.
    RawReply send(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
                  const QString& user = kReceptionist) {
        QList<QByteArray> headers{"x-device-token: " + deviceToken.toUtf8()};
        if (!user.isEmpty())
            headers << "authorization: Bearer " + f->sessionFor(user).toUtf8();
        if (!body.isEmpty())
            headers << "content-type: application/json";
        const RawReply reply =
            qv::test::exchangeAsync(server->port(), qv::test::requestBytes(method, path, headers, body));
        // The reply is returned even so, and the caller's status check will fail; the raw bytes
        // are logged because that failure alone would not tell what came back.
        if (!reply.answered)
            qWarning("no answer: %s", reply.raw.constData());
        return reply;
    }
    // Sends as the receptionist. An empty object still goes out as the two bytes {}, so the
    // request has a body.
    RawReply post(const QByteArray& path, const QJsonObject& body) {
        return send("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }

    // Puts a patient into the table without the service or a route, hence with no audit row and no
    // nudge. The updatedAt of 1 is what refusals() later checks to see that the row was left
    // alone.
    void storePatient(const QString& id) {
        const security::TenantKeys keys = qv::test::clinicKeys();
        db::Patient row;
        row.tenantId = qv::test::kTenant;
        row.updatedAt = 1;
        row.id = id;
        row.sequence = 1;
        row.patientCode = QStringLiteral("SUN-000001");
        row.mobile = *security::sealField(keys, QStringLiteral("9876543210"));
        // Computed from the same ten digits as the sealed mobile, so the two columns agree as they
        // would for a registered patient.
        row.mobileBi = *security::blindIndex(keys, QStringLiteral("9876543210"));
        row.name = *security::sealField(keys, QStringLiteral("Asha Rao"));
        row.source = QStringLiteral("RECEPTION");
        row.createdAt = 1;
        qv::test::waitFor(f->db.insert(f->db.patients(), row));
    }

    // The query asks for no order, so with several rows a caller should check what holds for every
    // one of them, not rely on the first being the oldest.
    QList<db::ClinicalAuditLog> auditRows(const QString& action) {
        const auto& logs = f->db.clinicalAuditLogs();
        return qv::test::waitFor(f->db.select(logs, db::Query(logs.action.eq(action))));
    }

private slots:
    void initTestCase() { qv::test::pinTimeZone("Asia/Kolkata"); }

    void init() {
        qv::test::useTestPaths();
        f = std::make_unique<LanFixture>();
        // A new counter for each test; the callback of an earlier server would still hold the old
        // one.
        syncNudges = std::make_shared<int>(0);
        LanServerInputs inputs;
        inputs.db = &f->db;
        inputs.useReception(f->counter);
        inputs.pairing = &f->pairing;
        inputs.sessionKey = f->sessionKey;
        inputs.now = [] { return LanFixture::kNow; };
        // Captures the pointer by copy, not the member, so the callback does not depend on this
        // test object.
        inputs.afterWrite = [n = syncNudges] { ++*n; };
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        server = std::make_unique<LanServer>(std::move(inputs));
        server->start(0);
        // Qt Test skips the test function when a check in init() fails, so a server that did not
        // start is reported here and not as a string of unanswered requests.
        QVERIFY(server->port() > 0);
        addUser(kReceptionist, QStringLiteral("[\"RECEPTION\"]"));
        addUser(kAccountant, QStringLiteral("[\"ACCOUNTANT\"]"));
        // The label "Front desk" comes back inside the audit row's device text in
        // registerFindEditRemove().
        deviceToken = f->pairTablet(QStringLiteral("dev-1"), QStringLiteral("Front desk"));
    }
    void cleanup() {
        // The server first: it holds pointers into the fixture.
        server.reset();
        f.reset();
    }

    // Each row is one request and the refusal it must get. Where a request could be refused on
    // several grounds, the expected code fixes which check comes first, so reordering the checks
    // in a handler can break a row although every rule still holds.
    void refusals_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message"); // "" when not compared
        const QString r = kReceptionist;
        QTest::newRow("one-letter name") << QByteArray("POST") << QByteArray("/patients")
                                         << QByteArray(R"({"name":"A","mobile":"9876543210"})") << r << 400
                                         << "INVALID_NAME"
                                         << "That full name looks too short — please check it.";
        QTest::newRow("no name") << QByteArray("POST") << QByteArray("/patients")
                                 << QByteArray(R"({"mobile":"9876543210"})") << r << 400 << "INVALID_NAME"
                                 << "Enter the full name.";
        // The body lacks both name and mobile, and the reply is about the name.
        QTest::newRow("name before mobile")
            << QByteArray("POST") << QByteArray("/patients/p-1") << QByteArray("{}") << r << 400 << "INVALID_NAME"
            << "Enter the full name.";
        // The sentence counts the digits that were typed, five in 12345.
        QTest::newRow("short mobile") << QByteArray("POST") << QByteArray("/patients")
                                      << QByteArray(R"({"name":"Asha Rao","mobile":"12345"})") << r << 400
                                      << "INVALID_MOBILE"
                                      << "A mobile number needs 10 digits. That has 5.";
        // Ten digits, so the length is right and the first digit is what fails. Sent as an edit,
        // where the row above is a registration: both paths apply the mobile rule.
        QTest::newRow("mobile starting with 5")
            << QByteArray("POST") << QByteArray("/patients/p-1")
            << QByteArray(R"({"name":"Asha Rao","mobile":"5876543210"})") << r << 400 << "INVALID_MOBILE"
            << "A mobile number starts with 6, 7, 8 or 9. That one starts with 5.";
        QTest::newRow("years as text") << QByteArray("POST") << QByteArray("/patients")
                                       << QByteArray(R"({"name":"Asha Rao","mobile":"9876543210","ageYears":"34"})")
                                       << r << 500 << "INTERNAL"
                                       << "";
        QTest::newRow("consent as text") << QByteArray("POST") << QByteArray("/patients")
                                         << QByteArray(R"({"name":"Asha Rao","mobile":"9876543210","consent":"yes"})")
                                         << r << 500 << "INTERNAL"
                                         << "";
        // A JSON number may be far larger than an integer type can hold, and converting such a
        // double is undefined in C++. It has to be answered as out of range, like an ordinary
        // wrong age.
        QTest::newRow("huge years") << QByteArray("POST") << QByteArray("/patients")
                                    << QByteArray(R"({"name":"Asha Rao","mobile":"9876543210","ageYears":1e300})") << r
                                    << 400 << "INVALID_AGE"
                                    << "Age must be between 0 and 130 years.";
        // Just beyond the smallest signed 64-bit value, about -9.22e18, so it probes the lower
        // edge that the row above does not reach.
        QTest::newRow("huge negative years")
            << QByteArray("POST") << QByteArray("/patients")
            << QByteArray(R"({"name":"Asha Rao","mobile":"9876543210","ageYears":-9.3e18})") << r << 400
            << "INVALID_AGE"
            << "Age must be between 0 and 130 years.";
        // The years are valid at 3, so the months are judged by themselves; 1e19 lies above the
        // largest signed 64-bit value, about 9.22e18.
        QTest::newRow("huge months")
            << QByteArray("POST") << QByteArray("/patients")
            << QByteArray(R"({"name":"Asha Rao","mobile":"9876543210","ageYears":3,"ageMonths":1e19})") << r << 400
            << "INVALID_AGE"
            << "Months must be between 0 and 11.";
        // Sent without ageYears, so the months are checked even when no years come with them.
        QTest::newRow("huge negative months on an edit")
            << QByteArray("POST") << QByteArray("/patients/p-1")
            << QByteArray(R"({"name":"Asha Rao","mobile":"9876543210","ageMonths":-1e300})") << r << 400
            << "INVALID_AGE"
            << "Months must be between 0 and 11.";
        // Name and mobile are valid, which leaves the missing patient as the reason.
        QTest::newRow("edit of no such patient")
            << QByteArray("POST") << QByteArray("/patients/p-none")
            << QByteArray(R"({"name":"Asha Rao","mobile":"9876543210"})") << r << 404 << "NOT_FOUND"
            << "No such patient.";
        QTest::newRow("removal of no such patient")
            << QByteArray("POST") << QByteArray("/patients/p-none/remove") << QByteArray() << r << 404 << "NOT_FOUND"
            << "No such patient.";
        // The decoded query is " a ", three characters with its spaces; it is too short because
        // the spaces do not count.
        QTest::newRow("one letter") << QByteArray("GET") << QByteArray("/patients?q=%20a%20") << QByteArray() << r
                                    << 400 << "SEARCH_TOO_SHORT"
                                    << "Type at least two letters, or the patient’s code.";
        QTest::newRow("no query") << QByteArray("GET") << QByteArray("/patients") << QByteArray() << r << 400
                                  << "SEARCH_REQUIRED"
                                  << "Search by mobile number, name or patient code.";
        // Parameters holding nothing but spaces count as not given, so the reply matches that of a
        // request without any.
        QTest::newRow("blank query and mobile") << QByteArray("GET") << QByteArray("/patients?q=%20%20&mobile=%20")
                                                << QByteArray() << r << 400 << "SEARCH_REQUIRED"
                                                << "Search by mobile number, name or patient code.";
        // Every text is held to its kind's bound, and names and single lines keep no control
        // character, before anything is written.
        const auto person = [](const QString& name, const QString& mobile = QStringLiteral("9876543210"),
                               const std::optional<QString>& address = std::nullopt) {
            // The address is added only when given, so the rows about names and mobiles send no
            // address key at all.
            QJsonObject body{{"name", name}, {"mobile", mobile}};
            if (address)
                body.insert("address", *address);
            return QJsonDocument(body).toJson(QJsonDocument::Compact);
        };
        const auto withAddress = [](qsizetype chars) {
            return QJsonDocument(QJsonObject{{"name", "Asha Rao"},
                                             {"mobile", "9876543210"},
                                             {"address", QString(chars, QLatin1Char('x'))}})
                .toJson(QJsonDocument::Compact);
        };
        QTest::newRow("address one past its bound") << QByteArray("POST") << QByteArray("/patients")
                                                    << withAddress(domain::kMostTextChars + 1) << r << 400 << "TOO_LONG"
                                                    << "The address is too long: keep it to 4000 characters.";
        // Two hundred times the bound, and still answered with the same sentence: a body of this
        // size reaches the text check and is not turned away earlier for its length.
        QTest::newRow("address of 800,000 characters")
            << QByteArray("POST") << QByteArray("/patients/p-1") << withAddress(800'000) << r << 400 << "TOO_LONG"
            << "The address is too long: keep it to 4000 characters.";
        // 201 letters against a bound of 200.
        QTest::newRow("name past its bound")
            << QByteArray("POST") << QByteArray("/patients")
            << QJsonDocument(QJsonObject{{"name", QString(domain::kMostNameChars + 1, QLatin1Char('a'))},
                                         {"mobile", "9876543210"}})
                   .toJson(QJsonDocument::Compact)
            << r << 400 << "TOO_LONG"
            << "The name is too long: keep it to 200 characters.";
        // The NUL is joined on as a QChar; the JSON writer sends it as an escape, so it reaches
        // the handler inside the string and does not cut it short.
        QTest::newRow("name with NUL") << QByteArray("POST") << QByteArray("/patients")
                                       << person(QStringLiteral("Asha") + QChar(0) + QStringLiteral("Rao")) << r << 400
                                       << "INVALID_CHARACTERS"
                                       << "The name holds characters that cannot be kept. Type it again.";
        // ESC followed by [2J is what a terminal takes as "clear the screen".
        QTest::newRow("name with an escape sequence")
            << QByteArray("POST") << QByteArray("/patients/p-1")
            << person(QStringLiteral("Asha ") + QChar(0x1B) + QStringLiteral("[2J Rao")) << r << 400
            << "INVALID_CHARACTERS"
            << "";
        // After U+202E the text is displayed from right to left, so the stored "oaR" would look
        // like "Rao": what is read and what is kept would differ.
        QTest::newRow("name with a right-to-left override")
            << QByteArray("POST") << QByteArray("/patients")
            << person(QStringLiteral("Asha ") + QChar(0x202E) + QStringLiteral("oaR")) << r << 400
            << "INVALID_CHARACTERS"
            << "";
        // There are ten digits around the break, so the digit count would pass. Spaces inside a
        // mobile are accepted, as registerFindEditRemove() shows; a line break is not.
        QTest::newRow("mobile with a line break")
            << QByteArray("POST") << QByteArray("/patients")
            << person(QStringLiteral("Asha Rao"), QStringLiteral("98765\n43210")) << r << 400 << "INVALID_CHARACTERS"
            << "The mobile number holds characters that cannot be kept. Type it again.";
        // An address may hold tabs and line breaks, but that does not open it to other control
        // characters.
        QTest::newRow("address with a bell") << QByteArray("POST") << QByteArray("/patients")
                                             << person(QStringLiteral("Asha Rao"), QStringLiteral("9876543210"),
                                                       QStringLiteral("12 Lake Road") + QChar(0x07))
                                             << r << 400 << "INVALID_CHARACTERS"
                                             << "";
        // The identifier is part of the path, 65 letters here, and its length is refused with 400
        // before the missing record could give a 404.
        QTest::newRow("identifier past its bound")
            << QByteArray("POST") << "/patients/" + QByteArray(domain::kMostIdChars + 1, 'p') + "/remove"
            << QByteArray() << r << 400 << "TOO_LONG"
            << "The record's identifier is too long: keep it to 64 characters.";
        QTest::newRow("search past its bound")
            << QByteArray("GET") << "/patients?q=" + QByteArray(domain::kMostLineChars + 1, 'a') << QByteArray() << r
            << 400 << "TOO_LONG"
            << "";
        // %1B becomes the ESC character when the query is decoded, so the check has to run on the
        // decoded text.
        QTest::newRow("search with an escape")
            << QByteArray("GET") << QByteArray("/patients?q=as%1B") << QByteArray() << r << 400 << "INVALID_CHARACTERS"
            << "";
        // The body is wrong as well, with a number for a name, yet the answer is 403: the
        // permission is decided before the body is judged.
        QTest::newRow("not allowed to register") << QByteArray("POST") << QByteArray("/patients")
                                                 << QByteArray(R"({"name":1})") << kAccountant << 403 << "NOT_ALLOWED"
                                                 << "This account is not allowed to do that at the counter.";
        QTest::newRow("not allowed to search")
            << QByteArray("GET") << QByteArray("/patients?q=as") << QByteArray() << kAccountant << 403 << "NOT_ALLOWED"
            << "";
        // The device token is still sent, so what is missing is the session alone, and the answer
        // is 401 and not 403.
        QTest::newRow("not signed in") << QByteArray("POST") << QByteArray("/patients/p-1/remove") << QByteArray()
                                       << QString() << 401 << "SIGN_IN_REQUIRED"
                                       << "";
    }
    void refusals() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, user);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QString, message);
        // A stored patient, so that an edit's age refusal is not a missing patient's.
        storePatient(QStringLiteral("p-1"));
        const RawReply reply = send(method, path, body, user);
        QCOMPARE(reply.status, status);
        QCOMPARE(objectOf(reply).value("error").toString(), error);
        if (!message.isEmpty())
            QCOMPARE(objectOf(reply).value("message").toString(), message);
        // A refused request must not set off a sync. The patient stored above did not count, as it
        // went straight into the table.
        QCOMPARE(*syncNudges, 0);
        const QList<db::Patient> patients = qv::test::waitFor(f->db.select(f->db.patients()));
        // One row means no refused registration was kept; the unchanged updatedAt below means no
        // refused edit was written either.
        QCOMPARE(patients.size(), 1);
        QCOMPARE(patients[0].updatedAt, 1);
    }

    // One text rule at both doors: a name or an address registered at the desktop (the
    // counter service called as the workspace calls it) and over the LAN route is kept or
    // refused alike, with the same code and sentence. Lengths count characters after
    // trimming; the joiners Indian scripts spell with are kept, invisible marks are not.
    void bothDoorsTakeTextsAlike_data() {
        // Each row is a name, an address and the outcome that both doors must share. An empty
        // address column means that no address is given, and the rows in which the error is empty
        // must be kept.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("error"); // "" when kept
        QTest::addColumn<QString>("message");
        const QString zwj(QChar(0x200D));
        const QString zwnj(QChar(0x200C));
        // One character to a reader, but two UTF-16 units in a QString, so QString::size() would
        // count it twice.
        const QString smile = QString::fromUcs4(U"\U0001F600");
        const QString tamil(domain::kMostNameChars, QChar(0x0B95)); // 200 letters க
        const QString notKept = QStringLiteral("The name holds characters that cannot be kept. Type it again.");
        const QString nameTooLong = QStringLiteral("The name is too long: keep it to 200 characters.");
        QTest::newRow("plain") << "Asha Rao"
                               << "12 Lake Road"
                               << ""
                               << "";
        QTest::newRow("a tab in the name") << "Asha\tRao"
                                           << ""
                                           << "INVALID_CHARACTERS" << notKept;
        // The same tab that is refused in a name is kept here: an address may run over several
        // lines, a name may not.
        QTest::newRow("a tab in the address") << "Asha Rao"
                                              << "12 Lake Road\tNear the temple"
                                              << ""
                                              << "";
        QTest::newRow("a line break in the name") << "Asha\nRao"
                                                  << ""
                                                  << "INVALID_CHARACTERS" << notKept;
        QTest::newRow("a name of 201 letters") << QString(201, QLatin1Char('a')) << ""
                                               << "TOO_LONG" << nameTooLong;
        QTest::newRow("an address of 4001 characters")
            << "Asha Rao" << QString(domain::kMostTextChars + 1, QLatin1Char('x')) << "TOO_LONG"
            << "The address is too long: keep it to 4000 characters.";
        // The mark opens the name, yet trimming does not take it off, since Unicode does not class
        // it as a space; it has to be refused by the character check.
        QTest::newRow("a left-to-right mark") << QChar(0x200E) + QStringLiteral("Asha Rao") << ""
                                              << "INVALID_CHARACTERS" << notKept;
        QTest::newRow("a right-to-left mark") << QStringLiteral("Asha") + QChar(0x200F) << ""
                                              << "INVALID_CHARACTERS" << notKept;
        QTest::newRow("an Arabic letter mark") << QStringLiteral("Asha") + QChar(0x061C) + QStringLiteral(" Rao") << ""
                                               << "INVALID_CHARACTERS" << notKept;
        // Inside the name: the JSON reader drops one that opens a string before anyone sees it.
        QTest::newRow("a byte-order mark") << QStringLiteral("As") + QChar(0xFEFF) + QStringLiteral("ha") << ""
                                           << "INVALID_CHARACTERS" << notKept;
        // Despite its name, U+200B is not a space to Unicode either, and it would be invisible
        // between "12" and "Lake".
        QTest::newRow("a zero-width space in the address")
            << "Asha Rao" << QStringLiteral("12") + QChar(0x200B) + QStringLiteral(" Lake Road") << "INVALID_CHARACTERS"
            << "The address holds characters that cannot be kept. Type it again.";
        // Both joiners change how the letters around them are drawn, so dropping them would alter
        // the spelling, and refusing them would keep such names out.
        QTest::newRow("a Malayalam name written with the joiners")
            << QStringLiteral("\u0D05\u0D35\u0D28\u0D4D") + zwj + QStringLiteral(" \u0D15\u0D4D") + zwnj +
                   QStringLiteral("\u0D37")
            << ""
            << ""
            << "";
        // Each of these letters takes three bytes in UTF-8, 600 in all, and the name is still
        // kept: the bound does not count bytes.
        QTest::newRow("a Tamil name of 200 letters") << tamil << ""
                                                     << ""
                                                     << "";
        QTest::newRow("a Tamil name of 201 letters") << tamil + QChar(0x0B95) << ""
                                                     << "TOO_LONG" << nameTooLong;
        // A letter first: a registration's name needs one, whichever door it comes through.
        QTest::newRow("a letter and 199 emoji") << "A" + smile.repeated(domain::kMostNameChars - 1) << ""
                                                << ""
                                                << "";
        // One letter and 200 emoji are 201 characters, one too many. With 199 emoji the name is
        // kept at exactly 200 characters, although a QString holds it as 1 + 2 × 199 = 399 units.
        QTest::newRow("a letter and 200 emoji") << "A" + smile.repeated(domain::kMostNameChars) << ""
                                                << "TOO_LONG" << nameTooLong;
        // 60 + 200 + 60 = 320 characters as typed, 200 once trimmed. Measuring before trimming
        // would refuse it.
        QTest::newRow("spaces around a name at its bound")
            << QString(60, QLatin1Char(' ')) + QString(domain::kMostNameChars, QLatin1Char('a')) +
                   QString(60, QLatin1Char(' '))
            << ""
            << ""
            << "";
        // Line breaks at the ends are trimmed along with the spaces: 4006 characters come in and
        // 4000 are kept.
        QTest::newRow("spaces around an address at its bound")
            << "Asha Rao"
            << QStringLiteral("\n  ") + QString(domain::kMostTextChars, QLatin1Char('x')) + QStringLiteral("  \n") << ""
            << "";
    }
    // The desktop's door is tried first and the tablets' second, on one database, with the same
    // texts. A refusal must agree in code and sentence, and a text that is kept must come back
    // identical from both.
    void bothDoorsTakeTextsAlike() {
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QString, error);
        QFETCH(QString, message);
        // The desktop's door.
        NewPatient patient{.name = name, .mobile = QStringLiteral("9876543210")};
        // An empty column leaves the optional unset, so that the service sees no address and not
        // an empty one.
        if (!address.isEmpty())
            patient.address = address;
        // One of these two stays empty: a refusal arrives as an exception and fills the first, a
        // registration fills the second.
        std::optional<CounterError> refused;
        std::optional<RegisteredPatient> desk;
        try {
            desk = qv::test::waitFor(f->counter.patients.createPatient(AuditContext{}, patient, std::nullopt));
        } catch (const CounterError& e) {
            refused = e;
        }
        // When nothing was thrown both comparisons see empty strings, which is what the rows that
        // are kept hold in their error and message columns.
        QCOMPARE(refused ? refused->error() : QString(), error);
        QCOMPARE(refused ? refused->message() : QString(), message);

        // The tablets' door.
        QJsonObject body{{"name", name}, {"mobile", "9876543211"}};
        if (!address.isEmpty())
            body.insert("address", address);
        // This request uses a mobile ending in 1 where the desktop's ended in 0, so the second
        // registration does not repeat the first one's number.
        const RawReply reply = post("/patients", body);
        QVERIFY2(reply.status == (error.isEmpty() ? 200 : 400), reply.body.constData());
        QCOMPARE(objectOf(reply).value("error").toString(), error);
        if (!error.isEmpty()) {
            QCOMPARE(objectOf(reply).value("message").toString(), message);
            // Covers both doors at once: neither the service call nor the request may have left a
            // patient behind.
            QVERIFY(qv::test::waitFor(f->db.select(f->db.patients())).isEmpty());
            // Needed before the lines below: after a refusal desk holds no value, and
            // dereferencing it would be undefined behaviour.
            return;
        }
        // Both keep the same text: trimmed, every letter and joiner as given.
        QCOMPARE(desk->name, name.trimmed());
        // The name is compared with QString's own trimming of the input, so a change anywhere
        // inside the text fails here.
        QCOMPARE(objectOf(reply).value("name").toString(), name.trimmed());
        if (!address.isEmpty()) {
            QCOMPARE(desk->address.value_or(QString()), address.trimmed());
            QCOMPARE(objectOf(reply).value("address").toString(), address.trimmed());
        }
    }

    // A write that fails for want of room on the disk says so, to the tablet too.
    void aFullDiskIsNamed() {
        // The database's present size in pages, which becomes its ceiling in the next step.
        const QList<db::ResultRow> pages = qv::test::waitFor(f->db.rawSelect("PRAGMA page_count", {}));
        const qint64 count = std::get<qint64>(pages.first().value("page_count"));
        qv::test::waitFor(f->db.rawSelect(QStringLiteral("PRAGMA max_page_count = %1").arg(count), {}));
        // A valid registration with the longest address allowed, so that the row cannot fit into
        // whatever room the existing pages have left.
        const RawReply reply = post("/patients", QJsonObject{{"name", "Asha Rao"},
                                                             {"mobile", "9876543210"},
                                                             {"address", QString(domain::kMostTextChars, 'x')}});
        // 507 is HTTP's "Insufficient Storage", which lets a client tell this failure from a plain
        // 500.
        QCOMPARE(reply.status, 507);
        QCOMPARE(objectOf(reply), (QJsonObject{{"error", "DISK_FULL"},
                                               {"message", "The clinic computer's disk is full. Ask the clinic to "
                                                           "free some space on it, then try again."}}));
        // The failed write must leave nothing behind, not even part of a registration.
        QVERIFY(qv::test::waitFor(f->db.select(f->db.patients())).isEmpty());
    }

    // Free text keeps its tabs and line breaks.
    void freeTextKeepsTabsAndLineBreaks() {
        // The carriage return, line feed and tab stand inside the text, where trimming does not
        // reach; the reply must hold all three, with the line ending not rewritten.
        const QString address = QStringLiteral("12 Lake Road\r\n\tNear the temple");
        const RawReply reply =
            post("/patients", QJsonObject{{"name", "Asha Rao"}, {"mobile", "9876543210"}, {"address", address}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(objectOf(reply).value("address").toString(), address);
    }

    // Follows one patient from registration through search and edits to removal, with a second who
    // shares the mobile number. The steps build on one another: the id comes from the first reply,
    // and the nudge count is carried along, reaching 2 after two registrations and staying there.
    void registerFindEditRemove() {
        // Registered with a consent object without a version, and fractional ages cut.
        RawReply reply = post("/patients", QJsonObject{{"name", " Asha Rao "},
                                                       {"mobile", "9876543210"},
                                                       {"gender", "F"},
                                                       {"ageYears", 34.9},
                                                       {"ageMonths", 5.5},
                                                       {"address", "12 Lake Road"},
                                                       {"consent", QJsonObject{}}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(*syncNudges, 1);
        const QJsonObject asha = objectOf(reply);
        const QString id = asha.value("id").toString();
        QCOMPARE(asha.value("patientCode").toString(), QString("SUN-000001"));
        // Sent with a space at either end and returned without them.
        QCOMPARE(asha.value("name").toString(), QString("Asha Rao"));
        // 34.9 becomes 34, so the fraction is cut and not rounded to 35; in the same way 5.5
        // months become 5.
        QCOMPARE(asha.value("ageYears").toInteger(), 34);
        QCOMPARE(asha.value("ageMonths").toInteger(), 5);
        QCOMPARE(asha.value("removable").toBool(), true);
        // Pins the number of fields in the reply, so adding or dropping one fails here and shows
        // that what tablets receive has changed.
        QCOMPARE(asha.size(), 10);
        const QList<db::PatientConsent> consents = qv::test::waitFor(f->db.select(f->db.patientConsents()));
        // An empty consent object is enough to record a consent; the method and the notice version
        // checked below were not in the request, so they are filled in on the clinic's side.
        QCOMPARE(consents.size(), 1);
        QCOMPARE(consents[0].method, QString("COUNTER"));
        QCOMPARE(consents[0].noticeVersion, QString("2026-10-21"));
        QCOMPARE(consents[0].recordedByUserId, std::optional<QString>(kReceptionist));
        const QList<db::ClinicalAuditLog> registered = auditRows("patient.registered");
        QCOMPARE(registered.size(), 1);
        // The actor comes from the session, as the request body names no user.
        QCOMPARE(registered[0].actorUserId, std::optional<QString>(kReceptionist));
        QCOMPARE(registered[0].device, std::optional<QString>("Pharmacy · Front desk · via LAN"));

        // Without a consent object: no consent row; a second nudge.
        reply = post("/patients", QJsonObject{{"name", "Ravi Rao"}, {"mobile", "+91 98765 43210"}, {"consent", {}}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(*syncNudges, 2);
        // The braces after "consent" in this second request make a JSON null, unlike the
        // QJsonObject{} sent before, and null counts as no consent. The one row is still the first
        // patient's.
        QCOMPARE(qv::test::waitFor(f->db.select(f->db.patientConsents())).size(), 1);

        // The mobile written with the country prefix and spaces finds both.
        reply = send("GET", "/patients?mobile=" + QUrl::toPercentEncoding("+91 98765 43210"));
        QCOMPARE(reply.status, 200);
        // One was registered with the bare ten digits and the other with prefix and spaces, so
        // both writings must come down to the same number when stored as well as when searched.
        QCOMPARE(arrayOf(reply).size(), 2);
        // A blank mobile beside a two-letter q searches by name.
        reply = send("GET", "/patients?mobile=%20&q=as");
        QCOMPARE(reply.status, 200);
        // "as" finds Asha and not Ravi, although both share a surname and a mobile. Had the blank
        // mobile been used, the search would not have gone by name.
        QCOMPARE(arrayOf(reply).size(), 1);
        QCOMPARE(arrayOf(reply)[0].toObject().value("id").toString(), id);

        // An edit leaving out months, dob and address keeps them; gender left out clears it.
        reply = post("/patients/" + id.toUtf8(),
                     QJsonObject{{"name", "Asha R. Rao"}, {"mobile", "9876543210"}, {"ageYears", 34.2}});
        QCOMPARE(reply.status, 200);
        QJsonObject edited = objectOf(reply);
        QCOMPARE(edited.value("name").toString(), QString("Asha R. Rao"));
        QCOMPARE(edited.value("ageYears").toInteger(), 34);
        // The edit sent no months, so this 5 is the one kept from registration.
        QCOMPARE(edited.value("ageMonths").toInteger(), 5);
        QCOMPARE(edited.value("address").toString(), QString("12 Lake Road"));
        QVERIFY(edited.value("gender").isNull());
        // A null address clears it.
        reply = post("/patients/" + id.toUtf8(), QJsonObject{{"name", "Asha R. Rao"},
                                                             {"mobile", "9876543210"},
                                                             {"ageYears", 34},
                                                             {"address", QJsonValue::Null}});
        edited = objectOf(reply);
        QVERIFY(edited.value("address").isNull());
        QCOMPARE(edited.value("ageMonths").toInteger(), 5);
        // Still 2 after both edits: in these routes the nudge follows a registration, not a change
        // to a patient.
        QCOMPARE(*syncNudges, 2);
        const QList<db::ClinicalAuditLog> updated = auditRows("patient.updated");
        // One audit row for each of the two edits.
        QCOMPARE(updated.size(), 2);
        QCOMPARE(updated[0].actorUserId, std::optional<QString>(kReceptionist));

        reply = send("POST", "/patients/" + id.toUtf8() + "/remove");
        QCOMPARE(reply.status, 200);
        QCOMPARE(objectOf(reply), (QJsonObject{{"ok", true}}));
        // A removal does not nudge the sync either.
        QCOMPARE(*syncNudges, 2);
        reply = send("GET", "/patients?q=asha");
        QCOMPARE(reply.status, 200);
        // The search that would have matched the name now finds nothing; the status was checked
        // first, because an error reply would also read as an empty array.
        QVERIFY(arrayOf(reply).isEmpty());
        const QList<db::ClinicalAuditLog> removed = auditRows("patient.removed");
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed[0].actorUserId, std::optional<QString>(kReceptionist));
    }
};

QTEST_GUILESS_MAIN(TestLanPatients)
#include "test_lan_patients.moc"
