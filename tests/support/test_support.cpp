/*
 * Prepares process-wide state for tests, the known folders and the time zone, and steers calls
 * queued to the application object: one type counts them as they arrive, another delivers those
 * still pending. Both need a living QCoreApplication.
 */
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QStandardPaths>

#include <cstdlib>
#include <ctime>

namespace qv::test {

CutBeforeResult::CutBeforeResult(int n, std::function<void()> cut)
    : m_left(n)
    , m_cut(std::move(cut)) {
    QCoreApplication::instance()->installEventFilter(this);
}

CutBeforeResult::~CutBeforeResult() {
    QCoreApplication::instance()->removeEventFilter(this);
}

bool CutBeforeResult::eventFilter(QObject* watched, QEvent* event) {
    // Once done, nothing more is counted. With n = 2 the first call leaves 1; the second reaches 0
    // and cuts.
    if (!m_done && watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall && --m_left == 0) {
        m_done = true;
        m_cut();
    }
    return false;
}

void useTestPaths() {
    // Test mode must come first: the folders resolved below are deleted, and without it they would
    // be the user's real ones.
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

LateResultsHandedOver::~LateResultsHandedOver() {
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
}

TempFolder::TempFolder() {
    if (!m_dir.isValid())
        throw std::runtime_error("could not create a temporary folder");
}

} // namespace qv::test
