#include "support/test_support.h"

#include <QDir>
#include <QStandardPaths>

#include <cstdlib>
#include <ctime>

namespace qv::test {

void useTestPaths() {
    QStandardPaths::setTestModeEnabled(true);
    for (auto location : {QStandardPaths::AppDataLocation, QStandardPaths::GenericDataLocation,
                          QStandardPaths::AppConfigLocation, QStandardPaths::CacheLocation}) {
        const QString path = QStandardPaths::writableLocation(location);
        if (!path.isEmpty())
            QDir(path).removeRecursively();
    }
}

QByteArray pinTimeZone(const QByteArray& tz) {
    const QByteArray previous = qgetenv("TZ");
    if (tz.isEmpty())
        qunsetenv("TZ");
    else
        qputenv("TZ", tz);
    tzset();
    return previous;
}

TempFolder::TempFolder() {
    if (!m_dir.isValid())
        throw std::runtime_error("could not create a temporary folder");
}

} // namespace qv::test
