/*
 * Runs SQL on one SQLite file and builds the statements that the typed table calls need. open()
 * prepares the folder and the file, checks the content and brings the schema up to date; after
 * that a statement passes through prepare(), which caches it, then through binding and step().
 * Transaction turns tables, queries and values into SQL text, runs it on the connection and
 * reports the tables that changed. SQLite's failures meet in throwError(): damage is kept in
 * m_damage and blocks later work on this handle, even after close(), while m_transactionOpen lets
 * prepare() notice a transaction that SQLite ended by itself.
 */
#include "db/connection.h"

#include "db/logging.h"
#include "domain/error_log.h"

#include <QDir>
#include <QFileInfo>
#include <QStringEncoder>
#include <QVarLengthArray>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::db {

// ---- Connection -------------------------------------------------------------------------

Connection::Connection(QString path, std::function<void(const QString&)> statementObserver)
    : m_path(std::move(path))
    , m_statementObserver(std::move(statementObserver)) {}

Connection::~Connection() {
    close();
}

namespace {

// SQLite calls this as a statement starts. The context is the address of the connection's
// m_statementObserver, given in open(), so that member must stay in place while the handle is
// open. The text shows placeholders, not the bound values.
int traceStatement(unsigned type, void* context, void* /*stmt*/, void* text) {
    if (type == SQLITE_TRACE_STMT && text) {
        const auto& observer = *static_cast<std::function<void(const QString&)>*>(context);
        observer(QString::fromUtf8(static_cast<const char*>(text)));
    }
    return 0;
}

// A file in which no version was ever set reads as 0, which open() takes as "not created yet".
int readUserVersion(Connection& c) {
    int version = 0;
    c.execute(QStringLiteral("PRAGMA user_version"), {},
              [&](sqlite3_stmt* stmt) { version = sqlite3_column_int(stmt, 0); });
    return version;
}

// SQLite's own words for a file it cannot open are vague ("unable to open database file");
// these name the path and the cause, and are decided before anything is written.
[[noreturn]] void refuseOpening(const QString& message) {
    throw SqliteError(SQLITE_CANTOPEN, SQLITE_CANTOPEN, message);
}

// Takes an errno value. Callers pass errno straight after the failed call, before another system
// call can overwrite it.
QString causeOf(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied");
    case EROFS:
        return QStringLiteral("the disk is read-only");
    case ENOSPC:
        return QStringLiteral("the disk is full");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

// Makes the folder and each missing folder above it, readable by this account only.
void makeFolder(const QString& folder) {
    const QFileInfo info(folder);
    if (info.exists()) {
        if (!info.isDir())
            refuseOpening(QStringLiteral("%1 is a file, not a folder.").arg(folder));
        return;
    }
    const QString parent = info.absolutePath();
    // Parents come first: with only /a present, /a/b/c makes /a/b and then /a/b/c. At the root the
    // parent equals the folder itself, which ends the recursion.
    if (parent != folder)
        makeFolder(parent);
    // EEXIST counts as success, since another process may have made the folder after the check
    // above.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
        refuseOpening(QStringLiteral("The folder %1 cannot be created: %2.").arg(folder, causeOf(errno)));
}

// Refuses a file that could be opened for reading only, so that the failure shows at
// opening and not at the first write.
void checkWritable(const QFileInfo& file) {
    const QString folder = file.absolutePath();
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) // the journal is made beside the file
        refuseOpening(QStringLiteral("The folder %1 cannot be written: %2.").arg(folder, causeOf(errno)));
    // A missing file is fine here: the folder can be written, so the file can still be created.
    if (!file.exists())
        return;
    if (file.isDir())
        refuseOpening(QStringLiteral("%1 is a folder, not a database file.").arg(file.absoluteFilePath()));
    if (::access(QFile::encodeName(file.absoluteFilePath()).constData(), R_OK | W_OK) != 0)
        refuseOpening(QStringLiteral("%1 cannot be written: %2.").arg(file.absoluteFilePath(), causeOf(errno)));
}

// The file holds patients' records: it, and SQLite's files beside it, are for this account
// only. A new file is made so before SQLite writes to it (SQLite gives its journal the
// file's permissions); a wider existing one is narrowed.
void keepPrivate(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes this create a file or do nothing at all: an existing database is neither opened
    // nor truncated. A failure is not reported here, because an existing file is the ordinary case
    // and the loop below deals with its mode.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    // The empty suffix stands for the database itself. A file that is not there fails stat() and
    // is passed over.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const QByteArray file = name + suffix;
        struct stat st {};
        // Only files that give something to group or others are changed, and the owner's bits stay
        // as they are: 0644 & 0077 is 0044, not zero, so the mode becomes 0644 & 0700 = 0600.
        if (::stat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0 &&
            ::chmod(file.constData(), st.st_mode & 0700) != 0)
            refuseOpening(
                QStringLiteral("%1 cannot be made private: %2.").arg(path + QLatin1String(suffix), causeOf(errno)));
    }
}

} // namespace

// Does nothing on a handle that is already open. On any failure the handle ends closed and the
// exception goes on to the caller, so a later call starts again from the beginning, except after
// damage. The checks on folder, mode and content come before the migration because that is the
// first step to write through SQL.
void Connection::open(const MigrationStrategy& migration) {
    if (m_db)
        return;
    // A file found damaged stays so for this handle: it is neither checked nor opened again.
    if (m_damage)
        std::rethrow_exception(m_damage);
    const QFileInfo file(m_path);
    makeFolder(file.absolutePath());
    checkWritable(file);
    keepPrivate(file.absoluteFilePath());

    sqlite3* db = nullptr;
    // NOMUTEX means SQLite does no locking of its own for this handle, so two threads must not use
    // the connection at the same time.
    const int rc = sqlite3_open_v2(QFile::encodeName(file.absoluteFilePath()).constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. The message and the extended
        // code are read from it before it is closed; closing a null handle does nothing.
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        const int extended = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        // The low byte of a result code is its primary code: 526 & 0xff is 14, SQLITE_CANTOPEN.
        throw SqliteError(rc & 0xff, extended, QStringLiteral("%1 cannot be opened: %2").arg(m_path, message));
    }
    if (sqlite3_db_readonly(db, "main") == 1) { // SQLite falls back to reading only
        sqlite3_close_v2(db);
        refuseOpening(QStringLiteral("%1 cannot be written: %2.").arg(m_path, causeOf(EACCES)));
    }
    // Set before the steps below, which all run through execute() and so need an open handle.
    m_db = db;
    // Another program's short lock (a backup, the sqlite3 tool, a second handle creating the
    // file) is waited for instead of failing at once.
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);
    if (m_statementObserver)
        sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, traceStatement, &m_statementObserver);

    try {
        readSchema();
        // Before anything is written: a file damaged deeper than the pages read so far is
        // refused whole, and its bytes stay as they were for a person to copy away.
        checkIntegrity();
        const int version = readUserVersion(*this);
        if (version < migration.schemaVersion) {
            // Creation or upgrade and the new version are written together, or not at all.
            Transaction tx(*this);
            tx.transaction([&](Transaction& t) {
                // Read again inside the transaction: another handle may have created or upgraded
                // the file since the first read. In that case stored equals schemaVersion, and
                // neither a callback nor the version statement runs.
                const int stored = readUserVersion(*this);
                if (stored == 0)
                    migration.onCreate(t);
                else if (stored < migration.schemaVersion)
                    migration.onUpgrade(t, stored, migration.schemaVersion);
                if (stored < migration.schemaVersion)
                    execute(QStringLiteral("PRAGMA user_version = %1").arg(migration.schemaVersion), {});
            });
        }
        // The version is compared once more, so a file from a newer schema skips onOpen: with
        // schemaVersion 5 and a stored 6, neither the migration above nor this block runs, and the
        // file still opens.
        if (migration.onOpen && readUserVersion(*this) == migration.schemaVersion) {
            Transaction tx(*this);
            migration.onOpen(tx);
        }
        execute(QStringLiteral("PRAGMA foreign_keys = ON"), {});
    } catch (...) {
        close();
        m_changed.clear();
        throw;
    }
    // What opening itself wrote does not count as a change; the failure path above clears the same
    // set.
    m_changed.clear();
}

void Connection::readSchema() {
    // The header can be sound while the schema is not; SQLite parses the schema at the first
    // statement that needs it, so one such statement makes a damaged file fail here.
    try {
        execute(QStringLiteral("SELECT count(*) FROM sqlite_master"), {});
    } catch (const DamagedFileError&) {
        // Damage keeps its type and its stored exception. Other errors are thrown again with the
        // path added, as SQLite's message does not name the file.
        throw;
    } catch (const SqliteError& e) {
        throw SqliteError(e.code(), e.extendedCode(), QStringLiteral("%1 cannot be read: %2").arg(m_path, e.message()),
                          e.sql());
    }
}

void Connection::checkIntegrity() {
    // One finding is enough to refuse the file; SQLite stops looking after it.
    QString finding;
    execute(QStringLiteral("PRAGMA quick_check(1)"), {}, [&](sqlite3_stmt* stmt) {
        if (const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)))
            finding = QString::fromUtf8(text);
    });
    // A sound file gives the single row "ok". No row, or a NULL in it, leaves the finding empty
    // and is refused as well.
    if (finding != QLatin1String("ok")) {
        m_damage = std::make_exception_ptr(DamagedFileError(
            SQLITE_CORRUPT, SQLITE_CORRUPT, m_path, finding.simplified(), QStringLiteral("PRAGMA quick_check(1)")));
        std::rethrow_exception(m_damage);
    }
}

// Can be called at any time and more than once. The statements are finalized first, because
// sqlite3_close_v2() keeps the database open behind the scenes while a statement remains. A
// transaction still open is rolled back by SQLite. m_damage is left set on purpose, so reopening
// fails with the same error.
void Connection::close() {
    m_transactionOpen = false;
    for (CachedStatement& cached : m_lru)
        sqlite3_finalize(cached.stmt);
    m_lru.clear();
    m_statements.clear();
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

// Does not return. It reads the message and the extended code before anything else touches the
// handle, since a later SQLite call would replace them; that is why StatementReset, which runs as
// the exception unwinds, does not spoil them.
void Connection::throwError(int rc, const QString& sql) {
    const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(rc));
    const int extended = m_db ? sqlite3_extended_errcode(m_db) : rc;
    // Extended result codes are switched on, so rc can be one: 267 & 0xff is 11, SQLITE_CORRUPT.
    const int code = rc & 0xff;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
        // The file under the handle is damaged wherever this statement met it: nothing more
        // may be written to it, whoever asks.
        if (!m_damage)
            m_damage = std::make_exception_ptr(DamagedFileError(code, extended, m_path, message, sql));
        std::rethrow_exception(m_damage);
    }
    throw SqliteError(code, extended, message, sql);
}

// Returns a statement ready for binding. The cache owns it: callers reset it but do not finalize
// it, and it goes when it is evicted or the connection closes.
sqlite3_stmt* Connection::prepare(const QString& sql) {
    if (!m_db)
        throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, QStringLiteral("The database is not open."));
    // Only the rollback of what was under way when the damage showed still runs.
    if (m_damage && !sql.startsWith(QLatin1String("ROLLBACK")))
        std::rethrow_exception(m_damage);
    // The flag says that a BEGIN succeeded, and autocommit says that no transaction is open now,
    // so SQLite has rolled back by itself, as it may when the disk is full. Without this check the
    // remaining writes would each be committed alone.
    if (m_transactionOpen && sqlite3_get_autocommit(m_db)) {
        throw SqliteError(SQLITE_ABORT, SQLITE_ABORT_ROLLBACK,
                          QStringLiteral("The transaction was rolled back after an earlier error; nothing more can "
                                         "run in it."));
    }
    auto found = m_statements.find(sql);
    if (found != m_statements.end()) {
        // Moves the entry to the front as the most recently used. A splice keeps list iterators
        // valid, so the one stored in m_statements needs no update.
        m_lru.splice(m_lru.begin(), m_lru, found.value());
        return found.value()->stmt;
    }
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK)
        throwError(rc, sql);
    // SQLite compiles the first statement and leaves tail at the rest. "SELECT 1; " passes,
    // because only a space is left, while "SELECT 1; SELECT 2" is refused instead of having its
    // second half ignored.
    if (tail && !QByteArray(tail).trimmed().isEmpty()) {
        sqlite3_finalize(stmt);
        throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, QStringLiteral("Only one statement may be run at a time."),
                          sql);
    }
    if (!stmt) // only white space or a comment
        throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, QStringLiteral("The statement is empty."), sql);
    m_lru.push_front({sql, stmt});
    m_statements.insert(sql, m_lru.begin());
    // The least recently used entry sits at the back. Its map entry is removed while its sql can
    // still be read, before the list node goes.
    if (m_lru.size() > kStatementCacheSize) {
        sqlite3_finalize(m_lru.back().stmt);
        m_statements.remove(m_lru.back().sql);
        m_lru.pop_back();
    }
    return stmt;
}

namespace {

// The UTF-8 form of the texts a statement run binds, in one buffer sized before the first
// is written, so each stays where it was bound until the run ends. SQLite would otherwise turn
// each UTF-16 text into the file's UTF-8 itself, in a slower loop with an allocation of its
// own per value; a pull binds hundreds of thousands of texts.
class Utf8Texts {
public:
    // One UTF-16 unit needs at most 3 bytes in UTF-8; a surrogate pair needs 4 for its 2 units. So
    // units * 3 is enough, and the buffer does not grow and move texts already bound. Up to 341
    // units (1023 bytes) fit without an allocation.
    explicit Utf8Texts(qsizetype units)
        : m_bytes(units * 3) {
        m_next = m_bytes.data();
    }
    static qsizetype unitsOf(const DbValue& v) {
        const auto* s = std::get_if<QString>(&v);
        return s ? s->size() : 0;
    }
    // A well-formed text as UTF-8, or nothing: a lone surrogate is left to SQLite's own
    // conversion, as it always was.
    std::optional<QByteArrayView> add(const QString& text) {
        if (!text.isValidUtf16())
            return std::nullopt;
        char* start = m_next;
        // appendToBuffer() returns the end of what it wrote, so the texts lie back to back and the
        // difference is the length in bytes. The constructor must have counted the units of this
        // text.
        m_next = m_encoder.appendToBuffer(m_next, text);
        return QByteArrayView(start, m_next - start);
    }

private:
    QVarLengthArray<char, 1024> m_bytes;
    char* m_next = nullptr;
    // Stateless: nothing left from one text is carried into the next.
    QStringEncoder m_encoder{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
};

// Binds one value; the lengths are 64-bit, so a huge value is refused by SQLite (too big)
// rather than cut short.
int bindValue(sqlite3_stmt* stmt, int index, const DbValue& v, Utf8Texts& texts) {
    // A null pointer would bind NULL. This one is not null and has length 0, so an empty string
    // stays an empty string, and its static storage outlives the run.
    static const char kEmpty[] = "";
    if (const auto* i = std::get_if<qint64>(&v))
        return sqlite3_bind_int64(stmt, index, *i);
    if (const auto* d = std::get_if<double>(&v))
        return sqlite3_bind_double(stmt, index, *d);
    if (const auto* s = std::get_if<QString>(&v)) {
        if (s->isEmpty())
            return sqlite3_bind_text(stmt, index, kEmpty, 0, SQLITE_STATIC);
        if (const std::optional<QByteArrayView> utf8 = texts.add(*s))
            return sqlite3_bind_text64(stmt, index, utf8->data(), sqlite3_uint64(utf8->size()), SQLITE_STATIC,
                                       SQLITE_UTF8);
        // The length is in bytes, two for each UTF-16 unit. The pointer goes into the caller's own
        // string, which must live until the bindings are cleared.
        return sqlite3_bind_text64(stmt, index, reinterpret_cast<const char*>(s->utf16()),
                                   sqlite3_uint64(s->size()) * 2, SQLITE_STATIC, SQLITE_UTF16);
    }
    if (const auto* b = std::get_if<QByteArray>(&v)) {
        // Binds a blob of length zero, so that an empty byte array is not stored as NULL.
        if (b->isEmpty())
            return sqlite3_bind_zeroblob(stmt, index, 0);
        // SQLITE_STATIC tells SQLite not to copy the bytes: they stay in the caller's list, which
        // outlives the run.
        return sqlite3_bind_blob64(stmt, index, b->constData(), sqlite3_uint64(b->size()), SQLITE_STATIC);
    }
    return sqlite3_bind_null(stmt, index);
}

// Resets a statement when the caller is done with it, whatever happened.
struct StatementReset {
    sqlite3_stmt* stmt;
    // An unreset statement could keep its read lock. Clearing the bindings drops the pointers into
    // the texts and the caller's values, which a cached statement would otherwise keep beyond
    // their life. The reset's result is ignored, as it repeats the error that step() has already
    // thrown.
    ~StatementReset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

} // namespace

// SQLite treats a parameter left unbound as NULL, so a value too few would otherwise be stored in
// silence.
void Connection::checkParameterCount(sqlite3_stmt* stmt, qsizetype given, const QString& sql) const {
    if (sqlite3_bind_parameter_count(stmt) != given) {
        throw SqliteError(SQLITE_RANGE, SQLITE_RANGE,
                          QStringLiteral("The statement takes %1 values but was given %2.")
                              .arg(sqlite3_bind_parameter_count(stmt))
                              .arg(given),
                          sql);
    }
}

// Runs the statement to its end, calling onRow for each row; an exception from onRow leaves
// through StatementReset. The returned count has meaning after an INSERT, UPDATE or DELETE. After
// other statements SQLite still gives the count of the last such write.
int Connection::step(sqlite3_stmt* stmt, const QString& sql, const std::function<void(sqlite3_stmt*)>& onRow) {
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            if (onRow)
                onRow(stmt);
            continue;
        }
        if (rc == SQLITE_DONE)
            break;
        throwError(rc, sql);
    }
    return sqlite3_changes(m_db);
}

int Connection::execute(const QString& sql, const QList<DbValue>& args,
                        const std::function<void(sqlite3_stmt*)>& onRow) {
    sqlite3_stmt* stmt = prepare(sql);
    // The strings are measured first, since the buffer must have its full size before the first
    // one is bound.
    qsizetype units = 0;
    for (const DbValue& arg : args)
        units += Utf8Texts::unitsOf(arg);
    Utf8Texts texts(units);
    StatementReset reset{stmt}; // clears the bindings before the texts go
    checkParameterCount(stmt, args.size(), sql);
    for (int i = 0; i < args.size(); ++i) {
        // SQLite numbers parameters from 1, the list from 0.
        const int rc = bindValue(stmt, i + 1, args[i], texts);
        if (rc != SQLITE_OK)
            throwError(rc, sql);
    }
    return step(stmt, sql, onRow);
}

// Like execute(), for a list with gaps: an empty optional is skipped and takes no placeholder,
// while a present value that holds null is bound as NULL. Given 5, nothing and "a", it binds 5 to
// parameter 1 and "a" to parameter 2.
int Connection::executePresent(const QString& sql, const QList<std::optional<DbValue>>& values) {
    sqlite3_stmt* stmt = prepare(sql);
    qsizetype units = 0;
    for (const std::optional<DbValue>& value : values) {
        if (value)
            units += Utf8Texts::unitsOf(*value);
    }
    Utf8Texts texts(units);
    StatementReset reset{stmt}; // clears the bindings before the texts go
    int index = 0;
    for (const std::optional<DbValue>& value : values) {
        if (!value)
            continue;
        const int rc = bindValue(stmt, ++index, *value, texts);
        if (rc != SQLITE_OK)
            throwError(rc, sql);
    }
    // Checked after binding, because the number of present values is known only now.
    checkParameterCount(stmt, index, sql);
    return step(stmt, sql, {});
}

qint64 Connection::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(m_db);
}

bool Connection::inTransaction() const {
    // SQLite turns autocommit off while a transaction is open. This asks the database itself,
    // unlike m_transactionOpen, which records what Transaction did.
    return m_db && !sqlite3_get_autocommit(m_db);
}

// Copies the value out, so the result stays good after the next step. The type is asked first,
// since reading a column as another type may convert it.
DbValue Connection::columnValue(sqlite3_stmt* stmt, int index) {
    switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(stmt, index));
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, index);
    case SQLITE_TEXT: {
        // The text is fetched before its size: sqlite3_column_bytes() then gives the length of
        // this UTF-8 form.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
        return QString::fromUtf8(text, sqlite3_column_bytes(stmt, index));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
        const int size = sqlite3_column_bytes(stmt, index);
        // SQLite returns a null pointer for an empty blob. The array made here is empty but not
        // null, so it stays distinct from a NULL column.
        return size ? QByteArray(data, size) : QByteArray("", 0);
    }
    default:
        return {};
    }
}

// ---- RowCursor --------------------------------------------------------------------------

int RowCursor::size() const {
    return sqlite3_column_count(m_stmt);
}

bool RowCursor::isNull(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

void RowCursor::requireValue(int column) const {
    if (isNull(column))
        throw RowReadError(QStringLiteral("The column %1 holds NULL but may not.")
                               .arg(QString::fromUtf8(sqlite3_column_name(m_stmt, column))));
}

// The view points into SQLite's own memory and ends with the next step or reset, so a caller
// copies what it keeps. NULL and every other type give an empty optional; nothing is converted.
std::optional<QByteArrayView> RowCursor::textInPlace(int column) const {
    if (sqlite3_column_type(m_stmt, column) != SQLITE_TEXT)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return QByteArrayView(text, sqlite3_column_bytes(m_stmt, column));
}

// An empty blob gives a view of size 0, not an empty optional. The view lasts as long as that of
// textInPlace().
std::optional<QByteArrayView> RowCursor::bytesInPlace(int column) const {
    if (sqlite3_column_type(m_stmt, column) != SQLITE_BLOB)
        return std::nullopt;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
    return QByteArrayView(data, sqlite3_column_bytes(m_stmt, column));
}

// Each read takes the value's own type directly and any other type as detail::readField
// takes it, so that a streamed row reads exactly as a selected one.
void RowCursor::read(int column, QString& out) const {
    if (sqlite3_column_type(m_stmt, column) == SQLITE_TEXT)
        out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column)),
                                sqlite3_column_bytes(m_stmt, column));
    else
        detail::readField(out, value(column));
}

void RowCursor::read(int column, QByteArray& out) const {
    if (sqlite3_column_type(m_stmt, column) == SQLITE_BLOB) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
        const int size = sqlite3_column_bytes(m_stmt, column);
        out = size ? QByteArray(data, size) : QByteArray("", 0);
    } else {
        detail::readField(out, value(column));
    }
}

void RowCursor::read(int column, qint64& out) const {
    if (sqlite3_column_type(m_stmt, column) == SQLITE_INTEGER)
        out = sqlite3_column_int64(m_stmt, column);
    else
        detail::readField(out, value(column));
}

// ---- Transaction ------------------------------------------------------------------------

namespace {

// Lists the columns in the order of tableInfo(), which selectInto() relies on to read by position.
// With prefixed, each gets a result name such as p.id for alias p and column id, so that two
// joined tables can both have an id.
QString selectList(const TableBase& table, bool prefixed) {
    QStringList columns;
    for (const ColumnInfo& c : table.tableInfo().columns) {
        QString column = quoteName(table.aliasedName()) + QLatin1Char('.') + quoteName(c.sqlName);
        if (prefixed)
            column += QStringLiteral(" AS ") + quoteName(table.aliasedName() + QLatin1Char('.') + c.sqlName);
        columns << column;
    }
    return columns.join(QStringLiteral(", "));
}

QString tableReference(const TableBase& table) {
    QString sql = quoteName(table.entityName());
    if (table.alias())
        sql += QStringLiteral(" AS ") + quoteName(*table.alias());
    return sql;
}

// Adds the clauses in the order SQL demands and their values in the same order, as the
// placeholders are matched by position. Values already in args belong to placeholders earlier in
// the text.
void appendQueryTail(QString& sql, QList<DbValue>& args, const Query& query) {
    if (!query.where.isEmpty()) {
        sql += QStringLiteral(" WHERE ") + query.where.sql();
        args += query.where.args();
    }
    if (!query.orderBy.isEmpty()) {
        QStringList terms;
        for (const OrderTerm& term : query.orderBy)
            terms << term.columnSql + (term.descending ? QStringLiteral(" DESC") : QStringLiteral(" ASC"));
        sql += QStringLiteral(" ORDER BY ") + terms.join(QStringLiteral(", "));
    }
    if (query.limit || query.offset) {
        sql += QStringLiteral(" LIMIT ?");
        // SQLite has no OFFSET without LIMIT, and a negative limit means no limit: an offset of 20
        // alone becomes LIMIT ? OFFSET ? with -1 and 20.
        args << DbValue(query.limit.value_or(-1));
        if (query.offset) {
            sql += QStringLiteral(" OFFSET ?");
            args << DbValue(*query.offset);
        }
    }
}

QList<ResultRow> collectRows(Connection& c, const QString& sql, const QList<DbValue>& args) {
    QList<ResultRow> rows;
    QSharedPointer<QHash<QString, int>> names;
    c.execute(sql, args, [&](sqlite3_stmt* stmt) {
        const int count = sqlite3_column_count(stmt);
        // The map from name to position is built at the first row and shared by all rows of the
        // result. If two columns have the same name, the later position wins.
        if (!names) {
            names = QSharedPointer<QHash<QString, int>>::create();
            for (int i = 0; i < count; ++i)
                names->insert(QString::fromUtf8(sqlite3_column_name(stmt, i)), i);
        }
        QList<DbValue> values;
        values.reserve(count);
        for (int i = 0; i < count; ++i)
            values << Connection::columnValue(stmt, i);
        rows << ResultRow(names, std::move(values));
    });
    return rows;
}

} // namespace

void Transaction::selectInto(const TableBase& table, const Query& query,
                             const std::function<void(const QList<DbValue>&)>& onRow) {
    QString sql =
        QStringLiteral("SELECT ") + selectList(table, false) + QStringLiteral(" FROM ") + tableReference(table);
    QList<DbValue> args;
    appendQueryTail(sql, args, query);
    const int count = int(table.tableInfo().columns.size());
    QList<DbValue> values;
    m_connection.execute(sql, args, [&](sqlite3_stmt* stmt) {
        // One list is refilled for every row, so onRow must copy what it wants to keep.
        values.clear();
        values.reserve(count);
        for (int i = 0; i < count; ++i)
            values << Connection::columnValue(stmt, i);
        onRow(values);
    });
}

QList<ResultRow> Transaction::selectJoined(const TableBase& from, const QList<Join>& joins, const Query& query) {
    QStringList lists{selectList(from, true)};
    for (const Join& join : joins)
        lists << selectList(*join.table, true);
    QString sql =
        QStringLiteral("SELECT ") + lists.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") + tableReference(from);
    QList<DbValue> args;
    // The values of the ON conditions go in before those of WHERE and LIMIT, because their
    // placeholders come first in the text.
    for (const Join& join : joins) {
        sql += (join.kind == JoinKind::Left ? QStringLiteral(" LEFT OUTER JOIN ") : QStringLiteral(" INNER JOIN ")) +
               tableReference(*join.table);
        if (!join.on.isEmpty()) {
            sql += QStringLiteral(" ON ") + join.on.sql();
            args += join.on.args();
        }
    }
    appendQueryTail(sql, args, query);
    return collectRows(m_connection, sql, args);
}

// The values stand in the order of the table's columns. One left empty is left out of the
// statement, so the column gets its default, or keeps its content when an upsert meets an existing
// row.
qint64 Transaction::insertValues(const TableBase& table, const QList<std::optional<DbValue>>& values, InsertMode mode) {
    const TableInfo& info = table.tableInfo();
    // The mask below has one bit for each column, so 64 is the limit.
    Q_ASSERT(values.size() <= 64);
    quint64 present = 0;
    for (int i = 0; i < values.size(); ++i) {
        if (values[i])
            present |= quint64(1) << i;
    }
    // The text depends on the table, the mode and the set of present columns, not on the values,
    // so it is built once for each combination. Columns 0 and 2 present give the mask 1 + 4 = 5.
    const QString* sql = m_connection.cachedText(&info, int(mode), present);
    if (!sql) {
        QStringList names;
        QStringList marks;
        QStringList updates;
        for (int i = 0; i < values.size(); ++i) {
            if (!values[i])
                continue;
            const QString name = quoteName(info.columns[i].sqlName);
            names << name;
            marks << QStringLiteral("?");
            // "excluded" is SQLite's name for the row that could not be inserted, so the update
            // takes the new values without binding them twice.
            updates << name + QStringLiteral(" = \"excluded\".") + name;
        }
        QString text =
            mode == InsertMode::OrReplace ? QStringLiteral("INSERT OR REPLACE INTO ") : QStringLiteral("INSERT INTO ");
        text += quoteName(info.sqlName);
        if (names.isEmpty())
            text += QStringLiteral(" DEFAULT VALUES");
        else
            text += QStringLiteral(" (") + names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
                    marks.join(QStringLiteral(", ")) + QLatin1Char(')');
        // With id and name present and id as the key, the text ends in ON CONFLICT (id) DO UPDATE
        // SET id and name from excluded. Without a primary key or a present column there is no
        // conflict clause, and the statement is a plain insert.
        if (mode == InsertMode::Upsert && !names.isEmpty() && !info.primaryKey.isEmpty()) {
            QStringList key;
            for (const QString& k : info.primaryKey)
                key << quoteName(k);
            text += QStringLiteral(" ON CONFLICT (") + key.join(QStringLiteral(", ")) +
                    QStringLiteral(") DO UPDATE SET ") + updates.join(QStringLiteral(", "));
        }
        sql = &m_connection.storeText(&info, int(mode), present, std::move(text));
    }
    m_connection.executePresent(*sql, values);
    m_connection.reportChanged(info.sqlName);
    // This is the connection's last inserted row. An upsert that took the update path inserts
    // none, so the number is then that of an earlier insert.
    return m_connection.lastInsertRowId();
}

int Transaction::updateValues(const TableBase& table, const QList<std::optional<DbValue>>& values, const Expr& where) {
    const TableInfo& info = table.tableInfo();
    QStringList sets;
    QList<DbValue> args;
    for (int i = 0; i < values.size(); ++i) {
        if (!values[i])
            continue;
        sets << quoteName(info.columns[i].sqlName) + QStringLiteral(" = ?");
        args << *values[i];
    }
    // With nothing to set, the UPDATE would not be valid SQL; no row is touched and no change
    // reported.
    if (sets.isEmpty())
        return 0;
    QString sql =
        QStringLiteral("UPDATE ") + tableReference(table) + QStringLiteral(" SET ") + sets.join(QStringLiteral(", "));
    // An empty condition updates every row. The values of WHERE follow those of SET, as their
    // placeholders do.
    if (!where.isEmpty()) {
        sql += QStringLiteral(" WHERE ") + where.sql();
        args += where.args();
    }
    const int changed = m_connection.execute(sql, args);
    if (changed > 0)
        m_connection.reportChanged(info.sqlName);
    return changed;
}

// Writes all columns of the row whose primary key is in the values. For columns id and name, 7 and
// "x" bind as 7, "x", 7: the key appears in SET and again in WHERE. The table needs a primary key,
// or the WHERE would be empty and the text would not parse.
int Transaction::replaceValues(const TableBase& table, const QList<DbValue>& values) {
    const TableInfo& info = table.tableInfo();
    QStringList sets;
    QStringList key;
    QList<DbValue> args;
    for (int i = 0; i < values.size(); ++i) {
        sets << quoteName(info.columns[i].sqlName) + QStringLiteral(" = ?");
        args << values[i];
    }
    for (const QString& k : info.primaryKey) {
        key << quoteName(k) + QStringLiteral(" = ?");
        args << values[info.columnIndex(k)];
    }
    const QString sql = QStringLiteral("UPDATE ") + quoteName(info.sqlName) + QStringLiteral(" SET ") +
                        sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE ") + key.join(QStringLiteral(" AND "));
    const int changed = m_connection.execute(sql, args);
    if (changed > 0)
        m_connection.reportChanged(info.sqlName);
    return changed;
}

int Transaction::remove(const TableBase& table, const Expr& where) {
    QString sql = QStringLiteral("DELETE FROM ") + tableReference(table);
    QList<DbValue> args;
    // An empty condition deletes every row of the table.
    if (!where.isEmpty()) {
        sql += QStringLiteral(" WHERE ") + where.sql();
        args = where.args();
    }
    const int changed = m_connection.execute(sql, args);
    if (changed > 0)
        m_connection.reportChanged(table.entityName());
    return changed;
}

qint64 Transaction::count(const TableBase& table, const Expr& where) {
    QString sql = QStringLiteral("SELECT count(*) FROM ") + tableReference(table);
    QList<DbValue> args;
    appendQueryTail(sql, args, Query(where));
    qint64 n = 0;
    m_connection.execute(sql, args, [&](sqlite3_stmt* stmt) { n = sqlite3_column_int64(stmt, 0); });
    return n;
}

DbValue Transaction::aggregateValue(const char* function, const TableBase& table, const ColumnRef& column,
                                    const Expr& where) {
    // The function name goes into the text as it stands, so it must be the name of an SQL
    // aggregate. Over no rows, sum, avg, min and max give NULL.
    QString sql = QStringLiteral("SELECT ") + QLatin1String(function) + QLatin1Char('(') + column.qualified() +
                  QStringLiteral(") FROM ") + tableReference(table);
    QList<DbValue> args;
    appendQueryTail(sql, args, Query(where));
    DbValue value;
    m_connection.execute(sql, args, [&](sqlite3_stmt* stmt) { value = Connection::columnValue(stmt, 0); });
    return value;
}

QList<ResultRow> Transaction::rawSelect(const QString& sql, const QList<DbValue>& args) {
    return collectRows(m_connection, sql, args);
}

void Transaction::rawSelectEach(const QString& sql, const QList<DbValue>& args,
                                const std::function<void(const RowCursor&)>& onRow) {
    // The cursor wraps the running statement and is good only during the call.
    m_connection.execute(sql, args, [&](sqlite3_stmt* stmt) { onRow(RowCursor(stmt)); });
}

std::optional<qint64> Transaction::rawNumber(const QString& sql, const QList<DbValue>& args) {
    std::optional<qint64> number;
    bool first = true;
    rawSelectEach(sql, args, [&](const RowCursor& row) {
        // Reads the first row and steps past any others. Without a row the result stays empty, so
        // a caller can tell that from a 0.
        if (std::exchange(first, false))
            row.read(0, number);
    });
    return number;
}

int Transaction::rawWrite(const QString& sql, const QList<DbValue>& args, const QList<const TableBase*>& tables) {
    const int changed = m_connection.execute(sql, args);
    // The SQL is not examined, so the caller names the tables it writes. They are reported even
    // when no row changed, unlike in updateValues() and remove().
    markChanged(tables);
    return changed;
}

void Transaction::rawStatement(const QString& sql, const QList<DbValue>& args) {
    m_connection.execute(sql, args);
}

void Transaction::markChanged(const QList<const TableBase*>& tables) {
    for (const TableBase* table : tables)
        m_connection.reportChanged(table->entityName());
}

void Transaction::begin() {
    if (m_depth == 0) {
        // IMMEDIATE takes the write lock now, so another writer is waited for here and not at the
        // first write, after reads have been made.
        m_connection.execute(QStringLiteral("BEGIN IMMEDIATE"), {});
        m_connection.setTransactionOpen(true);
    } else {
        // A savepoint is named after the depth before it opens: the second level is s1, the third
        // s2. The depth rises after the statement succeeds, so a failed begin leaves the count as
        // it was.
        m_connection.execute(QStringLiteral("SAVEPOINT s%1").arg(m_depth), {});
    }
    ++m_depth;
}

void Transaction::end() {
    // Lowered first, so that the level closes the savepoint under the name begin() gave it: at
    // depth 2 this becomes 1 and s1 is released.
    --m_depth;
    try {
        if (m_depth == 0) {
            m_connection.execute(QStringLiteral("COMMIT TRANSACTION"), {});
            m_connection.setTransactionOpen(false);
        } else {
            m_connection.execute(QStringLiteral("RELEASE s%1").arg(m_depth), {});
        }
    } catch (...) {
        ++m_depth; // still open: the caller's rollback closes this level
        throw;
    }
}

void Transaction::rollback() {
    --m_depth;
    try {
        if (m_depth == 0) {
            // Cleared before the statement, since prepare() would refuse to run if the flag were
            // set while SQLite had already rolled back. In that case inTransaction() is false and
            // there is nothing left to undo.
            m_connection.setTransactionOpen(false);
            if (m_connection.inTransaction())
                m_connection.execute(QStringLiteral("ROLLBACK TRANSACTION"), {});
        } else {
            // Undo this level's writes and drop its savepoint; the outer level goes on.
            m_connection.execute(QStringLiteral("ROLLBACK TO s%1").arg(m_depth), {});
            // ROLLBACK TO undoes the writes but leaves the savepoint on the stack, so it still has
            // to be released.
            m_connection.execute(QStringLiteral("RELEASE s%1").arg(m_depth), {});
        }
    } catch (...) {
        // The original error matters more than a failed rollback; SQLite may already
        // have rolled back on its own.
        qCWarning(lcDb).noquote() << "A rollback failed after an error:" << domain::errorText(std::current_exception());
    }
}

} // namespace qv::db
