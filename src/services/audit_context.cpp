#include "services/audit_context.h"

#include "qv/build_info.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QSysInfo>

namespace qv::services {

namespace {

// Written on the UI loop at start-up, read wherever a row is built (a job on the worker
// included), hence the lock.
struct DefaultDevice {
    QMutex mutex;
    std::optional<QString> label;
};

DefaultDevice& defaultDeviceState() {
    static DefaultDevice state;
    return state;
}

} // namespace

QString AuditContext::currentDevice() const {
    return device ? *device : defaultDevice();
}

QString AuditContext::defaultDevice() {
    DefaultDevice& state = defaultDeviceState();
    {
        QMutexLocker lock(&state.mutex);
        if (state.label)
            return *state.label;
    }
    return auditDeviceLabel();
}

void AuditContext::setDefaultDevice(const QString& label) {
    DefaultDevice& state = defaultDeviceState();
    QMutexLocker lock(&state.mutex);
    state.label = label;
}

QString auditDeviceLabel(const QString& hostName) {
    QStringList parts{QStringLiteral("Doctor"), QStringLiteral("windows")};
    if (!hostName.isEmpty())
        parts << hostName;
    parts << QString::fromLatin1(kAppVersion);
    return parts.join(QStringLiteral(" · "));
}

QString auditDeviceLabel() {
    return auditDeviceLabel(QSysInfo::machineHostName());
}

} // namespace qv::services
