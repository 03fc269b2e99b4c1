// The tablets' own audit events (POST /audit/ingest).

#include "lan/routes/audit_routes.h"

#include "lan/pairing.h"

#include <algorithm>
#include <cmath>

namespace qv::lan {

namespace {

// The pharmacy tablets' own events; every other action is skipped.
const QSet<QString>& pharmacyActions() {
    static const QSet<QString> actions{
        QStringLiteral("pharmacy.app_launched"),    QStringLiteral("pharmacy.signed_out"),
        QStringLiteral("pharmacy.reach_changed"),   QStringLiteral("pharmacy.lan_adopted"),
        QStringLiteral("pharmacy.sign_in_refused"), QStringLiteral("pharmacy.account_disabled"),
        QStringLiteral("pharmacy.request_failed"),  QStringLiteral("pharmacy.patient_opened")};
    return actions;
}

constexpr qsizetype kIngestBatch = 50;
constexpr qint64 kEventsBackMs = 2'592'000'000; // 30 days
constexpr qint64 kEventsAheadMs = 86'400'000;   // 1 day

// An event's time: a whole JSON number clamped into [now - 30 days, now + 1 day], compared
// as a double before it becomes an integer, so a number past the 64-bit range clamps too;
// a fraction, another type or no value: now.
qint64 eventTime(const QJsonValue& at, qint64 now) {
    const qint64 earliest = now - kEventsBackMs;
    const qint64 latest = now + kEventsAheadMs;
    if (const std::optional<qint64> exact = exactWholeNumber(at))
        return std::clamp(*exact, earliest, latest);
    if (!at.isDouble())
        return now;
    const double number = at.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number)
        return now;
    const double clamped = std::clamp(number, static_cast<double>(earliest), static_cast<double>(latest));
    return std::clamp(static_cast<qint64>(clamped), earliest, latest);
}

} // namespace

AuditRoutes::AuditRoutes(const async::Lifetime& life, RouteAccess& access, db::ClinicDatabase* db,
                         PairingService* pairing, services::ReceptionContext* reception, std::function<qint64()> now)
    : m_life(life)
    , m_access(access)
    , m_db(db)
    , m_pairing(pairing)
    , m_reception(reception)
    , m_now(std::move(now)) {}

async::OwnedTask<bool> AuditRoutes::userExists(QString userId) {
    const auto& users = m_db->users();
    const qint64 found = co_await m_db->count(users, users.id.eq(userId));
    co_return found > 0;
}

async::OwnedTask<LanResponse> AuditRoutes::ingestAudit(LanRequest request) {
    const qint64 now = m_now();
    std::optional<QString> token = request.header(QStringLiteral("x-device-token"));
    if (token)
        token = token->trimmed();
    const auto device = co_await m_pairing->verify(token, now);
    if (!device) {
        // Kept in a local first: g++ 12 destroys a thrown co_await result twice.
        const LanError refusal = co_await m_access.deviceRefusal(
            token, QStringLiteral("This tablet is not paired with this clinic computer."));
        throw refusal;
    }

    const QJsonObject body = readBody(request);
    const QJsonArray events = listMember(body, QStringLiteral("events")).value_or(QJsonArray());
    // The user of a session that verified with the request, if any.
    const std::optional<QString> sessionUser = request.audit.actorUserId;
    const QString tablet = request.audit.device.value_or(tabletDeviceLabel(device->name));

    qint64 accepted = 0;
    const qsizetype considered = std::min(events.size(), kIngestBatch);
    for (qsizetype i = 0; i < considered; ++i) {
        const QJsonValue entry = events.at(i);
        if (!entry.isObject())
            continue;
        const QJsonObject fields = entry.toObject();
        const QJsonValue action = fields.value(QStringLiteral("action"));
        if (!action.isString() || !pharmacyActions().contains(action.toString()))
            continue;

        AuditEvent event;
        event.action = action.toString();
        event.at = eventTime(fields.value(QStringLiteral("at")), now);
        event.entity = textMember(fields, QStringLiteral("entity"));
        event.entityId = textMember(fields, QStringLiteral("entityId"));
        event.note = textMember(fields, QStringLiteral("note"));
        std::optional<QString> named = textMember(fields, QStringLiteral("actorUserId"));
        if (named && named->trimmed().isEmpty())
            named.reset();

        // A signed-in tablet reports for its own user only; without a session, an actor is
        // kept only when it names a known account.
        std::optional<QString> actor = sessionUser;
        if (named) {
            if (sessionUser) {
                if (*named != *sessionUser)
                    continue;
            } else {
                const bool known = co_await userExists(*named);
                if (known)
                    actor = named;
            }
        }
        AuditContext context{.actorUserId = std::move(actor), .device = tablet};
        event.device = tablet;
        const bool written = co_await m_reception->audit(std::move(context), std::move(event));
        if (written)
            ++accepted;
    }
    co_return jsonResponse(QJsonObject{{QStringLiteral("accepted"), accepted}});
}

} // namespace qv::lan
