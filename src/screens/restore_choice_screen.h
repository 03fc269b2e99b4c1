#pragma once

// Follows the joining of a clinic whose cloud copy holds records: shows what the cloud holds
// and offers to bring every record down now, with progress, or to start this computer empty.
// The host leaves onboarding when either callback completes; both throw on failure.

#include "sync/sync_client.h"
#include "ui/async.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace qv::ui {
class QvFlag;
}

namespace qv::screens {

// Shown inside a QvNavigator: an answer that arrives is applied only while the navigator
// still holds the screen.
// Object names: "restore-records", "start-empty", "restore-message" (the flag over the
// choices), "restore-empty-note", "restore-count-" + a record kind ("restore-count-patient");
// while working "restore-progress" (the bar) and "restore-progress-text".
class RestoreChoiceScreen : public QWidget {
    Q_OBJECT
public:
    // Records brought down so far, and a total (which the screen does not use).
    using Progress = std::function<void(qint64 done, qint64 total)>;
    using Restore = std::function<QCoro::Task<void>(Progress progress)>;
    using StartEmpty = std::function<QCoro::Task<void>()>;

    RestoreChoiceScreen(QString clinicName, sync::CloudHoldings holdings, Restore restore, StartEmpty startEmpty,
                        QWidget* parent = nullptr);

    bool busy() const { return m_busy; }
    qint64 done() const { return m_done; }
    std::optional<QString> message() const { return m_message; }

private:
    void restore();
    void startEmpty();
    // Owned by the screen while it is shown.
    async::OwnedTask<void> runRestore(ui::Shown<RestoreChoiceScreen> owner);
    async::OwnedTask<void> runStartEmpty(ui::Shown<RestoreChoiceScreen> owner);
    void reportProgress(qint64 done);
    void refresh();

    sync::CloudHoldings m_holdings;
    Restore m_restore;
    StartEmpty m_startEmpty;
    bool m_busy = false;
    qint64 m_done = 0;
    std::optional<QString> m_message;

    QWidget* m_choices = nullptr;
    QWidget* m_progressCard = nullptr;
    ui::QvFlag* m_flag = nullptr;
    QPushButton* m_restoreButton = nullptr;
    QPushButton* m_startButton = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_progressText = nullptr;
};

} // namespace qv::screens
