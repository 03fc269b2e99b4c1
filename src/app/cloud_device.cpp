/*
 * Pairs the clinic's tenant id with the device token kept in the database's state, turning down a
 * missing tenant before any read is begun.
 */
#include "app/cloud_device.h"

#include "db/database.h"
#include "db/state_keys.h"

namespace qv::app {

QCoro::Task<std::optional<sync::CloudDevice>> cloudDeviceOf(db::ClinicDatabase& db, std::optional<QString> tenantId) {
    if (!tenantId)
        co_return std::nullopt;
    QCoro::Task<std::optional<QString>> reading = db.readState(QString(db::stateKeys::kDeviceToken));
    const std::optional<QString> token = co_await std::move(reading);
    if (!token || token->isEmpty())
        co_return std::nullopt;
    co_return sync::CloudDevice{*tenantId, *token};
}

} // namespace qv::app
