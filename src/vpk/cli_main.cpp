// korvalinde-vpk: the VPK command line without the window (no Qt, no
// display): "korvalinde-vpk pack DIR…", "korvalinde-vpk unpack FILE…",
// "korvalinde-vpk list FILE", "korvalinde-vpk verify FILE". The
// application's own main() offers the same as "korvalinde-toolkit vpk …".
#include <iostream>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/platform.h"
#include "vpk/vpk.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = korvalinde::utf8_program_arguments(argc, argv);
  if (!args.empty() && args[0] == "vpk") args.erase(args.begin());
  return korvalinde::vpk::run_cli(args, std::cout, std::cerr, korvalinde::standard_error_is_terminal());
}
