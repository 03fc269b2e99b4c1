#pragma once

// Who this computer is to the cloud, for the calls it makes as the clinic's device.

#include "sync/api_client.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace qv::db {
class ClinicDatabase;
}

namespace qv::app {

// The cloud device of a cloud action: none without a clinic (no `tenantId`) or without a
// stored, non-empty device token. The token is read afresh each time, so one renewed by the
// heartbeat is used at once.
QCoro::Task<std::optional<sync::CloudDevice>> cloudDeviceOf(db::ClinicDatabase& db, std::optional<QString> tenantId);

} // namespace qv::app
