#pragma once

// The stand-in cloud: an HTTP server on 127.0.0.1 that speaks the cloud service's
// endpoints, for tests and benchmark programs. It runs on its own threads inside the
// calling process, records every request, answers each endpoint as the cloud does,
// and can be scripted per endpoint (a fixed answer, a one-off answer, a handler, a fault).
//
//   qv::test::FakeCloud cloud;                       // listening at once, on a free port
//   qv::sync::ApiClient client(cloud.baseUrl());
//   cloud.answer("POST", "/verify", {400, R"({"message":"Wrong code."})"});
//   cloud.fault("GET", "/health", qv::test::CloudFault::delayed(std::chrono::seconds(5)));
//   ... cloud.requests() / cloud.lastRequest("POST", "/verify") ...
//
// The default answers are the cloud's own: each request goes to the endpoint library the
// local cloud program runs (tools/local_cloud/cloud_service.h), kept in memory and in its
// open form, so that a test may call any endpoint without onboarding first:
//   onboarding   POST /register {clinicName, superAdminEmail} -> {tenantId, clinicCode}; the
//                e-mail is remembered so that POST /rejoin {superAdminEmail} answers
//                {tenantId, clinicName, clinicCode} for it, and 404 in the error form for any
//                other; POST /verify -> {} for any code; POST /activate -> {fieldKeys {data,
//                index}, deviceToken, rootSecret}, with fresh random 32-byte keys each time
//                (issuedDataKey/issuedIndexKey/issuedDeviceToken); POST /heartbeat ->
//                {deviceToken (the last issued one, or the body's), passwordResets (claimed
//                and not yet collected)}.
//   device calls need no activated device: whatever tenant they name, they all reach one
//                clinic, code "QV1001", e-mail owner@clinic.example, which is never deleted.
//   pairing      POST /pairing/codes -> {code, expiresAt}; GET /pairing/devices -> {devices: []}.
//   WhatsApp     GET /clinic/whatsapp -> the settings; PUT /clinic/whatsapp merges the body into
//                them and answers them; POST /clinic/whatsapp/test {mobile} -> refused in the
//                error form, saying why nothing was sent (WhatsApp off, the phone number id,
//                access token or welcome template missing, else that nothing is sent from
//                here): a test that needs the test accepted scripts that answer.
//   resets       POST /password/reset/email {username} -> {sentTo: "o***@clinic.example"};
//                POST /password/reset/claim {code} -> {username}: the one e-mailed last, or
//                "reception" when none was.
//   deletion     POST /clinic/delete/options -> {backupOffered: true}; /clinic/delete/email ->
//                {sentTo}; /clinic/archive -> {archive {blob}, filename}; /clinic/delete
//                {confirmClinicCode "QV1001", code} -> the same archive when the body's
//                keepBackup is true, else {}.
//   sync         POST /sync {changes} stores each change with the next position ("seq") and
//                answers {outcomes}, APPLIED unless scriptOutcome says otherwise (STALE,
//                RETRY and refusals are not stored; a change without entity or id is
//                REJECTED); GET /sync?since=&limit= pages that store ({changes, head, cursor,
//                hasMore}, at most 1000 a page), or answers queued pages (queuePullPage)
//                first; GET /sync/summary -> {head, total, counts}.
//   shell        GET /health -> {status: "ok"}; GET /downloads.json -> a list with one doctor
//                installer for windows, the running version; GET /download/<that name> ->
//                the installer's bytes (downloadBody()) as application/octet-stream.
//   claims       POST /billing/claim {visitId} -> 409 CLAIMED for a visit marked held
//                (holdVisit) or claimed by another device token, else {ok: true};
//                POST /billing/release -> {ok: true}; GET /billing/claims -> {held: [visit
//                ids held by others]}.
//   refusals     the cloud's error form {error, message} with its status: a body that is not
//                a JSON object or lacks a required member 400, an unknown endpoint 404.

// Scripts are keyed by method and the request's path without its query ("POST", "/sync";
// "GET", "/download/setup.exe"). For one request the order is: a queued one-off answer,
// else a handler, else a fixed answer, else the default. A fault set for the endpoint
// applies to whichever answer is chosen. Handlers run on the server's threads, so they
// must only touch thread-safe data. Every wait (a delay, a trickle) ends at once when the
// server stops. All methods may be called from any thread.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qv::test {

// One request as it arrived.
struct RecordedRequest {
    QByteArray method;
    QByteArray path;  // without the query
    QByteArray query; // the raw text after "?", "" when none
    // Header names lower-cased, values as sent, in arrival order.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body; // the raw bytes

    bool hasHeader(const QByteArray& name) const;
    QByteArray header(const QByteArray& name) const; // "" when absent
    // The body parsed as a JSON object; {} when it is not one.
    QJsonObject json() const;
    // A query value, percent-decoded; "" when absent.
    QString queryValue(const QString& key) const;
};

// An answer: any status, raw body, content type (with its charset, if any).
struct CloudAnswer {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json; charset=utf-8"; // like every other answer of the stand-in

    static CloudAnswer json(const QJsonObject& object, int status = 200);
    static CloudAnswer json(const QJsonArray& array, int status = 200);
};

// How an endpoint misbehaves.
struct CloudFault {
    enum class Kind { None, Delay, Trickle, Drop, Held };
    Kind kind = Kind::None;
    // Delay: the wait before answering. Trickle: the wait before each byte of the body, sent
    // after the headers.
    std::chrono::milliseconds wait{0};

    static CloudFault delayed(std::chrono::milliseconds wait) { return {Kind::Delay, wait}; }
    // Answers only once FakeCloud::releaseHeld is called (closes the connection if the
    // stand-in stops first), however long the test takes meanwhile.
    static CloudFault held() { return {Kind::Held, {}}; }
    static CloudFault trickled(std::chrono::milliseconds perByte) { return {Kind::Trickle, perByte}; }
    // Closes the connection without answering.
    static CloudFault dropped() { return {Kind::Drop, {}}; }
};

// Builds the answer for one request; runs on a server thread.
using CloudHandler = std::function<CloudAnswer(const RecordedRequest&)>;

// What the stand-in's sync store answers for one pushed change.
struct SyncOutcome {
    QString result;  // "STALE", "RETRY", or any other word for a refusal
    QString message; // sent as the outcome's message when not empty
};

class FakeCloud {
public:
    // Starts listening on 127.0.0.1 at a free port; throws std::runtime_error when it cannot.
    FakeCloud();
    // Stops the server (see stop).
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // "http://127.0.0.1:<port>", no trailing slash.
    QString baseUrl() const;
    int port() const;
    // Ends every wait at once, stops accepting and joins the server's threads. Idempotent.
    void stop();

    // Recorded requests, in arrival order.
    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requestsTo(const QByteArray& method, const QByteArray& path) const;
    // The last request to the endpoint; none when there was none.
    std::optional<RecordedRequest> lastRequest(const QByteArray& method, const QByteArray& path) const;
    void clearRequests();

    // Scripting per endpoint.
    void answer(const QByteArray& method, const QByteArray& path, CloudAnswer reply);
    void answerOnce(const QByteArray& method, const QByteArray& path, CloudAnswer reply);
    void handle(const QByteArray& method, const QByteArray& path, CloudHandler handler);
    void fault(const QByteArray& method, const QByteArray& path, CloudFault fault);
    // Removes every script and fault of the endpoint: it answers its default again.
    void reset(const QByteArray& method, const QByteArray& path);
    // Lets every held request answer, and those that come later answer at once.
    void releaseHeld();

    // Onboarding: what the last /activate issued (empty before any).
    QByteArray issuedDataKey() const;
    QByteArray issuedIndexKey() const;
    QString issuedDeviceToken() const;

    // Sync store.
    void scriptOutcome(const QString& entity, const QString& id, SyncOutcome outcome);
    // A change made elsewhere (an object with entity, id, updatedAt, row, ...); it gets the
    // next position, which is returned.
    qint64 addRemoteChange(QJsonObject change);
    // The stored changes, each with its "seq".
    QJsonArray storedChanges() const;
    qint64 head() const;
    // GET /sync answers queued pages first, one per request, in order.
    void queuePullPage(QJsonObject page);

    // Claims: a held visit is refused with 409 and listed by GET /billing/claims.
    void holdVisit(const QString& visitId);
    void releaseVisit(const QString& visitId);

    // The installer's bytes that GET /download/<name> answers by default.
    static QByteArray downloadBody();

private:
    struct State;
    std::unique_ptr<State> m;
};

} // namespace qv::test
