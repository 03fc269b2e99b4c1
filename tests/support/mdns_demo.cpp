// Runs one mDNS responder until SIGTERM or SIGINT, then stops it with its goodbye. For the
// namespace tests with an independent mDNS client; never part of the application.
//
//   mdns_demo --code AB_12 --name "Sunrise Clinic" --port 8443
//
// Prints "ready" on its own line once the responder runs; a start failure prints the
// reason and exits with 1.

#include "lan/mdns/mdns_responder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// Started from a signal and never awaited, so it keeps every exception to itself.
QCoro::Task<void> stopAndQuit(qv::lan::MdnsResponder* responder) {
    try {
        co_await responder->stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mdns_demo: stopping failed: %s\n", e.what());
    }
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption code("code", "The clinic code.", "code");
    const QCommandLineOption name("name", "The clinic name.", "name");
    const QCommandLineOption port("port", "The LAN API port.", "port");
    parser.addOptions({code, name, port});
    parser.process(app);
    bool portOk = false;
    const uint portNumber = parser.value(port).toUInt(&portOk);
    if (!parser.isSet(code) || !portOk || portNumber == 0 || portNumber > 65535) {
        std::fprintf(stderr, "mdns_demo: --code and --port (1 to 65535) are required\n");
        return 2;
    }

    if (::pipe(g_signalPipe) != 0) {
        std::perror("mdns_demo: pipe");
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    qv::lan::MdnsStart started =
        qv::lan::advertise(parser.value(code), parser.value(name), static_cast<quint16>(portNumber));
    if (!started.responder) {
        std::fprintf(stderr, "mdns_demo: not started: %s\n", qPrintable(started.reason));
        return 1;
    }

    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        notifier.setEnabled(false);
        stopAndQuit(started.responder.get());
    });

    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
