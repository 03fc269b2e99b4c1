#pragma once

#include <QHostAddress>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

namespace qv::keystore {
class ClinicalKeyStore;
} // namespace qv::keystore

namespace qv::app {

// How one build of the program reaches the world. The shipped program takes the defaults;
// only the test build of the program sets them.
struct StartSettings {
    // The cloud's base address; none: the build setting QV_CLOUD_URL.
    std::optional<QString> cloudUrl;
    QHostAddress lanAddress{QHostAddress::AnyIPv4};
    bool mdns = true;
    // Where the clinic's keys are kept; none: the operating system's credential store.
    std::shared_ptr<keystore::ClinicalKeyStore> keyStore;
};

// Starts the program: the window over the composed clinic, until it is closed or the
// process is asked to stop (SIGTERM, SIGINT). Returns the process exit status: 0 after a
// start that composed the clinic, 1 after one that could not.
int runApplication(int argc, char** argv, StartSettings settings = {});

// The one sentence shown, and written to standard error, when the clinic at path could not
// be composed. A clinic file that is a folder, may not be read, is no database or is damaged
// gets a sentence naming the file, the cause and what to do.
QString composingFailure(const std::exception_ptr& error, const QString& path);

} // namespace qv::app
