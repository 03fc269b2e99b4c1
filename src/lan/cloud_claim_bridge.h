#pragma once

// CloudClaimBridge: relays the counters' bill claims to the clinic's cloud service, so that
// counters served by other clinic computers do not bill the same visit, and reports the
// visits the cloud says are claimed elsewhere. The cloud never blocks a claim except by an
// explicit 409; every other answer or failure lets the LAN decide alone.

#include "async/owned_task.h"
#include "domain/clock.h"
#include "sync/cloud_request.h"

#include <QCoroTask>
#include <QSet>
#include <QString>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace qv::lan {

struct CloudClaimBridgeInputs {
    // The cloud's base address, as the cloud client uses it (no trailing "/").
    QString base;
    QString tenantId;
    // This computer's cloud device token, read afresh for every call; none or empty: nothing
    // is sent at all.
    std::function<QCoro::Task<std::optional<QString>>()> deviceToken;
    // The bridge's own clock, ms since the epoch.
    domain::Clock now;
    // Bound on each whole cloud call.
    std::chrono::milliseconds deadline{3000};
    // How old the list of visits held elsewhere may get before a queue read fetches it again.
    qint64 refreshMs = 5000;
};

// Its calls may be under way when it goes: each resumes to nothing then (async::RequestCut), so the
// LAN handler waiting for it unwinds without an answer.
class CloudClaimBridge {
public:
    explicit CloudClaimBridge(CloudClaimBridgeInputs inputs);
    ~CloudClaimBridge();
    CloudClaimBridge(const CloudClaimBridge&) = delete;
    CloudClaimBridge& operator=(const CloudClaimBridge&) = delete;

    // Claims the visit in the cloud for the acting user; false only when the cloud answers
    // 409 (another counter holds it), which also adds the visit to held() at once.
    async::OwnedTask<bool> claim(QString visitId, QString actorUserId);
    // Lets the cloud know the visit is free again. Never fails; the answer is ignored.
    async::OwnedTask<void> release(QString visitId, QString actorUserId);
    // The visits claimed elsewhere: the last list while it is younger than the refresh
    // time, else a new fetch. Queue reads arriving while a fetch runs share it.
    async::OwnedTask<QSet<QString>> heldElsewhere(QString actorUserId);

    // The last known list (tests).
    const QSet<QString>& held() const { return m_held; }
    // Cloud calls under way.
    int callsUnderWay() const { return m_calls; }
    const async::Lifetime& lifetime() const { return m_life; }

private:
    struct Fetch;
    async::OwnedTask<QSet<QString>> fetch(QString actorUserId);
    // Sends one relay call within the deadline; throws as sendCloudRequest does.
    async::OwnedTask<sync::CloudReply> send(QByteArray method, QString path, sync::HeaderList headers,
                                            std::optional<QByteArray> body);

    // Ended first in the destructor; every operation is an owned task of it.
    async::Lifetime m_life;
    CloudClaimBridgeInputs m_inputs;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QSet<QString> m_held;
    qint64 m_lastFetch;
    std::shared_ptr<Fetch> m_inFlight;
    int m_calls = 0;
};

} // namespace qv::lan
