// quorvanta-local-cloud: the clinic's cloud service on this computer, for running the whole
// application on one machine. Listens on 127.0.0.1 only; keeps its state in its own folder
// under the data home; "e-mails" codes by printing them and appending them to codes.log.

#include "tools/local_cloud/cloud_service.h"

#include <httplib.h>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

namespace {

QString dataFolder() {
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.local/share");
    return home + QStringLiteral("/quorvanta-local-cloud");
}

// Creates the file if missing and keeps it readable by its owner alone.
void ownerOnly(const QString& path) {
    QFile file(path);
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.close();
    ::chmod(QFile::encodeName(path).constData(), 0600);
}

int usage() {
    std::cerr << "usage: quorvanta-local-cloud [--port N]   (N 0 picks a free port; default 8787)\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int port = 8787;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--port" && i + 1 < argc) {
            bool ok = false;
            port = QByteArray(argv[++i]).toInt(&ok);
            if (!ok || port < 0 || port > 65535)
                return usage();
        } else {
            return usage();
        }
    }

    const QString folder = dataFolder();
    if (!QDir().mkpath(folder)) {
        std::cerr << "cannot create " << folder.toStdString() << "\n";
        return 1;
    }
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const QString statePath = folder + QStringLiteral("/cloud.sqlite");
    const QString logPath = folder + QStringLiteral("/codes.log");
    ownerOnly(statePath);
    ownerOnly(logPath);

    std::mutex printing;
    auto codes = [&](const QString& email, const QString& code) {
        const QString line =
            QStringLiteral("%1 code for %2: %3").arg(QDateTime::currentDateTime().toString(Qt::ISODate), email, code);
        std::lock_guard lock(printing);
        std::cout << line.toStdString() << std::endl;
        QFile log(logPath);
        if (log.open(QIODevice::Append | QIODevice::Text))
            log.write(line.toUtf8() + '\n');
    };

    std::unique_ptr<qv::cloud::CloudService> service;
    try {
        service = std::make_unique<qv::cloud::CloudService>(statePath, codes);
    } catch (const std::exception& fault) {
        std::cerr << "cannot open " << statePath.toStdString() << ": " << fault.what() << "\n";
        return 1;
    }
    for (const char* suffix : {"-wal", "-shm"})
        if (QFile::exists(statePath + QLatin1String(suffix)))
            ::chmod(QFile::encodeName(statePath + QLatin1String(suffix)).constData(), 0600);

    // SIGINT and SIGTERM are taken by one thread that stops the server; blocked before any
    // other thread starts so that none of them receives the signal.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server server;
    // Bodies a little over the limit are read and refused in the error form; far larger ones
    // are cut off by the server itself (its answer also gets the error form below).
    server.set_payload_max_length(4u * 1024 * 1024);
    server.set_read_timeout(10);
    auto serve = [&](const httplib::Request& req, httplib::Response& res) {
        qv::cloud::CloudRequest request;
        request.method = QByteArray::fromStdString(req.method);
        request.path = QByteArray::fromStdString(req.path);
        const auto mark = req.target.find('?');
        if (mark != std::string::npos)
            request.query = QByteArray::fromStdString(req.target.substr(mark + 1));
        for (const auto& [name, value] : req.headers)
            request.headers.append({QByteArray::fromStdString(name).toLower(), QByteArray::fromStdString(value)});
        request.body = QByteArray::fromStdString(req.body);
        const qv::cloud::CloudReply reply = service->handle(request);
        res.status = reply.status;
        res.set_content(reply.body.toStdString(), reply.contentType.toStdString());
    };
    server.Get(".*", serve);
    server.Post(".*", serve);
    server.Put(".*", serve);
    server.Delete(".*", serve);
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty())
            return;
        const QString word = res.status == 413 ? "TOO_LARGE" : res.status == 404 ? "NOT_FOUND" : "BAD_REQUEST";
        const QString message =
            res.status == 413 ? "The request body is larger than 1 MiB." : "The cloud could not read that request.";
        const auto reply = qv::cloud::CloudService::error(res.status, word, message);
        res.set_content(reply.body.toStdString(), reply.contentType.toStdString());
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        const auto reply = qv::cloud::CloudService::error(500, "INTERNAL", "The cloud could not handle that.");
        res.status = 500;
        res.set_content(reply.body.toStdString(), reply.contentType.toStdString());
    });

    const int bound =
        port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "Quorvanta local cloud listening on http://127.0.0.1:" << bound << std::endl;
    std::cout << "State: " << statePath.toStdString() << std::endl;
    std::cout << "E-mailed codes appear here and in " << logPath.toStdString() << std::endl;

    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    });
    server.listen_after_bind();
    // The server may have ended on its own: wake the stopper so that it can be joined.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    std::cout << "Quorvanta local cloud stopped." << std::endl;
    return 0;
}
