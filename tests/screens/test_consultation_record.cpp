// The consultation page following a patient's live record from a real clinic file, and
// following another stream in place of the first.

#include "screens/consultation_fixture.h"
#include "screens/patient_file_panel.h"
#include "screens/patient_file_seed.h"

#include <QStandardPaths>
#include <QTest>

using namespace qv;
using namespace qv::screens;

class TestConsultationRecord : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void followsTheLiveRecordAndItsReplacement() {
        test::PatientFileSeed seed;
        const QString asha = seed.patient(QStringLiteral("Asha Verma"));
        const QString ravi = seed.patient(QStringLiteral("Ravi Verma"));

        test::ConsultationHost host;
        ConsultationValues values;
        values.patient = test::consultingPatient();
        values.patient.patientId = asha;
        values.record = services::watchPatientRecord(seed.db, seed.keys, asha);
        test::ConsultationWindow w(std::move(values), host);

        auto flagsShown = [&w] {
            QStringList labels;
            if (const auto& record = w.page->patientFile()->record())
                for (const services::PatientFlagSummary& flag : record->summary.flags)
                    labels << flag.label;
            return labels;
        };
        QTRY_VERIFY(w.page->patientFile()->record().has_value());
        QCOMPARE(w.page->patientFile()->record()->summary.id, asha);
        QVERIFY(flagsShown().isEmpty());

        // A flag stored elsewhere reaches the page through the stream.
        seed.addFlag(asha, domain::PatientFlagKind::allergy, QStringLiteral("Penicillin"),
                     domain::FlagSeverity::critical);
        QTRY_COMPARE(flagsShown(), QStringList{QStringLiteral("Penicillin")});

        // A new stream replaces the old one, which speaks no more.
        w.page->setRecordStream(services::watchPatientRecord(seed.db, seed.keys, ravi));
        QTRY_COMPARE(w.page->patientFile()->record()->summary.id, ravi);
        seed.addFlag(asha, domain::PatientFlagKind::alert, QStringLiteral("Hard of hearing"),
                     domain::FlagSeverity::warning);
        seed.addFlag(ravi, domain::PatientFlagKind::alert, QStringLiteral("Diabetic"), domain::FlagSeverity::warning);
        QTRY_COMPARE(flagsShown(), QStringList{QStringLiteral("Diabetic")});
        // Every read those changes started has run by now, the old stream's too had it lived.
        test::settleJobs(seed.db);
        QCOMPARE(w.page->patientFile()->record()->summary.id, ravi);

        // A page closed with its stream live is simply gone; later changes touch nothing.
        w.closePage();
        QCoreApplication::processEvents();
        seed.addFlag(ravi, domain::PatientFlagKind::alert, QStringLiteral("Walks with a stick"),
                     domain::FlagSeverity::info);
        test::settleJobs(seed.db);
        QVERIFY(w.page.isNull());
    }
};

QTEST_MAIN(TestConsultationRecord)
#include "test_consultation_record.moc"
