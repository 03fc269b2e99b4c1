#include "services/settings_service.h"

#include "domain/permissions.h"
#include "domain/text_bounds.h"
#include "services/audit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace qv::services {

namespace {

const QString kClinicEntity = QStringLiteral("clinic");

// The permissions stored as a JSON array of wire words; unknown words are passed over.
template <typename T, typename Parse> QList<T> wireList(const QString& text, Parse parse) {
    QList<T> items;
    for (const QJsonValue& word : QJsonDocument::fromJson(text.toUtf8()).array()) {
        if (const std::optional<T> item = parse(word.toString()))
            items << *item;
    }
    return items;
}

bool mayManageSettings(const db::User& user) {
    const domain::UserGrants grants(wireList<domain::Role>(user.roles, domain::roleFromWire),
                                    wireList<domain::Permission>(user.granted, domain::permissionFromWire),
                                    wireList<domain::Permission>(user.revoked, domain::permissionFromWire));
    return domain::effectivePermissions(grants).contains(domain::Permission::manageClinicSettings);
}

const QString kRightSentence = QStringLiteral("Only someone who manages the clinic's settings can change them.");

void checkRanges(const domain::ClinicSettings& settings) {
    if (settings.editWindowMinutes < 0 || settings.editWindowMinutes > 1440)
        throw SettingsError(QStringLiteral("The edit window has to be between none at all and 24 hours."));
    if (settings.averageConsultSeconds < 60 || settings.averageConsultSeconds > 3600)
        throw SettingsError(QStringLiteral("An average consultation between one minute and an hour, please."));
    // The clinic's own texts follow the one text rule; a refusal says which and why.
    const std::pair<const std::optional<QString>*, std::pair<domain::TextKind, const char*>> texts[] = {
        {&settings.address, {domain::TextKind::text, "clinic's address"}},
        {&settings.phone, {domain::TextKind::line, "clinic's phone number"}},
        {&settings.email, {domain::TextKind::line, "clinic's e-mail address"}},
    };
    for (const auto& [text, rule] : texts)
        if (*text)
            if (const std::optional<domain::TextFault> fault = domain::textFault(**text, rule.first))
                throw SettingsError(domain::textFaultSentence(*fault, rule.first, QString::fromLatin1(rule.second)));
}

// The settings a clinic row holds; the defaults without a row or for a config that is not
// a readable settings object.
domain::ClinicSettings settingsOfRow(const std::optional<db::Clinic>& row) {
    if (!row)
        return domain::kDefaultClinicSettings;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(row->config.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return domain::kDefaultClinicSettings;
    return domain::ClinicSettings::fromJson(document.object()).value_or(domain::kDefaultClinicSettings);
}

QString configText(const domain::ClinicSettings& settings) {
    return QString::fromUtf8(QJsonDocument(settings.toJson()).toJson(QJsonDocument::Compact));
}

// In-transaction: refuses an acting user who is missing, unknown, removed or lacks the right.
void requireManager(sync::SyncedTx& synced, const std::optional<QString>& actorUserId) {
    if (!actorUserId)
        throw SettingsError(kRightSentence);
    db::Transaction& tx = synced.tx();
    const db::ClinicDatabase& db = synced.database();
    const std::optional<db::User> actor =
        tx.selectOptional(db.users(), db::Query(db.users().id.eq(*actorUserId) && db.users().deletedAt.isNull()));
    if (!actor || !mayManageSettings(*actor))
        throw SettingsError(kRightSentence);
}

// In-transaction: the clinics row with config and its outbox entry.
void storeConfig(sync::SyncedTx& synced, const QString& tenantId, const QString& config) {
    db::Transaction& tx = synced.tx();
    const db::ClinicDatabase& db = synced.database();
    const qint64 t = synced.now();

    // created_at is the clinic's creation time: set for a new row only.
    const db::Expr thisClinic = db.clinics().tenantId.eq(tenantId);
    if (tx.count(db.clinics(), thisClinic) > 0) {
        db::ClinicsCompanion change;
        change.config = config;
        change.updatedAt = t;
        tx.update(db.clinics(), change, thisClinic);
    } else {
        db::ClinicsCompanion row = db::ClinicsCompanion::insert({.tenantId = tenantId, .updatedAt = t, .createdAt = t});
        row.config = config;
        tx.insert(db.clinics(), row);
    }
    synced.enqueue({.entity = kClinicEntity,
                    .entityId = tenantId,
                    .row = QJsonObject{{"tenantId", tenantId}, {"config", config}, {"updatedAt", t}},
                    .deletedAt = std::nullopt,
                    .updatedAt = t});
}

// The clinics row and its outbox entry in one transaction, for an acting user who may
// manage the settings. A plain function: g++ 12 destroys the captures of a lambda passed
// inside a co_await expression twice.
QCoro::Task<void> storeSettings(const sync::SyncedWrite& writes, const QString& tenantId, const QString& config,
                                const std::optional<QString>& actorUserId) {
    return writes.run([tenantId, config, actorUserId](sync::SyncedTx& synced) {
        requireManager(synced, actorUserId);
        storeConfig(synced, tenantId, config);
    });
}

struct SwitchOutcome {
    domain::ClinicSettings settings;
    bool changed = false;
};

// Reads the stored settings and writes them back with only the switches changed, in one
// transaction, so that whatever was stored meanwhile is kept.
QCoro::Task<SwitchOutcome> storeSwitches(const sync::SyncedWrite& writes, const QString& tenantId,
                                         const domain::ClinicSettings::Switches& switches,
                                         const std::optional<QString>& actorUserId) {
    return writes.run([tenantId, switches, actorUserId](sync::SyncedTx& synced) {
        requireManager(synced, actorUserId);
        const db::ClinicDatabase& db = synced.database();
        const domain::ClinicSettings stored =
            settingsOfRow(synced.tx().selectOptional(db.clinics(), db::Query(db.clinics().tenantId.eq(tenantId))));
        const domain::ClinicSettings wanted = stored.copyWith(switches);
        if (wanted == stored)
            return SwitchOutcome{stored, false};
        checkRanges(wanted);
        storeConfig(synced, tenantId, configText(wanted));
        return SwitchOutcome{wanted, true};
    });
}

} // namespace

SettingsService::SettingsService(db::ClinicDatabase& db, QString tenantId, sync::SyncedWrite writes, sync::Clock clock)
    : m_db(db)
    , m_tenantId(std::move(tenantId))
    , m_writes(std::move(writes))
    , m_clock(std::move(clock)) {}

QCoro::Task<domain::ClinicSettings> SettingsService::read() {
    QCoro::Task<std::optional<db::Clinic>> reading =
        m_db.selectOptional(m_db.clinics(), db::Query(m_db.clinics().tenantId.eq(m_tenantId)));
    const std::optional<db::Clinic> row = co_await std::move(reading);
    co_return settingsOfRow(row);
}

QCoro::Task<void> SettingsService::write(AuditContext context, domain::ClinicSettings settings) {
    for (std::optional<QString>* text : {&settings.address, &settings.phone, &settings.email})
        if (*text)
            **text = (*text)->trimmed();
    checkRanges(settings);
    const QString config = configText(settings);
    co_await storeSettings(m_writes, m_tenantId, config, context.currentActor());

    QCoro::Task<void> auditing = recordAuditQuietly(m_writes, std::move(context), QStringLiteral("settings.changed"),
                                                    m_clock(), kClinicEntity, m_tenantId);
    co_await std::move(auditing);
}

QCoro::Task<domain::ClinicSettings> SettingsService::writeSwitches(AuditContext context,
                                                                   domain::ClinicSettings::Switches switches) {
    const SwitchOutcome outcome = co_await storeSwitches(m_writes, m_tenantId, switches, context.currentActor());
    if (outcome.changed) {
        QCoro::Task<void> auditing = recordAuditQuietly(
            m_writes, std::move(context), QStringLiteral("settings.changed"), m_clock(), kClinicEntity, m_tenantId);
        co_await std::move(auditing);
    }
    co_return outcome.settings;
}

} // namespace qv::services
