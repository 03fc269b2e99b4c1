#include "app/entry.h"

#include "qv/build_info.h"

#include <QCoreApplication>
#include <QTextStream>

namespace qv::app {

int runApplication(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
    QTextStream(stdout) << "Quorvanta " << kAppVersion << '\n';
    return 0;
}

} // namespace qv::app
