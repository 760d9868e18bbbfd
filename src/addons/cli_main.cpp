// korvalinde-addons: the add-on command line without the window (no Qt, no
// display). The application's own main() offers the same as
// "korvalinde-toolkit addons …".
#include <iostream>
#include <string>
#include <vector>

#include "addons/cli.h"
#include "platform/path_text.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = korvalinde::utf8_program_arguments(argc, argv);
  if (!args.empty() && args[0] == "addons") args.erase(args.begin());
  return korvalinde::addons::run_cli(args, std::cout, std::cerr, korvalinde::standard_error_is_terminal());
}
