#include "db/open.h"

#include <QDir>
#include <QStandardPaths>

namespace qv::db {

QString clinicDatabasePath() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        throw NoDataFolderError();
    return QDir::toNativeSeparators(QDir(folder).absoluteFilePath(QStringLiteral("clinic.sqlite")));
}

std::unique_ptr<ClinicDatabase> openClinicDatabase() {
    return std::make_unique<ClinicDatabase>(clinicDatabasePath());
}

} // namespace qv::db
