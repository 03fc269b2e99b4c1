#pragma once

// Test helpers for the database layer: a file opened directly with SQLite, independent of
// the handle under test, and a log of the statements the handle's worker runs.

#include <QString>
#include <QStringList>

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <stdexcept>

namespace qv::test {

class SqliteFile {
public:
    explicit SqliteFile(const QString& path) { sqlite3_open(path.toUtf8().constData(), &m_db); }
    ~SqliteFile() { sqlite3_close(m_db); }
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    // Runs statements; a failure throws with SQLite's message.
    void exec(const QString& sql) const {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
            const QString message = QString::fromUtf8(error) + " in " + sql;
            sqlite3_free(error);
            throw std::runtime_error(message.toStdString());
        }
    }

    // Each result row as its columns joined by "|" (NULL as "<null>").
    QStringList rows(const QString& sql) const {
        QStringList out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList fields;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                fields << (text ? QString::fromUtf8(text) : QStringLiteral("<null>"));
            }
            out << fields.join('|');
        }
        sqlite3_finalize(stmt);
        return out;
    }

    int version() const { return rows("PRAGMA user_version").value(0).toInt(); }

    // The names of the tables and indexes the file holds, in creation order, without
    // SQLite's own automatic indexes and without the reading indexes the program adds
    // beside the schema ("qv_...").
    QStringList entityNames() const {
        return rows("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'qv\\_%' "
                    "ESCAPE '\\' ORDER BY rowid");
    }
    // The reading indexes the file holds, by name.
    QStringList readingIndexNames() const {
        return rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'qv\\_%' ESCAPE '\\' "
                    "ORDER BY name");
    }

private:
    sqlite3* m_db = nullptr;
};

// Collects the text of every statement the worker starts.
class StatementLog {
public:
    std::function<void(const QString&)> observer() {
        return [this](const QString& sql) {
            std::lock_guard lock(m_mutex);
            m_statements << sql;
        };
    }
    QStringList taken() {
        std::lock_guard lock(m_mutex);
        return m_statements;
    }

private:
    std::mutex m_mutex;
    QStringList m_statements;
};

} // namespace qv::test
