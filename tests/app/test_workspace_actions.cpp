// The workspace's queue, consultation and patient actions over the real services on a
// temporary clinic file, with the real consultation page driven by its object names, a
// fake clock and the stand-in cloud counting the sync passes each action asks for.

#include "app/doctor_services.h"
#include "app/patient_actions.h"
#include "app/queue_actions.h"
#include "app/workspace.h"
#include "app/workspace_dialogs.h"
#include "async/start.h"
#include "db/state_keys.h"
#include "domain/queue.h"
#include "screens/consultation_screen.h"
#include "screens/history_table.h"
#include "screens/new_patient_screen.h"
#include "screens/next_patient_dialog.h"
#include "screens/patient_search_screen.h"
#include "screens/settings_screen.h"
#include "screens/toggle_switch.h"
#include "services/consultation_service.h"
#include "services/reception/counter.h"
#include "services/settings_service.h"
#include "support/fake_cloud.h"
#include "support/in_view.h"
#include "support/pictures.h"
#include "ui/human_error.h"
#include "ui/navigator.h"
#include "ui/text_format.h"
#include "ui/theme.h"
#include "workspace_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoroFuture>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <sqlite3.h>

#include <mutex>
#include <tuple>

using namespace qv;
using domain::TokenStatus;

namespace {

const QString kDoctor = test::kDoctorId;
const QString kOtherDoctor = QStringLiteral("u-other");
const QString kPaidSentence = QStringLiteral("The pharmacy has already collected payment for this consultation, so "
                                             "the medicines and the amount can no longer be changed.");

// Console lines written while a test runs.
QStringList g_console;
QtMessageHandler g_previous = nullptr;
void keepConsole(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    g_console << text;
    if (g_previous)
        g_previous(type, context, text);
}

bool consoleHas(const QString& start) {
    for (const QString& line : g_console)
        if (line.startsWith(start))
            return true;
    return false;
}

// A payment the pharmacy takes for a visit, written by a connection of its own (as another
// writer of the file would) at the moment the test chooses.
void payFrom(const QString& path, const QString& visitId) {
    sqlite3* other = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        qFatal("the clinic file could not be opened for the payment");
    sqlite3_busy_timeout(other, 5000);
    const QByteArray sql =
        QStringLiteral("INSERT INTO bills (tenant_id, updated_at, id, visit_id, patient_id, bill_number, year, "
                       "sequence, amount_source, status, paid_at, created_at) SELECT tenant_id, 1, 'paid-bill', id, "
                       "patient_id, 'SUN-2026-0001', 2026, 1, 'DOCTOR', 'PAID', 1, 1 FROM visits WHERE id = '%1'")
            .arg(visitId)
            .toUtf8();
    char* message = nullptr;
    if (sqlite3_exec(other, sql.constData(), nullptr, nullptr, &message) != SQLITE_OK)
        qFatal("the payment could not be written: %s", message);
    sqlite3_close(other);
}

// Counts into `ended` once let through: the workspace takes the list in the same step.
QCoro::Task<services::PatientIndex> heldBuild(QFuture<void> wait, QList<services::PatientSummary> rows,
                                              std::shared_ptr<int> ended) {
    co_await wait;
    ++*ended;
    co_return services::PatientIndex::fromSummaries(rows);
}

} // namespace

// The workspace of a signed-in doctor over a ready clinic whose sync passes reach the
// stand-in cloud, with the helpers the cases share.
struct Desk {
    test::WorkspaceFixture fx;
    db::ClinicDatabase& db = fx.clinic.db;

    Desk() {
        // A token's moves happen within one tick of the fake clock, and a tie on the change
        // time goes to the cloud: a pass pulling back a move as first sent would undo the
        // next one (a token in consultation back to called). This clinic has no other
        // computer, so the cloud has nothing to send.
        fx.cloud.answer("GET", "/sync",
                        test::CloudAnswer::json(
                            QJsonObject{{"changes", QJsonArray{}}, {"head", 0}, {"cursor", 0}, {"hasMore", false}}));
        // Opened again with a device token, so that every pass reaches the stand-in cloud.
        test::waitFor(db.writeState(QString(db::stateKeys::kDeviceToken), QStringLiteral("dt-1"), 1));
        fx.services.reset();
        fx.services = test::waitFor(app::DoctorServices::open(db, fx.app.environment()));
        fx.addUser(kDoctor, test::kDoctorRoles);
        db::User other = fx.user(kOtherDoctor, test::kDoctorRoles);
        other.name = fx.clinic.seal(QStringLiteral("Dr Vikram Rao"));
        test::waitFor(db.insert(db.users(), other));
    }

    app::Workspace* workspace() { return fx.workspace; }
    void show() {
        const db::User doctor = test::waitFor(db.selectOne(db.users(), db::Query(db.users().id.eq(kDoctor))));
        fx.show(doctor);
        QTRY_VERIFY(fx.workspace->index().has_value());
        QTRY_VERIFY(!fx.workspace->doctorNames().isEmpty());
        settle();
    }

    // ---- rows
    app::DoctorServices& services() { return *fx.services; }
    services::ReceptionPatients& patients() { return *fx.services->receptionPatients(); }
    services::CounterTokens& counterTokens() { return *fx.services->counterTokens(); }
    services::ConsultationService& consultation() { return *fx.services->consultation(); }
    services::AuditContext context() { return services::AuditContext{kDoctor, std::nullopt}; }
    QString today() { return domain::sessionDateFor(fx.app.scheduler.now()); }

    QString addPatient(const QString& name, const QString& mobile) {
        services::NewPatient patient{
            .name = name, .mobile = mobile, .gender = QStringLiteral("FEMALE"), .ageYears = 30};
        const services::RegisteredPatient stored =
            test::waitFor(patients().createPatient(context(), std::move(patient), domain::ConsentMethod::reception));
        return stored.id;
    }
    services::IssuedToken issue(const QString& patientId, const QString& doctor = kDoctor,
                                std::optional<QString> complaint = std::nullopt) {
        return test::waitFor(counterTokens().issueToken(context(), doctor, patientId, today(), complaint));
    }
    void setStatus(const QString& tokenId, const QString& status) {
        // Newer than the version the stand-in cloud holds, so that no pull puts the old one back.
        test::waitFor(db.rawWrite("UPDATE tokens SET status = ?, updated_at = updated_at + 1000 WHERE id = ?",
                                  {status, tokenId}, {&db.tokens()}));
    }
    // Signs a consultation of the patient for the doctor, outside the workspace.
    QString signFor(const QString& patientId, const QString& doctor, qint64 amount = 25000) {
        const services::IssuedToken token = issue(patientId, doctor);
        const services::AuditContext asDoctor{doctor, std::nullopt};
        const services::OpenConsultation opened = test::waitFor(consultation().open(asDoctor, token.id));
        test::waitFor(consultation().sign(asDoctor, opened.visitId, amount, token.id));
        return opened.visitId;
    }
    QList<db::Token> tokens() { return test::waitFor(db.select(db.tokens())); }
    QString status(const QString& tokenId) { return fx.tokenStatus(tokenId); }
    // The token's moves as their audit rows name them.
    QStringList moves(qint64 number) {
        QStringList notes;
        for (const db::ClinicalAuditLog& row : audit())
            if (row.action == "token.status_changed" && row.entityId == "#" + QString::number(number))
                notes << row.note.value_or("");
        return notes;
    }
    QList<db::ClinicalAuditLog> audit() { return test::waitFor(db.select(db.clinicalAuditLogs())); }
    services::QueueRow row(const QString& tokenId) {
        const QList<services::QueueRow> rows = test::waitFor(services::readQueue(db, fx.clinic.keys, kDoctor, today()));
        for (const services::QueueRow& row : rows)
            if (row.tokenId == tokenId)
                return row;
        return {};
    }
    services::PatientSummary summary(const QString& patientId) {
        for (const services::PatientSummary& s : fx.workspace->index()->search("", 0).rows.toList())
            if (s.id == patientId)
                return s;
        return {};
    }

    // ---- what is on screen
    screens::ConsultationScreen* page() { return qobject_cast<screens::ConsultationScreen*>(fx.nav().topPage()); }
    template <typename T = QWidget> T* find(const QString& name) {
        const QList<T*> all = fx.window->findChildren<T*>(name);
        for (T* w : all)
            if (w->isVisible())
                return w;
        return all.isEmpty() ? nullptr : all.first();
    }
    // The widget of that name once it is up: a question asked after a database job (a draft
    // stored first, say) comes late on a busy computer. Null when it never shows.
    QWidget* shown(const QString& name) {
        const auto up = [&] {
            QWidget* w = find(name);
            return w != nullptr && w->isVisible() ? w : nullptr;
        };
        (void)QTest::qWaitFor([&] { return up() != nullptr; }, 10000);
        return up();
    }
    void click(const QString& name) {
        QTRY_VERIFY2(find<QPushButton>(name), qPrintable("no button " + name));
        find<QPushButton>(name)->click();
        settle();
    }
    // Presses the "Edit" of the awaiting-billing list's row with the mouse.
    void editAwaiting(int row) {
        QTRY_VERIFY2(find<QListView>("awaiting-list"), "no awaiting-billing list");
        QListView* list = find<QListView>("awaiting-list");
        QTRY_VERIFY(list->viewport()->width() > 0);
        list->scrollTo(list->model()->index(row, 0));
        const QRect edit = app::awaitingEditRect(*list, row);
        QVERIFY2(list->viewport()->rect().contains(edit), "no Edit in sight on the row");
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, edit.center());
        settle();
    }
    void type(const QString& field, const QString& text) {
        auto* edit = find<QPlainTextEdit>(field);
        QVERIFY2(edit, qPrintable("no field " + field));
        edit->setFocus();
        edit->setPlainText(text);
        settle();
    }
    void typeLine(const QString& field, const QString& text) {
        auto* edit = find<QLineEdit>(field);
        QVERIFY2(edit, qPrintable("no field " + field));
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
        settle();
    }
    // Calls a new patient's token and types symptoms whose autosave the database refuses
    // (until the test drops the trigger "refuse"); gives the token.
    QString consultWithARefusedAutosave() {
        const QString tokenId = issue(addPatient("Asha Rao", "9876543210")).id;
        show();
        workspace()->queueActions().start(row(tokenId));
        if (!QTest::qWaitFor([this] { return page() != nullptr; }))
            return tokenId;
        test::waitFor(db.rawStatement(
            "CREATE TRIGGER refuse BEFORE UPDATE ON visits BEGIN SELECT RAISE(ABORT, 'write refused'); END"));
        type("field-symptoms", "fever for two days");
        fx.app.scheduler.advance(screens::ConsultationScreen::kAutosaveDelayMs);
        settle();
        // The autosave's refusal is on the page before the test goes on.
        const QString refused = ui::humanError(QString("SqliteError"), "save the draft");
        (void)QTest::qWaitFor([&] { return page() != nullptr && page()->statusText() == refused; }, 10000);
        return tokenId;
    }
    void back() {
        fx.nav().requestBack();
        settle();
    }
    // Lets the pending steps run (database jobs, pages and dialogs opening). The clock moves
    // on a little, as it would: a change made now is newer than what a pass still out pulls
    // back from the stand-in cloud. Each step also waits for the jobs queued on the database
    // so far and the steps they resume, however slowly the worker runs; what else comes late
    // (a pool task, the network) a check waits for itself.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            fx.app.scheduler.advance(5);
            QTest::qWait(10);
            test::settleJobs(db, 2);
        }
    }
    int cloudPasses() { return int(fx.cloud.requestsTo("GET", "/sync").size()); }

    // The sync passes asked for since mark(): each reaches the stand-in cloud.
    struct Mark {
        int asked = 0;
        int passes = 0;
    };
    Mark mark() {
        (void)test::waitFor(fx.services->schedule().syncNow()); // no pass of the setup is still out
        settle();
        return Mark{fx.workspace->syncRequests(), cloudPasses()};
    }
    void checkSynced(const Mark& since, bool synced) {
        if (synced) {
            QTRY_VERIFY(fx.workspace->syncRequests() > since.asked);
            QTRY_VERIFY(cloudPasses() > since.passes);
        } else {
            // The action's last jobs have ended, and what they resumed with them.
            test::settleJobs(db, 4);
            QTest::qWait(50);
            QCOMPARE(fx.workspace->syncRequests(), since.asked);
        }
    }
};

// The Last visit cell of the patient's row in the Patients list, as drawn.
QString lastVisitShown(Desk& desk, const QString& patientId) {
    auto* screen = desk.find<screens::PatientSearchScreen>("patient-search-screen");
    if (screen == nullptr || !screen->isVisible())
        return QStringLiteral("(no list)");
    for (const services::PatientSummary& patient : screen->result().rows)
        if (patient.id == patientId)
            return screens::patientRowTexts(patient, desk.fx.app.scheduler.now()).lastVisit;
    return QStringLiteral("(no row)");
}

class WorkspaceActionsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Desk> d;

private slots:
    void initTestCase() {
        test::useTestPaths();
        ui::qvInstallTheme(*qApp);
        // A test closes the window: that must not end the test's event loops.
        qApp->setQuitOnLastWindowClosed(false);
        g_previous = qInstallMessageHandler(keepConsole);
    }
    void init() {
        g_console.clear();
        d = std::make_unique<Desk>();
    }
    void cleanup() { d.reset(); }

    // ---- pictures

    void pictures() {
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        const QString tokenId = d->issue(asha).id;
        d->signFor(d->addPatient("Ravi Kumar", "9876500001"), kOtherDoctor);
        d->show();
        d->workspace()->queueActions().start(d->row(tokenId));
        QTRY_VERIFY(d->page());
        d->type("field-symptoms", "fever for two days");
        d->type("field-prescription", "Paracetamol 500");
        d->back();
        QVERIFY(d->shown("leave-dialog"));
        test::savePicture(d->fx.window.get(), "leave_over_consultation_1280", QSize(1280, 800));
        d->click("leave-dialog-back");
        QVERIFY(d->page());
        d->click("cancel-no-show");
        QVERIFY(d->shown("no-show-dialog"));
        test::savePicture(d->fx.window.get(), "no_show_over_consultation_900", QSize(900, 700));
        d->click("no-show-dialog-back");
        QVERIFY(d->page());
    }

    // The question over a note past its bound, wide and at the narrowest window.
    void pictureOfLeavingWithALongNote_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1200") << QSize(1200, 728);
        QTest::newRow("560") << QSize(560, 640);
    }
    void pictureOfLeavingWithALongNote() {
        QFETCH(QSize, size);
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        const QString tokenId = d->issue(asha).id;
        d->show();
        d->fx.window->resize(size);
        d->workspace()->queueActions().start(d->row(tokenId));
        QTRY_VERIFY(d->page());
        d->type("field-symptoms", "fever for two days");
        const QString words = "Advised rest and fluids; review if the fever persists. ";
        d->type("field-notes", words.repeated(80).left(4068));
        d->back();
        QVERIFY(d->shown("leave-dialog"));
        const QString path =
            test::savePicture(d->fx.window.get(), QString("leave_long_note_%1").arg(size.width()), size);
        QVERIFY(QFileInfo::exists(path));
        for (const char* key : {"leave-dialog-back", "leave-dialog-confirm"})
            QVERIFY2(test::wholeInView(d->find(key)), qPrintable(test::cutOffBy(d->find(key))));
        d->click("leave-dialog-back");
    }

    // ---- failures

    void failures_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("phrase");     // of the snack bar; empty for none
        QTest::addColumn<bool>("databaseFault"); // the sentence of a database failure, else the phrase's
        QTest::addColumn<QString>("console");    // the phrase of the console line; empty for none
        QTest::newRow("start") << "start"
                               << "start the consultation" << false << "start the consultation";
        QTest::newRow("put back") << "return"
                                  << "put them back in the queue" << false << "";
        QTest::newRow("skip") << "skip"
                              << "skip this patient" << false << "";
        QTest::newRow("walk-in") << "walk-in"
                                 << "start the consultation" << true << "start the consultation";
        QTest::newRow("consult another") << "consult"
                                         << "open that patient" << true << "";
        QTest::newRow("edit a signed one") << "edit"
                                           << "open the consultation" << true << "open the consultation";
        QTest::newRow("no-show after the page") << "no-show"
                                                << "" << false << "cancel that consultation";
    }
    void failures() {
        QFETCH(QString, action);
        QFETCH(QString, phrase);
        QFETCH(bool, databaseFault);
        QFETCH(QString, console);
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        QString tokenId;
        if (action != "walk-in" && action != "consult")
            tokenId = d->issue(asha).id;
        services::QueueRow row;
        if (!tokenId.isEmpty())
            row = d->row(tokenId);
        auto& consultation = *d->fx.services->consultation();
        if (action == "start" || action == "skip") {
            // The dashboard still shows it waiting; meanwhile it was completed elsewhere.
            d->setStatus(tokenId, "COMPLETED");
        } else if (action == "edit") {
            const services::OpenConsultation opened = test::waitFor(consultation.open(d->context(), tokenId));
            test::waitFor(consultation.sign(d->context(), opened.visitId, 100, tokenId));
            test::waitFor(d->db.rawWrite("DELETE FROM tokens", {}, {&d->db.tokens()}));
        } else if (action == "walk-in" || action == "consult") {
            test::waitFor(d->db.rawStatement(
                "CREATE TRIGGER refuse BEFORE INSERT ON tokens BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        } else if (action == "no-show") {
            test::waitFor(d->db.rawStatement("CREATE TRIGGER refuse BEFORE UPDATE ON tokens WHEN NEW.status = "
                                             "'CANCELLED' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        }
        d->show();
        if (action == "start") {
            d->workspace()->queueActions().start(row);
        } else if (action == "return") {
            d->workspace()->queueActions().returnToQueue(row);
        } else if (action == "skip") {
            d->workspace()->queueActions().skip(row);
            QTRY_VERIFY(d->find<QWidget>("skip-dialog"));
            d->click("skip-dialog-confirm");
        } else if (action == "walk-in") {
            d->workspace()->queueActions().startWalkIn(d->summary(asha));
        } else if (action == "consult") {
            d->workspace()->queueActions().consultPatient(asha);
        } else if (action == "edit") {
            d->workspace()->queueActions().showAwaitingBilling();
            QTRY_VERIFY(d->find<QWidget>("awaiting-billing-dialog"));
            d->editAwaiting(0);
        } else if (action == "no-show") {
            d->workspace()->queueActions().start(row);
            QTRY_VERIFY(d->page());
            d->click("cancel-no-show");
            d->click("no-show-dialog-confirm");
            QTRY_VERIFY(!d->page());
        }
        d->settle();
        d->settle();
        if (phrase.isEmpty()) {
            QCOMPARE(d->fx.nav().currentSnackBar(), QString());
        } else {
            const QString expected = ui::humanError(databaseFault ? QString("SqliteError") : QString(), phrase);
            QTRY_COMPARE(d->fx.nav().currentSnackBar(), expected);
        }
        if (console.isEmpty())
            QVERIFY(!consoleHas("could not "));
        else
            QTRY_VERIFY(consoleHas("could not " + console + ": "));
        QVERIFY(!d->page());
    }

    // ---- patients

    void addAndConsult() {
        d->show();
        const int rebuilds = d->workspace()->indexRebuilds();
        d->workspace()->patientActions().addPatient(std::nullopt);
        QTRY_VERIFY(d->find<screens::NewPatientScreen>("new-patient-screen"));
        QTest::keyClicks(d->find<QLineEdit>("patient-mobile"), "9876543211");
        QTest::keyClicks(d->find<QLineEdit>("patient-name"), "Kiran Rao");
        d->click("gender-male");
        QTest::keyClicks(d->find<QLineEdit>("age-years"), "30");
        d->find<QCheckBox>("consent-tick")->click();
        d->click("add-and-consult");

        // Registered with the consent taken at reception, the index rebuilt with them in it, a
        // token for the signed-in doctor and the walk-in page open on it.
        QTRY_VERIFY(d->page());
        const QList<db::Patient> patients = test::waitFor(d->db.select(d->db.patients()));
        QCOMPARE(patients.size(), 1);
        QCOMPARE(test::waitFor(d->db.select(d->db.patientConsents())).first().method, QString("RECEPTION"));
        QVERIFY(d->workspace()->indexRebuilds() > rebuilds);
        QCOMPARE(d->summary(patients.first().id).name, QString("Kiran Rao"));
        const QList<db::Token> tokens = test::waitFor(d->db.select(d->db.tokens()));
        QCOMPARE(tokens.size(), 1);
        QCOMPARE(tokens.first().patientId, patients.first().id);
        QCOMPARE(tokens.first().status, QString("IN_CONSULT"));
        QCOMPARE(d->page()->findChild<QPushButton*>("cancel-no-show"), nullptr); // a walk-in has no no-show
    }

    void escapeClosesTheNewPatientPageFromPatientsOnly_data() {
        QTest::addColumn<bool>("fromPatients");
        QTest::newRow("from the Patients tab") << true;
        QTest::newRow("from a consultation's family card") << false;
    }
    void escapeClosesTheNewPatientPageFromPatientsOnly() {
        QFETCH(bool, fromPatients);
        d->show();
        const int rebuilds = d->workspace()->indexRebuilds();
        if (fromPatients)
            d->workspace()->patientActions().addPatient(QString("98765"));
        else
            d->workspace()->patientActions().addPatientFromConsultation("9876543210");
        QTRY_VERIFY(d->find<screens::NewPatientScreen>("new-patient-screen"));
        auto* page = d->find<screens::NewPatientScreen>("new-patient-screen");
        QTest::keyClick(page->findChild<QLineEdit*>("patient-mobile"), Qt::Key_Escape);
        d->settle();
        QTRY_COMPARE(d->fx.nav().topPage() == page, !fromPatients);
        if (fromPatients) {
            // Closed without saving: nothing rebuilt, nothing opened.
            QTRY_COMPARE(d->fx.nav().depth(), 0);
            QCOMPARE(d->workspace()->indexRebuilds(), rebuilds);
        }
    }

    void removingAPatientWithRecordsIsRefused() {
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        d->issue(asha);
        d->show();
        const int rebuilds = d->workspace()->indexRebuilds();
        const Desk::Mark since = d->mark();
        const std::optional<QString> refused = test::waitFor(d->workspace()->patientActions().removePatient(asha));
        QCOMPARE(refused, std::optional<QString>("This patient has tokens or consultations on record and cannot be "
                                                 "removed. Their history names them."));
        QCOMPARE(d->workspace()->indexRebuilds(), rebuilds);
        QCOMPARE(d->summary(asha).id, asha);
        d->checkSynced(since, false);

        // Without records it goes, and the index follows at once.
        const QString ravi = d->addPatient("Ravi Kumar", "9876500001");
        test::waitFor(d->workspace()->patientActions().rebuildIndex());
        QCOMPARE(test::waitFor(d->workspace()->patientActions().removePatient(ravi)), std::nullopt);
        QCOMPARE(d->summary(ravi).id, QString());
    }

    void aFailingWithdrawalShowsTheSnackBar() {
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        d->show();
        test::waitFor(d->db.rawStatement("CREATE TRIGGER refuse BEFORE UPDATE ON patient_consents "
                                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        d->workspace()->patientActions().withdrawConsent(d->summary(asha));
        QTRY_VERIFY(d->find<QWidget>("withdraw-dialog"));
        d->click("withdraw-dialog-confirm");
        QTRY_COMPARE(d->fx.nav().currentSnackBar(),
                     ui::humanError(QString("SqliteError: refused"), "withdraw the consent"));
    }

    void othersOnNumber_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("+91 with spaces") << "+91 98765 43210" << QStringList{"Asha Rao", "Ravi Rao"};
        QTest::newRow("leading 0") << "09876543210" << QStringList{"Asha Rao", "Ravi Rao"};
        QTest::newRow("dashes") << "98765-43210" << QStringList{"Asha Rao", "Ravi Rao"};
        QTest::newRow("nine digits") << "987654321" << QStringList{};
        QTest::newRow("another number") << "9876500009" << QStringList{};
    }
    void othersOnNumber() {
        QFETCH(QString, typed);
        QFETCH(QStringList, found);
        d->addPatient("Asha Rao", "9876543210");
        d->addPatient("Ravi Rao", "+91 98765 43210");
        d->addPatient("Meena Iyer", "9876500001");
        d->show();
        QStringList names;
        for (const services::PatientSummary& s : d->workspace()->patientActions().othersOnNumber(typed))
            names << s.name;
        names.sort();
        QCOMPARE(names, found);
    }

    void theHistoryPageFollowsAnEditMadeElsewhere() {
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        d->show();
        d->workspace()->patientActions().openHistoryOf(asha);
        QTRY_VERIFY(d->find<screens::HistoryFullScreen>("history-page"));
        auto* page = d->find<screens::HistoryFullScreen>("history-page");
        QTRY_VERIFY(page->title().contains("Asha Rao"));
        test::waitFor(d->patients().updatePatient(
            d->context(), asha, services::PatientEdit{.name = "Asha Menon", .mobile = "9876543210", .ageYears = 31}));
        QTRY_VERIFY(page->title().contains("Asha Menon"));
    }

    void anOlderBuildEndingLastKeepsTheNewerIndex() {
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        int builds = 0;
        auto ended = std::make_shared<int>(0);
        d->fx.indexBuilder = [&builds, gate, ended](db::ClinicDatabase&, security::TenantKeys) {
            ++builds;
            // The second build (the older of the two started below) is held back.
            const QString name = builds == 1   ? QStringLiteral("First")
                                 : builds == 2 ? QStringLiteral("Older")
                                               : QStringLiteral("Newer");
            services::PatientSummary summary;
            summary.id = name;
            summary.name = name;
            QFuture<void> wait = builds == 2 ? gate->future() : QtFuture::makeReadyFuture();
            return heldBuild(wait, {summary}, ended);
        };
        d->show();
        async::start(d->workspace()->patientActions().rebuildIndex());
        async::start(d->workspace()->patientActions().rebuildIndex());
        QTRY_COMPARE(d->workspace()->index()->search("", 0).rows.toList().first().name, QString("Newer"));
        gate->finish();
        // The older build has ended and the workspace has seen its list.
        QTRY_COMPARE(*ended, 3);
        d->settle();
        QCOMPARE(d->workspace()->index()->search("", 0).rows.toList().first().name, QString("Newer"));
        QCOMPARE(builds, 3);
    }

    // ---- signing

    void signing_data() {
        QTest::addColumn<bool>("walkIn");
        QTest::addColumn<bool>("othersWaiting");
        QTest::addColumn<QString>("symptoms");
        QTest::addColumn<bool>("offered");
        QTest::newRow("from the queue, others waiting") << false << true << "fever" << true;
        QTest::newRow("from the queue, none waiting") << false << false << "fever" << false;
        QTest::newRow("a walk-in") << true << true << "fever" << false;
        QTest::newRow("blank symptoms") << false << true << "   " << false;
    }
    void signing() {
        QFETCH(bool, walkIn);
        QFETCH(bool, othersWaiting);
        QFETCH(QString, symptoms);
        QFETCH(bool, offered);
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        QString first;
        if (!walkIn)
            first = d->issue(asha).id;
        QString third;
        if (othersWaiting) {
            // Numbers 2 and 3 wait; 3 is issued first to another patient so that the lowest
            // number, not the oldest token, is offered.
            const QString ravi = d->addPatient("Ravi Kumar", "9876500001");
            const QString meena = d->addPatient("Meena Iyer", "9876500002");
            d->issue(ravi);
            third = d->issue(meena).id;
        }
        d->show();
        if (walkIn)
            d->workspace()->queueActions().startWalkIn(d->summary(asha));
        else
            d->workspace()->queueActions().start(d->row(first));
        QTRY_VERIFY(d->page());
        screens::ConsultationScreen* page = d->page();
        d->type("field-symptoms", symptoms);
        d->type("field-prescription", "Paracetamol 500");
        d->typeLine("field-amount", "300");
        const Desk::Mark since = d->mark();
        d->click("sign-button");

        const QList<db::Visit> visits = test::waitFor(d->db.select(d->db.visits()));
        QCOMPARE(visits.size(), 1);
        if (symptoms.trimmed().isEmpty()) {
            QCOMPARE(page->errorText(), std::optional<QString>("Write the symptoms before signing."));
            QCOMPARE(visits.first().status, QString("DRAFT"));
            QVERIFY(d->page() == page);
            return;
        }
        QTRY_COMPARE(test::waitFor(d->db.select(d->db.visits())).first().status, QString("SIGNED"));
        // The lines went with the signature.
        const QList<db::PrescriptionItem> items = test::waitFor(d->db.select(d->db.prescriptionItems()));
        QCOMPARE(items.size(), 1);
        d->checkSynced(since, true);
        QTRY_VERIFY(!d->page() || d->page() != page);
        d->settle();
        if (offered)
            QTRY_VERIFY(d->fx.nav().findChild<screens::NextPatientDialog*>());
        auto* offer = d->fx.nav().findChild<screens::NextPatientDialog*>();
        QCOMPARE(offer != nullptr, offered);
        if (!offer)
            return;
        QVERIFY(offer->countdownText().size() > 0);
        offer->answer(true);
        QTRY_VERIFY(d->page());
        QCOMPARE(d->page()->findChild<QWidget*>() != nullptr, true);
        // Number 2 is the lowest waiting: its token is called and its page opened.
        const QList<db::Token> tokens = test::waitFor(d->db.select(d->db.tokens()));
        for (const db::Token& token : tokens) {
            if (token.number == 2)
                QTRY_COMPARE(d->status(token.id), QString("CALLED"));
            if (token.id == third)
                QCOMPARE(d->status(token.id), QString("WAITING"));
        }
    }

    // ---- who acts: every audited action of the workspace names the signed-in account, and
    // only it. The set-up's own rows are left out.
    void everyAuditedActionNamesTheSignedInAccount_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("recorded");
        QTest::newRow("opening a token from the queue")
            << "open" << QStringList{"visit.opened", "token.status_changed"};
        QTest::newRow("signing the consultation") << "sign" << QStringList{"visit.opened", "visit.signed"};
        QTest::newRow("moving the billing switch on the Settings tab") << "billing" << QStringList{"settings.changed"};
    }
    void everyAuditedActionNamesTheSignedInAccount() {
        QFETCH(QString, action);
        QFETCH(QStringList, recorded);
        // An administrator as well, so that the Settings tab offers the billing switch.
        test::waitFor(d->db.rawWrite("UPDATE users SET roles = ? WHERE id = ?",
                                     {QStringLiteral(R"(["SUPER_ADMIN","DOCTOR"])"), kDoctor}, {&d->db.users()}));
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        const QString tokenId = d->issue(asha).id;
        QSet<QString> before;
        for (const db::ClinicalAuditLog& row : d->audit())
            before.insert(row.id);
        d->show();

        if (action == "open" || action == "sign") {
            d->workspace()->queueActions().start(d->row(tokenId));
            QTRY_VERIFY(d->page());
        }
        if (action == "sign") {
            d->type("field-symptoms", "fever");
            d->type("field-prescription", "Paracetamol 500");
            d->typeLine("field-amount", "300");
            d->click("sign-button");
            QTRY_COMPARE(test::waitFor(d->db.select(d->db.visits())).first().status, QString("SIGNED"));
            // The signature's revision names the same account.
            const QList<db::VisitRevision> revisions = test::waitFor(d->db.select(d->db.visitRevisions()));
            QCOMPARE(revisions.size(), 1);
            QCOMPARE(revisions.first().editedByUserId, std::optional<QString>(kDoctor));
        }
        if (action == "billing") {
            d->workspace()->goToTab(app::Workspace::settingsTab);
            d->settle();
            QTRY_VERIFY(d->fx.window->findChild<screens::SettingsScreen*>());
            auto* settings = d->fx.window->findChild<screens::SettingsScreen*>();
            QTRY_VERIFY(settings->loaded());
            QTRY_VERIFY(d->find<screens::ToggleSwitch>("billing-switch"));
            auto* billing = d->find<screens::ToggleSwitch>("billing-switch");
            billing->click();
        }

        QList<db::ClinicalAuditLog> rows;
        QTRY_VERIFY([&] {
            rows.clear();
            QSet<QString> actions;
            for (const db::ClinicalAuditLog& row : d->audit()) {
                // The sync's own rows ("sync.uploaded") are this computer's: nobody acts in them.
                if (before.contains(row.id) || row.action.startsWith(QStringLiteral("sync.")))
                    continue;
                rows << row;
                actions.insert(row.action);
            }
            for (const QString& name : recorded)
                if (!actions.contains(name))
                    return false;
            return true;
        }());
        for (const db::ClinicalAuditLog& row : rows)
            QVERIFY2(row.actorUserId == std::optional<QString>(kDoctor),
                     qPrintable(row.action + " names " + row.actorUserId.value_or("nobody")));
    }

    // A signature shows on the Patients tab without another patient being saved: the
    // patient's Last visit becomes that day once the tab opens again, and the list kept
    // behind the consultation follows too.
    void aSignatureIsThePatientsLastVisit() {
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        const QString token = d->issue(asha).id;
        d->show();
        d->workspace()->goToTab(app::Workspace::patientsTab);
        d->settle();
        QTRY_COMPARE(lastVisitShown(*d, asha), QString("Never"));

        d->workspace()->goToTab(app::Workspace::consultationTab);
        d->workspace()->queueActions().start(d->row(token));
        QTRY_VERIFY(d->page());
        d->type("field-symptoms", "fever");
        d->type("field-prescription", "Paracetamol 500");
        d->typeLine("field-amount", "300");
        d->click("sign-button");
        QTRY_COMPARE(test::waitFor(d->db.select(d->db.visits())).first().status, QString("SIGNED"));
        const qint64 signedAt = *test::waitFor(d->db.select(d->db.visits())).first().signedAt;
        // The list behind the page follows the signature once the notices settle.
        d->fx.app.scheduler.advance(app::Workspace::kIndexDebounceMs);
        QTRY_COMPARE(d->summary(asha).lastVisitAt, std::optional<qint64>(signedAt));

        d->workspace()->goToTab(app::Workspace::patientsTab);
        d->settle();
        QTRY_COMPARE(lastVisitShown(*d, asha), ui::qvShortDay(signedAt));
        // "Seen this month" reads the same day.
        QCOMPARE(d->fx.workspace->index()->search("", signedAt, services::PatientFilter::seenThisMonth).rows.size(), 1);
    }

    // ---- awaiting billing

    void awaitingBilling() {
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        const QString ravi = d->addPatient("Ravi Kumar", "9876500001");
        auto& consultation = *d->fx.services->consultation();
        const auto signFor = [&](const QString& patient, const QString& doctor) {
            const services::IssuedToken token = d->issue(patient, doctor);
            const services::OpenConsultation opened =
                test::waitFor(consultation.open(services::AuditContext{doctor, std::nullopt}, token.id));
            test::waitFor(
                consultation.sign(services::AuditContext{doctor, std::nullopt}, opened.visitId, 25000, token.id));
            return opened.visitId;
        };
        const QString mine = signFor(asha, kDoctor);
        signFor(ravi, kOtherDoctor);
        d->show();
        d->workspace()->queueActions().showAwaitingBilling();
        QTRY_VERIFY(d->find<QWidget>("awaiting-billing-dialog"));
        QWidget* dialog = d->find<QWidget>("awaiting-billing-dialog");
        auto* list = dialog->findChild<QListView*>("awaiting-list");
        QVERIFY(list);
        QStringList lines;
        for (int row = 0; row < list->model()->rowCount(); ++row)
            lines << list->model()->index(row, 0).data(app::kAwaitingLineRole).toString();
        QCOMPARE(lines, (QStringList{"Token 1 · " + d->summary(asha).patientCode + " · ₹250.00",
                                     "Token 1 · " + d->summary(ravi).patientCode + " · ₹250.00 · Dr Vikram Rao"}));
        QTRY_VERIFY(list->viewport()->width() > 0);
        QVERIFY(!app::awaitingEditRect(*list, 0).isEmpty());
        QVERIFY(app::awaitingEditRect(*list, 1).isEmpty());

        // "Edit" opens the amendment: the page of the signed visit, whose signing amends.
        d->editAwaiting(0);
        QTRY_VERIFY(d->page());
        d->type("field-symptoms", "fever");
        d->type("field-prescription", "Cetirizine 10");
        d->typeLine("field-amount", "400");
        const Desk::Mark since = d->mark();
        d->click("sign-button");
        QTRY_VERIFY(!d->page());
        d->checkSynced(since, true);
        // The amended lines went with the amendment.
        const QList<db::PrescriptionItem> items = test::waitFor(d->db.select(d->db.prescriptionItems()));
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first().visitId, mine);
        const db::Visit visit = test::waitFor(d->db.selectOne(d->db.visits(), db::Query(d->db.visits().id.eq(mine))));
        QCOMPARE(visit.suggestedAmountPaise, std::optional<qint64>(40000));
        const QList<db::VisitRevision> revisions = test::waitFor(d->db.select(d->db.visitRevisions()));
        QStringList actions;
        for (const db::VisitRevision& revision : revisions)
            if (revision.visitId == mine)
                actions << revision.action;
        QCOMPARE(actions, (QStringList{"SIGNED", "AMENDED"}));
    }

    // ---- the queue

    void queueFlow_data() {
        QTest::addColumn<QString>("start"); // the token's status; "none" for a walk-in without one
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("synced");
        QTest::addColumn<QStringList>("moves");
        QTest::newRow("open waiting") << "WAITING"
                                      << "open"
                                      << "CALLED" << true << QStringList{"WAITING → CALLED"};
        QTest::newRow("leave") << "WAITING"
                               << "leave"
                               << "WAITING" << true
                               << QStringList{"WAITING → CALLED", "CALLED → IN_CONSULT", "IN_CONSULT → WAITING"};
        QTest::newRow("resume consultation") << "IN_CONSULT"
                                             << "open"
                                             << "IN_CONSULT" << true << QStringList{};
        QTest::newRow("no-show") << "WAITING"
                                 << "no-show"
                                 << "CANCELLED" << true
                                 << QStringList{"WAITING → CALLED", "CALLED → WAITING", "WAITING → CANCELLED"};
        QTest::newRow("back while amending") << "COMPLETED"
                                             << "amend-back"
                                             << "COMPLETED" << false << QStringList{};
        QTest::newRow("untouched walk-in left")
            << "none"
            << "walk-in-leave"
            << "gone" << true
            << QStringList{"WAITING → CALLED", "CALLED → IN_CONSULT", "IN_CONSULT → WAITING", "WAITING → CANCELLED"};
        QTest::newRow("walk-in with a draft left")
            << "none"
            << "walk-in-draft-leave"
            << "WAITING" << true << QStringList{"WAITING → CALLED", "CALLED → IN_CONSULT", "IN_CONSULT → WAITING"};
        QTest::newRow("walk-in of a called token") << "CALLED"
                                                   << "walk-in"
                                                   << "IN_CONSULT" << false << QStringList{"CALLED → IN_CONSULT"};
        QTest::newRow("walk-in of a token in consultation") << "IN_CONSULT"
                                                            << "walk-in"
                                                            << "IN_CONSULT" << false << QStringList{};
    }
    void queueFlow() {
        QFETCH(QString, start);
        QFETCH(QString, action);
        QFETCH(QString, end);
        QFETCH(bool, synced);
        QFETCH(QStringList, moves);
        const QString patient = d->addPatient("Asha Rao", "9876543210");
        QString tokenId;
        if (start != "none") {
            tokenId = d->issue(patient).id;
            if (start == "COMPLETED") {
                d->setStatus(tokenId, "IN_CONSULT");
                auto& consultation = *d->fx.services->consultation();
                const services::OpenConsultation opened = test::waitFor(consultation.open(d->context(), tokenId));
                test::waitFor(consultation.sign(d->context(), opened.visitId, 500, tokenId));
            } else if (start != "WAITING") {
                d->setStatus(tokenId, start);
            }
        }
        d->show();
        const Desk::Mark since = d->mark();
        const QStringList movesAtStart = tokenId.isEmpty() ? QStringList() : d->moves(1);

        if (action.startsWith("walk-in")) {
            d->workspace()->queueActions().startWalkIn(d->summary(patient));
        } else if (action == "amend-back") {
            d->workspace()->queueActions().showAwaitingBilling();
            d->settle();
            d->editAwaiting(0);
        } else {
            d->workspace()->queueActions().start(d->row(tokenId));
        }
        d->settle();
        QTRY_VERIFY(d->page());
        if (action == "leave" || action == "walk-in-draft-leave") {
            d->type("field-symptoms", "fever for two days");
            d->type("field-prescription", "Paracetamol 500");
        }
        if (action.endsWith("leave")) {
            d->back();
            QVERIFY(d->shown("leave-dialog"));
            d->click("leave-dialog-confirm");
        } else if (action == "no-show") {
            d->click("cancel-no-show");
            d->click("no-show-dialog-confirm");
        } else if (action == "amend-back") {
            d->back();
            QTRY_VERIFY(!d->page());
            QVERIFY(!d->find<QWidget>("leave-dialog")); // no question while amending
        }
        const bool stays = action == "open" || action == "walk-in";
        if (stays)
            QVERIFY(d->page());
        else
            QTRY_VERIFY(!d->page());

        // The walk-in's token is the one issued today for the patient.
        const QList<db::Token> tokens = test::waitFor(d->db.select(d->db.tokens()));
        QCOMPARE(tokens.size(), 1);
        QTRY_COMPARE(d->status(tokens.first().id), end);
        QTRY_COMPARE(d->moves(tokens.first().number).mid(movesAtStart.size()), moves);
        d->checkSynced(since, synced);

        if (action == "leave") {
            // Reopening shows what was typed, the prescription included.
            d->workspace()->queueActions().start(d->row(tokens.first().id));
            QTRY_VERIFY(d->page());
            QTRY_COMPARE(d->find<QPlainTextEdit>("field-symptoms")->toPlainText(), QString("fever for two days"));
            QTRY_VERIFY(d->find<QPlainTextEdit>("field-prescription")->toPlainText().contains("Paracetamol 500"));
        }
    }

    // ---- opening a patient outside the queue, and leaving

    // A patient opened from Patients or the family card keeps a token reception issued (or
    // the queue called): leaving gives it back to the queue. Only a token the opening itself
    // issued is taken back, and only when nothing was written.
    void leavingAPatientOpenedOutsideTheQueue_data() {
        QTest::addColumn<QString>("start"); // "reception", "reception-said", "called", "none", "new"
        QTest::addColumn<QString>("entry"); // "patients", "family", "add"
        QTest::addColumn<bool>("draft");
        QTest::addColumn<QString>("end"); // the token's status after leaving; "gone" when taken back
        const QList<std::tuple<const char*, const char*, const char*>> starts{
            {"reception token without a complaint", "reception", "patients"},
            {"reception token with a complaint", "reception-said", "family"},
            {"token already called", "called", "patients"},
            {"patient without a token", "none", "family"},
            {"new patient", "new", "add"},
        };
        for (const auto& [name, start, entry] : starts) {
            const bool issuedHere = QByteArray(start) == "none" || QByteArray(start) == "new";
            QTest::addRow("%s, left untouched", name) << start << entry << false << (issuedHere ? "gone" : "WAITING");
            QTest::addRow("%s, left with a draft", name) << start << entry << true << "WAITING";
        }
    }
    void leavingAPatientOpenedOutsideTheQueue() {
        QFETCH(QString, start);
        QFETCH(QString, entry);
        QFETCH(bool, draft);
        QFETCH(QString, end);
        QString patient;
        QString reception; // the token issued before the doctor opened the patient
        if (start != "new")
            patient = d->addPatient("Asha Rao", "9876543210");
        if (start.startsWith("reception") || start == "called") {
            const std::optional<QString> said =
                start == "reception-said" ? std::optional<QString>("fever") : std::nullopt;
            reception = d->issue(patient, kDoctor, said).id;
            if (start == "called")
                d->setStatus(reception, "CALLED");
        }
        d->show();
        if (entry == "patients") {
            d->workspace()->queueActions().startWalkIn(d->summary(patient));
        } else if (entry == "family") {
            d->workspace()->queueActions().consultPatient(patient);
        } else {
            d->workspace()->patientActions().addPatient(std::nullopt);
            QTRY_VERIFY(d->find<screens::NewPatientScreen>("new-patient-screen"));
            QTest::keyClicks(d->find<QLineEdit>("patient-mobile"), "9876543211");
            QTest::keyClicks(d->find<QLineEdit>("patient-name"), "Kiran Rao");
            d->click("gender-male");
            QTest::keyClicks(d->find<QLineEdit>("age-years"), "30");
            d->find<QCheckBox>("consent-tick")->click();
            d->click("add-and-consult");
        }
        QTRY_VERIFY(d->page());
        QList<db::Token> tokens = d->tokens();
        QCOMPARE(tokens.size(), 1); // never a second token for the same patient's day
        const QString tokenId = tokens.first().id;
        if (!reception.isEmpty())
            QCOMPARE(tokenId, reception);
        QTRY_COMPARE(d->status(tokenId), QString("IN_CONSULT"));
        if (draft) {
            d->type("field-symptoms", "fever for two days");
            d->fx.app.scheduler.advance(screens::ConsultationScreen::kAutosaveDelayMs);
            d->settle();
        }
        d->back();
        QWidget* dialog = d->shown("leave-dialog");
        QVERIFY(dialog);
        QStringList texts;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            texts << label->text();
        const bool issuedHere = reception.isEmpty();
        // A walk-in with a draft keeps it and goes back to the queue: the question says so.
        QCOMPARE(texts.join(' ').contains("Nothing is kept"), issuedHere && !draft);
        QCOMPARE(texts.join(' ').contains("saved as a draft"), !issuedHere || draft);
        d->click("leave-dialog-confirm");
        QTRY_VERIFY(!d->page());
        QTRY_COMPARE(d->status(tokenId), end);
        QCOMPARE(d->tokens().size(), 1);
        if (!reception.isEmpty()) {
            // The reception's token was never cancelled on the way.
            for (const QString& move : d->moves(tokens.first().number))
                QVERIFY2(!move.endsWith("CANCELLED"), qPrintable(move));
        }
        if (draft) {
            const QList<db::Visit> visits = test::waitFor(d->db.select(d->db.visits()));
            QCOMPARE(visits.size(), 1);
            QCOMPARE(security::openField(d->fx.clinic.keys, visits.first().diagnosis),
                     std::optional<QString>("fever for two days"));
            QVERIFY(!visits.first().deletedAt);
        }
    }

    // A draft whose store failed is stored by leaving, or the page stays with the sentence.
    void leavingAfterAFailedAutosave() {
        const QString tokenId = d->consultWithARefusedAutosave();
        QVERIFY(d->page());
        const QString sentence = ui::humanError(QString("SqliteError"), "save the draft");
        QTRY_COMPARE(d->page()->statusText(), sentence);
        QVERIFY(d->page()->draftPending());

        // Leaving tries again; failing again, the page stays open with what was typed.
        d->back();
        d->click("leave-dialog-confirm");
        d->settle();
        QTRY_COMPARE(d->fx.nav().currentSnackBar(), sentence);
        QVERIFY(d->page());
        QCOMPARE(d->find<QPlainTextEdit>("field-symptoms")->toPlainText(), QString("fever for two days"));
        QCOMPARE(d->page()->statusText(), sentence);
        QCOMPARE(d->status(tokenId), QString("IN_CONSULT"));

        // Once it can be stored, leaving stores it and gives the token back.
        test::waitFor(d->db.rawStatement("DROP TRIGGER refuse"));
        d->back();
        d->click("leave-dialog-confirm");
        QTRY_VERIFY(!d->page());
        QTRY_COMPARE(d->status(tokenId), QString("WAITING"));
        const QList<db::Visit> visits = test::waitFor(d->db.select(d->db.visits()));
        QCOMPARE(security::openField(d->fx.clinic.keys, visits.first().diagnosis),
                 std::optional<QString>("fever for two days"));
    }

    // Closing the window, signing out or a rail tab with a draft that cannot be stored asks
    // first: what was typed goes only when the doctor says so, and staying keeps it all on
    // the screen.
    void closingAfterAFailedAutosave_data() {
        QTest::addColumn<QString>("going"); // "close", "sign-out", "tab"
        QTest::addColumn<bool>("stay");
        for (const char* going : {"close", "sign-out", "tab"})
            for (const bool stay : {true, false})
                QTest::addRow("%s, %s", going, stay ? "stay" : "without it") << QString(going) << stay;
    }
    void closingAfterAFailedAutosave() {
        QFETCH(QString, going);
        QFETCH(bool, stay);
        const QString tokenId = d->consultWithARefusedAutosave();
        QVERIFY(d->page());
        QVERIFY(d->page()->draftPending());

        const auto goAway = [&] {
            if (going == "close") {
                d->fx.window->close();
            } else if (going == "sign-out") {
                d->workspace()->confirmSignOut();
                d->click("sign-out-confirm");
            } else {
                d->workspace()->goToTab(app::Workspace::patientsTab);
            }
            d->settle();
        };
        goAway();
        QWidget* dialog = d->shown("unsaved-draft-dialog");
        QVERIFY(dialog);
        QVERIFY(d->fx.window->isVisible());
        QCOMPARE(d->fx.signOuts, 0);
        QStringList texts;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            texts << label->text();
        QVERIFY2(texts.join(' ').contains("what was typed since it was last saved is lost"),
                 qPrintable(texts.join(" | ")));
        QVERIFY(!texts.join(' ').contains("Nothing has been lost"));
        for (const char* key : {"unsaved-draft-dialog-back", "unsaved-draft-dialog-confirm"})
            QVERIFY2(test::wholeInView(d->find(key)), qPrintable(test::cutOffBy(d->find(key))));
        if (going == "close" && stay)
            test::savePicture(d->fx.window.get(), "unsaved_draft_close", d->fx.window->size());
        d->click(stay ? "unsaved-draft-dialog-back" : "unsaved-draft-dialog-confirm");
        d->settle();

        QTRY_COMPARE(d->fx.window->isVisible(), stay || going != "close");
        QTRY_COMPARE(d->fx.signOuts, !stay && going == "sign-out" ? 1 : 0);
        if (going == "tab")
            QTRY_COMPARE(d->workspace()->tab(), stay ? 0 : int(app::Workspace::patientsTab));
        QCOMPARE(d->status(tokenId), QString("IN_CONSULT"));
        if (!stay)
            return;
        QVERIFY(d->page());
        QCOMPARE(d->find<QPlainTextEdit>("field-symptoms")->toPlainText(), QString("fever for two days"));

        // Once it can be stored, going away stores it without a question.
        test::waitFor(d->db.rawStatement("DROP TRIGGER refuse"));
        goAway();
        QTRY_COMPARE(d->fx.window->isVisible(), going != "close");
        QTRY_COMPARE(d->fx.signOuts, going == "sign-out" ? 1 : 0);
        if (going == "tab")
            QTRY_COMPARE(d->workspace()->tab(), int(app::Workspace::patientsTab));
        QVERIFY(!d->find<QWidget>("unsaved-draft-dialog") || !d->find<QWidget>("unsaved-draft-dialog")->isVisible());
        const QList<db::Visit> visits = test::waitFor(d->db.select(d->db.visits()));
        QCOMPARE(security::openField(d->fx.clinic.keys, visits.first().diagnosis),
                 std::optional<QString>("fever for two days"));
    }

    // ---- a text that cannot be kept

    // However a consultation was opened, and whichever text is past its bound, going away
    // from it (its way back, closing the window, signing out) first names that text and how
    // far over it is; "Leave without it" goes as that way goes, storing everything else typed,
    // and "Stay and shorten" keeps everything open with the cursor in that text.
    void aTextThatCannotBeKept_data() {
        QTest::addColumn<QString>("path");  // "walk-in" (opened from the record), "called", "resumed"
        QTest::addColumn<QString>("field"); // "notes", "symptoms", "prescription"
        QTest::addColumn<QString>("going"); // "leave", "close", "sign-out", "tab" (the rail's, over the page)
        QTest::addColumn<bool>("stay");
        for (const char* path : {"walk-in", "called", "resumed"})
            for (const char* field : {"notes", "symptoms", "prescription"})
                for (const char* going : {"leave", "close", "sign-out", "tab"})
                    for (const bool stay : {false, true}) {
                        // The question of the window, the session and the rail is the same
                        // whatever the field: staying, and the rail, once each way in is enough.
                        const bool leaving = QByteArray(going) == "leave";
                        if ((stay || QByteArray(going) == "tab") && !leaving && QByteArray(field) != "notes")
                            continue;
                        QTest::addRow("%s, %s, %s, %s", path, field, going, stay ? "stay" : "without it")
                            << path << field << going << stay;
                    }
    }
    void aTextThatCannotBeKept() {
        QFETCH(QString, path);
        QFETCH(QString, field);
        QFETCH(QString, going);
        QFETCH(bool, stay);
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        QString tokenId;
        std::optional<QString> storedSymptoms;
        std::optional<QString> storedNotes;
        if (path != "walk-in") {
            tokenId = d->issue(asha).id;
            if (path == "resumed") {
                d->setStatus(tokenId, "IN_CONSULT");
                const services::OpenConsultation opened = test::waitFor(d->consultation().open(d->context(), tokenId));
                services::ConsultationDraft draft;
                draft.diagnosis = storedSymptoms = QString("Fever, 2 days");
                draft.notes = storedNotes = QString("Rest");
                test::waitFor(d->consultation().saveDraft(d->context(), opened.visitId, draft));
            }
        }
        d->show();
        if (path == "walk-in")
            d->workspace()->queueActions().startWalkIn(d->summary(asha));
        else
            d->workspace()->queueActions().start(d->row(tokenId));
        QTRY_VERIFY(d->page());
        screens::ConsultationScreen* page = d->page();
        if (tokenId.isEmpty())
            tokenId = d->tokens().first().id;

        const QString editorName = "field-" + field;
        QString sentence;
        // A visit opened from the record keeps nothing; any other keeps what else is typed.
        const bool keeps = path != "walk-in";
        if (field == "prescription") {
            d->type(editorName, (keeps ? "Paracetamol 650\n" : "") + QString(312, 'm'));
            sentence = QString("Line %1 of the prescription is 12 characters over its limit and cannot be saved.")
                           .arg(keeps ? 2 : 1);
        } else {
            const QString words = "Advised rest and fluids; review if the fever persists. ";
            d->type(editorName, words.repeated(80).left(4068));
            sentence = QString("The %1 are 68 characters over their limit and cannot be saved.").arg(field);
        }
        if (keeps)
            d->type("field-test-results", "BP 110/70");
        d->fx.app.scheduler.advance(screens::ConsultationScreen::kAutosaveDelayMs);
        d->settle();

        if (going == "leave") {
            d->back();
        } else if (going == "close") {
            d->fx.window->close();
            d->settle();
        } else if (going == "sign-out") {
            d->workspace()->confirmSignOut();
            d->click("sign-out-confirm");
        } else {
            d->workspace()->goToTab(app::Workspace::patientsTab);
            d->settle();
        }
        QWidget* dialog = d->shown("leave-dialog");
        QVERIFY(dialog);
        // Not before the answer.
        QVERIFY(d->fx.window->isVisible());
        QCOMPARE(d->fx.signOuts, 0);
        QStringList texts;
        for (QLabel* label : dialog->findChildren<QLabel*>())
            texts << label->text();
        QVERIFY2(texts.join(' ').contains(sentence), qPrintable(texts.join(" | ")));
        QCOMPARE(d->find<QPushButton>("leave-dialog-back")->text(), QString("Stay and shorten"));
        QCOMPARE(d->find<QPushButton>("leave-dialog-confirm")->text(), QString("Leave without it"));
        d->click(stay ? "leave-dialog-back" : "leave-dialog-confirm");
        d->settle();

        const bool gone = !stay && going != "close";
        if (gone)
            QTRY_VERIFY(!d->page());
        else
            QCOMPARE(d->page(), page);
        QTRY_COMPARE(d->fx.window->isVisible(), stay || going != "close");
        QTRY_COMPARE(d->fx.signOuts, !stay && going == "sign-out" ? 1 : 0);
        QTRY_COMPARE(d->workspace()->tab(), !stay && going == "tab" ? int(app::Workspace::patientsTab) : 0);
        QCOMPARE(d->fx.nav().currentSnackBar(), QString());
        QVERIFY(!consoleHas("A background task failed"));
        if (stay) {
            // Back where the text is, with everything typed, to shorten it.
            auto* edit = d->find<QPlainTextEdit>(editorName);
            QTRY_COMPARE(QApplication::focusWidget(), edit);
            QVERIFY2(test::wholeInView(edit), qPrintable(test::cutOffBy(edit)));
            QCOMPARE(page->unkeptSentences(), QStringList{sentence});
        }

        // The token: the way back gives it back to the queue, or takes an untouched walk-in
        // back whole; closing and signing out leave it in consultation, to be resumed.
        const QString token = !stay && going == "leave" ? (path == "walk-in" ? "gone" : "WAITING") : "IN_CONSULT";
        QTRY_COMPARE(d->status(tokenId), token);
        // The visit: everything that could be kept, and the long text's stored form as before.
        const QList<db::Visit> visits = test::waitFor(d->db.select(d->db.visits()));
        QCOMPARE(visits.size(), 1);
        const db::Visit& visit = visits.first();
        QCOMPARE(bool(visit.deletedAt), token == "gone");
        const auto opened = [&](const std::optional<QByteArray>& sealed) {
            return security::openField(d->fx.clinic.keys, sealed);
        };
        QCOMPARE(opened(visit.vitals), keeps ? std::optional<QString>("BP 110/70") : std::nullopt);
        QCOMPARE(opened(visit.diagnosis), storedSymptoms);
        QCOMPARE(opened(visit.notes), storedNotes);
        qsizetype items = 0;
        for (const db::PrescriptionItem& item : test::waitFor(d->db.select(d->db.prescriptionItems())))
            if (item.visitId == visit.id && !item.deletedAt) {
                ++items;
                QCOMPARE(opened(item.medicine), std::optional<QString>("Paracetamol 650"));
            }
        QCOMPARE(items, field == "prescription" && keeps ? 1 : 0);
    }

    // ---- busy queue buttons

    void aSecondPressWhileAQueueActionRunsDoesNothing() {
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        const services::QueueRow row = d->row(d->issue(asha).id);
        d->show();
        QTRY_VERIFY(d->find<QPushButton>("call-patient"));
        auto* call = d->find<QPushButton>("call-patient");
        QVERIFY(call->isEnabled());
        call->click();
        QVERIFY(d->workspace()->queueActions().running());
        QVERIFY(!call->isEnabled());
        call->click();
        d->workspace()->queueActions().start(row); // as a tile's press would
        d->workspace()->queueActions().skip(row);
        QTRY_VERIFY(d->page());
        QTRY_VERIFY(!d->workspace()->queueActions().running());
        d->settle();
        QCOMPARE(d->fx.nav().depth(), 1);
        QCOMPARE(d->fx.nav().currentSnackBar(), QString());
        QVERIFY(!consoleHas("could not "));
        QVERIFY(!d->workspace()->queueActions().running());
        QCOMPARE(d->moves(1), QStringList{"WAITING → CALLED"});
    }

    // ---- the workspace going while its question is up

    // Signing out replaces the workspace while a question it asked stays up. An answer given
    // afterwards reaches nothing of the gone workspace and writes nothing; the consultation
    // page's own question still closes its page, and the token stays as it was.
    void anAnswerAfterTheWorkspaceWentWritesNothing_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("answer");
        QTest::newRow("skip") << "skip"
                              << "skip-dialog-confirm";
        QTest::newRow("withdraw consent") << "withdraw"
                                          << "withdraw-dialog-confirm";
        QTest::newRow("awaiting billing") << "awaiting"
                                          << "awaiting-list"; // its first row's "Edit"
        QTest::newRow("no-show on the page") << "no-show"
                                             << "no-show-dialog-confirm";
    }
    void anAnswerAfterTheWorkspaceWentWritesNothing() {
        QFETCH(QString, action);
        QFETCH(QString, answer);
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        const QString tokenId = d->issue(asha).id;
        if (action == "awaiting")
            d->signFor(d->addPatient("Ravi Kumar", "9876500001"), kDoctor);
        d->show();
        app::Workspace* ws = d->workspace();
        if (action == "skip") {
            ws->queueActions().skip(d->row(tokenId));
        } else if (action == "withdraw") {
            ws->patientActions().withdrawConsent(d->summary(asha));
        } else if (action == "awaiting") {
            ws->queueActions().showAwaitingBilling();
        } else {
            ws->queueActions().start(d->row(tokenId));
            QTRY_VERIFY(d->page());
            d->click("cancel-no-show");
        }
        QTRY_VERIFY(d->find<QWidget>(answer));
        (void)d->mark();
        // What the clinic holds: every audit row but the sync's own notes, and the tokens.
        const auto written = [&] {
            QStringList rows;
            for (const db::ClinicalAuditLog& row : d->audit())
                if (!row.action.startsWith("sync."))
                    rows << row.action + " " + row.entityId.value_or("");
            for (const db::Token& token : d->tokens())
                rows << token.id + " " + token.status + " " + QString::number(token.updatedAt);
            return rows;
        };
        const QStringList before = written();
        const int depth = d->fx.nav().depth();

        d->fx.window->navigator().setRoot(new QWidget); // the root screen after sign-out
        QVERIFY(d->fx.workspace.isNull());
        QCOMPARE(d->fx.nav().depth(), depth);
        if (action == "awaiting")
            d->editAwaiting(0);
        else
            d->click(answer);
        for (int i = 0; i < 5; ++i)
            d->settle();
        QCOMPARE(written(), before);
        QVERIFY(!consoleHas("could not "));
        if (action == "no-show")
            QTRY_VERIFY(!d->page());
    }

    // ---- amending against a payment

    // A clinic whose doctors enter no amount shows none to amend: the signed one stays.
    void anAmendmentKeepsTheAmountWhereDoctorsEnterNone() {
        services::SettingsService& settings = *d->services().settings();
        domain::ClinicSettings clinic = test::waitFor(settings.read());
        clinic.doctorMayEnterAmount = false;
        d->fx.addUser(QStringLiteral("u-admin"), test::kAdminRoles);
        test::waitFor(settings.write(services::AuditContext{QStringLiteral("u-admin"), std::nullopt}, clinic));
        const QString asha = d->addPatient("Asha Rao", "9876543210");
        const QString visitId = d->signFor(asha, kDoctor, 50000);
        d->show();
        d->workspace()->queueActions().showAwaitingBilling();
        QTRY_VERIFY(d->find<QWidget>("awaiting-billing-dialog"));
        d->editAwaiting(0);
        QTRY_VERIFY(d->page());
        QCOMPARE(d->page()->findChild<QLineEdit*>("field-amount"), nullptr);
        d->type("field-symptoms", "Bacterial tonsillitis");
        d->fx.app.scheduler.advance(screens::ConsultationScreen::kAutosaveDelayMs);
        d->settle();
        d->click("sign-button");
        QTRY_VERIFY(!d->page());
        const db::Visit visit =
            test::waitFor(d->db.selectOne(d->db.visits(), db::Query(d->db.visits().id.eq(visitId))));
        QCOMPARE(visit.suggestedAmountPaise, std::optional<qint64>(50000));
        QCOMPARE(security::openField(d->fx.clinic.keys, visit.diagnosis),
                 std::optional<QString>("Bacterial tonsillitis"));
    }

    // The pharmacy takes the payment at any moment of the amendment: before each of the
    // transactions the amendment runs, in turn. Before the amendment's own it refuses all of
    // it; after it, the amendment stood first. Never anything between.
    void aPaymentAtAnyStepOfAnAmendment() {
        int refusals = 0;
        int paidAfter = 0;
        for (int step = 1;; ++step) {
            QVERIFY2(step < 40, "the amendment never ended");
            init();
            const QString asha = d->addPatient("Asha Rao", "9876543210");
            const services::IssuedToken token = d->issue(asha);
            services::ConsultationService& consultation = d->consultation();
            const services::OpenConsultation opened = test::waitFor(consultation.open(d->context(), token.id));
            services::ConsultationDraft draft;
            draft.diagnosis = QString("Viral fever");
            test::waitFor(consultation.saveDraft(d->context(), opened.visitId, draft));
            const QList<services::PrescribedLine> paracetamol{
                services::PrescribedLine{.medicine = "Paracetamol 500", .timing = QString("1-0-1"), .durationDays = 3}};
            test::waitFor(consultation.sign(d->context(), opened.visitId, 50000, token.id, paracetamol));
            d->show();
            d->workspace()->queueActions().showAwaitingBilling();
            QTRY_VERIFY(d->find<QWidget>("awaiting-billing-dialog"));
            d->editAwaiting(0);
            QTRY_VERIFY(d->page());
            screens::ConsultationScreen* page = d->page();
            d->type("field-symptoms", "Bacterial tonsillitis");
            d->type("field-prescription", "Amoxicillin 500");
            d->type("field-notes", "Warm saline gargles");
            d->typeLine("field-amount", "600");
            d->settle();
            const auto visitRow = [&] {
                return test::waitFor(d->db.selectOne(d->db.visits(), db::Query(d->db.visits().id.eq(opened.visitId))));
            };
            // A sync pass still out (the one the workspace asks for as it is shown) notes each
            // upload of the rows written above in the log as it lands: let it end first, so
            // that the count below holds only what the amendment writes.
            (void)d->mark();
            const db::Visit before = visitRow();
            const QList<db::PrescriptionItem> itemsBefore = test::waitFor(d->db.select(d->db.prescriptionItems()));
            const qsizetype auditBefore = d->audit().size();

            struct Watch {
                std::mutex lock;
                int begins = 0;
                bool paid = false;
                bool revisionFirst = false; // the amendment's revision was written before the payment
            };
            auto watch = std::make_shared<Watch>();
            const QString path = d->db.path();
            const QString visitId = opened.visitId;
            d->fx.clinic.statements->watch([watch, step, path, visitId](const QString& sql) {
                const std::lock_guard<std::mutex> hold(watch->lock);
                if (sql.contains("visit_revisions") && sql.startsWith("INSERT", Qt::CaseInsensitive) && !watch->paid)
                    watch->revisionFirst = true;
                if (sql.startsWith("BEGIN") && ++watch->begins == step && !watch->paid) {
                    payFrom(path, visitId);
                    watch->paid = true;
                }
            });
            d->click("sign-button");
            QTRY_VERIFY(!d->page() || (!page->busy() && page->errorText()));
            for (int i = 0; i < 10; ++i)
                d->settle();
            d->fx.clinic.statements->watch({});
            bool paid = false;
            bool revisionFirst = false;
            {
                const std::lock_guard<std::mutex> hold(watch->lock);
                paid = watch->paid;
                revisionFirst = watch->revisionFirst;
            }

            QStringList revisions;
            for (const db::VisitRevision& revision : test::waitFor(d->db.select(d->db.visitRevisions())))
                revisions << revision.action;
            const db::Visit after = visitRow();
            const QList<db::PrescriptionItem> itemsAfter = test::waitFor(d->db.select(d->db.prescriptionItems()));
            if (paid && !revisionFirst) {
                // Refused: the paid visit as the pharmacy billed it, the page open with the sentence.
                QVERIFY2(after == before, qPrintable(QString("step %1").arg(step)));
                QVERIFY(itemsAfter == itemsBefore);
                QCOMPARE(revisions, QStringList{"SIGNED"});
                QVERIFY(d->page() == page);
                QCOMPARE(page->errorText(), std::optional<QString>(kPaidSentence));
                QVERIFY(d->find("consult-error")->isVisible());
                QCOMPARE(d->audit().size(), auditBefore);
                ++refusals;
                continue;
            }
            // The amendment stood whole, before any payment.
            QVERIFY(!d->page());
            QCOMPARE(revisions, (QStringList{"SIGNED", "AMENDED"}));
            QCOMPARE(security::openField(d->fx.clinic.keys, after.diagnosis),
                     std::optional<QString>("Bacterial tonsillitis"));
            QCOMPARE(security::openField(d->fx.clinic.keys, after.notes),
                     std::optional<QString>("Warm saline gargles"));
            QCOMPARE(after.suggestedAmountPaise, std::optional<qint64>(60000));
            QStringList live;
            for (const db::PrescriptionItem& item : itemsAfter)
                if (!item.deletedAt)
                    live << security::openField(d->fx.clinic.keys, item.medicine).value_or("?");
            QCOMPARE(live, QStringList{"Amoxicillin 500"});
            QStringList actions;
            for (const db::ClinicalAuditLog& row : d->audit().mid(auditBefore))
                actions << row.action;
            QVERIFY2(actions.contains("visit.prescription_saved"), qPrintable(actions.join(", ")));
            QVERIFY2(actions.contains("visit.amended"), qPrintable(actions.join(", ")));
            if (!paid)
                break; // the last step was passed without a payment: the whole path was walked
            ++paidAfter;
        }
        // Both sides of the amendment's own transaction were reached.
        qInfo("payments refusing the amendment: %d; payments after it: %d", refusals, paidAfter);
        QVERIFY(refusals > 0);
        QVERIFY(paidAfter > 0);
    }
};

QTEST_MAIN(WorkspaceActionsTest)
#include "test_workspace_actions.moc"
