#pragma once
// The command line that follows "addons":
//   list [--game DIR] [--json]
//   conflicts [--game DIR] [--json]
//   enable|disable NAME... [--game DIR]
//   install [--replace] FILE... [--game DIR]
// Results go to `out`, failures to `err`. Exit status: 0 when everything
// succeeded, 1 on a failure (a game that cannot be found included), 2 on bad
// arguments (usage on `err`). With `err_is_terminal`, reading many add-ons
// and copying an archive redraw one progress line on `err`.
#include <ostream>
#include <string>
#include <vector>

namespace korvalinde::addons {

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool err_is_terminal = false);
std::string cli_usage();

}  // namespace korvalinde::addons
