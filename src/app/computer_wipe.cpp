// Empties this computer when it is handed to another clinic or its clinic was deleted. What
// this object built keeps running until it notices, so the wipe first stops everything that
// starts new work, then ends the old generation of the file in the same job that empties it:
// a pass, a LAN handler or a read begun before stores nothing afterwards.

#include "app/doctor_services.h"

#include "app/first_to_finish.h"
#include "db/database.h"
#include "db/device_state_store.h"
#include "lan/counter/cloud_claim_bridge.h"
#include "lan/lan_server.h"
#include "lan/mdns/mdns_responder.h"
#include "ui/async.h"

#include <QCoroFuture>
#include <QLoggingCategory>
#include <QPointer>

#include <coroutine>

namespace qv::app {

namespace {

Q_LOGGING_CATEGORY(lcWipe, "qv.app.wipe")

QCoro::Task<void> finishWithPass(QFuture<sync::SyncReport> pass, std::shared_ptr<FirstToFinish> race) {
    try {
        co_await pass;
    } catch (...) {
    }
    race->finish();
}

} // namespace

QCoro::Task<void> DoctorServices::stopServing() {
    QPointer<DoctorServices> self(this);
    if (m_lan) {
        m_lan->stop();
        // Handlers still under way resume to nothing once the server is gone, and the
        // bridge's calls likewise once the bridge is.
        m_lan.reset();
    }
    m_bridge.reset();
    if (m_mdns) {
        lan::MdnsResponder* responder = m_mdns.get();
        co_await responder->stop();
        if (!self)
            co_return;
        m_mdns.reset();
    }
}

QCoro::Task<void> DoctorServices::wipeForNewClinic() {
    QPointer<DoctorServices> self(this);
    // From here no timed pass, retry, immediate pass, heartbeat or LAN server starts.
    m_wiped = true;
    m_syncing = false;
    stopTimers();
    m_cachedCode.reset();
    co_await stopServing();
    if (!self)
        co_return;

    // A pass under way is given a moment to end; one that does not is fenced off below all
    // the same, so the wait only spares it a refused write.
    const std::optional<QFuture<sync::SyncReport>> running = m_sync ? m_sync->runningPass() : std::nullopt;
    if (running && !running->isFinished()) {
        auto race = std::make_shared<FirstToFinish>();
        ui::TimerHandle limit = scheduler().singleShot(nullptr, kWipeWaitMs, [race] { race->finish(); });
        ui::qvStart(finishWithPass(*running, race));
        const FirstToFinishAwait finished{race};
        co_await finished;
        limit.cancel();
        if (!self)
            co_return;
    }

    const std::optional<QString> tenantId = m_identity ? std::optional<QString>(m_identity->tenantId) : std::nullopt;
    // The file's own handle: this object's stamped one is refused once the tables are empty.
    db::ClinicDatabase& file = m_file;
    const std::shared_ptr<keystore::ClinicalKeyStore> keyStore = m_environment.keyStore;
    const domain::Clock clock = m_clock;
    co_await file.emptyEveryTable();

    if (tenantId && !tenantId->isEmpty() && keyStore) {
        try {
            co_await keyStore->forget(*tenantId);
        } catch (const std::exception& e) {
            qCWarning(lcWipe) << "the clinic's keys could not be removed:" << e.what();
        } catch (...) {
            qCWarning(lcWipe) << "the clinic's keys could not be removed";
        }
    }
    db::DeviceStateStore device(file, clock);
    co_await device.forgetIdentity();
}

} // namespace qv::app
