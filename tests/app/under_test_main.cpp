// The application pointed at the stand-in cloud, for tests that run the whole program. The
// stand-in's address comes from QV_TEST_CLOUD_URL and must be http://127.0.0.1:<port>, so
// that this build can never talk to anything but this computer; the LAN server listens on
// 127.0.0.1 only and the clinic is not announced by mDNS.

#include "app/entry.h"

#include <QRegularExpression>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

// The address when it is exactly "http://127.0.0.1:" and a port from 1 to 65535.
std::optional<QString> loopbackCloud(const char* value) {
    if (value == nullptr)
        return std::nullopt;
    const QString text = QString::fromUtf8(value);
    static const QRegularExpression form(QStringLiteral("^http://127\\.0\\.0\\.1:([0-9]{1,5})$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int port = match.captured(1).toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return text;
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<QString> cloud = loopbackCloud(std::getenv("QV_TEST_CLOUD_URL"));
    if (!cloud) {
        std::fputs("quorvanta-under-test talks only to a stand-in cloud on this computer: set QV_TEST_CLOUD_URL "
                   "to http://127.0.0.1:<port>.\n",
                   stderr);
        return 2;
    }
    qv::app::StartSettings settings;
    settings.cloudUrl = *cloud;
    settings.lanAddress = QHostAddress(QHostAddress::LocalHost);
    settings.mdns = false;
    return qv::app::runApplication(argc, argv, settings);
}
