#pragma once

// This computer's two-way link with the cloud for clinical data. One pass sends the waiting
// outbox rows (the push), then fetches and stores what changed elsewhere (the pull), and
// ends with a report. Passes run one at a time; the client has no timer of its own.

#include "db/database.h"
#include "domain/errors.h"
#include "sync/cloud_request.h"
#include "sync/outbox.h"

#include <QCoroTask>
#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
template <typename T> class QPromise;

namespace qv::sync {

// What the push and the pull identify themselves with.
struct SyncCredentials {
    QString deviceName; // the desktop's device label
    QString baseUrl;    // the cloud's base address, no trailing "/"
    QString tenantId;
    QString deviceToken; // "" when there is none

    // x-tenant-id, x-device-token, content-type and x-device-name (URI-component-encoded).
    HeaderList headers() const;
};

// The device name as a URI component: ASCII letters, digits and -_.!~*'() as they are,
// everything else as the percent-encoded bytes of its UTF-8 form.
QByteArray encodeUriComponent(const QString& text);

// A push's body stays within this many bytes, below the 1 MiB the cloud takes: a change that
// alone is larger is held with its reason instead of being sent.
inline constexpr qsizetype kMostPushBytes = 768 * 1024;

// The bounds of the cloud calls.
struct SyncTimeouts {
    std::chrono::milliseconds push{45000};
    std::chrono::milliseconds pull{45000};
    std::chrono::milliseconds holdings{20000};
};

// The result of one pass.
struct SyncReport {
    qint64 applied = 0;           // pulled changes stored, the quarantine's included
    qint64 cursor = 0;            // the pull position after the pass
    qint64 head = 0;              // the cloud's newest position as last reported
    std::optional<QString> error; // the failure's whole text; none when the pass succeeded
    qint64 pending = 0;           // outbox rows still waiting to be sent
    qint64 unsent = 0;            // outbox rows held back: refused by the cloud, or too large to send
    qint64 pushed = 0;            // outbox rows the push took out of the queue (applied, stale, refused)
    bool fullPage = false;        // the push read as many rows as one pass sends: more may wait

    bool operator==(const SyncReport&) const = default;
};

// What one pull did.
struct PullResult {
    qint64 applied = 0;
    qint64 cursor = 0;
    std::optional<QString> firstSkip; // the text of the first change held back
    qint64 head = 0;
    qint64 skipped = 0;
};

// What one push did.
struct PushResult {
    qint64 settled = 0;    // outbox rows out of the queue: applied, stale or refused
    bool fullPage = false; // it read as many rows as one push sends
};

// What the cloud holds for the clinic.
struct CloudHoldings {
    qint64 head = 0;
    qint64 total = 0;
    QMap<QString, qint64> counts;
    // The count of a kind, 0 for one not listed.
    qint64 operator[](const QString& kind) const { return counts.value(kind, 0); }
};

// A diagnostic note of the client, recorded by whoever set the note callback.
struct SyncNote {
    QString action; // "sync.uploaded", "sync.refused", "sync.failed", ...
    std::optional<QString> text;
    std::optional<QString> entity;
    std::optional<QString> entityId;
};
using NoteCallback = std::function<QCoro::Task<void>(SyncNote)>;

// The cloud answered a push or a pull with a status other than 200. Its text is "push
// failed: " or "pull failed: ", the status, a space and the reply body.
class HttpException : public std::runtime_error, public domain::ErrorFamily {
public:
    HttpException(const QString& prefix, int status, const QString& body);
    domain::ErrorKind errorKind() const noexcept override;
    int status() const { return m_status; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    int m_status;
};

// A reply or a stored value the sync side cannot read (a push reply without outcomes, a
// page without its cursor, a bad number in a pulled change).
class SyncFormatError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Format> {
public:
    explicit SyncFormatError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// The sync side cannot go on: the cloud would not say what it holds, or this build cannot
// store every kind the cloud sends.
class SyncStateError : public std::runtime_error, public domain::ErrorFamily {
public:
    SyncStateError(domain::ErrorKind kind, const QString& message)
        : std::runtime_error(message.toStdString())
        , m_kind(kind) {}
    domain::ErrorKind errorKind() const noexcept override { return m_kind; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    domain::ErrorKind m_kind;
};

// A short word for what kind of failure an error is: "timed out", "no internet (name lookup
// failed)", "connection refused", "server error 503", "refused 401", ... or "failed".
QString networkFailureKind(const std::exception& error);

// Stores one pulled change inside a running transaction (on the database worker).
using Applier = std::function<void(db::Transaction&, const QJsonObject& change)>;

// Owned by a shared pointer, a client stays alive until the pass it runs has ended, so its
// owner may be dropped mid-pass.
class SyncClient : public std::enable_shared_from_this<SyncClient> {
public:
    // network: an injected manager (it must outlive the client), or none for one of its own.
    SyncClient(SyncCredentials credentials, db::ClinicDatabase& db, Clock clock, SyncTimeouts timeouts = {},
               QNetworkAccessManager* network = nullptr);
    ~SyncClient();
    SyncClient(const SyncClient&) = delete;
    SyncClient& operator=(const SyncClient&) = delete;

    // Starts a pass at once when none runs; while one runs, gives the one queued pass (made
    // on the first such call), which starts when the running one ends. Every caller asking
    // meanwhile shares its result. A client owned by a shared pointer keeps itself alive for
    // its passes; any other must outlive them.
    QCoro::Task<SyncReport> syncOnce();
    // The pass running now, if any.
    std::optional<QFuture<SyncReport>> runningPass() const { return m_running; }

    void setNoteCallback(NoteCallback callback) { m_notes = std::move(callback); }
    // The enqueue function over this client's database and clock, for the synced writes.
    Enqueue enqueue() const;

    // Outbox rows waiting to be sent (no error), and the refused ones.
    QCoro::Task<qint64> pendingToSend();
    QCoro::Task<QList<db::OutboxData>> refusedChanges();
    // Puts back in the queue the refusals the cloud takes once the cause is gone; gives how
    // many.
    QCoro::Task<qint64> retryRefusalsTheCloudNowAccepts();
    // The stored pull position (0 when absent or unreadable).
    QCoro::Task<qint64> readCursor();
    // Stores head as the pull position, so no earlier change is ever pulled.
    QCoro::Task<void> startAtPresent(qint64 head);
    // What the cloud holds for the clinic.
    QCoro::Task<CloudHoldings> holdings();

    // ---- the pull side
    void registerApplier(const QString& kind, Applier applier);
    // Fails with SyncStateError when a synced kind has no applier.
    void assertCanApply() const;
    // Stores one pulled change in a transaction of its own.
    QCoro::Task<void> applyRemote(QJsonObject change);
    // The same inside a running transaction (UnknownEntityException for a kind without
    // an applier).
    void applyRemote(db::Transaction& tx, const QJsonObject& change) const;
    QCoro::Task<QJsonArray> quarantinedChanges();
    QCoro::Task<qint64> skippedRows();

    // The steps of a pass, public for the composition root's restore and for tests.
    QCoro::Task<SyncReport> round();
    QCoro::Task<PushResult> push(HeaderList headers);
    QCoro::Task<PullResult> pull(qint64 cursor, HeaderList headers);
    // How a note names a row: a patient by its code, a bill by its number, a token as "#n";
    // else the id.
    QCoro::Task<QString> humanKey(QString kind, QString id);

private:
    struct Pass;
    QFuture<SyncReport> start(std::shared_ptr<QPromise<SyncReport>> promise);
    QCoro::Task<void> runPass(std::shared_ptr<QPromise<SyncReport>> promise);
    QCoro::Task<void> tell(SyncNote note);
    QCoro::Task<HeaderList> currentHeaders();
    QCoro::Task<qint64> drainQuarantine();
    QCoro::Task<void> quarantineAndStoreCursor(QJsonArray held, std::optional<QString> reason, qint64 cursor);
    // Asks for the page of changes after since.
    QCoro::Task<CloudReply> fetchPage(qint64 since, HeaderList headers);

    SyncCredentials m_credentials;
    db::ClinicDatabase& m_db;
    Clock m_clock;
    SyncTimeouts m_timeouts;
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    QNetworkAccessManager* m_network;
    NoteCallback m_notes;

    bool m_failing = false;
    std::optional<qint64> m_failingSince;
    qint64 m_failedPasses = 0;
    std::optional<QFuture<SyncReport>> m_running;
    std::shared_ptr<QPromise<SyncReport>> m_queued;

    QMap<QString, Applier> m_appliers;
};

} // namespace qv::sync
