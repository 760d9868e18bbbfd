#pragma once
// What has to be settled before Qt starts: the browser engine reads these
// from the environment and the arguments.
#include <string>
#include <vector>

namespace korvalinde::shell {

// Removes every way of opening the browser's DevTools port (it lets any local
// process run script in every view, bridge included). Testing builds keep it.
std::vector<std::string> without_remote_debugging(const std::vector<std::string>& args, bool testing_build);

// Sets the variables the browser engine reads at start. The sandbox is turned
// off only for a process running as root, where it cannot start.
void prepare_browser_environment(bool testing_build);

}  // namespace korvalinde::shell
