#pragma once

#include "db/database.h"
#include "domain/errors.h"

#include <memory>

namespace qv::db {

// Thrown when the platform gives no per-user application-support folder.
class NoDataFolderError : public std::runtime_error, public domain::ErrorOfKind<domain::ErrorKind::Database> {
public:
    NoDataFolderError()
        : std::runtime_error("This computer gives no folder for the application's data.") {}
};

// Where the clinic's file lives: "clinic.sqlite" in the per-user application-support folder.
QString clinicDatabasePath();

// The handle for the clinic's file; the file itself is opened by the first statement.
std::unique_ptr<ClinicDatabase> openClinicDatabase();

} // namespace qv::db
