// The administrative matters that live only in the cloud: the clinic's WhatsApp settings, a
// test message, and the deletion of the whole clinic.

#include "app/doctor_services.h"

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

WhatsappAnswer refused(const QString& reason) {
    WhatsappAnswer answer;
    answer.reason = reason;
    return answer;
}

// The deletion's wipe: this object's, while it lives. The clinic is gone from the cloud, so
// its unsent changes have nowhere to go.
QCoro::Task<void> wipeIfAlive(QPointer<DoctorServices> services) {
    if (services)
        co_await services->wipeForNewClinic(UnsentChanges::discard);
}

} // namespace

QCoro::Task<WhatsappAnswer> DoctorServices::whatsappSettings(QString actorUserId, std::optional<QJsonObject> change) {
    QPointer<DoctorServices> self(this);
    try {
        const std::optional<sync::CloudDevice> device = co_await cloudDevice();
        if (!self || !device)
            co_return refused(kNotActivated);
        WhatsappAnswer answer;
        if (change)
            answer.view = co_await m_cloud->saveWhatsapp(*device, actorUserId, *change);
        else
            answer.view = co_await m_cloud->whatsapp(*device, actorUserId);
        co_return answer;
    } catch (...) {
        co_return refused(sync::cloudFailureSentence(std::current_exception(), kSettingsOffline, kDidNotGoThrough));
    }
}

QCoro::Task<std::optional<QString>> DoctorServices::testWhatsapp(QString actorUserId, QString mobile) {
    QPointer<DoctorServices> self(this);
    try {
        const std::optional<sync::CloudDevice> device = co_await cloudDevice();
        if (!self || !device)
            co_return kNotActivated;
        co_await m_cloud->testWhatsapp(*device, actorUserId, mobile);
        co_return std::nullopt;
    } catch (...) {
        co_return sync::cloudFailureSentence(std::current_exception(), kTestOffline, kDidNotGoThrough);
    }
}

QCoro::Task<std::unique_ptr<services::ClinicDeletion>> DoctorServices::clinicDeletion() {
    QPointer<DoctorServices> self(this);
    const std::optional<sync::CloudDevice> device = co_await cloudDevice();
    if (!self || !device || !m_identity)
        co_return std::unique_ptr<services::ClinicDeletion>();
    auto client = std::make_unique<sync::ApiClient>(m_environment.cloudUrl, m_environment.network);
    co_return std::make_unique<services::ClinicDeletion>(
        std::move(client), device->tenantId, device->deviceToken, m_identity->code,
        [] { return clinicArchiveFolder(); }, [self] { return wipeIfAlive(self); });
}

QCoro::Task<QString> DoctorServices::clinicArchiveFolder() {
    co_return services::clinicArchiveFolder();
}

} // namespace qv::app
