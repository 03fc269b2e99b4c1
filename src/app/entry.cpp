#include "app/entry.h"

#include "db/open.h"
#include "qv/build_info.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

namespace qv::app {

namespace {

// Opens the clinic's file (creating it on first use) and reports where it is and its
// schema version; the exit status says whether that worked.
QCoro::Task<void> reportDatabase(db::ClinicDatabase* database) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    try {
        const auto rows = co_await database->rawSelect(QStringLiteral("PRAGMA user_version"));
        out << "Clinic database: " << database->path() << '\n';
        out << "Schema version: " << rows.value(0).integer(QStringLiteral("user_version")).value_or(0) << '\n';
        out.flush();
        QCoreApplication::exit(0);
    } catch (const std::exception& e) {
        err << "Could not open the clinic database at " << database->path() << ": " << e.what() << '\n';
        err.flush();
        QCoreApplication::exit(1);
    }
}

} // namespace

int runApplication(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvanta"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
    QTextStream(stdout) << "Quorvanta " << kAppVersion << Qt::endl;

    std::unique_ptr<db::ClinicDatabase> database;
    try {
        database = db::openClinicDatabase();
    } catch (const std::exception& e) {
        QTextStream(stderr) << e.what() << Qt::endl;
        return 1;
    }
    QTimer::singleShot(0, &app, [&database] { reportDatabase(database.get()); });
    return app.exec();
}

} // namespace qv::app
