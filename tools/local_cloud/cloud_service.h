#pragma once

// The endpoints of the clinic's cloud service as this project runs them on one computer:
// onboarding with e-mailed codes, device tokens, the per-clinic sync store, pairing codes,
// WhatsApp settings, password resets, clinic deletion and bill claims. It only turns a
// request into an answer and knows nothing of HTTP, so that any server can carry it.
// State lives in one SQLite file (or in memory) and every request that changes it is
// written in one transaction before it is answered. All methods may be called from any
// thread.

#include <QByteArray>
#include <QList>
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

class CloudService {
public:
    // Bodies larger than this are refused with 413.
    static constexpr qsizetype kMaxBody = 1024 * 1024;
    // How long an e-mailed code stays good.
    static constexpr qint64 kCodeLifetimeMs = 30LL * 60 * 1000;

    // databasePath "" keeps the state in memory. Throws std::runtime_error when the file
    // cannot be opened or set up.
    CloudService(const QString& databasePath, CodeSink codes);
    ~CloudService();
    CloudService(const CloudService&) = delete;
    CloudService& operator=(const CloudService&) = delete;

    // Never throws: a fault inside becomes a 500 answer in the error form.
    CloudReply handle(const CloudRequest& request);

    // The error form: {"error": word, "message": sentence}.
    static CloudReply error(int status, const QString& word, const QString& message);

private:
    struct State;
    std::unique_ptr<State> m;
};

} // namespace qv::cloud
