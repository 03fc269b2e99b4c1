// The staff-facing sentence for real failures of the database, security and network
// families, and for texts the sync panel passes.

#include "db/database.h"
#include "db/sqlite_file.h"
#include "db/tables.h"
#include "domain/errors.h"
#include "domain/text_bounds.h"
#include "security/field_crypto.h"
#include "security/tokens.h"
#include "support/test_support.h"
#include "ui/human_error.h"

#include <QtTest>

#include <exception>

#include <sqlite3.h>

// Lets an exception_ptr be stored in a QVariant, which the "error" column of sentences_data and
// its QFETCH need. It has to stand outside any namespace and before the first use.
Q_DECLARE_METATYPE(std::exception_ptr)

using namespace qv;

namespace {

// The expected sentences are written out here in full, so changing a single word of what staff
// read makes the rows fail.
const QString kTokenTaken = "Somebody else was given that token number just now. Try once more.";
const QString kAlreadyThere = "That is already on this computer. It may have been added twice.";
const QString kSaveFailed =
    "This computer could not save that. Nothing has been lost \u2014 try again, and if it keeps "
    "happening, restart the app.";
const QString kUnreachable =
    "Could not reach the clinic over the network. Everything already on this computer still works.";
const QString kTooSlow = "That took too long to answer. Try again in a moment.";
const QString kNotAllowed = "This account is not allowed to do that.";
const QString kSignIn = "Please sign in again.";
const QString kSomething = "Something went wrong. Nothing has been lost \u2014 try again.";

// The fallback for a failure that has no sentence of its own, used when the caller says what was
// being done. With a blank "doing" the answer is kSomething.
QString couldNot(const QString& doing) {
    return "Could not " + doing + ". Nothing has been lost \u2014 try again.";
}

// A failure of a later layer's family, as the cloud client and the LAN server raise them.
template <domain::ErrorKind Kind> class FamilyError : public std::runtime_error, public domain::ErrorOfKind<Kind> {
public:
    // It is both a std::runtime_error and a domain error of one kind, so it can be caught as a
    // std::exception while its kind can still be found.
    explicit FamilyError(const char* what)
        : std::runtime_error(what) {}
};

// The username is made from the id, so a second user with the same id repeats both values.
db::UsersCompanion newUser(const QString& id) {
    return db::UsersCompanion::insert({.tenantId = "t1",
                                       .updatedAt = 1000,
                                       .id = id,
                                       .name = QByteArray("\x01\x02", 2),
                                       .username = id + "-login",
                                       .passwordHash = "hash",
                                       .createdAt = 1000});
}

// The session is the same for each token, so two tokens with different ids still clash when their
// numbers are equal.
db::TokensCompanion newToken(const QString& id, qint64 number) {
    return db::TokensCompanion::insert({.tenantId = "t1",
                                        .updatedAt = 1000,
                                        .id = id,
                                        .sessionId = "s1",
                                        .number = number,
                                        .patientId = "p1",
                                        .status = "WAITING",
                                        .source = "DESK",
                                        .createdAt = 1000});
}

// Waits for the task and hands back what it threw, or an empty pointer if it succeeded. For a
// QCoro::Task this overload is chosen over the general one below, as the more specialised
// template.
template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task) {
    try {
        qv::test::waitFor(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

// The same for a plain callable, which is run here and now.
template <typename F> std::exception_ptr failureOf(F action) {
    try {
        action();
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

} // namespace

class TestHumanError : public QObject {
    Q_OBJECT

    qv::test::TempFolder m_folder;
    // Filled once in initTestCase, which Qt Test runs before the other slots, and then used as
    // rows by sentences_data.
    std::exception_ptr m_tokenClash, m_userClash, m_rowRead, m_refusedRow, m_closed, m_diskFull, m_damaged,
        m_damagedLater;
    QString m_damagedPath;

private slots:
    // Real failures of a clinic file.
    void initTestCase() {
        db::ClinicDatabase db(m_folder.file("clinic.sqlite"));
        qv::test::waitFor(db.insert(db.users(), newUser("u1")));
        qv::test::waitFor(db.insert(db.tokens(), newToken("k1", 7)));
        m_userClash = failureOf(db.insert(db.users(), newUser("u1")));
        // The id is new and only the number 7 in session s1 is taken, so this gets the token
        // sentence and not the general one for duplicates.
        m_tokenClash = failureOf(db.insert(db.tokens(), newToken("k2", 7)));
        m_rowRead = failureOf(db.selectOne(db.users(), {db.users().id.eq("nobody")}));
        // A companion with no values set, which the insert refuses.
        m_refusedRow = failureOf(db.insert(db.users(), db::UsersCompanion{}));
        // A file that may not grow stands for a full disk: SQLite answers SQLITE_FULL.
        const QList<db::ResultRow> pages = qv::test::waitFor(db.rawSelect("PRAGMA page_count", {}));
        // The limit is set to the pages the file already has, so it cannot grow by even one.
        const qint64 count = std::get<qint64>(pages.first().value("page_count"));
        qv::test::waitFor(db.rawSelect(QStringLiteral("PRAGMA max_page_count = %1").arg(count), {}));
        db::UsersCompanion large = newUser("u-large");
        // 64 KiB will not fit into the room left in so small a file, so the insert has to ask for
        // new pages.
        large.name = QByteArray(64 * 1024, 'n');
        m_diskFull = failureOf(db.insert(db.users(), large));
        qv::test::waitFor(db.close());
        // Needs a closed database, so it comes after the other failures taken from this file.
        m_closed = failureOf(db.select(db.users()));
        // A clinic file whose users' pages a failing disk overwrote: the read that meets the
        // damage, and a write after it.
        m_damagedPath = m_folder.file("damaged.sqlite");
        {
            db::ClinicDatabase sound(m_damagedPath);
            qv::test::waitFor(sound.insert(sound.users(), newUser("u1")));
            qv::test::waitFor(sound.close());
        }
        db::ClinicDatabase damaged(m_damagedPath);
        // A query on another table runs while the file is still whole, so the damage is first met
        // by the read of the users below.
        qv::test::waitFor(damaged.count(damaged.tokens()));
        {
            // The users' pages have to be looked up before they are overwritten. The block ends
            // the helper's hold on the file before the database reads again.
            qv::test::SqliteFile file(m_damagedPath);
            qv::test::damagePages(m_damagedPath, file.pagesOf("users"), file.pageSize());
        }
        m_damaged = failureOf(damaged.select(damaged.users()));
        // The tokens' pages were not overwritten, yet a write to them fails as well once the
        // damage has been met.
        m_damagedLater = failureOf(damaged.insert(damaged.tokens(), newToken("k9", 9)));
        // An empty pointer would mean that the step did not fail, and its row would then test the
        // "nothing thrown" case instead.
        for (const auto& error :
             {m_userClash, m_tokenClash, m_rowRead, m_refusedRow, m_closed, m_diskFull, m_damaged, m_damagedLater})
            QVERIFY(error);
    }

    void sentences_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("doing");
        QTest::addColumn<QString>("sentence");

        // A failure that is recognised gets its own sentence, and "doing" is then left out of it.
        QTest::newRow("token number clash") << m_tokenClash << "save the patient" << kTokenTaken;
        QTest::newRow("user clash") << m_userClash << "" << kAlreadyThere;
        QTest::newRow("row read") << m_rowRead << "open that patient" << kSaveFailed;
        QTest::newRow("refused row") << m_refusedRow << "save the patient" << kSaveFailed;
        QTest::newRow("closed handle") << m_closed << "" << kSaveFailed;
        QTest::newRow("disk full") << m_diskFull << "save the patient"
                                   << "The clinic computer's disk is full. Free some space on it, then try again.";
        QTest::newRow("no space left") << std::make_exception_ptr(
                                              std::runtime_error("write failed: No space left on device"))
                                       << "open the clinic"
                                       << "The clinic computer's disk is full. Free some space on it, then try again.";

        // An empty map holds no keys, so parsing throws. Such a failure has no sentence of its own
        // and shows the fallback.
        const auto openWithoutKeys = [] { security::parseIssuedKeys(QVariantMap{}); };
        QTest::newRow("cipher") << failureOf(openWithoutKeys) << "open that patient" << couldNot("open that patient");
        const auto forgedToken = [] { security::verifyToken(QByteArray(32, 'k'), "not.a-token", 0); };
        QTest::newRow("session token") << failureOf(forgedToken) << "sign in" << couldNot("sign in");
        const auto outOfRange = [] { throw domain::RangeError("hour must be 0..23, got 25"); };
        // Two spaces count as no "doing" at all, and the range message itself is not shown.
        QTest::newRow("rule without doing") << failureOf(outOfRange) << "  " << kSomething;

        using K = domain::ErrorKind;
        QTest::newRow("host not found") << std::make_exception_ptr(FamilyError<K::Network>("Host cloud.test not found"))
                                        << "reach Vostrel" << kUnreachable;
        QTest::newRow("network unreachable")
            << std::make_exception_ptr(FamilyError<K::Network>("Network unreachable")) << "" << kUnreachable;
        // The text says nothing about timing out, so it is the kind that decides here. The rows of
        // texts_data have only words to go by.
        QTest::newRow("deadline") << std::make_exception_ptr(FamilyError<K::Timeout>("no answer after 20 s")) << ""
                                  << kTooSlow;
        QTest::newRow("unauthorised family")
            << std::make_exception_ptr(FamilyError<K::Unauthorized>("the device was signed out")) << "" << kSignIn;
        QTest::newRow("forbidden family")
            << std::make_exception_ptr(FamilyError<K::Forbidden>("super administrators only")) << "" << kNotAllowed;
        QTest::newRow("remote refusal keeps to the fallback")
            << std::make_exception_ptr(FamilyError<K::Remote>("That clinic code is taken.")) << "finish setting up"
            << couldNot("finish setting up");

        // A refusal carries its own sentence (the text rule's, a queue move's): what to change
        // before trying again, never "Could not … try again".
        const QString tooLong = domain::textFaultSentence(domain::TextFault::tooLong, domain::TextKind::text,
                                                          QStringLiteral("notes field"));
        QTest::newRow("the text rule's refusal")
            << std::make_exception_ptr(domain::CodedRefusal(400, "TOO_LONG", tooLong)) << "save the draft" << tooLong;
        // The sentence contains "token", "unique" and "connection", words that elsewhere lead to
        // the clash and network sentences. A refusal's own sentence must be taken before words are
        // looked at.
        QTest::newRow("a coded refusal whose words match a family")
            << std::make_exception_ptr(domain::CodedRefusal(409, "TOKEN_TAKEN",
                                                            "That token was given out just now; "
                                                            "the connection to it is unique."))
            << "start the consultation"
            << "That token was given out just now; the connection to it is unique.";
        QTest::newRow("a coded refusal without a sentence")
            << std::make_exception_ptr(domain::CodedRefusal(400, "BAD", "  ")) << "save the draft"
            << couldNot("save the draft");
        // The text reads as if it were meant for staff, but an ordinary exception's message is not
        // shown; only a coded refusal may speak for itself.
        QTest::newRow("user sentence is never shown")
            << std::make_exception_ptr(std::runtime_error("Please choose a patient first.")) << "save the patient"
            << couldNot("save the patient");
        QTest::newRow("thrown non-exception") << std::make_exception_ptr(42) << "" << kSomething;
        // A thrown QString is not a std::exception, so its text is not searched for words such as
        // UNIQUE.
        QTest::newRow("thrown non-exception with doing")
            << std::make_exception_ptr(QString("UNIQUE")) << "remove the patient" << couldNot("remove the patient");
        QTest::newRow("nothing thrown") << std::exception_ptr() << "" << kSomething;

        // The damaged file's own sentence, naming the file, whatever was being done: never
        // "Nothing has been lost", never "try again".
        const QString damagedFile = db::damagedFileSentence(m_damagedPath, SQLITE_CORRUPT);
        QTest::newRow("damaged file met by a read") << m_damaged << "sign in" << damagedFile;
        QTest::newRow("damaged file, a later write") << m_damagedLater << "save the patient" << damagedFile;
        QTest::newRow("damaged file, not a database")
            << std::make_exception_ptr(
                   db::DamagedFileError(SQLITE_NOTADB, SQLITE_NOTADB, "/srv/clinic.sqlite", "file is not a database"))
            << "" << db::damagedFileSentence("/srv/clinic.sqlite", SQLITE_NOTADB);
    }

    void sentences() {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, doing);
        QFETCH(QString, sentence);
        QCOMPARE(ui::humanError(error, doing), sentence);
        // The overload for a std::exception must give the same sentence as the one for a pointer.
        // A null pointer must not be rethrown, and thrown values of other types, like 42, have no
        // such overload to compare.
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                QCOMPARE(ui::humanError(e, doing), sentence);
            } catch (...) {
            }
        }
    }

    // Texts such as the sync panel passes.
    void texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("doing");
        QTest::addColumn<QString>("sentence");
        // Holds both "socket" and "timed out". The network words are looked at first, so it counts
        // as unreachable and not as slow.
        QTest::newRow("socket before timed out") << "Socket operation timed out"
                                                 << "" << kUnreachable;
        QTest::newRow("connection before timed out") << "Connection timed out"
                                                     << "" << kUnreachable;
        QTest::newRow("timed out alone") << "The operation TIMED OUT"
                                         << "" << kTooSlow;
        QTest::newRow("401") << "cloud answered 401"
                             << "" << kSignIn;
        QTest::newRow("403") << "cloud answered 403"
                             << "" << kNotAllowed;
        QTest::newRow("duplicate key") << "ERROR: duplicate key value"
                                       << "" << kAlreadyThere;
        // Both the token and the duplicate sentence could fit. The token one wins, and capitals
        // make no difference.
        QTest::newRow("token clash in capitals") << "Unique TOKEN"
                                                 << "" << kTokenTaken;
        QTest::newRow("empty with sign in") << ""
                                            << "sign in" << couldNot("sign in");
        QTest::newRow("empty alone") << ""
                                     << "" << kSomething;
    }

    void texts() {
        QFETCH(QString, text);
        QFETCH(QString, doing);
        QFETCH(QString, sentence);
        QCOMPARE(ui::humanError(text, doing), sentence);
    }

    // The family's word comes first in the text form, the error's own message after it.
    void textFormNamesTheFamily() {
        try {
            std::rethrow_exception(m_userClash);
        } catch (const std::exception& e) {
            const QString text = domain::errorText(e);
            QVERIFY2(text.startsWith("local database: SQLite error"), qPrintable(text));
            QVERIFY2(text.contains("UNIQUE"), qPrintable(text));
        }
        // An error without a family gets no prefix, only its own message.
        QCOMPARE(domain::errorText(std::runtime_error("plain")), QString("plain"));
    }
};

// Nothing here creates a widget, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestHumanError)
#include "test_human_error.moc"
