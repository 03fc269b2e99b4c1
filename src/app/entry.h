#pragma once

namespace qv::app {

// Starts the program and runs its event loop; returns the process exit status.
int runApplication(int argc, char** argv);

} // namespace qv::app
