#include "db/open.h"

#include <QDir>
#include <QStandardPaths>

namespace qv::db {

QString clinicDataFolder() {
    // The user's data home, not the application's own location: that one joins the
    // organisation and application names, both "Quorvanta", into a doubled path.
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (home.isEmpty())
        throw NoDataFolderError();
    return QDir::toNativeSeparators(QDir(home).absoluteFilePath(QStringLiteral("Quorvanta")));
}

QString clinicDatabasePath() {
    return QDir::toNativeSeparators(QDir(clinicDataFolder()).absoluteFilePath(QStringLiteral("clinic.sqlite")));
}

std::unique_ptr<ClinicDatabase> openClinicDatabase() {
    return std::make_unique<ClinicDatabase>(clinicDatabasePath());
}

} // namespace qv::db
