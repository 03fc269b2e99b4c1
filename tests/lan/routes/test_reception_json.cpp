// The bytes the tablets read for the reception's queue, patient and follow-up values: which
// absent values are sent as null and which are left out, times as whole numbers, and what
// the tablets are never told.

#include "lan/routes/billing_queue_json.h"
#include "lan/routes/reception_json.h"

#include <QJsonDocument>
#include <QTest>

using namespace qv;

namespace {

QByteArray bytesOf(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray bytesOf(const QJsonArray& array) {
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

constexpr qint64 kSignedAt = 1'760'000'123'456; // past 2^32: must stay a whole number

} // namespace

class ReceptionJsonTest : public QObject {
    Q_OBJECT

private slots:
    void bytesOfEachValue_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("issued token: whether it was new is not sent")
            << bytesOf(lan::toJson(services::IssuedToken{.id = "t-1", .number = 7, .created = true}))
            << QByteArray(R"({"number":7,"tokenId":"t-1"})");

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

        QTest::newRow("doctors: a missing department is null")
            << bytesOf(
                   lan::toJson(QList<services::DoctorEntry>{{"u-1", "Bela Sen", QString("ENT")}, {"u-2", "Zed", {}}}))
            << QByteArray(R"([{"department":"ENT","id":"u-1","name":"Bela Sen"},)"
                          R"({"department":null,"id":"u-2","name":"Zed"}])");

        QTest::newRow("clinic") << bytesOf(lan::toJson(services::ClinicNames{"SUN", "Sunrise Clinic"}))
                                << QByteArray(R"({"code":"SUN","name":"Sunrise Clinic"})");

        services::RegisteredPatient bare{.id = "p-1", .patientCode = "SUN-000001", .name = "Asha", .mobile = "98"};
        bare.removable = false;
        QTest::newRow("patient: every absent value is null")
            << bytesOf(lan::toJson(bare))
            << QByteArray(R"({"address":null,"ageMonths":null,"ageYears":null,"dob":null,"gender":null,"id":"p-1",)"
                          R"("mobile":"98","name":"Asha","patientCode":"SUN-000001","removable":false})");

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
        due.patientAge = QString("40y");
        due.doctorName = QString("Dr. Mehta");
        due.mark = domain::FollowUpMark::notDone;
        due.markedAt = kSignedAt;
        QTest::newRow("follow-up: known values are sent")
            << bytesOf(lan::toJson(QList<services::CounterFollowUp>{due}))
            << QByteArray(R"([{"doctorName":"Dr. Mehta","doctorUserId":"u-1","followUpDate":"2026-03-10",)"
                          R"("mark":"NOT_DONE","markedAt":1760000123456,"patientAge":"40y","patientCode":"SUN-000001",)"
                          R"("patientId":"p-1","patientMobile":"98","patientName":"Asha","visitId":"v-1"}])");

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
    void bytesOfEachValue() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, expected);
        QCOMPARE(bytes, expected);
    }
};

QTEST_GUILESS_MAIN(ReceptionJsonTest)
#include "test_reception_json.moc"
