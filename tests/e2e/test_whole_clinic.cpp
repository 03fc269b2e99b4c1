// The whole clinic on one machine, as its staff would use it, with nothing stood in: the
// local cloud program on a loopback port, the composition root and the window (offscreen)
// on temporary data homes with the operating system's credential store, the LAN server on
// 127.0.0.1 and a raw HTTP client as the pharmacy tablet. Each step leaves the clinic as the
// next one needs it; a step after a failed one is skipped. Pictures of the window go to the
// pictures folder of this program.

#include "app/consultation_home.h"
#include "app/doctor_app.h"
#include "app/doctor_services.h"
#include "app/onboarding_host.h"
#include "app/patient_actions.h"
#include "app/queue_actions.h"
#include "app/root_screen.h"
#include "app/workspace.h"
#include "async/scheduler.h"
#include "db/database.h"
#include "db/state_keys.h"
#include "keystore/clinical_keys.h"
#include "screens/history_table.h"
#include "screens/home_dashboard.h"
#include "screens/rejoin_screen.h"
#include "screens/setup_screen.h"
#include "screens/sign_in_screen.h"
#include "services/follow_ups.h"
#include "services/patient_reader.h"
#include "services/reception/counter.h"
#include "support/lan_client.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "sync/appliers.h"
#include "ui/basic_components.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <httplib.h>
#include <sqlite3.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollArea>
#include <QUuid>
#include <QtTest>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace qv;
using RootPage = app::RootScreen::Page;
using HostPage = app::OnboardingHost::Page;

namespace {

const QString kLocalCloud = QStringLiteral(QV_LOCAL_CLOUD_PROGRAM);
const QString kUnderTest = QStringLiteral(QV_UNDER_TEST_PROGRAM);

// Password hashing is slow under the sanitizers.
constexpr int kHashWait = 120000;
constexpr int kStartWait = 240000;
const QString kClinicName = QStringLiteral("Sunrise Family Clinic");
const QString kEmail = QStringLiteral("desk@sunrise.in");
const QString kAdmin = QStringLiteral("asha");
const QString kAdminPassword = QStringLiteral("Sunrise-2024");
const QString kPatientName = QStringLiteral("Meera Iyer");
const QString kRenamedPatient = QStringLiteral("Meera Iyer Nair");
const QString kNextVisitDay = QStringLiteral("2031-01-15");
const QString kSymptoms = QStringLiteral("Fever and a dry cough for three days");
const QStringList kMedicines{QStringLiteral("Paracetamol 500 mg"), QStringLiteral("Cetirizine 10 mg")};
// What the counter charges for each medicine: quantity and unit price in paise.
const QList<QPair<qint64, qint64>> kCharges{{10, 250}, {5, 400}};

// ---- the window, driven by object names

// The shown widget of that name, else any.
template <typename T = QWidget> T* findIn(QWidget* window, const QString& name) {
    const QList<T*> all = window->findChildren<T*>(name);
    for (T* widget : all)
        if (widget->isVisible())
            return widget;
    return all.isEmpty() ? nullptr : all.first();
}

// ---- the local cloud's state and the clinic file, read beside the programs that write them

// Rows of one query as (text, integer) pairs, on a connection of its own: read-only beside a
// running program, read-write on a file no program has open (a program killed in the middle
// of a transaction leaves a journal that only a writer may roll back, as its next start would).
enum class Beside { runningProgram, nobody };
QList<QPair<QString, qint64>> readPairs(const QString& path, const QString& sql,
                                        Beside beside = Beside::runningProgram) {
    QList<QPair<QString, qint64>> rows;
    sqlite3* db = nullptr;
    const int flags = beside == Beside::nobody ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path.toStdString());
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message + " in " + sql.toStdString());
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW)
        rows.append({QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))),
                     sqlite3_column_int64(statement, 1)});
    const std::string message = sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (step != SQLITE_DONE)
        throw std::runtime_error(message + " in " + sql.toStdString());
    return rows;
}

// Whether the program's outbox is seen empty with nothing queued into it for 1.5 s, within
// the start wait. The rows it ever queued are counted by SQLite's AUTOINCREMENT sequence.
bool outboxStaysEmpty(const QString& path) {
    const QString queued = QStringLiteral("SELECT 'queued', seq FROM sqlite_sequence WHERE name = 'outbox'");
    const QString waiting = QStringLiteral("SELECT 'outbox', COUNT(*) FROM outbox");
    QDeadlineTimer deadline(kStartWait);
    std::optional<qint64> seen;
    while (!deadline.hasExpired()) {
        const qint64 now = readPairs(path, queued).value(0).second;
        if (seen == now && readPairs(path, waiting).first().second == 0)
            return true;
        seen = now;
        QTest::qWait(1500);
    }
    return false;
}

// "kind/id" of every synced row with its change time.
using Rows = QHash<QString, qint64>;

// What the cloud holds for the clinic: the newest change time of each row it was sent.
Rows cloudRows(const QString& statePath, const QString& tenantId) {
    Rows rows;
    const QString sql = QStringLiteral("SELECT entity || '/' || id, json_extract(body, '$.updatedAt') FROM changes "
                                       "WHERE tenant_id = '%1'")
                            .arg(QString(tenantId).replace('\'', QStringLiteral("''")));
    for (const auto& [key, at] : readPairs(statePath, sql))
        rows[key] = std::max(rows.value(key, 0), at);
    return rows;
}

// The synced tables as (kind, SQL table, key column).
struct SyncedTable {
    QString kind;
    QString table;
    QString key;
};

QString rowsQuery(const SyncedTable& table) {
    return QStringLiteral("SELECT '%1/' || CAST(%2 AS TEXT), updated_at FROM %3")
        .arg(table.kind, table.key, table.table);
}

// The rows of a clinic file no program has open.
Rows fileRows(const QString& path, const QList<SyncedTable>& tables) {
    Rows rows;
    for (const SyncedTable& table : tables)
        for (const auto& [key, at] : readPairs(path, rowsQuery(table), Beside::nobody))
            rows.insert(key, at);
    return rows;
}

// The rows missing from the cloud or older there, one line each; empty when it holds all.
QStringList notHeld(const Rows& local, const Rows& cloud) {
    QStringList missing;
    for (auto row = local.begin(); row != local.end(); ++row)
        if (!cloud.contains(row.key()) || cloud.value(row.key()) < row.value())
            missing << row.key() + QStringLiteral(" at ") + QString::number(row.value());
    std::sort(missing.begin(), missing.end());
    return missing;
}

// Codes the local cloud "e-mailed" to the address, oldest first.
QStringList codesFor(const QString& logPath, const QString& email) {
    QFile log(logPath);
    QStringList codes;
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text))
        return codes;
    const QString prefix = QStringLiteral(" code for ") + email + QStringLiteral(": ");
    for (const QByteArray& bytes : log.readAll().split('\n')) {
        const QString line = QString::fromUtf8(bytes).trimmed();
        const qsizetype at = line.indexOf(prefix);
        if (at >= 0)
            codes << line.mid(at + prefix.size()).trimmed();
    }
    return codes;
}

// Reads a process's standard output until the pattern's first group shows; 0 when it never does.
int waitForNumber(QProcess& process, const QRegularExpression& pattern, QByteArray& seen, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(200);
        seen += process.readAllStandardOutput();
        const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(seen));
        if (match.hasMatch())
            return match.captured(1).toInt();
    }
    return 0;
}

// ---- between the program and the cloud

// A loopback relay in front of the local cloud that can keep the cloud's answer to one push
// from the program: the push reaches the cloud and is stored there, and the program waits
// for an answer that only comes once released, so that it can be killed in the middle of
// its sync pass, after the cloud took the changes and before it heard so.
class CloudRelay {
public:
    explicit CloudRelay(int cloudPort)
        : m_cloudPort(cloudPort) {
        const auto relay = [this](const httplib::Request& request, httplib::Response& response) {
            forward(request, response);
        };
        m_server.Get(".*", relay);
        m_server.Post(".*", relay);
        m_server.Put(".*", relay);
        m_server.Delete(".*", relay);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~CloudRelay() {
        release();
        m_server.stop();
        m_thread.join();
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    void holdNextPush() {
        const std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    bool pushHeld() const {
        const std::lock_guard lock(m_mutex);
        return m_held;
    }
    void release() {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    void forward(const httplib::Request& request, httplib::Response& response) {
        httplib::Client cloud("127.0.0.1", m_cloudPort);
        cloud.set_read_timeout(60);
        httplib::Headers headers;
        for (const auto& [name, value] : request.headers) {
            const QByteArray lower = QByteArray::fromStdString(name).toLower();
            if (lower != "host" && lower != "content-length" && lower != "content-type" && lower != "connection" &&
                lower != "accept-encoding" && !lower.startsWith("remote_") && !lower.startsWith("local_"))
                headers.emplace(name, value);
        }
        const std::string type = request.get_header_value("Content-Type");
        httplib::Result answer = request.method == "GET"    ? cloud.Get(request.target, headers)
                                 : request.method == "POST" ? cloud.Post(request.target, headers, request.body, type)
                                 : request.method == "PUT"  ? cloud.Put(request.target, headers, request.body, type)
                                                            : cloud.Delete(request.target, headers, request.body, type);
        if (!answer) {
            response.status = 502;
            return;
        }
        response.status = answer->status;
        response.set_content(answer->body, answer->get_header_value("Content-Type"));
        if (request.method == "POST" && request.path == "/sync") {
            std::unique_lock lock(m_mutex);
            if (m_hold) {
                m_hold = false;
                m_held = true;
                m_changed.wait(lock, [this] { return m_released; });
            }
        }
    }

    int m_cloudPort;
    int m_port = 0;
    httplib::Server m_server;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false;
    bool m_held = false;
    bool m_released = false;
};

// ---- the pharmacy tablet

struct Tablet {
    int port = 0;
    QString deviceToken;
    QString session;

    QList<QByteArray> headers() const {
        QList<QByteArray> lines{"Content-Type: application/json"};
        if (!deviceToken.isEmpty())
            lines << "x-device-token: " + deviceToken.toUtf8();
        if (!session.isEmpty())
            lines << "Authorization: Bearer " + session.toUtf8();
        return lines;
    }
    QByteArray bytes(const QByteArray& method, const QString& path, const QJsonObject& body) const {
        const QByteArray payload = body.isEmpty() && method == "GET" ? QByteArray() : QJsonDocument(body).toJson();
        return test::requestBytes(method, path.toUtf8(), headers(), payload);
    }
    // One call while this thread's event loop serves it.
    test::RawReply call(const QByteArray& method, const QString& path, const QJsonObject& body = {}) const {
        return test::exchangeAsync(port, bytes(method, path, body), 60000);
    }
};

QJsonObject objectOf(const test::RawReply& reply) {
    return QJsonDocument::fromJson(reply.body).object();
}
QJsonArray listOf(const test::RawReply& reply) {
    return QJsonDocument::fromJson(reply.body).array();
}
QByteArray told(const test::RawReply& reply) {
    return QByteArray::number(reply.status) + ' ' + reply.body.left(2000);
}

// ---- one clinic computer: its file, its composition and its window, as the program makes them

class Computer {
public:
    Computer(QString dataHome, QString cloudUrl)
        : m_dataHome(std::move(dataHome))
        , m_cloudUrl(std::move(cloudUrl)) {}
    ~Computer() { close(); }

    QString file() const { return m_dataHome + QStringLiteral("/Quorvanta/clinic.sqlite"); }
    db::ClinicDatabase& db() { return *m_db; }
    app::DoctorApp* window() const { return m_window.get(); }
    app::RootScreen* root() const { return m_window->root(); }
    app::DoctorServices& services() const { return *m_window->services(); }
    RootPage page() const { return root()->page(); }
    app::OnboardingHost* host() const { return qobject_cast<app::OnboardingHost*>(root()->current()); }
    app::Workspace* workspace() const { return qobject_cast<app::Workspace*>(root()->current()); }

    // The start order of the program, on this computer's data home, with the LAN server on
    // loopback at any free port and no mDNS.
    void open() {
        QVERIFY(QDir().mkpath(m_dataHome + QStringLiteral("/Quorvanta")));
        m_db = std::make_unique<db::ClinicDatabase>(file());
        test::waitFor(m_db->writeState(QString(db::stateKeys::kLanPort), QStringLiteral("0"), m_scheduler.now()));
        app::DoctorEnvironment environment = app::systemEnvironment(m_scheduler, m_network);
        environment.cloudUrl = m_cloudUrl;
        environment.receiptsFolder = m_dataHome + QStringLiteral("/receipts");
        environment.lanAddress = QHostAddress(QHostAddress::LocalHost);
        environment.mdns = false;
        m_services = test::waitFor(app::DoctorServices::open(*m_db, environment), kStartWait);
        test::waitFor(m_services->lanServing().serveCounter(), kStartWait);
        m_services->schedule().startSyncing();
        m_services->recordLaunch();
        app::RootOptions options;
        async::Scheduler* scheduler = &m_scheduler;
        options.signedInPage = [scheduler](app::DoctorServices& services, const db::User& user,
                                           std::function<void()> onSignOut, std::function<void()> onReopen) {
            return new app::Workspace(services, user, std::move(onSignOut), std::move(onReopen), *scheduler);
        };
        m_window = std::make_unique<app::DoctorApp>(*m_services, std::move(options));
        m_window->resize(1280, 800);
        m_window->show();
        QApplication::setActiveWindow(m_window.get());
    }

    // The window goes once no sync pass of its composition is out; then the services and
    // the file.
    void close() {
        if (!m_db)
            return;
        if (m_window) {
            app::DoctorServices& now = services();
            (void)QTest::qWaitFor([&now] { return !now.schedule().timedPassRunning(); }, 30000);
            try {
                (void)test::waitFor(now.schedule().syncNow(), 60000);
            } catch (const std::exception&) {
            }
        }
        for (int round = 0; round < 10; ++round)
            (void)test::waitFor(m_db->count(m_db->users()));
        QTest::qWait(50);
        m_window.reset();
        QTest::qWait(50);
        m_services.reset();
        test::waitFor(m_db->close(), 30000);
        m_db.reset();
    }

    template <typename T = QWidget> T* find(const QString& name) const { return findIn<T>(m_window.get(), name); }
    void type(const QString& name, const QString& text) const {
        auto* edit = find<QLineEdit>(name);
        QVERIFY2(edit != nullptr, qPrintable(name));
        edit->setFocus();
        edit->setText(text);
    }
    void click(const QString& name) const {
        QTRY_VERIFY2(find<QAbstractButton>(name) != nullptr && find<QAbstractButton>(name)->isVisible(),
                     qPrintable("no button " + name));
        QVERIFY2(find<QAbstractButton>(name)->isEnabled(), qPrintable(name + " is disabled"));
        find<QAbstractButton>(name)->click();
    }
    void signIn(const QString& username, const QString& password) const {
        QTRY_COMPARE_WITH_TIMEOUT(page(), RootPage::signIn, kStartWait);
        type(QStringLiteral("sign-in-username"), username);
        type(QStringLiteral("sign-in-password"), password);
        find<screens::SignInScreen>(QStringLiteral("sign-in-screen"))->submit();
    }
    void picture(const QString& name) const {
        QVERIFY(!test::savePicture(m_window.get(), name, QSize(1280, 800)).isEmpty());
    }

private:
    QString m_dataHome;
    QString m_cloudUrl;
    async::RealScheduler m_scheduler;
    QNetworkAccessManager m_network;
    std::unique_ptr<db::ClinicDatabase> m_db;
    std::unique_ptr<app::DoctorServices> m_services;
    std::unique_ptr<app::DoctorApp> m_window;
};

} // namespace

class WholeClinicTest : public QObject {
    Q_OBJECT

    test::TempFolder m_root;
    QString m_cloudHome;
    QString m_cloudState;
    QString m_codesLog;
    QString m_cloudUrl;
    QProcess m_cloud;
    std::unique_ptr<Computer> m_first;
    std::unique_ptr<Computer> m_second;
    std::shared_ptr<keystore::SecureClinicalKeyStore> m_keys = std::make_shared<keystore::SecureClinicalKeyStore>();
    bool m_failed = false;

    // What the steps hand on.
    QString m_tenantId;
    QList<SyncedTable> m_synced;
    Tablet m_tablet;
    QString m_pharmacist;
    QString m_pharmacistPassword;
    QString m_doctorId;
    QString m_patientId;
    QString m_tokenId;
    QString m_visitId;
    QString m_billId;

    QString firstHome() const { return m_root.file(QStringLiteral("first")); }

    // The tablet's own sign-in; the device token is issued at the first.
    void tabletSignsIn(const QString& username, const QString& password) {
        QJsonObject body{{"username", username}, {"password", password}};
        if (m_tablet.deviceToken.isEmpty()) {
            body.insert("deviceName", "Counter tablet");
            body.insert("deviceFingerprint", "fp-counter-1");
            body.insert("devicePlatform", "android");
        }
        m_tablet.session.clear();
        const test::RawReply login = m_tablet.call("POST", "/auth/login", body);
        QVERIFY2(login.status == 200, told(login).constData());
        if (m_tablet.deviceToken.isEmpty())
            m_tablet.deviceToken = objectOf(login).value("deviceToken").toString();
        m_tablet.session = objectOf(login).value("token").toString();
        QVERIFY(!m_tablet.deviceToken.isEmpty());
        QVERIFY(!m_tablet.session.isEmpty());
    }

    // Every synced row of the first computer's file, read through its own handle.
    Rows firstRows() {
        Rows rows;
        for (const SyncedTable& table : m_synced)
            for (const db::ResultRow& row : test::waitFor(m_first->db().rawSelect(rowsQuery(table))))
                rows.insert(std::get<QString>(row.values().at(0)), std::get<qint64>(row.values().at(1)));
        return rows;
    }

    // The rejoin of a computer through the onboarding screens with the code the cloud sends.
    void findTheClinicFrom(Computer& computer) {
        computer.click(QStringLiteral("welcome-already-registered"));
        QTRY_COMPARE(computer.host()->page(), HostPage::rejoin);
        const qsizetype codesBefore = codesFor(m_codesLog, kEmail).size();
        computer.type(QStringLiteral("rejoin-email"), kEmail);
        computer.click(QStringLiteral("rejoin-send-code"));
        QTRY_VERIFY_WITH_TIMEOUT(codesFor(m_codesLog, kEmail).size() > codesBefore, 30000);
        auto* rejoin = qobject_cast<screens::RejoinScreen*>(computer.host()->current());
        QVERIFY(rejoin != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(rejoin->codeSent(), 30000);
        computer.type(QStringLiteral("rejoin-code"), codesFor(m_codesLog, kEmail).last());
        computer.click(QStringLiteral("rejoin-add"));
    }

private slots:
    void initTestCase() {
        test::useTestPaths();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        ui::qvInstallTheme(*qApp);
        try {
            (void)test::waitFor(m_keys->read(QStringLiteral("probe-") + QUuid::createUuid().toString()), 30000);
        } catch (const std::exception& e) {
            QSKIP(qPrintable(QStringLiteral("the credential store does not answer here: ") + e.what()));
        }

        // The local cloud keeps its state under a data home of its own.
        m_cloudHome = m_root.file(QStringLiteral("cloud"));
        QVERIFY(QDir().mkpath(m_cloudHome));
        m_cloudState = m_cloudHome + QStringLiteral("/quorvanta-local-cloud/cloud.sqlite");
        m_codesLog = m_cloudHome + QStringLiteral("/quorvanta-local-cloud/codes.log");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_cloudHome);
        m_cloud.setProcessEnvironment(environment);
        m_cloud.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_cloud.start(kLocalCloud, {QStringLiteral("--port"), QStringLiteral("0")});
        QVERIFY(m_cloud.waitForStarted(kStartWait));
        QByteArray said;
        static const QRegularExpression listening(QStringLiteral("listening on http://127\\.0\\.0\\.1:([0-9]+)"));
        const int port = waitForNumber(m_cloud, listening, said, kStartWait);
        QVERIFY2(port > 0, said.constData());
        m_cloudUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    }

    void init() {
        if (m_failed)
            QSKIP("an earlier step failed");
    }
    void cleanup() {
        if (QTest::currentTestFailed())
            m_failed = true;
    }

    void cleanupTestCase() {
        m_second.reset();
        m_first.reset();
        if (!m_tenantId.isEmpty()) {
            try {
                test::waitFor(m_keys->forget(m_tenantId), 30000);
            } catch (const std::exception&) {
            }
        }
        if (m_cloud.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(m_cloud.processId()), SIGTERM);
            if (!m_cloud.waitForFinished(30000))
                m_cloud.kill();
        }
    }

    // 1. A new clinic from the welcome page with the code the cloud e-mailed, its first
    // account, the sign-in, and the first-run pairing screen.
    void aNewClinicIsSetUpThroughTheScreens() {
        m_first = std::make_unique<Computer>(firstHome(), m_cloudUrl);
        m_first->open();
        QCOMPARE(m_first->page(), RootPage::onboarding);
        QTRY_COMPARE_WITH_TIMEOUT(m_first->host()->page(), HostPage::welcome, 30000);
        m_first->picture(QStringLiteral("1-welcome"));

        m_first->click(QStringLiteral("welcome-new-clinic"));
        QCOMPARE(m_first->host()->page(), HostPage::newClinic);
        m_first->type(QStringLiteral("setup-clinic-name"), kClinicName);
        m_first->type(QStringLiteral("setup-email"), kEmail);
        m_first->click(QStringLiteral("setup-send-code"));
        auto* setup = qobject_cast<screens::SetupScreen*>(m_first->host()->current());
        QVERIFY(setup != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(setup->codeSent(), 30000);
        const QStringList codes = codesFor(m_codesLog, kEmail);
        QCOMPARE(codes.size(), 1);
        m_first->type(QStringLiteral("setup-code"), codes.first());
        m_first->type(QStringLiteral("setup-username"), kAdmin);
        m_first->type(QStringLiteral("setup-password"), kAdminPassword);
        m_first->type(QStringLiteral("setup-confirm"), kAdminPassword);
        m_first->picture(QStringLiteral("1-code-step"));
        m_first->click(QStringLiteral("setup-finish"));

        // The clinic reopens with its identity and its keys in the credential store.
        QTRY_COMPARE_WITH_TIMEOUT(m_first->page(), RootPage::signIn, kHashWait);
        const std::optional<db::ClinicIdentity> identity = m_first->services().identity();
        QVERIFY(identity.has_value());
        QCOMPARE(identity->name, kClinicName);
        m_tenantId = identity->tenantId;
        QVERIFY(test::waitFor(m_keys->read(m_tenantId), 30000).has_value());
        for (const sync::appliers::SyncedTable& table : sync::appliers::tablesFor(m_first->db()))
            m_synced.append({table.kind, table.table->entityName(), table.keyColumn});

        m_first->signIn(kAdmin, kAdminPassword);
        QTRY_COMPARE_WITH_TIMEOUT(m_first->page(), RootPage::pairing, kHashWait);
        const std::optional<int> port = m_first->services().lanServing().lanPort();
        QVERIFY2(port.has_value() && *port > 0, "the ready clinic serves no LAN port");
        m_tablet.port = *port;
        m_first->picture(QStringLiteral("1-pairing"));
    }

    // 2. The tablet announces itself, the doctor makes the pharmacist's login on the pairing
    // screen, and the tablet signs in with it.
    void theTabletIsPairedWithAPharmacistsLogin() {
        const test::RawReply announced =
            m_tablet.call("POST", "/pharmacy/announce",
                          {{"fingerprint", "fp-counter-1"}, {"name", "Counter tablet"}, {"platform", "android"}});
        QVERIFY2(announced.status == 200, told(announced).constData());
        QTRY_COMPARE_WITH_TIMEOUT(m_first->find<QLabel>(QStringLiteral("pair-status"))->text(),
                                  QStringLiteral("Counter tablet was found and needs a login."), 30000);
        m_first->picture(QStringLiteral("2-tablet-found"));

        m_first->click(QStringLiteral("pair-create-login"));
        QTRY_VERIFY(m_first->find<QLineEdit>(QStringLiteral("pharmacist-name")) != nullptr);
        // Typed key by key: the username is made from the name as it is typed.
        QTest::keyClicks(m_first->find<QLineEdit>(QStringLiteral("pharmacist-name")), QStringLiteral("Pooja Rao"));
        auto* username = m_first->find<QLineEdit>(QStringLiteral("pharmacist-username"));
        QVERIFY(username != nullptr);
        QTRY_VERIFY(!username->text().isEmpty());
        m_pharmacist = username->text();
        m_first->click(QStringLiteral("pharmacist-create"));
        QTRY_VERIFY_WITH_TIMEOUT(m_first->find<QLabel>(QStringLiteral("pair-passcode")) != nullptr &&
                                     m_first->find<QLabel>(QStringLiteral("pair-passcode"))->isVisible() &&
                                     !m_first->find<QLabel>(QStringLiteral("pair-passcode"))->text().isEmpty(),
                                 kHashWait);
        m_pharmacistPassword = m_first->find<QLabel>(QStringLiteral("pair-passcode"))->text();
        m_first->picture(QStringLiteral("2-login-made"));

        tabletSignsIn(m_pharmacist, m_pharmacistPassword);
        const test::RawReply me = m_tablet.call("GET", "/auth/me");
        QVERIFY2(me.status == 200, told(me).constData());
        QVERIFY2(me.body.contains("CREATE_BILLS"), me.body.constData());
        // The passcode was for the first sign-in only: the pharmacist chooses a password.
        QCOMPARE(objectOf(me).value("mustChangePassword").toBool(), true);
        const QString chosen = QStringLiteral("Counter-Pooja-7");
        const test::RawReply changed =
            m_tablet.call("POST", "/auth/password", {{"current", m_pharmacistPassword}, {"replacement", chosen}});
        QVERIFY2(changed.status == 200, told(changed).constData());
        m_pharmacistPassword = chosen;
        tabletSignsIn(m_pharmacist, m_pharmacistPassword);
        QCOMPARE(objectOf(m_tablet.call("GET", "/auth/me")).value("mustChangePassword").toBool(), false);

        m_first->click(QStringLiteral("pair-continue"));
        QTRY_COMPARE_WITH_TIMEOUT(m_first->page(), RootPage::signedIn, 30000);
        QVERIFY(m_first->workspace() != nullptr);
        m_doctorId = m_first->root()->user()->id;
    }

    // 3. The tablet registers a patient and issues a token for the doctor; the doctor's
    // dashboard shows them at once.
    void theTabletRegistersAPatientAndTheDashboardShowsTheToken() {
        const test::RawReply doctors = m_tablet.call("GET", "/doctors");
        QVERIFY2(doctors.status == 200, told(doctors).constData());
        QVERIFY2(doctors.body.contains(m_doctorId.toUtf8()), doctors.body.constData());

        const test::RawReply patient = m_tablet.call("POST", "/patients",
                                                     {{"name", kPatientName},
                                                      {"mobile", "9876543210"},
                                                      {"gender", "FEMALE"},
                                                      {"ageYears", 34},
                                                      {"consent", QJsonObject{{"noticeVersion", "1"}}}});
        QVERIFY2(patient.status == 200, told(patient).constData());
        m_patientId = objectOf(patient).value("id").toString();
        QVERIFY(!m_patientId.isEmpty());
        const test::RawReply token = m_tablet.call(
            "POST", "/tokens", {{"patientId", m_patientId}, {"doctorUserId", m_doctorId}, {"complaintText", "Fever"}});
        QVERIFY2(token.status == 200, told(token).constData());
        m_tokenId = objectOf(token).value("tokenId").toString();
        QVERIFY2(!m_tokenId.isEmpty(), token.body.constData());

        app::ConsultationHome* home = m_first->workspace()->consultationHome();
        QVERIFY(home != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(home->dashboard()->current().has_value(), 30000);
        QCOMPARE(home->dashboard()->current()->tokenId, m_tokenId);
        QCOMPARE(home->dashboard()->current()->name, kPatientName);
        m_first->picture(QStringLiteral("3-dashboard"));
    }

    // 4. The doctor opens the token, types symptoms and two medicines, leaves (the draft is
    // kept with its lines), opens it again and signs.
    void theDoctorWritesLeavesReopensAndSigns() {
        app::Workspace* workspace = m_first->workspace();
        ui::QvNavigator& navigator = m_first->window()->navigator();
        const auto consultationShown = [&navigator] {
            return navigator.topPage() != nullptr &&
                   navigator.topPage()->findChild<QPlainTextEdit*>(QStringLiteral("field-symptoms")) != nullptr;
        };
        m_first->click(QStringLiteral("call-patient"));
        QTRY_VERIFY_WITH_TIMEOUT(consultationShown(), 30000);
        auto* symptoms = m_first->find<QPlainTextEdit>(QStringLiteral("field-symptoms"));
        auto* prescription = m_first->find<QPlainTextEdit>(QStringLiteral("field-prescription"));
        symptoms->setFocus();
        symptoms->setPlainText(kSymptoms);
        prescription->setFocus();
        prescription->setPlainText(kMedicines.join('\n'));
        if (auto* amount = m_first->find<QLineEdit>(QStringLiteral("field-amount")); amount && amount->isVisible())
            amount->setText(QStringLiteral("300"));
        QTest::qWait(100);
        m_first->picture(QStringLiteral("4-consultation"));

        // Back asks first: what was typed is kept as a draft.
        navigator.requestBack();
        QTRY_VERIFY(m_first->find(QStringLiteral("leave-dialog")) != nullptr);
        m_first->click(QStringLiteral("leave-dialog-confirm"));
        QTRY_VERIFY_WITH_TIMEOUT(!consultationShown(), 30000);
        const security::TenantKeys keys = *m_first->services().keys();
        const auto record = [this, &keys] {
            return test::waitFor(services::readPatientRecord(m_first->db(), keys, m_patientId));
        };
        std::optional<services::PatientRecord> draft = record();
        QVERIFY(draft.has_value());
        QCOMPARE(draft->visits.size(), 1);
        QCOMPARE(draft->visits.first().status, QStringLiteral("DRAFT"));
        QCOMPARE(draft->visits.first().diagnosis, std::optional<QString>(kSymptoms));
        QStringList drafted;
        for (const services::PrescribedLine& line : draft->visits.first().lines)
            drafted << line.medicine;
        QCOMPARE(drafted, kMedicines);
        m_visitId = draft->visits.first().id;
        // Back in the queue, to be called again.
        QTRY_VERIFY_WITH_TIMEOUT(workspace->consultationHome() != nullptr &&
                                     workspace->consultationHome()->dashboard()->current().has_value(),
                                 30000);
        m_first->picture(QStringLiteral("4-left-with-draft"));

        m_first->click(QStringLiteral("call-patient"));
        QTRY_VERIFY_WITH_TIMEOUT(consultationShown(), 30000);
        QCOMPARE(m_first->find<QPlainTextEdit>(QStringLiteral("field-symptoms"))->toPlainText(), kSymptoms);
        const QString typed = m_first->find<QPlainTextEdit>(QStringLiteral("field-prescription"))->toPlainText();
        for (const QString& medicine : kMedicines)
            QVERIFY2(typed.contains(medicine), qPrintable(typed));
        m_first->picture(QStringLiteral("4-reopened"));
        m_first->click(QStringLiteral("sign-button"));
        QTRY_VERIFY_WITH_TIMEOUT(!consultationShown(), 60000);

        const std::optional<services::PatientRecord> signedRecord = record();
        QVERIFY(signedRecord.has_value());
        QCOMPARE(signedRecord->visits.size(), 1);
        QCOMPARE(signedRecord->visits.first().id, m_visitId);
        QCOMPARE(signedRecord->visits.first().status, QStringLiteral("SIGNED"));
        QCOMPARE(signedRecord->visits.first().lines.size(), kMedicines.size());
        QTRY_COMPARE_WITH_TIMEOUT(workspace->consultationHome()->awaitingBilling(), qint64(1), 30000);
        m_first->picture(QStringLiteral("4-signed"));
    }

    // 5. The tablet bills the visit: the bill starts from the prescription, the counter sets
    // quantities and prices, takes the payment, prints the receipt and reads the day report.
    void theTabletBillsTheVisitAndTheTotalsAgree() {
        const test::RawReply queue = m_tablet.call("GET", "/billing/queue");
        QVERIFY2(queue.status == 200, told(queue).constData());
        QJsonObject waiting;
        for (const QJsonValue entry : listOf(queue))
            if (entry.toObject().value("visitId").toString() == m_visitId)
                waiting = entry.toObject();
        QVERIFY2(!waiting.isEmpty(), queue.body.constData());
        QCOMPARE(waiting.value("patientName").toString(), kPatientName);
        QCOMPARE(waiting.value("medicineCount").toInt(), int(kMedicines.size()));

        const test::RawReply opened = m_tablet.call("POST", "/bills", {{"visitId", m_visitId}});
        QVERIFY2(opened.status == 200, told(opened).constData());
        m_billId = objectOf(opened).value("id").toString();
        const test::RawReply bill = m_tablet.call("GET", "/bills/" + m_billId);
        QVERIFY2(bill.status == 200, told(bill).constData());
        const QJsonArray items = objectOf(bill).value("items").toArray();
        QCOMPARE(items.size(), kMedicines.size());

        QJsonArray lines;
        qint64 expected = 0;
        for (qsizetype i = 0; i < items.size(); ++i) {
            const QJsonObject item = items.at(i).toObject();
            const qsizetype medicine = kMedicines.indexOf(item.value("description").toString());
            QVERIFY2(medicine >= 0, qPrintable(item.value("description").toString()));
            const auto [quantity, price] = kCharges.at(medicine);
            expected += quantity * price;
            lines.append(QJsonObject{{"description", item.value("description")},
                                     {"quantity", quantity},
                                     {"unitPricePaise", price},
                                     {"linkedPrescriptionItemId", item.value("linkedPrescriptionItemId")}});
        }
        const test::RawReply set = m_tablet.call("PUT", "/bills/" + m_billId + "/lines", {{"lines", lines}});
        QVERIFY2(set.status == 200, told(set).constData());
        QCOMPARE(objectOf(set).value("totalPaise").toInteger(), expected);

        const test::RawReply paid = m_tablet.call("POST", "/bills/" + m_billId + "/payment", {{"mode", "UPI"}});
        QVERIFY2(paid.status == 200, told(paid).constData());
        QCOMPARE(objectOf(paid).value("paymentMode").toString(), QStringLiteral("UPI"));
        QCOMPARE(objectOf(paid).value("totalPaise").toInteger(), expected);

        const test::RawReply issued = m_tablet.call("POST", "/bills/" + m_billId + "/receipt");
        QVERIFY2(issued.status == 200, told(issued).constData());
        const test::RawReply receipt = m_tablet.call("GET", "/receipts/" + objectOf(issued).value("id").toString());
        QVERIFY2(receipt.status == 200, told(receipt).constData());
        const QString text = QString::fromUtf8(receipt.body);
        for (const QString& medicine : kMedicines)
            QVERIFY2(text.contains(medicine), qPrintable(text));
        QVERIFY2(text.contains(kPatientName), qPrintable(text));
        QVERIFY2(text.contains(QLocale().toString(double(expected) / 100, 'f', 2)), qPrintable(text));

        // The day's takings are the administrator's to read, on the same tablet.
        const QString pharmacistSession = m_tablet.session;
        tabletSignsIn(kAdmin, kAdminPassword);
        const test::RawReply report = m_tablet.call("GET", "/reports/day");
        m_tablet.session = pharmacistSession;
        QVERIFY2(report.status == 200, told(report).constData());
        const QJsonObject day = objectOf(report);
        QCOMPARE(day.value("paidBills").toInteger(), 1);
        QCOMPARE(day.value("collectedPaise").toInteger(), expected);
        QCOMPARE(day.value("unpaidPaise").toInteger(), 0);

        // Billed: nothing awaits the pharmacy any more.
        QTRY_COMPARE_WITH_TIMEOUT(m_first->workspace()->consultationHome()->awaitingBilling(), qint64(0), 30000);
        m_first->picture(QStringLiteral("5-billed"));
    }

    // 6. A sync pass leaves the cloud holding every row; a second computer joins the clinic
    // with a new code, restores it, and opens the same patient, visit and prescription.
    void aSecondComputerRestoresTheClinic() {
        // A pass records what it sent in the audit log, and those rows go with the next one.
        app::DoctorServices& first = m_first->services();
        std::optional<sync::SyncReport> report;
        for (int pass = 0; pass < 4 && (!report || report->pending > 0); ++pass) {
            report = test::waitFor(first.schedule().syncNow(), 60000);
            QVERIFY(report.has_value());
            QVERIFY2(!report->error, qPrintable(report->error.value_or(QString())));
        }
        QCOMPARE(report->pending, 0);
        const Rows local = firstRows();
        QVERIFY(local.contains(QStringLiteral("patient/") + m_patientId));
        QVERIFY(local.contains(QStringLiteral("visit/") + m_visitId));
        QVERIFY(local.contains(QStringLiteral("bill/") + m_billId));
        const QStringList missing = notHeld(local, cloudRows(m_cloudState, m_tenantId));
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join('\n')));

        m_second = std::make_unique<Computer>(m_root.file(QStringLiteral("second")), m_cloudUrl);
        m_second->open();
        QTRY_COMPARE_WITH_TIMEOUT(m_second->host()->page(), HostPage::welcome, 30000);
        findTheClinicFrom(*m_second);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(m_second->host()->page(), HostPage::restoreChoice, 60000);
        // Records, not their versions: the visit was changed several times, and is one.
        for (const char* kind : {"patient", "visit", "bill"}) {
            auto* count = m_second->find<ui::QvStat>(QStringLiteral("restore-count-") + QLatin1String(kind));
            QVERIFY2(count != nullptr, kind);
            QCOMPARE(count->value(), QStringLiteral("1"));
        }
        m_second->picture(QStringLiteral("6-restore-choice"));
        m_second->click(QStringLiteral("restore-records"));
        m_second->signIn(kAdmin, kAdminPassword);
        QTRY_VERIFY_WITH_TIMEOUT(m_second->page() == RootPage::signedIn || m_second->page() == RootPage::pairing,
                                 kHashWait);
        if (m_second->page() == RootPage::pairing)
            m_second->click(QStringLiteral("pair-skip"));
        QTRY_COMPARE_WITH_TIMEOUT(m_second->page(), RootPage::signedIn, 30000);

        // The same rows, their sealed columns opened with the clinic's keys from the store.
        app::DoctorServices& second = m_second->services();
        QVERIFY(second.keys().has_value());
        const std::optional<services::PatientRecord> record =
            test::waitFor(services::readPatientRecord(m_second->db(), *second.keys(), m_patientId));
        QVERIFY(record.has_value());
        QCOMPARE(record->summary.name, kPatientName);
        QCOMPARE(record->visits.size(), 1);
        QCOMPARE(record->visits.first().id, m_visitId);
        QCOMPARE(record->visits.first().status, QStringLiteral("SIGNED"));
        QCOMPARE(record->visits.first().diagnosis, std::optional<QString>(kSymptoms));
        QStringList restored;
        for (const services::PrescribedLine& line : record->visits.first().lines)
            restored << line.medicine;
        QCOMPARE(restored, kMedicines);

        m_second->workspace()->patientActions().openHistoryOf(m_patientId);
        const auto historyRows = [this] {
            auto* table = m_second->window()->findChild<screens::HistoryTable*>();
            return table != nullptr ? table->shownRows().size() - 1 : -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(historyRows(), 1, 30000);
        QTest::qWait(100);
        m_second->picture(QStringLiteral("6-second-computer-history"));
        QScrollArea* rows = m_second->window()->findChild<screens::HistoryTable*>()->tableScroll();
        QVERIFY(rows->height() >= rows->widget()->height());
    }

    // 6b. While the first computer's workspace stays open with its follow-ups read ahead, the
    // second renames the patient and moves the visit's next-visit day; the first's next pass
    // stores both on its running connection: nothing is held back, no restart.
    void changesFromTheSecondComputerApplyWhileTheFirstRuns() {
        const std::shared_ptr<services::FollowUpKeeper> keeper = m_first->workspace()->followUpKeeper();
        QVERIFY(keeper != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(services::wholeReadsOf(*keeper) >= 1, 60000);
        const int wholeReads = services::wholeReadsOf(*keeper);

        // The visit is paid, so its consultation can no longer be amended at the desk: its
        // next-visit day is moved as one synced change of the row, as an amendment writes it.
        app::DoctorServices& second = m_second->services();
        const security::TenantKeys keys = *second.keys();
        const std::optional<services::PatientRecord> before =
            test::waitFor(services::readPatientRecord(m_second->db(), keys, m_patientId));
        QVERIFY(before.has_value());
        const QList<db::User> admins = test::waitFor(
            m_second->db().select(m_second->db().users(), db::Query(m_second->db().users().username.eq(kAdmin))));
        QCOMPARE(admins.size(), 1);
        services::AuditContext context;
        context.actorUserId = admins.first().id;
        services::PatientEdit edit;
        edit.name = kRenamedPatient;
        edit.mobile = before->summary.mobile;
        (void)test::waitFor(second.receptionPatients()->updatePatient(context, m_patientId, edit), 30000);
        const QString visitId = m_visitId;
        const qint64 at = QDateTime::currentMSecsSinceEpoch();
        test::waitFor(second.writes()->run([visitId, at](sync::SyncedTx& tx) {
            db::VisitsCompanion amended;
            amended.id = visitId;
            amended.followUpDate = kNextVisitDay;
            amended.updatedAt = at;
            tx.put(QStringLiteral("visit"), amended);
        }));
        std::optional<sync::SyncReport> sent;
        for (int pass = 0; pass < 4 && (!sent || sent->pending > 0); ++pass) {
            sent = test::waitFor(second.schedule().syncNow(), 60000);
            QVERIFY2(!sent->error, qPrintable(sent->error.value_or(QString())));
        }
        QCOMPARE(sent->pending, 0);

        app::DoctorServices& first = m_first->services();
        const std::optional<sync::SyncReport> pulled = test::waitFor(first.schedule().syncNow(), 60000);
        QVERIFY(pulled.has_value());
        QVERIFY2(!pulled->error, qPrintable(pulled->error.value_or(QString())));
        QCOMPARE(test::waitFor(first.sync()->skippedRows()), qint64(0));
        const std::optional<services::PatientRecord> after =
            test::waitFor(services::readPatientRecord(m_first->db(), *first.keys(), m_patientId));
        QVERIFY(after.has_value());
        QCOMPARE(after->summary.name, kRenamedPatient);
        QCOMPARE(after->visits.size(), 1);
        QCOMPARE(after->visits.first().followUpDate, std::optional<QString>(kNextVisitDay));

        // The follow-ups list kept since the read ahead shows both, read again only for the
        // patient whose rows changed.
        auto view = services::watchUpcoming(m_first->db(), *first.keys(), keeper);
        QList<services::UpcomingVisit> shown;
        QObject receiver;
        view->subscribe(&receiver, [&shown](const QList<services::UpcomingVisit>& list) { shown = list; }, {});
        QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 30000);
        QCOMPARE(shown.first().patientName, kRenamedPatient);
        QCOMPARE(shown.first().followUpDate, kNextVisitDay);
        QCOMPARE(services::wholeReadsOf(*keeper), wholeReads);

        m_second->close();
        m_second.reset();
    }

    // 7. The program on the first computer is killed while it syncs what the tablet keeps
    // writing; started again, it sends everything the cloud had not accepted.
    void killedDuringASyncPassItLosesNothing() {
        try {
            killAndRestart();
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }

private:
    void killAndRestart() {
        m_first->close();
        m_first.reset();

        CloudRelay relay(QUrl(m_cloudUrl).port());
        const QString runtime = m_root.file(QStringLiteral("run"));
        QVERIFY(QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), firstHome());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QV_TEST_CLOUD_URL"), relay.url());
        static const QRegularExpression portLine(QStringLiteral("LAN port: ([0-9]+)"));
        const QString file = firstHome() + QStringLiteral("/Quorvanta/clinic.sqlite");

        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The first push of this run reaches the cloud, and its answer waits.
        relay.holdNextPush();
        program.start(kUnderTest, {});
        QVERIFY(program.waitForStarted(kStartWait));
        QByteArray said;
        m_tablet.port = waitForNumber(program, portLine, said, kStartWait);
        QVERIFY2(m_tablet.port > 0, said.constData());
        tabletSignsIn(m_pharmacist, m_pharmacistPassword);

        // Registrations ask for a pass each; they go on while the held pass waits.
        // The patient's id; none when refused.
        const auto registerWalkIn = [this](int number) {
            const test::RawReply reply = m_tablet.call("POST", "/patients",
                                                       {{"name", QStringLiteral("Walk-in %1").arg(number)},
                                                        {"mobile", QStringLiteral("98000%1").arg(10000 + number)},
                                                        {"gender", "MALE"},
                                                        {"ageYears", 20 + number}});
            if (reply.status != 200)
                qWarning().noquote() << "registration refused:" << told(reply);
            return objectOf(reply).value("id").toString();
        };
        QStringList written{registerWalkIn(1)};
        QTRY_VERIFY_WITH_TIMEOUT(relay.pushHeld(), kStartWait);
        written << registerWalkIn(2) << registerWalkIn(3);
        QVERIFY(!written.contains(QString()));
        ::kill(static_cast<pid_t>(program.processId()), SIGKILL);
        QVERIFY(program.waitForFinished(30000));
        relay.release();

        // Every registration the tablet was told of is in the file; the later ones never
        // reached the cloud, and the held push's rows are still in the outbox.
        const Rows atKill = fileRows(file, m_synced);
        for (const QString& id : written)
            QVERIFY2(atKill.contains(QStringLiteral("patient/") + id), qPrintable(id));
        const QStringList unsentAtKill = notHeld(atKill, cloudRows(m_cloudState, m_tenantId));
        for (const QString& id : written.mid(1))
            QVERIFY2(unsentAtKill.filter(QStringLiteral("patient/") + id).size() == 1, qPrintable(id));
        const qint64 queued =
            readPairs(file, QStringLiteral("SELECT 'outbox', COUNT(*) FROM outbox"), Beside::nobody).first().second;
        QVERIFY(queued > 0);

        QProcess again;
        again.setProcessEnvironment(environment);
        again.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        again.start(kUnderTest, {});
        QVERIFY(again.waitForStarted(kStartWait));
        said.clear();
        m_tablet.port = waitForNumber(again, portLine, said, kStartWait);
        QVERIFY2(m_tablet.port > 0, said.constData());
        // One more registration asks for a pass at once.
        written << registerWalkIn(4);
        QVERIFY(!written.last().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(notHeld(atKill, cloudRows(m_cloudState, m_tenantId)).isEmpty(), kStartWait);
        QTRY_VERIFY_WITH_TIMEOUT(cloudRows(m_cloudState, m_tenantId).contains("patient/" + written.last()), kStartWait);
        // The pass that sent it ends before the stop, and so does the one after it that sends
        // the audit rows the first wrote on its way out: the outbox stays empty, with nothing
        // queued, for a second and a half. (Empty once is not enough: those rows come after.)
        QVERIFY2(outboxStaysEmpty(file), "the outbox never stayed empty");
        ::kill(static_cast<pid_t>(again.processId()), SIGTERM);
        QVERIFY(again.waitForFinished(kStartWait));
        QCOMPARE(again.exitStatus(), QProcess::NormalExit);

        // Nothing left behind: no change waits in the outbox, the cloud holds every row.
        QCOMPARE(
            readPairs(file, QStringLiteral("SELECT 'outbox', COUNT(*) FROM outbox"), Beside::nobody).first().second, 0);
        const QStringList missing = notHeld(fileRows(file, m_synced), cloudRows(m_cloudState, m_tenantId));
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join('\n')));
        qInfo().noquote() << unsentAtKill.size() << "rows were not in the cloud at the kill," << queued
                          << "changes queued; all sent after the restart";

        // The clinic opens again on this computer, at its sign-in.
        m_first = std::make_unique<Computer>(firstHome(), m_cloudUrl);
        m_first->open();
        QTRY_COMPARE_WITH_TIMEOUT(m_first->page(), RootPage::signIn, kStartWait);
        m_first->picture(QStringLiteral("7-reopened-after-the-kill"));
    }
};

QTEST_MAIN(WholeClinicTest)
#include "test_whole_clinic.moc"
