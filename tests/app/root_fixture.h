#pragma once

// A clinic set up through the onboarding service against the stand-in cloud (on 127.0.0.1),
// the composition over it and the window showing the root screen, for the tests of the root
// screen and the onboarding host. Everything runs on the fake scheduler's clock.

#include "app_fixture.h"

#include "app/doctor_app.h"
#include "app/erase_guard.h"
#include "app/root_screen.h"
#include "app/start_pages.h"
#include "db/state_keys.h"
#include "services/staff_service.h"
#include "support/fake_cloud.h"
#include "support/pictures.h"
#include "sync/setup_service.h"
#include "ui/navigator.h"

#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

namespace qv::test {

// Activation and sign-in hash passwords: slow under the sanitizers.
inline constexpr int kHashWait = 120000;
inline const QString kClinicName = QStringLiteral("Sunrise Family Clinic");
inline const QString kClinicEmail = QStringLiteral("desk@sunrise.in");

struct RootFixture : AppFixture {
    FakeCloud cloud;
    std::unique_ptr<app::DoctorServices> services;
    std::unique_ptr<app::DoctorApp> window;

    RootFixture() { cloudUrl = cloud.baseUrl(); }
    ~RootFixture() {
        // A reopened composition syncs at once; a composition destroyed under a pass that is
        // still running is used after it is gone (and the pass's frames leak), so the pass
        // ends first, and so do the database jobs already queued.
        if (window)
            (void)QTest::qWaitFor([this] { return !current().schedule().timedPassRunning(); }, 30000);
        settleJobs(db);
        QTest::qWait(20);
        window.reset();
        settleNetwork();
        services.reset();
    }

    // Registers the clinic and activates it with its first account, asha / "secret1".
    void activate() {
        const std::unique_ptr<app::DoctorServices> fresh = open();
        qv::test::waitFor(fresh->setup().registerClinic(kClinicName, kClinicEmail), 30000);
        qv::test::waitFor(fresh->setup().verifyAndActivate(QStringLiteral("secret1"), QStringLiteral("asha"),
                                                           QStringLiteral("123456")),
                          kHashWait);
    }

    // The composition as the program makes it, and the window over it.
    void show(app::RootOptions options = {}, QSize size = QSize(1000, 800)) {
        window.reset();
        services = open();
        // Any free port: other programs on this computer may hold the usual one.
        writeState(db::stateKeys::kLanPort, QStringLiteral("0"));
        qv::test::waitFor(services->lanServing().serveCounter());
        window = std::make_unique<app::DoctorApp>(*services, std::move(options));
        window->resize(size);
        window->show();
    }

    // The root the window shows: after a reopen, the fresh one.
    app::RootScreen* root() const { return window->root(); }
    // The composition that root runs on: after a reopen, the window's own.
    app::DoctorServices& current() const { return *window->services(); }
    app::RootScreen::Page page() const { return root()->page(); }

    template <typename T = QWidget> T* find(const QString& name) const { return window->findChild<T*>(name); }
    void type(const QString& name, const QString& text) const {
        auto* edit = find<QLineEdit>(name);
        QVERIFY2(edit != nullptr, qPrintable(name));
        edit->setText(text);
    }
    void click(const QString& name) const {
        auto* button = find<QPushButton>(name);
        QVERIFY2(button != nullptr, qPrintable(name));
        QVERIFY2(button->isEnabled(), qPrintable(name));
        button->click();
    }

    // ---- accounts
    services::StaffService& staff() const { return *current().staff(); }
    QString idOf(const QString& username) const {
        for (const services::StaffMember& member : qv::test::waitFor(staff().list()))
            if (member.username == username)
                return member.id;
        return QString();
    }
    // A new account; with a password it keeps it, otherwise it holds the temporary one given.
    QString addAccount(const QString& name, const QString& username, QList<domain::Role> roles,
                       const std::optional<QString>& password = std::nullopt) {
        const QString admin = idOf(QStringLiteral("asha"));
        const QString temporary = qv::test::waitFor(
            staff().create(services::AuditContext{admin, std::nullopt}, name, roles, username, std::nullopt),
            kHashWait);
        if (!password)
            return temporary;
        qv::test::waitFor(staff().setPassword(services::AuditContext{admin, std::nullopt}, idOf(username), *password),
                          kHashWait);
        return *password;
    }

    // ---- the guarded erase, opened from the sign-in page

    // Rows of the tables an erase would empty; of the device state, the clinic's own (the
    // desk's count of wrong passwords is not the clinic's).
    QList<qint64> clinicRowCounts() {
        const db::Expr clinics = db.deviceState().key.ne(QString(db::stateKeys::kAuthDeskRefusals));
        return {qv::test::waitFor(db.count(db.users())), qv::test::waitFor(db.count(db.outbox())),
                qv::test::waitFor(db.count(db.clinicalAuditLogs())), qv::test::waitFor(db.count(db.clinics())),
                qv::test::waitFor(db.count(db.deviceState(), clinics))};
    }
    app::EraseGuardDialog* openEraseDialog() {
        click(QStringLiteral("sign-in-new-clinic"));
        app::EraseGuardDialog* dialog = nullptr;
        [&] { QTRY_VERIFY((dialog = find<app::EraseGuardDialog>(QStringLiteral("erase-dialog"))) != nullptr); }();
        return dialog;
    }
    void fillErase(const QString& username, const QString& password, const QString& code) const {
        type(QStringLiteral("erase-username"), username);
        type(QStringLiteral("erase-password"), password);
        if (find<QLineEdit>(QStringLiteral("erase-code")) != nullptr)
            type(QStringLiteral("erase-code"), code);
    }

    // The window's picture, wide and below the compact width.
    void picture(const QString& name) const {
        QVERIFY(!qv::test::savePicture(window.get(), name, QSize(1000, 760)).isEmpty());
        QVERIFY(!qv::test::savePicture(window.get(), name + QStringLiteral("-599"), QSize(599, 760)).isEmpty());
        window->resize(1000, 800);
    }

    QStringList auditActions() {
        QStringList actions;
        for (const db::ClinicalAuditLog& row : auditRows())
            actions << row.action;
        return actions;
    }
};

} // namespace qv::test
