/*
 * Carries a caught signal out of the C handler and into Qt code. The descriptors are file-wide
 * because a plain handler receives no object, so a second live QuitSignals would overwrite them.
 * End 0 is written in onSignal; end 1 wakes the notifier, and readPending drains it.
 */
#include "app/quit_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::app {

namespace {

int g_pair[2] = {-1, -1};

void onSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // Nothing else is safe in a handler; a full pipe only loses a repeated request.
    [[maybe_unused]] const ssize_t written = ::write(g_pair[0], &byte, 1);
    errno = saved;
}

void install(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

QuitSignals::QuitSignals(QObject* parent)
    : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pair) != 0)
        throw std::runtime_error("no socket pair for the stop signals");
    // Neither end may block: the handler has to return at once, and the loop in readPending stops
    // only when a read on the empty socket fails.
    for (int fd : g_pair) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    m_notifier = new QSocketNotifier(g_pair[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::readPending);
    install(onSignal);
}

QuitSignals::~QuitSignals() {
    // The default action comes back first, so that no handler writes to a closed descriptor.
    install(SIG_DFL);
    delete m_notifier;
    for (int& fd : g_pair) {
        ::close(fd);
        fd = -1;
    }
}

void QuitSignals::readPending() {
    unsigned char byte = 0;
    while (::read(g_pair[1], &byte, 1) == 1)
        emit received(byte);
}

} // namespace qv::app
