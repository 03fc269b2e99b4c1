// The patient index over a small clinic sealed with a test key: what a query matches,
// filters and order, unreadable values, the derived texts, and the change notices.

#include "clinic_fixture.h"
#include "domain/search_key.h"
#include "services/patient_index.h"
#include "services/patient_reader.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <functional>

using namespace qv;
using namespace qv::services;
using qv::test::ClinicFixture;
using qv::test::PatientShape;

namespace {

// One day in milliseconds, 86,400,000, held in 64 bits because thirty of them, 2,592,000,000, no
// longer fit a signed 32-bit int.
const qint64 kDay = 24LL * 60 * 60 * 1000;
// A fixed present keeps the 30-day window and the ages the same on any day the tests run. The late
// UTC hour matters to the age label test, where the local day is already the next one.
const qint64 kNow = QDateTime::fromString(QStringLiteral("2026-12-14T20:00:00Z"), Qt::ISODate).toMSecsSinceEpoch();

QStringList idsOf(const PatientRows& rows) {
    QStringList ids;
    for (const PatientSummary& s : rows)
        ids << s.id;
    return ids;
}

// For comparisons in which the order is not under test. It sorts its own copy and returns that.
QStringList sorted(QStringList ids) {
    ids.sort();
    return ids;
}

PatientSummary named(const QString& name) {
    PatientSummary s;
    s.name = name;
    return s;
}

} // namespace

// The small clinic's index is built once and only read afterwards; tests that need other data make
// their own fixture or derive a new index. The crowd is reached through crowd(), which fills its
// index and its order together.
class TestPatientIndex : public QObject {
    Q_OBJECT

    // One clinic for the matching table.
    std::unique_ptr<ClinicFixture> m_clinic;
    PatientIndex m_index;
    // A larger clinic for the counter's lookups, made on first use.
    std::unique_ptr<ClinicFixture> m_crowd;
    PatientIndex m_crowdIndex;
    // Each position is used both in the inserted list and in the index's summaries, so it relies
    // on the index keeping the order of insertion.
    QList<int> m_crowdOrder; // positions, newest registered first

    // The crowd the lookups are read over: names with shared parts and several kinds of
    // white space, codes in two forms, mobiles of every length, and registration times
    // that tie across many patients.
    const PatientIndex& crowd() {
        // Later calls reuse the first crowd, so its 3000 patients are sealed and inserted once for
        // all the lookup rows.
        if (m_crowd)
            return m_crowdIndex;
        m_crowd = std::make_unique<ClinicFixture>();
        ClinicFixture& f = *m_crowd;
        const QStringList words{"Asha", "Ravi", "Rao", "Arao", QString::fromUtf8("Ångström"), "Aaaa", "Sita", "Zoë"};
        const QStringList spaces{" ", "  ", QString::fromUtf8("\u2003"), "\t"};
        QList<db::Patient> patients;
        for (int i = 0; i < 3000; ++i) {
            auto row = qv::test::syncedRow<db::Patient>(QString("p%1").arg(i), std::nullopt);
            row.sequence = i + 1;
            // 13 shares no factor with 3000, so the codes are all different. Patient 1 gets
            // QV-000013 and patient 5 gets ab-000065, both of which the lookup table asks for.
            row.patientCode = QString(i % 5 ? "QV-%1" : "ab-%1").arg(i * 13 % 3000, 6, 10, QChar(u'0'));
            QString name = words.at(i % words.size());
            // Adds none, one or two further words. Patient 2 starts with Rao and gains an em space
            // with Asha, then a tab with Ravi, so words meet across different kinds of white
            // space.
            for (int w = 0; w < i % 3; ++w)
                name += spaces.at((i + w) % spaces.size()) + words.at((i / 8 + w) % words.size());
            row.name = f.seal(name);
            const QString tail = QString("%1").arg(i / 5 * 7919 % 100000, 5, 10,
                                                   QChar(u'0')); // a number per five patients, written several ways
            // Patients 5 to 9 share the tail 07919: three hold the same ten-digit number, bare,
            // with +91 and with a leading zero. The fourth has the short 5507919, and the fifth
            // only 98765.
            const QStringList mobiles{"98765" + tail, "+91 98765 " + tail, "098765" + tail, "55" + tail, "98765"};
            row.mobile = f.seal(mobiles.at(i % mobiles.size()));
            row.mobileBi = "bi-" + row.id;
            row.source = "DESKTOP";
            // Gives 50 different times with 60 patients on each, so the order within a tie is
            // tested throughout.
            row.createdAt = (i * 37) % 50; // many ties
            patients << row;
        }
        // The callback gets a pointer to the database and its own copy of the list, so it refers
        // to no local of this function while the transaction is pending. One transaction spares a
        // commit for each row.
        const db::ClinicDatabase* d = &f.db;
        qv::test::waitFor(f.db.transaction([d, patients](db::Transaction& tx) {
            for (const db::Patient& p : patients)
                tx.insert(d->patients(), p);
        }));
        m_crowdIndex = qv::test::waitFor(PatientIndex::build(f.db, f.keys));
        // Newest registered first, ties in the order read.
        m_crowdOrder.clear();
        for (int i = 0; i < patients.size(); ++i)
            m_crowdOrder << i;
        // A stable sort over ascending positions keeps patients with equal createdAt in the order
        // read; a plain std::sort would be free to mix them.
        std::stable_sort(m_crowdOrder.begin(), m_crowdOrder.end(),
                         [&](int a, int b) { return patients[a].createdAt > patients[b].createdAt; });
        return m_crowdIndex;
    }

    // The patients of the crowd a rule holds for, newest registered first, by a plain walk.
    QStringList crowdWhere(const std::function<bool(const PatientSummary&)>& holds) {
        // This call must come before the loop, because it also fills m_crowdOrder on first use.
        const PatientRows all = crowd().summaries();
        QStringList ids;
        for (int i : m_crowdOrder) {
            if (holds(all.at(i)))
                ids << all.at(i).id;
        }
        return ids;
    }

    // Keeps ASCII digits only: "+91 98765 07919" becomes 919876507919, prefix included.
    static QString digitsOf(const QString& text) {
        QString digits;
        for (QChar c : text)
            if (c >= u'0' && c <= u'9')
                digits += c;
        return digits;
    }

private slots:
    // The three patients differ where the matching table looks: a mobile with a country prefix, a
    // name of three words, and a lower-case code beside a non-ASCII name split by an em space. A
    // failure here makes Qt Test skip the remaining tests.
    void initTestCase() {
        m_clinic = std::make_unique<ClinicFixture>();
        ClinicFixture& f = *m_clinic;
        f.patient("p1", "QV-000101", PatientShape{.name = "Asha Rao", .mobile = "+91 98765 43210"});
        f.patient("p2", "QV-000202", PatientShape{.name = "Ravi Kumar Sharma", .mobile = "9123456789"});
        // p3 alone has a date of birth, an address and a flag, so the rows that search for these
        // have something to miss.
        f.patient("p3", "ab-000303",
                  PatientShape{.name = QString::fromUtf8("Meera\u2003Ångström"),
                               .mobile = "9811122233",
                               .dob = "1990-01-01",
                               .address = "Bandra West"});
        f.flag("f1", "p3", "Diabetic");
        m_index = qv::test::waitFor(PatientIndex::build(f.db, f.keys));
        QCOMPARE(m_index.summaries().size(), 3);
    }

    // m_crowd is still null when no lookup test ran, and resetting a null pointer does nothing.
    void cleanupTestCase() {
        m_clinic.reset();
        m_crowd.reset();
    }

    void matching_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("ids");
        const QStringList everyone{"p1", "p2", "p3"};
        // A code may be matched anywhere inside: V-0002 lies within QV-000202 but not within
        // QV-000101.
        QTest::newRow("code fragment in capitals") << "V-0002" << QStringList{"p2"};
        QTest::newRow("code written in lower case") << "AB-0003" << QStringList{"p3"};
        QTest::newRow("code fragment shared by all") << "000" << everyone;
        // Blanks are dropped on both sides: 98765432 is found inside 919876543210, past the
        // country prefix.
        QTest::newRow("digit groups as one run in a prefixed mobile") << "98765 432" << QStringList{"p1"};
        QTest::newRow("three digits inside a mobile") << "654" << QStringList{"p1"};
        // 43 does occur in p1's mobile. It finds nobody because a mobile is matched from three
        // digits on.
        QTest::newRow("two digits never match by mobile") << "43" << QStringList{};
        QTest::newRow("name prefix") << "as" << QStringList{"p1"};
        // sh opens Sharma. Asha contains the same letters but not at the start of a word, so p1
        // stays out.
        QTest::newRow("later word's prefix") << "sh" << QStringList{"p2"};
        QTest::newRow("middle word's prefix") << "KU" << QStringList{"p2"};
        QTest::newRow("letters inside a word") << "ha" << QStringList{};
        QTest::newRow("word after a Unicode space, non-ASCII") << QString::fromUtf8("ÅNG") << QStringList{"p3"};
        // The query spans two words, so no single word starts with it; the name as a whole does.
        QTest::newRow("whole name") << "asha rao" << QStringList{"p1"};
        QTest::newRow("address is not searched") << "bandra" << QStringList{};
        QTest::newRow("date of birth is not searched") << "1990" << QStringList{};
        QTest::newRow("flags are not searched") << "diab" << QStringList{};
        QTest::newRow("spaces act as the empty query") << "   " << everyone;
        QTest::newRow("empty query") << "" << everyone;
        QTest::newRow("nothing matches") << "zzz" << QStringList{};
    }

    void matching() {
        QFETCH(QString, query);
        QFETCH(QStringList, ids);
        const PatientSearchResult result = m_index.search(query, kNow);
        // Order is left to the tests further down, so both sides are compared as sorted ids.
        QCOMPARE(sorted(idsOf(result.rows)), ids);
        // total is the number of patients in the index, not the number of matches: it stays 3 even
        // for a query that finds nobody.
        QCOMPARE(result.total, 3);
        QVERIFY(result.elapsed >= 0);
    }

    void familyByNumber_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("ids");
        // p1 stored "+91 98765 43210", f1 "098765 43210", f2 "9876543210", p2 another number.
        const QStringList family{"f1", "f2", "p1"};
        QTest::newRow("ten digits") << "9876543210" << family;
        QTest::newRow("country prefix with blanks") << "+91 98765 43210" << family;
        QTest::newRow("trunk zero") << "098765 43210" << family;
        QTest::newRow("dashes") << "98765-43210" << family;
        QTest::newRow("another number") << "9123456789" << QStringList{"p2"};
        // Nine digits find nobody, although they do occur inside the family's number. Unlike the
        // search, this lookup wants the whole number.
        QTest::newRow("nine digits find nobody") << "987654321" << QStringList{};
        QTest::newRow("a run inside a number is not the number") << "876543210" << QStringList{};
        // The typed digits are 91987654321, eleven of them. Their last ten, 1987654321, are
        // nobody's number.
        QTest::newRow("a prefix alone is not a number") << "+91 98765 4321" << QStringList{};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("nobody on it") << "9000000000" << QStringList{};
    }

    void familyByNumber() {
        QFETCH(QString, typed);
        QFETCH(QStringList, ids);
        PatientSummary f1 = named("Kiran Rao");
        f1.id = "f1";
        f1.mobile = "098765 43210";
        f1.lastVisitAt = 5;
        PatientSummary f2 = named("Lata Rao");
        f2.id = "f2";
        f2.mobile = "9876543210";
        f2.lastVisitAt = 9;
        // This patient has no mobile to compare and must not turn up in any row, the empty one
        // included.
        PatientSummary unreadable = named("(cannot be read on this computer)");
        unreadable.id = "u";
        unreadable.readable = false; // its mobile could not be opened: empty
        // toList gives a separate list, so the additions leave m_index as the other tests expect
        // it.
        QList<PatientSummary> all = m_index.summaries().toList();
        all << f1 << f2 << unreadable;
        const PatientIndex index = PatientIndex::fromSummaries(all);
        const PatientRows rows = index.onNumber(typed);
        QCOMPARE(sorted(idsOf(rows)), ids);
        // Only the family row has three ids. f2 was last seen at 9 and f1 at 5, while p1 has no
        // visit and comes last.
        if (ids.size() == 3) // newest last visit first, the never-seen patient last
            QCOMPARE(idsOf(rows), (QStringList{"f2", "f1", "p1"}));
    }

    // An index with some last visits replaced searches, filters and looks up exactly as one
    // made afresh from the changed summaries: the moved patients take their place among
    // equal last visits by the order read, the others keep theirs.
    void withLastVisitsIsAnIndexMadeAfresh_data() {
        QTest::addColumn<QString>("changes"); // "id=at" or "id=-" (no live signed visit now)
        QTest::newRow("one moves to the front") << "e=900";
        // a loses its visit and joins d and f, the patients without one. The order read puts it
        // before them: b, c, e, a, d, f.
        QTest::newRow("one moves to the back") << "a=-";
        // a, b, c and f now tie at 300 and follow the order read, then come e at 200 and d without
        // a visit: a, b, c, f, e, d.
        QTest::newRow("ties with others, placed by the order read") << "f=300 a=300";
        QTest::newRow("never seen, now seen in the middle") << "d=250";
        // c and d tie at 500, then b at 300 and a at 100, and e joins f without a visit: c, d, b,
        // a, e, f.
        QTest::newRow("several at once, crossing each other") << "a=100 c=500 e=- d=500";
        QTest::newRow("an id not in the index is passed over") << "zz=700 b=-";
    }
    void withLastVisitsIsAnIndexMadeAfresh() {
        QFETCH(QString, changes);
        QList<PatientSummary> summaries;
        const QList<std::pair<const char*, std::optional<qint64>>> start{
            {"a", 400}, {"b", 300}, {"c", 300}, {"d", std::nullopt}, {"e", 200}, {"f", std::nullopt}};
        for (const auto& [id, at] : start) {
            PatientSummary s = named(QStringLiteral("Name %1").arg(id));
            s.id = id;
            s.patientCode = QStringLiteral("QV-%1").arg(id);
            s.lastVisitAt = at;
            summaries << s;
        }
        const PatientIndex before = PatientIndex::fromSummaries(summaries);
        // Makes the lookups exist before the visits are replaced. Without this call, the case of
        // deriving an index from one whose lookups are already in place would go untested.
        before.forEachWithCode(u"qv-a", [](const PatientIndex::PatientKeys&) { return true; }); // lookups made

        QHash<QString, std::optional<qint64>> lastVisits;
        // Splits "a=100 e=-" into one entry per patient. A dash is stored as an empty optional,
        // which clears the visit, whereas an id left out of the hash keeps its own.
        for (const QString& change : changes.split(u' ')) {
            const QStringList parts = change.split(u'=');
            lastVisits.insert(parts[0], parts[1] == u"-" ? std::nullopt : std::optional<qint64>(parts[1].toLongLong()));
        }
        // Makes the same changes on the plain summaries, from which the reference index is then
        // built. An unknown id such as zz has no summary here and so no effect.
        for (PatientSummary& s : summaries)
            if (lastVisits.contains(s.id))
                s.lastVisitAt = lastVisits.value(s.id);
        const PatientIndex changed = before.withLastVisits(lastVisits);
        const PatientIndex afresh = PatientIndex::fromSummaries(summaries);

        QCOMPARE(changed.summaries().toList(), afresh.summaries().toList());
        // With the present at 600 ms, thirty days back lies before zero, so seenThisMonth keeps
        // the patients with a visit and drops those without. Nobody has a flag, so both sides are
        // empty for withFlags.
        for (PatientFilter filter : {PatientFilter::all, PatientFilter::seenThisMonth, PatientFilter::withFlags})
            QCOMPARE(idsOf(changed.search(QString(), 600, filter).rows),
                     idsOf(afresh.search(QString(), 600, filter).rows));
        QCOMPARE(idsOf(changed.search("name", 0).rows), idsOf(afresh.search("name", 0).rows));
        QStringList found, expected;
        // The last visit is noted beside the id, so a lookup in the right order that still shows
        // old summaries would fail too. -1 stands for no visit.
        changed.forEachMaybeContaining(u"na", [&found](const PatientIndex::PatientKeys& k) {
            found << k.summary.id + QString::number(k.summary.lastVisitAt.value_or(-1));
            return true;
        });
        afresh.forEachMaybeContaining(u"na", [&expected](const PatientIndex::PatientKeys& k) {
            expected << k.summary.id + QString::number(k.summary.lastVisitAt.value_or(-1));
            return true;
        });
        QCOMPARE(found, expected);
        // The index it came from is a value: unchanged.
        QCOMPARE(before.summaries().at(0).lastVisitAt, std::optional<qint64>(400));
        // In each row of the table at least one known patient gets a new value, so the result
        // cannot be the same index.
        QVERIFY(!changed.sameAs(before));
    }

    void withLastVisitsOfNoChangeIsTheSameIndex() {
        // One entry repeats the value the patient already has and the other names nobody, so
        // nothing changes and the index itself is handed back.
        const PatientIndex same = m_index.withLastVisits(
            {{m_index.summaries().at(0).id, m_index.summaries().at(0).lastVisitAt}, {QStringLiteral("nobody"), 5}});
        QVERIFY(same.sameAs(m_index));
        // sameAs is not a comparison of contents: an index built separately from equal summaries
        // is a different one.
        QVERIFY(!PatientIndex::fromSummaries(m_index.summaries().toList()).sameAs(m_index));
    }

    void openedValuesAndFlags() {
        // Position 2 is p3, because summaries keep the order in which the patients were inserted.
        const PatientSummary& p3 = m_index.summaries().at(2);
        QCOMPARE(p3.name, QString::fromUtf8("Meera\u2003Ångström"));
        QCOMPARE(p3.mobile, "9811122233");
        QCOMPARE(p3.dob, "1990-01-01");
        QCOMPARE(p3.address, "Bandra West");
        QCOMPARE(p3.flags, (QList<PatientFlagSummary>{{"f1", "ALLERGY", "Diabetic", "WARNING"}}));
        QVERIFY(p3.readable);
    }

    void filtersAndOrder() {
        ClinicFixture f;
        for (const char* id : {"never", "edge", "before-edge", "recent", "draft-only", "flagged"})
            f.patient(id, QString("QV-") + id);
        f.patient("gone", "QV-gone", PatientShape{.deletedAt = 1});
        // Exactly thirty days old, which still falls within the month. The next visit is one
        // millisecond older and falls outside.
        f.visit("v1", "edge", "SIGNED", kNow - 30 * kDay);
        f.visit("v2", "before-edge", "SIGNED", kNow - 30 * kDay - 1);
        f.visit("v3", "recent", "SIGNED", kNow - kDay);
        f.visit("v4", "recent", "DRAFT", kNow - 2 * kDay);        // signed once, then reopened: still counts
        f.visit("v5", "recent", "SIGNED", kNow, std::nullopt, 5); // tombstoned: does not count
        // A draft without a signing time gives no last visit, so this patient is ordered with
        // those not seen at all.
        f.visit("v6", "draft-only", "DRAFT", std::nullopt);
        f.flag("fl1", "flagged", "Asthma");
        // This flag is tombstoned, so its patient must not pass the withFlags filter below.
        f.flag("fl2", "never", "Old", 4);
        const PatientIndex index = qv::test::waitFor(PatientIndex::build(f.db, f.keys));

        QHash<QString, std::optional<qint64>> last;
        for (const PatientSummary& s : index.summaries())
            last.insert(s.id, s.lastVisitAt);
        QCOMPARE(last.size(), 6); // the tombstoned patient is not in the index
        QCOMPARE(last.value("recent"), kNow - kDay);
        QCOMPARE(last.value("draft-only"), std::nullopt);

        const PatientSearchResult all = index.search("", kNow);
        // The three patients with a signed visit come newest first. The other three have none and
        // tie, so they are compared without regard to order.
        QCOMPARE(idsOf(all.rows).mid(0, 3), (QStringList{"recent", "edge", "before-edge"}));
        QCOMPARE(sorted(idsOf(all.rows).mid(3)), (QStringList{"draft-only", "flagged", "never"}));

        QCOMPARE(idsOf(index.search("", kNow, PatientFilter::seenThisMonth).rows), (QStringList{"recent", "edge"}));
        QCOMPARE(idsOf(index.search("", kNow, PatientFilter::withFlags).rows), QStringList{"flagged"});

        // Text and filter must both hold. "edge" is in two codes, but neither patient has a flag.
        // total still counts all six patients.
        const PatientSearchResult none = index.search("edge", kNow, PatientFilter::withFlags);
        QVERIFY(none.rows.isEmpty());
        QCOMPARE(none.total, 6);
    }

    void unreadableValuesTakeTheirFallbacks() {
        ClinicFixture f;
        f.patient("p-foreign", "QV-000009",
                  PatientShape{.dob = "1990-01-01", .address = "Pune", .sealedUnder = qv::test::otherKeys()});
        f.patient("p1", "QV-000001");
        f.flag("f1", "p1", "Asthma", std::nullopt, qv::test::otherKeys());
        const PatientIndex index = qv::test::waitFor(PatientIndex::build(f.db, f.keys));
        // A patient whose values cannot be opened stays in the index instead of being dropped or
        // failing the build.
        QCOMPARE(index.summaries().size(), 2);
        const PatientSummary& foreign = index.summaries().at(0);
        QCOMPARE(foreign.name, "(cannot be read on this computer)");
        QCOMPARE(foreign.mobile, "");
        QCOMPARE(foreign.dob, std::nullopt);
        QCOMPARE(foreign.address, std::nullopt);
        // The initials come from the placeholder like any other name: "(" opens its first word and
        // "c" its last, upper-cased to "(C".
        QCOMPARE(foreign.initials(), "(C");
        // The patient code is not sealed, so the patient can still be found by it.
        QCOMPARE(idsOf(index.search("qv-000009", kNow).rows), QStringList{"p-foreign"});
        QCOMPARE(index.summaries().at(1).flags.first().label, "(cannot be read on this computer)");
        // Placeholders are marked, so no screen offers to save them back.
        QVERIFY(!foreign.readable);
        QVERIFY(index.summaries().at(1).readable);
        // Readability is marked separately for patient and flag: p1 opens, while its flag, sealed
        // under other keys, does not.
        QVERIFY(!index.summaries().at(1).flags.first().readable);
    }

    void aDatabaseErrorFailsTheBuild() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        // The build must fail with an exception. An empty index returned here would look like a
        // clinic without patients.
        qv::test::waitFor(f.db.close());
        QVERIFY_THROWS_EXCEPTION(std::exception, qv::test::waitFor(PatientIndex::build(f.db, f.keys)));
    }

    void buildReadsWithThreeQueries() {
        ClinicFixture f;
        f.patient("p1", "QV-000001");
        f.flag("f1", "p1", "Asthma");
        f.visit("v1", "p1", "SIGNED", 5);
        QStringList selects;
        // A second connection to the same file, with an observer that notes statements beginning
        // with SELECT. The fixture's own database stays unobserved, so its reads cannot enter the
        // count.
        db::ClinicDatabase observed(f.folder.file("clinic.sqlite"), {[&selects](const QString& sql) {
                                                                         if (sql.startsWith("SELECT"))
                                                                             selects << sql;
                                                                     },
                                                                     std::nullopt});
        qv::test::waitFor(observed.count(observed.users())); // opening reads nothing of ours
        // Drops what the count query and the opening noted, so that only the build is measured.
        selects.clear();
        const PatientIndex index = qv::test::waitFor(PatientIndex::build(observed, f.keys));
        QCOMPARE(index.summaries().first().lastVisitAt, 5);
        // The clinic holds a patient, a flag and a signed visit, so all three kinds of data are
        // present when the three reads are counted. An added query in the build fails this check.
        QCOMPARE(selects.size(), 3);
    }

    // A clinic of several thousand patients is opened in several parts: the index keeps the
    // order read, and every search gives what a plain scan of the summaries gives.
    void aLargeClinicReadsAndMatchesAsAPlainScan() {
        ClinicFixture f;
        const QStringList words{"Asha", "Ravi", "Kumar", "Rao", QString::fromUtf8("Ångström"), "Meera", "Zoë"};
        const int count = 5000;
        QStringList ids;
        QList<db::Patient> patients;
        QList<db::Visit> visits;
        for (int i = 0; i < count; ++i) {
            auto row = qv::test::syncedRow<db::Patient>(QString("p%1").arg(i), std::nullopt);
            row.sequence = i + 1;
            row.patientCode = QString("QV-%1").arg(i, 6, 10, QChar(u'0'));
            QString name = words.at(i % words.size());
            for (int w = 0; w < i % 3; ++w)
                name += (w ? QString(" ") : QString::fromUtf8(" ")) + words.at((i / 7 + w) % words.size());
            row.name = f.seal(name);
            // Odd patients get a prefixed number, even ones a short number. Patient 1 has "+91
            // 98001 07919" and patient 2 has "915838", so digit runs are met both within and
            // across blanks.
            const QString mobile = (i % 2 ? QString("+91 98%1 ").arg(i % 1000, 3, 10, QChar(u'0')) : QString("9")) +
                                   QString("%1").arg(i * 7919 % 100000, 5, 10, QChar(u'0'));
            row.mobile = f.seal(mobile);
            row.mobileBi = "bi-" + row.id;
            row.source = "DESKTOP";
            row.createdAt = 1;
            patients << row;
            ids << row.id;
            if (i % 3 == 0) {
                // A few signing times only, so that many patients tie across the parts.
                auto visit = qv::test::syncedRow<db::Visit>("v" + row.id, std::nullopt);
                visit.patientId = row.id;
                visit.doctorUserId = "doc-1";
                visit.status = "SIGNED";
                // The signing times are 0, 20, 40 or 60 days back. The first two fall inside the
                // 30-day window and the others outside, so seenThisMonth has patients on both
                // sides.
                visit.signedAt = kNow - (i % 4) * 20 * kDay;
                visit.createdAt = 1;
                visits << visit;
            }
        }
        const db::ClinicDatabase* d = &f.db;
        qv::test::waitFor(f.db.transaction([d, patients, visits](db::Transaction& tx) {
            for (const db::Patient& p : patients)
                tx.insert(d->patients(), p);
            for (const db::Visit& v : visits)
                tx.insert(d->visits(), v);
        }));
        f.flag("fl1", "p2049", "Asthma");
        // p4999 is the last patient read, so a flag lost at the end of the list would show.
        f.flag("fl2", "p4999", "Asthma");
        const PatientIndex index = qv::test::waitFor(PatientIndex::build(f.db, f.keys));
        // The order is that of insertion. Sorted as text, p10 would come before p2.
        QCOMPARE(idsOf(index.summaries()), ids);

        // The plain scan: the rules as the search states them, over every summary.
        QList<PatientSummary> byVisit = index.summaries().toList();
        // Patients without a visit count as 0 and go to the end. The stable sort keeps ties in the
        // order read, which the index has to reproduce even where a tie runs across its parts.
        std::stable_sort(byVisit.begin(), byVisit.end(), [](const PatientSummary& a, const PatientSummary& b) {
            return a.lastVisitAt.value_or(0) > b.lastVisitAt.value_or(0);
        });
        // Takes the filter first, then the text, walking patients by last visit. The result is
        // therefore comparable with the search in order as well as in content.
        const auto scan = [&](const QString& query, PatientFilter filter) {
            const QString q = domain::searchKey(query);
            QString qDigits;
            for (QChar c : q)
                if (c >= u'0' && c <= u'9')
                    qDigits += c;
            QStringList found;
            for (const PatientSummary& s : byVisit) {
                if (filter == PatientFilter::seenThisMonth && !(s.lastVisitAt && *s.lastVisitAt >= kNow - 30 * kDay))
                    continue;
                if (filter == PatientFilter::withFlags && s.flags.isEmpty())
                    continue;
                QString mobileDigits;
                for (QChar c : s.mobile)
                    if (c >= u'0' && c <= u'9')
                        mobileDigits += c;
                // Names and queries compare as their search keys: one form, case folded, blanks
                // as single spaces.
                const QString name = domain::searchKey(s.name);
                const QStringList nameWords = name.split(u' ', Qt::SkipEmptyParts);
                // The query may lie anywhere in the code or, from three digits on, in the mobile.
                // In a name it must open the whole name or one of its words.
                const bool matched =
                    q.isEmpty() || domain::searchKey(s.patientCode).contains(q) ||
                    (qDigits.size() >= 3 && mobileDigits.contains(qDigits)) || name.startsWith(q) ||
                    std::any_of(nameWords.begin(), nameWords.end(), [&](const QString& w) { return w.startsWith(q); });
                if (matched)
                    found << s.id;
            }
            return found;
        };
        for (PatientFilter filter : {PatientFilter::all, PatientFilter::seenThisMonth, PatientFilter::withFlags}) {
            // 123 and 12 sit on either side of the three-digit limit: the first may match by
            // mobile, the second only by code. The leading blanks of "  RA" vanish in its search
            // key.
            for (const QString& query :
                 {QString(""), QString("qv-0049"), QString("  RA"), QString("kumar"), QString::fromUtf8("ång"),
                  QString("zoë asha"), QString("98 012"), QString("123"), QString("12"), QString("xyz")}) {
                const PatientSearchResult result = index.search(query, kNow, filter);
                // Compares order as well as members, for ten queries under each of the three
                // filters.
                QCOMPARE(idsOf(result.rows), scan(query, filter));
                QCOMPARE(result.total, count);
            }
        }
    }

    // ---- the counter's lookups

    void lookupsFindWhatAPlainWalkFinds_data() {
        QTest::addColumn<QString>("text"); // a search key, as the counter asks
        QTest::newRow("two letters") << "ra";
        QTest::newRow("a word") << "rao";
        // The text runs from the end of one word into the next, so it is found in the name's key
        // as a whole and not in any single word.
        QTest::newRow("across a space") << "ao a";
        // Any run of white space in a name or a query is one space in its key.
        QTest::newRow("across a wide space") << domain::searchKey(QString::fromUtf8("Sita\u2003 A"));
        QTest::newRow("one pair over and over") << "aaa";
        QTest::newRow("letters beyond ASCII") << domain::searchKey(QString::fromUtf8("ÅNG"));
        QTest::newRow("a code's start") << "qv-001";
        QTest::newRow("inside codes") << "0012";
        QTest::newRow("a whole code") << "ab-000065";
        // Patient 1 has exactly this code, but keys are case-folded and this text is not. Both
        // lookups and the plain walks must therefore find nobody: callers have to fold the text
        // first.
        QTest::newRow("a code that differs in case from the text") << "QV-000013";
        QTest::newRow("a pair nobody has") << "zz";
        QTest::newRow("pairs everyone has, never together") << "qv-ab";
        QTest::newRow("one letter") << "r";
        QTest::newRow("nothing") << "";
    }
    // What the counter reads by: every patient whose code or name holds the text is visited,
    // newest registered first, and the codes and mobile digits find exactly their owners.
    void lookupsFindWhatAPlainWalkFinds() {
        QFETCH(QString, text);
        const PatientIndex& index = crowd();
        QStringList visited;
        QStringList holding;
        // The walk may offer patients that do not hold the text, so the callback checks the code
        // and name itself. It returns true to go on.
        index.forEachMaybeContaining(text, [&](const PatientIndex::PatientKeys& keys) {
            visited << keys.summary.id;
            if (keys.code.contains(text) || keys.name.contains(text))
                holding << keys.summary.id;
            return true;
        });
        // Equality means that no holder was passed over and that they came newest registered
        // first.
        QCOMPARE(holding, crowdWhere([&](const PatientSummary& s) {
                     return domain::searchKey(s.patientCode).contains(text) || domain::searchKey(s.name).contains(text);
                 }));
        // In order, each once: the holders' order is the walk's.
        QStringList inOrder = crowdWhere([&](const PatientSummary& s) { return visited.contains(s.id); });
        // inOrder lists each visited patient once, in the walk's order. A patient visited twice
        // would make visited longer, and one out of turn would differ in place.
        QCOMPARE(visited, inOrder);
        // Limits the extra visits for texts of three letters or more. With 20 holders at most 90
        // patients may be visited, and with none at most 50. Shorter texts are not held to this.
        if (text.size() >= 3)
            QVERIFY2(visited.size() <= 2 * holding.size() + 50, "the lookup walked far beyond the holders");

        QStringList withCode;
        // Unlike the walk above, this one matches the whole code, so a code's start such as qv-001
        // finds nobody.
        index.forEachWithCode(text, [&](const PatientIndex::PatientKeys& keys) {
            withCode << keys.summary.id;
            return true;
        });
        QCOMPARE(withCode, crowdWhere([&](const PatientSummary& s) { return s.patientCode.toLower() == text; }));

        // A visit that says stop ends the walk.
        if (!holding.isEmpty()) {
            int calls = 0;
            // Returning false on the first patient must end the walk, so exactly one call is
            // counted. It is tried only where someone holds the text, since otherwise there might
            // be no call at all.
            index.forEachMaybeContaining(text, [&](const PatientIndex::PatientKeys&) {
                ++calls;
                return false;
            });
            QCOMPARE(calls, 1);
        }
    }

    void lookupsByMobileDigits_data() {
        QTest::addColumn<QString>("digits");
        // This is the number of patients 5, 6 and 7 of the crowd. The next two rows are the digits
        // as patients 6 and 7 have them stored.
        QTest::newRow("ten digits") << "9876507919";
        QTest::newRow("with the country's prefix") << "919876507919";
        QTest::newRow("with a leading zero") << "09876507919";
        QTest::newRow("short") << "98765";
        QTest::newRow("short, another") << "5507919";
        QTest::newRow("none") << "";
    }
    void lookupsByMobileDigits() {
        QFETCH(QString, digits);
        const PatientIndex& index = crowd();
        QStringList whole;
        // Compares the stored digits as a whole: 9876507919 does not find the patient whose mobile
        // is stored with 91 in front.
        index.forEachWithDigits(digits, [&](const PatientIndex::PatientKeys& keys) {
            whole << keys.summary.id;
            return true;
        });
        QCOMPARE(whole, crowdWhere([&](const PatientSummary& s) { return digitsOf(s.mobile) == digits; }));
        QStringList ending;
        // Answers to exactly ten digits. The twelve of 919876507919 find nobody here, although a
        // stored mobile does end in them.
        index.forEachEndingInDigits(digits, [&](const PatientIndex::PatientKeys& keys) {
            ending << keys.summary.id;
            return true;
        });
        QCOMPARE(ending, crowdWhere([&](const PatientSummary& s) {
                     return digits.size() == 10 && digitsOf(s.mobile).endsWith(digits);
                 }));
        if (digits == "9876507919")
            QVERIFY(ending.size() >= 3); // the three ways of writing one number
    }

    // The name-opening check the counter's searches fail on.
    void everyNameOpensUnlessOneIsUnreadable() {
        ClinicFixture f;
        f.patient("p1", "QV-000001", PatientShape{.name = "Asha Rao"});
        // Each check builds a new index from the database, so adding p2, sealed under other keys,
        // is what turns the second answer to false.
        QVERIFY(qv::test::waitFor(PatientIndex::build(f.db, f.keys)).everyNameOpens());
        f.patient("p2", "QV-000002", PatientShape{.name = "Ravi", .sealedUnder = qv::test::otherKeys()});
        QVERIFY(!qv::test::waitFor(PatientIndex::build(f.db, f.keys)).everyNameOpens());
        // With no patients there is no name that fails to open, so an empty index answers true.
        QVERIFY(PatientIndex().everyNameOpens());
    }

    // ---- derived texts

    void initials_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        QTest::newRow("blank") << "   "
                               << "?";
        QTest::newRow("empty") << ""
                               << "?";
        QTest::newRow("one lower-case word") << "asha"
                                             << "A";
        // The first and the last word give the letters, and the middle one is left out. A single
        // word, as in the row above, gives one letter only.
        QTest::newRow("three words") << "asha b rao"
                                     << "AR";
        // An ideographic space and a tab separate words like a plain blank, and white space at the
        // ends adds no empty word.
        QTest::newRow("runs of white space") << QString::fromUtf8("  ravi\u3000\t kumar ") << "RK";
        // U+10428 (Deseret small letter) upper-cases to U+10400, outside the basic plane.
        QTest::newRow("letter outside the basic plane")
            << QString::fromUtf8("\U00010428ee bob") << QString::fromUtf8("\U00010400B");
    }

    void initials() {
        QFETCH(QString, name);
        QFETCH(QString, initials);
        QCOMPARE(named(name).initials(), initials);
    }

    void maskedMobileAndAgeLabel() {
        // POSIX zone strings count westward, so -14 means fourteen hours ahead of UTC. 20:00 on 14
        // December UTC is then 10:00 on the 15th locally, and a label worked out from the UTC day
        // would still say 25y.
        qv::test::TimeZoneScope zone("<+14>-14");
        PatientSummary s;
        s.mobile = "+91 98765 43210";
        // Punctuation is dropped first; then the first two and the last three digits stay visible,
        // here 91 and 210.
        QCOMPARE(s.maskedMobile(), QString::fromUtf8("91••••••• 210"));
        s.dob = "2000-12-15"; // the local day of kNow is the birthday
        // An age of 3 beside a birth date in 2000 shows which one counts: the label follows the
        // date, and the stored age is used only once the date is gone.
        s.ageYears = 3;
        QCOMPARE(s.ageLabel(kNow), "26y");
        s.dob = std::nullopt;
        s.ageMonths = 4;
        QCOMPARE(s.ageLabel(kNow), "3y 4m");
        s.ageYears = std::nullopt;
        s.ageMonths = std::nullopt;
        // With neither a birth date nor a stored age there is no label at all, rather than an age
        // of zero.
        QCOMPARE(s.ageLabel(kNow), std::nullopt);
    }

    // ---- change notices

    void patientChangesOnePerWriteOfEitherTable() {
        ClinicFixture f;
        auto watch = patientChanges(f.db);
        QSignalSpy spy(watch.get(), &db::TableWatch::changed);
        // Gives notices that might be pending from opening the watch a chance to arrive before
        // zero is checked.
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 0);
        f.patient("p1", "QV-000001");
        QCOMPARE(spy.size(), 1);
        f.flag("f1", "p1", "Asthma");
        QCOMPARE(spy.size(), 2);
        // Sessions are not among the watched tables, so the count stays at 2.
        f.session("s1", "doc-1", "2026-12-15");
        QCOMPARE(spy.size(), 2);
        f.visit("v1", "p1", "SIGNED", 5); // the patient's last visit
        QCOMPARE(spy.size(), 3);
        // A raw write names the tables it touches in its last argument, and the notice for
        // patients follows from that.
        qv::test::waitFor(f.db.rawWrite("UPDATE patients SET gender = ?", {QString("FEMALE")}, {&f.db.patients()}));
        QCOMPARE(spy.size(), 4);
        // Marking a table as changed is enough for a notice, even though no row was written here.
        qv::test::waitFor(f.db.markChanged({&f.db.patientFlags()}));
        QCOMPARE(spy.size(), 5);
    }
};

QTEST_GUILESS_MAIN(TestPatientIndex)
#include "test_patient_index.moc"
