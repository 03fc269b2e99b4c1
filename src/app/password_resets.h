#pragma once

// The heartbeat with the cloud and the password resets it carries. The heartbeat rotates this
// computer's device token and delivers every reset the cloud granted for the clinic's
// accounts; the four reset operations behind the password-help screen ask for a code by
// e-mail, claim it, and set the new password. A claimed reset lapses 15 minutes after its
// claim. Nothing here throws: failures end silently (heartbeat) or as a sentence.

#include "async/owned_task.h"
#include "async/single_flight.h"
#include "domain/clock.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace qv::db {
class ClinicDatabase;
}
namespace qv::services {
class StaffService;
}

namespace qv::app {

// Exactly one side is set: a sentence for the user, or what the cloud answered.
struct ResetAnswer {
    std::optional<QString> reason;
    std::optional<QString> value; // where the code went, or the claimed user name
};

class PasswordResets : public QObject {
    Q_OBJECT
public:
    // How long a claimed reset stays open.
    static constexpr qint64 kClaimLifetimeMs = 15 * 60 * 1000;

    // Shared, so that a heartbeat or a reset call under way keeps what it works with alive
    // after this object and its owner are gone.
    struct Inputs {
        std::shared_ptr<db::ClinicDatabase> db;
        QString baseUrl;
        // Outlives every call.
        QNetworkAccessManager* network = nullptr;
        domain::Clock clock;
        // Absent on a computer whose clinic is not ready: passwords cannot be set then.
        std::shared_ptr<services::StaffService> staff;
        // Absent: a delivered reset only changes the row here, nothing is queued.
        std::optional<sync::SyncedWrite> writes;
    };

    explicit PasswordResets(Inputs inputs, QObject* parent = nullptr);

    // One heartbeat; a call while one runs joins it.
    QCoro::Task<void> heartbeat();
    QCoro::Task<ResetAnswer> emailPasswordResetCode(QString username);
    // On success a fresh heartbeat runs (after any running one), so its reply carries the
    // reset just claimed, then the claim is stored.
    QCoro::Task<ResetAnswer> claimPasswordResetCode(QString code);
    // A sentence, or none when the password was set.
    QCoro::Task<std::optional<QString>> completePasswordReset(QString password);
    // The user name of an open claim; a lapsed, unreadable or future-dated claim is cleared.
    QCoro::Task<std::optional<QString>> pendingPasswordReset();
    // The help screen's "back": the claim held open goes.
    QCoro::Task<void> abandonPasswordReset();

private:
    async::OwnedTask<bool> sendHeartbeat();
    async::OwnedTask<void> applyPasswordResets(QJsonArray resets);
    QCoro::Task<QStringList> collectedResets();
    QCoro::Task<void> clearClaim();

    Inputs m;
    // Shared with the running heartbeat, which may end after this object is gone.
    std::shared_ptr<async::SingleFlight<bool>> m_heartbeat = std::make_shared<async::SingleFlight<bool>>();
};

} // namespace qv::app
