#pragma once

// Empties this computer when it is handed to another clinic or its clinic was deleted. What
// the composition built keeps running until it notices, so the wipe first stops everything
// that starts new work, then ends the old generation of the file in the same job that empties
// it: a pass, a LAN handler or a read begun before stores nothing afterwards.

#include "async/owned_task.h"
#include "async/scheduler.h"
#include "domain/clock.h"
#include "domain/errors.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace qv::db {
class ClinicDatabase;
}

namespace qv::keystore {
class ClinicalKeyStore;
}

namespace qv::app {

class LanServing;
class SyncSchedule;

// What the wipe does about changes made here that have not reached Vostrel.
enum class UnsentChanges {
    refuse,  // keep the clinic when there are any (UnsentChangesError)
    discard, // the person erasing typed the clinic code, or the clinic is gone from the cloud
};

// The wipe found changes that have not reached Vostrel and was not told to discard them;
// nothing was emptied.
class UnsentChangesError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Rule> {
public:
    explicit UnsentChangesError(qint64 count);
    qint64 count() const { return m_count; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    qint64 m_count;
};

// The clinic's records were emptied from this computer, but its keys could not be removed from
// the credential store; trying the erase again removes them.
class KeysRemainError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::CredentialStore> {
public:
    KeysRemainError();
    QString message() const { return QString::fromUtf8(what()); }
};

class ComputerWipe : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kWipeWaitMs = 5'000;

    // Every pointer outlives this object.
    struct Inputs {
        // The file's own handle, not the composition's stamped one: that one is refused once
        // the tables are empty.
        db::ClinicDatabase* file = nullptr;
        async::Scheduler* scheduler = nullptr;
        domain::Clock clock;
        std::shared_ptr<keystore::ClinicalKeyStore> keyStore;
        // Where the receipt service keeps its files.
        QString receiptsFolder;
        // The clinic whose keys go; none unless activated.
        std::optional<QString> tenantId;
        // Stopped before anything is emptied.
        SyncSchedule* schedule = nullptr;
        LanServing* lan = nullptr;
    };

    explicit ComputerWipe(Inputs inputs, QObject* parent = nullptr);

    // Empties this computer for another clinic: timers, LAN server and mDNS stop, a running
    // pass is waited for (at most kWipeWaitMs), every table is emptied in one transaction, the
    // clinic's keys and identity are forgotten and the receipt files the clinic wrote are
    // removed. The outbox is counted again inside the job that empties the tables: with
    // `refuse` and any change unsent, UnsentChangesError and nothing is emptied. A database
    // failure reaches the caller with the file unchanged. When the clinic's keys could not be
    // removed from the credential store, the rest is done all the same and KeysRemainError
    // then reaches the caller, so that the erase can be tried again. Once it began (began()), the caller
    // reopens the clinic, whether it succeeded or not. Should this object go before the
    // emptying begins, nothing is emptied and the caller gets async::RequestCut; once begun,
    // the emptying ends whatever goes meanwhile.
    QCoro::Task<void> wipeForNewClinic(UnsentChanges unsent = UnsentChanges::discard);
    // The wipe began: no pass, timer, server or heartbeat starts any more.
    bool began() const { return m_began; }

private:
    // Up to the emptying: the unsent check, the stop of the schedule and the LAN server, and
    // the wait for a pass under way. Works for this object: not resumed once it is gone.
    async::OwnedTask<void> stopWhatStartsWork(UnsentChanges unsent);

    Inputs m;
    bool m_began = false;
};

} // namespace qv::app
