// The consultation service's opening, drafts and prescriptions: the visit a token opens,
// what a draft save stores and records, prescription replacement and the medicines it
// learns, the paid refusal, and failures that leave nothing behind.

#include "consultation_fixture.h"

#include "security/field_crypto.h"
#include "services/reception/counter_error.h"
#include "services/said.h"
#include "services/service_errors.h"

#include <QJsonArray>
#include <QTest>

using namespace consultation_test;
using namespace qv::services;
using qv::domain::DraftVisit;
using qv::domain::SignedVisit;

namespace {

// The doctor at this computer, who opens, signs and amends.
qv::services::AuditContext asDoctor() {
    // The device is left unset, so audit rows written under this context take the default set in
    // initTestCase; openingTwiceGivesOneVisitQueuedWithItsStoredBytes checks that kThisComputer
    // arrives there.
    return qv::services::AuditContext{QString("u-doc"), std::nullopt};
}

// Everything but the medicine and the instructions is fixed, so two lines differ only in those
// texts. theSameLinesWriteNothing depends on these fixed values agreeing with what the fixture's
// addItem stores: change one here and that save counts as a changed prescription.
PrescribedLine line(const QString& medicine, const Text& instructions = std::nullopt) {
    return PrescribedLine{medicine, 10, QString("1-0-1"), 5, instructions, QString("AFTER_FOOD")};
}

// Follows the domain's bound, so the text stored at its limit moves with it. The refused rows
// spell out 4001 and the sentence with 4000, and need editing by hand if the bound changes.
constexpr qsizetype kMostNoteChars = qv::domain::kMostTextChars;

// Used only for saves that are refused, so what the fields left at their defaults would do to a
// visit never shows in a result.
ConsultationDraft diagnosisOnly(const QString& diagnosis) {
    ConsultationDraft draft;
    draft.diagnosis = diagnosis;
    return draft;
}

} // namespace

// Lets savingADraft_data carry these types as test data columns. The macro specializes a Qt
// template, so it has to stay at global scope, outside the anonymous namespace above.
Q_DECLARE_METATYPE(DraftField<QString>)
Q_DECLARE_METATYPE(DraftField<qint64>)

class ConsultationTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test. The default device is shared by the whole process, and
    // contexts that name no device rely on it.
    void initTestCase() { AuditContext::setDefaultDevice(kThisComputer); }
    // Qt Test calls this before every test function and again before each data row, so the test
    // paths are set before any fixture is built.
    void init() { qv::test::useTestPaths(); }

    // The second open finds the draft the first one made and adds nothing but an audit row, so the
    // outbox ends with one visit and two audit entries.
    void openingTwiceGivesOneVisitQueuedWithItsStoredBytes() {
        ConsultationFixture f;
        const OpenConsultation first = qv::test::waitFor(f.service.open(asDoctor(), "tok1"));
        // The clock moves between the two opens so that a second open rewriting the visit would
        // show: createdAt must still be the first open's time.
        f.now += 1000;
        const OpenConsultation second = qv::test::waitFor(f.service.open(asDoctor(), "tok1"));

        QCOMPARE(second.visitId, first.visitId);
        QCOMPARE(f.visits().size(), 1);
        const Visit stored = f.visit(first.visitId);
        QCOMPARE(stored.chiefComplaint, f.token("tok1").complaintText); // the counter's bytes, unchanged
        QCOMPARE(stored.doctorUserId, QString("u-doc"));
        QCOMPARE(stored.status, QString("DRAFT"));
        QCOMPARE(stored.createdAt, qint64(1'700'000'000'000));
        QVERIFY(std::holds_alternative<DraftVisit>(first.visit));
        QVERIFY(!first.paid);
        QCOMPARE(first.patient.name, QString("Asha Rao"));
        QCOMPARE(first.patient.mobile, QString("9876543210"));
        QCOMPARE(first.patient.said, Text("headache"));
        QCOMPARE(first.patient.ageLabel(), Text("34y"));

        const QList<Queued> queued = f.outbox();
        // The order counts as well as the content: the visit is queued ahead of the audit row that
        // names it, and the reopening adds no second visit entry.
        QCOMPARE(f.outboxEntities(), (QStringList{"visit", "audit_log", "audit_log"}));
        const QJsonObject payload = queued[0].payload;
        // The whole key set is pinned, so a column added to or dropped from the queued visit fails
        // here even when its value is null.
        QCOMPARE(sortedKeys(payload),
                 (QStringList{"chiefComplaint", "createdAt", "diagnosis", "doctorUserId", "editWindowMinutes",
                              "followUpDate", "id", "lockedAt", "notes", "patientId", "signedAt", "status",
                              "suggestedAmountPaise", "tenantId", "tokenId", "updatedAt", "vitals"}));
        // A binary column travels as an object with one "$b64" member holding the stored bytes in
        // base64. The complaint is therefore queued exactly as the row holds it, not as readable
        // text.
        QCOMPARE(payload["chiefComplaint"].toObject()["$b64"].toString(),
                 QString::fromLatin1(stored.chiefComplaint->toBase64()));
        QCOMPARE(payload["createdAt"].toInteger(), stored.createdAt);
        // An absent key would read as undefined, for which isNull() is false, so this also proves
        // that empty columns are sent as explicit nulls.
        QVERIFY(payload["diagnosis"].isNull());
        QCOMPARE(payload["tenantId"].toString(), QString("t1"));

        const QList<ClinicalAuditLog> audit = f.auditRows();
        QCOMPARE(audit.size(), 2);
        QCOMPARE(audit[0].action, QString("visit.opened"));
        // The last part of the note is what tells the cases apart: "new" for a visit just made,
        // "reopened draft" or "reopened signed" for one that was found.
        QCOMPARE(audit[0].note, Text("#7 · ABC-000001 · new"));
        QCOMPARE(audit[1].note, Text("#7 · ABC-000001 · reopened draft"));
        QCOMPARE(audit[0].actorUserId, Text("u-doc"));
        QCOMPARE(audit[0].entityId, Text(first.visitId));
        QCOMPARE(audit[0].device, Text(kThisComputer));
    }

    // Picks by creation time, then by id, among visits that are not tombstoned. The row at 5 is
    // skipped as deleted, b-visit and c-visit tie at 10 and the lower id wins, and a-later loses
    // at 11 although its id sorts first.
    void openingTakesTheEarliestLiveVisit() {
        ConsultationFixture f;
        Visit old = f.addVisit("a-tombstoned", "tok1", "DRAFT", 5);
        qv::test::waitFor(
            f.db.rawWrite("UPDATE visits SET deleted_at = 6 WHERE id = 'a-tombstoned'", {}, {&f.db.visits()}));
        // Added before b-visit on purpose of the tie: with equal times, a choice by insertion
        // order would return this one.
        f.addVisit("c-visit", "tok1", "DRAFT", 10);
        f.addVisit("b-visit", "tok1", "DRAFT", 10);
        f.addVisit("a-later", "tok1", "DRAFT", 11);
        const OpenConsultation opened = qv::test::waitFor(f.service.open(asDoctor(), "tok1"));
        QCOMPARE(opened.visitId, QString("b-visit"));
        QCOMPARE(f.auditRows()[0].note, Text("#7 · ABC-000001 · reopened draft"));
    }

    void aSignedVisitOpensWithItsDefaultsAndItsBill() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1", "SIGNED", 42);
        f.addBill("v1", "PAID");
        OpenConsultation opened = qv::test::waitFor(f.service.open(asDoctor(), "tok1"));
        // The 42 is the time handed to addVisit above. The 60 is set nowhere in this test, so a
        // changed default shows up here.
        QVERIFY(opened.visit == qv::domain::Visit(SignedVisit(42, 60)));
        QVERIFY(opened.paid);
        QCOMPARE(f.auditRows()[0].note, Text("#7 · ABC-000001 · reopened signed"));

        // A second, separate database with the same PAID bill, where only the visit's status
        // differs, so the different result for paid can come from nothing else.
        ConsultationFixture draft;
        draft.addVisit("v1", "tok1", "DRAFT", 42);
        draft.addBill("v1", "PAID"); // a bill naming a draft does not make it paid
        opened = qv::test::waitFor(draft.service.open(asDoctor(), "tok1"));
        QVERIFY(!opened.paid);
        // isBillPaid looks at the bills alone: it answers true for v1, a draft, while open reports
        // the same visit as unpaid. A caller that needs "signed and paid" can't rely on this
        // answer by itself.
        QVERIFY(!qv::test::waitFor(draft.service.isBillPaid("v2")));
        QVERIFY(qv::test::waitFor(draft.service.isBillPaid("v1")));
    }

    void openingFailsWithNothingWritten_data() {
        QTest::addColumn<QString>("tokenId");
        QTest::newRow("no such token") << "tok-missing";
        QTest::newRow("no such patient") << "tok-orphan";
    }
    // Both rows must end in the same RowReadError. The first fails on the token; the second has a
    // token whose patient p-missing does not exist, so it fails after the token was found, and
    // still no visit may remain.
    void openingFailsWithNothingWritten() {
        QFETCH(QString, tokenId);
        ConsultationFixture f;
        f.addToken("tok-orphan", 8, "WAITING", std::nullopt, "p-missing");
        QVERIFY_THROWS_EXCEPTION(RowReadError, qv::test::waitFor(f.service.open(asDoctor(), tokenId)));
        QVERIFY(f.visits().isEmpty());
        QVERIFY(f.outbox().isEmpty());
    }

    // A new draft names its doctor from the context: a context without an actor (a tablet
    // that sent no user) opens nothing, even for a token that exists.
    void openingWithoutAnActorIsRefused() {
        ConsultationFixture f;
        // The device is given and only the actor is missing, so the refusal can rest on nothing
        // but the actor. Draft and prescription saves differ: other tests pass them an empty
        // context and they go through.
        const AuditContext tablet{std::nullopt, QString("Pharmacy · Tab · via LAN")};
        QVERIFY_THROWS_EXCEPTION(qv::services::InvalidArgumentError, qv::test::waitFor(f.service.open(tablet, "tok1")));
        QVERIFY(f.visits().isEmpty());
        QVERIFY(f.outbox().isEmpty());
        QVERIFY(f.auditRows().isEmpty());
    }

    void anUnreadableValueFailsOpening() {
        ConsultationFixture f;
        // Forty plain bytes are not a value the field encryption can open. The error has to reach
        // the caller instead of the visit opening with the complaint missing or garbled.
        f.addToken("tok-bad", 9, "WAITING", QByteArray(40, 'x'));
        QVERIFY_THROWS_EXCEPTION(qv::security::ClinicalCryptoError,
                                 qv::test::waitFor(f.service.open(asDoctor(), "tok-bad")));
    }

    // Text of nothing but whitespace counts as nothing said, so callers see null and never an
    // empty string.
    void saidIsTrimmedOrNothing() {
        QCOMPARE(saidOrNull(Text("  cough ")), Text("cough"));
        QCOMPARE(saidOrNull(Text(" \t ")), Text());
        QCOMPARE(saidOrNull(Text()), Text());
        ConsultationPatient patient;
        // With both set, the written age wins: "3y 4m" is shown, not "3y". Years alone give a
        // label such as the "34y" checked in the opening test, and with neither there is no label.
        patient.ageYears = 3;
        patient.ageText = "3y 4m";
        QCOMPARE(patient.ageLabel(), Text("3y 4m"));
        patient.ageText.reset();
        patient.ageYears.reset();
        QCOMPARE(patient.ageLabel(), Text());
    }

    // Each field of this kind has three states: kept leaves the stored value, cleared makes it
    // null, and a value replaces it. An empty note column means that no audit row is expected.
    void savingADraft_data() {
        QTest::addColumn<Text>("storedDay");
        QTest::addColumn<DraftField<QString>>("day");
        QTest::addColumn<Text>("expectedDay");
        QTest::addColumn<Text>("note");
        QTest::addColumn<DraftField<qint64>>("amount");
        QTest::addColumn<Number>("expectedAmount");
        QTest::newRow("day left out, amount kept")
            << Text("2026-03-01") << DraftField<QString>::kept() << Text("2026-03-01") << Text()
            << DraftField<qint64>::kept() << Number(500);
        // The day is trimmed before it is compared, so it equals the stored one and leaves no
        // audit row, while the cleared amount goes from 500 to null.
        QTest::newRow("the stored day with spaces")
            << Text("2026-03-01") << DraftField<QString>(QString(" 2026-03-01 ")) << Text("2026-03-01") << Text()
            << DraftField<qint64>::cleared() << Number();
        // February has no 30th, so the day is treated as no day at all: the stored one is cleared,
        // and that change is audited. The save itself is not refused.
        QTest::newRow("no real day clears")
            << Text("2026-03-01") << DraftField<QString>(QString("2026-02-30")) << Text() << Text("next visit cleared")
            << DraftField<qint64>(750) << Number(750);
        // Only the full two-digit form is taken as a day, so a date that a person would read
        // without trouble still clears the stored one.
        QTest::newRow("one-digit month clears")
            << Text("2026-03-01") << DraftField<QString>(QString("2026-3-01")) << Text() << Text("next visit cleared")
            << DraftField<qint64>::kept() << Number(500);
        // An amount of 0 is stored as 0 and stays distinct from null, which is what clearing
        // gives.
        QTest::newRow("a new day") << Text() << DraftField<QString>(QString("2026-04-09")) << Text("2026-04-09")
                                   << Text("next visit 2026-04-09") << DraftField<qint64>(0) << Number(0);
        // Clearing a day that was never set is no change, so it must not produce a "next visit
        // cleared" entry.
        QTest::newRow("nothing over nothing") << Text() << DraftField<QString>::cleared() << Text() << Text()
                                              << DraftField<qint64>::kept() << Number(500);
    }
    void savingADraft() {
        QFETCH(Text, storedDay);
        QFETCH(DraftField<QString>, day);
        QFETCH(Text, expectedDay);
        QFETCH(Text, note);
        QFETCH(DraftField<qint64>, amount);
        QFETCH(Number, expectedAmount);
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        // There is no WHERE clause because v1 is the only visit in this fixture; with a second
        // one, both would be altered. An empty storedDay binds as null.
        qv::test::waitFor(f.db.rawWrite("UPDATE visits SET follow_up_date = ?, suggested_amount_paise = 500",
                                        {storedDay ? DbValue(*storedDay) : DbValue()}, {&f.db.visits()}));
        f.now += 5;
        // One draft holds both kinds of emptiness: diagnosis is an empty text and must be stored
        // as a sealed empty value, while notes is absent and must end as null.
        ConsultationDraft draft{.chiefComplaint = QString("fever"),
                                .diagnosis = QString(""),
                                .notes = std::nullopt,
                                .vitals = QString("BP 120/80"),
                                .followUpDate = day,
                                .suggestedAmountPaise = amount};
        qv::test::waitFor(f.service.saveDraft({}, "v1", draft));

        const Visit stored = f.visit("v1");
        QCOMPARE(stored.followUpDate, expectedDay);
        QCOMPARE(stored.suggestedAmountPaise, expectedAmount);
        QCOMPARE(f.open(stored.chiefComplaint), Text("fever"));
        QVERIFY(stored.diagnosis.has_value()); // an empty text is sealed, not cleared
        QCOMPARE(f.open(stored.diagnosis), Text(""));
        QCOMPARE(stored.notes, std::optional<QByteArray>());
        QCOMPARE(f.open(stored.vitals), Text("BP 120/80"));
        QCOMPARE(stored.updatedAt, f.now);
        QCOMPARE(stored.status, QString("DRAFT"));

        const QList<Queued> queued = f.outbox();
        QCOMPARE(queued[0].entity, QString("visit"));
        // The queued copy carries the same updatedAt as the row, so the stored and the sent state
        // can be matched.
        QCOMPARE(queued[0].payload["updatedAt"].toInteger(), f.now);
        if (expectedDay)
            QCOMPARE(queued[0].payload["followUpDate"].toString(), *expectedDay);
        else
            QVERIFY(queued[0].payload["followUpDate"].isNull());
        const QList<ClinicalAuditLog> audit = f.auditRows();
        // Only a changed next-visit day is audited. The texts, and in some rows the amount, change
        // as well, and that alone adds no row.
        QCOMPARE(audit.size(), note ? 1 : 0);
        if (note) {
            QCOMPARE(audit[0].action, QString("visit.follow_up_set"));
            QCOMPARE(audit[0].note, note);
            QCOMPARE(audit[0].actorUserId, Text());
        }
    }

    // Every text of a consultation keeps to the one text rule: a refused one writes nothing
    // (no visit change, no item, no outbox row to be held as too large to send) and says
    // which box and which bound, in the sentence the LAN gives for the same fault.
    void textsPastTheirBoundsWriteNothing_data() {
        QTest::addColumn<QString>("box"); // "notes", "symptoms", "test results", "medicine", "instructions"
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("amend"); // through an amendment of a signed visit, not a draft
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        const QString notesTooLong = QStringLiteral("The notes field is too long: keep it to 4000 characters.");
        QTest::newRow("a note of 900,000 characters")
            << "notes" << QString(900'000, QLatin1Char('n')) << false << "TOO_LONG" << notesTooLong;
        // The bound counts characters, not bytes: each of these letters takes three bytes in
        // UTF-8, about 588,000 in all, yet the sentence is the same as for plain letters.
        QTest::newRow("a note of 196,000 Devanagari letters")
            << "notes" << QString(196'000, QChar(0x0915)) << false << "TOO_LONG" << notesTooLong;
        // Together with the 4000-character note that textsWithinTheirBoundsAreStoredTrimmed
        // stores, this fixes the exact edge of the bound.
        QTest::newRow("a note one past its bound")
            << "notes" << QString(4001, QLatin1Char('n')) << false << "TOO_LONG" << notesTooLong;
        QTest::newRow("a note amended to 900,000 characters")
            << "notes" << QString(900'000, QLatin1Char('n')) << true << "TOO_LONG" << notesTooLong;
        QTest::newRow("symptoms with NUL")
            << "symptoms" << QStringLiteral("fever") + QChar(0) << false << "INVALID_CHARACTERS"
            << "The symptoms field holds characters that cannot be kept. Type it again.";
        // U+202E makes the characters after it display right to left, so the stored "08/021" would
        // be read on screen as "120/80".
        QTest::newRow("test results with a direction override")
            << "test results" << QStringLiteral("BP ") + QChar(0x202E) + QStringLiteral("08/021") << true
            << "INVALID_CHARACTERS"
            << "The test results field holds characters that cannot be kept. Type it again.";
        QTest::newRow("a medicine of 350 characters")
            << "medicine" << QString(350, QLatin1Char('m')) << false << "TOO_LONG"
            << "The medicine is too long: keep it to 300 characters.";
        // A tab is refused in a medicine but kept inside the longer texts, as the diagnosis
        // "fever\n\tsince two days" shows further down.
        QTest::newRow("a medicine pasted with tabs")
            << "medicine" << QStringLiteral("Paracetamol\t500 mg") << false << "INVALID_CHARACTERS"
            << "The medicine holds characters that cannot be kept. Type it again.";
        // The zero-width space is refused although the invisible joiners U+200C and U+200D are
        // kept, since Indian scripts need those to spell words.
        QTest::newRow("a medicine with a zero-width space, amended")
            << "medicine" << QStringLiteral("Cetiri") + QChar(0x200B) + QStringLiteral("zine") << true
            << "INVALID_CHARACTERS"
            << "The medicine holds characters that cannot be kept. Type it again.";
        QTest::newRow("instructions one past their bound")
            << "instructions" << QString(4001, QLatin1Char('i')) << false << "TOO_LONG"
            << "The instructions note is too long: keep it to 4000 characters.";
    }
    void textsPastTheirBoundsWriteNothing() {
        QFETCH(QString, box);
        QFETCH(QString, text);
        QFETCH(bool, amend);
        QFETCH(QString, error);
        QFETCH(QString, message);
        ConsultationFixture f;
        // Kept whole, so the comparison after the refusal covers every column of the visit,
        // updatedAt included; the clock is moved below so that a stray write would show there.
        const Visit before = f.addVisit("v1", "tok1", amend ? "SIGNED" : "DRAFT");
        f.addItem("i1", "v1", 1, "Paracetamol 500");
        f.now += 5;
        // Stays empty if the call goes through, so a text wrongly accepted fails at has_value()
        // before the error is read.
        std::optional<CounterError> refused;
        try {
            if (box == "medicine" || box == "instructions") {
                // For instructions the medicine repeats the stored item's name, which leaves the
                // instructions as the only text that can be refused.
                const PrescribedLine given = box == "medicine" ? line(text) : line("Paracetamol 500", text);
                if (amend)
                    qv::test::waitFor(f.service.amend(asDoctor(), "v1", std::nullopt, QList{given}));
                else
                    qv::test::waitFor(f.service.savePrescription({}, "v1", {given}));
            } else if (amend) {
                // Any box other than notes lands in vitals here, and in diagnosis in the draft
                // branch below. A new row for symptoms therefore has to be a draft, and one for
                // test results an amendment, or it would test the wrong field.
                AmendedTexts texts;
                (box == "notes" ? texts.notes : texts.vitals) = text;
                qv::test::waitFor(f.service.amend(asDoctor(), "v1", std::nullopt, std::nullopt, texts));
            } else {
                ConsultationDraft draft;
                (box == "notes" ? draft.notes : draft.diagnosis) = text;
                qv::test::waitFor(f.service.saveDraft({}, "v1", draft));
            }
        } catch (const CounterError& e) {
            refused = e;
        }
        QVERIFY(refused.has_value());
        QCOMPARE(refused->status(), 400);
        QCOMPARE(refused->error(), error);
        QCOMPARE(refused->message(), message);
        QCOMPARE(f.visit("v1"), before);
        // This count includes tombstoned items, so 1 means that no replacement was added; a
        // tombstone on i1 would show up as an outbox row.
        QCOMPARE(f.items(false).size(), 1);
        QVERIFY(f.outbox().isEmpty());
        QVERIFY(f.auditRows().isEmpty());
    }

    // What the rule keeps it keeps whole: trimmed, with line breaks, tabs and the joiners of
    // Indian scripts, and a note at its bound however many spaces surround it.
    void textsWithinTheirBoundsAreStoredTrimmed() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        // Both joiners follow a virama, where they change how the letters are shaped. Stripping
        // them would alter the written word, so the text must come back identical.
        const QString joined = QStringLiteral("\u0D05\u0D35\u0D28\u0D4D\u200D \u0915\u094D\u200C\u0937");
        const QString atBound(kMostNoteChars, QChar(0x0D05));
        ConsultationDraft draft;
        // Trimming comes before the length check: with 5 characters in front and 4 behind, the raw
        // text is past the bound, and it is accepted because what remains is exactly at it.
        draft.notes = QStringLiteral("\n\n   ") + atBound + QStringLiteral("   \n");
        draft.diagnosis = QStringLiteral("  fever\n\tsince two days  ");
        draft.vitals = joined;
        qv::test::waitFor(f.service.saveDraft({}, "v1", draft));
        const Visit stored = f.visit("v1");
        QCOMPARE(f.open(stored.notes), Text(atBound));
        QCOMPARE(f.open(stored.diagnosis), Text("fever\n\tsince two days"));
        QCOMPARE(f.open(stored.vitals), Text(joined));

        // The same order holds for a medicine: 303 characters come in, 300 remain after trimming,
        // and 300 is the most allowed.
        qv::test::waitFor(f.service.savePrescription(
            {}, "v1", {line(QStringLiteral("  ") + QString(300, QChar(0x0B95)) + QStringLiteral(" "), joined)}));
        const QList<PrescriptionItem> items = f.items(true);
        QCOMPARE(items.size(), 1);
        QCOMPARE(f.open(items[0].medicine), Text(QString(300, QChar(0x0B95))));
        QCOMPARE(f.open(items[0].instructions), Text(joined));
    }

    void aDraftOfAMissingVisitFailsWithNothingWritten() {
        ConsultationFixture f;
        QVERIFY_THROWS_EXCEPTION(RowReadError, qv::test::waitFor(f.service.saveDraft({}, "v-missing", {})));
        QVERIFY(f.outbox().isEmpty());
    }

    // Lines are compared in the form they would be stored in: trimmed, blank medicines dropped,
    // blank instructions as null. The blank middle line goes before numbering, so Cetirizine is
    // still second and matches i2.
    void theSameLinesWriteNothing() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        f.addItem("i1", "v1", 1, "Paracetamol 500", QString("with water"));
        f.addItem("i2", "v1", 2, "Cetirizine");
        qv::test::waitFor(f.service.savePrescription(
            {}, "v1",
            {line("  Paracetamol 500 ", QString(" with water  ")), line("   "), line("Cetirizine ", QString("  "))}));
        // Tombstoned items are counted too, so 2 rules out a replacement by identical new rows.
        QCOMPARE(f.items(false).size(), 2);
        QVERIFY(f.outbox().isEmpty());
        QVERIFY(f.auditRows().isEmpty());

        // No kept line on a visit without items: nothing either.
        ConsultationFixture empty;
        empty.addVisit("v1", "tok1");
        qv::test::waitFor(empty.service.savePrescription({}, "v1", {line(" ")}));
        QVERIFY(empty.outbox().isEmpty());
        QVERIFY(empty.auditRows().isEmpty());
    }

    // Blank lines over existing items are a real change, unlike on a visit without any: the kept
    // list is empty and the stored one is not. The items are marked deleted, not removed, so that
    // each deletion can be queued.
    void onlyBlankMedicinesTombstoneEveryItem() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        f.addItem("i1", "v1", 1, "Paracetamol");
        f.addItem("i2", "v1", 2, "Cetirizine");
        f.now += 7;
        qv::test::waitFor(f.service.savePrescription({}, "v1", {line(""), line("  ")}));
        QVERIFY(f.items(true).isEmpty());
        for (const PrescriptionItem& item : f.items(false))
            QCOMPARE(item.deletedAt, Number(f.now));
        QCOMPARE(f.outboxEntities(), (QStringList{"prescription_item", "prescription_item", "audit_log"}));
        QCOMPARE(f.outbox()[0].deletedAt, Number(f.now));
        QCOMPARE(f.auditNotes(), QStringList{"visit.prescription_saved: 0 medicine(s)"});
    }

    // A changed save replaces the list as a whole: the old item is tombstoned and every kept line
    // becomes a new row with a new id, numbered from 1. Each medicine then raises its live
    // suggestion or adds one.
    void aChangedSaveReplacesTheItemsAndLearnsTheMedicines() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        f.addItem("i1", "v1", 1, "Paracetamol");
        // Use count 4, last used at 100. The prescription spells it " AMOXICILLIN ", so it is
        // found only after trimming and ignoring case.
        f.addSuggestion("s1", "Amoxicillin", 4, 100);
        f.addSuggestion("s2", "ibuprofen", 9, 100, 50); // tombstoned: left alone
        f.now += 3;
        qv::test::waitFor(f.service.savePrescription(
            {}, "v1",
            {line(" AMOXICILLIN ", QString("   ")), line("Ibuprofen", QString(" after lunch ")), line("Ибупрофен")}));

        const QList<PrescriptionItem> live = f.items(true);
        QCOMPARE(live.size(), 3);
        for (qsizetype i = 0; i < live.size(); ++i) {
            QCOMPARE(live[i].seq, qint64(i + 1));
            QVERIFY(live[i].id != "i1");
            QCOMPARE(live[i].updatedAt, f.now);
            QCOMPARE(live[i].timing, Text("1-0-1"));
            QCOMPARE(live[i].mealRelation, Text("AFTER_FOOD"));
        }
        QCOMPARE(f.open(live[0].medicine), Text("AMOXICILLIN"));
        QCOMPARE(live[0].instructions, std::optional<QByteArray>()); // spaces only: stored as null
        QCOMPARE(f.open(live[1].instructions), Text("after lunch"));

        const QList<MedicineSuggestion> suggestions = f.suggestionRows();
        // Four rows: s1 raised, s2 untouched as a tombstone, and one new row each for Ibuprofen
        // and Ибупрофен. The tombstoned "ibuprofen" is neither revived nor matched.
        QCOMPARE(suggestions.size(), 4);
        // Matches the exact spelling, so finding "Amoxicillin" also proves that the prescribed
        // capitals did not overwrite it.
        const auto byText = [&](const QString& text) {
            for (const MedicineSuggestion& s : suggestions)
                if (s.medicineText == text && !s.deletedAt)
                    return s;
            return MedicineSuggestion{};
        };
        QCOMPARE(byText("Amoxicillin").id, QString("s1")); // raised, its own spelling kept
        QCOMPARE(byText("Amoxicillin").useCount, qint64(5));
        QCOMPARE(byText("Amoxicillin").lastUsedAt, f.now);
        for (const MedicineSuggestion& s : suggestions)
            if (s.id == "s2")
                QCOMPARE(s.useCount, qint64(9)); // the tombstoned row is not raised
        QCOMPARE(byText("Ibuprofen").useCount, qint64(1));
        QCOMPARE(byText("Ибупрофен").useCount, qint64(1));

        const QList<Queued> queued = f.outbox();
        QStringList entities;
        for (const Queued& q : queued)
            entities << q.entity;
        // Eight entries in writing order: the tombstone of i1, then item and suggestion for each
        // of the three lines, then one audit row for the whole save. The index 2 used below is the
        // first line's suggestion.
        QCOMPARE(entities,
                 (QStringList{"prescription_item", "prescription_item", "medicine_suggestion", "prescription_item",
                              "medicine_suggestion", "prescription_item", "medicine_suggestion", "audit_log"}));
        const QJsonObject learned = queued[2].payload;
        QCOMPARE(sortedKeys(learned), (QStringList{"id", "lastUsedAt", "tenantId", "text", "updatedAt", "useCount"}));
        QCOMPARE(learned["text"].toString(), QString("Amoxicillin"));
        QCOMPARE(learned["useCount"].toInteger(), qint64(5));
        QCOMPARE(f.auditNotes().last(), QString("visit.prescription_saved: 3 medicine(s)"));

        // The same medicines again: a non-ASCII text finds its own row, an ASCII one in any case.
        f.now += 3;
        // Two lines instead of three, so this counts as a change. An identical list would write
        // nothing and leave the use counts where they were.
        qv::test::waitFor(f.service.savePrescription({}, "v1", {line("Ибупрофен"), line("IBUPROFEN")}));
        QCOMPARE(f.suggestionRows().size(), 4);
        for (const MedicineSuggestion& s : f.suggestionRows())
            if (s.medicineText == "Ибупрофен" || s.medicineText == "Ibuprofen")
                QCOMPARE(s.useCount, qint64(2));
    }

    void aFailurePartWayLeavesTheOldPrescription() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1");
        f.addItem("i1", "v1", 1, "Paracetamol");
        f.addSuggestion("s1", "Amoxicillin", 4, 100);
        f.raiseOn("medicine_suggestions"); // the second line's new suggestion is refused
        // The first line is handled before the second one fails, so its work has to be undone too:
        // the count of s1 is back at 4, i1 is live again and nothing is queued. This holds only
        // while the whole save is one transaction.
        QVERIFY_THROWS_EXCEPTION(SqliteError, qv::test::waitFor(f.service.savePrescription(
                                                  {}, "v1", {line("amoxicillin"), line("Brand new")})));
        const QList<PrescriptionItem> items = f.items(false);
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0].id, QString("i1"));
        QCOMPARE(items[0].deletedAt, Number());
        QCOMPARE(f.suggestionRows()[0].useCount, qint64(4));
        QVERIFY(f.outbox().isEmpty());
        QVERIFY(f.auditRows().isEmpty());
    }

    // Merging adds the counts and takes the latest use: 3 + 2 = 5 and 300 for Paracetamol. The
    // result runs from most to least used, and the tombstoned row is left out despite its 99.
    void suggestionsMergeCaseAlikeRows() {
        ConsultationFixture f;
        f.addSuggestion("s1", "Paracetamol", 3, 100);
        f.addSuggestion("s2", "PARACETAMOL", 2, 300);
        f.addSuggestion("s3", "Cetirizine", 4, 200);
        f.addSuggestion("s4", "ÉPINÉPHRINE", 1, 50);
        f.addSuggestion("s5", "épinéphrine", 1, 60);
        f.addSuggestion("s6", "Gone", 99, 60, 70);
        const OpenConsultation opened = qv::test::waitFor(f.service.open(asDoctor(), "tok1"));
        using qv::domain::MedicineSuggestion;
        // Accented letters are folded here as well, so the two spellings of épinéphrine become one
        // entry. The spelling shown is that of the more used row for Paracetamol and, where the
        // counts tie at 1, of the later used one.
        QCOMPARE(opened.suggestions,
                 (QList<MedicineSuggestion>{{"Paracetamol", 5, 300}, {"Cetirizine", 4, 200}, {"épinéphrine", 2, 60}}));
    }

    void aPaidSignedVisitRefusesChanges() {
        ConsultationFixture f;
        f.addVisit("v1", "tok1", "SIGNED");
        f.addItem("i1", "v1", 1, "Paracetamol");
        // Neither this bill nor the tombstoned one makes the visit paid, which is why the first
        // refusals below are ConsultationSignedError and not the paid error.
        f.addBill("v1", "CANCELLED");
        f.addBill("v1", "PAID", 5); // a tombstoned bill does not count
        const Visit before = f.visit("v1");
        const qsizetype queued = f.outbox().size();
        // Signed and unpaid: a draft store is refused all the same; only an amendment
        // changes a signed visit.
        QVERIFY_THROWS_EXCEPTION(ConsultationSignedError,
                                 qv::test::waitFor(f.service.saveDraft({}, "v1", diagnosisOnly("flu"))));
        // The medicine differs from the stored Paracetamol, so this is a real change and can't
        // pass as a save with nothing to write.
        QVERIFY_THROWS_EXCEPTION(ConsultationSignedError,
                                 qv::test::waitFor(f.service.savePrescription({}, "v1", {line("Cetirizine")})));
        QCOMPARE(f.visit("v1"), before);
        QCOMPARE(f.outbox().size(), queued);
        // Now a live PAID bill exists and the same calls fail with the paid error: for a visit
        // both signed and paid, payment is the reason reported.
        f.addBill("v1", "PAID");
        try {
            // Caught by hand instead of with the macro because the sentence is checked too.
            // Another exception type would pass this catch and fail the test.
            qv::test::waitFor(f.service.saveDraft({}, "v1", diagnosisOnly("cold")));
            QFAIL("a paid consultation took a draft");
        } catch (const ConsultationPaidError& error) {
            QCOMPARE(error.message(), QString("The pharmacy has already collected payment for this consultation, so "
                                              "the medicines and the amount can no longer be changed."));
            QCOMPARE(error.toString(), "ConsultationPaidError: " + error.message());
        }
        QVERIFY_THROWS_EXCEPTION(ConsultationPaidError,
                                 qv::test::waitFor(f.service.savePrescription({}, "v1", {line("Cetirizine")})));
        QCOMPARE(f.visit("v1"), before);
        QCOMPARE(f.items(true).size(), 1);
        QCOMPARE(f.outbox().size(), queued);
    }
};

// Runs under QCoreApplication, so no display is needed. As the Q_OBJECT class lives in this source
// file, its moc output has to be included after it, under a name that follows the file's own.
QTEST_GUILESS_MAIN(ConsultationTest)
#include "test_consultation.moc"
