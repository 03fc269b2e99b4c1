#pragma once

// What a computer that belongs to no clinic shows: the welcome choice, setting up a new
// clinic, joining an existing one and, after a join, the choice of restoring the clinic's
// records. Where onboarding stands lives in the database, so the host reads it whenever it
// starts and after each step: a restart while a code is awaited comes back to the code step.

#include "screens/onboarding_page.h"
#include "sync/sync_client.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace qv::app {

class DoctorServices;

// A step's failure for the screen, judged by the error's type. The onboarding service's refusal
// and the cloud's refusal of the request (a 4xx with its own message) are refusals of what was
// typed, in their own words. Every other failure is one of the way: no connection (the cloud
// link's own sentence), a time-out or a server error (the cloud's message), anything else
// (a key store that failed a write among them) as "finish setting up".
screens::StepFailure onboardingFailure(const std::exception_ptr& error);

class OnboardingHost : public QWidget {
    Q_OBJECT

public:
    enum class Page { loading, failed, welcome, restoreChoice, rejoin, newClinic };

    // services: the composition of a computer without a clinic; onDone: onboarding finished,
    // the clinic is to be opened.
    OnboardingHost(DoctorServices& services, std::function<void()> onDone, QWidget* parent = nullptr);
    ~OnboardingHost() override;

    Page page() const { return m_page; }
    QWidget* current() const { return m_current; }
    // The composition made after a join, on which the restore choice runs.
    DoctorServices* joined() const { return m_joined.get(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    static async::OwnedTask<void> resume(ui::Shown<OnboardingHost> self);
    static async::OwnedTask<std::optional<screens::StepFailure>> find(ui::Shown<OnboardingHost> self, QString email);
    static async::OwnedTask<std::optional<screens::StepFailure>> join(ui::Shown<OnboardingHost> self, QString code);
    static async::OwnedTask<std::optional<screens::StepFailure>> registerClinic(ui::Shown<OnboardingHost> self,
                                                                                QString clinicName, QString email);
    static async::OwnedTask<std::optional<screens::StepFailure>> activate(ui::Shown<OnboardingHost> self, QString code,
                                                                          QString username, QString password);
    // Leaves the pending set-up or join. What an interrupted activation already wrote here (the
    // clinic's first login, unsent records) goes only through the guarded erase and the wipe,
    // after which the clinic is reopened; with nothing written the pending details are
    // forgotten.
    static async::OwnedTask<void> startAgain(ui::Shown<OnboardingHost> self);
    static async::OwnedTask<void> restore(ui::Shown<OnboardingHost> self, std::function<void(qint64, qint64)> progress);
    static async::OwnedTask<void> startEmpty(ui::Shown<OnboardingHost> self);
    // Reads the stage; answers the failure's sentence, or none.
    static async::OwnedTask<std::optional<QString>> read(ui::Shown<OnboardingHost> self);
    // A step of the cloud's; when it went through, the onboarding state read again and shown.
    static async::OwnedTask<std::optional<screens::StepFailure>>
    stepThenRead(ui::Shown<OnboardingHost> self, QCoro::Task<std::optional<screens::StepFailure>> step);

    Page wanted() const;
    void refresh();
    QWidget* build(Page page);
    std::function<void()> backToWelcome();
    // The join's "Start again" while a code is awaited; none otherwise.
    std::function<void()> startAgainAction();
    void done();

    DoctorServices& m_services;
    std::function<void()> m_onDone;
    std::unique_ptr<DoctorServices> m_joined;

    bool m_awaitingCode = false;
    bool m_codeAccepted = false;
    std::optional<QString> m_pendingCode;
    std::optional<QString> m_pendingEmail;
    std::optional<QString> m_pendingName;
    bool m_loaded = false;
    std::optional<QString> m_failure; // the first read failed
    std::optional<bool> m_rejoin;
    std::optional<sync::CloudHoldings> m_holdings;
    bool m_started = false;

    Page m_page = Page::loading;
    bool m_built = false;
    QPointer<QWidget> m_current;
};

} // namespace qv::app
