// Bill claims: a counter claims a visit before billing it, so that no other counter bills
// the same patient meanwhile (POST /billing/claim, POST /billing/release, and the filter of
// the billing queue, GET /billing/queue).

#include "lan/routes/claim_routes.h"

#include "lan/cloud_claim_bridge.h"
#include "lan/routes/billing_queue_json.h"
#include "lan/routes/change_feed.h"

#include <QCoroFuture>
#include <QJsonDocument>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>

namespace qv::lan {

namespace {

LanError claimedElsewhere() {
    return LanError(409, QStringLiteral("CLAIMED"),
                    QStringLiteral("Another counter is already dispensing for this patient."));
}

QString visitIdOf(const LanRequest& request) {
    return textMember(readBody(request), QStringLiteral("visitId")).value_or(QString()).trimmed();
}

// Records a claim event, started and not awaited, under the request's own actor and tablet.
void recordClaimEvent(services::ReceptionContext& reception, const AuditContext& context, const QString& action,
                      const QString& visitId) {
    AuditEvent event;
    event.action = action;
    event.device = context.device;
    event.entity = QStringLiteral("visit");
    event.entityId = visitId;
    reception.recordEvent(context, std::move(event));
}

// The visits of the queue at places [begin, end) of `places` as compact JSON, the bytes
// QJsonDocument writes for each inside the whole array.
QList<QByteArray> entriesAsJson(std::shared_ptr<const QList<services::AwaitingBill>> queue,
                                std::shared_ptr<const QList<qsizetype>> places, qsizetype begin, qsizetype end) {
    QList<QByteArray> written;
    written.reserve(end - begin);
    for (qsizetype i = begin; i < end; ++i)
        written << QJsonDocument(billingQueueEntryJson(queue->at(places->at(i)))).toJson(QJsonDocument::Compact);
    return written;
}

// More visits to write than this are written on the pool, in parts of kWritePart side by side.
constexpr qsizetype kWriteInPlace = 64;
constexpr qsizetype kWritePart = 1024;

// Each visit of the queue as JSON, on the pool: a visit whose entry is as in the queue
// written before keeps its bytes; a few others are written here, thousands are left to
// parts side by side (their places in `fresh`).
struct MergedJson {
    QList<QByteArray> written;
    std::shared_ptr<QList<qsizetype>> fresh = std::make_shared<QList<qsizetype>>();
};

// How far ahead in the queue written before a visit is looked for before its place is
// looked up: a change moves the visits after it by the few that came or went.
constexpr qsizetype kLookAhead = 8;

MergedJson mergeJson(std::shared_ptr<const QList<services::AwaitingBill>> queue,
                     std::shared_ptr<const QList<services::AwaitingBill>> before, QList<QByteArray> writtenBefore) {
    MergedJson merged;
    merged.written.resize(queue->size());
    const qsizetype beforeSize = before && before->size() == writtenBefore.size() ? before->size() : 0;
    // Both queues are in the same order: each visit is looked for just after the last one met,
    // and only when it is not there is every visit written before put in a table by id.
    QHash<QString, qsizetype> placeBefore;
    qsizetype next = 0;
    for (qsizetype i = 0; i < queue->size(); ++i) {
        const services::AwaitingBill& entry = queue->at(i);
        qsizetype was = -1;
        for (qsizetype j = next; j < std::min(beforeSize, next + kLookAhead); ++j) {
            if (before->at(j).visitId == entry.visitId) {
                was = j;
                break;
            }
        }
        // A visit that came: the one expected next is met a little further on.
        bool came = false;
        if (was < 0 && next < beforeSize) {
            for (qsizetype k = i + 1; k < std::min(queue->size(), i + 1 + kLookAhead) && !came; ++k)
                came = queue->at(k).visitId == before->at(next).visitId;
        }
        if (was < 0 && !came && beforeSize > 0) {
            if (placeBefore.isEmpty()) {
                placeBefore.reserve(beforeSize);
                for (qsizetype j = 0; j < beforeSize; ++j)
                    placeBefore.insert(before->at(j).visitId, j);
            }
            was = placeBefore.value(entry.visitId, -1);
        }
        if (was >= next)
            next = was + 1;
        if (was >= 0 && before->at(was) == entry)
            merged.written[i] = writtenBefore.at(was);
        else
            merged.fresh->append(i);
    }
    if (merged.fresh->size() <= kWritePart) {
        const QList<QByteArray> part = entriesAsJson(queue, merged.fresh, 0, merged.fresh->size());
        for (qsizetype at = 0; at < merged.fresh->size(); ++at)
            merged.written[merged.fresh->at(at)] = part.at(at);
        merged.fresh->clear();
    }
    return merged;
}

// The body of a reply: the visits' JSON joined into one array, less the hidden visits.
QByteArray joinEntries(std::shared_ptr<const QList<services::AwaitingBill>> queue, QList<QByteArray> written,
                       QSet<QString> hidden) {
    qsizetype size = 2;
    for (const QByteArray& entry : written)
        size += entry.size() + 1;
    QByteArray body;
    body.reserve(size);
    body += '[';
    for (qsizetype i = 0; i < written.size(); ++i) {
        if (!hidden.isEmpty() && hidden.contains(queue->at(i).visitId))
            continue;
        if (body.size() > 1)
            body += ',';
        body += written.at(i);
    }
    body += ']';
    return body;
}

// A queue written out: each visit's JSON, and the whole queue's body.
struct WrittenQueue {
    QList<QByteArray> entries;
    QByteArray body;
};

QCoro::Task<WrittenQueue> writeQueue(std::shared_ptr<const QList<services::AwaitingBill>> queue,
                                     std::shared_ptr<const QList<services::AwaitingBill>> before,
                                     QList<QByteArray> writtenBefore) {
    WrittenQueue written;
    if (queue->size() <= kWriteInPlace) {
        written.entries = mergeJson(queue, std::move(before), std::move(writtenBefore)).written;
        written.body = joinEntries(queue, written.entries, {});
        co_return written;
    }
    QFuture<MergedJson> merging = QtConcurrent::run(QThreadPool::globalInstance(), &mergeJson, queue, std::move(before),
                                                    std::move(writtenBefore));
    co_await qCoro(merging).waitForFinished();
    MergedJson merged = merging.takeResult();
    const std::shared_ptr<const QList<qsizetype>> places = merged.fresh;
    QList<QFuture<QList<QByteArray>>> parts;
    for (qsizetype begin = 0; begin < places->size(); begin += kWritePart)
        parts << QtConcurrent::run(QThreadPool::globalInstance(), &entriesAsJson, queue, places, begin,
                                   std::min(places->size(), begin + kWritePart));
    qsizetype at = 0;
    for (QFuture<QList<QByteArray>>& part : parts) {
        co_await qCoro(part).waitForFinished();
        for (const QByteArray& entry : part.takeResult())
            merged.written[places->at(at++)] = entry;
    }
    written.entries = std::move(merged.written);
    // Megabytes for a long queue: joined on the pool, once for every poll of this queue.
    QFuture<QByteArray> joining =
        QtConcurrent::run(QThreadPool::globalInstance(), &joinEntries, queue, written.entries, QSet<QString>());
    co_await qCoro(joining).waitForFinished();
    written.body = joining.takeResult();
    co_return written;
}

} // namespace

ClaimRoutes::ClaimRoutes(const async::Lifetime& life, RouteAccess& access, services::ReceptionContext* reception,
                         services::BillingQueue* billingQueue, CloudClaimBridge* bridge, ChangeFeed& feed,
                         std::function<qint64()> now)
    : m_life(life)
    , m_access(access)
    , m_reception(reception)
    , m_billingQueue(billingQueue)
    , m_bridge(bridge)
    , m_feed(feed)
    , m_now(std::move(now)) {}

async::OwnedTask<LanResponse> ClaimRoutes::billingQueue(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QString device = co_await m_access.deviceId(request);
    const std::shared_ptr<const QList<services::AwaitingBill>> queue = co_await m_billingQueue->keptAwaitingBilling();
    // This poll answers from its own queue. What it wrote is kept for the next poll only when
    // no other poll kept a queue meanwhile: a slower poll of an older queue must not put it
    // back over a newer one.
    QList<QByteArray> written;
    QByteArray whole;
    if (queue == m_writtenFrom) {
        written = m_written;
        whole = m_wholeBody;
    } else {
        std::shared_ptr<const QList<services::AwaitingBill>> before = m_writtenFrom;
        QCoro::Task<WrittenQueue> writing = writeQueue(queue, before, m_written);
        WrittenQueue made = co_await std::move(writing);
        written = std::move(made.entries);
        whole = std::move(made.body);
        if (m_writtenFrom == before) {
            m_writtenFrom = queue;
            QList<QByteArray> writtenBefore = std::exchange(m_written, written);
            QByteArray bodyBefore = std::exchange(m_wholeBody, whole);
            // Thousands of entries and their bytes: freed on the pool, not on the UI loop.
            QThreadPool::globalInstance()->start([gone = std::move(before), entries = std::move(writtenBefore),
                                                  bytes = std::move(bodyBefore)]() mutable {
                gone.reset();
                entries = {};
                bytes = {};
            });
        }
    }

    // Without the visits other counters claim, here or through the cloud.
    pruneClaims();
    QSet<QString> elsewhere;
    if (m_bridge)
        elsewhere = co_await m_bridge->heldElsewhere(user.id);
    const QSet<QString> hidden = hiddenFor(device, elsewhere);
    QByteArray body;
    if (hidden.isEmpty()) {
        body = whole;
    } else if (queue->size() <= kWriteInPlace) {
        body = joinEntries(queue, written, hidden);
    } else {
        QFuture<QByteArray> joining =
            QtConcurrent::run(QThreadPool::globalInstance(), &joinEntries, queue, written, hidden);
        co_await qCoro(joining).waitForFinished();
        body = joining.takeResult();
    }
    LanResponse response = jsonResponse(QJsonArray());
    response.body = std::move(body);
    co_return response;
}

QSet<QString> ClaimRoutes::hiddenFor(const QString& deviceId, const QSet<QString>& elsewhere) const {
    // Only a visit claimed here or held elsewhere can be hidden: those few are looked at, not
    // the thousands of a long queue.
    QSet<QString> hidden;
    for (auto claim = m_claims.cbegin(); claim != m_claims.cend(); ++claim) {
        if (hiddenFrom(claim.key(), deviceId, elsewhere))
            hidden.insert(claim.key());
    }
    for (const QString& visitId : elsewhere) {
        if (hiddenFrom(visitId, deviceId, elsewhere))
            hidden.insert(visitId);
    }
    return hidden;
}

bool ClaimRoutes::hiddenFrom(const QString& visitId, const QString& deviceId, const QSet<QString>& elsewhere) const {
    const std::optional<QString> holder = claimOwner(visitId);
    return holder ? *holder != deviceId : elsewhere.contains(visitId);
}

std::optional<QString> ClaimRoutes::claimOwner(const QString& visitId) const {
    const auto found = m_claims.constFind(visitId);
    if (found == m_claims.cend() || m_now() - found->lastSeen >= kLeaseMs)
        return std::nullopt;
    return found->deviceId;
}

void ClaimRoutes::pruneClaims() {
    const qint64 oldest = m_now() - kLeaseMs;
    m_claims.removeIf([oldest](const QHash<QString, Claim>::iterator& claim) { return claim->lastSeen < oldest; });
}

async::OwnedTask<LanResponse> ClaimRoutes::claimBill(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QString device = co_await m_access.deviceId(request);
    const QString visitId = visitIdOf(request);
    if (visitId.isEmpty())
        throw LanError(400, QStringLiteral("BAD_REQUEST"), QStringLiteral("That request could not be read."));

    pruneClaims();
    std::optional<QString> holder = claimOwner(visitId);
    if (holder && *holder != device)
        throw claimedElsewhere();
    if (m_bridge) {
        const bool granted = co_await m_bridge->claim(visitId, user.id);
        if (!granted)
            throw claimedElsewhere();
        // Decided after the relay: another counter may have claimed the visit meanwhile.
        // The cloud's claim then stays with this computer, which holds the visit through
        // that counter.
        pruneClaims();
        holder = claimOwner(visitId);
        if (holder && *holder != device)
            throw claimedElsewhere();
    }

    m_claims.insert(visitId, Claim{device, m_now()});
    if (!holder) {
        m_feed.bump();
        recordClaimEvent(*m_reception, RouteAccess::actingAs(request, user), QStringLiteral("bill.claimed"), visitId);
    }
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

async::OwnedTask<LanResponse> ClaimRoutes::releaseClaim(LanRequest request) {
    const db::User user = co_await m_access.require(request, domain::Permission::createBills);
    const QString device = co_await m_access.deviceId(request);
    const QString visitId = visitIdOf(request);

    // A lapsed claim not yet pruned may still be let go by its holder.
    const auto found = m_claims.constFind(visitId);
    if (!visitId.isEmpty() && found != m_claims.cend() && found->deviceId == device) {
        m_claims.erase(found);
        if (m_bridge)
            m_bridge->release(visitId, user.id); // not awaited
        m_feed.bump();
        recordClaimEvent(*m_reception, RouteAccess::actingAs(request, user), QStringLiteral("bill.released"), visitId);
    }
    co_return jsonResponse(QJsonObject{{QStringLiteral("ok"), true}});
}

async::OwnedTask<QList<services::AwaitingBill>> ClaimRoutes::visibleToDevice(QList<services::AwaitingBill> visits,
                                                                             QString deviceId, QString actorUserId) {
    pruneClaims();
    QSet<QString> elsewhere;
    if (m_bridge)
        elsewhere = co_await m_bridge->heldElsewhere(std::move(actorUserId));
    const QSet<QString> hidden = hiddenFor(deviceId, elsewhere);
    QList<services::AwaitingBill> kept;
    for (services::AwaitingBill& visit : visits) {
        if (!hidden.contains(visit.visitId))
            kept.append(std::move(visit));
    }
    co_return kept;
}

} // namespace qv::lan
