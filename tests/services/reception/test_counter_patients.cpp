// The counter's patients: registration (codes, sequences, consent, stored values), the
// settled age, edits with kept and cleared values, removal, the two searches and consent
// withdrawal.

#include "services/reception/counter_fixture.h"
#include "services/reception/reception_printing.h"

#include "domain/text_bounds.h"
#include "security/field_crypto.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <tuple>

using namespace qv;
using qv::test::CounterFixture;
using qv::test::idsOf;

namespace {

// Recorded as the creating user on patient rows, as the recorder of a consent and as the actor in
// the audit log, so tests compare those columns with this one value.
const QString kActor = QStringLiteral("u-reception");
// Reception at the clinic computer.
const services::AuditContext kReception{kActor, std::nullopt};

// Sets the two required fields and leaves the rest as NewPatient has them. The default mobile is
// shared on purpose: several patients may hold one number, and the mobile search tests count on
// that.
services::NewPatient newPatient(const QString& name, const QString& mobile = QStringLiteral("9876543210")) {
    services::NewPatient patient;
    patient.name = name;
    patient.mobile = mobile;
    return patient;
}

// Registers as kReception and waits for the task to end, so the rows can be read as soon as this
// returns. With no method given, no consent is recorded. A refusal passes through as the exception
// the service throws.
services::RegisteredPatient registerPatient(CounterFixture& f, services::NewPatient patient,
                                            std::optional<domain::ConsentMethod> method = std::nullopt,
                                            std::optional<QString> noticeVersion = std::nullopt) {
    return qv::test::waitFor(
        f.counter.patients.createPatient(kReception, std::move(patient), method, std::move(noticeVersion)));
}

// The refusal a task ends with; fails the test when it ends otherwise.
template <typename T> std::optional<services::CounterError> refusalOf(QCoro::Task<T> task) {
    // Only CounterError counts as a refusal. Any other exception leaves this function and reaches
    // the test as an unexpected failure. A task that finishes normally gives nullopt, so the
    // result has to be tested before it is dereferenced.
    try {
        qv::test::waitFor(std::move(task));
    } catch (const services::CounterError& error) {
        return error;
    }
    return std::nullopt;
}

// Template deduction does not look through conversions, so an OwnedTask would not match the
// overload above. This one names T explicitly while converting, and the call then resolves to the
// QCoro::Task version.
template <typename T> std::optional<services::CounterError> refusalOf(async::OwnedTask<T> task) {
    return refusalOf(QCoro::Task<T>(std::move(task)));
}

// Looks up by id alone, with no condition on deletedAt. A removed patient keeps its row, and the
// removal tests read that row through here.
db::Patient storedPatient(CounterFixture& f, const QString& id) {
    const auto& patients = f.db.patients();
    return qv::test::waitFor(f.db.selectOne(patients, db::Query(patients.id.eq(id))));
}

// Returns the consents of the whole database, not of one patient, so a size of 1 also proves that
// no other patient got a row.
QList<db::PatientConsent> consentRows(CounterFixture& f) {
    return qv::test::waitFor(f.db.select(f.db.patientConsents()));
}

// Keeps the order of the given rows and any repeats, so a comparison checks both what was queued
// and in which order.
QStringList entitiesOf(const QList<db::OutboxData>& rows) {
    QStringList entities;
    for (const db::OutboxData& row : rows)
        entities << row.entity;
    return entities;
}

// "" for none, else the number.
std::optional<qint64> numberOrNone(const QString& text) {
    // toLongLong gives 0 for text that is not a number, so a mistyped cell in a data table would
    // turn into a real 0 instead of failing here.
    return text.isEmpty() ? std::nullopt : std::optional<qint64>(text.toLongLong());
}
// Only truly empty text means none. A cell of blanks such as "   " goes on as a given value, which
// leaves the trimming to the service under test.
std::optional<QString> textOrNone(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// "keep", "null", or a value.
services::Keepable<QString> keepableText(const QString& text) {
    // An edit field has three states: keep what is stored, clear it, or set a value. Blank text is
    // not "null": "  " is passed on as a value, and the service has to turn it into a cleared
    // field.
    if (text == "keep")
        return services::kKeepStored;
    if (text == "null")
        return std::nullopt;
    return text;
}
// The same three states for a number. An empty cell is none of the special words and would become
// 0, so the tables write "keep" or "null" instead of leaving the cell empty.
services::Keepable<qint64> keepableNumber(const QString& text) {
    if (text == "keep")
        return services::kKeepStored;
    if (text == "null")
        return std::nullopt;
    return text.toLongLong();
}

} // namespace

// Qt Test runs each private slot as a test and takes its rows from the slot of the same name
// ending in _data. Every test builds its own CounterFixture, so codes start again at SUN-000001
// and no test depends on another having run.
class CounterPatientsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test. The settled age depends on which calendar day it is at the
    // clinic, so the zone is pinned; otherwise the expected years and months could change with the
    // machine's own zone. The default device is set here because most tests give an audit context
    // without one.
    void initTestCase() {
        qv::test::pinTimeZone("Asia/Kolkata");
        services::AuditContext::setDefaultDevice(QStringLiteral("Doctor · test"));
    }
    // Qt Test calls this before each test function and again before each data row, so the test
    // paths are set up anew for every row.
    void init() { qv::test::useTestPaths(); }

    // ---- registration

    void codesFollowTheSequenceAndNeverRepeat() {
        // Ten registrations carry the number into a second digit, which shows that the code is
        // padded to six digits (SUN-000010, not SUN-0000010). After the loop tenthId holds the id
        // of the last patient, whose stored sequence must be the same number as in its code.
        CounterFixture f;
        QStringList codes;
        QString tenthId;
        for (int i = 1; i <= 10; ++i) {
            const services::RegisteredPatient created =
                registerPatient(f, newPatient(QStringLiteral("Patient %1").arg(i)));
            codes << created.patientCode;
            tenthId = created.id;
        }
        QCOMPARE(codes.first(), QString("SUN-000001"));
        QCOMPARE(codes.last(), QString("SUN-000010"));
        QCOMPARE(storedPatient(f, tenthId).sequence, 10);

        // The newest patient removed: its sequence is still never given again.
        qv::test::waitFor(f.counter.patients.removePatient(services::AuditContext{}, tenthId));
        // Gives 11 and not 10: the next number cannot be taken from the patients still live, as
        // the newest of those now holds 9.
        QCOMPARE(registerPatient(f, newPatient("Next One")).patientCode, QString("SUN-000011"));
    }

    void registrationsAtOnceTakeDifferentSequences() {
        CounterFixture f;
        // Both calls are made before either is waited for, so the two registrations overlap.
        // Waiting for the first before making the second call would no longer test anything about
        // numbering under overlap.
        auto first = f.counter.patients.createPatient(kReception, newPatient("First"), std::nullopt);
        auto second = f.counter.patients.createPatient(kReception, newPatient("Second"), std::nullopt);
        const QString a = qv::test::waitFor(std::move(first)).patientCode;
        const QString b = qv::test::waitFor(std::move(second)).patientCode;
        // Compared as sets because either registration may come first. Two equal codes would
        // collapse into a set of one element, so a repeated number still fails the comparison.
        QCOMPARE(QSet<QString>({a, b}), QSet<QString>({"SUN-000001", "SUN-000002"}));
    }

    // The method travels as an int so that -1 can stand for no consent. An empty noticeVersion
    // means that the caller names no version, and an empty storedMethod tells the test to expect
    // no consent row at all.
    void consentRow_data() {
        QTest::addColumn<int>("method"); // -1: none
        QTest::addColumn<QString>("noticeVersion");
        QTest::addColumn<QString>("storedMethod"); // "": no consent row
        QTest::addColumn<QString>("storedVersion");
        // No version is given, yet 2026-10-21 is stored: the service fills in its own notice
        // version. Changing that default means changing this row and the desktop row below.
        QTest::newRow("tablet, no version") << int(domain::ConsentMethod::counter) << ""
                                            << "COUNTER"
                                            << "2026-10-21";
        // A version named by the caller is stored as given and takes the place of the default.
        QTest::newRow("tablet, a version") << int(domain::ConsentMethod::counter) << "2027-01-01"
                                           << "COUNTER"
                                           << "2027-01-01";
        QTest::newRow("desktop") << int(domain::ConsentMethod::reception) << ""
                                 << "RECEPTION"
                                 << "2026-10-21";
        QTest::newRow("no consent") << -1 << ""
                                    << ""
                                    << "";
    }
    void consentRow() {
        QFETCH(int, method);
        QFETCH(QString, noticeVersion);
        QFETCH(QString, storedMethod);
        QFETCH(QString, storedVersion);
        CounterFixture f;
        std::optional<domain::ConsentMethod> given;
        // Turns the column back into the enum. For -1 the optional stays empty, so createPatient
        // receives no method.
        if (method >= 0)
            given = domain::ConsentMethod(domain::ConsentMethod::Value(method));
        const services::RegisteredPatient created =
            registerPatient(f, newPatient("Asha Rao"), given, textOrNone(noticeVersion));
        const QList<db::PatientConsent> consents = consentRows(f);
        // Without consent there is neither a consent row nor a queued one; the patient is the only
        // entry in the outbox. The checks below index consents[0], so this case has to return
        // first.
        if (storedMethod.isEmpty()) {
            QVERIFY(consents.isEmpty());
            QCOMPARE(entitiesOf(f.outboxRows()), QStringList({"patient"}));
            return;
        }
        QCOMPARE(consents.size(), 1);
        QCOMPARE(consents[0].patientId, created.id);
        QCOMPARE(consents[0].method, storedMethod);
        QCOMPARE(consents[0].noticeVersion, storedVersion);
        // The fixture's clock has not moved since the registration, so the consent must carry
        // exactly that time.
        QCOMPARE(consents[0].givenAt, f.now);
        QCOMPARE(consents[0].recordedByUserId, std::optional<QString>(kActor));
        QCOMPARE(consents[0].withdrawnAt, std::optional<qint64>());
        QCOMPARE(consents[0].id.size(), 36);
        // The order matters: the patient is queued before the consent that refers to it by
        // patientId.
        QCOMPARE(entitiesOf(f.outboxRows()), QStringList({"patient", "patient_consent"}));
    }

    // Follows one registration through each place it leaves a trace: the returned patient, the
    // stored row, the outbox and the audit log. The input is padded with blanks on purpose, to
    // show where trimming happens.
    void storedValuesAndAudit() {
        CounterFixture f;
        // The outer blanks go, but the prefix and the inner spaces stay: the stored number is "+91
        // 98765 43210". Only the search index further down is made from the bare ten digits.
        services::NewPatient patient = newPatient("  Asha Rao ", " +91 98765 43210 ");
        patient.gender = " F";
        patient.ageYears = 34;
        patient.address = "  12 Lake Road  ";
        // Names its own device instead of using kReception, so the audit check below can tell a
        // device given by the caller from the default set in initTestCase.
        services::AuditContext context;
        context.actorUserId = kActor;
        context.device = "Pharmacy · Front · via LAN";
        const services::RegisteredPatient created =
            qv::test::waitFor(f.counter.patients.createPatient(context, patient, domain::ConsentMethod::counter));

        const QString id = created.id;
        QCOMPARE(id.size(), 36);
        // Compares the whole struct at once, so a wrong value in any field fails here. Only years
        // were given, so months and date of birth stay empty. The patient is removable because it
        // has no token and no visit yet.
        QCOMPARE(created,
                 (services::RegisteredPatient{.id = id,
                                              .patientCode = "SUN-000001",
                                              .name = "Asha Rao",
                                              .mobile = "+91 98765 43210",
                                              .gender = QString("F"), // stored trimmed, as every bounded text is
                                              .ageYears = 34,
                                              .ageMonths = std::nullopt,
                                              .dob = std::nullopt,
                                              .address = QString("12 Lake Road"),
                                              .removable = true}));

        // Reads the database itself, past the service. Mobile, name and address are held sealed
        // and are opened with the fixture's keys, so these checks fail if a field is sealed under
        // other keys or stored as plain text.
        const db::Patient row = storedPatient(f, id);
        QCOMPARE(security::openField(f.keys, row.mobile), std::optional<QString>("+91 98765 43210"));
        // The index is built from "9876543210" although "+91 98765 43210" was typed. Prefix and
        // spaces must be dropped before indexing, or the same number written in another way would
        // not be found by the mobile search.
        QCOMPARE(row.mobileBi, *security::blindIndex(f.keys, "9876543210"));
        QCOMPARE(security::openField(f.keys, row.name), std::optional<QString>("Asha Rao"));
        QCOMPARE(security::openField(f.keys, row.address), std::optional<QString>("12 Lake Road"));
        QCOMPARE(row.source, QString("RECEPTION"));
        QCOMPARE(row.createdByUserId, std::optional<QString>(kActor));
        QCOMPARE(row.createdAt, f.now);
        QCOMPARE(row.updatedAt, f.now);
        QCOMPARE(row.tenantId, qv::test::kTenant);

        const QList<db::OutboxData> queued = f.outboxRows();
        QCOMPARE(entitiesOf(queued), QStringList({"patient", "patient_consent"}));
        // The queued payload carries the patient code, so it can be checked without opening any
        // sealed field.
        QCOMPARE(CounterFixture::payloadOf(queued[0]).value("patientCode").toString(), QString("SUN-000001"));

        const QList<db::ClinicalAuditLog> audits = f.auditRows();
        // One entry, although a consent was recorded in the same call: the consent has its own
        // outbox row but no audit entry of its own.
        QCOMPARE(audits.size(), 1);
        QCOMPARE(audits[0].action, QString("patient.registered"));
        QCOMPARE(audits[0].entity, std::optional<QString>("patient"));
        // The audit log names the patient by code, not by the row id that the other tables use.
        QCOMPARE(audits[0].entityId, std::optional<QString>("SUN-000001"));
        QCOMPARE(audits[0].actorUserId, std::optional<QString>(kActor));
        QCOMPARE(audits[0].note, std::optional<QString>("saved on this computer"));
        QCOMPARE(audits[0].device, std::optional<QString>("Pharmacy · Front · via LAN"));

        // A blank address is stored as none.
        services::NewPatient blank = newPatient("Ravi");
        // Three blanks are not empty text, so this only passes if the address is trimmed before it
        // is judged to be missing.
        blank.address = "   ";
        const services::RegisteredPatient second = registerPatient(f, blank);
        // The column must be null. A sealed empty text would come back as bytes and would differ
        // from none.
        QCOMPARE(storedPatient(f, second.id).address, std::optional<QByteArray>());
    }

    // Several rows break more than one rule at once to pin the order of the checks: name, then
    // mobile, then date of birth, then years. Only the first refusal is reported, so reordering
    // the checks in the service changes which row fails.
    void refusalsWriteNothing_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mobile");
        QTest::addColumn<QString>("dob");
        QTest::addColumn<QString>("years");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("message");
        // Everything is wrong here: a blank name, no mobile, a date that is no date and 500 years.
        // The name must be the one reported.
        QTest::newRow("no name, no mobile") << "  "
                                            << ""
                                            << "x"
                                            << "500"
                                            << "NAME_REQUIRED"
                                            << "A patient needs a name.";
        // The name is good now, and a mobile of two blanks counts as missing. The bad date and the
        // 500 years must stay unmentioned.
        QTest::newRow("no mobile, bad age") << "Asha"
                                            << "  "
                                            << "x"
                                            << "500"
                                            << "MOBILE_REQUIRED"
                                            << "A patient needs a mobile number.";
        // 30 February is well formed but does not exist. It is reported ahead of the 500 years.
        QTest::newRow("bad date before bad years") << "Asha"
                                                   << "9876543210"
                                                   << "2025-02-30"
                                                   << "500"
                                                   << "INVALID_AGE"
                                                   << "Enter the date of birth as a real date.";
        // An empty date becomes none in the test, so the years are looked at and 500 falls outside
        // 0 to 130.
        QTest::newRow("bad years") << "Asha"
                                   << "9876543210"
                                   << ""
                                   << "500"
                                   << "INVALID_AGE"
                                   << "Age must be between 0 and 130 years.";
        // Names keep no control character, whoever registers: the desktop's forms too.
        QTest::newRow("NUL in the name") << QStringLiteral("Asha") + QChar(0) + QStringLiteral("Rao") << "9876543210"
                                         << ""
                                         << "30"
                                         << "INVALID_CHARACTERS"
                                         << "The name holds characters that cannot be kept. Type it again.";
        // The escape character sits inside the name, as in the rows around this one, so trimming
        // the ends cannot remove it and hide the case.
        QTest::newRow("escape sequence in the name")
            << QStringLiteral("Asha ") + QChar(0x1B) + QStringLiteral("[31mRao") << "9876543210"
            << ""
            << "30"
            << "INVALID_CHARACTERS"
            << "The name holds characters that cannot be kept. Type it again.";
        // U+202E is a format character and not a control character, so a check for control
        // characters alone would let it through.
        QTest::newRow("right-to-left override in the name")
            << QStringLiteral("Asha ") + QChar(0x202E) + QStringLiteral("oaR") << "9876543210"
            << ""
            << "30"
            << "INVALID_CHARACTERS"
            << "The name holds characters that cannot be kept. Type it again.";
        // A tab is white space, and at either end trimming would drop it. Inside the name it is
        // refused and not turned into a space.
        QTest::newRow("tab in the name") << QStringLiteral("Asha\tRao") << "9876543210"
                                         << ""
                                         << "30"
                                         << "INVALID_CHARACTERS"
                                         << "The name holds characters that cannot be kept. Type it again.";
        // One character past the bound. The length follows domain::kMostNameChars while the
        // expected message spells out 200, so a new bound means a new text in this row.
        QTest::newRow("name past its bound") << QString(domain::kMostNameChars + 1, QLatin1Char('a')) << "9876543210"
                                             << ""
                                             << "30"
                                             << "TOO_LONG"
                                             << "The name is too long: keep it to 200 characters.";
    }
    void refusalsWriteNothing() {
        QFETCH(QString, name);
        QFETCH(QString, mobile);
        QFETCH(QString, dob);
        QFETCH(QString, years);
        QFETCH(QString, error);
        QFETCH(QString, message);
        CounterFixture f;
        services::NewPatient patient = newPatient(name, mobile);
        patient.dob = textOrNone(dob);
        patient.ageYears = numberOrNone(years);
        // Consent is given along with the bad input, so that a registration which got partly
        // through would also leave a consent row behind for the checks below to find.
        const auto refusal =
            refusalOf(f.counter.patients.createPatient(kReception, patient, domain::ConsentMethod::counter));
        QVERIFY(refusal);
        QCOMPARE(refusal->status(), 400);
        QCOMPARE(refusal->error(), error);
        QCOMPARE(refusal->message(), message);
        // Patients, consents, outbox and audit log must all be empty. The fixture starts with none
        // of these rows, so no count from before is needed.
        QVERIFY(qv::test::waitFor(f.db.select(f.db.patients())).isEmpty());
        QVERIFY(consentRows(f).isEmpty());
        QVERIFY(f.outboxRows().isEmpty());
        QVERIFY(f.auditRows().isEmpty());
    }

    void aFailedTransactionLeavesNothing() {
        CounterFixture f;
        // A second set of services over the fixture's own database, keys, queue and clock.
        // Anything it wrote would therefore show up in the checks made through f.
        services::ReceptionInputs inputs{.db = &f.db,
                                         .keys = f.keys,
                                         .tenantId = qv::test::kTenant,
                                         .clinicCode = "bad code",
                                         .clinicName = "x",
                                         .enqueue = f.enqueue,
                                         .clock = f.clock};
        // Built outside the try block, so the failure has to come from the registration: an
        // exception thrown while constructing would fail the test and not set the flag.
        services::ReceptionServices counter(inputs);
        bool failed = false;
        try {
            qv::test::waitFor(
                counter.patients.createPatient(kReception, newPatient("Asha"), domain::ConsentMethod::counter));
        } catch (const std::exception&) {
            // The patient's own data is valid and the fault lies in the clinic code, so any
            // std::exception is accepted here, not just a CounterError.
            failed = true;
        }
        QVERIFY(failed);
        QVERIFY(qv::test::waitFor(f.db.select(f.db.patients())).isEmpty());
        QVERIFY(consentRows(f).isEmpty());
        QVERIFY(f.outboxRows().isEmpty());
    }

    // ---- the settled age (now: 9 October 2025, in India)

    void settledAge_data() {
        // Every column is text so that an empty cell can mean not given on the way in and none on
        // the way out. A filled refusal column means that settleAge must throw with exactly that
        // message, and the want columns are then left empty.
        QTest::addColumn<QString>("dob");
        QTest::addColumn<QString>("years");
        QTest::addColumn<QString>("months");
        QTest::addColumn<QString>("wantYears");
        QTest::addColumn<QString>("wantMonths");
        QTest::addColumn<QString>("wantDob");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("years only") << ""
                                    << "34"
                                    << ""
                                    << "34"
                                    << ""
                                    << ""
                                    << "";
        // Months without years settle as 0 years and 5 months, not as months with the years
        // missing.
        QTest::newRow("months only") << ""
                                     << ""
                                     << "5"
                                     << "0"
                                     << "5"
                                     << ""
                                     << "";
        QTest::newRow("years and months") << ""
                                          << "2"
                                          << "3"
                                          << "2"
                                          << "3"
                                          << ""
                                          << "";
        // On 9 October 2025 someone born on 15 January 1990 is 35. Eight whole months have passed
        // since 15 January, the last one ending on 15 September, as 15 October is still to come.
        // The typed 3 and 4 are ignored, and the date is kept trimmed.
        QTest::newRow("date of birth wins") << " 1990-01-15 "
                                            << "3"
                                            << "4"
                                            << "35"
                                            << "8"
                                            << "1990-01-15"
                                            << "";
        // The birthday is today, so the 25th year counts as complete and the months are 0. The 500
        // and 40 would be refused on their own but are not checked when there is a date of birth.
        QTest::newRow("date of birth wins over bad years") << "2000-10-09"
                                                           << "500"
                                                           << "40"
                                                           << "25"
                                                           << "0"
                                                           << "2000-10-09"
                                                           << "";
        // A date of blanks counts as none and is not refused as a bad date, so the typed years
        // stand.
        QTest::newRow("blank date of birth") << "   "
                                             << "7"
                                             << ""
                                             << "7"
                                             << ""
                                             << ""
                                             << "";
        // An age is optional: with nothing given there is nothing to refuse, and all three results
        // are empty.
        QTest::newRow("nothing given") << ""
                                       << ""
                                       << ""
                                       << ""
                                       << ""
                                       << ""
                                       << "";
        // The top of both ranges together. The limit is on the years alone, so 130 years and 11
        // months still pass.
        QTest::newRow("130 years 11 months") << ""
                                             << "130"
                                             << "11"
                                             << "130"
                                             << "11"
                                             << ""
                                             << "";
        // Zero is a given value. It must come back as 0 and 0, not as none.
        QTest::newRow("0 years 0 months") << ""
                                          << "0"
                                          << "0"
                                          << "0"
                                          << "0"
                                          << ""
                                          << "";
        QTest::newRow("131 years") << ""
                                   << "131"
                                   << ""
                                   << ""
                                   << ""
                                   << ""
                                   << "Age must be between 0 and 130 years.";
        QTest::newRow("negative years") << ""
                                        << "-1"
                                        << "3"
                                        << ""
                                        << ""
                                        << ""
                                        << "Age must be between 0 and 130 years.";
        QTest::newRow("huge years") << ""
                                    << "1000000"
                                    << ""
                                    << ""
                                    << ""
                                    << ""
                                    << "Age must be between 0 and 130 years.";
        // Both are out of range; the years are reported first.
        QTest::newRow("bad years before bad months") << ""
                                                     << "131"
                                                     << "12"
                                                     << ""
                                                     << ""
                                                     << ""
                                                     << "Age must be between 0 and 130 years.";
        // Twelve months are refused and not carried over, so this does not become 31 years and 0
        // months.
        QTest::newRow("months 12") << ""
                                   << "30"
                                   << "12"
                                   << ""
                                   << ""
                                   << ""
                                   << "Months must be between 0 and 11.";
        // The months are checked even when no years are given; the years filled in as 0 do not
        // hide the bad value.
        QTest::newRow("negative months alone") << ""
                                               << ""
                                               << "-1"
                                               << ""
                                               << ""
                                               << ""
                                               << "Months must be between 0 and 11.";
        QTest::newRow("not a real day") << "2025-02-30"
                                        << ""
                                        << ""
                                        << ""
                                        << ""
                                        << ""
                                        << "Enter the date of birth as a real date.";
        // One day after the fixture's 9 October, which is the nearest date that has to be refused.
        // This edge is where the pinned time zone matters most.
        QTest::newRow("tomorrow") << "2025-10-10"
                                  << ""
                                  << ""
                                  << ""
                                  << ""
                                  << ""
                                  << "The date of birth cannot be in the future.";
        // Gives 135 years. The date exists and lies in the past, so it gets a message of its own
        // and not the one about typed years.
        QTest::newRow("over 130 years ago") << "1890-01-01"
                                            << ""
                                            << ""
                                            << ""
                                            << ""
                                            << ""
                                            << "That date of birth is more than 130 years ago — please check it.";
    }
    void settledAge() {
        QFETCH(QString, dob);
        QFETCH(QString, years);
        QFETCH(QString, months);
        QFETCH(QString, wantYears);
        QFETCH(QString, wantMonths);
        QFETCH(QString, wantDob);
        QFETCH(QString, refusal);
        // A throwaway fixture, built only to read the time that the other tests start from.
        const qint64 now = CounterFixture().now;
        const std::optional<QString> givenDob = dob.isEmpty() ? std::nullopt : std::optional<QString>(dob);
        try {
            // A static function: it takes the time as an argument and needs neither a database nor
            // a counter, so each rule can be tested without registering anyone.
            const services::SettledAge settled =
                services::ReceptionPatients::settleAge(givenDob, numberOrNone(years), numberOrNone(months), now);
            // Needed because a refused row has empty want columns. If settleAge wrongly returned
            // an empty age for such a row, the comparison below would still match.
            QVERIFY2(refusal.isEmpty(), "settled an age that should be refused");
            QCOMPARE(settled,
                     (services::SettledAge{numberOrNone(wantYears), numberOrNone(wantMonths), textOrNone(wantDob)}));
        } catch (const services::CounterError& error) {
            // When a row expects no refusal its text is empty, so an unexpected one fails here and
            // the report shows its message. All the age refusals share one error code and differ
            // only in the message.
            QCOMPARE(error.message(), refusal);
            QCOMPARE(error.error(), QString("INVALID_AGE"));
            QCOMPARE(error.status(), 400);
        }
    }

    // ---- edits (stored: 34 years 5 months, address, gender, or a date of birth)

    void edit_data() {
        // The first column is set at registration, the next five make up the edit, and the rest is
        // what must be stored afterwards. Months, date of birth and address can be kept, cleared
        // or set. Years and gender have no keep state, so an empty cell there means none.
        QTest::addColumn<QString>("storedDob");
        QTest::addColumn<QString>("years");
        QTest::addColumn<QString>("months"); // keep / null / value
        QTest::addColumn<QString>("dob");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("gender");
        QTest::addColumn<QString>("wantYears");
        QTest::addColumn<QString>("wantMonths");
        QTest::addColumn<QString>("wantDob");
        QTest::addColumn<QString>("wantAddress");
        QTest::addColumn<QString>("wantGender");
        // The stored 5 months stay because the years are the same 34 they were stored with.
        QTest::newRow("left out: kept") << ""
                                        << "34"
                                        << "keep"
                                        << "keep"
                                        << "keep"
                                        << "F"
                                        << "34"
                                        << "5"
                                        << ""
                                        << "12 Lake Road"
                                        << "F";
        // The 5 months belonged to 34 years. With 35 typed they no longer hold, so keep gives none
        // instead of 35 years and 5 months.
        QTest::newRow("other years drop the kept months") << ""
                                                          << "35"
                                                          << "keep"
                                                          << "keep"
                                                          << "keep"
                                                          << "F"
                                                          << "35"
                                                          << ""
                                                          << ""
                                                          << "12 Lake Road"
                                                          << "F";
        // Years left out mean no age, and months alone are not kept. Without this rule the patient
        // would turn into a child of 0 years and 5 months.
        QTest::newRow("years and months left out: no age") << ""
                                                           << ""
                                                           << "keep"
                                                           << "keep"
                                                           << "keep"
                                                           << "F"
                                                           << ""
                                                           << ""
                                                           << ""
                                                           << "12 Lake Road"
                                                           << "F";
        QTest::newRow("null address cleared") << ""
                                              << "34"
                                              << "keep"
                                              << "keep"
                                              << "null"
                                              << "F"
                                              << "34"
                                              << "5"
                                              << ""
                                              << ""
                                              << "F";
        // Two blanks are a given value and not "null", but after trimming nothing is left, so the
        // result is the same as clearing.
        QTest::newRow("blank address cleared") << ""
                                               << "34"
                                               << "keep"
                                               << "keep"
                                               << "  "
                                               << "F"
                                               << "34"
                                               << "5"
                                               << ""
                                               << ""
                                               << "F";
        QTest::newRow("new address trimmed") << ""
                                             << "34"
                                             << "keep"
                                             << "keep"
                                             << " 4 Hill St "
                                             << "F"
                                             << "34"
                                             << "5"
                                             << ""
                                             << "4 Hill St"
                                             << "F";
        // Gender cannot be kept by leaving it out: a caller that means to keep it has to send it
        // again.
        QTest::newRow("gender left out: cleared") << ""
                                                  << "34"
                                                  << "keep"
                                                  << "keep"
                                                  << "keep"
                                                  << ""
                                                  << "34"
                                                  << "5"
                                                  << ""
                                                  << "12 Lake Road"
                                                  << "";
        QTest::newRow("null months cleared") << ""
                                             << "34"
                                             << "null"
                                             << "keep"
                                             << "keep"
                                             << "F"
                                             << "34"
                                             << ""
                                             << ""
                                             << "12 Lake Road"
                                             << "F";
        QTest::newRow("months given") << ""
                                      << "34"
                                      << "2"
                                      << "keep"
                                      << "keep"
                                      << "F"
                                      << "34"
                                      << "2"
                                      << ""
                                      << "12 Lake Road"
                                      << "F";
        // A new date of birth settles the age by itself: 25 years and 0 months on the birthday,
        // whatever years were sent and whatever months were stored.
        QTest::newRow("date of birth given") << ""
                                             << "34"
                                             << "keep"
                                             << "2000-10-09"
                                             << "keep"
                                             << "F"
                                             << "25"
                                             << "0"
                                             << "2000-10-09"
                                             << "12 Lake Road"
                                             << "F";
        // The stored date still rules when it is kept. The typed 10 is ignored and the age comes
        // out as 35 years and 8 months, worked out from 15 January 1990 to 9 October 2025.
        QTest::newRow("kept date of birth decides the age") << "1990-01-15"
                                                            << "10"
                                                            << "keep"
                                                            << "keep"
                                                            << "keep"
                                                            << "F"
                                                            << "35"
                                                            << "8"
                                                            << "1990-01-15"
                                                            << "12 Lake Road"
                                                            << "F";
        // With the date cleared the typed 10 years count again. The kept months are dropped, since
        // 10 is not the number of years they were stored with.
        QTest::newRow("null date of birth cleared") << "1990-01-15"
                                                    << "10"
                                                    << "keep"
                                                    << "null"
                                                    << "keep"
                                                    << "F"
                                                    << "10"
                                                    << ""
                                                    << ""
                                                    << "12 Lake Road"
                                                    << "F";
    }
    void edit() {
        QFETCH(QString, storedDob);
        QFETCH(QString, years);
        QFETCH(QString, months);
        QFETCH(QString, dob);
        QFETCH(QString, address);
        QFETCH(QString, gender);
        QFETCH(QString, wantYears);
        QFETCH(QString, wantMonths);
        QFETCH(QString, wantDob);
        QFETCH(QString, wantAddress);
        QFETCH(QString, wantGender);
        CounterFixture f;
        services::NewPatient patient = newPatient("Asha Rao");
        patient.ageYears = 34;
        patient.ageMonths = 5;
        patient.dob = textOrNone(storedDob);
        patient.address = "12 Lake Road";
        patient.gender = "F";
        const QString id = registerPatient(f, patient).id;
        // Moves the clock between registration and edit, so that updatedAt and createdAt can be
        // told apart below.
        f.now += 1000;

        services::PatientEdit edit;
        edit.name = "Asha R. Rao";
        edit.mobile = "9876543211";
        // Gender and years are plain optionals, so none clears them. The three fields after them
        // take a Keepable and can also say that the stored value stays.
        edit.gender = textOrNone(gender);
        edit.ageYears = numberOrNone(years);
        edit.ageMonths = keepableNumber(months);
        edit.dob = keepableText(dob);
        edit.address = keepableText(address);
        const services::RegisteredPatient updated =
            qv::test::waitFor(f.counter.patients.updatePatient(kReception, id, edit));

        // The code stays SUN-000001 although name and mobile both change; an edit never gives a
        // new number.
        QCOMPARE(updated, (services::RegisteredPatient{.id = id,
                                                       .patientCode = "SUN-000001",
                                                       .name = "Asha R. Rao",
                                                       .mobile = "9876543211",
                                                       .gender = textOrNone(wantGender),
                                                       .ageYears = numberOrNone(wantYears),
                                                       .ageMonths = numberOrNone(wantMonths),
                                                       .dob = textOrNone(wantDob),
                                                       .address = textOrNone(wantAddress),
                                                       .removable = true}));

        const db::Patient row = storedPatient(f, id);
        // The index has to change together with the mobile. If it stayed behind, a search would
        // find the patient under the old number and miss it under the new one.
        QCOMPARE(row.mobileBi, *security::blindIndex(f.keys, "9876543211"));
        QCOMPARE(row.updatedAt, f.now);
        // The edit came 1000 after the registration, so this shows that the creation time was left
        // alone while updatedAt moved.
        QCOMPARE(row.createdAt, f.now - 1000);
        QCOMPARE(row.source, QString("RECEPTION"));
        QCOMPARE(row.createdByUserId, std::optional<QString>(kActor));
        QCOMPARE(row.ageYears, numberOrNone(wantYears));
    }

    void editOfARemovedPatientKeepsItRemoved() {
        CounterFixture f;
        const QString id = registerPatient(f, newPatient("Asha Rao")).id;
        qv::test::waitFor(f.counter.patients.removePatient(services::AuditContext{}, id));
        // Taken before the clock moves on, so the check below can tell the time of removal from
        // the time of the edit.
        const qint64 removedAt = f.now;
        f.now += 5000;
        services::PatientEdit edit;
        edit.name = "Asha";
        edit.mobile = "9876543210";
        services::AuditContext context;
        context.actorUserId = "u-editor";
        // Editing a removed patient is not refused. The row changes and is queued again, but the
        // edit must not bring the patient back.
        qv::test::waitFor(f.counter.patients.updatePatient(context, id, edit));

        const db::Patient row = storedPatient(f, id);
        QCOMPARE(row.deletedAt, std::optional<qint64>(removedAt));
        QCOMPARE(row.updatedAt, f.now);
        // The queued row has to carry the removal time as well, or whoever reads the outbox would
        // take the edited patient for a live one.
        QCOMPARE(f.outboxRows().last().deletedAt, std::optional<qint64>(removedAt));

        const db::ClinicalAuditLog last = f.auditRows().last();
        QCOMPARE(last.action, QString("patient.updated"));
        QCOMPARE(last.entityId, std::optional<QString>("SUN-000001"));
        // The log names the person who edited, not the one who registered the patient.
        QCOMPARE(last.actorUserId, std::optional<QString>("u-editor"));
    }

    void editRefusals() {
        CounterFixture f;
        services::PatientEdit edit;
        edit.name = "Asha";
        edit.mobile = "9876543210";
        // No patient has this id. Name and mobile are valid, so the only thing left to refuse is
        // the missing row.
        auto refusal = refusalOf(f.counter.patients.updatePatient(services::AuditContext{}, "p-none", edit));
        QVERIFY(refusal);
        QCOMPARE(refusal->status(), 404);
        QCOMPARE(refusal->error(), QString("NOT_FOUND"));
        QCOMPARE(refusal->message(), QString("No such patient."));

        // Name and mobile are checked before the patient is looked for.
        edit.mobile = " ";
        refusal = refusalOf(f.counter.patients.updatePatient(services::AuditContext{}, "p-none", edit));
        QCOMPARE(refusal->error(), QString("MOBILE_REQUIRED"));

        const QString id = registerPatient(f, newPatient("Asha Rao")).id;
        edit.mobile = "9876543210";
        // Years in range and months one too many: the age rules of a registration hold for an edit
        // as well.
        edit.ageYears = 20;
        edit.ageMonths = 12;
        refusal = refusalOf(f.counter.patients.updatePatient(services::AuditContext{}, id, edit));
        QCOMPARE(refusal->message(), QString("Months must be between 0 and 11."));

        // An edit's texts are held to the same bounds and characters as a registration's.
        services::PatientEdit escaped;
        escaped.name = QStringLiteral("Asha") + QChar(0x1B) + QStringLiteral("[0m");
        escaped.mobile = "9876543210";
        refusal = refusalOf(f.counter.patients.updatePatient(services::AuditContext{}, id, escaped));
        QCOMPARE(refusal->error(), QString("INVALID_CHARACTERS"));
        services::PatientEdit longAddress;
        longAddress.name = "Asha";
        longAddress.mobile = "9876543210";
        // One character past domain::kMostTextChars. The address is wrapped in an optional so that
        // the Keepable takes it as a value to set.
        longAddress.address = std::optional<QString>(QString(domain::kMostTextChars + 1, QLatin1Char('x')));
        refusal = refusalOf(f.counter.patients.updatePatient(services::AuditContext{}, id, longAddress));
        QCOMPARE(refusal->error(), QString("TOO_LONG"));
        // The one row is from the registration. None of the refused edits queued anything.
        QCOMPARE(f.outboxRows().size(), 1);
    }

    void editOverAChangeMadeMeanwhileKeepsTheNewerValues() {
        CounterFixture f;
        services::NewPatient patient = newPatient("Asha Rao");
        patient.address = "12 Lake Road";
        const QString id = registerPatient(f, patient).id;

        // The address is not set here, and the result below shows that an untouched field means
        // keep.
        services::PatientEdit edit;
        edit.name = "Asha R. Rao";
        edit.mobile = "9876543210";
        // The edit reads the row first; the other change is queued on the worker before the
        // edit's write.
        auto editing = f.counter.patients.updatePatient(services::AuditContext{}, id, edit);
        // Writes only the three columns that are set. One of them, the name, is also changed by
        // the edit; the address is one the edit keeps. That gives one column where the edit must
        // win and one where it must give way.
        db::PatientsCompanion meanwhile;
        meanwhile.name = f.seal("Someone Else");
        meanwhile.address = std::optional<QByteArray>(f.seal("4 Hill St"));
        meanwhile.updatedAt = f.now + 1;
        auto other = f.db.update(f.db.patients(), meanwhile, f.db.patients().id.eq(id));
        // Exactly one row changed, which proves that the other write reached this patient. The
        // edit is waited for only afterwards.
        QCOMPARE(qv::test::waitFor(std::move(other)), 1);
        const services::RegisteredPatient updated = qv::test::waitFor(std::move(editing));
        // The edit's name wins because its write comes second. The address must be the newer "4
        // Hill St": writing back the "12 Lake Road" read at the start would undo the other change
        // without a word.
        QCOMPARE(updated.name, QString("Asha R. Rao"));
        QCOMPARE(updated.address, std::optional<QString>("4 Hill St"));
    }

    // ---- removal

    void removal_data() {
        QTest::addColumn<QString>("records");
        QTest::addColumn<int>("status"); // 0: removed
        QTest::newRow("no records") << "" << 0;
        QTest::newRow("one cancelled token") << "cancelled token" << 409;
        QTest::newRow("only a removed token") << "removed token" << 0;
        QTest::newRow("a live visit") << "visit" << 409;
        QTest::newRow("only a removed visit") << "removed visit" << 0;
    }
    void removal() {
        QFETCH(QString, records);
        QFETCH(int, status);
        CounterFixture f;
        const QString id = registerPatient(f, newPatient("Asha Rao")).id;
        // Made for every row, as the tokens need a session to belong to. A session alone names no
        // patient, so it does not block the removal.
        f.session("s-1", "doc-1", "2025-10-09");
        if (records == "cancelled token")
            f.token("t-1", "s-1", 1, id, "CANCELLED");
        else if (records == "removed token")
            f.token("t-1", "s-1", 1, id, "WAITING", std::nullopt, 3);
        else if (records == "visit")
            f.visit("v-1", id, "DRAFT", std::nullopt);
        else if (records == "removed visit")
            f.visit("v-1", id, "SIGNED", 5, std::nullopt, 7);
        // Sets the time of removal apart from that of the registration, so the checks on deletedAt
        // and updatedAt cannot pass by chance.
        f.now += 100;
        services::AuditContext context;
        context.actorUserId = "u-remover";

        if (status) {
            const auto refusal = refusalOf(f.counter.patients.removePatient(context, id));
            QVERIFY(refusal);
            QCOMPARE(refusal->status(), 409);
            QCOMPARE(refusal->error(), QString("HAS_RECORDS"));
            QCOMPARE(refusal->message(), QString("This patient has tokens or consultations on record and cannot be "
                                                 "removed. Their history names them."));
            // A refused removal leaves the patient live and queues nothing: the only outbox row is
            // the one from the registration.
            QCOMPARE(storedPatient(f, id).deletedAt, std::optional<qint64>());
            QCOMPARE(f.outboxRows().size(), 1);
            return;
        }
        qv::test::waitFor(f.counter.patients.removePatient(context, id));
        // Removal only marks the row. It can still be read by id, with deletedAt and updatedAt
        // both set to the time of the call.
        const db::Patient row = storedPatient(f, id);
        QCOMPARE(row.deletedAt, std::optional<qint64>(f.now));
        QCOMPARE(row.updatedAt, f.now);
        QCOMPARE(f.outboxRows().last().deletedAt, std::optional<qint64>(f.now));
        const db::ClinicalAuditLog last = f.auditRows().last();
        QCOMPARE(last.action, QString("patient.removed"));
        QCOMPARE(last.entityId, std::optional<QString>("SUN-000001"));
        QCOMPARE(last.actorUserId, std::optional<QString>("u-remover"));
        // Once marked, the patient is gone from both searches, whether looked for by mobile, by
        // name or by its exact code.
        QVERIFY(qv::test::waitFor(f.counter.patients.findByMobile("9876543210")).isEmpty());
        QVERIFY(qv::test::waitFor(f.counter.patients.findByNameOrCode("asha")).isEmpty());
        QVERIFY(qv::test::waitFor(f.counter.patients.findByNameOrCode("SUN-000001")).isEmpty());
    }

    void removalOfNoSuchPatient() {
        CounterFixture f;
        // An unknown id is refused, not passed over as if there were nothing to do, so a caller
        // learns that no patient was removed.
        const auto refusal = refusalOf(f.counter.patients.removePatient(services::AuditContext{}, "p-none"));
        QVERIFY(refusal);
        QCOMPARE(refusal->status(), 404);
        QCOMPARE(refusal->message(), QString("No such patient."));
    }

    // ---- searches

    void mobileSearch_data() {
        // Three patients are registered under this number and one of them is removed, so each way
        // of writing it must find 2. Blank text finds nobody; it does not list everyone.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("found");
        QTest::newRow("country prefix and spaces") << "+91 98765 43210" << 2;
        QTest::newRow("bare digits") << "9876543210" << 2;
        QTest::newRow("leading zero and dashes") << "098765-43210" << 2;
        // Only the last digit differs: the search wants the whole number and does not match parts
        // of it.
        QTest::newRow("another number") << "9876543219" << 0;
        QTest::newRow("blank") << "   " << 0;
    }
    void mobileSearch() {
        QFETCH(QString, typed);
        QFETCH(int, found);
        CounterFixture f;
        const QString plain = registerPatient(f, newPatient("Asha Rao")).id;
        // The same number typed with blanks. It has to be found just like the plain one, which
        // shows that spaces are dropped when storing as well as when searching.
        const QString queued = registerPatient(f, newPatient("Ravi Rao", " 98765 43210")).id;
        const QString gone = registerPatient(f, newPatient("Old Rao")).id;
        registerPatient(f, newPatient("Other", "9000000000"));
        qv::test::waitFor(f.counter.patients.removePatient(services::AuditContext{}, gone));
        f.session("s-1", "doc-1", "2025-10-09");
        // A completed token still counts as a record, so of the two patients found only the one
        // without a token may be shown as removable.
        f.token("t-1", "s-1", 1, queued, "COMPLETED");

        const QList<services::RegisteredPatient> results = qv::test::waitFor(f.counter.patients.findByMobile(typed));
        QCOMPARE(results.size(), found);
        for (const services::RegisteredPatient& patient : results)
            QCOMPARE(patient.removable, patient.id == plain);
    }

    // Names in order of registration: Kiran Rao, Rao Mehta, Arao Das, Meera Rao, Sita Rao, with
    // codes SUN-000001 to SUN-000005. The expected lists can be worked out from that order.
    void nameOrCodeSearch_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("names"); // in the order expected
        // Four names have a word starting with "rao" and come newest first. Arao Das was
        // registered third but only contains the text, so it falls behind all of them.
        QTest::newRow("rank then newest first")
            << "rao" << QStringList({"Sita\u2003Rao", "Meera Rao", "Rao Mehta", "Kiran Rao", "Arao Das"});
        QTest::newRow("case and spaces ignored")
            << "  RAO " << QStringList({"Sita\u2003Rao", "Meera Rao", "Rao Mehta", "Kiran Rao", "Arao Das"});
        QTest::newRow("code equal before name start") << "SUN-000002" << QStringList({"Rao Mehta"});
        // Every code starts this way, so all five share one rank and the order is purely newest
        // first. Arao Das now takes its place in the middle.
        QTest::newRow("code prefix") << "sun-00000"
                                     << QStringList(
                                            {"Sita\u2003Rao", "Meera Rao", "Arao Das", "Rao Mehta", "Kiran Rao"});
        QTest::newRow("code contains") << "0004" << QStringList({"Meera Rao"});
        QTest::newRow("name contains") << "ehta" << QStringList({"Rao Mehta"});
        // Trimmed, this is a single letter. It occurs in all five names, yet a text that short
        // finds nothing.
        QTest::newRow("one character") << " r " << QStringList();
        QTest::newRow("no match") << "zz" << QStringList();
    }
    void nameOrCodeSearch() {
        QFETCH(QString, typed);
        QFETCH(QStringList, names);
        CounterFixture f;
        // The last name is split by a wide space, U+2003, so finding "rao" in it as a word of its
        // own needs more than splitting at the plain space.
        for (const char* name : {"Kiran Rao", "Rao Mehta", "Arao Das", "Meera Rao", "Sita\u2003Rao"}) {
            registerPatient(f, newPatient(QString::fromUtf8(name)));
            // Gives each patient a registration time of its own. With equal times newest first
            // would mean nothing here.
            f.now += 10;
        }
        QStringList got;
        for (const services::RegisteredPatient& patient : qv::test::waitFor(f.counter.patients.findByNameOrCode(typed)))
            got << patient.name;
        QCOMPARE(got, names);
    }

    void searchesShowRemovableAndStopAtFifty() {
        CounterFixture f;
        for (int i = 0; i < 55; ++i) {
            // Inserted by the fixture and not registered, so that id and code are both known: p-54
            // has the code SUN-000054. All 55 have "person" as their second word and so share one
            // rank.
            f.patient(QStringLiteral("p-%1").arg(i), QStringLiteral("SUN-%1").arg(i, 6, 10, QChar('0')),
                      {.name = QStringLiteral("Test Person %1").arg(i)});
        }
        // Sets the registration time to the number in the id. SQLite counts characters from 1, so
        // substr from 3 turns "p-54" into 54, and the highest number is the newest patient.
        qv::test::waitFor(
            f.db.rawWrite("UPDATE patients SET created_at = CAST(substr(id, 3) AS INTEGER)", {}, {&f.db.patients()}));
        f.session("s-1", "doc-1", "2025-10-09");
        f.token("t-1", "s-1", 1, "p-54", "CANCELLED");
        f.visit("v-1", "p-53", "DRAFT", std::nullopt);
        const QList<services::RegisteredPatient> found =
            qv::test::waitFor(f.counter.patients.findByNameOrCode("person"));
        // 55 patients match and fifty are returned. Newest first, that is p-54 down to p-5, while
        // p-4 to p-0 are cut off.
        QCOMPARE(found.size(), 50);
        QCOMPARE(idsOf(found).first(), QString("p-54"));
        QCOMPARE(idsOf(found).last(), QString("p-5"));
        // The first is p-54 with a cancelled token and the second p-53 with a draft visit. Either
        // record is enough to block a removal. p-52 has none.
        QCOMPARE(found[0].removable, false);
        QCOMPARE(found[1].removable, false);
        QCOMPARE(found[2].removable, true);
        // Asking about no ids gives an empty answer and no error.
        QVERIFY(qv::test::waitFor(f.counter.patients.idsWithRecords({})).isEmpty());
        // p-1 has no records and drops out. The third id holds a quote and SQL text and must be
        // treated as an id that matches nobody. p-53 does have a visit but was not asked for, so
        // it would appear if that text were run as part of the query.
        QCOMPARE(qv::test::waitFor(f.counter.patients.idsWithRecords({"p-54", "p-1", "x') OR 1=1 --"})),
                 QSet<QString>({"p-54"}));
    }

    // Over a clinic where the matches of every rank lie scattered through the registration
    // order, the name search answers what ranking every patient gives: the code equal, then
    // a start of the code, the name or a word of it, then the code or name containing the
    // text; newest registered first within a rank, then the order stored; fifty at most.
    void nameSearchAnswersAsRankingEveryPatient_data() {
        QTest::addColumn<QString>("typed");
        // Three of the seven names have a word starting with "rao", which makes 103 patients for
        // fifty places. The weaker rank must not appear at all, and the cut falls among equals.
        QTest::newRow("more starts than fit") << "rao";
        // Only p-36 has this code, as 36 * 7 % 240 is 12.
        QTest::newRow("an equal code among starts") << "SUN-000012";
        // Five of the seven names hold "ao" after the start of a word, so all fifty places go to
        // the containing rank.
        QTest::newRow("few starts, many containing") << "ao";
        // Matches digits in the middle of a code, such as SUN-000010 and SUN-000100. Codes begin
        // with SUN, so none of these is a start.
        QTest::newRow("inside codes only") << "0001";
        // No single word can contain a space, so this matches only because the name as a whole is
        // also compared from its start. Sita Rao and Sita Ravi both qualify.
        QTest::newRow("a space inside") << "sita r";
        QTest::newRow("a wide space inside") << QString::fromUtf8("kiran\u2003r");
    }
    void nameSearchAnswersAsRankingEveryPatient() {
        QFETCH(QString, typed);
        CounterFixture f;
        const QStringList names{"Rao Kumar", "Arao Das", "Sita Rao", "Meera", QString::fromUtf8("Kiran\u2003Rao"),
                                "Sita Ravi", "Daora"};
        struct Stored {
            QString id, code, name;
            qint64 createdAt;
        };
        QList<Stored> stored;
        for (int i = 0; i < 240; ++i) {
            // 7 shares no factor with 240, so i * 7 % 240 gives each number from 0 to 239 once,
            // but scattered: p-0 gets 0, p-1 gets 7, p-35 gets 5. The times take only 23 different
            // values, so about ten patients share each one and the order stored has to decide
            // between them.
            const Stored row{QStringLiteral("p-%1").arg(i),
                             QStringLiteral("SUN-%1").arg(i * 7 % 240, 6, 10, QChar('0')), names.at(i % names.size()),
                             i * 37 % 23};
            f.patient(row.id, row.code, {.name = row.name});
            stored << row;
        }
        // Repeats in SQL the formula used for createdAt above, and the two must stay equal. For
        // p-5 both give 5 * 37 % 23, which is 1. If they drift apart, the expected order is
        // computed from times the database does not hold.
        qv::test::waitFor(f.db.rawWrite("UPDATE patients SET created_at = CAST(substr(id, 3) AS INTEGER) * 37 % 23", {},
                                        {&f.db.patients()}));

        // The typed text and the stored values are put into lower case before they are compared,
        // and the typed text is trimmed at its ends only, so a space inside it still counts.
        const QString text = typed.trimmed().toLower();
        QList<std::tuple<int, qint64, int>> ranked; // rank, newest first, order stored
        for (int i = 0; i < stored.size(); ++i) {
            const QString code = stored[i].code.toLower();
            const QString name = stored[i].name.toLower();
            // By default \s matches only ASCII white space here. The Unicode option makes it split
            // at U+2003 too, so that the name with the wide space yields "kiran" and "rao" and
            // ranks as a word start.
            const QStringList words =
                name.split(QRegularExpression("\\s+", QRegularExpression::UseUnicodePropertiesOption));
            // The tests run from best to worst and stop at the first that fits, so a patient gets
            // its best rank and appears once. A rank of -1 means no match, and the patient is left
            // out.
            int rank = -1;
            if (code == text)
                rank = 0;
            else if (code.startsWith(text) ||
                     std::any_of(words.begin(), words.end(), [&](const QString& w) { return w.startsWith(text); }) ||
                     name.startsWith(text))
                rank = 1;
            else if (code.contains(text) || name.contains(text))
                rank = 2;
            // The sort is ascending, so the time is negated to bring the newest to the front: (1,
            // -22, i) comes before (1, -21, i). The index comes last and is unique, which leaves
            // no ties for the sort to order at will.
            if (rank >= 0)
                ranked << std::tuple(rank, -stored[i].createdAt, i);
        }
        std::sort(ranked.begin(), ranked.end());
        QStringList expected;
        // mid returns fewer when there are fewer than fifty, so the same line serves the rows with
        // a handful of matches.
        for (const auto& [rank, newest, at] : ranked.mid(0, 50))
            expected << stored[at].id;

        const QStringList got = idsOf(qv::test::waitFor(f.counter.patients.findByNameOrCode(typed)));
        QCOMPARE(got, expected);
        // Two empty lists would also be equal. This makes sure that each typed text really found
        // someone.
        QVERIFY(!got.isEmpty());
    }

    void unreadableNameFailsTheNameSearch() {
        CounterFixture f;
        registerPatient(f, newPatient("Asha Rao"));
        // A second patient whose fields are sealed under other keys. Its name cannot be opened
        // with the fixture's keys, so the search cannot tell whether it matches.
        f.patient("p-foreign", "SUN-000099", {.sealedUnder = qv::test::otherKeys()});
        bool failed = false;
        try {
            // The first patient does match "asha", but the search must fail as a whole. Leaving
            // out the unreadable patient would give a list that looks complete and is not.
            qv::test::waitFor(f.counter.patients.findByNameOrCode("asha"));
        } catch (const security::ClinicalCryptoError&) {
            failed = true;
        }
        QVERIFY(failed);
    }

    // ---- consent withdrawal

    void withdrawConsent() {
        CounterFixture f;
        // Two patients, one with consent and one without, so the first withdrawal below can show
        // what happens when there is nothing to withdraw.
        const services::RegisteredPatient withConsent =
            registerPatient(f, newPatient("Asha Rao"), domain::ConsentMethod::reception);
        const QString id = withConsent.id;
        const QString without = registerPatient(f, newPatient("Ravi")).id;
        // Both registrations are already in the log, so later checks compare against this count
        // and not against zero.
        const qsizetype auditsBefore = f.auditRows().size();
        // Sets the time of withdrawal apart from the time the consent was given.
        f.now += 60'000;

        // With no consent on record the call returns false and throws nothing. Nothing changed, so
        // nothing is added to the audit log.
        QVERIFY(!qv::test::waitFor(
            f.counter.patients.withdrawConsent(services::AuditContext{QString("u-doc"), std::nullopt}, without)));
        QCOMPARE(f.auditRows().size(), auditsBefore);

        QVERIFY(qv::test::waitFor(
            f.counter.patients.withdrawConsent(services::AuditContext{QString("u-doc"), std::nullopt}, id)));
        const QList<db::PatientConsent> consents = consentRows(f);
        // The withdrawal is written onto the existing row: there is still one consent, with its
        // givenAt untouched and the time and user of the withdrawal beside it.
        QCOMPARE(consents.size(), 1);
        QCOMPARE(consents[0].withdrawnAt, std::optional<qint64>(f.now));
        QCOMPARE(consents[0].withdrawnByUserId, std::optional<QString>("u-doc"));
        QCOMPARE(consents[0].updatedAt, f.now);
        QCOMPARE(consents[0].givenAt, f.now - 60'000);
        QCOMPARE(f.outboxRows().last().entity, QString("patient_consent"));
        const db::ClinicalAuditLog last = f.auditRows().last();
        QCOMPARE(last.action, QString("patient.consent_withdrawn"));
        // The entry names the patient by code, though the row that changed is the consent.
        QCOMPARE(last.entityId, std::optional<QString>("SUN-000001"));
        QCOMPARE(last.actorUserId, std::optional<QString>("u-doc"));

        // Withdrawing again returns false, as no consent is open any more. The count stays at one
        // above the start, so the repeat leaves no second entry.
        QVERIFY(!qv::test::waitFor(
            f.counter.patients.withdrawConsent(services::AuditContext{QString("u-doc"), std::nullopt}, id)));
        QCOMPARE(f.auditRows().size(), auditsBefore + 1);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed while the tasks still have an
// event loop. The .moc file is included after it because the Q_OBJECT class is declared in a .cpp,
// and its generated code has to see that declaration.
QTEST_GUILESS_MAIN(CounterPatientsTest)
#include "test_counter_patients.moc"
