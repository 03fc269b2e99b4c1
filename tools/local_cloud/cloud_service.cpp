/*
 * Answers a clinic cloud's requests out of one SQLite database. handle locks, opens a transaction
 * and calls route, which serves the calls that need no device and passes the rest to deviceCall; a
 * handler returns a reply or throws a Refusal, which undoes the transaction and becomes the error
 * reply. In the strict form a computer gets its token by register or rejoin, then verify, then
 * activate. Synchronising is a log of changes per clinic, numbered by seq, which push appends to
 * and pull reads in pages. The open form takes any code and token and sends device calls to one
 * fixed clinic.
 */
#include "tools/local_cloud/cloud_service.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QVariant>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qv::cloud {

// Names are compared byte for byte, case included. The lookups in this file ask in lower case, so
// the headers have to be stored that way. A missing header gives an empty array, which authorise
// treats like an empty value.
QByteArray CloudRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return {};
}

namespace {

// What the settings answer in place of a stored token: dots and at most its last four
// characters (none of a token too short to keep the rest hidden).
QString tokenHint(const QString& token) {
    const QString dots = QStringLiteral("••••");
    // A token of 12 characters shows its last four and keeps eight hidden; one of 11 gives the
    // dots alone.
    return token.size() >= 12 ? dots + token.right(4) : dots;
}

using Row = QList<QVariant>;

// A refusal raised anywhere inside a handler; becomes the error form.
struct Refusal {
    // The status goes out as the reply's HTTP status, word as its error field for programs to
    // test, and message as the sentence for people.
    int status;
    QString word;
    QString message;
};

// Why a WhatsApp test is not sent. Nothing here reaches WhatsApp, so a test is never
// accepted: the sentence names first what the clinic's cloud service would refuse it for, so
// that the settings can be put right here, and otherwise says that nothing is sent from here.
Refusal whatsappTestRefusal(const QJsonObject& settings) {
    // A missing or non-boolean value reads as false, so a clinic that never saved any settings
    // stops here.
    if (!settings.value("enabled").toBool())
        return {409, "WHATSAPP_OFF",
                QStringLiteral("No test message was sent: WhatsApp messages are switched off for this clinic.")};
    // toString gives an empty string for anything that is not a string, so null, a number and
    // plain blanks all count as not saved.
    const auto missing = [](const QJsonValue& value) { return value.toString().trimmed().isEmpty(); };
    QStringList unset;
    if (missing(settings.value("phoneNumberId")))
        unset << QStringLiteral("the phone number ID");
    if (missing(settings.value("accessToken")))
        unset << QStringLiteral("the access token");
    if (missing(settings.value("templates").toObject().value("welcome")))
        unset << QStringLiteral("the welcome template’s name");
    if (unset.size() == 1)
        return {409, "WHATSAPP_NOT_SET_UP",
                QStringLiteral("No test message was sent: %1 is not saved yet.").arg(unset.first())};
    // Two or three names are left by now. The last one follows "and", the others are joined by
    // commas: with all three unset it reads "the phone number ID, the access token and the welcome
    // template’s name are not saved yet".
    if (!unset.isEmpty())
        return {409, "WHATSAPP_NOT_SET_UP",
                QStringLiteral("No test message was sent: %1 and %2 are not saved yet.")
                    .arg(unset.mid(0, unset.size() - 1).join(QStringLiteral(", ")), unset.last())};
    return {501, "NOT_SENT", QStringLiteral("No test message was sent: this local cloud sends no WhatsApp messages.")};
}

// The keys, tokens and ids are made from these bytes, so they come from the operating system's
// generator and not from a seeded one. The array may start uninitialised because the loop fills
// each byte with a value from 0 to 255.
QByteArray randomBytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    for (auto& byte : bytes)
        byte = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return bytes;
}

// Two characters come out per byte: randomHex(8) is 16 characters long.
QString randomHex(int bytes) {
    return QString::fromLatin1(randomBytes(bytes).toHex());
}

// Draws 0 to 999999 and pads with zeros, so 42 becomes "000042". Without the padding useCode would
// refuse the small numbers, as it wants exactly six digits.
QString sixDigits() {
    return QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
}

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString maskEmail(const QString& email) {
    const auto at = email.indexOf('@');
    if (at <= 0)
        return QStringLiteral("***");
    return email.left(1) + QStringLiteral("***") + email.mid(at);
}

CloudReply ok(const QJsonObject& object) {
    return {200, QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json; charset=utf-8"};
}

QString randomKey() {
    return QString::fromLatin1(randomBytes(32).toBase64());
}

const QByteArray kDownloadPrefix = QByteArrayLiteral("/download/");

// The one clinic every device call reaches in the open form.
const QString kOpenTenant = QStringLiteral("tenant-open");
// Who a password reset is for when the open form takes a code it never sent.
const QString kOpenResetUser = QStringLiteral("reception");
// The device that holds the visits held for the stand-in.
const QString kElsewhere = QStringLiteral("another-counter");

} // namespace

// The methods in here take no lock themselves: the public methods of CloudService lock the mutex
// first and then call in. The mutex is not recursive, so a method here that locked it again would
// hang.
struct CloudService::State {
    sqlite3* db = nullptr;
    CodeSink codes;
    CloudOptions options;
    // Keyed by entity and id, and held in memory only. An entry is not used up by a push: it
    // answers for that record until setPushOutcome replaces it or the service ends.
    std::map<std::pair<QString, QString>, PushOutcome> pushOutcomes;
    mutable std::mutex mutex;
    // Codes to "e-mail" once the request's transaction is committed.
    QList<QPair<QString, QString>> outgoing;

    // SQLite usually hands out a connection even when opening fails. The constructor throws then,
    // but m is already built, so this still runs and closes it.
    ~State() {
        if (db)
            sqlite3_close(db);
    }

    // Runs one statement with its values bound in order; the rows it gives.
    QList<Row> query(const char* sql, const Row& binds = {}) {
        sqlite3_stmt* statement = nullptr;
        // Only the first statement of the text is compiled, so SQL with several statements has to
        // go through exec.
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        // Finalises the statement on every way out, the throws included. A statement left open
        // would keep sqlite3_close from closing the database.
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(statement, sqlite3_finalize);
        // SQLite counts parameters from 1 and the list from 0, hence the i + 1 below.
        for (int i = 0; i < binds.size(); ++i) {
            const QVariant& value = binds.at(i);
            int rc = SQLITE_OK;
            // An empty QVariant binds as NULL. A null QString inside a QVariant still counts as a
            // value in Qt 6 and is stored as empty text, so sendCode passes QVariant() where it
            // wants NULL.
            if (value.isNull())
                rc = sqlite3_bind_null(statement, i + 1);
            else if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int ||
                     value.typeId() == QMetaType::Bool)
                rc = sqlite3_bind_int64(statement, i + 1, value.toLongLong());
            else {
                const QByteArray text = value.toString().toUtf8();
                // The length is in bytes, not characters. SQLITE_TRANSIENT makes SQLite take its
                // own copy, which it needs because text is gone at the end of this block, before
                // the statement is stepped.
                rc = sqlite3_bind_text(statement, i + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
            }
            if (rc != SQLITE_OK)
                throw std::runtime_error(sqlite3_errmsg(db));
        }
        // All rows are read before returning, so a caller can run further statements while it
        // walks the result. An INSERT, UPDATE or DELETE goes straight to SQLITE_DONE and gives an
        // empty list.
        QList<Row> rows;
        for (;;) {
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                throw std::runtime_error(sqlite3_errmsg(db));
            Row row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                switch (sqlite3_column_type(statement, c)) {
                case SQLITE_NULL:
                    row.append(QVariant());
                    break;
                case SQLITE_INTEGER:
                    row.append(QVariant(qint64(sqlite3_column_int64(statement, c))));
                    break;
                // Everything that is neither NULL nor an integer comes back as text. The schema
                // declares only TEXT and INTEGER columns.
                default:
                    row.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)),
                                                 sqlite3_column_bytes(statement, c)));
                }
            }
            rows.append(row);
        }
        return rows;
    }
    void exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            // The message belongs to SQLite, so it is copied before it is freed and the copy is
            // thrown.
            const std::string text = message ? message : "sqlite error";
            sqlite3_free(message);
            throw std::runtime_error(text);
        }
    }

    // Runs at each start. IF NOT EXISTS leaves a table that is already there as it is, so a column
    // added to this text would not reach a database file made earlier.
    void createSchema() {
        // With a write-ahead log, synchronous=FULL syncs at each commit; a lower setting could
        // lose an answered request in a power cut. The key on changes lets a seq occur once per
        // clinic, and codes.id grows with each insert, which useCode relies on to find the newest
        // code.
        exec("PRAGMA journal_mode=WAL;"
             "PRAGMA synchronous=FULL;"
             "CREATE TABLE IF NOT EXISTS clinics(tenant_id TEXT PRIMARY KEY, name TEXT NOT NULL, code TEXT NOT NULL "
             "UNIQUE, email TEXT NOT NULL UNIQUE, data_key TEXT NOT NULL, index_key TEXT NOT NULL, root_secret TEXT "
             "NOT NULL, activated INTEGER NOT NULL DEFAULT 0, may_activate INTEGER NOT NULL DEFAULT 0, "
             "whatsapp TEXT, created_at INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS devices(token TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, fingerprint TEXT, "
             "os TEXT, app_version TEXT, created_at INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS codes(id INTEGER PRIMARY KEY, tenant_id TEXT NOT NULL, purpose TEXT NOT "
             "NULL, code TEXT NOT NULL, subject TEXT, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);"
             "CREATE TABLE IF NOT EXISTS changes(tenant_id TEXT NOT NULL, seq INTEGER NOT NULL, entity TEXT NOT "
             "NULL, id TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY(tenant_id, seq));"
             "CREATE TABLE IF NOT EXISTS pairing_codes(tenant_id TEXT NOT NULL, code TEXT NOT NULL, expires_at "
             "INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS resets(id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, username TEXT NOT NULL, "
             "collected INTEGER NOT NULL DEFAULT 0);"
             "CREATE TABLE IF NOT EXISTS claims(tenant_id TEXT NOT NULL, visit_id TEXT NOT NULL, device_token TEXT "
             "NOT NULL, PRIMARY KEY(tenant_id, visit_id));");
    }

    bool open() const { return options.strictness == Strictness::Open; }

    void createOpenClinic() {
        // OR IGNORE keeps the row from an earlier start, keys included; the keys drawn here are
        // then thrown away. The clinic counts as activated from the beginning, so rejoin finds it.
        query("INSERT OR IGNORE INTO clinics(tenant_id, name, code, email, data_key, index_key, root_secret, "
              "activated, created_at) VALUES(?, 'Open Clinic', 'QV1001', 'owner@clinic.example', ?, ?, ?, 1, ?)",
              {kOpenTenant, randomKey(), randomKey(), randomKey(), QVariant(nowMs())});
    }

    CloudReply route(const CloudRequest& request);

    // --- helpers ---
    static QJsonObject bodyObject(const CloudRequest& request) {
        // No body counts as an empty object, so a GET passes and a POST is told by text which
        // field it lacks. A list or a bare value is refused even when it is valid JSON.
        if (request.body.trimmed().isEmpty())
            return {};
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            throw Refusal{400, "BAD_REQUEST", "The request body must be a JSON object."};
        return document.object();
    }
    static QString text(const QJsonObject& body, const char* key, bool required = true) {
        // A value that is not a string, or is only blanks, is treated as missing. When the field
        // is optional the caller gets an empty string for all of these.
        const QJsonValue value = body.value(QLatin1String(key));
        if (value.isString() && !value.toString().trimmed().isEmpty())
            return value.toString().trimmed();
        if (required)
            throw Refusal{400, "BAD_REQUEST", QStringLiteral("%1 is required.").arg(QLatin1String(key))};
        return {};
    }
    // The tenant id and device token of a device-bound call, checked; the device's token.
    QString authorise(const CloudRequest& request, QString& tenantId, bool bearer = false) {
        tenantId = QString::fromUtf8(request.header("x-tenant-id"));
        QString token = QString::fromUtf8(request.header("x-device-token"));
        if (bearer) {
            const QByteArray authorization = request.header("authorization");
            // The token starts after the seven characters of "Bearer ". Any other form leaves it
            // empty, which the strict check below refuses.
            token = authorization.startsWith("Bearer ") ? QString::fromUtf8(authorization.mid(7)) : QString();
        }
        // The tenant the caller named is overwritten and the token is passed on unchecked. It
        // still matters, because billing claims are told apart by it.
        if (open()) {
            tenantId = kOpenTenant;
            return token;
        }
        // Token and tenant must stand in the same row, so a token issued for one clinic does not
        // open another.
        if (tenantId.isEmpty() || token.isEmpty() ||
            query("SELECT 1 FROM devices WHERE token = ? AND tenant_id = ?", {token, tenantId}).isEmpty())
            throw Refusal{401, "UNAUTHORIZED", "This computer is not activated for that clinic."};
        return token;
    }
    QString emailOf(const QString& tenantId) {
        const auto rows = query("SELECT email FROM clinics WHERE tenant_id = ?", {tenantId});
        return rows.isEmpty() ? QString() : rows.first().at(0).toString();
    }
    // Makes, stores and "e-mails" a fresh code.
    void sendCode(const QString& tenantId, const QString& purpose, const QString& subject = {}) {
        const QString code = sixDigits();
        // Older unused codes for the same purpose are retired, so only the newest one works.
        // Someone who types the earlier code is told that it was used. Codes for other purposes
        // are left alone.
        query("UPDATE codes SET used = 1 WHERE tenant_id = ? AND purpose = ? AND used = 0", {tenantId, purpose});
        query("INSERT INTO codes(tenant_id, purpose, code, subject, expires_at) VALUES(?, ?, ?, ?, ?)",
              {tenantId, purpose, code, subject.isEmpty() ? QVariant() : QVariant(subject),
               QVariant(nowMs() + kCodeLifetimeMs)});
        outgoing.append({emailOf(tenantId), code});
    }
    // Uses up a code of one of the purposes; its subject. Refuses a wrong, used or old one.
    QString useCode(const QString& tenantId, const QStringList& purposes, const QString& code) {
        if (open()) {
            // Any code is right: it stands for the latest one sent, if one was.
            for (const QString& purpose : purposes) {
                // The purposes are tried in the order given and the highest id is the latest code.
                // Its expiry is not looked at in this form.
                const auto rows = query("SELECT id, subject FROM codes WHERE tenant_id = ? AND purpose = ? AND "
                                        "used = 0 ORDER BY id DESC LIMIT 1",
                                        {tenantId, purpose});
                if (!rows.isEmpty()) {
                    query("UPDATE codes SET used = 1 WHERE id = ?", {rows.first().at(0)});
                    return rows.first().at(1).toString();
                }
            }
            // No code was waiting. The caller gets an empty subject, for which the password reset
            // claim puts in kOpenResetUser.
            return {};
        }
        static const QRegularExpression sixDigitsOnly(QStringLiteral("^\\d{6}$"));
        // The shape is checked first, so a slip in typing gets its own message and no lookup is
        // made.
        if (!sixDigitsOnly.match(code).hasMatch())
            throw Refusal{400, "BAD_CODE", "The code from the email is six digits."};
        // The first purpose that has a row for these digits decides, whether it accepts or
        // refuses. A purpose without one is passed over, and WRONG_CODE is thrown when none has
        // any.
        for (const QString& purpose : purposes) {
            const auto rows = query("SELECT id, expires_at, used, subject FROM codes WHERE tenant_id = ? AND "
                                    "purpose = ? AND code = ? ORDER BY id DESC LIMIT 1",
                                    {tenantId, purpose, code});
            if (rows.isEmpty())
                continue;
            const Row& row = rows.first();
            if (row.at(2).toLongLong() != 0)
                throw Refusal{400, "CODE_USED", "That code has already been used. Ask for a new one."};
            // The code still works in the very millisecond of expires_at and fails from the next
            // one on.
            if (row.at(1).toLongLong() < nowMs())
                throw Refusal{400, "CODE_EXPIRED", "That code has expired. Ask for a new one."};
            query("UPDATE codes SET used = 1 WHERE id = ?", {row.at(0)});
            return row.at(3).toString();
        }
        throw Refusal{400, "WRONG_CODE", "That code is not right. Check the email and try again."};
    }
    QString newClinicCode(const QString& name) {
        // Takes the first three letters from A to Z, skipping everything else: "City Care" gives
        // "CIT", and "St. Mary" gives "STM".
        QString letters;
        for (const QChar c : name.toUpper())
            if (c >= 'A' && c <= 'Z' && letters.size() < 3)
                letters += c;
        for (int attempt = 0;; ++attempt) {
            QString candidate = letters;
            // The letters of the name are tried once. If there are fewer than two, or the code is
            // taken, four random letters are drawn until a free code turns up. The column is
            // UNIQUE, so a code already in use would make the later insert fail.
            if (candidate.size() < 2 || attempt > 0) {
                candidate.clear();
                for (int i = 0; i < 4; ++i)
                    candidate += QChar('A' + QRandomGenerator::system()->bounded(26));
            }
            if (query("SELECT 1 FROM clinics WHERE code = ?", {candidate}).isEmpty())
                return candidate;
        }
    }
    // An empty log gives 0, so the first change becomes number 1. The aggregate yields a row even
    // with no changes, which is why first() needs no check.
    qint64 head(const QString& tenantId) {
        return query("SELECT COALESCE(MAX(seq), 0) FROM changes WHERE tenant_id = ?", {tenantId})
            .first()
            .at(0)
            .toLongLong();
    }
    // The clinic's WhatsApp settings as stored, the access token itself included.
    QJsonObject whatsappSettings(const QString& tenantId) {
        // A NULL column becomes empty text, meaning that nothing was ever saved, and the defaults
        // below apply. The clinic's row must exist, since first() is called without a check.
        const QString stored = query("SELECT COALESCE(whatsapp, '') FROM clinics WHERE tenant_id = ?", {tenantId})
                                   .first()
                                   .at(0)
                                   .toString();
        return stored.isEmpty()
                   ? QJsonObject{{"enabled", false}, {"senderNumber", QJsonValue::Null}, {"reminders", false}}
                   : QJsonDocument::fromJson(stored.toUtf8()).object();
    }
    // The blob is a JSON document in base64, with the tenant id and the stored changes in seq
    // order. It reads the changes table, so it has to be made before that is emptied.
    QJsonObject archive(const QString& tenantId) {
        QJsonArray rows;
        for (const Row& row : query("SELECT body FROM changes WHERE tenant_id = ? ORDER BY seq", {tenantId}))
            rows.append(QJsonDocument::fromJson(row.at(0).toString().toUtf8()).object());
        const QByteArray blob = QJsonDocument(QJsonObject{{"tenantId", tenantId}, {"changes", rows}}).toJson();
        return {{"archive", QJsonObject{{"blob", QString::fromLatin1(blob.toBase64())}}},
                {"filename", QStringLiteral("clinic archive.zip")}};
    }

    CloudReply registerClinic(const QJsonObject& body);
    CloudReply rejoin(const QJsonObject& body);
    CloudReply verify(const QJsonObject& body);
    CloudReply activate(const QJsonObject& body);
    CloudReply heartbeat(const QJsonObject& body);
    CloudReply push(const QString& tenantId, const QJsonObject& body);
    CloudReply pull(const QString& tenantId, const CloudRequest& request);
    CloudReply deviceCall(const CloudRequest& request, const QJsonObject& body);
};

// Makes a clinic, or takes up an unfinished one, and mails a code for verify. The email is put in
// lower case here and in rejoin, so the same address in other capitals finds the same clinic.
CloudReply CloudService::State::registerClinic(const QJsonObject& body) {
    const QString name = text(body, "clinicName");
    const QString email = text(body, "superAdminEmail").toLower();
    const auto existing = query("SELECT tenant_id, activated, code FROM clinics WHERE email = ?", {email});
    QString tenantId;
    QString code;
    if (!existing.isEmpty()) {
        if (existing.first().at(1).toLongLong() != 0 && !open())
            throw Refusal{409, "ALREADY_REGISTERED", "A clinic is already set up with this email."};
        // A registration never finished: start it again under the same clinic.
        tenantId = existing.first().at(0).toString();
        code = existing.first().at(2).toString();
        // Clearing may_activate makes an earlier verification void: the new code has to be
        // verified before activate gives out keys. The clinic keeps its id, code and keys.
        query("UPDATE clinics SET name = ?, may_activate = 0 WHERE tenant_id = ?", {name, tenantId});
    } else {
        tenantId = QStringLiteral("tenant-") + randomHex(8);
        code = newClinicCode(name);
        // The three keys are drawn once here. In the strict form nothing replaces them later, so
        // each computer that activates for this clinic receives the same ones.
        query("INSERT INTO clinics(tenant_id, name, code, email, data_key, index_key, root_secret, created_at) "
              "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
              {tenantId, name, code, email, QString::fromLatin1(randomBytes(32).toBase64()),
               QString::fromLatin1(randomBytes(32).toBase64()), QString::fromLatin1(randomBytes(32).toBase64()),
               QVariant(nowMs())});
    }
    sendCode(tenantId, "register");
    return ok({{"tenantId", tenantId}, {"clinicCode", code}});
}

CloudReply CloudService::State::rejoin(const QJsonObject& body) {
    const QString email = text(body, "superAdminEmail").toLower();
    // The open form also finds a clinic whose set-up never finished.
    const auto rows = query("SELECT tenant_id, name, code FROM clinics WHERE email = ? AND (activated = 1 OR ?)",
                            {email, QVariant(open())});
    if (rows.isEmpty())
        throw Refusal{404, "NOT_FOUND", "No clinic is set up with that email."};
    const QString tenantId = rows.first().at(0).toString();
    sendCode(tenantId, "rejoin");
    return ok({{"tenantId", tenantId},
               {"clinicName", rows.first().at(1).toString()},
               {"clinicCode", rows.first().at(2).toString()}});
}

CloudReply CloudService::State::verify(const QJsonObject& body) {
    const QString tenantId = text(body, "tenantId");
    if (!open() && query("SELECT 1 FROM clinics WHERE tenant_id = ?", {tenantId}).isEmpty())
        throw Refusal{404, "NOT_FOUND", "No clinic has that id."};
    // A code from register and one from rejoin both lead here. A wrong one throws, so the flag
    // below is not set.
    useCode(tenantId, {"register", "rejoin"}, text(body, "code"));
    // Leaves the permission on the clinic, where activate reads and clears it. In the open form an
    // unknown tenant matches no row and the call still succeeds.
    query("UPDATE clinics SET may_activate = 1 WHERE tenant_id = ?", {tenantId});
    return ok({});
}

CloudReply CloudService::State::activate(const QJsonObject& body) {
    const QString tenantId = text(body, "tenantId");
    if (open()) {
        // Fresh keys for the clinic each time, and a clinic it never heard of is no refusal.
        query("UPDATE clinics SET data_key = ?, index_key = ?, root_secret = ?, may_activate = 1 WHERE tenant_id = ?",
              {randomKey(), randomKey(), randomKey(), tenantId});
    }
    auto rows =
        query("SELECT data_key, index_key, root_secret, may_activate FROM clinics WHERE tenant_id = ?", {tenantId});
    // These keys are answered but not stored, so an unknown clinic gets different ones next time.
    // The 1 stands in the may_activate column and lets the row pass the check below.
    if (rows.isEmpty() && open())
        rows.append(Row{randomKey(), randomKey(), randomKey(), QVariant(qint64(1))});
    if (rows.isEmpty())
        throw Refusal{404, "NOT_FOUND", "No clinic has that id."};
    // Without a verified code only a computer the clinic already activated may fetch the keys
    // again, by its fingerprint: key recovery, or a set-up interrupted after its activation.
    const QString fingerprint = text(body, "deviceFingerprint", false);
    // An empty fingerprint is turned away before the lookup. Devices that sent none are stored
    // with empty text, so a blank would otherwise match one of them.
    if (rows.first().at(3).toLongLong() == 0 &&
        (fingerprint.isEmpty() ||
         query("SELECT 1 FROM devices WHERE tenant_id = ? AND fingerprint = ?", {tenantId, fingerprint}).isEmpty()))
        throw Refusal{403, "NOT_VERIFIED", "Verify the code from the email first."};
    // Each activation adds a device with a token of its own; earlier tokens of the same computer
    // stay valid.
    const QString token = QStringLiteral("dt-") + randomHex(24);
    query("INSERT INTO devices(token, tenant_id, fingerprint, os, app_version, created_at) VALUES(?, ?, ?, ?, ?, ?)",
          {token, tenantId, fingerprint, text(body, "os", false), text(body, "appVersion", false), QVariant(nowMs())});
    // One verified code is good for one activation. After this a computer needs a new code or a
    // fingerprint the clinic already knows.
    query("UPDATE clinics SET activated = 1, may_activate = 0 WHERE tenant_id = ?", {tenantId});
    // These are the values read before the updates, which did not touch the keys.
    const Row& keys = rows.first();
    return ok({{"fieldKeys", QJsonObject{{"data", keys.at(0).toString()}, {"index", keys.at(1).toString()}}},
               {"deviceToken", token},
               {"rootSecret", keys.at(2).toString()}});
}

CloudReply CloudService::State::heartbeat(const QJsonObject& body) {
    QString tenantId = text(body, "tenantId");
    QString token = text(body, "deviceToken");
    if (open()) {
        // The open form answers with the token it issued last, whoever asks.
        tenantId = kOpenTenant;
        const auto last = query("SELECT token FROM devices ORDER BY rowid DESC LIMIT 1");
        // If no token was ever issued, the caller gets its own back.
        if (!last.isEmpty())
            token = last.first().at(0).toString();
    } else if (query("SELECT 1 FROM devices WHERE token = ? AND tenant_id = ?", {token, tenantId}).isEmpty()) {
        throw Refusal{401, "UNAUTHORIZED", "This computer is not activated for that clinic."};
    }
    // Resets the computer reports as collected are marked before the list is read, so they are not
    // in this same reply. The others are sent again with each heartbeat until they are reported.
    // The tenant in the condition keeps one clinic from marking another's.
    for (const auto& id : body.value("collectedResetIds").toArray())
        query("UPDATE resets SET collected = 1 WHERE id = ? AND tenant_id = ?", {id.toString(), tenantId});
    QJsonArray resets;
    for (const Row& row : query("SELECT id, username FROM resets WHERE tenant_id = ? AND collected = 0", {tenantId}))
        resets.append(QJsonObject{{"id", row.at(0).toString()}, {"username", row.at(1).toString()}});
    return ok({{"deviceToken", token}, {"passwordResets", resets}});
}

CloudReply CloudService::State::push(const QString& tenantId, const QJsonObject& body) {
    const QJsonValue changes = body.value("changes");
    if (!changes.isArray())
        throw Refusal{400, "BAD_REQUEST", "changes must be a list."};
    // Read once and counted up locally, which holds because handle's lock and transaction keep
    // other writers out. With a head of 7 and three changes, the second of them rejected, the
    // stored ones get 8 and 9.
    qint64 seq = head(tenantId);
    QJsonArray outcomes;
    for (const auto& value : changes.toArray()) {
        // An element that is not an object becomes an empty one, and is then rejected for lack of
        // an entity and id.
        QJsonObject change = value.toObject();
        const QString entity = change.value("entity").toString();
        const QString id = change.value("id").toString();
        QJsonObject outcome{{"entity", entity}, {"id", id}};
        // A scripted outcome comes before all other checks. The change is then not stored and
        // takes no seq, whatever result the script names.
        const auto scripted = pushOutcomes.find({entity, id});
        if (scripted != pushOutcomes.end()) {
            outcome.insert("result", scripted->second.result);
            if (!scripted->second.message.isEmpty())
                outcome.insert("message", scripted->second.message);
        } else if (entity.isEmpty() || id.isEmpty()) {
            outcome.insert("result", "REJECTED");
            outcome.insert("message", "A change needs its entity and id.");
        } else {
            // The number goes into the body too, over any seq the sender put there, because pull
            // hands out the body and not the column.
            change.insert("seq", ++seq);
            query("INSERT INTO changes(tenant_id, seq, entity, id, body) VALUES(?, ?, ?, ?, ?)",
                  {tenantId, QVariant(seq), entity, id,
                   QString::fromUtf8(QJsonDocument(change).toJson(QJsonDocument::Compact))});
            outcome.insert("result", "APPLIED");
        }
        outcomes.append(outcome);
    }
    // The outcomes stand in the order of the changes sent. A rejected change does not undo the
    // ones applied beside it.
    return ok({{"outcomes", outcomes}});
}

CloudReply CloudService::State::pull(const QString& tenantId, const CloudRequest& request) {
    const QUrlQuery params(QString::fromUtf8(request.query));
    bool sinceOk = false;
    bool limitOk = false;
    const qint64 since = params.queryItemValue("since").toLongLong(&sinceOk);
    qint64 limit = params.queryItemValue("limit").toLongLong(&limitOk);
    // A missing parameter is an empty string, which does not convert, so it is refused like a
    // malformed one. A since of 0 is allowed and starts from the first change.
    if (!sinceOk || since < 0 || !limitOk || limit <= 0)
        throw Refusal{400, "BAD_REQUEST", "since and limit are required."};
    limit = std::min<qint64>(limit, 1000);
    const qint64 top = head(tenantId);
    QJsonArray changes;
    // Starts at since, so an empty page leaves the caller where it was. With a head of 250 and a
    // limit of 100, calls from 0 return the cursors 100, 200 and 250, and hasMore turns false at
    // the last.
    qint64 cursor = since;
    for (const Row& row : query("SELECT seq, body FROM changes WHERE tenant_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                                {tenantId, QVariant(since), QVariant(limit)})) {
        changes.append(QJsonDocument::fromJson(row.at(1).toString().toUtf8()).object());
        cursor = row.at(0).toLongLong();
    }
    return ok({{"changes", changes}, {"head", top}, {"cursor", cursor}, {"hasMore", cursor < top}});
}

// The calls that carry a tenant and a device token.
CloudReply CloudService::State::deviceCall(const CloudRequest& request, const QJsonObject& body) {
    const QByteArray& method = request.method;
    const QByteArray& path = request.path;
    QString tenantId;
    // Handled ahead of the common check because this call carries its token in the Authorization
    // header and not in x-device-token.
    if (method == "GET" && path == "/sync/summary") {
        authorise(request, tenantId, true);
        // Counts are of records (a new computer shows them as "2 visits"), however often each
        // changed; the total is of the changes a restore brings down.
        QJsonObject counts;
        qint64 total = 0;
        for (const Row& row : query("SELECT entity, COUNT(DISTINCT id), COUNT(*) FROM changes WHERE tenant_id = ? "
                                    "GROUP BY entity",
                                    {tenantId})) {
            // If one visit changed three times and another once, the count for visits is 2 while
            // the total grows by 4.
            counts.insert(row.at(0).toString(), row.at(1).toLongLong());
            total += row.at(2).toLongLong();
        }
        return ok({{"head", head(tenantId)}, {"total", total}, {"counts", counts}});
    }
    // Covers everything below, unknown paths included: in the strict form a caller without a valid
    // token gets 401 there and not 404.
    const QString token = authorise(request, tenantId);
    if (method == "POST" && path == "/sync")
        return push(tenantId, body);
    if (method == "GET" && path == "/sync")
        return pull(tenantId, request);
    if (method == "POST" && path == "/pairing/codes") {
        const QString code = sixDigits();
        // Ten minutes in milliseconds. The stored value and the one in the reply are the same, so
        // both sides agree on when the code ends.
        const qint64 expiresAt = nowMs() + 10 * 60 * 1000;
        query("INSERT INTO pairing_codes(tenant_id, code, expires_at) VALUES(?, ?, ?)",
              {tenantId, code, QVariant(expiresAt)});
        return ok({{"code", code}, {"expiresAt", expiresAt}});
    }
    if (method == "GET" && path == "/pairing/devices")
        return ok({{"devices", QJsonArray{}}}); // no tablet pairs over the internet here
    if (path == "/clinic/whatsapp" && (method == "GET" || method == "PUT")) {
        QJsonObject settings = whatsappSettings(tenantId);
        if (method == "PUT") {
            // Merges key by key: what the body leaves out keeps its stored value, so a switch can
            // be changed without sending the token again. A nested object such as templates is
            // replaced whole.
            for (auto it = body.begin(); it != body.end(); ++it)
                settings.insert(it.key(), it.value());
            // Has to come before the token is swapped for its hint below, or the hint would be
            // stored in place of the token.
            query("UPDATE clinics SET whatsapp = ? WHERE tenant_id = ?",
                  {QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact)), tenantId});
        }
        // The stored token is a secret: only a hint of it ever leaves.
        if (settings.contains("accessToken"))
            settings.insert("accessToken", tokenHint(settings.value("accessToken").toString()));
        return ok(settings);
    }
    if (method == "POST" && path == "/clinic/whatsapp/test") {
        // Called for its refusal when the number is missing; the number itself is not used.
        text(body, "mobile");
        // A refusal is the ordinary end of this call, and no path gives a success. Nothing was
        // written, so the rollback loses nothing.
        throw whatsappTestRefusal(whatsappSettings(tenantId));
    }
    if (method == "POST" && path == "/password/reset/email") {
        // The username is stored as the code's subject. The claim below learns from the code whose
        // password it is, without being told again.
        sendCode(tenantId, "reset", text(body, "username").toLower());
        return ok({{"sentTo", maskEmail(emailOf(tenantId))}});
    }
    if (method == "POST" && path == "/password/reset/claim") {
        QString username = useCode(tenantId, {"reset"}, text(body, "code"));
        if (username.isEmpty() && open())
            username = kOpenResetUser;
        // The reset waits in this table until a heartbeat hands it out and a later one reports it
        // as collected.
        query("INSERT INTO resets(id, tenant_id, username) VALUES(?, ?, ?)",
              {QStringLiteral("reset-") + randomHex(8), tenantId, username});
        return ok({{"username", username}});
    }
    if (method == "POST" && path == "/clinic/delete/options")
        return ok({{"backupOffered", true}});
    if (method == "POST" && path == "/clinic/delete/email") {
        sendCode(tenantId, "delete");
        return ok({{"sentTo", maskEmail(emailOf(tenantId))}});
    }
    if (method == "POST" && path == "/clinic/archive")
        return ok(archive(tenantId));
    if (method == "POST" && path == "/clinic/delete") {
        const auto clinic = query("SELECT code FROM clinics WHERE tenant_id = ?", {tenantId});
        // The application sends the code as typed, trimmed but in any case.
        if (text(body, "confirmClinicCode").compare(clinic.first().at(0).toString(), Qt::CaseInsensitive) != 0)
            throw Refusal{400, "WRONG_CLINIC_CODE", "That is not this clinic's code."};
        useCode(tenantId, {"delete"}, text(body, "code"));
        // The archive is made before the deletes, while the changes are still there.
        const QJsonObject kept = body.value("keepBackup").toBool() ? archive(tenantId) : QJsonObject{};
        // The fixed clinic is kept, since each device call in this form goes to it. The code has
        // been used up all the same.
        if (open())
            return ok(kept);
        // Empties each table that carries a tenant id, in the request's one transaction, so a
        // failure part way keeps the whole clinic. A new table with clinic data needs its own line
        // here. With the devices gone, the old tokens are refused from the next call on.
        for (const char* sql :
             {"DELETE FROM changes WHERE tenant_id = ?", "DELETE FROM devices WHERE tenant_id = ?",
              "DELETE FROM codes WHERE tenant_id = ?", "DELETE FROM pairing_codes WHERE tenant_id = ?",
              "DELETE FROM resets WHERE tenant_id = ?", "DELETE FROM claims WHERE tenant_id = ?",
              "DELETE FROM clinics WHERE tenant_id = ?"})
            query(sql, {tenantId});
        return ok(kept);
    }
    if (method == "POST" && path == "/billing/claim") {
        const QString visitId = text(body, "visitId");
        const auto holder =
            query("SELECT device_token FROM claims WHERE tenant_id = ? AND visit_id = ?", {tenantId, visitId});
        // The holder may claim again and gets the same answer. No other request can slip in
        // between this check and the write, as handle runs them one at a time in a transaction.
        if (!holder.isEmpty() && holder.first().at(0).toString() != token)
            throw Refusal{409, "CLAIMED", "Another counter is already dispensing for this patient."};
        query("INSERT OR REPLACE INTO claims(tenant_id, visit_id, device_token) VALUES(?, ?, ?)",
              {tenantId, visitId, token});
        return ok({{"ok", true}});
    }
    if (method == "POST" && path == "/billing/release") {
        // The token in the condition leaves another counter's claim in place. The reply is the
        // same whether or not a row was removed.
        query("DELETE FROM claims WHERE tenant_id = ? AND visit_id = ? AND device_token = ?",
              {tenantId, text(body, "visitId"), token});
        return ok({{"ok", true}});
    }
    if (method == "GET" && path == "/billing/claims") {
        QJsonArray held;
        // Lists what other counters hold; the caller's own claims are left out.
        for (const Row& row :
             query("SELECT visit_id FROM claims WHERE tenant_id = ? AND device_token <> ?", {tenantId, token}))
            held.append(row.at(0).toString());
        return ok({{"held", held}});
    }
    throw Refusal{404, "NOT_FOUND", "There is no such endpoint."};
}

CloudReply CloudService::State::route(const CloudRequest& request) {
    const QByteArray& method = request.method;
    const QByteArray& path = request.path;
    // Measured before the body is parsed. A body of exactly maxBody passes, and the message gives
    // the limit in whole MiB, rounded down.
    if (request.body.size() > options.maxBody)
        throw Refusal{413, "TOO_LARGE",
                      QStringLiteral("The request body is larger than %1 MiB.").arg(options.maxBody / (1024 * 1024))};
    if (method == "GET" && path == "/health")
        return ok({{"status", "ok"}});
    if (method == "GET" && path == "/downloads.json")
        return {200, options.downloadsList, "application/json; charset=utf-8"};
    if (method == "GET" && path.startsWith(kDownloadPrefix)) {
        // The rest of the path is looked up as a key among the files in the options; no path on
        // disk is built from it.
        const auto file = options.downloadFiles.constFind(QString::fromUtf8(path.mid(kDownloadPrefix.size())));
        if (file == options.downloadFiles.constEnd())
            throw Refusal{404, "NOT_FOUND", "No installer is published here."};
        return {200, *file, "application/octet-stream"};
    }
    // Parsed after the health and download calls, so those answer whatever the body holds. From
    // here on a malformed body is refused before the path is looked at.
    const QJsonObject body = bodyObject(request);
    if (method == "POST" && path == "/register")
        return registerClinic(body);
    if (method == "POST" && path == "/rejoin")
        return rejoin(body);
    if (method == "POST" && path == "/verify")
        return verify(body);
    if (method == "POST" && path == "/activate")
        return activate(body);
    if (method == "POST" && path == "/heartbeat")
        return heartbeat(body);
    // The five calls above come before the device check: four of them lead up to a token, and
    // heartbeat carries its own in the body.
    return deviceCall(request, body);
}

CloudService::CloudService(const QString& databasePath, CodeSink codes, CloudOptions options)
    : m(std::make_unique<State>()) {
    m->codes = std::move(codes);
    m->options = std::move(options);
    // Without a path the database lives in memory and is gone when the service is destroyed.
    const QByteArray file = databasePath.isEmpty() ? QByteArray(":memory:") : databasePath.toUtf8();
    if (sqlite3_open_v2(file.constData(), &m->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open the cloud's state file");
    // Waits up to five seconds when another connection holds the file's lock, before a statement
    // fails as busy.
    sqlite3_busy_timeout(m->db, 5000);
    m->createSchema();
    // Comes after createSchema, because the clinic is inserted into one of its tables.
    if (m->open())
        m->createOpenClinic();
}

// Defined here, where State is a complete type, because destroying the unique_ptr needs its
// destructor.
CloudService::~CloudService() = default;

CloudReply CloudService::error(int status, const QString& word, const QString& message) {
    return {status, QJsonDocument(QJsonObject{{"error", word}, {"message", message}}).toJson(QJsonDocument::Compact),
            "application/json; charset=utf-8"};
}

CloudReply CloudService::handle(const CloudRequest& request) {
    // Held for the whole request, so requests run strictly one after another. It covers the
    // sending of codes too: a CodeSink that calls back into this service would hang.
    std::lock_guard lock(m->mutex);
    try {
        // Each request is one transaction: what it changed is on disk before it is answered,
        // and a refusal half-way leaves nothing behind.
        m->exec("BEGIN IMMEDIATE");
        try {
            CloudReply reply = m->route(request);
            m->exec("COMMIT");
            // The queue is emptied as it is taken, so a code does not go out again with the next
            // request.
            for (const auto& [email, code] : std::exchange(m->outgoing, {}))
                if (m->codes)
                    m->codes(email, code);
            return reply;
        } catch (...) {
            // The rows for these codes are about to be undone. Left in the queue, they would be
            // mailed after the next request that succeeds.
            m->outgoing.clear();
            m->exec("ROLLBACK");
            // Passed on to the outer handlers, which turn a Refusal into its own status and any
            // other standard exception into 500.
            throw;
        }
    } catch (const Refusal& refusal) {
        return error(refusal.status, refusal.word, refusal.message);
    } catch (const std::exception& fault) {
        return error(500, "INTERNAL", QStringLiteral("The cloud could not handle that: %1").arg(fault.what()));
    }
}

// Appends to the open clinic's log as push does, but without looking at scripted outcomes or
// asking for an entity and id. This and the methods below run outside handle, so a database fault
// reaches the caller as an exception.
qint64 CloudService::addChange(QJsonObject change) {
    std::lock_guard lock(m->mutex);
    const qint64 seq = m->head(kOpenTenant) + 1;
    change.insert("seq", seq);
    m->query("INSERT INTO changes(tenant_id, seq, entity, id, body) VALUES(?, ?, ?, ?, ?)",
             {kOpenTenant, QVariant(seq), change.value("entity").toString(), change.value("id").toString(),
              QString::fromUtf8(QJsonDocument(change).toJson(QJsonDocument::Compact))});
    return seq;
}

QJsonArray CloudService::changes() const {
    std::lock_guard lock(m->mutex);
    QJsonArray stored;
    // The bodies come back with their seq in them, as both push and addChange put it there before
    // storing.
    for (const Row& row : m->query("SELECT body FROM changes WHERE tenant_id = ? ORDER BY seq", {kOpenTenant}))
        stored.append(QJsonDocument::fromJson(row.at(0).toString().toUtf8()).object());
    return stored;
}

qint64 CloudService::head() const {
    std::lock_guard lock(m->mutex);
    return m->head(kOpenTenant);
}

void CloudService::setPushOutcome(const QString& entity, const QString& id, PushOutcome outcome) {
    std::lock_guard lock(m->mutex);
    // Setting the same entity and id again replaces the earlier outcome.
    m->pushOutcomes[{entity, id}] = std::move(outcome);
}

void CloudService::holdVisit(const QString& visitId) {
    std::lock_guard lock(m->mutex);
    // REPLACE takes the visit over even from a device that holds it. Tokens issued by activate
    // begin with "dt-" and so differ from kElsewhere, which makes a claim from such a device end
    // in CLAIMED.
    m->query("INSERT OR REPLACE INTO claims(tenant_id, visit_id, device_token) VALUES(?, ?, ?)",
             {kOpenTenant, visitId, kElsewhere});
}

void CloudService::releaseVisit(const QString& visitId) {
    std::lock_guard lock(m->mutex);
    // Removes the claim only if holdVisit made it; one that a device took through the billing call
    // stays.
    m->query("DELETE FROM claims WHERE tenant_id = ? AND visit_id = ? AND device_token = ?",
             {kOpenTenant, visitId, kElsewhere});
}

} // namespace qv::cloud
