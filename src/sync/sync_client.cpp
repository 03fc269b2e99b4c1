/*
 * Moves changes between the local clinic database and a cloud service over HTTP, in passes that
 * first send waiting outbox rows and then pull pages of changes past a stored cursor. Calls are
 * funnelled through one running pass and at most one queued behind it, and both end in a report
 * handed to the callers. A failure while pushing is kept aside so that pulling still happens.
 * Outbox rows that cannot go carry an error and leave the queue, while pulled changes that cannot
 * be stored go to a quarantine in device state and are tried again at the next pull. Appliers have
 * to be registered before a pull, since a change without one is quarantined.
 */
#include "sync/sync_client.h"

#include "domain/error_log.h"
#include "sync/logging.h"

#include "sync/api_client.h"

#include "db/state_keys.h"
#include "sync/appliers.h"

#include <QCoroFuture>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPromise>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qv::sync {

namespace {

// Counts outbox rows, not records: several rows of one record become a single change, so a full
// batch may send far fewer than 500 changes.
constexpr int kPushBatch = 500;
constexpr int kPullPageSize = 500;
// Bounds one pass: with pages of 500 changes, 100 pages make 50,000. What lies beyond waits for
// the next pass, which continues from the stored cursor.
constexpr int kMaxPages = 100;
// Past this many held changes a further one is counted as lost and its content is not kept.
constexpr int kQuarantineLimit = 2000;
// Counted in QString units, where a character outside the basic plane takes two. The ellipsis is
// not part of the limit.
constexpr qsizetype kNoteLimit = 160;

// Changes of this kind are sent and stored like the others but left out of the notes told about
// uploads, refusals and downloads.
const QString kAuditLog = QStringLiteral("audit_log");

// An exception_ptr cannot be looked into directly, so the error is thrown again and caught by
// type.
QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Wraps networkFailureKind for a stored error. Something thrown that is no std::exception has no
// text to search and is simply "failed".
QString failureKind(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return networkFailureKind(e);
    } catch (...) {
        return QStringLiteral("failed");
    }
}

// Every run of white space as one space; cut to kNoteLimit characters followed by "…".
QString noteText(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool inSpace = false;
    for (QChar c : text) {
        if (c.isSpace()) {
            if (!inSpace)
                out += QLatin1Char(' ');
            inSpace = true;
        } else {
            out += c;
            inSpace = false;
        }
    }
    // A text of exactly 160 units passes unchanged; one of 161 becomes its first 160 followed by
    // the ellipsis, 161 units in all. The length is tested after the spaces were merged.
    if (out.size() > kNoteLimit) {
        qsizetype cut = kNoteLimit;
        if (out.at(cut - 1).isHighSurrogate())
            --cut; // never split a character in two
        out = out.first(cut) + QStringLiteral("\u2026");
    }
    return out;
}

// push measures these bytes against its limit and sends the same bytes, so the form used for
// measuring and the form sent must stay one.
QByteArray jsonBytes(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A JSON number that is a whole 64-bit integer, or nothing.
std::optional<qint64> wholeNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    // The double is used for the range and fraction tests alone. The lower bound, minus 2^63, is
    // itself a valid qint64, while 2^63 is one too large, hence "<" on one side and ">=" on the
    // other.
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    // toInteger gives back the exact integer where the parser kept one, which matters above 2^53,
    // where the double has already been rounded. The cast value is the fallback.
    return value.toInteger(qint64(d));
}

// The reason a change too large for one push is held with, and how it begins.
const QString kTooLargeToSend = QStringLiteral("too large to send: ");
// The text must go on beginning with kTooLargeToSend: releaseSupersededHolds and the clean-up in
// push find these rows by that prefix.
QString tooLargeToSend(qsizetype bytes, qsizetype most) {
    return kTooLargeToSend + QStringLiteral("%1 bytes, a push carries at most %2").arg(bytes).arg(most);
}

// Releases the rows held as too large to send of every record written again since: the
// record's own row is newer than each row held for it, so the write the cloud gets next (or
// got already) supersedes them all. Before each push, so that rows held before a newer
// write went out, in an earlier pass, stop being held and counted too. Gives how many.
int releaseSupersededHolds(db::Transaction& tx, const db::ClinicDatabase& db) {
    const db::OutboxTable& outbox = db.outbox();
    const db::Expr tooLarge = outbox.lastError.like(kTooLargeToSend + QLatin1Char('%'));
    // One result row per held record, with the time of its newest held change. That newest one is
    // the one a later write has to beat.
    const QList<db::ResultRow> held = tx.rawSelect(
        QStringLiteral("SELECT entity, entity_id, MAX(updated_at) AS newest FROM outbox WHERE last_error LIKE ? "
                       "GROUP BY entity, entity_id"),
        {db::DbValue(kTooLargeToSend + QLatin1Char('%'))});
    int released = 0;
    for (const db::ResultRow& record : held) {
        const QString kind = record.text(QStringLiteral("entity")).value_or(QString());
        const QString id = record.text(QStringLiteral("entity_id")).value_or(QString());
        // A kind that has no synced table cannot be compared with a stored record, so its rows
        // stay held.
        const std::optional<appliers::SyncedTable> synced = appliers::tableFor(db, kind);
        if (!synced)
            continue;
        // Table and column names cannot be bound as SQL parameters, so they are quoted into the
        // text; the id is bound.
        const QList<db::ResultRow> stored =
            tx.rawSelect(QStringLiteral("SELECT updated_at FROM %1 WHERE %2 = ?")
                             .arg(db::quoteName(synced->table->aliasedName()), db::quoteName(synced->keyColumn)),
                         {db::DbValue(id)});
        const std::optional<qint64> newest = record.integer(QStringLiteral("newest"));
        // A record no longer in its table gives no time, and its rows then stay held.
        const std::optional<qint64> written =
            stored.isEmpty() ? std::nullopt : stored.first().integer(QStringLiteral("updated_at"));
        // The comparison is strict. With rows held from times 100 and 200, a record written at 200
        // releases nothing, while one written at 300 releases both. Rows the cloud refused for
        // other reasons do not match tooLarge and stay.
        if (newest && written && *written > *newest)
            released += tx.remove(outbox, outbox.entity.eq(kind) && outbox.entityId.eq(id) && tooLarge);
    }
    return released;
}

// The cursor and the count of lost changes are kept in device state as decimal text; readCursor
// and skippedRows parse them back.
QString decimal(qint64 v) {
    return QString::number(v);
}

// One group of outbox rows with the same kind and key: every row's id, and the last row,
// which is the one sent.
struct Group {
    // Deleting or marking goes by these ids, so it covers the older rows that were folded into the
    // one sent.
    QList<qint64> ids;
    // Its lastError also serves as a message to the transactions in push: none means delete the
    // rows, a value means write that error on them.
    db::OutboxData last;
};

// The cloud's answer for one sent change. The key has the same "entity|id" shape that push builds
// for its groups, and the two must match for the answer to be found.
struct Outcome {
    QString key;
    QString result;
    std::optional<QString> message;
};

// What the push remembers to tell once its outcomes are committed.
struct PendingNote {
    // Holds the raw id; humanKey turns it into a readable name after the outbox changes are
    // committed.
    QString action;
    std::optional<QString> text;
    QString kind;
    QString id;
};

// One malformed entry rejects the whole reply. That happens before push touches the outbox for the
// changes it sent, so they stay queued for the next pass. A missing result reads as an empty
// string, which push treats as a refusal.
QList<Outcome> readOutcomes(const QByteArray& body) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Unparsable text gives a document that is no object, so it ends in the same error as a reply
    // without the list.
    const QJsonValue outcomes =
        document.isObject() ? document.object().value(QStringLiteral("outcomes")) : QJsonValue();
    if (!outcomes.isArray())
        throw SyncFormatError(QStringLiteral("push failed: the cloud's reply has no list of outcomes"));
    QList<Outcome> out;
    for (const QJsonValue& item : outcomes.toArray()) {
        if (!item.isObject())
            throw SyncFormatError(
                QStringLiteral("push failed: the cloud's reply lists an outcome that is not an object"));
        const QJsonObject o = item.toObject();
        Outcome outcome{o.value(QStringLiteral("entity")).toString() + QLatin1Char('|') +
                            o.value(QStringLiteral("id")).toString(),
                        o.value(QStringLiteral("result")).toString(), std::nullopt};
        const QJsonValue message = o.value(QStringLiteral("message"));
        if (message.isString())
            outcome.message = message.toString();
        out << outcome;
    }
    return out;
}

// Changes counted per kind, in the order the kinds were first seen.
using KindCounts = QList<QPair<QString, qint64>>;

// A list searched in order, rather than a map, keeps the kinds as first seen: patient, bill,
// patient gives patient 2, bill 1. The few kinds in a page keep the search short.
void addCount(KindCounts& counts, const QString& kind, qint64 n) {
    for (auto& [k, total] : counts) {
        if (k == kind) {
            total += n;
            return;
        }
    }
    counts.append({kind, n});
}

// A change that is no object, or names no kind, counts under an empty kind instead of throwing;
// applyRemote is where it is refused.
QString changeKind(const QJsonValue& change) {
    return change.toObject().value(QLatin1StringView("entity")).toString();
}

// A pull page as the cloud must send it.
struct Page {
    QJsonArray changes;
    qint64 head = 0;
    // The position to store once this page's changes are stored or held, and the one the next page
    // is asked from.
    qint64 cursor = 0;
    bool hasMore = false;
    KindCounts kinds; // its changes per kind, for the note once the page is stored
};

Page readPage(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        throw SyncFormatError(QStringLiteral("pull failed: the cloud's page is not a JSON object"));
    const QJsonObject page = document.object();
    const QJsonValue changes = page.value(QStringLiteral("changes"));
    // A missing or fractional number gives nothing here, so it is reported as an error instead of
    // passing for position 0.
    const std::optional<qint64> head = wholeNumber(page.value(QStringLiteral("head")));
    const std::optional<qint64> cursor = wholeNumber(page.value(QStringLiteral("cursor")));
    if (!changes.isArray() || !head)
        throw SyncFormatError(QStringLiteral("pull failed: the cloud's page has no list of changes or no head"));
    // Without its cursor nothing of the page can be stored: the stored position must
    // never move back.
    if (!cursor)
        throw SyncFormatError(QStringLiteral("pull failed: the cloud's page has no cursor"));
    Page read{changes.toArray(), *head, *cursor, page.value(QStringLiteral("hasMore")).toBool(), {}};
    // Counted here, while the page is being read, so that pull has nothing left to count after the
    // database job when the page stores whole.
    for (const QJsonValue& change : std::as_const(read.changes))
        addCount(read.kinds, changeKind(change), 1);
    return read;
}

// The page a request answers, read as soon as it arrives: a page asked for ahead is then
// read while the database stores the one before it, instead of between two pages.
QCoro::Task<Page> readPageOf(QCoro::Task<CloudReply> fetching) {
    // QCoro tasks run as soon as they are created, so the request is already under way before
    // anyone awaits this one. An error stays inside the returned task and surfaces where that task
    // is awaited.
    const CloudReply reply = co_await fetching;
    if (reply.status != 200)
        throw HttpException(QStringLiteral("pull failed: "), reply.status, reply.text());
    Page page = readPage(reply.body);
    co_return page;
}

// Adds held changes to the stored quarantine inside a running transaction.
void appendToQuarantine(db::Transaction& tx, const db::DeviceStateTable& state, const QJsonArray& held,
                        const std::optional<QString>& reason, qint64 now) {
    const QString key(db::stateKeys::kSyncQuarantine);
    const QJsonArray stored =
        QJsonDocument::fromJson(db::readState(tx, state, key).value_or(QString()).toUtf8()).array();
    QJsonArray list = stored;
    qint64 lost = 0;
    for (const QJsonValue& change : held) {
        // With 1,998 changes stored and 5 new ones, 2 are appended and 3 add to the lost count.
        // The older changes have priority.
        if (list.size() < kQuarantineLimit)
            list.append(change);
        else
            ++lost;
    }
    db::writeState(tx, state, key, QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)), now);
    if (lost > 0) {
        const QString lostKey(db::stateKeys::kSyncQuarantineLost);
        const qint64 before = db::readState(tx, state, lostKey).value_or(QString()).toLongLong();
        db::writeState(tx, state, lostKey, decimal(before + lost), now);
    }
    const QString reasonKey(db::stateKeys::kSyncQuarantineReason);
    // The first reason stays until drainQuarantine empties the list and clears it; later reasons
    // do not overwrite it.
    if (reason && db::readState(tx, state, reasonKey).value_or(QString()).isEmpty())
        db::writeState(tx, state, reasonKey, *reason, now);
}

// Taking the future by value keeps it alive in the coroutine's frame while the caller waits.
QCoro::Task<SyncReport> awaitReport(QFuture<SyncReport> future) {
    co_return co_await future;
}

} // namespace

// ---- credentials, errors, failure kinds

QByteArray encodeUriComponent(const QString& text) {
    QByteArray out;
    // Works on UTF-8 bytes, so one character may give several escapes: "é" becomes %C3%A9.
    for (const char c : text.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        // The characters left as they are match those of JavaScript's encodeURIComponent, so
        // decodeURIComponent restores the text.
        const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                          QByteArrayView("-_.!~*'()").contains(c);
        if (kept) {
            out += c;
        } else {
            out += '%';
            // The padding matters for bytes below 0x10: a line feed must become %0A, not %A.
            out += QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
        }
    }
    return out;
}

// The device name is the one value percent-encoded, because it may hold characters that do not
// belong in an HTTP header.
HeaderList SyncCredentials::headers() const {
    return {{"x-tenant-id", tenantId.toUtf8()},
            {"x-device-token", deviceToken.toUtf8()},
            {"content-type", "application/json"},
            {"x-device-name", encodeUriComponent(deviceName)}};
}

// The text starts with the prefix and the status, as in "push failed: 503 …". networkFailureKind
// finds the status by looking for "failed: " and three digits, so a prefix has to end that way.
HttpException::HttpException(const QString& prefix, int status, const QString& body)
    : std::runtime_error((prefix + QString::number(status) + QLatin1Char(' ') + body).toStdString())
    , m_status(status) {}

domain::ErrorKind HttpException::errorKind() const noexcept {
    return errorKindOfStatus(m_status);
}

// Gives a short cause for a failure. The typed network error is asked first; the error's text is
// searched when the type or its code says nothing usable.
QString networkFailureKind(const std::exception& error) {
    if (const auto* failed = dynamic_cast<const CloudRequestFailed*>(&error)) {
        // Tested before the error code, so a request that ran out of time is named so whatever
        // code came with it.
        if (failed->timedOut())
            return QStringLiteral("timed out");
        switch (failed->networkError()) {
        case QNetworkReply::HostNotFoundError:
            return QStringLiteral("no internet (name lookup failed)");
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::BackgroundRequestNotAllowedError:
            return QStringLiteral("no internet (network unreachable)");
        case QNetworkReply::ConnectionRefusedError:
            return QStringLiteral("connection refused");
        case QNetworkReply::RemoteHostClosedError:
            return QStringLiteral("connection dropped");
        case QNetworkReply::SslHandshakeFailedError:
            return QStringLiteral("secure connection failed");
        case QNetworkReply::TimeoutError:
            return QStringLiteral("timed out");
        // Other codes leave the switch and go on to the search of the text below.
        default:
            break;
        }
    }
    const QString text = QString::fromUtf8(error.what());
    const QString lower = text.toLower();
    const auto has = [&](const char* words) { return lower.contains(QLatin1String(words)); };
    if (has("failed host lookup") || has("no address associated") || has("host not found"))
        return QStringLiteral("no internet (name lookup failed)");
    if (has("network is unreachable") || has("network unreachable") || has("no route to host"))
        return QStringLiteral("no internet (network unreachable)");
    if (has("connection refused"))
        return QStringLiteral("connection refused");
    if (has("connection reset") || has("connection closed") || has("closed the connection"))
        return QStringLiteral("connection dropped");
    if (has("handshakeexception") || has("certificate") || has("ssl handshake"))
        return QStringLiteral("secure connection failed");
    static const QLatin1String kFailed("failed: ");
    // Each "failed: " in the text is tried until one is followed by three digits. "push failed:
    // 503 …" gives "server error 503" and "pull failed: 401 …" gives "refused 401".
    for (qsizetype at = text.indexOf(kFailed); at >= 0; at = text.indexOf(kFailed, at + 1)) {
        // The length is clamped to what is left of the text, because first() must not be asked for
        // more than the view holds. A shorter rest then fails the test for three digits.
        const QStringView digits = QStringView(text)
                                       .sliced(at + kFailed.size())
                                       .first(std::min<qsizetype>(3, text.size() - at - kFailed.size()));
        if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(),
                                              [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); })) {
            return (digits.front() == QLatin1Char('5') ? QStringLiteral("server error ") : QStringLiteral("refused ")) +
                   digits.toString();
        }
    }
    return QStringLiteral("failed");
}

// ---- the client

SyncClient::SyncClient(SyncCredentials credentials, db::ClinicDatabase& db, Clock clock, SyncTimeouts timeouts,
                       QNetworkAccessManager* network)
    : m_credentials(std::move(credentials))
    , m_db(db)
    , m_clock(std::move(clock))
    , m_timeouts(timeouts)
    , m_ownNetwork(network ? nullptr : std::make_unique<QNetworkAccessManager>())
    , m_network(network ? network : m_ownNetwork.get()) {}

SyncClient::~SyncClient() = default;

Enqueue SyncClient::enqueue() const {
    return Enqueue(m_db, m_clock);
}

// A caller during a running pass is not given that pass, which may already have read the outbox
// before the caller's change. It gets the queued one instead, and later callers share it: three
// calls during one pass lead to a single further pass.
QCoro::Task<SyncReport> SyncClient::syncOnce() {
    if (!m_running)
        return awaitReport(start(std::make_shared<QPromise<SyncReport>>()));
    if (!m_queued) {
        m_queued = std::make_shared<QPromise<SyncReport>>();
        // start() will call this again when the pass begins; on a promise already started that has
        // no effect.
        m_queued->start();
    }
    return awaitReport(m_queued->future());
}

QFuture<SyncReport> SyncClient::start(std::shared_ptr<QPromise<SyncReport>> promise) {
    promise->start();
    QFuture<SyncReport> future = promise->future();
    // Set before runPass is called, because a coroutine runs at once up to its first real wait and
    // could even end there. Setting it afterwards would overwrite the reset that runPass does and
    // leave later callers queued behind a pass that is over.
    m_running = future;
    runPass(std::move(promise));
    return future;
}

QCoro::Task<void> SyncClient::runPass(std::shared_ptr<QPromise<SyncReport>> promise) {
    // Released as the frame ends, after the last use of a member.
    const std::shared_ptr<SyncClient> keepAlive = weak_from_this().lock();
    qCDebug(lcSync) << "A sync pass starts.";
    // The task is not awaited by start, so an error has to go into the promise here to reach the
    // callers.
    try {
        SyncReport report = co_await round();
        qCDebug(lcSync) << "A sync pass ended.";
        promise->addResult(std::move(report));
    } catch (...) {
        qCInfo(lcSync).noquote() << "A sync pass failed:" << domain::errorText(std::current_exception());
        promise->setException(std::current_exception());
    }
    // Has to come before the queued pass is started, since start sets m_running again; in the
    // other order this would wipe the mark of the new pass.
    m_running.reset();
    // The queued pass starts once this one has ended, whatever its outcome; its callers
    // are only resumed after that, so a caller asking now gets a pass of its own later.
    std::shared_ptr<QPromise<SyncReport>> queued = std::exchange(m_queued, nullptr);
    // m_queued was emptied in the exchange, so a call made while this queued pass runs creates a
    // new promise instead of joining it.
    if (queued)
        start(queued);
    promise->finish();
}

QCoro::Task<void> SyncClient::tell(SyncNote note) {
    // Without a receiver for notes, telling one does nothing.
    if (!m_notes)
        co_return;
    try {
        QCoro::Task<void> task = m_notes(std::move(note));
        co_await task;
    } catch (...) {
        // A note never fails a pass.
        qCWarning(lcSync).noquote() << "A sync note was not taken:" << domain::errorText(std::current_exception());
    }
}

QCoro::Task<HeaderList> SyncClient::currentHeaders() {
    // A token the heartbeat rotated is sent by the very next pass.
    SyncCredentials credentials = m_credentials;
    // The token comes from device state on each call and replaces the one given at construction.
    // If none is stored, an empty token is sent.
    credentials.deviceToken = (co_await m_db.readState(QString(db::stateKeys::kDeviceToken))).value_or(QString());
    co_return credentials.headers();
}

QCoro::Task<SyncReport> SyncClient::round() {
    // Read before anything else: pull starts here, and the report falls back to this position if
    // pull fails.
    const qint64 start = co_await readCursor();
    const HeaderList headers = co_await currentHeaders();

    // Errors are stored instead of handled in the catch blocks, because C++ does not allow
    // co_await inside a handler and the work after them has to wait for tasks.
    std::exception_ptr pushError;
    PushResult pushed;
    try {
        pushed = co_await push(headers);
    } catch (...) {
        pushError = std::current_exception();
    }
    std::exception_ptr pullError;
    PullResult pulled;
    try {
        pulled = co_await pull(start, headers);
    } catch (...) {
        pullError = std::current_exception();
    }

    SyncReport report;
    report.pushed = pushed.settled;
    report.fullPage = pushed.fullPage;
    if (pushError || pullError) {
        // When both halves failed, the report and the note tell of the pull error.
        const std::exception_ptr error = pullError ? pullError : pushError;
        const QString text = errorText(error);
        ++m_failedPasses;
        // A run of failed passes is told once, at its start. m_failedPasses goes on counting, and
        // the recovery note gives the total.
        if (!m_failing) {
            m_failing = true;
            m_failingSince = m_clock();
            SyncNote note{QStringLiteral("sync.failed"), noteText(failureKind(error) + QStringLiteral(": ") + text),
                          std::nullopt, std::nullopt};
            co_await tell(std::move(note));
        }
        report.error = text;
        // An exception from pull carries no partial result, so the report gives the starting
        // position. Pages stored before the failure still moved the cursor in the database, and
        // the next pass reads it from there.
        if (pullError) {
            report.cursor = report.head = start;
        } else {
            report.applied = pulled.applied;
            report.cursor = pulled.cursor;
            report.head = pulled.head;
        }
    } else {
        if (m_failing) {
            // The clock counts milliseconds. Failing since 10,000 and recovered at 72,600 is 62.6
            // seconds, rounded to "after 63s".
            const qint64 seconds = qRound64(double(m_clock() - m_failingSince.value_or(m_clock())) / 1000.0);
            const QString text = QStringLiteral("after %1s, %2 failed round(s)").arg(seconds).arg(m_failedPasses);
            m_failing = false;
            m_failingSince.reset();
            m_failedPasses = 0;
            SyncNote note{QStringLiteral("sync.recovered"), text, std::nullopt, std::nullopt};
            co_await tell(std::move(note));
        }
        // Tells how many changes this pull put in quarantine, with the error of the first one as
        // the reason.
        if (pulled.skipped > 0) {
            SyncNote note{
                QStringLiteral("sync.held"),
                QStringLiteral("%1 row(s): %2").arg(pulled.skipped).arg(pulled.firstSkip.value_or(QString()).trimmed()),
                std::nullopt, std::nullopt};
            co_await tell(std::move(note));
        }
        report.applied = pulled.applied;
        report.cursor = pulled.cursor;
        report.head = pulled.head;
    }
    // Counted after both halves so that the numbers show what this pass left behind. Rows without
    // an error and rows with one together make up the whole outbox.
    report.pending = co_await pendingToSend();
    report.unsent = co_await m_db.count(m_db.outbox(), m_db.outbox().lastError.isNotNull());
    co_return report;
}

// ---- push

QCoro::Task<PushResult> SyncClient::push(HeaderList headers) {
    const db::ClinicDatabase* handle = &m_db;
    QCoro::Task<int> releasing =
        m_db.transaction([handle](db::Transaction& tx) { return releaseSupersededHolds(tx, *handle); });
    co_await std::move(releasing);
    const db::OutboxTable& outbox = m_db.outbox();
    // Rows with an error are passed over until something clears it. Ascending ids give the order
    // in which changes were queued, and the grouping below relies on it.
    db::Query waiting(outbox.lastError.isNull(), {outbox.id.asc()}, kPushBatch);
    const QList<db::OutboxData> rows = co_await m_db.select(outbox, waiting);
    if (rows.isEmpty())
        co_return PushResult{};

    // Maps a key to its index in keys and groups, which grow together. An index stays valid when
    // the lists reallocate, where a pointer to a group would not.
    QMap<QString, qsizetype> groupAt;
    QList<QString> keys;
    QList<Group> groups;
    // Rows 11 (patient A), 12 (bill B) and 13 (patient A) give two groups: patient A with ids 11
    // and 13, sending row 13, then bill B with id 12. A group keeps the place of its first row.
    for (const db::OutboxData& row : rows) {
        const QString key = row.entity + QLatin1Char('|') + row.entityId;
        auto found = groupAt.find(key);
        if (found == groupAt.end()) {
            found = groupAt.insert(key, groups.size());
            keys << key;
            groups << Group{};
        }
        Group& group = groups[*found];
        group.ids << row.id;
        group.last = row; // ascending ids: the last seen is the newest
    }

    // The body is bounded in bytes as well as in rows, below what the cloud takes. A change
    // that alone cannot fit is held with its reason, as a refused one is, and the changes
    // behind it go on; one that fits but not beside those before it waits for the next pass
    // with the rest, so changes still reach the cloud in the order they were made.
    const QByteArray head = "{\"changes\":[";
    const QByteArray tail = "]}";
    QByteArray body = head;
    // Which groups really went into the body, by key. Outcomes are matched against this map, not
    // against groups, so an answer for an unsent change is ignored.
    QMap<QString, qsizetype> sentAt;
    QList<Group> held;
    bool cutShort = false; // rows read but left for the next pass by the byte bound
    for (qsizetype at = 0; at < groups.size(); ++at) {
        const db::OutboxData& row = groups[at].last;
        QJsonObject change{{QStringLiteral("entity"), row.entity},
                           {QStringLiteral("id"), row.entityId},
                           {QStringLiteral("updatedAt"), QJsonValue(row.updatedAt)}};
        // The field appears for removals alone; other changes go without it.
        if (row.deletedAt)
            change.insert(QStringLiteral("deletedAt"), QJsonValue(*row.deletedAt));
        // The payload is stored as JSON text and parsed here so that it goes out as a nested
        // object, not as a quoted string. Text that is no JSON object goes out as an empty one.
        change.insert(QStringLiteral("row"), QJsonDocument::fromJson(row.payload.toUtf8()).object());
        const QByteArray bytes = jsonBytes(change);
        // Tested as if the change were alone in the body. The wrapping takes 12 bytes in front and
        // 2 behind, so a change of kMostPushBytes - 14 bytes still fits and one byte more is held.
        if (head.size() + bytes.size() + tail.size() > kMostPushBytes) {
            held << groups[at];
            // Set on the copy in held; the transaction below writes it to the rows.
            held.last().last.lastError = tooLargeToSend(bytes.size(), kMostPushBytes);
            continue;
        }
        // The first change in the body has no comma before it, and the byte for one has to be part
        // of the sum that follows.
        const qsizetype comma = sentAt.isEmpty() ? 0 : 1;
        if (body.size() + comma + bytes.size() + tail.size() > kMostPushBytes) {
            // Leaving the loop, instead of trying smaller changes further on, is what keeps the
            // order. Groups behind this one are not even checked for their size in this pass.
            cutShort = true;
            break;
        }
        if (comma)
            body += ',';
        body += bytes;
        sentAt.insert(keys[at], at);
    }
    body += tail;

    // Committed before the request goes out, so a failed request does not undo the holds and the
    // next pass does not stumble over the same changes.
    if (!held.isEmpty()) {
        const db::OutboxTable* table = &outbox;
        QCoro::Task<void> holding = m_db.transaction([table, held](db::Transaction& tx) {
            for (const Group& group : held) {
                db::OutboxCompanion refused;
                // Each row of the group gets the newest row's count plus one, not its own count
                // plus one.
                refused.attempts = group.last.attempts + 1;
                refused.lastError = group.last.lastError;
                tx.update(*table, refused, table->id.in(group.ids));
            }
        });
        co_await std::move(holding);
        for (const Group& group : std::as_const(held)) {
            if (group.last.entity == kAuditLog)
                continue;
            const QString name = co_await humanKey(group.last.entity, group.last.entityId);
            SyncNote note{QStringLiteral("sync.refused"), group.last.lastError, group.last.entity, name};
            co_await tell(std::move(note));
        }
    }
    // Held rows leave the queue as refused ones do; a page the byte bound cut short counts as
    // full, so a backlog behind it is followed at once.
    PushResult result{0, rows.size() == kPushBatch || cutShort};
    // Settled counts outbox rows, not changes: a held group of three rows adds three.
    for (const Group& group : std::as_const(held))
        result.settled += group.ids.size();
    // Reached when each group read was too large on its own; there is nothing to send, so no
    // request is made.
    if (sentAt.isEmpty())
        co_return result;

    CloudRequest request;
    request.method = "POST";
    request.url = QUrl(m_credentials.baseUrl + QStringLiteral("/sync"));
    request.headers = headers;
    request.body = body;
    request.timeout = m_timeouts.push;
    const CloudReply reply = co_await sendCloudRequest(*m_network, request);
    // Thrown before the sent rows are touched, so they keep waiting and go out again with the next
    // pass.
    if (reply.status != 200)
        throw HttpException(QStringLiteral("push failed: "), reply.status, reply.text());
    const QList<Outcome> outcomes = readOutcomes(reply.body);

    QList<PendingNote> notes;
    QList<Group> touched;
    // Decides per outcome what becomes of the rows, but writes nothing yet. A sent change the
    // reply leaves out is not touched and stays queued, as one answered RETRY does.
    for (const Outcome& outcome : outcomes) {
        const qsizetype at = sentAt.value(outcome.key, -1);
        if (at < 0)
            continue; // an outcome for nothing this push sent
        const Group& group = groups[at];
        const QString& kind = group.last.entity;
        if (outcome.result == QLatin1String("RETRY"))
            continue;
        // A copy of the group, so the error set below lands in touched and not in groups.
        touched << group;
        if (outcome.result == QLatin1String("APPLIED")) {
            touched.last().last.lastError.reset();
            if (kind != kAuditLog)
                notes << PendingNote{QStringLiteral("sync.uploaded"),
                                     group.last.deletedAt ? std::optional<QString>(QStringLiteral("removal"))
                                                          : std::nullopt,
                                     kind, group.last.entityId};
        } else if (outcome.result == QLatin1String("STALE")) {
            // Leaves the queue just as an applied change does, but no upload is told.
            touched.last().last.lastError.reset();
        } else {
            // Reached by any result other than the three above, unknown or empty ones included.
            // Keeping the rows with an error means an unexpected answer does not delete them.
            const QString message = outcome.message.value_or(QStringLiteral("refused"));
            touched.last().last.lastError = message;
            if (kind != kAuditLog)
                notes << PendingNote{QStringLiteral("sync.refused"), message, kind, group.last.entityId};
        }
    }

    // A group with no error set is deleted, and with it the older rows of the same record
    // held as too large to send: the record now in the cloud is newer than any of them. A
    // refused group records its error on every row.
    const db::OutboxTable* table = &outbox;
    QCoro::Task<void> job = m_db.transaction([table, touched](db::Transaction& tx) {
        for (const Group& group : touched) {
            if (!group.last.lastError) {
                // Deletes by id, not by record: a row queued for the same record while the request
                // was under way has an id not listed here and stays to be sent.
                tx.remove(*table, table->id.in(group.ids));
                // The bound on the id keeps rows held after the one sent, since those are newer
                // than what the cloud now has.
                tx.remove(*table, table->entity.eq(group.last.entity) && table->entityId.eq(group.last.entityId) &&
                                      table->id.lt(group.last.id) && table->lastError.like(kTooLargeToSend + '%'));
            } else {
                db::OutboxCompanion refused;
                refused.attempts = group.last.attempts + 1;
                refused.lastError = group.last.lastError;
                tx.update(*table, refused, table->id.in(group.ids));
            }
        }
    });
    co_await std::move(job);
    for (const Group& group : std::as_const(touched))
        result.settled += group.ids.size();

    // Told after the commit, so a note does not announce a change of the outbox that then fails.
    for (const PendingNote& pending : std::as_const(notes)) {
        const QString name = co_await humanKey(pending.kind, pending.id);
        SyncNote note{pending.action, pending.text, pending.kind, name};
        co_await tell(std::move(note));
    }
    co_return result;
}

// Finds the name staff would know a record by, such as "#12" for the token with number 12. Other
// kinds, missing rows, null names and failed reads fall back to the id, so a note can be told in
// each case.
QCoro::Task<QString> SyncClient::humanKey(QString kind, QString id) {
    QString sql;
    if (kind == QLatin1String("patient"))
        sql = QStringLiteral("SELECT patient_code AS name FROM patients WHERE id = ?");
    else if (kind == QLatin1String("bill"))
        sql = QStringLiteral("SELECT bill_number AS name FROM bills WHERE id = ?");
    else if (kind == QLatin1String("token"))
        sql = QStringLiteral("SELECT '#' || number AS name FROM tokens WHERE id = ?");
    else
        co_return id;
    try {
        db::DbValues args(id);
        const QList<db::ResultRow> rows = co_await m_db.rawSelect(sql, args);
        if (!rows.isEmpty()) {
            if (const std::optional<QString> name = rows.first().text(QStringLiteral("name")))
                co_return *name;
        }
    } catch (...) {
        // The id names the row well enough.
        qCDebug(lcSync).noquote() << "A held row's name was not read:" << domain::errorText(std::current_exception());
    }
    co_return id;
}

// ---- the outbox and the cursor

QCoro::Task<qint64> SyncClient::pendingToSend() {
    // Counts rows: two waiting edits of one record count as two, though push will send them as one
    // change.
    co_return co_await m_db.count(m_db.outbox(), m_db.outbox().lastError.isNull());
}

QCoro::Task<QList<db::OutboxData>> SyncClient::refusedChanges() {
    const db::OutboxTable& outbox = m_db.outbox();
    // The same condition as the report's unsent count, so it lists changes too large to send along
    // with those the cloud refused.
    db::Query refused(outbox.lastError.isNotNull(), {outbox.id.asc()});
    co_return co_await m_db.select(outbox, refused);
}

// Clears the error of rows whose refusal text matches a pattern, which puts them back into the
// query push reads. Gives the number of rows released; their attempts stay as they were.
QCoro::Task<qint64> SyncClient::retryRefusalsTheCloudNowAccepts() {
    static const char* const kPatterns[] = {"%violates foreign key%", "%queue_session_doctor_date_idx%",
                                            "%already taken in this session%", "%violates not-null constraint%"};
    const db::OutboxTable* outbox = &m_db.outbox();
    qint64 total = 0;
    // Each pattern is a job of its own. A row released by one has no error left to match the next,
    // so the total counts it once.
    for (const char* pattern : kPatterns) {
        const QString like = QString::fromLatin1(pattern);
        QCoro::Task<int> job = m_db.run([outbox, like](db::Transaction& tx) {
            db::OutboxCompanion cleared;
            cleared.lastError = std::optional<QString>();
            return tx.update(*outbox, cleared, outbox->lastError.like(like));
        });
        total += co_await std::move(job);
    }
    co_return total;
}

QCoro::Task<qint64> SyncClient::readCursor() {
    const std::optional<QString> stored = co_await m_db.readState(QString(db::stateKeys::kSyncCursor));
    bool ok = false;
    const qint64 cursor = stored.value_or(QString()).toLongLong(&ok);
    // With no cursor stored, or one that is no number, pulling starts from 0.
    co_return ok ? cursor : 0;
}

QCoro::Task<void> SyncClient::startAtPresent(qint64 head) {
    // With the cloud's head stored as the cursor, the next pull asks for what comes after it and
    // skips the history before.
    co_await m_db.writeState(QString(db::stateKeys::kSyncCursor), decimal(head), m_clock());
}

QCoro::Task<CloudHoldings> SyncClient::holdings() {
    const QString token = (co_await m_db.readState(QString(db::stateKeys::kDeviceToken))).value_or(QString());
    CloudRequest request;
    request.method = "GET";
    request.url = QUrl(m_credentials.baseUrl + QStringLiteral("/sync/summary"));
    request.headers = {{"authorization", "Bearer " + token.toUtf8()}, {"x-tenant-id", m_credentials.tenantId.toUtf8()}};
    request.timeout = m_timeouts.holdings;
    const CloudReply reply = co_await sendCloudRequest(*m_network, request);
    if (reply.status != 200)
        throw SyncStateError(domain::ErrorKind::Remote,
                             QStringLiteral("could not read what the cloud holds (%1)").arg(reply.status));
    // A body that is no JSON object reads as an empty summary, so the figures come out as 0
    // instead of an error.
    const QJsonObject summary = QJsonDocument::fromJson(reply.body).object();
    // More lenient than wholeNumber, as these figures are not used as a position here: 12.7 gives
    // 12, and a missing or out-of-range value gives 0.
    const auto integer = [](const QJsonValue& v) -> qint64 {
        if (!v.isDouble())
            return 0;
        const double d = std::trunc(v.toDouble());
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return 0;
        return v.toInteger(qint64(d));
    };
    CloudHoldings holdings;
    holdings.head = integer(summary.value(QStringLiteral("head")));
    holdings.total = integer(summary.value(QStringLiteral("total")));
    const QJsonObject counts = summary.value(QStringLiteral("counts")).toObject();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        holdings.counts.insert(it.key(), integer(it.value()));
    co_return holdings;
}

// ---- pull

void SyncClient::registerApplier(const QString& kind, Applier applier) {
    m_appliers.insert(kind, std::move(applier));
}

// Gathers the missing kinds before throwing, so one error names them together; sorting makes the
// message the same whatever order the tables come in.
void SyncClient::assertCanApply() const {
    QStringList missing;
    for (const appliers::SyncedTable& table : appliers::tablesFor(m_db)) {
        if (!m_appliers.contains(table.kind))
            missing << table.kind;
    }
    missing.sort();
    if (!missing.isEmpty())
        throw SyncStateError(domain::ErrorKind::Database,
                             QStringLiteral("no applier for %1 \u2014 this build cannot store every entity the server "
                                            "sends, and syncing would stall on the first one.")
                                 .arg(missing.join(QStringLiteral(", "))));
}

// Throws instead of passing over a change it cannot place. Inside a page's job that fails the
// whole job, and on its own it sends the change to quarantine.
void SyncClient::applyRemote(db::Transaction& tx, const QJsonObject& change) const {
    const QJsonValue entity = change.value(QLatin1StringView("entity"));
    if (!entity.isString())
        throw SyncFormatError(QStringLiteral("a pulled change names no entity kind"));
    const auto applier = m_appliers.find(entity.toString());
    if (applier == m_appliers.end())
        throw UnknownEntityException(entity.toString());
    (*applier)(tx, change);
}

// Stores one change in a transaction of its own, so its failure leaves changes stored before it
// alone. The change is captured by value because the job may run after this call has suspended.
QCoro::Task<void> SyncClient::applyRemote(QJsonObject change) {
    const SyncClient* self = this;
    QCoro::Task<void> job = m_db.transaction([self, change](db::Transaction& tx) { self->applyRemote(tx, change); });
    co_await std::move(job);
}

QCoro::Task<QJsonArray> SyncClient::quarantinedChanges() {
    const std::optional<QString> stored = co_await m_db.readState(QString(db::stateKeys::kSyncQuarantine));
    co_return QJsonDocument::fromJson(stored.value_or(QString()).toUtf8()).array();
}

QCoro::Task<qint64> SyncClient::skippedRows() {
    const QJsonArray held = co_await quarantinedChanges();
    const std::optional<QString> lost = co_await m_db.readState(QString(db::stateKeys::kSyncQuarantineLost));
    bool ok = false;
    const qint64 count = lost.value_or(QString()).toLongLong(&ok);
    // Changes still held plus those counted when the list was full: 2,000 held and 3 lost give
    // 2,003. An unreadable count adds nothing.
    co_return held.size() + (ok ? count : 0);
}

QCoro::Task<qint64> SyncClient::drainQuarantine() {
    const QJsonArray held = co_await quarantinedChanges();
    if (held.isEmpty())
        co_return 0;
    qint64 stored = 0;
    QJsonArray kept;
    // Tried in the order they were held, each in its own transaction; those that fail again are
    // kept in that same order.
    for (const QJsonValue& change : held) {
        try {
            co_await applyRemote(change.toObject());
            ++stored;
        } catch (...) {
            kept.append(change);
        }
    }
    // If nothing could be stored the list is unchanged and is not rewritten. The rewrite comes
    // after the single commits, so a stop in between leaves stored changes in the list to be
    // applied once more: appliers have to bear the same change twice.
    if (stored > 0) {
        const db::DeviceStateTable* state = &m_db.deviceState();
        const qint64 now = m_clock();
        QCoro::Task<void> job = m_db.transaction([state, kept, now](db::Transaction& tx) {
            db::writeState(tx, *state, QString(db::stateKeys::kSyncQuarantine),
                           QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact)), now);
            // Emptying the reason lets the next change held bring its own, since
            // appendToQuarantine writes one only where none is stored.
            if (kept.isEmpty())
                db::writeState(tx, *state, QString(db::stateKeys::kSyncQuarantineReason), QString(), now);
        });
        co_await std::move(job);
    }
    co_return stored;
}

QCoro::Task<void> SyncClient::quarantineAndStoreCursor(QJsonArray held, std::optional<QString> reason, qint64 cursor) {
    const db::DeviceStateTable* state = &m_db.deviceState();
    const qint64 now = m_clock();
    // The held changes and the cursor go in one transaction. In two, a stop between them could
    // move the cursor past changes that were never held, or hold the same ones again on the next
    // pull.
    QCoro::Task<void> job = m_db.transaction([state, held, reason, cursor, now](db::Transaction& tx) {
        if (!held.isEmpty())
            appendToQuarantine(tx, *state, held, reason, now);
        db::writeState(tx, *state, QString(db::stateKeys::kSyncCursor), decimal(cursor), now);
    });
    co_await std::move(job);
}

QCoro::Task<CloudReply> SyncClient::fetchPage(qint64 since, HeaderList headers) {
    CloudRequest request;
    request.method = "GET";
    request.url = QUrl(m_credentials.baseUrl + QStringLiteral("/sync?since=%1&limit=%2").arg(since).arg(kPullPageSize));
    request.headers = std::move(headers);
    request.timeout = m_timeouts.pull;
    QCoro::Task<CloudReply> sending = sendCloudRequest(*m_network, std::move(request));
    CloudReply reply = co_await sending;
    co_return reply;
}

QCoro::Task<PullResult> SyncClient::pull(qint64 cursor, HeaderList headers) {
    PullResult result;
    result.cursor = cursor;
    result.head = cursor;
    // Changes held earlier are tried before newer pages arrive. They count as applied but do not
    // appear in the download note, which tells of pulled pages.
    result.applied = co_await drainQuarantine();

    // Changes stored per kind, in the order the kinds were first seen.
    KindCounts downloaded;
    // Keeps the audit log out of the note; result.applied still includes it.
    const auto count = [&downloaded](const QString& kind, qint64 n) {
        if (kind != kAuditLog)
            addCount(downloaded, kind, n);
    };

    const db::DeviceStateTable* state = &m_db.deviceState();
    // The next page is asked for and read while this one is stored, so the cloud's answer
    // and its reading overlap the database's work instead of adding to it.
    std::optional<QCoro::Task<Page>> ahead;
    // The page stored last is let go only once the next one's job is under way: freeing its
    // changes takes a while, and the database would wait for it.
    Page stored;
    for (int pageNumber = 0; pageNumber < kMaxPages; ++pageNumber) {
        Page page;
        {
            // The page asked for in the last turn was requested from that page's cursor, which is
            // result.cursor by now, so both branches fetch the same position. The first turn has
            // no page ahead.
            QCoro::Task<Page> reading = ahead ? std::move(*ahead) : readPageOf(fetchPage(result.cursor, headers));
            // An optional that was moved from still holds a value. Without the reset askAhead
            // would take the old request for one under way and ask for nothing.
            ahead.reset();
            // A failed request or an unreadable page leaves pull from here. No page ahead exists
            // at this point, so nothing has to be waited for, and pages stored before keep their
            // cursor.
            page = co_await reading;
        }

        const qint64 now = m_clock();
        // The cursor is stored even without changes, since the cloud may have moved it on.
        if (page.changes.isEmpty()) {
            QCoro::Task<void> storing = m_db.writeState(QString(db::stateKeys::kSyncCursor), decimal(page.cursor), now);
            co_await storing;
            result.cursor = page.cursor;
            result.head = page.head;
            break;
        }
        // On the last page allowed, number 99, this is false even if the cloud has more. The loop
        // would end without awaiting a page asked for then.
        const bool more = page.hasMore && pageNumber + 1 < kMaxPages;
        const auto askAhead = [&] {
            if (more && !ahead)
                ahead.emplace(readPageOf(fetchPage(page.cursor, headers)));
        };

        std::exception_ptr failure;
        try {
            bool committed = false;
            // First attempt: the whole page in one transaction, which is quicker than one per
            // change. An error here is not reported; it leads to the slower way below.
            try {
                const SyncClient* self = this;
                const QJsonArray changes = page.changes;
                const qint64 next = page.cursor;
                // The job goes first, so the database is not kept waiting for the request.
                QCoro::Task<void> job = m_db.transaction([self, state, changes, next, now](db::Transaction& tx) {
                    // The first change that throws undoes the page, and the cursor written in the
                    // same job with it, so the cursor never stands past changes that were not
                    // stored.
                    for (const QJsonValue& change : changes)
                        self->applyRemote(tx, change.toObject());
                    db::writeState(tx, *state, QString(db::stateKeys::kSyncCursor), decimal(next), now);
                });
                askAhead();
                stored = Page();
                co_await job;
                committed = true;
            } catch (...) {
                committed = false;
            }
            // Does nothing if the page was already asked for. It matters when starting the job
            // threw before the call above was reached.
            askAhead();
            if (committed) {
                result.applied += page.changes.size();
                for (const auto& [kind, n] : std::as_const(page.kinds))
                    count(kind, n);
            } else {
                // One change at a time: those that store commit; the rest are held back in the
                // same job that moves the cursor past them.
                QJsonArray held;
                QStringList storedKinds;
                // In a page of 500 with 2 changes that cannot be stored, 498 commit one by one and
                // 2 go to quarantine, so one bad change does not stop those behind it.
                for (const QJsonValue& change : page.changes) {
                    try {
                        QCoro::Task<void> applying = applyRemote(change.toObject());
                        co_await applying;
                        storedKinds << changeKind(change);
                    } catch (...) {
                        held.append(change);
                        // Keeps the first reason of the whole pull, over page borders; it goes
                        // into the quarantine and into the note round tells.
                        if (!result.firstSkip)
                            result.firstSkip = errorText(std::current_exception());
                    }
                }
                // Called even if nothing was held in the end, because the cursor still has to move
                // past this page.
                QCoro::Task<void> holding = quarantineAndStoreCursor(held, result.firstSkip, page.cursor);
                co_await holding;
                result.applied += storedKinds.size();
                result.skipped += held.size();
                for (const QString& kind : std::as_const(storedKinds))
                    count(kind, 1);
            }
        } catch (...) {
            // Reached when the fallback fails as well, for example when the cursor cannot be
            // written. The error is stored because the page ahead must be awaited, which a catch
            // block cannot do.
            failure = std::current_exception();
        }
        if (failure) {
            // The page asked for ahead is waited for, so no request outlives the pass.
            if (ahead) {
                QCoro::Task<Page> abandoned = std::move(*ahead);
                ahead.reset();
                try {
                    co_await abandoned;
                } catch (...) {
                    // The pass fails with its own error, rethrown below; this page was only ahead.
                    qCDebug(lcSync).noquote()
                        << "A page asked for ahead failed too:" << domain::errorText(std::current_exception());
                }
            }
            std::rethrow_exception(failure);
        }
        // Set after the page is stored or held, so the next request starts behind it.
        result.cursor = page.cursor;
        result.head = page.head;
        if (!page.hasMore)
            break;
        stored = std::move(page);
    }

    if (!downloaded.isEmpty()) {
        // Largest count first; the stable sort leaves kinds with equal counts in the order first
        // seen. The note then reads like "patient 12 · bill 3".
        std::stable_sort(downloaded.begin(), downloaded.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        QStringList parts;
        for (const auto& [kind, n] : std::as_const(downloaded))
            parts << kind + QLatin1Char(' ') + decimal(n);
        SyncNote note{QStringLiteral("sync.downloaded"), parts.join(QStringLiteral(" \u00b7 ")), std::nullopt,
                      std::nullopt};
        co_await tell(std::move(note));
    }
    co_return result;
}

} // namespace qv::sync
