// The bytes the tablets read for the reception's queue, patient, follow-up and bill values:
// which absent values are sent as null and which are left out, times as whole numbers, and
// what the tablets are never told; and the lines of a bill as the tablets send them.

#include "lan/routes/bill_json.h"
#include "lan/routes/billing_queue_json.h"
#include "lan/routes/reception_json.h"
#include "services/reception/counter_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace qv;

namespace {

// Compact output has no spaces, and QJsonObject keeps its keys sorted. The expected texts below
// therefore list members alphabetically, whatever order the conversion inserts them in.
QByteArray bytesOf(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Array elements keep their order, unlike object members, so the list rows below also pin the
// sequence of entries.
QByteArray bytesOf(const QJsonArray& array) {
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// It is also below 2^53, so even a double holds it exactly.
constexpr qint64 kSignedAt = 1'760'000'123'456; // past 2^32: must stay a whole number

} // namespace

// Lets the type travel through QTest's columns, which store values as QVariant. It has to stand at
// global scope, before the first addColumn or QFETCH that names the type.
Q_DECLARE_METATYPE(services::BillLineInput)

class ReceptionJsonTest : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this function first and then calls bytesOfEachValue once for each row. The
    // conversions happen here, while the table is filled, so the test itself only compares
    // finished bytes.
    void bytesOfEachValue_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("expected");

        // created is set to true on purpose: the expected object has no such member, so sending it
        // would fail the row.
        QTest::newRow("issued token: whether it was new is not sent")
            << bytesOf(lan::toJson(services::IssuedToken{.id = "t-1", .number = 7, .created = true}))
            << QByteArray(R"({"number":7,"tokenId":"t-1"})");

        // The first entry has a visit and the second has none, so one row covers both forms of
        // consultedAt and diagnosis. nowServing is left unset to show that it is still sent, as
        // null.
        services::QueueView view;
        view.entries.append(services::QueueViewEntry{.tokenId = "t-1",
                                                     .number = 1,
                                                     .status = "COMPLETED",
                                                     .patientName = "Asha Rao",
                                                     .consultedAt = kSignedAt,
                                                     .diagnosis = QString("fever")});
        view.entries.append(services::QueueViewEntry{
            .tokenId = "t-2", .number = 2, .status = "WAITING", .patientName = "Unknown patient"});
        view.waiting = 1;
        view.consulted = 1;
        QTest::newRow("queue view: no visit yet and nobody served are nulls")
            << bytesOf(lan::toJson(view))
            << QByteArray(R"({"consulted":1,"entries":[{"consultedAt":1760000123456,"diagnosis":"fever","number":1,)"
                          R"("patientName":"Asha Rao","status":"COMPLETED","tokenId":"t-1"},{"consultedAt":null,)"
                          R"("diagnosis":null,"number":2,"patientName":"Unknown patient","status":"WAITING",)"
                          R"("tokenId":"t-2"}],"nowServing":null,"waiting":1})");

        // The second doctor's department is an empty optional, which must arrive as null and not
        // as an empty string or a missing member.
        QTest::newRow("doctors: a missing department is null")
            << bytesOf(
                   lan::toJson(QList<services::DoctorEntry>{{"u-1", "Bela Sen", QString("ENT")}, {"u-2", "Zed", {}}}))
            << QByteArray(R"([{"department":"ENT","id":"u-1","name":"Bela Sen"},)"
                          R"({"department":null,"id":"u-2","name":"Zed"}])");

        QTest::newRow("clinic") << bytesOf(lan::toJson(services::ClinicNames{"SUN", "Sunrise Clinic"}))
                                << QByteArray(R"({"code":"SUN","name":"Sunrise Clinic"})");

        // Only the text fields are filled, so address, gender, date of birth and both ages show
        // their absent form.
        services::RegisteredPatient bare{.id = "p-1", .patientCode = "SUN-000001", .name = "Asha", .mobile = "98"};
        bare.removable = false;
        QTest::newRow("patient: every absent value is null")
            << bytesOf(lan::toJson(bare))
            << QByteArray(R"({"address":null,"ageMonths":null,"ageYears":null,"dob":null,"gender":null,"id":"p-1",)"
                          R"("mobile":"98","name":"Asha","patientCode":"SUN-000001","removable":false})");

        // Age, doctor's name, mark and marking time are left unset. Unlike the patient above, a
        // follow-up drops such members entirely, so a reader has to test for the key and not for
        // null.
        services::CounterFollowUp due{.visitId = "v-1",
                                      .patientId = "p-1",
                                      .patientCode = "SUN-000001",
                                      .patientName = "Asha",
                                      .patientMobile = "98",
                                      .doctorUserId = "u-1",
                                      .followUpDate = "2026-03-10"};
        QTest::newRow("follow-up: unknown values are left out")
            << bytesOf(lan::toJson(due))
            << QByteArray(R"({"doctorUserId":"u-1","followUpDate":"2026-03-10","patientCode":"SUN-000001",)"
                          R"("patientId":"p-1","patientMobile":"98","patientName":"Asha","visitId":"v-1"})");
        // Changing the same object is harmless to the row above, which already holds its converted
        // bytes.
        due.patientAge = QString("40y");
        due.doctorName = QString("Dr. Mehta");
        // The enum value goes out as the text NOT_DONE, so the tablets depend on that spelling.
        due.mark = domain::FollowUpMark::notDone;
        due.markedAt = kSignedAt;
        QTest::newRow("follow-up: known values are sent")
            << bytesOf(lan::toJson(QList<services::CounterFollowUp>{due}))
            << QByteArray(R"([{"doctorName":"Dr. Mehta","doctorUserId":"u-1","followUpDate":"2026-03-10",)"
                          R"("mark":"NOT_DONE","markedAt":1760000123456,"patientAge":"40y","patientCode":"SUN-000001",)"
                          R"("patientId":"p-1","patientMobile":"98","patientName":"Asha","visitId":"v-1"}])");

        // doctorName is not set here and comes out as an empty string, while the unset diagnosis,
        // notes and token number come out as null. The two kinds of absence are not
        // interchangeable for a reader.
        services::AwaitingBill waiting{.visitId = "v-1",
                                       .patientId = "p-1",
                                       .patientName = "Asha",
                                       .patientCode = "SUN-000001",
                                       .patientKnown = true,
                                       .doctorUserId = "u-1"};
        waiting.flags = {services::PatientFlagView{"f-1", "ALLERGY", "Latex", "CRITICAL"}};
        waiting.signedAt = kSignedAt;
        waiting.medicineCount = 3;
        QTest::newRow("billing queue entry: absent values are null, flags in order")
            << bytesOf(lan::billingQueueJson(QList<services::AwaitingBill>{waiting}))
            << QByteArray(R"([{"diagnosis":null,"doctorName":"","doctorUserId":"u-1",)"
                          R"("flags":[{"id":"f-1","kind":"ALLERGY","label":"Latex","severity":"CRITICAL"}],)"
                          R"("followUpDate":null,"medicineCount":3,"notes":null,"patientCode":"SUN-000001",)"
                          R"("patientId":"p-1","patientKnown":true,"patientName":"Asha","signedAt":1760000123456,)"
                          R"("suggestedAmountPaise":null,"tokenNumber":null,"visitId":"v-1"}])");
    }
    // Compares the whole text, so an extra, missing or renamed member fails the row just as a
    // wrong value does.
    void bytesOfEachValue() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, expected);
        QCOMPARE(bytes, expected);
    }

    void bytesOfBills_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("expected");

        // Amounts left at their defaults are sent as 0, and empty lists as [], while absent values
        // are null. prescribedNow belongs to the last group: it is null when there is no list at
        // all.
        services::BillView bare{
            .id = "b-1", .billNumber = "SUN-2025-0001", .amountSource = "PHARMACY", .status = "DRAFT"};
        // The literal is cut at a fixed width, in the middle of words, and the compiler joins the
        // pieces: "discountP" and "aise" make discountPaise. When a member is added, edit the
        // joined text and not a single piece.
        QTest::newRow("bill: every absent value is null, no lines")
            << bytesOf(lan::billJson(bare))
            << QByteArray(
                   R"({"amountSource":"PHARMACY","billNumber":"SUN-2025-0001","complaint":null,"diagnosis":null,"discountP)"
                   R"(aise":0,"flags":[],"followUpDate":null,"id":"b-1","items":[],"medicinesIssuedAt":null,"medicinesIssu)"
                   R"(edByUserId":null,"notes":null,"paidAt":null,"patientAgeMonths":null,"patientAgeYears":null,"patientG)"
                   R"(ender":null,"patientInstructions":null,"patientMobile":null,"paymentMode":null,"pharmacistRemarks":n)"
                   R"(ull,"prescribedNow":null,"prescriptionChanged":false,"status":"DRAFT","subtotalPaise":0,"totalPaise")"
                   R"(:0})");

        // Starts as a copy, so whatever is not set below, such as the diagnosis or the payment
        // mode, must still come out as null next to the filled values.
        services::BillView full = bare;
        full.complaint = QString("cough");
        full.followUpDate = QString("2026-03-10");
        full.flags = {services::PatientFlagView{"f-1", "ALLERGY", "Latex", "CRITICAL"}};
        full.prescriptionChanged = true;
        full.prescribedNow = QStringList{"Paracetamol 650"};
        full.medicinesIssuedAt = kSignedAt;
        full.patientAgeYears = 10;
        // Agrees with the lines below: 2 at 350 paise make 700, the second line adds 0, and there
        // is no discount.
        full.subtotalPaise = 700;
        full.totalPaise = 700;
        full.paidAt = kSignedAt;
        // The first line is linked to a prescription item and carries its details; the second has
        // neither.
        full.items = {services::BillLineView{.id = "l-1",
                                             .description = "Paracetamol 650",
                                             .quantity = 2,
                                             .unitPricePaise = 350,
                                             .amountPaise = 700,
                                             .linkedPrescriptionItemId = QString("rx-1"),
                                             .prescribed = services::PrescribedDetails{.prescribed = "Paracetamol 650",
                                                                                       .timing = QString("1-0-1"),
                                                                                       .durationDays = 5,
                                                                                       .detail = QString("5 days")}},
                      services::BillLineView{.id = "l-2", .description = "Syrup", .quantity = 1}};
        // The linked line gains detail, durationDays, instructions, mealRelation, prescribed and
        // timing, with null for the two that are unknown. The plain line leaves all six out, yet
        // keeps dispenseStatus and linkedPrescriptionItemId as null.
        QTest::newRow("bill: a linked line carries its prescription's details, a plain one none")
            << bytesOf(lan::billJson(full))
            << QByteArray(
                   R"({"amountSource":"PHARMACY","billNumber":"SUN-2025-0001","complaint":"cough","diagnosis":null,"discou)"
                   R"(ntPaise":0,"flags":[{"id":"f-1","kind":"ALLERGY","label":"Latex","severity":"CRITICAL"}],"followUpDa)"
                   R"(te":"2026-03-10","id":"b-1","items":[{"amountPaise":700,"description":"Paracetamol 650","detail":"5 )"
                   R"(days","dispenseStatus":null,"durationDays":5,"id":"l-1","instructions":null,"linkedPrescriptionItemI)"
                   R"(d":"rx-1","mealRelation":null,"prescribed":"Paracetamol 650","quantity":2,"timing":"1-0-1","unitPric)"
                   R"(ePaise":350},{"amountPaise":0,"description":"Syrup","dispenseStatus":null,"id":"l-2","linkedPrescrip)"
                   R"(tionItemId":null,"quantity":1,"unitPricePaise":0}],"medicinesIssuedAt":1760000123456,"medicinesIssue)"
                   R"(dByUserId":null,"notes":null,"paidAt":1760000123456,"patientAgeMonths":null,"patientAgeYears":10,"pa)"
                   R"(tientGender":null,"patientInstructions":null,"patientMobile":null,"paymentMode":null,"pharmacistRema)"
                   R"(rks":null,"prescribedNow":["Paracetamol 650"],"prescriptionChanged":true,"status":"DRAFT","subtotalP)"
                   R"(aise":700,"totalPaise":700})");

        // medicines and medicineStatuses are parallel lists matched by position: Paracetamol has
        // no mark and Syrup is GIVEN.
        services::ClosedBill closed{.id = "b-1",
                                    .billNumber = "SUN-2025-0001",
                                    .patientId = "p-1",
                                    .patientName = "Asha",
                                    .patientCode = "SUN-000001",
                                    .doctorName = "Dr Rao",
                                    .totalPaise = 300,
                                    .createdAt = kSignedAt,
                                    .pharmacistName = "Meera",
                                    .medicines = {"Paracetamol", "Syrup"},
                                    .medicineStatuses = {std::nullopt, QString("GIVEN")}};
        // The missing mark stays in its place as null. Leaving it out would shift GIVEN onto
        // Paracetamol. createdAt is set and paidAt is not, so the two times are seen to be sent
        // independently.
        QTest::newRow("closed bills: absent values are null, a mark beside each medicine")
            << bytesOf(lan::closedBillsJson({closed}))
            << QByteArray(
                   R"([{"billNumber":"SUN-2025-0001","createdAt":1760000123456,"doctorName":"Dr Rao","id":"b-1","medicineS)"
                   R"(tatuses":[null,"GIVEN"],"medicines":["Paracetamol","Syrup"],"paidAt":null,"patientCode":"SUN-000001")"
                   R"(,"patientId":"p-1","patientName":"Asha","paymentMode":null,"pharmacistName":"Meera","pharmacistRemar)"
                   R"(ks":null,"tokenNumber":null,"totalPaise":300}])");
    }
    // Kept apart from bytesOfEachValue only by its table; the comparison is the same exact one.
    void bytesOfBills() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, expected);
        QCOMPARE(bytes, expected);
    }

    // The lines a tablet sends: missing and null members take the defaults, fractions are
    // dropped, and a mark is "given" whenever the member is there.
    void linesFromTheTablets_data() {
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<services::BillLineInput>("expected");
        // The expected value is a default-constructed line, so the defaults used in parsing and
        // those of the struct have to agree. Changing one side alone breaks this row.
        QTest::newRow("empty entry") << QJsonObject{} << services::BillLineInput{};
        // An explicit null must act like a missing member here, and not be refused as a value of
        // the wrong type.
        QTest::newRow("nulls take defaults")
            << QJsonObject{{"quantity", QJsonValue::Null}, {"unitPricePaise", QJsonValue::Null}}
            << services::BillLineInput{};
        // Truncation, not rounding: 2.7 becomes 2 and 150.9 becomes 150, where rounding would give
        // 3 and 151. The spaces around the description survive, so parsing does no trimming.
        QTest::newRow("fractions dropped, description as sent")
            << QJsonObject{{"description", "  Syrup  "}, {"quantity", 2.7}, {"unitPricePaise", 150.9}}
            << services::BillLineInput{.description = "  Syrup  ", .quantity = 2, .unitPricePaise = 150};
        // Parsing passes a negative price through unchanged, so code that receives these lines
        // cannot assume a price of zero or more.
        QTest::newRow("negative price") << QJsonObject{{"quantity", 3}, {"unitPricePaise", -40}}
                                        << services::BillLineInput{.quantity = 3, .unitPricePaise = -40};
        QTest::newRow("link") << QJsonObject{{"linkedPrescriptionItemId", "rx-1"}}
                              << services::BillLineInput{.linkedPrescriptionItemId = QString("rx-1")};
        // Two fields describe the mark: dispenseStatusGiven records that the member was present,
        // and dispenseStatus holds its text.
        QTest::newRow("mark given") << QJsonObject{{"dispenseStatus", "GIVEN"}}
                                    << services::BillLineInput{.dispenseStatusGiven = true,
                                                               .dispenseStatus = QString("GIVEN")};
        // NONE stays ordinary text at this stage and is not turned into an absent status.
        QTest::newRow("NONE given as it is")
            << QJsonObject{{"dispenseStatus", "NONE"}}
            << services::BillLineInput{.dispenseStatusGiven = true, .dispenseStatus = QString("NONE")};
        // Differs from the empty entry: the member is present, so the mark counts as given, but it
        // carries no status. Merging the two cases would lose the difference between a mark sent
        // as null and one not mentioned.
        QTest::newRow("null mark given as none") << QJsonObject{{"dispenseStatus", QJsonValue::Null}}
                                                 << services::BillLineInput{.dispenseStatusGiven = true};
    }
    void linesFromTheTablets() {
        QFETCH(QJsonObject, entry);
        QFETCH(services::BillLineInput, expected);
        // Each row is parsed as a list of one entry, so the single result belongs to that row's
        // input.
        const QList<services::BillLineInput> lines = lan::billLinesFrom(QJsonArray{entry});
        // Must come before first(), which may not be called on an empty list; a failed QCOMPARE
        // leaves the function.
        QCOMPARE(lines.size(), 1);
        // Uses the type's own equality. A failure prints no field values, so the row's name is the
        // guide to what differed.
        QVERIFY(lines.first() == expected);
    }

    // A malformed entry fails the whole list, as a failure of the server rather than a
    // refusal, before anything reaches the counter.
    void malformedLinesFailTheList_data() {
        // The column is a QJsonValue and not an object, because the last row passes an entry that
        // is no object at all.
        QTest::addColumn<QJsonValue>("entry");
        // A double this large fits no integer type, and converting it directly would be undefined
        // behaviour in C++. It therefore has to be refused before the fraction is dropped.
        QTest::newRow("quantity beyond any integer") << QJsonValue(QJsonObject{{"quantity", 1e300}});
        // Text is not converted, even when it reads as a number: "2" fails where 2 would pass.
        QTest::newRow("quantity as text") << QJsonValue(QJsonObject{{"quantity", "2"}});
        QTest::newRow("description as number") << QJsonValue(QJsonObject{{"description", 5}});
        QTest::newRow("link as number") << QJsonValue(QJsonObject{{"linkedPrescriptionItemId", 5}});
        // Null is accepted for a mark, as the table above shows, but another type such as a list
        // is not.
        QTest::newRow("mark as list") << QJsonValue(QJsonObject{{"dispenseStatus", QJsonArray()}});
        QTest::newRow("not an object") << QJsonValue(QStringLiteral("Syrup"));
    }
    void malformedLinesFailTheList() {
        QFETCH(QJsonValue, entry);
        bool failed = false;
        try {
            // A valid line goes first, so the row shows that one bad entry costs the good ones
            // too: the call throws and returns no partial list.
            lan::billLinesFrom(QJsonArray{QJsonObject{{"description", "Syrup"}}, entry});
        } catch (const services::CounterError&) {
            // Handlers are tried in order, so the specific type has to stand before
            // std::exception, which could otherwise take it and let the test pass. QFAIL leaves
            // the function at once.
            QFAIL("a malformed entry is a failure of the server, not a refusal");
        } catch (const std::exception&) {
            failed = true;
        }
        // Still false if the call returned normally, so an entry that is quietly accepted or
        // skipped fails the row.
        QVERIFY(failed);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it
// supplies the meta-object code for a Q_OBJECT class defined in a source file.
QTEST_GUILESS_MAIN(ReceptionJsonTest)
#include "test_reception_json.moc"
