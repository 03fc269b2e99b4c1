// A LAN server with a throw-away clinic, for trying the API by hand (curl) and for the
// tablet app's developers: a temporary database with test keys, the clinic SUN "Sunrise
// Clinic", staff with test passwords and a doctor. Serves 127.0.0.1 only.
//
//   lan_demo --port 18443

#include "db/database.h"
#include "lan/lan_server.h"
#include "lan/pairing.h"
#include "security/field_crypto.h"
#include "security/password.h"
#include "services/reception/counter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

using namespace qv;

namespace {

// The seeded rows and the reception services all carry this tenant, so they must keep sharing the
// one constant.
const QString kTenant = QStringLiteral("tenant-sunrise");

// The stream is built on first use and shared by every caller; Qt::endl flushes it, so lines
// appear at once even when the output is piped.
QTextStream& out() {
    static QTextStream stream(stdout);
    return stream;
}

// Milliseconds since the epoch. The function itself is also handed to the sync queue, the
// reception services and the server, so they run on the same clock as the seeded rows.
qint64 now() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Eight 32-bit words from the system's generator fill the 32 bytes. Each call gives a different
// key, so pairing and sessions do not share one.
QByteArray randomKey() {
    QByteArray key(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), 8);
    return key;
}

// The keys are fixed because this is called separately for the seeding, the reception services and
// the server: each must get the same pair, or names sealed by one could not be opened by another.
security::TenantKeys testKeys() {
    return security::parseIssuedKeys(
        QVariantMap{{QStringLiteral("data"), QString::fromLatin1(QByteArray(32, 'D').toBase64())},
                    {QStringLiteral("index"), QString::fromLatin1(QByteArray(32, 'I').toBase64())}});
}

struct Staff {
    const char* id;
    const char* name;
    const char* username;
    const char* password;
    const char* role;
};

// The id user-doctor is repeated in the doctor's profile and in the demo visit, so a change here
// must be made there too. The passwords are stored only as hashes but printed in clear at the
// start, for signing in by hand.
const Staff kStaff[] = {
    {"user-doctor", "Dr. Asha Rao", "doctor", "Doctor-pass-1", "DOCTOR"},
    {"user-reception", "Ravi Kumar", "reception", "Reception-pass-1", "RECEPTION"},
    {"user-pharmacy", "Meena Iyer", "pharmacy", "Pharmacy-pass-1", "PHARMACIST"},
    {"user-admin", "Clinic Admin", "admin", "Admin-pass-1", "SUPER_ADMIN"},
};

// Each insert is awaited before the next, so the clinic's row exists before its staff and the
// doctor's user before the profile that names it. The keys are taken by value so that they live in
// the coroutine across those waits.
QCoro::Task<void> seed(db::ClinicDatabase* db, security::TenantKeys keys) {
    const qint64 at = now();
    co_await db->insert(db->clinics(),
                        db::ClinicsCompanion::insert({.tenantId = kTenant, .updatedAt = at, .createdAt = at}));
    for (const Staff& staff : kStaff) {
        auto user =
            db::UsersCompanion::insert({.tenantId = kTenant,
                                        .updatedAt = at,
                                        .id = QString::fromLatin1(staff.id),
                                        .name = *security::sealField(keys, QString::fromUtf8(staff.name)),
                                        .username = QString::fromLatin1(staff.username),
                                        .passwordHash = security::hashPassword(QString::fromLatin1(staff.password)),
                                        .createdAt = at});
        // Roles are stored as JSON text holding an array: DOCTOR becomes ["DOCTOR"].
        user.roles = QStringLiteral("[\"%1\"]").arg(QLatin1String(staff.role));
        co_await db->insert(db->users(), user);
    }
    auto profile = db::DoctorProfilesCompanion::insert(
        {.userId = QStringLiteral("user-doctor"), .tenantId = kTenant, .updatedAt = at});
    profile.department = QStringLiteral("General medicine");
    co_await db->insert(db->doctorProfiles(), profile);
}

// A patient seen and signed off by the doctor, waiting at the pharmacy: the visit to claim.
QCoro::Task<void> seedSignedVisit(db::ClinicDatabase* db, security::TenantKeys keys) {
    const qint64 at = now();
    db::Patient patient;
    patient.tenantId = kTenant;
    patient.updatedAt = at;
    patient.id = QStringLiteral("patient-demo-1");
    patient.sequence = 1;
    // The prefix is the clinic code given to the reception services in run, and the number matches
    // the sequence above.
    patient.patientCode = QStringLiteral("SUN-0001");
    patient.mobile = *security::sealField(keys, QStringLiteral("9876543210"));
    patient.mobileBi = QStringLiteral("demo");
    patient.name = *security::sealField(keys, QStringLiteral("Kavya Menon"));
    patient.source = QStringLiteral("DESKTOP");
    patient.createdAt = at;
    // The patient goes in first because the visit refers to it by id.
    co_await db->insert(db->patients(), patient);
    db::Visit visit;
    visit.tenantId = kTenant;
    visit.updatedAt = at;
    visit.id = QStringLiteral("visit-demo-1");
    visit.patientId = patient.id;
    visit.doctorUserId = QStringLiteral("user-doctor");
    // The signed status and the signing time are set together; this is the visit that the printed
    // claim command names.
    visit.status = QStringLiteral("SIGNED");
    visit.signedAt = at;
    visit.createdAt = at;
    co_await db->insert(db->visits(), visit);
}

// Members are destroyed in reverse order: the server goes first, then the services it points to,
// then the database they use, and last the folder, which deletes the database file. Moving a
// member up or down can leave one of them pointing at something already gone.
struct Demo {
    QTemporaryDir folder;
    std::unique_ptr<db::ClinicDatabase> db;
    std::unique_ptr<services::LocalAuth> auth;
    std::unique_ptr<lan::PairingService> pairing;
    std::unique_ptr<services::ReceptionServices> counter;
    std::unique_ptr<lan::LanServer> server;
};

// Nothing awaits this coroutine, so a failure in seeding or starting has to be caught inside it.
// It works through a pointer to the Demo in main, which lives until the event loop has ended.
QCoro::Task<void> run(Demo* demo, int port) {
    try {
        const QString path = demo->folder.filePath(QStringLiteral("clinic.sqlite"));
        demo->db = std::make_unique<db::ClinicDatabase>(path);
        co_await seed(demo->db.get(), testKeys());
        co_await seedSignedVisit(demo->db.get(), testKeys());
        // The services are built only after both seedings have finished, so the server never
        // answers from a half-filled database.
        demo->pairing = std::make_unique<lan::PairingService>(*demo->db, randomKey());
        demo->counter = std::make_unique<services::ReceptionServices>(
            services::ReceptionInputs{.db = demo->db.get(),
                                      .keys = testKeys(),
                                      .tenantId = kTenant,
                                      .clinicCode = QStringLiteral("SUN"),
                                      .clinicName = QStringLiteral("Sunrise Clinic"),
                                      .enqueue = sync::Enqueue(*demo->db, now),
                                      .clock = now});
        // The inputs carry plain pointers and references to objects that Demo owns, so each of
        // these must be created before it is handed over and must outlive the server.
        lan::LanServerInputs inputs;
        inputs.db = demo->db.get();
        inputs.useReception(*demo->counter);
        inputs.pairing = demo->pairing.get();
        demo->auth = std::make_unique<services::LocalAuth>(*demo->db);
        inputs.auth = demo->auth.get();
        inputs.keys = testKeys();
        // A write that would call for a sync only prints a line, which shows in the terminal that
        // the hook ran.
        inputs.afterWrite = [] { out() << "sync requested" << Qt::endl; };
        inputs.sessionKey = randomKey();
        inputs.now = now;
        inputs.bindAddress = QStringLiteral("127.0.0.1");
        demo->server = std::make_unique<lan::LanServer>(std::move(inputs));
        demo->server->start(port);

        out() << "database " << path << Qt::endl;
        out() << "clinic SUN Sunrise Clinic, tenant " << kTenant << Qt::endl;
        for (const Staff& staff : kStaff)
            out() << "user " << staff.id << " " << staff.role << " username=" << staff.username
                  << " password=" << staff.password << Qt::endl;
        out() << "doctor user-doctor" << Qt::endl;
        // The port is asked of the server and not taken from the parameter: with --port 0 the
        // system picks one, and the printed commands need the real number.
        const QString base = QStringLiteral("http://127.0.0.1:") + QString::number(demo->server->port());
        out() << "listening " << base << Qt::endl;
        // Sign-in lines to paste: the answer's "token" is the session (Authorization: Bearer …),
        // its "deviceToken" the tablet's pairing (x-device-token: …).
        for (const Staff& staff : kStaff)
            out()
                << "sign in: curl -s -X POST " << base << "/auth/login -H 'content-type: application/json' -d '"
                << QStringLiteral(
                       R"({"username":"%1","password":"%2","deviceName":"Demo tablet","deviceFingerprint":"demo-%1"})")
                       .arg(QLatin1String(staff.username), QLatin1String(staff.password))
                << "'" << Qt::endl;
        // The two placeholders are filled by hand from the answer to a sign-in; the claim and
        // changes commands take the same pair.
        out() << "then:    curl -s " << base
              << "/auth/me -H 'x-device-token: <deviceToken>' -H 'authorization: Bearer <token>'" << Qt::endl;
        out() << "visit visit-demo-1 signed, awaiting billing" << Qt::endl;
        out() << "claim:   curl -s -X POST " << base
              << "/billing/claim -H 'x-device-token: <deviceToken>' -H 'authorization: Bearer <token>' "
                 "-d '{\"visitId\":\"visit-demo-1\"}'"
              << Qt::endl;
        out() << "changes: curl -s '" << base
              << "/changes?since=<revision>' -H 'x-device-token: <deviceToken>' -H 'authorization: Bearer <token>'"
              << Qt::endl;
    } catch (const std::exception& e) {
        // exit works here because run is started from inside the event loop; called before
        // app.exec() it would have no effect and the program would stay up without a server.
        out() << "lan_demo could not start: " << e.what() << Qt::endl;
        QCoreApplication::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on (0: any free port)."),
                                  QStringLiteral("port"), QStringLiteral("18443"));
    parser.addOption(portOption);
    // process handles --help and unknown options itself and ends the program there.
    parser.process(app);
    bool ok = false;
    const int port = parser.value(portOption).toInt(&ok);
    // Text that is not a number fails through ok, since toInt alone would give 0, which is a valid
    // choice here. Bad usage returns 2, a failed start 1.
    if (!ok || port < 0 || port > 65535) {
        std::fprintf(stderr, "--port takes a number from 0 to 65535\n");
        return 2;
    }
    // Declared after app, so the server and the database are torn down while the application
    // object still exists.
    Demo demo;
    // The zero timer fires once the loop is running, which run needs for its awaited database
    // jobs. The returned task is dropped, but the coroutine carries on by itself.
    QTimer::singleShot(0, [&demo, port] { run(&demo, port); });
    return app.exec();
}
