#pragma once

// The clinic's tables: each declared once as a column list, from which its row struct,
// partial-row struct and table class are made (see table.h).

#include "db/table.h"

namespace qv::db {

// The four columns that open every synced table: the clinic, the time of the last change
// (local or pulled), the tombstone time, and the cloud's sequence number of the row.
#define QV_DB_SYNCED_COLUMNS(X)                                                                                        \
    X(tenantId, tenant_id, TEXT, REQUIRED)                                                                             \
    X(updatedAt, updated_at, INTEGER, REQUIRED)                                                                        \
    X(deletedAt, deleted_at, INTEGER, NULLABLE)                                                                        \
    X(syncSeq, sync_seq, INTEGER, DEFAULT_INT(0))

// Staff accounts. Names and e-mail addresses are sealed; roles, grants and revocations
// are JSON arrays of wire words.
#define QV_DB_USERS_COLUMNS(X)                                                                                         \
    QV_DB_SYNCED_COLUMNS(X)                                                                                            \
    X(id, id, TEXT, REQUIRED)                                                                                          \
    X(name, name, BLOB, REQUIRED)                                                                                      \
    X(username, username, TEXT, REQUIRED)                                                                              \
    X(email, email, BLOB, NULLABLE)                                                                                    \
    X(passwordHash, password_hash, TEXT, REQUIRED)                                                                     \
    X(roles, roles, TEXT, DEFAULT_TEXT("[]"))                                                                          \
    X(granted, granted, TEXT, DEFAULT_TEXT("[]"))                                                                      \
    X(revoked, revoked, TEXT, DEFAULT_TEXT("[]"))                                                                      \
    X(active, active, FLAG, DEFAULT_INT(1))                                                                            \
    X(mustChangePassword, must_change_password, FLAG, DEFAULT_INT(0))                                                  \
    X(createdByUserId, created_by_user_id, TEXT, NULLABLE)                                                             \
    X(createdAt, created_at, INTEGER, REQUIRED)                                                                        \
    X(lastSeenAt, last_seen_at, INTEGER, NULLABLE)
QV_DB_DECLARE_TABLE(UsersTable, User, UsersCompanion, QV_DB_USERS_COLUMNS)

// Every table, in creation order: X(accessor, TableClass).
#define QV_DB_ALL_TABLES(X) X(users, UsersTable)

} // namespace qv::db
