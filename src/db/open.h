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

// The one folder of the application's data: "Quorvanta" under the user's data home
// (~/.local/share/Quorvanta on Linux). Made 0700 when the clinic file is first opened.
QString clinicDataFolder();
// Where the clinic's file lives: "clinic.sqlite" in that folder.
QString clinicDatabasePath();

// The handle for the clinic's file; the file itself is opened by the first statement.
std::unique_ptr<ClinicDatabase> openClinicDatabase();

} // namespace qv::db
