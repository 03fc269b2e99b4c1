// The prescription that travels with a signature, an amendment or a draft: the lines are
// replaced in the same transaction as the act, so a refusal or a failure part-way leaves
// the old lines live; medicines are learned once per signature, on an amendment only when
// the lines change (after it has committed), and never from a draft. An amendment carries
// the visit's texts too.

#include "consultation_fixture.h"

#include <QTest>

using namespace consultation_test;
using namespace qv::services;

namespace {

// The doctor at this computer, who opens, signs and amends.
qv::services::AuditContext asDoctor() {
    // Names the user alone. The device that audit rows carry comes from the default set in
    // initTestCase.
    return qv::services::AuditContext{QString("u-doc"), std::nullopt};
}

using Lines = std::optional<QList<PrescribedLine>>;

// The fields other than the medicine are fixed, and they have to agree with what the fixture's
// addItem stores. If they differed, the rows that send back the stored line would count as a
// change and expect a "prescription_saved" note.
PrescribedLine line(const QString& medicine) {
    return PrescribedLine{medicine, 10, QString("1-0-1"), 5, std::nullopt, QString("AFTER_FOOD")};
}

enum class Act { sign, amend };

// Hands the service's own task to the caller, so a refusal surfaces where the task is waited for.
// The default amount of 700 is what linesTravelWithTheAct later expects on the visit. Amending
// takes no token, since the token's walk belongs to signing.
QCoro::Task<void> act(ConsultationFixture& f, Act which, Lines lines, std::optional<qint64> amount = 700) {
    if (which == Act::sign)
        return f.service.sign(asDoctor(), "v1", amount, QString("tok1"), std::move(lines));
    return f.service.amend(asDoctor(), "v1", amount, std::move(lines));
}

// Reads the live items and opens their sealed names. A name that cannot be opened becomes "?", so
// it fails the comparison instead of dropping out of the list.
QStringList liveMedicines(ConsultationFixture& f) {
    QStringList medicines;
    for (const PrescriptionItem& item : f.items(true))
        medicines << f.open(item.medicine).value_or("?");
    return medicines;
}

// Each suggestion's text and count, "Text×count", in id order.
QStringList learned(ConsultationFixture& f) {
    QStringList rows;
    for (const MedicineSuggestion& s : f.suggestionRows())
        rows << s.medicineText + QStringLiteral("×") + QString::number(s.useCount);
    // Sorting by text makes the expected lists independent of the order in which the rows were
    // written or read.
    rows.sort();
    return rows;
}

// What a failed act must leave as it was.
struct Trace {
    // Taken with items(false), so replaced lines count too. A rolled-back act must leave neither a
    // new line nor a tombstone on an old one.
    QList<PrescriptionItem> items;
    QList<MedicineSuggestion> suggestions;
    QList<Visit> visits;
    QList<Token> tokens;
    // The outbox and the audit log are compared by size alone: a row added by a failed act is
    // enough to make two traces differ.
    qsizetype outbox = 0;
    qsizetype audit = 0;
    // Compares member by member, so a field added to Trace joins the check without further code.
    bool operator==(const Trace&) const = default;
};

// Waits for its reads one after another, so it must be called when no act is still running, or the
// parts could come from different moments.
Trace trace(ConsultationFixture& f) {
    return Trace{f.items(false),    f.suggestionRows(),  f.visits(), qv::test::waitFor(f.db.select(f.db.tokens())),
                 f.outbox().size(), f.auditRows().size()};
}

} // namespace

// QTest carries column values in QVariant, which needs both types known to the meta-type system.
// The macro has to stand at global scope and ahead of the addColumn and QFETCH calls that use the
// types.
Q_DECLARE_METATYPE(Act)
Q_DECLARE_METATYPE(Lines)

class ConsultationLinesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qv::services::AuditContext::setDefaultDevice(kThisComputer); }
    // Qt Test runs this before each data row as well as before each plain test, so the paths are
    // set again for every row.
    void init() { qv::test::useTestPaths(); }

    void linesTravelWithTheAct_data() {
        QTest::addColumn<Act>("which");
        QTest::addColumn<QString>("status"); // the visit's before the act
        QTest::addColumn<Lines>("lines");
        QTest::addColumn<QStringList>("medicines"); // live afterwards
        QTest::addColumn<QStringList>("suggestions");
        QTest::addColumn<QStringList>("audit");
        // Three lines go in and two medicines come out: the padded name is trimmed and the blank
        // one dropped. That is why the expected note says "2 medicine(s)".
        const QList<PrescribedLine> changed{line(" Amoxicillin "), line("  "), line("Cetirizine")};
        const QList<PrescribedLine> same{line("Paracetamol")};
        const QStringList replaced{"Amoxicillin", "Cetirizine"};

        QTest::newRow("signing new lines")
            << Act::sign << "DRAFT" << Lines(changed) << replaced << QStringList{"Amoxicillin×1", "Cetirizine×1"}
            << QStringList{"visit.prescription_saved: 2 medicine(s)", "visit.signed: "};
        // Lines equal to the stored ones are not rewritten, hence no "prescription_saved" note,
        // yet signing still counts the medicine once.
        QTest::newRow("signing the stored lines learns them all the same")
            << Act::sign << "DRAFT" << Lines(same) << QStringList{"Paracetamol"} << QStringList{"Paracetamol×1"}
            << QStringList{"visit.signed: "};
        QTest::newRow("signing without lines keeps and learns the stored ones")
            << Act::sign << "DRAFT" << Lines() << QStringList{"Paracetamol"} << QStringList{"Paracetamol×1"}
            << QStringList{"visit.signed: "};
        QTest::newRow("amending new lines")
            << Act::amend << "SIGNED" << Lines(changed) << replaced << QStringList{"Amoxicillin×1", "Cetirizine×1"}
            << QStringList{"visit.prescription_saved: 2 medicine(s)", "visit.amended: "};
        QTest::newRow("amending with the stored lines learns nothing")
            << Act::amend << "SIGNED" << Lines(same) << QStringList{"Paracetamol"} << QStringList{}
            << QStringList{"visit.amended: "};
        // An empty list differs from no list: Lines() keeps the stored prescription, while a list
        // with nothing in it removes it and is noted as 0 medicines.
        QTest::newRow("amending away every line")
            << Act::amend << "SIGNED" << Lines(QList<PrescribedLine>{}) << QStringList{} << QStringList{}
            << QStringList{"visit.prescription_saved: 0 medicine(s)", "visit.amended: "};
    }
    void linesTravelWithTheAct() {
        QFETCH(Act, which);
        QFETCH(QString, status);
        QFETCH(Lines, lines);
        QFETCH(QStringList, medicines);
        QFETCH(QStringList, suggestions);
        QFETCH(QStringList, audit);
        ConsultationFixture f;
        f.addVisit("v1", "tok1", status);
        f.addItem("i1", "v1", 1, "Paracetamol");
        // Moves the clock past the setup, so what the act writes is stamped later than the rows it
        // replaces.
        f.now += 10;
        qv::test::waitFor(act(f, which, lines));
        QCOMPARE(liveMedicines(f), medicines);
        QCOMPARE(learned(f), suggestions);
        QStringList notes = f.auditNotes();
        // Signing walks the waiting token through three moves, each with its own note. They are
        // taken out here so that one table serves both acts; for an amendment there is nothing to
        // remove.
        notes.removeAll("token.status_changed: WAITING → CALLED");
        notes.removeAll("token.status_changed: CALLED → IN_CONSULT");
        notes.removeAll("token.status_changed: IN_CONSULT → COMPLETED");
        QCOMPARE(notes, audit);
        QCOMPARE(f.visit("v1").status, QString("SIGNED"));
        QCOMPARE(f.visit("v1").suggestedAmountPaise, Number(700));
        if (which == Act::sign)
            QCOMPARE(f.token("tok1").status, QString("COMPLETED"));
    }

    // Whatever the act, nothing of it stays when a write late in its transaction fails, and
    // a paid bill refuses it before anything is written.
    void aRefusedOrFailedActKeepsTheOldLines_data() {
        QTest::addColumn<Act>("which");
        QTest::addColumn<QString>("refusal"); // a trigger's table, or "paid"
        QTest::newRow("signing, the revision refused") << Act::sign << "visit_revisions";
        QTest::newRow("signing, the last token move refused") << Act::sign << "tokens";
        // Learning is part of the signing's transaction, so a refused suggestion undoes the
        // signature. Amending has no such row, because there the learning comes after the commit
        // and its failure is tolerated.
        QTest::newRow("signing, a suggestion refused") << Act::sign << "medicine_suggestions";
        QTest::newRow("amending, the revision refused") << Act::amend << "visit_revisions";
        QTest::newRow("signing a paid visit") << Act::sign << "paid";
        QTest::newRow("amending a paid visit") << Act::amend << "paid";
    }
    void aRefusedOrFailedActKeepsTheOldLines() {
        QFETCH(Act, which);
        QFETCH(QString, refusal);
        ConsultationFixture f;
        // An amendment and a paid bill start from a signed visit; the remaining signing rows start
        // from a draft.
        f.addVisit("v1", "tok1", which == Act::amend || refusal == "paid" ? "SIGNED" : "DRAFT");
        f.addItem("i1", "v1", 1, "Paracetamol");
        // With a count already stored, a suggestion that was raised and not rolled back would show
        // in the trace, just as an added one would.
        f.addSuggestion("s1", "Paracetamol", 3, 100);
        // The token trigger refuses nothing but the move to COMPLETED, so the two earlier moves
        // have been written when it fires. ABORT undoes just the failing statement; the earlier
        // writes go back only if the act's transaction is rolled back.
        if (refusal == "paid")
            f.addBill("v1", "PAID");
        else if (refusal == "tokens")
            qv::test::waitFor(f.db.rawStatement("CREATE TRIGGER refuse_completion BEFORE UPDATE ON tokens WHEN "
                                                "NEW.status = 'COMPLETED' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        else
            f.raiseOn(refusal);
        const Trace before = trace(f);
        f.now += 10;
        // Differs from the stored prescription, so the replacement is really attempted.
        // Paracetamol stays in the list to show below that the old row itself survives.
        const Lines lines = QList<PrescribedLine>{line("Amoxicillin"), line("Paracetamol")};
        if (refusal == "paid")
            QVERIFY_THROWS_EXCEPTION(ConsultationPaidError, qv::test::waitFor(act(f, which, lines)));
        else
            QVERIFY_THROWS_EXCEPTION(SqliteError, qv::test::waitFor(act(f, which, lines)));
        QVERIFY(trace(f) == before);
        // The id tells the original row from a new one with the same medicine.
        QCOMPARE(f.items(true).first().id, QString("i1"));
    }

    void anAmendmentStandsWhenItsMedicinesCannotBeLearned() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1", "SIGNED");
        f.addItem("i1", "v1", 1, "Paracetamol");
        f.addSuggestion("s1", "Paracetamol", 3, 100);
        // Set before the amendment, so the learning that follows its commit meets the refusal. The
        // call must still return normally and the count must stay at 3.
        f.raiseOn("medicine_suggestions");
        f.now += 10;
        qv::test::waitFor(act(f, Act::amend, QList<PrescribedLine>{line("Amoxicillin")}));
        QCOMPARE(liveMedicines(f), QStringList{"Amoxicillin"});
        QCOMPARE(learned(f), QStringList{"Paracetamol×3"});
        QCOMPARE(f.auditNotes(), (QStringList{"visit.prescription_saved: 1 medicine(s)", "visit.amended: "}));
        QCOMPARE(qv::test::waitFor(f.db.select(f.db.visitRevisions())).size(), 1);
    }

    void anAmendmentCarriesTheTexts_data() {
        QTest::addColumn<bool>("paid");
        QTest::newRow("unpaid: stored with it") << false;
        QTest::newRow("paid: none of it") << true;
    }
    void anAmendmentCarriesTheTexts() {
        QFETCH(bool, paid);
        ConsultationFixture f;
        f.addVisit("v1", "tok1", "SIGNED");
        f.addItem("i1", "v1", 1, "Paracetamol");
        // Gives the visit a sealed diagnosis for the amendment to overwrite and an amount for it
        // to keep. Without a WHERE the update reaches the whole table, which holds this one visit.
        qv::test::waitFor(f.db.rawWrite("UPDATE visits SET suggested_amount_paise = 50000, diagnosis = ?",
                                        {f.seal("Viral fever")}, {&f.db.visits()}));
        if (paid)
            f.addBill("v1", "PAID");
        const Trace before = trace(f);
        f.now += 10;
        AmendedTexts texts;
        texts.diagnosis = QString("Bacterial tonsillitis");
        texts.vitals = QString("Temp 101.2 F");
        texts.notes = QString("Warm saline gargles");
        // The padding must be gone when the day is stored: " 2026-03-20 " becomes "2026-03-20", in
        // the visit and in the audit note.
        texts.followUpDate = DraftField<QString>(QString(" 2026-03-20 "));
        // Created once for both outcomes and moved into waitFor in whichever branch runs. The
        // refusal is expected from the waiting, not from this call.
        QCoro::Task<void> amending =
            f.service.amend(asDoctor(), "v1", std::nullopt, QList<PrescribedLine>{line("Amoxicillin")}, texts);
        if (paid) {
            QVERIFY_THROWS_EXCEPTION(ConsultationPaidError, qv::test::waitFor(std::move(amending)));
            QVERIFY(trace(f) == before);
            return;
        }
        qv::test::waitFor(std::move(amending));
        const Visit visit = f.visit("v1");
        // The three texts are stored sealed and must be opened before comparing; the follow-up day
        // is compared as it is stored.
        QCOMPARE(f.open(visit.diagnosis), Text("Bacterial tonsillitis"));
        QCOMPARE(f.open(visit.vitals), Text("Temp 101.2 F"));
        QCOMPARE(f.open(visit.notes), Text("Warm saline gargles"));
        QCOMPARE(visit.followUpDate, Text("2026-03-20"));
        QCOMPARE(visit.suggestedAmountPaise, Number(50000)); // no amount given keeps it
        QCOMPARE(visit.status, QString("SIGNED"));
        QCOMPARE(liveMedicines(f), QStringList{"Amoxicillin"});
        QCOMPARE(learned(f), QStringList{"Amoxicillin×1"});
        QCOMPARE(f.auditNotes(), (QStringList{"visit.prescription_saved: 1 medicine(s)",
                                              "visit.follow_up_set: next visit 2026-03-20", "visit.amended: "}));
        const QList<VisitRevision> revisions = qv::test::waitFor(f.db.select(f.db.visitRevisions()));
        QCOMPARE(revisions.size(), 1);
        QCOMPARE(revisions.first().action, QString("AMENDED"));
    }

    void amendingWithoutAnAmountKeepsIt_data() {
        QTest::addColumn<Number>("amount");
        QTest::addColumn<Number>("stored");
        QTest::newRow("none keeps it") << Number() << Number(1200);
        QTest::newRow("a new one replaces it") << Number(300) << Number(300);
        // Zero must not be taken for "no amount": Number(0) replaces the stored 1200, while an
        // empty Number leaves it.
        QTest::newRow("zero is an amount") << Number(0) << Number(0);
    }
    void amendingWithoutAnAmountKeepsIt() {
        QFETCH(Number, amount);
        QFETCH(Number, stored);
        ConsultationFixture f;
        f.addVisit("v1", "tok1", "SIGNED");
        qv::test::waitFor(f.db.rawWrite("UPDATE visits SET suggested_amount_paise = 1200", {}, {&f.db.visits()}));
        qv::test::waitFor(f.service.amend(asDoctor(), "v1", amount));
        QCOMPARE(f.visit("v1").suggestedAmountPaise, stored);
        // The pharmacy is told the amount that stands.
        const Queued visitRow = f.outbox().first();
        QCOMPARE(visitRow.entity, QString("visit"));
        // The default of -1 makes a missing amount fail even in the row that expects 0.
        QCOMPARE(visitRow.payload["suggestedAmountPaise"].toInteger(-1), *stored);
    }

    void aDraftKeepsItsLinesWithoutLearningThem() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        f.addItem("i1", "v1", 1, "Paracetamol");

        // With the lines left unset, saving the draft must not touch the prescription: one item
        // remains, counting tombstones.
        ConsultationDraft withoutLines;
        withoutLines.diagnosis = QString("flu");
        qv::test::waitFor(f.service.saveDraft({}, "v1", withoutLines));
        QCOMPARE(liveMedicines(f), QStringList{"Paracetamol"});
        QCOMPARE(f.items(false).size(), 1);

        ConsultationDraft draft = withoutLines;
        draft.lines = QList<PrescribedLine>{line("Amox"), line(" "), line("Cetirizine")};
        f.now += 10;
        qv::test::waitFor(f.service.saveDraft({}, "v1", draft));
        QCOMPARE(liveMedicines(f), (QStringList{"Amox", "Cetirizine"}));
        QVERIFY(f.suggestionRows().isEmpty());
        // One visit row comes from the first save. The second adds a visit row and three items:
        // the replaced Paracetamol and the two new medicines. The blank line queues nothing.
        QCOMPARE(f.outboxEntities(),
                 (QStringList{"visit", "visit", "prescription_item", "prescription_item", "prescription_item"}));
        QVERIFY(f.auditRows().isEmpty());

        // The same draft again writes no item; signing it then learns each medicine once.
        qv::test::waitFor(f.service.saveDraft({}, "v1", draft));
        // Still three rows counting the tombstone: Paracetamol, Amox and Cetirizine.
        QCOMPARE(f.items(false).size(), 3);
        // The name is completed in a later draft. Had drafts been learned, the half-typed "Amox"
        // would now be among the suggestions.
        draft.lines = QList<PrescribedLine>{line("Amoxicillin"), line("Cetirizine")};
        qv::test::waitFor(f.service.saveDraft({}, "v1", draft));
        qv::test::waitFor(f.service.sign(asDoctor(), "v1", std::nullopt, QString("tok1"), draft.lines));
        QCOMPARE(learned(f), (QStringList{"Amoxicillin×1", "Cetirizine×1"}));
    }
};

// Supplies main with a core application and no GUI. The moc include after it is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(ConsultationLinesTest)
#include "test_consultation_lines.moc"
