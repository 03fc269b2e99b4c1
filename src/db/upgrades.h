#pragma once

// The steps that bring a file of an older schema version to the current one.

#include "db/connection.h"

namespace qv::db {

class ClinicDatabase;

// Runs every step from version `from` to version `to` inside the opening's transaction.
void upgradeSchema(Transaction& tx, const ClinicDatabase& db, int from, int to);

// An index the program adds for its own reads, beside the stored schema: named "qv_"
// followed by the table and its columns, made when a file is opened and not part of the
// schema's version, so that files without it (older ones, or written elsewhere) stay valid.
struct ReadingIndex {
    QString name;
    QString table;
    QStringList columns;
    QString createStatement() const; // CREATE INDEX IF NOT EXISTS ...
};

// The reading indexes, so that no read of one patient, visit or day scans a table, and no
// read scans one table per row of another.
const QList<ReadingIndex>& readingIndexes();

// Makes the reading indexes the file lacks, in one transaction; a file that has them all
// gets no statement but the look-up.
void addReadingIndexes(Transaction& tx);

} // namespace qv::db
