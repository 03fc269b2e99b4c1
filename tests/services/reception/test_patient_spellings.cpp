// A patient is found however the name was typed: Indian letters that draw the same but have
// two spellings (a vowel sign whole or in its two parts, a nukta letter whole or as letter +
// nukta, a Malayalam chillu atomic or as consonant + virama + joiner), stored one way and
// typed the other, through the desktop's index search and through the reception's name
// search that the tablets' patient search answers from. A name typed key by key, a two-part
// vowel sign as its two halves, is found at every key; blanks and case do not count. A
// name that only holds the typed text inside a word is still no start of a word.

#include "services/reception/counter_fixture.h"

#include "services/patient_index.h"

#include <QTest>

using namespace qv;
using qv::test::CounterFixture;
using qv::test::idsOf;
using qv::test::PatientShape;

namespace {

QString text(const char16_t* units) {
    return QString::fromUtf16(units);
}

// The text's UTF-16 units, for a failure's message.
QString unitsOf(const QString& text) {
    QStringList units;
    for (const QChar c : text)
        units << QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
    return units.join(u' ');
}

// Each two-part vowel sign of the scripts whose keyboards type it as its halves: a word with
// the sign whole, and the same word as its keys type it, the sign as its halves in the order
// they are typed.
struct TwoPartSign {
    const char* label;
    const char16_t* whole;
    const char16_t* typed;
};
const TwoPartSign kTwoPartVowelSigns[] = {
    {"Tamil o", u"\u0B95\u0BCA\u0B9F\u0BBF", u"\u0B95\u0BC6\u0BBE\u0B9F\u0BBF"},
    {"Tamil oo", u"\u0B95\u0BCB\u0BAA\u0BBE\u0BB2\u0BCD", u"\u0B95\u0BC7\u0BBE\u0BAA\u0BBE\u0BB2\u0BCD"},
    {"Tamil au", u"\u0B95\u0BCC\u0B9A\u0BB2\u0BCD\u0BAF\u0BBE", u"\u0B95\u0BC6\u0BD7\u0B9A\u0BB2\u0BCD\u0BAF\u0BBE"},
    {"Malayalam o", u"\u0D15\u0D4A\u0D1A\u0D4D\u0D1A\u0D41", u"\u0D15\u0D46\u0D3E\u0D1A\u0D4D\u0D1A\u0D41"},
    {"Malayalam oo", u"\u0D17\u0D4B\u0D2A\u0D3E\u0D32\u0D7B", u"\u0D17\u0D47\u0D3E\u0D2A\u0D3E\u0D32\u0D7B"},
    {"Malayalam au", u"\u0D17\u0D4C\u0D30\u0D3F", u"\u0D17\u0D46\u0D57\u0D30\u0D3F"},
    {"Kannada ii", u"\u0C97\u0CC0\u0CA4\u0CBE", u"\u0C97\u0CBF\u0CD5\u0CA4\u0CBE"},
    {"Kannada ee", u"\u0CB6\u0CC7\u0C96\u0CB0\u0CCD", u"\u0CB6\u0CC6\u0CD5\u0C96\u0CB0\u0CCD"},
    {"Kannada ai", u"\u0C95\u0CC8\u0CB2\u0CBE\u0CB8\u0CCD", u"\u0C95\u0CC6\u0CD6\u0CB2\u0CBE\u0CB8\u0CCD"},
    {"Kannada o", u"\u0C95\u0CCA\u0CA1\u0C97\u0CC1", u"\u0C95\u0CC6\u0CC2\u0CA1\u0C97\u0CC1"},
    {"Kannada oo as o and length mark", u"\u0C97\u0CCB\u0CAA\u0CBE\u0CB2\u0CCD",
     u"\u0C97\u0CCA\u0CD5\u0CAA\u0CBE\u0CB2\u0CCD"},
    {"Kannada oo in three parts", u"\u0C97\u0CCB\u0CAA\u0CBE\u0CB2\u0CCD",
     u"\u0C97\u0CC6\u0CC2\u0CD5\u0CAA\u0CBE\u0CB2\u0CCD"},
    {"Telugu ai", u"\u0C36\u0C48\u0C32\u0C1C", u"\u0C36\u0C46\u0C56\u0C32\u0C1C"},
    {"Bengali o", u"\u0997\u09CB\u09AA\u09BE\u09B2", u"\u0997\u09C7\u09BE\u09AA\u09BE\u09B2"},
    {"Bengali au", u"\u09AE\u09CC\u09B8\u09C1\u09AE\u09C0", u"\u09AE\u09C7\u09D7\u09B8\u09C1\u09AE\u09C0"},
    {"Odia ai", u"\u0B15\u0B48\u0B33\u0B3E\u0B38", u"\u0B15\u0B47\u0B56\u0B33\u0B3E\u0B38"},
    {"Odia o", u"\u0B17\u0B4B\u0B2A\u0B3E\u0B33", u"\u0B17\u0B47\u0B3E\u0B2A\u0B3E\u0B33"},
    {"Odia au", u"\u0B2E\u0B4C\u0B38\u0B41\u0B2E\u0B40", u"\u0B2E\u0B47\u0B57\u0B38\u0B41\u0B2E\u0B40"},
};

QStringList sorted(QStringList ids) {
    ids.sort();
    return ids;
}

} // namespace

class TestPatientSpellings : public QObject {
    Q_OBJECT

private slots:
    // Each pair is one word in two spellings; every pair is tried both ways round.
    void equivalentSpellingsFindThePatient_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");

        const struct {
            const char* label;
            const char16_t* one;
            const char16_t* other;
        } pairs[] = {
            // Malayalam chillus: atomic, and consonant + virama + zero-width joiner.
            {"Malayalam chillu nn", u"\u0D15\u0D7A\u0D2E\u0D23\u0D3F", u"\u0D15\u0D23\u0D4D\u200D\u0D2E\u0D23\u0D3F"},
            {"Malayalam chillu n", u"\u0D1C\u0D2F\u0D7B", u"\u0D1C\u0D2F\u0D28\u0D4D\u200D"},
            {"Malayalam chillu rr", u"\u0D15\u0D41\u0D2E\u0D3E\u0D7C", u"\u0D15\u0D41\u0D2E\u0D3E\u0D30\u0D4D\u200D"},
            {"Malayalam chillu l", u"\u0D05\u0D28\u0D3F\u0D7D", u"\u0D05\u0D28\u0D3F\u0D32\u0D4D\u200D"},
            {"Malayalam chillu ll", u"\u0D05\u0D30\u0D41\u0D7E", u"\u0D05\u0D30\u0D41\u0D33\u0D4D\u200D"},
            {"Malayalam chillu k", u"\u0D26\u0D3F\u0D7F", u"\u0D26\u0D3F\u0D15\u0D4D\u200D"},
            {"Malayalam chillu m", u"\u0D38\u0D42\u0D54", u"\u0D38\u0D42\u0D2E\u0D4D\u200D"},
            {"Malayalam chillu y", u"\u0D38\u0D3E\u0D55", u"\u0D38\u0D3E\u0D2F\u0D4D\u200D"},
            {"Malayalam chillu lll", u"\u0D35\u0D3E\u0D56", u"\u0D35\u0D3E\u0D34\u0D4D\u200D"},
            // Devanagari nukta letters: whole, and letter + nukta.
            {"Devanagari qa", u"\u0958\u093E\u0926\u093F\u0930", u"\u0915\u093C\u093E\u0926\u093F\u0930"},
            {"Devanagari za", u"\u095B\u094B\u092F\u093E", u"\u091C\u093C\u094B\u092F\u093E"},
        };
        for (const auto& pair : pairs) {
            QTest::addRow("%s, stored whole, typed in parts", pair.label) << text(pair.one) << text(pair.other);
            QTest::addRow("%s, stored in parts, typed whole", pair.label) << text(pair.other) << text(pair.one);
        }
        // Two-part vowel signs: whole, and in their parts.
        for (const auto& sign : kTwoPartVowelSigns) {
            QTest::addRow("%s, stored whole, typed in parts", sign.label) << text(sign.whole) << text(sign.typed);
            QTest::addRow("%s, stored in parts, typed whole", sign.label) << text(sign.typed) << text(sign.whole);
        }
    }
    void equivalentSpellingsFindThePatient() {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        CounterFixture f;
        // The word first, and as a later word; and a name holding it only inside a word.
        f.patient("p-first", "SUN-000001", PatientShape{.name = stored + QStringLiteral(" Devi")});
        f.patient("p-later", "SUN-000002", PatientShape{.name = QStringLiteral("Devi ") + stored});
        f.patient("p-inside", "SUN-000003", PatientShape{.name = QStringLiteral("Devi x") + stored});
        f.patient("p-other", "SUN-000004", PatientShape{.name = QStringLiteral("Asha Rao")});

        const services::PatientIndex index = qv::test::waitFor(services::PatientIndex::build(f.db, f.keys));
        QStringList desktop = idsOf(index.search(typed, f.now).rows);
        desktop.sort();
        QCOMPARE(desktop, QStringList({"p-first", "p-later"}));
        // With blanks round it, as a query may come.
        QCOMPARE(index.search(QStringLiteral("  ") + typed + QStringLiteral(" "), f.now).rows.size(), 2);

        // The reception ranks a word's start before a text inside a word, which it still
        // lists, last.
        const QStringList counter = idsOf(qv::test::waitFor(f.counter.patients.findByNameOrCode(typed)));
        QStringList starts = counter.mid(0, 2);
        starts.sort();
        QCOMPARE(starts, QStringList({"p-first", "p-later"}));
        QCOMPARE(counter.mid(2), QStringList({"p-inside"}));
    }

    // A name stored with each two-part vowel sign whole, and the keys that type it.
    void everyKeyFindsThePatient_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");

        for (const auto& sign : kTwoPartVowelSigns)
            QTest::addRow("%s", sign.label) << text(sign.whole) << text(sign.typed);
    }
    void everyKeyFindsThePatient() {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        CounterFixture f;
        f.patient("p-first", "SUN-000001", PatientShape{.name = stored + QStringLiteral(" Devi")});
        f.patient("p-later", "SUN-000002", PatientShape{.name = QStringLiteral("Ravi ") + stored});
        f.patient("p-other", "SUN-000003", PatientShape{.name = QStringLiteral("Asha Rao")});
        const services::PatientIndex index = qv::test::waitFor(services::PatientIndex::build(f.db, f.keys));

        // The whole name, key by key, as the screen and the tablets search after each key.
        const QString keys = typed + QStringLiteral(" Devi");
        for (qsizetype typedKeys = 1; typedKeys <= keys.size(); ++typedKeys) {
            const QString query = keys.left(typedKeys);
            // While the query is one word, the name whose later word it starts is found too.
            const QStringList expected =
                query.trimmed().contains(u' ') ? QStringList{"p-first"} : QStringList{"p-first", "p-later"};
            const QStringList desk = sorted(idsOf(index.search(query, f.now).rows));
            QVERIFY2(desk == expected, qPrintable(QStringLiteral("at the desk after ") + unitsOf(query) +
                                                  QStringLiteral(": ") + desk.join(u',')));
            // The reception answers from the second character on.
            if (query.size() < 2)
                continue;
            const QStringList counter = sorted(idsOf(qv::test::waitFor(f.counter.patients.findByNameOrCode(query))));
            QVERIFY2(counter == expected, qPrintable(QStringLiteral("at the reception after ") + unitsOf(query) +
                                                     QStringLiteral(": ") + counter.join(u',')));
        }
    }

    // A run of blanks counts as one space, in the stored name and in the query, and case is
    // folded as Unicode folds it; blanks are not dropped, and a fragment inside a word is
    // still no match at the desk (the reception lists it last).
    void blanksAndCaseDoNotCount_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("atTheDesk");
        QTest::addColumn<bool>("atTheReception");

        QTest::newRow("doubled space in the query") << "Anil Kumar"
                                                    << "anil  kumar" << true << true;
        QTest::newRow("tab in the query") << "Anil Kumar"
                                          << "anil\tkumar" << true << true;
        QTest::newRow("no-break space in the query") << "Anil Kumar" << text(u"anil\u00A0kumar") << true << true;
        QTest::newRow("blanks round and inside the query") << "Anil Kumar"
                                                           << " \tanil   kumar " << true << true;
        QTest::newRow("stored with runs of spaces") << "  Suresh   Babu "
                                                    << "suresh babu" << true << true;
        QTest::newRow("stored with runs of spaces, its later word") << "  Suresh   Babu "
                                                                    << "babu" << true << true;
        QTest::newRow("stored with a tab") << "Suresh\tBabu"
                                           << "suresh b" << true << true;
        QTest::newRow("stored with a no-break space") << text(u"Suresh\u00A0Babu") << "suresh babu" << true << true;
        QTest::newRow("Tamil stored with runs of spaces")
            << text(u"\u0B95\u0BCA\u0B9F\u0BBF   \u0BAE\u0BBE\u0BB2\u0BBE")
            << text(u"\u0B95\u0BCA\u0B9F\u0BBF \u0BAE\u0BBE") << true << true;
        QTest::newRow("Tamil typed with a doubled space")
            << text(u"\u0B95\u0BCA\u0B9F\u0BBF \u0BAE\u0BBE\u0BB2\u0BBE")
            << text(u"\u0B95\u0BC6\u0BBE\u0B9F\u0BBF  \u0BAE") << true << true;
        QTest::newRow("sharp s typed in capitals") << text(u"Ursula Stra\u00DFe") << "STRASSE" << true << true;
        QTest::newRow("Greek final sigma typed as a capital")
            << text(u"\u039D\u03B9\u03BA\u03BF\u03C2 Rao") << text(u"\u039D\u0399\u039A\u039F\u03A3") << true << true;
        QTest::newRow("blanks are not dropped") << "Anil Kumar"
                                                << "anilkumar" << false << false;
        QTest::newRow("inside a word, after a doubled space") << "Anil Kumar"
                                                              << "nil  kumar" << false << true;
    }
    void blanksAndCaseDoNotCount() {
        QFETCH(QString, stored);
        QFETCH(QString, query);
        QFETCH(bool, atTheDesk);
        QFETCH(bool, atTheReception);
        CounterFixture f;
        f.patient("p-named", "SUN-000001", PatientShape{.name = stored});
        f.patient("p-other", "SUN-000002", PatientShape{.name = QStringLiteral("Asha Rao")});
        const services::PatientIndex index = qv::test::waitFor(services::PatientIndex::build(f.db, f.keys));

        const services::PatientRows desk = index.search(query, f.now).rows;
        QCOMPARE(idsOf(desk), atTheDesk ? QStringList{"p-named"} : QStringList());
        const QList<services::RegisteredPatient> counter =
            qv::test::waitFor(f.counter.patients.findByNameOrCode(query));
        QCOMPARE(idsOf(counter), atTheReception ? QStringList{"p-named"} : QStringList());
        // Found, the name reads as stored, blanks and all.
        if (atTheDesk)
            QCOMPARE(desk.first().name, stored);
        if (atTheReception)
            QCOMPARE(counter.front().name, stored);
    }

    // A name registered with spare blanks is kept trimmed, its inner blanks as typed, and
    // a later search with single spaces finds it rather than have reception register the
    // patient again.
    void aNameRegisteredWithSpareBlanksIsFound() {
        CounterFixture f;
        services::NewPatient patient;
        patient.name = QStringLiteral("  Suresh   Babu ");
        patient.mobile = QStringLiteral("9876543210");
        const services::RegisteredPatient registered = qv::test::waitFor(
            f.counter.patients.createPatient(services::AuditContext{}, std::move(patient), std::nullopt));
        QCOMPARE(registered.name, QStringLiteral("Suresh   Babu"));
        const QList<services::RegisteredPatient> found =
            qv::test::waitFor(f.counter.patients.findByNameOrCode(QStringLiteral("suresh babu")));
        QCOMPARE(idsOf(found), QStringList{registered.id});
        QCOMPARE(found.front().name, QStringLiteral("Suresh   Babu"));
        const services::PatientIndex index = qv::test::waitFor(services::PatientIndex::build(f.db, f.keys));
        QCOMPARE(idsOf(index.search(QStringLiteral("Suresh Babu"), f.now).rows), QStringList{registered.id});
    }

    // What is stored and synced stays exactly as typed: only the keys the search compares
    // are folded.
    void storedNamesStayAsTyped() {
        CounterFixture f;
        const QString zwjForm =
            text(u"\u0D05\u0D28\u0D3F\u0D32\u0D4D\u200D \u0D15\u0D41\u0D2E\u0D3E\u0D30\u0D4D\u200D");
        services::NewPatient patient;
        patient.name = zwjForm;
        patient.mobile = QStringLiteral("9876543210");
        const services::RegisteredPatient registered = qv::test::waitFor(
            f.counter.patients.createPatient(services::AuditContext{}, std::move(patient), std::nullopt));
        QCOMPARE(registered.name, zwjForm);
        const QList<services::RegisteredPatient> found =
            qv::test::waitFor(f.counter.patients.findByNameOrCode(text(u"\u0D05\u0D28\u0D3F\u0D7D")));
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.front().name, zwjForm);
        const services::PatientIndex index = qv::test::waitFor(services::PatientIndex::build(f.db, f.keys));
        const services::PatientRows rows = index.search(text(u"\u0D15\u0D41\u0D2E\u0D3E\u0D7C"), f.now).rows;
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().name, zwjForm);
    }
};

QTEST_GUILESS_MAIN(TestPatientSpellings)
#include "test_patient_spellings.moc"
