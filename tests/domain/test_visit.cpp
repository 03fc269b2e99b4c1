/*
 * Pins down how a visit value, either a draft or a signed one with a time and a window, compares,
 * hashes, prints and is rebuilt from stored columns. Qt Test pairs each slot with the `_data` slot
 * of the same name and runs it once per row, so a case is added as a row there. The stored cases
 * are compared through toString(), whose exact texts textForms() checks separately.
 */
#include "domain/visit.h"

#include <QSet>
#include <QTest>

using namespace qv::domain;

class TestVisit : public QObject {
    Q_OBJECT

private slots:
    void equality_data();
    void equality();
    void textForms();
    void fromStored_data();
    void fromStored();
};

void TestVisit::equality_data() {
    QTest::addColumn<int>("first"); // index into the visits below
    QTest::addColumn<int>("second");
    QTest::addColumn<bool>("equal");

    QTest::newRow("draft and draft") << 0 << 1 << true;
    QTest::newRow("same time and window") << 2 << 3 << true;
    QTest::newRow("different windows") << 2 << 4 << false;
    QTest::newRow("different times") << 2 << 5 << false;
    QTest::newRow("signed and draft") << 2 << 0 << false;
    // A signed visit at the epoch with no window is still not a draft.
    QTest::newRow("zero signed and draft") << 6 << 0 << false;
}

void TestVisit::equality() {
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(bool, equal);
    // The rows of equality_data() pick these by position, so a visit inserted before the end would
    // shift their meaning. Entries 2 and 5 differ by 1 in the time alone, 2 and 4 in the window
    // alone.
    const Visit visits[] = {DraftVisit{},
                            DraftVisit{},
                            SignedVisit(1710000000000, 60),
                            SignedVisit(1710000000000, 60),
                            SignedVisit(1710000000000, 30),
                            SignedVisit(1710000000001, 60),
                            SignedVisit(0, 0)};
    const Visit& a = visits[first];
    const Visit& b = visits[second];
    QCOMPARE(a == b, equal);
    QCOMPARE(b == a, equal);
    // Unequal visits may share a hash, so hashes are compared for equal ones only.
    if (equal)
        QCOMPARE(qHash(a), qHash(b));
    QCOMPARE(QSet<Visit>({a, b}).size(), equal ? 1 : 2);
}

void TestVisit::textForms() {
    QCOMPARE(toString(DraftVisit{}), QStringLiteral("DraftVisit()"));
    QCOMPARE(toString(SignedVisit(1710000000000, 60)), QStringLiteral("SignedVisit(1710000000000, 60m)"));
    QCOMPARE(statusOf(DraftVisit{}).toString(), QStringLiteral("VisitStatus.draft"));
    QCOMPARE(statusOf(SignedVisit(1, 2)).toString(), QStringLiteral("VisitStatus.signed"));
}

void TestVisit::fromStored_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<qint64>("signedAt"); // negative: absent
    QTest::addColumn<qint64>("window");   // negative: absent
    QTest::addColumn<QString>("expected");

    QTest::newRow("signed") << "SIGNED" << qint64(1710000000000) << qint64(30) << "SignedVisit(1710000000000, 30m)";
    // The expected time is the fallback that fromStored() passes as third argument; it differs
    // from the rows' 1710000000000, so the result shows which was used.
    QTest::newRow("signed, no signing time")
        << "SIGNED" << qint64(-1) << qint64(30) << "SignedVisit(1700000000000, 30m)";
    QTest::newRow("signed, no window") << "SIGNED" << qint64(1710000000000) << qint64(-1)
                                       << "SignedVisit(1710000000000, 60m)";
    QTest::newRow("draft with a signing time") << "DRAFT" << qint64(1710000000000) << qint64(30) << "DraftVisit()";
    // The status must match exactly: another case or a trailing blank gives a draft, even with a
    // time and window present.
    QTest::newRow("lower case") << "signed" << qint64(1710000000000) << qint64(30) << "DraftVisit()";
    QTest::newRow("blank after") << "SIGNED " << qint64(1710000000000) << qint64(30) << "DraftVisit()";
    QTest::newRow("empty") << "" << qint64(-1) << qint64(-1) << "DraftVisit()";
}

void TestVisit::fromStored() {
    QFETCH(QString, status);
    QFETCH(qint64, signedAt);
    QFETCH(qint64, window);
    QFETCH(QString, expected);
    // Zero counts as present; -1 becomes nullopt.
    const auto optional = [](qint64 v) { return v < 0 ? std::nullopt : std::optional<qint64>(v); };
    QCOMPARE(toString(visitFromStored(status, optional(signedAt), 1700000000000, optional(window))), expected);
}

QTEST_GUILESS_MAIN(TestVisit)
#include "test_visit.moc"
