#pragma once

// The administrative matters that live only in the cloud: the clinic's WhatsApp settings, a
// test message, and the deletion of the whole clinic. Built in every outcome of the
// composition; without an activated clinic each call answers why it cannot go.

#include "async/owned_task.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace qv::db {
class ClinicDatabase;
}

namespace qv::services {
class ClinicDeletion;
}

namespace qv::sync {
class ApiClient;
}

namespace qv::app {

class ComputerWipe;

// What a WhatsApp settings call answered: the settings as the cloud holds them, or the
// sentence why there are none.
struct WhatsappAnswer {
    std::optional<QString> reason;
    std::optional<QJsonObject> view;
};

class CloudAdmin : public QObject {
    Q_OBJECT

public:
    // Every pointer outlives this object.
    struct Inputs {
        // The composition's own handle, where the device token is read.
        db::ClinicDatabase* db = nullptr;
        sync::ApiClient* cloud = nullptr;
        // The clinic's tenant id and code; none unless activated.
        std::optional<QString> tenantId;
        std::optional<QString> clinicCode;
        // For the clinic deletion's own cloud client: the base address without a trailing
        // "/", and the network every cloud user shares.
        QString cloudUrl;
        QNetworkAccessManager* network = nullptr;
        // The wipe a deletion ends with.
        ComputerWipe* wipe = nullptr;
    };

    explicit CloudAdmin(Inputs inputs, QObject* parent = nullptr);

    // None of these throws a failure: each answers it. A call whose administration goes while
    // it waits ends there, and its awaiting caller is cut (RequestCut).
    // Reads the clinic's WhatsApp settings, or saves `change` and answers the new ones.
    async::OwnedTask<WhatsappAnswer> whatsappSettings(QString actorUserId,
                                                      std::optional<QJsonObject> change = std::nullopt);
    // Sends a test message; the reason when it did not go.
    async::OwnedTask<std::optional<QString>> testWhatsapp(QString actorUserId, QString mobile);
    // The clinic deletion for this clinic; none unless activated. Its wipe is the
    // composition's, and does nothing once the composition is gone.
    async::OwnedTask<std::unique_ptr<services::ClinicDeletion>> clinicDeletion();
    // The folder a deleted clinic's archive is saved in: "Quorvanta backups" inside the
    // user's Documents folder (not created here).
    static QCoro::Task<QString> clinicArchiveFolder();

private:
    Inputs m;
};

} // namespace qv::app
