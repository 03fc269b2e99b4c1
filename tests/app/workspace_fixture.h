#pragma once

// The signed-in workspace over real services: a clinic file with rows written straight into
// its tables (ClinicFixture), the composition root opened over it ready, the stand-in cloud,
// the fake scheduler, and the program's window showing the workspace as its root page. The
// platform is recorded: links opened, the exit code, the installer started.

#include "app/doctor_app.h"
#include "app/doctor_services.h"
#include "app/start_pages.h"
#include "app/workspace.h"
#include "db/device_state_store.h"
#include "domain/follow_up.h"
#include "domain/queue.h"
#include "services/clinic_fixture.h"
#include "support/fake_cloud.h"
#include "support/test_support.h"
#include "ui/navigator.h"

#include "app_fixture.h"

#include <QApplication>
#include <QDateTime>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace qv::test {

inline const QString kDoctorId = QStringLiteral("doc-1");
inline const QString kAdminRoles = QStringLiteral(R"(["SUPER_ADMIN","DOCTOR"])");
inline const QString kDoctorRoles = QStringLiteral(R"(["DOCTOR"])");

// Starts nothing and records what it was asked to start; refuses when told to.
class RecordingLauncher : public app::InstallerLauncher {
public:
    QStringList programs;
    bool refuse = false;
    void launch(const QString& program, const QStringList&) override {
        if (refuse)
            throw app::InstallerLaunchError("refused");
        programs.append(program);
    }
};

struct WorkspaceFixture {
    ClinicFixture clinic;
    AppFixture app;
    FakeCloud cloud;
    std::unique_ptr<app::DoctorServices> services;
    std::unique_ptr<app::DoctorApp> window;
    QPointer<app::Workspace> workspace;

    int signOuts = 0;
    QList<QUrl> opened;
    QList<int> exits;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    // Stands in for the patient index's build when set.
    std::function<QCoro::Task<services::PatientIndex>(db::ClinicDatabase&, security::TenantKeys)> indexBuilder;

    // Moves the clock to `startMs` (when given) before anything is armed on it.
    explicit WorkspaceFixture(std::optional<qint64> startMs = std::nullopt) {
        if (startMs)
            app.scheduler.advance(*startMs - app.scheduler.now());
        app.cloudUrl = cloud.baseUrl();
        db::DeviceStateStore store(clinic.db, [] { return qint64(1); });
        qv::test::waitFor(store.saveIdentity(kClinic));
        app.storeKeys();
        services = qv::test::waitFor(app::DoctorServices::open(clinic.db, app.environment()));
    }
    ~WorkspaceFixture() {
        window.reset();
        // The sync client must outlive its passes: join the one the workspace left running
        // (a pass asked for meanwhile shares it) and let the callers' last steps end.
        (void)qv::test::waitFor(services->schedule().syncNow());
        QTest::qWait(20);
        app.settleNetwork();
        services.reset();
    }

    db::User user(const QString& id = kDoctorId, const QString& roles = kAdminRoles,
                  const QString& granted = QStringLiteral("[]"), const QString& revoked = QStringLiteral("[]")) {
        auto row = syncedRow<db::User>(id, std::nullopt);
        row.name = clinic.seal(QStringLiteral("Dr Meera Iyer"));
        row.username = id;
        row.passwordHash = QStringLiteral("x");
        row.roles = roles;
        row.granted = granted;
        row.revoked = revoked;
        row.active = true;
        row.createdAt = 1;
        return row;
    }
    db::User addUser(const QString& id = kDoctorId, const QString& roles = kAdminRoles) {
        db::User row = user(id, roles);
        qv::test::waitFor(clinic.db.insert(clinic.db.users(), row));
        return row;
    }

    app::WorkspacePlatform platform() {
        app::WorkspacePlatform platform;
        platform.openUrl = [this](const QUrl& url) {
            opened.append(url);
            return true;
        };
        platform.exitProcess = [this](int code) { exits.append(code); };
        platform.launcher = launcher;
        platform.updatesFolder = clinic.folder.file(QStringLiteral("updates"));
        platform.buildIndex = indexBuilder;
        return platform;
    }

    // A patient seen earlier today: Asha Rao, the day's session of the doctor, her token 1
    // completed and its visit signed a minute ago.
    void seedSeenToday(const QString& patientId) {
        clinic.patient(patientId, QStringLiteral("SUN-0001"),
                       {.name = QStringLiteral("Asha Rao"), .ageYears = 35, .gender = QStringLiteral("FEMALE")});
        clinic.session(QStringLiteral("s-1"), kDoctorId, domain::sessionDateFor(app.scheduler.now()));
        clinic.token(QStringLiteral("t-0"), QStringLiteral("s-1"), 1, patientId, QStringLiteral("COMPLETED"),
                     QStringLiteral("Fever"));
        clinic.visit(QStringLiteral("v-0"), patientId, QStringLiteral("SIGNED"), app.scheduler.now() - 60000,
                     QStringLiteral("t-0"), std::nullopt, 25000);
    }

    // A visit of the doctor's signed at `at` (also when it was made), its patient asked back on
    // `followUp` when given.
    void signedVisit(const QString& id, const QString& patientId, qint64 at,
                     std::optional<QString> followUp = std::nullopt) {
        auto row = syncedRow<db::Visit>(id, std::nullopt);
        row.patientId = patientId;
        row.doctorUserId = kDoctorId;
        row.status = QStringLiteral("SIGNED");
        row.signedAt = at;
        row.followUpDate = std::move(followUp);
        row.createdAt = at;
        qv::test::waitFor(clinic.db.insert(clinic.db.visits(), row));
    }
    // The token's status as stored: "gone" once it is tombstoned, "missing" when there is none.
    QString tokenStatus(const QString& tokenId) {
        for (const db::Token& token : qv::test::waitFor(clinic.db.select(clinic.db.tokens())))
            if (token.id == tokenId)
                return token.deletedAt ? QStringLiteral("gone") : token.status;
        return QStringLiteral("missing");
    }
    // The follow-up day `days` after today by the fixture's clock.
    QString followUpDayIn(qint64 days) const {
        return *domain::followUpAfter(domain::followUpToday(QDateTime::fromMSecsSinceEpoch(app.scheduler.now())), days);
    }

    // Shows the workspace of the account in the program's window, as the program holds it: in
    // place inside a root page, not as the navigator's root.
    app::Workspace* show(const db::User& account, QSize size = QSize(1280, 800)) {
        window = std::make_unique<app::DoctorApp>(*services);
        workspace = new app::Workspace(
            *services, account, [this] { ++signOuts; }, [] {}, app.scheduler, platform());
        auto* root = new QWidget;
        root->setObjectName(QStringLiteral("root-page"));
        (new QVBoxLayout(root))->setContentsMargins(0, 0, 0, 0);
        window->navigator().setRoot(root);
        QPointer<QWidget> shownInRoot;
        app::showInPlace(root, shownInRoot, workspace);
        window->resize(size);
        window->show();
        QApplication::setActiveWindow(window.get());
        (void)QTest::qWaitForWindowExposed(window.get());
        return workspace;
    }
    app::Workspace* show() { return show(addUser()); }

    ui::QvNavigator& nav() const { return window->navigator(); }
    template <typename T = QWidget> T* find(const QString& name) const { return window->findChild<T*>(name); }
    // The one of the window's widgets by that name that is shown now (a page beneath keeps its
    // own, hidden), or none.
    template <typename T = QWidget> T* shown(const QString& name) const {
        for (T* w : window->findChildren<T*>(name))
            if (w->isVisible())
                return w;
        return nullptr;
    }

    // A key pressed wherever the focus is.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : window.get();
        QTest::keyClick(target, key, modifiers);
    }
};

} // namespace qv::test
