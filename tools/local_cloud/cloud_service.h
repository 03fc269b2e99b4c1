#pragma once

// The endpoints of the clinic's cloud service as this project runs them on one computer:
// onboarding with e-mailed codes, device tokens, the per-clinic sync store, pairing codes,
// WhatsApp settings, password resets, clinic deletion and bill claims. It sends no WhatsApp
// message: a test message is refused, saying why nothing was sent. It only turns a
// request into an answer and knows nothing of HTTP, so that any server can carry it.
// State lives in one SQLite file (or in memory) and every request that changes it is
// written in one transaction before it is answered. All methods may be called from any
// thread.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

namespace qv::cloud {

struct CloudRequest {
    QByteArray method;
    QByteArray path;  // without the query
    QByteArray query; // the raw text after "?", "" when none
    // Header names lower-cased.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const; // "" when absent
};

struct CloudReply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json; charset=utf-8";
};

// Receives each "e-mailed" code: the address it went to and the code.
using CodeSink = std::function<void(const QString& email, const QString& code)>;

// How strictly callers are held to what the cloud issued.
enum class Strictness {
    // As the clinic's service: codes must be the ones e-mailed, device calls need a device
    // activated for the clinic they name, and each clinic's data is its own.
    Checked,
    // For the tests' stand-in, so that a test can call any one endpoint without going through
    // onboarding first: every code is right, every caller may make device calls, and every
    // device call acts on one clinic that always exists (the open clinic, code "QV1001",
    // owner@clinic.example), whatever tenant it names. Each activation issues fresh keys, and
    // deleting the open clinic answers as the cloud would but keeps it.
    Open,
};

// An answer the open clinic's sync store gives for one pushed change instead of applying it.
struct PushOutcome {
    QString result;  // "STALE", "RETRY", or any other word for a refusal
    QString message; // sent as the outcome's message when not empty
};

struct CloudOptions {
    Strictness strictness = Strictness::Checked;
    // Bodies larger than this are refused with 413.
    qsizetype maxBody = 1024 * 1024;
    // What GET /downloads.json lists (a JSON array, "[]" when nothing is published) and the
    // bytes GET /download/<name> sends for each name; any other name is 404.
    QByteArray downloadsList = "[]";
    QMap<QString, QByteArray> downloadFiles;
};

class CloudService {
public:
    // How long an e-mailed code stays good.
    static constexpr qint64 kCodeLifetimeMs = 30LL * 60 * 1000;

    // databasePath "" keeps the state in memory. Throws std::runtime_error when the file
    // cannot be opened or set up.
    CloudService(const QString& databasePath, CodeSink codes, CloudOptions options = {});
    ~CloudService();
    CloudService(const CloudService&) = delete;
    CloudService& operator=(const CloudService&) = delete;

    // Never throws: a fault inside becomes a 500 answer in the error form.
    CloudReply handle(const CloudRequest& request);

    // The error form: {"error": word, "message": sentence}.
    static CloudReply error(int status, const QString& word, const QString& message);

    // The open clinic's state, for the stand-in's knobs (Strictness::Open only).
    // A change made elsewhere gets the next position, which is returned.
    qint64 addChange(QJsonObject change);
    // The stored changes in position order, each with its "seq"; the last position.
    QJsonArray changes() const;
    qint64 head() const;
    // Outcomes given instead of applying the change; the latest one set for a change wins.
    void setPushOutcome(const QString& entity, const QString& id, PushOutcome outcome);
    // A visit held by another counter: claims for it are refused, and it is listed as held.
    void holdVisit(const QString& visitId);
    void releaseVisit(const QString& visitId);

private:
    struct State;
    std::unique_ptr<State> m;
};

} // namespace qv::cloud
