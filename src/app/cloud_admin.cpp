/*
 * Carries out the clinic's cloud-only matters, first reading this computer's cloud device from the
 * database in each call. The WhatsApp calls then go through the shared cloud client and turn
 * exceptions into sentences for the user. The clinic deletion is only assembled here, with a
 * client of its own and callbacks for the archive folder and the final wipe, and the caller runs
 * it.
 */
#include "app/cloud_admin.h"

#include "app/cloud_device.h"
#include "app/computer_wipe.h"
#include "services/clinic_deletion.h"
#include "sync/api_client.h"

#include <QPointer>

namespace qv::app {

namespace {

const QString kNotActivated = QStringLiteral("This computer is not activated with Vostrel yet.");
const QString kSettingsOffline =
    QStringLiteral("This computer could not reach Vostrel. WhatsApp settings are kept on the cloud, so changing "
                   "them needs the internet.");
const QString kTestOffline = QStringLiteral("This computer could not reach Vostrel. Try again.");
const QString kDidNotGoThrough = QStringLiteral("That did not go through. Try again.");

// Sets only the reason and leaves the view empty, so a caller can tell a refusal from an answer by
// which of the two is present.
WhatsappAnswer refused(const QString& reason) {
    WhatsappAnswer answer;
    answer.reason = reason;
    return answer;
}

// The deletion's wipe: the composition's, while it lives. The clinic is gone from the cloud,
// so its unsent changes have nowhere to go.
QCoro::Task<void> wipeIfAlive(QPointer<ComputerWipe> wipe) {
    // The pointer turns null by itself when the wipe object is destroyed, and the task then ends
    // without doing anything.
    if (wipe)
        co_await wipe->wipeForNewClinic(UnsentChanges::discard);
}

} // namespace

CloudAdmin::CloudAdmin(Inputs inputs, QObject* parent)
    : QObject(parent)
    , m(std::move(inputs)) {}

async::OwnedTask<WhatsappAnswer> CloudAdmin::whatsappSettings(QString actorUserId, std::optional<QJsonObject> change) {
    try {
        const std::optional<sync::CloudDevice> device = co_await cloudDeviceOf(*m.db, m.tenantId);
        if (!device)
            co_return refused(kNotActivated);
        WhatsappAnswer answer;
        // The presence of a change decides, not its content: an empty object is still sent as a
        // save.
        if (change)
            answer.view = co_await m.cloud->saveWhatsapp(*device, actorUserId, *change);
        else
            answer.view = co_await m.cloud->whatsapp(*device, actorUserId);
        co_return answer;
    } catch (...) {
        co_return refused(sync::cloudFailureSentence(std::current_exception(), kSettingsOffline, kDidNotGoThrough));
    }
}

async::OwnedTask<std::optional<QString>> CloudAdmin::testWhatsapp(QString actorUserId, QString mobile) {
    try {
        const std::optional<sync::CloudDevice> device = co_await cloudDeviceOf(*m.db, m.tenantId);
        if (!device)
            co_return kNotActivated;
        co_await m.cloud->testWhatsapp(*device, actorUserId, mobile);
        co_return std::nullopt;
    } catch (...) {
        co_return sync::cloudFailureSentence(std::current_exception(), kTestOffline, kDidNotGoThrough);
    }
}

async::OwnedTask<std::unique_ptr<services::ClinicDeletion>> CloudAdmin::clinicDeletion() {
    const std::optional<sync::CloudDevice> device = co_await cloudDeviceOf(*m.db, m.tenantId);
    if (!device || !m.clinicCode)
        co_return std::unique_ptr<services::ClinicDeletion>();
    auto client = std::make_unique<sync::ApiClient>(m.cloudUrl, m.network);
    // The callback captures this guarded pointer and not the CloudAdmin, so the deletion can
    // outlive the object that built it.
    const QPointer<ComputerWipe> wipe(m.wipe);
    co_return std::make_unique<services::ClinicDeletion>(
        std::move(client), device->tenantId, device->deviceToken, *m.clinicCode, [] { return clinicArchiveFolder(); },
        [wipe] { return wipeIfAlive(wipe); });
}

QCoro::Task<QString> CloudAdmin::clinicArchiveFolder() {
    co_return services::clinicArchiveFolder();
}

} // namespace qv::app
