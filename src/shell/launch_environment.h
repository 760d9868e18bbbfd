#pragma once
// What has to be settled before Qt starts: the browser engine reads these
// from the environment and the arguments.
#include <string>
#include <vector>

namespace korvalinde::shell {

// Sets the variables the browser engine reads at start. Shipped builds drop
// every remote-debugging setting; testing builds keep them. The sandbox is
// turned off only for a process running as root, where it cannot start.
void prepare_browser_environment(bool testing_build);

}  // namespace korvalinde::shell
