#pragma once

// The pages the root shows around opening the clinic: a wait with a progress indicator, a
// failure with "Try again", the reopening of the clinic on the same database, the recovery
// of the clinic's keys when this computer has lost them, and the page that stands in for the
// workspace once someone is signed in.

#include "async/scheduler.h"
#include "db/tables.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace qv::services {
class SignInThrottle;
}

namespace qv::app {

class DoctorServices;
enum class UnsentChanges;

// A centred progress indicator with the text 16 below it (none when empty). Object name
// "progress-page".
QWidget* progressPage(const QString& text);

// Shows next in place of the host's current page. The page being replaced may be the one
// whose callback got us here: it goes once that callback has returned, and its awaits find
// it no longer shown.
void showInPlace(QWidget* host, QPointer<QWidget>& current, QWidget* next);
// The sentence and a "Try again" button ("failure-text", "failure-retry").
QWidget* failurePage(const QString& sentence, std::function<void()> onRetry);

// Composes the services anew on the database of the ones being replaced and starts serving
// and syncing, then hands the new composition to `composed`, which shows a fresh root over it
// in place of the one holding this page. Object name "reopening-page".
class ReopeningPage : public QWidget {
    Q_OBJECT

public:
    using Composed = std::function<void(std::unique_ptr<DoctorServices>)>;

    ReopeningPage(DoctorServices& replaced, Composed composed, QWidget* parent = nullptr);
    ~ReopeningPage() override;

    std::optional<QString> failure() const { return m_failure; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    static async::OwnedTask<void> compose(ui::Shown<ReopeningPage> self);
    void showPage(QWidget* page);

    DoctorServices& m_replaced;
    Composed m_composed;
    QPointer<QWidget> m_page;
    std::optional<QString> m_failure;
    bool m_started = false;
};

// Fetches the clinic's keys from Vostrel again, by itself every 20 s while the cloud cannot be
// reached, or sets the computer up again after a guarded confirmation, through `startOver`:
// the wipe that empties the old clinic's tables and receipts. Object names:
// "recovery-error", "recovery-retry", "recovery-start-over".
class KeyRecoveryPage : public QWidget {
    Q_OBJECT

public:
    static constexpr qint64 kRetryMs = 20'000;

    KeyRecoveryPage(DoctorServices& services, services::SignInThrottle& throttle,
                    std::function<QCoro::Task<void>(UnsentChanges)> wipe, std::function<void()> onReopen,
                    QWidget* parent = nullptr);
    ~KeyRecoveryPage() override;

    bool busy() const { return m_busy; }
    std::optional<QString> error() const { return m_error; }
    bool retryPending() const { return m_retry.active(); }
    // Tries the keys again; `pressed` when a person asked for it with "Try again", whose
    // failure then hands the keyboard to what it says.
    void recover(bool pressed = false);
    void startOver();

protected:
    void showEvent(QShowEvent* event) override;

private:
    static async::OwnedTask<void> run(ui::Shown<KeyRecoveryPage> self, bool keepMessage, bool pressed);
    static async::OwnedTask<void> runStartOver(ui::Shown<KeyRecoveryPage> self);
    void refresh();

    DoctorServices& m_services;
    services::SignInThrottle& m_throttle;
    std::function<QCoro::Task<void>(UnsentChanges)> m_wipe;
    std::function<void()> m_onReopen;
    bool m_busy = false;
    std::optional<QString> m_error;
    async::TimerHandle m_retry;
    bool m_started = false;

    QLabel* m_errorLine;
    QPushButton* m_tryAgain;
    QPushButton* m_startOver;
};

// A page saying who is signed in, with "Sign out": what the root shows until it is given
// the clinic's workspace. Object name "signed-in-page".
QWidget* signedInPlaceholder(DoctorServices& services, const db::User& user, std::function<void()> onSignOut,
                             std::function<void()> onReopen);

} // namespace qv::app
