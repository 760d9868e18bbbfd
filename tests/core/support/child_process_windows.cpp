#include "child_process.h"

namespace korvalinde::testing {

// The helper programs (the database locker, the transfer killed with its
// process) are built for Linux only.
std::string ChildProcess::unavailable() { return "starts a POSIX helper program (posix_spawn, SIGKILL)"; }

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>&) { return nullptr; }

}  // namespace korvalinde::testing
