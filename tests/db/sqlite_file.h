#pragma once

// Test helpers for the database layer: a file opened directly with SQLite, independent of
// the handle under test, and a log of the statements the handle's worker runs.

#include <QFile>
#include <QList>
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
    int pageSize() const { return rows("PRAGMA page_size").value(0).toInt(); }
    // The pages that hold the named table or index, in file order (SQLite's dbstat).
    QList<int> pagesOf(const QString& name) const {
        QList<int> pages;
        for (const QString& page : rows("SELECT pageno FROM dbstat WHERE name = '" + name + "' ORDER BY pageno"))
            pages << page.toInt();
        return pages;
    }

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

// Damages a clinic file as a failing disk would: each given page (numbered from 1) filled with
// `fill`, and the file's change counter raised, so that a connection holding the file open
// drops the pages it has cached and reads the damage. The file's header page stays sound.
inline void damagePages(const QString& path, const QList<int>& pages, int pageSize, char fill = 0) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        throw std::runtime_error("cannot open the file to damage it");
    for (int page : pages) {
        if (page <= 1)
            throw std::runtime_error("the header page is left alone");
        file.seek(qint64(page - 1) * pageSize);
        file.write(QByteArray(pageSize, fill));
    }
    file.seek(24);
    const QByteArray counter = file.read(4);
    quint32 value = 0;
    for (char byte : counter)
        value = (value << 8) | quint8(byte);
    ++value;
    file.seek(24);
    const char raised[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    file.write(raised, 4);
}

// Every byte of a file, to tell that none changed.
inline QByteArray bytesOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
}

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
