#pragma once

// Reads and writes the clinic's settings: one JSON object in the config column of the
// clinic's synced row. A change reaches the clinic's other devices through the outbox and
// is audited as "settings.changed".

#include "domain/clinic_settings.h"
#include "domain/errors.h"
#include "services/audit_context.h"
#include "sync/synced_write.h"

#include <QCoroTask>
#include <QString>

#include <stdexcept>

namespace qv::services {

// A settings change refused: a value out of range, or an account without the right to
// change the settings. The message is the sentence to show.
class SettingsError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Rule> {
public:
    explicit SettingsError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

class SettingsService {
public:
    SettingsService(db::ClinicDatabase& db, QString tenantId, sync::SyncedWrite writes, sync::Clock clock);

    // The settings of this clinic's row; the defaults when there is no row, or its config is
    // not a readable settings object. Database failures reach the caller.
    QCoro::Task<domain::ClinicSettings> read();

    // Stores the settings for the context's actor and records "settings.changed" with that
    // context (its failure dropped). Refuses with SettingsError, writing nothing, a value out
    // of range (the edit window checked first) or an actor who is missing or lacks the right
    // to manage the clinic's settings (checked inside the write's transaction).
    QCoro::Task<void> write(AuditContext context, domain::ClinicSettings settings);

    // Changes only the given switches of the stored settings: the read and the write are one
    // transaction, so a change stored meanwhile (another switch, the edit window, a synced
    // edit) is kept. Gives the settings as stored afterwards. Refuses like write; when the
    // switches already hold the asked values nothing is written and nothing audited.
    QCoro::Task<domain::ClinicSettings> writeSwitches(AuditContext context, domain::ClinicSettings::Switches switches);

private:
    db::ClinicDatabase& m_db;
    QString m_tenantId;
    sync::SyncedWrite m_writes;
    sync::Clock m_clock;
};

} // namespace qv::services
